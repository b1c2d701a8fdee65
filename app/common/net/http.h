#pragma once

// The app's HTTP clients. Every client comes from one factory, `DorvaneHttpOverrides`, which gives
// it the app's proxy rule (through the core's mixed port while the proxy runs, direct otherwise)
// and its rule for certificates that fail verification. A route text is the rule for one request:
// "DIRECT", or "PROXY [user:pass@]host:port", optionally followed by "; DIRECT", which the client
// itself tries when the proxy cannot be reached, within the same attempt. Redirects are never
// followed; bodies are capped; time-outs are timers that abort the exchange. Error texts carry
// only the origin of an address, never its path or query.

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/common/clock.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace app::common::net {

inline constexpr std::int64_t kDownloadBodyCap = 64ll << 20;
inline constexpr std::int64_t kServiceBodyCap = 1ll << 20;

// What the routing and certificate rules read at the moment of each decision.
struct RoutingSettings {
    bool started = false;
    bool suspended = false;
    int mixedPort = 7890;
    bool authentication = false;
    std::string user{}, password{};
    bool checkCertificate = true;
    // The user's global User-Agent, or empty for the app's own.
    std::string userAgent{};
};
using RoutingReader = std::function<RoutingSettings()>;

// The proxy rule for one request: 127.0.0.1 and a stopped or suspended proxy go direct; else the
// mixed port on localhost with the first of the app's proxy credentials. Logs the origin only.
std::string findProxyForReader(const RoutingReader* reader, std::string_view address);
// Logs "untrusted certificate for host:port issued by …" and accepts exactly when certificate
// checking is off (without a reader: refused).
bool allowBadCertificateForReader(const RoutingReader* reader, std::string_view issuer, std::string_view host,
                                  int port);

// One step of a route text.
struct RouteStep {
    bool direct = true;
    std::string host;
    int port = 0;
    std::string user, password;
    std::string text() const;
};
// The steps of a route text in order; an unreadable step is left out, none at all reads as direct.
std::vector<RouteStep> parseRoute(std::string_view route);

// scheme://host[:port] of an address, the part of it that logs and errors may show.
std::string redactAddress(std::string_view address);

// The app's User-Agent: "zelk-varnel/v<version> <family client> Platform/windows".
std::string packageUserAgent(std::string_view version);
// The browser text of the general request client.
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

// A file name from a Content-Disposition header: the decoded "filename*" value, else "filename".
std::optional<std::string> getFileNameForDisposition(const std::optional<std::string>& header);

// Shared by every request that one operation started; `cancel` aborts those still running.
class CancelToken {
  public:
    CancelToken();
    void cancel() const;
    bool cancelled() const;
    // Runs f at once when already cancelled; the returned id stops it with `forget`.
    std::uint64_t onCancel(std::function<void()> f) const;
    void forget(std::uint64_t id) const;

  private:
    struct State;
    std::shared_ptr<State> s_;
};

class HttpError : public std::runtime_error {
  public:
    enum class Kind { network, proxy, tls, timeout, connectTimeout, tooLarge, cancelled, badBody };
    HttpError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

struct HttpRequest {
    std::string method = "GET";
    std::string address{};
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    // Zero: no limit of its own. `connectTimeout` runs from the start of connecting to the
    // request's being sent, `timeout` over the whole exchange.
    Duration connectTimeout{}, timeout{};
    std::int64_t maxBody = kDownloadBodyCap;
    std::optional<CancelToken> cancel{};
    // Closes the connection after this exchange.
    bool closeConnection = false;
};

struct HttpResponse {
    int status = 0;
    std::string body{};
    // Names in lower case, in the order received.
    std::vector<std::pair<std::string, std::string>> headers{};
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpClientOptions {
    // The route text of a request's address; empty: the app's proxy rule.
    std::function<std::string(const std::string& address)> findProxy{};
    // PEM roots that replace the system's; empty: the system's.
    std::string trustedRootsPem{};
    // Sent when the request has no User-Agent of its own.
    std::function<std::string()> userAgent{};
    // Idle connections are dropped after this.
    Duration idleTimeout = std::chrono::seconds(30);
    Clock* clock = nullptr;  // the system clock when not given
};

// One client; one access manager per route step, made when first used.
class HttpClient {
  public:
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // One exchange; any status is an answer, no answer an HttpError.
    QCoro::Task<HttpResponse> send(HttpRequest request);
    // Drops the pooled connections; exchanges in progress finish on theirs.
    void reset();
    // Aborts every exchange in progress (they fail as cancelled) and drops the connections.
    void close();
    // How many managers exist (one per route step used since the last reset).
    std::size_t managerCount() const;

  private:
    friend class DorvaneHttpOverrides;
    struct Impl;
    explicit HttpClient(HttpClientOptions options);
    std::shared_ptr<Impl> impl_;
};

// The process-wide factory of the app's HTTP clients.
class DorvaneHttpOverrides {
  public:
    // Installed once the state exists; until then clients connect directly and refuse untrusted
    // certificates.
    static void install(RoutingReader reader);
    static void uninstall();
    static const RoutingReader* reader();
    static std::unique_ptr<HttpClient> createHttpClient(HttpClientOptions options = {});
    // A plain access manager for code that drives Qt itself (the WebDAV client): each request's
    // proxy is the first step of the app's proxy rule for its address. `watch` gives a reply the
    // certificate rule.
    static QNetworkAccessManager* createNetworkAccessManager();
    static void watch(QNetworkReply* reply);
    // Aborts every client's exchanges (they fail as cancelled) and deletes their managers at
    // once, which ends the managers' threads; the clients stay usable. Runs when the application
    // announces the end of its loop, while the application object is still there.
    static void closeAll();
};

}  // namespace app::common::net
