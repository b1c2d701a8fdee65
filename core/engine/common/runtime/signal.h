#pragma once

// Signal: a one-shot wake-up for the tasks of one loop. Fire may come from any thread, any number of
// times; every task waiting on it resumes once it has fired. One allocation, no lock: the waiters
// park on a timer of the signal's loop, and a Fire from another thread is posted there.

#include <memory>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/runtime.h"

namespace core::runtime {

class Signal {
  public:
    // Waiters are served on home; a wait from another loop hops there and back.
    explicit Signal(Loop& home);
    Signal();  // on HomeLoop()
    // Copies are the same signal.

    void Fire() const;
    bool Fired() const;
    // Returns once the signal has fired.
    Task<void> Wait() const;
    // Nil once the signal has fired; ctx's error when ctx ends first (a null ctx never ends).
    Task<Error> Wait(ContextPtr ctx) const;

  private:
    struct State;
    std::shared_ptr<State> s_;
};

}  // namespace core::runtime
