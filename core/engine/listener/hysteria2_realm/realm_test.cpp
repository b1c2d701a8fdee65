// The realm server driven by curl over real sockets: every route with its exact bodies and
// statuses, the event stream and connects answered by the registered server, the limits, session
// expiry on a fake clock, and an event stream and a waiting connect ended by Close.

#include "core/engine/listener/hysteria2_realm/realm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <regex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/engine/common/runtime/task.h"
#include "core/engine/listener/shadowsocks/shadowsocks.h"
#include "core/engine/log/log.h"
#include "tests/support/curl.h"
#include "tests/support/log_lines.h"
#include "tests/support/ports.h"
#include "tests/support/tls_peers.h"

namespace core::hysteria2_realm {
namespace {

using runtime::RunSync;
using tests::support::CurlRun;
using tests::support::RunCurl;

// Most tests go through the same helpers: Start binds a listener on a free loopback port and
// returns it with its base URL, Call runs one curl process per request and folds the answer into a
// single string, and Register and SessionOf turn a registration into the session token that later
// calls present. EventStream holds a second curl open beside them, so a test can read a punch
// while a connect still waits in another thread. Two kinds of credential are in play: the realm
// token below registers and connects, while the session token covers heartbeats, events, connect
// responses and deregistering. BodyChecks alone calls the JSON checks directly, without a server.
constexpr const char* kToken = "realm-secret";

// Keeps the listener with the URL that reaches it. Tests close the listener themselves and read
// Close's result, where false means no error.
struct Realm {
    std::shared_ptr<Listener> listener;
    std::string base;  // "http://127.0.0.1:port"
};

// Enable and Listen of the given settings are overwritten, so a test sets only what it is about.
// The scheme changes nothing but the URL: whether the server speaks TLS depends on the certificate
// and key in c, and a caller must keep the two in step. An error from New is passed on unchanged,
// which lets a test compare its message.
Result<Realm> Start(Hysteria2RealmServer c, Server::NowFunc now = nullptr, std::string scheme = "http") {
    const uint16_t port = tests::support::FreePort();
    c.Enable = true;
    c.Listen = "127.0.0.1:" + std::to_string(port);
    // The lambda can capture the locals by reference because RunSync returns only when the
    // coroutine has its result.
    Result<std::shared_ptr<Listener>> l = RunSync([&]() -> runtime::Task<Result<std::shared_ptr<Listener>>> {
        co_return New(c, sslistener::NewPlainListenConfig(), now);
    });
    if (!l) return l.Err();
    return Realm{*l, scheme + "://127.0.0.1:" + std::to_string(port)};
}

// The smallest settings under which registering works; tests alter single fields of the copy they
// get.
Hysteria2RealmServer Config() {
    Hysteria2RealmServer c;
    c.Token = kToken;
    return c;
}

// curl's answer as "<status> <body>".
std::string Call(const std::string& method, const std::string& url, const std::string& credential = "",
                 const std::string& body = "", std::vector<std::string> extra = {}) {
    // -k accepts the test's own certificate in the TLS case and has no effect on plain HTTP. The
    // -w text ends in a space, so the output finishes with exactly four known characters, the
    // status digits and that space.
    std::vector<std::string> args = {"-k", "-X", method, "-w", "%{http_code} "};
    // The credential is the whole header value, scheme included, so a test can send a malformed
    // one such as a lone "Bearer". An empty credential sends no Authorization header at all.
    if (!credential.empty()) args.insert(args.end(), {"-H", "Authorization: " + credential});
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    CurlRun r = RunCurl(args);
    // -w prints after the body: move the status to the front.
    const size_t cut = r.out.rfind(' ', r.out.size() - 1);
    // Output shorter than four characters cannot hold a status. The failure text matches no
    // expected answer, so a curl that did not run shows up in the comparison with its own message.
    if (r.status != 0 || cut == std::string::npos || r.out.size() < 4) return "curl failed: " + r.out;
    // For a heartbeat the output is the JSON line followed by "200 ", which becomes "200 "
    // followed by the JSON line. An answer without a body is only "204 ", which is why the tests
    // compare with a trailing space.
    std::string status = r.out.substr(r.out.size() - 4, 3);
    return status + " " + r.out.substr(0, r.out.size() - 4);
}

std::string Bearer(const std::string& t) { return "Bearer " + t; }

// The addresses are raw JSON spliced into the body, so they must come with their brackets and
// quotes. Extra curl arguments carry the proxy header in the per-IP tests.
std::string Register(const Realm& r, const std::string& id, const std::string& addresses = R"(["203.0.113.5:443"])",
                     std::vector<std::string> extra = {}) {
    return Call("POST", r.base + "/v1/" + id, Bearer(kToken), R"({"addresses":)" + addresses + "}", std::move(extra));
}

// The session token of a 200 answer to a registration.
std::string SessionOf(const std::string& answer) {
    std::smatch m;
    // The pattern covers the whole answer, status and line feed included, so a different lifetime,
    // an added field or a token that is not 32 lowercase hex digits gives an empty string. Tests
    // therefore check a registration by checking that the result is not empty.
    static const std::regex re(R"re(^200 \{"session_id":"([0-9a-f]{32})","ttl":60\}\n$)re");
    if (!std::regex_match(answer, m, re)) return "";
    return m[1];
}

// An event stream read line by line from `curl -N` while the test goes on.
class EventStream {
  public:
    // The URL and the token stand in single quotes in a shell command and must not contain one
    // themselves. Curl's error text is merged into the output, so a failed request appears as a
    // line instead of vanishing, and --max-time bounds a stream that never ends.
    EventStream(const std::string& url, const std::string& token) {
        const std::string cmd = "curl -sS -N --max-time 120 -H 'Authorization: Bearer " + token + "' '" + url + "' 2>&1";
        p_ = ::popen(cmd.c_str(), "r");
    }
    ~EventStream() {
        // pclose waits for curl to exit, so the stream should have been ended by a deregistration
        // or by the listener's Close before this runs. Otherwise the test sits here until curl's
        // 120 seconds are over.
        if (p_) ::pclose(p_);
    }
    // The next line without its line feed; none at the end of the stream.
    std::optional<std::string> Line() {
        char buf[4096];
        // fgets blocks until a line arrives, which is how a test waits for the server without
        // sleeping. A line longer than the buffer would come back in pieces; the events used here
        // are far shorter.
        if (!p_ || !std::fgets(buf, sizeof buf, p_)) return std::nullopt;
        std::string s(buf);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    // The next event as "kind data".
    std::optional<std::string> Event() {
        std::string kind, data;
        for (;;) {
            std::optional<std::string> l = Line();
            if (!l) return std::nullopt;
            if (l->starts_with("event: ")) kind = l->substr(7);
            if (l->starts_with("data: ")) data = l->substr(6);
            // A blank line ends an event. One that comes before any kind was seen is skipped, so
            // comments and padding between events do not count as events. A stream that ends in
            // the middle of an event gives none.
            if (l->empty() && !kind.empty()) return kind + " " + data;
        }
    }
    int Close() {
        int st = ::pclose(p_);
        p_ = nullptr;
        return st;
    }

  private:
    FILE* p_ = nullptr;
};

// Gives 32 equal characters, the length the server asks for; it is valid hex only when c is a hex
// digit. Different digits make different nonces, which keeps concurrent attempts apart.
std::string Nonce(char c) { return std::string(32, c); }
const std::string kObfs(64, 'a');

// Both the nonce and the addresses can be bad on purpose, while obfs is the valid 64-digit value.
// Nothing is escaped, so the arguments must already fit into JSON.
std::string ConnectBody(const std::string& nonce, const std::string& addresses = R"(["198.51.100.9:5000"])") {
    return R"({"addresses":)" + addresses + R"(,"nonce":")" + nonce + R"(","obfs":")" + kObfs + R"("})";
}

TEST(RealmAPI, RoutesBodiesAndStatuses) {
    Result<Realm> r = Start(Config());
    ASSERT_TRUE(r) << r.Err().Message();
    const std::string& base = r->base;

    const std::string badRealmToken = "401 {\"error\":\"invalid_token\",\"message\":\"invalid realm token\"}\n";
    const std::string badSession = "401 {\"error\":\"invalid_token\",\"message\":\"invalid session token\"}\n";
    const std::string badJSON = "400 {\"error\":\"bad_request\",\"message\":\"invalid json\"}\n";
    // No header, a lowercase scheme, a scheme without a token and a token differing only in the
    // case of its last letter all get the same answer, so the caller cannot tell which part was
    // wrong.
    EXPECT_EQ(Call("POST", base + "/v1/home", "", R"({"addresses":["1.2.3.4:5"]})"), badRealmToken);
    EXPECT_EQ(Call("POST", base + "/v1/home", "bearer realm-secret", R"({"addresses":["1.2.3.4:5"]})"), badRealmToken);
    EXPECT_EQ(Call("POST", base + "/v1/home", "Bearer", R"({"addresses":["1.2.3.4:5"]})"), badRealmToken);
    EXPECT_EQ(Call("POST", base + "/v1/home", "Bearer realm-secreT", R"({"addresses":["1.2.3.4:5"]})"), badRealmToken);

    struct Bad {
        std::string id, body, want;
    };
    const std::vector<Bad> bad = {
        {std::string(65, 'a'), R"({"addresses":["1.2.3.4:5"]})", "400 {\"error\":\"bad_request\",\"message\":\"invalid realm name\"}\n"},
        {"-home", R"({"addresses":["1.2.3.4:5"]})", "400 {\"error\":\"bad_request\",\"message\":\"invalid realm name\"}\n"},
        {"home", "not json", badJSON},
        {"home", R"({"addresses":"1.2.3.4:5"})", badJSON},
        {"home", R"({"addresses":["1.2.3.4:5"],"pad":")" + std::string(4096, 'x') + "\"}", badJSON},
        {"home", R"({"addresses":[]})", "400 {\"error\":\"bad_request\",\"message\":\"at least one address required\"}\n"},
        {"home", R"({"other":1})", "400 {\"error\":\"bad_request\",\"message\":\"at least one address required\"}\n"},
        {"home", R"({"addresses":["1.1.1.1:1","1.1.1.1:2","1.1.1.1:3","1.1.1.1:4","1.1.1.1:5","1.1.1.1:6","1.1.1.1:7","1.1.1.1:8","1.1.1.1:9"]})",
         "400 {\"error\":\"bad_request\",\"message\":\"too many addresses (max 8)\"}\n"},
        {"home", R"({"addresses":["1.2.3.4:5","example.com:80"]})",
         "400 {\"error\":\"bad_request\",\"message\":\"invalid address: example.com:80\"}\n"},
        {"home", R"({"addresses":["<b>&"]})",
         "400 {\"error\":\"bad_request\",\"message\":\"invalid address: \\u003cb\\u003e\\u0026\"}\n"},
    };
    // All rows carry the valid realm token, so what is refused is the name or the body. The
    // printed body is cut to 60 characters because of the padded row.
    for (const Bad& b : bad) EXPECT_EQ(Call("POST", base + "/v1/" + b.id, Bearer(kToken), b.body), b.want) << b.id << " " << b.body.substr(0, 60);

