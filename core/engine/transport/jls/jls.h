#pragma once

// JLS: a TLS 1.3 connection whose hello randoms carry authenticators made from a user's name and
// password. A server that cannot authenticate a client hands the connection, bytes read included,
// to a real site; a client that meets an ordinary site visits it like a browser and gives up.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/component/tls/tls.h"

namespace core::jls {

using runtime::Task;

struct User {
    std::string Name;
    std::string Password;
};

struct ClientConfig {
    User user;
    std::string ServerName;  // SNI, also the host of the browser-like request
    std::optional<std::vector<std::string>> ALPN;  // absent: "h2", "http/1.1"; empty: no ALPN
    std::string ClientFingerprint;                 // "" or "none": the stack's own hello
};

// "jls: server name is required", "jls: username is required", "jls: password is required".
Result<ClientConfig> NewClientConfig(std::string serverName, std::string username, std::string password,
                                     std::optional<std::vector<std::string>> alpn);

// The client handshake over conn: the TLS stream to an authenticated JLS server, or an error
// ("tls: jls authentication failed" for an ordinary server). conn is the caller's to close on
// failure, except after the browser-like visit, which closes it.
Task<Result<net::ConnPtr>> NewClient(runtime::ContextPtr ctx, net::ConnPtr conn, const ClientConfig* config);

using DialFunc = std::function<Task<Result<net::ConnPtr>>(runtime::ContextPtr ctx, std::string network,
                                                           std::string address)>;

constexpr std::chrono::seconds kHandshakeTimeout{30};

// Made by NewServerConfig, read-only afterwards.
struct ServerConfig {
    std::shared_ptr<const tls::ServerConfig> TLSConfig;  // its JLS hooks are bound per connection
    std::vector<User> Users;
    std::string ServerName;
    std::string Dest;        // fallback site, host:port
    uint64_t RateLimit = 0;  // bits per second towards the client of a relayed connection; 0: none
    DialFunc DialContext;
    // Until a client has passed or failed the check; a silent one is dropped after it.
    std::chrono::nanoseconds HandshakeTimeout = kHandshakeTimeout;
};
using ServerConfigPtr = std::shared_ptr<const ServerConfig>;

// Fails with "jls: dest is required", "jls: invalid dest address: %w", "jls: at least one user is
// required", "jls: username is required", "jls: password is required", "jls: dial context is
// required", "jls: generate TLS certificate: %w" or "jls: parse TLS certificate: %w".
Result<ServerConfigPtr> NewServerConfig(std::string serverName, std::string dest, std::vector<User> users,
                                        uint64_t rateLimit, DialFunc dial,
                                        std::optional<std::vector<std::string>> alpn);

// The server handshake: the authenticated TLS stream, or an error. A client that fails the check
// before the server wrote anything is relayed to Dest, and the call returns when that relay ends
// ("jls: connection relayed to fallback").
Task<Result<net::ConnPtr>> Server(runtime::ContextPtr ctx, net::ConnPtr conn, ServerConfigPtr config);

// The hooks of one connection's handshake on the core's TLS stack (also over QUIC): the client's
// hello proves the user and the server's answer is checked for it; a server checks the hello
// against its users (a failure answers nothing) and answers the one it found.
void BindClientHooks(tls::Config& cfg, const User& user);
void BindServerHooks(tls::ServerConfig& cfg, std::vector<User> users);

// The JLS user who opened conn (or a connection it wraps).
std::pair<std::string, bool> UserFromConn(const net::ConnPtr& conn);

extern const Error ErrAuthenticationFailed;  // "tls: jls authentication failed"
extern const Error ErrRelayedToFallback;     // "jls: connection relayed to fallback"

}  // namespace core::jls
