#pragma once

// The Hysteria (version 1) outbound: proxied TCP streams and UDP sessions over one QUIC connection
// that the adapter dials through its own dialer, under the packet layer the options ask for (XPlus,
// wechat-video, port hopping), sending paced at the rate the server grants.

#include <memory>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/tls_options.h"

namespace core::hysteria {
class Client;
}
namespace core::quic {
struct Config;
struct TlsConfig;
}  // namespace core::quic

namespace core::adapter::outbound {

struct HysteriaOption : BasicOption {
    std::string Name;
    std::string Server;
    int Port = 0;
    std::string Ports;
    std::string Protocol;
    std::string ObfsProtocol;
    std::string Up;
    int UpSpeed = 0;
    std::string Down;
    int DownSpeed = 0;
    std::string Auth;
    std::string AuthString;
    std::string Obfs;
    std::string SNI;
    core::outbound::ECHOptions ECHOpts;
    bool SkipCertVerify = false;
    std::string NameCertVerify;
    std::string Fingerprint;
    std::string Certificate;
    std::string PrivateKey;
    std::vector<std::string> ALPN;
    int ReceiveWindowConn = 0;
    int ReceiveWindow = 0;
    bool DisableMTUDiscovery = false;
    bool FastOpen = false;
    int HopInterval = 0;

    // The send and receive rates in bytes per second of `up` and `down`; "invaild upload speed: %s"
    // or "invaild download speed: %s" for one that gives 0.
    Result<std::pair<uint64_t, uint64_t>> Speed() const;
};
// clang-format off
ZV_RECORD(HysteriaOption,
          ZV_EMBED(BasicOption)
          ZV_FIELD(Name, "proxy:name")
          ZV_FIELD(Server, "proxy:server")
          ZV_FIELD(Port, "proxy:port,omitempty")
          ZV_FIELD(Ports, "proxy:ports,omitempty")
          ZV_FIELD(Protocol, "proxy:protocol,omitempty")
          ZV_FIELD(ObfsProtocol, "proxy:obfs-protocol,omitempty")
          ZV_FIELD(Up, "proxy:up")
          ZV_FIELD(UpSpeed, "proxy:up-speed,omitempty")
          ZV_FIELD(Down, "proxy:down")
          ZV_FIELD(DownSpeed, "proxy:down-speed,omitempty")
          ZV_FIELD(Auth, "proxy:auth,omitempty")
          ZV_FIELD(AuthString, "proxy:auth-str,omitempty")
          ZV_FIELD(Obfs, "proxy:obfs,omitempty")
          ZV_FIELD(SNI, "proxy:sni,omitempty")
          ZV_FIELD(ECHOpts, "proxy:ech-opts,omitempty")
          ZV_FIELD(SkipCertVerify, "proxy:skip-cert-verify,omitempty")
          ZV_FIELD(NameCertVerify, "proxy:name-cert-verify,omitempty")
          ZV_FIELD(Fingerprint, "proxy:fingerprint,omitempty")
          ZV_FIELD(Certificate, "proxy:certificate,omitempty")
          ZV_FIELD(PrivateKey, "proxy:private-key,omitempty")
          ZV_FIELD(ALPN, "proxy:alpn,omitempty")
          ZV_FIELD(ReceiveWindowConn, "proxy:recv-window-conn,omitempty")
          ZV_FIELD(ReceiveWindow, "proxy:recv-window,omitempty")
          ZV_FIELD(DisableMTUDiscovery, "proxy:disable-mtu-discovery,omitempty")
          ZV_FIELD(FastOpen, "proxy:fast-open,omitempty")
          ZV_FIELD(HopInterval, "proxy:hop-interval,omitempty"))
// clang-format on

class Hysteria final : public Base {
  public:
    Hysteria(Base base, HysteriaOption option);
    ~Hysteria() override;

    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    constant::ProxyInfo ProxyInfo() const override;
    Error Close() override;

    // What construction worked out, for tests.
    const std::string& Protocol() const { return protocol_; }
    uint64_t SendBps() const { return sendBps_; }
    uint64_t ReceiveBps() const { return receiveBps_; }
    const std::string& AuthBytes() const { return auth_; }
    std::chrono::seconds HopInterval() const { return hopInterval_; }
    const quic::Config& QuicConfig() const { return *quicConfig_; }
    const quic::TlsConfig& TlsConfig() const { return *tlsConfig_; }

  private:
    friend Result<std::shared_ptr<Hysteria>> NewHysteria(HysteriaOption option);

    HysteriaOption option_;
    std::string protocol_;
    std::string auth_;
    uint64_t sendBps_ = 0, receiveBps_ = 0;
    std::chrono::seconds hopInterval_{10};
    std::unique_ptr<quic::Config> quicConfig_;
    std::unique_ptr<quic::TlsConfig> tlsConfig_;
    std::shared_ptr<hysteria::Client> client_;
};

// Fails with the speed errors, a base64 error of `auth`, the TLS completion's and `ech-opts`'s
// errors, and clearly for what this build cannot carry (ECH and client certificates over QUIC).
Result<std::shared_ptr<Hysteria>> NewHysteria(HysteriaOption option);

}  // namespace core::adapter::outbound
