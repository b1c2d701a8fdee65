// The home shell, its navigation, back, the first start's disclaimer and the start-up error
// screen, as a user meets them: the real runner, app and core under Xvfb.

#include <gtest/gtest.h>

#include <QDir>
#include <QUrl>

#include <fstream>

#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/ui/harness.h"

namespace tests::ui {
namespace {

class ShellUnderX : public UnderX {
  protected:
    // The labels of the navigation's destinations, top to bottom or left to right.
    static QStringList Destinations(AppUnderX& app) {
        std::vector<Item> nav;
        for (auto& i : app.items()) {
            if (i.objectName.startsWith("nav_")) nav.push_back(i);
        }
        std::sort(nav.begin(), nav.end(), [](const Item& a, const Item& b) {
            return a.rect.top() != b.rect.top() ? a.rect.top() < b.rect.top() : a.rect.left() < b.rect.left();
        });
        QStringList out;
        for (const auto& i : nav) out << i.objectName.mid(4);
        return out;
    }
};

// 480 gives the dock without Activity, 720 the 80 rail whose toggle cannot be used, 1280 and
// 1920 the 224 sidebar, which stays collapsed across 720 and back.
TEST_F(ShellUnderX, TheNavigationFitsTheWindow) {
    AppHome home;
    home.writeConfig(TestConfig(tests::support::FreePort()));
    AppUnderX app(*x_, home);
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitForItem("homePage")) << app.output().toStdString();
    // The window opens at the app's own size once start-up has set it up.
    EXPECT_TRUE(app.waitFor([&] { return app.window().value("visible").toBool(); }));
    EXPECT_EQ(app.window().value("width").toInt(), 680);
    EXPECT_EQ(app.window().value("height").toInt(), 580);

    ASSERT_TRUE(app.resize(480, 800));
    ASSERT_TRUE(app.waitForItem("glassDock")) << app.output().toStdString();
    EXPECT_EQ(Destinations(app), (QStringList{"dashboard", "profiles", "whitelist", "tools"}));
    const auto pill = app.find("dockPill");
    ASSERT_TRUE(pill);
    EXPECT_EQ(pill->rect.height(), 62);
    EXPECT_GE(pill->rect.left(), 20);
    EXPECT_LE(pill->rect.right(), 480 - 20);
    EXPECT_FALSE(app.find("glassRail") || app.find("controlSidebar"));
    EXPECT_TRUE(app.find("nav_dashboard", "Dashboard"));
    EXPECT_TRUE(app.screenshot(Shot("shell_480x800")));

    ASSERT_TRUE(app.resize(720, 800));
    ASSERT_TRUE(app.waitForItem("glassRail"));
    EXPECT_EQ(Destinations(app), (QStringList{"dashboard", "profiles", "whitelist", "activity", "tools"}));
    EXPECT_EQ(app.find("glassRail")->rect.width(), 80);
    EXPECT_EQ(app.find("workspace")->rect.left(), 81);
    auto toggle = app.find("railToggle");
    ASSERT_TRUE(toggle);
    EXPECT_FALSE(toggle->enabled);
    // A tap on it changes nothing.
    app.click(*toggle);
    EXPECT_TRUE(app.find("glassRail"));
    EXPECT_TRUE(app.screenshot(Shot("shell_720x800")));

    ASSERT_TRUE(app.resize(1280, 800));
    ASSERT_TRUE(app.waitForItem("controlSidebar"));
    EXPECT_EQ(app.find("controlSidebar")->rect.width(), 224);
    EXPECT_EQ(app.find("workspace")->rect.left(), 225);
    EXPECT_TRUE(app.find("nav_whitelist", "Whitelist"));
    EXPECT_TRUE(app.screenshot(Shot("shell_1280x800")));
    // Collapsed, then narrow and wide again: still collapsed, now with a toggle that expands.
    app.click(*app.find("railToggle"));
    ASSERT_TRUE(app.waitForItem("glassRail"));
    ASSERT_TRUE(app.resize(720, 800));
    ASSERT_TRUE(app.resize(1280, 800));
    ASSERT_TRUE(app.waitForItem("glassRail"));
    EXPECT_FALSE(app.find("controlSidebar"));
    toggle = app.find("railToggle");
    ASSERT_TRUE(toggle);
    EXPECT_TRUE(toggle->enabled);
    app.click(*toggle);
    ASSERT_TRUE(app.waitForItem("controlSidebar"));

