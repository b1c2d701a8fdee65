/*
 * A rendezvous server over HTTP/1: a host registers a realm name and gets a session token, keeps
 * the session alive with heartbeats and listens on an event stream. A client's connect request
 * queues a "punch" event for that host and waits on a slot keyed by its nonce; the host's connect
 * response fills the slot, and the client gets the host's addresses. Handle routes requests to the
 * do... methods, which share the realm, session and per-IP tables under mu_. The lock is held in
 * short scopes that end before any co_await. New ties the server to its sockets and to a task that
 * removes expired sessions.
 */
#include "core/engine/listener/hysteria2_realm/realm.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/gofmt/json.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/common/utils/hex.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/listener/config/config.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/xhttp/xhttp.h"

namespace core::hysteria2_realm {

namespace {

using json = nlohmann::ordered_json;
using Exchange = std::shared_ptr<xhttp::ServerExchange>;

// A request's head must arrive within this; nothing else is timed (event streams stay open).
constexpr std::chrono::seconds kHeadWait{10};

std::span<const uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Returns the raw 32 digest bytes, not hex. The same form serves as the key of sessions_ and as
// the input of the token comparison, so both sides must be made here.
std::string sha256(std::string_view s) {
    std::string d(32, '\0');
    crypto::Digest(crypto::Hash::SHA256, {bytesOf(s)}, reinterpret_cast<uint8_t*>(d.data()));
    return d;
}

// 16 random bytes give a token of 32 hex characters.
std::string randToken() {
    uint8_t b[16];
    crypto::RandomBytes(b);
    return utils::EncodeHex(b);
}

// The exchange is taken by reference, so the task must be awaited while the caller's pointer lives
// and not be spawned on its own. Write errors are dropped because there is no other way left to
// reach the client.
Task<void> answer(const Exchange& x, int status, std::string body, const char* type = "application/json") {
    xhttp::Header h;
    if (!body.empty()) {
        h.Set("Content-Type", type);
        h.Set("Content-Length", std::to_string(body.size()));
    } else {
        h.Set("Content-Length", "0");
    }
    (void)x->WriteHeader(status, h);
    if (!body.empty()) (void)co_await x->Write(bytesOf(body));
}

Task<void> answerError(const Exchange& x, int status, std::string_view code, std::string_view message) {
    std::string body = "{\"error\":";
    gofmt::AppendJSONString(body, code);
    body += ",\"message\":";
    gofmt::AppendJSONString(body, message);
    body += "}\n";
    co_await answer(x, status, std::move(body));
}

std::string jsonList(const std::vector<std::string>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); i++) {
        if (i) out += ',';
        gofmt::AppendJSONString(out, list[i]);
    }
    return out + "]";
}

// {"addresses":[...],"nonce":"...","obfs":"..."}, keys in order as every answer has them.
std::string punchJSON(const std::vector<std::string>& addresses, std::string_view nonce, std::string_view obfs) {
    std::string out = "{\"addresses\":" + jsonList(addresses) + ",\"nonce\":";
    gofmt::AppendJSONString(out, nonce);
    out += ",\"obfs\":";
    gofmt::AppendJSONString(out, obfs);
    return out + "}";
}

// A JSON body as the common decoder reads it: the first value counts, keys match regardless of
// case (a later key wins), unknown keys are ignored. Nothing on an empty body; an error text on a
// body that is no object or has a field of the wrong type.
struct body {
    // Tells a blank body from one like {}: a heartbeat may come without a body, while
    // decodeRequired refuses it.
    bool empty = false;
    std::optional<std::vector<std::string>> addresses;  // absent or null: none
    std::string nonce, obfs;
};

// The size comparison has to come first, because std::equal is given no end for b and would read
// past a shorter one.
bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<body> decode(std::string_view text) {
    body b;
    if (std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; })) {
        b.empty = true;
        return b;
    }
    json j;
    try {
        std::istringstream in{std::string(text)};
        in >> j;  // stops after the first value, as the decoder does
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A bare null counts as a body with nothing in it, yet not as a blank one. It passes
    // decodeRequired and fails later, in checkAddresses, for having no address.
    if (j.is_null()) return b;
    if (!j.is_object()) return std::nullopt;
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& key = it.key();
        const json& v = it.value();
        if (equalFold(key, "addresses")) {
            // A null clears what an earlier spelling of the key had set, whereas a null nonce or
            // obfs further down leaves the earlier value standing.
            if (v.is_null()) {
                b.addresses.reset();
                continue;
            }
            if (!v.is_array()) return std::nullopt;
            std::vector<std::string> list;
            for (const json& e : v) {
                // A null element becomes an empty text and keeps its place in the list, so
                // checkAddresses gets to judge it like the other elements.
                if (e.is_null()) {
                    list.emplace_back();
                    continue;
                }
                if (!e.is_string()) return std::nullopt;
                list.push_back(e.get<std::string>());
            }
            b.addresses = std::move(list);
        } else if (equalFold(key, "nonce") || equalFold(key, "obfs")) {
            std::string& field = equalFold(key, "nonce") ? b.nonce : b.obfs;
            if (v.is_null()) continue;
            if (!v.is_string()) return std::nullopt;
            field = v.get<std::string>();
        }
    }
    return b;
}

