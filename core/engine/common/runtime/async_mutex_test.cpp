/*
 * Exercises the mutex with real loops and threads: one test drives contention through Acquire's
 * guard, the other makes bare TryLock, Lock and Unlock calls across threads. Events block the test
 * thread until the tasks have reported back.
 */
#include "core/engine/common/runtime/async_mutex.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"

namespace core::runtime {
namespace {

TEST(AsyncMutex, ExcludesTasksOfEveryLoopAndHandsTheLockOn) {
    AsyncMutex mu;
    constexpr int kTasks = 64, kRounds = 20;
    std::atomic<int> inside{0}, overlaps{0}, finished{0};
    int counter = 0;  // guarded by mu only
    Event done;
    auto worker = [&]() -> Task<void> {
        for (int r = 0; r < kRounds; ++r) {
            auto guard = co_await Acquire(mu);
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            // The read and the write straddle a suspension on purpose: if two workers both saw 5,
            // both would write 6 and the total would fall short of 64 * 20 = 1280.
            int seen = counter;
            co_await Yield();  // others queue up behind the holder meanwhile
            counter = seen + 1;
            inside.fetch_sub(1);
        }
        if (finished.fetch_add(1) + 1 == kTasks) done.Fire();
    };
    for (int i = 0; i < kTasks; ++i) SpawnOn(LoopAt(i % LoopCount()), worker());
    done.WaitBlocking();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, kTasks * kRounds);
}

TEST(AsyncMutex, TryLockFailsWhileHeldAndUnlockFromAnotherThreadFrees) {
    AsyncMutex mu;
    EXPECT_TRUE(mu.TryLock());
    EXPECT_FALSE(mu.TryLock());
    std::atomic<bool> got{false};
    Event locked;
    auto waiter = [&]() -> Task<void> {
        co_await mu.Lock();
        got = true;
        locked.Fire();
    };
    SpawnOn(LoopAt(0), waiter());
    EXPECT_FALSE(got.load());
    // Either order works: a queued waiter is handed the lock, and one that has not run yet finds
    // it free.
    std::thread([&] { mu.Unlock(); }).join();  // passes the lock to the waiter
    locked.WaitBlocking();
    EXPECT_FALSE(mu.TryLock());
    mu.Unlock();
    EXPECT_TRUE(mu.TryLock());
    mu.Unlock();
}

}  // namespace
}  // namespace core::runtime
