#pragma once

// The dashboard's once-a-second updates in one frame. The run time and the traffic sample come
// from the app's heartbeat, the memory and the connections card from polls of their own, each at
// its own moment; shown as they come, every second costs a frame for each (and one more for an
// update that arrives while a frame is drawn), which in software rendering is most of the app's
// work. So the models hold their periodic change signals here, and the tick lets them all out in
// one turn of the event loop when the heartbeat's traffic sample lands (the last of its updates),
// or kLatest after the first held change when no sample comes (the core stopped). The data itself
// is current at once; only the signals wait. User actions and status changes do not go through it.

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "app/common/clock.h"
#include "app/providers/container.h"

namespace app::views::dashboard {

class DashboardTick {
  public:
    // A little over the heartbeat, so that in steady state the traffic sample always comes first.
    static constexpr std::chrono::milliseconds kLatest{1100};

    // The tick the dashboard's models over `container` share, made on first use.
    static std::shared_ptr<DashboardTick> of(providers::Container& container);

    explicit DashboardTick(common::Clock& clock) : clock_(clock) {}
    ~DashboardTick();
    DashboardTick(const DashboardTick&) = delete;
    DashboardTick& operator=(const DashboardTick&) = delete;

    // `publish` runs at the next tick; what the same owner held before is replaced.
    void hold(const void* owner, std::function<void()> publish);
    // Forgets what `owner` holds (an owner going away).
    void drop(const void* owner);
    // The heartbeat's sample landed: what is held goes out on the next turn, together.
    void land();
    bool holding() const { return !held_.empty(); }

  private:
    void arm(common::Duration delay);
    void flush();
    common::Clock& clock_;
    std::vector<std::pair<const void*, std::function<void()>>> held_;
    common::Clock::TimerId timer_ = 0;
    bool landing_ = false;
};

}  // namespace app::views::dashboard
