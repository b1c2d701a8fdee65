#include "core/engine/common/runtime/signal.h"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/engine/common/runtime/await.h"

namespace core::runtime {

struct Signal::State : std::enable_shared_from_this<State> {
    explicit State(Loop& l) : home(&l), timer(LoopContext(l)) { timer.expires_at(Clock::time_point::max()); }

    // Wakes the waiters; on home only.
    void Wake() { timer.cancel(); }
    // Asks home to wake the waiters, from any thread.
    void WakeFromAnywhere() {
        if (OnLoop(*home)) {
            Wake();
        } else {
            asio::post(LoopContext(*home), [self = shared_from_this()] { self->Wake(); });
        }
    }

    // On home: waits until fired or until ctx (when given) ends. The frames own the state, so the
    // Signal may go while they wait.
    static Task<Error> WaitHere(std::shared_ptr<State> self, ContextPtr ctx) {
        CancelRegistration reg;
        if (ctx) reg = ctx->OnCancel([self] { self->WakeFromAnywhere(); });
        for (;;) {
            if (self->fired.load(std::memory_order_acquire)) co_return Error();
            // Checked after the registration: a cancel from another thread is posted here and so
            // runs after the wait below has started.
            if (ctx) {
                if (Error err = ctx->Err()) co_return err;
            }
            co_await self->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    static Task<Error> WaitOn(std::shared_ptr<State> self, ContextPtr ctx) {
        if (self->fired.load(std::memory_order_acquire)) co_return Error();
        if (OnLoop(*self->home)) co_return co_await WaitHere(std::move(self), std::move(ctx));
        Loop& home = *self->home;
        co_return co_await asio::co_spawn(LoopContext(home), WaitHere(std::move(self), std::move(ctx)),
                                          asio::use_awaitable);
    }

    Loop* home;
    std::atomic<bool> fired{false};
    asio::steady_timer timer;  // home only; never expires, cancelled to wake the waiters
};

Signal::Signal(Loop& home) : s_(std::make_shared<State>(home)) {}
Signal::Signal() : Signal(HomeLoop()) {}

void Signal::Fire() const {
    if (s_->fired.exchange(true, std::memory_order_acq_rel)) return;
    s_->WakeFromAnywhere();
}

bool Signal::Fired() const { return s_->fired.load(std::memory_order_acquire); }

namespace {
template <class S>
Task<void> WaitIgnoringError(std::shared_ptr<S> s) {
    Error ignored = co_await S::WaitOn(std::move(s), nullptr);
}
}  // namespace

Task<void> Signal::Wait() const { return WaitIgnoringError(s_); }

Task<Error> Signal::Wait(ContextPtr ctx) const { return State::WaitOn(s_, std::move(ctx)); }

}  // namespace core::runtime
