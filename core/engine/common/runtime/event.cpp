#include "core/engine/common/runtime/event.h"

#include <tuple>

#include "core/engine/common/runtime/timer.h"

namespace core::runtime {

Event::Event() { std::tie(done_, fire_) = WithCancel(Context::Background()); }

void Event::Fire() {
    {
        std::lock_guard lock(mu_);
        if (fired_) return;
        fired_ = true;
    }
    cv_.notify_all();
    fire_();
}

bool Event::Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
}

Task<Error> Event::Wait(ContextPtr ctx) {
    if (Fired()) co_return Error();
    if (!ctx) ctx = Context::Background();
    if (Error err = ctx->Err()) co_return err;
    auto [waitCtx, wake] = WithCancel(ctx);
    CancelRegistration reg = done_->OnCancel(wake);
    Error ignored = co_await WaitDone(waitCtx);
    reg.Stop();
    if (Fired()) co_return Error();
    co_return ctx->Err();
}

void Event::WaitBlocking() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return fired_; });
}

}  // namespace core::runtime
