#pragma once

// The app's run-time state that is not a stored setting: the bounded rings of log lines,
// connections and traffic samples, the core's groups and providers, delay results and the delay
// tests in flight, the marks of items being updated, the public-address check, loading flags, the
// window's size and the view mode it gives, and small single values. All of it lives as long as
// the container except the families `isUpdatingProvider`, `itemsProvider` and `queryProvider`.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/models/app.h"
#include "app/models/common.h"
#include "app/models/core.h"
#include "app/models/state.h"
#include "app/providers/catalogue.h"
#include "app/providers/kinds.h"

namespace app::providers {

using models::Brightness;
using models::CoreStatus;
using models::FixedList;
using models::List;
using models::PageLabel;
using models::Set;
using models::TunAuthorizationState;
using models::ViewMode;

// A notifier whose state its writers set directly; `build` gives the start value.
#define ZV_VALUE_NOTIFIER(Class, T, initial)       \
    class Class : public Notifier<T> {             \
      public:                                      \
        T build(Ref&) override { return initial; } \
    };

ZV_VALUE_NOTIFIER(AuthorizedTunEnable, TunAuthorizationState, TunAuthorizationState::none)
ZV_VALUE_NOTIFIER(BatteryOptimizationDisable, bool, false)
ZV_VALUE_NOTIFIER(CoreStatusNotifier, CoreStatus, CoreStatus::disconnected)
ZV_VALUE_NOTIFIER(CurrentSSID, std::optional<std::string>, std::nullopt)
ZV_VALUE_NOTIFIER(Groups, List<models::Group>, {})
ZV_VALUE_NOTIFIER(Init, bool, false)
ZV_VALUE_NOTIFIER(LoadedLocale, std::optional<std::string>, std::nullopt)
ZV_VALUE_NOTIFIER(LocalIp, std::optional<std::string>, std::nullopt)
// Package records come with the platform's package listing; none on this platform.
ZV_VALUE_NOTIFIER(Packages, List<models::Untyped>, {})
ZV_VALUE_NOTIFIER(RunTime, std::optional<std::int64_t>, std::nullopt)
ZV_VALUE_NOTIFIER(SideWidth, double, 0.0)
ZV_VALUE_NOTIFIER(SortNum, std::int64_t, 0)
ZV_VALUE_NOTIFIER(SystemBrightness, Brightness, Brightness::dark)
// The toolkit's system overlay style: only its default exists on this platform.
ZV_VALUE_NOTIFIER(SystemUiOverlayStyleState, std::string, "default")
ZV_VALUE_NOTIFIER(TotalTraffic, models::Traffic, {})
ZV_VALUE_NOTIFIER(UiVisible, bool, true)
ZV_VALUE_NOTIFIER(Version, std::int64_t, 0)
ZV_VALUE_NOTIFIER(ViewSize, models::Size, {})
ZV_VALUE_NOTIFIER(Query, std::string, "")
ZV_VALUE_NOTIFIER(Items, Set<std::string>, {})

class CheckIpNum : public Notifier<std::int64_t> {
  public:
    std::int64_t build(Ref&) override { return 0; }
    // Asks for a new address check.
    void add() { setState(state() + 1); }
};

class CurrentPageLabel : public Notifier<PageLabel> {
  public:
    PageLabel build(Ref&) override { return PageLabel::dashboard; }
    void toProfiles() { setState(PageLabel::profiles); }
};

// A ring: each append is a new value sharing the queue, so every line is announced.
template <class T, std::size_t Capacity>
class Ring : public Notifier<FixedList<T>> {
  public:
    FixedList<T> build(Ref&) override { return FixedList<T>(Capacity); }
    // Ignored once the provider is gone.
    void append(T item) {
        if (!this->mounted()) return;
        this->setState(this->state().append(std::move(item)));
    }
};

class Logs : public Ring<models::Log, models::AppState::kLogsCapacity> {
  public:
    void add(models::Log line) { append(std::move(line)); }
};
class Requests : public Ring<models::TrackerInfo, models::AppState::kRequestsCapacity> {
  public:
    void addRequest(models::TrackerInfo info) { append(std::move(info)); }
};
class Traffics : public Ring<models::Traffic, models::AppState::kTrafficsCapacity> {
  public:
    void addTraffic(models::Traffic t) { append(std::move(t)); }
    // An emptied copy: whoever holds the old ring keeps its samples.
    void clear();
};

class Providers : public Notifier<List<models::ExternalProvider>> {
  public:
    List<models::ExternalProvider> build(Ref&) override { return {}; }
    // Replaces the entry of that name; an unknown name or none changes nothing.
    void setProvider(const std::optional<models::ExternalProvider>& provider);
    // Shows the list the core's `getExternalProviders` gives; its failure reaches the caller and
    // leaves the state as it was. The caller hands in the pending call, since the core controller's
    // provider lives in the actions' library above this one.
    common::Deferred<void> syncProviders(common::Deferred<std::vector<models::ExternalProvider>> fetched);
};

class DelayDataSource : public Notifier<models::DelayMap> {
  public:
    models::DelayMap build(Ref&) override { return {}; }
    void setDelay(const models::Delay& delay);
};
// A copy of the table holding the delay, or none when it holds that value already.
std::optional<models::DelayMap> withDelay(const models::DelayMap& map, const models::Delay& delay);

class PendingDelayTests : public Notifier<Set<std::string>> {
  public:
    Set<std::string> build(Ref&) override { return {}; }
    void acquire(const std::vector<std::string>& keys);
    void release(const std::vector<std::string>& keys);
    void clear();

