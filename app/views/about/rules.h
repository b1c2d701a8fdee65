#pragma once

// The about screen's deciding rule, apart from any view: the hidden tap counter that turns
// developer mode on.

#include <functional>
#include <optional>
#include <string>

#include "app/common/clock.h"

namespace app::views::about {

// Counts taps that follow each other within one second; the fifth calls `enable` and starts
// again from nothing. The timer dies with the detector.
class DeveloperModeDetector {
  public:
    static constexpr int kTaps = 5;
    static constexpr std::chrono::seconds kWindow{1};

    DeveloperModeDetector(common::Clock& clock, std::function<void()> enable);
    ~DeveloperModeDetector();
    DeveloperModeDetector(const DeveloperModeDetector&) = delete;
    DeveloperModeDetector& operator=(const DeveloperModeDetector&) = delete;

    void handleTap();
    void resetCounter();
    int count() const { return count_; }
    bool timerRunning() const { return timer_.has_value(); }

  private:
    common::Clock& clock_;
    std::function<void()> enable_;
    int count_ = 0;
    std::optional<common::Clock::TimerId> timer_;
};

}  // namespace app::views::about
