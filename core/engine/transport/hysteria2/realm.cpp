/*
 * Lets a client and a server behind NATs reach each other: each learns its outside address by
 * STUN, they swap addresses through an HTTP control server, and both send authenticated datagrams
 * to open the way. On the server side run registers, then keeps heartbeats and the event stream
 * going side by side, and each punch event is handled by answer. RealmSocket picks STUN answers
 * and punches out of the traffic of the shared socket, so its Stun needs someone to be reading
 * that socket. RealmConnect does the client's part in one call, reading the socket itself.
 */
#include "core/engine/transport/hysteria2/realm.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/common/utils/hex.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/log/log.h"

namespace core::hysteria2 {

namespace {

constexpr uint32_t StunCookie = 0x2112A442;
constexpr uint8_t PunchMagic[4] = {'Z', 'V', 'P', '1'};
constexpr uint8_t RoleClient = 1, RoleServer = 2;
constexpr int PunchCount = 5;
constexpr size_t MaxPunches = 16;

// Takes off one trailing slash so that the joined path has no double one. The other calls append
// their own endpoint, such as /events, to this.
std::string baseURL(const RealmConfig& c) {
    std::string u = c.ServerURL;
    if (!u.empty() && u.back() == '/') u.pop_back();
    return u + "/v1/" + c.RealmID;
}

std::string keyOf(const StunTxID& tx) { return std::string(tx.begin(), tx.end()); }

// "host:port" of a STUN server, its name resolved.
Task<Result<netip::AddrPort>> stunAddr(ContextPtr ctx, const RealmConfig& c, const std::string& server) {
    std::string host = server, port = "3478";
    // Without a port to split off, the whole text is the host and the port stays 3478.
    if (auto hp = netip::SplitHostPort(server)) {
        host = hp->host;
        port = hp->port;
    }
    int p = 0;
    for (char ch : port) {
        // The range is tested at each digit, so p cannot overflow however long the text is:
        // "70000" fails on its fifth digit, when p passes 65535.
        if (ch < '0' || ch > '9' || (p = p * 10 + (ch - '0')) > 65535) co_return errors::New("invalid STUN port: " + server);
    }
    // A literal address needs no lookup, so Resolve may be unset when all STUN servers are given
    // that way.
    if (auto ip = netip::ParseAddr(host)) co_return netip::AddrPort(*ip, uint16_t(p));
    if (!c.Resolve) co_return errors::New("no resolver for " + host);
    auto ips = co_await c.Resolve(ctx, host);
    if (!ips) co_return ips.Err();
    if (ips->empty()) co_return errors::New("no address for " + host);
    co_return netip::AddrPort(ips->front(), uint16_t(p));
}

// A JSON answer's body, read whole (the API's answers are small).
Task<Result<std::string>> readAll(const http::ResponsePtr& r) {
    std::string out;
    std::array<uint8_t, 2048> buf;
    for (;;) {
        net::IoResult n = co_await r->Body->Read(buf);
        // The bytes are kept before the error is looked at, since a read may bring data and the
        // end together. Any error ends the body, and the callers find out from the JSON whether it
        // was complete.
        out.append(reinterpret_cast<const char*>(buf.data()), n.n);
        if (n.err) break;
        if (out.size() > 65536) co_return errors::New("realm: answer too large");
    }
    r->Body->Close();
    co_return out;
}

Error apiError(const std::string& what, int status, const std::string& body) {
    std::string msg;
    // Parsing runs without exceptions: a body that is not JSON gives a discarded value, which is
    // no object, and the message is just left out.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_object() && j.contains("message") && j["message"].is_string()) msg = j["message"].get<std::string>();
    return errors::New("realm " + what + ": status " + std::to_string(status) + (msg.empty() ? "" : ": " + msg));
}

// Entries that are not strings or do not parse are skipped, so the result may be shorter than the
// list, or empty; callers check for that.
std::vector<netip::AddrPort> parseAddrs(const nlohmann::json& j) {
    std::vector<netip::AddrPort> out;
    if (!j.is_array()) return out;
    for (const auto& a : j)
        if (a.is_string())
            if (auto ap = netip::ParseAddrPort(a.get<std::string>())) out.push_back(*ap);
    return out;
}

// The length is checked first so that dst is filled exactly: 32 digits for a 16-byte nonce, 64 for
// the 32-byte obfs.
bool hexTo(std::span<uint8_t> dst, const std::string& s) { return s.size() == dst.size() * 2 && !utils::DecodeHex(dst, s); }

// Punch datagrams towards every address, a few each, a little apart.
Task<void> punch(net::PacketConn& pc, const std::vector<netip::AddrPort>& to, const PunchKey& key,
                 std::span<const uint8_t, 16> nonce, uint8_t role) {
    // The packet is the same for all addresses and rounds, so it is built once. Send errors are
    // ignored: one unreachable address must not keep the others from being tried, and the repeats
    // make up for loss. Five rounds with 20 ms after each take about 100 ms.
    auto pkt = PunchPacket(key, nonce, role);
    for (int i = 0; i < PunchCount; i++) {
        for (const auto& a : to) (void)co_await pc.WriteTo(pkt, net::UDPAddr(a));
        co_await runtime::Sleep(std::chrono::milliseconds(20));
    }
}

}  // namespace

// Reports the first setting found missing; the token and the callbacks are not looked at.
Error CheckRealmConfig(const RealmConfig& c) {
    if (c.ServerURL.empty()) return errors::New("control server URL is required");
    if (c.RealmID.empty()) return errors::New("realm ID is required");
    if (c.STUNServers.empty()) return errors::New("at least one STUN server is required");
    return {};
}

// Fills in config.Request and config.Resolve with the core's own HTTP client and resolver. On a
// TLS error it returns before either is set, leaving config as it was.
Error UseCoreHTTP(RealmConfig& config, RealmHTTPOptions o) {
    auto tls = std::make_shared<stdtls::Config>();
    tls->ServerName = o.SNI;
    tls->InsecureSkipVerify = o.SkipCertVerify;
    tls->NextProtos = o.ALPN;
    ca::Option ca{.TLSConfig = tls,
                  .Fingerprint = o.Fingerprint,
                  .NameCertVerify = o.NameCertVerify,
                  .ZeroTrust = false,
                  .Certificate = o.Certificate,
                  .PrivateKey = o.PrivateKey};
    {
        // A trial run, so that a bad certificate, key or fingerprint shows up now and not at the
        // first request. It works on a copy of the TLS config to keep the one captured below as it
        // was set here.
        ca::Option check = ca;
        check.TLSConfig = std::make_shared<stdtls::Config>(*tls);
        if (auto r = ca::GetTLSConfig(check); !r) return r.Err();
    }
    std::string proxy = o.Proxy;
    // This coroutine uses its captures, which live in the function object, so that object has to
    // outlive every request started from it.
    config.Request = [ca, proxy](ContextPtr ctx, std::string method, std::string url, std::string bearer,
                                 std::optional<std::string> body) -> Task<Result<http::ResponsePtr>> {
        http::Header h{{"Authorization", {"Bearer " + bearer}}};
        if (body) h["Content-Type"] = {"application/json"};
        ca::Option c = ca;
        // Copying ca copies only the pointer to the TLS config; each request gets a config of its
        // own so that requests running at once share none.
        c.TLSConfig = std::make_shared<stdtls::Config>(*ca.TLSConfig);
        std::vector<http::Option> opts{http::WithCAOption(std::move(c))};
        if (!proxy.empty()) opts.push_back(http::WithSpecialProxy(proxy));
        co_return co_await http::HttpRequest(std::move(ctx), std::move(url), std::move(method), std::move(h),
                                             std::move(body), std::move(opts));
    };
    config.Resolve = [](ContextPtr ctx, std::string host) -> Task<Result<std::vector<netip::Addr>>> {
        // The resolver and the IPv6 setting are looked up at each call, so later changes to them
        // take effect without building the config again.
        auto r = resolver::ProxyServerHostResolver();
        if (resolver::DisableIPv6()) co_return co_await resolver::LookupIPv4WithResolver(ctx, host, r);
        co_return co_await resolver::LookupIPWithResolver(ctx, host, r);
    };
    return {};
}

// Message type 1, a length of 0 as no attributes follow, the cookie in network order, then the
// 12-byte transaction id that ties the answer to this request.
std::array<uint8_t, 20> StunBindingRequest(const StunTxID& tx) {
    std::array<uint8_t, 20> p{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    std::memcpy(p.data() + 8, tx.data(), tx.size());
    return p;
}

// Gives the address the STUN server saw, or nothing when the packet is no success answer to tx or
// carries no usable address. The length in the header must fit the datagram, though bytes after it
// are tolerated.
std::optional<netip::AddrPort> ParseStunBindingResponse(std::span<const uint8_t> p, const StunTxID& tx) {
    if (p.size() < 20 || p[0] != 0x01 || p[1] != 0x01) return std::nullopt;
    size_t len = size_t(p[2]) << 8 | p[3];
    uint32_t cookie = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
    if (cookie != StunCookie || std::memcmp(p.data() + 8, tx.data(), 12) != 0 || 20 + len > p.size()) return std::nullopt;
    std::optional<netip::AddrPort> mapped;
    for (size_t off = 20; off + 4 <= 20 + len;) {
        uint16_t type = uint16_t(p[off] << 8 | p[off + 1]);
        size_t alen = size_t(p[off + 2]) << 8 | p[off + 3];
        const uint8_t* v = p.data() + off + 4;
        // An attribute that claims more than the message holds ends the walk; an address found
        // before it is still returned.
        if (off + 4 + alen > 20 + len) break;
        bool xored = type == 0x0020;
        if ((xored || type == 0x0001) && alen >= 8 && v[0] == 0) {
            uint16_t port = uint16_t(v[2] << 8 | v[3]);
            // The XORed form hides the port with the upper half of the cookie: port 443 is 0x01BB
            // and travels as 0x20A9.
            if (xored) port ^= 0x2112;
            if (v[1] == 1) {
                std::array<uint8_t, 4> a;
                for (int i = 0; i < 4; i++) a[i] = v[4 + i] ^ (xored ? p[4 + i] : 0);
                netip::AddrPort ap(netip::Addr::From4(a), port);
                // The XORed address wins wherever it stands in the message; the plain one counts
                // only while nothing else has been found.
                if (xored || !mapped) mapped = ap;
            } else if (v[1] == 2 && alen >= 20) {
                std::array<uint8_t, 16> a;
                // The 16-byte mask is the cookie followed by the transaction id, which lie next to
                // each other from p[4] on.
                for (int i = 0; i < 16; i++) a[i] = v[4 + i] ^ (xored ? p[4 + i] : 0);
                netip::AddrPort ap(netip::Addr::From16(a), port);
                if (xored || !mapped) mapped = ap;
            }
        }
        // Values are padded to four bytes, and the length does not count the padding: a 5-byte
        // value takes 8, so off moves by 12.
        off += 4 + ((alen + 3) & ~size_t(3));
    }
    return mapped;
}

// The token is the HMAC key and the message is a fixed label followed by obfs. Client and server
// therefore reach the same key only if they hold the same token, and a fresh obfs gives each
// connection a key of its own.
PunchKey PunchKeyOf(std::string_view token, std::span<const uint8_t> obfs) {
    crypto::Bytes data{'z', 'v', '-', 'r', 'e', 'a', 'l', 'm', '-', 'p', 'u', 'n', 'c', 'h'};
    data.insert(data.end(), obfs.begin(), obfs.end());
    crypto::Bytes mac = crypto::Hmac(crypto::Hash::SHA256,
                                     {reinterpret_cast<const uint8_t*>(token.data()), token.size()}, data);
    PunchKey k;
    std::memcpy(k.data(), mac.data(), k.size());
    return k;
}

// Layout: magic in bytes 0 to 3, nonce in 4 to 19, role in 20, and in 21 to 36 the first 16 bytes
// of an HMAC over everything before. The role is covered by it, so a client's packet sent back
// does not pass for a server's.
std::array<uint8_t, PunchLen> PunchPacket(const PunchKey& key, std::span<const uint8_t, 16> nonce, uint8_t role) {
    std::array<uint8_t, PunchLen> p{};
    std::memcpy(p.data(), PunchMagic, 4);
    std::memcpy(p.data() + 4, nonce.data(), 16);
    p[20] = role;
    crypto::Bytes mac = crypto::Hmac(crypto::Hash::SHA256, key, {p.data(), 21});
    std::memcpy(p.data() + 21, mac.data(), 16);
    return p;
}

bool IsPunch(std::span<const uint8_t> p, const PunchKey& key, std::span<const uint8_t, 16> nonce, uint8_t role) {
    if (p.size() != PunchLen) return false;
    // Builds the one packet that would be right and compares it whole, in constant time, so magic,
    // nonce, role and MAC are checked together.
    auto want = PunchPacket(key, nonce, role);
    return crypto::ConstantTimeEqual(p, want);
}

// Swallows the datagrams meant for this code and returns the rest. The loop goes on after a
// swallowed one, as the caller is waiting for a packet of its own.
Task<net::ReadFromResult> RealmSocket::ReadFrom(std::span<uint8_t> p) {
    for (;;) {
        net::ReadFromResult r = co_await pc_->ReadFrom(p);
        // The tests below read up to byte 19, so shorter datagrams go to the caller untouched.
        if (r.err || r.n < 20) co_return r;
        std::span<const uint8_t> got(p.data(), r.n);
        const bool stun = got[4] == 0x21 && got[5] == 0x12 && got[6] == 0xA4 && got[7] == 0x42;
        const bool punched = r.n == PunchLen && std::memcmp(got.data(), PunchMagic, 4) == 0;
        // QUIC's own packets pass without the lock.
        if (!stun && !punched) co_return r;
        bool taken = false;
        {
            std::lock_guard lock(mu_);
            if (stun) {
                // Bytes 8 to 19 are the transaction id. An answer nobody waits for, such as one
                // that came after the timeout, is not found here and goes to the caller.
                auto it = pending_.find(std::string(got.begin() + 8, got.begin() + 20));
                if (it != pending_.end()) {
                    StunTxID tx;
                    std::memcpy(tx.data(), got.data() + 8, 12);
                    if (auto m = ParseStunBindingResponse(got, tx)) {
                        // The result is stored before the event fires, because Stun reads it as
                        // soon as it wakes.
                        it->second->mapped = m;
                        it->second->done->Fire();
                        pending_.erase(it);
                        taken = true;
                    }
                }
            }
            // A matching entry stays in punches_, since the peer sends the same packet several
            // times. Only the client's role is accepted, as this socket is the server's end.
            if (!taken && punched)
                for (const auto& [key, nonce] : punches_)
                    if (IsPunch(got, key, nonce, RoleClient)) taken = true;
        }
        if (!taken) co_return r;
    }
}

// Sends the request but does not read the answer: ReadFrom has to be running elsewhere, finds the
// entry in pending_ and fires its event. Without a reader this ends in the timeout.
Task<Result<netip::AddrPort>> RealmSocket::Stun(ContextPtr ctx, netip::AddrPort server) {
    auto pend = std::make_shared<pending>();
    pend->done = std::make_shared<runtime::Event>();
    StunTxID tx;
    crypto::RandomBytes(tx);
    {
        std::lock_guard lock(mu_);
        // Entered before the first request goes out, or a quick answer would find nobody waiting.
        pending_[keyOf(tx)] = pend;
    }
    auto req = StunBindingRequest(tx);
    // Six tries of 500 ms fill these 3 s; the end of ctx also ends the wait early.
    auto [wait, cancel] = runtime::WithTimeout(ctx, std::chrono::seconds(3));
    Error err;
    // The request again every half second: UDP may lose it.
    for (int i = 0; i < 6 && !pend->done->Fired(); i++) {
        (void)co_await pc_->WriteTo(req, net::UDPAddr(server));
        auto [step, stop] = runtime::WithTimeout(wait, std::chrono::milliseconds(500));
        (void)co_await pend->done->Wait(step);
        stop();
        if (wait->Err()) break;
    }
    cancel();
    {
        // After this erase under the lock ReadFrom can no longer reach the entry, so mapped can be
        // read below without it. If the answer came, the entry is already gone and the erase does
        // nothing.
        std::lock_guard lock(mu_);
        pending_.erase(keyOf(tx));
    }
    if (!pend->mapped) co_return errors::New("STUN " + server.String() + ": no answer");
    co_return *pend->mapped;
}

// Must be called before the peer's packets arrive, or ReadFrom passes them up. Entries have no
// expiry; the seventeenth pushes out the oldest.
void RealmSocket::ExpectPunch(const PunchKey& key, std::span<const uint8_t, 16> nonce) {
    std::lock_guard lock(mu_);
    std::array<uint8_t, 16> n;
    std::memcpy(n.data(), nonce.data(), 16);
    punches_.emplace_back(key, n);
    if (punches_.size() > MaxPunches) punches_.erase(punches_.begin());
}

RealmServerClient::RealmServerClient(RealmConfig config, std::shared_ptr<RealmSocket> socket)
    : config_(std::move(config)), socket_(std::move(socket)) {
    std::tie(ctx_, cancel_) = runtime::WithCancel(runtime::Context::Background());
}

std::shared_ptr<RealmServerClient> RealmServerClient::Start(RealmConfig config, std::shared_ptr<RealmSocket> socket) {
    std::shared_ptr<RealmServerClient> c(new RealmServerClient(std::move(config), std::move(socket)));
    // The lambda takes the pointer as a parameter and captures nothing: parameters are copied into
    // the coroutine's frame, while captures would die with the temporary lambda. The other Spawn
    // calls do the same.
    runtime::Spawn([](std::shared_ptr<RealmServerClient> self) -> Task<void> { co_await self->run(); }(c));
    return c;
}

bool RealmServerClient::Registered() const {
    std::lock_guard lock(mu_);
    return !session_.empty();
}

void RealmServerClient::Close() {
    std::string session;
    {
        std::lock_guard lock(mu_);
        // Taking the session out under the lock means that a second Close finds it empty and sends
        // no second DELETE.
        session.swap(session_);
    }
    cancel_();
    if (session.empty() || !config_.Request) return;
    // Deregistration on a context of its own: the client's has just ended.
    auto req = config_.Request;
    std::string url = baseURL(config_);
    // The request function, URL and session are passed by value, so this goes on even if the
    // client object is gone before the server answers.
    runtime::Spawn([](auto req, std::string url, std::string session) -> Task<void> {
        auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), std::chrono::seconds(5));
        auto r = co_await req(ctx, "DELETE", url, session, std::nullopt);
        if (r && (*r)->Body) (*r)->Body->Close();
        cancel();
    }(req, url, session));
}

