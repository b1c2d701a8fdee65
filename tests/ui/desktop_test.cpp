// The app on the Linux desktops people have, under openbox: a second start brings the window back
// from the tray, from the taskbar and from behind another window; without a tray host closing
// minimises and says so once; the desktop's dark mode is followed while the app runs; and About
// shows the build's version.

#include <gtest/gtest.h>

#include <QImage>

#include "tests/support/ports.h"
#include "tests/ui/harness.h"

namespace tests::ui {
namespace {

class DesktopUnderX : public UnderX {
  protected:
    void SetUp() override {
        UnderX::SetUp();
        if (IsSkipped()) return;
        for (const char* tool : {"openbox", "xprop", "display"}) {
            if (!Installed(tool)) GTEST_SKIP() << tool << " is not installed";
        }
        wm_ = std::make_unique<Openbox>(x_->display());
        ASSERT_TRUE(wm_->started());
    }
    void TearDown() override {
        for (QProcess* p : {&trayer_, &cover_}) {
            if (p->state() == QProcess::NotRunning) continue;
            p->terminate();
            if (!p->waitForFinished(30000)) p->kill(), p->waitForFinished();
        }
    }
    QString Tool(const QString& program, const QStringList& args) const {
        return RunOn(x_->display(), program, args);
    }
    QString ActiveWindow() const { return Tool("xdotool", {"getactivewindow"}).trimmed(); }
    bool StartTrayer() {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", x_->display());
        trayer_.setProcessEnvironment(env);
        trayer_.start("trayer",
                      {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120"});
        return trayer_.waitForStarted(30000);
    }
    QVariant Window(const QString& method) {
        return Probe(app_->probePath(), "call window_manager " + method.toUtf8()).value("ok");
    }
    std::unique_ptr<Openbox> wm_;
    QProcess trayer_, cover_;
};

// Closed to the tray, minimised, or behind another window: a second start hands over, ends with
// 0, and the window is on screen, in front and focused, with its taskbar entry.
TEST_F(DesktopUnderX, ASecondStartBringsTheWindowBackFromEveryState) {
    if (!Installed("trayer")) GTEST_SKIP() << "trayer is not installed";
    ASSERT_TRUE(StartTrayer());
    ASSERT_TRUE(LaunchAt(1000, 700));
    AppUnderX& app = *app_;
    ASSERT_TRUE(app.waitFor([&] { return app.window().value("visible").toBool(); }));
    ASSERT_TRUE(app.waitFor(
        [&] { return Probe(app.probePath(), "dump").value("tray").toMap().value("trayHost").toBool(); }));
    QString id;
    ASSERT_TRUE(app.waitFor([&] { return !(id = app.windowId()).isEmpty(); }));
    const auto back = [&](const char* shot) {
        EXPECT_TRUE(app.waitFor([&] {
            return app.window().value("visible").toBool() && !Window("isMinimized").toBool() &&
                   app.windowId() == id && ActiveWindow() == id;
        })) << ActiveWindow().toStdString()
            << " " << id.toStdString() << app.output().toStdString();
        EXPECT_FALSE(Tool("xprop", {"-id", id, "_NET_WM_WINDOW_TYPE"}).contains("UTILITY"));
        // The whole screen: the app's window is the one in front.
        const QString file = Shot(shot);
        Tool("import", {"-window", "root", file});
        const QImage screen(file);
        const auto w = app.window();
        const QColor middle = screen.pixelColor(w.value("x").toInt() + 500, w.value("y").toInt() + 350);
        EXPECT_NE(middle, QColor(Qt::red)) << shot;
        EXPECT_TRUE(app.screenshot(Shot(QString(shot) + "_window")));
    };

    // Closed to the tray.
    Window("close");
    ASSERT_TRUE(app.waitFor([&] { return !app.window().value("visible").toBool(); }))
        << app.output().toStdString();
    EXPECT_EQ(app.handOver({}), 0);
    back("back_from_tray");
    EXPECT_TRUE(app.waitForOutput("window brought back (was hidden)")) << app.output().toStdString();

    // Minimised.
    Window("minimize");
    ASSERT_TRUE(app.waitFor([&] { return Window("isMinimized").toBool(); })) << app.output().toStdString();
    EXPECT_EQ(app.handOver({}), 0);
    back("back_from_taskbar");

    // Behind a window that covers the screen and has the focus.
    const QString red = home_->path() + "/red.png";
    Tool("convert", {"-size", "1920x1200", "xc:red", red});
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", x_->display());
    cover_.setProcessEnvironment(env);
    cover_.start("display", {"-geometry", "+0+0", "-title", "cover", red});
    ASSERT_TRUE(cover_.waitForStarted(30000));
    ASSERT_TRUE(app.waitFor([&] {
        const QString active = ActiveWindow();
        return !active.isEmpty() && active != id;
    }));
    EXPECT_EQ(app.handOver({}), 0);
    back("back_from_behind");
}

// With no tray host, closing minimises (the window stays in the taskbar) and says once where the
// app went; a second start brings it back. Off, minimize-on-exit still ends the app.
TEST_F(DesktopUnderX, WithoutATrayHostClosingMinimisesAndSaysSoOnce) {
    ASSERT_TRUE(LaunchAt(1000, 700));
    AppUnderX& app = *app_;
    ASSERT_TRUE(app.waitFor([&] { return app.window().value("visible").toBool(); }));
    ASSERT_TRUE(app.waitForOutput("tray: no tray host")) << app.output().toStdString();
    const QString told = "There is no tray on this desktop, so zelk-varnel was minimized to the taskbar";
    for (int close = 0; close < 2; ++close) {
        SCOPED_TRACE(close);
        Window("close");
        ASSERT_TRUE(app.waitFor([&] { return Window("isMinimized").toBool(); }))
            << app.output().toStdString();
        EXPECT_TRUE(app.window().value("visible").toBool());
        EXPECT_TRUE(app.running());
        if (close == 0) {
            EXPECT_TRUE(app.waitFor([&] {
                for (const auto& card : app.findAll("statusCardText"))
                    if (card.text.contains(told)) return true;
                return false;
            })) << app.output().toStdString();
        }
        EXPECT_EQ(app.handOver({}), 0);
        EXPECT_TRUE(app.waitFor([&] { return !Window("isMinimized").toBool(); }))
            << app.output().toStdString();
        if (close == 0) EXPECT_TRUE(app.screenshot(Shot("no_tray_back")));
    }
    const QString line = "no tray host: the window is minimized instead of hidden";
    EXPECT_TRUE(app.waitForOutput("window brought back (was minimised)")) << app.output().toStdString();
    EXPECT_TRUE(app.waitForOutput(line)) << app.output().toStdString();
    EXPECT_EQ(app.output().count(line), 1) << app.output().toStdString();

    auto config = TestConfig(tests::support::FreePort());
    config.appSettingProps = config.appSettingProps.copyWith({.minimizeOnExit = false});
    AppHome home;
    home.writeConfig(config);
    AppUnderX quitting(*x_, home);
    ASSERT_TRUE(StartedAt(quitting, 1000, 700));
    ASSERT_TRUE(quitting.waitFor([&] { return quitting.window().value("visible").toBool(); }));
    Probe(quitting.probePath(), "call window_manager close");
    EXPECT_EQ(quitting.waitForExit(), 0) << quitting.output().toStdString();
}

// The desktop's colour scheme (GNOME's, through gsettings) picks the app's brightness at start and
// while it runs, with the theme on "system".
TEST_F(DesktopUnderX, TheAppFollowsTheDesktopsDarkMode) {
    if (!Installed("gsettings")) GTEST_SKIP() << "gsettings is not installed";
    home_ = std::make_unique<AppHome>();
    const auto config = TestConfig(tests::support::FreePort());
    ASSERT_EQ(config.themeProps.themeMode, app::enums::ThemeMode::system);
    home_->writeConfig(config);
    const auto env = home_->environment(x_->display());
    const auto gsettings = [&](const QString& value) {
        QProcess g;
        g.setProcessEnvironment(env);
        g.start("gsettings", {"set", "org.gnome.desktop.interface", "color-scheme", value});
        return g.waitForFinished(30000) && g.exitCode() == 0;
    };
    ASSERT_TRUE(gsettings("prefer-dark"));
    app_ = std::make_unique<AppUnderX>(*x_, *home_);
    ASSERT_TRUE(StartedAt(*app_, 1000, 700));
    AppUnderX& app = *app_;
    ASSERT_TRUE(app.waitFor([&] { return app.window().value("visible").toBool(); }));
    // The sidebar's floor, below its entries.
    const auto floor = [&](const QString& name) {
        const QString file = Shot(name);
        if (!app.screenshot(file)) return QColor();
        return QImage(file).pixelColor(110, 600);
    };
    QColor seen;
    EXPECT_TRUE(app.waitFor([&] {
        seen = floor("desktop_dark");
        return seen.isValid() && seen.lightness() < 100;
    })) << seen.name().toStdString()
        << app.output().toStdString();
    ASSERT_TRUE(gsettings("default"));
    EXPECT_TRUE(app.waitFor([&] {
        seen = floor("desktop_light");
        return seen.isValid() && seen.lightness() > 160;
    })) << seen.name().toStdString()
        << app.output().toStdString();
    ASSERT_TRUE(gsettings("prefer-dark"));
    EXPECT_TRUE(app.waitFor([&] {
        seen = floor("desktop_dark_again");
        return seen.isValid() && seen.lightness() < 100;
    })) << seen.name().toStdString()
        << app.output().toStdString();
}

// About shows the build's version, the one the update check compares with a release's tag.
TEST_F(DesktopUnderX, AboutShowsTheBuildsVersion) {
    ASSERT_TRUE(LaunchAt(1280, 800));
    AppUnderX& app = *app_;
    ASSERT_TRUE(app.waitFor([&] {
        if (const auto tools = app.find("nav_tools")) app.click(*tools);
        return app.find("toolsView").has_value();
    }));
    ASSERT_TRUE(app.reveal("tile_about")) << app.output().toStdString();
    ASSERT_TRUE(app.waitFor([&] {
        if (const auto t = app.find("tile_about")) app.click(*t);
        return app.find("aboutVersion").has_value();
    })) << app.output().toStdString();
    const auto version = app.find("aboutVersion");
    ASSERT_TRUE(version);
    EXPECT_TRUE(version->text.contains(ZV_RELEASE)) << version->text.toStdString();
    EXPECT_FALSE(version->text.contains("0.0.0")) << version->text.toStdString();
    EXPECT_TRUE(app.screenshot(Shot("about_version")));
}

// A dialog's floating label sits in the gap of its field's outline, whole: the URL dialog of the
// profiles page, with its label's rows clear of the outline's colour.
TEST_F(DesktopUnderX, TheDialogsFloatingLabelIsNotCutByTheOutline) {
    ASSERT_TRUE(LaunchAt(1280, 800));
    AppUnderX& app = *app_;
    ASSERT_TRUE(app.waitFor([&] {
        if (const auto nav = app.find("nav_profiles")) app.click(*nav);
        return app.find("profilesView").has_value();
    }));
    ASSERT_TRUE(app.waitForItem("addProfileButton"));
    ASSERT_TRUE(app.waitFor([&] {
        if (const auto add = app.find("addProfileButton")) app.click(*add);
        return app.find("addEntry_url").has_value();
    }));
    ASSERT_TRUE(app.waitFor([&] {
        if (const auto entry = app.find("addEntry_url")) app.click(*entry);
        return app.find("fieldLabel").has_value();
    })) << app.output().toStdString();
    const auto label = app.find("fieldLabel");
    const auto field = app.find("fieldOutline");
    ASSERT_TRUE(label && field);
    EXPECT_EQ(label->text, "URL");
    // The label's middle row lies on the outline's top edge, and the label's whole rectangle lies
    // inside what the dialog shows.
    EXPECT_NEAR(label->rect.center().y(), field->rect.top(), 1.0);
    const QString shot = Shot("url_dialog_label");
    ASSERT_TRUE(app.screenshot(shot));
    const QImage image(shot);
    const QColor fill = image.pixelColor(int(label->rect.left()) - 8, int(field->rect.top()) + 8);
    int ink = 0, cut = 0;
    for (int y = int(label->rect.top()); y < int(label->rect.bottom()); ++y) {
        for (int x = int(label->rect.left()); x < int(label->rect.right()); ++x) {
            const QColor c = image.pixelColor(x, y);
            ink += std::abs(c.lightness() - fill.lightness()) > 60;
        }
    }
    // Above the outline the label's upper half is drawn too: rows above the top edge carry ink.
    for (int y = int(label->rect.top()); y < int(field->rect.top()) - 1; ++y) {
        for (int x = int(label->rect.left()); x < int(label->rect.right()); ++x)
            cut += std::abs(image.pixelColor(x, y).lightness() - fill.lightness()) > 60;
    }
    EXPECT_GT(ink, 10);
    EXPECT_GT(cut, 3) << "the label's upper half is not drawn";
}

}  // namespace
}  // namespace tests::ui
