// The override screens as a user meets them: the real runner, app and core under Xvfb, a profile
// added from a local web server; a rule added in the standard override leads the document the core
// gets once the page closes, and the custom override's quick fill copies the document's groups and
// rules into its lists, whose nested sheet opens on a new group.

#include <QDir>
#include <QFile>

#include <fstream>

#include "tests/support/nginx.h"
#include "tests/ui/harness.h"

namespace tests::ui {
namespace {

using namespace std::chrono_literals;

// Takes one running app through the standard, custom and script override modes in a single test.
// The test writes a small profile, serves it with nginx, lets LaunchAt fill `home_` and `app_`,
// and then works through the interface. Results are checked in two places: the visible items,
// through Shows, and the config.yaml in the app's home, through Document. The steps form a chain
// in which each starts on the page or sheet the one before left open, so their order matters and a
// failed step ends the test with ASSERT.
class OverrideUnderX : public UnderX {
  protected:
    // Gives an empty string when the file can't be opened, so a caller that polls simply finds no
    // "rules:" and tries again.
    static QString Document(const AppHome& home) {
        QFile f(home.appHome() + "/config.yaml");
        return f.open(QFile::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // The tap may be repeated, so `done` has to describe the state the tap leads to; otherwise a
    // second tap could land on the next screen.
    static bool Tap(AppUnderX& app, const QString& name, const QString& text, const std::function<bool()>& done) {
        return app.tapUntil(name, text, done);
    }
    // Looks once and doesn't wait, which suits it to conditions that waitFor, tapUntil or choose
    // repeat. An empty `name` is used to look for an item by its text alone.
    static bool Shows(AppUnderX& app, const QString& name, const QString& text = {}) {
        return app.find(name, text).has_value();
    }
};

TEST_F(OverrideUnderX, AnAddedRuleLeadsTheDocumentAndQuickFillFillsTheCustomLists) {
    tests::support::TempDir web;
    std::ofstream doc(web.Path() / "g.yaml");
    doc << "proxies: []\nproxy-groups:\n"
        << "  - {name: G, type: select, proxies: [DIRECT]}\n"
        << "  - {name: Fast, type: select, proxies: [DIRECT]}\n"
        << "  - {name: Last, type: fallback, proxies: [G]}\n"
        << "rules:\n";
    // Nine suffix rules, d0 to d8, and the MATCH after them make ten; with the three groups above
    // these are the counts the quick fill is checked against. d0 also marks where the profile's
    // own rules begin.
    for (int i = 0; i < 9; ++i) doc << "  - DOMAIN-SUFFIX,d" << i << ".test,G\n";
    doc << "  - MATCH,G\n";
    // Flushes the file before nginx can serve it; the two temporary streams below close at the end
    // of their statements.
    doc.close();
    std::ofstream(web.Path() / "page.txt") << "page\n";
    std::ofstream(web.Path() / "icon.svg") << "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24'>"
                                           << "<circle cx='12' cy='12' r='10' fill='#3a7'/></svg>\n";
    auto nginx = tests::support::Nginx::Start(web.Path());
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();

    ASSERT_TRUE(LaunchAt(1280, 800));
    AppUnderX& app = *app_;
    StartWithProfile(app, (*nginx)->Url("/g.yaml"));
    if (HasFatalFailure()) return;
    // Shows that traffic passes through the proxy before any override is made: MATCH sends the
    // request to G, whose one member is DIRECT.
    ASSERT_TRUE(app.waitFor([&] { return ThroughProxy((*nginx)->Url("/page.txt")).out == "page\n"; }))
        << app.output().toStdString();

    ASSERT_TRUE(app.waitFor([&] {
        if (const auto nav = app.find("nav_profiles")) app.click(*nav);
        return Shows(app, "profileLabel");
    }));
    ASSERT_TRUE(app.choose("moreButton", {"More", "Override"}, [&] { return Shows(app, "overwriteView"); }))
        << app.output().toStdString();
    ASSERT_TRUE(app.waitForItem("matchTargetValue", "Follow profile"));
    EXPECT_TRUE(app.screenshot(Shot("override_standard_1280x800")));

    // The rule dialog: DOMAIN-SUFFIX,blocked.test,REJECT.
    ASSERT_TRUE(Tap(app, "addButton", {}, [&] { return Shows(app, "typeButton"); }));
    // Each attempt types the whole text again. Ctrl+A selects what an earlier attempt left, so a
    // retry replaces a partial "blocked.te" instead of adding to it.
    ASSERT_TRUE(app.waitFor([&] {
        if (const auto field = app.find("field")) app.click(*field);
        app.key("ctrl+a");
        app.type("blocked.test");
        return Shows(app, "field", "blocked.test");
    }));
    ASSERT_TRUE(Tap(app, "typeButton", {}, [&] { return Shows(app, "", "DOMAIN-SUFFIX"); }));
    // Waits for the button itself to carry the text, since the open menu's entry already shows the
    // same words.
    ASSERT_TRUE(Tap(app, "", "DOMAIN-SUFFIX", [&] { return Shows(app, "typeButton", "DOMAIN-SUFFIX"); }));
    ASSERT_TRUE(Tap(app, "targetText", {}, [&] { return Shows(app, "", "REJECT"); }));
    ASSERT_TRUE(Tap(app, "", "REJECT", [&] { return Shows(app, "targetText", "REJECT"); }));
    EXPECT_TRUE(app.screenshot(Shot("override_rule_dialog_1280x800")));
    // The list is expected to name the type with an underscore, while the button and the document
    // spell it with a hyphen.
    ASSERT_TRUE(Tap(app, "confirm", {}, [&] { return Shows(app, "ruleName", "DOMAIN_SUFFIX"); }))
        << app.output().toStdString();
    EXPECT_TRUE(app.waitForItem("ruleTarget", "REJECT"));
    EXPECT_TRUE(app.screenshot(Shot("override_rule_1280x800")));

    // Leaving applies: the rule leads the document and the core refuses the host.
    ASSERT_TRUE(Tap(app, "overwriteClose", {}, [&] { return !Shows(app, "overwriteView"); }));
    // Both searches start at "rules:", so text earlier in the document can't match. If d0 is
    // absent its index is -1, the comparison is false and the wait goes on.
    ASSERT_TRUE(app.waitFor([&] {
        const QString text = Document(*home_);
        const auto rules = text.indexOf("rules:");
        return rules >= 0 && text.indexOf("DOMAIN-SUFFIX,blocked.test,REJECT", rules) >= 0 &&
               text.indexOf("DOMAIN-SUFFIX,blocked.test,REJECT", rules) < text.indexOf("DOMAIN-SUFFIX,d0.test", rules);
    })) << Document(*home_).toStdString();
    EXPECT_NE(ThroughProxy("http://blocked.test/").out, "page\n");

    // Custom: the document's groups and rules are offered, then copied.
    ASSERT_TRUE(app.choose("moreButton", {"More", "Override"}, [&] { return Shows(app, "overwriteView"); }));
    ASSERT_TRUE(Tap(app, "kind_custom", {}, [&] { return Shows(app, "quickFillBanner"); }))
        << app.output().toStdString();
    EXPECT_TRUE(app.screenshot(Shot("override_custom_1280x800")));
    ASSERT_TRUE(Tap(app, "quickFillButton", {}, [&] { return Shows(app, "", "Confirming will overwrite existing data"); }));
    // Both counts share one object name and are told apart by text. Ten is the served profile's
    // own rules; with the rule added in the standard mode it would be 11.
    ASSERT_TRUE(Tap(app, "confirm", {}, [&] { return Shows(app, "countText", "10"); })) << app.output().toStdString();
    ASSERT_TRUE(app.waitForItem("countText", "3"));
    ASSERT_TRUE(app.waitFor([&] { return !Shows(app, "quickFillBanner"); }));

    // The groups list and a new group's sheet, wide and narrow.
    ASSERT_TRUE(Tap(app, "proxyGroupEntry", {}, [&] { return Shows(app, "group_Fast"); }));
    EXPECT_TRUE(app.screenshot(Shot("override_groups_1280x800")));
    ASSERT_TRUE(Tap(app, "addButton", {}, [&] { return Shows(app, "nameRow"); }));
    EXPECT_TRUE(app.waitForItem("", "Add proxy group"));
    EXPECT_TRUE(app.screenshot(Shot("override_group_sheet_1280x800")));
    // The icon page previews a web address typed into it; back hands the text to the group.
    ASSERT_TRUE(Tap(app, "iconRow", {}, [&] { return Shows(app, "iconEditView"); }));
    const QString icon = QString::fromStdString((*nginx)->Url("/icon.svg"));
    ASSERT_TRUE(app.waitFor([&] {
        if (const auto field = app.find("field")) app.click(*field);
        app.key("ctrl+a");
        app.type(icon);
        return Shows(app, "field", icon);
    }));
    ASSERT_TRUE(app.waitForItem("iconPreview")) << app.output().toStdString();
    EXPECT_TRUE(app.screenshot(Shot("override_icon_1280x800")));
    // Back returns to the group's sheet beneath, where the address must now appear; the close
    // button used further down leaves the sheet altogether.
    ASSERT_TRUE(Tap(app, "nestedSheetBack", {}, [&] { return Shows(app, "nameRow"); }));
    ASSERT_TRUE(app.waitForItem("", icon));
    // Resizes with the sheet still open, so it has to survive the change of layout; all later
    // steps run at this width.
    ASSERT_TRUE(app.resize(480, 800));
    ASSERT_TRUE(app.waitForItem("nameRow"));
    EXPECT_TRUE(app.screenshot(Shot("override_group_sheet_480x800")));
    ASSERT_TRUE(Tap(app, "nestedSheetClose", {}, [&] { return !Shows(app, "nameRow"); }));
    EXPECT_TRUE(app.screenshot(Shot("override_groups_480x800")));
    ASSERT_TRUE(Tap(app, "listClose", {}, [&] { return !Shows(app, "customProxyGroupsView"); }));
    EXPECT_TRUE(app.screenshot(Shot("override_custom_480x800")));
    ASSERT_TRUE(Tap(app, "ruleEntry", {}, [&] { return Shows(app, "customRule_0"); }));
    EXPECT_TRUE(app.screenshot(Shot("override_rules_480x800")));

    // The script override leads to the scripts screen.
    ASSERT_TRUE(Tap(app, "listClose", {}, [&] { return !Shows(app, "customRulesView"); }));
    ASSERT_TRUE(Tap(app, "kind_script", {}, [&] { return Shows(app, "goToConfigureScript"); }));
    EXPECT_TRUE(app.screenshot(Shot("override_script_480x800")));
    ASSERT_TRUE(Tap(app, "goToConfigureScript", {}, [&] { return Shows(app, "scriptsView"); }))
        << app.output().toStdString();
}

}  // namespace
}  // namespace tests::ui
