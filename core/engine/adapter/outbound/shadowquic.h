#pragma once

// The ShadowQuic outbound: proxied TCP connections and UDP associations over one QUIC connection
// that the adapter dials through its own dialer (so `dialer-proxy`, interface and routing mark
// apply), authenticated by user name and password through JLS in the QUIC handshake.

#include <memory>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"

namespace core::shadowquic {
class Client;
}
namespace core::quic {
struct Config;
struct TlsConfig;
}  // namespace core::quic

namespace core::adapter::outbound {

struct ShadowQuicOption : BasicOption {
    std::string Name;
    std::string Server;
    int Port = 0;
    std::string Username;
    std::string Password;
    std::string SNI;
    std::vector<std::string> ALPN;
    std::vector<std::string> QUICVersions;
    bool UDPOverStream = false;
    bool ZeroRTT = false;
    int KeepAliveInterval = 0;
    std::string CongestionController;
    std::string Up;
    std::string Down;
    int CWND = 0;
    std::string BBRProfile;
    int ReceiveWindowConn = 0;
    int ReceiveWindow = 0;
    bool DisableMTUDiscovery = false;
    int MaxDatagramFrameSize = 0;
    int MaxOpenStreams = 0;
};
// clang-format off
ZV_RECORD(ShadowQuicOption,
          ZV_EMBED(BasicOption)
          ZV_FIELD(Name, "proxy:name")
          ZV_FIELD(Server, "proxy:server")
          ZV_FIELD(Port, "proxy:port")
          ZV_FIELD(Username, "proxy:username,omitempty")
          ZV_FIELD(Password, "proxy:password,omitempty")
          ZV_FIELD(SNI, "proxy:sni,omitempty")
          ZV_FIELD(ALPN, "proxy:alpn,omitempty")
          ZV_FIELD(QUICVersions, "proxy:quic-versions,omitempty")
          ZV_FIELD(UDPOverStream, "proxy:udp-over-stream,omitempty")
          ZV_FIELD(ZeroRTT, "proxy:zero-rtt,omitempty")
          ZV_FIELD(KeepAliveInterval, "proxy:keep-alive-interval,omitempty")
          ZV_FIELD(CongestionController, "proxy:congestion-controller,omitempty")
          ZV_FIELD(Up, "proxy:up,omitempty")
          ZV_FIELD(Down, "proxy:down,omitempty")
          ZV_FIELD(CWND, "proxy:cwnd,omitempty")
          ZV_FIELD(BBRProfile, "proxy:bbr-profile,omitempty")
          ZV_FIELD(ReceiveWindowConn, "proxy:recv-window-conn,omitempty")
          ZV_FIELD(ReceiveWindow, "proxy:recv-window,omitempty")
          ZV_FIELD(DisableMTUDiscovery, "proxy:disable-mtu-discovery,omitempty")
          ZV_FIELD(MaxDatagramFrameSize, "proxy:max-datagram-frame-size,omitempty")
          ZV_FIELD(MaxOpenStreams, "proxy:max-open-streams,omitempty"))
// clang-format on

class ShadowQuic final : public Base {
  public:
    ShadowQuic(Base base, ShadowQuicOption option);
    ~ShadowQuic() override;

    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    constant::ProxyInfo ProxyInfo() const override;
    // Marks the client closed; later requests fail with the closed-connection error.
    Error Close() override;
    // The options with their defaults written back.
    const ShadowQuicOption& Option() const { return option_; }
    const quic::Config& QuicConfig() const { return *quicConfig_; }

  private:
    friend Result<std::shared_ptr<ShadowQuic>> NewShadowQuic(ShadowQuicOption option);

    ShadowQuicOption option_;
    std::unique_ptr<quic::Config> quicConfig_;
    std::unique_ptr<quic::TlsConfig> tlsConfig_;
    std::shared_ptr<shadowquic::Client> client_;
};

// Fails with "unsupported QUIC version %q (supported: v1, v2)", and clearly for a list without
// version 1 (the QUIC library here speaks version 1 only).
Result<std::shared_ptr<ShadowQuic>> NewShadowQuic(ShadowQuicOption option);

}  // namespace core::adapter::outbound
