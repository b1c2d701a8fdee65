#pragma once

// The actions: long-lived notifiers without state through which screens, managers and timers
// change the app's state and drive the core. Each reads the providers it needs at the moment of
// use, reaches the core only through the core controller of `coreHandlerProvider`, and reports
// failures through the global state's runners. Timers and debounces run on the container's clock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/common/clock.h"
#include "app/common/deferred.h"
#include "app/common/json.h"
#include "app/common/net/release.h"
#include "app/core/core_controller.h"
#include "app/models/profile.h"
#include "app/models/state.h"
#include "app/models/varnel_config.h"
#include "app/profile/node_profile.h"
#include "app/profile/real_profile.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/providers/database.h"
#include "app/providers/kinds.h"
#include "app/providers/state/system.h"

namespace app::providers::actions {

using common::Deferred;
using models::Profile;

// ---- The core controller as a provider's value ----

struct CoreHandle {
    core::CoreController* controller = nullptr;
    friend bool operator==(const CoreHandle&, const CoreHandle&) = default;
    std::size_t hash() const { return std::hash<const void*>{}(controller); }
    std::string toString() const { return "CoreController"; }
};
}  // namespace app::providers::actions
namespace app::providers {
// Instantiated in bindings.cpp (see kinds.h).
extern template ZV_BIND_FUNCTION(actions::CoreHandle);
extern template ZV_BIND_FUNCTION(std::optional<models::Profile>);
}  // namespace app::providers
namespace app::providers::actions {

// The process's controller; tests override it with their own.
CoreHandle coreHandler(Ref&);
inline const auto coreHandlerProvider = BindFunction<CoreHandle>(
    catalogue::coreHandlerProvider(), coreHandler);

// The stored profile whose id is current, or none.
std::optional<Profile> currentProfile(Ref& ref);
inline const auto currentProfileProvider =
    BindFunction<std::optional<Profile>>(catalogue::currentProfileProvider(), currentProfile);

// ---- Pieces the actions share ----

// Of a burst of calls with one tag only the last runs, `delay` after it; on a given clock.
class ClockDebouncer {
  public:
    explicit ClockDebouncer(common::Clock* clock = nullptr) : clock_(clock) {}
    void setClock(common::Clock* clock) { clock_ = clock; }
    void call(const std::string& tag, std::function<void()> run,
              common::Duration delay = std::chrono::milliseconds(600));
    void cancel(const std::string& tag);
    bool isPending(const std::string& tag) const { return pending_.count(tag) != 0; }
    void cancelAll();

  private:
    common::Clock* clock_;
    std::map<std::string, common::Clock::TimerId> pending_;
};

// Each task starts once every task queued before it has ended, failed or not. A task whose turn
// comes once its owner's `alive` flag is false does not run and its result never settles: what
// waits on it belongs to the gone owner too.
class SerialQueue {
  public:
    template <class T>
    Deferred<T> run(std::shared_ptr<bool> alive, std::function<Deferred<T>()> task) {
        Deferred<T> out;
        Deferred<void> mine;
        Deferred<void> previous = tail_;
        tail_ = mine;
        previous.onDone([task = std::move(task), out, mine, alive = std::move(alive)]() mutable {
            if (!*alive) {
                mine.complete();
                return;
            }
            Deferred<T> running;
            try {
                running = task();
            } catch (...) {
                running = Deferred<T>::failed(std::current_exception());
            }
            running.onDone([running, out, mine]() mutable {
                running.forwardTo(out);
                mine.complete();
            });
        });
        return out;
    }

    // Done once every task queued so far has ended.
    Deferred<void> idle() const { return tail_; }

