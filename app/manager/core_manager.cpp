#include "app/manager/core_manager.h"

#include <nlohmann/json.hpp>

#include "app/common/log.h"

namespace app::manager {

using common::commonPrint;
using enums::CoreStatus;
using enums::LogLevel;

CoreManager::CoreManager(CoreManagerDeps deps, core::CoreEventManager& events, bool openLogs,
                         common::Clock& clock)
    : deps_(std::move(deps)), events_(events), clock_(clock) {
    events_.addListener(this);
    onOpenLogsChanged(openLogs);
}

CoreManager::~CoreManager() {
    *mounted_ = false;
    events_.removeListener(this);
    for (auto& [tag, id] : throttled_) clock_.cancel(id);
    for (auto& [tag, id] : debounced_) clock_.cancel(id);
}

void CoreManager::_throttle(const std::string& tag, common::Duration window, const std::function<void()>& f) {
    if (throttled_.count(tag)) return;
    throttled_[tag] = clock_.schedule(window, [this, tag] { throttled_.erase(tag); });
    f();
}

void CoreManager::_debounce(const std::string& tag, common::Duration delay, std::function<void()> f) {
    if (auto it = debounced_.find(tag); it != debounced_.end()) clock_.cancel(it->second);
    debounced_[tag] = clock_.schedule(delay, [this, tag, f = std::move(f)] {
        debounced_.erase(tag);
        try {
            f();
        } catch (const std::exception& e) {
            commonPrint.log("Scheduled task " + tag + " failed: " + common::compactError(e),
                            LogLevel::warning);
        }
    });
}

void CoreManager::onLog(const models::Log& log) {
    deps_.addLog(log);
    if (log.logLevel == LogLevel::error) {
        _throttle("coreErrorNotifier", kErrorNoticeWindow, [&] { deps_.showErrorNotice(log.payload); });
    }
}

void CoreManager::onDelay(const models::Delay& delay) {
    deps_.setDelay(delay);
    _debounce("updateDelay", kRefreshDebounce, [this] { deps_.updateGroupsDebounce(); });
}

void CoreManager::onRequest(const models::TrackerInfo& trackerInfo) { deps_.addRequest(trackerInfo); }

void CoreManager::onLoaded(const std::string& providerName) {
    auto provider = deps_.getExternalProvider(providerName);
    provider.onDone([this, provider, mounted = mounted_] {
        if (!*mounted) return;
        if (auto e = provider.error()) {
            commonPrint.log("Unable to read loaded provider: " + common::compactError(e), LogLevel::warning);
            return;
        }
        if (!provider.get()) return;
        deps_.setProvider(*provider.get());
        _debounce("loadedProvider", kRefreshDebounce, [this] { deps_.updateGroupsDebounce(); });
    });
}

void CoreManager::onCrash(const std::string& message) {
    if (deps_.coreStatus() != CoreStatus::connected) return;
    deps_.setCoreStatus(CoreStatus::disconnected);
    if (deps_.isForeground()) deps_.showErrorNotice(message);
}

void CoreManager::onGeoUpdate(const common::Json& data) {
    const auto skipped = data.find("skipped");
    const auto error = data.find("error");
    deps_.handleCoreUpdate(data.value("type", std::string()), data.value("updating", false),
                           skipped != data.end() && skipped->is_boolean() && skipped->get<bool>(),
                           error != data.end() && error->is_string()
                               ? std::optional<std::string>(error->get<std::string>())
                               : std::nullopt);
}

void CoreManager::onCurrentProfileIdChanged(std::optional<std::int64_t> previous,
                                            std::optional<std::int64_t> next) {
    if (previous == next) return;
    deps_.afterNextFrame([this, mounted = mounted_] {
        if (*mounted) deps_.fullSetup();
    });
}

void CoreManager::onUpdateParamsChanged(const std::optional<models::UpdateParams>& previous,
                                        const models::UpdateParams& next) {
    if (previous && *previous == next) return;
    deps_.updateConfigDebounce();
}

void CoreManager::onOpenLogsChanged(bool openLogs) {
    if (openLogs) {
        deps_.startLog();
    } else {
        deps_.stopLog();
    }
}

}  // namespace app::manager
