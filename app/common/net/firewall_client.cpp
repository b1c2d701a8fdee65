#include "app/common/net/firewall_client.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>

#include "app/common/ids.h"
#include "app/common/strings.h"
#include "app/enum/errors.h"
#include "pinned_root.h"

namespace app::common::net {

using models::ZelkTokenResult;
using models::ZelkWhitelistEntry;

namespace {

std::optional<std::string>& SecurityOverride() {
    static std::optional<std::string> pem;
    return pem;
}

std::string ServiceHostOf(std::string_view address) {
    return QUrl(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size()))).host().toStdString();
}

// Like a URI component: everything but letters, digits and - _ . ! ~ * ' ( ) percent-encoded.
std::string EncodeComponent(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The text form of a JSON value in messages and entries.
std::string TextOf(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
    }
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::int64_t> TruncatedInt(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && std::fabs(d) < 9e18) return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// The object at the top of a body, or none (a decoding error included).
std::optional<Json> DecodeMap(std::string_view body) {
    try {
        Json j = ParseJson(body);
        if (j.is_object()) return j;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

const Json* Present(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string Snippet(std::string_view text) {
    const std::string t = trim(text);
    std::size_t i = 0, chars = 0;
    while (i < t.size() && chars < 80) {
        ++i;
        while (i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) ++i;
        ++chars;
    }
    if (i >= t.size()) return t;
    return t.substr(0, i) + "…";
}

ZelkTokenResult ErrorResult(const ZelkToken& token, std::string message) {
    return ZelkTokenResult{.label = token.label(), .type = enums::ZelkResultType::error, .message = std::move(message)};
}

std::string FirstMessage(const Json& o, std::initializer_list<const char*> keys, int status) {
    for (const char* k : keys)
        if (const Json* v = Present(o, k)) return TextOf(*v);
    return "HTTP " + std::to_string(status);
}

bool Ok(int status) { return status >= 200 && status <= 299; }

}  // namespace

const std::string& zelkSecurityContext() {
    static const std::string pinned = detail::kPinnedRootPem;
    return SecurityOverride() ? *SecurityOverride() : pinned;
}

void setZelkSecurityContextForTests(std::optional<std::string> pem) { SecurityOverride() = std::move(pem); }

namespace {
std::optional<ZelkServiceOrigins>& OriginsOverride() {
    static std::optional<ZelkServiceOrigins> origins;
    return origins;
}
}  // namespace

const ZelkServiceOrigins& zelkServiceOrigins() {
    static const ZelkServiceOrigins defaults = [] {
        auto read = [](const char* name) {
            const char* set = std::getenv(name);
            std::string origin = set ? std::string(set) : std::string();
            while (!origin.empty() && (origin.back() == '/' || origin.back() == ' ')) origin.pop_back();
            return origin;
        };
        return ZelkServiceOrigins{read("ZELKVARNEL_ZELK_ORIGIN"), read("ZELKVARNEL_MOSK_ORIGIN")};
    }();
    return OriginsOverride() ? *OriginsOverride() : defaults;
}

void setZelkServiceOrigins(std::optional<ZelkServiceOrigins> origins) { OriginsOverride() = std::move(origins); }

std::string redactToken(std::string_view text, const ZelkToken& token) {
    const std::string secret = token.secret(), label = token.label();
    std::string out(text);
    if (secret.empty()) return out;
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + label.size()))
        out.replace(at, secret.size(), label);
    return out;
}

// ---- The endpoint and the inbound ----

Deferred<ZelkDirectEndpoint> ZelkDirectListener::endpoint() {
    if (cached_ && !cached_->failedAlready()) return *cached_;
    Deferred<ZelkDirectEndpoint> d;
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        cached_.reset();
        d.fail(std::make_exception_ptr(std::runtime_error("no free loopback port: " + server.errorString().toStdString())));
        return d;
    }
    ZelkDirectEndpoint e{server.serverPort(), generateRandomSecret(12), generateRandomSecret(24)};
    server.close();
    d.complete(std::move(e));
    cached_ = d;
    return d;
}

void ZelkDirectListener::setForTests(std::optional<ZelkDirectEndpoint> endpoint) {
    cached_.reset();
    if (!endpoint) return;
    Deferred<ZelkDirectEndpoint> d;
    d.complete(std::move(*endpoint));
    cached_ = d;
}

ZelkDirectListener& zelkDirectListener() {
    static ZelkDirectListener listener;
    return listener;
}

Json withZelkDirectListener(const Json& config, const ZelkDirectEndpoint& endpoint) {
    Json out = config.is_object() ? config : Json::object();
    Json listeners = Json::array();
    if (auto it = config.find("listeners"); config.is_object() && it != config.end() && it->is_array())
        for (const Json& l : *it)
            if (!(l.is_object() && l.contains("name") && l["name"] == "zelk-direct")) listeners.push_back(l);
    Json inbound = Json::object();
    inbound["name"] = "zelk-direct";
    inbound["type"] = "http";
    inbound["listen"] = "127.0.0.1";
    inbound["port"] = endpoint.port;
    Json user = Json::object();
    user["username"] = endpoint.username;
    user["password"] = endpoint.password;
    inbound["users"] = Json::array({user});
    inbound["proxy"] = "DIRECT";
    listeners.push_back(std::move(inbound));
    out["listeners"] = std::move(listeners);
    return out;
}

