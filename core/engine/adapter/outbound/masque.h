#pragma once

// The MASQUE outbound. The server knows the client by its enrolled ECDSA key (a throw-away
// certificate around it) and is trusted by its one pinned ECDSA key. With `network` "h2" a
// CONNECT-IP tunnel over HTTP/2 carries the IP packets of a userspace stack at the tunnel's local
// addresses, started by the first connection and again by the next one after it ended; the
// TCP-only mode ("h3-l4proxy") carries each TCP connection as an HTTP/3 CONNECT stream on one QUIC
// connection. Any other `network` (none by default) runs the tunnel over HTTP/3 on a QUIC
// connection of its own, with HTTP datagrams (our own small HTTP/3 layer in `transport/masque`).
// Defaults the project chose: `uri` "https://masque.invalid/.well-known/masque/ip/*/*/", `sni`
// "masque.invalid", or "masque-proxy.invalid" in the TCP-only mode.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/wireguard.h"
#include "core/engine/common/runtime/signal.h"

namespace core::masque {
class L4Client;
class IpConn;
}  // namespace core::masque
namespace core::http2 {
class ClientConn;
}
namespace core::quic {
class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;
}  // namespace core::quic
namespace platform::netstack {
class Tunnel;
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
    std::optional<IPStackOption> IPStack;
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
          ZV_FIELD(IPStack, "proxy:ip-stack,omitempty")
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
    Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;
    bool IsL3Protocol(const constant::Metadata&) const override { return true; }
    constant::ProxyInfo ProxyInfo() const override;
    // Ends the adapter's life: later dials fail.
    Error Close() override;
    // The tunnel stack's MTU; 0 in the TCP-only mode.
    int MTU() const;
    const MasqueOption& Option() const { return option_; }
    const std::shared_ptr<masque::L4Client>& L4() const { return l4Client_; }
    // Whether a tunnel is up (the CONNECT-IP modes).
    bool Running() const { return running_.load(); }

  private:
    friend Result<std::shared_ptr<Masque>> NewMasque(MasqueOption option);
    struct TunnelRun;
    struct Current;  // the tunnel that runs now, for the stack's reader
    Task<Result<constant::ConnPtr>> dialContextL4(ContextPtr ctx, MetadataPtr metadata);
    // Starts the tunnel unless one runs: one start at a time, the others wait for it.
    Task<Error> run(ContextPtr ctx);
    Task<Error> startLocked(ContextPtr ctx);
    Task<Result<quic::ConnectionPtr>> dialQuic(ContextPtr ctx);
    static Task<void> deviceToTunnel(std::shared_ptr<platform::netstack::Tunnel> device,
                                     std::shared_ptr<Current> current);
    static Task<void> tunnelToDevice(std::shared_ptr<TunnelRun> t);

    MasqueOption option_;
    constant::DNSPrefer prefer_ = constant::DNSPrefer::Dual;
    std::shared_ptr<const quic::TlsConfig> tlsConfig_;
    std::shared_ptr<const quic::Config> quicConfig_;
    runtime::ContextPtr runCtx_;
    runtime::CancelFunc runCancel_;
    std::shared_ptr<masque::L4Client> l4Client_;
    std::shared_ptr<platform::netstack::Tunnel> tunDevice_;
    runtime::Loop* loop_ = nullptr;  // the stack's
    resolver::ResolverPtr resolver_;
    bool ipv6_ = false;  // the tunnel has an IPv6 address
    std::function<Task<Result<std::shared_ptr<http2::ClientConn>>>(ContextPtr)> h2Transport_;
    std::mutex mu_;                            // guards starting_
    std::optional<runtime::Signal> starting_;  // set while one task starts the tunnel
    std::atomic<bool> running_{false};
    std::shared_ptr<Current> current_;
};

// Fails with "masque handshake timeout must be non-negative", the key errors, "failed to prepare TLS
// config: %v\n", "missing local address" or the address parse errors, or a bad `ip-stack`.
Result<std::shared_ptr<Masque>> NewMasque(MasqueOption option);

}  // namespace core::adapter::outbound
