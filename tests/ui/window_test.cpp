// The main window as a new user meets it under a window manager (openbox): its size and place,
// the app's own caption in the theme's colours, a caption drag stored in the settings, a double
// click that maximises, the pin, and Ctrl+W, which puts the window away until memory is trimmed.

#include <gtest/gtest.h>

#include <QImage>
#include <QJsonDocument>
#include <QRegularExpression>

#include <fstream>

#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/ui/harness.h"

namespace tests::ui {
namespace {

class WindowUnderX : public UnderX {
  protected:
    void SetUp() override {
        UnderX::SetUp();
        if (IsSkipped()) return;
        for (const char* tool : {"openbox", "xprop"}) {
            if (!Installed(tool)) GTEST_SKIP() << tool << " is not installed";
        }
        wm_ = std::make_unique<Openbox>(x_->display());
        ASSERT_TRUE(wm_->started());
    }
    QString Tool(const QString& program, const QStringList& args) const {
        return RunOn(x_->display(), program, args);
    }
    QString RootProperty(const QString& name) const { return Tool("xprop", {"-root", name}); }
    QString WindowProperty(const QString& id, const QString& name) const {
        return Tool("xprop", {"-id", id, name});
    }
    // The stored window settings, as the app last saved them.
    static QVariantMap StoredWindow(const AppHome& home) {
        QFile f(home.preferencesFile());
        if (!f.open(QFile::ReadOnly)) return {};
        const auto prefs = QJsonDocument::fromJson(f.readAll()).toVariant().toMap();
        const auto config = QJsonDocument::fromJson(prefs.value("appdata.config").toString().toUtf8());
        return config.toVariant().toMap().value("windowProps").toMap();
    }
    static QString Id(AppUnderX& app) {
        QString id;
        app.waitFor([&] {
            id = app.windowId();
            return !id.isEmpty();
        });
        return id;
    }
    std::unique_ptr<Openbox> wm_;
};

TEST_F(WindowUnderX, OpensCentredWithTheCaptionThatMovesMaximisesAndPinsIt) {
    for (const auto mode : {app::enums::ThemeMode::light, app::enums::ThemeMode::dark}) {
        const bool dark = mode == app::enums::ThemeMode::dark;
        SCOPED_TRACE(dark ? "dark" : "light");
        AppHome home;
        auto config = TestConfig(tests::support::FreePort());
        config.themeProps = config.themeProps.copyWith({.themeMode = mode});
        home.writeConfig(config);
        AppUnderX app(*x_, home);
        ASSERT_TRUE(app.start());
        ASSERT_TRUE(app.waitForOutput("[APP] init status")) << app.output().toStdString();
        ASSERT_TRUE(app.waitFor([&] { return app.window().value("visible").toBool(); }));
        ASSERT_TRUE(app.waitForItem("captionClose")) << app.output().toStdString();

        // 680x580 in the middle of the 1920x1200 screen, never smaller than 380x400.
        const auto bounds = Probe(app.probePath(), "call window_manager getBounds").value("ok").toMap();
        EXPECT_EQ(bounds, (QVariantMap{{"x", 620}, {"y", 310}, {"width", 680}, {"height", 580}}));
        const QString id = Id(app);
        ASSERT_FALSE(id.isEmpty());
        EXPECT_TRUE(WindowProperty(id, "WM_NORMAL_HINTS").contains("minimum size: 380 by 400"))
            << WindowProperty(id, "WM_NORMAL_HINTS").toStdString();

        // The caption strip and the floor in the theme's colours: the buttons at the right end
        // of the top 32 rows, over the surface colour.
        const QString shot = Shot(dark ? "window_dark" : "window_light");
        ASSERT_TRUE(app.screenshot(shot));
        const QImage image(shot);
        ASSERT_EQ(image.size(), QSize(680, 580));
        const QColor floor = image.pixelColor(340, 560), caption = image.pixelColor(300, 16);
        EXPECT_EQ(floor.lightness() < 128, dark) << floor.name().toStdString();
        EXPECT_EQ(caption.lightness() < 128, dark) << caption.name().toStdString();
        const auto close = app.find("captionClose"), pin = app.find("captionPin");
        ASSERT_TRUE(close && pin);
        EXPECT_EQ(close->rect, QRectF(634, 0, 46, 32));
        // The close glyph's strokes are in the on-surface colour, which stands off the floor.
        int ink = 0;
        for (int y = 11; y < 21; ++y)
            for (int x = 652; x < 662; ++x)
                ink += std::abs(image.pixelColor(x, y).lightness() - caption.lightness()) > 60;
        EXPECT_GT(ink, 5);
        if (dark) {
            // Put away: minimised, as this desktop has no tray host.
            app.key("ctrl+w");
            EXPECT_TRUE(app.waitFor([&] {
                return Probe(app.probePath(), "call window_manager isMinimized").value("ok").toBool();
            }));
            EXPECT_TRUE(app.running());
            // Away for 3 s: the UI caches are emptied, the core collects and the heap is trimmed.
            EXPECT_TRUE(app.waitForOutput("[APP] idle memory trimmed")) << app.output().toStdString();
            continue;
        }

        // A drag on the caption moves the window, and its bounds are stored.
        const QPointF grip(300, 16);
        const auto drag = [&](int dx, int dy) {
            const auto w = app.window();
            const int x0 = w.value("x").toInt() + int(grip.x()), y0 = w.value("y").toInt() + int(grip.y());
            QStringList steps{"mousemove", QString::number(x0), QString::number(y0), "mousedown", "1"};
            for (int i = 1; i <= 10; ++i) {
                steps << "mousemove" << QString::number(x0 + dx * i / 10) << QString::number(y0 + dy * i / 10)
                      << "sleep"
                      << "0.05";
            }
            steps << "mouseup"
                  << "1";
            Tool("xdotool", steps);
        };
        drag(-300, -200);
        // The window follows the pointer from the pan's first step on.
        EXPECT_TRUE(app.waitFor([&] { return app.window().value("x").toInt() <= 400; }));
        EXPECT_TRUE(app.waitFor([&] {
            const auto s = StoredWindow(home), w = app.window();
            return s.value("left").toInt() == w.value("x").toInt() &&
                   s.value("top").toInt() == w.value("y").toInt();
        })) << QJsonDocument::fromVariant(StoredWindow(home)).toJson().toStdString()
            << QJsonDocument::fromVariant(app.window()).toJson().toStdString() << app.output().toStdString();
        EXPECT_EQ(StoredWindow(home).value("width").toInt(), 680);

        // A double click maximises; the maximised bounds are not stored.
        const auto w = app.window();
        Tool("xdotool",
             {"mousemove", QString::number(w.value("x").toInt() + 300),
              QString::number(w.value("y").toInt() + 16), "click", "--repeat", "2", "--delay", "80", "1"});
        EXPECT_TRUE(app.waitFor([&] {
            return WindowProperty(id, "_NET_WM_STATE").contains("MAXIMIZED_VERT");
        })) << WindowProperty(id, "_NET_WM_STATE").toStdString();
        EXPECT_TRUE(app.waitFor([&] { return app.find("captionClose")->rect.left() == 1920 - 46; }));
        const QVariantMap before = StoredWindow(home);
        // Time for a capture to land had the manager scheduled one.
        app.waitFor([] { return false; }, 1500);
        EXPECT_EQ(StoredWindow(home), before);

        // Pin: the window stays above, as the window manager has it.
        app.click(*app.find("captionPin"));
        EXPECT_TRUE(app.waitFor([&] {
            return WindowProperty(id, "_NET_WM_STATE").contains("_NET_WM_STATE_ABOVE");
        })) << WindowProperty(id, "_NET_WM_STATE").toStdString();
        app.click(*app.find("captionPin"));
        EXPECT_TRUE(app.waitFor(
            [&] { return !WindowProperty(id, "_NET_WM_STATE").contains("_NET_WM_STATE_ABOVE"); }));
    }
}

// A link opened with xdg-open reaches the running app through the scheme handler it registered:
// the second start hands it over and ends, the first asks before it adds the profile, and shows
// the link's markup as it is.
TEST_F(UnderX, ALinkOpenedWithXdgOpenAsksTheRunningAppToAddTheProfile) {
    if (!Installed("xdg-open") || !Installed("xdg-mime")) GTEST_SKIP() << "xdg-utils is not installed";
    tests::support::TempDir web;
    WriteOneNodeSubscription(web.Path());
    auto nginx = tests::support::Nginx::Start(web.Path());
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();

    AppHome home;
    home.writeConfig(TestConfig(tests::support::FreePort()));
    AppUnderX app(*x_, home);
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitForOutput("[APP] init status")) << app.output().toStdString();
    ASSERT_TRUE(app.waitForItem("homePage"));
    const auto env = home.environment(x_->display());
    QProcess query;
    query.setProcessEnvironment(env);
    query.start("xdg-mime", {"query", "default", "x-scheme-handler/varnel"});
    query.waitForFinished(30000);
    EXPECT_EQ(QString::fromUtf8(query.readAllStandardOutput()).trimmed(), "zelk-varnel.desktop");