    // A destination switches the page; the current one marks its row.
    app.click(*app.find("nav_tools"));
    ASSERT_TRUE(app.waitForItem("toolsView")) << app.output().toStdString();
    EXPECT_TRUE(app.find("tile_language"));
    EXPECT_TRUE(app.find("tile_disclaimer"));
    EXPECT_TRUE(app.find("tile_loopback"));
    EXPECT_FALSE(app.find("section_activity"));
    ASSERT_TRUE(app.resize(1920, 1080));
    EXPECT_TRUE(app.waitForItem("selectedBar"));
    EXPECT_TRUE(app.screenshot(Shot("shell_1920x1080")));
    // In the mobile mode the tools page offers Activity itself only when its screen exists.
    ASSERT_TRUE(app.resize(480, 800));
    ASSERT_TRUE(app.waitForItem("glassDock"));
    EXPECT_TRUE(app.find("toolsView"));
    EXPECT_TRUE(app.screenshot(Shot("tools_480x800")));
}

// Without a profile the proxies page is not offered; the first group brings it in second.
TEST_F(ShellUnderX, TheProxiesPageArrivesSecondWithTheFirstGroup) {
    tests::support::TempDir web;
    WriteOneNodeSubscription(web.Path());
    auto nginx = tests::support::Nginx::Start(web.Path());
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();

    ASSERT_TRUE(LaunchAt(1280, 800));
    AppUnderX& app = *app_;
    ASSERT_TRUE(app.waitForItem("controlSidebar"));
    app.click(*app.find("nav_tools"));
    ASSERT_TRUE(app.waitForItem("toolsView"));
    EXPECT_EQ(Destinations(app), (QStringList{"dashboard", "profiles", "whitelist", "activity", "tools"}));

    // A second start hands an install-config link over; the app asks before it adds the profile.
    ASSERT_EQ(app.handOver({InstallConfigLink((*nginx)->Url("/sub.yaml"))}), 0);
    ASSERT_TRUE(app.waitForItem("confirm")) << app.output().toStdString();
    EXPECT_TRUE(app.screenshot(Shot("add_profile_1280x800")));
    app.click(*app.find("confirm"));

    ASSERT_TRUE(app.waitFor([&] { return Destinations(app).contains("proxies"); }))
        << app.output().toStdString();
    EXPECT_EQ(Destinations(app),
              (QStringList{"dashboard", "proxies", "profiles", "whitelist", "activity", "tools"}));
    // The import shows the profiles page, marked in the sidebar.
    ASSERT_TRUE(app.waitForItem("profilesView"));
    const auto bar = app.find("selectedBar");
    const auto profiles = app.find("nav_profiles");
    ASSERT_TRUE(bar && profiles);
    EXPECT_TRUE(profiles->rect.contains(bar->center()));
    EXPECT_TRUE(app.screenshot(Shot("proxies_1280x800")));
    app.click(*app.find("nav_proxies"));
    EXPECT_TRUE(app.waitForItem("proxiesView"));
    app.click(*app.find("nav_tools"));
    EXPECT_TRUE(app.waitForItem("toolsView"));
}

// Back on a page without a screen, and the window's close button, hide the window to the tray
// while minimize-on-exit is on, and end the app (and its core) when it is off.
TEST_F(ShellUnderX, BackAndCloseHideTheWindowOrEndTheApp) {
    if (!Installed("trayer")) GTEST_SKIP() << "trayer is not installed";
    QProcess trayer;
    auto trayerEnv = QProcessEnvironment::systemEnvironment();
    trayerEnv.insert("DISPLAY", x_->display());
    trayer.setProcessEnvironment(trayerEnv);
    trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120"});
    ASSERT_TRUE(trayer.waitForStarted(30000));
    for (const bool minimize : {true, false}) {
        for (const bool closeButton : {false, true}) {
            SCOPED_TRACE(std::string(minimize ? "minimize on exit, " : "exit, ") +
                         (closeButton ? "close" : "back"));
            AppHome home;
            auto config = TestConfig(tests::support::FreePort());
            config.appSettingProps = config.appSettingProps.copyWith({.minimizeOnExit = minimize});
            home.writeConfig(config);
            AppUnderX app(*x_, home);
            ASSERT_TRUE(app.start());
            ASSERT_TRUE(app.waitForOutput("[APP] init status")) << app.output().toStdString();
            ASSERT_TRUE(app.waitFor([&] { return app.window().value("visible").toBool(); }));
            ASSERT_TRUE(app.waitFor([&] {
                return Probe(app.probePath(), "dump").value("tray").toMap().value("trayHost").toBool();
            }));
            if (closeButton) {
                // What the window manager's close button does: a close request to the window.
                Probe(app.probePath(), "call window_manager close");
            } else {
                app.key("Escape");
            }
            if (minimize) {
                EXPECT_TRUE(app.waitFor([&] { return !app.window().value("visible").toBool(); }))
                    << app.output().toStdString();
                EXPECT_TRUE(app.running());
            } else {
                EXPECT_EQ(app.waitForExit(), 0) << app.output().toStdString();
            }
        }
    }
    trayer.terminate();
    trayer.waitForFinished(30000);
}

// A fresh home asks for the disclaimer first: Agree keeps the app and remembers the answer,
// Exit ends the app.
TEST_F(ShellUnderX, TheFirstStartAsksForTheDisclaimer) {
    AppHome home;
    auto config = TestConfig(tests::support::FreePort());
    config.appSettingProps = config.appSettingProps.copyWith({.disclaimerAccepted = false});
    home.writeConfig(config);
    {
        AppUnderX app(*x_, home);
        ASSERT_TRUE(app.start());
        ASSERT_TRUE(app.waitForItem("disclaimerAgree")) << app.output().toStdString();
        EXPECT_TRUE(app.screenshot(Shot("disclaimer_680x580")));
        // Back does not get past it: the window stays and so does the question.
        app.key("Escape");
        app.click(*app.find("disclaimerAgree"));
        ASSERT_TRUE(app.waitForOutput("[APP] init status")) << app.output().toStdString();
        EXPECT_FALSE(app.find("disclaimerAgree"));
        EXPECT_TRUE(app.window().value("visible").toBool());
        // Saved with the settings, after their short debounce.
        ASSERT_TRUE(app.waitFor([&] {
            QFile f(home.preferencesFile());
            return f.open(QFile::ReadOnly) && f.readAll().contains(R"(\"disclaimerAccepted\":true)");
        }));
    }
    {
        AppUnderX app(*x_, home);
        ASSERT_TRUE(app.start());
        ASSERT_TRUE(app.waitForOutput("[APP] init status")) << app.output().toStdString();
        EXPECT_FALSE(app.find("disclaimerAgree"));
    }
    AppHome fresh;
    fresh.writeConfig(config);
    AppUnderX app(*x_, fresh);
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitForItem("disclaimerExit")) << app.output().toStdString();
    app.click(*app.find("disclaimerExit"));
    EXPECT_EQ(app.waitForExit(), 0) << app.output().toStdString();
}

