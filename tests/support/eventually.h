#pragma once

// Waiting in tests for a state that another thread reaches.

#include <chrono>
#include <thread>

namespace tests {

// Polls cond every millisecond for up to five seconds; true as soon as it holds.
template <class F>
bool Eventually(F cond) {
    for (int i = 0; i < 5000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

}  // namespace tests