// "" when the list holds 1 to 8 IP:port texts.
// A body that must be there: an empty one fails as the decoder's end of input does.
std::optional<body> decodeRequired(std::string_view text) {
    std::optional<body> b = decode(text);
    if (b && b->empty) return std::nullopt;
    return b;
}

std::string checkAddresses(const std::vector<std::string>& list) {
    if (list.empty()) return "at least one address required";
    if (list.size() > Server::kMaxAddresses) return gofmt::Sprintf("too many addresses (max %d)", Server::kMaxAddresses);
    for (const std::string& a : list) {
        if (!netip::ParseAddrPort(a)) return gofmt::Sprintf("invalid address: %s", a);
    }
    return "";
}

// Upper and lower case digits both pass and the text is not normalised. Pending attempts are keyed
// by the nonce exactly as sent, so a connect response must repeat it in the same case.
std::string checkHex(std::string_view name, std::string_view value, size_t length) {
    if (value.size() != length) return gofmt::Sprintf("%s must be %d hex characters", name, length);
    if (!std::all_of(value.begin(), value.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return gofmt::Sprintf("%s must be valid hex", name);
    return "";
}

// The checks of a required {"addresses"} body and of a connect body: "" with the body filled in
// when accepted, else the message of the 400 answer.
std::string checkAddressBody(std::string_view text, body& out) {
    std::optional<body> b = decodeRequired(text);
    if (!b) return "invalid json";
    out = std::move(*b);
    // After this line the list exists even if the key was missing, which is why callers may
    // dereference out.addresses without a test once the check has returned "".
    if (!out.addresses) out.addresses.emplace();
    return checkAddresses(*out.addresses);
}

// The first failing check decides the message, since each later one runs only while bad is still
// empty. The lengths 32 and 64 count hex characters, that is 16 and 32 bytes.
std::string checkConnectBody(std::string_view text, body& out) {
    std::string bad = checkAddressBody(text, out);
    if (bad.empty()) bad = checkHex("nonce", out.nonce, 32);
    if (bad.empty()) bad = checkHex("obfs", out.obfs, 64);
    return bad;
}

// The scheme is matched with its exact case and a single space: "Bearer abc" gives "abc". Anything
// else gives an empty text, which matches no session because session tokens are 32 characters
// long.
std::string bearer(const xhttp::ServerExchange& x) {
    const std::string v = x.Req().Header.Get("Authorization");
    if (v.size() > 6 && v.starts_with("Bearer ")) return v.substr(7);
    return "";
}

// The host of host:port, or the text itself when it has no port.
std::string_view dropPort(std::string_view s) {
    // A bracketed host loses its brackets only together with a port: "[::1]:443" becomes "::1",
    // while "[::1]" is returned whole.
    if (s.starts_with('[')) {
        size_t close = s.find(']');
        if (close != std::string_view::npos && close + 1 < s.size() && s[close + 1] == ':') return s.substr(1, close - 1);
        return s;
    }
    size_t colon = s.find(':');
    if (colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) return s.substr(0, colon);
    return s;
}

std::optional<std::string> ipText(std::string_view host) {
    Result<netip::Addr> a = netip::ParseAddr(host);
    if (!a) return std::nullopt;
    return a->Unmap().String();
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// A path segment with its %XX escapes decoded; none when an escape is broken.
std::optional<std::string> unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Two characters must follow the percent sign. In "%4" the index is 0 and 0 + 2 reaches
        // the size 2, so it is refused; "%41" has size 3 and goes on.
        if (i + 2 >= s.size()) return std::nullopt;
        auto hexv = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            c = char(std::tolower(static_cast<unsigned char>(c)));
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        int hi = hexv(s[i + 1]), lo = hexv(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "%41" the digits are 4 and 1, and 4 << 4 | 1 is 0x41, the letter A. The loop's own
        // step passes the percent sign and the line below adds the two digits.
        out += char(hi << 4 | lo);
        i += 2;
    }
    return out;
}

// Reads the body up to the limit; none when it goes past it or breaks off.
Task<std::optional<std::string>> readBody(const Exchange& x) {
    std::string out;
    uint8_t chunk[1024];
    for (;;) {
        net::IoResult r = co_await x->ReadBody(chunk);
        // Bytes can arrive together with the end of input, so they are kept before the error is
        // looked at. The limit is tested after the append: a body of exactly kBodyLimit bytes is
        // accepted, and the buffer never passes the limit by more than one chunk.
        out.append(reinterpret_cast<const char*>(chunk), r.n);
        if (out.size() > Server::kBodyLimit) co_return std::nullopt;
        if (r.err) {
            if (errors::Is(r.err, errors::ErrEOF)) co_return out;
            co_return std::nullopt;
        }
    }
}

constexpr const char* kLog = "[RealmServer] ";

}  // namespace

namespace {

// One connection's requests, one after another; the server is held while they run.
Task<void> serveConn(std::shared_ptr<Server> server, std::shared_ptr<const stdtls::Config> tls, net::ConnPtr c) {
    if (tls) c = stdtls::Server(std::move(c), tls);
    xhttp::ExchangeHandler handle = [server](Exchange x) { return server->Handle(std::move(x)); };
    co_await xhttp::ServeHTTP1(std::move(c), std::move(handle), nullptr, kHeadWait);
}

}  // namespace

// One connect attempt waiting for the host's answer. The session's pending map and the waiting
// doConnect share ownership, so taking the slot out of the map does not end it under the waiter.
// Both answer and closed are written under mu_ before ready fires.
struct Server::pendingSlot {
    bool closed = false;
    std::optional<std::vector<std::string>> answer;
    runtime::Event ready;
};

// A registered realm, reachable by name through realms_ and by hashed token through sessions_. The
// id, realmID and clientIP fields are fixed at registration; the others change under mu_. Once
// closed is set it stays set, and code that kept a pointer across an unlocked stretch has to look
// at it again.
struct Server::session {
    std::string id;  // the session token; kept here only to unlink it
    std::string realmID;
    std::vector<std::string> addresses;
    Clock::time_point expires;
    std::deque<std::pair<std::string, std::string>> events;  // kind, compact JSON data
    // One entry per event stream that is asleep. An entry is used once: whoever fires the list
    // also clears it, and a stream that finds nothing to send adds a new one.
    std::vector<std::shared_ptr<runtime::Event>> eventWaiters;
    bool closed = false;
    std::string clientIP;
    std::map<std::string, std::shared_ptr<pendingSlot>> pending;
};

std::string Hysteria2RealmServer::String() const {
    using listenerconfig::DigestOf;
    // The ordered JSON type keeps the keys as they are inserted here, so equal configurations give
    // equal text. Optional fields that are unset are left out, while the token is always present,
    // if only as an empty text.
    json j = {{"enable", Enable}, {"listen", Listen}};
    j["token"] = Token.empty() ? "" : DigestOf(Token);
    j["max-realms"] = MaxRealms;
    j["max-realms-per-ip"] = MaxRealmsPerIP;
    if (!TrustedProxyHeader.empty()) j["trusted-proxy-header"] = TrustedProxyHeader;
    j["realm-name-pattern"] = RealmNamePattern;
    if (!Certificate.empty()) j["certificate"] = Certificate;
    if (!PrivateKey.empty()) j["private-key"] = DigestOf(PrivateKey);
    if (!ClientAuthType.empty()) j["client-auth-type"] = ClientAuthType;
    if (!ClientAuthCert.empty()) j["client-auth-cert"] = ClientAuthCert;
    if (!EchKey.empty()) j["ech-key"] = EchKey;
    if (!ALPN.empty()) j["alpn"] = ALPN;
    return listenerconfig::Text(j);
}

// The initialisers of pattern_ and now_ read from o_, so o_ has to stay declared ahead of them in
// the class. A caller may pass its own clock; expiry is then measured by it throughout.
Server::Server(Options o) : o_(std::move(o)), pattern_(o_.pattern), now_(o_.now) {
    if (!pattern_) pattern_ = std::make_shared<re2::RE2>(kDefaultRealmNamePattern);
    if (!now_) now_ = [] { return Clock::now(); };
}

Server::~Server() = default;

// Sessions that have run out still count until Reap takes them away.
size_t Server::RealmCount() const {
    std::lock_guard lock(mu_);
    return realms_.size();
}

bool Server::realmTokenMatches(const std::string& credential) const {
    // Without a configured realm token every register and connect is refused, instead of being
    // open to all.
    if (o_.realmToken.empty()) return false;
    // Both sides hashed first, so neither the content nor the length leaks through the time taken.
    const std::string a = sha256(credential), b = sha256(o_.realmToken);
    return crypto::ConstantTimeEqual(bytesOf(a), bytesOf(b));
}

// The caller must hold mu_. Expiry is tested here as well as in Reap, so a session stops working
// as soon as its time has passed and not only when the reaper comes round. At the exact expiry
// time it still works.
Server::SessionPtr Server::getSessionByToken(const std::string& token) const {
    auto it = sessions_.find(sha256(token));
    if (it == sessions_.end() || it->second->closed || now_() > it->second->expires) return nullptr;
    return it->second;
}

// The caller must hold mu_, and s must not refer to an entry inside realms_ or sessions_, since
// those entries are erased here. A second call for the same session does nothing, so callers may
// race to remove it.
void Server::removeSessionLocked(const SessionPtr& s) {
    if (s->closed) return;
    s->closed = true;
    // Sleeping event streams wake, find closed set and end.
    for (auto& w : s->eventWaiters) w->Fire();
    s->eventWaiters.clear();
    auto r = realms_.find(s->realmID);
    // The name is released only if it still belongs to this very session.
    if (r != realms_.end() && r->second == s) realms_.erase(r);
    auto t = sessions_.find(sha256(s->id));
    if (t != sessions_.end()) {
        // The per-IP count goes down only together with the entry in sessions_, so each
        // registration is taken back exactly once. An address whose count reaches zero leaves the
        // map, which keeps it from growing with past clients.
        auto c = ipCounts_.find(s->clientIP);
        if (c != ipCounts_.end() && --c->second <= 0) ipCounts_.erase(c);
        sessions_.erase(t);
    }
    for (auto& [nonce, slot] : s->pending) {
        // A waiting connect is woken at once and answers that the realm is gone, instead of
        // sitting out its time limit.
        slot->closed = true;
        slot->ready.Fire();
    }
    s->pending.clear();
    s->events.clear();
}

bool Server::removeExpiredSession(const SessionPtr& s, Clock::time_point now) {
    std::lock_guard lock(mu_);
    // Reap chose the session under an earlier lock, and a heartbeat may have renewed it since, so
    // the expiry is tested again before removal.
    if (s->closed || !(now > s->expires)) return false;
    removeSessionLocked(s);
    return true;
}

std::shared_ptr<Server::pendingSlot> Server::registerPending(const SessionPtr& s, const std::string& nonce) {
    std::lock_guard lock(mu_);
    // A closed session, a full map and a nonce already in use all give null, and doConnect answers
    // each of them with the same 503. Refusing a repeated nonce keeps one attempt from receiving
    // another's answer.
    if (s->closed || s->pending.size() >= kPendingPerSession || s->pending.count(nonce)) return nullptr;
    auto slot = std::make_shared<pendingSlot>();
    s->pending.emplace(nonce, slot);
    return slot;
}

bool Server::deliverPending(const SessionPtr& s, const std::string& nonce, std::vector<std::string> addresses) {
    std::lock_guard lock(mu_);
    if (s->closed) return false;
    auto it = s->pending.find(nonce);
    if (it == s->pending.end()) return false;
    // The answer must be in place before the event fires, because the waiter looks at it on
    // waking. Erasing the entry makes a second response for the same nonce fail with false, which
    // becomes a 404.
    it->second->answer = std::move(addresses);
    it->second->ready.Fire();
    s->pending.erase(it);
    return true;
}

void Server::cancelPending(const SessionPtr& s, const std::string& nonce) {
    std::lock_guard lock(mu_);
    s->pending.erase(nonce);
}

// The caller must hold mu_. A full queue refuses the new event and keeps the older ones. Events
// also pile up while no stream is connected and are delivered when one opens.
bool Server::sendEventLocked(const SessionPtr& s, std::string kind, std::string data) {
    if (s->closed || s->events.size() >= kEventQueue) return false;
    s->events.emplace_back(std::move(kind), std::move(data));
    for (auto& w : s->eventWaiters) w->Fire();
    s->eventWaiters.clear();
    return true;
}

void Server::Reap() {
    std::vector<SessionPtr> expired;
    Clock::time_point now;
    {
        std::lock_guard lock(mu_);
        now = now_();
        // Removal erases from sessions_, which would break this iteration, so the expired sessions
        // are collected first and removed after the loop, each under its own lock.
        for (const auto& [token, s] : sessions_) {
            if (s->expires < now) expired.push_back(s);
        }
    }
    for (const SessionPtr& s : expired) {
        if (removeExpiredSession(s, now)) log::Debugln("%ssession expired realm=%s", kLog, s->realmID);
    }
}

// Holding the server weakly lets it be destroyed while this task sleeps. The strong pointer lives
// only inside one round of the loop and is released before the next sleep. The task ends when the
// context is cancelled or the server is gone.
Task<void> Server::Reaper(std::weak_ptr<Server> server, runtime::ContextPtr ctx) {
    for (;;) {
        Error err = co_await runtime::Sleep(ctx, std::chrono::seconds(1));
        if (err) co_return;
        std::shared_ptr<Server> s = server.lock();
        if (!s) co_return;
        s->Reap();
    }
}

void Server::RemoveAll() {
    std::lock_guard lock(mu_);
    // Copies are taken because removal changes both maps. A session found in both appears twice,
    // and its second removal is a no-op.
    std::vector<SessionPtr> all;
    for (const auto& [token, s] : sessions_) all.push_back(s);
    for (const auto& [name, s] : realms_) all.push_back(s);
    for (const SessionPtr& s : all) removeSessionLocked(s);
}

// The token must belong to the realm named in the path: one issued for realm "a" gives null on
// realm "b". The lock is released on return, so the session may close before the caller uses it.
Server::SessionPtr Server::sessionFor(const xhttp::ServerExchange& x, const std::string& id) const {
    std::lock_guard lock(mu_);
    SessionPtr s = getSessionByToken(bearer(x));
    return s && s->realmID == id ? s : nullptr;
}

Task<void> Server::unauthorizedRealm(Exchange x, const char* what, std::string id, std::string ip) {
    log::Debugln("%s%s unauthorized realm=%s remote=%s", kLog, what, id, ip);
    co_await answerError(x, 401, "invalid_token", "invalid realm token");
}

Task<void> Server::unauthorized(Exchange x, const char* what, std::string id, std::string ip) {
    log::Debugln("%s%s unauthorized realm=%s remote=%s", kLog, what, id, ip);
    co_await answerError(x, 401, "invalid_token", "invalid session token");
}

std::string Server::clientIP(const xhttp::ServerExchange& x) const {
    if (!o_.proxyHeader.empty()) {
        const std::string v = x.Req().Header.Get(o_.proxyHeader);
        if (!v.empty()) {
            const std::string first = trim(std::string_view(v).substr(0, v.find(',')));
            if (std::optional<std::string> ip = ipText(dropPort(first))) return *ip;
        }
    }
    const std::string remote = x.RemoteAddr() ? x.RemoteAddr()->String() : "";
    std::string_view host = dropPort(remote);
    if (std::optional<std::string> ip = ipText(host)) return *ip;
    // Without a parsable IP the raw text stands in, so peers with the same text share one per-IP
    // count.
    return std::string(host);
}

Task<void> Server::Handle(Exchange x) {
    const xhttp::ServerRequest& req = x->Req();
    std::vector<std::string> segments;
    bool ok = req.Path.starts_with("/v1/");
    if (ok) {
        std::string_view rest = std::string_view(req.Path).substr(4);
        for (;;) {
            size_t slash = rest.find('/');
            // The path is split before escapes are decoded, so "%2F" becomes a slash inside a
            // segment and does not start a new one. Empty segments are refused, which makes
            // "/v1/home/" an unknown path.
            std::optional<std::string> seg = unescape(rest.substr(0, slash));
            if (!seg || seg->empty()) {
                ok = false;
                break;
            }
            segments.push_back(std::move(*seg));
            if (slash == std::string_view::npos) break;
            rest = rest.substr(slash + 1);
        }
    }
    enum class Route { none, realm, events, heartbeat, connect, connectResponse } route = Route::none;
    if (ok) {
        if (segments.size() == 1) {
            route = Route::realm;
        } else if (segments.size() == 2 && segments[1] == "events") {
            route = Route::events;
        } else if (segments.size() == 2 && segments[1] == "heartbeat") {
            route = Route::heartbeat;
        } else if (segments.size() == 2 && segments[1] == "connect") {
            route = Route::connect;
        } else if (segments.size() == 3 && segments[1] == "connects") {
            route = Route::connectResponse;
        }
    }
    if (route == Route::none) {
        co_await answerError(x, 404, "not_found", "unknown path");
        co_return;
    }
    const std::string& m = req.Method;
    const bool allowed = (route == Route::realm && (m == "POST" || m == "DELETE")) ||
                         (route == Route::events && m == "GET") ||
                         (route != Route::realm && route != Route::events && m == "POST");
    if (!allowed) {
        co_await answerError(x, 405, "bad_request", "method not allowed");
        co_return;
    }
    // The body is read for every allowed request, GET and DELETE included. A failed read is not
    // answered here; it shows up as invalid JSON in those handlers that parse a body, so a broken
    // heartbeat body is not mistaken for a blank one.
    std::optional<std::string> text = co_await readBody(x);
    const std::string& id = segments[0];
    // PartialMatch looks for the pattern anywhere in the decoded name, so a pattern meant to bind
    // the whole name needs its own anchors: "[a-z]+" also accepts "A-b".
    if (!RE2::PartialMatch(id, *pattern_)) {
        co_await answerError(x, 400, "bad_request", "invalid realm name");
        co_return;
    }
    std::string ip = clientIP(*x);
    // An oversized or broken body reads as no JSON at all.
    std::string b = text ? std::move(*text) : std::string("\x01", 1);
    switch (route) {
        case Route::realm:
            if (m == "POST") {
                co_await doRegister(x, id, std::move(ip), std::move(b));
            } else {
                co_await doDeregister(x, id, std::move(ip));
            }
            break;
        case Route::events: co_await doEvents(x, id, std::move(ip)); break;
        case Route::heartbeat: co_await doHeartbeat(x, id, std::move(ip), std::move(b)); break;
        case Route::connect: co_await doConnect(x, id, std::move(ip), std::move(b)); break;
        case Route::connectResponse: co_await doConnectResponse(x, id, segments[2], std::move(ip), std::move(b)); break;
        case Route::none: break;
    }
}


Task<void> Server::doRegister(Exchange x, std::string id, std::string ip, std::string text) {
    if (!realmTokenMatches(bearer(*x))) {
        co_await unauthorizedRealm(x, "register", id, ip);
        co_return;
    }
    body b;
    if (std::string bad = checkAddressBody(text, b); !bad.empty()) {
        co_await answerError(x, 400, "bad_request", bad);
        co_return;
    }
    const std::vector<std::string>& addresses = *b.addresses;
    // The decision is made under the lock and answered after it, because sending the answer
    // suspends and the mutex must not be held across that.
    enum { registered, taken, globalLimit, ipLimit } outcome = registered;
    std::string token;
    {
        // Checking and inserting share one lock scope; split in two, a pair of simultaneous
        // requests could both find the name free or both pass a limit.
        std::lock_guard lock(mu_);
        auto count = ipCounts_.find(ip);
        // An expired realm that has not been reaped still holds its name, so registering again can
        // meet a conflict until the next Reap.
        if (realms_.count(id)) {
            outcome = taken;
        } else if (o_.maxRealms > 0 && int64_t(realms_.size()) >= o_.maxRealms) {
            outcome = globalLimit;
        } else if (o_.maxRealmsPerIP > 0 && count != ipCounts_.end() && count->second >= o_.maxRealmsPerIP) {
            outcome = ipLimit;
        } else {
            auto s = std::make_shared<session>();
            s->id = token = randToken();
            s->realmID = id;
            s->addresses = addresses;
            s->expires = now_() + kSessionTTL;
            s->clientIP = ip;
            // These three tables change together, and removeSessionLocked undoes the same three; a
            // new index of sessions needs a line in both places.
            realms_[id] = s;
            sessions_[sha256(token)] = s;
            ipCounts_[ip]++;
        }
    }
    switch (outcome) {
        case taken:
            log::Debugln("%sregister conflict realm=%s remote=%s", kLog, id, ip);
            co_await answerError(x, 409, "realm_taken", "realm already registered");
            co_return;
        case globalLimit:
            log::Debugln("%sregister rejected (global limit) realm=%s remote=%s", kLog, id, ip);
            co_await answerError(x, 429, "realm_limit_reached", "global realm limit reached");
            co_return;
        case ipLimit:
            log::Debugln("%sregister rejected (per-ip limit) realm=%s remote=%s", kLog, id, ip);
            co_await answerError(x, 429, "ip_limit_reached", "per-ip realm limit reached");
            co_return;
        case registered: break;
    }
    log::Debugln("%sregistered realm=%s addresses=%d remote=%s", kLog, id, addresses.size(), ip);
    std::string out = "{\"session_id\":";
    gofmt::AppendJSONString(out, token);
    // The 60 is written out here and twice in doHeartbeat, not derived from kSessionTTL, so a
    // change of the lifetime has to touch all of them.
    out += ",\"ttl\":60}\n";
    co_await answer(x, 200, std::move(out));
}

Task<void> Server::doDeregister(Exchange x, std::string id, std::string ip) {
    SessionPtr s = sessionFor(*x, id);
    if (!s) {
        co_await unauthorized(x, "deregister", id, ip);
        co_return;
    }
    {
        // If another request or the reaper removed the session after sessionFor returned, the call
        // does nothing and the answer is still 204.
        std::lock_guard lock(mu_);
        removeSessionLocked(s);
    }
    log::Debugln("%sderegistered realm=%s remote=%s", kLog, id, ip);
    co_await answer(x, 204, "");
}

Task<void> Server::doHeartbeat(Exchange x, std::string id, std::string ip, std::string text) {
    SessionPtr s = sessionFor(*x, id);
    if (!s) {
        co_await unauthorized(x, "heartbeat", id, ip);
        co_return;
    }
    std::optional<body> b = decode(text);
    if (!b) {
        co_await answerError(x, 400, "bad_request", "invalid json");
        co_return;
    }
    // A missing or null list keeps the addresses already known. An explicit [] is present and
    // therefore checked, and is refused for holding no address.
    if (b->addresses) {
        if (std::string bad = checkAddresses(*b->addresses); !bad.empty()) {
            co_await answerError(x, 400, "bad_request", bad);
            co_return;
        }
    }
    bool closed = false, acked = false;
    {
        std::lock_guard lock(mu_);
        // The session may have been closed since sessionFor let go of the lock; renewing it then
        // would report success for a realm that is no longer listed.
        closed = s->closed;
        if (!closed) {
            s->expires = now_() + kSessionTTL;
            if (b->addresses) s->addresses = *b->addresses;
            acked = sendEventLocked(s, "heartbeat_ack", "{\"ttl\":60}");
        }
    }
    if (closed) {
        log::Debugln("%sheartbeat closed realm=%s remote=%s", kLog, id, ip);
        co_await answerError(x, 401, "invalid_token", "invalid session token");
        co_return;
    }
    log::Debugln("%sheartbeat realm=%s addressesUpdated=%t remote=%s", kLog, id, b->addresses.has_value(), ip);
    // A full event queue costs only the acknowledgement event. The expiry has already been moved,
    // so the heartbeat still answers 200.
    if (!acked) log::Debugln("%sheartbeat ack dropped realm=%s remote=%s", kLog, id, ip);
    co_await answer(x, 200, "{\"ttl\":60}\n");
}

Task<void> Server::doEvents(Exchange x, std::string id, std::string ip) {
    SessionPtr s = sessionFor(*x, id);
    if (!s) {
        co_await unauthorized(x, "events", id, ip);
        co_return;
    }
    log::Debugln("%sevents connected realm=%s remote=%s", kLog, id, ip);
    xhttp::Header h;
    h.Set("Content-Type", "text/event-stream");
    h.Set("Cache-Control", "no-cache");
    h.Set("Connection", "keep-alive");
    (void)x->WriteHeader(200, h);
    // If even this empty write fails, the stream ends before any event has been taken off the
    // queue.
    if ((co_await x->Write({})).err) co_return;
    const runtime::ContextPtr gone = x->Done();
    for (;;) {
        std::optional<std::pair<std::string, std::string>> next;
        std::shared_ptr<runtime::Event> wake;
        bool closed = false;
        {
            std::lock_guard lock(mu_);
            closed = s->closed;
            if (!closed && !s->events.empty()) {
                next = std::move(s->events.front());
                s->events.pop_front();
            } else if (!closed) {
                // The waiter is added in the same lock scope that found the queue empty. With a
                // gap between the two, an event could be queued unseen and the stream would sleep
                // on beside it.
                wake = std::make_shared<runtime::Event>();
                s->eventWaiters.push_back(wake);
            }
        }
        if (closed) {
            log::Debugln("%sevents closed realm=%s remote=%s", kLog, id, ip);
            co_return;
        }
        if (next) {
            // The blank line ends an event, and the data must stay on one line; the compact JSON
            // built in this code does. A heartbeat gives "event: heartbeat_ack", then "data:
            // {"ttl":60}".
            const std::string frame = "event: " + next->first + "\ndata: " + next->second + "\n\n";
            if ((co_await x->Write(bytesOf(frame))).err) {
                log::Debugln("%sevents disconnected realm=%s remote=%s", kLog, id, ip);
                co_return;
            }
            continue;
        }
        // An error here means the client has gone, and the stream takes its own waiter out of the
        // list. After a normal wake the loop looks at the queue afresh, since another stream of
        // the same session may already have taken the event.
        if (co_await wake->Wait(gone)) {
            {
                std::lock_guard lock(mu_);
                std::erase(s->eventWaiters, wake);
            }
            log::Debugln("%sevents disconnected realm=%s remote=%s", kLog, id, ip);
            co_return;
        }
    }
}

Task<void> Server::doConnect(Exchange x, std::string id, std::string ip, std::string text) {
    if (!realmTokenMatches(bearer(*x))) {
        co_await unauthorizedRealm(x, "connect", id, ip);
        co_return;
    }
    body b;
    if (std::string bad = checkConnectBody(text, b); !bad.empty()) {
        co_await answerError(x, 400, "bad_request", bad);
        co_return;
    }
    const std::vector<std::string>& client = *b.addresses;
    SessionPtr s;
    std::vector<std::string> known;
    {
        std::lock_guard lock(mu_);
        auto it = realms_.find(id);
        if (it != realms_.end() && !it->second->closed && !(now_() > it->second->expires)) {
            s = it->second;
            // Copied under the lock because a heartbeat can replace the list while this request
            // waits; the copy is the fallback answer.
            known = s->addresses;
        }
    }
    if (!s) {
        log::Debugln("%sconnect realm not found realm=%s remote=%s", kLog, id, ip);
        co_await answerError(x, 404, "realm_not_found", "realm not registered");
        co_return;
    }
    // The slot must exist before the event goes out, or a fast host could respond to a nonce that
    // nobody has registered yet.
    std::shared_ptr<pendingSlot> slot = registerPending(s, b.nonce);
    if (!slot) {
        log::Debugln("%sconnect rate limited (pending) realm=%s remote=%s", kLog, id, ip);
        co_await answerError(x, 503, "rate_limited", "too many in-flight connect attempts");
        co_return;
    }
    bool queued = false;
    {
        std::lock_guard lock(mu_);
        queued = sendEventLocked(s, "punch", punchJSON(client, b.nonce, b.obfs));
    }
    if (!queued) {
        // Without this the unused slot would keep counting against kPendingPerSession and block
        // its nonce.
        cancelPending(s, b.nonce);
        log::Debugln("%sconnect rate limited realm=%s remote=%s", kLog, id, ip);
        co_await answerError(x, 503, "rate_limited", "server event buffer full");
        co_return;
    }
    log::Debugln("%sconnect notified realm=%s clientAddresses=%d serverAddresses=%d remote=%s", kLog, id,
                 client.size(), known.size(), ip);
    const runtime::ContextPtr gone = x->Done();
    // The wait ends on the first of three things: the slot fires, the time limit passes or the
    // client leaves. The result of Wait is ignored because the slot's state, read under the lock
    // below, tells what happened.
    auto [wait, stop] = runtime::WithTimeout(gone, o_.connectWait);
    (void)co_await slot->ready.Wait(wait);
    stop();
    std::optional<std::vector<std::string>> fresh;
    bool canceled = false;
    {
        std::lock_guard lock(mu_);
        fresh = slot->answer;
        // A delivered answer wins even if the session closed right after it.
        canceled = !fresh && (slot->closed || s->closed);
        s->pending.erase(b.nonce);
    }
    if (canceled) {
        log::Debugln("%sconnect canceled realm=%s remote=%s", kLog, id, ip);
        co_await answerError(x, 404, "realm_not_found", "realm not registered");
        co_return;
    }
    if (!fresh && gone->Err()) co_return;  // the caller left: nobody to answer
    // A silent host is no error for the client: it gets the addresses last registered or sent by
    // heartbeat, with the same 200 as a fresh answer.
    if (!fresh) {
        log::Debugln("%sconnect response timed out realm=%s remote=%s", kLog, id, ip);
    } else if (!fresh->empty()) {
        log::Debugln("%sconnect fresh addresses realm=%s addresses=%d remote=%s", kLog, id, fresh->size(), ip);
        known = std::move(*fresh);
    }
    co_await answer(x, 200, punchJSON(known, b.nonce, b.obfs) + "\n");
}

Task<void> Server::doConnectResponse(Exchange x, std::string id, std::string nonce, std::string ip,
                                     std::string text) {
    // The nonce comes from the path; one in the body is ignored. Its form is checked before the
    // session token, so a malformed nonce gets a 400 even from a caller without a valid session.
    if (std::string bad = checkHex("nonce", nonce, 32); !bad.empty()) {
        co_await answerError(x, 400, "bad_request", bad);
        co_return;
    }
    SessionPtr s = sessionFor(*x, id);
    if (!s) {
        co_await unauthorized(x, "connect-response", id, ip);
        co_return;
    }
    body b;
    if (std::string bad = checkAddressBody(text, b); !bad.empty()) {
        co_await answerError(x, 400, "bad_request", bad);
        co_return;
    }
    const std::vector<std::string>& addresses = *b.addresses;
    if (deliverPending(s, nonce, addresses)) {
        log::Debugln("%sconnect-response delivered realm=%s addresses=%d remote=%s", kLog, id, addresses.size(), ip);
        co_await answer(x, 204, "");
        co_return;
    }
    log::Debugln("%sconnect-response no pending realm=%s nonce=%s remote=%s", kLog, id, nonce, ip);
    co_await answerError(x, 404, "attempt_not_found", "no pending attempt for nonce");
}

std::string CheckRegisterBody(std::string_view text) {
    body b;
    return checkAddressBody(text, b);
}

std::string CheckConnectBody(std::string_view text) {
    body b;
    return checkConnectBody(text, b);
}

Listener::~Listener() { (void)Close(); }

Error Listener::Close() {
    // Makes a second call harmless, as when the owner closes the listener and the destructor then
    // does so again.
    if (closed_) return {};
    closed_ = true;
    // The sockets close first. RemoveAll then wakes the event streams and waiting connects, whose
    // tasks hold the server themselves and would otherwise linger.
    Error err = sockets_.Close();
    if (cancel_) cancel_();
    server_->RemoveAll();
    return err;
}

Result<std::shared_ptr<Listener>> New(Hysteria2RealmServer config, std::shared_ptr<constant::InboundListenConfig> lc,
                                      Server::NowFunc now) {
    std::shared_ptr<const re2::RE2> pattern;
    if (!config.RealmNamePattern.empty()) {
        re2::RE2::Options options;
        // RE2's own logging is off because the error is returned to the caller below.
        options.set_log_errors(false);
        auto compiled = std::make_shared<re2::RE2>(config.RealmNamePattern, options);
        if (!compiled->ok())
            return gofmt::Errorf("invalid realm name pattern %q: %v", config.RealmNamePattern, compiled->error());
        pattern = std::move(compiled);
    } else {
        pattern = std::make_shared<re2::RE2>("");
    }
    Result<std::shared_ptr<stdtls::Config>> tls = ca::NewServerTLSConfig(
        {config.Certificate, config.PrivateKey, config.ClientAuthType, config.ClientAuthCert});
    if (!tls) return tls.Err();
    std::shared_ptr<const stdtls::Config> tlsConfig;
    // TLS needs both the certificate and the key; with either missing, connections are served as
    // plain HTTP.
    if (*tls && !config.Certificate.empty() && !config.PrivateKey.empty()) {
        if (!config.EchKey.empty()) return errors::New("ech-key: not available yet");
        tlsConfig = *tls;
    }

    std::shared_ptr<Listener> l(new Listener());
    l->config_ = config;
    l->server_ = std::make_shared<Server>(Server::Options{.realmToken = config.Token,
                                                          .maxRealms = config.MaxRealms,
                                                          .maxRealmsPerIP = config.MaxRealmsPerIP,
                                                          .proxyHeader = config.TrustedProxyHeader,
                                                          .pattern = std::move(pattern),
                                                          .now = std::move(now)});
    // The handler captures the server and not the Listener. The Listener owns the sockets that
    // keep this handler, so capturing it would form a cycle and its destructor would never run.
    std::shared_ptr<Server> server = l->server_;
    proxyserver::ConnHandler serve = [server, tlsConfig](net::ConnPtr c) {
        return serveConn(server, tlsConfig, std::move(c));
    };
    if (Error err = l->sockets_.Open(*lc, config.Listen, {}, std::move(serve))) {
        // Marks the listener as closed so that its destructor does not try to shut down what never
        // opened. The reaper starts only after this point, so a failed start leaves no task
        // behind.
        l->closed_ = true;
        return err;
    }
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    l->cancel_ = cancel;
    runtime::Spawn(Server::Reaper(server, ctx));
    return l;
}

}  // namespace core::hysteria2_realm
