#include "app/manager/auto_launch.h"

#include "app/common/log.h"
#include "app/providers/config.h"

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

providers::Subscription followAutoLaunch(providers::Container& container, AutoLaunchFollower& follower) {
    AutoLaunchFollower* f = &follower;
    return container.listen(
        providers::appSettingProvider.select([](const models::AppSettingProps& s) { return s.autoLaunch; }),
        std::function<void(const std::optional<bool>&, const bool&)>(
            [f](const std::optional<bool>&, const bool& next) { f->onValue(next); }));
}

}  // namespace app::manager
