// The runner: its hand-over reader and arguments, and the real runner under Xvfb with a stand-in
// module.

#include <gtest/gtest.h>

#include <QImage>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QRegularExpression>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "runner/arguments.h"
#include "runner/desktop_theme.h"
#include "runner/handover.h"
#include "runner/plugins/plugins.h"
#include "runner/scene_graph.h"
#include "runner/tests/desktop.h"
#include "tests/support/curl.h"
#include "tests/support/nginx_headers.h"
#include "tests/support/ports.h"
#include "tests/support/shadowsocks_peers.h"

namespace runner {
namespace {

using testing::Installed;
using testing::Probe;
using testing::RunnerEnvironment;
using testing::RunnerFolder;
using testing::WaitForLine;
using testing::Xvfb;
using State = HandoverReader::State;

// Takes the reader as a state machine fed piece by piece: a newline ends the message, and what
// stands before it must be a JSON array of strings in valid UTF-8.
TEST(HandoverReader, TakesOneArrayOfTextsAndDropsTheRest) {
    struct Case {
        std::vector<std::string> pieces;
        State state;
        std::vector<std::string> arguments;
    };
    // The second case splits one message over pieces and sends another after the newline: the
    // first counts, the rest is dropped. `[1]` is an array but holds no text; the last case is
    // complete JSON without its newline, so the reader still waits.
    const std::vector<Case> cases{
        {{"[\"a\",\"b c\",\"\"]\n"}, State::done, {"a", "b c", ""}},
        {{"[\"var", "nel://x\"]", "\n[\"ignored\"]\n"}, State::done, {"varnel://x"}},
        {{"[]\n"}, State::done, {}},
        {{"{\"a\":1}\n"}, State::malformed, {}},
        {{"[1]\n"}, State::malformed, {}},
        {{"[\"a\"\n"}, State::malformed, {}},
        {{"[\"\xff\"]\n"}, State::malformed, {}},
        {{"[\"a\"]"}, State::reading, {}},
    };
    for (const auto& c : cases) {
        HandoverReader reader;
        // Pieces after the newline are fed too: they must not change a finished result.
        for (const auto& p : c.pieces) reader.feed(p);
        EXPECT_EQ(reader.state(), c.state) << c.pieces[0];
        if (c.state == State::done) {
            EXPECT_EQ(reader.arguments(), c.arguments);
        }
    }
    // Encoded messages read back, newlines and all.
    HandoverReader reader;
    // A newline inside an argument must travel escaped, because a raw one would end the message at
    // "line".
    const std::vector<std::string> args{"line\nbreak", "\"quoted\"", "é"};
    EXPECT_EQ(reader.feed(EncodeHandover(args)), State::done);
    EXPECT_EQ(reader.arguments(), args);
}

TEST(HandoverReader, RefusesAMessageOfOneMebibyte) {
    HandoverReader reader;
    // Sixteen chunks of 64 KiB make 1,048,576 bytes with no newline among them, so the limit must
    // strike at the sixteenth at the latest.
    const std::string chunk(64 * 1024, 'x');
    State s = State::reading;
    for (int i = 0; i < 16 && s == State::reading; ++i) s = reader.feed(chunk);
    EXPECT_EQ(s, State::tooLong);
    // The state is final: a newline that comes after it does not complete the message.
    EXPECT_EQ(reader.feed("\n"), State::tooLong);
}

TEST(EntryArguments, KeepTheirPlacesAndEmptyWhatIsNoUtf8) {
    // `bad` encodes half of a surrogate pair, `cut` stops in the middle of a character and `over`
    // is an overlong form; UTF-8 forbids the three. `ok` is a valid character of four bytes.
    char p[] = "zelk-varnel", a[] = "a", bc[] = "b c", empty[] = "", bad[] = "\xed\xa0\x80", cut[] = "x\xc3",
         over[] = "\xc0\xaf", ok[] = "\xf0\x9f\x98\x80";
    char* argv[] = {p, a, bc, empty, bad, cut, over, ok};
    // The program's name is left out, so eight entries give seven arguments. Bad ones turn into
    // empty texts instead of vanishing: dropping `bad` would move `ok` from the seventh place to
    // the sixth.
    EXPECT_EQ(EntryArgumentsFromCommandLine(8, argv),
              (std::vector<std::string>{"a", "b c", "", "", "", "", "\xf0\x9f\x98\x80"}));
    EXPECT_TRUE(EntryArgumentsFromCommandLine(1, argv).empty());
}

TEST(SystemProxy, QuotesTextsForGSettings) {
    EXPECT_EQ(plugins::GVariantString("127.0.0.1"), "'127.0.0.1'");
    // The quote that would end the text and the backslash that escapes are both escaped: a'b\c
    // becomes 'a\'b\\c'.
    EXPECT_EQ(plugins::GVariantString("a'b\\c"), "'a\\'b\\\\c'");
    EXPECT_EQ(plugins::GVariantStringList({"localhost", "*.lan'"}), "['localhost', '*.lan\\'']");
    EXPECT_EQ(plugins::GVariantStringList({}), "[]");
}

// Gives a test its own X display, made before the body runs and released with the fixture. When
// Xvfb is missing or does not come up, the test is skipped, not failed.
class RunnerUnderX : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::TestApp();
        if (!Installed("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
        x_ = std::make_unique<Xvfb>();
        if (!x_->ready()) GTEST_SKIP() << "no X display could be made";
    }
    // Starts the runner on the fixture's display unless the caller brings an environment of its
    // own, which then has to name the display. ASSERT_TRUE leaves just this function, so a caller
    // goes on after a failed start.
    void start(QProcess& p, const RunnerFolder& folder, const QStringList& args,
               QProcessEnvironment env = {}) {
        if (env.isEmpty()) env = RunnerEnvironment(folder, x_->display());
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(folder.runner(), args);
        ASSERT_TRUE(p.waitForStarted(30000));
    }
    // Starts the runner with its probe (at probePath) and GSettings in a file of the folder's own,
    // and waits for the module's entry; gives the environment.
    QProcessEnvironment startProbed(QProcess& p, const RunnerFolder& folder,
                                    const std::vector<std::pair<QString, QString>>& extra = {}) {
        auto env = RunnerEnvironment(folder, x_->display());
        env.insert("ZV_TEST_PROBE", probePath(folder));
        env.insert("GSETTINGS_BACKEND", "keyfile");
        // The keyfile backend writes below XDG_CONFIG_HOME, so the settings of whoever runs the
        // tests stay untouched, and a gsettings started with the returned environment sees what
        // the runner wrote.
        env.insert("XDG_CONFIG_HOME", folder.path() + "/config");
        // Last, so that a test can replace what was set above.
        for (const auto& [k, v] : extra) env.insert(k, v);
        start(p, folder, {}, env);
        QString out;
        // EXPECT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(WaitForLine(p, "[STUB] entry", &out)) << out.toStdString();
        return env;
    }
    // Inside the test's own folder, so runners of different tests do not meet on one socket.
    static QString probePath(const RunnerFolder& folder) { return folder.path() + "/probe.sock"; }
    std::unique_ptr<Xvfb> x_;
};

TEST_F(RunnerUnderX, PassesTheArgumentsAndRegistersThePlugInsInOrder) {
    RunnerFolder folder(ZV_STUB_MODULE);
    QProcess p;
    auto env = RunnerEnvironment(folder, x_->display());
    env.insert("ZV_STUB_QUIT", "1");
    start(p, folder, {"a", "b c", ""}, env);
    ASSERT_TRUE(p.waitForFinished(120000));
    const QString out = QString::fromUtf8(p.readAll());
    EXPECT_EQ(p.exitCode(), 0) << out.toStdString();
    // The space must not split an argument and the empty one must not be lost.
    EXPECT_TRUE(out.contains(R"([STUB] entry ["a","b c",""])")) << out.toStdString();
    QStringList registered;
    const QRegularExpression re("registered plug-in (\\S+)");
    for (auto it = re.globalMatch(out); it.hasNext();) registered << it.next().captured(1);
    // Compares the order as well as the names, so a plug-in added, removed or moved needs this
    // list changed.
    EXPECT_EQ(registered,
              (QStringList{"deep_links", "network_connectivity", "accent_color", "file_dialogs", "proxy",
                           "screen_geometry", "tray", "url_opener", "wifi_ssid", "window_management"}));
}

TEST_F(RunnerUnderX, WithoutAModuleExitsWithOne) {
    // A folder made without a module: the start gets as far as loading it and fails there, which
    // must show in the log and the exit code.
    RunnerFolder folder({});
    QProcess p;
    start(p, folder, {});
    ASSERT_TRUE(p.waitForFinished(120000));
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_TRUE(p.readAll().contains("cannot load"));
}

TEST(SceneGraph, KnowsTheRasterisersThatRunOnTheProcessor) {
    struct Case {
        const char* renderer;
        bool software;
    };
    // One of the hardware names mentions LLVM as well, so that word alone must not decide. The
    // empty name, with nothing known, counts as hardware.
    for (const Case& c : {Case{"llvmpipe (LLVM 15.0.6, 256 bits)", true}, Case{"softpipe", true},
                          Case{"Software Rasterizer", true}, Case{"Mesa DRI swrast", true},
                          Case{"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
                          Case{"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", false},
                          Case{"NVIDIA GeForce GTX 1080/PCIe/SSE2", false}, Case{"", false}}) {
        EXPECT_EQ(IsSoftwareRasterizer(c.renderer), c.software) << c.renderer;
    }
}

// Xvfb's OpenGL is Mesa's rasteriser on the processor: the runner draws with the software scene
// graph and says so, unless a backend was named.
TEST_F(RunnerUnderX, OpenGLOnTheProcessorDrawsWithTheSoftwareSceneGraph) {
    // An empty name sets no variable. The log line is expected when the runner chose the software
    // scene graph itself, so the third case, where the variable asked for it, draws in software
    // without the line.
    struct Case {
        const char* name;
        const char* value;
        const char* sceneGraph;
        bool logged;
    };
    for (const Case& c :
         {Case{"", "", "software", true}, Case{"QSG_RHI_BACKEND", "opengl", "hardware", false},
          Case{"QT_QUICK_BACKEND", "software", "software", false}}) {
        RunnerFolder folder(ZV_STUB_MODULE);
        auto env = RunnerEnvironment(folder, x_->display());
        env.insert("ZV_TEST_PROBE", probePath(folder));
        if (*c.name) env.insert(c.name, c.value);
        QProcess p;
        start(p, folder, {}, env);
        QString out;
        ASSERT_TRUE(WaitForLine(p, "[STUB] entry", &out)) << out.toStdString();
        EXPECT_EQ(out.contains("drawing with the software scene graph"), c.logged)
            << c.name << out.toStdString();
        EXPECT_EQ(Probe(probePath(folder), "dump").value("window").toMap().value("sceneGraph").toString(),
                  c.sceneGraph)
            << c.name;
        p.terminate();
        p.waitForFinished(30000);
    }
}

// The hidden window in logical pixels, and in the X server's pixels under a scale factor.
TEST_F(RunnerUnderX, OpensTheHiddenWindowScaledForTheScreen) {
    struct Case {
        const char* scale;
        double ratio;
        int physical[4];  // x, y, width, height as the X server has them
    };
    // The logical numbers stay the same in both cases; the X server's are those times the scale:
    // 10 x 1.5 = 15, 1280 x 1.5 = 1920 and 720 x 1.5 = 1080.
    for (const Case& c : {Case{"1", 1.0, {10, 10, 1280, 720}}, Case{"1.5", 1.5, {15, 15, 1920, 1080}}}) {
        RunnerFolder folder(ZV_STUB_MODULE);
        QProcess p;
        startProbed(p, folder, {{"QT_SCALE_FACTOR", c.scale}});
        const QString probe = probePath(folder);
        const auto window = Probe(probe, "dump").value("window").toMap();
        EXPECT_EQ(window.value("title").toString(), "zelk-varnel");
        EXPECT_EQ(window.value("x").toInt(), 10);
        EXPECT_EQ(window.value("y").toInt(), 10);
        EXPECT_EQ(window.value("width").toInt(), 1280);
        EXPECT_EQ(window.value("height").toInt(), 720);
        EXPECT_DOUBLE_EQ(window.value("devicePixelRatio").toDouble(), c.ratio);
        EXPECT_FALSE(window.value("visible").toBool());
        if (Installed("xwininfo")) {
            QProcess info;
            auto xenv = QProcessEnvironment::systemEnvironment();
            xenv.insert("DISPLAY", x_->display());
            info.setProcessEnvironment(xenv);
            info.start("xwininfo", {"-name", "zelk-varnel"});
            ASSERT_TRUE(info.waitForFinished(30000));
            const QString text = QString::fromUtf8(info.readAll());
            // [\s\S]* runs over the lines between the position and the size, which a dot would not
            // match. The four groups come in the order of Case::physical.
            const QRegularExpression re(
                "Absolute upper-left X: +(\\d+)\\s+Absolute upper-left Y: +(\\d+)[\\s\\S]*Width: "
                "(\\d+)\\s+Height: (\\d+)");
            const auto m = re.match(text);
            ASSERT_TRUE(m.hasMatch()) << text.toStdString();
            for (int i = 0; i < 4; ++i) EXPECT_EQ(m.captured(i + 1).toInt(), c.physical[i]) << i;
            // The window exists on the server but is not mapped, which is how X says hidden.
            EXPECT_TRUE(text.contains("IsUnMapped")) << text.toStdString();
        }
        p.terminate();
        p.waitForFinished(30000);
    }
}

TEST_F(RunnerUnderX, ASecondStartHandsItsArgumentsOver) {
    RunnerFolder folder(ZV_STUB_MODULE);
    QProcess first;
    start(first, folder, {});
    QString out;
    ASSERT_TRUE(WaitForLine(first, "[STUB] entry", &out)) << out.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat((folder.runtime() + "/zelk-varnel").toLocal8Bit().constData(), &st), 0);
    // The folder of the socket must be closed to other users. The mask takes off the file type
    // bits, which st_mode holds too.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Holds percent-encoded characters, which must come out of the hand-over as they went in.
    const QString link = "varnel://install-config?url=http%3A%2F%2F127.0.0.1%3A8080%2Fa.yaml";
    QProcess second;
    start(second, folder, {link});
    ASSERT_TRUE(second.waitForFinished(60000));
    EXPECT_EQ(second.exitCode(), 0);
    // The second start must hand over and leave without loading the module, whose output begins
    // with this mark.
    EXPECT_FALSE(second.readAll().contains("[STUB]"));
    ASSERT_TRUE(WaitForLine(first, "[STUB] link " + link, &out))
        << out.toStdString() << second.readAll().toStdString();

    // Bad senders are dropped and the instance goes on taking hand-overs.
    const QString socket = folder.runtime() + "/zelk-varnel/handover.sock";
    // Writes raw bytes to the hand-over socket, past the runner's own sender. With `hold` the
    // connection stays open and the caller owns the returned socket; otherwise it is closed here
    // and the result is not to be used.
    auto send = [&](const QByteArray& bytes, bool hold) {
        auto* s = new QLocalSocket;
        s->connectToServer(socket);
        EXPECT_TRUE(s->waitForConnected(30000));
        s->write(bytes);
        // No event loop runs in the test, so the writing has to be driven by hand. A failed wait
        // ends the loop too, as when the receiver closes the connection early.
        while (s->bytesToWrite() > 0 && s->waitForBytesWritten(30000)) {
        }
        if (!hold) {
            s->disconnectFromServer();
            delete s;
        }
        return s;
    };
    send("not json\n", false);
    ASSERT_TRUE(WaitForLine(first, "hand-over message dropped: malformed", &out)) << out.toStdString();
    // Exactly 1 MiB and no newline: the length alone has to bring the drop.
    send(QByteArray(1024 * 1024, 'x'), false);
    ASSERT_TRUE(WaitForLine(first, "hand-over message dropped: longer than 1 MiB", &out))
        << out.toStdString();
    // The start of a message whose end does not come. The socket stays open to the end of the
    // test, so neither this drop nor the hand-over that follows may depend on the sender leaving.
    std::unique_ptr<QLocalSocket> held(send("[\"never", true));
    ASSERT_TRUE(WaitForLine(first, "hand-over message dropped: incomplete", &out)) << out.toStdString();
    QProcess third;
    start(third, folder, {"varnel://again"});
    ASSERT_TRUE(third.waitForFinished(60000));
    ASSERT_TRUE(WaitForLine(first, "[STUB] link varnel://again", &out)) << out.toStdString();
    first.terminate();
    first.waitForFinished(30000);
}

// A start handed over while the app is still starting (it has not taken the window over yet)
// leaves the window alone and shows it once the app has set it up.
TEST_F(RunnerUnderX, AStartHandedOverWhileTheAppStartsShowsTheWindowOnceItIsReady) {
    RunnerFolder folder(ZV_STUB_MODULE);
    QProcess first;
    // The module has started but has not set a receiver on the window's channel, so the probe can
    // look at the window while ActivateWindow() takes its waiting branch.
    startProbed(first, folder);
    const QString probe = probePath(folder);
    QString out;
    QProcess second;
    start(second, folder, {});
    ASSERT_TRUE(second.waitForFinished(60000));
    EXPECT_EQ(second.exitCode(), 0);
    ASSERT_TRUE(WaitForLine(
        first, "hand-over: the app is still starting; its window comes up once it is ready", &out))
        << out.toStdString();
    EXPECT_FALSE(Probe(probe, "dump").value("window").toMap().value("visible").toBool());

    QProcess third;
    // The module is expected to answer this link by taking the window's channel. Setting the
    // receiver fires appHandlerSet, whose slot finds activationPending and runs bringBack().
    start(third, folder, {"zv-stub://take-window"});
    ASSERT_TRUE(third.waitForFinished(60000));
    EXPECT_EQ(third.exitCode(), 0);
    ASSERT_TRUE(WaitForLine(first, "window brought back (was hidden)", &out)) << out.toStdString();
    ASSERT_TRUE(WaitForLine(first, "[STUB] window show", &out)) << out.toStdString();
    EXPECT_TRUE(Probe(probe, "dump").value("window").toMap().value("visible").toBool());
    first.terminate();
    first.waitForFinished(30000);
}

}  // namespace
}  // namespace runner

