#pragma once

// The HTTP tunnel of the mask: one Sudoku byte stream carried by ordinary HTTP requests (a session,
// one long download at a time and uploads; raw bytes or base64 lines) or by one WebSocket, with
// short-lived tokens over every request and the early handshake riding in the session request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"

namespace core::sudoku::httpmask {

using runtime::Task;
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// ---- authentication and early handshake ----

struct tunnelAuth {
    std::array<uint8_t, 32> key{};
    std::chrono::seconds skew{60};
    std::string token(std::string_view mode, std::string_view method, std::string_view path,
                      int64_t now) const;
    std::array<uint8_t, 16> sign(std::string_view mode, std::string_view method, std::string_view path,
                                 int64_t t) const;
    bool verifyValue(std::string_view value, std::string_view mode, std::string_view method,
                     std::string_view path, int64_t now) const;
};
using tunnelAuthPtr = std::shared_ptr<const tunnelAuth>;
// None for a blank key.
tunnelAuthPtr newTunnelAuth(std::string_view key, std::chrono::seconds skew);
// Verification against a null authenticator always passes.
bool verifyTunnelValue(const tunnelAuthPtr& a, std::string_view value, std::string_view mode,
                       std::string_view method, std::string_view path, int64_t now);
// The clock of tokens (Unix seconds); tests move it.
extern std::function<int64_t()> tunnelNow;

using WrapFunc = std::function<Result<net::ConnPtr>(net::ConnPtr)>;
using UpgradeFunc = std::function<Task<Result<net::ConnPtr>>(net::ConnPtr)>;

struct ClientEarlyHandshake {
    Bytes RequestPayload;
    std::function<Task<Error>(Bytes)> HandleResponse;
    std::function<bool()> Ready;
    WrapFunc WrapConn;
};
using ClientEarlyHandshakePtr = std::shared_ptr<ClientEarlyHandshake>;

struct PreparedServerEarlyHandshake {
    Bytes ResponsePayload;
    WrapFunc WrapConn;
    std::string UserHash;
};
struct TunnelServerEarlyHandshake {
    std::function<Task<Result<PreparedServerEarlyHandshake>>(Bytes)> Prepare;
};
using TunnelServerEarlyHandshakePtr = std::shared_ptr<TunnelServerEarlyHandshake>;

// The user an early handshake identified, when conn arrived that way.
bool EarlyHandshakeUserHash(const net::ConnPtr& conn, std::string* userHash);

// The base64 texts of the tunnel: unpadded URL-safe for tokens and early bytes, padded standard
// for poll bodies.
std::string encodeRawURL(ByteView b);
Result<Bytes> decodeRawURL(std::string_view s);
std::string encodeStd(ByteView b);
Result<Bytes> decodeStd(std::string_view s);

// A URL's query with ed set to the early bytes, keys sorted; the text unchanged for no bytes.
Result<std::string> setEarlyDataQuery(std::string_view url, ByteView b);
Result<Bytes> parseEarlyDataQuery(std::string_view rawQuery);
struct authorizeResponse {
    std::string token;
    Bytes earlyPayload;
};
Result<authorizeResponse> parseAuthorizeResponse(std::string_view body);

// ---- client ----

using DialFunc =
    std::function<Task<Result<net::ConnPtr>>(runtime::ContextPtr, std::string network, std::string address)>;

struct TunnelDialOptions {
    std::string Mode;
    bool TLSEnabled = false;
    std::string HostOverride;
    std::string PathRoot;
    std::string AuthKey;
    ClientEarlyHandshakePtr EarlyHandshake;
    UpgradeFunc Upgrade;
    std::string Multiplex;
    DialFunc DialContext;
};

std::string normalizeTunnelMode(std::string_view mode);

struct httpDialTarget {
    std::string scheme, urlHost, dialAddr, serverName;
};
Result<httpDialTarget> normalizeHTTPDialTarget(std::string_view serverAddress, bool tls,
                                               std::string_view hostOverride);
std::string canonicalHeaderHost(std::string_view urlHost, std::string_view scheme);
// The WebSocket tunnel's target: a ws:// or wss:// address picks its scheme.
Result<httpDialTarget> normalizeWSDialTarget(std::string_view serverAddress, bool tls,
                                             std::string_view hostOverride);

Task<Result<net::ConnPtr>> DialTunnel(runtime::ContextPtr ctx, std::string serverAddress,
                                      TunnelDialOptions opts);

// One HTTP client (its transport and idle connections) for many tunnel dials to one server; the
// addressing is the client's, the options' TLS flag, host and dial function are not consulted.
class TunnelClient {
  public:
    struct Impl;
    explicit TunnelClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    Task<Result<net::ConnPtr>> DialTunnel(runtime::ContextPtr ctx, TunnelDialOptions opts);
    void CloseIdleConnections();