    const std::string url = (*nginx)->Url("/sub.yaml") + "?tag=<b>bold</b>";
    QProcess open;
    open.setProcessEnvironment(env);
    open.start("xdg-open", {InstallConfigLink(url)});
    ASSERT_TRUE(open.waitForFinished(60000));
    EXPECT_EQ(open.exitCode(), 0) << open.readAllStandardError().toStdString();
    ASSERT_TRUE(app.waitForItem("confirm")) << app.output().toStdString();
    const QString question = "Do you want to create a profile from " + QString::fromStdString(url) + "?";
    EXPECT_TRUE(app.find("", question)) << app.output().toStdString();
    EXPECT_TRUE(app.screenshot(Shot("link_question")));
    app.click(*app.find("confirm"));
    EXPECT_TRUE(app.waitForItem("profilesView")) << app.output().toStdString();
}

// A language switch on the tools page rebuilds the tray's menu in that language.
TEST_F(UnderX, TheTrayMenuFollowsTheLanguage) {
    AppHome home;
    home.writeConfig(TestConfig(tests::support::FreePort()));
    AppUnderX app(*x_, home);
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitForOutput("[APP] init status")) << app.output().toStdString();
    const auto firstEntry = [&] {
        const auto menu = Probe(app.probePath(), "dump").value("tray").toMap().value("menu").toList();
        return menu.isEmpty() ? QString() : menu[0].toMap().value("label").toString();
    };
    ASSERT_TRUE(app.waitFor([&] { return firstEntry() == "Show"; })) << firstEntry().toStdString();
    ASSERT_TRUE(app.resize(1280, 800));
    ASSERT_TRUE(app.waitForItem("nav_tools"));
    app.click(*app.find("nav_tools"));
    ASSERT_TRUE(app.waitForItem("tile_language"));
    app.click(*app.find("tile_language"));
    ASSERT_TRUE(app.waitForItem("", "Japanese")) << app.output().toStdString();
    app.click(*app.find("", "Japanese"));
    EXPECT_TRUE(app.waitFor([&] { return !firstEntry().isEmpty() && firstEntry() != "Show"; }))
        << firstEntry().toStdString() << app.output().toStdString();
}

