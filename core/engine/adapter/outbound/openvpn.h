#pragma once

// The OpenVPN outbound: the core's own OpenVPN client carries the tunnel's IP packets to the server
// (over UDP or TCP through the outbound's dialer), and a userspace stack at the pushed addresses
// turns proxied connections into those packets. The tunnel comes up on first use and again after
// it fails.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/adapter/outbound/wireguard.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/dns/client.h"
#include "core/engine/transport/openvpn/config.h"

namespace core::openvpn {
class Client;
}
namespace platform::netstack {
class Tunnel;
}

namespace core::adapter::outbound {

struct OpenVPNOption : BasicOption {
    std::string Name;
    std::string Server;
    int Port = 0;
    std::string Proto;
    std::string Dev;
    std::string Cipher;
    std::vector<std::string> DataCiphers;
    std::string DataCiphersFallback;
    std::string Auth;
    std::string CompLZO;
    std::string CA;
    std::string Cert;
    std::string Key;
    std::string TLSAuth;
    std::string KeyDirection;
    std::string TLSCrypt;
    std::string TLSCryptV2;
    std::string Username;
    std::string Password;
    std::map<std::string, std::string> PeerInfo;
    int64_t Ping = 0;
    int64_t PingRestart = 0;
    std::optional<int64_t> TranWindow;
    int64_t HandshakeTimeout = 0;
    int MTU = 0;
    bool UDP = false;
    std::optional<IPStackOption> IPStack;
    bool RemoteDnsResolve = false;
    std::vector<std::string> Dns;
};
// clang-format off
ZV_RECORD(OpenVPNOption,
          ZV_EMBED(BasicOption)
          ZV_FIELD(Name, "proxy:name")
          ZV_FIELD(Server, "proxy:server")
          ZV_FIELD(Port, "proxy:port")
          ZV_FIELD(Proto, "proxy:proto,omitempty")
          ZV_FIELD(Dev, "proxy:dev,omitempty")
          ZV_FIELD(Cipher, "proxy:cipher,omitempty")
          ZV_FIELD(DataCiphers, "proxy:data-ciphers,omitempty")
          ZV_FIELD(DataCiphersFallback, "proxy:data-ciphers-fallback,omitempty")
          ZV_FIELD(Auth, "proxy:auth,omitempty")
          ZV_FIELD(CompLZO, "proxy:comp-lzo,omitempty")
          ZV_FIELD(CA, "proxy:ca,omitempty")
          ZV_FIELD(Cert, "proxy:cert,omitempty")
          ZV_FIELD(Key, "proxy:key,omitempty")
          ZV_FIELD(TLSAuth, "proxy:tls-auth,omitempty")
          ZV_FIELD(KeyDirection, "proxy:key-direction,omitempty")
          ZV_FIELD(TLSCrypt, "proxy:tls-crypt,omitempty")
          ZV_FIELD(TLSCryptV2, "proxy:tls-crypt-v2,omitempty")
          ZV_FIELD(Username, "proxy:username,omitempty")
          ZV_FIELD(Password, "proxy:password,omitempty")
          ZV_FIELD(PeerInfo, "proxy:peer-info,omitempty")
          ZV_FIELD(Ping, "proxy:ping,omitempty")
          ZV_FIELD(PingRestart, "proxy:ping-restart,omitempty")
          ZV_FIELD(TranWindow, "proxy:tran-window,omitempty")
          ZV_FIELD(HandshakeTimeout, "proxy:handshake-timeout,omitempty")
          ZV_FIELD(MTU, "proxy:mtu,omitempty")
          ZV_FIELD(UDP, "proxy:udp,omitempty")
          ZV_FIELD(IPStack, "proxy:ip-stack,omitempty")
          ZV_FIELD(RemoteDnsResolve, "proxy:remote-dns-resolve,omitempty")
          ZV_FIELD(Dns, "proxy:dns,omitempty"))
// clang-format on

class OpenVPN final : public Base {
  public:
    OpenVPN(Base base, OpenVPNOption option);
    ~OpenVPN() override;

    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;
    bool IsL3Protocol(const constant::Metadata&) const override { return true; }
    constant::ProxyInfo ProxyInfo() const override;
    // Waits for a bring-up in progress (off the loops) and gives the stack's close result.
    Error Close() override;

  private:
    friend Result<std::shared_ptr<OpenVPN>> NewOpenVPN(OpenVPNOption option);
    struct Tunnel {
        std::shared_ptr<openvpn::Client> client;
        std::shared_ptr<platform::netstack::Tunnel> stack;
        resolver::ResolverPtr resolver;
        bool six = false;  // the tunnel has an IPv6 address
    };
    Task<Result<Tunnel>> run(ContextPtr ctx);
    Task<Result<Tunnel>> startLocked(ContextPtr ctx);
    // Takes the tunnel down under runLock_; the stack's close result.
    Error closeLocked();
    void startPacketLoops(const Tunnel& t);
    Task<Error> resolveUDP(ContextPtr ctx, MetadataPtr metadata, resolver::ResolverPtr r);

    OpenVPNOption option_;
    openvpn::ClientConfig config_;
    std::vector<dns::NameServer> dns_;
    ContextPtr runCtx_;
    runtime::CancelFunc runCancel_;
    runtime::AsyncMutex runLock_;  // serialises bring-up, tear-down and Close
    // Under runLock_ (and read by dials after run returned them):
    std::shared_ptr<openvpn::Client> client_;
    std::shared_ptr<platform::netstack::Tunnel> tunDevice_;
    resolver::ResolverPtr resolver_;
    bool running_ = false;
    bool six_ = false;
};

// Fails with the configuration's errors (time-outs, transition window, ip-stack, the client
// configuration, the name servers).
Result<std::shared_ptr<OpenVPN>> NewOpenVPN(OpenVPNOption option);

}  // namespace core::adapter::outbound
