/*
 * Runs the real app under an X display and lets a test act on it as a user would. A throwaway home
 * and an environment built around it keep each run apart from the machine; the app is then started
 * in them and its output gathered while the test waits. State is read through a probe socket as a
 * tree of items in window coordinates, while taps, keys and drags go out through xdotool in screen
 * coordinates. Nothing here runs an event loop, so progress is made by polling: act, then wait for
 * a condition on a fresh dump. The app has to be started, and its probe listening, before items
 * can be read.
 */
#include "tests/ui/harness.h"

#include <QThread>
#include <QUrl>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/common/json.h"
#include "tests/support/ports.h"

namespace tests::ui {

// An unset variable, or a value other than "opengl", means software. The environment handed to the
// app and the check after its start both ask here, so the request and the expectation can't drift
// apart.
SceneGraph TestedSceneGraph() {
    return qEnvironmentVariable("ZV_UI_SCENE_GRAPH") == "opengl" ? SceneGraph::opengl : SceneGraph::software;
}

// The caller picks the mixed port because it needs the number later, to send requests through the
// running core.
app::models::Config TestConfig(std::uint16_t mixedPort) {
    app::models::Config c;
    c.appSettingProps = c.appSettingProps.copyWith(
        {.locale = std::optional<std::string>("en"), .isAnimateToPage = false, .disclaimerAccepted = true});
    // The core's DNS listener on a free loopback port: tests run side by side.
    const auto& patch = c.patchVarnelConfig;
    c.patchVarnelConfig = patch.copyWith(
        {.mixedPort = mixedPort,
         .dns = patch.dns.copyWith({.listen = "127.0.0.1:" + std::to_string(tests::support::FreePort())})});
    return c;
}

app::models::HotKeyAction StartStopOnCtrlAltS() {
    app::models::HotKeyAction a;
    a.action = app::enums::HotAction::start;
    a.key = 0x16;  // the USB HID usage of S
    a.modifiers = {app::enums::KeyboardModifier::alt, app::enums::KeyboardModifier::control};
    return a;
}

// The last rule sends all traffic to PROXY, whose single member is ss1. The node's port is one
// that was free at the time of writing, and nothing here listens on it.
void WriteOneNodeSubscription(const std::filesystem::path& dir) {
    std::ofstream(dir / "sub.yaml")
        << "proxies:\n  - name: ss1\n    type: ss\n    server: 127.0.0.1\n    port: "
        << tests::support::FreePort() << "\n    cipher: aes-256-gcm\n    password: pw\n"
        << "proxy-groups:\n  - name: PROXY\n    type: select\n    proxies: [ss1]\n"
        << "rules:\n  - MATCH,PROXY\n";
}

QString InstallConfigLink(const std::string& url) {
    return "varnel://install-config?url=" +
           QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(url)));
}

// Lays out the folders that environment() later points the XDG variables at, so they exist before
// a process looks for them.
AppHome::AppHome() {
    QDir(dir_.path()).mkpath("data/tovisk/zelk-varnel");
    QDir(dir_.path()).mkpath("config/glib-2.0/settings");
    QDir(dir_.path()).mkpath("runtime");
    // The XDG rules want the runtime folder open to its owner alone, which is mode 0700.
    QFile(dir_.path() + "/runtime").setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The desktop asks for no animations: the kit's motion follows it.
    QFile keyfile(dir_.path() + "/config/glib-2.0/settings/keyfile");
    // GSettings reads this file when its backend is "keyfile" and XDG_CONFIG_HOME is the folder
    // above it; environment() sets both.
    if (keyfile.open(QFile::WriteOnly))
        keyfile.write("[org/gnome/desktop/interface]\nenable-animations=false\n");
}

// Call it before the app is started: the app finds these settings on its start.
void AppHome::writeConfig(const app::models::Config& config, std::int64_t version) {
    {
        // The block ends the life of prefs before the same file is opened again below for the
        // version.
        app::common::Preferences prefs(preferencesFile().toStdString());
        prefs.saveConfig(config.toJson());
    }
    auto store = app::common::PreferencesStore::open(preferencesFile().toStdString());
    store->setInt("version", version);
}

