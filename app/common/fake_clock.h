#pragma once

// For tests: a clock that moves only when told, firing its timers in order on the calling thread.

#include <map>
#include <utility>

#include "app/common/clock.h"

namespace app::common {

class FakeClock : public Clock {
  public:
    TimePoint now() const override { return now_; }
    TimerId schedule(Duration delay, std::function<void()> fire) override {
        const TimerId id = ++next_;
        timers_.emplace(std::make_pair(now_ + delay, id), std::move(fire));
        return id;
    }
    void cancel(TimerId id) override {
        std::erase_if(timers_, [id](const auto& t) { return t.first.second == id; });
    }
    // Moves time on by `d`, firing every timer that falls due, each at its own time.
    void advance(Duration d) {
        const TimePoint until = now_ + d;
        while (!timers_.empty() && timers_.begin()->first.first <= until) {
            auto it = timers_.begin();
            now_ = it->first.first;
            auto fire = std::move(it->second);
            timers_.erase(it);
            fire();
        }
        now_ = until;
    }
    std::size_t pending() const { return timers_.size(); }

  private:
    TimePoint now_{};
    TimerId next_ = 0;
    std::map<std::pair<TimePoint, TimerId>, std::function<void()>> timers_;
};

}  // namespace app::common
