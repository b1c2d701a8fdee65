/*
 * Holds the settings as the proxy mapping gives them and the adapter that keeps both those
 * settings and the values worked out from them. The ZV_RECORD tables bind each field to its
 * mapping key, so a new option needs a field and a table entry. Zero or empty mostly means unset,
 * and NewHysteria2 replaces it with a default or leaves the lower layer's value. The client and
 * QUIC types are only declared here, so code that looks inside QuicConfig() must include the QUIC
 * header itself.
 */
#pragma once

// The Hysteria 2 outbound: proxied TCP streams and UDP sessions over one QUIC connection that the
// adapter dials through its own dialer (so `dialer-proxy`, interface and routing mark apply), with
// Salamander or Gecko and port hopping under QUIC when asked.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/tls_options.h"

namespace core::hysteria2 {
class Client;
struct HopConfig;
}  // namespace core::hysteria2
namespace core::quic {
// Incomplete types are enough for the unique_ptr members below only because the destructor is
// defined in the source file, where both types are complete.
struct Config;
struct TlsConfig;
}  // namespace core::quic

namespace core::adapter::outbound {

struct Hysteria2RealmOption {
    // The other realm settings are read only when this is true, so errors in them go unnoticed
    // while it is off.
    bool Enable = false;
    // Required once the realm is enabled, as are RealmID and at least one STUN server.
    std::string ServerURL;
    std::string Token;
    std::string RealmID;
    std::vector<std::string> STUNServers;
    std::string SNI;
    bool SkipCertVerify = false;
    std::string NameCertVerify;
    std::string Fingerprint;
    std::string Certificate;
    std::string PrivateKey;
    std::vector<std::string> ALPN;
};
// clang-format off
ZV_RECORD(Hysteria2RealmOption,
          ZV_FIELD(Enable, "proxy:enable,omitempty")
          ZV_FIELD(ServerURL, "proxy:server-url,omitempty")
          ZV_FIELD(Token, "proxy:token,omitempty")
          ZV_FIELD(RealmID, "proxy:realm-id,omitempty")
          ZV_FIELD(STUNServers, "proxy:stun-servers,omitempty")
          ZV_FIELD(SNI, "proxy:sni,omitempty")
          ZV_FIELD(SkipCertVerify, "proxy:skip-cert-verify,omitempty")
          ZV_FIELD(NameCertVerify, "proxy:name-cert-verify,omitempty")
          ZV_FIELD(Fingerprint, "proxy:fingerprint,omitempty")
          ZV_FIELD(Certificate, "proxy:certificate,omitempty")
          ZV_FIELD(PrivateKey, "proxy:private-key,omitempty")
          ZV_FIELD(ALPN, "proxy:alpn,omitempty"))
// clang-format on

struct Hysteria2Option : BasicOption {
    std::string Name;
    std::string Server;
    // Zero is allowed only when Ports yields at least one port, whose first entry then becomes the
    // dialled one. A nonzero value stays the first address even with a port list.
    int Port = 0;
    // Single ports and ranges split by commas or slashes, such as "443,8443/9000-9001" for four
    // ports. A reversed range such as "5000-4998" is accepted.
    std::string Ports;
    // Whole seconds, either one number or a range such as "10-20"; it has an effect only together
    // with Ports.
    std::string HopInterval;
    // Rates are kept as text and converted to bytes per second at construction.
    std::string Up;
    std::string Down;
    std::string Password;
    // Empty, "salamander" or "gecko", in lower case. A nonempty type also needs ObfsPassword.
    std::string Obfs;
    std::string ObfsPassword;
    // The two size limits are passed to Gecko alone, which refuses a range it cannot use.
    int ObfsMinPacketSize = 0;
    int ObfsMaxPacketSize = 0;
    // When empty, Server is used as the TLS name.
    std::string SNI;
    core::outbound::ECHOptions ECHOpts;
    bool SkipCertVerify = false;
    std::string NameCertVerify;
    std::string Fingerprint;
    std::string Certificate;
    std::string PrivateKey;
    // When empty, "h3" is offered.
    std::vector<std::string> ALPN;
    int CWND = 0;
    std::string BBRProfile;
    // Zero selects 1197.
    int UdpMTU = 0;
    // Seconds; zero or a negative number keeps the QUIC config's own timeout.
    int HandshakeTimeout = 0;
    Hysteria2RealmOption RealmOpts;
    uint64_t InitialStreamReceiveWindow = 0;
    uint64_t MaxStreamReceiveWindow = 0;
    uint64_t InitialConnectionReceiveWindow = 0;
    uint64_t MaxConnectionReceiveWindow = 0;
};
// clang-format off
ZV_RECORD(Hysteria2Option,
          ZV_EMBED(BasicOption)
          ZV_FIELD(Name, "proxy:name")
          ZV_FIELD(Server, "proxy:server")
          ZV_FIELD(Port, "proxy:port,omitempty")
          ZV_FIELD(Ports, "proxy:ports,omitempty")
          ZV_FIELD(HopInterval, "proxy:hop-interval,omitempty")
          ZV_FIELD(Up, "proxy:up,omitempty")
          ZV_FIELD(Down, "proxy:down,omitempty")
          ZV_FIELD(Password, "proxy:password,omitempty")
          ZV_FIELD(Obfs, "proxy:obfs,omitempty")
          ZV_FIELD(ObfsPassword, "proxy:obfs-password,omitempty")
          ZV_FIELD(ObfsMinPacketSize, "proxy:obfs-min-packet-size,omitempty")
          ZV_FIELD(ObfsMaxPacketSize, "proxy:obfs-max-packet-size,omitempty")
          ZV_FIELD(SNI, "proxy:sni,omitempty")
          ZV_FIELD(ECHOpts, "proxy:ech-opts,omitempty")
          ZV_FIELD(SkipCertVerify, "proxy:skip-cert-verify,omitempty")
          ZV_FIELD(NameCertVerify, "proxy:name-cert-verify,omitempty")
          ZV_FIELD(Fingerprint, "proxy:fingerprint,omitempty")
          ZV_FIELD(Certificate, "proxy:certificate,omitempty")
          ZV_FIELD(PrivateKey, "proxy:private-key,omitempty")
          ZV_FIELD(ALPN, "proxy:alpn,omitempty")
          ZV_FIELD(CWND, "proxy:cwnd,omitempty")
          ZV_FIELD(BBRProfile, "proxy:bbr-profile,omitempty")
          ZV_FIELD(UdpMTU, "proxy:udp-mtu,omitempty")
          ZV_FIELD(HandshakeTimeout, "proxy:handshake-timeout,omitempty")
          ZV_FIELD(RealmOpts, "proxy:realm-opts,omitempty")
          ZV_FIELD(InitialStreamReceiveWindow, "proxy:initial-stream-receive-window,omitempty")
          ZV_FIELD(MaxStreamReceiveWindow, "proxy:max-stream-receive-window,omitempty")
          ZV_FIELD(InitialConnectionReceiveWindow, "proxy:initial-connection-receive-window,omitempty")
          ZV_FIELD(MaxConnectionReceiveWindow, "proxy:max-connection-receive-window,omitempty"))
// clang-format on

class Hysteria2 final : public Base {
  public:
    // Builds only the base, the options and the dialer. The client and configs stay null until
    // NewHysteria2 fills them, so create instances through that function.
    Hysteria2(Base base, Hysteria2Option option);
    ~Hysteria2() override;

    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    constant::ProxyInfo ProxyInfo() const override;