// The machine's environment is the base, so PATH and the like stay; the entries below replace what
// would lead out of the test's home. The app, a second instance and the X tools are all run with
// it.
QProcessEnvironment AppHome::environment(const QString& display) const {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("HOME", path());
    env.insert("XDG_RUNTIME_DIR", path() + "/runtime");
    env.insert("XDG_DATA_HOME", dataHome());
    env.insert("XDG_CONFIG_HOME", path() + "/config");
    env.insert("GSETTINGS_BACKEND", "keyfile");
    env.insert("ZV_TEST_PROBE", path() + "/probe.sock");
    // In an AddressSanitizer build a leak report at exit would change the exit code, which
    // handOver() and waitForExit() pass on to the test.
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
    // No helper service of the machine's (or a leftover of another test) on its default port: the
    // app asks one that is not there and starts its core itself.
    static const std::uint16_t noHelper = tests::support::FreePort();
    // The port is picked once per test process, so a second instance started by handOver() is
    // given the same number as the first.
    env.insert("ZELKVARNEL_HELPER_PORT", QString::number(noHelper));
    // The scene graph of this run, whatever the runner would pick; OpenGL on Mesa's rasteriser.
    env.remove("QT_QUICK_BACKEND");
    // Both variables are cleared first: each branch below sets just one, and an inherited value of
    // the other would still take part in the choice.
    env.remove("QSG_RHI_BACKEND");
    if (TestedSceneGraph() == SceneGraph::opengl) {
        env.insert("QSG_RHI_BACKEND", "opengl");
        env.insert("LIBGL_ALWAYS_SOFTWARE", "1");
    } else {
        env.insert("QT_QUICK_BACKEND", "software");
    }
    return env;
}

