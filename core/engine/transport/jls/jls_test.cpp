// JLS: the auth data and authenticator, the limiter's chunks, the hello's ALPN edits, the
// configuration rules, and client and server over real sockets with nginx as the real site.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <regex>

#include "core/engine/common/net/dialer.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/transport/jls/internal.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/peer.h"
#include "tests/support/tls_peers.h"

namespace core::jls {
namespace {

using runtime::RunSync;
using tests::support::TempDir;

// A hello message of the type with body length n (random bytes 0xAA).
Bytes hello(uint8_t type, size_t bodyLen) {
    Bytes m = {type, static_cast<uint8_t>(bodyLen >> 16), static_cast<uint8_t>(bodyLen >> 8),
               static_cast<uint8_t>(bodyLen)};
    m.resize(4 + bodyLen, 0xAA);
    return m;
}

TEST(JLSAuth, AuthDataChecksTheHello) {
    struct Case {
        const char* name;
        Bytes msg;
        uint8_t type;
        bool ok;
    } cases[] = {
        {"38 bytes", hello(1, 34), 1, true},
        {"37 bytes", hello(1, 33), 1, false},
        {"server hello", hello(2, 60), 2, true},
        {"wrong type", hello(2, 60), 1, false},
        {"length past the end", [] { Bytes m = hello(1, 60); m[3] = 61; return m; }(), 1, false},
        {"length short of the end", [] { Bytes m = hello(1, 60); m[3] = 59; return m; }(), 1, false},
        {"empty", {}, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Bytes> a = AuthData(c.msg, c.type);
        ASSERT_EQ(bool(a), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(errors::Is(a.Err(), ErrInvalidHello));
            continue;
        }
        Bytes want = c.msg;
        std::fill(want.begin() + 6, want.begin() + 38, 0);
        EXPECT_EQ(*a, want);
    }
}

TEST(JLSAuth, FakeRandomOpensOnlyForItsUserAndHello) {
    User alice{"alice", "pw-a"}, bob{"bob", "pw-b"}, alicesName{"alice", "pw-b"};
    Bytes auth = *AuthData(hello(1, 100), 1);
    Bytes seed(16, 7);
    auto r = BuildFakeRandom(alice, seed, auth);
    ASSERT_TRUE(r);
    EXPECT_TRUE(CheckFakeRandom(alice, *r, auth));
    EXPECT_FALSE(CheckFakeRandom(bob, *r, auth));
    EXPECT_FALSE(CheckFakeRandom(alicesName, *r, auth));
    Bytes other = auth;
    other.back() ^= 1;
    EXPECT_FALSE(CheckFakeRandom(alice, *r, other));
    // The same seed seals to the same random: the key and nonce come from the user and hello.
    EXPECT_EQ(*BuildFakeRandom(alice, seed, auth), *r);
    EXPECT_EQ(BuildFakeRandom(alice, Bytes(15), auth).Err().Message(), "jls: random seed must be 16 bytes");
    EXPECT_FALSE(CheckFakeRandom(alice, ByteView(*r).first(31), auth));
}

TEST(JLSLimiter, ChunksAndReservations) {
    struct Case {
        uint64_t rate;
        size_t burst;
    } cases[] = {{8'000'000, 10000}, {100, 1}, {1'000'000'000, 65536}, {799, 1}, {80'000'000, 65536}};
    for (const Case& c : cases) EXPECT_EQ(BurstOf(c.rate), c.burst) << c.rate;
    using namespace std::chrono;
    BitRateLimiter l(8'000'000);
    auto t0 = BitRateLimiter::Clock::now();
    EXPECT_EQ(l.Reserve(t0, 10000), nanoseconds(0));  // the first chunk never waits
    EXPECT_EQ(l.Reserve(t0, 10000), milliseconds(10));
    EXPECT_EQ(l.Reserve(t0 + milliseconds(5), 10000), milliseconds(15));
    // Idle time is not saved up: after the reserved traffic passed, a chunk goes at once.
    EXPECT_EQ(l.Reserve(t0 + seconds(1), 1), nanoseconds(0));
    EXPECT_EQ(NewRateLimitedConn(nullptr, 0), nullptr);
}

// The extension types of the hello a browser preset builds after the ALPN edit.
std::vector<uint16_t> editedHello(const std::optional<std::vector<std::string>>& alpn,
                                  std::vector<std::string>* protocols) {
    auto [id, found] = tls::GetFingerprint("chrome");
    EXPECT_TRUE(found);
    tls::Config cfg;
    cfg.ServerName = "site.test";
    auto c = tls::UClient(nullptr, cfg, id);
    EXPECT_FALSE(c->BuildHandshakeState());
    if (alpn) {
        OverrideALPN(c->HelloLayout(), *alpn);
        EXPECT_FALSE(c->BuildHandshakeState());
    }
    auto parsed = tls::ParseClientHello(c->HState().Hello.Raw);
    EXPECT_TRUE(parsed);
    *protocols = parsed->AlpnProtocols;
    return parsed->ExtensionTypes;
}

TEST(JLSClientHello, ALPNEdits) {
    auto has = [](const std::vector<uint16_t>& v, uint16_t t) { return std::find(v.begin(), v.end(), t) != v.end(); };
    std::vector<std::string> protos;
    auto types = editedHello(std::nullopt, &protos);
    EXPECT_EQ(protos, (std::vector<std::string>{"h2", "http/1.1"}));
    const bool alps = has(types, tls::extApplicationSettings) || has(types, tls::extApplicationSettingsNew);
    EXPECT_TRUE(alps) << "the preset keeps its application settings";
    types = editedHello(std::vector<std::string>{}, &protos);
    EXPECT_FALSE(has(types, tls::extALPN));
    EXPECT_FALSE(has(types, tls::extApplicationSettings) || has(types, tls::extApplicationSettingsNew));
    types = editedHello(std::vector<std::string>{"http/1.1"}, &protos);
    EXPECT_EQ(protos, std::vector<std::string>{"http/1.1"});
    EXPECT_FALSE(has(types, tls::extApplicationSettings) || has(types, tls::extApplicationSettingsNew));
    types = editedHello(std::vector<std::string>{"h2"}, &protos);
    EXPECT_EQ(protos, std::vector<std::string>{"h2"});
    EXPECT_TRUE(has(types, tls::extApplicationSettings) || has(types, tls::extApplicationSettingsNew));
}

DialFunc dialLoopback() {
    return [](runtime::ContextPtr ctx, std::string, std::string address) -> Task<Result<net::ConnPtr>> {
        net::Dialer d;
        auto c = co_await d.DialContext(std::move(ctx), "tcp", address);
        co_return c;
    };
}

TEST(JLSConfig, ClientAndServerRules) {
    EXPECT_EQ(NewClientConfig("", "u", "p", {}).Err().Message(), "jls: server name is required");
    EXPECT_EQ(NewClientConfig("s", "", "p", {}).Err().Message(), "jls: username is required");
    EXPECT_EQ(NewClientConfig("s", "u", "", {}).Err().Message(), "jls: password is required");
    auto c = NewClientConfig("s", "u", "p", std::vector<std::string>{});
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->ALPN && c->ALPN->empty()) << "a given empty list stays";
    EXPECT_FALSE(NewClientConfig("s", "u", "p", std::nullopt)->ALPN);
    auto nilErr = RunSync([]() -> Task<std::string> {
        auto r = co_await NewClient(runtime::Context::Background(), nullptr, nullptr);
        co_return r.Err().Message();
    });
    EXPECT_EQ(nilErr, "jls: nil client config");

    struct Case {
        std::string dest;
        std::vector<User> users;
        bool dial;
        std::string err;
    } cases[] = {
        {"", {{"u", "p"}}, true, "jls: dest is required"},
        {"nohost", {{"u", "p"}}, true, "jls: invalid dest address: address nohost: missing port in address"},
        {"a.test:443", {}, true, "jls: at least one user is required"},
        {"a.test:443", {{"u", "p"}, {"", "p"}}, true, "jls: username is required"},
        {"a.test:443", {{"u", ""}}, true, "jls: password is required"},
        {"a.test:443", {{"u", "p"}}, false, "jls: dial context is required"},
    };
    for (const Case& k : cases) {
        auto r = NewServerConfig("", k.dest, k.users, 0, k.dial ? dialLoopback() : nullptr, std::nullopt);
        EXPECT_EQ(r ? "" : r.Err().Message(), k.err) << k.dest;
    }
    auto s = NewServerConfig("", "a.test:443", {{"u", "p"}}, 0, dialLoopback(), std::nullopt);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->ServerName, "a.test");
    EXPECT_EQ((*s)->TLSConfig->NextProtos, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_EQ((*NewServerConfig("b.test", "a.test:443", {{"u", "p"}}, 0, dialLoopback(), std::nullopt))->ServerName,
              "b.test");
    EXPECT_FALSE(UserFromConn(nullptr).second);
}

// ---- over real sockets, nginx as the real site

struct Site {
    TempDir web;
    tests::support::TestPki pki;
    std::unique_ptr<tests::support::NginxTLS> nginx;
    std::string Dest() const { return "127.0.0.1:" + std::to_string(nginx->Port()); }
    std::string Log() const {
        std::ifstream in(nginx->AccessLog());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

std::unique_ptr<Site> startSite(size_t pageSize = 0) {
    auto s = std::make_unique<Site>();
    std::ofstream(s->web.Path() / "index.html") << "hello from the real site\n";
    if (pageSize) std::ofstream(s->web.Path() / "big.bin") << std::string(pageSize, 'x');
    auto pki = tests::support::MakeTestPki("rsa", {"DNS:site.test"});
    if (!pki) return nullptr;
    s->pki = std::move(*pki);
    auto n = tests::support::NginxTLS::Start(s->web.Path(), s->pki, "TLSv1.3");
    if (!n) return nullptr;
    s->nginx = std::move(*n);
    return s;
}

// A JLS server in front of an echo: what each handshake ended with, and the user.
class EchoServer {
  public:
    // With timedOut, the first read runs into a deadline 300 ms away, and timedOut fires after it.
    explicit EchoServer(ServerConfigPtr cfg, std::optional<runtime::Signal> timedOut = std::nullopt)
        : server_([this, cfg, timedOut](net::ConnPtr conn, tests::LoopbackServer&) -> Task<void> {
              auto r = co_await Server(runtime::Context::Background(), conn, cfg);
              if (!r) {
                  record(r.Err().Message(), "");
                  (void)conn->Close();
                  co_return;
              }
              auto [user, found] = UserFromConn(*r);
              record("", found ? user : "-");
              net::ConnPtr c = *r;
              Bytes b(8192);
              if (timedOut) {
                  (void)c->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
                  auto n = co_await c->Read(b);
                  (void)c->SetReadDeadline(net::Deadline{});
                  timedOut->Fire();
                  if (n.n) (void)co_await c->Write(std::span(b).first(n.n));
              }
              for (;;) {
                  auto n = co_await c->Read(b);
                  if (n.n && (co_await c->Write(std::span(b).first(n.n))).err) break;
                  if (n.err) break;
              }
              (void)c->Close();
          }) {}
    uint16_t Port() const { return server_.Port(); }
    std::pair<std::string, std::string> Wait() {
        runtime::RunSync([this]() -> Task<void> { co_await done_.Wait(); });
        std::lock_guard l(mu_);
        return {result_, user_};
    }

  private:
    void record(std::string result, std::string user) {
        {
            std::lock_guard l(mu_);
            result_ = std::move(result);
            user_ = std::move(user);
        }
        done_.Fire();
    }
    std::mutex mu_;
    std::string result_, user_;
    runtime::Signal done_{runtime::LoopAt(0)};
    tests::LoopbackServer server_;
};

// Once armed, writes the first 10 bytes of the next write, and the rest after the gate opens.
class gatedConn final : public net::Conn {
  public:
    gatedConn(net::ConnPtr conn, runtime::Signal gate) : conn_(std::move(conn)), gate_(gate) {}
    void arm() { armed_ = true; }
    Task<net::IoResult> Read(std::span<uint8_t> p) override { return conn_->Read(p); }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        if (!armed_ || p.size() <= 10) co_return co_await conn_->Write(p);
        armed_ = false;
        auto first = co_await conn_->Write(p.first(10));
        if (first.err) co_return first;
        co_await gate_.Wait();
        auto rest = co_await conn_->Write(p.subspan(10));
        co_return net::IoResult{10 + rest.n, rest.err};
    }
    Error Close() override { return conn_->Close(); }
    net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
    net::ConnPtr Upstream() const override { return conn_; }

  private:
    net::ConnPtr conn_;
    runtime::Signal gate_;
    bool armed_ = false;
};

// Dials port, runs the client handshake and echoes size bytes; the error text when a step fails.
// With a gate, the first record after the handshake is cut after 10 bytes until the gate opens.
std::string roundTrip(uint16_t port, const ClientConfig& cfg, size_t size,
                      std::optional<runtime::Signal> gate = std::nullopt) {
    return RunSync([&]() -> Task<std::string> {
        auto raw = co_await net::DialTCP(runtime::Context::Background(), tests::Loopback(port));
        if (!raw) co_return raw.Err().Message();
        std::shared_ptr<gatedConn> gated;
        if (gate) {
            gated = std::make_shared<gatedConn>(*raw, *gate);
            *raw = gated;
        }
        auto c = co_await NewClient(runtime::Context::Background(), *raw, &cfg);
        if (gated) gated->arm();
        if (!c) {
            (void)(*raw)->Close();
            co_return c.Err().Message();
        }
        Bytes data(size);
        for (size_t i = 0; i < size; ++i) data[i] = uint8_t(i * 13 + i / 251);
        auto w = co_await (*c)->Write(data);
        if (w.err) co_return w.err.Message();
        Bytes back(size);
        auto r = co_await net::ReadFull(**c, back);
        (void)(*c)->Close();
        if (r.err) co_return r.err.Message();
        co_return back == data ? "" : "echo differs";
    });
}

ClientConfig clientFor(std::string user, std::string password, std::string fingerprint) {
    ClientConfig c = *NewClientConfig("site.test", std::move(user), std::move(password), std::nullopt);
    c.ClientFingerprint = std::move(fingerprint);
    return c;
}

// The "padding" cookies of the site's log.
std::vector<std::string> paddingCookies(const std::string& log) {
    std::vector<std::string> out;
    std::regex re("padding=(0*)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

TEST(JLSOverSockets, UsersAreServedAndStrangersMeetTheSite) {
    auto site = startSite();
    if (!site) GTEST_SKIP() << "nginx or openssl is missing";
    ca::ResetCertificate();
    ASSERT_FALSE(ca::AddCertificate(site->pki.caPem));
    std::vector<User> users{{"first", "pw-one"}, {"second", "pw-two"}};
    auto cfg = NewServerConfig("site.test", site->Dest(), users, 0, dialLoopback(), std::nullopt);
    ASSERT_TRUE(cfg) << cfg.Err().Message();
    // The stack's own hello ("", "none", an unknown name) and a browser's, for each user.
    for (const char* fp : {"", "none", "no-such-browser", "chrome", "firefox"}) {
        for (const User& u : users) {
            SCOPED_TRACE(std::string(fp) + " " + u.Name);
            EchoServer server(*cfg);
            EXPECT_EQ(roundTrip(server.Port(), clientFor(u.Name, u.Password, fp), 200000), "");
            EXPECT_EQ(server.Wait(), std::make_pair(std::string(), u.Name));
        }
    }
    // The ALPN lists the adapters give.
    for (const std::vector<std::string>& alpn : {std::vector<std::string>{"h2"}, {"http/1.1"}, {}}) {
        SCOPED_TRACE(alpn.empty() ? "no ALPN" : alpn[0]);
        ClientConfig c = clientFor("second", "pw-two", "chrome");
        c.ALPN = alpn;
        EchoServer server(*cfg);
        EXPECT_EQ(roundTrip(server.Port(), c, 100000), "");
        EXPECT_EQ(server.Wait(), std::make_pair(std::string(), std::string("second")));
    }
    // A server whose first read runs into a deadline (as a sniffer waiting for the client's first
    // bytes does) reads on afterwards without loss: before any byte of the next record, and in
    // the middle of one.
    for (bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "inside a record" : "between records");
        runtime::Signal timedOut(runtime::LoopAt(0));
        EchoServer server(*cfg, timedOut);
        EXPECT_EQ(roundTrip(server.Port(), clientFor("first", "pw-one", "chrome"), 100000,
                            cut ? std::optional(timedOut) : std::nullopt),
                  "");
        EXPECT_EQ(server.Wait(), std::make_pair(std::string(), std::string("first")));
    }
    // A wrong password meets the site: the browser hello visits it once, the own hello does not.
    for (const char* fp : {"chrome", ""}) {
        SCOPED_TRACE(fp);
        const size_t before = paddingCookies(site->Log()).size();
        EchoServer server(*cfg);
        EXPECT_EQ(roundTrip(server.Port(), clientFor("first", "wrong", fp), 10), "tls: jls authentication failed");
        EXPECT_EQ(server.Wait().first, "jls: connection relayed to fallback");
        // nginx logs a request once its answer is sent, which can be after the client has it.
        const size_t want = before + (*fp ? 1 : 0);
        tests::Eventually([&] { return paddingCookies(site->Log()).size() >= want; });
        auto cookies = paddingCookies(site->Log());
        ASSERT_EQ(cookies.size(), want);
        if (*fp) {
            EXPECT_GE(cookies.back().size(), 30u);
            EXPECT_LE(cookies.back().size(), 61u);
        }
    }
    ca::ResetCertificate();
}

TEST(JLSOverSockets, PlainSiteIsVisitedUntrustedOneIsNot) {
    auto site = startSite();
    if (!site) GTEST_SKIP() << "nginx or openssl is missing";
    ca::ResetCertificate();
    // Untrusted: the handshake fails on the certificate and nothing is asked.
    std::string err = roundTrip(site->nginx->Port(), clientFor("u", "p", "chrome"), 10);
    EXPECT_NE(err.find("certificate"), std::string::npos) << err;
    EXPECT_TRUE(paddingCookies(site->Log()).empty());
    ASSERT_FALSE(ca::AddCertificate(site->pki.caPem));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(roundTrip(site->nginx->Port(), clientFor("u", "p", "chrome"), 10), "tls: jls authentication failed");
    }
    tests::Eventually([&] { return paddingCookies(site->Log()).size() >= 3; });
    auto cookies = paddingCookies(site->Log());
    ASSERT_EQ(cookies.size(), 3u);
    for (const auto& c : cookies) {
        EXPECT_GE(c.size(), 30u);
        EXPECT_LE(c.size(), 61u);
    }
    EXPECT_NE(site->Log().find("GET / "), std::string::npos);
    ca::ResetCertificate();
}

// A plain TLS client (a prober) through the server gets the site's page, byte for byte, at the
// configured rate.
// A client that stays silent, or stops inside its hello, is dropped once the handshake time is up,
// and not handed to the site.
TEST(JLSOverSockets, SilentClientsAreDroppedAfterTheHandshakeTime) {
    auto cfg = NewServerConfig("site.test", "127.0.0.1:1", {{"u", "p"}}, 0, dialLoopback(), std::nullopt);
    ASSERT_TRUE(cfg);
    auto quick = std::make_shared<ServerConfig>(**cfg);
    quick->HandshakeTimeout = std::chrono::milliseconds(100);
    for (const Bytes& sent : {Bytes{}, Bytes{22, 3, 1, 2, 0, 1}}) {
        SCOPED_TRACE(sent.size());
        EchoServer server(quick);
        std::string closed = RunSync([&]() -> Task<std::string> {
            auto raw = co_await net::DialTCP(runtime::Context::Background(), tests::Loopback(server.Port()));
            if (!raw) co_return raw.Err().Message();
            if (!sent.empty()) (void)co_await (*raw)->Write(sent);
            uint8_t b[64];
            auto r = co_await (*raw)->Read(b);
            (void)(*raw)->Close();
            co_return r.n == 0 && r.err ? "" : "server answered";
        });
        EXPECT_EQ(closed, "");
        const std::string result = server.Wait().first;
        EXPECT_TRUE(result.ends_with(net::ErrDeadlineExceeded.Message())) << result;
    }
}

TEST(JLSOverSockets, ProberGetsTheSiteAtTheRateLimit) {
    const size_t page = 400000;
    auto site = startSite(page);
    if (!site) GTEST_SKIP() << "nginx or openssl is missing";
    // 800,000 bit/s: 100,000 bytes a second, so the page takes at least 4 s.
    auto cfg = NewServerConfig("site.test", site->Dest(), {{"u", "p"}}, 800000, dialLoopback(), std::nullopt);
    ASSERT_TRUE(cfg);
    EchoServer server(*cfg);
    auto start = std::chrono::steady_clock::now();
    std::string body = RunSync([&]() -> Task<std::string> {
        auto raw = co_await net::DialTCP(runtime::Context::Background(), tests::Loopback(server.Port()));
        if (!raw) co_return raw.Err().Message();
        tls::Config tc;
        tc.ServerName = "site.test";
        tc.InsecureSkipVerify = true;
        tc.NextProtos = {"http/1.1"};
        auto c = tls::Client(*raw, tc);
        if (Error err = co_await c->Handshake()) co_return err.Message();
        std::string req = "GET /big.bin HTTP/1.1\r\nHost: site.test\r\nConnection: close\r\n\r\n";
        (void)co_await c->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
        std::string got;
        uint8_t b[16384];
        for (;;) {
            auto r = co_await c->Read(b);
            got.append(reinterpret_cast<char*>(b), r.n);
            if (r.err) break;
        }
        (void)c->Close();
        co_return got;
    });
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_GE(body.size(), page);
    EXPECT_EQ(body.substr(body.size() - page), std::string(page, 'x'));
    EXPECT_GE(took, std::chrono::seconds(4));
    EXPECT_EQ(server.Wait().first, "jls: connection relayed to fallback");
}

}  // namespace
}  // namespace core::jls
