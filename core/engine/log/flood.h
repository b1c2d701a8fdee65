#pragma once

// Lines that a peer can make by the thousand (a wrong password, a bad handshake): a flood of them
// must not fill the log or its queue, so each kind is written at most once a second per listener,
// the lines held back in between counted and said with the next one written.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/engine/log/log.h"

namespace core::log {

class FloodGate {
  public:
    using Clock = std::chrono::steady_clock;

    FloodGate() = default;
    // A gate on another clock (tests).
    explicit FloodGate(std::function<Clock::time_point()> clock) : clock_(std::move(clock)) {}

    // Whether a line of this kind from the listener named by key is written now. When it is, held
    // gets the lines of that key held back since the last one written, and since how long ago.
    bool Pass(std::string_view key, uint64_t& held, Clock::duration& since);

  private:
    struct State {
        Clock::time_point last;
        uint64_t held = 0;
    };
    std::function<Clock::time_point()> clock_;
    std::mutex mu_;  // guards keys_
    std::unordered_map<std::string, State> keys_;
};

namespace detail {
std::string FloodSuffix(uint64_t held, std::chrono::steady_clock::duration since);
}

// Logs format's line at level through gate under key (the listener's address), with the count of
// the lines held back before it.
template <class... A>
void Flooded(FloodGate& gate, std::string_view key, LogLevel level, std::string_view format,
             const A&... args) {
    if (!detail::Wanted(level)) return;
    uint64_t held = 0;
    FloodGate::Clock::duration since{};
    if (!gate.Pass(key, held, since)) return;
    std::string line = gofmt::Sprintf(format, args...);
    if (held > 0) line += detail::FloodSuffix(held, since);
    detail::Emit(level, std::move(line));
}

}  // namespace core::log