// Blocks for up to 30 seconds. A program that can't be started gives an empty string, just as one
// that prints nothing does.
QString RunOn(const QString& display, const QString& program, const QStringList& args) {
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    p.setProcessEnvironment(env);
    p.start(program, args);
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// When the program can't be launched, the constructor returns with started_ still unset and
// doesn't wait for the screen.
Openbox::Openbox(const QString& display) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    wm_.setProcessEnvironment(env);
    wm_.start("openbox", {"--sm-disable"});
    if (!wm_.waitForStarted(30000)) return;
    started_ = true;
    // Openbox owns the screen once it answers for the root window's supporting-WM check.
    QElapsedTimer clock;
    clock.start();
    // Waiting on the window manager's own process serves as the pause between two questions. The
    // loop gives up after 60 seconds.
    while (!RunOn(display, "xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).contains("window id") &&
           clock.elapsed() < 60000)
        wm_.waitForFinished(100);
}

Openbox::~Openbox() {
    if (wm_.state() == QProcess::Running) wm_.terminate(), wm_.waitForFinished(30000);
}

// Sets up one X screen spanning two dummy outputs. Where that can't be done, the reason is left in
// why_ instead of a failure being raised.
TwoScreens::TwoScreens() {
    const QString server = "/usr/lib/xorg/Xorg";
    if (::geteuid() != 0) {
        why_ = "Xorg needs root";
        return;
    }
    if (!QFile::exists(server) || !QFile::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so")) {
        why_ = "Xorg with the dummy video driver is not installed";
        return;
    }
    // Each output takes its monitor section by name; the second one has no monitor attached, so it
    // is enabled by hand.
    QFile config(dir_.filePath("xorg.conf"));
    config.open(QFile::WriteOnly);
    // The virtual size has to hold both monitors: 1920 + 1280 gives the width of 3200, and the
    // right one, placed 176 down, ends at 176 + 1024 = 1200, level with the bottom of the left
    // one.
    config.write(R"(Section "ServerFlags"
    Option "AutoAddDevices" "false"
    Option "AutoEnableDevices" "false"
    Option "DontVTSwitch" "true"
EndSection
Section "Device"
    Identifier "card"
    Driver "dummy"
    VideoRam 64000
    Option "Monitor-DUMMY0" "left"
    Option "Monitor-DUMMY1" "right"
EndSection
Section "Monitor"
    Identifier "left"
    HorizSync 5.0-1000.0
    VertRefresh 5.0-200.0
    Option "PreferredMode" "1920x1200"
    Option "Position" "0 0"
    Option "Primary" "true"
EndSection
Section "Monitor"
    Identifier "right"
    HorizSync 5.0-1000.0
    VertRefresh 5.0-200.0
    Option "PreferredMode" "1280x1024"
    Option "Position" "1920 176"
    Option "Enable" "true"
EndSection
Section "Screen"
    Identifier "screen"
    Device "card"
    Monitor "left"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Virtual 3200 1200
    EndSubSection
EndSection
)");
    config.close();
    QDir(dir_.path()).mkpath("conf.d");
    // -sharevts: the server takes the current console as it is, switching to none and leaving its
    // mode alone; the machine's own configuration folder stays out.
    start(server, {"-nolisten", "tcp", "-r", "-noreset", "-novtswitch", "-sharevts", "-config", config.fileName(),
                   "-configdir", dir_.filePath("conf.d"), "-logfile", dir_.filePath("xorg.log")});
    if (!ready()) why_ = "Xorg did not start";
}

AppUnderX::AppUnderX(const runner::testing::XServer& x, AppHome& home) : x_(x), home_(home) {}

// Asks the app to quit first, so that it can shut down in its own way, and kills it if it is still
// there after 30 seconds. The wait after the kill collects the process before its QProcess is
// destroyed.
AppUnderX::~AppUnderX() {
    if (process_.state() != QProcess::NotRunning) {
        process_.terminate();
        if (!process_.waitForFinished(30000)) {
            process_.kill();
            process_.waitForFinished(30000);
        }
    }
}

// On false the process may still be running; the destructor ends it. The caller finds the reason
// in output().
bool AppUnderX::start(const QStringList& args, const std::vector<std::pair<QString, QString>>& extra) {
    auto env = home_.environment(x_.display());
    // The extras go in last, so a test can override what the home's environment sets.
    for (const auto& [k, v] : extra) env.insert(k, v);
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(ZV_RUNNER, args);
    if (!process_.waitForStarted(30000)) return false;
    // The window can't be asked about its scene graph until the probe is listening.
    if (!waitForOutput("probe: listening")) return false;
    // Drawn by the scene graph this run tests.
    const QString want = TestedSceneGraph() == SceneGraph::opengl ? "hardware" : "software";
    const QString drawn = window().value("sceneGraph").toString();
    if (drawn == want) return true;
    // The mismatch is added to the app's own output because tests print that when a start fails.
    output_ += "\n[harness] the window draws with the " + drawn + " scene graph, not the " + want + " one\n";
    return false;
}

// Waits at most 50 ms for new output. The wait also lets QProcess notice that the process has
// ended, as no event loop does it here; once it has ended and all is read, the call returns at
// once.
void AppUnderX::readOutput() {
    if (process_.state() == QProcess::NotRunning && process_.bytesAvailable() == 0) return;
    process_.waitForReadyRead(50);
    output_ += QString::fromUtf8(process_.readAll());
}

bool AppUnderX::waitFor(const std::function<bool()>& done) { return waitFor(done, 120000); }

// Polls done() until it holds, the limit passes or the app exits. The condition is called many
// times, so its side effects must bear repeating, and a slow one can overrun the limit, which is
// looked at between calls.
bool AppUnderX::waitFor(const std::function<bool()>& done, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        // A last read and a last look follow, so a line printed just before the app exits still
        // counts.
        if (clock.elapsed() > limitMs || process_.state() != QProcess::Running) {
            readOutput();
            return done();
        }
        readOutput();
        QThread::msleep(20);
    }
    return true;
}

// Searches everything gathered since the start: a text that was already printed matches at once,
// so this can't wait for its second appearance.
bool AppUnderX::waitForOutput(const QString& text) {
    return waitFor([&] { return output_.contains(text); });
}

namespace {

// Flattens the tree with parents before children. Positions are relative to the parent, so they
// are summed on the way down: a child at (10, 5) in a parent at (100, 50) lands at (110, 55). An
// invisible node takes its whole subtree out, even children that are marked visible themselves.
void Collect(const QVariantMap& node, QPointF origin, std::vector<Item>& out) {
    if (!node.value("visible").toBool()) return;
    const QPointF at = origin + QPointF(node.value("x").toDouble(), node.value("y").toDouble());
    out.push_back(Item{node.value("type").toString(), node.value("objectName").toString(),
                       node.value("text").toString(),
                       QRectF(at, QSizeF(node.value("width").toDouble(), node.value("height").toDouble())),
                       node.value("enabled").toBool(), QColor(node.value("color").toString())});
    for (const auto& c : node.value("children").toList()) Collect(c.toMap(), at, out);
}

}  // namespace