std::string zelkRouteOf(const ZelkDirectEndpoint& e) {
    return "PROXY " + e.username + ":" + e.password + "@127.0.0.1:" + std::to_string(e.port);
}

std::string zelkFindProxy(std::string_view address, std::string_view route, const ZelkServiceOrigins& origins) {
    if (route != "DIRECT" && ServiceHostOf(address) == ServiceHostOf(origins.zelk)) return std::string(route) + "; DIRECT";
    return std::string(route);
}

// ---- The transport ----

struct ZelkDirectTransport::Impl {
    RouteResolver resolver;
    ZelkServiceOrigins origins;
    std::optional<std::string> route;
    std::shared_ptr<HttpClient> client;
    int made = 0;

    std::shared_ptr<HttpClient> clientFor(const std::string& r) {
        if (route != r) {
            client.reset();
            route = r;
        }
        if (!client) {
            HttpClientOptions o;
            o.trustedRootsPem = zelkSecurityContext();
            o.findProxy = [r, origins = origins](const std::string& address) { return zelkFindProxy(address, r, origins); };
            o.idleTimeout = std::chrono::seconds(30);
            client = DorvaneHttpOverrides::createHttpClient(std::move(o));
            ++made;
        }
        return client;
    }
};

ZelkDirectTransport::ZelkDirectTransport(RouteResolver resolver, ZelkServiceOrigins origins)
    : impl_(std::make_shared<Impl>()) {
    impl_->resolver = std::move(resolver);
    impl_->origins = std::move(origins);
}

ZelkDirectTransport::~ZelkDirectTransport() = default;

QCoro::Task<ZelkHttpResponse> ZelkDirectTransport::send(std::string method, std::string address, Duration timeout) {
    auto impl = impl_;
    const std::string route = co_await impl->resolver();
    std::shared_ptr<HttpClient> client = impl->clientFor(route);
    HttpRequest request;
    request.method = std::move(method);
    request.address = std::move(address);
    request.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    request.connectTimeout = std::chrono::seconds(5);
    request.timeout = timeout;
    request.maxBody = kServiceBodyCap;
    std::exception_ptr failure;
    HttpResponse response;
    try {
        response = co_await client->send(std::move(request));
        if (!isValidUtf8(response.body)) throw HttpError(HttpError::Kind::badBody, "the answer is not UTF-8");
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (impl->client == client) impl->client.reset();
        std::rethrow_exception(failure);
    }
    co_return ZelkHttpResponse{response.status, std::move(response.body)};
}

void ZelkDirectTransport::reset() { impl_->client.reset(); }

int ZelkDirectTransport::clientsMade() const { return impl_->made; }

// ---- The answers ----

ZelkTokenResult parseZelkAnswer(const ZelkToken& token, int status, std::string_view body) {
    const auto o = DecodeMap(body);
    if (!o)
        return ErrorResult(token, "HTTP " + std::to_string(status) + ": " + Snippet(redactToken(body, token)));
    std::optional<std::string> currentIp;
    if (const Json* ip = Present(*o, "currentIp")) currentIp = TextOf(*ip);
    ZelkTokenResult r{.label = token.label(), .type = enums::ZelkResultType::error, .currentIp = currentIp};
    if (!Ok(status)) {
        r.type = enums::ZelkResultType::rejected;
        r.message = redactToken(FirstMessage(*o, {"message", "msg", "error"}, status), token);
        return r;
    }
    auto list = o->find("whitelist");
    if (list == o->end() || !list->is_array()) {
        r.message = Snippet(redactToken(body, token));
        return r;
    }
    std::vector<ZelkWhitelistEntry> entries;
    for (const Json& e : *list) {
        if (e.is_object()) {
            auto ip = e.find("ip");
            auto slot = e.find("slot");
            entries.push_back(ZelkWhitelistEntry{.ip = ip == e.end() ? "null" : TextOf(*ip),
                                                 .slot = slot == e.end() ? std::nullopt : TruncatedInt(*slot)});
        } else {
            entries.push_back(ZelkWhitelistEntry{.ip = TextOf(e)});
        }
    }
    if (auto limit = o->find("limit"); limit != o->end()) r.limit = TruncatedInt(*limit);
    auto enabled = o->find("enabled");
    if (enabled != o->end() && enabled->is_boolean() && !enabled->get<bool>()) {
        r.type = enums::ZelkResultType::disabled;
    } else {
        r.type = enums::ZelkResultType::notApplied;
        for (const auto& e : entries)
            if (sameC24(e.ip, currentIp)) r.type = enums::ZelkResultType::applied;
    }
    r.whitelist = models::List<ZelkWhitelistEntry>(std::move(entries));
    return r;
}

