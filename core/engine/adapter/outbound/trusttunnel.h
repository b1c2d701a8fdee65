#pragma once

// The TrustTunnel outbound: every proxied TCP stream and UDP association is one CONNECT request to
// the server over HTTP/2 on TLS (or HTTP/3 on QUIC with `quic`), spread by a pool over up to
// `max-connections` connections.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/tls_options.h"

namespace core::trusttunnel {
class PoolClient;
}

namespace core::adapter::outbound {

struct TrustTunnelOption : BasicOption {
    std::string Name;
    std::string Server;
    int Port = 0;
    std::string UserName;
    std::string Password;
    std::optional<std::vector<std::string>> ALPN;
    std::string SNI;
    core::outbound::ECHOptions ECHOpts;
    std::string ClientFingerprint;
    bool SkipCertVerify = false;
    std::string NameCertVerify;
    std::string Fingerprint;
    std::string Certificate;
    std::string PrivateKey;
    bool UDP = false;
    bool HealthCheck = false;
    bool Quic = false;
    std::string CongestionController;
    int CWND = 0;
    std::string BBRProfile;
    int MaxConnections = 0;
    int MinStreams = 0;
    int MaxStreams = 0;
};
// clang-format off
ZV_RECORD(TrustTunnelOption,
          ZV_EMBED(BasicOption)
          ZV_FIELD(Name, "proxy:name")
          ZV_FIELD(Server, "proxy:server")
          ZV_FIELD(Port, "proxy:port")
          ZV_FIELD(UserName, "proxy:username,omitempty")
          ZV_FIELD(Password, "proxy:password,omitempty")
          ZV_FIELD(ALPN, "proxy:alpn,omitempty")
          ZV_FIELD(SNI, "proxy:sni,omitempty")
          ZV_FIELD(ECHOpts, "proxy:ech-opts,omitempty")
          ZV_FIELD(ClientFingerprint, "proxy:client-fingerprint,omitempty")
          ZV_FIELD(SkipCertVerify, "proxy:skip-cert-verify,omitempty")
          ZV_FIELD(NameCertVerify, "proxy:name-cert-verify,omitempty")
          ZV_FIELD(Fingerprint, "proxy:fingerprint,omitempty")
          ZV_FIELD(Certificate, "proxy:certificate,omitempty")
          ZV_FIELD(PrivateKey, "proxy:private-key,omitempty")
          ZV_FIELD(UDP, "proxy:udp,omitempty")
          ZV_FIELD(HealthCheck, "proxy:health-check,omitempty")
          ZV_FIELD(Quic, "proxy:quic,omitempty")
          ZV_FIELD(CongestionController, "proxy:congestion-controller,omitempty")
          ZV_FIELD(CWND, "proxy:cwnd,omitempty")
          ZV_FIELD(BBRProfile, "proxy:bbr-profile,omitempty")
          ZV_FIELD(MaxConnections, "proxy:max-connections,omitempty")
          ZV_FIELD(MinStreams, "proxy:min-streams,omitempty")
          ZV_FIELD(MaxStreams, "proxy:max-streams,omitempty"))
// clang-format on

class TrustTunnel final : public Base {
  public:
    TrustTunnel(Base base, TrustTunnelOption option);
    ~TrustTunnel() override;

    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    bool SupportUOT() const override { return true; }
    constant::ProxyInfo ProxyInfo() const override;
    // Closes every client of the pool.
    Error Close() override;
    const TrustTunnelOption& Option() const { return option_; }
    const std::shared_ptr<trusttunnel::PoolClient>& Client() const { return client_; }

  private:
    TrustTunnelOption option_;
    std::shared_ptr<trusttunnel::PoolClient> client_;
    friend Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(TrustTunnelOption option);
};

// Fails with the ECH block's errors, "require alpn h2" or "require alpn h3".
Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(TrustTunnelOption option);

}  // namespace core::adapter::outbound
