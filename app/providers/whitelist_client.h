#pragma once

// The one firewall client of the app's run, its route and the stand-ins for the app state it
// reads until the state's providers land.

#include <functional>
#include <memory>
#include <string>

#include "app/providers/whitelist.h"

namespace app::common::net {
struct ZelkServiceOrigins;
}

namespace app::providers {

// Whether the proxy is started, and whether its listeners are suspended.
void setWhitelistProxyState(std::function<bool()> isStart, std::function<bool()> suspend);
// "PROXY user:pass@127.0.0.1:port" of the direct inbound while the proxy runs and is not
// suspended, else "DIRECT"; fails when the inbound's endpoint cannot be opened.
Deferred<std::string> whitelistRoute();
// The client both schedulers share: 3 attempts 1.5 s apart, 20 s each, polls 5 s.
std::shared_ptr<WhitelistClient> makeZelkFirewallClient(const common::net::ZelkServiceOrigins& origins);

}  // namespace app::providers
