#pragma once

// The TUIC server inbound: TUIC over QUIC on one or more UDP addresses, version 5 clients
// authenticated by UUID and password and version 4 clients by token, both on the same sockets;
// their TCP requests go to the tunnel through the inbound bridge, their UDP packets straight to the
// tunnel.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/adapter/inbound/inbound.h"
#include "core/engine/constant/listener.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/listener/config/tuic.h"

namespace core::tuic {
class Server;
}

namespace core::tuiclistener {

class Listener final : public constant::MultiAddrListener {
  public:
    ~Listener() override;
    std::vector<net::AddrPtr> AddrList() const override;
    // Closes every server's QUIC listener, then every socket.
    Error Close() override;
    std::string Config() const override;
    // The record with its defaults filled in and the relay packet size bounded.
    const listenerconfig::TuicServer& Record() const { return config_; }

  private:
    friend Result<std::shared_ptr<Listener>> New(listenerconfig::TuicServer config,
                                                 std::shared_ptr<constant::InboundListenConfig> lc,
                                                 constant::TunnelPtr tunnel,
                                                 std::vector<inbound::Addition> additions);
    std::atomic<bool> closed_{false};
    listenerconfig::TuicServer config_;
    std::vector<net::AddrPtr> addrs_;
    std::vector<std::shared_ptr<tuic::Server>> servers_;
};

// Starts the server; on failure nothing it opened is left open. ECH keys are refused: the QUIC
// library's TLS cannot serve an encrypted ClientHello.
Result<std::shared_ptr<Listener>> New(listenerconfig::TuicServer config,
                                      std::shared_ptr<constant::InboundListenConfig> lc,
                                      constant::TunnelPtr tunnel,
                                      std::vector<inbound::Addition> additions = {});

}  // namespace core::tuiclistener
