/*
 * Checks the back-off arithmetic on its own, then the waiting rule of Do, and last that two
 * dialers share one count. The SlowDown tests drive coroutines through RunSync and tell whether an
 * attempt waited by its duration, by the error it returns, or by whether the wrapped function ran.
 */
#include "core/engine/component/slowdown/slowdown.h"

#include <gtest/gtest.h>

#include "core/engine/common/runtime/task.h"

namespace core::slowdown {
namespace {

using namespace std::chrono_literals;
using runtime::RunSync;
using Clock = std::chrono::steady_clock;

TEST(Backoff, ForAttempt) {
    struct Case {
        Duration min, max;
        double factor, attempt;
        Duration want;
    };
    // Jitter is off below, so the values are exact. Negative settings fall back like zeros: the
    // last row gives 100 ms times 2 squared, 400 ms.
    const Case cases[] = {
        {0ns, 0ns, 0, 0, 100ms},  // defaults: 100 ms, factor 2, up to 10 s
        {0ns, 0ns, 0, 1, 200ms},
        {0ns, 0ns, 0, 6, 6400ms},
        {0ns, 0ns, 0, 7, 10s},    // 12.8 s is past the maximum
        {0ns, 0ns, 0, 1e6, 10s},  // the real value overflows
        {2s, 1s, 2, 0, 1s},       // min not below max: always max
        {1s, 1s, 2, 5, 1s},
        {10ms, 1s, 3, 2, 90ms},
        {Duration(-5), Duration(-5), -1, 2, 400ms},
    };
    for (const Case& c : cases) {
        Backoff b(c.factor, false, c.min, c.max);
        EXPECT_EQ(b.ForAttempt(c.attempt), c.want)
            << c.min.count() << " " << c.max.count() << " " << c.attempt;
    }
}

// The step for attempt 3 is 10 ms times 8, hence the upper bound of 80 ms. Values are random, so
// many draws are checked against the range.
TEST(Backoff, JitterStaysBetweenMinAndTheStep) {
    Backoff b(2, true, 10ms, 1s);
    for (int i = 0; i < 200; ++i) {
        Duration d = b.ForAttempt(3);
        EXPECT_GE(d, 10ms);
        EXPECT_LE(d, 80ms);
    }
}

TEST(Backoff, DurationCountsAttempts) {
    Backoff b(2, false, 10ms, 1s);
    EXPECT_EQ(b.Duration(), 10ms);
    EXPECT_EQ(b.Duration(), 20ms);
    EXPECT_EQ(b.Attempt(), 2);
    // Moves the attempt from 2 to 3 without taking a step, so the next duration skips 40 ms and is
    // 80 ms.
    b.AddAttempt();
    EXPECT_EQ(b.Duration(), 80ms);
    // b stands at attempt 4 here, which shows that the copy takes the settings but not the count.
    Backoff copy = b.Copy();
    EXPECT_EQ(copy.Attempt(), 0);
    EXPECT_EQ(copy.Min, 10ms);
    b.Reset();
    EXPECT_EQ(b.Duration(), 10ms);
}

// Eleven failures in a row cost nothing; from the twelfth attempt on each waits a step first, and a
// success ends that.
TEST(SlowDown, WaitsAfterElevenFailures) {
    SlowDownPtr s = New();
    // With Min equal to Max, ForAttempt returns Max before jitter is applied, so each wait is one
    // full second and can be timed.
    s->backoff.Min = 1s;
    s->backoff.Max = 1s;
    int calls = 0;
    bool fail = true;
    std::function<Task<Result<int>>()> fn = [&]() -> Task<Result<int>> {
        ++calls;
        if (fail) co_return errors::New("down");
        co_return 7;
    };
    // The clock runs inside the coroutine, so the time RunSync needs to start it is not counted.
    auto attempt = [&](runtime::ContextPtr ctx) {
        Clock::duration took{};
        Result<int> r = RunSync([&]() -> Task<Result<int>> {
            auto start = Clock::now();
            Result<int> got = co_await Do<int>(*s, ctx, fn);
            took = Clock::now() - start;
            co_return got;
        });
        return std::make_pair(r, took);
    };
    // An attempt that does not wait runs even when its context has ended; one that waited would
    // end with the context's error instead, and not run.
    auto [ended, end] = runtime::WithCancel(runtime::Context::Background());
    end();
    // Do waits only when the count is above 10. The eleventh attempt still finds 10 and runs at
    // once; it leaves 11, so the twelfth is the first to wait.
    for (int i = 0; i < 11; ++i) {
        auto [r, took] = attempt(ended);
        EXPECT_EQ(r.Err().Message(), "down") << "attempt " << i + 1;
    }
    EXPECT_EQ(s->errTimes.load(), 11);
    // A live context is needed from here, as the wait has to run its full length for fn to be
    // called.
    auto [twelfth, took12] = attempt(runtime::Context::Background());
    EXPECT_GE(took12, 950ms);
    fail = false;
    // The twelfth failed too, so this attempt still waits before it succeeds; only then are both
    // counts cleared.
    auto [ok, took13] = attempt(runtime::Context::Background());
    EXPECT_EQ(*ok, 7);
    EXPECT_GE(took13, 950ms);
    EXPECT_EQ(s->errTimes.load(), 0);
    EXPECT_EQ(s->backoff.Attempt(), 0);
    // Success under the ended context proves that the wait was skipped.
    auto [again, took14] = attempt(ended);
    ASSERT_TRUE(again.Ok()) << again.Err().Message();
    EXPECT_EQ(*again, 7);
    // Eleven quick failures, one delayed failure, one delayed success and one quick success.
    EXPECT_EQ(calls, 14);
    runtime::Shutdown();
}

TEST(SlowDown, AnEndedContextStopsTheWait) {
    SlowDownPtr s = New();
    // A backoff of an hour: only the context can end the wait.
    s->backoff.Min = 1h;
    s->backoff.Max = 1h;
    // Puts the count past the threshold directly, so the first call already waits.
    s->errTimes.store(20);
    int calls = 0;
    std::function<Task<Result<int>>()> fn = [&]() -> Task<Result<int>> {
        ++calls;
        co_return 1;
    };
    Result<int> r = RunSync([&]() -> Task<Result<int>> {
        auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), 50ms);
        co_return co_await Do<int>(*s, ctx, fn);
    });
    EXPECT_TRUE(errors::Is(r.Err(), runtime::ErrDeadlineExceeded));
    // The context's error comes back in place of a result, and fn is not started.
    EXPECT_EQ(calls, 0);
    runtime::Shutdown();
}

