/*
 * Drives Group through its blocking Do and its task-based DoChan, and checks how often a loader
 * runs and who receives its outcome. To hold a blocking call open, a loader sets the entered
 * promise and then waits on released, so the main thread knows the call is in flight before it
 * sends the next request. Tasks are run to their end from ordinary test code by RunSync. Groups
 * built with true hand a finished result, a returned error or a thrown exception to later requests
 * as well.
 */
#include "core/engine/common/singleflight/singleflight.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"

namespace core::singleflight {
namespace {

using namespace std::chrono_literals;

// Stops the runtime before static destruction, so no task of a test outlives the statics it uses.
struct StopRuntime : ::testing::Environment {
    void TearDown() override { runtime::Shutdown(); }
};
// GoogleTest owns the environment and deletes it. The pointer exists so that registration happens
// during static initialisation, ahead of the test run.
const auto* const kStopRuntime = ::testing::AddGlobalTestEnvironment(new StopRuntime);
using runtime::RunSync;

// Runs fn for key on a thread of its own while the first request is held inside fn; the second
// request comes through DoChan, which has joined the call in flight when it returns.
TEST(Group, ConcurrentDoRunsOnceAndBothShare) {
    Group<int> g;
    std::atomic<int> calls{0};
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> entered;
    auto fn = [&]() -> core::Result<int> {
        // Only the first run signals, because a second set_value on the same promise would throw.
        if (calls++ == 0) entered.set_value();
        released.wait();
        return 7;
    };
    auto first = std::async(std::launch::async, [&] { return g.Do("k", fn); });
    entered.get_future().wait();
    // This loader would give 8, so reading 7 from the channel shows that the request joined the
    // first call.
    auto second = g.DoChan("k", [&]() -> runtime::Task<core::Result<int>> {
        calls++;
        co_return 8;
    });
    // Released only after DoChan has returned; earlier, the first call could finish before the
    // second request joined it.
    release.set_value();
    Result<int> a = first.get(), b = RunSync(second->Receive());
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(a.Val, 7);
    EXPECT_EQ(b.Val, 7);
    EXPECT_TRUE(a.Shared);
    EXPECT_TRUE(b.Shared);
}

// Traces the call count in both modes. Without storing, the two failing requests and the one after
// Forget each run the loader: 1, 2, 3. With storing, the second request is answered from the
// first, so the count goes 1, 1, 2.
TEST(Group, StoredAndUnstoredResults) {
    for (bool store : {false, true}) {
        Group<std::string> g(store);
        int calls = 0;
        auto fail = [&]() -> core::Result<std::string> {
            ++calls;
            return errors::New("load failed");
        };
        Result<std::string> r = g.Do("geo", fail);
        EXPECT_FALSE(r.Shared);
        EXPECT_EQ(r.Err.Message(), "load failed");
        r = g.Do("geo", fail);
        EXPECT_EQ(calls, store ? 1 : 2);
        EXPECT_EQ(r.Shared, store);  // a stored error is handed out again like a value
        EXPECT_EQ(r.Err.Message(), "load failed");
        g.Forget("geo");
        g.Do("geo", fail);
        EXPECT_EQ(calls, store ? 2 : 3);
        // Drops the error stored by the request just above; otherwise the storing group would
        // answer with it and the "ok" loader would not run.
        g.Reset();
        r = g.Do("geo", [] { return core::Result<std::string>("ok"); });
        EXPECT_EQ(r.Val, "ok");
        EXPECT_TRUE(r.Err.IsNil());
    }
}

TEST(Group, ForgetDuringCallStartsASecondCall) {
    Group<int> g;
    std::promise<void> release, entered;
    auto released = release.get_future().share();
    auto first = std::async(std::launch::async, [&] {
        return g.Do("k", [&]() -> core::Result<int> {
            entered.set_value();
            released.wait();
            return 1;
        });
    });
    entered.get_future().wait();
    g.Forget("k");
    // Returns while the first call is still held. Had it joined that call, it would block here for
    // good, since release is set only further down.
    Result<int> second = g.Do("k", [] { return core::Result<int>(2); });
    EXPECT_EQ(second.Val, 2);
    EXPECT_FALSE(second.Shared);
    release.set_value();
    // The forgotten call still delivers its own result to the request that started it.
    EXPECT_EQ(first.get().Val, 1);
}

TEST(Group, FatalErrorReachesEveryDoRequest) {
    Group<int> g(true);
    std::promise<void> release, entered;
    auto released = release.get_future().share();
    auto fn = [&]() -> core::Result<int> {
        // A second run of fn would throw from set_value here instead of reaching "boom", so the
        // text comparisons below also show that fn ran once.
        entered.set_value();
        released.wait();
        throw std::runtime_error("boom");
    };
    // Turns the PanicError raised by a request into its text, so that outcomes from different
    // threads can be compared.
    auto catchText = [&](auto&& f) -> std::string {
        try {
            f();
        } catch (const PanicError& e) {
            return e.what();
        }
        return "no panic";
    };
    auto first = std::async(std::launch::async, [&] { return catchText([&] { g.Do("k", fn); }); });
    entered.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return catchText([&] { g.Do("k", fn); }); });
    // Gives the second thread time to join the call in flight. If it comes later it gets the
    // stored error, so the checks hold either way.
    std::this_thread::sleep_for(100ms);
    release.set_value();
    std::string a = first.get(), b = second.get();
    EXPECT_EQ(a, b);
    // rfind with position 0 tests for a prefix. The text is the exception's message, an empty line
    // and then a stack; "boom" and two line breaks are 6 characters, which the substr below cuts
    // off.
    ASSERT_EQ(a.rfind("boom\n\n", 0), 0u) << a;
    std::string stack = a.substr(6);
    EXPECT_FALSE(stack.empty());
    EXPECT_EQ(stack.find("goroutine"), std::string::npos);
    // Stored: a later request raises it again without running fn.
    EXPECT_EQ(catchText([&] { g.Do("k", fn); }), a);
    try {
        g.Do("k", fn);
    } catch (const PanicError& e) {
        // Unwrap gives back the original exception with its type, not just its text.
        EXPECT_THROW(std::rethrow_exception(e.Unwrap()), std::runtime_error);
    }
}