    // Keys match regardless of case; IPv6 in brackets with a zone is an address.
    const std::string session = SessionOf(Call("POST", base + "/v1/home", Bearer(kToken),
                                               R"({"ADDRESSES":["203.0.113.5:443","[fe80::1%eth0]:443"]})"));
    // Most of what follows needs this token, so the test stops here without it.
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(Register(*r, "home"), "409 {\"error\":\"realm_taken\",\"message\":\"realm already registered\"}\n");
    // 64 characters is the longest name accepted, next to the 65 refused above. This second realm
    // also serves below to show that a session is bound to its own realm.
    EXPECT_FALSE(SessionOf(Register(*r, std::string(64, 'b'))).empty());

    // No credential is sent, so a wrong method on a known path is answered before any token is
    // looked at.
    EXPECT_EQ(Call("GET", base + "/v1/home"), "405 {\"error\":\"bad_request\",\"message\":\"method not allowed\"}\n");
    EXPECT_EQ(Call("PUT", base + "/v1/home/heartbeat"), "405 {\"error\":\"bad_request\",\"message\":\"method not allowed\"}\n");
    for (const char* path : {"/", "/v2/home", "/v1/home/other", "/v1/home/connects", "/home"})
        EXPECT_EQ(Call("GET", base + path), "404 {\"error\":\"not_found\",\"message\":\"unknown path\"}\n") << path;

