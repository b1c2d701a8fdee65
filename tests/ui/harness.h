#pragma once

// The screens' harness: the real runner with the real app and core under a private X server, in a
// home seeded through the app's own libraries. It reads the visible items (object name, text,
// rectangle in window coordinates) through the runner's test probe, acts with xdotool, reads the
// clipboard with xclip and takes screenshots with ImageMagick's `import -window`. Locale "en",
// animations off (the page switch setting and the desktop's animation setting). Tests skip where
// the X tools are missing.

#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRectF>
#include <QString>
#include <QTemporaryDir>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "app/common/preferences.h"
#include "app/models/config.h"
#include "runner/tests/desktop.h"
#include "tests/support/curl.h"

namespace tests::ui {

using runner::testing::Installed;
using runner::testing::Probe;

// The X tools the harness drives; empty when all are there, else the first one missing.
inline QString MissingTool() {
    for (const char* tool : {"Xvfb", "xdotool", "xclip", "import", "convert"}) {
        if (!Installed(tool)) return QString::fromLatin1(tool);
    }
    return {};
}

// The scene graph the runner draws with in this run, from ZV_UI_SCENE_GRAPH: "opengl" (Qt's OpenGL
// backend on Mesa's rasteriser under Xvfb) or, by default, "software" (the one the runner picks
// itself on a machine without a GPU). CTest runs every case under both, the OpenGL ones with the
// suffix ".opengl"; a start that draws with the other one fails.
enum class SceneGraph { software, opengl };
SceneGraph TestedSceneGraph();

// The settings a test starts from: the record's defaults, English, the disclaimer accepted, no
// page-switch animation, a mixed port that is free and the DNS listener on a free loopback port.
app::models::Config TestConfig(std::uint16_t mixedPort);

// Ctrl+Alt+S bound to Start/Stop, as the hot-key screen stores it.
app::models::HotKeyAction StartStopOnCtrlAltS();

// A subscription of one Shadowsocks node on a closed port, one select group and MATCH to it, as
// `dir`/sub.yaml.
void WriteOneNodeSubscription(const std::filesystem::path& dir);

// The link that asks the app to add the profile at `url`.
QString InstallConfigLink(const std::string& url);

// A home folder (data, config, runtime) with the app's settings in it.
class AppHome {
  public:
    AppHome();
    QString path() const { return dir_.path(); }
    QString dataHome() const { return dir_.path() + "/data"; }
    // The app's home directory inside it.
    QString appHome() const { return dataHome() + "/tovisk/zelk-varnel"; }
    QString preferencesFile() const { return appHome() + "/shared_preferences.json"; }
    // Writes the settings record and the current data version, as the app stores them.
    void writeConfig(const app::models::Config& config, std::int64_t version = 1);
    QProcessEnvironment environment(const QString& display) const;

  private:
    QTemporaryDir dir_;
};

// The runner's own file dialog as the probe reads it.
struct FileDialog {
    QString title;   // "Open" or "Save As"
    QString folder;  // the folder it shows
    QString name;    // the text of its file name field
};

struct Item {
    QString type;
    QString objectName;
    QString text;
    QRectF rect;  // in the window's logical pixels
    bool enabled = true;
    QColor color;  // the item's `color`, when it has one (a shape's fill, a text's ink)
    QPointF center() const { return rect.center(); }
};

// Named points of a card's rectangle in a screenshot (the window's pixels are its logical pixels
// under Xvfb): `face`, inside its surface at the middle of the start side, clear of the content;
// `frame`, on its outline there; `page`, just outside that side, on what lies behind the card.
enum class Spot { face, frame, page };
QPoint SpotOf(const Item& card, Spot spot);
// The largest difference of one channel between two colours (0 to 255).
int ColorDistance(const QColor& a, const QColor& b);
// Whether the screenshot shows `want` at `at`, within `tolerance` in every channel; the failure
// says what it shows instead.
::testing::AssertionResult ShowsColor(const QImage& shot, QPoint at, const QColor& want, int tolerance = 12);
// The first failure of `results`, else success.
::testing::AssertionResult AllOf(std::initializer_list<::testing::AssertionResult> results);
// Whether the screenshot's colours at `a` and `b` differ by at least `least` in some channel, as a
// surface must from what lies around it to be seen.
::testing::AssertionResult Contrast(const QImage& shot, QPoint a, QPoint b, int least);

// The output of `program` run against `display`, bounded to 30 s.
QString RunOn(const QString& display, const QString& program, const QStringList& args);

// openbox as the window manager of `display`, from the time it owns the screen; ended with the
// object.
class Openbox {
  public:
    explicit Openbox(const QString& display);
    ~Openbox();
    bool started() const { return started_; }