// Asks the STUN servers one after another, so each silent one costs up to 3 s. A failing server is
// skipped, and its error is reported only when no address was found at all. Equal answers are
// listed once, up to 8 addresses.
Task<Result<std::vector<std::string>>> RealmServerClient::addresses(ContextPtr ctx) {
    std::vector<std::string> out;
    Error last;
    for (const auto& s : config_.STUNServers) {
        auto server = co_await stunAddr(ctx, config_, s);
        if (!server) {
            last = server.Err();
            continue;
        }
        auto mapped = co_await socket_->Stun(ctx, *server);
        if (!mapped) {
            last = mapped.Err();
            continue;
        }
        std::string text = mapped->String();
        if (std::find(out.begin(), out.end(), text) == out.end() && out.size() < 8) out.push_back(text);
    }
    if (out.empty()) co_return last ? last : errors::New("STUN gave no address");
    co_return out;
}

Task<void> RealmServerClient::run() {
    // Keeps the object alive while the loop runs. Letting go of the outside pointers does not end
    // it; cancelling ctx_, as Close does, is what makes it stop.
    auto self = shared_from_this();
    ContextPtr ctx = ctx_;
    while (!ctx->Err()) {
        Error err;
        auto addrs = co_await addresses(ctx);
        if (!addrs) {
            err = addrs.Err();
        } else {
            nlohmann::json body{{"addresses", *addrs}};
            auto r = co_await config_.Request(ctx, "POST", baseURL(config_), config_.Token, body.dump());
            if (!r) {
                err = r.Err();
            } else {
                auto text = co_await readAll(*r);
                auto j = nlohmann::json::parse(text ? *text : "", nullptr, false);
                if ((*r)->StatusCode != 200 || !j.is_object() || !j.contains("session_id") ||
                    !j["session_id"].is_string()) {
                    err = apiError("register", (*r)->StatusCode, text ? *text : "");
                } else {
                    std::string session = j["session_id"].get<std::string>();
                    // Without a whole number for ttl, 60 s is assumed, which gives a heartbeat
                    // every 30 s unless the config sets its own interval.
                    int ttl = j.contains("ttl") && j["ttl"].is_number_integer() ? j["ttl"].get<int>() : 60;
                    {
                        std::lock_guard lock(mu_);
                        session_ = session;
                    }
                    log::Infoln("[Hysteria2] realm %s registered at %s", config_.RealmID, (*addrs)[0]);
                    // Everything that belongs to this registration runs on sctx, so stop() ends
                    // the heartbeats and the answers under way before the next registration
                    // begins.
                    auto [sctx, stop] = runtime::WithCancel(ctx);
                    runtime::Spawn([](auto self, ContextPtr c, std::string s, int ttl) -> Task<void> {
                        co_await self->heartbeats(c, s, ttl);
                    }(self, sctx, session, ttl));
                    // Returns only when the stream is over, so the registration lasts as long as
                    // this call.
                    co_await events(sctx, session);
                    stop();
                    {
                        std::lock_guard lock(mu_);
                        // Close may have taken the session in the meantime, so only the value
                        // stored by this round is cleared.
                        if (session_ == session) session_.clear();
                    }
                    // Even a stream that ended in good order counts as an error here, which leads
                    // to the wait and a new registration.
                    err = errors::New("event stream ended");
                }
            }
        }
        // After Close this leaves without the warning and without another wait.
        if (ctx->Err()) break;
        log::Warnln("[Hysteria2] realm %s: %s; trying again in 5 s", config_.RealmID, err.Message());
        (void)co_await runtime::Sleep(ctx, std::chrono::seconds(5));
    }
}

