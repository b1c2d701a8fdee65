#pragma once

// ShadowTLS: a proxied stream behind a genuine TLS handshake with a real site. The client runs an
// ordinary handshake with the site's name; the server relays it to the site, recognises the client
// by the password and then carries the inner protocol in records that look like application data.
// Versions 1 to 3, client and server.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"

namespace core::shadowtls {

using runtime::Task;

// The settings an outbound's `shadow-tls-opts` gives.
struct Config {
    std::string Password;
    int Version = 2;
};
// Version 0 means 2; outside 1 to 3: "shadow-tls: unknown protocol version: %d".
Result<Config> NewConfig(std::string password, int version);

struct ShadowTLSOption {
    std::string Password;
    std::string Host;  // server name of the handshake
    std::string Fingerprint;
    std::string Certificate;
    std::string PrivateKey;
    std::string ClientFingerprint;
    bool SkipCertVerify = false;
    std::string NameCertVerify;
    int Version = 2;
    std::vector<std::string> ALPN;
};

// Runs the client handshake on conn and gives the stream that carries the data (which owns conn).
// On failure conn is the caller's to close.
Task<Result<net::ConnPtr>> NewShadowTLS(runtime::ContextPtr ctx, net::ConnPtr conn, const ShadowTLSOption* option);

// The TLS handshake of a client over a stream; the generator (none for versions 1 and 2) writes the
// hello's session id.
using SessionIDGenerator = std::function<Error(std::span<const uint8_t> clientHello, std::span<uint8_t> sessionId)>;
using TLSHandshakeFunc =
    std::function<Task<Error>(runtime::ContextPtr ctx, net::ConnPtr conn, SessionIDGenerator generator)>;

class Client {
  public:
    Task<Result<net::ConnPtr>> DialContextConn(runtime::ContextPtr ctx, net::ConnPtr conn) const;

  private:
    friend Result<Client> NewClient(int version, std::string password, TLSHandshakeFunc handshake);
    int version_ = 0;
    std::string password_;
    TLSHandshakeFunc tlsHandshake_;
};
Result<Client> NewClient(int version, std::string password, TLSHandshakeFunc handshake);

// Server side.
struct User {
    std::string Name;
    std::string Password;
};

using DialFunc = std::function<Task<Result<net::ConnPtr>>(runtime::ContextPtr ctx, std::string network,
                                                           std::string address)>;

struct HandshakeConfig {
    std::string Server;  // host:port
    DialFunc DialContext;

    // "shadow-tls: missing handshake information" without a server or a dial function.
    Task<Result<net::ConnPtr>> dial(runtime::ContextPtr ctx) const;
};

enum class WildcardSNI { Off = 0, Authed = 1, All = 2 };

constexpr std::chrono::seconds kHandshakeTimeout{30};

// Made by NewServerConfig, read-only afterwards.
struct ServerConfig {
    int version = 0;
    std::string password;     // version 2
    std::vector<User> users;  // version 3
    HandshakeConfig handshake;
    std::map<std::string, HandshakeConfig> handshakeForServerName;
    bool strictMode = false;
    WildcardSNI wildcardSNI = WildcardSNI::Off;
    // Until the client is served or relayed; a silent one is dropped after it.
    std::chrono::nanoseconds handshakeTimeout = kHandshakeTimeout;
};
using ServerConfigPtr = std::shared_ptr<const ServerConfig>;

Result<ServerConfigPtr> NewServerConfig(int version, std::string password, std::vector<User> users,
                                        HandshakeConfig handshake,
                                        std::map<std::string, HandshakeConfig> handshakeForServerName,
                                        bool strictMode, int wildcardSNI);

// The server handshake of the configured version on an accepted connection: the hidden stream
// (marked with the user's name when the server has users), or an error after which the connection
// has been served (relayed to the handshake server) or must be dropped.
Task<Result<net::ConnPtr>> Server(runtime::ContextPtr ctx, net::ConnPtr conn, ServerConfigPtr config);

// The ShadowTLS user who opened conn (or a connection it wraps).
std::pair<std::string, bool> UserFromConn(const net::ConnPtr& conn);

// Messages callers and tests compare with.
extern const Error ErrRelayedToFallback;  // "shadow-tls: connection relayed to fallback"
extern const Error ErrHMACMismatch;       // "shadow-tls v3: HMAC mismatch, possible data corruption"

}  // namespace core::shadowtls
