/*
 * Checks that a guarded function runs once, that a throw still counts as a run, and that resetting
 * lets the guard run again. The threaded tests cover blocking: later callers, and Reset itself,
 * have to wait while a run is in progress. The wrapper tests check that copies share one run and
 * that a stored result or exception comes back on later calls.
 */
#include "core/engine/common/once/once.h"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace core::once {
namespace {

using namespace std::chrono_literals;

TEST(Once, DoRunsOnceAndCountsAFailureAsRun) {
    Once guard;
    int runs = 0;
    EXPECT_FALSE(Done(guard));
    EXPECT_THROW(guard.Do([&] {
        ++runs;
        throw std::runtime_error("open failed");
    }),
                 std::runtime_error);
    // The throwing run left the guard done, so the next Do skips its function and runs stays at 1.
    EXPECT_TRUE(Done(guard));
    guard.Do([&] { ++runs; });
    EXPECT_EQ(runs, 1);

    Reset(guard);
    EXPECT_FALSE(Done(guard));
    guard.Do([&] { ++runs; });
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(Done(guard));
}

TEST(Once, ConcurrentCallersWaitForTheFirst) {
    Once guard;
    std::atomic<int> runs = 0;
    std::atomic<int> sawDone = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            guard.Do([&] {
                std::this_thread::sleep_for(5ms);
                ++runs;
            });
            // Adds 1 only if the increment is visible once this thread's own Do has returned. A
            // caller let through during the sleep would read 0 and leave the total below 8.
            sawDone += runs.load() == 1;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(sawDone, 8);  // nobody returned before the function had ended
}

TEST(Once, ResetWaitsForARunningFunction) {
    Once guard;
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> functionEnded = false;
    std::thread runner([&] {
        guard.Do([&] {
            entered.set_value();
            released.wait();
            functionEnded = true;
        });
    });
    // The function has to be inside Do before Reset is called, or Reset could find an idle guard
    // and return at once.
    entered.get_future().wait();
    std::atomic<bool> resetReturned = false;
    std::thread resetter([&] {
        Reset(guard);
        EXPECT_TRUE(functionEnded.load());
        resetReturned = true;
    });
    // Gives resetter time to reach Reset. The function is still held by released, so a flag set by
    // now would mean Reset had not waited.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(resetReturned.load());
    release.set_value();
    runner.join();
    resetter.join();
    EXPECT_TRUE(resetReturned.load());
    EXPECT_FALSE(Done(guard));
}

TEST(OnceFunc, RunsOnce) {
    int runs = 0;
    auto f = OnceFunc([&] { ++runs; });
    f();
    f();
    auto copy = f;
    copy();
    EXPECT_EQ(runs, 1);
}

TEST(OnceFunc, FailureRepeatsTheSameValue) {
    int runs = 0;
    auto f = OnceFunc([&] {
        ++runs;
        throw std::runtime_error("stream closed twice");
    });
    std::exception_ptr first, second;
    try {
        f();
    } catch (...) {
        first = std::current_exception();
    }
    try {
        f();
    } catch (...) {
        second = std::current_exception();
    }
    ASSERT_TRUE(first);
    // Exception pointers are equal when they refer to the same exception object, so this asks for
    // more than equal text.
    EXPECT_EQ(first, second);
    EXPECT_EQ(runs, 1);
}

TEST(OnceValue, SameResultEveryCall) {
    int runs = 0;
    auto pool = OnceValue<std::shared_ptr<std::vector<int>>>([&] {
        ++runs;
        return std::make_shared<std::vector<int>>(3, 7);
    });
    auto a = pool();
    auto b = pool();
    // Compares the pointers, so both calls must hand out one vector, not two with equal contents.
    EXPECT_EQ(a, b);
    EXPECT_EQ(runs, 1);

    auto failing = OnceValue<int>([&]() -> int {
        ++runs;
        throw std::logic_error("no bundle");
    });
    EXPECT_THROW(failing(), std::logic_error);
    EXPECT_THROW(failing(), std::logic_error);
    // One run came from pool and one from the two failing calls together.
    EXPECT_EQ(runs, 2);

    std::vector<std::thread> threads;
    std::atomic<int> computed = 0;
    auto shared = OnceValue<int>([&] {
        std::this_thread::sleep_for(5ms);
        return ++computed;
    });
    std::atomic<int> sum = 0;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { sum += shared(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(computed, 1);
    // Each of the 8 threads adds 1; a second computation would return 2 and raise the sum.
    EXPECT_EQ(sum, 8);
}

}  // namespace
}  // namespace core::once