namespace runner {
namespace {

// Calls a plug-in through the probe of the running runner and gives its result. An error is noted
// as a failure but does not stop the test; the result is then null.
QVariant CallPlugIn(const QString& probe, const QString& channel, const QString& method,
                    const QVariant& args = {}) {
    QByteArray request = "call " + channel.toUtf8() + " " + method.toUtf8();
    // JSON documents hold an array or an object at the top, not a bare value, so the argument is
    // written as an array of one and the brackets are cut off: [{"port":7890}] becomes
    // {"port":7890}. The compact form keeps it on one line, as the probe reads by lines.
    if (args.isValid())
        request +=
            " " +
            QJsonDocument::fromVariant(QVariantList{args}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    const auto answer = Probe(probe, request);
    EXPECT_FALSE(answer.contains("error")) << channel.toStdString() << "." << method.toStdString() << ": "
                                           << answer.value("error").toString().toStdString();
    return answer.value("ok");
}

// Gives the value as gsettings prints it, so texts keep their quotes: 'none', not none. An empty
// result means that gsettings printed no value. The environment must be the runner's, or another
// settings file is read.
QString GSettingsGet(const QProcessEnvironment& env, const QString& schema, const QString& key) {
    QProcess g;
    g.setProcessEnvironment(env);
    g.start("gsettings", {"get", schema, key});
    g.waitForFinished(30000);
    return QString::fromUtf8(g.readAllStandardOutput()).trimmed();
}

TEST_F(RunnerUnderX, ThePlugInsWorkTheDesktop) {
    if (!Installed("gsettings")) GTEST_SKIP() << "gsettings is not installed";
    RunnerFolder folder(ZV_STUB_MODULE);
    QProcess p;
    const auto env = startProbed(p, folder);
    const QString probe = probePath(folder);
    QString out;

    // System proxy.
    EXPECT_EQ(GSettingsGet(env, "org.gnome.system.proxy", "mode"), "'none'");
    // The entry with an apostrophe tests the quoting on the way to gsettings; further down
    // gsettings prints it back in double quotes, its own way to write such a text.
    EXPECT_EQ(
        CallPlugIn(probe, "proxy", "StartProxy",
                   QVariantMap{{"port", 7890}, {"bypassDomain", QStringList{"localhost", "*.lan", "it's"}}}),
        QVariant(true));
    EXPECT_EQ(GSettingsGet(env, "org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(GSettingsGet(env, "org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
    EXPECT_EQ(GSettingsGet(env, "org.gnome.system.proxy.http", "port"), "7890");
    EXPECT_EQ(GSettingsGet(env, "org.gnome.system.proxy.socks", "port"), "7890");
    EXPECT_EQ(GSettingsGet(env, "org.gnome.system.proxy", "ignore-hosts"),
              R"(['localhost', '*.lan', "it's"])");
    EXPECT_EQ(CallPlugIn(probe, "proxy", "StopProxy"), QVariant(true));
    EXPECT_EQ(GSettingsGet(env, "org.gnome.system.proxy", "mode"), "'none'");

    // The main window, centred on the 1920x1200 screen, then drawn.
    CallPlugIn(probe, "window_manager", "setSize", QVariantMap{{"width", 680}, {"height", 580}});
    CallPlugIn(probe, "window_manager", "center");
    CallPlugIn(probe, "window_manager", "show");
    EXPECT_EQ(CallPlugIn(probe, "window_manager", "isVisible"), QVariant(true));
    // (1920 - 680) / 2 = 620 and (1200 - 580) / 2 = 310, the corner that "center" has to find.
    EXPECT_EQ(CallPlugIn(probe, "window_manager", "getBounds").toMap(),
              (QVariantMap{{"x", 620}, {"y", 310}, {"width", 680}, {"height", 580}}));
    const QString shot = folder.path() + "/window.png";
    EXPECT_TRUE(Probe(probe, "grab " + shot.toUtf8()).value("ok").toBool());
    // At a scale of 1 the picture has as many pixels as the window has units.
    EXPECT_EQ(QImage(shot).size(), QSize(680, 580));
    CallPlugIn(probe, "window_manager", "hide");
    EXPECT_EQ(CallPlugIn(probe, "window_manager", "isVisible"), QVariant(false));

    // The displays as the app places the window against them.
    const auto displays = CallPlugIn(probe, "screen_geometry", "getAllDisplays").toList();
    ASSERT_EQ(displays.size(), 1);
    EXPECT_EQ(displays[0].toMap().value("size").toMap(), (QVariantMap{{"width", 1920}, {"height", 1200}}));

    // The tray, in a tray host when there is one.
    std::unique_ptr<QProcess> trayer;
    if (Installed("trayer")) {
        trayer = std::make_unique<QProcess>();
        trayer->setProcessEnvironment(env);
        trayer->start("trayer",
                      {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120"});
        ASSERT_TRUE(trayer->waitForStarted(30000));
        // Waits for the icon's host. waitForFinished(200) serves as a pause that ends early when
        // trayer does, and the state check then leaves the loop.
        while (!Probe(probe, "dump").value("tray").toMap().value("trayHost").toBool() &&
               trayer->state() == QProcess::Running) {
            trayer->waitForFinished(200);
        }
    }
    // One entry of each kind used: a plain action, a separator and a ticked checkbox.
    const QVariantList menu{
        QVariantMap{{"id", 1024}, {"type", "action"}, {"label", "Show"}, {"enabled", true}},
        QVariantMap{{"id", 1025}, {"type", "separator"}},
        QVariantMap{
            {"id", 1026}, {"type", "checkbox"}, {"label", "Rule"}, {"enabled", true}, {"checked", true}}};
    const QString icon = QString(ZV_TRAY_ICONS) + "/status_1.ico";
    EXPECT_EQ(CallPlugIn(probe, "tray", "show",
                         QVariantMap{{"id", "zelk-varnel"},
                                     {"icon", QVariantMap{{"path", icon}, {"size", 18}}},
                                     {"toolTip", "zelk-varnel"},
                                     {"title", ""},
                                     {"menu", menu}}),
              QVariant(true));
    const auto tray = Probe(probe, "dump").value("tray").toMap();
    EXPECT_TRUE(tray.value("visible").toBool());
    EXPECT_EQ(tray.value("toolTip").toString(), "zelk-varnel");
    const auto entries = tray.value("menu").toList();
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries[0].toMap().value("label").toString(), "Show");
    EXPECT_TRUE(entries[1].toMap().value("separator").toBool());
    EXPECT_TRUE(entries[2].toMap().value("checked").toBool());
    // No app listens on the tray's channel: the entry runs and the runner says so.
    EXPECT_TRUE(Probe(probe, "tray Show").value("ok").toBool());
    ASSERT_TRUE(WaitForLine(p, "tray: the app does not listen on tray", &out)) << out.toStdString();
    CallPlugIn(probe, "tray", "hide");
    EXPECT_FALSE(Probe(probe, "dump").value("tray").toMap().value("visible").toBool());

    // Without NetworkManager the SSID is none.
    EXPECT_TRUE(CallPlugIn(probe, "wifi_ssid", "getSsid").isNull());
    p.terminate();
    p.waitForFinished(30000);
    if (trayer) trayer->terminate(), trayer->waitForFinished(30000);
}

TEST_F(RunnerUnderX, WithoutTheProxySchemaTheSystemProxyAnswersFalse) {
    if (!Installed("gsettings")) GTEST_SKIP() << "gsettings is not installed";
    RunnerFolder folder(ZV_STUB_MODULE);
    QProcess p;
    // The schemas are looked up below XDG_DATA_DIRS, so a folder that does not exist hides the
    // proxy's.
    startProbed(p, folder, {{"XDG_DATA_DIRS", folder.path() + "/no-schemas"}});
    const QString probe = probePath(folder);
    QString out;
    EXPECT_EQ(CallPlugIn(probe, "proxy", "StartProxy",
                         QVariantMap{{"port", 7890}, {"bypassDomain", QStringList{}}}),
              QVariant(false));
    EXPECT_EQ(CallPlugIn(probe, "proxy", "StopProxy"), QVariant(false));
    ASSERT_TRUE(WaitForLine(p, "system proxy: no schema org.gnome.system.proxy", &out)) << out.toStdString();
    p.terminate();
    p.waitForFinished(30000);
}

}  // namespace
}  // namespace runner

namespace runner {
namespace {

long long Frames(const QString& probe) { return Probe(probe, "dump").value("frames").toLongLong(); }

// Waits until the window has drawn `more` frames past `from`; false when the runner ended first.
bool FramesPass(QProcess& p, const QString& probe, long long from, long long more) {
    // Polls with waitForFinished(50) as the pause, so the loop ends soon after the runner does.
    while (p.state() == QProcess::Running) {
        if (Frames(probe) >= from + more) return true;
        p.waitForFinished(50);
    }
    return false;
}

TEST_F(RunnerUnderX, TheRenderPauseHoldsFramesOfARunningAnimation) {
    RunnerFolder folder(ZV_RENDER_MODULE);
    QProcess p;
    auto env = RunnerEnvironment(folder, x_->display());
    const QString probe = folder.path() + "/probe.sock";
    env.insert("ZV_TEST_PROBE", probe);
    start(p, folder, {}, env);
    QString out;
    ASSERT_TRUE(WaitForLine(p, "[STUB] entry render", &out)) << out.toStdString();
    // The animation must be seen running first; otherwise the still counter below would prove
    // nothing.
    ASSERT_TRUE(FramesPass(p, probe, Frames(probe), 10)) << "the animation draws no frames";
    const QString shot = folder.path() + "/animation.png";
    EXPECT_TRUE(Probe(probe, "grab " + shot.toUtf8()).value("ok").toBool());

    // The pause takes effect 5 s after the request, while the window stays shown.
    Probe(probe, "app render_test pause");
    ASSERT_TRUE(WaitForLine(p, "[APP] pause", &out)) << out.toStdString();
    const long long held = Frames(probe);
    // Frames that were under way may land; then none come.
    p.waitForFinished(1000);
    const long long settled = Frames(probe);
    EXPECT_LE(settled - held, 2);
    p.waitForFinished(1000);
    // Exact equality over another second: the window is still shown, so a single frame more fails
    // the test.
    EXPECT_EQ(Frames(probe), settled);

    Probe(probe, "app render_test resume");
    ASSERT_TRUE(WaitForLine(p, "[APP] resume", &out)) << out.toStdString();
    EXPECT_TRUE(FramesPass(p, probe, settled, 10));

    // The end of the loop takes the view apart before the window and the application: the runner
    // ends by itself, with 0.
    Probe(probe, "app render_test quit");
    // Nothing terminates the runner here, so a crash while the view is taken apart shows in the
    // exit status and a wrong code in the check after it.
    ASSERT_TRUE(p.waitForFinished(60000)) << out.toStdString();
    out += QString::fromUtf8(p.readAll());
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << out.toStdString();
    EXPECT_EQ(p.exitCode(), 0) << out.toStdString();
}

}  // namespace
}  // namespace runner

namespace runner {
namespace {

// The app's Window in the real runner: stored geometry, good or damaged, on a 1920x1200 screen.
TEST_F(RunnerUnderX, TheWindowOpensWhereItWasOrCentredWhenTheStoreIsDamaged) {
    struct Case {
        const char* stored;
        QVariantMap bounds;
    };
    auto rect = [](int x, int y, int w, int h) {
        return QVariantMap{{"x", x}, {"y", y}, {"width", w}, {"height", h}};
    };
    // The stored text reads width, height, x, y. A usable size and place are kept; when the size
    // is no use, the window is 680x580 in the centre, at (620, 310). The last case keeps its size
    // but lies off the screen, so it is centred: (1920 - 800) / 2 = 560 and (1200 - 600) / 2 =
    // 300.
    const std::vector<Case> cases{
        {"800,600,100,50", rect(100, 50, 800, 600)},   {"0,0,none,none", rect(620, 310, 680, 580)},
        {"nan,nan,nan,nan", rect(620, 310, 680, 580)}, {"-800,-600,10,10", rect(620, 310, 680, 580)},
        {"1e9,1e9,1e9,1e9", rect(620, 310, 680, 580)}, {"800,600,5000,5000", rect(560, 300, 800, 600)},
    };
    for (const auto& c : cases) {
        RunnerFolder folder(ZV_RENDER_MODULE);
        QProcess p;
        auto env = RunnerEnvironment(folder, x_->display());
        const QString probe = folder.path() + "/probe.sock";
        env.insert("ZV_TEST_PROBE", probe);
        env.insert("ZV_STUB_WINDOW_PROPS", c.stored);
        start(p, folder, {}, env);
        QString out;
        ASSERT_TRUE(WaitForLine(p, "[STUB] entry render", &out)) << c.stored << out.toStdString();
        EXPECT_EQ(CallPlugIn(probe, "window_manager", "getBounds").toMap(), c.bounds) << c.stored;
        EXPECT_TRUE(CallPlugIn(probe, "window_manager", "isVisible").toBool()) << c.stored;
        const auto window = Probe(probe, "dump").value("window").toMap();
        EXPECT_TRUE(window.value("visible").toBool());
        if (std::string(c.stored) == "0,0,none,none") {
            // A second start on the same data directory whose socket is gone exits at once.
            QFile::remove(folder.runtime() + "/zelk-varnel/handover.sock");
            // Without its socket the first runner cannot be handed a start, yet a second must not
            // run beside it; what stops it is the ownership of the data directory.
            QProcess second;
            start(second, folder, {}, env);
            QString secondOut;
            EXPECT_TRUE(WaitForLine(second, "another instance owns the data directory, exiting", &secondOut))
                << secondOut.toStdString();
            ASSERT_TRUE(second.waitForFinished(60000));
            EXPECT_EQ(second.exitCode(), 0);
        }
        p.terminate();
        p.waitForFinished(30000);
    }
}

}  // namespace
}  // namespace runner

namespace runner {
namespace {

// The SSID from a NetworkManager stand-in on a private system bus.
TEST_F(RunnerUnderX, ReadsTheWifiSsidFromNetworkManager) {
    // Asks the interpreter itself whether dbusmock can be imported; a non-zero exit means that it
    // cannot.
    if (!Installed("dbus-daemon") || QProcess::execute("/usr/bin/python3", {"-c", "import dbusmock"}) != 0) {
        GTEST_SKIP() << "dbus-daemon or python3-dbusmock is not installed";
    }
    QProcess bus;
    // An ordinary bus in the session configuration plays the system bus. --nofork keeps it a child
    // that terminate() reaches, and --print-address=1 writes its address to standard output.
    bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(bus.waitForStarted(30000));
    while (!bus.canReadLine() && bus.state() == QProcess::Running) bus.waitForReadyRead(1000);
    // The address is the first line the daemon prints; an empty one means it ended before that.
    const QString address = QString::fromUtf8(bus.readLine()).trimmed();
    ASSERT_FALSE(address.isEmpty());

    RunnerFolder folder(ZV_STUB_MODULE);
    auto env = RunnerEnvironment(folder, x_->display());
    // Set before either process starts, so the mock and the runner meet on the private bus and the
    // machine's own is left alone.
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", address);
    QProcess nm;
    nm.setProcessEnvironment(env);
    // Errors of the Python process show up in the test's output, while its standard output stays
    // readable for "ready".
    nm.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    nm.start("/usr/bin/python3", {ZV_NM_STANDIN, "office net"});
    ASSERT_TRUE(nm.waitForStarted(30000));
    QString nmOut;
    // The runner must not ask before the service is on the bus.
    ASSERT_TRUE(WaitForLine(nm, "ready", &nmOut)) << nmOut.toStdString();

    QProcess p;
    env.insert("ZV_TEST_PROBE", probePath(folder));
    start(p, folder, {}, env);
    QString out;
    ASSERT_TRUE(WaitForLine(p, "[STUB] entry", &out)) << out.toStdString();
    // Takes readSsid() to its end: active connection, access point, then the bytes of the Ssid
    // property.
    EXPECT_EQ(CallPlugIn(probePath(folder), "wifi_ssid", "getSsid"), QVariant("office net"));
    p.terminate();
    p.waitForFinished(30000);
    // Closing its input tells the mock to end, and it leaves while the bus is still there.
    nm.closeWriteChannel();
    nm.waitForFinished(30000);
    bus.terminate();
    bus.waitForFinished(30000);
}

// Whether a child of `parent` (the core the app launched) listens on `port`.
bool ChildListensOn(qint64 parent, std::uint16_t port) {
    // The kernel lists children under the thread that started them, so the main thread's list
    // could miss the core. With `ec`, a process that is already gone gives an empty loop instead
    // of an exception.
    const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream children(task.path() / "children");
        for (pid_t child; children >> child;) {
            if (tests::support::ListensOn(child, port)) return true;
        }
    }
    return false;
}

// Whether `pid` ended: gone, or a zombie its new parent has not reaped yet.
bool Ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name stands in parentheses and may hold spaces or a ')' itself, so the search goes from
    // the end. In `812 (core) Z 1` the three characters after the bracket are " Z "; no bracket at
    // all means the entry vanished after the check above.
    const auto close = line.rfind(')');
    return close == std::string::npos || line.substr(close + 1, 3) == " Z ";
}

// A fresh home for the real runner, app and core: only the disclaimer accepted, the mixed port
// chosen and `extraConfig` (JSON members) set, and a subscription of one Shadowsocks node that
// nginx serves imported at start. Fatal failures end the caller's test.
struct SubscriptionHome {
    std::unique_ptr<tests::support::SsPeer> ss;
    tests::support::TempDir web;
    std::unique_ptr<tests::support::NginxWithDirectives> nginx;
    std::string page;
    RunnerFolder folder{{}};
    std::uint16_t mixed = tests::support::FreePort();
    QProcessEnvironment env;
    QString probe;

    // Returns void because the ASSERT macros need it; they leave just this function, so the caller
    // checks HasFatalFailure() before it goes on.
    void make(const QString& display, const QString& extraConfig = {}) {
        // Method and password must agree with the node written into sub.yaml below.
        auto peer = tests::support::SsPeer::Server({.method = "aes-256-gcm", .password = "tray-pw"});
        ASSERT_TRUE(peer) << peer.Err().Message();
        ss = std::move(*peer);
        // The alphabet over and over, 20000 bytes: a known body to compare the fetched one with.
        for (int i = 0; i < 20000; ++i) page.push_back(static_cast<char>('a' + i % 26));
        std::ofstream(web.Path() / "page.bin", std::ios::binary) << page;
        // The single rule sends traffic to PROXY and that group holds just ss1, so a page fetched
        // through the proxy has passed the Shadowsocks server.
        std::ofstream(web.Path() / "sub.yaml")
            << "proxies:\n  - name: ss1\n    type: ss\n    server: 127.0.0.1\n    port: " << ss->Port()
            << "\n    cipher: aes-256-gcm\n    password: tray-pw\n    udp: false\n"
            << "proxy-groups:\n  - name: PROXY\n    type: select\n    proxies: [ss1]\n"
            << "rules:\n  - MATCH,PROXY\n";
        auto server = tests::support::NginxWithDirectives::Start(web.Path(), "");
        ASSERT_TRUE(server) << server.Err().Message();
        nginx = std::move(*server);

        const QString data = folder.path() + "/data-home";
        const QString home = data + "/tovisk/zelk-varnel";
        QDir().mkpath(home);
        // The comma is added together with the extra members, so that both forms are valid JSON:
        // {"mixed-port":7890} and {"mixed-port":7890,"excludeSSIDs":["office net"]}.
        const QString config = QString(R"({"appSettingProps":{"disclaimerAccepted":true},)"
                                       R"("patchVarnelConfig":{"mixed-port":%1}%2})")
                                   .arg(mixed)
                                   .arg(extraConfig.isEmpty() ? QString() : "," + extraConfig);
        QFile prefs(home + "/shared_preferences.json");
        ASSERT_TRUE(prefs.open(QFile::WriteOnly));
        // The configuration goes in as a text inside JSON, so fromVariant() and toJson() take care
        // of escaping its quotes.
        prefs.write(
            QJsonDocument::fromVariant(QVariantMap{{"appdata.version", 1}, {"appdata.config", config}})
                .toJson());
        prefs.close();

        env = RunnerEnvironment(folder, display);
        probe = folder.path() + "/probe.sock";
        env.insert("ZV_TEST_PROBE", probe);
        env.insert("GSETTINGS_BACKEND", "keyfile");
        env.insert("XDG_CONFIG_HOME", folder.path() + "/config");
        env.insert("XDG_DATA_HOME", data);
        env.insert("ZELKVARNEL_INSTALL_CONFIG", QString::fromStdString(nginx->Url("/sub.yaml")));
    }
    QString mode() const { return GSettingsGet(env, "org.gnome.system.proxy", "mode"); }
};

// The tray menu's labels, separators as "-".
QStringList TrayEntries(const QString& probe) {
    QStringList labels;
    for (const auto& e : Probe(probe, "dump").value("tray").toMap().value("menu").toList()) {
        const auto m = e.toMap();
        labels << (m.value("separator").toBool() ? QString("-") : m.value("label").toString());
    }
    return labels;
}

// Waits for `done` while reading the runner's output into `out`; false when the runner ended
// first (when `whileRunning`) or after a generous while, so that a fault fails instead of hanging.
bool Until(QProcess& p, QString& out, const std::function<bool()>& done, bool whileRunning = true) {
    // Checks `done` first, so a condition that already holds costs no wait. Reading while waiting
    // also keeps the runner's output pipe from filling up, which would block the runner. Pass
    // `whileRunning` as false for what is to happen after the runner's end.
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 120000) return false;
        if (p.state() == QProcess::Running) {
            p.waitForReadyRead(100);
            out += QString::fromUtf8(p.readAll());
        } else if (whileRunning) {
            return false;
        } else {
            // With the process ended waitForReadyRead() would return at once, so the pause is made
            // here.
            QThread::msleep(20);
        }
    }
    return true;
}

// The real runner with the real app and core, as a new user meets them: a subscription of one
// Shadowsocks node imported from nginx, Start in the tray, a page through the mixed port, Exit.
TEST_F(RunnerUnderX, TheTraysStartRunsTheCoreAndExitEndsBoth) {
    if (!Installed("trayer")) GTEST_SKIP() << "trayer is not installed";
    if (!tests::support::HaveShadowsocksLibev()) GTEST_SKIP() << "shadowsocks-libev is not installed";
    SubscriptionHome h;
    h.make(x_->display());
    // A fatal failure inside make() does not end this test by itself.
    if (HasFatalFailure()) return;
    const auto& env = h.env;
    const QString& probe = h.probe;
    const std::uint16_t mixed = h.mixed;
    const std::string& page = h.page;
    auto& nginx = h.nginx;
    QProcess trayer;
    trayer.setProcessEnvironment(env);
    trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120"});
    ASSERT_TRUE(trayer.waitForStarted(30000));

    // The runner of the build, beside its app.so and core.
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(ZV_RUNNER, {});
    ASSERT_TRUE(p.waitForStarted(30000));
    QString out;
    // The subscription is in before the start-up reads the status.
    ASSERT_TRUE(WaitForLine(p, "[APP] init status", &out)) << out.toStdString();
    auto entries = [&] { return TrayEntries(probe); };
    auto until = [&](const std::function<bool()>& done, bool whileRunning = true) {
        return Until(p, out, done, whileRunning);
    };
    // The icon of a stopped proxy sits in trayer, with the menu of a new user.
    ASSERT_TRUE(until([&] { return Probe(probe, "dump").value("tray").toMap().value("trayHost").toBool(); }));
    const auto tray = Probe(probe, "dump").value("tray").toMap();
    EXPECT_TRUE(tray.value("visible").toBool());
    EXPECT_TRUE(tray.value("icon").toString().endsWith("status_1.ico"))
        << tray.value("icon").toString().toStdString();
    // The whole menu of a stopped proxy. "TUN" and "System proxy" are missing from it and are
    // checked for after Start.
    EXPECT_EQ(entries(), (QStringList{"Show", "Start", "-", "Rule", "Global", "Direct", "-", "Auto launch",
                                      "Copy environment variables", "-", "Exit"}));
    // Copy leaves the proxy's environment line on the clipboard.
    if (Installed("xclip")) {
        ASSERT_TRUE(Probe(probe, "tray Copy environment variables").value("ok").toBool());
        QString clip;
        // Asks again until there is text, as the runner sets the clipboard in its own time after
        // the entry was run.
        EXPECT_TRUE(until([&] {
            QProcess x;
            x.setProcessEnvironment(env);
            x.start("xclip", {"-selection", "clipboard", "-o"});
            x.waitForFinished(30000);
            clip = QString::fromUtf8(x.readAllStandardOutput());
            return !clip.isEmpty();
        }));
        EXPECT_EQ(clip, "set $env:all_proxy=http://127.0.0.1:" + QString::number(mixed));
    }
    // The tray host goes away and comes back: the runner goes on, and the icon shows again.
    trayer.terminate();
    ASSERT_TRUE(trayer.waitForFinished(30000));
    // Has to be seen gone before trayer starts again, or the next wait could pass on the old
    // state.
    EXPECT_TRUE(
        until([&] { return !Probe(probe, "dump").value("tray").toMap().value("trayHost").toBool(); }));
    trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120"});
    ASSERT_TRUE(trayer.waitForStarted(30000));
    EXPECT_TRUE(until([&] {
        const auto t = Probe(probe, "dump").value("tray").toMap();
        return t.value("trayHost").toBool() && t.value("visible").toBool();
    })) << out.toStdString();
    ASSERT_TRUE(Probe(probe, "tray Start").value("ok").toBool());
    // The menu follows the state: Stop once the proxy runs.
    ASSERT_TRUE(until([&] { return entries().contains("Stop"); }))
        << entries().join(",").toStdString() << out.toStdString();
    // The menu can change before the port is open, so the listening child is waited for on its
    // own.
    ASSERT_TRUE(until([&] { return ChildListensOn(p.processId(), mixed); })) << out.toStdString();
    const auto fetched =
        tests::support::RunCurl({"-x", "http://127.0.0.1:" + std::to_string(mixed), nginx->Url("/page.bin")});
    EXPECT_EQ(fetched.status, 0) << fetched.out.substr(0, 300);
    EXPECT_TRUE(fetched.out == page);
    EXPECT_TRUE(until([&] {
        return Probe(probe, "dump").value("tray").toMap().value("icon").toString().endsWith("status_2.ico");
    })) << Probe(probe, "dump").value("tray").toMap().value("icon").toString().toStdString();
    EXPECT_TRUE(entries().contains("TUN") && entries().contains("System proxy"))
        << entries().join(",").toStdString();

    // The tray's route entry turns the system proxy on, and Exit clears it.
    const bool gsettings = Installed("gsettings");
    const auto mode = [&] { return GSettingsGet(env, "org.gnome.system.proxy", "mode"); };
    if (gsettings) EXPECT_EQ(mode(), "'none'");
    ASSERT_TRUE(Probe(probe, "tray System proxy").value("ok").toBool());
    if (gsettings) {
        EXPECT_TRUE(until([&] { return mode() == "'manual'"; })) << out.toStdString();
        EXPECT_EQ(GSettingsGet(env, "org.gnome.system.proxy.http", "port"), QString::number(mixed));
    }

    // Exit ends the app and its core.
    std::vector<pid_t> cores;
    // Collected before Exit, since /proc loses the list along with the runner.
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(p.processId()) + "/task")) {
        std::ifstream children(task.path() / "children");
        for (pid_t child; children >> child;) cores.push_back(child);
    }
    // An empty list would make the loop below pass without checking anything.
    EXPECT_FALSE(cores.empty());
    ASSERT_TRUE(Probe(probe, "tray Exit").value("ok").toBool());
    ASSERT_TRUE(p.waitForFinished(60000)) << out.toStdString();
    out += QString::fromUtf8(p.readAll());
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << out.toStdString();
    EXPECT_EQ(p.exitCode(), 0) << out.toStdString();
    // The runner has ended by now, so Until() must not take that as a reason to give up.
    for (const pid_t core : cores)
        EXPECT_TRUE(until([core] { return Ended(core); }, false)) << "core " << core << " outlived the app";
    // Left at 'manual', the desktop would keep sending traffic to a port where the core no longer
    // listens.
    if (gsettings) EXPECT_EQ(mode(), "'none'");
    trayer.terminate();
    trayer.waitForFinished(30000);
}

// A private system bus with the NetworkManager stand-in on it (SSID `ssid`, primary connection
// `kind`); skips without dbus-daemon or python3-dbusmock.
class NetworkManagerStandIn {
  public:
    // Brings up the bus, then the mock on it, and waits for its "ready". False leaves it to the
    // caller to skip the test; the destructor ends what was started.
    bool start(const QString& ssid, const QString& kind) {
        if (!Installed("dbus-daemon") ||
            QProcess::execute("/usr/bin/python3", {"-c", "import dbusmock"}) != 0)
            return false;
        bus_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!bus_.waitForStarted(30000)) return false;
        while (!bus_.canReadLine() && bus_.state() == QProcess::Running) bus_.waitForReadyRead(1000);
        address_ = QString::fromUtf8(bus_.readLine()).trimmed();
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", address_);
        nm_.setProcessEnvironment(env);
        nm_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        nm_.start("/usr/bin/python3", {ZV_NM_STANDIN, ssid, kind});
        QString out;
        return nm_.waitForStarted(30000) && WaitForLine(nm_, "ready", &out);
    }
    // Switches the primary connection to "wifi" or "ethernet".
    bool switchTo(const QString& kind) {
        // The mock takes one kind per line on its input and confirms it, so true means that the
        // switch has been made.
        nm_.write((kind + "\n").toUtf8());
        QString out;
        return WaitForLine(nm_, "switched " + kind, &out);
    }
    // To be put into the runner's environment as DBUS_SYSTEM_BUS_ADDRESS; empty until start() has
    // run.
    const QString& address() const { return address_; }
    ~NetworkManagerStandIn() {
        // First the mock, then the bus under it. A mock that does not end within 30 s of its input
        // closing is killed, so it does not outlive the test.
        nm_.closeWriteChannel();
        if (!nm_.waitForFinished(30000)) nm_.kill(), nm_.waitForFinished();
        bus_.terminate();
        bus_.waitForFinished(30000);
    }