// A bound Ctrl+Alt+P puts the running proxy on the system proxy route.
TEST_F(UnderX, ABoundHotKeySetsTheSystemProxy) {
    if (!Installed("gsettings")) GTEST_SKIP() << "gsettings is not installed";
    tests::support::TempDir web;
    WriteOneNodeSubscription(web.Path());
    auto nginx = tests::support::Nginx::Start(web.Path());
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();
    AppHome home;
    auto config = TestConfig(tests::support::FreePort());
    app::models::HotKeyAction proxy;
    proxy.action = app::enums::HotAction::proxy;
    proxy.key = 0x13;  // the USB HID usage of P
    proxy.modifiers = {app::enums::KeyboardModifier::alt, app::enums::KeyboardModifier::control};
    config.hotKeyActions = {proxy};
    home.writeConfig(config);
    AppUnderX app(*x_, home);
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitForOutput("[APP] init status")) << app.output().toStdString();
    StartWithProfile(app, (*nginx)->Url("/sub.yaml"));
    if (HasFatalFailure()) return;
    const auto mode = [&] {
        QProcess g;
        g.setProcessEnvironment(home.environment(x_->display()));
        g.start("gsettings", {"get", "org.gnome.system.proxy", "mode"});
        g.waitForFinished(30000);
        return QString::fromUtf8(g.readAllStandardOutput()).trimmed();
    };
    ASSERT_EQ(mode(), "'none'");
    app.key("ctrl+alt+p");
    EXPECT_TRUE(app.waitFor([&] { return mode() == "'manual'"; })) << app.output().toStdString();
}

}  // namespace
}  // namespace tests::ui
