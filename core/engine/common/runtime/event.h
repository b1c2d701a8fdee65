#pragma once

// Event: a one-shot signal. Tasks await it without blocking their thread; plain threads (not the
// runtime's) may block on it. Firing it more than once changes nothing. A waiter may destroy the
// event as soon as its wait returns, even while the Fire that woke it is still running.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/runtime.h"

namespace core::runtime {

class Event {
  public:
    Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Fire();
    bool Fired() const;

    // Nil once the event has fired; the context's error when ctx ends first (a null ctx never ends).
    Task<Error> Wait(ContextPtr ctx = nullptr);
    // Blocks the calling thread until the event fires. Never call it on a runtime thread.
    void WaitBlocking();

  private:
    // Shared with every Fire and Wait in progress, so it outlives the Event while they finish.
    struct State {
        std::mutex mu;  // guards fired
        std::condition_variable cv;
        bool fired = false;
        ContextPtr done;  // ends when the event fires; awaiting tasks wait on it
        CancelFunc fire;
    };
    std::shared_ptr<State> state_;
};

}  // namespace core::runtime
