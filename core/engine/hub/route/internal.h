#pragma once

// The control API's own pieces: the request and answer types the server hands the router, the
// router and the route tables of each file. Not a public header: it brings in JSON.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/constant/provider/provider.h"
#include "core/engine/constant/proxy.h"
#include "core/engine/hub/route/route.h"

namespace core::updater {
class CoreUpdater;
}
namespace core::http2 {
class Stream;
}

namespace core::route {

using json = nlohmann::ordered_json;
using runtime::Task;

// One request as the server read it. Paths and route parameters stay percent-encoded, as they
// arrived; getEscapeParam decodes a parameter.
struct Request {
    std::string method;
    std::string target;
    std::string path;       // the raw path of the target
    std::string rawQuery;   // after the "?", undecoded
    unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1, 20 for HTTP/2
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::map<std::string, std::string> params;  // route parameters, raw
    std::string wildcard;                       // what a trailing "*" of the pattern matched

    // Values one middleware hands to the next handler (contextKey "proxy name", "provider name",
    // "proxy", "provider").
    std::string proxyName;
    std::string providerName;
    constant::ProxyPtr proxy;
    constant::provider::ProxyProviderPtr provider;
    constant::provider::RuleProviderPtr ruleProvider;

    // The first value of a header (names without regard to case); empty when absent.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
    // The first value of a query parameter, decoded; nullopt when absent.
    std::optional<std::string> Query(std::string_view name) const;
    std::string QueryValue(std::string_view name) const { return Query(name).value_or(""); }
};

// The answer side of one request. A handler answers once (Reply) or starts an endless stream
// (StartStream, then Write), or takes the connection over (Hijack).
class ResponseWriter {
  public:
    ResponseWriter(net::ConnPtr conn, unsigned version, bool keepAlive)
        : conn_(std::move(conn)), version_(version), keepAlive_(keepAlive) {}
    // The answer of one HTTP/2 stream: it cannot be taken over, and its stream ends when the
    // handler returns.
    explicit ResponseWriter(std::shared_ptr<http2::Stream> stream);

    void SetHeader(std::string name, std::string value);
    void AddHeader(std::string name, std::string value);
    bool HasHeader(std::string_view name) const;

    // A whole answer with its length.
    Task<Error> Reply(int status, std::string_view body);
    // An answer whose body never ends: chunked on HTTP/1.1, until the close on HTTP/1.0.
    Task<Error> StartStream(int status);
    // One piece of a stream, sent at once.
    Task<Error> Write(std::span<const uint8_t> data);
    // The connection, taken from the server: it is no longer the server's to read, close or
    // time out. Nothing more is written through this writer.
    net::ConnPtr Hijack();
    // Raw bytes on the connection (the websocket handshake and frames).
    Task<Error> WriteRaw(std::span<const uint8_t> data);

    // Run when the connection is taken over (the server forgets it).
    void OnHijack(std::function<void()> f) { onHijack_ = std::move(f); }

    bool answered() const { return answered_; }
    bool hijacked() const { return hijacked_; }
    bool keepAlive() const { return keepAlive_; }
    const net::ConnPtr& conn() const { return conn_; }

