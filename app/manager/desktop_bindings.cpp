/*
 * Connects the desktop's tray, system proxy, hot keys, window and background followers to the
 * state container. State flows out through container subscriptions into managers owned by
 * DesktopBinding, and user input flows back through callbacks that look up an action notifier and
 * call it. Those callbacks hold raw pointers to the container and the managers, so both must
 * outlive them; bindDesktop never deletes its binding. The `uiVisible` flag links the window code
 * to the idle memory trimmer: one side writes it, the other listens.
 */
#include "app/manager/desktop_bindings.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

#include "app/providers/actions/actions.h"
#include "app/providers/actions/support.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/providers/state/proxies.h"
#include "app/providers/state/system.h"
#include "app/system/desktop_theme.h"
#include "app/system/integration.h"
#include "app/system/render.h"
#include "app/system/window.h"
#include "app_localizations.h"

namespace app::manager {

namespace a = providers::actions;
using providers::Container;

// Each entry that needs state holds only the container's address and looks its notifier up when
// run. A set is therefore cheap to build and copy: the tray gets a fresh one at every update, and
// hotKeyActions takes entries from its own.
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
    // `update` is given the current settings, so the entry flips whatever is stored at the click.
    // Nothing here touches the log-on entry; the follower made in DesktopBinding reacts to the
    // changed setting.
    t.updateAutoLaunch = [c] {
        c->notifier<providers::AppSetting>(providers::appSettingProvider)
            ->update(
                [](const models::AppSettingProps& p) { return p.copyWith({.autoLaunch = !p.autoLaunch}); });
    };
    t.handleExit = [c] { c->notifier<a::SystemAction>(a::systemActionProvider)->handleExit(true); };
    t.copyToClipboard = [](const std::string& text) {
        if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(QString::fromStdString(text));
    };
    return t;
}

// The position in the array is the action index a hot key event carries, so the order must not
// change. Start, proxy and tun reuse the tray's own callbacks and so act exactly as the menu does;
// the window slot toggles, whereas the tray's entry only shows.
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
        // Bridges the native call to a Deferred. Copies of `out` share one result, so it can be
        // returned at once and settled later by whichever branch runs; without the failure branch
        // a caller would wait forever on an error.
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

// Managers are built before the subscriptions that feed them, since each listener captures a raw
// pointer to its manager. Destruction goes the other way: the subscriptions are declared last in
// the class, so they end before the managers they call.
DesktopBinding::DesktopBinding(Container& container, tray::Tray& tray, proxy::Proxy* proxy) {
    Container* c = &container;
    TrayManagerDeps deps;
    // Reads the tray state at the time of the call, so a language switch, which brings no new tray
    // state, can rebuild the menu through the same function.
    deps.updateTray = [c] {
        return tray::appTray().update(c->read(providers::trayStateProvider), trayActions(*c));
    };
    deps.showWindow = [] { system::window().show(); };
    // `tray` is captured by reference and must outlive the binding.
    deps.openMenu = [&tray] { return tray.openMenu(); };
    tray_ = std::make_unique<TrayManager>(tray, std::move(deps));
    proxy_ = std::make_unique<ProxyManager>(proxy);
    TrayManager* t = tray_.get();
    ProxyManager* p = proxy_.get();
    trayState_ = container.listen<models::TrayState>(
        providers::trayStateProvider,
        [t](const std::optional<models::TrayState>&, const models::TrayState& next) { t->onTrayState(next); },
        true);
    // The selector narrows the settings to the locale, so other settings do not reach the tray. In
    // the previous value the outer optional is empty when there is none, the inner one when no
    // locale is set.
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
    // No handle is kept for removing this listener, so the proxy manager has to stay valid until
    // the exit has run.
    a::SystemAction::addExitListener([p] { p->onExit(); });

    // Made once at start: the log-on entry is compared with the saved value now, and follows
    // the setting from here on.
    system::autoLaunch().updateStatus(container.read(providers::appSettingProvider).autoLaunch);
    autoLaunch_ = std::make_unique<AutoLaunchFollower>(
        container.clock(), [](bool enabled) { system::autoLaunch().updateStatus(enabled); });
    autoLaunchSetting_ = followAutoLaunch(container, *autoLaunch_);

    hotKeys_ = std::make_unique<HotKeyManager>(nativeHotKeys(container));
    HotKeyManager* h = hotKeys_.get();
    // Key events are connected only once the native library is initialised; the bindings are
    // followed either way.
    if (native_api::NativeLib::instance().initialised()) {
        native_api::NativeLib::instance().hotKeyEvents([h](std::uint32_t index) { h->onPressed(index); });
    }
    hotKeyActions_ = container.listen<models::List<models::HotKeyAction>>(
        providers::hotKeyActionsProvider,
        [h](const std::optional<models::List<models::HotKeyAction>>&,
            const models::List<models::HotKeyAction>& next) { h->onBindings(next); },
        true);
    whitelist_ = std::make_unique<WhitelistBinding>(container, appWhitelistDeps(container));

    trimmer_ = std::make_unique<system::IdleMemoryTrimmer>(container.clock(), idleTrimSteps(container));
    system::IdleMemoryTrimmer* trimmer = trimmer_.get();
    // putWindowAway and the window manager's setUiVisible write this same flag, so the trimmer
    // learns of a hidden window from either.
    uiVisible_ = container.listen<bool>(
        providers::uiVisibleProvider,
        [trimmer](const std::optional<bool>&, bool next) { trimmer->setVisible(next); }, true);

    // Without a QGuiApplication there is no signal to connect to. The connection has no context
    // object and so lasts as long as the application does, which the whitelist binding must match.
    if (qGuiApp) {
        WhitelistBinding* w = whitelist_.get();
        QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, [w](Qt::ApplicationState s) {
            if (s == Qt::ApplicationActive) w->onResumed();
        });
    }

    connectivity_ = std::make_unique<ConnectivityBinding>(container, appConnectivityDeps(container));

    // The desktop's dark mode, followed from here on; a change since the start-up read counts too.
    auto brightness = [c](enums::Brightness next) {
        c->notifier<providers::SystemBrightness>(providers::systemBrightnessProvider)
            ->update([next](enums::Brightness) { return next; });
    };
    // Following starts before the read: a switch between the two is then reported, where the
    // reverse order could miss it.
    system::followPlatformBrightness(brightness);
    brightness(system::platformBrightness());
}

