#pragma once

// The desktop managers bound to the state container and the actions, for the life of the process:
// the tray's menu follows the tray state and the language and its entries run the actions, the
// system proxy follows the proxy state, start at log-on follows `autoLaunch` and the hot keys
// their bindings, the firewall services' schedulers run from the app's initialisation on, the
// current Wi-Fi network is read for the excluded-SSID list and the listeners follow it.

#include <memory>

#include "app/manager/auto_launch.h"
#include "app/manager/connectivity_binding.h"
#include "app/manager/desktop_managers.h"
#include "app/manager/hot_keys.h"
#include "app/manager/whitelist_binding.h"
#include "app/providers/container.h"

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
    std::unique_ptr<ConnectivityBinding> connectivity_;
    providers::Subscription trayState_, locale_, proxyState_, autoLaunchSetting_, hotKeyActions_;
};

// What a fired hot key runs, by action index (start, view, mode, proxy, tun).
std::array<std::function<void()>, 5> hotKeyActions(providers::Container& container);
// The bindings' registrations with the native library's X11 grabs.
HotKeyDeps nativeHotKeys(providers::Container& container);

// Binds once; later calls do nothing. The binding lives as long as the process.
void bindDesktop(providers::Container& container);

}  // namespace app::manager