  private:
    QProcess bus_, nm_;
    QString address_;
};

// On a Wi-Fi network the user excluded, the running proxy is suspended and the system proxy
// cleared; back on Ethernet it is set again.
TEST_F(RunnerUnderX, AnExcludedWifiSuspendsTheSystemProxyAndEthernetResumesIt) {
    if (!Installed("gsettings")) GTEST_SKIP() << "gsettings is not installed";
    if (!tests::support::HaveShadowsocksLibev()) GTEST_SKIP() << "shadowsocks-libev is not installed";
    NetworkManagerStandIn nm;
    // Ethernet first, so that the proxy can be started before the excluded network comes into
    // play.
    if (!nm.start("office net", "ethernet"))
        GTEST_SKIP() << "no NetworkManager stand-in (dbus-daemon, python3-dbusmock)";
    SubscriptionHome h;
    h.make(x_->display(), R"("excludeSSIDs":["office net"])");
    if (HasFatalFailure()) return;
    // make() has just assigned env, so set any earlier this would have been lost.
    h.env.insert("DBUS_SYSTEM_BUS_ADDRESS", nm.address());
    QProcess p;
    p.setProcessEnvironment(h.env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(ZV_RUNNER, {});
    ASSERT_TRUE(p.waitForStarted(30000));
    QString out;
    ASSERT_TRUE(WaitForLine(p, "[APP] init status", &out)) << out.toStdString();
    ASSERT_TRUE(Probe(h.probe, "tray Start").value("ok").toBool());
    // The entry is missing from the menu of a stopped proxy, so its appearance shows that Start
    // has worked.
    ASSERT_TRUE(Until(p, out, [&] { return TrayEntries(h.probe).contains("System proxy"); }))
        << out.toStdString();
    ASSERT_TRUE(Probe(h.probe, "tray System proxy").value("ok").toBool());
    ASSERT_TRUE(Until(p, out, [&] { return h.mode() == "'manual'"; })) << out.toStdString();

    ASSERT_TRUE(nm.switchTo("wifi"));
    // Shows that the SSID was read; the mode is checked apart from it, as the suspension follows
    // in its own time.
    EXPECT_TRUE(Until(p, out, [&] { return out.contains("[APP] Wi-fi SSID: office net"); }))
        << out.toStdString();
    EXPECT_TRUE(Until(p, out, [&] { return h.mode() == "'none'"; })) << out.toStdString();
    ASSERT_TRUE(nm.switchTo("ethernet"));
    // No tray entry is touched in between: the resumption is the app's own doing.
    EXPECT_TRUE(Until(p, out, [&] { return h.mode() == "'manual'"; })) << out.toStdString();
    // Stopped, the system proxy is cleared too.
    ASSERT_TRUE(Probe(h.probe, "tray Stop").value("ok").toBool());
    EXPECT_TRUE(Until(p, out, [&] { return h.mode() == "'none'"; })) << out.toStdString();

    ASSERT_TRUE(Probe(h.probe, "tray Exit").value("ok").toBool());
    ASSERT_TRUE(p.waitForFinished(60000)) << out.toStdString();
    EXPECT_EQ(h.mode(), "'none'");
}

TEST(DesktopTheme, ReadsThePortalsAndGnomesColourSchemes) {
    // The portal's values are 0 for no preference, 1 for dark and 2 for light; 0 counts as light,
    // and a number beyond these gives no value.
    EXPECT_EQ(BrightnessOfPortal(0), "light");
    EXPECT_EQ(BrightnessOfPortal(1), "dark");
    EXPECT_EQ(BrightnessOfPortal(2), "light");
    EXPECT_FALSE(BrightnessOfPortal(3).has_value());
    struct Case {
        const char* text;
        const char* brightness;  // empty: none
    };
    // Takes the value with or without quotes, newline and the key in front, as `gsettings get` and
    // `gsettings monitor` print it. The last three give nothing: a message, an empty text, and a
    // lone quote that cannot serve as both the opening and the closing one.
    for (const Case& c :
         {Case{"'prefer-dark'\n", "dark"}, Case{"'default'", "light"}, Case{"prefer-light", "light"},
          Case{"color-scheme: 'prefer-dark'\n", "dark"}, Case{"color-scheme: 'default'", "light"},
          Case{"No such key \u201ccolor-scheme\u201d", ""}, Case{"''", ""}, Case{"'", ""}}) {
        const auto b = BrightnessOfGnome(QString::fromUtf8(c.text));
        EXPECT_EQ(b.value_or(QString()), QString::fromLatin1(c.brightness)) << c.text;
    }
}

// A private session bus, with the portal stand-in on it when asked (colour scheme `scheme`, the
// old Read only when `readOnly`); skips without dbus-daemon or python3-dbusmock.
class SessionBus {
  public:
    bool start() {
        if (!Installed("dbus-daemon") ||
            QProcess::execute("/usr/bin/python3", {"-c", "import dbusmock"}) != 0)
            return false;
        bus_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!bus_.waitForStarted(30000)) return false;
        while (!bus_.canReadLine() && bus_.state() == QProcess::Running) bus_.waitForReadyRead(1000);
        address_ = QString::fromUtf8(bus_.readLine()).trimmed();
        return !address_.isEmpty();
    }
    bool startPortal(int scheme, bool readOnly) {
        auto env = QProcessEnvironment::systemEnvironment();
        // The mock finds the bus by the address that start() has read, so start() has to come
        // first.
        env.insert("DBUS_SESSION_BUS_ADDRESS", address_);
        portal_.setProcessEnvironment(env);
        portal_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList args{ZV_PORTAL_STANDIN, QString::number(scheme)};
        if (readOnly) args << "read-only";
        portal_.start("/usr/bin/python3", args);
        QString out;
        return portal_.waitForStarted(30000) && WaitForLine(portal_, "ready", &out);
    }
    // Sets the portal's colour scheme and announces it.
    bool set(int scheme) {
        portal_.write(QByteArray::number(scheme) + "\n");
        QString out;
        return WaitForLine(portal_, "changed " + QString::number(scheme), &out);
    }
    const QString& address() const { return address_; }
    ~SessionBus() {
        // Cases without a portal leave portal_ unstarted, and then there is nothing to close or
        // wait for.
        if (portal_.state() != QProcess::NotRunning) {
            portal_.closeWriteChannel();
            if (!portal_.waitForFinished(30000)) portal_.kill(), portal_.waitForFinished();
        }
        bus_.terminate();
        bus_.waitForFinished(30000);
    }

  private:
    QProcess bus_, portal_;
    QString address_;
};

