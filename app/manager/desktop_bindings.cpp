#include "app/manager/desktop_bindings.h"

#include <QGuiApplication>

#include "app/providers/actions/actions.h"
#include "app/providers/config.h"
#include "app/providers/state/proxies.h"
#include "app/providers/state/system.h"
#include "app/system/integration.h"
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

std::array<std::function<void()>, 5> hotKeyActions(Container& container) {
    Container* c = &container;
    const auto t = trayActions(container);
    return {
        t.toggleRunning,
        [] { system::window().toggle(); },
        [c] { c->notifier<a::CommonAction>(a::commonActionProvider)->updateMode(); },
        t.updateSystemProxy,
        t.updateTun,
    };
}

HotKeyDeps nativeHotKeys(Container& container) {
    HotKeyDeps deps;
    deps.setHotKeys = [](const std::vector<native_api::HotKeyRegistration>& keys) {
        common::Deferred<std::vector<native_api::HotKeyFailure>> out;
        native_api::NativeLib::instance()
            .setHotKeys(keys)
            .then([out](const std::vector<native_api::HotKeyFailure>& f) mutable { out.complete(f); })
            .onFailed([out]() mutable { out.fail(std::current_exception()); });
        return out;
    };
    deps.actions = hotKeyActions(container);
    return deps;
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

    // Made once at start: the log-on entry is compared with the saved value now, and follows
    // the setting from here on.
    system::autoLaunch().updateStatus(container.read(providers::appSettingProvider).autoLaunch);
    autoLaunch_ = std::make_unique<AutoLaunchFollower>(
        container.clock(), [](bool enabled) { system::autoLaunch().updateStatus(enabled); });
    autoLaunchSetting_ = followAutoLaunch(container, *autoLaunch_);

    hotKeys_ = std::make_unique<HotKeyManager>(nativeHotKeys(container));
    HotKeyManager* h = hotKeys_.get();
    if (native_api::NativeLib::instance().initialised()) {
        native_api::NativeLib::instance().hotKeyEvents([h](std::uint32_t index) { h->onPressed(index); });
    }
    hotKeyActions_ = container.listen<models::List<models::HotKeyAction>>(
        providers::hotKeyActionsProvider,
        [h](const std::optional<models::List<models::HotKeyAction>>&,
            const models::List<models::HotKeyAction>& next) { h->onBindings(next); },
        true);
    whitelist_ = std::make_unique<WhitelistBinding>(container, appWhitelistDeps(container));
    if (qGuiApp) {
        WhitelistBinding* w = whitelist_.get();
        QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, [w](Qt::ApplicationState s) {
            if (s == Qt::ApplicationActive) w->onResumed();
        });
    }

    connectivity_ = std::make_unique<ConnectivityBinding>(container, appConnectivityDeps(container));
}

void bindDesktop(Container& container) {
    static DesktopBinding* binding = nullptr;
    if (!binding) binding = new DesktopBinding(container);
}

}  // namespace app::manager
