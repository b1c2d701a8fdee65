#pragma once

// Start at log-on follows the `autoLaunch` setting: 600 ms after its last change the registration
// is compared with the value and changed only when they differ, so a switch turned on and off
// again within that time leaves it untouched.

#include <chrono>
#include <functional>
#include <optional>

#include "app/common/clock.h"
#include "app/providers/container.h"

namespace app::manager {

class AutoLaunchFollower {
  public:
    static constexpr std::chrono::milliseconds kDebounce{600};
    // `updateStatus` registers or unregisters when the registration differs from the value.
    AutoLaunchFollower(common::Clock& clock, std::function<void(bool)> updateStatus);
    ~AutoLaunchFollower();
    AutoLaunchFollower(const AutoLaunchFollower&) = delete;
    AutoLaunchFollower& operator=(const AutoLaunchFollower&) = delete;

    void onValue(bool enabled);

  private:
    common::Clock& clock_;
    std::function<void(bool)> updateStatus_;
    std::optional<common::Clock::TimerId> pending_;
};

// Hands every change of the container's `autoLaunch` to `follower`.
providers::Subscription followAutoLaunch(providers::Container& container, AutoLaunchFollower& follower);

}  // namespace app::manager
