#pragma once

// The MASQUE outbound. Its TCP-only mode ("h3-l4proxy") carries each TCP connection as an HTTP/3
// CONNECT stream on one QUIC connection to the server, which knows the client by its enrolled ECDSA
// key (a throw-away certificate around it) and is trusted by its one pinned ECDSA key. The
// CONNECT-IP modes (HTTP/3, "h2") are refused as not available yet: they need the IP tunnel.
// Defaults the project chose: `uri` "https://masque.invalid/.well-known/masque/ip/*/*/", `sni`
// "masque.invalid", or "masque-proxy.invalid" in the TCP-only mode.

#include <memory>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"

namespace core::masque {
class L4Client;
}
namespace core::quic {
struct TlsConfig;
struct Config;
}  // namespace core::quic

namespace core::adapter::outbound {

struct MasqueOption : BasicOption {
    std::string Name;
    std::string Server;
    int Port = 0;
    std::string PrivateKey;
    std::string PublicKey;
    std::string Ip;
    std::string Ipv6;
    std::string URI;
    std::string SNI;
    int MTU = 0;
    bool UDP = false;
    int HandshakeTimeout = 0;  // seconds
    bool SkipCertVerify = false;
    std::string Network;
    std::string CongestionController;
    int CWND = 0;
    std::string BBRProfile;
    bool RemoteDnsResolve = false;
    std::vector<std::string> Dns;
};
// clang-format off
ZV_RECORD(MasqueOption,
          ZV_EMBED(BasicOption)
          ZV_FIELD(Name, "proxy:name")
          ZV_FIELD(Server, "proxy:server")
          ZV_FIELD(Port, "proxy:port")
          ZV_FIELD(PrivateKey, "proxy:private-key")
          ZV_FIELD(PublicKey, "proxy:public-key")
          ZV_FIELD(Ip, "proxy:ip,omitempty")
          ZV_FIELD(Ipv6, "proxy:ipv6,omitempty")
          ZV_FIELD(URI, "proxy:uri,omitempty")
          ZV_FIELD(SNI, "proxy:sni,omitempty")
          ZV_FIELD(MTU, "proxy:mtu,omitempty")
          ZV_FIELD(UDP, "proxy:udp,omitempty")
          ZV_FIELD(HandshakeTimeout, "proxy:handshake-timeout,omitempty")
          ZV_FIELD(SkipCertVerify, "proxy:skip-cert-verify,omitempty")
          ZV_FIELD(Network, "proxy:network,omitempty")
          ZV_FIELD(CongestionController, "proxy:congestion-controller,omitempty")
          ZV_FIELD(CWND, "proxy:cwnd,omitempty")
          ZV_FIELD(BBRProfile, "proxy:bbr-profile,omitempty")
          ZV_FIELD(RemoteDnsResolve, "proxy:remote-dns-resolve,omitempty")
          ZV_FIELD(Dns, "proxy:dns,omitempty"))
// clang-format on

class Masque final : public Base {
  public:
    Masque(Base base, MasqueOption option);
    ~Masque() override;

    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    // "masque L4 proxy mode is not supported for UDP".
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    bool IsL3Protocol(const constant::Metadata&) const override { return true; }
    constant::ProxyInfo ProxyInfo() const override;
    // Ends the adapter's life: later dials fail.
    Error Close() override;
    const MasqueOption& Option() const { return option_; }
    const std::shared_ptr<masque::L4Client>& L4() const { return l4Client_; }

  private:
    friend Result<std::shared_ptr<Masque>> NewMasque(MasqueOption option);
    MasqueOption option_;
    constant::DNSPrefer prefer_ = constant::DNSPrefer::Dual;
    std::shared_ptr<const quic::TlsConfig> tlsConfig_;
    std::shared_ptr<const quic::Config> quicConfig_;
    runtime::ContextPtr runCtx_;
    runtime::CancelFunc runCancel_;
    std::shared_ptr<masque::L4Client> l4Client_;
};

// Fails with "masque handshake timeout must be non-negative", the key errors, "failed to prepare TLS
// config: %v\n", "missing local address" or the address parse errors, and for the CONNECT-IP modes
// "masque: CONNECT-IP is not available yet".
Result<std::shared_ptr<Masque>> NewMasque(MasqueOption option);

}  // namespace core::adapter::outbound