// Fails every call but counts it, so the test can tell that a call reached the inner dialer.
class FailingDialer final : public constant::Dialer {
  public:
    Task<Result<net::ConnPtr>> DialContext(ContextPtr, std::string, std::string) override {
        ++dials;
        co_return errors::New("refused");
    }
    Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr, std::string, std::string,
                                                  netip::AddrPort) override {
        ++listens;
        co_return errors::New("refused");
    }
    int dials = 0, listens = 0;
};

// One failed dial through a and one failed listen through b must add up to 2 in the shared
// SlowDown. That is far below the threshold, so neither call waits.
TEST(SlowDown, DialerSharesTheCount) {
    auto inner = std::make_shared<FailingDialer>();
    SlowDownPtr s = New();
    SlowDownDialer a(inner, s), b(inner, s);
    RunSync([&]() -> Task<void> {
        auto ctx = runtime::Context::Background();
        Result<net::ConnPtr> c = co_await a.DialContext(ctx, "tcp", "192.0.2.1:1");
        EXPECT_EQ(c.Err().Message(), "refused");
        Result<net::PacketConnPtr> p = co_await b.ListenPacket(ctx, "udp", "", {});
        EXPECT_EQ(p.Err().Message(), "refused");
    });
    EXPECT_EQ(s->errTimes.load(), 2);
    EXPECT_EQ(inner->dials, 1);
    EXPECT_EQ(inner->listens, 1);
    runtime::Shutdown();
}

}  // namespace
}  // namespace core::slowdown
