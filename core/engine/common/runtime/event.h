#pragma once

// Event: a one-shot signal. Tasks await it without blocking their thread; plain threads (not the
// runtime's) may block on it. Firing it more than once changes nothing.

#include <condition_variable>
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
    mutable std::mutex mu_;  // guards fired_
    std::condition_variable cv_;
    bool fired_ = false;
    ContextPtr done_;  // ends when the event fires; awaiting tasks wait on it
    CancelFunc fire_;
};

}  // namespace core::runtime
