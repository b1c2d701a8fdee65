#include "app/providers/whitelist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/common/fake_clock.h"
#include "app/common/log_capture.h"
#include "app/common/qt_test_support.h"
#include "app/providers/whitelist_client.h"

namespace app::providers {
namespace {

using enums::ZelkResultType;
using enums::ZelkRunKind;
using std::chrono::seconds;

const std::string kToken = "zelkf_abcdefghijklmnop";

// Answers every call with the next prepared type, or holds it until `release`.
struct FakeWhitelistClient {
    struct Call {
        std::string op, token;
    };
    std::vector<Call> calls;
    ZelkResultType pollType = ZelkResultType::applied;
    bool hold = false;
    std::vector<std::pair<Deferred<ZelkTokenResult>, ZelkTokenResult>> held;
    int resets = 0;

    Deferred<ZelkTokenResult> answer(const char* op, const ZelkToken& t, ZelkResultType type) {
        calls.push_back({op, t.value()});
        Deferred<ZelkTokenResult> d;
        ZelkTokenResult r{.label = t.label(), .type = type, .currentIp = "198.51.100.2"};
        if (hold) {
            held.emplace_back(d, r);
        } else {
            d.complete(r);
        }
        return d;
    }
    void release() {
        auto h = std::move(held);
        held.clear();
        for (auto& [d, r] : h) d.complete(r);
    }
    std::shared_ptr<WhitelistClient> client() {
        auto c = std::make_shared<WhitelistClient>();
        c->whitelist = [this](const ZelkToken& t) { return answer("whitelist", t, ZelkResultType::applied); };
        c->query = [this](const ZelkToken& t) { return answer("query", t, ZelkResultType::applied); };
        c->poll = [this](const ZelkToken& t) { return answer("poll", t, pollType); };
        c->resetConnections = [this] { ++resets; };
        return c;
    }
};

struct SchedulerTest : ::testing::Test {
    ZelkFirewallProps props{.enable = true,
                            .tokenEntries = models::List<models::ZelkTokenEntry>{{.token = kToken, .name = "home"}},
                            .pollSeconds = 10,
                            .moskEntries = models::List<models::ZelkTokenEntry>{{.token = "token_moskmoskmosk"}}};
    common::FakeClock clock;
    FakeWhitelistClient fake;
    WhitelistScheduler zelk{zelkWhitelistService(), [this] { return props; }, fake.client(), clock};
    WhitelistScheduler mosk{moskWhitelistService(), [this] { return props; }, fake.client(), clock};
    common::LogCapture log;

