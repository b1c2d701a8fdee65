/*
 * Keeps the app's runtime state: traffic, external providers, delays, running updates, the address
 * check, loading flags and view modes. The notifiers here build a changed copy and publish it with
 * setState, while counters, tokens and timers kept beside the state decide when that is due. Late
 * answers and timers are matched against a mounted flag, a session number or a start time, so an
 * outdated one does not overwrite newer state. The starting values come from
 * buildAppStateOverrides, and the list near the end instantiates the provider bindings.
 */
#include "app/providers/app_state.h"

#include <cmath>

#include "app/common/log.h"
#include "app/providers/state/system.h"

namespace app::providers {

using namespace std::chrono_literals;

void Traffics::clear() {
    FixedList<models::Traffic> copy = state().copyWith();
    copy.clear();
    setState(std::move(copy));
}

// Replaces the entry of the same name in its place. An empty argument or an unknown name changes
// nothing; no entry is added.
void Providers::setProvider(const std::optional<models::ExternalProvider>& provider) {
    if (!provider) return;
    std::vector<models::ExternalProvider> next = state().items();
    for (auto& p : next) {
        if (p.name == provider->name) {
            p = *provider;
            setState(List<models::ExternalProvider>(std::move(next)));
            return;
        }
    }
}

common::Deferred<void> Providers::syncProviders(common::Deferred<std::vector<models::ExternalProvider>> fetched) {
    common::Deferred<void> out;
    // The callback holds fetched to read its value later, and takes the mounted flag now because
    // the notifier may be gone by then.
    fetched.onSettled([this, fetched, out, mounted = ref().mountedFlag()](std::exception_ptr e) mutable {
        if (e) {
            out.fail(e);
            return;
        }
        // A disposed notifier skips the update, but out still completes, so whoever awaits it is
        // not left hanging.
        if (*mounted) setState(List<models::ExternalProvider>(fetched.get()));
        out.complete();
    });
    return out;
}

void DelayDataSource::setDelay(const models::Delay& delay) {
    if (auto next = withDelay(state(), delay)) setState(std::move(*next));
}

// Returns the map with the delay put in, or nullopt when it would stay the same. {u: {a: 80}} with
// b = 95 under u becomes {u: {a: 80, b: 95}}, and the same call on that result gives nullopt.
std::optional<models::DelayMap> withDelay(const models::DelayMap& map, const models::Delay& delay) {
    const auto* inner = map.find(delay.url);
    const std::optional<std::int64_t>* stored = inner ? inner->find(delay.name) : nullptr;
    // A name that is missing and one stored without a value read alike, so storing "no value" for
    // an unknown name is no change.
    const std::optional<std::int64_t> current = stored ? *stored : std::nullopt;
    if (models::Equal(current, delay.value)) return std::nullopt;
    using Inner = models::Map<std::string, std::optional<std::int64_t>>;
    std::vector<Inner::Entry> innerEntries = inner ? inner->entries() : std::vector<Inner::Entry>{};
    bool replaced = false;
    for (auto& [name, value] : innerEntries) {
        if (name == delay.name) {
            value = delay.value;
            replaced = true;
        }
    }
    // A known name keeps its position, a new one goes to the end.
    if (!replaced) innerEntries.emplace_back(delay.name, delay.value);
    std::vector<models::DelayMap::Entry> outer = map.entries();
    bool found = false;
    // Inside this loop map is the entry's inner map and hides the parameter.
    for (auto& [url, map] : outer) {
        if (url == delay.url) {
            map = Inner(std::move(innerEntries));
            found = true;
        }
    }
    if (!found) outer.emplace_back(delay.url, Inner(std::move(innerEntries)));
    return models::DelayMap(std::move(outer));
}

void PendingDelayTests::acquire(const std::vector<std::string>& keys) {
    bool added = false;
    for (const auto& k : keys) {
        // A missing key starts at 0, so the old count is 0 only for its first holder. The |=
        // always evaluates its right side, so each key is counted even after added is true.
        added |= counts_[k]++ == 0;
    }
    if (added) publish();
}

// A key stays published until its last holder lets go: acquired twice and released once, its count
// is 1 and nothing is published.
void PendingDelayTests::release(const std::vector<std::string>& keys) {
    bool removed = false;
    for (const auto& k : keys) {
        auto it = counts_.find(k);
        // After clear() the holders' releases find no count and are passed over.
        if (it == counts_.end()) continue;
        if (it->second < 2) {
            // Erased rather than left at 0, because publish() lists every key in the map.
            counts_.erase(it);
            removed = true;
        } else {
            --it->second;
        }
    }
    if (removed) publish();
}

void PendingDelayTests::clear() {
    if (counts_.empty()) return;
    counts_.clear();
    publish();
}

void PendingDelayTests::publish() {
    std::vector<std::string> keys;
    for (const auto& [k, n] : counts_) keys.push_back(k);
    setState(Set<std::string>(std::move(keys)));
}

Set<std::string> UpdatingKeys::build(Ref& ref) {
    // Updates that run in the core can't finish once it is no longer connected, so their keys are
    // dropped.
    ref.listen<CoreStatus>(coreStatusProvider,
                           [this](const std::optional<CoreStatus>&, const CoreStatus& next) {
                               if (next != CoreStatus::connected) discardScope();
                           });
    return {};
}

// Each start gets a token of its own, so overlapping updates of a key don't end each other: after
// tokens 1 and 2, stopping 1 leaves the key in the state and stopping 2 removes it. The scope
// given last applies to the key.
std::int64_t UpdatingKeys::start(const std::string& key, models::UpdatingScope scope) {
    const std::int64_t token = ++tokenCounter_;
    tokens_[key].insert(token);
    scopes_[key] = scope;
    if (!state().contains(key)) {
        std::vector<std::string> next = state().items();
        next.push_back(key);
        setState(Set<std::string>(std::move(next)));
    }
    return token;
}

void UpdatingKeys::stop(const std::string& key, std::int64_t token) {
    auto it = tokens_.find(key);
    if (it == tokens_.end()) return;
    // Tokens come from a rising counter, so a late stop from before a discard does not match the
    // token of a newer start and leaves that update running.
    it->second.erase(token);
    if (it->second.empty()) discard({key});
}

void UpdatingKeys::stopKeys(const std::vector<std::string>& keys) { discard(keys); }

// Drops the keys with all their tokens, however many updates still hold them. The state is
// published only if it really got shorter.
void UpdatingKeys::discard(const std::vector<std::string>& keys) {
    if (keys.empty()) return;
    std::set<std::string> gone(keys.begin(), keys.end());
    for (const auto& k : keys) {
        tokens_.erase(k);
        scopes_.erase(k);
    }
    std::vector<std::string> next;
    for (const auto& k : state()) {
        if (!gone.count(k)) next.push_back(k);
    }
    if (next.size() < state().size()) setState(Set<std::string>(std::move(next)));
}

void UpdatingKeys::discardScope() {
    // Collected first, because discard() changes both the state and the scopes this loop reads.
    std::vector<std::string> core;
    for (const auto& k : state()) {
        auto it = scopes_.find(k);
        if (it != scopes_.end() && it->second == models::UpdatingScope::core) core.push_back(k);
    }
    discard(core);
}

// ---- The address check ----

namespace {
IpCheck& CurrentIpCheck() {
    static IpCheck check;
    return check;
}
}  // namespace

void setIpCheck(IpCheck check) { CurrentIpCheck() = std::move(check); }

models::NetworkDetectionState NetworkDetection::build(Ref& ref) {
    ref.onDispose([this, &clock = ref.clock()] {
        if (debounceTimer_) clock.cancel(*debounceTimer_);
        debounceTimer_.reset();
        // Tells a running check to cancel and makes its answer outdated.
        resetCheckSession(nullptr);
    });
    return {.isLoading = true};
}

void NetworkDetection::startCheck() {
    if (!mounted()) return;
    common::Clock& clock = ref().clock();
    if (debounceTimer_) clock.cancel(*debounceTimer_);
    // Each call restarts the 300 ms, so a burst of triggers leads to one check after the last.
    debounceTimer_ = clock.schedule(300ms, [this] {
        debounceTimer_.reset();
        checkIp();
    });
}

void NetworkDetection::cancelTimeoutTimer() {
    if (timeoutTimer_) ref().clock().cancel(*timeoutTimer_);
    timeoutTimer_.reset();
}

// Begins a new session, or with nullptr only ends the present one. Raising the number makes
// earlier answers and timers outdated, and the old token is set to true so that the check holding
// it can see it was cancelled.
std::int64_t NetworkDetection::resetCheckSession(std::shared_ptr<std::atomic<bool>> token) {
    cancelTimeoutTimer();
    ++checkNum_;
    auto previous = std::exchange(token_, std::move(token));
    if (previous) previous->store(true);
    return checkNum_;
}

void NetworkDetection::checkIp() {
    Container& c = ref().container();
    if (!c.read(initProvider)) return;
    const bool isStart = c.read(isStartProvider);
    // While stopped, an address found by a check that also ran while stopped is kept. A started
    // app, a change from started to stopped or a missing address leads to a new lookup.
    if (!isStart && lastIsStart_ == false && state().ipInfo) return;
    auto token = std::make_shared<std::atomic<bool>>(false);
    const std::int64_t checkNum = resetCheckSession(token);
    common::commonPrint.log("checkIp start");
    // Replaces the whole state, so the former address is gone while the new one is looked up.
    setState({.isLoading = true});
    lastIsStart_ = isStart;
    const IpCheck& check = CurrentIpCheck();
    common::Deferred<std::optional<models::IpInfo>> answer =
        check ? check(token) : common::Deferred<std::optional<models::IpInfo>>::ready(std::nullopt);
    auto alive = ref().mountedFlag();
    answer.onSettled([this, answer, alive, checkNum, token](std::exception_ptr e) {
        std::optional<models::IpInfo> info;
        if (!e) info = answer.get();
        common::commonPrint.log("checkIp res: " + models::TextOf(info));
        // The mounted flag must be tested first, since the other two read members of an object
        // that may be gone.
        if (!*alive || checkNum_ != checkNum || token_ != token) return;
        if (info) {
            setState({.isLoading = false, .ipInfo = info});
        } else {
            // An error and an answer without an address end alike: loading stays on for 2 more
            // seconds before it is given up.
            delayTimeoutDisplay(checkNum);
        }
    });
}

void NetworkDetection::delayTimeoutDisplay(std::int64_t checkNum) {
    cancelTimeoutTimer();
    auto alive = ref().mountedFlag();
    timeoutTimer_ = ref().clock().schedule(2s, [this, alive, checkNum] {
        if (!*alive) return;
        timeoutTimer_.reset();
        // The number is tested again, as a newer check may have begun during the wait.
        if (checkNum_ == checkNum && !state().ipInfo) setState({.isLoading = false});
    });
}

// ---- Loading flags ----

bool Loading::build(Ref& ref) {
    ref.onDispose([this] { cancelTimer(); });
    return false;
}

void Loading::cancelTimer() {
    if (timer_ && mounted()) ref().clock().cancel(*timer_);
    timer_.reset();
}

void Loading::start() {
    if (!mounted()) return;
    // A switch-off still pending from an earlier stop must not end this new run.
    cancelTimer();
    startTime_ = ref().clock().now();
    setState(true);
}

// Keeps the flag on for at least a second, so it does not flicker. Started at 0 ms and stopped at
// 300 ms, it goes off 700 ms later; stopped at 1500 ms, it goes off at once.
void Loading::stop() {
    if (!mounted()) return;
    common::Clock& clock = ref().clock();
    if (startTime_) {
        const auto elapsed = std::chrono::duration_cast<Millis>(clock.now() - *startTime_);
        if (elapsed < 1000ms) {
            cancelTimer();
            const auto seen = startTime_;
            timer_ = clock.schedule(1000ms - elapsed, [this, seen] {
                timer_.reset();
                // A start in the meantime has set another start time, and that run's flag is left
                // alone.
                if (startTime_ == seen) setState(false);
            });
            return;
        }
    }
    setState(false);
}

// ---- Functions ----

double viewWidth(Ref& ref) { return ref.watch(viewSizeProvider).width; }
double viewHeight(Ref& ref) { return ref.watch(viewSizeProvider).height; }

// The upper bounds are exclusive: 599 is mobile, 600 and 839 are laptop, 840 is desktop.
ViewMode ViewModeOf(double width) {
    if (std::isnan(width)) return ViewMode::desktop;
    if (width < 600) return ViewMode::mobile;
    if (width < 840) return ViewMode::laptop;
    return ViewMode::desktop;
}

ViewMode viewMode(Ref& ref) { return ViewModeOf(ref.watch(viewWidthProvider)); }
bool isMobileView(Ref& ref) { return ref.watch(viewModeProvider) == ViewMode::mobile; }

// Lists, delays, groups, version and brightness come from s, the rest begins at fixed values.
// initProvider starts as false, which holds back the address check until it is set. Types are
// spelled out where the literal's own type would differ from the provider's, such as 0 for a
// 64-bit integer.
std::vector<Override> buildAppStateOverrides(const models::AppState& s) {
    return {
        OverrideWithValue(initProvider, false),
        OverrideWithValue<PageLabel>(currentPageLabelProvider, PageLabel::dashboard),
        OverrideWithValue(packagesProvider, List<models::Untyped>{}),
        OverrideWithValue<std::int64_t>(sortNumProvider, 0),
        OverrideWithValue(viewSizeProvider, models::Size{}),
        OverrideWithValue(sideWidthProvider, 0.0),
        OverrideWithValue(delayDataSourceProvider, s.delayMap),
        OverrideWithValue(groupsProvider, s.groups),
        OverrideWithValue<std::int64_t>(checkIpNumProvider, 0),
        OverrideWithValue(systemBrightnessProvider, s.brightness),
        OverrideWithValue<std::optional<std::int64_t>>(runTimeProvider, std::nullopt),
        OverrideWithValue(providersProvider, s.providers),
        OverrideWithValue<std::optional<std::string>>(localIpProvider, std::nullopt),
        OverrideWithValue(requestsProvider, s.requests),
        OverrideWithValue(versionProvider, s.version),
        OverrideWithValue(logsProvider, s.logs),
        OverrideWithValue(trafficsProvider, s.traffics),
        OverrideWithValue(totalTrafficProvider, models::Traffic{}),
        OverrideWithValue<TunAuthorizationState>(authorizedTunEnableProvider, TunAuthorizationState::none),
        OverrideWithValue<std::string>(systemUiOverlayStyleStateProvider, "default"),
        OverrideWithValue<CoreStatus>(coreStatusProvider, CoreStatus::connecting),
    };
}

// The bindings of the header's providers, declared there.
template ZV_BIND_NOTIFIER(AuthorizedTunEnable);
template ZV_BIND_NOTIFIER(BatteryOptimizationDisable);
template ZV_BIND_NOTIFIER(CheckIpNum);
template ZV_BIND_NOTIFIER(CoreStatusNotifier);
template ZV_BIND_NOTIFIER(CurrentPageLabel);
template ZV_BIND_NOTIFIER(CurrentSSID);
template ZV_BIND_NOTIFIER(DelayDataSource);
template ZV_BIND_NOTIFIER(Groups);
template ZV_BIND_NOTIFIER(Init);
template ZV_BIND_NOTIFIER(LoadedLocale);
template ZV_BIND_NOTIFIER(LocalIp);
template ZV_BIND_NOTIFIER(Logs);
template ZV_BIND_NOTIFIER(NetworkDetection);
template ZV_BIND_NOTIFIER(Packages);
template ZV_BIND_NOTIFIER(PendingDelayTests);
template ZV_BIND_NOTIFIER(Providers);
template ZV_BIND_NOTIFIER(Requests);
template ZV_BIND_NOTIFIER(RunTime);
template ZV_BIND_NOTIFIER(SideWidth);
template ZV_BIND_NOTIFIER(SortNum);
template ZV_BIND_NOTIFIER(SystemBrightness);
template ZV_BIND_NOTIFIER(SystemUiOverlayStyleState);
template ZV_BIND_NOTIFIER(TotalTraffic);
template ZV_BIND_NOTIFIER(Traffics);
template ZV_BIND_NOTIFIER(UiVisible);
template ZV_BIND_NOTIFIER(UpdatingKeys);
template ZV_BIND_NOTIFIER(Version);
template ZV_BIND_NOTIFIER(ViewSize);
template ZV_BIND_NOTIFIER_FAMILY(Loading);
template ZV_BIND_NOTIFIER_FAMILY(Query);
template ZV_BIND_NOTIFIER_FAMILY(Items);
template ZV_BIND_FUNCTION(ViewMode);

// The key must hold a std::string. The whole set is watched, so updates of other keys make this
// run again too.
bool isUpdating(Ref& ref, const Argument& key) {
    return ref.watch(updatingKeysProvider).contains(key.as<std::string>());
}

}  // namespace app::providers
