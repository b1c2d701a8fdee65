#include "core/engine/common/runtime/timer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core::runtime {

namespace {

// A timer on its own strand, so that a context's cancel (from any thread) and the wait never race.
struct StrandTimer {
    explicit StrandTimer(const Executor& ex) : strand(asio::make_strand(ex)), timer(strand) {}
    asio::strand<Executor> strand;
    asio::steady_timer timer;
    bool cancelled = false;  // on the strand: a cancel that ran before the wait started
};

Task<Error> WaitUntil(ContextPtr ctx, std::optional<Clock::time_point> until) {
    if (ctx) {
        if (Error err = ctx->Err()) co_return err;
    }
    auto ex = co_await asio::this_coro::executor;
    auto t = std::make_shared<StrandTimer>(ex);
    if (until) {
        t->timer.expires_at(*until);
    } else {
        t->timer.expires_at(Clock::time_point::max());
    }
    CancelRegistration reg;
    if (ctx) {
        reg = ctx->OnCancel([t] {
            asio::post(t->strand, [t] {
                t->cancelled = true;
                t->timer.cancel();
            });
        });
    }
    // The wait starts on the strand, where the cancel runs too.
    auto token = asio::as_tuple(asio::use_awaitable);
    // A named initiation: g++ 12 can destroy a lambda temporary of a co_await expression twice.
    auto initiate = [t](auto handler) {
        asio::post(t->strand, [t, h = std::move(handler)]() mutable {
            // The context may have ended between the check above and the registration; its cancel
            // then reached the strand before this wait and found nothing to cancel.
            if (t->cancelled) t->timer.expires_at(Clock::time_point::min());
            t->timer.async_wait(std::move(h));
        });
    };
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiate, token);
    reg.Stop();
    co_return ctx ? ctx->Err() : Error();
}

}  // namespace

Task<Error> Sleep(ContextPtr ctx, Clock::duration d) { return WaitUntil(std::move(ctx), Clock::now() + d); }

Task<void> Sleep(Clock::duration d) { co_await WaitUntil(nullptr, Clock::now() + d); }

Task<Error> WaitDone(ContextPtr ctx) { return WaitUntil(std::move(ctx), std::nullopt); }

}  // namespace core::runtime
