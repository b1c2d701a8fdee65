#pragma once

// The ShadowQuic server inbound: ShadowQuic over QUIC on one or more UDP addresses, clients
// authenticated by user name and password through JLS in the handshake; their streams go to the
// tunnel through the inbound bridge and their UDP packets straight to the tunnel. A client that
// fails JLS is relayed, datagram by datagram through the tunnel, to `jls-upstream`.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/adapter/inbound/inbound.h"
#include "core/engine/constant/listener.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/listener/config/shadowquic.h"

namespace core::shadowquic {
class Server;
class FallbackRelay;
}

namespace core::listenershadowquic {

class Listener final : public constant::MultiAddrListener {
  public:
    ~Listener() override;
    std::vector<net::AddrPtr> AddrList() const override;
    // Closes every server, then every socket.
    Error Close() override;
    std::string Config() const override;
    const listenerconfig::ShadowQuicServer& Record() const { return config_; }

  private:
    friend Result<std::shared_ptr<Listener>> New(listenerconfig::ShadowQuicServer config,
                                                 std::shared_ptr<constant::InboundListenConfig> lc,
                                                 constant::TunnelPtr tunnel,
                                                 std::vector<inbound::Addition> additions);
    std::atomic<bool> closed_{false};
    listenerconfig::ShadowQuicServer config_;
    std::vector<net::AddrPtr> addrs_;
    std::vector<std::shared_ptr<shadowquic::Server>> servers_;
    std::shared_ptr<shadowquic::FallbackRelay> relay_;
};

// The JLS server name an upstream address gives: its host when that is a name, else "".
std::string defaultJLSServerName(const std::string& addr);

// Starts a server per address of `listen`; fails with "shadowquic: jls-upstream.addr is required"
// and leaves nothing open on failure.
Result<std::shared_ptr<Listener>> New(listenerconfig::ShadowQuicServer config,
                                      std::shared_ptr<constant::InboundListenConfig> lc, constant::TunnelPtr tunnel,
                                      std::vector<inbound::Addition> additions = {});

}  // namespace core::listenershadowquic