  private:
    Deferred<void> tail_ = Deferred<void>::ready();
};

// How the TUN gate gets the helper service installed; see `setAuthorizeCore`.
using AuthorizeCore = std::function<Deferred<models::AuthorizeCode>()>;
// Until the runner's elevation lands: ready helper gives none; without root the install is refused
// (error); as root `ZelkVarnelHelperService install` runs and readiness is polled six times.
AuthorizeCore defaultAuthorizeCore();
void setAuthorizeCore(AuthorizeCore authorize);

// The subscription download: the body and the headers the profile reads.
struct Download {
    std::string bytes;
    std::optional<std::string> userInfo;            // "subscription-userinfo"
    std::optional<std::string> contentDisposition;  // "content-disposition"
};
using Downloader = std::function<Deferred<Download>(const std::string& url, const std::string& userAgent)>;
// Qt Network (ftp:// through the app's own client), no proxy, bodies of at most 64 MiB.
Downloader defaultDownloader();
void setDownloader(Downloader download);
inline constexpr std::size_t kMaxSubscriptionBytes = 64u << 20;
// Without a byte for this long, a subscription's download fails.
inline constexpr int kSubscriptionIdleMs = 30000;

// The file name of a "content-disposition" header ("filename*=" preferred, percent-decoded),
// control characters dropped; none when there is none. A label only, never a path.
std::optional<std::string> FileNameOfDisposition(const std::optional<std::string>& header);

// ---- Setup: profile apply, run state and the TUN gate ----

enum class SetupTaskResult { completed, failed, handoffToCoreRestart };

struct ApplyOptions {
    bool force = false;
    std::function<Deferred<void>()> preloadInvoke;
    bool silence = false;
};

class SetupAction : public ActionNotifier {
  public:
    struct Steps;  // the coroutine bodies, in the .cpp
    std::monostate build(Ref& ref) override;

    Deferred<bool> applyProfile(ApplyOptions options = {});
    void applyProfileDebounce(bool force = false, bool silence = false);
    void autoApplyProfile();
    Deferred<profile::RealProfile> getProfile(const models::PatchVarnelConfig& patch,
                                              const models::SetupState& setupState);
    Deferred<std::string> getProfileWithId(std::int64_t profileId);
    Deferred<void> updateConfig();
    void updateConfigDebounce();
    // The current profile, or the first stored one when the current id has no record.
    std::optional<Profile> profileToApply();
    std::optional<Profile> recoverMissingProfile();

    Deferred<bool> setRunning(bool running, bool initialize = false);
    Deferred<void> initStatus();
    Deferred<bool> fullSetup();
    void syncListenerWithSuspend();
    void changeMode(models::Mode mode);
    void tryCheckIp();
    void resetCoreTraffic();
    Deferred<bool> setCoreRunning(bool running);
    Deferred<bool> requestAdmin(bool tunRequested);
    Deferred<models::AuthorizeCode> authorizeCore();

    // Whether a debounced apply waits (tests).
    bool applyPending() const { return debouncer_.isPending("applyProfile"); }
    // The groups and providers refresh that followed the last accepted document; it runs after
    // the apply has answered, so the setup does not wait for it (tests and benchmarks wait here).
    Deferred<void> lastRefresh() const { return lastRefresh_; }
    // Done once every setup queued so far has ended (tests).
    Deferred<void> setupsDone() const { return setupQueue_.idle(); }

  private:
    friend class CoreAction;
    struct RunRequest {
        bool running = false;
        bool initialize = false;
        std::optional<common::TimePoint> previousStartTime;
    };
    using RunRequestPtr = std::shared_ptr<const RunRequest>;

    Deferred<SetupTaskResult> _setupConfig(ApplyOptions options);
    Deferred<bool> _runSetup(ApplyOptions options);
    Deferred<void> _onUpdated();
    Deferred<bool> _start(RunRequestPtr request);
    Deferred<bool> _stop(RunRequestPtr request);
    Deferred<void> _setCoreRunning(RunRequestPtr request);
    void _rollbackRunning(const RunRequestPtr& request);
    void _setLocalRunning(bool running);
    bool _isLatest(const RunRequestPtr& request) const { return latestRunRequest_ == request; }
    bool _getEffectiveTunEnable(bool requested) const;
    void _fallBackFromTun();
    Deferred<bool> _restartCoreAfterAuthorization();
    void _syncRuntimePolling();
    void _refreshRunningState();
    void _updateRunTime();
    bool _dashboardVisible();
    models::SetupParams _setupParams();
    core::CoreController& _core();

    ClockDebouncer debouncer_;
    SerialQueue setupQueue_;
    SerialQueue listenerQueue_;
    RunRequestPtr latestRunRequest_;
    std::optional<common::TimePoint> startTime_;
    std::optional<common::Clock::TimerId> runtimeTimer_;
    bool trafficStale_ = false;
    Deferred<void> lastRefresh_ = Deferred<void>::ready();
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// ---- Core action ----

class CoreAction : public ActionNotifier {
  public:
    struct Steps;  // the coroutine bodies, in the .cpp
    Deferred<void> startCore();
    Deferred<bool> restartCore();
    Deferred<void> initCore();
    Deferred<bool> crash();

