/*
 * Exercises the bounded queue alone, then the observable that copies a source queue to its
 * subscribers through a dispatcher thread. Most observable tests use a source of capacity 0, so a
 * finished Send proves that the dispatcher has taken the item, though not that it has been
 * delivered. Tests therefore poll with Eventually for the state they need, and short sleeps give a
 * wrong extra step time to show. Writers run on their own threads because a full subscriber queue
 * blocks them.
 */
#include "core/engine/common/observable/observable.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/common/observable/async.h"
#include "core/engine/common/runtime/task.h"
#include "tests/support/eventually.h"

namespace core::observable {
namespace {

using namespace std::chrono_literals;
using tests::Eventually;

// Reads until the queue is closed and empty, so on a queue that nobody closes it blocks forever.
std::vector<int> Drain(const Subscription<int>& sub) {
    std::vector<int> out;
    while (auto v = sub->Recv()) out.push_back(*v);
    return out;
}

// With capacity 0, Send places the item in a single slot and then waits until the count of popped
// items reaches its own sequence number, which is 1 here.
TEST(Queue, UnbufferedSendWaitsForTheReader) {
    Queue<int> q(0);
    std::atomic<bool> sent = false;
    std::thread writer([&] {
        EXPECT_TRUE(q.Send(7));
        sent = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(sent);  // nobody has taken it yet
    EXPECT_EQ(q.Recv(), 7);
    // Recv can return before the writer has set the flag, so the flag is checked after the join.
    writer.join();
    EXPECT_TRUE(sent);
    q.Close();
    // The second Close finds the queue closed and returns without doing anything.
    q.Close();
    EXPECT_FALSE(q.Send(8));
    EXPECT_EQ(q.Recv(), std::nullopt);
}

TEST(Queue, CloseKeepsQueuedItemsForTheReader) {
    Queue<int> q(3);
    EXPECT_TRUE(q.Send(1));
    EXPECT_TRUE(q.Send(2));
    q.Close();
    EXPECT_FALSE(q.Send(3));
    EXPECT_EQ(q.Recv(), 1);
    // TryRecv shares PopLocked with Recv, which looks at the items and not at the closed flag, so
    // closing does not hide what is queued.
    EXPECT_EQ(q.TryRecv(), 2);
    EXPECT_EQ(q.Recv(), std::nullopt);
    bool ran = false;
    q.OnReady([&] { ran = true; });  // already closed: runs at once
    EXPECT_TRUE(ran);
}

TEST(Queue, TrySendTakesOnlyWhatFitsNow) {
    Queue<int> q(2);
    int one = 1, two = 2, three = 3;
    EXPECT_TRUE(q.TrySend(std::move(one)));
    EXPECT_TRUE(q.TrySend(std::move(two)));
    EXPECT_FALSE(q.TrySend(std::move(three)));  // full: refused at once
    EXPECT_EQ(q.Recv(), 1);
    // The refused call left the value in three: TrySend moves from its argument after the check
    // for room has passed, so a caller can try again with the same object.
    EXPECT_TRUE(q.TrySend(std::move(three)));
    q.Close();
    int four = 4;
    EXPECT_FALSE(q.TrySend(std::move(four)));
    EXPECT_EQ(q.Recv(), 2);
    EXPECT_EQ(q.Recv(), 3);
    EXPECT_EQ(q.Recv(), std::nullopt);
    Queue<int> unbuffered(0);
    EXPECT_FALSE(unbuffered.TrySend(5));  // nobody could take it now
}

// The dispatcher's Recv releases each Send, and Publish then finds nobody to deliver to, so a
// thousand sends finish without a reader.
TEST(Observable, NoSubscribersDiscardsAfterTheHandOff) {
    auto source = std::make_shared<Queue<int>>(0);
    auto obs = NewObservable<int>(source);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(source->Send(i));
}

TEST(Observable, FullSubscriberHoldsUpTheSourceWithoutDropping) {
    auto source = std::make_shared<Queue<int>>(0);
    auto obs = NewObservable<int>(source);
    auto sub = obs->Subscribe();
    ASSERT_TRUE(sub.Ok());
    // Two more than the 200 a subscriber queue holds: one item for the dispatcher to hold and one
    // to leave the writer waiting.
    constexpr int kItems = 202;
    std::atomic<int> sent = 0;
    std::thread writer([&] {
        for (int i = 0; i < kItems; ++i) {
            source->Send(i);
            sent++;
        }
    });
    ASSERT_TRUE(Eventually([&] { return (*sub)->Size() == kSubscriberBuffer; }));
    // The 201st item is with the dispatcher, which waits for room; the 202nd cannot be handed over.
    ASSERT_TRUE(Eventually([&] { return sent == 201; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sent, 201);
    EXPECT_EQ((*sub)->Size(), kSubscriberBuffer);

    std::vector<int> got;
    // Each Recv frees a slot and lets the dispatcher and the writer move on. The loop counts its
    // items because the queue stays open, and one Recv too many would block.
    for (int i = 0; i < kItems; ++i) got.push_back(*(*sub)->Recv());
    writer.join();
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
}

TEST(Observable, UnSubscribeEndsAPendingDeliveryToThatSubscriber) {
    auto source = std::make_shared<Queue<int>>(0);
    auto obs = NewObservable<int>(source);
    auto stalled = *obs->Subscribe();
    auto reader = *obs->Subscribe();
    constexpr int kItems = 1000;
    // This reader must run alongside the writer; otherwise its own queue would fill up and hold
    // the dispatcher as well.
    std::future<std::vector<int>> readAll = std::async(std::launch::async, [&] { return Drain(reader); });
    std::thread writer([&] {
        for (int i = 0; i < kItems; ++i) source->Send(i);
        source->Close();
    });
    // The stalled reader never reads: the dispatcher ends up waiting to deliver into it.
    ASSERT_TRUE(Eventually([&] { return stalled->Size() == kSubscriberBuffer; }));
    // A full queue means that 200 items are in; the pause lets the dispatcher take the next one
    // and block in Emit.
    std::this_thread::sleep_for(10ms);
    // Runs on another thread so that the wait below can put a limit of five seconds on it.
    auto unsubscribed = std::async(std::launch::async, [&] { obs->UnSubscribe(stalled); });
    ASSERT_EQ(unsubscribed.wait_for(5s), std::future_status::ready) << "UnSubscribe waited for the delivery";
    // The writer can finish because closing the stalled queue freed the dispatcher. It then closes
    // the source, which in turn ends the Drain of the other reader.
    writer.join();

    // Every item reached the other subscriber, in source order.
    std::vector<int> got = readAll.get();
    ASSERT_EQ(got.size(), static_cast<size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
    // The removed reader still gets what was queued, in order, then the end.
    std::vector<int> left = Drain(stalled);
    // Items 0 to 199 were queued; item 200 found no slot before the close, so it was refused and
    // not added.
    ASSERT_EQ(left.size(), kSubscriberBuffer);
    for (size_t i = 0; i < left.size(); ++i) EXPECT_EQ(left[i], static_cast<int>(i));
}

TEST(Observable, UnSubscribeTwiceAndForeignSubscriptionsAreIgnored) {
    auto source = std::make_shared<Queue<int>>(0);
    auto obs = NewObservable<int>(source);
    auto other = NewObservable<int>(std::make_shared<Queue<int>>(0));
    auto sub = *obs->Subscribe();
    auto foreign = *other->Subscribe();
    source->Send(1);
    ASSERT_TRUE(Eventually([&] { return sub->Size() == 1; }));
    obs->UnSubscribe(sub);
    // The first call erased the entry, so the lookup by queue address finds nothing. The foreign
    // queue and the null pointer miss in the same way.
    obs->UnSubscribe(sub);
    obs->UnSubscribe(foreign);
    obs->UnSubscribe(nullptr);
    EXPECT_FALSE(foreign->Closed());
    source->Send(2);  // reaches no one
    EXPECT_EQ(Drain(sub), std::vector<int>{1});
}

TEST(Observable, EndOfSourceClosesSubscribersAndLaterSubscribeFails) {
    auto source = std::make_shared<Queue<int>>(0);
    auto obs = NewObservable<int>(source);
    auto a = *obs->Subscribe();
    auto b = *obs->Subscribe();
    source->Send(1);
    source->Send(2);
    // Both items are already with the dispatcher, which publishes them before its next Recv
    // reports the end and closes the subscribers.
    source->Close();
    EXPECT_EQ(Drain(a), (std::vector<int>{1, 2}));
    EXPECT_EQ(Drain(b), (std::vector<int>{1, 2}));
    ASSERT_TRUE(Eventually([&] { return !obs->Subscribe().Ok(); }));
    auto late = obs->Subscribe();
    EXPECT_TRUE(errors::Is(late.Err(), ErrObservableClosed));
    EXPECT_EQ(late.Err().Message(), "observable is closed");
    obs->UnSubscribe(a);  // still registered after the close; removing it does not close twice
    EXPECT_TRUE(a->Closed());
}

TEST(Observable, DestroyingEndsAStalledDispatcher) {
    auto source = std::make_shared<Queue<int>>(0);
    auto obs = NewObservable<int>(source);
    auto sub = *obs->Subscribe();
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i) {
            // Send returns false once the destructor has closed the source, which ends this loop
            // early.
            if (!source->Send(i)) break;
        }
    });
    ASSERT_TRUE(Eventually([&] { return sub->Size() == kSubscriberBuffer; }));
    // The destructor closes the source and the subscribers before it joins: closing the subscriber
    // wakes the Emit blocked on the full queue, and without that the join would never return.
    obs.reset();
    writer.join();
    EXPECT_TRUE(sub->Closed());
}

// Several writers, a thread reader and a coroutine reader: both readers see the same sequence, and
// each writer's items appear in the order it sent them.
TEST(Observable, ConcurrentWritersAndReadersAgreeOnSourceOrder) {
    auto source = std::make_shared<Queue<int>>(0);
    auto obs = NewObservable<int>(source);
    auto threadSub = *obs->Subscribe();
    // Both subscriptions exist before the first Send, so neither reader can miss the start of the
    // sequence.
    auto taskSub = *obs->Subscribe();
    constexpr int kWriters = 4, kPerWriter = 2000;

    std::future<std::vector<int>> byThread = std::async(std::launch::async, [&] { return Drain(threadSub); });
    std::future<std::vector<int>> byTask = std::async(std::launch::async, [&] {
        return runtime::RunSync([sub = taskSub]() -> runtime::Task<std::vector<int>> {
            std::vector<int> out;
            for (;;) {
                auto v = co_await AsyncRecv(sub);
                if (!v) break;
                out.push_back(*v);
            }
            co_return out;
        });
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            // Each writer has its own range of 2000 values: writer 0 sends 0 to 1999 and writer 3
            // starts at 6000.
            for (int i = 0; i < kPerWriter; ++i) source->Send(w * kPerWriter + i);
        });
    }
    for (auto& t : writers) t.join();
    // Closing waits for the writers, as a Send after the close would fail and its item would be
    // missing from the count.
    source->Close();

    std::vector<int> a = byThread.get(), b = byTask.get();
    ASSERT_EQ(a.size(), static_cast<size_t>(kWriters * kPerWriter));
    EXPECT_EQ(a, b);
    // Starts below every value, so that item 0 of writer 0 also counts as an increase.
    std::vector<int> last(kWriters, -1);
    for (int v : a) {
        // Division recovers the writer: 4500 / 2000 is 2. Values must rise within one writer,
        // while the interleaving between writers is free.
        int w = v / kPerWriter;
        EXPECT_GT(v, last[w]);
        last[w] = v;
    }
    // Both readers have finished by now, so no coroutine is still waiting on a queue when the
    // runtime stops.
    runtime::Shutdown();
}

}  // namespace
}  // namespace core::observable
