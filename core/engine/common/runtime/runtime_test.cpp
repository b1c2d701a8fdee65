/*
 * Exercises contexts, the choice of loops, cancellable sleeps, channels, blocking work and the
 * panic handler on the real process-wide runtime. The test thread is no loop, so it hands tasks to
 * RunSync and blocks for their result, or starts them with Spawn and waits by other means. Busy
 * marks and the panic handler outlive a test, so the tests that set them also take them back.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <sched.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/engine/common/runtime/chan.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"

namespace core::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelRunsCallbacksAndReachesChildren) {
    auto [parent, cancelParent] = WithCancel(Context::Background());
    auto [child, cancelChild] = WithCancel(parent);
    // The key is compared as a pointer, so the address of a type's type_info serves as a unique
    // one.
    auto valued = WithValue(child, &typeid(int), 7);
    std::atomic<int> fired = 0;
    // Each registration needs a named variable: destroying it ends it, and a discarded one would
    // be gone before the cancel.
    auto r1 = parent->OnCancel([&] { fired++; });
    auto r2 = valued->OnCancel([&] { fired++; });
    // Adds 100 rather than 1 so that a stopped callback that ran anyway would show: the sum would
    // be 102, not 2.
    auto r3 = child->OnCancel([&] { fired += 100; });
    EXPECT_TRUE(r3.Stop());
    EXPECT_TRUE(valued->Err().IsNil());
    cancelParent();
    EXPECT_EQ(fired, 2);
    EXPECT_TRUE(errors::Is(child->Err(), ErrCanceled));
    EXPECT_EQ(valued->Err().Message(), "context canceled");
    EXPECT_EQ(std::any_cast<int>(*valued->Value(&typeid(int))), 7);
    EXPECT_EQ(valued->Value(&typeid(long)), nullptr);
    // A registration on an ended context runs at once.
    bool now = false;
    auto r4 = child->OnCancel([&] { now = true; });
    EXPECT_TRUE(now);
    cancelChild();  // cancelling twice keeps the first error
    EXPECT_TRUE(errors::Is(child->Err(), ErrCanceled));
    EXPECT_TRUE(Context::Background()->Err().IsNil());
}

TEST(Context, DeadlineEndsContextWithTimeoutError) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
    ASSERT_TRUE(ctx->Deadline().has_value());
    Error err = RunSync([&]() -> Task<Error> { co_return co_await WaitDone(ctx); });
    EXPECT_TRUE(errors::Is(err, ErrDeadlineExceeded));
    EXPECT_TRUE(errors::IsTimeout(err));
    EXPECT_EQ(err.Message(), "context deadline exceeded");
    // A child's later deadline never extends the parent's.
    auto [child, c2] = WithTimeout(ctx, 1h);
    EXPECT_EQ(child->Deadline(), ctx->Deadline());
    EXPECT_TRUE(child->Done());
}

// One loop per processor the process may run on, however many the machine has: under taskset a
// loop more would only take turns with the others.
TEST(Runtime, OneLoopPerUsableProcessor) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    EXPECT_EQ(LoopCount(), size_t(CPU_COUNT(&set)));
}

TEST(Runtime, NewConnectionsPassOverABusyLoopWhileAnotherIsFree) {
    if (LoopCount() < 2) GTEST_SKIP() << "one loop: nothing to pass over";
    Loop& busy = LoopAt(0);
    MarkBusy(busy, true);
    MarkBusy(busy, true);
    MarkBusy(busy, false);  // marks count: still busy
    // With two loops, NextLoop checks one and then takes the following one unchecked; as only loop
    // 0 is busy, that pick is the free one.
    for (size_t i = 0; i < 3 * LoopCount(); ++i) EXPECT_NE(&NextLoop(), &busy);
    MarkBusy(busy, false);
    bool seen = false;
    // Without marks each call moves on by one loop, so a full round is sure to meet loop 0.
    for (size_t i = 0; i < 3 * LoopCount() && !seen; ++i) seen = &NextLoop() == &busy;
    EXPECT_TRUE(seen);
    // Every loop busy: they all take turns again.
    for (size_t i = 0; i < LoopCount(); ++i) MarkBusy(LoopAt(i), true);
    seen = false;
    for (size_t i = 0; i < 3 * LoopCount() && !seen; ++i) seen = &NextLoop() == &busy;
    EXPECT_TRUE(seen);
    // The counts live in the shared runtime; marks left behind would skew NextLoop for later
    // tests.
    for (size_t i = 0; i < LoopCount(); ++i) MarkBusy(LoopAt(i), false);
}

TEST(Runtime, SleepEndsEarlyOnCancel) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([cancel = cancel] {
        std::this_thread::sleep_for(20ms);
        cancel();
    });
    // The sleep is far longer than the 20ms before the cancel, so returning promptly proves that
    // the cancel ended it.
    Error err = RunSync([&]() -> Task<Error> { co_return co_await Sleep(ctx, 1h); });
    canceller.join();
    EXPECT_TRUE(errors::Is(err, ErrCanceled));
    EXPECT_TRUE(
        RunSync([]() -> Task<Error> { co_return co_await Sleep(Context::Background(), 1ms); }).IsNil());
}

TEST(Chan, KeepsOrderAcrossTasksAndCloseEndsAWaitingReader) {
    namespace asio = boost::asio;
    constexpr int kItems = 100;
    // Room for 4 against 101 sends, so the sender has to wait for the reader along the way.
    auto ch = std::make_shared<Chan<int>>(GetExecutor(), 4);
    Spawn([ch]() -> Task<void> {
        // Runs one step past the last item: i = 100 sends -1, which tells the reader to stop.
        for (int i = 0; i <= kItems; ++i) {
            co_await ch->async_send(boost::system::error_code{}, i < kItems ? i : -1, asio::use_awaitable);
        }
    });
    std::vector<int> got = RunSync([ch]() -> Task<std::vector<int>> {
        std::vector<int> out;
        for (;;) {
            int v = co_await ch->async_receive(asio::use_awaitable);
            if (v < 0) break;
            out.push_back(v);
        }
        co_return out;
    });
    ASSERT_EQ(got.size(), static_cast<size_t>(kItems));
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(got[i], i);

    // With no buffer and no sender, the receive can end only through the close.
    auto empty = std::make_shared<Chan<int>>(GetExecutor(), 0);
    auto reader = std::async(std::launch::async, [empty] {
        return RunSync([empty]() -> Task<boost::system::error_code> {
            // as_tuple hands the error back as a value; plain use_awaitable would throw it.
            auto [ec, v] = co_await empty->async_receive(asio::as_tuple(asio::use_awaitable));
            co_return ec;
        });
    });
    empty->close();  // before or after the receive starts: either way it fails as closed
    EXPECT_EQ(reader.get(), asio::experimental::error::channel_closed);
}

TEST(Runtime, BlockingRunsOffTheIoThreadsAndRethrows) {
    auto id = RunSync([]() -> Task<std::thread::id> {
        co_return co_await Blocking([] { return std::this_thread::get_id(); });
    });
    EXPECT_NE(id, std::this_thread::get_id());
    // The exception starts on a pool thread and has to pass through the await and RunSync to reach
    // this one.
    EXPECT_THROW(RunSync([]() -> Task<int> {
                     co_return co_await Blocking([]() -> int { throw std::runtime_error("x"); });
                 }),
                 std::runtime_error);
    // Covers a callable that returns nothing; finishing is the whole check.
    RunSync([]() -> Task<void> { co_await Blocking([] {}); });
}

TEST(Runtime, SpawnReportsEscapedExceptions) {
    std::promise<std::string> got;
    SetPanicHandler([&](const std::string& what) { got.set_value(what); });
    Spawn([]() -> Task<void> {
        throw std::runtime_error("boom");
        // Never reached, but it makes the lambda a coroutine. Without it the throw would happen in
        // the call itself, on the test thread, before Spawn had a task.
        co_return;
    }());
    EXPECT_EQ(got.get_future().get(), "boom");
    // The handler holds a reference to the local promise, so it must not stay installed; with none
    // set, ReportPanic writes to standard error again.
    SetPanicHandler(nullptr);
}

}  // namespace
}  // namespace core::runtime