// Each call takes a new dump, and the items are copies from that moment: they don't follow the
// window afterwards. An empty dump gives an empty list.
std::vector<Item> AppUnderX::items() {
    std::vector<Item> out;
    const QVariantMap dump = Probe(probePath(), "dump");
    Collect(dump.value("tree").toMap(), {}, out);
    return out;
}

QVariantMap AppUnderX::window() { return Probe(probePath(), "dump").value("window").toMap(); }

// Returns the first match in tree order. An empty text matches whatever the item shows, but an
// empty objectName matches just the items without a name, so find("", "NL") looks for an unnamed
// label reading "NL".
std::optional<Item> AppUnderX::find(const QString& objectName, const QString& text) {
    for (auto& i : items()) {
        if (i.objectName == objectName && (text.isEmpty() || i.text == text)) return i;
    }
    return std::nullopt;
}

std::vector<Item> AppUnderX::findAll(const QString& objectName) {
    std::vector<Item> out;
    for (auto& i : items()) {
        if (i.objectName == objectName) out.push_back(i);
    }
    return out;
}

bool AppUnderX::waitForItem(const QString& objectName, const QString& text) {
    return waitFor([&] { return find(objectName, text).has_value(); });
}

QString AppUnderX::windowId() {
    // The main window is the one mapped window of that name (no window manager reparents it).
    QProcess p;
    p.setProcessEnvironment(home_.environment(x_.display()));
    // The anchors keep out windows whose title merely contains the name. Without a match the
    // result is an empty string.
    p.start("xdotool", {"search", "--onlyvisible", "--name", "^zelk-varnel$"});
    p.waitForFinished(30000);
    return QString::fromLatin1(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts).value(0);
}

// The tool's outcome is not reported; callers learn whether it worked from what the window shows
// next.
static void RunTool(const QProcessEnvironment& env, const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    p.waitForFinished(30000);
}

// Taps where the item was when it was read, so take the item shortly before.
void AppUnderX::click(const Item& item) {
    const QPointF c = item.center();
    // A status card over the point takes the tap (an open modal sheet then drops it): wait, as a
    // user would, for the card to leave by itself.
    if (!item.objectName.startsWith("statusCard")) {
        // A status card is excepted, as it would otherwise wait for itself to go. The body is
        // widened by 8 on three sides and 2 at the top: one at (100, 100) sized 200 by 50 blocks x
        // from 92 to 308 and y from 98 to 158. After 15 seconds the tap goes out regardless.
        waitFor(
            [&] {
                for (const auto& i : items()) {
                    if (i.objectName == "statusCardBody" && i.rect.adjusted(-8, -2, 8, 8).contains(c)) return false;
                }
                return true;
            },
            15000);
    }
    // Items are placed relative to the window, xdotool wants the screen: with the window at (10,
    // 20), a centre of (50.5, 30.2) is tapped at (60, 50).
    const QVariantMap w = window();
    const int x = w.value("x").toInt() + int(c.x()), y = w.value("y").toInt() + int(c.y());
    RunTool(home_.environment(x_.display()), "xdotool",
            {"mousemove", QString::number(x), QString::number(y), "click", "1"});
}

void AppUnderX::pointAt(QPointF at) {
    const QVariantMap w = window();
    RunTool(home_.environment(x_.display()), "xdotool",
            {"mousemove", QString::number(w.value("x").toInt() + int(at.x())),
             QString::number(w.value("y").toInt() + int(at.y()))});
}

// The condition is checked before each tap, so one that has taken effect isn't repeated. An effect
// slower than the polling pause does get a further tap, so use it where that does no harm.
bool AppUnderX::tapUntil(const QString& objectName, const QString& text, const std::function<bool()>& done) {
    return waitFor([&] {
        if (done()) return true;
        if (const auto item = find(objectName, text)) click(*item);
        return done();
    });
}

