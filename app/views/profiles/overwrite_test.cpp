// The standard override's model over a container and database of the test's own: the added
// rules through the rule dialog's form, the match target against a parsed configuration handed in
// for the core, and a global rule switched off for one profile alone.

#include <gtest/gtest.h>

#include "app/features/overwrite/rule.h"
#include "app/providers/state/system.h"
#include "app/views/profiles/overwrite.h"
#include "app/views/profiles/test_container.h"

namespace app::views::profiles {
namespace {

namespace p = providers;
namespace ov = features::overwrite;
using models::Profile;

// Drives a StandardOverwriteModel through the calls a page makes and reads the outcome back from
// the rows it offers. The fixture puts a fixed document in place of the global configuration
// getter, so no core runs. Writes come back through the database later, so the tests write, poll
// with db.until and only then compare.
struct StandardOverwriteTest : testing::ContainerTest {
    void SetUp() override {
        ContainerTest::SetUp();
        // The core's parse of every profile: one proxy and one group.
        p::setGetConfig([](std::int64_t) {
            return common::Deferred<common::Json>::ready(common::Json::parse(R"({
                "proxies": [{"name": "ss1", "type": "Shadowsocks"}],
                "proxy-groups": [{"name": "Proxy", "type": "select", "proxies": ["ss1", "DIRECT"]}],
                "rules": ["MATCH,Proxy"]})"));
        });
    }
    void TearDown() override {
        // The container goes first, so nothing in it can still ask for a configuration once the
        // getter is empty.
        c.reset();
        p::setGetConfig({});
    }
    // Confirms a form of the model for `id` ("" new) with this content and target.
    void confirm(StandardOverwriteModel& m, const QString& id, const QString& content, const QString& target) {
        // The form handed out by ruleForm is deleted here by its caller, after putFrom has read
        // it.
        QObject* form = m.ruleForm(id);
        auto* f = qobject_cast<ov::RuleForm*>(form);
        ASSERT_TRUE(f);
        f->setContent(content);
        f->selectTarget(target);
        // putFrom gets only a form whose submit() accepted the content and target. ASSERT_TRUE
        // returns from the function it stands in, which is why this helper has to be void.
        ASSERT_TRUE(f->submit());
        m.putFrom(f);
        delete form;
    }
    // A key that a row lacks gives "" in the list rather than an error.
    QStringList column(const QVariantList& rows, const char* key) {
        QStringList out;
        for (const auto& r : rows) out.push_back(r.toMap().value(key).toString());
        return out;
    }
};

TEST_F(StandardOverwriteTest, RulesFromTheDialogNewFirstEditedInPlaceAndDeletedBySelection) {
    const auto profile = put(Profile::normal("A"));
    StandardOverwriteModel m(*c);
    m.setProfileId(QString::number(profile.id));
    confirm(m, "", "a.test", "DIRECT");
    confirm(m, "", "b.test", "Proxy");
    ASSERT_TRUE(db.until(*c, [&] { return m.rules().size() == 2; }));
    // Each new rule is put in front: a.test was confirmed first and b.test second, so the list
    // reads b.test, a.test.
    EXPECT_EQ(column(m.rules(), "payload"), QStringList({"b.test", "a.test"}));
    // In the added-rules list any target but DIRECT, REJECT and MATCH is marked.
    EXPECT_EQ(column(m.rules(), "tone"), QStringList({"invalid", "direct"}));
    EXPECT_EQ(m.rules()[0].toMap()["tip"], "Proxy is an invalid policy");
    // Editing the second keeps its place.
    const QString second = m.rules()[1].toMap()["id"].toString();
    confirm(m, second, "c.test", "MATCH");
    ASSERT_TRUE(db.until(*c, [&] { return m.rules()[1].toMap()["payload"] == "c.test"; }));
    // The dialog's choice MATCH is kept under another name, so the row reads MATCH-TARGET.
    EXPECT_EQ(m.rules()[1].toMap()["target"], "MATCH-TARGET");
    // The same id shows that the edit replaced the row and did not add a new one.
    EXPECT_EQ(m.rules()[1].toMap()["id"], second);
    // Selection goes by rule id, not by row number. Deleting the selection also ends the selecting
    // state, as the last check shows.
    m.toggleSelected(second);
    m.deleteSelected();
    ASSERT_TRUE(db.until(*c, [&] { return m.rules().size() == 1; }));
    EXPECT_EQ(column(m.rules(), "payload"), QStringList({"b.test"}));
    EXPECT_FALSE(m.selecting());
}

TEST_F(StandardOverwriteTest, TheMatchTargetFollowsTheProfileAndIsCheckedAgainstTheConfiguration) {
    // Without a configuration every target counts as valid; DIRECT always does.
    struct Case {
        std::optional<std::string> target;
        bool loaded;
        bool valid;
    };
    models::VarnelConfig config = p::buildVarnelConfig(common::Json::parse(
        R"({"proxies": [{"name": "ss1", "type": "Shadowsocks"}], "proxy-groups": [{"name": "Proxy", "type": "select"}]})"));
    // Names are compared with their case: "Proxy" is a group and passes, "proxy" fails. "Gone"
    // appears twice, refused with the configuration loaded and accepted without it.
    for (const Case& k : {Case{std::nullopt, true, true}, Case{"DIRECT", true, true}, Case{"Proxy", true, true},
                          Case{"ss1", true, true}, Case{"Gone", true, false}, Case{"Gone", false, true},
                          Case{"proxy", true, false}}) {
        EXPECT_EQ(MatchTargetIsValid(k.target, k.loaded ? std::optional(config) : std::nullopt), k.valid)
            << k.target.value_or("(none)");
    }

    const auto profile = put(Profile::normal("A"));
    StandardOverwriteModel m(*c);
    m.setProfileId(QString::number(profile.id));
    EXPECT_EQ(m.matchTargetText(), "Follow profile");
    EXPECT_TRUE(m.matchTargetValid());
    // The sheet: the empty choice, the base targets, then the configuration's groups and proxies.
    ASSERT_TRUE(db.until(*c, [&] { return c->read(p::varnelConfigProvider(profile.id)).hasValue(); }));
    const auto sections = m.matchSections();
    // One section each for the empty choice, the base targets, the groups and the proxies makes
    // four. The wait above matters, as the last two come from the loaded configuration.
    ASSERT_EQ(sections.size(), 4);
    EXPECT_EQ(column(sections[0].toMap()["items"].toList(), "label"), QStringList({"Follow profile"}));
    EXPECT_EQ(sections[1].toMap()["title"], "Basic strategies");
    EXPECT_EQ(column(sections[1].toMap()["items"].toList(), "value"), QStringList({"DIRECT", "REJECT"}));
    EXPECT_EQ(column(sections[2].toMap()["items"].toList(), "value"), QStringList({"Proxy"}));
    // The group's type "select" is shown as "Selector".
    EXPECT_EQ(column(sections[2].toMap()["items"].toList(), "subtitle"), QStringList({"Selector"}));
    EXPECT_EQ(column(sections[3].toMap()["items"].toList(), "value"), QStringList({"ss1"}));

    // Storing does not check the name: an unknown target is kept and only reported by
    // matchTargetValid().
    m.setMatchTarget("Gone");
    ASSERT_TRUE(db.until(*c, [&] { return m.matchTarget() == "Gone"; }));
    EXPECT_FALSE(m.matchTargetValid());
    m.setMatchTarget("Proxy");
    ASSERT_TRUE(db.until(*c, [&] { return m.matchTarget() == "Proxy"; }));
    EXPECT_TRUE(m.matchTargetValid());
    // "Follow profile" stores none.
    m.setMatchTarget("");
    ASSERT_TRUE(db.until(*c, [&] { return m.matchTarget().isEmpty(); }));
    // matchTarget() gives "" for none, so the profile itself is read to prove that the field is
    // unset and does not hold an empty string.
    EXPECT_FALSE(models::ProfilesExt::getProfile(c->read(p::profilesProvider), profile.id)->matchTarget);
    EXPECT_EQ(m.matchTargetText(), "Follow profile");
}

TEST_F(StandardOverwriteTest, AGlobalRuleSwitchedOffForOneProfileStaysOnForTheOthers) {
    const auto a = put(Profile::normal("A"));
    const auto b = put(Profile::normal("B"));
    auto global = c->notifier<p::GlobalRules>(p::globalRulesProvider);
    global->put(models::Rule::parse("DOMAIN,g.test,REJECT"));
    StandardOverwriteModel ma(*c), mb(*c);
    ma.setProfileId(QString::number(a.id));
    mb.setProfileId(QString::number(b.id));
    // Each model has its own subscriptions, so the wait covers both lists.
    ASSERT_TRUE(db.until(*c, [&] { return ma.globalRules().size() == 1 && mb.globalRules().size() == 1; }));
    // This row is a copy from before the switch. Only its id is used later; the enabled state is
    // read afresh from the model.
    const auto row = ma.globalRules()[0].toMap();
    EXPECT_EQ(row["raw"], "DOMAIN,g.test,REJECT");
    EXPECT_TRUE(row["enabled"].toBool());
    ma.setGlobalRuleEnabled(row["id"].toString(), false);
    ASSERT_TRUE(db.until(*c, [&] {
        // A list that has not loaded counts as empty here, so a size of 1 proves that the link is
        // stored and delivered.
        return c->read(p::profileDisabledRuleIdsProvider(a.id)).value.value_or(models::List<std::int64_t>()).size() == 1;
    }));
    EXPECT_FALSE(ma.globalRules()[0].toMap()["enabled"].toBool());
    EXPECT_TRUE(mb.globalRules()[0].toMap()["enabled"].toBool());
    // Switching off stores the rule's id among profile a's disabled ids; the global rule itself
    // stays in its list.
    EXPECT_EQ(c->read(p::globalRulesProvider).value->size(), 1u);
    // On again: the link goes.
    ma.setGlobalRuleEnabled(row["id"].toString(), true);
    ASSERT_TRUE(db.until(*c, [&] {
        return c->read(p::profileDisabledRuleIdsProvider(a.id)).value.value_or(models::List<std::int64_t>()).empty();
    }));
    EXPECT_TRUE(ma.globalRules()[0].toMap()["enabled"].toBool());
}

}  // namespace
}  // namespace app::views::profiles