  private:
    Deferred<bool> _applyLifecycleResult(core::desktop::CoreLifecycleResult result, bool statusFirst);
    Deferred<bool> _runRestartWorker();
    core::CoreController& _core();

    std::int64_t restartRequests_ = 0;
    std::optional<Deferred<bool>> restartWorker_;
};

// ---- Common action ----

class CommonAction : public ActionNotifier {
  public:
    struct Steps;  // the coroutine bodies, in the .cpp
    Deferred<void> updateTraffic();
    // The start-up's release check, when the setting allows: true when a newer release was found.
    Deferred<bool> autoCheckUpdate(common::net::ReleaseSource source = {});
    // Shows the outcome of a release check; cancelling the automatic one's dialog turns the
    // automatic check off.
    Deferred<void> checkUpdateResultHandle(std::optional<common::Json> release, bool isUser = false,
                                           common::net::ReleaseSource source = {});
    // Opens the release page of the dialog's confirm; the browser, unless a test records it (none
    // puts the browser back).
    static void setOpenUrl(std::function<void(const std::string&)> open);
    void updateMode();
    Deferred<void> toggleRunning();
    bool trafficBusy() const { return trafficBusy_; }

  private:
    bool trafficBusy_ = false;
};

// ---- Stale updating marks ----

class UpdatingAction : public ActionNotifier {
  public:
    static constexpr std::chrono::seconds kSweepPeriod{30};
    static constexpr std::chrono::seconds kStaleAge{180};
    std::monostate build(Ref& ref) override;
    bool sweeping() const { return sweepTimer_.has_value(); }

  private:
    void _sweep();
    void _cancelSweep();
    void _arm();
    std::optional<common::Clock::TimerId> sweepTimer_;
    std::map<std::string, common::Duration> markAges_;
};

// ---- Proxies action ----

class ProxiesAction : public ActionNotifier {
  public:
    struct Steps;  // the coroutine bodies, in the .cpp
    std::monostate build(Ref& ref) override;
    void updateGroupsDebounce();
    Deferred<void> updateGroups();
    void changeProxyDebounce(const std::string& groupName, const std::string& proxyName);
    Deferred<void> changeProxy(const std::string& groupName, const std::string& proxyName);
    void setDelay(const models::Delay& delay);
    void updateCurrentGroupName(const std::string& groupName);
    Deferred<void> delayTest(const std::vector<models::Proxy>& proxies,
                             std::optional<std::string> testUrl = std::nullopt);
    void cancelDelayTests();
    Deferred<std::string> updateProvider(const models::ExternalProvider& provider);

    // Of all tests at any time, how many were in the core's hands at once at most (tests).
    int maxDelayTestsInFlight() const { return maxInFlight_; }

  private:
    struct DelayTestJob {
        std::set<std::string> keys;
        bool cancelled = false;
    };
    std::string _currentSelectedName(const std::string& groupName);
    void _runQueued();
    core::CoreController& _core();

    ClockDebouncer debouncer_;
    std::map<std::string, std::string> rollback_;
    std::vector<std::shared_ptr<DelayTestJob>> jobs_;
    std::vector<std::function<void()>> waiting_;
    int inFlight_ = 0;
    int maxInFlight_ = 0;
    // Refreshes may overlap (a setup's, a debounced one): only the one started last sets the groups.
    std::uint64_t groupsFetches_ = 0;
};

// ---- Profiles action ----

class ProfilesAction : public ActionNotifier {
  public:
    struct Steps;  // the coroutine bodies, in the .cpp
    Deferred<void> addProfileFormURL(const std::string& url);
    void putProfile(const Profile& profile);
    Deferred<void> updateProfile(const Profile& profile, bool showLoading = false);
    Deferred<void> autoUpdateProfiles();
    Deferred<std::string> validateConfigWithData(const std::string& text);
    Deferred<void> deleteProfile(std::int64_t profileId);
    void updateCurrentSelectedMap(const std::string& groupName, const std::string& proxyName);

    void setProfileAndAutoApply(const Profile& profile);