void AppUnderX::drag(const Item& item, double dx, double dy) {
    const QVariantMap w = window();
    const QPointF c = item.center();
    const int x = w.value("x").toInt() + int(c.x()), y = w.value("y").toInt() + int(c.y());
    const auto env = home_.environment(x_.display());
    RunTool(env, "xdotool", {"mousemove", QString::number(x), QString::number(y), "mousedown", "1"});
    // In steps, so that the item sees a drag rather than a jump.
    constexpr int kSteps = 12;
    for (int i = 1; i <= kSteps; ++i) {
        // Each step is worked out from the starting point, so rounding doesn't add up: a dx of 100
        // gives 8, 16, 25 and so on, and the twelfth step lands on exactly 100.
        RunTool(env, "xdotool", {"mousemove", QString::number(x + int(dx * i / kSteps)),
                                 QString::number(y + int(dy * i / kSteps))});
        QThread::msleep(30);
    }
    RunTool(env, "xdotool", {"mouseup", "1"});
}

// Opens a menu by its button, taps the entries of path in order and waits for done(), starting
// over up to four times. The path must not be empty: its first entry on screen is the sign that
// the menu is still open.
bool AppUnderX::choose(const QString& button, const QStringList& path, const std::function<bool()>& done) {
    // An entry is tapped once it stays put: a menu placed or rebuilt a moment ago moves it.
    auto steady = [&](const QString& text) -> std::optional<Item> {
        // Two readings in a row, at least 80 ms apart, must agree on the rectangle. If the entry
        // vanishes, the comparison starts anew; when time runs out, the last reading is returned,
        // which is empty if the entry was not there.
        std::optional<Item> seen;
        waitFor(
            [&] {
                std::optional<Item> now = find("", text);
                if (now && seen && now->rect == seen->rect) return true;
                seen = now;
                QThread::msleep(80);
                return false;
            },
            20000);
        return seen;
    };
    for (int turn = 0; turn < 4 && running(); ++turn) {
        // The choice of the previous turn may have taken effect late; choosing again could undo
        // it.
        if (done()) return true;
        const std::optional<Item> b = find(button);
        if (!b) {
            waitForItem(button);
            continue;
        }
        click(*b);
        bool tapped = true;
        for (const QString& text : path) {
            const std::optional<Item> entry = steady(text);
            if (!entry) {
                tapped = false;
                break;
            }
            click(*entry);
        }
        if (tapped && waitFor(done, 30000)) return true;
        // Closes what is left open of the menu before the next turn.
        for (int i = 0; i < path.size() && find("", path.front()); ++i) key("Escape");
        waitFor([&] { return !find("", path.front()); }, 10000);
    }
    return done();
}

// Scrolls until the item lies within the window from top to bottom, for at most 40 turns. An item
// taller than the window never does, and ends as an empty result.
std::optional<Item> AppUnderX::reveal(const QString& objectName) {
    for (int turn = 0; turn < 40; ++turn) {
        std::optional<Item> item = find(objectName);
        const QVariantMap w = window();
        const int height = w.value("height").toInt();
        if (item && item->rect.top() >= 0 && item->rect.bottom() <= height) {
            // A wheel turn may still be moving the list: take the item once it stays put.
            std::optional<Item> again;
            // Up to 50 readings, 20 ms apart, look for two equal rectangles. If the item is still
            // moving or has gone, the next turn judges its place afresh.
            for (int read = 0; read < 50; ++read) {
                QThread::msleep(20);
                again = find(objectName);
                if (!again || again->rect == item->rect) break;
                item = again;
            }
            if (again && again->rect == item->rect) return again;
            continue;
        }
        const int x = w.value("x").toInt() + w.value("width").toInt() / 2;
        // The wheel acts on what is under the pointer, so the pointer is put in the middle of the
        // window.
        const int y = w.value("y").toInt() + height / 2;
        // Wheel down while the item is below the window (or not made yet), up while above it.
        const QString button = item && item->rect.top() < 0 ? "4" : "5";
        RunTool(home_.environment(x_.display()), "xdotool",
                {"mousemove", QString::number(x), QString::number(y), "click", button});
    }
    return std::nullopt;
}

void AppUnderX::key(const QString& keys) {
    const QString id = windowId();
    const auto env = home_.environment(x_.display());
    // Keys go to the window with the focus, and without a window manager nobody else gives it to
    // this one.
    if (!id.isEmpty()) RunTool(env, "xdotool", {"windowfocus", "--sync", id});
    RunTool(env, "xdotool", {"key", keys});
}

