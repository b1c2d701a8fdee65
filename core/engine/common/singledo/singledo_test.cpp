/*
 * Checks Single's reuse window, error reuse, joining, Reset and escaping exceptions, through both
 * Do and DoAsync. Two tests move the clock by hand; the others use a one-hour window, long enough
 * not to lapse during a run. In the threaded tests a pair of promises reports that the first
 * function has been entered and then holds it open, so that other calls can overlap it.
 */
#include "core/engine/common/singledo/singledo.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"

namespace core::singledo {
namespace {

using namespace std::chrono_literals;

// Stops the runtime before static destruction, so no task of a test outlives the statics it uses.
struct StopRuntime : ::testing::Environment {
    void TearDown() override { runtime::Shutdown(); }
};
// Registered during static initialisation, before the tests run; GoogleTest takes ownership of the
// object.
const auto* const kStopRuntime = ::testing::AddGlobalTestEnvironment(new StopRuntime);

// A Single on a clock the test moves by hand.
struct Manual {
    std::atomic<int64_t> ms{0};
    std::function<Clock::time_point()> Now() {
        // The closure keeps a pointer to this Manual, so each test declares the clock before the
        // Single that calls it.
        return [this] { return Clock::time_point(std::chrono::milliseconds(ms.load())); };
    }
};

TEST(Single, ReusesTheResultStrictlyWithinTheWindow) {
    Manual clock;
    Single<int> s(10s, clock.Now());
    int calls = 0;
    auto fn = [&]() -> core::Result<int> { return ++calls; };
    EXPECT_EQ(s.Do(fn), std::make_tuple(1, Error(), false));
    // The result was made at 0 ms and is now 9999 ms old, below the 10000 ms window, so fn is not
    // called.
    clock.ms = 9999;
    EXPECT_EQ(s.Do(fn), std::make_tuple(1, Error(), true));
    clock.ms = 10000;  // exactly the window: run again
    EXPECT_EQ(s.Do(fn), std::make_tuple(2, Error(), false));
    s.Reset();
    // The clock has not moved since 2 was stored, so it is Reset that forces this run.
    EXPECT_EQ(s.Do(fn), std::make_tuple(3, Error(), false));
}

TEST(Single, AnErrorIsReusedLikeAValue) {
    Manual clock;
    Single<std::monostate> s(1s, clock.Now());
    int calls = 0;
    auto fn = [&]() -> core::Result<std::monostate> {
        ++calls;
        return errors::New("check failed");
    };
    auto [v1, err1, shared1] = s.Do(fn);
    // The clock stands still, so the stored error has age 0, within the 1 s window, and is handed
    // out without calling fn.
    auto [v2, err2, shared2] = s.Do(fn);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(err2, err1);
    EXPECT_TRUE(shared2);
}

TEST(Single, ConcurrentCallersShareOneRun) {
    Single<int> s(1h);
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::atomic<int> calls{0};
    auto fn = [&]() -> core::Result<int> {
        // A promise can be set only once, so just the first run signals; an unwanted second run
        // would show in calls instead of throwing here.
        if (calls++ == 0) entered.set_value();
        released.wait();
        return 42;
    };
    auto first = std::async(std::launch::async, [&] { return s.Do(fn); });
    entered.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return s.Do(fn); });
    // Gives the second caller time to join the running call. If it comes later it gets the stored
    // result instead, and the expected values are the same.
    std::this_thread::sleep_for(50ms);
    release.set_value();
    EXPECT_EQ(first.get(), std::make_tuple(42, Error(), false));
    EXPECT_EQ(second.get(), std::make_tuple(42, Error(), true));
    EXPECT_EQ(calls.load(), 1);
}

TEST(Single, ResetDuringARunStartsANewOneAndDropsTheOldOutcome) {
    Single<int> s(1h);
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    auto first = std::async(std::launch::async, [&] {
        return s.Do([&]() -> core::Result<int> {
            entered.set_value();
            released.wait();
            return 1;
        });
    });
    entered.get_future().wait();
    s.Reset();
    // Reset cleared the call in flight, so this Do runs its own function. Joining the first call
    // would block forever, as release is set only afterwards.
    EXPECT_EQ(s.Do([] { return core::Result<int>(2); }), std::make_tuple(2, Error(), false));
    release.set_value();
    // The first caller still gets its own 1, but its call is no longer the current one, so finish
    // stores nothing.
    EXPECT_EQ(std::get<0>(first.get()), 1);
    // The stored result is the newer call's.
    EXPECT_EQ(s.Do([] { return core::Result<int>(3); }), std::make_tuple(2, Error(), true));
}

TEST(Single, FatalErrorReachesWaitersAndIsNotStored) {
    Single<int> s(1h);
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    auto first = std::async(std::launch::async, [&] {
        s.Do([&]() -> core::Result<int> {
            entered.set_value();
            released.wait();
            throw std::runtime_error("boom");
        });
    });
    entered.get_future().wait();
    // The second caller is a task: the release posted to its loop runs only once the task has
    // suspended inside DoAsync, that is once it has joined the running call.
    bool secondRan = false;
    const bool secondThrew = runtime::RunSync([&]() -> runtime::Task<bool> {
        boost::asio::post(co_await boost::asio::this_coro::executor, [&] { release.set_value(); });
        try {
            [[maybe_unused]] Single<int>::Outcome out =
                co_await s.DoAsync([&]() -> runtime::Task<core::Result<int>> {
                    secondRan = true;
                    co_return 9;
                });
        } catch (const std::runtime_error&) {
            co_return true;
        }
        co_return false;
    });
    // std::async keeps the exception in the future, and get rethrows it here.
    EXPECT_THROW(first.get(), std::runtime_error);
    EXPECT_TRUE(secondThrew);
    EXPECT_FALSE(secondRan);
    // The failed call left no result behind, so this function runs and its outcome is not shared.
    EXPECT_EQ(s.Do([] { return core::Result<int>(5); }), std::make_tuple(5, Error(), false));
}

TEST(Single, AsyncCallersAwaitTheRun) {
    Single<int> s(1h);
    std::atomic<int> calls{0};
    auto fn = [&]() -> runtime::Task<core::Result<int>> {
        calls++;
        // Keeps the call in flight long enough for the other task, which polls calls every 1 ms,
        // to join it.
        co_await runtime::Sleep(200ms);
        co_return 8;
    };
    auto both =
        runtime::RunSync([&]() -> runtime::Task<std::pair<Single<int>::Outcome, Single<int>::Outcome>> {
            auto ex = co_await boost::asio::this_coro::executor;
            // Awaited, not blocked on: both callers share this loop.
            Single<int>::Outcome other;
            runtime::Event otherDone;
            runtime::Spawn(ex, [&]() -> runtime::Task<void> {
                // Join only once the first call is in flight.
                while (calls.load() == 0) co_await runtime::Sleep(1ms);
                other = co_await s.DoAsync(fn);
                otherDone.Fire();
            });
            auto mine = co_await s.DoAsync(fn);
            // The spawned task writes to locals of this frame, so the frame must stay alive until
            // that task has finished with them.
            Error ignored = co_await otherDone.Wait();
            co_return std::make_pair(mine, other);
        });
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(both.first, std::make_tuple(8, Error(), false));
    EXPECT_EQ(both.second, std::make_tuple(8, Error(), true));
}

}  // namespace
}  // namespace core::singledo
