/*
 * Checks Queue's order, its results when empty, the independence of its copies, and its use from
 * several threads at once.
 */
#include "core/engine/common/queue/queue.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace core::queue {
namespace {

// The shape of the records the proxies keep.
struct DelayHistory {
    std::chrono::system_clock::time_point Time;
    uint16_t Delay = 0;
    bool operator==(const DelayHistory&) const = default;
};

TEST(Queue, EmptyQueueGivesZeroRecords) {
    // The 10 only reserves room; the length still starts at 0.
    auto q = New<DelayHistory>(10);
    EXPECT_EQ(q->Pop(), DelayHistory{});
    EXPECT_EQ(q->Last(), DelayHistory{});
    EXPECT_EQ(q->Len(), 0);
    EXPECT_TRUE(q->Copy().empty());
    // An empty argument list compiles to nothing: no lock is taken and no element is added.
    q->Put();
    EXPECT_EQ(q->Len(), 0);
}

TEST(Queue, FifoOrderAndIndependentCopies) {
    Queue<int> q(10);
    q.Put(1, 2, 3);
    std::vector<int> snapshot = q.Copy();
    EXPECT_EQ(q.Pop(), 1);
    EXPECT_EQ(q.Last(), 3);
    q.Put(4);
    EXPECT_EQ(snapshot, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(q.Copy(), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(q.Len(), 3);
}

TEST(Queue, ConcurrentPutTrimAndRead) {
    Queue<int> q(10);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                q.Put(t * 10000 + i);
                // Put, Len and Pop lock separately, so other threads can add in between. Each
                // thread is at most one element ahead of its own check, so four threads reach 10 +
                // 4 = 14 at most.
                if (q.Len() > 10) q.Pop();
                (void)q.Last();
                (void)q.Copy();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_LE(q.Len(), 14);
    EXPECT_GE(q.Len(), 10);
}

}  // namespace
}  // namespace core::queue