Task<void> RealmServerClient::heartbeats(ContextPtr ctx, std::string session, int ttl) {
    // Half the lifetime leaves time for a second try: a ttl of 60 gives 30 s. A ttl of 1 would
    // give 0, so the next line raises it to 1 s and keeps the loop from spinning.
    auto every = config_.HeartbeatEvery.count() > 0 ? config_.HeartbeatEvery : std::chrono::seconds(ttl / 2);
    every = std::max(every, std::chrono::seconds(1));
    while (!ctx->Err()) {
        // A result other than empty means that the context ended during the sleep, so no heartbeat
        // is sent for a session that is over.
        if (co_await runtime::Sleep(ctx, every)) co_return;
        // The outside address again: a NAT may have moved it since the registration.
        std::string body = "{}";
        // If STUN fails the heartbeat still goes out with an empty object, since missing it could
        // cost the session.
        if (auto addrs = co_await addresses(ctx)) body = nlohmann::json{{"addresses", *addrs}}.dump();
        auto r = co_await config_.Request(ctx, "POST", baseURL(config_) + "/heartbeat", session, body);
        // A failed request is tried again only after the next interval.
        if (!r) continue;
        (void)co_await readAll(*r);
        if ((*r)->StatusCode == 401) co_return;  // expired: the event stream ends and we register again
    }
}