  private:
    std::shared_ptr<Impl> impl_;
};
// A limit of 0 or less means 32 idle connections.
Result<std::shared_ptr<TunnelClient>> NewTunnelClient(std::string serverAddress, bool tls,
                                                      std::string hostOverride, DialFunc dial, int maxIdle);

// Waits until both directions of the tunnel under conn have carried a first request; at once for a
// connection that is no tunnel.
Task<Error> WaitHTTPMaskReady(const net::ConnPtr& conn, runtime::ContextPtr ctx);

// ---- server ----

enum class HandleResult : int { HandlePassThrough = 0, HandleStartTunnel = 1, HandleDone = 2 };
struct HandleOutcome {
    HandleResult result = HandleResult::HandleDone;
    net::ConnPtr conn;
    Error err;
};

// Replays the bytes the tunnel read before the stream; rejected marks a refused tunnel request.
class PreBufferedConn;
bool IsHTTPMaskRejected(const net::ConnPtr& conn);
// Every byte the tunnel read from conn before handing it on (empty when none).
Bytes HTTPMaskRecorded(const net::ConnPtr& conn);

class halfPipeConn;

class TunnelServer : public std::enable_shared_from_this<TunnelServer> {
  public:
    struct Options {
        std::string mode, pathRoot, authKey;
        std::chrono::seconds skew{0};
        bool passThroughOnReject = false;
        std::chrono::milliseconds pullReadTimeout{0};
        std::chrono::milliseconds sessionTTL{0};
        TunnelServerEarlyHandshakePtr earlyHandshake;
    };
    static std::shared_ptr<TunnelServer> New(Options o);
    Task<HandleOutcome> HandleConn(net::ConnPtr conn);
    size_t Sessions() const;

    struct tunnelSession {
        std::shared_ptr<halfPipeConn> conn;  // end B
        std::chrono::steady_clock::time_point lastActive;
        bool uplinkClosed = false, downlinkClosed = false;
        netip::Addr source;      // the address that opened it
        bool unanswered = true;  // nothing has come down it yet: counted in unanswered_
    };

    struct request;

  private:
    Task<HandleOutcome> handleSession(net::ConnPtr conn, request& req, std::string kind);
    Task<HandleOutcome> handleWS(net::ConnPtr conn, request& req);
    Task<HandleOutcome> refuse(net::ConnPtr conn, request& req, int code, std::string_view msg);
    Task<HandleOutcome> sessionAuthorize(net::ConnPtr conn, request& req, Bytes early);
    Task<HandleOutcome> push(net::ConnPtr conn, request& req, std::string kind, const std::string& token);
    Task<HandleOutcome> pull(net::ConnPtr conn, std::string kind, const std::string& token);
    std::shared_ptr<halfPipeConn> sessionGet(const std::string& token);
    bool sessionHas(const std::string& token);
    void sessionClose(const std::string& token);
    void sessionHalfClose(const std::string& token, bool uplink);
    void sessionAnswered(const std::string& token);
    void uncountLocked(tunnelSession& s);
    void reapLater(std::string token);

    Options o_;
    tunnelAuthPtr auth_;
    mutable std::mutex mu_;  // guards sessions_, each session in it and unanswered_; no I/O under it
    std::unordered_map<std::string, tunnelSession> sessions_;
    std::map<netip::Addr, size_t> unanswered_;  // per source address, only those that have some
};
using TunnelServerPtr = std::shared_ptr<TunnelServer>;

// At most this many live sessions per server: the oldest idle ones make room, those nothing has
// come down yet first.
inline constexpr size_t kMaxTunnelSessions = 4096;
// Sessions one source address may hold before anything has come down any of them: a peer that
// has proved nothing cannot take the table (or push the sessions of others out of it).
inline constexpr size_t kMaxUnansweredTunnelSessionsPerSource = 256;

}  // namespace core::sudoku::httpmask
