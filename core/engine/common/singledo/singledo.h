#pragma once

// Single runs a function for concurrent callers at most once at a time and hands its result out
// again until `wait` has passed since the result was made (on a clock that only moves forward). An
// error is reused like a value. A value-less use is Single<std::monostate>.
//
// Two ways in:
//   Do       runs a plain function in the calling thread; callers that join block their thread, so
//            Do belongs on plain threads or the blocking pool.
//   DoAsync  runs a coroutine function in the calling task; callers that join await the call.
// Both share one call and one result. An exception that escapes the function reaches its caller and
// every caller waiting for that call; nothing is stored, so the next caller runs the function again.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/runtime.h"

namespace core::singledo {

using runtime::Task;
using Clock = std::chrono::steady_clock;

// A finished result.
template <class T>
struct Result {
    T Val{};
    Error Err;
    Clock::time_point Time;
};

template <class T>
class Single {
  public:
    using Fn = std::function<core::Result<T>()>;
    using AsyncFn = std::function<Task<core::Result<T>>()>;
    // (value, error, shared): shared is true when they come from a result or a call of another caller.
    using Outcome = std::tuple<T, Error, bool>;

    explicit Single(Clock::duration wait, std::function<Clock::time_point()> now = Clock::now)
        : wait_(wait), now_(std::move(now)) {}
    Single(const Single&) = delete;
    Single& operator=(const Single&) = delete;

    Outcome Do(Fn fn) {
        std::shared_ptr<call> c;
        bool runner = false;
        if (auto reused = join(c, runner)) return *reused;
        if (!runner) {
            c->wg.WaitBlocking();
            return joined(*c);
        }
        try {
            record(*c, fn());
        } catch (...) {
            c->panic = std::current_exception();
        }
        return finish(c);
    }

    Task<Outcome> DoAsync(AsyncFn fn) {
        std::shared_ptr<call> c;
        bool runner = false;
        if (auto reused = join(c, runner)) co_return *reused;
        if (!runner) {
            Error ignored = co_await c->wg.Wait();  // results of co_await stay in named locals
            co_return joined(*c);
        }
        try {
            core::Result<T> r = co_await fn();
            record(*c, std::move(r));
        } catch (...) {
            c->panic = std::current_exception();
        }
        co_return finish(c);
    }

    // Forgets the call in flight and the stored result. A running call still reaches its own
    // waiters, but its outcome is not stored.
    void Reset() {
        std::lock_guard lock(mux_);
        call_.reset();
        result_.reset();
    }

  private:
    struct call {
        runtime::Event wg;  // fires when the function has ended
        T val{};
        Error err;
        std::exception_ptr panic;
    };

    // A reusable result, or else c set to the call to join or, when runner is set, to run.
    std::optional<Outcome> join(std::shared_ptr<call>& c, bool& runner) {
        std::lock_guard lock(mux_);
        if (result_ && now_() - result_->Time < wait_) return Outcome{result_->Val, result_->Err, true};
        result_.reset();
        if (call_) {
            c = call_;
            return std::nullopt;
        }
        c = std::make_shared<call>();
        runner = true;
        call_ = c;
        return std::nullopt;
    }

    static Outcome joined(const call& c) {
        if (c.panic) std::rethrow_exception(c.panic);
        return {c.val, c.err, true};
    }

    static void record(call& c, core::Result<T>&& r) {
        if (r.Ok()) {
            c.val = std::move(*r);
        } else {
            c.err = r.Err();
        }
    }

    Outcome finish(const std::shared_ptr<call>& c) {
        c->wg.Fire();
        {
            std::lock_guard lock(mux_);
            if (call_ == c) {
                call_.reset();
                if (!c->panic) result_ = Result<T>{c->val, c->err, now_()};
            }
        }
        if (c->panic) std::rethrow_exception(c->panic);
        return {c->val, c->err, false};
    }

    std::mutex mux_;  // guards call_ and result_
    const Clock::duration wait_;
    const std::function<Clock::time_point()> now_;
    std::shared_ptr<call> call_;
    std::optional<Result<T>> result_;
};

// A Single with the given reuse window.
template <class T>
std::unique_ptr<Single<T>> NewSingle(Clock::duration wait) {
    return std::make_unique<Single<T>>(wait);
}

}  // namespace core::singledo
