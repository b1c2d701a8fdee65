/*
 * Checks the event from both kinds of waiter: tasks driven by RunSync and plain threads that
 * block. The cases cover firing twice, waiting after the fire, a context that ends first, and a
 * waiter that frees the event.
 */
#include "core/engine/common/runtime/event.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/common/runtime/task.h"

namespace core::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Event, WakesAwaitingTasksAndBlockedThreads) {
    Event ev;
    std::thread blocked([&] { ev.WaitBlocking(); });
    auto waiter = std::async(std::launch::async,
                             [&] { return RunSync([&]() -> Task<Error> { co_return co_await ev.Wait(); }); });
    // Gives both waiters time to start waiting; one that comes late still passes, since a fired
    // event stays fired.
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(ev.Fired());
    ev.Fire();
    ev.Fire();
    blocked.join();
    EXPECT_TRUE(waiter.get().IsNil());
    EXPECT_TRUE(RunSync([&]() -> Task<Error> { co_return co_await ev.Wait(); }).IsNil());
}

TEST(Event, WaitEndsWithTheContext) {
    Event ev;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
    Error err = RunSync([&]() -> Task<Error> { co_return co_await ev.Wait(ctx); });
    EXPECT_TRUE(errors::Is(err, ErrDeadlineExceeded));
    EXPECT_FALSE(ev.Fired());
}

TEST(Event, WaiterMayDestroyTheEventWhileFireFinishes) {
    // The blocked thread frees the event the moment it wakes; the firing thread is still inside Fire.
    for (int i = 0; i < 200; ++i) {
        // A new event each round, because the unlucky overlap of delete and Fire shows up only in
        // some interleavings.
        auto* ev = new Event;
        std::thread blocked([ev] {
            ev->WaitBlocking();
            delete ev;
        });
        ev->Fire();
        blocked.join();
    }
}

}  // namespace
}  // namespace core::runtime
