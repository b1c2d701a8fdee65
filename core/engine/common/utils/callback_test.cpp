#include "core/engine/common/utils/callback.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/common/runtime/runtime.h"

namespace core::utils {
namespace {

using namespace std::chrono_literals;

// Collects the values that handlers receive.
struct Sink {
    std::mutex mu;
    std::vector<std::string> got;  // guarded by mu
    std::promise<void> done;
    size_t want = 0;

    explicit Sink(size_t n) : want(n) {}
    void Add(std::string v) {
        std::lock_guard lock(mu);
        got.push_back(std::move(v));
        if (got.size() == want) done.set_value();
    }
};

class CallbackTest : public ::testing::Test {
  protected:
    void TearDown() override { runtime::Shutdown(); }
};

TEST_F(CallbackTest, EveryHandlerGetsTheSameValue) {
    Callback<std::shared_ptr<const std::string>> cb;
    Sink sink(2);
    auto a = cb.Register([&](std::shared_ptr<const std::string> v) { sink.Add("A:" + *v); });
    auto b = cb.Register([&](std::shared_ptr<const std::string> v) { sink.Add("B:" + *v); });
    cb.Emit(std::make_shared<const std::string>("rules"));
    ASSERT_EQ(sink.done.get_future().wait_for(10s), std::future_status::ready);
    runtime::Shutdown();
    std::sort(sink.got.begin(), sink.got.end());
    EXPECT_EQ(sink.got, (std::vector<std::string>{"A:rules", "B:rules"}));
}

// Waits until the handlers have added up to want; false after 10 s.
bool WaitFor(const std::atomic<int>& calls, int want) {
    for (int i = 0; i < 10000 && calls.load() < want; ++i) std::this_thread::sleep_for(1ms);
    return calls.load() == want;
}

TEST_F(CallbackTest, SameFunctionTwiceAndClose) {
    Callback<int> cb;
    std::atomic<int> calls = 0;
    auto handler = [&](int v) { calls += v; };
    auto first = cb.Register(handler);
    auto second = cb.Register(handler);
    cb.Emit(1);
    EXPECT_TRUE(WaitFor(calls, 2));

    EXPECT_TRUE(first.Close().IsNil());
    cb.Emit(10);
    EXPECT_TRUE(WaitFor(calls, 12));

    // A second Close, and a Close through a copy, change nothing.
    auto copy = first;
    EXPECT_TRUE(first.Close().IsNil());
    EXPECT_TRUE(copy.Close().IsNil());
    cb.Emit(100);
    EXPECT_TRUE(WaitFor(calls, 112));

    EXPECT_TRUE(second.Close().IsNil());
    cb.Emit(1000);
    runtime::Shutdown();
    EXPECT_EQ(calls, 112);
}

TEST_F(CallbackTest, BlockingHandlerDelaysNeitherEmitNorOthers) {
    Callback<int> cb;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> otherRan;
    auto slow = cb.Register([released](int) { released.wait(); });
    auto fast = cb.Register([&](int) { otherRan.set_value(); });
    cb.Emit(1);  // returns although the first handler is still blocked
    EXPECT_EQ(otherRan.get_future().wait_for(10s), std::future_status::ready);
    release.set_value();
    runtime::Shutdown();
}

TEST_F(CallbackTest, HandlerMayUseTheListItself) {
    Callback<int> cb;
    std::promise<void> done;
    callbackCloser<int> self;
    std::mutex mu;
    self = cb.Register([&](int v) {
        std::lock_guard lock(mu);
        EXPECT_TRUE(self.Close().IsNil());
        if (v == 1) {
            cb.Register([&](int) { done.set_value(); });
            cb.Emit(2);
        }
    });
    {
        std::lock_guard lock(mu);
        cb.Emit(1);
    }
    EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    runtime::Shutdown();
}

TEST_F(CallbackTest, CloserOutlivesItsList) {
    callbackCloser<int> closer;
    {
        Callback<int> cb;
        closer = cb.Register([](int) {});
    }
    EXPECT_TRUE(closer.Close().IsNil());
    EXPECT_TRUE(callbackCloser<int>().Close().IsNil());
}

}  // namespace
}  // namespace core::utils
