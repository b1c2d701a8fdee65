#pragma once

// The realm client: a server behind NAT registers its outside addresses (learnt with STUN from its
// QUIC socket) at a realm server, renews them and answers each connect event with fresh ones; a
// client asks the realm server for the server's addresses. Both then send punch datagrams to the
// other's addresses from their QUIC socket, so that each NAT lets the other's packets in.
//
// Punch datagram (37 bytes): "ZVP1", the connect's 16-byte nonce, a role byte (1 client, 2 server)
// and the first 16 bytes of HMAC-SHA256(key, the 21 bytes before), key = HMAC-SHA256(realm token,
// "zv-realm-punch" || obfs). Only holders of the realm token can make one; a received punch is
// never answered, so no one can make a core send to an address of their choosing.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/component/http/http.h"
#include "core/engine/transport/hysteria2/wrapped.h"

namespace core::hysteria2 {

using runtime::ContextPtr;
using runtime::Task;

struct RealmConfig {
    std::string ServerURL;  // the API's base; a trailing "/" is dropped
    std::string Token;
    std::string RealmID;
    std::vector<std::string> STUNServers;  // "host:port" (port 3478 when left out)
    // One API request with the bearer credential; body none for GET and DELETE.
    std::function<Task<Result<http::ResponsePtr>>(ContextPtr, std::string method, std::string url,
                                                  std::string bearer, std::optional<std::string> body)>
        Request;
    std::function<Task<Result<std::vector<netip::Addr>>>(ContextPtr, std::string host)> Resolve;
    // 0: half the ttl the realm server gives; never under a second.
    std::chrono::seconds HeartbeatEvery{0};
};

// TLS and route of the API's connections.
struct RealmHTTPOptions {
    std::string SNI;  // empty: the URL's host
    bool SkipCertVerify = false;
    std::string NameCertVerify, Fingerprint, Certificate, PrivateKey;
    std::vector<std::string> ALPN;
    std::string Proxy;  // special proxy of the core's inner connections; empty: the rules decide
};
// Fills Request with the core's HTTP client (inner connections through the tunnel) and Resolve
// with the proxy-server resolver; the TLS settings' error is returned at once.
Error UseCoreHTTP(RealmConfig& config, RealmHTTPOptions options);

// The realm settings of an outbound's or a listener's option record, on the core's HTTP client.
template <class Option>
Result<RealmConfig> RealmConfigOf(const Option& r, std::string proxy) {
    RealmConfig c;
    c.ServerURL = r.ServerURL;
    c.Token = r.Token;
    c.RealmID = r.RealmID;
    c.STUNServers = r.STUNServers;
    if (Error err = UseCoreHTTP(c, {.SNI = r.SNI,
                                    .SkipCertVerify = r.SkipCertVerify,
                                    .NameCertVerify = r.NameCertVerify,
                                    .Fingerprint = r.Fingerprint,
                                    .Certificate = r.Certificate,
                                    .PrivateKey = r.PrivateKey,
                                    .ALPN = r.ALPN,
                                    .Proxy = std::move(proxy)}))
        return err;
    return c;
}

// "control server URL is required", "realm ID is required", "at least one STUN server is required".
Error CheckRealmConfig(const RealmConfig& c);

using StunTxID = std::array<uint8_t, 12>;
std::array<uint8_t, 20> StunBindingRequest(const StunTxID& tx);
// The mapped address of a binding success answer to tx; none for anything else.
std::optional<netip::AddrPort> ParseStunBindingResponse(std::span<const uint8_t> p, const StunTxID& tx);

constexpr size_t PunchLen = 37;
using PunchKey = std::array<uint8_t, 32>;
PunchKey PunchKeyOf(std::string_view token, std::span<const uint8_t> obfs);
std::array<uint8_t, PunchLen> PunchPacket(const PunchKey& key, std::span<const uint8_t, 16> nonce, uint8_t role);
bool IsPunch(std::span<const uint8_t> p, const PunchKey& key, std::span<const uint8_t, 16> nonce, uint8_t role);

// The socket under the server's QUIC listener: answers to its own STUN requests are taken out of
// what QUIC reads, and so are punch datagrams of connects it was told of.
class RealmSocket final : public wrappedPacketConn {
  public:
    explicit RealmSocket(net::PacketConnPtr pc) : wrappedPacketConn(std::move(pc)) {}
    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override;
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override {
        return pc_->WriteTo(p, addr);
    }
    // This socket's address as the STUN server sees it.
    Task<Result<netip::AddrPort>> Stun(ContextPtr ctx, netip::AddrPort server);
    void ExpectPunch(const PunchKey& key, std::span<const uint8_t, 16> nonce);

  private:
    struct pending {
        std::shared_ptr<runtime::Event> done;
        std::optional<netip::AddrPort> mapped;
    };
    std::mutex mu_;  // guards pending_, punches_
    std::unordered_map<std::string, std::shared_ptr<pending>> pending_;  // by transaction id
    std::vector<std::pair<PunchKey, std::array<uint8_t, 16>>> punches_;  // the latest few
};

// The server's registration: register, heartbeat, events; every punch event is answered with
// fresh addresses and punch datagrams towards the client. Retries after a failure until closed.
class RealmServerClient : public std::enable_shared_from_this<RealmServerClient> {
  public:
    static std::shared_ptr<RealmServerClient> Start(RealmConfig config, std::shared_ptr<RealmSocket> socket);
    // Deregisters and stops.
    void Close();
    // Whether a registration is live now (for tests).
    bool Registered() const;

  private:
    RealmServerClient(RealmConfig config, std::shared_ptr<RealmSocket> socket);
    Task<void> run();
    Task<Result<std::vector<std::string>>> addresses(ContextPtr ctx);
    Task<void> heartbeats(ContextPtr ctx, std::string session, int ttl);
    Task<void> events(ContextPtr ctx, std::string session);
    Task<void> answer(ContextPtr ctx, std::string session, std::string data);

    RealmConfig config_;
    std::shared_ptr<RealmSocket> socket_;
    ContextPtr ctx_;
    runtime::CancelFunc cancel_;
    mutable std::mutex mu_;
    std::string session_;  // guarded by mu_; empty when not registered
};

// The client's side: the outside address of pc by STUN (pc is read here, before QUIC has it), the
// server's addresses from the realm server, then punch datagrams to each of them.
Task<Result<std::vector<netip::AddrPort>>> RealmConnect(ContextPtr ctx, const RealmConfig& config,
                                                        net::PacketConn& pc);

}  // namespace core::hysteria2