// The runner follows the desktop's dark mode: the portal's colour scheme, else GNOME's, else
// light, each with a log line, and the changes of whichever it reads.
TEST_F(RunnerUnderX, FollowsTheDesktopsDarkMode) {
    if (!Installed("gsettings")) GTEST_SKIP() << "gsettings is not installed";
    enum class Source { portal, oldPortal, busWithoutPortal, noBus, nothing };
    struct Case {
        const char* name;
        Source source;
        int portalScheme;
        const char* gnome;  // the GNOME colour scheme set before the start, or none
        const char* first;
        const char* line;
    };
    // The table shows how the sources rank: in the first case the portal's dark beats GNOME's
    // default, and in the third its 0 gives light although GNOME prefers dark. A portal without a
    // preference thus counts as an answer, not as a reason to ask GNOME.
    for (const Case& c : {
             Case{"portal", Source::portal, 1, "default", "dark", "desktop theme: dark (portal)"},
             Case{"portal without ReadOne", Source::oldPortal, 1, nullptr, "dark",
                  "desktop theme: dark (portal)"},
             Case{"portal without a preference", Source::portal, 0, "prefer-dark", "light",
                  "desktop theme: light (portal)"},
             Case{"bus without a portal", Source::busWithoutPortal, 0, "prefer-dark", "dark",
                  "desktop theme: dark (gsettings)"},
             Case{"no session bus", Source::noBus, 0, "prefer-dark", "dark",
                  "desktop theme: dark (gsettings)"},
             Case{"nothing to ask", Source::nothing, 0, nullptr, "light",
                  "no portal and no gsettings; staying light"},
         }) {
        SCOPED_TRACE(c.name);
        SessionBus bus;
        if (c.source != Source::noBus && c.source != Source::nothing) {
            if (!bus.start()) GTEST_SKIP() << "no private session bus (dbus-daemon, python3-dbusmock)";
            if (c.source == Source::portal || c.source == Source::oldPortal)
                ASSERT_TRUE(bus.startPortal(c.portalScheme, c.source == Source::oldPortal));
        }
        RunnerFolder folder(ZV_STUB_MODULE);
        auto env = RunnerEnvironment(folder, x_->display());
        env.insert("GSETTINGS_BACKEND", "keyfile");
        env.insert("XDG_CONFIG_HOME", folder.path() + "/config");
        if (!bus.address().isEmpty()) env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
        // Writes to the keyfile that the runner reads, as both run with the same settings
        // variables.
        const auto gsettings = [&](const QString& value) {
            QProcess g;
            g.setProcessEnvironment(env);
            g.start("gsettings", {"set", "org.gnome.desktop.interface", "color-scheme", value});
            return g.waitForFinished(30000) && g.exitCode() == 0;
        };
        if (c.gnome) ASSERT_TRUE(gsettings(c.gnome));
        // With no program to be found on PATH, the runner cannot run gsettings either, and what is
        // left is the light default.
        if (c.source == Source::nothing) env.insert("PATH", folder.path() + "/no-programs");
        QProcess p;
        auto probed = env;
        probed.insert("ZV_TEST_PROBE", probePath(folder));
        start(p, folder, {}, probed);
        QString out;
        // The probe listens from the module's entry on; the theme may have been read before.
        ASSERT_TRUE(WaitForLine(p, "[STUB] entry", &out)) << out.toStdString();
        if (!out.contains(c.line)) ASSERT_TRUE(WaitForLine(p, c.line, &out)) << out.toStdString();
        const auto brightness = [&] {
            return CallPlugIn(probePath(folder), "desktop_theme", "getBrightness").toString();
        };
        EXPECT_EQ(brightness(), c.first);
        // Changes while it runs.
        if (c.source == Source::portal) {
            // From 1 to 2 the theme turns light and from 0 to 1 dark, so the answer differs from
            // `first` in both cases.
            ASSERT_TRUE(bus.set(c.portalScheme == 1 ? 2 : 1));
            EXPECT_TRUE(Until(p, out, [&] { return brightness() != c.first; })) << out.toStdString();
        } else if (c.gnome && c.source != Source::nothing) {
            // This branch is for the sources where GNOME decides; the old portal's case sets no
            // GNOME scheme and ends without a change. The value is the opposite of the first one.
            ASSERT_TRUE(gsettings(QString(c.first) == "dark" ? "default" : "prefer-dark"));
            EXPECT_TRUE(Until(p, out, [&] { return brightness() != c.first; })) << out.toStdString();
        }
        p.terminate();
        ASSERT_TRUE(p.waitForFinished(30000));
    }
}