  private:
    void publish();
    std::map<std::string, int> counts_;
};

class UpdatingKeys : public Notifier<Set<std::string>> {
  public:
    Set<std::string> build(Ref& ref) override;
    std::int64_t start(const std::string& key, models::UpdatingScope scope = models::UpdatingScope::local);
    void stop(const std::string& key, std::int64_t token);
    void stopKeys(const std::vector<std::string>& keys);
    // The scope the key was last started with (local for an unknown key).
    models::UpdatingScope scopeOf(const std::string& key) const {
        auto it = scopes_.find(key);
        return it == scopes_.end() ? models::UpdatingScope(models::UpdatingScope::local) : it->second;
    }

  private:
    void discard(const std::vector<std::string>& keys);
    void discardScope();
    std::int64_t tokenCounter_ = 0;
    std::map<std::string, std::set<std::int64_t>> tokens_;
    std::map<std::string, models::UpdatingScope> scopes_;
};

// The address check's source: the app's request service once it lands. `cancelled` turns true
// when a newer check or the notifier's disposal drops this one.
using IpCheck = std::function<common::Deferred<std::optional<models::IpInfo>>(
    std::shared_ptr<std::atomic<bool>> cancelled)>;
void setIpCheck(IpCheck check);

class NetworkDetection : public Notifier<models::NetworkDetectionState> {
  public:
    models::NetworkDetectionState build(Ref& ref) override;
    // Runs one check 300 ms after the last of a burst of requests.
    void startCheck();

  private:
    void checkIp();
    void delayTimeoutDisplay(std::int64_t checkNum);
    void cancelTimeoutTimer();
    std::int64_t resetCheckSession(std::shared_ptr<std::atomic<bool>> token);

    std::int64_t checkNum_ = 0;
    std::shared_ptr<std::atomic<bool>> token_;
    std::optional<common::Clock::TimerId> timeoutTimer_;
    std::optional<common::Clock::TimerId> debounceTimer_;
    std::optional<bool> lastIsStart_;
};

class Loading : public Notifier<bool> {
  public:
    bool build(Ref& ref) override;
    void start();
    // The flag stays up at least one second from the start.
    void stop();