    // Heartbeats: an empty body renews, an empty list is refused, a session of another realm is not its own.
    EXPECT_EQ(Call("POST", base + "/v1/home/heartbeat", Bearer(session)), "200 {\"ttl\":60}\n");
    // This is the second accepted heartbeat. Each accepted one queues an acknowledgement and the
    // refused ones below queue none, so the stream opened later must begin with exactly two.
    EXPECT_EQ(Call("POST", base + "/v1/home/heartbeat", Bearer(session), R"({"addresses":["203.0.113.6:443"]})"),
              "200 {\"ttl\":60}\n");
    EXPECT_EQ(Call("POST", base + "/v1/home/heartbeat", Bearer(session), R"({"addresses":[]})"),
              "400 {\"error\":\"bad_request\",\"message\":\"at least one address required\"}\n");
    EXPECT_EQ(Call("POST", base + "/v1/" + std::string(64, 'b') + "/heartbeat", Bearer(session)), badSession);
    // The realm token does not stand in for a session token, neither here nor on the event stream.
    EXPECT_EQ(Call("POST", base + "/v1/home/heartbeat", Bearer(kToken)), badSession);
    EXPECT_EQ(Call("GET", base + "/v1/home/events", Bearer(kToken)), badSession);

    // Connect checks, in their order.
    struct Check {
        std::string body, want;
    };
    // The nonce's length is checked before its digits: 31 characters fail on length, and 31 plus a
    // "g" make 32 and fail on hex. The last row has two faults, no address and a short nonce, and
    // the answer names the address, so that check comes first.
    const std::vector<Check> checks = {
        {ConnectBody(Nonce('a').substr(1)), "400 {\"error\":\"bad_request\",\"message\":\"nonce must be 32 hex characters\"}\n"},
        {ConnectBody(Nonce('a').substr(1) + "g"), "400 {\"error\":\"bad_request\",\"message\":\"nonce must be valid hex\"}\n"},
        {R"({"addresses":["1.2.3.4:5"],"nonce":")" + Nonce('a') + R"(","obfs":"ab"})",
         "400 {\"error\":\"bad_request\",\"message\":\"obfs must be 64 hex characters\"}\n"},
        {R"({"addresses":[],"nonce":"x"})", "400 {\"error\":\"bad_request\",\"message\":\"at least one address required\"}\n"},
    };
    for (const Check& c : checks) EXPECT_EQ(Call("POST", base + "/v1/home/connect", Bearer(kToken), c.body), c.want) << c.body;
    // The other direction of the token split: a session token cannot open a connect.
    EXPECT_EQ(Call("POST", base + "/v1/home/connect", Bearer(session), ConnectBody(Nonce('a'))), badRealmToken);
    EXPECT_EQ(Call("POST", base + "/v1/nobody/connect", Bearer(kToken), ConnectBody(Nonce('a'))),
              "404 {\"error\":\"realm_not_found\",\"message\":\"realm not registered\"}\n");
    // The nonce of a connect response is checked before the credential.
    EXPECT_EQ(Call("POST", base + "/v1/home/connects/xyz", "", R"({"addresses":["1.2.3.4:5"]})"),
              "400 {\"error\":\"bad_request\",\"message\":\"nonce must be 32 hex characters\"}\n");
    // The nonce is well formed and the session is the right one, so the 404 comes from there being
    // no connect waiting under it.
    EXPECT_EQ(Call("POST", base + "/v1/home/connects/" + Nonce('b'), Bearer(session), R"({"addresses":["1.2.3.4:5"]})"),
              "404 {\"error\":\"attempt_not_found\",\"message\":\"no pending attempt for nonce\"}\n");