// Returns true once the dialog has gone, which is the sign that it took the answer. A path ending
// in "/" names a folder and keeps the suggested file name; another path replaces that name.
bool AppUnderX::answerFileDialog(const QString& path, const QString& shot) {
    const auto env = home_.environment(x_.display());
    auto dialog = [&] {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start("xdotool", {"search", "--onlyvisible", "--name", "^(Save As|Open)$"});
        p.waitForFinished(30000);
        return QString::fromLatin1(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts).value(0);
    };
    if (!waitFor([&] { return !dialog().isEmpty(); })) return false;
    if (!shot.isEmpty()) RunTool(env, "import", {"-window", dialog(), shot});
    // The file name field has the focus as the dialog opens, its suggested name selected. A key
    // the X server lost under load leaves the dialog open: a whole path is typed again, and
    // Return is pressed again.
    const bool folder = path.endsWith('/');
    bool typed = false;
    return waitFor([&] {
        const QString id = dialog();
        if (id.isEmpty()) return true;
        RunTool(env, "xdotool", {"windowfocus", "--sync", id});
        // For a folder, Home puts the cursor before the suggested name, so "/tmp/x/" typed ahead
        // of "a.zip" makes "/tmp/x/a.zip". Typing it twice would double the folder, hence the
        // flag; a whole path first selects what is there and can be typed again.
        if (!folder || !typed) {
            RunTool(env, "xdotool", {"key", folder ? "Home" : "ctrl+a"});
            RunTool(env, "xdotool", {"type", "--delay", "20", path});
            typed = true;
        }
        RunTool(env, "xdotool", {"key", "Return"});
        // Five seconds for the dialog to close; otherwise the outer wait runs the whole step
        // again.
        return waitFor([&] { return dialog().isEmpty(); }, 5000);
    });
}

// Asks the app's probe, not the X server, what the first open dialog was given. Empty when none
// shows up in time.
std::optional<FileDialog> AppUnderX::waitForFileDialog() {
    std::optional<FileDialog> seen;
    waitFor([&] {
        const QVariantList dialogs = Probe(probePath(), "dump").value("fileDialogs").toList();
        if (dialogs.isEmpty()) return false;
        const QVariantMap d = dialogs.front().toMap();
        seen = FileDialog{d.value("title").toString(), d.value("folder").toString(), d.value("name").toString()};
        return true;
    });
    return seen;
}

// Runs the program a second time on the same home and display while the first is up. The extras
// passed to start() are not repeated here. A second instance still running after a minute gives
// -1.
int AppUnderX::handOver(const QStringList& args) {
    QProcess second;
    second.setProcessEnvironment(home_.environment(x_.display()));
    second.start(ZV_RUNNER, args);
    return second.waitForFinished(60000) ? second.exitCode() : -1;
}

// Unlike key(), this doesn't set the focus: click the field first.
void AppUnderX::type(const QString& text) {
    RunTool(home_.environment(x_.display()), "xdotool", {"type", "--delay", "20", text});
}

bool AppUnderX::resize(int width, int height) {
    const QString args = QString(R"({"width":%1,"height":%2})").arg(width).arg(height);
    // At the screen's corner, so that a large window is on the screen whole.
    Probe(probePath(), R"(call window_manager setPosition {"x":0,"y":0})");
    Probe(probePath(), "call window_manager setSize " + args.toUtf8());
    // The size is taken from the root item, so true means that the content has been laid out anew,
    // not just that the request was sent.
    return waitFor([&] {
        auto root = find("appRoot");
        return root && int(root->rect.width()) == width && int(root->rect.height()) == height;
    });
}

bool AppUnderX::screenshot(const QString& file) {
    const QString id = windowId();
    if (id.isEmpty()) return false;
    const auto env = home_.environment(x_.display());
    RunTool(env, "import", {"-window", id, file});
    if (!QFile::exists(file)) return false;
    // Distinct colours: a blank or single-colour window has a handful at most.
    QProcess p;
    p.setProcessEnvironment(env);
    p.start("convert", {file, "-format", "%k", "info:"});
    p.waitForFinished(30000);
    // At least 17 colours are needed. Output that isn't a number, as when the tool is missing,
    // reads as 0 and fails too.
    return p.readAllStandardOutput().trimmed().toInt() > 16;
}

