// The provider health check over proxies whose URL tests take a set time and count themselves.

#include "core/engine/adapter/provider/healthcheck.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "core/engine/adapter/provider/proxies_testing.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/log/log.h"
#include "tests/support/eventually.h"
#include "tests/support/log_lines.h"

namespace core::adapter::provider {
namespace {

using namespace std::chrono_literals;
using tests::Eventually;
using tests::support::LogLines;

HealthCheckPtr Make(const HealthCheck::ProxyList& proxies, std::string url,
                    HealthCheck::Duration interval = {}, bool lazy = false) {
    return std::make_shared<HealthCheck>(proxies, std::move(url), 1s, interval, lazy,
                                         utils::IntRanges<uint16_t>{});
}

TEST(HealthCheck, TestsEveryProxyPerURLAtMostTenAtOnce) {
    auto counter = std::make_shared<TestCounter>();
    auto proxies = FakeProxies(30, counter, 20ms);
    auto hc = Make(proxies, "http://main.test/");
    hc->registerHealthCheckTask("http://extra.test/", {}, "", 0);
    runtime::RunSync(hc->check());
    EXPECT_EQ(counter->Total(), 60);
    EXPECT_EQ(counter->Count("http://main.test/"), 30);
    EXPECT_EQ(counter->Count("http://extra.test/"), 30);
    EXPECT_EQ(counter->maxInFlight.load(), 10);
    for (const auto& p : proxies) EXPECT_TRUE(p->AliveForTestUrl("http://extra.test/"));
}

TEST(HealthCheck, ChecksDuringARunJoinItAndChecksWithinASecondAfterItDoNothing) {
    auto counter = std::make_shared<TestCounter>();
    auto hc = Make(FakeProxies(3, counter, 200ms), "http://main.test/");
    auto started = std::chrono::steady_clock::now();
    auto waited = std::chrono::steady_clock::duration{};
    auto three = [hc, &started, &waited]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto ended = std::make_shared<std::atomic<int>>(0);
        auto one = [](HealthCheckPtr hc, std::shared_ptr<std::atomic<int>> ended) -> Task<void> {
            co_await hc->check();
            ++*ended;
        };
        started = std::chrono::steady_clock::now();  // no later than the run starts
        for (int i = 0; i < 3; ++i) runtime::Spawn(ex, one(hc, ended));
        co_await runtime::Sleep(150ms);
        EXPECT_EQ(ended->load(), 0);
        // All end with the one 200 ms run, however late a loaded machine lets it end.
        for (int i = 0; i < 6000 && ended->load() < 3; ++i) co_await runtime::Sleep(5ms);
        EXPECT_EQ(ended->load(), 3);
        waited = std::chrono::steady_clock::now() - started;
        co_await hc->check();  // within a second of it: nothing
    };
    runtime::RunSync(three());
    // The run ended at least 200 ms after the start; a last check that came more than a second
    // after the run (a loaded machine) may test again.
    if (waited < 1200ms) {
        EXPECT_EQ(counter->Total(), 3);
    } else {
        EXPECT_EQ(counter->Total() % 3, 0);
    }
}

TEST(HealthCheck, WithoutAURLOnlyTheExtraURLsAreTested) {
    LogLines logs;
    log::SetLevel(log::LogLevel::kDebug);
    auto counter = std::make_shared<TestCounter>();
    auto hc = NewHealthCheck(FakeProxies(2, counter, 0ms), "", 0, 300, true, {});
    EXPECT_EQ(hc->interval(), HealthCheck::Duration::zero());
    EXPECT_EQ(hc->timeout(), kDefaultTestTimeout);
    hc->registerHealthCheckTask("http://extra.test/", {}, "", 0);
    runtime::RunSync(hc->check());
    EXPECT_EQ(counter->Total(), 2);
    EXPECT_EQ(counter->Count("http://extra.test/"), 2);
    EXPECT_EQ(logs.Count("Health Check has been skipped due to testUrl is empty"), 1);
    EXPECT_EQ(logs.Count("Start New Health Checking {"), 1);
    EXPECT_EQ(logs.Count("Finish A Health Checking {"), 1);
    EXPECT_EQ(
        logs.Count("Health Checked, proxy: p0, url: http://extra.test/, alive: true, delay: 1 ms uid: {"), 1);
}

TEST(HealthCheck, RegisteredURLsKeepTheirFiltersAndTheFirstExpectedStatus) {
    LogLines logs;
    log::SetLevel(log::LogLevel::kDebug);
    auto counter = std::make_shared<TestCounter>();
    auto proxies = FakeProxies(0, counter, 0ms);
    for (std::string name : {"a1", "b1", "c1"})
        proxies.push_back(std::make_shared<FakeProxy>(name, counter, 0ms));
    auto hc = NewHealthCheck(proxies, "http://main.test/", 0, 0, false, {});
    hc->registerHealthCheckTask(" http://main.test/ ", {}, "a", 60);
    EXPECT_EQ(logs.Count("ignore invalid health check url: http://main.test/"), 1);
    EXPECT_EQ(hc->interval(), HealthCheck::Duration::zero());  // the ignored URL set nothing

    hc->registerHealthCheckTask("http://x.test/", utils::IntRanges<uint16_t>{{204, 204}}, " a ` ` b1 ", 60);
    hc->registerHealthCheckTask("http://x.test/", utils::IntRanges<uint16_t>{{200, 200}}, "", 120);
    EXPECT_EQ(logs.Count("health check url: http://x.test/ exists"), 1);
    EXPECT_EQ(hc->interval(), 60s);
    auto extra = hc->extra();
    ASSERT_EQ(extra.size(), 1u);
    EXPECT_EQ(extra["http://x.test/"].filters, (std::set<std::string>{"a", "b1"}));
    EXPECT_EQ(extra["http://x.test/"].expectedStatus.String(), "204");

    runtime::RunSync(hc->check());
    EXPECT_EQ(counter->Count("http://main.test/"), 3);
    EXPECT_EQ(counter->Count("http://x.test/"), 2);  // a1 and b1
    EXPECT_EQ(counter->Count("http://x.test/c1"), 0);
}

TEST(HealthCheck, FilterPiecesAreTrimmedAndEmptyOnesDropped) {
    struct Case {
        std::string filter;
        std::set<std::string> want;
    };
    for (const Case& c : std::vector<Case>{
             {"", {}}, {"  ", {}}, {"a", {"a"}}, {" a ` ` b ", {"a", "b"}}, {"``", {}}, {"a`a", {"a"}}}) {
        std::set<std::string> got;
        splitAndAddFiltersToExtra(c.filter, got);
        EXPECT_EQ(got, c.want) << c.filter;
    }
}

TEST(HealthCheck, AnExtraURLWhoseJoinedFilterDoesNotCompileIsSkipped) {
    auto counter = std::make_shared<TestCounter>();
    auto hc = Make(FakeProxies(2, counter, 0ms), "http://main.test/");
    hc->registerHealthCheckTask("http://x.test/", {}, "(", 0);
    runtime::RunSync(hc->check());
    EXPECT_EQ(counter->Total(), 2);
}

TEST(HealthCheck, ALazyLoopSkipsTicksUntilTouchedButRunsItsFirstCheck) {
    LogLines logs;
    log::SetLevel(log::LogLevel::kDebug);
    auto counter = std::make_shared<TestCounter>();
    auto hc = Make(FakeProxies(2, counter, 0ms), "http://main.test/", 100ms, true);  // a scaled-down tick
    const auto started = std::chrono::steady_clock::now();  // no later than the first run
    hc->startProcess();
    EXPECT_TRUE(Eventually([&] { return counter->Total() == 2; }));
    EXPECT_TRUE(Eventually([&] { return logs.Count("Skip once health check because we are lazy") >= 2; }));
    // Touched: the ticks check (and, within a second of the first run, share its result).
    // A tick skips when the last touch is a period old, so the toucher notes its longest gap: a
    // loaded machine that stalls it that long lets a tick skip rightly.
    std::atomic<bool> stop{false}, touching{false};
    auto longestGap = std::chrono::steady_clock::duration::zero();  // read after the join
    std::thread toucher([&] {
        auto before = std::chrono::steady_clock::now();
        hc->touch();
        touching = true;
        while (!stop) {
            std::this_thread::sleep_for(5ms);
            const auto next = std::chrono::steady_clock::now();
            hc->touch();
            longestGap = std::max(longestGap, std::chrono::steady_clock::now() - before);
            before = next;
        }
    });
    while (!touching) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // a tick that looked before the first touch has logged
    const int skipped = logs.Count("Skip once health check because we are lazy");
    std::this_thread::sleep_for(400ms);
    const int skippedAfter = logs.Count("Skip once health check because we are lazy");  // still touching
    stop = true;
    toucher.join();
    hc->close();
    if (longestGap < 100ms) {
        EXPECT_EQ(skippedAfter, skipped);
    }
    // The ticks' checks share the first run's result while they come within a second of it; a
    // loaded machine may have let more time pass, and a tick after that tests again.
    if (std::chrono::steady_clock::now() - started < 1s) {
        EXPECT_EQ(counter->Total(), 2);
    } else {
        EXPECT_GE(counter->Total(), 2);
    }
}

TEST(HealthCheck, ChecksStartedWhileHeldRunWhenTheLastHoldEnds) {
    auto periodic = std::make_shared<TestCounter>(), listed = std::make_shared<TestCounter>(),
         closed = std::make_shared<TestCounter>();
    auto a = Make(FakeProxies(2, periodic, 0ms), "http://main.test/", 1h);
    auto b = Make(FakeProxies(3, listed, 0ms), "http://main.test/");
    auto c = Make(FakeProxies(4, closed, 0ms), "http://main.test/");
    CheckHold outer = HoldChecks(), inner = HoldChecks();
    a->startProcess();
    c->startCheck();
    b->startCheck();
    c->close();
    EXPECT_EQ(listed->Total(), 0);
    inner.reset();
    EXPECT_EQ(listed->Total(), 0);
    outer.reset();
    EXPECT_TRUE(Eventually([&] { return periodic->Total() == 2 && listed->Total() == 3; }));
    EXPECT_EQ(closed->Total(), 0);
    // Checks asked for are not held.
    CheckHold again = HoldChecks();
    auto d = Make(FakeProxies(1, listed, 0ms), "http://main.test/");
    runtime::RunSync(d->check());
    EXPECT_EQ(listed->Total(), 4);
    a->close();
}

TEST(HealthCheck, CloseEndsTheLoopAndAbortsTheTestsInFlight) {
    auto counter = std::make_shared<TestCounter>();
    auto hc = Make(FakeProxies(20, counter, 10s), "http://main.test/", 100ms);
    hc->startProcess();
    EXPECT_TRUE(Eventually([&] { return counter->inFlight.load() == 10; }));
    hc->close();
    EXPECT_TRUE(Eventually([&] { return counter->inFlight.load() == 0; }));
    EXPECT_EQ(counter->Total(), 10);  // the rest were never started
}

}  // namespace
}  // namespace core::adapter::provider
