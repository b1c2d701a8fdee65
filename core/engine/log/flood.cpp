#include "core/engine/log/flood.h"

namespace core::log {

namespace {
constexpr auto kFloodWindow = std::chrono::seconds(1);
// Keys kept at most: a flood from many listeners cannot grow the table without bound, and one
// whose last line is a window old has nothing left to say.
constexpr size_t kMaxKeys = 1024;
}  // namespace

bool FloodGate::Pass(std::string_view key, uint64_t& held, Clock::duration& since) {
    const Clock::time_point now = clock_ ? clock_() : Clock::now();
    std::lock_guard lock(mu_);
    auto it = keys_.find(std::string(key));
    if (it == keys_.end()) {
        if (keys_.size() >= kMaxKeys) {
            std::erase_if(keys_, [&](const auto& e) { return now - e.second.last >= kFloodWindow; });
        }
        keys_.emplace(std::string(key), State{now, 0});
        held = 0;
        return true;
    }
    State& s = it->second;
    if (now - s.last < kFloodWindow) {
        ++s.held;
        return false;
    }
    held = s.held;
    since = now - s.last;
    s = State{now, 0};
    return true;
}

std::string detail::FloodSuffix(uint64_t held, std::chrono::steady_clock::duration since) {
    return gofmt::Sprintf(" (%d more like it in the %v before)", held,
                          std::chrono::duration_cast<std::chrono::milliseconds>(since));
}

}  // namespace core::log
