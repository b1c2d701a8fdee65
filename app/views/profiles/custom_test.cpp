// The custom override's models over a container and database of the test's own, with a parsed
// configuration handed in for the core: quick fill, the group and rule editors' checks and
// stores, the nested sheet's leaving, and the staged member edits on a fake clock.

#include <gtest/gtest.h>

#include <QImage>

#include <fstream>

#include "app/common/fake_clock.h"
#include "app/providers/state/overwrite.h"
#include "app/providers/state/system.h"
#include "app/views/profiles/custom.h"
#include "app/views/profiles/test_container.h"
#include "tests/support/nginx.h"

namespace app::views::profiles {
namespace {

namespace p = providers;
using models::Profile;
using models::ProxyGroup;
using models::Rule;
using namespace std::chrono_literals;

// Three groups and ten rules, one proxy.
common::Json Document() {
    // Tests count on these exact sizes: nine suffix rules plus the closing MATCH make ten, so
    // index 9 is "MATCH,DIRECT". Changing the loop bound breaks the quick fill test.
    common::Json rules = common::Json::array();
    for (int i = 0; i < 9; ++i) rules.push_back("DOMAIN-SUFFIX,d" + std::to_string(i) + ".test,Proxy");
    rules.push_back("MATCH,DIRECT");
    // The names "ads", "inner" and "pp" are what the pickers are expected to offer further down,
    // and "ss1" is the proxy that makes a member or target valid.
    return common::Json{{"proxies", {{{"name", "ss1"}, {"type", "Shadowsocks"}}}},
                        {"proxy-groups",
                         {{{"name", "Proxy"}, {"type", "select"}, {"proxies", {"ss1", "DIRECT"}}},
                          {{"name", "Auto"}, {"type", "url-test"}, {"proxies", {"ss1"}}},
                          {{"name", "Last"}, {"type", "fallback"}, {"proxies", {"Auto"}}}}},
                        {"rules", rules},
                        {"rule-providers", {{"ads", common::Json::object()}}},
                        {"sub-rules", {{"inner", common::Json::array()}}},
                        {"proxy-providers", {{"pp", common::Json::object()}}}};
}

// Fixture for one stored profile whose custom groups and rules start out empty. Its helpers read
// the providers that the two subscriptions hold open, so a test sees what has reached the database
// rather than what an editor still holds.
struct CustomOverwriteTest : testing::ContainerTest {
    Profile profile;
    // What the open pages keep loaded.
    p::Subscription names, customRules;
    // The configuration getter goes in before the first listen, so whatever asks for the profile's
    // configuration during the test gets Document().
    void SetUp() override {
        ContainerTest::SetUp();
        p::setGetConfig([](std::int64_t) { return common::Deferred<common::Json>::ready(Document()); });
        profile = put(Profile::normal("A"));
        // The callbacks are empty because only holding the subscription matters; the tests read
        // the values themselves through groups() and rules().
        names = c->listen<models::CustomOverwriteDate>(p::customOverwriteDateProvider(profile.id),
                                                       [](const auto&, const auto&) {});
        customRules = c->listen<p::AsyncValue<models::List<Rule>>>(p::profileCustomRulesProvider(profile.id),
                                                                     [](const auto&, const auto&) {});
    }
    // The subscriptions are dropped before the container they came from. The getter is
    // process-wide, so it is cleared last to keep Document() out of the next test.
    void TearDown() override {
        names = {};
        customRules = {};
        c.reset();
        p::setGetConfig({});
    }
    // Editors judge names and members against this state, so a test that checks them waits here
    // first and stops if the state never loads.
    bool loaded() {
        return db.until(*c, [&] { return c->read(p::customOverwriteDateProvider(profile.id)).loaded; });
    }
    // A provider without a value yet reads as an empty list, so a size check inside a wait simply
    // keeps waiting instead of failing on a missing value.
    models::List<ProxyGroup> groups() {
        return c->read(p::proxyGroupsProvider(profile.id)).value.value_or(models::List<ProxyGroup>());
    }
    models::List<Rule> rules() {
        return c->read(p::profileCustomRulesProvider(profile.id)).value.value_or(models::List<Rule>());
    }
    // Copies every message shown so far, oldest first. Comparing the whole list also proves that
    // nothing else was asked; back() looks only at the latest and needs at least one message.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& s : shown) out.push_back(s.text);
        return out;
    }
};

TEST(CustomRules, InvalidOnlyOnceLoadedAndByExactName) {
    // The targets are listed by hand, without a container, so the check is tested as a plain
    // function of a rule and this state.
    const models::RuleTargetsSelectorState names{
        .loaded = true, .ruleTargets = {"DIRECT", "REJECT", "ss1", "Auto"}, .subRules = {"inner"}};
    Rule sub = Rule::parse("SUB-RULE,(DOMAIN,a.test),inner");
    Rule subGone = Rule::parse("SUB-RULE,(DOMAIN,a.test),gone");
    struct Case {
        Rule rule;
        bool loaded;
        bool invalid;
    };
    // The pair with "Gone" shows the loaded flag at work: the same rule passes while the names are
    // unknown and is marked once they are known. "auto" fails against "Auto" because case counts.
    // A SUB-RULE is looked up among the sub-rules, so "inner" passes although it is no rule
    // target.
    for (const Case& k : {Case{Rule::parse("DOMAIN,a,Auto"), true, false}, Case{Rule::parse("DOMAIN,a,auto"), true, true},
                          Case{Rule::parse("DOMAIN,a,Gone"), false, false}, Case{Rule::parse("DOMAIN,a,Gone"), true, true},
                          Case{Rule::parse("MATCH,ss1"), true, false}, Case{sub, true, false}, Case{subGone, true, true}}) {
        auto n = names;
        n.loaded = k.loaded;
        EXPECT_EQ(CustomRuleIsInvalid(k.rule, n), k.invalid) << k.rule.rawValue();
    }
    // A proxy is labelled with its type. "DIRECT" gets its label only in exact upper case, and a
    // name found nowhere gets an empty one.
    const models::StrMap types{{"ss1", "Shadowsocks"}};
    EXPECT_EQ(MemberLabel("ss1", types), "Shadowsocks");
    EXPECT_EQ(MemberLabel("DIRECT", types), "direct");
    EXPECT_EQ(MemberLabel("direct", types), "");
    EXPECT_EQ(MemberLabel("Mine", types), "");
}

TEST_F(CustomOverwriteTest, QuickFillCopiesTheDocumentsGroupsAndRulesWithFreshIds) {
    CustomOverwriteModel m(*c);
    // Before a profile is set the count is -1, which keeps "not known yet" apart from a loaded but
    // empty table, where it is 0.
    EXPECT_EQ(m.groupCount(), -1);
    EXPECT_FALSE(m.showQuickFill());
    m.setProfileId(QString::number(profile.id));
    // The counts come from the database and the parse from a worker, in either order: quick fill
    // shows once both have.
    ASSERT_TRUE(db.until(*c, [&] { return m.groupCount() == 0 && m.ruleCount() == 0 && m.showQuickFill(); }));
    EXPECT_EQ(m.groupCount(), 0);
    EXPECT_EQ(m.ruleCount(), 0);
    // Copied before the fill so that the ids from the parse can be compared with the stored ones
    // afterwards.
    const auto parsed = *c->read(p::varnelConfigProvider(profile.id)).value;
    m.quickFill();
    // A finished run alone is not enough: the counts follow from the database, so the wait asks
    // for both.
    ASSERT_TRUE(db.until(*c, [&] { return m.lastRun().done() && m.groupCount() == 3 && m.ruleCount() == 10; }));
    // The question comes even though both counts were 0, and it is the only message of the whole
    // run.
    EXPECT_EQ(texts(), std::vector<std::string>{"Confirming will overwrite existing data"});
    EXPECT_FALSE(m.showQuickFill());
    ASSERT_TRUE(db.until(*c, [&] { return rules().size() == 10 && groups().size() == 3; }));
    EXPECT_EQ(groups()[0].name, "Proxy");
    EXPECT_EQ(rules()[9].rawValue(), "MATCH,DIRECT");
    // Stored rows must not reuse the ids of the parse; names and order carry over, ids do not.
    for (std::size_t i = 0; i < 10; ++i) EXPECT_NE(rules()[i].id, parsed.rules[i].id);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NE(groups()[i].id, parsed.proxyGroups[i].id);
}

TEST_F(CustomOverwriteTest, AGroupIsSavedOnlyWithAFreeNameAndARenameCarriesTheRuleTargets) {
    ASSERT_TRUE(loaded());
    // No group passed in means a new one, which starts as a selector and counts as unchanged until
    // a field is set.
    ProxyGroupEditor e(*c, profile.id, std::nullopt);
    EXPECT_TRUE(e.isNew());
    EXPECT_EQ(e.typeName(), "Selector");
    EXPECT_FALSE(e.changedSinceOpen());
    // An empty name is refused.
    e.save();
    EXPECT_EQ(texts().back(), "Proxy group name cannot be empty");
    e.setField("name", "Auto");
    // The type is set by its display name and read back in the configuration's spelling, "URLTest"
    // becoming "url-test".
    e.setField("type", "URLTest");
    e.setField("proxies", QStringList{"DIRECT", "ss1"});
    e.setField("interval", "300");
    e.setField("url", "");
    EXPECT_TRUE(e.proxiesValid());
    EXPECT_EQ(e.group()["type"], "url-test");
    EXPECT_EQ(e.group()["interval"].toInt(), 300);
    // The number unsets when emptied; a text stays as an empty text.
    e.setField("interval", "");
    EXPECT_FALSE(e.group().contains("interval"));
    EXPECT_EQ(e.group()["url"], "");
    // A flag unset becomes true.
    e.toggle("lazy");
    EXPECT_EQ(e.group()["lazy"], true);
    int closed = 0;
    QObject::connect(&e, &ProxyGroupEditor::closeRequested, [&] { ++closed; });
    e.save();
    // The write finishes later than save() returns, so the row is awaited before its id, order key
    // and type are looked at.
    ASSERT_TRUE(db.until(*c, [&] { return groups().size() == 1; }));
    EXPECT_EQ(closed, 1);
    // A positive id shows that the row was given its own on storing; "a0" is the order key of the
    // first entry in an empty list.
    EXPECT_GT(groups()[0].id, 0);
    EXPECT_EQ(groups()[0].order, "a0");
    EXPECT_EQ(std::string(groups()[0].type.value()), "url-test");
    // Another new "Auto" is refused, and a missing member is marked.
    ProxyGroupEditor again(*c, profile.id, std::nullopt);
    again.setField("name", "Auto");
    again.setField("proxies", QStringList{"X"});
    EXPECT_FALSE(again.proxiesValid());
    again.save();
    EXPECT_EQ(texts().back(), "Duplicate proxy group name");
    // A second group renamed onto "Auto" is refused too.
    ProxyGroupEditor other(*c, profile.id, std::nullopt);
    other.setField("name", "Other");
    other.save();
    ASSERT_TRUE(db.until(*c, [&] { return groups().size() == 2; }));
    // Opening a stored group takes the editing path, where the name check must hold too. The
    // refusal leaves "Auto" and "Other" in place, which the steps below rely on.
    ProxyGroupEditor rename(*c, profile.id, groups()[1]);
    rename.setField("name", "Auto");
    rename.save();
    EXPECT_EQ(texts().back(), "Duplicate proxy group name");
    // A rule targeting "Auto" follows its rename.
    CustomRuleEditor rule(*c, profile.id, std::nullopt);
    rule.setField("content", "a.test");
    rule.setField("target", "Auto");
    rule.save();
    ASSERT_TRUE(db.until(*c, [&] { return rules().size() == 1; }));
    ProxyGroupEditor renaming(*c, profile.id, groups()[0]);
    renaming.setField("name", "Fast");
    renaming.save();
    // Only the group was saved here. The rule's target changes from "Auto" to "Fast" as part of
    // that save, so no rule is left pointing at a vanished name.
    ASSERT_TRUE(db.until(*c, [&] { return rules().size() == 1 && rules()[0].ruleTarget == "Fast"; }));
    // Delete goes by the name stored at opening, whatever the field holds now.
    ProxyGroupEditor deleting(*c, profile.id, groups()[1]);
    // "Typed" is never saved. If remove() went by the field, no stored group would match and the
    // wait for one remaining group would fail.
    deleting.setField("name", "Typed");
    deleting.remove();
    ASSERT_TRUE(db.until(*c, [&] { return groups().size() == 1; }));
    EXPECT_EQ(groups()[0].name, "Fast");
}

TEST_F(CustomOverwriteTest, ARuleIsCheckedByWhatItsTypeNeedsAndTheFirstGetsKeyA0) {
    ASSERT_TRUE(loaded());
    struct Case {
        const char* action;
        std::vector<std::pair<const char*, const char*>> fields;
        const char* message;
    };
    // The rows differ in what each type requires: a DOMAIN with content but a blank target fails
    // on the target, while one with empty content fails on the content.
    const Case cases[] = {
        {"RULE_SET", {{"target", "DIRECT"}}, "Proxy providers cannot be empty"},
        {"SUB_RULE", {{"content", "(DOMAIN,a)"}}, "Sub-rule cannot be empty"},
        {"DOMAIN", {{"content", "a.test"}, {"target", ""}}, "Split strategy cannot be empty"},
        {"DOMAIN", {{"content", ""}}, "Content cannot be empty"},
    };
    for (const Case& k : cases) {
        // A fresh editor per case keeps fields of one row from leaking into the next. None of the
        // four may be stored, since the wait for one rule and its key "a0" below assume an empty
        // table.
        CustomRuleEditor e(*c, profile.id, std::nullopt);
        e.setField("action", k.action);
        for (const auto& [key, value] : k.fields) e.setField(key, value);
        e.save();
        EXPECT_EQ(texts().back(), k.message) << k.action;
    }
    // MATCH needs only a target; blanks count as content.
    CustomRuleEditor match(*c, profile.id, std::nullopt);
    match.setField("action", "MATCH");
    // The lower-case spelling is accepted on saving; the list further down then shows how it is
    // treated.
    match.setField("target", "direct");
    match.save();
    ASSERT_TRUE(db.until(*c, [&] { return rules().size() == 1; }));
    EXPECT_EQ(rules()[0].order, "a0");
    CustomRuleEditor blanks(*c, profile.id, std::nullopt);
    // Two spaces pass because only an empty text is refused. The target is not touched either, so
    // a new rule must start with a usable one.
    blanks.setField("content", "  ");
    blanks.save();
    ASSERT_TRUE(db.until(*c, [&] { return rules().size() == 2; }));
    // A new rule goes in front: this one was saved second but reads at index 0, which moves the
    // MATCH rule to index 1, the row checked in the list below.
    EXPECT_EQ(rules()[0].content, "  ");
    // In the list a lower-case "direct" is green and not marked.
    CustomRulesModel list(*c);
    list.setProfileId(QString::number(profile.id));
    ASSERT_TRUE(db.until(*c, [&] { return list.rules().size() == 2; }));
    EXPECT_EQ(list.rules()[1].toMap()["tone"], "direct");
    EXPECT_FALSE(list.rules()[1].toMap()["invalid"].toBool());
    // The pickers offer the document's names.
    CustomRuleEditor picker(*c, profile.id, std::nullopt);
    // The number is exact, so a rule type added to or dropped from the picker fails here.
    EXPECT_EQ(picker.typeSections()[0].toMap()["items"].toList().size(), 37);
    EXPECT_EQ(picker.subRuleSections()[0].toMap()["items"].toList()[0].toMap()["value"], "inner");
    EXPECT_EQ(picker.ruleSetSections()[0].toMap()["items"].toList()[0].toMap()["value"], "ads");
    picker.setField("target", "Nothing");
    EXPECT_FALSE(picker.targetValid());
    picker.setField("target", "ss1");
    EXPECT_TRUE(picker.targetValid());
}

TEST_F(CustomOverwriteTest, LeavingTheSheetAsksOnlyWithChangesAndAPageAboveTheRootAsksFirst) {
    ASSERT_TRUE(loaded());
    int closed = 0;
    CustomRuleEditor e(*c, profile.id, std::nullopt);
    QObject::connect(&e, &CustomRuleEditor::closeRequested, [&] { ++closed; });
    // Nothing was changed, so the sheet closes at once and no message appears.
    e.exit();
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(shown.empty());
    // A change: asked, then saved (the test dialogs confirm) and closed.
    e.setField("content", "x.test");
    e.exit();
    // The save runs after exit() returns. Waiting for the run and the stored row makes sure the
    // close signal has had its chance before it is counted.
    ASSERT_TRUE(db.until(*c, [&] { return e.lastRun().done() && rules().size() == 1; }));
    EXPECT_EQ(texts(), std::vector<std::string>{"Data changes detected. Save them?"});
    EXPECT_EQ(closed, 2);
    // A refused save keeps the sheet.
    CustomRuleEditor empty(*c, profile.id, std::nullopt);
    QObject::connect(&empty, &CustomRuleEditor::closeRequested, [&] { ++closed; });
    empty.setField("action", "RULE_SET");
    // This way out asks twice: first about leaving the window, then about the changes. Both are
    // confirmed, and then the save is refused because a RULE_SET without a provider is incomplete.
    empty.tapOutside(true);
    // No row can be awaited here because nothing is stored, so the end of the run is the only sign
    // that all questions are through.
    ASSERT_TRUE(db.until(*c, [&] { return empty.lastRun().done(); }));
    // The first entry still comes from the editor above, since messages pile up over the whole
    // test.
    EXPECT_EQ(texts(), (std::vector<std::string>{"Data changes detected. Save them?",
                                                 "Are you sure you want to exit the current window?",
                                                 "Data changes detected. Save them?", "Proxy providers cannot be empty"}));
    EXPECT_EQ(closed, 2);
}

TEST_F(CustomOverwriteTest, ListsMarkWhatNamesNothingUntilTheNameExists) {
    ASSERT_TRUE(loaded());
    // Both lists exist before anything is saved, so the test also shows that they follow later
    // changes without being reopened.
    ProxyGroupsListModel groupsList(*c);
    CustomRulesModel rulesList(*c);
    groupsList.setProfileId(QString::number(profile.id));
    rulesList.setProfileId(QString::number(profile.id));
    ProxyGroupEditor g(*c, profile.id, std::nullopt);
    g.setField("name", "Auto");
    g.setField("proxies", QStringList{"DIRECT", "X"});
    g.save();
    CustomRuleEditor r(*c, profile.id, std::nullopt);
    r.setField("content", "a.test");
    r.setField("target", "X");
    r.save();
    // A row that is not there counts as not invalid. The wait for the valid state therefore also
    // asks for two group rows, or an empty list would satisfy it.
    auto invalid = [](const QVariantList& rows, int i) { return rows.size() > i && rows[i].toMap()["invalid"].toBool(); };
    ASSERT_TRUE(db.until(*c, [&] { return invalid(groupsList.groups(), 0) && invalid(rulesList.rules(), 0); }));
    EXPECT_EQ(rulesList.rules()[0].toMap()["tip"], "X is an invalid policy");
    // A custom group named X makes both valid; deleting it marks the rule again.
    ProxyGroupEditor x(*c, profile.id, std::nullopt);
    x.setField("name", "X");
    x.save();
    ASSERT_TRUE(db.until(*c, [&] {
        return groupsList.groups().size() == 2 && !invalid(groupsList.groups(), 0) && !invalid(rulesList.rules(), 0);
    }));
    // Groups are appended, unlike rules, so index 1 is "X", the second one saved.
    ProxyGroupEditor deleting(*c, profile.id, groups()[1]);
    deleting.remove();
    ASSERT_TRUE(db.until(*c, [&] { return groupsList.groups().size() == 1 && invalid(rulesList.rules(), 0); }));
}

TEST(MemberNames, StagedRemovalsAndAdditionsReachTheGroupOnceAfterTheirDelay) {
    common::TestApp();
    state::resetGlobalState();
    std::vector<state::TestDialogs::Shown> shown;
    state::setDialogs(std::make_unique<state::TestDialogs>(shown, true));
    p::setGetConfig([](std::int64_t) { return common::Deferred<common::Json>::ready(Document()); });
    p::testing::TestDatabase db;
    common::FakeClock clock;
    // This test builds its container by hand, with the application state and settings as
    // overrides, because it has to pass in the fake clock.
    auto overrides = p::buildAppStateOverrides(models::AppState{});
    for (auto& o : p::buildConfigOverrides(models::Config::defaults())) overrides.push_back(std::move(o));
    // With the fake clock, staged edits fall due only when the test advances it, so the delays can
    // be checked to the millisecond.
    p::Container c(std::move(overrides), &clock);
    const auto profile = Profile::normal("A");
    c.notifier<p::Profiles>(p::profilesProvider)->put(profile);
    auto keep = c.listen<models::CustomOverwriteDate>(p::customOverwriteDateProvider(profile.id),
                                                      [](const auto&, const auto&) {});
    ASSERT_TRUE(db.until(c, [&] { return c.read(p::customOverwriteDateProvider(profile.id)).loaded; }));
    ProxyGroup g;
    g.id = -1;
    g.name = "Auto";
    g.proxies = models::StrList{"a", "b", "c", "DIRECT"};
    {
        // The block ends the editor and the member models before the container they work on.
        ProxyGroupEditor editor(c, profile.id, g);
        int updates = 0;
        QObject::connect(&editor, &ProxyGroupEditor::recordChanged, [&] { ++updates; });
        MemberNamesModel names;
        names.setEditor(&editor);
        // Removals fall at 0, 100 and 200 ms and the loop ends at 300 ms. Each one restarts the
        // wait, so nothing has reached the group yet.
        for (const char* n : {"a", "b", "c"}) {
            names.remove(n);
            clock.advance(100ms);
        }
        EXPECT_EQ(updates, 0);
        // A staged removal keeps its row and only flags it until the group is updated.
        EXPECT_TRUE(names.rows()[0].toMap()["dismissed"].toBool());
        // Unknown names are marked; DIRECT is labelled.
        EXPECT_FALSE(names.rows()[0].toMap()["valid"].toBool());
        EXPECT_EQ(names.rows()[0].toMap()["tip"], "a is an invalid proxy");
        EXPECT_EQ(names.rows()[3].toMap()["label"], "direct");
        // The clock moves to 649 ms and then 650 ms, which is 450 ms after the last removal at 200
        // ms. All three names leave in a single update.
        clock.advance(349ms);
        EXPECT_EQ(updates, 0);
        clock.advance(1ms);
        EXPECT_EQ(updates, 1);
        EXPECT_EQ(*editor.edited().proxies, models::StrList{"DIRECT"});
        // The offer leaves out the members (the document's own groups are no targets here).
        QStringList offered;
        // The offer is split into sections, so their items are flattened first. "DIRECT" is
        // missing from the result because it is still a member.
        for (const auto& s : names.offer())
            for (const auto& i : s.toMap()["items"].toList()) offered.push_back(i.toMap()["value"].toString());
        EXPECT_EQ(offered, QStringList({"REJECT", "ss1"}));
        // Additions of one section: one update 350 ms after the last tap.
        names.add("REJECT", "targets");
        clock.advance(100ms);
        names.add("ss1", "proxies");
        // The second tap on the same name must not add it twice; the result below holds "ss1"
        // once.
        names.add("ss1", "proxies");
        clock.advance(349ms);
        EXPECT_EQ(updates, 2);
        clock.advance(1ms);
        EXPECT_EQ(updates, 3);
        EXPECT_EQ(*editor.edited().proxies, (models::StrList{"DIRECT", "REJECT", "ss1"}));
        // The include-all switch: an unset flag becomes true; a removal pending on exit applies then.
        names.toggleIncludeAll();
        EXPECT_TRUE(*editor.edited().includeAllProxies);
        names.remove("REJECT");
        // The clock is not advanced after the removal, so only exit() itself can have applied it.
        editor.exit();
        EXPECT_EQ(*editor.edited().proxies, (models::StrList{"DIRECT", "ss1"}));
        // Providers: only the document's, not those in use.
        MemberNamesModel providers;
        // The same model serves the providers once its kind is "use". The document has one
        // provider and the group uses none, hence a single section.
        providers.setKind("use");
        providers.setEditor(&editor);
        ASSERT_EQ(providers.offer().size(), 1);
        EXPECT_EQ(providers.offer()[0].toMap()["title"], "Proxy providers");
    }
    // Cleared by hand because no fixture does it here; the getter would otherwise stay for later
    // tests.
    p::setGetConfig({});
}

TEST(IconEdit, RecordsFollowTheTextOnce600msAfterTheLastKey) {
    common::TestApp();
    p::testing::TestDatabase db;
    common::FakeClock clock;
    p::Container c({}, &clock);
    for (const char* url : {"https://a.test/one.png", "https://b.test/two.svg", "data:image/png;base64,AAAA"}) {
        bool stored = false;
        // The callback writes to a local of this loop pass, so the wait below must end before the
        // pass does.
        p::appDatabase().iconRecordsDao().put(url).then([&] { stored = true; }, [](std::exception_ptr) {});
        ASSERT_TRUE(db.until(c, [&] { return stored; }));
    }
    IconEditModel m(c);
    int refreshed = 0;
    QObject::connect(&m, &IconEditModel::recordsChanged, [&] { ++refreshed; });
    // Opening lists every record at once; an empty text is no web address.
    m.start("");
    ASSERT_TRUE(db.until(c, [&] { return m.records().size() == 3; }));
    EXPECT_TRUE(m.records().contains("data:image/png;base64,AAAA"));
    EXPECT_FALSE(m.webAddress());
    // Three keys: one query, 600 ms after the last.
    refreshed = 0;
    // The keys fall at 0, 100 and 200 ms and the loop ends at 300 ms. Adding 499 ms gives 799 ms,
    // still quiet; 800 ms is 600 ms after the last key.
    for (const char* t : {"t", "te", "two"}) {
        m.setText(t);
        clock.advance(100ms);
    }
    EXPECT_EQ(refreshed, 0);
    clock.advance(499ms);
    EXPECT_EQ(refreshed, 0);
    clock.advance(1ms);
    // The clock only starts the query; its answer comes through the database and has to be
    // awaited.
    ASSERT_TRUE(db.until(c, [&] { return m.records().size() == 1; }));
    EXPECT_EQ(m.records()[0], "https://b.test/two.svg");
    struct Case {
        const char* text;
        bool web;
    };
    for (const Case& k : {Case{"https://a.test/i.png", true}, Case{"ftp://a.test/i.png", true},
                          Case{"file:///i.png", false}, Case{"a.test/i.png", false}, Case{"https://", false}}) {
        // The clock stands still here, so the address check follows the text at once, without the
        // delay of the query.
        m.setText(k.text);
        EXPECT_EQ(m.webAddress(), k.web) << k.text;
    }
}

TEST(IconEdit, APreviewIsTakenOnlyWithinItsBytesAndPixels) {
    common::TestApp();
    p::testing::TestDatabase db;
    tests::support::TempDir web;
    QImage(32, 32, QImage::Format_ARGB32).save(QString::fromStdString((web.Path() / "small.png").string()));
    // Few bytes, too many pixels: refused from its header.
    QImage wide(5000, 5000, QImage::Format_Mono);
    wide.fill(0);
    wide.save(QString::fromStdString((web.Path() / "wide.png").string()));
    // 3 << 20 is 3,145,728 bytes. The temporary stream closes at the end of the statement, so the
    // file is complete before the server starts.
    std::ofstream(web.Path() / "big.png", std::ios::binary) << std::string(3 << 20, 'x');
    std::ofstream(web.Path() / "text.png") << "not a picture";
    auto nginx = tests::support::Nginx::Start(web.Path());
    // A machine where the server cannot start skips the test instead of failing it.
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();
    p::Container c;
    IconEditModel m(c);
    struct Case {
        std::string path;
        bool shown;
    };
    // One model runs through all cases, and the good picture comes first: every later case also
    // proves that start() drops the earlier preview.
    for (const Case& k : {Case{"/small.png", true}, Case{"/wide.png", false}, Case{"/big.png", false},
                          Case{"/text.png", false}, Case{"/missing.png", false}}) {
        m.start(QString::fromStdString((*nginx)->Url(k.path)));
        ASSERT_TRUE(db.until(c, [&] { return !m.previewLoading(); })) << k.path;
        EXPECT_EQ(!m.previewFile().isEmpty(), k.shown) << k.path;
    }
    // Not a web address: nothing is fetched.
    m.start("data:image/png;base64,AAAA");
    EXPECT_FALSE(m.previewLoading());
    EXPECT_TRUE(m.previewFile().isEmpty());
}

}  // namespace
}  // namespace app::views::profiles
