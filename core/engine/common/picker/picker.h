#pragma once

// Picker runs several coroutine functions side by side, each on a task of its own, and keeps the
// value of the first that succeeds; that success cancels the picker's context so the others can
// stop early. It also keeps the first error. A picker serves one batch of work.
//
// Its waits are awaitable only (Wait is a task): the picker's one user runs on the runtime.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/common/runtime/start.h"

namespace core::picker {

using runtime::Task;

template <class T>
class Picker : public std::enable_shared_from_this<Picker<T>> {
  public:
    using Fn = std::function<Task<core::Result<T>>()>;

    // A picker over ctx, which cancel ends.
    static std::shared_ptr<Picker> newPicker(runtime::ContextPtr ctx, runtime::CancelFunc cancel) {
        return std::shared_ptr<Picker>(new Picker(std::move(ctx), std::move(cancel)));
    }

    // The context handed to the functions.
    const runtime::ContextPtr& Context() const { return ctx_; }

    // Starts fn on a new task.
    void Go(Fn fn) {
        {
            std::lock_guard lock(mu_);
            running_++;
        }
        runtime::Start(run(this->shared_from_this(), std::move(fn)));
    }

    // Waits until every function started with Go has returned, cancels the context and gives the
    // first success's value, or the zero value when none succeeded.
    Task<T> Wait() {
        std::shared_ptr<runtime::Event> idle;
        {
            std::lock_guard lock(mu_);
            if (running_ > 0) {
                if (!idle_) idle_ = std::make_shared<runtime::Event>();
                idle = idle_;
            }
        }
        if (idle) {
            core::Error ignored = co_await idle->Wait();
        }
        cancel();
        std::lock_guard lock(mu_);
        co_return result_;
    }

    // The first error, nil when none.
    core::Error Error() {
        std::lock_guard lock(mu_);
        return err_;
    }

    // Cancels the context.
    void Close() { cancel(); }

  private:
    Picker(runtime::ContextPtr ctx, runtime::CancelFunc cancel)
        : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

    void cancel() {
        runtime::CancelFunc fn;
        {
            std::lock_guard lock(mu_);
            fn = std::exchange(cancel_, nullptr);
        }
        if (fn) fn();
    }

    static Task<void> run(std::shared_ptr<Picker> self, Fn fn) {
        std::exception_ptr raised;
        try {
            core::Result<T> r = co_await fn();
            if (r.Ok()) {
                bool first = false;
                {
                    std::lock_guard lock(self->mu_);
                    if (!self->succeeded_) {
                        self->succeeded_ = true;
                        self->result_ = std::move(*r);
                        first = true;
                    }
                }
                if (first) self->cancel();
            } else {
                std::lock_guard lock(self->mu_);
                if (!self->failed_) {
                    self->failed_ = true;
                    self->err_ = r.Err();
                }
            }
        } catch (...) {
            raised = std::current_exception();
        }
        std::shared_ptr<runtime::Event> idle;
        {
            std::lock_guard lock(self->mu_);
            if (--self->running_ == 0) idle = std::exchange(self->idle_, nullptr);
        }
        if (idle) idle->Fire();
        // A fatal error still reaches the runtime's task boundary, after the count is down.
        if (raised) std::rethrow_exception(raised);
    }

    runtime::ContextPtr ctx_;
    std::mutex mu_;  // guards everything below
    runtime::CancelFunc cancel_;
    int64_t running_ = 0;
    std::shared_ptr<runtime::Event> idle_;  // fires when running_ drops to 0 while Wait waits
    bool succeeded_ = false;                // the run-once guard of the first success
    bool failed_ = false;                   // the run-once guard of the first error
    T result_{};
    core::Error err_;
};

// A picker whose context ends after timeout or with ctx; returns the picker and that context.
template <class T>
std::pair<std::shared_ptr<Picker<T>>, runtime::ContextPtr> WithTimeout(runtime::ContextPtr ctx,
                                                                       runtime::Clock::duration timeout) {
    auto [child, cancel] = runtime::WithTimeout(std::move(ctx), timeout);
    return {Picker<T>::newPicker(child, std::move(cancel)), child};
}

}  // namespace core::picker
