/*
 * Collects change callbacks and runs them together from one clock timer, which hold() starts with
 * the longer wait and land() swaps for a zero delay.
 */
#include "app/views/dashboard/tick.h"

#include <algorithm>
#include <map>

namespace app::views::dashboard {

std::shared_ptr<DashboardTick> DashboardTick::of(providers::Container& container) {
    static std::map<providers::Container*, std::weak_ptr<DashboardTick>> ticks;
    // Weak entries leave ownership with the callers, and expired ones are swept out on each call.
    std::erase_if(ticks, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = ticks[&container];
    if (auto tick = slot.lock()) return tick;
    auto tick = std::make_shared<DashboardTick>(container.clock());
    slot = tick;
    return tick;
}

DashboardTick::~DashboardTick() {
    if (timer_) clock_.cancel(timer_);
}

void DashboardTick::hold(const void* owner, std::function<void()> publish) {
    auto it = std::find_if(held_.begin(), held_.end(), [owner](const auto& h) { return h.first == owner; });
    // The owner keeps its place in line: a1, b, a2 goes out as a2, b.
    if (it != held_.end()) {
        it->second = std::move(publish);
    } else {
        held_.emplace_back(owner, std::move(publish));
    }
    if (!timer_) arm(kLatest);
}

void DashboardTick::drop(const void* owner) {
    std::erase_if(held_, [owner](const auto& h) { return h.first == owner; });
    if (held_.empty() && timer_) {
        clock_.cancel(timer_);
        timer_ = 0;
        landing_ = false;
    }
}

void DashboardTick::land() {
    if (landing_) return;
    if (timer_) clock_.cancel(timer_);
    timer_ = 0;
    // On the next turn: the sample's two parts (rate and total) land back to back.
    landing_ = true;
    arm(common::Duration::zero());
}

void DashboardTick::arm(common::Duration delay) {
    timer_ = clock_.schedule(delay, [this] {
        // Cleared before flush(), so a callback that calls hold() again arms a new timer.
        timer_ = 0;
        landing_ = false;
        flush();
    });
}

void DashboardTick::flush() {
    // Moved out first, because a callback may add to held_ during the loop.
    auto held = std::move(held_);
    held_.clear();
    for (auto& [owner, publish] : held) publish();
}

}  // namespace app::views::dashboard
