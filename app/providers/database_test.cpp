// The stored lists over a real database in a fresh directory: what each write shows at once, what
// it stores, and how a write made to fail is rolled back.

#include "app/providers/database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "app/common/fake_clock.h"
#include "app/common/ids.h"
#include "app/common/log_capture.h"
#include "app/providers/test_support.h"
#include "app/state/test_dialogs.h"

namespace app::providers {
namespace {

using common::FakeClock;
using models::List;

// Each test drives one container over one database. Writes made through a notifier show at once
// and are stored by a worker in queue order; the container hears of the results while `until` or
// `drain` runs it, so the tests choose what has been stored and what has been delivered.
class DatabaseNotifiersTest : public ::testing::Test {
  protected:
    // The dialogs object records into `shown_`, so the destructor takes it down before the members
    // are destroyed.
    DatabaseNotifiersTest() { state::setDialogs(std::make_unique<state::TestDialogs>(shown_)); }
    ~DatabaseNotifiersTest() override { state::setDialogs(nullptr); }

    // Waits for the first value, so that a later `put` starts from a loaded list and not from a
    // loading state.
    template <class T>
    List<T> Loaded(const Provider<AsyncValue<List<T>>>& p) {
        EXPECT_TRUE(db_.until(c_, [&] { return c_.read(p).hasValue(); }));
        return *c_.read(p).value;
    }
    // `hasValue` is asked first, so `test` never sees a missing list. Callers must name T, as in
    // `Shows<Rule>`: a lambda is no std::function, so T can't be deduced from it.
    template <class T>
    bool Shows(const Provider<AsyncValue<List<T>>>& p, std::function<bool(const List<T>&)> test) {
        return db_.until(c_, [&] { return c_.read(p).hasValue() && test(*c_.read(p).value); });
    }
    // A profile row, for the lists that belong to one.
    std::int64_t StoredProfile() {
        const Profile p = Profile::normal("p");
        // The profile is captured by value for the worker. `get` blocks until the row is written,
        // so the returned id can own rows as soon as this returns.
        db_.db()
            .run([p, &db = db_.db()](database::Executor& ex) {
                return database::TableInfoExt::put(ex, db.profiles,
                                                   database::ProfilesCompanionExt::toCompanion(p));
            })
            .get();
        return p.id;
    }
    // Each call draws a new id, so two groups with the same name are still different groups. The
    // order is not set here.
    static ProxyGroup Group(std::string name, models::StrList proxies = {}) {
        return ProxyGroup{.id = common::snowflake().id(),
                          .name = std::move(name),
                          .type = models::GroupType::Selector,
                          .proxies = std::move(proxies)};
    }
    // An aborting trigger on a table: every insert or update of it fails.
    void BreakWrites(const std::string& table) {
        // A SQLite trigger handles one event, so there are two, such as fail_INSERT_scripts and
        // fail_UPDATE_scripts. ABORT makes the writing statement fail and undoes it; deletes still
        // work. Since `get` waits for each, both are in force on return.
        for (const char* op : {"INSERT", "UPDATE"}) {
            db_.db()
                .run([&](database::Executor& ex) {
                    ex.exec("CREATE TRIGGER fail_" + std::string(op) + "_" + table + " BEFORE " + op +
                            " ON " + table + " BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
                })
                .get();
        }
    }
    // Needs an earlier `BreakWrites` on the same table, as dropping a missing trigger is an error.
    // Waiting on `get` also means that every write queued before this call has already run.
    void MendWrites(const std::string& table) {
        db_.db()
            .run([&](database::Executor& ex) {
                ex.exec("DROP TRIGGER fail_INSERT_" + table);
                ex.exec("DROP TRIGGER fail_UPDATE_" + table);
            })
            .get();
    }

    std::vector<state::TestDialogs::Shown> shown_;
    testing::TestDatabase db_;
    FakeClock clock_;
    // Declared last, so it is destroyed first, while the clock it points to still exists.
    Container c_{{}, &clock_};
};

TEST_F(DatabaseNotifiersTest, NewRowsShowWhereTheyBelong) {
    auto profiles = c_.listen<List<Profile>>(profilesProvider, [](auto&, auto&) {});
    ASSERT_TRUE(db_.until(c_, [&] {
        // `exists` comes first so that the read can't be what creates the stream: it has to come
        // from listening to `profilesProvider`.
        return c_.exists(profilesStreamProvider.key) && c_.read(profilesStreamProvider).hasValue();
    }));
    const std::int64_t owner = StoredProfile();
    // With one row already shown, finding the new profile at the front proves that it was placed
    // ahead and isn't merely the only one.
    ASSERT_TRUE(db_.until(c_, [&] { return c_.read(profilesProvider).size() == 1; }));
    const Profile added = Profile::normal("new");
    c_.notifier<Profiles>(profilesProvider)->put(added);
    EXPECT_EQ(c_.read(profilesProvider).front().id, added.id) << "shown first at once";
    // Stored first too: it stays where it showed once the stored rows take over.
    ASSERT_TRUE(db_.until(c_, [&] {
        // The stored value may still be absent here, hence the null check before its size.
        const auto stored = c_.read(profilesStreamProvider).value;
        return stored && stored->size() == 2;
    }));
    EXPECT_EQ(c_.read(profilesStreamProvider).value->front().id, added.id);
    ASSERT_TRUE(db_.until(c_, [&] { return c_.read(profilesProvider).size() == 2; }));
    EXPECT_EQ(c_.read(profilesProvider).front().id, added.id);

    auto rules = c_.listen<AsyncValue<List<Rule>>>(globalRulesProvider, [](auto&, auto&) {});
    Loaded(globalRulesProvider);
    auto ruleList = c_.notifier<GlobalRules>(globalRulesProvider);
    ruleList->put(Rule::parse("DOMAIN,a.example,DIRECT"));
    // The parsed rule is given no order by the test, so this waits for a row that has one; the
    // next rule has to sort ahead of it.
    ASSERT_TRUE(Shows<Rule>(globalRulesProvider, [](auto& l) { return l.size() == 1 && l[0].order; }));
    const Rule second = Rule::parse("DOMAIN,b.example,DIRECT");
    ruleList->put(second);
    EXPECT_EQ(c_.read(globalRulesProvider).value->front().id, second.id);
    // Two rows with the second still in front: the key it was stored with sorts before the first
    // one's, matching the place it was shown in.
    ASSERT_TRUE(
        Shows<Rule>(globalRulesProvider, [&](auto& l) { return l.size() == 2 && l[0].id == second.id; }));

    auto scripts = c_.listen<AsyncValue<List<Script>>>(scriptsProvider, [](auto&, auto&) {});
    Loaded(scriptsProvider);
    auto scriptList = c_.notifier<Scripts>(scriptsProvider);
    // No wait between the two puts: the second has to build on the list that the first one left.
    // Unlike rules, scripts are added at the end.
    scriptList->put(Script::create("one"));
    const Script two = Script::create("two");
    scriptList->put(two);
    EXPECT_EQ(c_.read(scriptsProvider).value->back().id, two.id);
    EXPECT_TRUE(scriptList->isExits("one"));

    const auto groupsOf = proxyGroupsProvider(owner);
    auto groups = c_.listen<AsyncValue<List<ProxyGroup>>>(groupsOf, [](auto&, auto&) {});
    Loaded(groupsOf);
    auto groupList = c_.notifier<ProxyGroups>(groupsOf);
    ASSERT_TRUE(groupList->put(Group("A")));
    ASSERT_TRUE(Shows<ProxyGroup>(groupsOf, [](auto& l) { return l.size() == 1; }));
    ASSERT_TRUE(groupList->put(Group("B")));
    const auto shown = *c_.read(groupsOf).value;
    EXPECT_EQ(shown.back().name, "B");
    // The shown group already has its key, and B's is greater than A's, so sorting the stored rows
    // by key keeps B last.
    EXPECT_GT(*shown.back().order, *shown.front().order);
    // A new group with a taken name: refused, nothing written.
    EXPECT_FALSE(groupList->put(Group("A")));
    ASSERT_TRUE(Shows<ProxyGroup>(groupsOf, [](auto& l) { return l.size() == 2; }));
    // The shown list alone can't prove that nothing was written, so the table is counted too: A
    // and B, two rows.
    EXPECT_EQ(db_.db().get(db_.db().proxyGroupsDao().query(owner)).get().size(), 2u);
}

TEST_F(DatabaseNotifiersTest, RenamingAGroupCarriesItsReferencesInOneTransaction) {
    const std::int64_t owner = StoredProfile();
    const auto groupsOf = proxyGroupsProvider(owner);
    auto groups = c_.listen<AsyncValue<List<ProxyGroup>>>(groupsOf, [](auto&, auto&) {});
    const auto rulesOf = profileCustomRulesProvider(owner);
    auto rules = c_.listen<AsyncValue<List<Rule>>>(rulesOf, [](auto&, auto&) {});
    Loaded(groupsOf);
    Loaded(rulesOf);
    auto groupList = c_.notifier<ProxyGroups>(groupsOf);
    const ProxyGroup old = Group("Old");
    groupList->put(old);
    // "Older" begins with "Old": it catches a rename that replaces text inside names instead of
    // whole names.
    groupList->put(Group("Outer", {"Old", "Older", "DIRECT"}));
    c_.notifier<ProfileCustomRules>(rulesOf)->put(Rule::parse("MATCH,Old"));
    ASSERT_TRUE(Shows<Rule>(rulesOf, [](auto& l) { return l.size() == 1; }));
    ASSERT_TRUE(Shows<ProxyGroup>(groupsOf, [](auto& l) { return l.size() == 2; }));

    // `copyWith` keeps the id, and that makes this a rename of the stored group and not a new one.
    groupList->put(old.copyWith({.name = "New"}));
    // The test itself never rewrites the rule or Outer. MATCH,Old has to become MATCH,New, and
    // Outer's {Old, Older, DIRECT} has to become {New, Older, DIRECT}, as a result of the group's
    // put.
    ASSERT_TRUE(Shows<Rule>(rulesOf, [](auto& l) { return l.size() == 1 && l[0].ruleTarget == "New"; }));
    ASSERT_TRUE(Shows<ProxyGroup>(groupsOf, [](auto& l) {
        auto outer = std::find_if(l.begin(), l.end(), [](auto& g) { return g.name == "Outer"; });
        return outer != l.end() && *outer->proxies == models::StrList{"New", "Older", "DIRECT"};
    }));
    // The rename is one transaction: a failing group write leaves the rule's target too.
    BreakWrites("proxy_groups");
    // The front group is the one now called New. Only its table has triggers, so an update of the
    // rule would succeed by itself; just the rollback of a shared transaction can keep the target
    // at New.
    groupList->put(c_.read(groupsOf).value->front().copyWith({.name = "Newest"}));
    ASSERT_TRUE(db_.until(c_, [&] { return shown_.size() == 1; }));
    db_.drain(c_);
    // Read from the table, since the shown list could be right while the stored rule was not.
    EXPECT_EQ(db_.db().get(db_.db().rulesDao().queryProfileCustomRules(owner)).get()[0].ruleTarget, "New");
}

TEST_F(DatabaseNotifiersTest, AMoveWritesOneNewKey) {
    auto rules = c_.listen<AsyncValue<List<Rule>>>(globalRulesProvider, [](auto&, auto&) {});
    Loaded(globalRulesProvider);
    auto list = c_.notifier<GlobalRules>(globalRulesProvider);
    // Each rule goes to the front, so putting c, b, a gives the list a, b, c.
    for (const char* d : {"c.example", "b.example", "a.example"})
        list->put(Rule::parse(std::string("DOMAIN,") + d + ",DIRECT"));
    ASSERT_TRUE(Shows<Rule>(globalRulesProvider, [](auto& l) { return l.size() == 3; }));
    struct Case {
        std::size_t from, to;
    };
    // To the head, to the tail, and onto itself: a, b, c becomes c, a, b, then a, b, c again, and
    // the last move leaves it so. `to` is the index in the finished list.
    for (const Case& m : {Case{2, 0}, Case{0, 2}, Case{1, 1}}) {
        // A copy, because the move changes the shown list at once and the old keys are needed for
        // comparison.
        const List<Rule> before = *c_.read(globalRulesProvider).value;
        const std::int64_t moved = before[m.from].id;
        list->order(m.from, m.to);
        EXPECT_EQ(c_.read(globalRulesProvider).value->operator[](m.to).id, moved) << "shown at once";
        // The worker runs in order: once this read answers, the move is stored.
        const List<Rule> stored = db_.db().get(db_.db().rulesDao().queryGlobalAddedRules()).get();
        ASSERT_EQ(stored[m.to].id, moved);
        for (std::size_t i = 0; i < stored.size(); ++i) {
            if (i == m.to) continue;
            // A move adds and removes no rows, so each stored id is also found in the earlier
            // list.
            auto old =
                std::find_if(before.begin(), before.end(), [&](auto& b) { return b.id == stored[i].id; });
            EXPECT_EQ(old->order, stored[i].order) << "only the moved row is written";
        }
        // The new key must lie strictly between its neighbours' keys. At index 0 there is no left
        // neighbour and at the last index no right one, so that side is skipped.
        if (m.to > 0) EXPECT_LT(*stored[m.to - 1].order, *stored[m.to].order);
        if (m.to + 1 < stored.size()) EXPECT_LT(*stored[m.to].order, *stored[m.to + 1].order);
        // Lets the stored keys reach the shown list before the next round takes its copy of them.
        ASSERT_TRUE(Shows<Rule>(globalRulesProvider, [&](auto& l) { return l == stored; }));
    }
}

TEST_F(DatabaseNotifiersTest, AFailedWriteRestoresTheListAndIsReportedOnce) {
    common::LogCapture log;
    auto scripts = c_.listen<AsyncValue<List<Script>>>(scriptsProvider, [](auto&, auto&) {});
    Loaded(scriptsProvider);
    auto list = c_.notifier<Scripts>(scriptsProvider);
    list->put(Script::create("kept"));
    ASSERT_TRUE(Shows<Script>(scriptsProvider, [](auto& l) { return l.size() == 1; }));
    // The write of "kept" was queued earlier, so it runs before the triggers exist and survives.
    BreakWrites("scripts");
    list->put(Script::create("refused"));
    // The failure has not been delivered yet, so both scripts are still shown.
    EXPECT_EQ(c_.read(scriptsProvider).value->size(), 2u);
    ASSERT_TRUE(db_.until(c_, [&] { return !shown_.empty(); }));
    // Once the notice is out the list has already been restored: 2 entries back to 1.
    EXPECT_EQ(c_.read(scriptsProvider).value->size(), 1u);
    EXPECT_EQ(shown_, (std::vector<state::TestDialogs::Shown>{
                          {"notice", "Failed to save the change; it has been rolled back", "error"}}));
    const auto texts = log.texts();
    EXPECT_EQ(std::count_if(
                  texts.begin(), texts.end(),
                  [](auto& t) { return t.find("Optimistic database write failed: ") != std::string::npos; }),
              1);

    // A failed write followed by a good one before the first is answered: the good one's list.
    const Script refused = Script::create("refused again");
    // The triggers are still in place, so this write is bound to fail, but the container doesn't
    // learn of it before the waits below.
    list->put(refused);
    // The worker runs them in order: the first write fails, the trigger goes, the second is stored.
    MendWrites("scripts");
    const Script good = Script::create("good");
    list->put(good);
    ASSERT_TRUE(Shows<Script>(scriptsProvider, [&](auto& l) {
        return std::any_of(l.begin(), l.end(), [&](auto& s) { return s.id == good.id; }) &&
               std::none_of(l.begin(), l.end(), [&](auto& s) { return s.id == refused.id; });
    }));
    // Delivers whatever is left, then checks again: a late rollback to the list from before the
    // refused script would also drop the good one.
    db_.drain(c_);
    const auto final = *c_.read(scriptsProvider).value;
    EXPECT_TRUE(std::any_of(final.begin(), final.end(), [&](auto& s) { return s.id == good.id; }));
    EXPECT_FALSE(std::any_of(final.begin(), final.end(), [&](auto& s) { return s.id == refused.id; }));
    // One notice for each of the two failed writes, and none for the good one.
    EXPECT_EQ(shown_.size(), 2u);
}

TEST_F(DatabaseNotifiersTest, AChangeGivingAnEqualListNotifiesNobody) {
    const std::int64_t owner = StoredProfile();
    const auto groupsOf = proxyGroupsProvider(owner);
    int announced = 0;
    auto groups = c_.listen<AsyncValue<List<ProxyGroup>>>(groupsOf, [&](auto&, auto&) { ++announced; });
    Loaded(groupsOf);
    const int before = announced;
    // A write to the table that leaves this profile's rows as they are.
    const std::int64_t other = StoredProfile();
    db_.db().get(db_.db().proxyGroupsDao().count(other)).get();
    // Written past the notifier, so the container can learn of it only from the database. The row
    // belongs to the other profile but sits in the table that both lists are read from.
    db_.db()
        .run([&db = db_.db(), other](database::Executor& ex) {
            return database::TableInfoExt::put(
                ex, db.proxyGroups, database::ProxyGroupsCompanionExt::toCompanion(Group("X"), other));
        })
        .get();
    const auto otherGroups = proxyGroupsProvider(other);
    auto watchOther = c_.listen<AsyncValue<List<ProxyGroup>>>(otherGroups, [](auto&, auto&) {});
    // Shows that the write really was delivered. Without this, an unchanged count might only mean
    // that nothing had arrived yet.
    ASSERT_TRUE(Shows<ProxyGroup>(otherGroups, [](auto& l) { return l.size() == 1; }));
    db_.drain(c_);
    EXPECT_EQ(announced, before);
}

// A rule list read before a write lands may be delivered after it: it neither hides a rule just
// put nor brings back one just deleted. The database is held busy so that the write lands only
// after that list has been handed on.
TEST_F(DatabaseNotifiersTest, AListReadBeforeAWriteLandsKeepsTheWriteShown) {
    auto rules = c_.listen<AsyncValue<List<Rule>>>(globalRulesProvider, [](auto&, auto&) {});
    Loaded(globalRulesProvider);
    auto ruleList = c_.notifier<GlobalRules>(globalRulesProvider);
    auto has = [](const List<Rule>& l, const Rule& r) {
        return std::any_of(l.begin(), l.end(), [&](const Rule& x) { return x.id == r.id; });
    };
    // A change made elsewhere, whose list is queued for the next turn.
    auto storeElsewhere = [&](const char* text, const char* order) {
        const Rule r = Rule::parse(text).copyWith({.order = std::string(order)});
        // Goes straight to the table, so the notifier knows nothing of it. The empty job that
        // follows runs after everything queued before it, which leaves the new list waiting for
        // the container's next turn.
        db_.db().rulesDao().putGlobalRule(r).get();
        db_.db().run([](database::Executor&) {}).get();
        return r;
    };
    // Blocks the worker until the promise is fulfilled, so writes queued later stay unstored. The
    // shared future is captured by copy, giving the job its own handle.
    auto holdDatabase = [&](std::shared_future<void> until) {
        return db_.db().run([until](database::Executor&) { until.wait(); });
    };

    const Rule elsewhere = storeElsewhere("DOMAIN,elsewhere.example,DIRECT", "a5");
    std::promise<void> release;
    auto held = holdDatabase(release.get_future().share());
    const Rule put = Rule::parse("DOMAIN,put.example,DIRECT");
    ruleList->put(put);
    // Hands on the list read before the put, holding `elsewhere` but not `put`, while the put is
    // still stuck behind the held job.
    db_.drain(c_);
    const List<Rule> afterPut = *c_.read(globalRulesProvider).value;
    EXPECT_TRUE(has(afterPut, put)) << "hidden by the older list";
    // Proves that the older list did arrive; otherwise the check on `put` would pass without
    // testing anything.
    EXPECT_TRUE(has(afterPut, elsewhere));
    release.set_value();
    ASSERT_TRUE(Shows<Rule>(globalRulesProvider, [&](auto& l) { return l.size() == 2; }));

    const Rule later = storeElsewhere("DOMAIN,later.example,DIRECT", "a7");
    std::promise<void> release2;
    auto held2 = holdDatabase(release2.get_future().share());
    // The same race the other way round: the queued list still contains `put`, whose deletion
    // can't be stored yet.
    ruleList->delAll({put.id});
    db_.drain(c_);
    const List<Rule> afterDelete = *c_.read(globalRulesProvider).value;
    EXPECT_FALSE(has(afterDelete, put)) << "brought back by the older list";
    EXPECT_TRUE(has(afterDelete, later));
    release2.set_value();
    ASSERT_TRUE(Shows<Rule>(globalRulesProvider, [&](auto& l) {
        return l.size() == 2 && has(l, elsewhere) && has(l, later);
    }));
    // The table agrees: `elsewhere` and `later` remain and `put` is gone.
    EXPECT_EQ(db_.db().get(db_.db().rulesDao().queryGlobalAddedRules()).get().size(), 2u);
}

TEST_F(DatabaseNotifiersTest, ABurstOfWritesRebuildsWatchersOncePerTurn) {
    Def def{"labelsProvider", Kind::function, true};
    int builds = 0;
    const auto labels = BindFunction<std::string>(def, [&](Ref& ref) {
        ++builds;
        const auto profiles = ref.watch(profilesProvider);
        // The list can be empty before the first row arrives, so the label falls back to an empty
        // string.
        return profiles.empty() ? std::string() : profiles[0].label;
    });
    int announced = 0;
    auto sub = c_.listen<std::string>(labels, [&](auto&, auto&) { ++announced; });
    Profile p = Profile::normal("p");
    // Returns without waiting. The row is captured by value because the burst passes temporaries,
    // which are gone before the worker gets to them.
    auto put = [&](const Profile& row) {
        return db_.db().run([row, &db = db_.db()](database::Executor& ex) {
            return database::TableInfoExt::put(ex, db.profiles, database::ProfilesCompanionExt::toCompanion(row));
        });
    };
    put(p).get();
    ASSERT_TRUE(db_.until(c_, [&] { return c_.read(labels) == "p"; }));
    // Commits without waiting for the disk: the burst is about deliveries, not durability.
    db_.db().run([](database::Executor& ex) { ex.exec("PRAGMA synchronous=OFF"); }).get();
    // Counted only after the first label has settled, so the differences below belong to the burst
    // alone.
    const int buildsBefore = builds, announcedBefore = announced;
    // `copyWith` changes just the label, so all 10000 writes hit the same row and the last one
    // leaves p9999.
    for (int i = 0; i < 10000; ++i) put(p.copyWith({.label = "p" + std::to_string(i)}));
    // Every write and its delivery are queued once this has run.
    db_.db().run([](database::Executor&) {}).get();
    db_.drain(c_);
    EXPECT_EQ(c_.read(labels), "p9999");
    // The container didn't run during the burst, so its deliveries fall into one turn: 10000
    // writes cost one rebuild and one announcement, from "p" straight to "p9999", with no label in
    // between.
    EXPECT_EQ(builds - buildsBefore, 1);
    EXPECT_EQ(announced - announcedBefore, 1);
}

}  // namespace
}  // namespace app::providers