    std::size_t polls() const {
        std::size_t n = 0;
        for (const auto& c : fake.calls) n += c.op == "poll";
        return n;
    }
    // The delay before the next poll: advance until one more poll goes out.
    common::Duration nextPollAfter() {
        const auto before = polls();
        common::Duration waited{};
        while (polls() == before && waited < seconds(4000)) {
            clock.advance(seconds(1));
            waited += seconds(1);
        }
        return waited;
    }
};

TEST(WhitelistDelays, BackOffAndIntervals) {
    const std::tuple<int, int, int> cases[] = {{0, 10, 10}, {1, 10, 20}, {2, 10, 30}, {7, 10, 30}, {1, 1, 2},
                                               {4, 1, 16},  {5, 1, 30},  {3, 900, 900}, {0, 30, 30}, {2, 30, 30}};
    for (const auto& [failures, base, want] : cases)
        EXPECT_EQ(WhitelistScheduler::nextDelayFor(failures, seconds(base)), seconds(want)) << failures << " " << base;
    ZelkFirewallProps p;
    p.pollSeconds = 0;
    EXPECT_EQ(WhitelistScheduler::pollIntervalOf(p), seconds(1));
    p.pollSeconds = 7200;
    EXPECT_EQ(WhitelistScheduler::pollIntervalOf(p), seconds(3600));
}

TEST_F(SchedulerTest, FailingRunsBackOffAndACleanOneResets) {
    fake.pollType = ZelkResultType::error;
    zelk.start();
    EXPECT_EQ(polls(), 1u);
    EXPECT_EQ(nextPollAfter(), seconds(20));
    EXPECT_EQ(nextPollAfter(), seconds(30));
    EXPECT_EQ(nextPollAfter(), seconds(30));
    fake.pollType = ZelkResultType::applied;
    EXPECT_EQ(nextPollAfter(), seconds(30));
    EXPECT_EQ(nextPollAfter(), seconds(10));
    // Mosk keeps 900 s whatever fails.
    fake.pollType = ZelkResultType::error;
    mosk.start();
    zelk.dispose();
    EXPECT_EQ(nextPollAfter(), seconds(900));
    EXPECT_EQ(nextPollAfter(), seconds(900));
    // A network change resets the failures and polls at once.
    const auto before = polls();
    mosk.onNetworkChanged();
    EXPECT_EQ(polls(), before + 1);
    EXPECT_EQ(fake.resets, 1);
}

TEST_F(SchedulerTest, NotAppliedPollsAreWhitelistedAndLoggedSo) {
    fake.pollType = ZelkResultType::notApplied;
    zelk.start();
    ASSERT_EQ(fake.calls.size(), 2u);
    EXPECT_EQ(fake.calls[1].op, "whitelist");
    const auto& state = zelk.state();
    ASSERT_EQ(state.results.size(), 1u);
    EXPECT_EQ(state.results[0].name, "home");
    EXPECT_EQ(state.results[0].tokenValue, kToken);
    EXPECT_EQ(state.lastRunKind, ZelkRunKind::poll);
    bool logged = false;
    for (const auto& l : log.texts())
        logged = logged || l.find("zelk firewall whitelist #1 zelkf_abcdef… applied 198.51.100.2") != std::string::npos;
    EXPECT_TRUE(logged);
    // An unchanged poll result is not logged again.
    fake.pollType = ZelkResultType::applied;
    zelk.pollNow();
    const auto lines = log.texts().size();
    zelk.pollNow();
    EXPECT_EQ(log.texts().size(), lines);
}

TEST_F(SchedulerTest, RunsQueueBehindTheOneInFlight) {
    fake.hold = true;
    zelk.start();
    ASSERT_EQ(fake.held.size(), 1u);
    EXPECT_FALSE(zelk.state().isRunning);
    zelk.query();
    EXPECT_TRUE(zelk.state().isRunning);  // busy at once
    zelk.whitelist();
    zelk.pollNow();  // a poll never replaces what waits
    fake.release();
    // The poll's results are published busy, and the whitelist starts at once.
    EXPECT_EQ(zelk.state().lastRunKind, ZelkRunKind::poll);
    EXPECT_TRUE(zelk.state().isRunning);
    ASSERT_EQ(fake.calls.size(), 2u);
    EXPECT_EQ(fake.calls[1].op, "whitelist");
    fake.release();
    EXPECT_FALSE(zelk.state().isRunning);
    EXPECT_EQ(zelk.state().lastRunKind, ZelkRunKind::whitelist);
    EXPECT_EQ(fake.calls.size(), 2u);
    EXPECT_TRUE(zelk.timerPending());
}

TEST_F(SchedulerTest, SettingsChangesActOnlyOnTokensAndSwitches) {
    zelk.start();
    const auto calls = fake.calls.size();
    auto renamed = props.copyWith({.tokenEntries = models::List<models::ZelkTokenEntry>{{.token = kToken, .name = "x"}}});
    zelk.settingsChanged(props, renamed);
    EXPECT_EQ(fake.calls.size(), calls);
    auto off = props.copyWith({.enable = false});
    const auto previous = props;
    props = off;
    zelk.settingsChanged(previous, off);
    EXPECT_FALSE(zelk.timerPending());
    zelk.whitelist();
    zelk.onNetworkChanged();
    EXPECT_EQ(fake.calls.size(), calls);
}

TEST_F(SchedulerTest, QuickSwitchesApplyAtMostTwiceAndEndWithOneWhitelistEach) {
    zelk.start();
    mosk.start();
    std::vector<Deferred<bool>> applies;
    WhitelistCoordinator coordinator(
        zelk, mosk,
        [&] {
            applies.emplace_back();
            return applies.back();
        },
        [] { return true; });
    // A run overlapping the switch publishes nothing.
    fake.hold = true;
    zelk.pollNow();
    clock.advance(seconds(10));
    ASSERT_EQ(fake.held.size(), 1u);
    const auto published = zelk.state().lastRunAt;
    props.enable = false;
    coordinator.onEnableChanged();
    props.enable = true;
    coordinator.onEnableChanged();
    fake.release();
    EXPECT_EQ(zelk.state().lastRunAt, published);
    EXPECT_TRUE(zelk.state().isRunning);
    fake.hold = false;
    fake.calls.clear();
    ASSERT_EQ(applies.size(), 1u);
    applies[0].complete(true);
    ASSERT_EQ(applies.size(), 2u);
    EXPECT_TRUE(fake.calls.empty());
    applies[1].complete(false);
    ASSERT_EQ(fake.calls.size(), 2u);
    EXPECT_EQ(fake.calls[0].op, "whitelist");
    EXPECT_EQ(fake.calls[1].op, "whitelist");
    EXPECT_NE(fake.calls[0].token, fake.calls[1].token);
    EXPECT_EQ(applies.size(), 2u);
    bool warned = false;
    for (const auto& l : log.texts()) warned = warned || l.find("whitelist: applying the DIRECT route failed") != std::string::npos;
    EXPECT_TRUE(warned);
}

TEST(WhitelistRoute, DirectInboundOnlyWhileTheProxyRuns) {
    common::TestApp();
    bool started = true, suspended = false;
    setWhitelistProxyState([&] { return started; }, [&] { return suspended; });
    const std::string route = whitelistRoute().get();
    EXPECT_TRUE(route.starts_with("PROXY ")) << route;
    EXPECT_NE(route.find("@127.0.0.1:"), std::string::npos) << route;
    EXPECT_EQ(whitelistRoute().get(), route);  // one endpoint per run
    suspended = true;
    EXPECT_EQ(whitelistRoute().get(), "DIRECT");
    started = false;
    suspended = false;
    EXPECT_EQ(whitelistRoute().get(), "DIRECT");
    setWhitelistProxyState([] { return false; }, [] { return false; });
}

}  // namespace
}  // namespace app::providers
