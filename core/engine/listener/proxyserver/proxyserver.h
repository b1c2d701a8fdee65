#pragma once

// What the VLESS, VMess and Trojan servers share: the settings of their security layers and
// transports, the certificate and REALITY set-up, the WebSocket and HTTP/2 entrances, and the
// listening sockets with their accept loops. Each server keeps its own request handling.

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/constant/listener.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/listener/config/config.h"
#include "core/engine/listener/reality/reality.h"

namespace core::stdtls {
struct Config;
}
namespace core::http2 {
class Stream;
}
namespace core::xhttp {
class ServerHandler;
struct Config;
}  // namespace core::xhttp
namespace core::listenerconfig {
struct XHTTPConfig;
}

namespace core::proxyserver {

using runtime::Task;
using GrpcHandler = std::function<Task<void>(std::shared_ptr<http2::Stream>)>;
using ConnHandler = std::function<Task<void>(net::ConnPtr)>;

// The settings every one of these servers takes.
struct ServerOptions {
    bool Enable = false;
    std::string Listen;  // host:port texts joined by ","
    std::string WsPath;
    std::string GrpcServiceName;
    std::string Certificate;
    std::string PrivateKey;
    std::string ClientAuthType;
    std::string ClientAuthCert;
    std::string EchKey;
    reality::Config RealityConfig;
    listenerconfig::ShadowTLS ShadowTLS;
    listenerconfig::ResTLS ResTLS;
    listenerconfig::JLSConfig JLSConfig;
};

// The settings' keys as the servers' texts write them, in their order: "GrpcServiceName" to
// "EchKey", and the four security layers from "shadow-tls" to "reality-config".
void PutTLSKeys(nlohmann::ordered_json& j, const ServerOptions& o);
void PutLayerKeys(nlohmann::ordered_json& j, const ServerOptions& o);

// Closes the stream when the task leaves, however it leaves.
struct Closer {
    net::ConnPtr conn;
    ~Closer() {
        if (conn) (void)conn->Close();
    }
};

// The client's address as a SOCKS address, IPv4-mapped addresses unmapped.
net::SocksAddr SocksOfRemote(const net::AddrPtr& a);

// The source of one UDP association (network names the protocol): a name of its own, so that the
// tunnel keeps its flows apart from the client's other associations; the address is remote's.
net::AddrPtr NewAssociationAddr(std::string network, net::AddrPtr remote);

// The security layer the settings choose.
struct Security {
    std::shared_ptr<stdtls::Config> TLS;  // the certificate's settings; null without one
    bool Certificate = false;
    bool Reality = false;
};
// Fails with the certificate's errors, "ech-key: " and `unavailable` for a certificate with an ECH
// key, or "security modes are mutually exclusive: a, b" when more than one of certificate,
// REALITY, `more` (in that order) and ShadowTLS, Restls, JLS is on.
Result<Security> ServerSecurity(const ServerOptions& o, const Error& unavailable,
                                std::initializer_list<std::pair<bool, const char*>> more = {});
// The REALITY listener builder when a private key is set; its relay to Dest goes through the tunnel.
Result<std::optional<reality::Builder>> BuildReality(const reality::Config& c, constant::TunnelPtr tunnel);
// What each listening socket is wrapped in: the camouflage layer that is on (ShadowTLS, JLS, else
// REALITY), whose dials go through the tunnel; null when none is. The layer's configuration errors.
using ListenerWrap = std::function<net::ListenerPtr(net::ListenerPtr)>;
Result<ListenerWrap> CamouflageWrap(const ServerOptions& o, constant::TunnelPtr tunnel);

// Serves HTTP/2 with `handler` on conn when the client speaks it: without TLS when it sends the
// HTTP/2 preface, with TLS when ALPN picked "h2"; either way whatever the client does unless
// `onlyH2`. Returns false when conn is left to the caller (then replaced by a connection that
// replays what was read of it); otherwise conn is closed when this returns.
Task<bool> ServeHTTP2(net::ConnPtr& conn, bool tls, bool onlyH2, const GrpcHandler& handler);
// Reads the HTTP request and upgrades it to a WebSocket when it asks for `path`; answers 404 or 500
// otherwise. `v2rayHttpUpgrade` also takes the bare HTTP upgrade. On failure conn is closed.
Task<Result<net::ConnPtr>> UpgradeWebsocket(net::ConnPtr conn, const std::string& path,
                                            bool v2rayHttpUpgrade);
// A gRPC service whose calls go to `handle` while `owner` lives; a call after it is closed.
GrpcHandler NewGrpcHandler(const std::string& serviceName, std::weak_ptr<const void> owner,
                           ConnHandler handle);

// The XHTTP settings of a server's `xhttp-config`; a set mode must be exactly "auto", "packet-up",
// "stream-up" or "stream-one", else "unsupported xhttp mode".
Result<xhttp::Config> XHTTPServerConfig(const listenerconfig::XHTTPConfig& c);
// Puts "http/1.1" and then "h2" in front of the ALPN list where missing.
void OfferXHTTPProtocols(std::vector<std::string>& alpn);
// Serves XHTTP on conn and closes it: HTTP/2 when the client speaks it (its preface without TLS,
// ALPN "h2" with), else full-duplex HTTP/1.1. Outside the XHTTP path, HTTP/2 requests go to `grpc`
// when set, and an HTTP/1.1 WebSocket upgrade for `wsPath` goes to `ws` when set.
Task<void> ServeXHTTP(net::ConnPtr conn, bool tls, std::shared_ptr<xhttp::ServerHandler> handler,
                      GrpcHandler grpc, std::string wsPath, ConnHandler ws);

// The listening sockets of one server and their accept loops.
class Sockets {
  public:
    std::vector<net::AddrPtr> AddrList() const;
    Error Close();
    // Makes a stream listener of a UDP socket (mKCP), taking the socket; its error is returned.
    using PacketListen = std::function<Result<net::ListenerPtr>(net::PacketConnPtr)>;
    // Listens on every address of `listen` (joined by ","), each wrapped by `wrap` when given,
    // and hands each accepted stream to `serve` on the next loop. `serve` keeps the owner of these
    // sockets alive. With overUDP, each address is a UDP socket made a stream listener by it. On
    // failure nothing opened is left open.
    Error Open(constant::InboundListenConfig& lc, const std::string& listen, const ListenerWrap& wrap,
               ConnHandler serve, const PacketListen& overUDP = {});

  private:
    static Task<void> accept(std::shared_ptr<const std::atomic<bool>> closed, net::ListenerPtr l,
                             ConnHandler serve);

    // Shared with the accept loops, which may wake from a pause after these sockets are gone.
    std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
    std::vector<net::ListenerPtr> listeners_;  // complete before the first accept task starts
};

}  // namespace core::proxyserver