    // What construction worked out, for tests.
    const Hysteria2Option& Option() const { return option_; }
    // The expanded list, one entry for each port, empty when the outbound does not hop.
    const std::vector<uint16_t>& ServerPorts() const { return ports_; }
    // Both bounds are zero without a port list; otherwise at least five seconds, with the minimum
    // never above the maximum.
    std::chrono::nanoseconds HopIntervalMin() const { return hopMin_; }
    std::chrono::nanoseconds HopIntervalMax() const { return hopMax_; }
    uint64_t SendBps() const { return sendBps_; }
    uint64_t ReceiveBps() const { return receiveBps_; }
    int UdpMTU() const { return udpMTU_; }
    // Dereferences a pointer that NewHysteria2 sets, so it needs an outbound that came from there.
    const quic::Config& QuicConfig() const { return *quicConfig_; }

  private:
    // The factory writes the derived values straight into the private members after creating the
    // object.
    friend Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option option);

    Hysteria2Option option_;
    // Every dial reads both configs through these pointers, so they must stay in place while the
    // client can still reconnect.
    std::unique_ptr<quic::Config> quicConfig_;
    std::unique_ptr<quic::TlsConfig> tlsConfig_;
    // Declared after the configs and therefore destroyed before them.
    std::shared_ptr<hysteria2::Client> client_;
    std::vector<uint16_t> ports_;
    std::chrono::nanoseconds hopMin_{0}, hopMax_{0};
    // Bytes per second, with 0 for a rate that was empty or unreadable.
    uint64_t sendBps_ = 0, receiveBps_ = 0;
    int udpMTU_ = 0;
};

// Fails with "missing obfs password", "unknown obfs type: %s", "gecko: invalid packet size range",
// "invalid port", the range errors of `ports` and `hop-interval`, the TLS completion's errors, and
// clearly for what this build does not carry (ECH and client certificates over QUIC); with
// `realm-opts` the realm settings' errors.
Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option option);

}  // namespace core::adapter::outbound
