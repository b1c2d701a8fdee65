#pragma once

// The Trojan outbound: a connection to the server secured by the stream security wrapper, an
// optional Shadowsocks layer inside it, then the Trojan header; UDP goes as framed datagrams over
// such a stream, optionally inside a WebSocket or a gRPC stream.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/tls_options.h"
#include "core/engine/transport/trojan/trojan.h"
#include "core/engine/transport/vmess/tls.h"
#include "core/engine/transport/vmess/websocket.h"

namespace core::shadowsocks {
class Cipher;
}
namespace core::stdtls {
struct Config;
}
namespace core::gun {
class Client;
}

namespace core::adapter::outbound {

// "transport not available yet": a `network` whose transport this build lacks.
extern const Error ErrTransportUnavailable;

struct GrpcOptions {
    std::string GrpcServiceName;
    std::string GrpcUserAgent;
    int PingInterval = 0;  // seconds
    int MaxConnections = 0;
    int MinStreams = 0;
    int MaxStreams = 0;
};
// clang-format off
ZV_RECORD(GrpcOptions,
          ZV_FIELD(GrpcServiceName, "proxy:grpc-service-name,omitempty")
          ZV_FIELD(GrpcUserAgent, "proxy:grpc-user-agent,omitempty")
          ZV_FIELD(PingInterval, "proxy:ping-interval,omitempty")
          ZV_FIELD(MaxConnections, "proxy:max-connections,omitempty")
          ZV_FIELD(MinStreams, "proxy:min-streams,omitempty")
          ZV_FIELD(MaxStreams, "proxy:max-streams,omitempty"))
// clang-format on

struct WSOptions {
    std::string Path;
    std::map<std::string, std::string> Headers;
    int MaxEarlyData = 0;
    std::string EarlyDataHeaderName;
    bool V2rayHttpUpgrade = false;
    bool V2rayHttpUpgradeFastOpen = false;
};
// clang-format off
ZV_RECORD(WSOptions,
          ZV_FIELD(Path, "proxy:path,omitempty")
          ZV_FIELD(Headers, "proxy:headers,omitempty")
          ZV_FIELD(MaxEarlyData, "proxy:max-early-data,omitempty")
          ZV_FIELD(EarlyDataHeaderName, "proxy:early-data-header-name,omitempty")
          ZV_FIELD(V2rayHttpUpgrade, "proxy:v2ray-http-upgrade,omitempty")
          ZV_FIELD(V2rayHttpUpgradeFastOpen, "proxy:v2ray-http-upgrade-fast-open,omitempty"))
// clang-format on

// The WebSocket of `ws-opts` to host:port over conn. It runs inside the camouflage TLS of a
// ShadowTLS, Restls or JLS setting (ALPN http/1.1, no ECH or REALITY); otherwise, with `tls`, over
// its own TLS (wsTLS). conn is the caller's to close on failure.
struct WSExtras {
    // Without TLS and without a Host header: a random host name and a browser's User-Agent.
    bool RandomHost = false;
    // The camouflage TLS's server name in place of tlsConfig's, when not empty.
    std::string CamouflageServerName;
};
Task<Result<net::ConnPtr>> StreamWSOptsConn(ContextPtr ctx, net::ConnPtr conn, const WSOptions& opts,
                                            std::string host, int port, std::string clientFingerprint,
                                            bool tls, const vmess::TLSConfig& tlsConfig,
                                            std::shared_ptr<const stdtls::Config> wsTLS, WSExtras extras);

struct TrojanSSOption {
    bool Enabled = false;
    std::string Method;
    std::string Password;
};
// clang-format off
ZV_RECORD(TrojanSSOption,
          ZV_FIELD(Enabled, "proxy:enabled,omitempty")
          ZV_FIELD(Method, "proxy:method,omitempty")
          ZV_FIELD(Password, "proxy:password,omitempty"))
// clang-format on

struct TrojanOption : BasicOption {
    std::string Name;
    std::string Server;
    int Port = 0;
    std::string Password;
    std::optional<std::vector<std::string>> ALPN;
    std::string SNI;
    bool SkipCertVerify = false;
    std::string NameCertVerify;
    std::string Fingerprint;
    std::string Certificate;
    std::string PrivateKey;
    bool UDP = false;
    std::string Network;
    core::outbound::ECHOptions ECHOpts;
    core::outbound::RealityOptions RealityOpts;
    GrpcOptions GrpcOpts;
    WSOptions WSOpts;
    core::outbound::RestlsOptions RestlsOpts;
    core::outbound::ShadowTLSOptions ShadowTLSOpts;
    core::outbound::JLSOptions JLSOpts;
    TrojanSSOption SSOpts;
    std::string ClientFingerprint;
};
// clang-format off
ZV_RECORD(TrojanOption,
          ZV_EMBED(BasicOption)
          ZV_FIELD(Name, "proxy:name")
          ZV_FIELD(Server, "proxy:server")
          ZV_FIELD(Port, "proxy:port")
          ZV_FIELD(Password, "proxy:password")
          ZV_FIELD(ALPN, "proxy:alpn,omitempty")
          ZV_FIELD(SNI, "proxy:sni,omitempty")
          ZV_FIELD(SkipCertVerify, "proxy:skip-cert-verify,omitempty")
          ZV_FIELD(NameCertVerify, "proxy:name-cert-verify,omitempty")
          ZV_FIELD(Fingerprint, "proxy:fingerprint,omitempty")
          ZV_FIELD(Certificate, "proxy:certificate,omitempty")
          ZV_FIELD(PrivateKey, "proxy:private-key,omitempty")
          ZV_FIELD(UDP, "proxy:udp,omitempty")
          ZV_FIELD(Network, "proxy:network,omitempty")
          ZV_FIELD(ECHOpts, "proxy:ech-opts,omitempty")
          ZV_FIELD(RealityOpts, "proxy:reality-opts,omitempty")
          ZV_FIELD(GrpcOpts, "proxy:grpc-opts,omitempty")
          ZV_FIELD(WSOpts, "proxy:ws-opts,omitempty")
          ZV_FIELD(RestlsOpts, "proxy:restls-opts,omitempty")
          ZV_FIELD(ShadowTLSOpts, "proxy:shadow-tls-opts,omitempty")
          ZV_FIELD(JLSOpts, "proxy:jls-opts,omitempty")
          ZV_FIELD(SSOpts, "proxy:ss-opts,omitempty")
          ZV_FIELD(ClientFingerprint, "proxy:client-fingerprint,omitempty"))
// clang-format on

class Trojan final : public Base {
  public:
    Trojan(Base base, TrojanOption option, trojan::KeyBytes key, vmess::TLSConfig tlsConfig,
           std::shared_ptr<const shadowsocks::Cipher> ssCipher,
           std::shared_ptr<const stdtls::Config> wsTLSConfig);
    ~Trojan() override;

    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    // Security, the Shadowsocks layer and the Trojan header over a connection to the server; conn is
    // the caller's to close on failure.
    Task<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr conn, MetadataPtr metadata);
    bool SupportUOT() const override { return true; }
    constant::ProxyInfo ProxyInfo() const override;
    // Closes the gRPC client when there is one.
    Error Close() override;
    const TrojanOption& Option() const { return option_; }
    // What the stream security wrapper is given.
    const vmess::TLSConfig& TLSSettings() const { return tlsConfig_; }

  private:
    Task<Result<net::ConnPtr>> dialAndLayer(ContextPtr ctx, MetadataPtr metadata);

    TrojanOption option_;
    trojan::KeyBytes hexPassword_;
    vmess::TLSConfig tlsConfig_;
    std::shared_ptr<const shadowsocks::Cipher> ssCipher_;
    std::shared_ptr<const stdtls::Config> wsTLSConfig_;  // the WebSocket's own TLS; null unless "ws"
    std::shared_ptr<gun::Client> gunClient_;             // null unless "grpc"; set once by NewTrojan
    friend Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option);
};

// Fails with the block parsers' messages, "security modes are mutually exclusive: ...", "empty
// password" or the cipher lookup's error.
Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option);

}  // namespace core::adapter::outbound
