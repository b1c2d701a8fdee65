#include "app/manager/connectivity_binding.h"

#include "app/packages/wifi_ssid/wifi_ssid.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/providers/state/system.h"
#include "app/providers/whitelist.h"

namespace app::manager {

namespace a = providers::actions;
namespace p = providers;

ConnectivityBindingDeps appConnectivityDeps(p::Container& container) {
    p::Container* c = &container;
    ConnectivityBindingDeps deps;
    deps.readSsid = [] { return wifi_ssid::instance().getSsid(); };
    deps.syncListeners = [c] { c->notifier<a::SetupAction>(a::setupActionProvider)->syncListenerWithSuspend(); };
    return deps;
}

ConnectivityBinding::ConnectivityBinding(p::Container& container, ConnectivityBindingDeps deps)
    : container_(container), deps_(std::move(deps)), debouncer_(&container.clock()) {
    p::Container* c = &container_;
    ConnectivityDeps m;
    m.readSsid = deps_.readSsid;
    m.publishSsid = [c](const std::optional<std::string>& ssid) {
        c->notifier<p::CurrentSSID>(p::currentSSIDProvider)->setState(ssid);
    };
    // The schedulers exist once the app has initialised.
    m.zelkNetworkChanged = [] {
        if (auto* s = p::appWhitelistSchedulers().zelk) s->onNetworkChanged();
    };
    m.moskNetworkChanged = [] {
        if (auto* s = p::appWhitelistSchedulers().mosk) s->onNetworkChanged();
    };
    // A new network means a new exit address, unless only a VPN came or went.
    auto vpn = std::make_shared<bool>(false);
    m.onConnectivityChanged = [c, vpn](const QStringList& kinds) {
        common::commonPrint.log("connectivityChanged [" + kinds.join(", ").toStdString() + "]");
        c->notifier<a::SystemAction>(a::systemActionProvider)->updateLocalIp();
        const bool now = kinds.contains(QStringLiteral("vpn"));
        if (now == *vpn) c->notifier<p::CheckIpNum>(p::checkIpNumProvider)->add();
        *vpn = now;
    };
    checkIp_ = container_.listen<p::CheckIpState>(p::checkIpProvider,
                                                  [c](const std::optional<p::CheckIpState>&, const p::CheckIpState& next) {
                                                      if (next.isInit)
                                                          c->notifier<p::NetworkDetection>(p::networkDetectionProvider)
                                                              ->startCheck();
                                                  });
    manager_ = std::make_unique<ConnectivityManager>(std::move(m));
    manager_->start();
    ConnectivityManager* manager = manager_.get();
    excluded_ = container_.listen(
        p::excludeSSIDsProvider.select([](const models::StrList& l) { return !l.empty(); }),
        std::function<void(const std::optional<bool>&, const bool&)>(
            [manager](const std::optional<bool>&, const bool& has) { manager->setHasExcludedSsids(has); }),
        true);
    suspend_ = container_.listen<bool>(p::suspendProvider, [this](const std::optional<bool>& before, const bool&) {
        if (!before || !container_.read(p::isStartProvider)) return;
        debouncer_.call(
            "suspend",
            [this] {
                if (!container_.read(p::isStartProvider)) return;
                deps_.syncListeners();
                container_.notifier<p::CheckIpNum>(p::checkIpNumProvider)->add();
            },
            kSuspendDebounce);
    });
}

ConnectivityBinding::~ConnectivityBinding() {
    debouncer_.cancelAll();
}

}  // namespace app::manager
