#pragma once

// The firewall services' schedulers: each polls its service on a timer (backing off while runs
// fail), asks for a whitelist when a poll says the address is not applied, runs whitelist and
// query requests on demand, and publishes one ZelkFirewallState. One run is in flight at a time;
// at most one further kind waits, the highest-ranking one asked for. A routing transition (the
// feature switched, the profile re-applied) holds runs back and drops results it made stale.
// Plain objects on the app's event loop; the container's providers wrap them.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/common/clock.h"
#include "app/common/deferred.h"
#include "app/models/zelk_firewall.h"

namespace app::providers {

using common::Clock;
using common::Deferred;
using common::Duration;
using models::ZelkFirewallProps;
using models::ZelkFirewallState;
using models::ZelkToken;
using models::ZelkTokenResult;

// The client's three operations and its pool reset (`ZelkFirewallClient` in the app).
struct WhitelistClient {
    std::function<Deferred<ZelkTokenResult>(const ZelkToken&)> whitelist, query, poll;
    std::function<void()> resetConnections;
};

// What differs between the two services.
struct WhitelistService {
    std::string logPrefix;
    std::function<std::vector<std::pair<std::string, ZelkToken>>(const ZelkFirewallProps&)> entriesIn;
    std::function<Duration(const ZelkFirewallProps&)> intervalIn;
    // Zelk re-arms its timer when only the interval changed; Mosk does nothing.
    bool followsIntervalChanges = false;
};
WhitelistService zelkWhitelistService();
WhitelistService moskWhitelistService();

class WhitelistScheduler {
  public:
    WhitelistScheduler(WhitelistService service, std::function<ZelkFirewallProps()> settings,
                       std::shared_ptr<WhitelistClient> client, Clock& clock);
    ~WhitelistScheduler();
    WhitelistScheduler(const WhitelistScheduler&) = delete;
    WhitelistScheduler& operator=(const WhitelistScheduler&) = delete;

    const ZelkFirewallState& state() const;
    // Called with every published state.
    void onState(std::function<void(const ZelkFirewallState&)> listener);

    void start();
    void pollNow();
    void pollIfDue();
    // Done when that run is over (at once when it was only queued).
    Deferred<void> whitelist();
    Deferred<void> query();
    void onNetworkChanged();
    void settingsChanged(const std::optional<ZelkFirewallProps>& previous, const ZelkFirewallProps& next);
    void beginRoutingTransition(int generation);
    void finishRoutingTransition(int generation);
    // After this nothing is published and no timer runs.
    void dispose();

    // The next poll's delay after `failures` failing runs in a row.
    static Duration nextDelayFor(int failures, Duration base);
    // `pollSeconds` clamped into 1 to 3600 s.
    static Duration pollIntervalOf(const ZelkFirewallProps& props);

    bool timerPending() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Coalesces switches of the feature: one re-apply in flight at a time, both schedulers held
// back until the last one is done.
class WhitelistCoordinator {
  public:
    WhitelistCoordinator(WhitelistScheduler& zelk, WhitelistScheduler& mosk,
                         std::function<Deferred<bool>()> apply, std::function<bool()> ready);
    ~WhitelistCoordinator() { dispose(); }
    void onEnableChanged();
    void dispose();

  private:
    void process(int generation);
    WhitelistScheduler& zelk_;
    WhitelistScheduler& mosk_;
    std::function<Deferred<bool>()> apply_;
    std::function<bool()> ready_;
    int generation_ = 0;
    bool processing_ = false;
    std::shared_ptr<bool> disposed_ = std::make_shared<bool>(false);
};

// The app's pair, once the app manager made them (none before); the views attach to it.
struct WhitelistSchedulers {
    WhitelistScheduler* zelk = nullptr;
    WhitelistScheduler* mosk = nullptr;
};
WhitelistSchedulers appWhitelistSchedulers();
void setAppWhitelistSchedulers(WhitelistSchedulers schedulers);
// Called with the current pair now and with every later one.
void followAppWhitelistSchedulers(std::function<void(WhitelistSchedulers)> listener);

}  // namespace app::providers