// A failed screenshot gives a null image, which the colour checks report as a failure.
QImage AppUnderX::shot(const QString& file) {
    if (!screenshot(file)) return {};
    return QImage(file).convertToFormat(QImage::Format_RGB32);
}

::testing::AssertionResult AppUnderX::looks(
    const QString& file, const std::function<::testing::AssertionResult(const QImage&)>& check) {
    ::testing::AssertionResult last = ::testing::AssertionFailure() << "no screenshot of the window";
    // The window may be caught in the middle of a change, so picture and check are repeated for up
    // to 15 seconds. The failure returned is that of the last picture checked, or the initial one
    // if none could be taken.
    waitFor(
        [&] {
            const QImage s = shot(file);
            if (s.isNull()) return false;
            last = check(s);
            return bool(last);
        },
        15000);
    return last;
}

// The flat list has lost who is whose parent, so holding is judged by rectangles: the first item
// with that prefix that encloses the inner one entirely.
std::optional<Item> AppUnderX::cardHolding(const QString& prefix, const QString& inner) {
    const std::vector<Item> all = items();
    for (const Item& i : all) {
        if (i.objectName != inner) continue;
        for (const Item& c : all) {
            if (c.objectName.startsWith(prefix) && c.rect.contains(i.rect)) return c;
        }
    }
    return std::nullopt;
}

std::optional<Item> AppUnderX::surfaceOf(const Item& card) {
    for (const Item& i : items()) {
        // QML may add a suffix to a type's name at run time, so a part of it is matched. Centre
        // and size may differ by less than one unit, which allows for fractional layout.
        if (i.type.contains("CardShape") && i.color.isValid() &&
            (i.rect.center() - card.rect.center()).manhattanLength() < 1 &&
            std::abs(i.rect.width() - card.rect.width()) < 1 &&
            std::abs(i.rect.height() - card.rect.height()) < 1)
            return i;
    }
    return std::nullopt;
}

::testing::AssertionResult AppUnderX::showsCard(const QImage& shot, const Item& card, Card look) {
    const auto surface = surfaceOf(card);
    if (!surface) return ::testing::AssertionFailure() << card.objectName.toStdString() << " has no shape";
    // A plain card's surface is a few levels off the page by design; an outline stands out.
    constexpr int kSurface = 8, kOutline = 60;
    const QPoint face = SpotOf(card, Spot::face), frame = SpotOf(card, Spot::frame),
                 page = SpotOf(card, Spot::page);
    // A plain card is judged by its face against the page; an outlined one needs a frame that
    // stands out on both sides, from the face and from the page.
    if (look == Card::plain)
        return AllOf({ShowsColor(shot, face, surface->color), Contrast(shot, face, page, kSurface)});
    return AllOf({ShowsColor(shot, face, surface->color), Contrast(shot, frame, face, kOutline),
                  Contrast(shot, frame, page, kOutline)});
}

::testing::AssertionResult AppUnderX::showsCard(const QImage& shot, const QString& name, Card look) {
    const auto card = find(name);
    if (!card) return ::testing::AssertionFailure() << "no " << name.toStdString();
    return showsCard(shot, *card, look);
}

// Picks points on one row at half the card's height. With the left edge at 20.5, the face is read
// at 26, the frame at 21 and the page at 17. A card closer than 3 to the window's edge has no page
// point, and the checks then fail.
QPoint SpotOf(const Item& card, Spot spot) {
    const int y = static_cast<int>(card.rect.center().y());
    const double left = card.rect.left();
    switch (spot) {
        case Spot::face:
            return {static_cast<int>(left + 6), y};
        case Spot::frame:
            return {static_cast<int>(left + 1), y};
        case Spot::page:
            break;
    }
    return {static_cast<int>(std::floor(left)) - 3, y};
}