    // The download and the validated save of a profile's document (`update` of the profile).
    static Deferred<Profile> update(Profile profile, core::CoreController& core, std::string userAgent);
    // The validated save alone: the core checks a temporary copy before it replaces the document.
    static Deferred<Profile> saveFile(Profile profile, core::CoreController& core, std::string bytes);
    // A subscription whose document file is missing, downloaded and saved again; none when the
    // file is there or the profile has no URL.
    static Deferred<std::optional<Profile>> checkAndUpdateAndCopy(Profile profile, core::CoreController& core,
                                                                  std::string userAgent);
    // Whether the automatic pass takes the profile at `now`.
    static bool isDue(const Profile& profile, const models::DateTime& now);

  private:
    Deferred<void> _clearEffect(std::int64_t profileId);
    core::CoreController& _core();
};

// ---- System action and the exit ----

// Runs the exit steps once, ending the process at most `timeout` after the exit began even when a
// step hangs or the event loop is blocked: a watchdog thread of its own ends it.
class SystemExitCoordinator {
  public:
    using Step = std::function<Deferred<void>()>;
    SystemExitCoordinator(common::Duration timeout, Step closeWindow, Step closeCore, Step exitApplication,
                          std::function<void()> forceExit);
    ~SystemExitCoordinator();
    Deferred<void> exit(Step cleanup);

  private:
    Deferred<void> _exitApplicationOnce();
    common::Duration timeout_;
    Step closeWindow_, closeCore_, exitApplication_;
    std::function<void()> forceExit_;
    std::optional<Deferred<void>> exitRun_;
    std::optional<Deferred<void>> exitApplicationRun_;
    struct Watchdog;
    std::shared_ptr<Watchdog> watchdog_;
    // False once the coordinator is gone, for the exit run still waiting on a step.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

enum class DesktopRoute { tun, systemProxy };

class SystemAction : public ActionNotifier {
  public:
    struct Steps;  // the coroutine bodies, in the .cpp
    static constexpr std::chrono::seconds kExitTimeout{3};
    // The settle time before the new network's address is read.
    static constexpr std::chrono::milliseconds kLocalIpDelay{300};
    std::monostate build(Ref& ref) override;
    void useRoute(DesktopRoute route);
    void reconcileRoute(std::optional<DesktopRoute> changed = std::nullopt);
    Deferred<void> handleExit(bool savePreferences = true);
    void savePreferences();
    // The intranet-address card's address: none at once, the machine's own a moment later.
    void updateLocalIp();

    // The process's end: QCoreApplication::exit, and the watchdog's `_exit`; tests replace both.
    static void setExitHooks(std::function<void(int)> exitApplication, std::function<void()> forceExit);
    // Run at the start of each orderly exit, before its time limit starts.
    static void addExitListener(std::function<void()> listener);

  private:
    std::unique_ptr<SystemExitCoordinator> exitCoordinator_;
    std::optional<common::Clock::TimerId> localIpTimer_;
};

// ---- Node profiles ----

struct NodeImportResult {
    std::int64_t added = 0;
    std::vector<common::Json> nodes;
    std::int64_t skipped = 0;
};

// The profile the app writes itself from share links, one node each.
class NodeProfileAction : public ActionNotifier {
  public:
    struct Steps;
    Deferred<void> importWithFeedback(const std::string& text);
    Deferred<NodeImportResult> importShareLinks(const std::string& text);
    Deferred<void> deleteNode(const std::string& name);
    Deferred<void> renameNode(const std::string& oldName, const std::string& newName);

  private:
    using SelectionChange = std::function<models::StrMap(const models::StrMap&)>;
    const profile::NodeProfileTemplate& _template();
    std::vector<common::Json> _currentNodes();
    Deferred<void> _save(std::vector<common::Json> nodes, SelectionChange change = {});
    core::CoreController& _core();

    std::optional<profile::NodeProfileTemplate> template_;
    SerialQueue serial_;
};

// The node profile: the profile whose id `nodeProfileId` holds.
std::optional<Profile> nodeProfile(Ref& ref);
inline const auto nodeProfileProvider =
    BindFunction<std::optional<Profile>>(catalogue::nodeProfileProvider(), nodeProfile);

// ---- Geodata resources ----

// The resource an event's type names ("mmdb", "asn", "geo-ip"/"geoip", "geo-site"/"geosite", any
// case); ArgumentError "Invalid geo resource" for another.
models::GeoResource GeoResourceFromType(const std::string& type);

class GeoResourceAction : public ActionNotifier {
  public:
    struct Steps;
    std::monostate build(Ref& ref) override;
    Deferred<void> updateGeoResource(models::GeoResource resource);
    void updateGeoResourceUrl(models::GeoResource resource, const std::string& newUrl);
    void handleCoreUpdate(const std::string& type, bool updating, bool skipped,
                          const std::optional<std::string>& error);

