#pragma once

// The node's side of the coordination server: registration and the network map, the only two
// operations the node needs. The wire is the project's own: HTTP/1.1 with JSON bodies (see
// ARCHITECTURE.md), over HTTPS or, to a loopback address only, plain HTTP.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/common/stdtls/stdtls.h"

namespace core::tailscale {

using runtime::ContextPtr;
using runtime::Task;

// What every node reports about itself.
struct Hostinfo {
    std::string Hostname;
    std::string OS = "linux";
    std::string IPNVersion;  // the client version
    bool NoLogsNoSupport = false;
};

struct RegisterRequest {
    std::string NodeKey;  // public key, standard Base64
    std::string AuthKey;
    bool Ephemeral = false;
    Hostinfo Info;
};

struct RegisterResponse {
    std::string NodeID;
    bool Authorized = false;
    // Where a user logs the node in when it is not authorized.
    std::string AuthURL;
    // The node's credential for later requests.
    std::string Token;
};

struct PeerNode {
    std::string ID;
    std::string Name;  // DNS name, with its trailing dot
    std::string PublicKey;  // standard Base64
    std::vector<netip::AddrPort> Endpoints;
    std::vector<netip::Prefix> Addresses;
    std::vector<netip::Prefix> Routes;  // subnet routes it offers
    bool ExitNode = false;              // offers 0.0.0.0/0 and ::/0
    std::string HomeRelay;              // the ID of the relay it keeps a connection to
};

// A relay of the tailnet (relay.h).
struct RelayNode {
    std::string ID;
    std::string Address;  // host:port
    std::string Region;
    std::string PublicKey;  // standard Base64
};

struct DNSRecord {
    std::string Name;
    netip::Addr Value;
};

struct NetworkMap {
    std::string SelfName;
    std::vector<netip::Prefix> Addresses;
    std::string HomeRelay;
    std::vector<RelayNode> Relays;
    std::vector<PeerNode> Peers;
    std::vector<netip::AddrPort> Resolvers;
    std::vector<std::string> Domains;
    std::vector<DNSRecord> ExtraRecords;
    friend bool operator==(const NetworkMap& a, const NetworkMap& b);
};

// Parses a network map in the wire's JSON; every bad field is named in the error.
Result<NetworkMap> ParseNetworkMap(std::string_view json);

class ControlClient {
  public:
    virtual ~ControlClient() = default;
    virtual Task<Result<RegisterResponse>> Register(ContextPtr ctx, RegisterRequest req) = 0;
    // The current map for the node of token, which reports where others see it.
    virtual Task<Result<NetworkMap>> Map(ContextPtr ctx, std::string token, std::string nodeKey,
                                         Hostinfo info, std::vector<netip::AddrPort> endpoints) = 0;
};
using ControlClientPtr = std::shared_ptr<ControlClient>;

using DialFunc = std::function<Task<Result<net::ConnPtr>>(ContextPtr ctx, std::string network, std::string address)>;

// The client side of TLS over conn to host, verified against roots (null: the system's); conn is
// closed when the handshake fails.
Task<Result<net::ConnPtr>> ClientTLS(ContextPtr ctx, net::ConnPtr conn, std::string host,
                                     stdtls::CertPoolPtr roots, std::vector<std::string> alpn);

// The HTTP client of the wire for url ("http://host:port" or "https://host[:port]", maybe with a
// path prefix); HTTPS verifies the server against roots (null: the system's).
Result<ControlClientPtr> NewHTTPControlClient(const std::string& url, DialFunc dial, stdtls::CertPoolPtr roots);

}  // namespace core::tailscale