// The steps keep only the container's address. The core's status is read when `release` runs, so a
// core that connected after the trimmer was built is still asked to collect.
system::IdleMemoryTrimmer::Steps idleTrimSteps(Container& container) {
    Container* c = &container;
    system::IdleMemoryTrimmer::Steps steps;
    steps.setGpuCacheLimit = [](std::int64_t bytes) { return system::setGpuCacheLimit(bytes); };
    steps.clearUiMemoryCaches = [] { system::clearUiMemoryCaches(); };
    // The core collects only while it is connected; a core starting or gone has nothing to give.
    steps.release = [c]() -> common::Deferred<void> {
        if (c->read(providers::coreStatusProvider) != enums::CoreStatus::connected) {
            // A finished result rather than a failure, so an idle core does not end up in
            // reportError.
            return common::Deferred<void>::ready();
        }
        return c->read(a::coreHandlerProvider).controller->requestGc();
    };
    steps.trimHeap = [] {
        system::trimNativeAllocator();
        common::commonPrint.log("idle memory trimmed");
    };
    steps.reportError = [](std::exception_ptr e) {
        common::commonPrint.log("Unable to reclaim idle memory: " + common::compactError(e),
                                enums::LogLevel::warning);
    };
    return steps;
}

// Preferences are saved before the window goes, on both paths. With a tray host the window is
// hidden and `uiVisible` cleared, which reaches the trimmer; the minimised path leaves the flag
// alone here.
void putWindowAway(Container& container, tray::Tray& tray) {
    container.notifier<a::SystemAction>(a::systemActionProvider)->savePreferences();
    if (tray.hasHost()) {
        system::window().hide();
        container.notifier<providers::UiVisible>(providers::uiVisibleProvider)->update([](bool) {
            return false;
        });
        return;
    }
    system::window().minimize();
    // Kept for the whole process: the window is minimised each time, but the log line and the
    // notice appear once.
    static bool told = false;
    if (told) return;
    told = true;
    common::commonPrint.log("no tray host: the window is minimized instead of hidden");
    a::Notice(l10n::currentAppLocalizations().minimizedWithoutTray(), enums::MessageLevel::info);
}

// Builds the manager and the caption around the same close handler and feeds both from one
// channel.
WindowCaption* bindWindowManager(Container& container, std::function<void()> handleClose, QObject* parent) {
    Container* c = &container;
    WindowManagerDeps deps;
    deps.captureGeometry = [c] {
        return system::window().captureNormalGeometry(c->read(providers::windowSettingProvider));
    };
    deps.storeGeometry = [c](const models::WindowProps& props) {
        c->notifier<providers::WindowSetting>(providers::windowSettingProvider)->setState(props);
    };
    deps.setUiVisible = [c](bool visible) {
        c->notifier<providers::UiVisible>(providers::uiVisibleProvider)->update([visible](bool) {
            return visible;
        });
    };
    deps.renderPause = [] { system::render().pause(); };
    deps.renderResume = [] { system::render().resume(); };
    // Copied here because the caption takes the original by move further down; moving it already
    // at this point would leave the caption's close button without a handler.
    deps.handleClose = handleClose;
    deps.handleExit = [c] { c->notifier<a::SystemAction>(a::systemActionProvider)->handleExit(); };
    deps.savePreferencesDebounce = [c] {
        c->notifier<a::StoreAction>(a::storeActionProvider)->savePreferencesDebounce();
    };
    // The channel handler reads this static instead of capturing a pointer, so after a second call
    // it reaches the new manager, never the deleted one.
    static WindowManager* manager = nullptr;
    delete manager;
    manager = new WindowManager(container.clock(), std::move(deps));
    auto* caption = new WindowCaption(
        std::move(handleClose),
        // Ctrl+W: put away whatever minimize-on-exit says.
        [c] { putWindowAway(*c); }, parent);
    // The handler can outlive the caption, which its parent may delete; the guard turns null then
    // and the event goes to the manager alone.
    QPointer<WindowCaption> guard(caption);
    system::MethodChannel(QStringLiteral("window_manager"))
        .setMethodCallHandler([guard](const QString& method, const QVariant& event) {
            if (method != "onEvent") return QVariant();
            // The manager handles the event before the caption does. Methods other than "onEvent"
            // are answered with an empty value.
            manager->onEvent(event.toString());
            if (guard) guard->onEvent(event.toString());
            return QVariant();
        });
    return caption;
}

void bindDesktop(Container& container) {
    static DesktopBinding* binding = nullptr;
    if (!binding) binding = new DesktopBinding(container);
}

}  // namespace app::manager