    // A punch through the event stream, answered by the registered server with fresh addresses.
    {
        EventStream events(base + "/v1/home/events", session);
        // The heartbeats above queued their acknowledgements.
        EXPECT_EQ(events.Event(), "heartbeat_ack {\"ttl\":60}");
        EXPECT_EQ(events.Event(), "heartbeat_ack {\"ttl\":60}");
        // The connect's curl does not return until the attempt is answered, so it runs in its own
        // thread while this one reads the punch and answers it.
        auto connect = std::async(std::launch::async, [&] {
            return Call("POST", base + "/v1/home/connect", Bearer(kToken), ConnectBody(Nonce('C'), R"(["198.51.100.9:5000"])"));
        });
        // The punch carries the connecting client's addresses to the registered server. The
        // uppercase nonce comes back as it was sent, not folded to lowercase.
        EXPECT_EQ(events.Event(), "punch {\"addresses\":[\"198.51.100.9:5000\"],\"nonce\":\"" + Nonce('C') +
                                      "\",\"obfs\":\"" + kObfs + "\"}");
        EXPECT_EQ(Call("POST", base + "/v1/home/connects/" + Nonce('C'), Bearer(session), R"({"addresses":["203.0.113.7:9000"]})"),
                  "204 ");
        EXPECT_EQ(connect.get(), "200 {\"addresses\":[\"203.0.113.7:9000\"],\"nonce\":\"" + Nonce('C') + "\",\"obfs\":\"" +
                                     kObfs + "\"}\n");
        // An attempt can be answered once: the first response removed it, so the same nonce is now
        // unknown.
        EXPECT_EQ(Call("POST", base + "/v1/home/connects/" + Nonce('C'), Bearer(session), R"({"addresses":["203.0.113.7:9000"]})"),
                  "404 {\"error\":\"attempt_not_found\",\"message\":\"no pending attempt for nonce\"}\n");
        // Deregistering ends the stream.
        EXPECT_EQ(Call("DELETE", base + "/v1/home", Bearer(session)), "204 ");
        EXPECT_EQ(events.Event(), std::nullopt);
    }
    // The session token dies with its realm, for heartbeats and for a second deregistration alike,
    // while the name can be registered again at once.
    EXPECT_EQ(Call("POST", base + "/v1/home/heartbeat", Bearer(session)), badSession);
    EXPECT_EQ(Call("DELETE", base + "/v1/home", Bearer(session)), badSession);
    EXPECT_FALSE(SessionOf(Register(*r, "home")).empty());
    EXPECT_FALSE(r->listener->Close());
}

TEST(RealmAPI, LimitsAndWaitingConnects) {
    tests::support::LogLines logs;
    // Several lines counted below are looked for at debug level; the end of the test sets the
    // level back to info for the tests that follow in the same process.
    log::SetLevel(log::LogLevel::kDebug);
    Hysteria2RealmServer c = Config();
    c.TrustedProxyHeader = "X-Real-IP";
    Result<Realm> r = Start(c);
    ASSERT_TRUE(r) << r.Err().Message();
    const std::string& base = r->base;

    // Four realms from one client IP; the fifth is refused until one of them goes.
    std::vector<std::string> sessions;
    for (int i = 0; i < 4; i++) sessions.push_back(SessionOf(Register(*r, "r" + std::to_string(i))));
    for (const std::string& s : sessions) ASSERT_FALSE(s.empty());
    const std::string ipLimit = "429 {\"error\":\"ip_limit_reached\",\"message\":\"per-ip realm limit reached\"}\n";
    EXPECT_EQ(Register(*r, "r4"), ipLimit);
    // Behind the trusted header each client is its own IP; a mapped IPv6 address counts as IPv4.
    EXPECT_FALSE(SessionOf(Register(*r, "p0", R"(["1.2.3.4:5"])", {"-H", "X-Real-IP: [::ffff:198.51.100.7]:8080, 10.0.0.1"})).empty());
    EXPECT_EQ(logs.Count("[RealmServer] registered realm=p0 addresses=1 remote=198.51.100.7"), 1) << logs.All();
    EXPECT_EQ(Register(*r, "p1", R"(["1.2.3.4:5"])", {"-H", "X-Real-IP: not-an-ip"}), ipLimit);
    EXPECT_EQ(logs.Count("register rejected (per-ip limit) realm=p1 remote=127.0.0.1"), 1);
    EXPECT_EQ(Call("DELETE", base + "/v1/r0", Bearer(sessions[0])), "204 ");
    // Deleting r0 freed one place and r4 takes it, so loopback is full again. That is why r0
    // returns under another client address on the next line, with a new token that replaces the
    // dead one.
    EXPECT_FALSE(SessionOf(Register(*r, "r4")).empty());
    sessions[0] = SessionOf(Register(*r, "r0", R"(["1.2.3.4:5"])", {"-H", "X-Real-IP: 198.51.100.8"}));

    // Sixteen connects wait on one session; the seventeenth, and a repeated nonce, are refused; the
    // sixteen get the registered addresses when the server never answers.
    EventStream events(base + "/v1/r1/events", sessions[1]);
    std::vector<std::future<std::string>> waiting;
    const char* hex = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        // The nonce is captured by value because i moves on while the threads run; base is
        // captured by reference and outlives every future.
        waiting.push_back(std::async(std::launch::async, [&base, n = Nonce(hex[i])] {
            return Call("POST", base + "/v1/r1/connect", Bearer(kToken), ConnectBody(n));
        }));
    }
    // Reading sixteen punches proves that all sixteen connects are in flight before the next one
    // is tried. They may arrive in any order, so only the kind is compared.
    for (int i = 0; i < 16; i++) ASSERT_TRUE(events.Event().value_or("").starts_with("punch ")) << i;
    const std::string busy = "503 {\"error\":\"rate_limited\",\"message\":\"too many in-flight connect attempts\"}\n";
    EXPECT_EQ(Call("POST", base + "/v1/r1/connect", Bearer(kToken), ConnectBody(Nonce('F'))), busy);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(waiting[i].get(), "200 {\"addresses\":[\"203.0.113.5:443\"],\"nonce\":\"" + Nonce(hex[i]) +
                                        "\",\"obfs\":\"" + kObfs + "\"}\n");
    }
    EXPECT_EQ(logs.Count("connect response timed out realm=r1"), 16);

