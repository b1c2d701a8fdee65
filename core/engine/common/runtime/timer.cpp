#include "core/engine/common/runtime/timer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/engine/common/runtime/await.h"

namespace core::runtime {

namespace {

Task<Error> WaitUntil(ContextPtr ctx, std::optional<Clock::time_point> until) {
    auto token = asio::as_tuple(asio::use_awaitable);
    auto ex = co_await asio::this_coro::executor;
    const Clock::time_point at = until ? *until : Clock::time_point::max();
    if (!ctx || !ctx->CanEnd()) {
        asio::steady_timer timer(ex, at);
        co_await timer.async_wait(token);
        co_return Error();
    }
    if (Error err = ctx->Err()) co_return err;
    // Shared with the cancel, which may come from any thread and is posted to this task's loop.
    auto timer = std::make_shared<asio::steady_timer>(ex, at);
    CancelRegistration reg = ctx->OnCancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
    // A cancel that came before the registration ran nothing to wake us: check again. One that comes
    // after this check is posted, so it runs once the wait below has started.
    if (Error err = ctx->Err()) co_return err;
    co_await timer->async_wait(token);
    reg.Stop();
    co_return ctx->Err();
}

}  // namespace

Task<Error> Sleep(ContextPtr ctx, Clock::duration d) { return WaitUntil(std::move(ctx), Clock::now() + d); }

Task<void> Sleep(Clock::duration d) { co_await WaitUntil(nullptr, Clock::now() + d); }

Task<Error> WaitDone(ContextPtr ctx) { return WaitUntil(std::move(ctx), std::nullopt); }

}  // namespace core::runtime