// Reads a stream of server-sent events line by line: "event: " sets the kind, "data: " sets the
// payload, and an empty line completes the event. It returns when the stream or the context ends,
// and run then registers again.
Task<void> RealmServerClient::events(ContextPtr ctx, std::string session) {
    auto r = co_await config_.Request(ctx, "GET", baseURL(config_) + "/events", session, std::nullopt);
    if (!r) co_return;
    if ((*r)->StatusCode != 200) {
        (void)co_await readAll(*r);
        co_return;
    }
    auto body = (*r)->Body;
    std::string buf, kind, data;
    std::array<uint8_t, 4096> chunk;
    while (!ctx->Err()) {
        net::IoResult n = co_await body->Read(chunk);
        // Reads do not stop at line ends, so an unfinished line stays in buf until the rest of it
        // arrives.
        buf.append(reinterpret_cast<const char*>(chunk.data()), n.n);
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (line.rfind("event: ", 0) == 0) {
                kind = line.substr(7);
            } else if (line.rfind("data: ", 0) == 0) {
                // A further data line replaces the one before, so an event's payload has to fit on
                // one line.
                data = line.substr(6);
            } else if (line.empty()) {
                if (kind == "heartbeat_ack")
                    log::Debugln("[Hysteria2] realm %s: heartbeat acknowledged", config_.RealmID);
                // The answer runs on its own because its STUN queries can take seconds, during
                // which this loop has to go on reading events.
                if (kind == "punch")
                    runtime::Spawn([](auto self, ContextPtr c, std::string s, std::string d) -> Task<void> {
                        co_await self->answer(c, s, d);
                    }(shared_from_this(), ctx, session, data));
                kind.clear();
                data.clear();
            }
        }
        // Complete lines have been removed by now, so this limits a single line that never ends.
        // The read error is looked at last, so that the bytes which came with it are still
        // handled.
        if (buf.size() > 65536) break;
        if (n.err) break;
    }
    body->Close();
}