    // A stream nobody reads fills its queue: connects then find the buffer full.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(Call("POST", base + "/v1/r2/heartbeat", Bearer(sessions[2])), "200 {\"ttl\":60}\n");
    EXPECT_EQ(logs.Count("heartbeat ack dropped realm=r2"), 0);
    // The queue holds sixteen events, so this seventeenth acknowledgement is the first one
    // dropped. The heartbeat itself still answers 200: losing the acknowledgement does not fail
    // the renewal.
    EXPECT_EQ(Call("POST", base + "/v1/r2/heartbeat", Bearer(sessions[2])), "200 {\"ttl\":60}\n");
    EXPECT_EQ(logs.Count("heartbeat ack dropped realm=r2"), 1);
    // Unlike a heartbeat, a connect is refused when its punch cannot be queued, since the
    // registered server would never learn of it.
    EXPECT_EQ(Call("POST", base + "/v1/r2/connect", Bearer(kToken), ConnectBody(Nonce('e'))),
              "503 {\"error\":\"rate_limited\",\"message\":\"server event buffer full\"}\n");

    // Close ends the open stream and a waiting connect at once; no token is ever logged.
    EventStream held(base + "/v1/r3/events", sessions[3]);
    auto last = std::async(std::launch::async, [&] {
        return Call("POST", base + "/v1/r3/connect", Bearer(kToken), ConnectBody(Nonce('d')));
    });
    // Having read the punch, the test knows the connect is waiting, so the Close that follows
    // really meets one. Without this step Close could come before the request.
    EXPECT_TRUE(held.Event().value_or("").starts_with("punch "));
    EXPECT_FALSE(r->listener->Close());
    EXPECT_EQ(held.Event(), std::nullopt);
    EXPECT_EQ(last.get(), "404 {\"error\":\"realm_not_found\",\"message\":\"realm not registered\"}\n");
    // Taken after Close so that the lines logged while shutting down are searched as well.
    const std::string all = logs.All();
    EXPECT_EQ(all.find(kToken), std::string::npos);
    for (const std::string& s : sessions) EXPECT_EQ(all.find(s), std::string::npos);
    log::SetLevel(log::LogLevel::kInfo);
}

