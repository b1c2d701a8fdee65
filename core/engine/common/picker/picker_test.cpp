/*
 * Runs Picker against functions that only sleep and then return a value or an error, so the delays
 * decide who finishes first. The tests get a picker and its context from WithTimeout, start
 * functions with Go, await Wait inside a RunSync task, and then look at the value, the kept error
 * and the context. The functions sleep on the picker's own context, which is how a winner or a
 * deadline cuts the slower ones short.
 */
#include "core/engine/common/picker/picker.h"

#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"

namespace core::picker {
namespace {

using namespace std::chrono_literals;

// Stops the runtime before static destruction, so no task of a test outlives the statics it uses.
struct StopRuntime : ::testing::Environment {
    void TearDown() override { runtime::Shutdown(); }
};
// GoogleTest owns the environment once it is registered, so nothing here deletes it.
const auto* const kStopRuntime = ::testing::AddGlobalTestEnvironment(new StopRuntime);
using runtime::RunSync;
using Fn = Picker<std::string>::Fn;

// A function that waits d (or until the picker's context ends) and then succeeds or fails.
Fn After(std::shared_ptr<Picker<std::string>> p, std::chrono::milliseconds d, core::Result<std::string> out,
         std::atomic<bool>* cancelledFirst = nullptr) {
    // The captures live in the closure and not in the coroutine frame, so the closure must outlive
    // the task it returns.
    return [p, d, out, cancelledFirst]() -> runtime::Task<core::Result<std::string>> {
        Error err = co_await runtime::Sleep(p->Context(), d);
        if (err) {
            if (cancelledFirst) *cancelledFirst = true;
            co_return err;
        }
        co_return out;
    };
}

TEST(Picker, FirstSuccessWinsAndCancelsTheOthers) {
    // The 10 s limit is far beyond the delays that matter, so the context ends here by
    // cancellation and not by its deadline.
    auto [p, ctx] = WithTimeout<std::string>(runtime::Context::Background(), 10s);
    std::atomic<bool> slowCancelled{false};
    std::string got = RunSync([&, p = p]() -> runtime::Task<std::string> {
        p->Go(After(p, 2000ms, std::string("first"), &slowCancelled));
        p->Go(After(p, 10ms, std::string("second")));
        p->Go(After(p, 3000ms, std::string("third")));
        co_return co_await p->Wait();
    });
    EXPECT_EQ(got, "second");
    // Expects the 2000 ms function to have been woken and to have set its flag by the time RunSync
    // returns.
    EXPECT_TRUE(slowCancelled.load());
    EXPECT_TRUE(errors::Is(ctx->Err(), runtime::ErrCanceled));
    // The cancelled ones failed with the context's error; the first of them is kept.
    EXPECT_TRUE(errors::Is(p->Error(), runtime::ErrCanceled));
}

TEST(Picker, FailureThenSuccessKeepsBoth) {
    auto [p, ctx] = WithTimeout<std::string>(runtime::Context::Background(), 10s);
    std::string got = RunSync([&, p = p]() -> runtime::Task<std::string> {
        // The failure at 1 ms must not end the wait: the success at 200 ms still wins, and the
        // later cancellation of the third function must not replace "refused".
        p->Go(After(p, 1ms, errors::New("refused")));
        p->Go(After(p, 200ms, std::string("answer")));
        p->Go(After(p, 2000ms, std::string("late")));
        co_return co_await p->Wait();
    });
    EXPECT_EQ(got, "answer");
    EXPECT_EQ(p->Error().Message(), "refused");
}

TEST(Picker, NothingStartedAndAllFailing) {
    auto [empty, c1] = WithTimeout<std::string>(runtime::Context::Background(), 10s);
    // With no function started, Wait must return at once with an empty string, no error and a
    // finished context.
    EXPECT_EQ(RunSync([e = empty]() -> runtime::Task<std::string> { co_return co_await e->Wait(); }), "");
    EXPECT_TRUE(empty->Error().IsNil());
    EXPECT_TRUE(c1->Done());

    auto [p, c2] = WithTimeout<std::string>(runtime::Context::Background(), 10s);
    std::string got = RunSync([&, p = p]() -> runtime::Task<std::string> {
        // Started first but fails last, at 400 ms against 1 ms, so the kept error follows the
        // order of finishing and not of starting.
        p->Go(After(p, 400ms, errors::New("second failure")));
        p->Go(After(p, 1ms, errors::New("first failure")));
        co_return co_await p->Wait();
    });
    EXPECT_EQ(got, "");
    EXPECT_EQ(p->Error().Message(), "first failure");
}

TEST(Picker, DeadlineEndsTheContextAndCloseIsIdempotent) {
    // The 20 ms deadline passes long before the 5000 ms sleep ends, so the function fails with the
    // deadline's error.
    auto [p, ctx] = WithTimeout<std::string>(runtime::Context::Background(), 20ms);
    std::string got = RunSync([&, p = p]() -> runtime::Task<std::string> {
        p->Go(After(p, 5000ms, std::string("never")));
        co_return co_await p->Wait();
    });
    EXPECT_EQ(got, "");
    EXPECT_TRUE(errors::Is(p->Error(), runtime::ErrDeadlineExceeded));
    p->Close();
    p->Close();
}

}  // namespace
}  // namespace core::picker
