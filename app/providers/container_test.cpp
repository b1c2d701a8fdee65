/*
 * Drives a Container and its providers on a FakeClock, where time moves just when a test calls
 * advance. A test binds providers, listens or reads, changes a notifier and then calls
 * advance(0ms), so that rebuilds and disposals queued for the next turn have run before it checks.
 * Build counters, disposal counters and recorded notifications show how often the container did
 * its work, beside the values it returns. The clock is declared ahead of the container in each
 * test, because the container is given its address.
 */
#include "app/providers/container.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/common/fake_clock.h"
#include "app/providers/kinds.h"

namespace app::providers {
namespace {

using common::FakeClock;
using namespace std::chrono_literals;

// build gives 0, so a value of 0 marks a fresh state. add works from the current state, so two
// calls in one turn add up.
class Counter : public Notifier<int> {
  public:
    int build(Ref&) override { return 0; }
    void add(int n = 1) { setState(state() + n); }
};

// The build functions capture this, so a Graph must stay where it was constructed. The definitions
// come before the providers bound from them because members are initialised in declaration order.
struct Graph {
    Def counterDef{"counterProvider", Kind::notifier, false};
    Def doubledDef{"doubledProvider", Kind::function, true};
    Def parityDef{"parityProvider", Kind::function, true};
    Def labelDef{"labelProvider", Kind::function, true, true};
    Provider<int> counter = BindNotifier<Counter>(counterDef);
    int doubledBuilds = 0;
    int parityBuilds = 0;
    Provider<int> doubled = BindFunction<int>(doubledDef, [this](Ref& ref) {
        ++doubledBuilds;
        return ref.watch(counter) * 2;
    });
    Provider<bool> parity = BindFunction<bool>(parityDef, [this](Ref& ref) {
        ++parityBuilds;
        // Watches the projected bool and not the number, so the dependency changes only when
        // evenness does.
        return ref.watch(counter.select([](int v) { return v % 2 == 0; }));
    });
    Family<std::string> label = BindFunctionFamily<std::string>(
        labelDef, [](Ref&, const Argument& a) { return "#" + std::to_string(a.as<std::int64_t>()); });
};

TEST(ContainerTest, WatchersRebuildOnChangeAndSelectionsOnlyWhenTheProjectionChanges) {
    FakeClock clock;
    Container c({}, &clock);
    Graph g;
    // Pairs of the previous and the next value. The first build is not among them: the test
    // expects one entry after the counter has gone from 0 to 1.
    std::vector<std::pair<std::optional<bool>, bool>> seen;
    auto sub = c.listen<bool>(
        g.parity, [&](const std::optional<bool>& prev, const bool& next) { seen.emplace_back(prev, next); });
    auto sub2 = c.listen<int>(g.doubled, [](const std::optional<int>&, const int&) {});
    EXPECT_EQ(c.read(g.doubled), 0);
    auto counter = c.notifier<Counter>(g.counter);
    counter->add();
    clock.advance(0ms);
    EXPECT_EQ(c.read(g.doubled), 2);
    EXPECT_EQ(seen, (std::vector<std::pair<std::optional<bool>, bool>>{{true, false}}));
    // 1 -> 3 keeps the parity: the selection does not rebuild its watcher.
    counter->add(2);
    clock.advance(0ms);
    // One build for 0 and one for 1; the step to 3 added none.
    EXPECT_EQ(g.parityBuilds, 2);
    EXPECT_EQ(c.read(g.doubled), 6);
    // Two changes in one turn rebuild a watcher once.
    counter->add();
    counter->add();
    clock.advance(0ms);
    EXPECT_EQ(c.read(g.doubled), 10);
    // The counter changed four times, but the last two changes shared a turn: one first build plus
    // three rebuilds, giving 0, 2, 6 and 10.
    EXPECT_EQ(g.doubledBuilds, 4);
}

TEST(ContainerTest, FamilyMembersAreKeyedByTheirArgumentsValue) {
    FakeClock clock;
    Container c({}, &clock);
    Graph g;
    const auto a = g.label.member(Argument::of<std::int64_t>(3));
    const auto b = g.label.member(Argument::of<std::int64_t>(3));
    // The two members come from separate Argument objects, so equality here rests on the value 3
    // and not on identity.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.toString(), "labelProvider(3)");
    EXPECT_NE(a, g.label.member(Argument::of<std::int64_t>(4)));
    auto keep = c.listen<std::string>(a, [](auto&, auto&) {});
    // Only a has a listener. Finding b's key shows that both handles lead to the same state.
    EXPECT_TRUE(c.exists(b.key));
    EXPECT_EQ(c.read(b), "#3");
    const auto rec =
        Argument::record({{"proxyName", Argument::of<std::string>("p")}, {"testUrl", Argument()}});
    EXPECT_EQ(rec,
              Argument::record({{"proxyName", Argument::of<std::string>("p")}, {"testUrl", Argument()}}));
    EXPECT_EQ(rec.text(), "(proxyName: p, testUrl: null)");
}

TEST(ContainerTest, AnUnwatchedAutoDisposedStateIsBuiltAgainOnTheNextRead) {
    FakeClock clock;
    Container c({}, &clock);
    Graph g;
    int disposed = 0;
    Def def{"onceProvider", Kind::function, true};
    int builds = 0;
    auto once = BindFunction<int>(def, [&](Ref& ref) {
        ++builds;
        ref.onDispose([&] { ++disposed; });
        return 7;
    });
    EXPECT_EQ(c.read(once), 7);
    EXPECT_EQ(c.read(once), 7);
    // Nothing listens, yet the second read finds the state of the first: disposal waits for the
    // next turn, which the advance below brings.
    EXPECT_EQ(builds, 1);
    clock.advance(0ms);
    EXPECT_EQ(disposed, 1);
    EXPECT_FALSE(c.exists(once.key));
    EXPECT_EQ(c.read(once), 7);
    EXPECT_EQ(builds, 2);
    // A keep-alive link holds it until closed.
    Def keptDef{"keptProvider", Kind::function, true};
    // Held outside the build function, so the link outlasts the build and the test decides when to
    // close it.
    KeepAliveLink link;
    auto kept = BindFunction<int>(keptDef, [&](Ref& ref) {
        link = ref.keepAlive();
        return 1;
    });
    c.read(kept);
    clock.advance(0ms);
    EXPECT_TRUE(c.exists(kept.key));
    link.close();
    clock.advance(0ms);
    EXPECT_FALSE(c.exists(kept.key));
    // A kept-alive declaration stays whatever listens.
    c.read(g.counter);
    clock.advance(0ms);
    // counterDef has false where the definitions above have true, so its state survives a turn
    // without a listener.
    EXPECT_TRUE(c.exists(g.counter.key));
}

TEST(ContainerTest, AFailingAsyncProviderIsRetriedTenTimesWithDoublingDelays) {
    struct Case {
        RetryPolicy retry;
        int attempts;
    };
    // The default policy gives the first attempt plus ten retries, 11 in all; noRetry leaves the
    // first attempt alone.
    for (const Case& tc : {Case{{}, 11}, Case{noRetry, 1}}) {
        FakeClock clock;
        Container c({}, &clock);
        Def def{"failingProvider", Kind::asyncFunction, true};
        def.retry = tc.retry;
        std::vector<common::TimePoint> attempts;
        auto failing = BindAsync<int>(def, [&](Ref&) {
            attempts.push_back(clock.now());
            return common::Deferred<int>::failed(std::make_exception_ptr(std::runtime_error("down")));
        });
        auto sub = c.listen<AsyncValue<int>>(failing, [](auto&, auto&) {});
        // The ten delays add up to 38.2 seconds, so a minute covers them all and would also reveal
        // an eleventh retry.
        clock.advance(60s);
        ASSERT_EQ(static_cast<int>(attempts.size()), tc.attempts);
        std::vector<long> gaps;
        for (std::size_t i = 1; i < attempts.size(); ++i) {
            gaps.push_back(std::chrono::duration_cast<Millis>(attempts[i] - attempts[i - 1]).count());
        }
        if (tc.attempts == 11) {
            // The delay doubles from 200 ms and stays at 6400 ms from the sixth retry on.
            EXPECT_EQ(gaps, (std::vector<long>{200, 400, 800, 1600, 3200, 6400, 6400, 6400, 6400, 6400}));
        }
        const auto v = c.read(failing);
        EXPECT_TRUE(v.hasError());
        // Once the retries are used up the error stays and no timer is left behind.
        EXPECT_EQ(clock.pending(), 0u);
    }
}

TEST(ContainerTest, AsyncValuesKeepTheLastDataWhileLoadingAgain) {
    FakeClock clock;
    Container c({}, &clock);
    Def srcDef{"srcProvider", Kind::notifier, false};
    auto src = BindNotifier<Counter>(srcDef);
    Def def{"slowProvider", Kind::asyncFunction, true};
    std::vector<common::Deferred<int>> pending;
    // Each build appends its own Deferred and returns a copy that shares its outcome, so the test
    // can settle a given build later through its index.
    auto slow = BindAsync<int>(def, [&](Ref& ref) {
        ref.watch(src);
        pending.emplace_back();
        return pending.back();
    });
    auto sub = c.listen<AsyncValue<int>>(slow, [](auto&, auto&) {});
    EXPECT_TRUE(c.read(slow).isLoading());
    pending[0].complete(5);
    EXPECT_EQ(c.read(slow), AsyncValue<int>::data(5));
    c.notifier<Counter>(src)->add();
    clock.advance(0ms);
    // The rebuild is waiting on its own Deferred, and the 5 from the build before is carried along
    // in the loading value.
    EXPECT_EQ(c.read(slow), AsyncValue<int>::loading(5));
    // The first build's late answer is no longer heard.
    pending[1].fail(std::make_exception_ptr(std::runtime_error("x")));
    EXPECT_TRUE(c.read(slow).isLoading());
    EXPECT_EQ(c.read(slow).value, 5);
}

class EditedGroup : public Notifier<std::string> {
  public:
    std::string build(Ref&) override {
        throw StateError("editedProvider must be overridden before it is read");
    }
};

TEST(ContainerTest, ScopedOverridesHoldOnlyInsideTheirScope) {
    FakeClock clock;
    Container root({}, &clock);
    Def def{"editedProvider", Kind::notifier, true};
    auto edited = BindNotifier<EditedGroup>(def);
    EXPECT_THROW(
        {
            try {
                root.read(edited);
            } catch (const StateError& e) {
                EXPECT_STREQ(e.what(), "editedProvider must be overridden before it is read");
                // Rethrown so that EXPECT_THROW can check the type after the message has been
                // compared.
                throw;
            }
        },
        StateError);
    int disposed = 0;
    {
        // Replaces the build function only; the notifier is still an EditedGroup, as the typed
        // notifier call below relies on.
        Container scope({OverrideWithBuild<std::string>(edited,
                                                        [&](Ref& ref) {
                                                            ref.onDispose([&] { ++disposed; });
                                                            return std::string("group A");
                                                        })},
                        nullptr, &root);
        // Has no override of its own, so its reads and writes land in the state held by scope.
        Container nested({}, nullptr, &scope);
        EXPECT_EQ(nested.read(edited), "group A");
        nested.notifier<EditedGroup>(edited)->update([](const std::string& s) { return s + "!"; });
        EXPECT_EQ(scope.read(edited), "group A!");
    }
    // Leaving the block destroys nested and then scope, and the one shared state is disposed once.
    EXPECT_EQ(disposed, 1);
    EXPECT_THROW(root.read(edited), StateError);
}

TEST(ContainerTest, AProviderWatchingItselfFailsNamingTheChain) {
    FakeClock clock;
    Container c({}, &clock);
    Def aDef{"aProvider", Kind::function, true};
    Def bDef{"bProvider", Kind::function, true};
    // Both are declared before either is bound, since each build function refers to the other by
    // reference.
    Provider<int> a, b;
    a = BindFunction<int>(aDef, [&](Ref& ref) { return ref.watch(b) + 1; });
    b = BindFunction<int>(bDef, [&](Ref& ref) { return ref.watch(a) + 1; });
    try {
        c.read(a);
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Circular dependency: aProvider -> bProvider -> aProvider");
    }
    // A minute of clock time shows that the cycle error has left no retry scheduled.
    clock.advance(60s);
    EXPECT_EQ(clock.pending(), 0u);
}

TEST(ContainerTest, ANotifierWrittenAfterDisposalDoesNothing) {
    FakeClock clock;
    Container c({}, &clock);
    Def def{"shortProvider", Kind::notifier, true};
    auto p = BindNotifier<Counter>(def);
    // Nothing listens, so the state goes on the next turn while n still holds the notifier.
    auto n = c.notifier<Counter>(p);
    clock.advance(0ms);
    EXPECT_FALSE(c.exists(p.key));
    EXPECT_FALSE(n->mounted());
    n->add();
    EXPECT_EQ(n->state(), 0);
    // This read builds a new state from build, so 0 here is a fresh start.
    EXPECT_EQ(c.read(p), 0);
}

}  // namespace
}  // namespace app::providers