  private:
    std::string head(int status, bool stream);
    Error respondH2(int status, std::optional<size_t> length);
    net::ConnPtr conn_;
    std::shared_ptr<http2::Stream> h2_;  // set on HTTP/2, where conn_ is the stream
    unsigned version_;
    bool keepAlive_;
    bool answered_ = false;
    bool streaming_ = false;
    bool hijacked_ = false;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::function<void()> onHijack_;
};

using Handler = std::function<Task<void>(Request&, ResponseWriter&)>;

inline std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// ---- answer conventions ----

// The JSON text (HTML characters escaped) and a line feed, with Content-Type "application/json";
// an encoding failure answers 500 with its text.
Task<void> renderJSON(ResponseWriter& w, int status, const json& v);
// For whole-table listings: builds and encodes the answer on the blocking pool, so that a listing
// of thousands of entries never holds up the connections relayed on this loop, then answers 200 as
// renderJSON does. A build error answers 500 with its text.
Task<void> renderJSONOffLoop(ResponseWriter& w, std::function<Result<json>()> build);
// The same for an answer that writes its JSON text (with the line feed) itself.
Task<void> renderJSONTextOffLoop(ResponseWriter& w, std::function<Result<std::string>()> encode);
Task<void> renderError(ResponseWriter& w, int status, std::string_view message);
Task<void> renderText(ResponseWriter& w, int status, std::string_view text);
Task<void> renderNoContent(ResponseWriter& w);
// JSON text for a stream message: the record and a line feed, into buf (emptied first).
Error encodeLine(std::string& buf, const json& v);

inline constexpr std::string_view ErrBodyInvalid = "Body invalid";
inline constexpr std::string_view ErrUnauthorized = "Unauthorized";
inline constexpr std::string_view ErrNotFound = "Resource not found";
inline constexpr std::string_view ErrTimeout = "Timeout";

// Adds a member to a JSON object whose keys come from a map, so are known to be unique: no look-up
// (an ordered object's operator[] searches linearly, which made whole-table answers quadratic).
inline void appendMember(json& obj, std::string key, json value) {
    obj.get_ref<json::object_t&>().Container::emplace_back(std::move(key), std::move(value));
}

// Lenient JSON body decoding: an object whose keys are matched without regard to case.
Result<json> decodeBody(const Request& r);
// The value of key in obj matched without regard to letter case; null when absent.
const json* lookupKey(const json& obj, std::string_view key);

std::string getEscapeParam(const Request& r, const std::string& name);
// Percent-decoding of one path segment; nullopt on a bad escape.
std::optional<std::string> pathUnescape(std::string_view s);

// ---- the router ----

class Router {
  public:
    struct Route {
        std::string method;                 // empty: every method
        std::vector<std::string> segments;  // "{name}" a parameter, "*" the rest
        bool guarded = false;
        Handler handler;
    };
    // Pattern "/proxies/{name}/delay"; "/ui/*" matches the rest.
    void Handle(std::string method, std::string_view pattern, bool guarded, Handler h);
    // Paths below prefix that no route matches pass the guard before the 404 or 405.
    void GuardPrefix(std::string prefix) { guardedPrefixes_.push_back(std::move(prefix)); }

    std::string secret;
    Cors cors;
    // The Host names a plain-HTTP server answers besides loopback ones, so that a page whose own
    // name resolves to this machine cannot reach it (DNS rebinding). Unset: any Host.
    std::optional<std::vector<std::string>> hosts;
    // Listening on every address: a Host that is an IP address names this server too.
    bool anyAddress = false;
    Task<void> Serve(Request& r, ResponseWriter& w) const;

  private:
    std::vector<Route> routes_;
    std::vector<std::string> guardedPrefixes_;
};
using RouterPtr = std::shared_ptr<const Router>;

// router (debug flag, secret, DoH path, cross-origin settings)
std::shared_ptr<Router> router(bool isDebug, const std::string& secret, const std::string& dohServer,
                               const Cors& cors);
// The host of "host", "host:port" or "[v6]:port", lower-cased, without brackets.
std::string hostOfAuthority(std::string_view authority);
// localhost, a name below .localhost, or a loopback address.
bool isLoopbackHost(std::string_view host);

// Whether the request passes authentication with the secret.
bool authenticate(const Request& r, const std::string& secret);

// Each route file adds its routes; guarded routes pass authentication.
void addStreamRoutes(Router& r);
void addConfigRoutes(Router& r);
void addProxyRoutes(Router& r);
void addProviderRoutes(Router& r);
void addConnectionRoutes(Router& r);
void addStorageRoutes(Router& r);
Handler dohHandler();
Task<void> updateGeoDatabases(Request& r, ResponseWriter& w);
// The core updater of POST /upgrade: the process's own unless a test names its release server's.
void SetCoreUpdaterForTest(updater::CoreUpdater* u);
// Whether a PATCH /configs body decodes (nothing is applied).
bool validConfigPatch(std::string_view body);

// ---- websocket ----

// Checks the handshake and switches the connection; on failure it has answered. The connection
// comes back taken over.
Task<Result<net::ConnPtr>> wsUpgrade(Request& r, ResponseWriter& w);
// One unmasked final frame: header and payload in two writes.
Task<Error> wsWriteServerMessage(net::Conn& conn, uint8_t opcode, std::span<const uint8_t> payload);
// The header of such a frame into hdr (at least 10 bytes); its length.
size_t wsFrameHeader(uint8_t* hdr, uint8_t opcode, uint64_t length);
std::string wsAcceptKey(std::string_view key);

// Sends one message of a stream: a text frame on a websocket, else a piece of the HTTP stream.
class StreamSink {
  public:
    StreamSink(ResponseWriter& w, net::ConnPtr ws) : w_(w), ws_(std::move(ws)) {}
    Task<Error> Send(std::string_view line);

  private:
    ResponseWriter& w_;
    net::ConnPtr ws_;
};
// Starts a stream: the websocket when Upgrade is exactly "websocket", else the endless HTTP answer.
// Null when the upgrade failed (and was answered).
Task<std::optional<StreamSink>> startStream(Request& r, ResponseWriter& w);

}  // namespace core::route
