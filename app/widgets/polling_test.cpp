#include "app/widgets/polling.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/common/fake_clock.h"
#include "app/common/log.h"

namespace app::widgets {
namespace {

using namespace std::chrono_literals;

// A host whose polls finish when the test says so.
struct Host {
    common::FakeClock clock;
    std::vector<common::Deferred<void>> polls;
    std::vector<std::function<bool()>> current;
    int inFlight = 0, maxInFlight = 0;
    std::unique_ptr<ActivePollingMixin> mixin;

    explicit Host(bool immediately = true, common::Duration interval = 1s) {
        ActivePollingMixin::Host h;
        h.name = "_TestHostState";
        h.pollInterval = interval;
        h.pollImmediately = immediately;
        h.poll = [this](std::function<bool()> isCurrent) {
            common::Deferred<void> d;
            polls.push_back(d);
            current.push_back(std::move(isCurrent));
            maxInFlight = std::max(maxInFlight, ++inFlight);
            d.onDone([this] { --inFlight; });
            return d;
        };
        mixin = std::make_unique<ActivePollingMixin>(clock, std::move(h));
    }
    void finishLast() { polls.back().complete(); }
};

TEST(ActivePolling, OneChainPollsInTurn) {
    Host h;
    h.mixin->afterFirstFrame();
    h.mixin->startPolling();  // a second start joins the running chain
    EXPECT_EQ(h.mixin->generation(), 1);
    ASSERT_EQ(h.polls.size(), 1u);
    // A slow poll: nothing new starts while it runs, however long it takes.
    h.clock.advance(2500ms);
    EXPECT_EQ(h.polls.size(), 1u);
    h.finishLast();
    h.clock.advance(999ms);
    EXPECT_EQ(h.polls.size(), 1u);
    h.clock.advance(1ms);  // the interval runs from the end of the poll
    EXPECT_EQ(h.polls.size(), 2u);
    EXPECT_EQ(h.maxInFlight, 1);
}

TEST(ActivePolling, PageSwitchDropsTheResultAndComingBackStartsAtOnce) {
    Host h;
    h.mixin->afterFirstFrame();
    ASSERT_EQ(h.polls.size(), 1u);
    h.mixin->setPageActive(false);
    EXPECT_FALSE(h.current[0]());  // the poll in flight must not apply its result
    h.finishLast();
    h.clock.advance(10s);
    EXPECT_EQ(h.polls.size(), 1u);
    EXPECT_FALSE(h.mixin->timerPending());
    h.mixin->setPageActive(true);
    EXPECT_EQ(h.polls.size(), 2u);
    EXPECT_TRUE(h.current[1]());
    // Restarting with a poll in flight: a new one at once, and only it counts.
    h.mixin->restartPolling();
    ASSERT_EQ(h.polls.size(), 3u);
    EXPECT_FALSE(h.current[1]());
    EXPECT_TRUE(h.current[2]());
    // Going to the background pauses it too.
    h.mixin->setAppResumed(false);
    EXPECT_FALSE(h.current[2]());
}

TEST(ActivePolling, DelayedHostWaitsAFullInterval) {
    Host h(false, 60s);
    h.mixin->afterFirstFrame();
    EXPECT_TRUE(h.polls.empty());
    h.clock.advance(59s);
    EXPECT_TRUE(h.polls.empty());
    h.clock.advance(1s);
    EXPECT_EQ(h.polls.size(), 1u);
}

TEST(ActivePolling, AFailedPollIsLoggedAndTheChainGoesOn) {
    std::vector<std::string> lines;
    common::commonPrint.setOutput([&](const std::string& l) { lines.push_back(l); });
    Host h;
    h.mixin->afterFirstFrame();
    h.polls.back().fail(std::make_exception_ptr(std::runtime_error("boom")));
    common::commonPrint.setOutput({});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("_TestHostState poll error: boom"), std::string::npos) << lines[0];
    h.clock.advance(1s);
    EXPECT_EQ(h.polls.size(), 2u);
}

TEST(ActivePolling, DisposingWithAPollInFlightIsSafe) {
    Host h;
    h.mixin->afterFirstFrame();
    h.mixin.reset();
    EXPECT_FALSE(h.current[0]());
    h.finishLast();
    EXPECT_EQ(h.clock.pending(), 0u);
}

TEST(ActiveFeed, BurstsFoldIntoOneRefresh) {
    common::FakeClock clock;
    int refreshes = 0;
    bool visible = true;
    ActiveFeedMixin feed(clock, {"_TestFeedState", [&] { return visible; }, [&] { ++refreshes; }});
    for (int i = 0; i < 100; ++i) {
        feed.requestFeedRefresh();
        clock.advance(2ms);  // 100 changes within 200 ms
    }
    clock.advance(100ms);
    EXPECT_EQ(refreshes, 1);
    clock.advance(1s);
    EXPECT_EQ(refreshes, 1);
    // Hidden: changes only mark it dirty; showing it flushes on the next turn.
    visible = false;
    feed.syncFeedVisibility();
    for (int i = 0; i < 100; ++i) feed.requestFeedRefresh();
    clock.advance(1s);
    EXPECT_EQ(refreshes, 1);
    visible = true;
    feed.syncFeedVisibility();
    clock.advance(0ms);
    EXPECT_EQ(refreshes, 2);
}

TEST(ActiveFeed, AFailedRefreshIsNotRetried) {
    common::FakeClock clock;
    int calls = 0;
    std::vector<std::string> lines;
    common::commonPrint.setOutput([&](const std::string& l) { lines.push_back(l); });
    ActiveFeedMixin* self = nullptr;
    ActiveFeedMixin feed(clock, {"_TestFeedState", [] { return true; }, [&] {
                                     ++calls;
                                     self->requestFeedRefresh();  // changes arrive meanwhile
                                     throw std::runtime_error("bad row");
                                 }});
    self = &feed;
    feed.requestFeedRefresh();
    clock.advance(5s);
    common::commonPrint.setOutput({});
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("_TestFeedState feed refresh error: bad row"), std::string::npos);
    feed.requestFeedRefresh();  // the next change brings the next refresh
    clock.advance(300ms);
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace app::widgets
