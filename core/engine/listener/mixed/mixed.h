#pragma once

// The mixed inbound: SOCKS4, SOCKS5 and HTTP proxy clients on one TCP port, told apart by the
// first byte. Its UDP is the SOCKS relay, which the listener manager opens on the same address.

#include <memory>
#include <string>
#include <vector>

#include "core/engine/adapter/inbound/inbound.h"
#include "core/engine/constant/listener.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/listener/config/auth_server.h"
#include "core/engine/listener/http/http.h"

namespace core::mixed {

using inbound::Addition;
using runtime::Task;

using Listener = httplistener::Listener;
using ListenerPtr = httplistener::ListenerPtr;

Result<ListenerPtr> New(const std::string& addr, constant::TunnelPtr tunnel, std::vector<Addition> additions);
Result<ListenerPtr> NewWithConfig(std::shared_ptr<constant::InboundListenConfig> lc,
                                  constant::TunnelPtr tunnel, std::vector<Addition> additions,
                                  listenerconfig::AuthServer config);

// Serves one connection: SOCKS4, SOCKS5 or HTTP by its first byte.
Task<void> HandleConn(net::ConnPtr conn, constant::TunnelPtr tunnel, listenerauth::AuthStorePtr store,
                      std::vector<Addition> additions);

}  // namespace core::mixed