  private:
    QProcess wm_;
    bool started_ = false;
};

// Two screens side by side on one X display, as Qt sees them through RandR: "left" 1920x1200 at
// (0, 0), the primary, and "right" 1280x1024 at (1920, 176), so the band above the right one lies
// on neither. Xvfb shows one monitor whatever its heads, so this is Xorg with the dummy video
// driver (as root, no input devices: xdotool's XTEST devices are enough); not ready, with the
// reason in `why`, where that cannot start.
class TwoScreens : public runner::testing::XServer {
  public:
    TwoScreens();
    // The server ends before its folder goes.
    ~TwoScreens() override { stop(); }
    const QString& why() const { return why_; }

  private:
    QTemporaryDir dir_;
    QString why_;
};

class AppUnderX {
  public:
    AppUnderX(const runner::testing::XServer& x, AppHome& home);
    ~AppUnderX();

    // Starts the runner of the build (beside its app.so and core) and waits for the probe.
    bool start(const QStringList& args = {}, const std::vector<std::pair<QString, QString>>& env = {});
    // The visible items, depth first.
    std::vector<Item> items();
    std::optional<Item> find(const QString& objectName, const QString& text = {});
    std::vector<Item> findAll(const QString& objectName);
    // Waits for `done` while reading the runner's output; false when the runner ended first or
    // after a generous while, so that a fault fails instead of hanging.
    bool waitFor(const std::function<bool()>& done);
    bool waitFor(const std::function<bool()>& done, int limitMs);
    bool waitForItem(const QString& objectName, const QString& text = {});
    bool waitForOutput(const QString& text);
    // A second start of the runner with `args`, handed over to this one; its exit code, or -1.
    int handOver(const QStringList& args);
    // Pointer and keys, through the X server. A tap waits for a status card over its point to go.
    void click(const Item& item);
    // Moves the pointer to a point of the window (off a card, so that it shows no hover).
    void pointAt(QPointF at);
    // Presses at the item's centre, moves in steps by (dx, dy) and releases there.
    void drag(const Item& item, double dx, double dy);
    // Opens the menu of the item `button` and taps the entries with the texts of `path` in turn
    // (a submenu's entry first), until `done` holds; a tap the X server lost under load, or a
    // menu rebuilt under the pointer, is tried again as a user would. False when it never held.
    bool choose(const QString& button, const QStringList& path, const std::function<bool()>& done);
    // Taps the item with `objectName` (and `text`, when given) until `done` holds: a tap the X
    // server lost under load is tried again. False when it never held.
    bool tapUntil(const QString& objectName, const QString& text, const std::function<bool()>& done);
    // Scrolls with the wheel over the window until the item lies inside it; the item then, or none.
    std::optional<Item> reveal(const QString& objectName);
    void key(const QString& keys);
    // Answers the system's open or save dialog, the runner's own file dialog in a window of its
    // own: types `path` into its file name field and accepts it; a `path` ending in "/" goes in
    // front of the name the dialog suggests. A screenshot of the dialog to `shot` first, when
    // given. False when none came or it stayed.
    bool answerFileDialog(const QString& path, const QString& shot = {});
    // The file dialog once one is on screen; nothing when none came.
    std::optional<FileDialog> waitForFileDialog();
    // Types `text` into the focused item.
    void type(const QString& text);
    // Sets the window's size through the window plug-in and waits for the shell to take it.
    bool resize(int width, int height);
    // The window as a PNG at `file` through `import -window`; true when it was written and is not
    // blank (more than a handful of colours).
    bool screenshot(const QString& file);
    // The same, read back; a null image when none was taken or it is blank.
    QImage shot(const QString& file);
    // Screenshots until `check` passes for one, for at most 15 s (a colour that still fades
    // settles); the result for the last one.
    ::testing::AssertionResult looks(const QString& file,
                                     const std::function<::testing::AssertionResult(const QImage&)>& check);
    // The item whose name starts with `prefix` and whose rectangle holds the item `inner` (the card
    // that shows a badge); none when none does.
    std::optional<Item> cardHolding(const QString& prefix, const QString& inner);
    // How the screenshot shows `card`: its face in the colour of its shape and, unless it is
    // `framed`, apart from the page by a plain surface's contrast; a framed one's outline stands
    // out from both its face and the page.
    enum class Card { plain, framed };
    ::testing::AssertionResult showsCard(const QImage& shot, const Item& card, Card look);
    ::testing::AssertionResult showsCard(const QImage& shot, const QString& name, Card look);
    // The item drawn at the back of `card` in its whole rectangle (a card's `CardShape`), whose
    // colour is what the card's face shows; none when it has none.
    std::optional<Item> surfaceOf(const Item& card);
    QString clipboard() const;
    QVariantMap window();
    bool running() const { return process_.state() == QProcess::Running; }
    qint64 pid() const { return process_.processId(); }
    // Waits for the runner to end; its exit code, or -1 when it did not end.
    int waitForExit();
    const QString& output() const { return output_; }
    QString probePath() const { return home_.path() + "/probe.sock"; }

