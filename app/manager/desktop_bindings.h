#pragma once

// The desktop managers bound to the state container and the actions, for the life of the process:
// the tray's menu follows the tray state and the language and its entries run the actions, the
// system proxy follows the proxy state, start at log-on follows `autoLaunch` and the hot keys
// their bindings, the firewall services' schedulers run from the app's initialisation on, the
// current Wi-Fi network is read for the excluded-SSID list and the listeners follow it, and
// memory is given back once the window has stayed hidden for 3 s, and the system brightness
// follows the desktop's dark mode.

#include <memory>

#include "app/manager/auto_launch.h"
#include "app/manager/connectivity_binding.h"
#include "app/manager/desktop_managers.h"
#include "app/manager/hot_keys.h"
#include "app/manager/whitelist_binding.h"
#include "app/manager/window_manager.h"
#include "app/providers/container.h"
#include "app/system/render.h"

namespace app::manager {

// What the tray's entries do, through the actions of `container`.
tray::AppTrayActions trayActions(providers::Container& container);

class DesktopBinding {
  public:
    DesktopBinding(providers::Container& container, tray::Tray& tray = tray::trayInstance(),
                   proxy::Proxy* proxy = proxy::proxy());

  private:
    std::unique_ptr<TrayManager> tray_;
    std::unique_ptr<ProxyManager> proxy_;
    std::unique_ptr<AutoLaunchFollower> autoLaunch_;
    std::unique_ptr<HotKeyManager> hotKeys_;
    std::unique_ptr<WhitelistBinding> whitelist_;
    std::unique_ptr<system::IdleMemoryTrimmer> trimmer_;
    std::unique_ptr<ConnectivityBinding> connectivity_;
    providers::Subscription trayState_, locale_, proxyState_, autoLaunchSetting_, hotKeyActions_, uiVisible_;
};

// The idle trimmer's steps over the container: the UI caches, the core's collection while it is
// connected, the heap; failures logged.
system::IdleMemoryTrimmer::Steps idleTrimSteps(providers::Container& container);

// What a fired hot key runs, by action index (start, view, mode, proxy, tun).
std::array<std::function<void()>, 5> hotKeyActions(providers::Container& container);
// The bindings' registrations with the native library's X11 grabs.
HotKeyDeps nativeHotKeys(providers::Container& container);

// Binds once; later calls do nothing. The binding lives as long as the process.
void bindDesktop(providers::Container& container);

// Puts the window away while the app keeps running, the settings saved first: hidden to the tray,
// or, on a desktop without a tray host where nothing would bring a hidden window back, minimised,
// which the first time in a run says in a status message.
void putWindowAway(providers::Container& container, tray::Tray& tray = tray::trayInstance());

// The window manager over the container, listening on the window's channel for the process's
// life, and the caption it keeps in step (a child of `parent`). `handleClose` is the shell's
// close handling: hide with minimize-on-exit on, else exit.
WindowCaption* bindWindowManager(providers::Container& container, std::function<void()> handleClose,
                                 QObject* parent);

}  // namespace app::manager
