#pragma once

// The Shadowsocks server: the "none", AEAD and 2022 methods through the service of
// transport/shadowsocks/method (which decrypts, checks and keeps the UDP sessions), every other
// method through the single-cipher server. Streams whose target is a UDP-over-TCP name carry
// datagrams, which go to the tunnel one by one.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/listener/shadowsocks/shadowsocks.h"
#include "core/engine/transport/kcptun/kcptun.h"

namespace core::ssserver {

using runtime::Task;
using sslistener::Addition;
using sslistener::ShadowsocksServer;

// The inbound's UDP time-out of its sessions is the service's (300 s).
class Listener final : public sslistener::ServerBase {
  public:
    Task<void> HandleConn(net::ConnPtr conn, std::vector<Addition> additions);

  protected:
    Task<void> Serve(net::ConnPtr conn) override;

  private:
    friend Result<std::shared_ptr<constant::MultiAddrListener>> New(
        std::shared_ptr<constant::InboundListenConfig>, constant::TunnelPtr, std::vector<Addition>,
        ShadowsocksServer);
    class Bridge;
    static Task<void> RelayUDP(std::shared_ptr<Listener> self, std::shared_ptr<sslistener::UDPListener> u);
    static Task<void> ServeKcp(std::shared_ptr<Listener> self, kcptun::ServerPtr kcp, net::PacketConnPtr pc);
    static Task<void> HandleKcpStream(std::weak_ptr<Listener> weak, net::ConnPtr stream);

    ssmethod::ServicePtr service_;
    std::shared_ptr<Bridge> bridge_;
    std::function<net::ConnPtr(net::ConnPtr)> simpleObfs_;
};

Result<std::shared_ptr<constant::MultiAddrListener>> New(std::shared_ptr<constant::InboundListenConfig> lc,
                                                         constant::TunnelPtr tunnel,
                                                         std::vector<Addition> additions,
                                                         ShadowsocksServer config);

}  // namespace core::ssserver