  private:
    void cancelTimer();
    std::optional<common::TimePoint> startTime_;
    std::optional<common::Clock::TimerId> timer_;
};

// ---- The providers ----

extern template ZV_BIND_NOTIFIER(AuthorizedTunEnable);
extern template ZV_BIND_NOTIFIER(BatteryOptimizationDisable);
extern template ZV_BIND_NOTIFIER(CheckIpNum);
extern template ZV_BIND_NOTIFIER(CoreStatusNotifier);
extern template ZV_BIND_NOTIFIER(CurrentPageLabel);
extern template ZV_BIND_NOTIFIER(CurrentSSID);
extern template ZV_BIND_NOTIFIER(DelayDataSource);
extern template ZV_BIND_NOTIFIER(Groups);
extern template ZV_BIND_NOTIFIER(Init);
extern template ZV_BIND_NOTIFIER(LoadedLocale);
extern template ZV_BIND_NOTIFIER(LocalIp);
extern template ZV_BIND_NOTIFIER(Logs);
extern template ZV_BIND_NOTIFIER(NetworkDetection);
extern template ZV_BIND_NOTIFIER(Packages);
extern template ZV_BIND_NOTIFIER(PendingDelayTests);
extern template ZV_BIND_NOTIFIER(Providers);
extern template ZV_BIND_NOTIFIER(Requests);
extern template ZV_BIND_NOTIFIER(RunTime);
extern template ZV_BIND_NOTIFIER(SideWidth);
extern template ZV_BIND_NOTIFIER(SortNum);
extern template ZV_BIND_NOTIFIER(SystemBrightness);
extern template ZV_BIND_NOTIFIER(SystemUiOverlayStyleState);
extern template ZV_BIND_NOTIFIER(TotalTraffic);
extern template ZV_BIND_NOTIFIER(Traffics);
extern template ZV_BIND_NOTIFIER(UiVisible);
extern template ZV_BIND_NOTIFIER(UpdatingKeys);
extern template ZV_BIND_NOTIFIER(Version);
extern template ZV_BIND_NOTIFIER(ViewSize);
extern template ZV_BIND_NOTIFIER_FAMILY(Loading);
inline const auto authorizedTunEnableProvider =
    BindNotifier<AuthorizedTunEnable>(catalogue::authorizedTunEnableProvider());
inline const auto batteryOptimizationDisableProvider =
    BindNotifier<BatteryOptimizationDisable>(catalogue::batteryOptimizationDisableProvider());
inline const auto checkIpNumProvider = BindNotifier<CheckIpNum>(catalogue::checkIpNumProvider());
inline const auto coreStatusProvider = BindNotifier<CoreStatusNotifier>(catalogue::coreStatusProvider());
inline const auto currentPageLabelProvider =
    BindNotifier<CurrentPageLabel>(catalogue::currentPageLabelProvider());
inline const auto currentSSIDProvider = BindNotifier<CurrentSSID>(catalogue::currentSSIDProvider());
inline const auto delayDataSourceProvider =
    BindNotifier<DelayDataSource>(catalogue::delayDataSourceProvider());
inline const auto groupsProvider = BindNotifier<Groups>(catalogue::groupsProvider());
inline const auto initProvider = BindNotifier<Init>(catalogue::initProvider());
inline const auto loadedLocaleProvider = BindNotifier<LoadedLocale>(catalogue::loadedLocaleProvider());
inline const auto localIpProvider = BindNotifier<LocalIp>(catalogue::localIpProvider());
inline const auto logsProvider = BindNotifier<Logs>(catalogue::logsProvider());
inline const auto networkDetectionProvider =
    BindNotifier<NetworkDetection>(catalogue::networkDetectionProvider());
inline const auto packagesProvider = BindNotifier<Packages>(catalogue::packagesProvider());
inline const auto pendingDelayTestsProvider =
    BindNotifier<PendingDelayTests>(catalogue::pendingDelayTestsProvider());
inline const auto providersProvider = BindNotifier<Providers>(catalogue::providersProvider());
inline const auto requestsProvider = BindNotifier<Requests>(catalogue::requestsProvider());
inline const auto runTimeProvider = BindNotifier<RunTime>(catalogue::runTimeProvider());
inline const auto sideWidthProvider = BindNotifier<SideWidth>(catalogue::sideWidthProvider());
inline const auto sortNumProvider = BindNotifier<SortNum>(catalogue::sortNumProvider());
inline const auto systemBrightnessProvider =
    BindNotifier<SystemBrightness>(catalogue::systemBrightnessProvider());
inline const auto systemUiOverlayStyleStateProvider =
    BindNotifier<SystemUiOverlayStyleState>(catalogue::systemUiOverlayStyleStateProvider());
inline const auto totalTrafficProvider = BindNotifier<TotalTraffic>(catalogue::totalTrafficProvider());
inline const auto trafficsProvider = BindNotifier<Traffics>(catalogue::trafficsProvider());
inline const auto uiVisibleProvider = BindNotifier<UiVisible>(catalogue::uiVisibleProvider());
inline const auto updatingKeysProvider = BindNotifier<UpdatingKeys>(catalogue::updatingKeysProvider());
inline const auto versionProvider = BindNotifier<Version>(catalogue::versionProvider());
inline const auto viewSizeProvider = BindNotifier<ViewSize>(catalogue::viewSizeProvider());

inline const auto loadingFamily = BindNotifierFamily<Loading>(catalogue::loadingProvider());
inline Provider<bool> loadingProvider(models::LoadingTag tag) {
    return loadingFamily.member(Argument::of(tag));
}
extern template ZV_BIND_NOTIFIER_FAMILY(Query);
inline const auto queryFamily = BindNotifierFamily<Query>(catalogue::queryProvider());
inline Provider<std::string> queryProvider(models::QueryTag tag) {
    return queryFamily.member(Argument::of(tag));
}
extern template ZV_BIND_NOTIFIER_FAMILY(Items);
inline const auto itemsFamily = BindNotifierFamily<Items>(catalogue::itemsProvider());
inline Provider<Set<std::string>> itemsProvider(const std::string& key) {
    return itemsFamily.member(Argument::of(key));
}

double viewWidth(Ref& ref);
double viewHeight(Ref& ref);
ViewMode viewMode(Ref& ref);
bool isMobileView(Ref& ref);
extern template ZV_BIND_FUNCTION(ViewMode);
inline const auto viewWidthProvider = BindFunction<double>(catalogue::viewWidthProvider(), viewWidth);
inline const auto viewHeightProvider = BindFunction<double>(catalogue::viewHeightProvider(), viewHeight);
inline const auto viewModeProvider = BindFunction<ViewMode>(catalogue::viewModeProvider(), viewMode);
inline const auto isMobileViewProvider = BindFunction<bool>(catalogue::isMobileViewProvider(), isMobileView);
bool isUpdating(Ref& ref, const Argument& key);
inline const auto isUpdatingFamily =
    BindFunctionFamily<bool>(catalogue::isUpdatingProvider(), isUpdating);
inline Provider<bool> isUpdatingProvider(const std::string& key) {
    return isUpdatingFamily.member(Argument::of(key));
}

// The view mode of a width: mobile below 600, laptop below 840, desktop from 840 (and for a width
// that is no number).
ViewMode ViewModeOf(double width);

// The 21 seeds of the app-state providers, in the order the start-up sequence installs them.
std::vector<Override> buildAppStateOverrides(const models::AppState& appState);

}  // namespace app::providers
