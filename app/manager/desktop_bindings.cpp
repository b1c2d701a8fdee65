#include "app/manager/desktop_bindings.h"

#include "app/providers/actions/actions.h"
#include "app/providers/config.h"
#include "app/providers/state/proxies.h"
#include "app/providers/state/system.h"
#include "app/system/window.h"

namespace app::manager {

namespace a = providers::actions;
using providers::Container;

tray::AppTrayActions trayActions(Container& container) {
    // The container outlives the tray and so every call of these.
    Container* c = &container;
    tray::AppTrayActions t;
    t.showWindow = [] { system::window().show(); };
    t.toggleRunning = [c] { c->notifier<a::CommonAction>(a::commonActionProvider)->toggleRunning(); };
    t.changeMode = [c](enums::Mode mode) {
        c->notifier<a::SetupAction>(a::setupActionProvider)->changeMode(mode);
    };
    t.updateTun = [c] {
        c->notifier<a::SystemAction>(a::systemActionProvider)->useRoute(a::DesktopRoute::tun);
    };
    t.updateSystemProxy = [c] {
        c->notifier<a::SystemAction>(a::systemActionProvider)->useRoute(a::DesktopRoute::systemProxy);
    };
    t.updateAutoLaunch = [c] {
        c->notifier<providers::AppSetting>(providers::appSettingProvider)
            ->update(
                [](const models::AppSettingProps& p) { return p.copyWith({.autoLaunch = !p.autoLaunch}); });
    };
    t.handleExit = [c] { c->notifier<a::SystemAction>(a::systemActionProvider)->handleExit(true); };
    return t;
}

DesktopBinding::DesktopBinding(Container& container, tray::Tray& tray, proxy::Proxy* proxy) {
    Container* c = &container;
    TrayManagerDeps deps;
    deps.updateTray = [c] {
        return tray::appTray().update(c->read(providers::trayStateProvider), trayActions(*c));
    };
    deps.showWindow = [] { system::window().show(); };
    deps.openMenu = [&tray] { return tray.openMenu(); };
    tray_ = std::make_unique<TrayManager>(tray, std::move(deps));
    proxy_ = std::make_unique<ProxyManager>(proxy);
    TrayManager* t = tray_.get();
    ProxyManager* p = proxy_.get();
    trayState_ = container.listen<models::TrayState>(
        providers::trayStateProvider,
        [t](const std::optional<models::TrayState>&, const models::TrayState& next) { t->onTrayState(next); },
        true);
    locale_ = container.listen(
        providers::appSettingProvider.select([](const models::AppSettingProps& s) { return s.locale; }),
        std::function<void(const std::optional<std::optional<std::string>>&,
                           const std::optional<std::string>&)>(
            [t](const auto&, const std::optional<std::string>& next) { t->onLocale(next); }),
        true);
    proxyState_ = container.listen<models::ProxyState>(
        providers::proxyStateProvider,
        [p](const std::optional<models::ProxyState>&, const models::ProxyState& next) { p->onState(next); },
        true);
    a::SystemAction::addExitListener([p] { p->onExit(); });
}

void bindDesktop(Container& container) {
    static DesktopBinding* binding = nullptr;
    if (!binding) binding = new DesktopBinding(container);
}

}  // namespace app::manager
