#include "core/engine/common/runtime/event.h"

#include <tuple>

#include "core/engine/common/runtime/timer.h"

namespace core::runtime {

Event::Event() : state_(std::make_shared<State>()) {
    std::tie(state_->done, state_->fire) = WithCancel(Context::Background());
}

void Event::Fire() {
    std::shared_ptr<State> s = state_;
    {
        std::lock_guard lock(s->mu);
        if (s->fired) return;
        s->fired = true;
    }
    s->cv.notify_all();
    s->fire();
}

bool Event::Fired() const {
    std::lock_guard lock(state_->mu);
    return state_->fired;
}

Task<Error> Event::Wait(ContextPtr ctx) {
    std::shared_ptr<State> s = state_;
    auto fired = [&s] {
        std::lock_guard lock(s->mu);
        return s->fired;
    };
    if (fired()) co_return Error();
    if (!ctx) ctx = Context::Background();
    if (Error err = ctx->Err()) co_return err;
    auto [waitCtx, wake] = WithCancel(ctx);
    CancelRegistration reg = s->done->OnCancel(wake);
    Error ignored = co_await WaitDone(waitCtx);
    reg.Stop();
    if (fired()) co_return Error();
    co_return ctx->Err();
}

void Event::WaitBlocking() {
    std::shared_ptr<State> s = state_;
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&s] { return s->fired; });
}

}  // namespace core::runtime
