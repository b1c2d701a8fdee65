#include "core/engine/common/runtime/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/runtime.h"

namespace core::runtime {
namespace {

TEST(ParallelFor, CallsEveryIndexOnceAcrossThreads) {
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 5000u}) {
        std::vector<std::atomic<int>> calls(n);
        std::mutex mu;  // guards threads
        std::set<std::thread::id> threads;
        ParallelFor(n, [&](std::size_t i) {
            calls[i].fetch_add(1);
            std::lock_guard lock(mu);
            threads.insert(std::this_thread::get_id());
        });
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(calls[i].load(), 1) << "n " << n << " index " << i;
        EXPECT_LE(threads.size(), std::max<std::size_t>(LoopCount(), 1)) << n;
    }
}

TEST(ParallelFor, RethrowsTheFailureOnceTheOtherCallsEnd) {
    std::atomic<int> running{0};
    std::atomic<int> overlapAtEnd{0};
    try {
        ParallelFor(1000, [&](std::size_t i) {
            running.fetch_add(1);
            if (i == 500) {
                running.fetch_sub(1);
                throw std::runtime_error("item 500");
            }
            running.fetch_sub(1);
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        overlapAtEnd = running.load();
        EXPECT_STREQ(e.what(), "item 500");
    }
    EXPECT_EQ(overlapAtEnd.load(), 0);
}

// The caller is itself on the blocking pool, whose every other thread is busy: it does the work
// alone instead of waiting for a helper that cannot start.
TEST(ParallelFor, FinishesWhileThePoolIsBusy) {
    const std::size_t threads = std::max(2u, std::thread::hardware_concurrency());
    // Shared with the parked helpers, which may still be on their way into the wait (or out of
    // it) when the test ends.
    struct Parking {
        Event release, allParked;
        std::atomic<std::size_t> parked{0};
    };
    auto parking = std::make_shared<Parking>();
    for (std::size_t i = 0; i + 1 < threads; ++i) {
        asio::post(BlockingPool(), [parking, threads] {
            if (parking->parked.fetch_add(1) + 2 == threads) parking->allParked.Fire();
            parking->release.WaitBlocking();
        });
    }
    parking->allParked.WaitBlocking();
    Event finished;
    std::atomic<std::size_t> sum{0};
    asio::post(BlockingPool(), [&] {
        ParallelFor(100, [&](std::size_t i) { sum.fetch_add(i); });
        finished.Fire();
    });
    finished.WaitBlocking();
    parking->release.Fire();
    EXPECT_EQ(sum.load(), 4950u);
}

}  // namespace
}  // namespace core::runtime
