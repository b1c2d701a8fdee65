// ShadowTLS: the record layout of versions 2 and 3, the hello checks, the configuration rules,
// and client and server over real sockets with nginx as the handshake server.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>

#include "core/engine/common/net/dialer.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/tls/tls.h"
#include "core/engine/transport/shadowtls/internal.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/peer.h"
#include "tests/support/tls_peers.h"

namespace core::shadowtls {
namespace {

using runtime::RunSync;
using tests::support::TempDir;

ByteView view(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Task<Bytes> readAll(net::ConnPtr c, size_t limit = 1 << 20) {
    Bytes out;
    uint8_t b[4096];
    while (out.size() < limit) {
        auto r = co_await c->Read(b);
        out.insert(out.end(), b, b + r.n);
        if (r.err) break;
    }
    co_return out;
}

// The record sizes in a byte stream of records.
std::vector<size_t> recordSizes(const Bytes& wire) {
    std::vector<size_t> sizes;
    for (size_t p = 0; p + 5 <= wire.size();) {
        size_t n = size_t{wire[p + 3]} << 8 | wire[p + 4];
        sizes.push_back(n);
        p += 5 + n;
    }
    return sizes;
}

TEST(ShadowTLSConfig, VersionsAndServerRules) {
    EXPECT_EQ(NewConfig("pw", 0)->Version, 2);
    EXPECT_EQ(NewConfig("pw", 4).Err().Message(), "shadow-tls: unknown protocol version: 4");
    DialFunc dial = [](runtime::ContextPtr, std::string, std::string) -> Task<Result<net::ConnPtr>> {
        co_return errors::New("unused");
    };
    HandshakeConfig def{"a.test:443", dial};
    struct Case {
        int version;
        std::vector<User> users;
        HandshakeConfig handshake;
        std::map<std::string, HandshakeConfig> names;
        int wildcard;
        std::string err;
    } cases[] = {
        {3, {}, def, {}, 0, "shadow-tls: at least one user is required"},
        {3, {{"u", "p"}}, def, {}, 3, "shadow-tls: invalid wildcard SNI mode"},
        {2, {}, {}, {}, 0, "shadow-tls: missing default handshake information"},
        {3, {{"u", "p"}}, {}, {}, 0, "shadow-tls: missing default handshake information"},
        {2, {}, def, {{"b.test", HandshakeConfig{"", dial}}}, 0, "shadow-tls: invalid handshake for server name \"b.test\""},
        {3, {{"u", "p"}}, {}, {}, 2, ""},
        {1, {}, def, {}, 0, ""},
        {0, {}, def, {}, 0, "shadow-tls: unknown protocol version: 0"},
    };
    for (const Case& c : cases) {
        auto r = NewServerConfig(c.version, "pw", c.users, c.handshake, c.names, false, c.wildcard);
        EXPECT_EQ(r ? "" : r.Err().Message(), c.err) << c.version;
    }
    auto r = RunSync([]() -> Task<Result<net::ConnPtr>> {
        HandshakeConfig none;
        auto c = co_await none.dial(nullptr);
        co_return c;
    });
    EXPECT_EQ(r.Err().Message(), "shadow-tls: missing handshake information");
}

// A ClientHello handshake message with the given extensions' bodies.
Bytes helloMessage(const std::string& serverName, bool withSNI = true) {
    Bytes body = {3, 3};
    body.insert(body.end(), 32, 0x11);  // random
    body.push_back(32);
    body.insert(body.end(), 32, 0x22);  // session id
    body.insert(body.end(), {0, 2, 0x13, 0x01, 1, 0});
    Bytes ext;
    if (withSNI) {
        const size_t n = serverName.size();
        ext = {0, 0, uint8_t((n + 5) >> 8), uint8_t(n + 5), uint8_t((n + 3) >> 8), uint8_t(n + 3), 0,
               uint8_t(n >> 8), uint8_t(n)};
        ext.insert(ext.end(), serverName.begin(), serverName.end());
    }
    ext.insert(ext.end(), {0, 43, 0, 3, 2, 3, 4});  // supported versions
    body.push_back(uint8_t(ext.size() >> 8));
    body.push_back(uint8_t(ext.size()));
    body.insert(body.end(), ext.begin(), ext.end());
    Bytes m = {1, 0, uint8_t(body.size() >> 8), uint8_t(body.size())};
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

Bytes frameOf(uint8_t type, const Bytes& body) {
    Bytes f = {type, 3, 1, uint8_t(body.size() >> 8), uint8_t(body.size())};
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

TEST(ShadowTLSHello, SessionIDTagAndServerName) {
    Bytes msg = helloMessage("site.test");
    std::span<uint8_t> sid(msg.data() + 39, 32);
    ASSERT_FALSE(generateSessionID("second", msg, sid));
    // 28 random bytes: not the filler any more.
    EXPECT_NE(Bytes(sid.begin(), sid.begin() + 28), Bytes(28, 0x22));
    Bytes frame = frameOf(kHandshake, msg);
    std::vector<User> users{{"first", "one"}, {"second-user", "second"}};
    auto user = verifyClientHello(frame, users);
    ASSERT_TRUE(user) << user.Err().Message();
    EXPECT_EQ((*user)->Name, "second-user");
    frame[60] ^= 1;
    EXPECT_EQ(verifyClientHello(frame, users).Err().Message(), "shadow-tls: ClientHello HMAC mismatch");
    EXPECT_EQ(generateSessionID("x", ByteView(msg).first(70), sid).Message(), "shadow-tls: unexpected ClientHello length");

    EXPECT_EQ(*extractServerName(frameOf(kHandshake, helloMessage("site.test"))), "site.test");
    struct Case {
        Bytes frame;
        std::string err;
    } cases[] = {
        {frameOf(kHandshake, helloMessage("", false)), "shadow-tls: ClientHello has no SNI"},
        {frameOf(kHandshake, helloMessage("")), "shadow-tls: ClientHello has no host name"},
        {frameOf(kApplicationData, helloMessage("a")), "shadow-tls: invalid ClientHello"},
        {Bytes{22, 3, 1, 0, 3, 1, 0, 0}, "shadow-tls: invalid ClientHello"},
    };
    for (const Case& c : cases) EXPECT_EQ(extractServerName(c.frame).Err().Message(), c.err);
    // Lengths past the end, at every cut.
    Bytes whole = frameOf(kHandshake, helloMessage("site.test"));
    for (size_t cut = 9; cut < whole.size(); ++cut) {
        Bytes f(whole.begin(), whole.begin() + cut);
        EXPECT_FALSE(extractServerName(f)) << cut;
    }
    Bytes lying = whole;
    lying[whole.size() - 17] = 0xFF;  // the low byte of the host name's length
    EXPECT_TRUE(errors::Is(extractServerName(lying).Err(), errors::ErrUnexpectedEOF));
    Bytes shortFrame(75, 0);
    EXPECT_TRUE(errors::Is(verifyClientHello(shortFrame, users).Err(), errors::ErrUnexpectedEOF));
}

// Version 2 and 3 writers, read back on the other end of a socket.
TEST(ShadowTLSRecords, WritesCutIntoRecordsWithTags) {
    tests::ConnPair p = tests::ConnectPair();
    std::array<uint8_t, 8> tag{1, 2, 3, 4, 5, 6, 7, 8};
    auto v2 = std::make_shared<shadowConn>(p.client, tag);
    Bytes wire = RunSync([&]() -> Task<Bytes> {
        Bytes a(100, 'a'), b(20000, 'b');
        EXPECT_EQ((co_await v2->Write(a)).n, 100u);
        EXPECT_EQ((co_await v2->Write(b)).n, 20000u);
        (void)p.client->CloseWrite();
        Bytes all = co_await readAll(p.server);
        co_return all;
    });
    EXPECT_EQ(recordSizes(wire), (std::vector<size_t>{108, 16384, 3616}));
    EXPECT_EQ(Bytes(wire.begin() + 5, wire.begin() + 13), Bytes(tag.begin(), tag.end()));
    // The server's view of the same bytes: no headers, no tag handling.
    tests::ConnPair q = tests::ConnectPair();
    RunSync([&]() -> Task<void> {
        (void)co_await q.client->Write(wire);
        (void)q.client->CloseWrite();
        auto reader = std::make_shared<shadowConn>(q.server);
        Bytes all = co_await readAll(reader);
        EXPECT_EQ(all.size(), 8u + 100 + 20000);
    });

    tests::ConnPair r = tests::ConnectPair();
    auto v3 = std::make_shared<verifiedConn>(r.client, NewHmac("pw"), NewHmac("other"), std::nullopt);
    Bytes data(16385);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    Bytes wire3 = RunSync([&]() -> Task<Bytes> {
        EXPECT_EQ((co_await v3->Write(data)).n, data.size());
        EXPECT_EQ((co_await v3->Write({})).n, 0u);
        (void)r.client->CloseWrite();
        Bytes all = co_await readAll(r.server);
        co_return all;
    });
    EXPECT_EQ(recordSizes(wire3), (std::vector<size_t>{16388, 5}));
    // A reader with the writer's HMAC takes both; the second tag depends on the first.
    tests::ConnPair s = tests::ConnectPair();
    RunSync([&]() -> Task<void> {
        (void)co_await s.client->Write(wire3);
        (void)s.client->CloseWrite();
        auto reader = std::make_shared<verifiedConn>(s.server, NewHmac("x"), NewHmac("pw"), std::nullopt);
        Bytes all = co_await readAll(reader);
        EXPECT_EQ(all, data);
    });
    Bytes swapped = wire3;
    swapped[16393 + 5] ^= 1;  // the second record's tag
    tests::ConnPair t = tests::ConnectPair();
    RunSync([&]() -> Task<void> {
        (void)co_await t.client->Write(swapped);
        auto reader = std::make_shared<verifiedConn>(t.server, NewHmac("x"), NewHmac("pw"), std::nullopt);
        Bytes b(20000);
        auto first = co_await net::ReadFull(*reader, std::span(b).first(16384));
        EXPECT_FALSE(first.err);
        auto bad = co_await reader->Read(b);
        EXPECT_EQ(bad.err.Message(), "shadow-tls: application data verification failed");
        // The alert went out.
        uint8_t a[64];
        auto got = co_await net::ReadFull(*t.client, std::span(a).first(31));
        EXPECT_FALSE(got.err);
        EXPECT_EQ(Bytes(a, a + 5), (Bytes{0x15, 0x03, 0x03, 0x00, 0x1A}));
    });
}

// Version 3 in bulk: writes of several records at once, read back through reads of every size,
// each of which may take several records that arrived together.
TEST(ShadowTLSRecords, BulkDataKeepsItsOrderAndTags) {
    Bytes data(100000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + i / 256);
    tests::ConnPair r = tests::ConnectPair();
    auto writer = std::make_shared<verifiedConn>(r.client, NewHmac("pw"), NewHmac("other"), std::nullopt);
    Bytes wire = RunSync([&]() -> Task<Bytes> {
        EXPECT_EQ((co_await writer->Write(data)).n, data.size());
        (void)r.client->CloseWrite();
        Bytes all = co_await readAll(r.server);
        co_return all;
    });
    std::vector<size_t> sizes(6, 16388);
    sizes.push_back(100000 - 6 * 16384 + 4);
    EXPECT_EQ(recordSizes(wire), sizes);
    tests::ConnPair s = tests::ConnectPair();
    Bytes got = RunSync([&]() -> Task<Bytes> {
        (void)co_await s.client->Write(wire);
        (void)s.client->CloseWrite();
        auto reader = std::make_shared<verifiedConn>(s.server, NewHmac("x"), NewHmac("pw"), std::nullopt);
        Bytes all, b(70000);
        const size_t reads[] = {1, 70000, 100, 16384, 5, 40000};
        for (size_t i = 0;; ++i) {
            auto n = co_await reader->Read(std::span(b).first(reads[i % 6]));
            all.insert(all.end(), b.begin(), b.begin() + long(n.n));
            if (n.err) {
                EXPECT_TRUE(errors::Is(n.err, errors::ErrEOF)) << n.err.Message();
                break;
            }
        }
        co_return all;
    });
    EXPECT_EQ(got, data);
}

TEST(ShadowTLSRecords, RemoteAlertAndResumedReads) {
    tests::ConnPair p = tests::ConnectPair();
    tests::ConnPair q = tests::ConnectPair();
    RunSync([&]() -> Task<void> {
        auto writer = std::make_shared<verifiedConn>(p.client, NewHmac("pw"), NewHmac("x"), std::nullopt);
        auto reader = std::make_shared<verifiedConn>(p.server, NewHmac("x"), NewHmac("pw"), std::nullopt);
        Bytes msg(3000, 'm');
        (void)co_await writer->Write(msg);
        // The record arrives in two parts with a time-out between them: nothing is lost.
        Bytes wire = co_await readAll(p.server, 3009);
        EXPECT_EQ(wire.size(), 3009u);
        auto r2 = std::make_shared<verifiedConn>(q.server, NewHmac("x"), NewHmac("pw"), std::nullopt);
        (void)co_await q.client->Write(ByteView(wire).first(1000));
        (void)r2->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        Bytes b(4096);
        auto timedOut = co_await r2->Read(b);
        EXPECT_TRUE(errors::IsTimeout(timedOut.err)) << timedOut.err.Message();
        (void)r2->SetReadDeadline({});
        (void)co_await q.client->Write(ByteView(wire).subspan(1000));
        Bytes all;
        while (all.size() < 3000) {
            auto r = co_await r2->Read(b);
            if (r.err) break;
            all.insert(all.end(), b.begin(), b.begin() + long(r.n));
        }
        EXPECT_EQ(all, msg);
        // An alert from the peer ends the reads.
        Bytes alert = {21, 3, 3, 0, 2, 2, 40};
        (void)co_await q.client->Write(alert);
        auto ended = co_await r2->Read(b);
        EXPECT_NE(ended.err.Message().find("use of closed network connection"), std::string::npos)
            << ended.err.Message();
        (void)q.client->Close();
        (void)q.server->Close();
        (void)reader;
    });
}

// ---- over real sockets, nginx as the handshake server

struct Site {
    TempDir web;
    tests::support::TestPki pki;
    std::unique_ptr<tests::support::NginxTLS> nginx;
};

std::unique_ptr<Site> startSite(const std::string& protocols) {
    auto s = std::make_unique<Site>();
    std::ofstream(s->web.Path() / "index.html") << "hello from the real site\n";
    auto pki = tests::support::MakeTestPki("rsa", {"DNS:site.test"});
    if (!pki) return nullptr;
    s->pki = std::move(*pki);
    auto n = tests::support::NginxTLS::Start(s->web.Path(), s->pki, protocols);
    if (!n) return nullptr;
    s->nginx = std::move(*n);
    return s;
}

DialFunc dialLoopback() {
    return [](runtime::ContextPtr ctx, std::string, std::string address) -> Task<Result<net::ConnPtr>> {
        net::Dialer d;
        auto c = co_await d.DialContext(std::move(ctx), "tcp", address);
        co_return c;
    };
}

// A ShadowTLS server in front of an echo: what each connection's handshake ended with, and the user.
class EchoServer {
  public:
    explicit EchoServer(ServerConfigPtr cfg)
        : server_([this, cfg](net::ConnPtr conn, tests::LoopbackServer&) -> Task<void> {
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
              for (;;) {
                  auto n = co_await c->Read(b);
                  if (n.n) {
                      auto w = co_await c->Write(std::span(b).first(n.n));
                      if (w.err) break;
                  }
                  if (n.err) break;
              }
              (void)c->Close();
          }) {}
    uint16_t Port() const { return server_.Port(); }
    std::string Wait() {
        runtime::RunSync([this]() -> Task<void> { co_await done_.Wait(); });
        std::lock_guard l(mu_);
        return result_;
    }
    std::string User() {
        std::lock_guard l(mu_);
        return user_;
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

ShadowTLSOption clientOption(int version, std::string password) {
    ShadowTLSOption o;
    o.Password = std::move(password);
    o.Host = "site.test";
    o.SkipCertVerify = true;
    o.Version = version;
    o.ALPN = {"http/1.1"};
    return o;
}

// Dials port, runs the client handshake and echoes size bytes; the error text when any step fails.
std::string roundTrip(uint16_t port, const ShadowTLSOption& o, size_t size) {
    return RunSync([&]() -> Task<std::string> {
        auto raw = co_await net::DialTCP(runtime::Context::Background(), tests::Loopback(port));
        if (!raw) co_return raw.Err().Message();
        auto c = co_await NewShadowTLS(runtime::Context::Background(), *raw, &o);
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

TEST(ShadowTLSOverNginx, EachVersionCarriesDataByteForByte) {
    for (const char* protocols : {"TLSv1.3", "TLSv1.2"}) {
        auto site = startSite(protocols);
        if (!site) GTEST_SKIP() << "nginx or openssl is missing";
        const std::string dest = "127.0.0.1:" + std::to_string(site->nginx->Port());
        // Version 1 needs a TLS 1.2 site; version 2 one whose handshake ends with its Finished (a
        // TLS 1.3 site's tickets follow it, in a race with the client's tag).
        const std::vector<int> versions = std::string(protocols) == "TLSv1.2" ? std::vector<int>{1, 2, 3}
                                                                              : std::vector<int>{3};
        for (int version : versions) {
            SCOPED_TRACE(std::string(protocols) + " v" + std::to_string(version));
            std::vector<User> users{{"first", "pw-one"}, {"second", "pw-two"}};
            auto cfg = NewServerConfig(version, "pw-two", users, HandshakeConfig{dest, dialLoopback()}, {}, false, 0);
            ASSERT_TRUE(cfg) << cfg.Err().Message();
            // The stack's own hello, and a browser's.
            for (const char* hello : {"", "chrome"}) {
                SCOPED_TRACE(hello);
                EchoServer server(*cfg);
                ShadowTLSOption o = clientOption(version, "pw-two");
                o.ClientFingerprint = hello;
                EXPECT_EQ(roundTrip(server.Port(), o, 200000), "");
                EXPECT_EQ(server.Wait(), "");
                // Version 3 knows its users; the others have none.
                EXPECT_EQ(server.User(), version == 3 ? "second" : "-");
            }
        }
    }
}

TEST(ShadowTLSOverNginx, StrangersAreRelayedToTheSite) {
    auto site = startSite("TLSv1.3");
    if (!site) GTEST_SKIP() << "nginx or openssl is missing";
    const std::string dest = "127.0.0.1:" + std::to_string(site->nginx->Port());
    std::vector<User> users{{"u", "right"}};
    auto cfg = NewServerConfig(3, "", users, HandshakeConfig{dest, dialLoopback()}, {}, false, 0);
    ASSERT_TRUE(cfg);
    {
        // A wrong password: the site answers, and the client finds no marks.
        EchoServer server(*cfg);
        std::string err = roundTrip(server.Port(), clientOption(3, "wrong"), 10);
        EXPECT_NE(err.find("shadow-tls v3: HMAC mismatch, possible data corruption"), std::string::npos) << err;
        EXPECT_EQ(server.Wait(), "shadow-tls: connection relayed to fallback");
    }
    // Straight to the site.
    std::string err = roundTrip(site->nginx->Port(), clientOption(3, "right"), 10);
    EXPECT_NE(err.find("shadow-tls v3: HMAC mismatch, possible data corruption"), std::string::npos) << err;
    {
        // A plain TLS client through the server gets the site's page.
        EchoServer server(*cfg);
        std::string page = RunSync([&]() -> Task<std::string> {
            auto raw = co_await net::DialTCP(runtime::Context::Background(), tests::Loopback(server.Port()));
            if (!raw) co_return raw.Err().Message();
            tls::Config tc;
            tc.ServerName = "site.test";
            tc.InsecureSkipVerify = true;
            tc.NextProtos = {"http/1.1"};
            auto c = tls::Client(*raw, tc);
            if (Error e = co_await c->Handshake(runtime::Context::Background())) co_return e.Message();
            std::string req = "GET / HTTP/1.1\r\nHost: site.test\r\nConnection: close\r\n\r\n";
            (void)co_await c->Write(view(req));
            Bytes all = co_await readAll(c);
            co_return std::string(all.begin(), all.end());
        });
        EXPECT_NE(page.find("hello from the real site"), std::string::npos) << page;
        EXPECT_EQ(server.Wait(), "shadow-tls: connection relayed to fallback");
    }
}

TEST(ShadowTLSOverNginx, StrictModeRelaysTLS12) {
    auto site = startSite("TLSv1.2");
    if (!site) GTEST_SKIP() << "nginx or openssl is missing";
    const std::string dest = "127.0.0.1:" + std::to_string(site->nginx->Port());
    auto cfg = NewServerConfig(3, "", {{"u", "pw"}}, HandshakeConfig{dest, dialLoopback()}, {}, true, 0);
    ASSERT_TRUE(cfg);
    EchoServer server(*cfg);
    // The client completes a plain TLS 1.2 handshake with the site, whose records carry no marks.
    std::string err = roundTrip(server.Port(), clientOption(3, "pw"), 10);
    EXPECT_NE(err, "");
    EXPECT_EQ(server.Wait(), "shadow-tls: connection relayed to fallback");
}

// A client that stays silent is dropped once the handshake time is up, in every version; versions
// 1 and 2 meet a handshake server that says nothing either.
TEST(ShadowTLSServer, SilentClientsAreDroppedAfterTheHandshakeTime) {
    tests::LoopbackServer quiet([](net::ConnPtr conn, tests::LoopbackServer&) -> Task<void> {
        (void)co_await readAll(conn);
        (void)conn->Close();
    });
    const std::string dest = "127.0.0.1:" + std::to_string(quiet.Port());
    for (int version : {1, 2, 3}) {
        SCOPED_TRACE(version);
        auto cfg = NewServerConfig(version, "pw", {{"u", "pw"}}, HandshakeConfig{dest, dialLoopback()}, {}, false, 0);
        ASSERT_TRUE(cfg);
        auto quick = std::make_shared<ServerConfig>(**cfg);
        quick->handshakeTimeout = std::chrono::milliseconds(100);
        EchoServer server(quick);
        Bytes got = RunSync([&]() -> Task<Bytes> {
            auto raw = co_await net::DialTCP(runtime::Context::Background(), tests::Loopback(server.Port()));
            if (!raw) co_return Bytes{1};
            Bytes b = co_await readAll(*raw);
            (void)(*raw)->Close();
            co_return b;
        });
        EXPECT_TRUE(got.empty());
        const std::string result = server.Wait();
        EXPECT_TRUE(result.ends_with(net::ErrDeadlineExceeded.Message())) << result;
    }
}

TEST(ShadowTLSOverNginx, WildcardAndMissingNames) {
    std::vector<User> users{{"u", "pw"}};
    // No default server: an authenticated client goes to its own name at port 443, which the
    // test's dialler refuses to show it was asked.
    auto seen = std::make_shared<std::string>();
    DialFunc record = [seen](runtime::ContextPtr, std::string, std::string address) -> Task<Result<net::ConnPtr>> {
        *seen = address;
        co_return errors::New("refused here");
    };
    auto cfg = NewServerConfig(3, "", users, HandshakeConfig{"", record}, {}, false, 1);
    ASSERT_TRUE(cfg);
    {
        EchoServer server(*cfg);
        (void)roundTrip(server.Port(), clientOption(3, "pw"), 10);
        EXPECT_EQ(server.Wait(), "shadow-tls: dial handshake server: refused here");
        EXPECT_EQ(*seen, "site.test:443");
    }
    {
        // An unauthenticated one falls back to the missing default.
        EchoServer server(*cfg);
        (void)roundTrip(server.Port(), clientOption(3, "bad"), 10);
        EXPECT_EQ(server.Wait(), "shadow-tls: dial fallback server: shadow-tls: missing handshake information");
    }
    {
        // A hello without a server name is refused before anything is dialled.
        EchoServer server(*cfg);
        Bytes hello = frameOf(kHandshake, helloMessage("", false));
        RunSync([&]() -> Task<void> {
            auto raw = co_await net::DialTCP(runtime::Context::Background(), tests::Loopback(server.Port()));
            (void)co_await (*raw)->Write(hello);
            Bytes b = co_await readAll(*raw);
            EXPECT_TRUE(b.empty());
            (void)(*raw)->Close();
        });
        EXPECT_EQ(server.Wait(), "shadow-tls: extract server name: shadow-tls: ClientHello has no SNI");
    }
}

}  // namespace
}  // namespace core::shadowtls
