#include "app/manager/auto_launch.h"

#include "app/common/log.h"

namespace app::manager {

AutoLaunchFollower::AutoLaunchFollower(common::Clock& clock, std::function<void(bool)> updateStatus)
    : clock_(clock), updateStatus_(std::move(updateStatus)) {}

AutoLaunchFollower::~AutoLaunchFollower() {
    if (pending_) clock_.cancel(*pending_);
}

void AutoLaunchFollower::onValue(bool enabled) {
    if (pending_) clock_.cancel(*pending_);
    pending_ = clock_.schedule(kDebounce, [this, enabled] {
        pending_.reset();
        try {
            updateStatus_(enabled);
        } catch (const std::exception& e) {
            common::commonPrint.log("Scheduled task autoLaunch failed: " + common::compactError(e),
                                    enums::LogLevel::warning);
        }
    });
}

}  // namespace app::manager