// The largest difference in a single channel, with alpha left out: (10, 20, 30) and (12, 20, 25)
// are 5 apart.
int ColorDistance(const QColor& a, const QColor& b) {
    return std::max(
        {std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

::testing::AssertionResult ShowsColor(const QImage& shot, QPoint at, const QColor& want, int tolerance) {
    if (shot.isNull() || !shot.rect().contains(at))
        return ::testing::AssertionFailure() << "no pixel at " << at.x() << "," << at.y();
    const QColor seen = shot.pixelColor(at);
    if (ColorDistance(seen, want) <= tolerance) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "at " << at.x() << "," << at.y() << " the screen shows " << seen.name().toStdString()
           << ", not " << want.name().toStdString();
}

::testing::AssertionResult AllOf(std::initializer_list<::testing::AssertionResult> results) {
    // The first failure is the one reported. The results are computed before the call, so a
    // failing one doesn't stop the later checks from running.
    for (const auto& r : results) {
        if (!r) return r;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Contrast(const QImage& shot, QPoint a, QPoint b, int least) {
    if (shot.isNull() || !shot.rect().contains(a) || !shot.rect().contains(b))
        return ::testing::AssertionFailure() << "no pixels";
    const QColor ca = shot.pixelColor(a), cb = shot.pixelColor(b);
    // The bound counts as enough: a distance of exactly least passes.
    if (ColorDistance(ca, cb) >= least) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << ca.name().toStdString() << " at " << a.x() << "," << a.y() << " and " << cb.name().toStdString()
           << " at " << b.x() << "," << b.y() << " differ by less than " << least;
}

// Under X the owner of the selection hands out its content on request, so the app must still be
// running for what it copied.
QString AppUnderX::clipboard() const {
    QProcess p;
    p.setProcessEnvironment(home_.environment(x_.display()));
    p.start("xclip", {"-o", "-selection", "clipboard"});
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Waits for an exit that something else has brought about. A crash and a wait that runs out both
// give -1.
int AppUnderX::waitForExit() {
    if (!waitFor([&] { return process_.state() == QProcess::NotRunning; })) return -1;
    // Fetches what was printed at the very end, so that output() is complete.
    output_ += QString::fromUtf8(process_.readAll());
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

::testing::AssertionResult StartedAt(AppUnderX& app, int width, int height) {
    // The size is asked for after the app has reported its init, not while it is still coming up.
    if (!app.start() || !app.waitForOutput("[APP] init status"))
        return ::testing::AssertionFailure() << app.output().toStdString();
    if (!app.resize(width, height)) return ::testing::AssertionFailure() << "the window kept its size";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult UnderX::LaunchAt(int width, int height, std::optional<app::models::Config> config) {
    if (!config) config = TestConfig(tests::support::FreePort());
    // Remembered for ThroughProxy(), which goes by the configured port and doesn't notice a later
    // change in the app.
    mixed_ = static_cast<std::uint16_t>(config->patchVarnelConfig.mixedPort);
    home_ = std::make_unique<AppHome>();
    // The settings have to be on disk before StartedAt() launches the app below.
    home_->writeConfig(*config);
    app_ = std::make_unique<AppUnderX>(*x_, *home_);
    return StartedAt(*app_, width, height);
}

tests::support::CurlRun UnderX::ThroughProxy(const std::string& url) const {
    return tests::support::RunCurl({"-sS", "--max-time", "5", "-x", "http://127.0.0.1:" + std::to_string(mixed_), url});
}

// Needs an app that is already up, since the link reaches it through a second instance. A failed
// ASSERT leaves this function alone, not the test that called it: the caller has to look at
// HasFatalFailure() itself.
void StartWithProfile(AppUnderX& app, const std::string& url) {
    ASSERT_EQ(app.handOver({InstallConfigLink(url)}), 0);
    ASSERT_TRUE(app.waitForItem("confirm")) << app.output().toStdString();
    app.click(*app.find("confirm"));
    ASSERT_TRUE(app.waitForItem("profilesView"));
    // A click that lands while the profiles page still settles can be lost: ask again each second
    // until the dashboard is there.
    QElapsedTimer sinceClick;
    ASSERT_TRUE(app.waitFor([&] {
        const auto t = app.find("startToggle");
        if (t && t->enabled) return true;
        // The clock is invalid before the first click, so that one goes out at once. A toggle that
        // is there but disabled is waited for without further clicks.
        if (!t && (!sinceClick.isValid() || sinceClick.elapsed() > 1000)) {
            if (const auto nav = app.find("nav_dashboard")) app.click(*nav);
            sinceClick.start();
        }
        return false;
    })) << app.output().toStdString();
    app.click(*app.find("startToggle"));
    ASSERT_TRUE(app.waitForItem("chipText", "Running")) << app.output().toStdString();
}

}  // namespace tests::ui