// The display goes away: the runner ends with Qt's line for it, and takes its gsettings monitor
// along instead of leaving it behind.
TEST_F(RunnerUnderX, ADisplayThatGoesAwayEndsTheRunnerAndItsMonitor) {
    if (!Installed("gsettings")) GTEST_SKIP() << "gsettings is not installed";
    // A display of its own, so it can be ended in mid-test while the fixture's x_ stays.
    auto display = std::make_unique<Xvfb>();
    ASSERT_TRUE(display->ready());
    RunnerFolder folder(ZV_STUB_MODULE);
    auto env = RunnerEnvironment(folder, display->display());
    env.insert("GSETTINGS_BACKEND", "keyfile");
    env.insert("XDG_CONFIG_HOME", folder.path() + "/config");
    QProcess p;
    start(p, folder, {}, env);
    QString out;
    // The monitor belongs to the gsettings source, so the wait is for the line that names it.
    ASSERT_TRUE(WaitForLine(p, "desktop theme: light (gsettings)", &out)) << out.toStdString();
    std::vector<pid_t> children;
    ASSERT_TRUE(Until(p, out, [&] {
        // Starts over on each try; a child that has ended in the meantime must not stay on the
        // list.
        children.clear();
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(p.processId()) + "/task")) {
            std::ifstream list(task.path() / "children");
            for (pid_t child; list >> child;) children.push_back(child);
        }
        return !children.empty();
    }));
    display.reset();
    ASSERT_TRUE(p.waitForFinished(60000));
    out += QString::fromUtf8(p.readAll());
    EXPECT_NE(p.exitCode(), 0);
    EXPECT_TRUE(out.contains("The X11 connection broke")) << out.toStdString();
    for (const pid_t child : children)
        EXPECT_TRUE(Until(
            p, out, [child] { return Ended(child); }, false))
            << "child " << child << " outlived the runner";
}

}  // namespace
}  // namespace runner
