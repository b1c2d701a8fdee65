#pragma once

// The HTTP proxy inbound: CONNECT tunnels and plain requests in absolute form, both handed to the
// tunnel; plain requests are re-sent upstream by a small per-connection forwarding client whose
// upstream connections are themselves tunnel connections. Also the construction and accept loop
// that the SOCKS and mixed servers share.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/adapter/inbound/inbound.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/constant/listener.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/listener/auth/auth.h"
#include "core/engine/listener/config/auth_server.h"

namespace core::httplistener {

using inbound::Addition;
using runtime::Task;

class Listener {
  public:
    Listener(net::ListenerPtr listener, std::string addr)
        : listener_(std::move(listener)), addr_(std::move(addr)) {}
    // The configured listen address text.
    std::string RawAddress() const { return addr_; }
    // The bound address (the real port when 0 was configured).
    std::string Address() const;
    // Sets the closed flag, then closes the socket; accepted connections are left alone.
    Error Close();
    bool Closed() const { return closed_->load(); }

  private:
    friend class ListenerAccess;
    net::ListenerPtr listener_;
    std::string addr_;
    std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};
using ListenerPtr = std::shared_ptr<Listener>;

// The classic port: a plain listen configuration and the default user store.
Result<ListenerPtr> New(const std::string& addr, constant::TunnelPtr tunnel, std::vector<Addition> additions);
Result<ListenerPtr> NewWithConfig(std::shared_ptr<constant::InboundListenConfig> lc,
                                  constant::TunnelPtr tunnel, std::vector<Addition> additions,
                                  listenerconfig::AuthServer config);

// Serves one client connection until it ends (also the HTTP side of the mixed port).
Task<void> HandleConn(net::ConnPtr conn, constant::TunnelPtr tunnel, listenerauth::AuthStorePtr store,
                      std::vector<Addition> additions);

// --- shared by the HTTP, SOCKS and mixed servers ---

// Opens the socket of the settings and puts TLS or REALITY in front as they ask; a failure after
// the listen closes the socket again.
Result<net::ListenerPtr> ListenAuthServer(constant::InboundListenConfig& lc,
                                          const constant::TunnelPtr& tunnel,
                                          const listenerconfig::AuthServer& config);

// Serves one accepted connection with the store chosen for it.
using ConnHandler = std::function<Task<void>(net::ConnPtr conn, listenerauth::AuthStorePtr store)>;

// Makes the listener and starts its accept loop. With admission set (a default listener, or the
// default store), connections that the LAN lists refuse are closed and skip-auth addresses get the
// empty store.
ListenerPtr StartListener(net::ListenerPtr socket, std::string addr, bool admission,
                          listenerauth::AuthStorePtr store, ConnHandler handle);

// Additions of a server made without any: the inbound name and empty special rules.
std::vector<Addition> DefaultAdditions(const std::string& name);

// Settings of a server made from an address alone: enabled, with the process-wide users.
listenerconfig::AuthServer DefaultAuthServer(const std::string& addr);

// What a server runs for each accepted connection.
using ServeFn = std::function<Task<void>(net::ConnPtr conn, constant::TunnelPtr tunnel,
                                         listenerauth::AuthStorePtr store, std::vector<Addition> additions)>;

// Listens as the settings say and serves every connection with serve; without additions the
// connections carry the default ones named defaultName.
Result<ListenerPtr> ServeAuthServer(constant::InboundListenConfig& lc, constant::TunnelPtr tunnel,
                                    std::vector<Addition> additions, const listenerconfig::AuthServer& config,
                                    const std::string& defaultName, ServeFn serve);

// How long a client may take to send its request head or handshake before it is closed.
void SetHandshakeTimeout(std::chrono::nanoseconds timeout);
std::chrono::nanoseconds HandshakeTimeout();

}  // namespace core::httplistener