// The tools page's language dialog switches every text and stores the choice; Default clears it.
// Its disclaimer tile asks again: Agree changes nothing, Exit ends the app.
TEST_F(ShellUnderX, TheToolsPageSwitchesTheLanguageAndShowsTheDisclaimer) {
    AppHome home;
    home.writeConfig(TestConfig(tests::support::FreePort()));
    AppUnderX app(*x_, home);
    ASSERT_TRUE(app.start({}, {{"LANG", "C.UTF-8"}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}}));
    ASSERT_TRUE(app.waitForOutput("[APP] init status")) << app.output().toStdString();
    ASSERT_TRUE(app.resize(1280, 800));
    ASSERT_TRUE(app.waitForItem("nav_tools"));
    app.click(*app.find("nav_tools"));
    ASSERT_TRUE(app.waitForItem("tileSubtitle", "English"));
    const auto stored = [&](const QByteArray& text) {
        return app.waitFor([&] {
            QFile f(home.preferencesFile());
            return f.open(QFile::ReadOnly) && f.readAll().contains(text);
        });
    };

    app.click(*app.find("tile_language"));
    ASSERT_TRUE(app.waitForItem("", "Japanese")) << app.output().toStdString();
    EXPECT_TRUE(app.screenshot(Shot("language_1280x800")));
    app.click(*app.find("", "Japanese"));
    // The catalog follows: the navigation's labels are Japanese now.
    ASSERT_TRUE(app.waitFor([&] {
        auto tools = app.find("nav_tools");
        return tools && tools->text != "Tools" && !tools->text.isEmpty();
    }));
    EXPECT_TRUE(stored(R"(\"locale\":\"ja\")"));

    app.click(*app.find("tile_language"));
    // The first choice is Default, whatever the language.
    std::optional<Item> first;
    ASSERT_TRUE(app.waitFor([&] {
        for (auto& i : app.items()) {
            if (i.type.startsWith("ListItem")) return (first = i).has_value();
        }
        return false;
    }));
    app.click(*first);
    ASSERT_TRUE(app.waitForItem("nav_tools", "Tools")) << app.output().toStdString();
    EXPECT_TRUE(stored(R"(\"locale\":null)"));
    EXPECT_TRUE(app.find("tileSubtitle", "Default"));

    // The tile is the last of a list taller than the window.
    std::optional<Item> disclaimer = app.reveal("tile_disclaimer");
    ASSERT_TRUE(disclaimer);
    app.click(*disclaimer);
    ASSERT_TRUE(app.waitForItem("disclaimerAgree"));
    app.click(*app.find("disclaimerAgree"));
    ASSERT_TRUE(app.waitFor([&] { return !app.find("disclaimerAgree"); }));
    EXPECT_TRUE(app.running());
    disclaimer = app.reveal("tile_disclaimer");
    ASSERT_TRUE(disclaimer);
    app.click(*disclaimer);
    ASSERT_TRUE(app.waitForItem("disclaimerExit"));
    app.click(*app.find("disclaimerExit"));
    EXPECT_EQ(app.waitForExit(), 0) << app.output().toStdString();
}