  private:
    std::int64_t _startUpdating(models::GeoResource resource);
    void _stopUpdating(models::GeoResource resource, std::optional<std::int64_t> token = std::nullopt);
    std::set<models::GeoResource> requested_;
    std::map<models::GeoResource, std::int64_t> marks_;
};

// ---- Backup and restore ----

// Builds the backup archive and hands it on, and restores the local backup archive into the
// database (by the app's restore strategy) and, with `all`, the settings.
class BackupAction : public ActionNotifier {
  public:
    struct Steps;
    // False when no archive was made; else the consumer's answer. The archive is deleted after the
    // consumer ran, also when it failed; failures reach the caller.
    Deferred<bool> consumeBackup(std::function<Deferred<bool>(std::filesystem::path)> consumer);
    // Fails with "Restore error" when the archive holds nothing to restore; the restore folder is
    // gone afterwards in every case.
    Deferred<void> restore(enums::RestoreOption option);
};

// ---- Store action ----

// Saves the settings 600 ms after the last of a burst of changes; while it lives it also keeps every
// settings notifier alive.
class StoreAction : public ActionNotifier {
  public:
    std::monostate build(Ref& ref) override;
    void savePreferencesDebounce();
    // Drops a pending save and makes later changes save nothing (clearing all data).
    void stopSaving();
    bool savePending() const { return debouncer_.isPending("savePreferences"); }
    // Deletes the files in the profiles, providers and scripts folders that no profile or script
    // owns; every delete is tried, the first failure is passed on. Links are removed, never followed.
    Deferred<void> shakingStore();
    // Wipes the app's data (the core's leftovers of every profile, the preferences, the database,
    // the profiles folder) and exits without saving the settings again.
    Deferred<void> handleClear();
    struct Steps;

  private:
    ClockDebouncer debouncer_;
    bool stopped_ = false;
};

// ---- The providers ----

}  // namespace app::providers::actions
namespace app::providers {
extern template ZV_BIND_NOTIFIER(actions::SetupAction);
extern template ZV_BIND_NOTIFIER(actions::CoreAction);
extern template ZV_BIND_NOTIFIER(actions::CommonAction);
extern template ZV_BIND_NOTIFIER(actions::UpdatingAction);
extern template ZV_BIND_NOTIFIER(actions::ProxiesAction);
extern template ZV_BIND_NOTIFIER(actions::ProfilesAction);
extern template ZV_BIND_NOTIFIER(actions::SystemAction);
extern template ZV_BIND_NOTIFIER(actions::StoreAction);
extern template ZV_BIND_NOTIFIER(actions::NodeProfileAction);
extern template ZV_BIND_NOTIFIER(actions::GeoResourceAction);
}  // namespace app::providers
namespace app::providers::actions {

inline const auto setupActionProvider = BindNotifier<SetupAction>(catalogue::setupActionProvider());
inline const auto coreActionProvider = BindNotifier<CoreAction>(catalogue::coreActionProvider());
inline const auto commonActionProvider = BindNotifier<CommonAction>(catalogue::commonActionProvider());
inline const auto updatingActionProvider = BindNotifier<UpdatingAction>(catalogue::updatingActionProvider());
inline const auto proxiesActionProvider = BindNotifier<ProxiesAction>(catalogue::proxiesActionProvider());
inline const auto profilesActionProvider = BindNotifier<ProfilesAction>(catalogue::profilesActionProvider());
inline const auto systemActionProvider = BindNotifier<SystemAction>(catalogue::systemActionProvider());
inline const auto storeActionProvider = BindNotifier<StoreAction>(catalogue::storeActionProvider());
inline const auto nodeProfileActionProvider =
    BindNotifier<NodeProfileAction>(catalogue::nodeProfileActionProvider());
inline const auto backupActionProvider = BindNotifier<BackupAction>(catalogue::backupActionProvider());
inline const auto geoResourceActionProvider =
    BindNotifier<GeoResourceAction>(catalogue::geoResourceActionProvider());

template <class N, class T>
std::shared_ptr<N> action(Container& c, const Provider<T>& p) {
    return c.notifier<N>(p);
}

}  // namespace app::providers::actions