// Handles one punch event: reports this server's addresses for the client's nonce, then punches
// towards the client. Malformed data or a list without a usable address is dropped silently.
Task<void> RealmServerClient::answer(ContextPtr ctx, std::string session, std::string data) {
    auto j = nlohmann::json::parse(data, nullptr, false);
    if (!j.is_object() || !j.contains("nonce") || !j["nonce"].is_string() || !j.contains("obfs") ||
        !j["obfs"].is_string())
        co_return;
    std::array<uint8_t, 16> nonce;
    std::array<uint8_t, 32> obfs;
    std::string nonceText = j["nonce"].get<std::string>();
    if (!hexTo(nonce, nonceText) || !hexTo(obfs, j["obfs"].get<std::string>())) co_return;
    std::vector<netip::AddrPort> peers = parseAddrs(j.value("addresses", nlohmann::json::array()));
    if (peers.empty()) co_return;
    PunchKey key = PunchKeyOf(config_.Token, obfs);
    // Set before the STUN queries and the POST, so that the client's packets are recognised even
    // if they arrive while those are under way.
    socket_->ExpectPunch(key, nonce);
    auto addrs = co_await addresses(ctx);
    if (!addrs) co_return;
    nlohmann::json body{{"addresses", *addrs}};
    // The nonce goes into the path as it was received, which names the connection attempt being
    // answered.
    auto r = co_await config_.Request(ctx, "POST", baseURL(config_) + "/connects/" + nonceText, session, body.dump());
    if (r) (void)co_await readAll(*r);
    log::Debugln("[Hysteria2] realm %s: punching towards %s", config_.RealmID, peers.front().String());
    // Runs whatever the POST returned: the client's addresses are known, and sending to them is
    // what opens this side's NAT.
    co_await punch(*socket_, peers, key, nonce, RoleServer);
}

