// The access objects over a real file: profiles, scripts, icon records, rules and their links,
// proxy groups, watched queries, restore and a profile's custom data, and hostile texts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "app/database/db_test_support.h"

namespace app::database {
namespace {

using testing::DatabaseTest;
using ::testing::ElementsAre;
using testing::Sqlite3;

// Without an order the profile's order stays null, which the list query sorts last. The url is
// made from the id, so two profiles differ in it.
Profile P(std::int64_t id, std::optional<std::int64_t> order = std::nullopt, std::string label = "p") {
    return Profile{.id = id, .label = std::move(label), .url = "https://example.com/" + std::to_string(id)}
        .copyWith({.order = order});
}

// The order given here ends up on the rule's link and not on the rule itself, so one rule can hold
// different places in different lists.
Rule R(std::int64_t id, std::optional<std::string> order = std::nullopt, std::string target = "DIRECT") {
    Rule r{.id = id, .ruleAction = RuleAction::DOMAIN, .content = "d" + std::to_string(id)};
    r.ruleTarget = std::move(target);
    r.order = std::move(order);
    return r;
}

// Without a profile id the group takes its owner from the call that stores it. A group that names
// a profile keeps it in the batch calls.
ProxyGroup G(std::int64_t id, std::string name, std::optional<std::int64_t> profileId = std::nullopt,
             std::optional<std::string> order = std::nullopt) {
    ProxyGroup g{
        .profileId = profileId, .id = id, .name = std::move(name), .type = enums::GroupType::Selector};
    g.order = std::move(order);
    return g;
}

// The element type is whatever f returns. The lambdas used here return by value, so the result
// holds copies and may outlive a temporary list.
template <class T, class F>
std::vector<decltype(std::declval<F>()(std::declval<const T&>()))> Collect(const List<T>& list, F f) {
    std::vector<decltype(f(std::declval<const T&>()))> out;
    for (const auto& x : list) out.push_back(f(x));
    return out;
}
// The list's own order is kept, so ElementsAre on the result checks the sorting as well as the
// contents.
auto Ids = [](const auto& list) { return Collect(list, [](const auto& x) { return x.id; }); };
auto Orders = [](const auto& list) { return Collect(list, [](const auto& x) { return x.order; }); };

// The access objects are fetched through db_ at each call and not stored, because some tests
// replace db_ with a newly opened database.
class AccessTest : public DatabaseTest {
  protected:
    // Writes through the table and leaves the profile's order as given, where setAll numbers the
    // rows itself. An error in the conversion or the write reaches the caller as an exception.
    void PutProfile(const Profile& p) {
        Run([&](Executor& ex) {
            TableInfoExt::put(ex, db_->profiles, ProfilesCompanionExt::toCompanion(p));
        });
    }
    const RulesDao& rules() { return db_->rulesDao(); }
    const ProxyGroupsDao& groups() { return db_->proxyGroupsDao(); }
};

// ---- Profiles, scripts ----

TEST_F(AccessTest, ProfilesOrderAndSetAll) {
    PutProfile(P(5));
    PutProfile(P(3, 1));
    PutProfile(P(4, 1));
    PutProfile(P(9, 0));
    // Order 0 comes first, the tie at order 1 is settled by id, and the profile without an order
    // comes last: 9, 3, 4, 5.
    EXPECT_THAT(Ids(Get(db_->profilesDao().query())), ElementsAre(9, 3, 4, 5));

    // setAll replaces the table: 5 and 9 are gone, and the orders are rewritten from the list
    // positions, so 4 gets 0 and 3 gets 1.
    db_->profilesDao().setAll(List<Profile>{P(4), P(3)}).get();
    const auto profiles = Get(db_->profilesDao().query());
    EXPECT_THAT(Ids(profiles), ElementsAre(4, 3));
    EXPECT_THAT(Orders(profiles), ElementsAre(0, 1));
    EXPECT_THAT(Get(db_->profilesDao().fileNames()).items(),
                ::testing::UnorderedElementsAre("4.yaml", "3.yaml"));

    // Putting an empty list changes nothing. The next call updates row 3 in place, and its order 7
    // keeps it behind profile 4 at index 1.
    db_->profilesDao().putAll({}).get();
    db_->profilesDao().putAll({ProfilesCompanionExt::toCompanion(P(3, 7, "renamed"))}).get();
    EXPECT_EQ(Get(db_->profilesDao().query())[1].label, "renamed");

    // Unlike putAll, setAll with an empty list empties the table.
    db_->profilesDao().setAll({}).get();
    EXPECT_TRUE(Get(db_->profilesDao().query()).empty());
    EXPECT_TRUE(Get(db_->profilesDao().fileNames()).empty());
}

TEST_F(AccessTest, ProfileFieldsRoundTrip) {
    Profile p = P(1, 2);
    // The duration is kept in whole milliseconds, so 1500 microseconds come back as 1 millisecond.
    p.autoUpdateDuration = std::chrono::microseconds(1500);
    // The date is kept in whole seconds and read back as local time: the 999,000 microseconds and
    // the UTC flag are both lost.
    p.lastUpdateDate = DateTime::fromMicros(1'700'000'000'999'000, true);
    p.subscriptionInfo = SubscriptionInfo{1, 2, 3, 4};
    p.selectedMap = StrMap{{"b", "2"}, {"a", "1"}};
    p.unfoldSet = StrSet{"z", "y"};
    p.overwriteType = OverwriteType::script;
    p.scriptId = 8;
    p.matchTarget = "m";
    p.currentGroupName = "g";
    PutProfile(p);
    const Profile back = Get(db_->profilesDao().query())[0];
    EXPECT_EQ(back.autoUpdateDuration, std::chrono::milliseconds(1));
    EXPECT_EQ(back.lastUpdateDate, DateTime::fromMicros(1'700'000'000'000'000, false));
    // The two fields that lose precision are set back to their first values, so this one
    // comparison covers all the other fields.
    EXPECT_EQ(back.copyWith({.lastUpdateDate = p.lastUpdateDate, .autoUpdateDuration = p.autoUpdateDuration}),
              p);
    // The map keeps the order of insertion, not that of its keys: "b" was put in before "a".
    EXPECT_EQ(back.selectedMap.entries().front().first, "b");
}

TEST_F(AccessTest, Scripts) {
    // The dates are whole seconds, so comparing entire scripts below does not depend on rounding.
    const Script a{1, "a", DateTime::fromMicros(3'000'000)};
    const Script b{2, "b", DateTime::fromMicros(4'000'000)};
    Batch([&](database::Batch& batch) { db_->scriptsDao().putAllWithBatch(batch, List<Script>{a, b}); });
    EXPECT_EQ(Get(db_->scriptsDao().query()).size(), 2u);
    EXPECT_THAT(Get(db_->scriptsDao().get(2)).items(), ElementsAre(b));
    // An id that is not there gives an empty list, not an error.
    EXPECT_TRUE(Get(db_->scriptsDao().get(3)).empty());
    EXPECT_THAT(Get(db_->scriptsDao().fileNames()).items(), ::testing::UnorderedElementsAre("1.js", "2.js"));
    // Script 1 is not in the new list, so its row is removed.
    Batch([&](database::Batch& batch) { db_->scriptsDao().setAllWithBatch(batch, List<Script>{b}); });
    EXPECT_THAT(Get(db_->scriptsDao().query()).items(), ElementsAre(b));
    // The answer counts the rows really removed: 2 exists and 5 does not, which makes 1.
    EXPECT_EQ(Run([&](Executor& ex) {
                  return TableInfoExt::remove(ex, db_->scripts, Where::in("id", {2, 5}));
              }),
              1);
    EXPECT_TRUE(Get(db_->scriptsDao().fileNames()).empty());
}

// ---- Icon records ----

TEST_F(AccessTest, IconRecordsKeepTheNewestThousand) {
    // Fills the table to its limit with access times 1000 to 1999, far older than the time a later
    // put() records, so i/0 is the oldest record.
    Batch([&](database::Batch& batch) {
        for (int i = 0; i < 1000; ++i)
            batch.insertOnConflictUpdate(
                db_->iconRecords, IconRecordsCompanion::insert("https://i/" + std::to_string(i), 1000 + i));
    });
    auto count = [&] { return Get(TableInfoExt::count(db_->iconRecords)).value_or(-1); };
    db_->iconRecordsDao().put("https://i/5").get();  // refresh only
    EXPECT_EQ(count(), 1000);
    // One record beyond the limit pushes out the one used longest ago. That is i/0 with time 1000,
    // and the count stays at 1000.
    db_->iconRecordsDao().put("https://new").get();
    EXPECT_EQ(count(), 1000);
    EXPECT_TRUE(db_->iconRecordsDao().query("https://i/0").get().empty());
    // The text matches anywhere in the url: i/1, i/10 to i/19 and i/100 to i/199 make 1 + 10 + 100
    // = 111.
    EXPECT_EQ(db_->iconRecordsDao().query("https://i/1").get().size(), 111u);

    // A record that exists keeps its access time, here 1000 + 7, where put() would have renewed
    // it.
    db_->iconRecordsDao().putIfAbsent("https://i/7").get();
    const auto seven = db_->iconRecordsDao().query("https://i/7").get();
    EXPECT_EQ(std::find_if(seven.begin(), seven.end(), [](auto& r) { return r.url == "https://i/7"; })
                  ->lastAccessed,
              1007);

    // Newest first; "_" stands for any one character.
    const auto all = db_->iconRecordsDao().query("").get();
    ASSERT_EQ(all.size(), 1000u);
    // Both were put moments apart and may carry the same time, so their order between themselves
    // is left open.
    EXPECT_THAT((std::vector<std::string>{all[0].url, all[1].url}),
                ::testing::UnorderedElementsAre("https://new", "https://i/5"));
    // The underscore needs a character to match, so i/99 itself is left out and 990 to 999 remain,
    // ten records.
    EXPECT_EQ(db_->iconRecordsDao().query("i/99_").get().size(), 10u);
    // Case does not matter: i/99 and 990 to 999 make eleven.
    EXPECT_EQ(db_->iconRecordsDao().query("I/99").get().size(), 11u);
    // The underscore also works in the middle: 909, 919 and so on to 999 are ten records.
    EXPECT_EQ(db_->iconRecordsDao().query("i/9_9").get().size(), 10u);
}

// ---- Rules and links ----

TEST_F(AccessTest, RuleListsAndAddedRules) {
    // Without a profile and a scene a rule is linked globally; with them it belongs to that
    // profile's added or custom list. The lists reuse the same keys, so a query that mixed them up
    // would show.
    Run([&](Executor& ex) {
        rules()._put(ex, R(1, "a0"));
        rules()._put(ex, R(2, "a1"));
        rules()._put(ex, R(11, "a0"), 7, RuleScene::added);
        rules()._put(ex, R(12, "a1"), 7, RuleScene::added);
        rules()._put(ex, R(21, "a0"), 7, RuleScene::custom);
    });
    EXPECT_THAT(Ids(Get(rules().queryGlobalAddedRules())), ElementsAre(1, 2));
    EXPECT_THAT(Ids(Get(rules().queryProfileAddedRules(7))), ElementsAre(11, 12));
    EXPECT_THAT(Ids(Get(rules().queryProfileCustomRules(7))), ElementsAre(21));
    EXPECT_EQ(Get(rules().profileCustomRulesCount(7)), 1);
    EXPECT_EQ(Get(rules().profileCustomRulesCount(8)), 0);
    // The profile's own added rules come before the global ones, although both lists use the keys
    // a0 and a1. Custom rule 21 is in neither.
    EXPECT_THAT(Ids(Get(rules().queryAddedRules(7))), ElementsAre(11, 12, 1, 2));

    // Disabling the same rule twice leaves one link. That is why the first delete below answers
    // true and the second false.
    db_->rulesDao().putDisabledLink(7, 1).get();
    db_->rulesDao().putDisabledLink(7, 1).get();
    db_->rulesDao().putDisabledLink(7, 12).get();
    // A disabled link hides a global rule (1) as well as one the profile added itself (12).
    EXPECT_THAT(Ids(Get(rules().queryAddedRules(7))), ElementsAre(11, 2));
    const auto disabled = Get(rules().queryProfileDisabledRules(7));
    EXPECT_THAT(Ids(disabled), ::testing::UnorderedElementsAre(1, 12));
    // The order is that of the disabling link, which has none, and not the key the rule holds in
    // its own list.
    EXPECT_THAT(Orders(disabled), ElementsAre(std::nullopt, std::nullopt));
    EXPECT_TRUE(db_->rulesDao().delDisabledLink(7, 1).get());
    EXPECT_FALSE(db_->rulesDao().delDisabledLink(7, 1).get());
    EXPECT_THAT(Ids(Get(rules().queryAddedRules(7))), ElementsAre(11, 1, 2));
}

TEST_F(AccessTest, MovingOneRuleChangesOnlyItsLink) {
    // Rule 1 gets two links, one global and one in profile 7, so a move in one list can be checked
    // against the other.
    Run([&](Executor& ex) {
        rules()._put(ex, R(1, "a0"));
        rules()._put(ex, R(2, "a1"));
        rules()._put(ex, R(1, "a5"), 7, RuleScene::added);
    });
    // The answer is the number of links changed. With key a2 rule 1 now follows rule 2, which has
    // a1.
    EXPECT_EQ(db_->rulesDao().orderGlobalRule("a2", 1).get(), 1);
    EXPECT_THAT(Ids(Get(rules().queryGlobalAddedRules())), ElementsAre(2, 1));
    EXPECT_THAT(Orders(Get(rules().queryGlobalAddedRules())), ElementsAre("a1", "a2"));
    EXPECT_THAT(Orders(Get(rules().queryProfileAddedRules(7))), ElementsAre("a5"));
    // Rule 1 has no custom link in profile 7, so nothing is changed and no link is created.
    EXPECT_EQ(db_->rulesDao().orderProfileCustomRule(7, "a9", 1).get(), 0);
    EXPECT_EQ(db_->rulesDao().orderProfileAddedRule(7, "a3", 1).get(), 1);
    EXPECT_THAT(Orders(Get(rules().queryProfileAddedRules(7))), ElementsAre("a3"));
    EXPECT_THAT(Orders(Get(rules().queryGlobalAddedRules())), ElementsAre("a1", "a2"));

    // A link stored under an id that is not its key (a file written elsewhere) still moves.
    Settle();
    // The global link of rule 2 has the key '2'. Once it is renamed, a move that looked the link
    // up by that key would change no row and answer 0.
    Sqlite3(file_, "UPDATE profile_rule_mapping SET id = 'legacy' WHERE id = '2';\n");
    EXPECT_EQ(db_->rulesDao().orderGlobalRule("a9", 2).get(), 1);
    EXPECT_THAT(Ids(Get(rules().queryGlobalAddedRules())), ElementsAre(1, 2));
}

TEST_F(AccessTest, PutThatOnlyUpdatesOnAFreshConnectionWritesItsLink) {
    Run([&](Executor& ex) { rules()._put(ex, R(1, "a0")); });
    // The new connection has no insert of its own, so SQLite's last inserted row id would still be
    // 0 here.
    db_ = Open();
    // The rule's row existed and this connection inserted nothing yet: the link is written all
    // the same, and the answer is its row, not 0.
    const std::int64_t link = db_->rulesDao().putProfileCustomRule(7, R(1, "a4", "REJECT")).get();
    EXPECT_NE(link, 0);
    EXPECT_THAT(Ids(Get(rules().queryProfileCustomRules(7))), ElementsAre(1));
    // Both links share one rule row, so the new target also shows in the global list.
    EXPECT_EQ(Get(rules().queryGlobalAddedRules())[0].ruleTarget, "REJECT");
    // Writing the same link again updates that row.
    EXPECT_NE(db_->rulesDao().putGlobalRule(R(2, "a1")).get(), 0);
    EXPECT_EQ(db_->rulesDao().putProfileCustomRule(7, R(1, "a6")).get(), link);
    EXPECT_THAT(Orders(Get(rules().queryProfileCustomRules(7))), ElementsAre("a6"));
}

TEST_F(AccessTest, DeleteAndRenameRules) {
    // Rule 3 alone meets all the conditions of the rename: profile 7, custom, and the whole target
    // "Proxy". The others each miss one: the name, the scene or the profile.
    Run([&](Executor& ex) {
        rules()._put(ex, R(1, "a0", "Proxy"));
        rules()._put(ex, R(2, "a1", "Proxy 2"), 7, RuleScene::custom);
        rules()._put(ex, R(3, "a2", "Proxy"), 7, RuleScene::custom);
        rules()._put(ex, R(4, "a0", "Proxy"), 7, RuleScene::added);
        rules()._put(ex, R(5, "a0", "Proxy"), 8, RuleScene::custom);
    });
    // The new name comes before the old one in the arguments. The answer counts the changed rules.
    EXPECT_EQ(db_->rulesDao().renameCustomRuleTarget(7, "Renamed", "Proxy").get(), 1);
    auto targets = [&](const List<Rule>& list) {
        return Collect(list, [](const Rule& r) { return *r.ruleTarget; });
    };
    EXPECT_THAT(targets(Get(rules().queryProfileCustomRules(7))), ElementsAre("Proxy 2", "Renamed"));
    EXPECT_THAT(targets(Get(rules().queryProfileAddedRules(7))), ElementsAre("Proxy"));
    EXPECT_THAT(targets(Get(rules().queryProfileCustomRules(8))), ElementsAre("Proxy"));

    // An empty list of ids deletes nothing.
    db_->rulesDao().delRules({}).get();
    db_->rulesDao().delRules({1, 3}).get();
    EXPECT_THAT(Ids(Get(rules().queryProfileCustomRules(7))), ElementsAre(2));
    // Without foreign-key enforcement the links of deleted rules stay behind, unread.
    Settle();
    // Five puts made five links, and all five are still there although two of the rules are gone.
    EXPECT_EQ(Sqlite3(file_, "SELECT count(*) FROM profile_rule_mapping;\n"), "5\n");
}

TEST_F(AccessTest, BatchStepsGiveFreshKeysInListOrder) {
    Batch([&](database::Batch& b) {
        // The keys z, a and m that the links bring are ignored. Their places in the list give 3, 1
        // and 2 the keys a0, a1 and a2.
        rules().mergeWithBatch(b, List<Rule>{R(1), R(2), R(3)},
                               List<ProfileRuleLink>{{std::nullopt, 3, std::nullopt, "z"},
                                                     {std::nullopt, 1, std::nullopt, "a"},
                                                     {std::nullopt, 2, std::nullopt, "m"}});
    });
    EXPECT_THAT(Ids(Get(rules().queryGlobalAddedRules())), ElementsAre(3, 1, 2));
    EXPECT_THAT(Orders(Get(rules().queryGlobalAddedRules())), ElementsAre("a0", "a1", "a2"));

    Batch([&](database::Batch& b) { rules()._setWithBatch(b, List<Rule>{R(9), R(8)}, 7); });
    EXPECT_THAT(Ids(Get(rules().queryProfileCustomRules(7))), ElementsAre(9, 8));
    // Setting a shorter list unlinks rule 9 and also deletes its row, as the query below confirms.
    Batch([&](database::Batch& b) { rules()._setWithBatch(b, List<Rule>{R(8)}, 7); });
    EXPECT_THAT(Ids(Get(rules().queryProfileCustomRules(7))), ElementsAre(8));
    EXPECT_TRUE(Run([&](Executor& ex) { return Select(ex, db_->rules, R"(WHERE "id" = 9)"); }).empty());
    // An empty list clears the profile's custom rules and leaves the three global rules in the
    // table.
    Batch([&](database::Batch& b) { rules()._setWithBatch(b, {}, 7); });
    EXPECT_TRUE(Get(rules().queryProfileCustomRules(7)).empty());
    EXPECT_EQ(Run([&](Executor& ex) { return Select(ex, db_->rules, "").size(); }), 3u);

    // Restoring replaces where merging adds, so empty lists leave both tables empty.
    Batch([&](database::Batch& b) { rules().restoreWithBatch(b, {}, {}); });
    EXPECT_TRUE(Run([&](Executor& ex) { return Select(ex, db_->rules, ""); }).empty());
    EXPECT_TRUE(Run([&](Executor& ex) { return Select(ex, db_->profileRuleLinks, ""); }).empty());
}

// ---- Proxy groups ----

TEST_F(AccessTest, ProxyGroupsQueryCountAndBatches) {
    Run([&](Executor& ex) {
        // order() stores the group under the given profile and key, so 11 with a0 comes before 10
        // with a1. Group 12 is put without a key and sorts last.
        groups().order(ex, 1, "a1", G(10, "b"));
        groups().order(ex, 1, "a0", G(11, "a"));
        TableInfoExt::put(ex, db_->proxyGroups, ProxyGroupsCompanionExt::toCompanion(G(12, "c"), 1));
        groups().order(ex, 2, "a0", G(20, "x"));
    });
    EXPECT_THAT(Ids(Get(groups().query(1))), ElementsAre(11, 10, 12));
    EXPECT_EQ(Get(groups().count(1)), 3);
    EXPECT_EQ(Get(groups().count(3)), 0);

    // A group carrying a profile of its own keeps it.
    Batch([&](database::Batch& b) {
        // The three old groups of profile 1 are removed. Group 14 is stored under profile 3, so
        // profile 1 is left with 13.
        groups().setAllWithBatch(1, b, List<ProxyGroup>{G(13, "n"), G(14, "o", 3)});
    });
    EXPECT_THAT(Ids(Get(groups().query(1))), ElementsAre(13));
    EXPECT_THAT(Ids(Get(groups().query(3))), ElementsAre(14));
    EXPECT_THAT(Ids(Get(groups().query(2))), ElementsAre(20));
    // An empty list clears the groups of this profile; those of profile 2 stay.
    Batch([&](database::Batch& b) { groups().setAllWithBatch(1, b, {}); });
    EXPECT_TRUE(Get(groups().query(1)).empty());
    EXPECT_EQ(Get(groups().count(2)), 1);

    Batch([&](database::Batch& b) {
        // The key "zz" is replaced by one made from the list position. Group 20 already exists
        // under profile 2 and is moved to profile 4, so profile 2 ends up empty.
        groups().putAllWithBatch(b, List<ProxyGroup>{G(30, "p", 4, "zz"), G(20, "x2", 4)});
    });
    const auto four = Get(groups().query(4));
    EXPECT_THAT(Ids(four), ElementsAre(30, 20));
    EXPECT_THAT(Orders(four), ElementsAre("a0", "a1"));
    EXPECT_TRUE(Get(groups().query(2)).empty());

    Batch([&](database::Batch& b) {
        // Without a profile the whole table is replaced, so group 40 is the one row left.
        groups().setAllWithBatch(std::nullopt, b, List<ProxyGroup>{G(40, "q", 5)});
    });
    EXPECT_EQ(Get(TableInfoExt::count(db_->proxyGroups)), 1);

    // `order` rewrites the whole row.
    ProxyGroup changed = G(40, "q2");
    changed.hidden = true;
    changed.proxies = StrList{"DIRECT"};
    // The profile and the key come from the arguments and everything else from the group. The
    // answer is the row's id.
    EXPECT_EQ(db_->proxyGroupsDao().order(5, "b0", changed).get(), 40);
    const auto five = Get(groups().query(5));
    ASSERT_EQ(five.size(), 1u);
    EXPECT_EQ(five[0], changed.copyWith({.profileId = 5, .order = "b0"}));
}

TEST_F(AccessTest, RenameProxiesChangesWholeMembersOnly) {
    ProxyGroup a = G(1, "a", 1, "a0");
    a.proxies = StrList{"old", "old 2", "new"};
    a.use = StrList{"old"};
    ProxyGroup b = G(2, "b", 2, "a0");
    b.proxies = StrList{"old"};
    ProxyGroup c = G(3, "c", 1, "a1");
    ProxyGroup q = G(4, "q", 1, "a2");
    q.proxies = StrList{"say \"hi\"", "back\\slash"};
    Batch([&](database::Batch& batch) { groups().putAllWithBatch(batch, List<ProxyGroup>{a, b, c, q}); });
    // The new name comes before the old one. The answer 3 counts all groups of profile 1,
    // including c, which has no proxies, and q, whose list does not hold the name.
    EXPECT_EQ(Run([&](Executor& ex) { return groups().renameProxies(ex, 1, "new", "old"); }), 3);
    const auto one = Get(groups().query(1));
    // "old 2" is another name and stays. The "new" that was already listed is kept too, so the
    // name now appears twice.
    EXPECT_THAT(one[0].proxies->items(), ElementsAre("new", "old 2", "new"));
    // Only the proxies are renamed; the same text in use is left alone.
    EXPECT_THAT(one[0].use->items(), ElementsAre("old"));
    EXPECT_FALSE(one[1].proxies);
    EXPECT_THAT(Get(groups().query(2))[0].proxies->items(), ElementsAre("old"));

    // Names the JSON text escapes are found, and the list stays readable.
    Run([&](Executor& ex) {
        // In JSON the quotes and the backslash are stored escaped, so the old name has to be
        // matched in its escaped form and the new one written in it.
        groups().renameProxies(ex, 1, "it's \"x\"", "say \"hi\"");
        return groups().renameProxies(ex, 1, "c:\\d", "back\\slash");
    });
    EXPECT_THAT(Get(groups().query(1))[2].proxies->items(), ElementsAre("it's \"x\"", "c:\\d"));
    // A member that only ends in the old name after a quote stays as it is.
    ProxyGroup t = G(5, "t", 1, "a3");
    // The first member is stored as "a\"old", whose last five characters look exactly like the
    // quoted name "old". Replacing plain text would damage it.
    t.proxies = StrList{"a\"old", "old", "old\""};
    Batch([&](database::Batch& batch) { groups().putAllWithBatch(batch, List<ProxyGroup>{t}); });
    Run([&](Executor& ex) { return groups().renameProxies(ex, 1, "new", "old"); });
    const auto listed = Get(groups().query(1));
    // Looked up by name, because the batch gives t a fresh key a0, the same as that of group a,
    // which leaves its index uncertain.
    const auto renamed = std::find_if(listed.begin(), listed.end(), [](const ProxyGroup& g) { return g.name == "t"; });
    ASSERT_NE(renamed, listed.end());
    EXPECT_THAT(renamed->proxies->items(), ElementsAre("a\"old", "new", "old\""));
}

TEST_F(AccessTest, UnknownGroupTypeFailsTheList) {
    Run([&](Executor& ex) {
        // The companion takes the type as plain text, so a value outside the enum can be stored.
        // The error comes on reading, and one such row fails the whole list instead of being
        // skipped.
        auto c = ProxyGroupsCompanion::insert("g", "mystery");
        c.id = 1;
        c.profileId = std::optional<std::int64_t>(1);
        TableInfoExt::put(ex, db_->proxyGroups, c);
    });
    EXPECT_THROW(Get(groups().query(1)), enums::UnimplementedError);
}

// ---- Watched queries ----

TEST_F(AccessTest, WatchedQueriesFireOncePerCommittedChange) {
    // Guards the size lists, which the watch callbacks write while the test may be reading them.
    std::mutex m;
    std::vector<std::size_t> profileSizes;
    std::vector<std::size_t> groupSizes;
    // A watch first delivers the present contents, here an empty list, which is the 0 at the start
    // of each expected list.
    Watch profiles = db_->watch(db_->profilesDao().query(), [&](const List<Profile>& l) {
        std::lock_guard lock(m);
        profileSizes.push_back(l.size());
    });
    Watch proxyGroups = db_->watch(groups().query(1), [&](const List<ProxyGroup>& l) {
        std::lock_guard lock(m);
        groupSizes.push_back(l.size());
    });
    // Reads two tables; a write of both in one transaction is one change.
    std::vector<std::size_t> ruleSizes;
    Watch globalRules = db_->watch(rules().queryGlobalAddedRules(), [&](const List<Rule>& l) {
        std::lock_guard lock(m);
        ruleSizes.push_back(l.size());
    });
    // This writes the rule and its link, two tables the query reads, and is still heard once.
    db_->rulesDao().putGlobalRule(R(1, "a0")).get();
    db_->profilesDao().setAll(List<Profile>{P(1), P(2), P(3)}).get();  // one batch, one delivery
    PutProfile(P(4));
    // The last step throws, so the batch is rolled back and its single profile is never delivered:
    // no 1 appears among the sizes.
    EXPECT_THROW(Batch([&](database::Batch& b) {
                     db_->profilesDao().setAllWithBatch(b, List<Profile>{P(9)});
                     b.custom([](Executor&) { throw std::runtime_error("stop"); });
                 }),
                 std::runtime_error);
    // Two puts in one transaction are delivered together, so the size goes from 0 straight to 2.
    db_->transaction([&](Executor& ex) {
           TableInfoExt::put(ex, db_->proxyGroups, ProxyGroupsCompanionExt::toCompanion(G(1, "a"), 1));
           TableInfoExt::put(ex, db_->proxyGroups, ProxyGroupsCompanionExt::toCompanion(G(2, "b"), 1));
       })
        .get();
    Run([&](Executor& ex) { groups().renameProxies(ex, 1, "x", "y"); });  // raw: nobody hears
    {
        std::lock_guard lock(m);
        // The sizes are 0 at the start, 3 after setAll and 4 after the single put.
        EXPECT_THAT(profileSizes, ElementsAre(0, 3, 4));
        EXPECT_THAT(groupSizes, ElementsAre(0, 2));
        EXPECT_THAT(ruleSizes, ElementsAre(0, 1));
    }
    // After cancel() the next write is stored, as the five rows show, but the callback no longer
    // hears of it.
    profiles.cancel();
    PutProfile(P(5));
    std::lock_guard lock(m);
    EXPECT_EQ(profileSizes.size(), 3u);
    EXPECT_EQ(Get(db_->profilesDao().query()).size(), 5u);
}

// Results come back through the poster; the caller never waits.
TEST_F(AccessTest, ResultsArriveThroughThePoster) {
    std::mutex m;
    std::vector<std::function<void()>> posted;
    // The old database is closed before a second one is opened on the same file.
    db_.reset();
    // The second argument is the poster. This one just collects the functions, so the test decides
    // when the results are delivered.
    db_ = std::make_unique<Database>([file = file_] { return file; },
                                     [&](std::function<void()> fn) {
                                         std::lock_guard lock(m);
                                         posted.push_back(std::move(fn));
                                     });
    std::optional<std::int64_t> id;
    std::exception_ptr error;
    db_->rulesDao().putGlobalRule(R(3)).then([&](std::int64_t v) { id = v; });
    // An exception thrown by the work goes to the second callback; the first is left empty here.
    db_->run([](Executor&) -> int { throw std::runtime_error("no"); }).then({}, [&](std::exception_ptr e) {
        error = e;
    });
    // Waiting for the close lets the queued work finish, so both results have been posted by the
    // time the list is taken.
    db_->close().get();
    std::vector<std::function<void()>> run;
    {
        std::lock_guard lock(m);
        // The functions are taken out under the lock and run without it, so one that posts again
        // would not block on the mutex.
        run.swap(posted);
    }
    // The work is done but its function has not run yet, which shows that a result is not
    // delivered past the poster.
    EXPECT_FALSE(id);
    for (auto& fn : run) fn();
    EXPECT_EQ(id, 1);  // the row id of the rule's link
    EXPECT_TRUE(error);
    // The poster refers to the mutex and the list above, so the database must be gone before these
    // locals are.
    db_.reset();
}

// ---- Restore and custom data ----

class RestoreTest : public AccessTest {
  protected:
    // Each test starts from two profiles, two scripts and two groups. Rule 1 is global and rule 2
    // is a custom rule of profile 1.
    void SetUp() override {
        db_->restore(
               List<Profile>{P(1, 5), P(2, 6)}, List<Script>{Script{1, "s1", {}}, Script{2, "s2", {}}},
               List<Rule>{R(1), R(2)},
               List<ProfileRuleLink>{{std::nullopt, 1, std::nullopt, "b"}, {1, 2, RuleScene::custom, "a"}},
               List<ProxyGroup>{G(1, "g1", 1), G(2, "g2", 2)})
            .get();
    }
};

TEST_F(RestoreTest, EmptyBackupWritesNothing) {
    // A backup without any content is ignored in both modes, so overriding with nothing does not
    // wipe the data.
    for (bool isOverride : {false, true}) {
        db_->restore({}, {}, {}, {}, {}, isOverride).get();
        EXPECT_EQ(Get(db_->profilesDao().query()).size(), 2u);
        EXPECT_EQ(Get(db_->scriptsDao().query()).size(), 2u);
    }
}

TEST_F(RestoreTest, OverrideReplacesEverything) {
    // The two profiles carry no order, so the result 3, 1 follows their places in the backup;
    // sorting by id would give 1, 3.
    db_->restore(List<Profile>{P(3), P(1, std::nullopt, "again")}, {}, List<Rule>{R(2), R(3)},
                 List<ProfileRuleLink>{{3, 3, RuleScene::added, "zz"}, {std::nullopt, 2, std::nullopt, "b"}},
                 List<ProxyGroup>{G(3, "g3", 3), G(4, "g4", 3)}, true)
        .get();
    const auto profiles = Get(db_->profilesDao().query());
    EXPECT_THAT(Ids(profiles), ElementsAre(3, 1));
    EXPECT_EQ(profiles[1].label, "again");
    // The backup as a whole is not empty, so its empty script list does clear the scripts.
    EXPECT_TRUE(Get(db_->scriptsDao().query()).empty());
    EXPECT_THAT(Ids(Get(rules().queryGlobalAddedRules())), ElementsAre(2));
    // Fresh keys are counted over all links of the backup and not per list: the added link comes
    // first and gets a0, the global one gets a1.
    EXPECT_THAT(Orders(Get(rules().queryGlobalAddedRules())), ElementsAre("a1"));
    EXPECT_THAT(Orders(Get(rules().queryProfileAddedRules(3))), ElementsAre("a0"));
    // Rule 2 is in the backup again but its old custom link is not, so the link is gone.
    EXPECT_TRUE(Get(rules().queryProfileCustomRules(1)).empty());
    EXPECT_TRUE(Get(groups().query(1)).empty());
    EXPECT_TRUE(Get(groups().query(2)).empty());
    EXPECT_THAT(Orders(Get(groups().query(3))), ElementsAre("a0", "a1"));
}

TEST_F(RestoreTest, MergeKeepsWhatIsNotInTheBackup) {
    // No override flag is passed, which merges: rows with a known id are overwritten and the rest
    // stay. Profile 2 comes back with order 0 and moves ahead of profile 1.
    db_->restore(List<Profile>{P(2, 0, "merged")}, List<Script>{Script{3, "s3", {}}}, List<Rule>{R(3)},
                 List<ProfileRuleLink>{{std::nullopt, 3, std::nullopt, "zz"}},
                 List<ProxyGroup>{G(2, "g2b", 2)})
        .get();
    const auto profiles = Get(db_->profilesDao().query());
    EXPECT_THAT(Ids(profiles), ElementsAre(2, 1));
    EXPECT_EQ(profiles[0].label, "merged");
    EXPECT_EQ(Get(db_->scriptsDao().query()).size(), 3u);
    // The backup's link got the first fresh key, "a0", the key the first restore gave rule 1.
    EXPECT_THAT(Orders(Get(rules().queryGlobalAddedRules())), ElementsAre("a0", "a0"));
    EXPECT_THAT(Ids(Get(rules().queryProfileCustomRules(1))), ElementsAre(2));
    EXPECT_EQ(Get(groups().query(2))[0].name, "g2b");
    EXPECT_EQ(Get(groups().query(1)).size(), 1u);
}

TEST_F(RestoreTest, CustomDataOfOneProfileIsReplacedInOneBatch) {
    // A custom rule of another profile, which has to survive the replacement below.
    Run([&](Executor& ex) { rules()._put(ex, R(7, "a0"), 2, RuleScene::custom); });
    db_->setProfileCustomData(1, List<ProxyGroup>{G(5, "n1"), G(6, "n2")}, List<Rule>{R(8), R(9)}).get();
    EXPECT_THAT(Ids(Get(groups().query(1))), ElementsAre(5, 6));
    EXPECT_THAT(Orders(Get(groups().query(1))), ElementsAre("a0", "a1"));
    EXPECT_THAT(Ids(Get(groups().query(2))), ElementsAre(2));
    EXPECT_THAT(Ids(Get(rules().queryProfileCustomRules(1))), ElementsAre(8, 9));
    EXPECT_THAT(Ids(Get(rules().queryProfileCustomRules(2))), ElementsAre(7));
    // Rule 2 was only profile 1's custom rule.
    EXPECT_TRUE(Run([&](Executor& ex) { return Select(ex, db_->rules, R"(WHERE "id" = 2)"); }).empty());

    // A statement that fails late in the batch undoes all of it.
    ProxyGroup bad = G(7, "bad");
    // The list is stored as JSON, which cannot hold this byte, so the conversion throws after
    // group 8 and the removal of the old rows have been asked for.
    bad.proxies = StrList{"not utf-8 \xff"};
    EXPECT_THROW(db_->setProfileCustomData(1, List<ProxyGroup>{G(8, "first"), bad}, List<Rule>{R(10)}).get(),
                 enums::ArgumentError);
    // The earlier groups and rules are back in full, and neither group 8 nor rule 10 was kept.
    EXPECT_THAT(Ids(Get(groups().query(1))), ElementsAre(5, 6));
    EXPECT_THAT(Ids(Get(rules().queryProfileCustomRules(1))), ElementsAre(8, 9));
}

// ---- Hostile texts ----

TEST_F(AccessTest, HostileTextsAreStoredExactlyOrRefused) {
    // The third text is given its length of 10 so that it keeps the part after the NUL. The fourth
    // is 1 MiB long.
    const std::string texts[] = {
        "'); DROP TABLE profiles; --", "quote \" and ' and `", std::string("nul\0inside", 10),
        std::string(1 << 20, 'L'),     "bad \xff\xfe utf-8",
    };
    std::int64_t id = 1;
    for (const auto& text : texts) {
        // The ids rise and the profiles have no order, so the list comes back in the order of the
        // texts and can be compared by index.
        Profile p = P(id++, std::nullopt, text);
        // The same text goes into a second text column, so both are checked for an exact round
        // trip.
        p.currentGroupName = text;
        PutProfile(p);
    }
    const auto back = Get(db_->profilesDao().query());
    ASSERT_EQ(back.size(), std::size(texts));
    for (std::size_t i = 0; i < back.size(); ++i) {
        EXPECT_EQ(back[i].label, texts[i]) << i;
        EXPECT_EQ(back[i].currentGroupName, texts[i]) << i;
    }
    // Converted columns carry JSON, which holds UTF-8 only: refused with nothing written.
    Profile bad = P(99);
    bad.selectedMap = StrMap{{"g", "bad \xff"}};
    EXPECT_THROW(PutProfile(bad), enums::ArgumentError);
    Profile withNul = P(98);
    // JSON can carry a NUL in escaped form, so unlike the broken UTF-8 above this value is
    // accepted.
    withNul.unfoldSet = StrSet{std::string("a\0b", 3)};
    PutProfile(withNul);
    // Profile 98 has the highest stored id and no order, so it is the last in the list.
    EXPECT_EQ(Get(db_->profilesDao().query()).back().unfoldSet.items()[0], std::string("a\0b", 3));
    // The five texts and profile 98 make six rows, which shows that the refused profile 99 left
    // none.
    EXPECT_EQ(Get(db_->profilesDao().query()).size(), std::size(texts) + 1);
    // The quote in the search text does not end the SQL string: the query runs and finds nothing.
    EXPECT_TRUE(db_->iconRecordsDao().query("'%").get().empty());
}

}  // namespace
}  // namespace app::database
