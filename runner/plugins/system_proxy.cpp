// The system proxy's native half: the desktop's proxy settings in GSettings
// (org.gnome.system.proxy), written with the gsettings tool. Without the schema the plug-in logs
// it and answers false.

#include <QProcess>
#include <QStringList>

#include "runner/log.h"
#include "runner/messenger.h"
#include "runner/plugins/plugins.h"

namespace runner::plugins {

namespace {
const QString kSchema = QStringLiteral("org.gnome.system.proxy");

// Runs the tool and blocks the caller until it ends, for at most ten seconds. The arguments go as
// a list with no shell between, so values need GVariant quoting but no shell quoting.
bool gsettings(const QStringList& args, QString* out = nullptr) {
    QProcess p;
    p.setProgram(QStringLiteral("gsettings"));
    p.setArguments(args);
    p.start();
    // The wait also fails when the program could not be started. The exit code has a meaning only
    // after a normal exit, so the status is tested first.
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        const QString err = QString::fromUtf8(p.readAllStandardError()).trimmed();
        Log("system proxy: gsettings " + args.join(' ').toStdString() + " failed" +
            (err.isEmpty() ? std::string() : ": " + err.toStdString()));
        // After a timeout the process still runs; it is ended and waited for before `p` is
        // destroyed.
        if (p.state() != QProcess::NotRunning) p.kill(), p.waitForFinished();
        return false;
    }
    if (out) *out = QString::fromUtf8(p.readAllStandardOutput());
    return true;
}

bool hasSchema() {
    QString schemas;
    // gsettings fails outright when no schema at all is installed.
    if (!gsettings({QStringLiteral("list-schemas")}, &schemas) || !schemas.split('\n').contains(kSchema)) {
        Log("system proxy: no schema " + kSchema.toStdString());
        return false;
    }
    return true;
}

// Writes in list order and stops at the first failure. Settings written before it stay as they
// are.
bool setAll(const std::vector<QStringList>& writes) {
    for (const auto& w : writes) {
        if (!gsettings(QStringList{QStringLiteral("set")} + w)) return false;
    }
    return true;
}
}  // namespace

// Puts a backslash before quotes and backslashes, which would otherwise end or alter the literal:
// it's becomes 'it\'s'.
QString GVariantString(const QString& text) {
    QString out = QStringLiteral("'");
    for (const QChar c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + '\'';
}

// The texts a and b give ['a', 'b'], and an empty list gives [].
QString GVariantStringList(const QStringList& texts) {
    QStringList parts;
    for (const auto& t : texts) parts.append(GVariantString(t));
    return "[" + parts.join(", ") + "]";
}

void RegisterSystemProxy(Registrar& r) {
    r.messenger.setNativeHandler(QStringLiteral("proxy"), [](const QString& method, const QVariant& args) {
        if (method == "StartProxy") {
            const auto map = args.toMap();
            const int port = map.value("port").toInt();
            // A missing or non-numeric port converts to 0 and is refused by the range, before any
            // process is started.
            if (port < 1 || port > 65535 || !hasSchema()) return QVariant(false);
            const QString host = GVariantString(QStringLiteral("127.0.0.1"));
            const QString p = QString::number(port);
            // The mode comes last, so the desktop switches to the proxy only when hosts, ports and
            // exceptions are in place. If an earlier write fails, the mode is left untouched.
            return QVariant(setAll({
                {kSchema + ".http", "host", host},
                {kSchema + ".http", "port", p},
                {kSchema + ".https", "host", host},
                {kSchema + ".https", "port", p},
                {kSchema + ".socks", "host", host},
                {kSchema + ".socks", "port", p},
                {kSchema, "ignore-hosts", GVariantStringList(map.value("bypassDomain").toStringList())},
                {kSchema, "mode", GVariantString(QStringLiteral("manual"))},
            }));
        }
        if (method == "StopProxy") {
            if (!hasSchema()) return QVariant(false);
            // Only the mode changes; the hosts and ports stay stored and have no effect while it
            // is 'none'.
            return QVariant(setAll({{kSchema, "mode", GVariantString(QStringLiteral("none"))}}));
        }
        throw ChannelError{"unknown method " + method};
    });
}

}  // namespace runner::plugins