// Settings of a newer data version stop start-up on the error screen; Copy Details puts the
// report on the clipboard.
TEST_F(ShellUnderX, ANewerDataVersionShowsInitFailedAndCopiesItsDetails) {
    AppHome home;
    home.writeConfig(TestConfig(tests::support::FreePort()), 2);
    AppUnderX app(*x_, home);
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.waitForItem("initErrorScreen")) << app.output().toStdString();
    ASSERT_TRUE(app.waitFor([&] { return app.window().value("visible").toBool(); }));
    EXPECT_EQ(app.window().value("width").toInt(), 680);
    EXPECT_TRUE(app.find("", "Init Failed"));
    const auto error = app.find("initErrorText");
    const auto stack = app.find("initErrorStack");
    ASSERT_TRUE(error && stack);
    EXPECT_FALSE(error->text.isEmpty());
    EXPECT_TRUE(app.screenshot(Shot("init_failed_680x580")));
    for (int i = 0; i < 2; ++i) {
        app.click(*app.find("copyDetails"));
        ASSERT_TRUE(app.waitForItem("copiedMessage"));
        EXPECT_EQ(app.clipboard(),
                  "=== ERROR ===\n" + error->text + "\n\n=== STACK TRACE ===\n" + stack->text);
    }
    EXPECT_TRUE(app.find("", "Error details copied to clipboard"));
}

}  // namespace
}  // namespace tests::ui
