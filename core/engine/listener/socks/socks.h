#pragma once

// The SOCKS inbound: SOCKS4, SOCKS4a and SOCKS5 on one TCP port, and the SOCKS5 UDP relay.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/inbound/inbound.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/constant/listener.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/listener/auth/auth.h"
#include "core/engine/listener/config/auth_server.h"
#include "core/engine/listener/http/http.h"

namespace core::sockslistener {

using inbound::Addition;
using runtime::Task;

using Listener = httplistener::Listener;
using ListenerPtr = httplistener::ListenerPtr;

class UDPListener {
  public:
    UDPListener(net::PacketConnPtr pc, std::string addr, std::vector<net::PacketConnPtr> more = {})
        : packetConn_(std::move(pc)), more_(std::move(more)), addr_(std::move(addr)) {}
    std::string RawAddress() const { return addr_; }
    // The socket's local address.
    std::string Address() const;
    Error Close();
    bool Closed() const { return closed_.load(); }

  private:
    friend class UDPListenerAccess;
    net::PacketConnPtr packetConn_;
    std::vector<net::PacketConnPtr> more_;  // more readers' sockets on packetConn_'s address
    std::string addr_;
    std::atomic<bool> closed_{false};
};
using UDPListenerPtr = std::shared_ptr<UDPListener>;

Result<ListenerPtr> New(const std::string& addr, constant::TunnelPtr tunnel, std::vector<Addition> additions);
Result<UDPListenerPtr> NewUDP(const std::string& addr, constant::TunnelPtr tunnel,
                              std::vector<Addition> additions);
Result<ListenerPtr> NewWithConfig(std::shared_ptr<constant::InboundListenConfig> lc,
                                  constant::TunnelPtr tunnel, std::vector<Addition> additions,
                                  listenerconfig::AuthServer config);
Result<UDPListenerPtr> NewUDPWithConfig(std::shared_ptr<constant::InboundListenConfig> lc,
                                        constant::TunnelPtr tunnel, std::vector<Addition> additions,
                                        listenerconfig::AuthServer config);

// A finished handshake: the stream and its metadata for the tunnel.
struct HandOver {
    net::ConnPtr conn;
    constant::MetadataPtr metadata;
};

// The SOCKS4, SOCKS4a or SOCKS5 handshake, picked by the first byte, in frames that are gone once
// it is done; nothing when the connection ended in it (refused, failed, or a UDP association,
// which lives and ends there). The mixed port relays what it hands over from a frame of its own.
Task<std::optional<HandOver>> Handshake(net::ConnPtr conn, listenerauth::AuthStorePtr store,
                                        std::vector<Addition> additions);

// Awaits the task that pick yields (none: the connection is done), the tunnel kept for it: the
// frames of the handshake that picked it are gone by then, so a relayed connection keeps only this
// small frame beside the relay's.
using Picked = std::optional<Task<void>>;
Task<void> RunPicked(constant::TunnelPtr tunnel, Task<Picked> pick);

// One client connection whose first byte is 4 (or 5).
Task<void> HandleSocks4(net::ConnPtr conn, constant::TunnelPtr tunnel, listenerauth::AuthStorePtr store,
                        std::vector<Addition> additions);
Task<void> HandleSocks5(net::ConnPtr conn, constant::TunnelPtr tunnel, listenerauth::AuthStorePtr store,
                        std::vector<Addition> additions);

}  // namespace core::sockslistener
