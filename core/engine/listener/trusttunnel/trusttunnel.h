#pragma once

// The TrustTunnel inbound server: for each listen address a TCP listener (HTTP/1.1 and HTTP/2 over
// TLS), a UDP socket (HTTP/3) or both, each served by one TrustTunnel service whose authorised
// streams and associations go to the tunnel.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/constant/listener.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/listener/sing/sing.h"

namespace core::trusttunnel {
class Service;
}

namespace core::trusttunnellistener {

using sing::Addition;

struct TrustTunnelServer {
    bool Enable = false;
    std::string Listen;                        // host:port texts joined by ","
    std::map<std::string, std::string> Users;  // name to password
    std::string Certificate;
    std::string PrivateKey;
    std::string ClientAuthType;
    std::string ClientAuthCert;
    std::string EchKey;
    std::vector<std::string> Network;  // empty: TCP only
    std::string CongestionController;
    int CWND = 0;
    std::string BBRProfile;
    // The settings as JSON; passwords and the key only as digests.
    std::string String() const;
};

class Listener final : public constant::MultiAddrListener {
  public:
    ~Listener() override;
    std::vector<net::AddrPtr> AddrList() const override;
    Error Close() override;
    std::string Config() const override { return config_.String(); }

  private:
    friend Result<std::shared_ptr<Listener>> New(TrustTunnelServer,
                                                 std::shared_ptr<constant::InboundListenConfig>,
                                                 constant::TunnelPtr, std::vector<Addition>);
    bool closed_ = false;
    TrustTunnelServer config_;
    std::vector<net::ListenerPtr> listeners_;
    std::vector<net::PacketConnPtr> udpListeners_;
    std::vector<net::AddrPtr> udpAddrs_;  // kept: a socket the QUIC server owns may be gone
    std::vector<std::shared_ptr<trusttunnel::Service>> services_;
};

// Fails with the certificate's errors, "ech-key: not available yet", the client CA's errors,
// "disallow using TrustTunnel without certificates config" or a socket's error; on failure nothing it
// opened is left open.
Result<std::shared_ptr<Listener>> New(TrustTunnelServer config,
                                      std::shared_ptr<constant::InboundListenConfig> lc,
                                      constant::TunnelPtr tunnel, std::vector<Addition> additions = {});

}  // namespace core::trusttunnellistener
