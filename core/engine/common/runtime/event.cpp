/*
 * Joins two wake-up paths over one shared state: a flag with a condition variable for blocked
 * threads, and a Signal for tasks.
 */
#include "core/engine/common/runtime/event.h"

#include "core/engine/common/runtime/await.h"

namespace core::runtime {

Event::Event() : state_(std::make_shared<State>()) {}

void Event::Fire() {
    std::shared_ptr<State> s = state_;
    {
        std::lock_guard lock(s->mu);
        if (s->fired) return;
        s->fired = true;
    }
    // Blocked threads can wake before the signal fires, so Fired(), which reads the signal, may
    // briefly still be false.
    s->cv.notify_all();
    s->signal.Fire();
}

bool Event::Fired() const { return state_->signal.Fired(); }

Task<Error> Event::Wait(ContextPtr ctx) {
    std::shared_ptr<State> s = state_;
    return s->signal.Wait(std::move(ctx));
}

void Event::WaitBlocking() {
    std::shared_ptr<State> s = state_;
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&s] { return s->fired; });
}

}  // namespace core::runtime