ZelkTokenResult parseMoskAnswer(const ZelkToken& token, int status, std::string_view body) {
    const auto o = DecodeMap(body);
    if (!o)
        return ErrorResult(token, "HTTP " + std::to_string(status) + ": " + Snippet(redactToken(body, token)));
    const Json* ipValue = Present(*o, "ip");
    const Json* statusValue = Present(*o, "status");
    const std::string ip = ipValue ? TextOf(*ipValue) : "";
    if (Ok(status) && statusValue && TextOf(*statusValue) == "success" && !ip.empty()) {
        ZelkTokenResult r{.label = token.label(), .type = enums::ZelkResultType::applied, .currentIp = ip,
                          .whitelist = models::List<ZelkWhitelistEntry>{ZelkWhitelistEntry{.ip = ip}}};
        if (const Json* m = Present(*o, "message")) r.message = redactToken(TextOf(*m), token);
        return r;
    }
    return ZelkTokenResult{.label = token.label(), .type = enums::ZelkResultType::rejected,
                           .message = redactToken(FirstMessage(*o, {"message", "msg"}, status), token)};
}

// ---- The client ----

ZelkFirewallClient::ZelkFirewallClient(std::shared_ptr<ZelkDirectTransport> transport, ZelkServiceOrigins origins,
                                       ZelkFirewallClientOptions options)
    : transport_(std::move(transport)), origins_(std::move(origins)), options_(options) {
    if (options_.clock == nullptr) options_.clock = &systemClock();
}

std::string ZelkFirewallClient::zelkUri(const ZelkToken& token, bool add) const {
    return origins_.zelk + "/api/firewall/" + EncodeComponent(token.value()) + (add ? "/add" : "");
}

std::string ZelkFirewallClient::moskUri(const ZelkToken& token) const {
    const std::string secret = token.secret();
    // Appended as it is, so only characters that cannot change the address are allowed.
    const bool plain = !secret.empty() && std::all_of(secret.begin(), secret.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == '~';
    });
    if (!plain) throw enums::FormatError("malformed mosk token " + token.label());
    return origins_.mosk + "/api/open?token=" + secret;
}

std::optional<ZelkTokenResult> ZelkFirewallClient::unset(const ZelkToken& token) const {
    const bool mosk = token.kind() == enums::ZelkTokenKind::mosk;
    if (!(mosk ? origins_.mosk : origins_.zelk).empty()) return std::nullopt;
    return ErrorResult(token, mosk ? "no Mosk service is set" : "no Zelk service is set");
}

QCoro::Task<ZelkTokenResult> ZelkFirewallClient::whitelist(ZelkToken token) {
    if (auto none = unset(token)) co_return *none;
    if (token.kind() == enums::ZelkTokenKind::mosk)
        co_return co_await call(token, "POST", moskUri(token), options_.attempts, options_.attemptTimeout);
    co_return co_await call(token, "POST", zelkUri(token, true), options_.attempts, options_.attemptTimeout);
}

QCoro::Task<ZelkTokenResult> ZelkFirewallClient::query(ZelkToken token) {
    if (auto none = unset(token)) co_return *none;
    if (token.kind() == enums::ZelkTokenKind::mosk)
        co_return co_await call(token, "POST", moskUri(token), options_.attempts, options_.attemptTimeout);
    co_return co_await call(token, "GET", zelkUri(token, false), options_.attempts, options_.attemptTimeout);
}

QCoro::Task<ZelkTokenResult> ZelkFirewallClient::poll(ZelkToken token) {
    if (auto none = unset(token)) co_return *none;
    if (token.kind() == enums::ZelkTokenKind::mosk)
        co_return co_await call(token, "POST", moskUri(token), 1, options_.pollTimeout);
    co_return co_await call(token, "GET", zelkUri(token, false), 1, options_.pollTimeout);
}

void ZelkFirewallClient::resetConnections() { transport_->reset(); }

QCoro::Task<ZelkTokenResult> ZelkFirewallClient::call(ZelkToken token, std::string method, std::string address,
                                                      int attempts, Duration timeout) {
    auto transport = transport_;
    Clock* clock = options_.clock;
    const Duration step = options_.retryStep;
    std::string last = "no attempt";
    for (int n = 1; n <= attempts; ++n) {
        if (n > 1) co_await Sleep(*clock, step * (n - 1));
        std::optional<ZelkHttpResponse> answer;
        bool timedOut = false;
        try {
            answer = co_await transport->send(method, address, timeout);
        } catch (const HttpError& e) {
            last = e.what();
            timedOut = e.kind() == HttpError::Kind::timeout || e.kind() == HttpError::Kind::connectTimeout;
        } catch (const std::exception& e) {
            last = e.what();
        }
        if (!answer) {
            if (timedOut) transport->reset();
            continue;
        }
        const int s = answer->statusCode;
        const bool transient = s >= 500 || s == 429 || (!Ok(s) && s != 403 && !DecodeMap(answer->body));
        if (transient) {
            last = "HTTP " + std::to_string(s);
            continue;
        }
        co_return token.kind() == enums::ZelkTokenKind::mosk ? parseMoskAnswer(token, s, answer->body)
                                                             : parseZelkAnswer(token, s, answer->body);
    }
    co_return ErrorResult(token, redactToken(last, token));
}

}  // namespace app::common::net
