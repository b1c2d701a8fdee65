#include "app/views/about/rules.h"

namespace app::views::about {

DeveloperModeDetector::DeveloperModeDetector(common::Clock& clock, std::function<void()> enable)
    : clock_(clock), enable_(std::move(enable)) {}

DeveloperModeDetector::~DeveloperModeDetector() {
    if (timer_) clock_.cancel(*timer_);
}

void DeveloperModeDetector::handleTap() {
    ++count_;
    if (count_ < kTaps) {
        if (timer_) clock_.cancel(*timer_);
        timer_ = clock_.schedule(kWindow, [this] {
            timer_.reset();
            resetCounter();
        });
        return;
    }
    // Reset first: the callback may show a message that ends up destroying the screen.
    auto enable = enable_;
    resetCounter();
    if (enable) enable();
}

void DeveloperModeDetector::resetCounter() {
    count_ = 0;
    if (timer_) clock_.cancel(*timer_);
    timer_.reset();
}

}  // namespace app::views::about
