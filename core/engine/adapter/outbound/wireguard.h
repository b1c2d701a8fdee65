#pragma once

// The WireGuard (and AmneziaWG) outbound: our own device encrypts the tunnel's IP packets and sends
// them through the outbound's dialer, and a userspace stack at the tunnel's local addresses turns
// proxied connections into those packets. The device is configured and brought up on first use.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/common/runtime/async_mutex.h"

namespace core::wireguard {
class Device;
class UdpBind;
}  // namespace core::wireguard
namespace platform::netstack {
class Tunnel;
}

namespace core::adapter::outbound {

// The `ip-stack` mapping. The stacks are named "general" (the default behind "auto") and
// "compact" (TCP keep-alive on every connection: 15 s idle, every 15 s, 9 probes).
struct IPStackOption {
    std::string Mode;
    std::string CongestionController;
    void normalize();
    Error validate() const;
};
// clang-format off
ZV_RECORD(IPStackOption,
          ZV_FIELD(Mode, "proxy:mode,omitempty")
          ZV_FIELD(CongestionController, "proxy:congestion-controller,omitempty"))
// clang-format on

inline constexpr const char* kGeneralStack = "general";
inline constexpr const char* kCompactStack = "compact";

// A stack for the tunnel's local prefixes, not yet carrying traffic.
Result<std::shared_ptr<platform::netstack::Tunnel>> newIPStack(const std::string& mode, const std::string& congestion,
                                                               const std::vector<netip::Prefix>& prefixes, int mtu,
                                                               runtime::Loop* loop = nullptr);

// The core's dialer's network dial through a stack: an "IP:port" address only, "tcp*" or "udp*".
Task<Result<net::ConnPtr>> ipStackDial(std::shared_ptr<platform::netstack::Tunnel> stack, ContextPtr ctx,
                                       std::string network, std::string address);

// A TCP connection to the destination through a stack: by its name (or, with the outbound's own
// resolver, always by name) through the core's dialer, else to its IP.
Task<Result<net::ConnPtr>> ipStackDialMetadata(std::shared_ptr<platform::netstack::Tunnel> stack, ContextPtr ctx,
                                               std::vector<dialer::Option> opts, resolver::ResolverPtr own, bool ipv6,
                                               MetadataPtr metadata);
// Fills in the destination's IP from its name when it has none or own is set: "can't resolve ip: %w".
Task<Error> ipStackResolveUDP(ContextPtr ctx, MetadataPtr metadata, constant::DNSPrefer prefer,
                              resolver::ResolverPtr own);

struct WireGuardPeerOption {
    std::string Server;
    int Port = 0;
    std::string PublicKey;
    std::string PreSharedKey;
    std::vector<uint8_t> Reserved;
    std::vector<std::string> AllowedIPs;
    // The server and port as one address.
    std::string Addr() const;
};
// clang-format off
ZV_RECORD(WireGuardPeerOption,
          ZV_FIELD(Server, "proxy:server")
          ZV_FIELD(Port, "proxy:port")
          ZV_FIELD(PublicKey, "proxy:public-key,omitempty")
          ZV_FIELD(PreSharedKey, "proxy:pre-shared-key,omitempty")
          ZV_FIELD(Reserved, "proxy:reserved,omitempty")
          ZV_FIELD(AllowedIPs, "proxy:allowed-ips,omitempty"))
// clang-format on

struct AmneziaWGOption {
    int Version = 0;
    int JC = 0, JMin = 0, JMax = 0;
    int S1 = 0, S2 = 0, S3 = 0, S4 = 0;
    std::string H1, H2, H3, H4;
    std::string I1, I2, I3, I4, I5;
    std::string J1, J2, J3;
    int64_t Itime = 0;
    std::string HeaderProtectionKey;
    std::string ContentPaddingAddition, RekeyAfterTime, RekeyTimeout, RejectAfterTime, KeepaliveTimeout,
        MaxHandshakeAttempts;
    bool RandomTrailers = false, DisableCookies = false;
};
// clang-format off
ZV_RECORD(AmneziaWGOption,
          ZV_FIELD(Version, "proxy:version,omitempty")
          ZV_FIELD(JC, "proxy:jc,omitempty")
          ZV_FIELD(JMin, "proxy:jmin,omitempty")
          ZV_FIELD(JMax, "proxy:jmax,omitempty")
          ZV_FIELD(S1, "proxy:s1,omitempty")
          ZV_FIELD(S2, "proxy:s2,omitempty")
          ZV_FIELD(S3, "proxy:s3,omitempty")
          ZV_FIELD(S4, "proxy:s4,omitempty")
          ZV_FIELD(H1, "proxy:h1,omitempty")
          ZV_FIELD(H2, "proxy:h2,omitempty")
          ZV_FIELD(H3, "proxy:h3,omitempty")
          ZV_FIELD(H4, "proxy:h4,omitempty")
          ZV_FIELD(I1, "proxy:i1,omitempty")
          ZV_FIELD(I2, "proxy:i2,omitempty")
          ZV_FIELD(I3, "proxy:i3,omitempty")
          ZV_FIELD(I4, "proxy:i4,omitempty")
          ZV_FIELD(I5, "proxy:i5,omitempty")
          ZV_FIELD(J1, "proxy:j1,omitempty")
          ZV_FIELD(J2, "proxy:j2,omitempty")
          ZV_FIELD(J3, "proxy:j3,omitempty")
          ZV_FIELD(Itime, "proxy:itime,omitempty")
          ZV_FIELD(HeaderProtectionKey, "proxy:header-protection-key,omitempty")
          ZV_FIELD(ContentPaddingAddition, "proxy:content-padding-addition,omitempty")
          ZV_FIELD(RekeyAfterTime, "proxy:rekey-after-time,omitempty")
          ZV_FIELD(RekeyTimeout, "proxy:rekey-timeout,omitempty")
          ZV_FIELD(RejectAfterTime, "proxy:reject-after-time,omitempty")
          ZV_FIELD(KeepaliveTimeout, "proxy:keepalive-timeout,omitempty")
          ZV_FIELD(MaxHandshakeAttempts, "proxy:max-handshake-attempts,omitempty")
          ZV_FIELD(RandomTrailers, "proxy:random-trailers,omitempty")
          ZV_FIELD(DisableCookies, "proxy:disable-cookies,omitempty"))
// clang-format on

struct WireGuardOption : BasicOption, WireGuardPeerOption {
    std::string Name;
    std::string Ip;
    std::string Ipv6;
    std::string PrivateKey;
    int Workers = 0;
    int MTU = 0;
    bool UDP = false;
    int PersistentKeepalive = 0;
    std::optional<IPStackOption> IPStack;
    std::optional<AmneziaWGOption> AmneziaWG;
    std::vector<WireGuardPeerOption> Peers;
    bool RemoteDnsResolve = false;
    std::vector<std::string> Dns;
    int RefreshServerIPInterval = 0;
    // The local prefixes: IPv4 first, then IPv6.
    Result<std::vector<netip::Prefix>> Prefixes() const;
};
// clang-format off
ZV_RECORD(WireGuardOption,
          ZV_EMBED(BasicOption)
          ZV_EMBED(WireGuardPeerOption)
          ZV_FIELD(Name, "proxy:name")
          ZV_FIELD(Ip, "proxy:ip,omitempty")
          ZV_FIELD(Ipv6, "proxy:ipv6,omitempty")
          ZV_FIELD(PrivateKey, "proxy:private-key")
          ZV_FIELD(Workers, "proxy:workers,omitempty")
          ZV_FIELD(MTU, "proxy:mtu,omitempty")
          ZV_FIELD(UDP, "proxy:udp,omitempty")
          ZV_FIELD(PersistentKeepalive, "proxy:persistent-keepalive,omitempty")
          ZV_FIELD(IPStack, "proxy:ip-stack,omitempty")
          ZV_FIELD(AmneziaWG, "proxy:amnezia-wg-option,omitempty")
          ZV_FIELD(Peers, "proxy:peers,omitempty")
          ZV_FIELD(RemoteDnsResolve, "proxy:remote-dns-resolve,omitempty")
          ZV_FIELD(Dns, "proxy:dns,omitempty")
          ZV_FIELD(RefreshServerIPInterval, "proxy:refresh-server-ip-interval,omitempty"))
// clang-format on

class WireGuard final : public Base {
  public:
    WireGuard(Base base, WireGuardOption option);
    ~WireGuard() override;

    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;
    bool IsL3Protocol(const constant::Metadata&) const override { return true; }
    constant::ProxyInfo ProxyInfo() const override;
    Error Close() override;