// Returns the server's addresses after punching, without waiting for a punch from the other side,
// so the caller still has to find out which one answers. Nobody else may read pc during the call,
// as datagrams that are not the STUN answer are thrown away.
Task<Result<std::vector<netip::AddrPort>>> RealmConnect(ContextPtr ctx, const RealmConfig& config,
                                                        net::PacketConn& pc) {
    // The outside address, reading pc here: QUIC does not have it yet.
    std::vector<std::string> mine;
    Error last;
    std::array<uint8_t, 1500> buf;
    for (const auto& s : config.STUNServers) {
        auto server = co_await stunAddr(ctx, config, s);
        if (!server) {
            last = server.Err();
            continue;
        }
        StunTxID tx;
        crypto::RandomBytes(tx);
        auto req = StunBindingRequest(tx);
        std::optional<netip::AddrPort> mapped;
        // Up to six requests, each with a read deadline of 500 ms. The deadline is cleared after
        // the loop, or it would cut off later reads on pc.
        for (int i = 0; i < 6 && !mapped; i++) {
            (void)co_await pc.WriteTo(req, net::UDPAddr(*server));
            (void)pc.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
            for (;;) {
                net::ReadFromResult r = co_await pc.ReadFrom(buf);
                // The deadline also shows up as a read error, which leads to the next request.
                if (r.err) break;
                // Datagrams that do not answer this transaction id are dropped, and reading goes
                // on until the same deadline.
                if ((mapped = ParseStunBindingResponse({buf.data(), r.n}, tx))) break;
            }
        }
        (void)pc.SetReadDeadline(net::Deadline{});
        if (!mapped) {
            last = errors::New("STUN " + server->String() + ": no answer");
            continue;
        }
        std::string text = mapped->String();
        if (std::find(mine.begin(), mine.end(), text) == mine.end() && mine.size() < 8) mine.push_back(text);
    }
    if (mine.empty()) co_return last ? last : errors::New("STUN gave no address");

    std::array<uint8_t, 16> nonce;
    std::array<uint8_t, 32> obfs;
    crypto::RandomBytes(nonce);
    crypto::RandomBytes(obfs);
    // Both values are sent as hex, 32 and 64 digits, the lengths that the server's answer insists
    // on.
    nlohmann::json body{{"addresses", mine}, {"nonce", utils::EncodeHex(nonce)}, {"obfs", utils::EncodeHex(obfs)}};
    auto r = co_await config.Request(ctx, "POST", baseURL(config) + "/connect", config.Token, body.dump());
    if (!r) co_return r.Err();
    auto text = co_await readAll(*r);
    if (!text) co_return text.Err();
    auto j = nlohmann::json::parse(*text, nullptr, false);
    // An answer with status 200 that is not a JSON object is reported as an error too, with the
    // status in its text.
    if ((*r)->StatusCode != 200 || !j.is_object()) co_return apiError("connect", (*r)->StatusCode, *text);
    std::vector<netip::AddrPort> theirs = parseAddrs(j.value("addresses", nlohmann::json::array()));
    if (theirs.empty()) co_return errors::New("realm connect: no server address");
    // The server derives the same key from its token and the obfs sent above, and checks for the
    // client's role.
    co_await punch(pc, theirs, PunchKeyOf(config.Token, obfs), nonce, RoleClient);
    co_return theirs;
}

}  // namespace core::hysteria2
