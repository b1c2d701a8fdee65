#pragma once

// Waiting in tests for a state that another thread reaches.

#include <chrono>
#include <thread>

namespace tests {

// Polls cond every millisecond for up to limit; true as soon as it holds. The limit only ends a
// wait that never comes: a loaded machine may take seconds for what takes milliseconds alone. A
// longer one is for an event that the code under test only retries after a period of its own.
template <class F>
bool Eventually(F cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

}  // namespace tests