    // The configuration text, full or update-only (for tests and the refresh).
    Task<Result<std::string>> genIpcConf(ContextPtr ctx, bool updateOnly);
    const std::vector<netip::Prefix>& LocalPrefixes() const { return localPrefixes_; }
    // The tunnel's MTU.
    int MTU() const;
    // The clock of the server-address refresh, in nanoseconds (the steady clock unless a test sets
    // its own before the first dial).
    void SetClock(std::function<int64_t()> now) { now_ = std::move(now); }

  private:
    friend Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption option);
    Task<Error> init(ContextPtr ctx);
    Task<Error> init0(ContextPtr ctx);
    Task<void> updateServerAddr(ContextPtr ctx);
    Task<Result<netip::AddrPort>> resolve(ContextPtr ctx, const std::string& address);

    std::shared_ptr<wireguard::UdpBind> bind_;
    std::shared_ptr<wireguard::Device> device_;
    std::shared_ptr<platform::netstack::Tunnel> tunDevice_;
    // The resolver whose name servers are reached through this outbound (remote-dns-resolve).
    resolver::ResolverPtr resolver_;
    std::atomic<bool> initOk_{false};
    runtime::AsyncMutex initMutex_;
    Error initErr_;
    WireGuardOption option_;
    std::string connectAddr_;
    std::vector<netip::Prefix> localPrefixes_;
    std::map<std::string, netip::AddrPort> serverAddrMap_;
    std::function<int64_t()> now_;
    std::atomic<int64_t> serverAddrTime_{0};  // now_'s nanoseconds
    std::atomic<bool> serverAddrBusy_{false};
};

// Fails with the construction errors of the configuration (missing local address, bad keys,
// reserved bytes of the wrong length, missing allowed IPs, a bad ip-stack).
Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption option);

}  // namespace core::adapter::outbound
