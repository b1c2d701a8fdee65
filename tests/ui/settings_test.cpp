// The settings screens the tools page opens, as a user meets them: the real runner, app and core
// under Xvfb; the core following the port dialog and the added rules, the proxy started and
// stopped by its hot key, a new script stored as its file, the logs shown and exported.

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QUrl>

#include <fstream>

#include "tests/support/curl.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"
#include "tests/ui/harness.h"

namespace tests::ui {
namespace {

using namespace std::chrono_literals;

class SettingsUnderX : public UnderX {
  protected:
    // Taps the item and waits for the screen or dialog it opens.
    static bool Open(AppUnderX& app, const QString& item, const QString& opens) {
        const auto i = app.find(item);
        if (!i) return false;
        app.click(*i);
        return app.waitForItem(opens);
    }
    // Replaces the text of the field `name` by `text`, typing again while the field shows
    // something else (the X server may drop a key under load).
    static bool Fill(AppUnderX& app, const QString& name, const QString& text) {
        const auto field = app.find(name);
        if (!field) return false;
        app.click(*field);
        return app.waitFor([&] {
            app.key("ctrl+a");
            app.type(text);
            for (const auto& i : app.items()) {
                if (field->rect.contains(i.center()) && i.text == text) return true;
            }
            return false;
        });
    }
    static bool Accepts(std::uint16_t port) { return tests::support::WaitForPort(port, 100ms); }
    // The first entry of the document's rules.
    static QString FirstRule(const QString& document) {
        const qsizetype at = document.indexOf("\nrules:\n");
        if (at < 0) return {};
        const qsizetype from = at + 8;
        return document.mid(from, document.indexOf('\n', from) - from);
    }
    // Whether the runner's output since `from` shows a setup that the core answered: the app reads
    // the groups only after the core has applied the document.
    static bool Applied(const QString& output, qsizetype from) {
        const qsizetype setup = output.indexOf("[APP] setup ===> ", from);
        return setup >= 0 && output.indexOf("[APP] updateGroups", setup) >= 0;
    }
    static QString ReadAll(const QString& path) {
        QFile f(path);
        return f.open(QFile::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
};

// The first start without a profile; a profile from a link, the proxy started and stopped with
// Ctrl+Alt+S. Basic configuration and its port dialog (the core moves to the new mixed port);
// advanced configuration with its added rules (a rule added shows on top and leads the next
// document: the proxy refuses its host) and scripts (a new one saved under a name is its file).
// Back closes one level at a time, then hides the window.
TEST_F(SettingsUnderX, TheToolsOpenTheSettingsScreens) {
    tests::support::TempDir web;
    std::ofstream(web.Path() / "page.txt") << "the page\n";
    std::ofstream(web.Path() / "sub.yaml")
        << "proxies:\n  - name: ss1\n    type: ss\n    server: 127.0.0.1\n    port: "
        << tests::support::FreePort() << "\n    cipher: aes-256-gcm\n    password: pw\n"
        << "proxy-groups:\n  - name: PROXY\n    type: select\n    proxies: [ss1]\n"
        << "rules:\n  - MATCH,DIRECT\n";
    auto nginx = tests::support::Nginx::Start(web.Path());
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();

    const std::uint16_t firstPort = tests::support::FreePort();
    auto config = TestConfig(firstPort);
    config.appSettingProps = config.appSettingProps.copyWith({.autoRun = true, .minimizeOnExit = true});
    config.hotKeyActions = {StartStopOnCtrlAltS()};
    // blocked.test is the local web server, until a rule refuses it.
    config.patchVarnelConfig =
        config.patchVarnelConfig.copyWith({.hosts = app::models::StrMap{{"blocked.test", "127.0.0.1"}}});
    ASSERT_TRUE(LaunchAt(1280, 800, config));
    AppUnderX& app = *app_;
    ASSERT_TRUE(app.waitForItem("controlSidebar"));
    // The first start has no profile yet: the start says so instead of sending an empty document.
    ASSERT_TRUE(app.waitForOutput("No profiles yet, please add one first")) << app.output().toStdString();
    EXPECT_FALSE(app.output().contains("is empty")) << app.output().toStdString();
    EXPECT_FALSE(tests::support::WaitForPort(firstPort, 100ms));

    // A profile to lay the added rules over, brought in as a user does: the link and Confirm.
    ASSERT_EQ(app.handOver({InstallConfigLink((*nginx)->Url("/sub.yaml"))}), 0);
    ASSERT_TRUE(app.waitForItem("confirm")) << app.output().toStdString();
    app.click(*app.find("confirm"));
    ASSERT_TRUE(app.waitForItem("profilesView")) << app.output().toStdString();
    const QString document = home_->appHome() + "/config.yaml";
    ASSERT_TRUE(app.waitFor([&] { return ReadAll(document).contains("MATCH,DIRECT"); }))
        << app.output().toStdString();
    // Ctrl+Alt+S starts the proxy through the native library's grab: the core opens its port.
    app.key("ctrl+alt+s");
    ASSERT_TRUE(app.waitFor([&] { return Accepts(firstPort); })) << app.output().toStdString();

    ASSERT_TRUE(app.waitFor([&] { return !app.find("confirm"); }));
    ASSERT_TRUE(app.waitFor([&] {
        if (const auto tools = app.find("nav_tools")) app.click(*tools);
        return app.find("toolsView").has_value();
    }));
    EXPECT_TRUE(app.screenshot(Shot("settings_tools_1280x800")));

    // Basic configuration and its port dialog.
    ASSERT_TRUE(Open(app, "tile_basicConfig", "configView")) << app.output().toStdString();
    EXPECT_TRUE(app.screenshot(Shot("config_1280x800")));
    ASSERT_TRUE(Open(app, "portItem", "portField0")) << app.output().toStdString();
    EXPECT_TRUE(app.screenshot(Shot("port_dialog_1280x800")));
    const std::uint16_t port = tests::support::FreePort();
    // The new port shows on the row and is stored with the settings.
    ASSERT_TRUE(Fill(app, "portField0", QString::number(port)));
    app.click(*app.find("submit"));
    ASSERT_TRUE(app.waitFor([&] { return !app.find("portField0"); }));
    ASSERT_TRUE(app.waitForItem("", QString::number(port))) << app.output().toStdString();
    ASSERT_TRUE(app.waitFor([&] {
        return ReadAll(home_->preferencesFile()).contains(QString(R"(\"mixed-port\":%1)").arg(port));
    }));
    // The running core follows: the new port listens, the old one no longer.
    ASSERT_TRUE(app.waitFor([&] { return Accepts(port) && !Accepts(firstPort); }))
        << app.output().toStdString();
    const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
    const std::string blocked =
        QString::fromStdString((*nginx)->Url("/page.txt")).replace("127.0.0.1", "blocked.test").toStdString();
    const auto before = tests::support::RunCurl({"-f", "-x", proxy, blocked});
    EXPECT_EQ(before.out, "the page\n") << before.status;
    // Back closes the screen, not the window.
    app.key("Escape");
    ASSERT_TRUE(app.waitFor([&] { return !app.find("configView"); }));
    EXPECT_TRUE(app.window().value("visible").toBool());

    // Advanced configuration: its added rules.
    ASSERT_TRUE(Open(app, "tile_advancedConfig", "advancedConfigView")) << app.output().toStdString();
    EXPECT_TRUE(app.find("addedRulesItem"));
    EXPECT_TRUE(app.find("scriptItem"));
    EXPECT_TRUE(app.screenshot(Shot("advanced_config_1280x800")));
    ASSERT_TRUE(Open(app, "addedRulesItem", "addedRulesView")) << app.output().toStdString();
    // The rule dialog of the override editors: type, content and target.
    ASSERT_TRUE(Open(app, "addButton", "typeButton"));
    ASSERT_TRUE(Fill(app, "field", "blocked.test"));
    const auto shows = [&](const QString& name, const QString& text) {
        return app.find(name, text).has_value();
    };
    ASSERT_TRUE(app.tapUntil("typeButton", {}, [&] { return shows("", "DOMAIN-SUFFIX"); }));
    ASSERT_TRUE(app.tapUntil("", "DOMAIN-SUFFIX", [&] { return shows("typeButton", "DOMAIN-SUFFIX"); }));
    ASSERT_TRUE(app.tapUntil("targetText", {}, [&] { return shows("", "REJECT"); }));
    ASSERT_TRUE(app.tapUntil("", "REJECT", [&] { return shows("targetText", "REJECT"); }));
    EXPECT_TRUE(app.screenshot(Shot("rule_dialog_1280x800")));
    ASSERT_TRUE(app.tapUntil("confirm", {}, [&] { return shows("ruleName", "DOMAIN_SUFFIX"); }))
        << app.output().toStdString();
    ASSERT_TRUE(app.waitForItem("ruleTarget", "REJECT")) << app.output().toStdString();
    EXPECT_TRUE(app.screenshot(Shot("added_rules_1280x800")));
    // Back closes the added rules, not the advanced configuration under them.
    app.key("Escape");
    ASSERT_TRUE(app.waitFor([&] { return !app.find("addedRulesView"); }));
    ASSERT_TRUE(app.find("advancedConfigView"));
    // The rule reaches the core with the next document: Ctrl+Alt+S stops the proxy, again starts
    // it, and the new document has the rule first; the proxy refuses blocked.test, other hosts pass.
    app.key("ctrl+alt+s");
    ASSERT_TRUE(app.waitFor([&] { return !Accepts(port); })) << app.output().toStdString();
    const qsizetype mark = app.output().size();
    app.key("ctrl+alt+s");
    ASSERT_TRUE(app.waitFor([&] {
        return FirstRule(ReadAll(document)).contains("DOMAIN-SUFFIX,blocked.test,REJECT");
    })) << ReadAll(document).toStdString();
    ASSERT_TRUE(app.waitFor([&] { return Accepts(port); })) << app.output().toStdString();
    // The listeners open with the document the core holds; the new one is sent after them, and
    // the groups are read once the core has applied it.
    ASSERT_TRUE(app.waitFor([&] { return Applied(app.output(), mark); })) << app.output().toStdString();
    EXPECT_NE(tests::support::RunCurl({"-f", "-x", proxy, blocked}).status, 0);
    const auto page = tests::support::RunCurl({"-f", "-x", proxy, (*nginx)->Url("/page.txt")});
    EXPECT_EQ(page.out, "the page\n") << page.status;

    // Its scripts: a new one saved under a name is a file in the scripts folder.
    ASSERT_TRUE(Open(app, "scriptItem", "scriptsView")) << app.output().toStdString();
    EXPECT_TRUE(app.screenshot(Shot("scripts_1280x800")));
    ASSERT_TRUE(Open(app, "addButton", "editorPage"));
    EXPECT_TRUE(app.screenshot(Shot("script_editor_1280x800")));
    // Save stands once the text differs from the template.
    app.click(*app.find("textEdit"));
    app.key("ctrl+End");
    app.type(" ");
    ASSERT_TRUE(app.waitFor([&] {
        const auto save = app.find("saveButton");
        return save && save->enabled;
    }));
    ASSERT_TRUE(Open(app, "saveButton", "field"));
    ASSERT_TRUE(Fill(app, "field", "S1"));
    app.click(*app.find("submit"));
    ASSERT_TRUE(app.waitForItem("script_S1")) << app.output().toStdString();
    EXPECT_TRUE(app.screenshot(Shot("scripts_saved_1280x800")));
    const QDir scripts(home_->appHome() + "/scripts");
    ASSERT_TRUE(app.waitFor([&] { return scripts.entryList({"*.js"}, QDir::Files).size() == 1; }));

    // The narrow window pushes the same screens over the page.
    ASSERT_TRUE(app.resize(480, 800));
    ASSERT_TRUE(app.waitForItem("glassDock"));
    app.key("Escape");
    ASSERT_TRUE(app.waitFor([&] { return !app.find("scriptsView"); }));
    app.key("Escape");
    ASSERT_TRUE(app.waitFor([&] { return !app.find("advancedConfigView"); }));
    for (const auto& [tile, screen] : std::vector<std::pair<QString, QString>>{
             {"tile_basicConfig", "configView"}, {"tile_advancedConfig", "advancedConfigView"}}) {
        ASSERT_TRUE(Open(app, tile, screen)) << app.output().toStdString();
        EXPECT_TRUE(app.screenshot(Shot(screen + "_480x800")));
        if (screen == "advancedConfigView") {
            for (const auto& [row, page] : std::vector<std::pair<QString, QString>>{
                     {"addedRulesItem", "addedRulesView"}, {"scriptItem", "scriptsView"}}) {
                ASSERT_TRUE(Open(app, row, page)) << app.output().toStdString();
                EXPECT_TRUE(app.screenshot(Shot(page + "_480x800")));
                app.key("Escape");
                ASSERT_TRUE(app.waitFor([&, page = page] { return !app.find(page); }));
                ASSERT_TRUE(app.find(screen)) << page.toStdString();
            }
        }
        app.key("Escape");
        ASSERT_TRUE(app.waitFor([&, screen = screen] { return !app.find(screen); }));
        EXPECT_TRUE(app.window().value("visible").toBool());
    }
    // On the page itself back puts the window away (minimised, with no tray host here); the app
    // goes on.
    app.key("Escape");
    EXPECT_TRUE(app.waitFor([&] {
        return Probe(app.probePath(), "call window_manager isMinimized").value("ok").toBool();
    })) << app.output().toStdString();
    EXPECT_TRUE(app.running());
}

// The theme screen's mode cards as the user sees them in either scene graph: the chosen one framed
// over its tinted face, the others plain surfaces apart from the page; Dark turns the window dark
// and moves the frame to its card.
TEST_F(SettingsUnderX, TheThemeModeCardsShowTheChosenModeInBothBrightnesses) {
    ASSERT_TRUE(LaunchAt(1280, 800));
    AppUnderX& app = *app_;
    ASSERT_TRUE(app.waitFor([&] {
        if (const auto tools = app.find("nav_tools")) app.click(*tools);
        return app.find("toolsView").has_value();
    }));
    ASSERT_TRUE(Open(app, "tile_theme", "themeView")) << app.output().toStdString();
    app.pointAt({4, 790});
    auto framed = [&](const QString& chosen, const QString& other) {
        return [&app, chosen, other](const QImage& shot) {
            return AllOf({app.showsCard(shot, chosen, AppUnderX::Card::framed),
                          app.showsCard(shot, other, AppUnderX::Card::plain)});
        };
    };
    EXPECT_TRUE(app.looks(Shot("theme_light_1280x800"), framed("themeMode_system", "themeMode_light")));

    ASSERT_TRUE(app.tapUntil("themeMode_dark", {}, [&] {
        const auto card = app.find("themeMode_dark");
        const auto face = card ? app.surfaceOf(*card) : std::nullopt;
        return face && face->color.lightness() < 128;
    }));
    app.pointAt({4, 790});
    EXPECT_TRUE(app.looks(Shot("theme_dark_1280x800"), [&](const QImage& shot) {
        const auto card = app.find("themeMode_dark");
        if (!card) return ::testing::AssertionFailure() << "no dark card";
        if (const QColor page = shot.pixelColor(SpotOf(*card, Spot::page)); page.lightness() > 80)
            return ::testing::AssertionFailure()
                   << "the page is " << page.name().toStdString() << ", not dark";
        return framed("themeMode_dark", "themeMode_light")(shot);
    }));
}

// Pages built before a switch of brightness repaint in the new one at once, either way: the
// profiles page and the dashboard (whose page and card colours come from the theme's invokables)
// show the new page colour beside their content, not the one they were built in.
TEST_F(SettingsUnderX, PagesBuiltBeforeABrightnessSwitchShowTheNewPageColour) {
    using app::enums::ThemeMode;
    struct Switch {
        ThemeMode from;
        const char* to;
        bool dark;
    };
    for (const Switch s : {Switch{ThemeMode::light, "dark", true}, Switch{ThemeMode::dark, "light", false}}) {
        SCOPED_TRACE(s.to);
        auto config = TestConfig(tests::support::FreePort());
        config.themeProps = config.themeProps.copyWith({.themeMode = s.from});
        ASSERT_TRUE(LaunchAt(1280, 800, config));
        AppUnderX& app = *app_;
        auto go = [&](const QString& nav, const QString& view) {
            return app.waitFor([&] {
                if (const auto item = app.find(nav)) app.click(*item);
                return app.find(view).has_value();
            });
        };
        // Both pages built in the first brightness.
        ASSERT_TRUE(app.waitForItem("cell:connectionsTable"));
        ASSERT_TRUE(go("nav_profiles", "profilesView"));
        ASSERT_TRUE(go("nav_tools", "toolsView"));
        ASSERT_TRUE(Open(app, "tile_theme", "themeView"));
        const QString card = QStringLiteral("themeMode_") + s.to;
        ASSERT_TRUE(app.tapUntil(card, {}, [&] {
            const auto item = app.find(card);
            const auto face = item ? app.surfaceOf(*item) : std::nullopt;
            return face && (face->color.lightness() < 128) == s.dark;
        }));
        auto shows = [dark = s.dark](const char* what, QPoint at) {
            return [what, at, dark](const QImage& shot) -> ::testing::AssertionResult {
                const QColor c = shot.pixelColor(at);
                if (dark ? c.lightness() <= 80 : c.lightness() >= 170) return ::testing::AssertionSuccess();
                return ::testing::AssertionFailure()
                       << what << " at (" << at.x() << ", " << at.y() << ") is " << c.name().toStdString()
                       << ", not " << (dark ? "dark" : "light");
            };
        };
        ASSERT_TRUE(go("nav_profiles", "profilesView"));
        app.pointAt({4, 790});
        const auto profiles = app.find("profilesView");
        ASSERT_TRUE(profiles);
        // Low on the page's start side: clear of its title, the empty page's message and the
        // add button at the end.
        const QPoint floor(static_cast<int>(profiles->rect.left()) + 24,
                           static_cast<int>(profiles->rect.bottom()) - 24);
        EXPECT_TRUE(app.looks(Shot(QStringLiteral("theme_switch_profiles_") + s.to),
                              shows("the profiles page", floor)));

        ASSERT_TRUE(go("nav_dashboard", "dashboardView"));
        app.pointAt({4, 790});
        const auto cell = app.find("cell:connectionsTable");
        ASSERT_TRUE(cell);
        EXPECT_TRUE(app.looks(Shot(QStringLiteral("theme_switch_dashboard_") + s.to),
                              shows("the dashboard beside a card", SpotOf(*cell, Spot::page))));
        ASSERT_TRUE(app_->running());
        app_.reset();
    }
}

// Activity's Logs tab, with the core's log stream on: a download through the proxy brings the
// core's line for it to the page, and the export through the save dialog writes it out.
TEST_F(SettingsUnderX, TheLogsTabShowsTheCoresLineForADownloadAndExportsIt) {
    tests::support::TempDir web;
    std::ofstream(web.Path() / "page.txt") << "the page\n";
    std::ofstream(web.Path() / "direct.yaml") << "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";
    auto nginx = tests::support::Nginx::Start(web.Path());
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();

    auto config = TestConfig(tests::support::FreePort());
    // The core's lines of each connection come at level info.
    config.appSettingProps = config.appSettingProps.copyWith({.openLogs = true});
    config.patchVarnelConfig = config.patchVarnelConfig.copyWith({.logLevel = app::enums::LogLevel::info});
    ASSERT_TRUE(LaunchAt(1280, 800, config));
    AppUnderX& app = *app_;
    ASSERT_TRUE(app.waitForItem("controlSidebar"));
    StartWithProfile(app, (*nginx)->Url("/direct.yaml"));
    if (HasFatalFailure()) return;

    // Activity, then its Logs tab; a tap the X server lost is made again.
    ASSERT_TRUE(app.waitFor([&] {
        if (const auto nav = app.find("nav_activity")) app.click(*nav);
        return app.find("activityTabs").has_value();
    }));
    ASSERT_TRUE(app.waitFor([&] {
        if (const auto tab = app.find("", "Logs"); tab && !app.find("logsView")) app.click(*tab);
        return app.find("logsView").has_value();
    })) << app.output().toStdString();

    const std::string target = "127.0.0.1:" + std::to_string((*nginx)->Port());
    const auto page = ThroughProxy("http://" + target + "/page.txt");
    EXPECT_EQ(page.out, "the page\n") << page.status;
    // The newest line comes first, and the app's own look-ups that fail here (address checks,
    // service sweeps) keep adding lines: on a loaded machine they can push the download's line
    // below the window, so another download puts a new one on top.
    QElapsedTimer sinceFetch;
    sinceFetch.start();
    ASSERT_TRUE(app.waitFor([&] {
        for (const auto& row : app.findAll("logPayload"))
            if (row.text.contains(QString::fromStdString(target))) return true;
        if (sinceFetch.elapsed() > 3000) {
            ThroughProxy("http://" + target + "/page.txt");
            sinceFetch.restart();
        }
        return false;
    })) << app.output().toStdString();
    EXPECT_TRUE(app.screenshot(Shot("logs_1280x800")));

    // Export: the system's save dialog suggests the dated name, the user picks the folder in
    // front of it; the file holds the ring's lines as they are written out.
    const QString exported =
        home_->path() + "/zelk-varnel_" + QDate::currentDate().toString("yyyy-MM-dd") + ".log";
    app.click(*app.find("exportLogsButton"));
    ASSERT_TRUE(app.answerFileDialog(home_->path() + "/", Shot("logs_save_dialog")))
        << app.output().toStdString();
    ASSERT_TRUE(app.waitForItem("", "Export successful")) << app.output().toStdString();
    EXPECT_TRUE(app.screenshot(Shot("logs_exported_1280x800")));
    const QString text = ReadAll(exported);
    EXPECT_TRUE(text.startsWith("Log(logLevel: LogLevel.")) << text.left(400).toStdString();
    EXPECT_TRUE(text.contains(QString::fromStdString(target))) << text.left(400).toStdString();
    EXPECT_FALSE(text.endsWith('\n'));
}

}  // namespace
}  // namespace tests::ui
