#include "core/engine/common/runtime/timer.h"

#include "core/engine/common/runtime/cancel.h"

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
    asio::steady_timer timer(ex, until ? *until : Clock::time_point::max());
    if (!ctx || !ctx->CanEnd()) {
        co_await timer.async_wait(token);
        co_return Error();
    }
    if (Error err = ctx->Err()) co_return err;
    // The context's end cancels the wait on this task's loop, whichever thread it ends on.
    ContextCancellation cancel(ctx, ex);
    // A cancel that came before the registration emitted nothing to wake us: check again. One that
    // comes after this check is posted here, so it reaches the wait below.
    if (Error err = ctx->Err()) co_return err;
    co_await timer.async_wait(cancel.Bind(asio::as_tuple(asio::use_awaitable)));
    co_return ctx->Err();
}

}  // namespace

Task<Error> Sleep(ContextPtr ctx, Clock::duration d) { return WaitUntil(std::move(ctx), Clock::now() + d); }

Task<void> Sleep(Clock::duration d) { co_await WaitUntil(nullptr, Clock::now() + d); }

Task<Error> WaitDone(ContextPtr ctx) { return WaitUntil(std::move(ctx), std::nullopt); }

}  // namespace core::runtime
