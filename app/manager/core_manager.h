#pragma once

// The app's one listener of core events, and the links between settings and the running core
// while the shell lives: events become app state (logs, delays, connections, providers, the core
// status, geodata updates); a new current profile runs a full setup after the next frame, changed
// live settings a debounced update, and the `openLogs` setting switches the core's log stream. A
// plain object: the manager stack wraps it, and what it changes is reached through `CoreManagerDeps`.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/common/clock.h"
#include "app/core/core_events.h"
#include "app/enum/enums.h"
#include "app/models/core.h"

namespace app::manager {

using common::Deferred;

// What the consumer reads and changes; the app-state notifiers and actions fill these in.
struct CoreManagerDeps {
    std::function<void(const models::Log&)> addLog;                    // the logs ring
    std::function<void(const models::TrackerInfo&)> addRequest;        // the requests ring
    std::function<void(const models::Delay&)> setDelay;                // of the proxies action
    std::function<void()> updateGroupsDebounce;                        // of the proxies action
    std::function<void(const models::ExternalProvider&)> setProvider;  // the providers notifier
    std::function<Deferred<std::optional<models::ExternalProvider>>(const std::string&)> getExternalProvider;
    std::function<enums::CoreStatus()> coreStatus;
    std::function<void(enums::CoreStatus)> setCoreStatus;
    std::function<bool()> isForeground;                       // the app's lifecycle state is resumed
    std::function<void(const std::string&)> showErrorNotice;  // a transient notice at level error
    // type, updating, skipped, error: of the geodata resource action.
    std::function<void(const std::string&, bool, bool, const std::optional<std::string>&)> handleCoreUpdate;
    std::function<void()> fullSetup;             // of the setup action
    std::function<void()> updateConfigDebounce;  // of the setup action
    std::function<void()> startLog;              // of the core controller
    std::function<void()> stopLog;
    std::function<void(std::function<void()>)> afterNextFrame;
};

class CoreManager : public core::CoreEventListener {
  public:
    static constexpr std::chrono::seconds kErrorNoticeWindow{3};
    static constexpr std::chrono::seconds kRefreshDebounce{5};

    // Registers with `events`; `openLogs` is the setting's value now.
    CoreManager(CoreManagerDeps deps, core::CoreEventManager& events, bool openLogs,
                common::Clock& clock = common::systemClock());
    ~CoreManager() override;
    CoreManager(const CoreManager&) = delete;
    CoreManager& operator=(const CoreManager&) = delete;

    void onLog(const models::Log& log) override;
    void onDelay(const models::Delay& delay) override;
    void onRequest(const models::TrackerInfo& trackerInfo) override;
    void onLoaded(const std::string& providerName) override;
    void onCrash(const std::string& message) override;
    void onGeoUpdate(const common::Json& data) override;

    // The settings the shell watches, called with the old and the new value.
    void onCurrentProfileIdChanged(std::optional<std::int64_t> previous, std::optional<std::int64_t> next);
    void onUpdateParamsChanged(const std::optional<models::UpdateParams>& previous,
                               const models::UpdateParams& next);
    void onOpenLogsChanged(bool openLogs);

  private:
    // The tag runs `f` at once and then ignores itself for `window`.
    void _throttle(const std::string& tag, common::Duration window, const std::function<void()>& f);
    // Of a burst with one tag, only the last `f` runs, `delay` after it.
    void _debounce(const std::string& tag, common::Duration delay, std::function<void()> f);

    CoreManagerDeps deps_;
    core::CoreEventManager& events_;
    common::Clock& clock_;
    std::map<std::string, common::Clock::TimerId> throttled_;
    std::map<std::string, common::Clock::TimerId> debounced_;
    // Shared with work that outlives a call (an awaited core answer, a frame callback).
    std::shared_ptr<bool> mounted_ = std::make_shared<bool>(true);
};

}  // namespace app::manager
