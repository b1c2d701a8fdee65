#pragma once

// The firewall services' client and its road. While the proxy runs, the app's traffic would leave
// through a proxy, so every firewall request goes through the core's private loopback inbound
// "zelk-direct" (sent to DIRECT without rules) or, with the proxy off, straight out. Answers become
// one ZelkTokenResult per token; failed exchanges never throw, and no message shows a token.

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/common/clock.h"
#include "app/common/deferred.h"
#include "app/common/json.h"
#include "app/common/net/http.h"
#include "app/models/zelk_firewall.h"

namespace app::common::net {

// Where the two services are: Zelk by a literal IPv4 address, Mosk by a host name. Neither has a
// public default; an empty origin means none is set, and its tokens' runs end in an error result.
struct ZelkServiceOrigins {
    std::string zelk{};
    std::string mosk{};
};
// The origins the app's own client and its generated documents use: ZELKVARNEL_ZELK_ORIGIN and
// ZELKVARNEL_MOSK_ORIGIN, read once, unless set here (tests point them at their fakes; nullopt
// goes back to the environment's).
const ZelkServiceOrigins& zelkServiceOrigins();
void setZelkServiceOrigins(std::optional<ZelkServiceOrigins> origins);

// The one root both services are verified against (from Debian's ca-certificates); tests swap in
// their own CA.
const std::string& zelkSecurityContext();
void setZelkSecurityContextForTests(std::optional<std::string> pem);

struct ZelkDirectEndpoint {
    int port = 0;
    std::string username{}, password{};
};

// The per-run endpoint of the "zelk-direct" inbound: a free loopback port and 12- and 24-character
// credentials, chosen once; a failed opening is forgotten so the next call tries again.
class ZelkDirectListener {
  public:
    Deferred<ZelkDirectEndpoint> endpoint();
    // Tests whose core has bound the inbound itself hand its port in here; nullopt forgets it.
    void setForTests(std::optional<ZelkDirectEndpoint> endpoint);

  private:
    std::optional<Deferred<ZelkDirectEndpoint>> cached_;
};
ZelkDirectListener& zelkDirectListener();

// The document with every "zelk-direct" listener replaced by one for the endpoint, placed last.
Json withZelkDirectListener(const Json& config, const ZelkDirectEndpoint& endpoint);

// "PROXY user:pass@127.0.0.1:port" for the endpoint.
std::string zelkRouteOf(const ZelkDirectEndpoint& endpoint);
// The route, with "; DIRECT" after it for the Zelk service's address while it is not "DIRECT".
std::string zelkFindProxy(std::string_view address, std::string_view route, const ZelkServiceOrigins& origins);

struct ZelkHttpResponse {
    int statusCode = 0;
    std::string body{};
};

class ZelkDirectTransport {
  public:
    using RouteResolver = std::function<QCoro::Task<std::string>()>;
    ZelkDirectTransport(RouteResolver resolver, ZelkServiceOrigins origins);
    ~ZelkDirectTransport();

    // One exchange, limited to `timeout` as a whole; the body must be UTF-8.
    QCoro::Task<ZelkHttpResponse> send(std::string method, std::string address, Duration timeout);
    // Drops the pooled client; exchanges in progress finish on their connections.
    void reset();
    // How many pooled clients were made so far (a new route makes a new one).
    int clientsMade() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

struct ZelkFirewallClientOptions {
    Duration retryStep = std::chrono::milliseconds(1500);
    Duration attemptTimeout = std::chrono::seconds(20);
    Duration pollTimeout = std::chrono::seconds(5);
    int attempts = 3;
    Clock* clock = nullptr;
};

class ZelkFirewallClient {
  public:
    ZelkFirewallClient(std::shared_ptr<ZelkDirectTransport> transport, ZelkServiceOrigins origins,
                       ZelkFirewallClientOptions options = {});

    // Throw enums::FormatError only for a Mosk token no address can be formed from.
    QCoro::Task<models::ZelkTokenResult> whitelist(ZelkToken token);
    QCoro::Task<models::ZelkTokenResult> query(ZelkToken token);
    QCoro::Task<models::ZelkTokenResult> poll(ZelkToken token);
    void resetConnections();

  private:
    QCoro::Task<models::ZelkTokenResult> call(ZelkToken token, std::string method, std::string address,
                                              int attempts, Duration timeout);
    // An error result when the token's service has no origin set, else none.
    std::optional<models::ZelkTokenResult> unset(const ZelkToken& token) const;
    std::string zelkUri(const ZelkToken& token, bool add) const;
    std::string moskUri(const ZelkToken& token) const;

    std::shared_ptr<ZelkDirectTransport> transport_;
    ZelkServiceOrigins origins_;
    ZelkFirewallClientOptions options_;
};

// The answer readers (pure, for the client and the fuzz target).
models::ZelkTokenResult parseZelkAnswer(const ZelkToken& token, int status, std::string_view body);
models::ZelkTokenResult parseMoskAnswer(const ZelkToken& token, int status, std::string_view body);
// Every occurrence of the token's secret replaced by its label.
std::string redactToken(std::string_view text, const ZelkToken& token);

}  // namespace app::common::net
