#pragma once

// The TUIC outbound: proxied TCP connections and UDP associations over QUIC through a pool of TUIC
// clients, whose QUIC connections the adapter dials through its own dialer (so `dialer-proxy`,
// interface and routing mark apply) with the congestion controller named in the options.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/tls_options.h"

namespace core::tuic {
class PoolClient;
}
namespace core::quic {
struct Config;
struct TlsConfig;
}  // namespace core::quic

namespace core::adapter::outbound {

struct TuicOption : BasicOption {
    std::string Name;
    std::string Server;
    int Port = 0;
    std::string Token;
    std::string UUID;
    std::string Password;
    std::string Ip;
    int HeartbeatInterval = 0;
    std::vector<std::string> ALPN;
    bool ReduceRtt = false;
    int RequestTimeout = 0;
    std::string UdpRelayMode;
    std::string CongestionController;
    bool DisableSni = false;
    int MaxUdpRelayPacketSize = 0;
    bool FastOpen = false;
    int MaxOpenStreams = 0;
    int CWND = 0;
    std::string BBRProfile;
    bool SkipCertVerify = false;
    std::string NameCertVerify;
    std::string Fingerprint;
    std::string Certificate;
    std::string PrivateKey;
    int ReceiveWindowConn = 0;
    int ReceiveWindow = 0;
    bool DisableMTUDiscovery = false;
    int MaxDatagramFrameSize = 0;
    std::string SNI;
    core::outbound::ECHOptions ECHOpts;
    bool UDPOverStream = false;
    int UDPOverStreamVersion = 0;
};
// clang-format off
ZV_RECORD(TuicOption,
          ZV_EMBED(BasicOption)
          ZV_FIELD(Name, "proxy:name")
          ZV_FIELD(Server, "proxy:server")
          ZV_FIELD(Port, "proxy:port")
          ZV_FIELD(Token, "proxy:token,omitempty")
          ZV_FIELD(UUID, "proxy:uuid,omitempty")
          ZV_FIELD(Password, "proxy:password,omitempty")
          ZV_FIELD(Ip, "proxy:ip,omitempty")
          ZV_FIELD(HeartbeatInterval, "proxy:heartbeat-interval,omitempty")
          ZV_FIELD(ALPN, "proxy:alpn,omitempty")
          ZV_FIELD(ReduceRtt, "proxy:reduce-rtt,omitempty")
          ZV_FIELD(RequestTimeout, "proxy:request-timeout,omitempty")
          ZV_FIELD(UdpRelayMode, "proxy:udp-relay-mode,omitempty")
          ZV_FIELD(CongestionController, "proxy:congestion-controller,omitempty")
          ZV_FIELD(DisableSni, "proxy:disable-sni,omitempty")
          ZV_FIELD(MaxUdpRelayPacketSize, "proxy:max-udp-relay-packet-size,omitempty")
          ZV_FIELD(FastOpen, "proxy:fast-open,omitempty")
          ZV_FIELD(MaxOpenStreams, "proxy:max-open-streams,omitempty")
          ZV_FIELD(CWND, "proxy:cwnd,omitempty")
          ZV_FIELD(BBRProfile, "proxy:bbr-profile,omitempty")
          ZV_FIELD(SkipCertVerify, "proxy:skip-cert-verify,omitempty")
          ZV_FIELD(NameCertVerify, "proxy:name-cert-verify,omitempty")
          ZV_FIELD(Fingerprint, "proxy:fingerprint,omitempty")
          ZV_FIELD(Certificate, "proxy:certificate,omitempty")
          ZV_FIELD(PrivateKey, "proxy:private-key,omitempty")
          ZV_FIELD(ReceiveWindowConn, "proxy:recv-window-conn,omitempty")
          ZV_FIELD(ReceiveWindow, "proxy:recv-window,omitempty")
          ZV_FIELD(DisableMTUDiscovery, "proxy:disable-mtu-discovery,omitempty")
          ZV_FIELD(MaxDatagramFrameSize, "proxy:max-datagram-frame-size,omitempty")
          ZV_FIELD(SNI, "proxy:sni,omitempty")
          ZV_FIELD(ECHOpts, "proxy:ech-opts,omitempty")
          ZV_FIELD(UDPOverStream, "proxy:udp-over-stream,omitempty")
          ZV_FIELD(UDPOverStreamVersion, "proxy:udp-over-stream-version,omitempty"))
// clang-format on

class Tuic final : public Base {
  public:
    Tuic(Base base, TuicOption option);
    ~Tuic() override;

    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    constant::ProxyInfo ProxyInfo() const override;
    // The options with their defaults written back.
    const TuicOption& Option() const { return option_; }
    const quic::Config& QuicConfig() const { return *quicConfig_; }
    const quic::TlsConfig& TlsConfig() const { return *tlsConfig_; }
    // The client's stream budget, and the relay packet size the client is given.
    int64_t StreamBudget() const { return budget_; }
    int ClientRelayPacketSize() const { return clientRelaySize_; }
    // The protocol version its clients speak: 4 with a token, else 5.
    int Version() const { return version_; }

  private:
    friend Result<std::shared_ptr<Tuic>> NewTuic(TuicOption option);

    TuicOption option_;
    std::unique_ptr<quic::Config> quicConfig_;
    std::unique_ptr<quic::TlsConfig> tlsConfig_;
    std::shared_ptr<tuic::PoolClient> client_;
    int64_t budget_ = 0;
    int clientRelaySize_ = 0;
    int version_ = 5;
};

// Speaks version 4 when a token is set, else version 5. Fails with the TLS completion's errors, for
// ECH (which QUIC here does not carry), for a client certificate, and with "tuic %s unknown udp over
// stream protocol version: %d".
Result<std::shared_ptr<Tuic>> NewTuic(TuicOption option);

}  // namespace core::adapter::outbound
