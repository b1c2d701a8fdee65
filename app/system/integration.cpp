#include "app/system/integration.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "app/common/log.h"
#include "app/common/paths.h"
#include "app/system/app_links.h"
#include "app/system/channel.h"

namespace app::system {

namespace {
std::optional<std::string>& executableOverride() {
    static std::optional<std::string> path;
    return path;
}

std::filesystem::path xdgHome(const char* variable, const char* fallback) {
    const char* v = std::getenv(variable);
    if (v && *v == '/') return v;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/") / fallback;
}

// The file's content; empty when it cannot be read.
std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return in ? out.str() : std::string();
}

// The keys of a desktop file's main group; later groups are ignored.
std::map<std::string, std::string> readDesktopEntry(const std::filesystem::path& file) {
    std::map<std::string, std::string> out;
    std::istringstream in(readText(file));
    std::string line;
    bool inEntry = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        const auto eq = line.find('=');
        if (!inEntry || eq == std::string::npos || line[0] == '#') continue;
        out.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

void writeIfChanged(const std::filesystem::path& file, const std::string& content) {
    if (readText(file) == content) return;
    common::writeFileAtomically(file, content);
}
}  // namespace

std::string executablePath() {
    if (executableOverride()) return *executableOverride();
    return QCoreApplication::applicationFilePath().toStdString();
}

void setExecutablePathForTesting(std::optional<std::string> path) { executableOverride() = std::move(path); }

std::string desktopExecArgument(const std::string& path) {
    // A path without reserved characters goes as it is: simple launchers (xdg-open without a
    // desktop) take the Exec key's first word literally, quotes and all.
    if (path.find_first_of(" \t\n\r\"'\\><~|&;$*?#()`%=") == std::string::npos) return path;
    // Else quoted as the Exec key wants it (", `, $ and \ escaped inside the quotes, % doubled),
    // then the backslashes escaped once more for the string value.
    std::string quoted = "\"";
    for (const char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (const char c : quoted) {
        if (c == '\\') out += '\\';
        if (c == '\n' || c == '\r') continue;
        out += c;
    }
    return out;
}

std::filesystem::path Protocol::desktopFilePath() {
    return xdgHome("XDG_DATA_HOME", ".local/share") / "applications" / "zelk-varnel.desktop";
}

void Protocol::registerScheme(const std::string& scheme) {
    schemes_.insert(scheme);
    std::string mime;
    for (const auto& s : schemes_) mime += "x-scheme-handler/" + s + ";";
    writeIfChanged(desktopFilePath(), "[Desktop Entry]\nType=Application\nName=zelk-varnel\nExec=" +
                                          desktopExecArgument(executablePath()) +
                                          " %u\nNoDisplay=true\nMimeType=" + mime + "\n");
    QProcess p;
    p.start(QStringLiteral("xdg-mime"), {QStringLiteral("default"), QStringLiteral("zelk-varnel.desktop"),
                                         QString::fromStdString("x-scheme-handler/" + scheme)});
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        common::commonPrint.log(
            "xdg-mime could not make zelk-varnel the handler of " + scheme + ": " +
                (p.error() == QProcess::FailedToStart ? std::string("xdg-mime is not installed")
                                                      : p.readAllStandardError().trimmed().toStdString()),
            enums::LogLevel::warning);
    }
}

Protocol& protocol() {
    static Protocol instance;
    return instance;
}

std::filesystem::path AutoLaunch::autostartFilePath() {
    return xdgHome("XDG_CONFIG_HOME", ".config") / "autostart" / "zelk-varnel.desktop";
}

namespace {
std::string autostartEntry(bool hidden) {
    return "[Desktop Entry]\nType=Application\nName=zelk-varnel\nExec=" +
           desktopExecArgument(executablePath()) +
           "\nX-GNOME-Autostart-enabled=" + (hidden ? "false" : "true") +
           "\nHidden=" + (hidden ? "true" : "false") + "\n";
}

bool writeAutostart(bool hidden) {
    try {
        writeIfChanged(AutoLaunch::autostartFilePath(), autostartEntry(hidden));
        return true;
    } catch (const std::exception& e) {
        common::commonPrint.log(std::string("cannot write the autostart entry: ") + e.what(),
                                enums::LogLevel::warning);
        return false;
    }
}
}  // namespace

bool AutoLaunch::isEnable() const {
    const auto entry = readDesktopEntry(autostartFilePath());
    const auto get = [&](const char* key) {
        const auto it = entry.find(key);
        return it == entry.end() ? std::string() : it->second;
    };
    return get("Exec") == desktopExecArgument(executablePath()) && get("Hidden") != "true" &&
           get("X-GNOME-Autostart-enabled") != "false";
}

bool AutoLaunch::enable() { return writeAutostart(false); }

bool AutoLaunch::disable() { return writeAutostart(true); }

void AutoLaunch::updateStatus(bool enabled) {
    if (isEnable() == enabled) return;
    enabled ? enable() : disable();
}

AutoLaunch& autoLaunch() {
    static AutoLaunch instance;
    return instance;
}

void LinkManager::initAppLinksListen(Handler handler) {
    common::commonPrint.log("initAppLinksListen");
    destroy();
    listening_ = true;
    MethodChannel(QStringLiteral("deep_links"))
        .setMethodCallHandler(
            [this, handler = std::move(handler)](const QString& method, const QVariant& args) {
                if (!listening_ || method != QStringLiteral("onLink")) return QVariant();
                const QString link = args.toString();
                common::commonPrint.log("onAppLink: " + loggableLink(link));
                if (auto url = installConfigUrl(link)) handler(*url);
                return QVariant();
            });
}

void LinkManager::destroy() {
    if (!listening_) return;
    listening_ = false;
    MethodChannel(QStringLiteral("deep_links")).setMethodCallHandler([](const QString&, const QVariant&) {
        return QVariant();
    });
}

LinkManager& linkManager() {
    static LinkManager instance;
    return instance;
}

}  // namespace app::system
