// The desktop services against a recording native half: the window's set-up, placement and
// queue, render pause, idle trimming, measuring, and the XDG files.

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "app/common/fake_clock.h"
#include "app/system/integration.h"
#include "app/system/measure.h"
#include "app/system/render.h"
#include "app/system/test_backend.h"
#include "app/system/window.h"

namespace app::system {
namespace {

using testing::GuiApp;
using testing::RecordingBackend;
using namespace std::chrono_literals;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a display in the shape `windowPosition` reads: `size` for the extent and
// `visiblePosition` for the top-left corner.
QVariantMap display(int x, int y, int w, int h) {
    return {{"size", QVariantMap{{"width", w}, {"height", h}}},
            {"visiblePosition", QVariantMap{{"x", x}, {"y", y}}}};
}

// `backend` is declared before `window`, so it is installed before the window is built and removed
// after the window is gone. The two stubbed hooks keep `init` away from the real scheme
// registration and the instance lock.
struct WindowFixture {
    RecordingBackend backend;
    Window window;
    WindowFixture(QVariantList displays = {display(0, 0, 1920, 1080)}) {
        window.registerScheme = [](const std::string&) {};
        window.acquireInstance = [] { return true; };
        // The list is captured by value because the answer outlives the constructor's parameter.
        backend.answers["screen_geometry.getAllDisplays"] = [displays](const QVariant&) { return displays; };
    }
};

models::WindowProps props(double w, double h, std::optional<double> left, std::optional<double> top) {
    models::WindowProps p;
    p.width = w;
    p.height = h;
    p.left = left;
    p.top = top;
    return p;
}

// Runs `init` once per stored geometry on a fresh fixture and reads the outcome from the recorded
// plug-in calls, since the window itself is not real.
TEST(Window, InitPlacesTheStoredGeometryOrCentresTheDefault) {
    struct Case {
        const char* name;
        models::WindowProps stored;
        QVariantList displays;
        double width, height;
        std::optional<std::pair<double, double>> position;  // none: centred
    };
    const QVariantList one{display(0, 0, 1920, 1080)};
    const QVariantList two{display(0, 0, 1920, 1080), display(1920, 0, 1280, 1024)};
    // The corner cases use the second display, which covers x 1920 to 3199 and y 0 to 1023. A
    // window of 800 by 600 at (1200, -500) has its bottom-right corner at (2000, 100), which is
    // inside, so the position is kept. A corner at (3200, 1024) is one past both edges, so the
    // window is centred. With a bad side such as 1e9, which is above 32767, both the size and the
    // corner are dropped.
    const std::vector<Case> cases{
        {"nothing stored", props(0, 0, std::nullopt, std::nullopt), one, 680, 580, std::nullopt},
        {"stored", props(800, 600, 100, 50), one, 800, 600, std::pair{100.0, 50.0}},
        {"no corner", props(800, 600, std::nullopt, 50), one, 800, 600, std::nullopt},
        {"off every display", props(800, 600, 5000, 5000), two, 800, 600, std::nullopt},
        {"bottom-right on the second", props(800, 600, 1200, -500), two, 800, 600, std::pair{1200.0, -500.0}},
        {"right edge is outside", props(100, 100, 3200, 1024), two, 100, 100, std::nullopt},
        {"NaN", props(kNaN, kNaN, kNaN, kNaN), one, 680, 580, std::nullopt},
        {"NaN corner", props(800, 600, kNaN, 10), one, 800, 600, std::nullopt},
        {"negative", props(-800, -600, 10, 10), one, 680, 580, std::nullopt},
        {"1e9", props(1e9, 1e9, 1e9, 1e9), one, 680, 580, std::nullopt},
        {"infinite", props(INFINITY, 600, 0, 0), one, 680, 580, std::nullopt},
    };
    for (const auto& c : cases) {
        WindowFixture f(c.displays);
        // Stops the test on a failed `init`, because `last` below returns null for a method that
        // was not called and is dereferenced unchecked.
        ASSERT_FALSE(f.window.init(c.stored).failedAlready()) << c.name;
        const auto size = f.backend.last("window_manager", "setSize")->arguments.toMap();
        EXPECT_EQ(size.value("width").toDouble(), c.width) << c.name;
        EXPECT_EQ(size.value("height").toDouble(), c.height) << c.name;
        const auto methods = f.backend.methods("window_manager");
        // `center` and `setPosition` are alternatives: a case without an expected position must
        // show the first, and a case with one must show no `center` at all.
        const bool centred = std::find(methods.begin(), methods.end(), "center") != methods.end();
        EXPECT_EQ(centred, !c.position.has_value()) << c.name;
        if (c.position) {
            const auto at = f.backend.last("window_manager", "setPosition")->arguments.toMap();
            EXPECT_EQ(at.value("x").toDouble(), c.position->first) << c.name;
            EXPECT_EQ(at.value("y").toDouble(), c.position->second) << c.name;
        }
        // Placement comes after the size, prevent-close last; the window stays hidden.
        EXPECT_EQ(methods.back(), "setPreventClose") << c.name;
        EXPECT_EQ(std::count(methods.begin(), methods.end(), "show"), 0) << c.name;
        const auto min = f.backend.last("window_manager", "setMinimumSize")->arguments.toMap();
        EXPECT_EQ(min.value("width").toDouble(), 380);
        EXPECT_EQ(min.value("height").toDouble(), 400);
    }
}

// The instance check has to come first in `init`: a process that loses it must leave no plug-in
// call and no scheme registration behind.
TEST(Window, ASecondInstanceExitsBeforeTouchingTheWindow) {
    WindowFixture f;
    std::vector<std::string> schemes;
    // Starts at -1 so that an exit with code 0 can be told from no exit. The replaced hook
    // returns, so `init` also has to return by itself afterwards.
    int exited = -1;
    f.window.acquireInstance = [] { return false; };
    f.window.exitProcess = [&](int code) { exited = code; };
    f.window.registerScheme = [&](const std::string& s) { schemes.push_back(s); };
    f.window.init(props(0, 0, std::nullopt, std::nullopt));
    EXPECT_EQ(exited, 0);
    EXPECT_TRUE(f.backend.calls.empty());
    EXPECT_TRUE(schemes.empty());

    // The second fixture's backend takes over as the channel backend from here on. It wins the
    // instance check, so the schemes are registered in the order `init` lists them.
    WindowFixture g;
    g.window.registerScheme = [&](const std::string& s) { schemes.push_back(s); };
    g.window.init(props(0, 0, std::nullopt, std::nullopt));
    EXPECT_EQ(schemes, (std::vector<std::string>{"varnel", "halvect", "zelkvarnel"}));
}

// An empty result means there is nothing worth recording, so the caller can keep the geometry it
// has.
TEST(Window, CaptureRecordsOnlyANormalWindow) {
    WindowFixture f;
    QVariantMap bounds{{"x", 30}, {"y", 40}, {"width", 700}, {"height", 500}};
    // Captures `bounds` by reference, so the zero width set at the end of the test reaches the
    // next `getBounds`.
    f.backend.answers["window_manager.getBounds"] = [&](const QVariant&) { return bounds; };
    const auto stored = props(680, 580, 1, 2);
    // Before init the stored corner stays.
    auto before = f.window.captureNormalGeometry(stored).get();
    ASSERT_TRUE(before);
    // The size comes from the live bounds even before `init`, but the corner is still the stored
    // (1, 2). After `init` it becomes (30, 40).
    EXPECT_EQ(before->width, 700);
    EXPECT_EQ(before->left, 1);
    f.window.init(stored);
    auto after = f.window.captureNormalGeometry(stored).get();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->left, 30);
    EXPECT_EQ(after->top, 40);
    // Turns on one state at a time. Each answer is erased again, because a state left on would end
    // the check early and hide whether the next one is looked at. Without an answer the backend
    // returns an empty QVariant, which reads as false.
    for (const char* state : {"isMaximized", "isFullScreen", "isMinimized"}) {
        f.backend.answers[std::string("window_manager.") + state] = [](const QVariant&) { return true; };
        EXPECT_FALSE(f.window.captureNormalGeometry(stored).get()) << state;
        f.backend.answers.erase(std::string("window_manager.") + state);
    }
    bounds["width"] = 0;
    EXPECT_FALSE(f.window.captureNormalGeometry(stored).get());
}

// `visible` is flipped by hand between the toggles, since the backend records `hide` but changes
// no state. The expected list also fixes the order: the taskbar entry is set after the window has
// changed.
TEST(Window, ShowHideAndToggleSetTheTaskbarEntry) {
    GuiApp();
    WindowFixture f;
    bool visible = true;
    f.backend.answers["window_manager.isVisible"] = [&](const QVariant&) { return visible; };
    f.window.toggle();
    visible = false;
    f.window.toggle();
    EXPECT_EQ(f.backend.methods("window_manager"),
              (std::vector<QString>{"isVisible", "hide", "setSkipTaskbar", "isVisible", "show", "focus",
                                    "setSkipTaskbar"}));
    // A failure reaches its own caller only.
    f.backend.answers["window_manager.show"] = [](const QVariant&) -> QVariant {
        // The throw happens inside the queued operation. It must come back as a failed Deferred
        // from `show`, and the `hide` queued next must still run.
        throw PlatformException("gone");
    };
    EXPECT_TRUE(f.window.show().failedAlready());
    EXPECT_FALSE(f.window.hide().failedAlready());
    // `render()` is shared by the whole process and the last `hide` asked it to pause, so the
    // request is withdrawn before other tests run.
    render().resume();
}

// Keeps the first operation unfinished to hold the queue, then lets it fail. A failure has to free
// the queue just as a success does.
TEST(WindowVisibilityController, RunsOneOperationAtATime) {
    WindowVisibilityController queue;
    common::Deferred<void> first;
    std::vector<int> started;
    auto a = queue.enqueue([&] {
        started.push_back(1);
        return first;
    });
    auto b = queue.enqueue([&] {
        started.push_back(2);
        return common::Deferred<void>::failed(std::make_exception_ptr(std::runtime_error("b")));
    });
    auto c = queue.enqueue([&] {
        started.push_back(3);
        return common::Deferred<void>::ready();
    });
    // Operations 2 and 3 are queued but not started, because `first` has no result yet.
    EXPECT_EQ(started, std::vector<int>{1});
    EXPECT_FALSE(queue.idle());
    // This one call drains the queue: operation 2 starts and fails at once, then operation 3
    // starts and completes. Each caller sees the result of its own operation.
    first.fail(std::make_exception_ptr(std::runtime_error("a")));
    EXPECT_EQ(started, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(a.failedAlready());
    EXPECT_TRUE(b.failedAlready());
    EXPECT_TRUE(c.done() && !c.failedAlready());
    EXPECT_TRUE(queue.idle());
}

// Keeps the calls in order, so a repeated hold or release would show up as an extra entry.
struct RecordingGate : FrameGate {
    std::vector<std::string> events;
    void hold() override { events.push_back("hold"); }
    void release() override { events.push_back("release"); }
};

// Time moves only through `advance`, so the 5 s delay is checked exactly and without waiting.
TEST(Render, PausesFiveSecondsAfterTheFirstRequest) {
    common::FakeClock clock;
    RecordingGate gate;
    Render r(clock, gate);
    r.pause();
    clock.advance(2s);
    // A repeated request must not restart the delay. The first one was at 0 s, so the pause is due
    // at 5 s; restarted here at 2 s, it would be due at 7 s and the check below would fail.
    r.pause();
    clock.advance(3s);
    EXPECT_TRUE(r.paused());
    EXPECT_EQ(gate.events, std::vector<std::string>{"hold"});
    r.resume();
    EXPECT_EQ(gate.events, (std::vector<std::string>{"hold", "release"}));
    // Shown again within 5 s: never paused.
    r.pause();
    // Resuming at 4 s must cancel the pending pause. The further 10 s go well past the 5 s mark,
    // where a timer left behind would fire.
    clock.advance(4s);
    r.resume();
    clock.advance(10s);
    EXPECT_FALSE(r.paused());
    // Active draws now and sleeps again 5 s later.
    r.active();
    clock.advance(5s);
    EXPECT_TRUE(r.paused());
    // The three events are hold, release, hold. Neither the resume at 4 s nor `active` adds a
    // release, because the gate was not held at either moment.
    EXPECT_EQ(gate.events.size(), 3u);
}

// The steps made here keep a pointer to the recorder, so it has to outlive the trimmer. Each block
// below therefore declares the recorder first.
struct TrimRecorder {
    std::vector<std::string> steps;
    // Already complete by default, so a whole trim runs within one `advance`. It is read when the
    // step runs, so a test can put in an unfinished one beforehand.
    common::Deferred<void> release = common::Deferred<void>::ready();
    std::vector<std::string> errors;
    IdleMemoryTrimmer::Steps make() {
        return {[this](std::int64_t bytes) {
                    steps.push_back("gpu " + std::to_string(bytes));
                    return common::Deferred<void>::ready();
                },
                [this] { steps.push_back("clear"); },
                [this] {
                    steps.push_back("release");
                    return release;
                },
                [this] { steps.push_back("heap"); },
                [this](std::exception_ptr e) {
                    try {
                        // An exception_ptr gives no access to its message, so it is thrown again
                        // here to be caught by type.
                        std::rethrow_exception(e);
                    } catch (const std::exception& x) {
                        errors.push_back(x.what());
                    }
                }};
    }
};

// The blocks share one clock, but each has its own recorder and trimmer, so a block's timer is
// gone before the next block moves time on.
TEST(IdleMemoryTrimmer, TrimsAfterThreeHiddenSecondsOnly) {
    common::FakeClock clock;
    {
        TrimRecorder rec;
        IdleMemoryTrimmer t(clock, rec.make());
        t.setVisible(true);  // the first report restores nothing
        t.setVisible(false);
        clock.advance(3s);
        // The order is part of the contract: the GPU limit drops to 0 and the caches are emptied
        // before the release, and the heap is trimmed last, once the memory has been given back.
        EXPECT_EQ(rec.steps, (std::vector<std::string>{"gpu 0", "clear", "release", "heap"}));
        t.setVisible(true);
        EXPECT_EQ(rec.steps.back(), "gpu 8388608");
    }
    {
        TrimRecorder rec;
        IdleMemoryTrimmer t(clock, rec.make());
        t.setVisible(false);
        clock.advance(2s);
        t.setVisible(true);
        clock.advance(10s);
        // Shown after 2 s of the 3 s, so no trim step runs even 10 s later. The cache limit is set
        // again all the same, because the window had been reported hidden.
        EXPECT_EQ(rec.steps, std::vector<std::string>{"gpu 8388608"});
    }
    {
        // Shown while the release runs: the heap is left alone.
        TrimRecorder rec;
        // A default-constructed Deferred is unfinished, so the trim stops between its release and
        // heap steps until `complete` is called.
        rec.release = common::Deferred<void>();
        IdleMemoryTrimmer t(clock, rec.make());
        t.setVisible(false);
        clock.advance(3s);
        t.setVisible(true);
        rec.release.complete();
        EXPECT_EQ(std::count(rec.steps.begin(), rec.steps.end(), "heap"), 0);
    }
    {
        TrimRecorder rec;
        IdleMemoryTrimmer t(clock, rec.make());
        t.dispose();
        // After `dispose`, a visibility report must start no timer and run no step.
        t.setVisible(false);
        clock.advance(10s);
        EXPECT_TRUE(rec.steps.empty());
    }
    {
        TrimRecorder rec;
        auto steps = rec.make();
        // A throwing step must reach `reportError` with its message rather than escape through the
        // clock's `advance`.
        steps.clearUiMemoryCaches = [] { throw std::runtime_error("cache"); };
        IdleMemoryTrimmer t(clock, steps);
        t.setVisible(false);
        clock.advance(3s);
        EXPECT_EQ(rec.errors, std::vector<std::string>{"cache"});
    }
}

TEST(Measure, CachesLayoutsUpTo512Entries) {
    GuiApp();
    Measure m = Measure::of(defaultTextTheme(), 1.0);
    const MeasuredText hello{"hello", defaultTextTheme().at("bodyMedium")};
    const QSizeF a = m.computeTextSize(hello);
    m.computeTextSize(hello);
    // The second request for the same text and style is answered from the cache, so the layout
    // count stays at 1.
    EXPECT_EQ(m.layouts(), 1u);
    EXPECT_GT(a.width(), 0);
    // Adds the 511 texts "0" to "510" to "hello", which fills the cache to exactly 512 entries.
    for (int i = 0; i < 511; ++i) m.computeTextSize({QString::number(i), hello.style});
    EXPECT_EQ(m.sizeCacheEntries(), 512u);
    m.computeTextSize({"the 513th", hello.style});
    // The 513th text empties the full cache before it is stored, so one entry is left rather than
    // 512.
    EXPECT_EQ(m.sizeCacheEntries(), 1u);

    const MeasuredText oneLine{"a long sentence that cannot fit", hello.style, 1};
    EXPECT_TRUE(m.computeTextIsOverflow(oneLine, 20));
    EXPECT_FALSE(m.computeTextIsOverflow(oneLine, 10000));
    EXPECT_GT(m.bodyLargeHeight(), m.bodySmallHeight());
    // The factor is bounded.
    Measure big = Measure::of(defaultTextTheme(), 9);
    // A factor of 9 is cut to 1.4. The tolerance of one pixel leaves room for rounding in the font
    // metrics.
    EXPECT_NEAR(big.computeTextSize(hello).height(), 1.4 * a.height(), 1.0);
}

TEST(KeyLabels, NameTheTableKeysAndOnlyThose) {
    // Labels are fixed strings and not always the key's own character: the apostrophe key reads as
    // a double quote. Insert and NumLock are real keys that the table leaves out, so they give
    // "Unknown".
    const std::vector<std::pair<int, QString>> cases{{Qt::Key_A, "A"},
                                                     {Qt::Key_Z, "Z"},
                                                     {Qt::Key_0, "0"},
                                                     {Qt::Key_F12, "F12"},
                                                     {Qt::Key_Apostrophe, "\""},
                                                     {Qt::Key_QuoteLeft, "`"},
                                                     {Qt::Key_Backslash, "\\"},
                                                     {Qt::Key_Left, "←"},
                                                     {Qt::Key_Meta, "WIN"},
                                                     {Qt::Key_Insert, "Unknown"},
                                                     {Qt::Key_NumLock, "Unknown"}};
    for (const auto& [key, label] : cases) EXPECT_EQ(keyLabel(key), label) << key;
    EXPECT_EQ(controlSingleActivator(), QKeySequence("Ctrl+W"));
    EXPECT_EQ(getCaptionButtonSize(), QSizeF(46, 32));
}

// An empty `url` parameter and a missing one are different results: the first gives an empty
// string, the second no value. The parameter is decoded once, so `%3Fx%3D1` becomes the inner
// address's own query, `?x=1`.
TEST(AppLinks, OnlyInstallConfigLinksWithAUrlReachTheHandler) {
    const std::vector<std::pair<QString, std::optional<std::string>>> cases{
        {"varnel://install-config?url=http%3A%2F%2F127.0.0.1%3A8080%2Fa.yaml%3Fx%3D1",
         "http://127.0.0.1:8080/a.yaml?x=1"},
        {"zelkvarnel://install-config?url=", ""},
        {"varnel://install-config", std::nullopt},
        {"varnel://other?url=x", std::nullopt},
        {"not a link", std::nullopt},
    };
    for (const auto& [link, url] : cases) EXPECT_EQ(installConfigUrl(link), url) << link.toStdString();

    // The log never shows the subscription's address or token.
    const std::vector<std::pair<QString, std::string>> shown{
        {"varnel://install-config?url=https%3A%2F%2Fsub.test%2Fs%3Ftoken%3Dsecret", "varnel://install-config?…"},
        {"varnel://user:pw@install-config?url=x#frag", "varnel://install-config?…"},
        {"varnel://install-config", "varnel://install-config"},
        {"not a link?token=secret", "not a link?…"},
    };
    // User info, query and fragment are all dropped, and the ellipsis marks that a query was
    // there. Text that is not a link is cut at its question mark too.
    for (const auto& [link, want] : shown) EXPECT_EQ(loggableLink(link), want) << link.toStdString();

    RecordingBackend backend;
    std::vector<std::string> got;
    linkManager().initAppLinksListen([&](const std::string& url) { got.push_back(url); });
    backend.callApp("deep_links", "onLink", "varnel://install-config?url=http%3A%2F%2Fa");
    backend.callApp("deep_links", "onLink", "varnel://elsewhere?url=b");
    // The link manager is shared and the callback refers to the local `got`, so listening has to
    // end before the test does. The link sent after this must not be delivered.
    linkManager().destroy();
    backend.callApp("deep_links", "onLink", "varnel://install-config?url=c");
    EXPECT_EQ(got, std::vector<std::string>{"http://a"});
}

// A file that cannot be opened reads as an empty string, so a missing file fails the `find` checks
// instead of throwing.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Points the XDG directories at a temporary folder, so the entries are written there and not in
// the user's home. It must exist before a path is asked for. The program path holds a space on
// purpose, to bring out the quoting.
struct XdgHome {
    QTemporaryDir dir;
    XdgHome() {
        qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
        qputenv("XDG_DATA_HOME", (dir.path() + "/data").toUtf8());
        setExecutablePathForTesting("/opt/zelk varnel/zelk-varnel");
    }
    ~XdgHome() {
        qunsetenv("XDG_CONFIG_HOME");
        qunsetenv("XDG_DATA_HOME");
        setExecutablePathForTesting(std::nullopt);
    }
};

TEST(AutoLaunch, WritesTheAutostartEntryAndReadsItBack) {
    XdgHome home;
    AutoLaunch a;
    const auto file = AutoLaunch::autostartFilePath();
    EXPECT_FALSE(a.isEnable());
    a.updateStatus(true);
    EXPECT_TRUE(a.isEnable());
    EXPECT_NE(readFile(file).find("Exec=\"/opt/zelk varnel/zelk-varnel\"\n"), std::string::npos);
    a.updateStatus(false);
    EXPECT_FALSE(a.isEnable());
    // Turning it off keeps the file and marks it hidden, so `isEnable` has to look at the content
    // and not just at whether the file exists.
    EXPECT_NE(readFile(file).find("Hidden=true"), std::string::npos);
    // A moved program reads off, and turning it on names the new path.
    a.enable();
    setExecutablePathForTesting("/usr/local/bin/zelk-varnel");
    // The entry is still there but names the old path, which counts as off.
    EXPECT_FALSE(a.isEnable());
    a.updateStatus(true);
    EXPECT_TRUE(a.isEnable());
    // A damaged entry is rewritten.
    std::ofstream(file) << "\x01garbage[[";
    EXPECT_FALSE(a.isEnable());
    a.updateStatus(true);
    EXPECT_TRUE(a.isEnable());
}

TEST(Protocol, MakesTheProgramTheSchemesHandler) {
    XdgHome home;
    // Two layers of escaping add up: quoting puts one backslash before `$`, the double quote, the
    // backtick and the backslash, then the file's string rules double each backslash. So `$` gets
    // two in front, and one backslash becomes four. A percent sign is doubled, as `%u` and the
    // like are field codes.
    EXPECT_EQ(desktopExecArgument("/a b/$x\"%`\\"), "\"/a b/\\\\$x\\\\\"%%\\\\`\\\\\\\\\"");
    EXPECT_EQ(desktopExecArgument("/opt/zelk-varnel/bin/zelk-varnel"), "/opt/zelk-varnel/bin/zelk-varnel");
    Protocol p;
    // The temporary stream closes at the end of the statement, so the damaged text is on disk
    // before the first registration.
    std::ofstream(Protocol::desktopFilePath()) << "damaged";
    for (const char* s : {"varnel", "halvect", "zelkvarnel"}) p.registerScheme(s);
    const std::string text = readFile(Protocol::desktopFilePath());
    EXPECT_NE(text.find("Exec=\"/opt/zelk varnel/zelk-varnel\" %u\n"), std::string::npos) << text;
    // The schemes are listed alphabetically, not in the order they were registered, and each
    // registration keeps the earlier ones.
    EXPECT_NE(
        text.find("MimeType=x-scheme-handler/halvect;x-scheme-handler/varnel;x-scheme-handler/zelkvarnel;"),
        std::string::npos)
        << text;
    // Skips just the query to the desktop tool; the checks of the file's content above have
    // already run.
    if (QProcess::execute("sh", {"-c", "command -v xdg-mime >/dev/null"}) != 0) GTEST_SKIP() << "no xdg-mime";
    QProcess q;
    q.start("xdg-mime", {"query", "default", "x-scheme-handler/halvect"});
    ASSERT_TRUE(q.waitForFinished(30000));
    EXPECT_EQ(q.readAllStandardOutput().trimmed(), "zelk-varnel.desktop");
}

}  // namespace
}  // namespace app::system
