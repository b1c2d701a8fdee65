#pragma once

// The Hysteria 2 server inbound: Hysteria 2 over QUIC on one or more UDP addresses, clients
// authenticated by password; their streams go to the tunnel through the inbound bridge and their
// UDP packets straight to the tunnel; everything else sees the masquerade.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/adapter/inbound/inbound.h"
#include "core/engine/constant/listener.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/listener/config/hysteria2.h"

namespace core::hysteria2 {
class Server;
class RealmServerClient;
}

namespace core::sing_hysteria2 {

class Listener final : public constant::MultiAddrListener {
  public:
    ~Listener() override;
    std::vector<net::AddrPtr> AddrList() const override;
    // Closes every service, then every socket.
    Error Close() override;
    std::string Config() const override;
    const listenerconfig::Hysteria2Server& Record() const { return config_; }

  private:
    friend Result<std::shared_ptr<Listener>> New(listenerconfig::Hysteria2Server config,
                                                 std::shared_ptr<constant::InboundListenConfig> lc,
                                                 constant::TunnelPtr tunnel,
                                                 std::vector<inbound::Addition> additions);
    std::atomic<bool> closed_{false};
    listenerconfig::Hysteria2Server config_;
    std::vector<net::AddrPtr> addrs_;
    std::vector<std::shared_ptr<hysteria2::Server>> services_;
    std::shared_ptr<hysteria2::RealmServerClient> realm_;
};

// Starts a service per address of `listen`; on failure nothing it opened is left open.
Result<std::shared_ptr<Listener>> New(listenerconfig::Hysteria2Server config,
                                      std::shared_ptr<constant::InboundListenConfig> lc, constant::TunnelPtr tunnel,
                                      std::vector<inbound::Addition> additions = {});

}  // namespace core::sing_hysteria2