    // The main window's X id, or empty while it is not mapped.
    QString windowId();

  private:
    void readOutput();
    const runner::testing::XServer& x_;
    AppHome& home_;
    QProcess process_;
    QString output_;
    QString windowId_;
};

// Starts the runner, waits for the app's start and sizes the window; the output on failure.
::testing::AssertionResult StartedAt(AppUnderX& app, int width, int height);

// Adds the profile at `url` through the install link and starts the proxy from the dashboard
// (fatal failures stop the caller's test: check HasFatalFailure after it).
void StartWithProfile(AppUnderX& app, const std::string& url);

// The screens' tests: skip without the X tools or a display; screenshots under ZV_UI_SHOTS.
class UnderX : public ::testing::Test {
  protected:
    void SetUp() override {
        runner::testing::TestApp();
        if (const QString missing = MissingTool(); !missing.isEmpty())
            GTEST_SKIP() << missing.toStdString() << " is not installed";
        x_ = std::make_unique<runner::testing::Xvfb>();
        if (!x_->ready()) GTEST_SKIP() << "no X display could be made";
        QDir().mkpath(QString(ZV_UI_SHOTS) + "/opengl");
    }
    // The screenshots of the OpenGL runs go to the folder "opengl" beside the others.
    static QString Shot(const QString& name) {
        return QString(ZV_UI_SHOTS) + (TestedSceneGraph() == SceneGraph::opengl ? "/opengl/" : "/") + name +
               ".png";
    }

    // A fresh home on `config` (the test settings on a free mixed port when none is given) and the
    // runner in it, started at `width` x `height` (StartedAt): `home_`, `app_` and `mixed_` hold
    // them for the rest of the test.
    ::testing::AssertionResult LaunchAt(int width, int height, std::optional<app::models::Config> config = {});
    // curl's GET of `url` through the launched app's mixed port, bounded to 5 s.
    tests::support::CurlRun ThroughProxy(const std::string& url) const;

    std::unique_ptr<runner::testing::Xvfb> x_;
    std::unique_ptr<AppHome> home_;
    std::unique_ptr<AppUnderX> app_;
    std::uint16_t mixed_ = 0;
};

}  // namespace tests::ui