TEST(Group, DoChanSharesOneCallBetweenReceivers) {
    Group<int> g;
    std::atomic<int> calls{0};
    auto fn = [&]() -> runtime::Task<core::Result<int>> {
        calls++;
        co_await runtime::Sleep(20ms);
        co_return 5;
    };
    auto [a, b] = RunSync([&]() -> runtime::Task<std::pair<Result<int>, Result<int>>> {
        // Both requests are made before the first await, while fn is kept busy by its 20 ms sleep,
        // so the second finds the call still running.
        auto ch1 = g.DoChan("q", fn);
        auto ch2 = g.DoChan("q", fn);
        Result<int> r1 = co_await ch1->Receive();
        Result<int> r2 = co_await ch2->Receive();
        co_return std::make_pair(r1, r2);
    });
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(a.Val, 5);
    EXPECT_EQ(b.Val, 5);
    EXPECT_TRUE(a.Shared);
    EXPECT_TRUE(b.Shared);
}

// The context ends after 10 ms while the loader sleeps for 200 ms, so Receive must give up by
// itself and report the deadline instead of waiting for the value.
TEST(Group, DoChanReceiveEndsWithContextAndRethrowsFatalErrors) {
    Group<int> g;
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), 10ms);
    Result<int> r = RunSync([&]() -> runtime::Task<Result<int>> {
        auto ch = g.DoChan("slow", []() -> runtime::Task<core::Result<int>> {
            co_await runtime::Sleep(200ms);
            co_return 1;
        });
        co_return co_await ch->Receive(ctx);
    });
    EXPECT_TRUE(errors::Is(r.Err, runtime::ErrDeadlineExceeded));

    std::string text = RunSync([&]() -> runtime::Task<std::string> {
        auto ch = g.DoChan("bad", []() -> runtime::Task<core::Result<int>> {
            co_await runtime::Sleep(1ms);
            throw std::logic_error("bad input");
        });
        try {
            // The loader's exception surfaces here, at the await of the receiver, wrapped in a
            // PanicError as it is for Do.
            co_await ch->Receive();
        } catch (const PanicError& e) {
            co_return e.what();
        }
        co_return "no panic";
    });
    EXPECT_EQ(text.rfind("bad input\n\n", 0), 0u) << text;
}

TEST(Group, DoChanJoinsABlockingDoAndStoredResults) {
    Group<int> g(true);
    std::promise<void> release, entered;
    auto released = release.get_future().share();
    auto first = std::async(std::launch::async, [&] {
        return g.Do("k", [&]() -> core::Result<int> {
            entered.set_value();
            released.wait();
            return 3;
        });
    });
    entered.get_future().wait();
    // The loader giving 99 must not run: the channel has to deliver the 3 of the blocking call,
    // both now and, from the stored result, in the later request.
    auto ch = g.DoChan("k", []() -> runtime::Task<core::Result<int>> { co_return 99; });
    release.set_value();
    Result<int> viaChan = RunSync([&]() -> runtime::Task<Result<int>> { co_return co_await ch->Receive(); });
    EXPECT_EQ(viaChan.Val, 3);
    EXPECT_TRUE(viaChan.Shared);
    EXPECT_TRUE(first.get().Shared);
    // The stored call answers a later DoChan at once.
    Result<int> later = RunSync([&]() -> runtime::Task<Result<int>> {
        co_return co_await g.DoChan("k", []() -> runtime::Task<core::Result<int>> { co_return 99; })
            ->Receive();
    });
    EXPECT_EQ(later.Val, 3);
    EXPECT_TRUE(later.Shared);
}

}  // namespace
}  // namespace core::singleflight