TEST(RealmServer, SessionsExpireSixtySecondsAfterTheLastHeartbeat) {
    tests::support::LogLines logs;
    log::SetLevel(log::LogLevel::kDebug);
    // The server calls the clock from its own threads while the test moves it, hence the atomic.
    // The shared pointer is held by the clock function too, so the value lives as long as the
    // server can ask for it.
    auto now = std::make_shared<std::atomic<int64_t>>(0);  // milliseconds past the start
    const auto start = Server::Clock::now();
    Result<Realm> r = Start(Config(), [now, start] { return start + std::chrono::milliseconds(now->load()); });
    ASSERT_TRUE(r) << r.Err().Message();
    // The test reaps by hand: a pass of the reaper between its steps would reap the expired
    // session it looks at (a loaded machine's steps are slow enough).
    r->listener->StopReaperForTest();
    const std::string session = SessionOf(Register(*r, "home"));
    ASSERT_FALSE(session.empty());
    Server& state = *r->listener->State();

    // At 59 s the session has one second left and Reap must keep it. The heartbeat then moves the
    // expiry from 60 s to 59 + 60 = 119 s.
    now->store(59'000);
    state.Reap();
    EXPECT_EQ(Call("POST", r->base + "/v1/home/heartbeat", Bearer(session)), "200 {\"ttl\":60}\n");
    now->store(59'000 + 60'000);  // exactly the expiry: still live
    state.Reap();
    EXPECT_EQ(state.RealmCount(), 1u);
    // One millisecond past 119 s. The test looks at the session before calling Reap to tell apart
    // what expiry does by itself and what needs the reaper.
    now->store(59'000 + 60'001);
    // Expired but not reaped: invisible to tokens and connects, its name still taken.
    EXPECT_EQ(Call("POST", r->base + "/v1/home/heartbeat", Bearer(session)),
              "401 {\"error\":\"invalid_token\",\"message\":\"invalid session token\"}\n");
    EXPECT_EQ(Call("POST", r->base + "/v1/home/connect", Bearer(kToken), ConnectBody(Nonce('a'))),
              "404 {\"error\":\"realm_not_found\",\"message\":\"realm not registered\"}\n");
    // The name stays taken until Reap removes the session, so a new registration can be refused
    // for a short time after expiry.
    EXPECT_EQ(Register(*r, "home"), "409 {\"error\":\"realm_taken\",\"message\":\"realm already registered\"}\n");
    state.Reap();
    EXPECT_EQ(state.RealmCount(), 0u);
    EXPECT_EQ(logs.Count("[RealmServer] session expired realm=home"), 1) << logs.All();
    EXPECT_FALSE(SessionOf(Register(*r, "home")).empty());
    EXPECT_FALSE(r->listener->Close());
    log::SetLevel(log::LogLevel::kInfo);
}

TEST(RealmServer, SettingsTLSAndRefusals) {
    Hysteria2RealmServer bad = Config();
    bad.RealmNamePattern = "(";
    // The pattern is compiled when the listener is made, so a bad one stops the start with an
    // error that quotes it, and no request ever meets it.
    Result<Realm> r = Start(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.Err().Message(), "invalid realm name pattern \"(\": missing ): (");

    // No token: nothing registers. An empty pattern takes any name; a pattern without anchors searches.
    Hysteria2RealmServer open = Config();
    open.Token = "";
    open.RealmNamePattern = "";
    r = Start(open);
    ASSERT_TRUE(r) << r.Err().Message();
    EXPECT_EQ(Call("POST", r->base + "/v1/-any", "Bearer ", R"({"addresses":["1.2.3.4:5"]})"),
              "401 {\"error\":\"invalid_token\",\"message\":\"invalid realm token\"}\n");
    EXPECT_EQ(r->listener->AddrList().size(), 1u);
    EXPECT_FALSE(r->listener->Close());

    Hysteria2RealmServer search = Config();
    search.RealmNamePattern = "ok";
    r = Start(search);
    ASSERT_TRUE(r);
    // "-look-" contains "ok" and passes, though a name starting with a dash was refused under the
    // default pattern; "nope" does not contain it.
    EXPECT_FALSE(SessionOf(Register(*r, "-look-")).empty());
    EXPECT_EQ(Register(*r, "nope").substr(0, 4), "400 ");
    EXPECT_FALSE(r->listener->Close());

    // With a key pair the API is served over TLS; a certificate alone serves it plain.
    Result<tests::support::TestPki> pki = tests::support::MakeTestPki("ec", {"IP:127.0.0.1"});
    ASSERT_TRUE(pki);
    Hysteria2RealmServer tls = Config();
    tls.Certificate = pki->certPem;
    tls.PrivateKey = pki->keyPem;
    r = Start(tls, nullptr, "https");
    ASSERT_TRUE(r);
    EXPECT_FALSE(SessionOf(Register(*r, "home")).empty());
    // The settings the listener reports do have a token field, but its value is not the configured
    // token. Both checks are needed, since leaving the field out would satisfy the second alone.
    EXPECT_NE(r->listener->Config().find("\"token\":\""), std::string::npos);
    EXPECT_EQ(r->listener->Config().find(kToken), std::string::npos);
    EXPECT_FALSE(r->listener->Close());
    tls.PrivateKey = "";
    r = Start(tls);
    ASSERT_TRUE(r) << r.Err().Message();
    EXPECT_FALSE(SessionOf(Register(*r, "home")).empty());
    EXPECT_FALSE(r->listener->Close());
}

// A client that starts a request and never finishes its head loses the connection (after 10 s),
// so idle sockets cannot pile up; an event stream, once answered, is not timed.
TEST(RealmServer, ClosesAConnectionWhoseHeadStalls) {
    Result<Realm> r = Start(Config());
    ASSERT_TRUE(r) << r.Err().Message();
    // Takes what follows the last colon of the base URL, the one before the port.
    const uint16_t port = uint16_t(std::stoi(r->base.substr(r->base.rfind(':') + 1)));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The blank line that ends a request head is missing, so the server keeps waiting for more. A
    // raw socket is used because curl would send a complete head.
    const char part[] = "POST /v1/home HTTP/1.1\r\nHost: x\r\n";
    ASSERT_EQ(::send(fd, part, sizeof part - 1, 0), ssize_t(sizeof part - 1));
    // If the server never closes, recv returns -1 after 120 s and the check for 0 fails, so the
    // test ends instead of hanging.
    timeval guard{120, 0};  // ends a broken run only
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    char b[64];
    EXPECT_EQ(::recv(fd, b, sizeof b, 0), 0);  // closed by the server, nothing answered
    ::close(fd);
    EXPECT_FALSE(r->listener->Close());
}

TEST(RealmServer, BodyChecks) {
    struct Row {
        std::string body, registerSays, connectSays;
    };
    // An empty string means the body is accepted. JSON null is read like an object without fields,
    // text after the first value is ignored, and keys match in any case. A nonce of the wrong type
    // fails the register check too, although registering does not need one. Port 65536 is one
    // above the largest. Where only the connect check complains, the addresses were good and the
    // missing nonce was next in order.
    const std::vector<Row> rows = {
        {"", "invalid json", "invalid json"},
        {"null", "at least one address required", "at least one address required"},
        {"[1]", "invalid json", "invalid json"},
        {R"({"addresses":["1.2.3.4:5"]} trailing)", "", "nonce must be 32 hex characters"},
        {R"({"addresses":["1.2.3.4:5"],"Nonce":")" + Nonce('A') + R"(","OBFS":")" + kObfs + R"("})", "", ""},
        {R"({"addresses":["1.2.3.4:5"],"nonce":7})", "invalid json", "invalid json"},
        {R"({"addresses":[null]})", "invalid address: ", "invalid address: "},
        {R"({"addresses":["1.2.3.4:65536"]})", "invalid address: 1.2.3.4:65536", "invalid address: 1.2.3.4:65536"},
        {R"({"addresses":["[::1]:80"]})", "", "nonce must be 32 hex characters"},
    };
    for (const Row& row : rows) {
        // The same body goes through both checks, so a row also shows where the two forms differ.
        EXPECT_EQ(CheckRegisterBody(row.body), row.registerSays) << row.body;
        EXPECT_EQ(CheckConnectBody(row.body), row.connectSays) << row.body;
    }
}

}  // namespace
}  // namespace core::hysteria2_realm
