#pragma once

// Waker: wakes the task of one loop that waits on it, with an optional deadline. A wake with nobody
// waiting is kept for the next wait. For one waiter at a time on the loop of the given executor.

#include <chrono>
#include <memory>

#include "core/engine/common/runtime/runtime.h"

namespace core::runtime {

class Waker {
  public:
    explicit Waker(Executor ex);
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    // True when woken; false when the deadline (a zero time point means none) passed first.
    Task<bool> Wait(std::chrono::steady_clock::time_point deadline);
    void Wake();

  private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace core::runtime
