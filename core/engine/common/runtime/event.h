#pragma once

// Event: a one-shot signal that tasks of any loop and plain threads may wait on. Tasks await it
// without blocking their thread (through a Signal); plain threads (not the loops) may block on it.
// Firing it more than once changes nothing. A waiter may destroy the event as soon as its wait
// returns, even while the Fire that woke it is still running. Where only tasks of one loop wait,
// a Signal is lighter.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/common/runtime/signal.h"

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
    // Blocks the calling thread until the event fires. Never call it on a loop.
    void WaitBlocking();

  private:
    // Shared with every Fire and Wait in progress, so it outlives the Event while they finish.
    struct State {
        std::mutex mu;  // guards fired for the blocking waiters
        std::condition_variable cv;
        bool fired = false;
        Signal signal;
    };
    std::shared_ptr<State> state_;
};

}  // namespace core::runtime
