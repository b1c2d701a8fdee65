#pragma once

// The desktop managers bound to the state container and the actions, for the life of the process:
// the tray's menu follows the tray state and the language and its entries run the actions, the
// system proxy follows the proxy state.

#include <memory>

#include "app/manager/desktop_managers.h"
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
    providers::Subscription trayState_, locale_, proxyState_;
};

// Binds once; later calls do nothing. The binding lives as long as the process.
void bindDesktop(providers::Container& container);

}  // namespace app::manager
