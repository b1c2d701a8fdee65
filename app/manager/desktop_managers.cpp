/*
 * Turns state and platform events into system proxy calls, Wi-Fi SSID updates and tray operations.
 * Each manager remembers the last input it acted on, so repeats cost nothing. Work that finishes
 * later is kept in order in one of two ways: the proxy manager queues its updates one after
 * another, while the connectivity manager numbers its reads and drops outdated answers. Failures
 * of these operations end in the log rather than with the caller.
 */
#include "app/manager/desktop_managers.h"

#include "app/common/log.h"

namespace app::manager {

void ProxyManager::onState(const models::ProxyState& state) {
    // Once leaving, a late running state (a stop rolled back as the core closed) must not point
    // the desktop at the closing port again.
    if (exiting_ || (last_ && *last_ == state)) return;
    // Recorded when queued, not when applied: states A, A, B, A give three updates. A state whose
    // update failed is not tried again until a different one has come between.
    last_ = state;
    // The state is captured by value because `last_` may have moved on by the time its turn comes.
    chain_.enqueue([this, state] {
        // A clear still queued at the exit runs: it may undo a start that went out before.
        if (exiting_ && state.isStart && state.systemProxy) return common::Deferred<void>::ready();
        common::Deferred<void> done;
        // `done` completes even after an error, which is logged; a failed update thus does not
        // hold up the ones queued behind it.
        update(state).onSettled([done](std::exception_ptr e) mutable {
            if (e)
                common::commonPrint.log("update system proxy failed: " + common::compactError(e),
                                        enums::LogLevel::warning);
            done.complete();
        });
        return done;
    });
}

// Marks the exit first, so that onState refuses new states and queued starts are skipped. The
// proxy is cleared only if the last state had it on, and resetting `isStart` makes a second call
// return early.
void ProxyManager::onExit() {
    exiting_ = true;
    if (!proxy_ || !last_ || !last_->isStart || !last_->systemProxy) return;
    last_->isStart = false;
    // Not queued: the exit does not wait for the queue, and the platform answers at once.
    proxy_->stopProxy();
}

common::Deferred<void> ProxyManager::update(const models::ProxyState& state) {
    if (!proxy_) return common::Deferred<void>::ready();
    std::vector<std::string> bypass(state.bassDomain.begin(), state.bassDomain.end());
    // The proxy is set only with both flags on; a running core with `systemProxy` off clears it
    // just as a stopped one does.
    const common::Deferred<bool> answer =
        state.isStart && state.systemProxy ? proxy_->startProxy(state.port, bypass) : proxy_->stopProxy();
    common::Deferred<void> out;
    answer.onDone([answer, out]() mutable {
        if (answer.error()) return out.fail(answer.error());
        // A false answer is logged but still counts as finished; only an error makes the result
        // fail.
        if (!answer.get()) common::commonPrint.log("update system proxy failed", enums::LogLevel::warning);
        out.complete();
    });
    return out;
}

ConnectivityManager::ConnectivityManager(ConnectivityDeps deps) : deps_(std::move(deps)) {}

// Clearing the flag makes pending answers return without touching the object. The channel's
// handler captured `this`, so it is replaced by one that does nothing.
ConnectivityManager::~ConnectivityManager() {
    *mounted_ = false;
    system::MethodChannel(QStringLiteral("connectivity"))
        .setMethodCallHandler([](const QString&, const QVariant&) { return QVariant(); });
}

void ConnectivityManager::start() {
    const system::MethodChannel channel(QStringLiteral("connectivity"));
    // Set before the check is sent, so a change arriving in the meantime is not lost.
    channel.setMethodCallHandler([this](const QString& method, const QVariant& args) {
        if (method == "onChanged") handleResults(args.toStringList());
        return QVariant();
    });
    // The plug-in reports changes only: what the machine is on now is the first event.
    const auto now = channel.invokeMethod(QStringLiteral("check"));
    std::weak_ptr<bool> mounted = mounted_;
    now.onDone([this, mounted, now] {
        const auto alive = mounted.lock();
        if (!alive || !*alive || now.error()) return;
        const QStringList kinds = now.get().toStringList();
        // An empty answer to the check is ignored, whereas an empty list in "onChanged" is passed
        // on and counts as not being on Wi-Fi.
        if (!kinds.isEmpty()) handleResults(kinds);
    });
}

// `onWifi_` must be set before updateSsid, which decides by it. The SSID is read again even when
// Wi-Fi stays on, since the network itself may be another one.
void ConnectivityManager::handleResults(const QStringList& kinds) {
    onWifi_ = kinds.contains(QStringLiteral("wifi"));
    updateSsid();
    if (deps_.zelkNetworkChanged) deps_.zelkNetworkChanged();
    if (deps_.moskNetworkChanged) deps_.moskNetworkChanged();
    if (deps_.onConnectivityChanged) deps_.onConnectivityChanged(kinds);
}

void ConnectivityManager::setHasExcludedSsids(bool has) {
    if (has == hasExcluded_) return;
    hasExcluded_ = has;
    updateSsid();
}

void ConnectivityManager::updateSsid() {
    // Every call takes a new number, also when nothing is read. If read 4 is pending and Wi-Fi
    // drops, call 5 publishes no SSID, and the late answer of 4 no longer matches and is
    // discarded.
    const std::uint64_t generation = ++generation_;
    if (!onWifi_ || !hasExcluded_) {
        publish(generation, std::nullopt);
        return;
    }
    common::Deferred<std::optional<std::string>> read;
    // A readSsid that throws, as an unset one does, becomes a failed result, so both kinds of
    // error take the path below.
    try {
        read = deps_.readSsid();
    } catch (...) {
        read = common::Deferred<std::optional<std::string>>::failed(std::current_exception());
    }
    std::weak_ptr<bool> mounted = mounted_;
    read.onDone([this, read, generation, mounted] {
        auto alive = mounted.lock();
        if (!alive || !*alive) return;
        if (read.error()) {
            common::commonPrint.log("Unable to read the Wi-Fi SSID: " + common::compactError(read.error()),
                                    enums::LogLevel::warning);
            publish(generation, std::nullopt);
            return;
        }
        const auto ssid = read.get();
        if (publish(generation, ssid)) common::commonPrint.log("Wi-fi SSID: " + ssid.value_or("null"));
    });
}

// True means the answer was still current, even with no publishSsid set; the caller logs the SSID
// only then.
bool ConnectivityManager::publish(std::uint64_t generation, const std::optional<std::string>& ssid) {
    if (generation != generation_ || !*mounted_) return false;
    if (deps_.publishSsid) deps_.publishSsid(ssid);
    return true;
}

TrayManager::TrayManager(tray::Tray& tray, TrayManagerDeps deps) : tray_(tray), deps_(std::move(deps)) {
    subscription_ = tray_.events().listen([this](const tray::TrayEvent& e) {
        switch (e) {
            case tray::TrayEvent::TrayIconActivated:
                if (deps_.showWindow) deps_.showWindow();
                break;
            case tray::TrayEvent::TrayMenuRequested:
                run(deps_.openMenu);
                break;
            case tray::TrayEvent::TrayMenuItemSelected:
                if (deps_.renderActive) deps_.renderActive();
                break;
        }
    });
}

// The listener captures `this`, so it has to be cancelled here; the tray must still exist at that
// point.
TrayManager::~TrayManager() { tray_.events().cancel(subscription_); }

void TrayManager::onTrayState(const models::TrayState& state) {
    if (state_ && *state_ == state) return;
    state_ = state;
    run(deps_.updateTray);
}

void TrayManager::onLocale(const std::optional<std::string>& locale) {
    // The first load is no switch.
    const bool switched = locale_ && locale && *locale_ != *locale;
    if (locale) locale_ = locale;
    if (switched) run(deps_.updateTray);
}

// Unset operations are skipped. A throw from the call itself is turned into a failed result, so it
// is logged like a later failure and does not escape into the tray's event dispatch.
void TrayManager::run(const std::function<common::Deferred<void>()>& operation) {
    if (!operation) return;
    common::Deferred<void> done;
    try {
        done = operation();
    } catch (...) {
        done = common::Deferred<void>::failed(std::current_exception());
    }
    done.onSettled([](std::exception_ptr e) {
        if (e)
            common::commonPrint.log("Tray operation failed: " + common::compactError(e),
                                    enums::LogLevel::error);
    });
}

}  // namespace app::manager
