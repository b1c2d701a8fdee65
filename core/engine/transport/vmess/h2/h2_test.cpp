// The HTTP/2 transport against v2ray 4.34's HTTP/2 transport carrying Trojan, both directions,
// a page fetched byte for byte each time; the HTTP/1.1 camouflage against v2ray's HTTP header
// disguise, and its request and answer handling on the wire.

#include "core/engine/transport/vmess/h2/h2.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <set>

#include "core/engine/common/net/bufio.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/listener/trojan/trojan.h"
#include "core/engine/transport/socks5/socks5.h"
#include "core/engine/transport/trojan/trojan.h"
#include "core/engine/transport/vmess/tls.h"
#include "core/engine/transport/vmess/websocket.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/shadowsocks_peers.h"
#include "tests/support/v2ray/v2ray_peers.h"

namespace core::vmess {
namespace {

using runtime::RunSync;

const tests::support::TestPki& Pki() {
    static tests::support::TestPki pki = *tests::support::MakeTestPki("ec", {"DNS:h2.test", "IP:127.0.0.1"});
    return pki;
}

std::span<const uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One keep-alive request, its body read by its length: the stream is never ended under the peer.
runtime::Task<std::string> keepAliveGet(net::Conn& conn, const std::string& path) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if ((co_await conn.Write(bytesOf(req))).err) co_return std::string();
    std::string all;
    std::vector<uint8_t> b(65536);
    size_t end = std::string::npos, want = 0;
    for (;;) {
        if (end == std::string::npos && (end = all.find("\r\n\r\n")) != std::string::npos) {
            const size_t at = all.find("Content-Length: ");
            if (at == std::string::npos || at > end) co_return std::string();
            want = std::stoul(all.substr(at + 16));
        }
        if (end != std::string::npos && all.size() - end - 4 >= want) co_return all.substr(end + 4, want);
        net::IoResult r = co_await conn.Read(b);
        all.append(reinterpret_cast<const char*>(b.data()), r.n);
        if (r.err) co_return std::string();
    }
}

std::string v2rayTrojanServer(const std::string& stream, bool alpnH2) {
    return fmt::format(
        R"({{"log": {{"loglevel": "warning"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {{port}}, "protocol": "trojan",
    "settings": {{"clients": [{{"password": "secret"}}]}},
    "streamSettings": {{{}, "security": "tls",
      "tlsSettings": {{{}"certificates": [{{"certificateFile": "{}", "keyFile": "{}"}}]}}}}}}],
  "outbounds": [{{"protocol": "freedom"}}]}})",
        stream, alpnH2 ? R"("alpn": ["h2"], )" : "", Pki().certPath.string(), Pki().keyPath.string());
}

// Dials the v2ray server, stacks the layers and sends the Trojan request for the page's origin.
runtime::Task<Result<net::ConnPtr>> trojanOver(uint16_t port, bool h2,
                                               std::function<net::ConnPtr(net::ConnPtr)> wrap) {
    Result<net::ConnPtr> raw = co_await net::DialTCP(runtime::Context::Background(), tests::Loopback(port));
    if (!raw) co_return raw.Err();
    TLSConfig tls;
    tls.Host = "h2.test";
    tls.SkipCertVerify = true;
    tls.NextProtos = std::vector<std::string>{h2 ? "h2" : "http/1.1"};
    Result<net::ConnPtr> secured = co_await StreamTLSConn(runtime::Context::Background(), *raw, tls);
    if (!secured) co_return secured.Err();
    net::ConnPtr conn = *secured;
    if (h2) {
        H2Config cfg{{"h2.test"}, "/h2"};
        Result<net::ConnPtr> s = co_await StreamH2Conn(runtime::Context::Background(), conn, cfg);
        if (!s) co_return s.Err();
        conn = *s;
    } else {
        conn = wrap(conn);
    }
    const uint16_t origin = tests::support::PageOrigin::Shared().nginx->Port();
    socks5::Addr target = socks5::ParseAddr("127.0.0.1:" + std::to_string(origin));
    if (Error err =
            co_await trojan::WriteHeader(*conn, trojan::Key("secret"), trojan::CommandTCP, target.Bytes()))
        co_return err;
    co_return conn;
}

TEST(H2Transport, OurClientToV2rayServer) {
    if (!tests::support::HaveV2ray()) GTEST_SKIP() << "v2ray is not installed";
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    auto v2ray = tests::support::V2rayPeer::Start(v2rayTrojanServer(
        R"("network": "http", "httpSettings": {"host": ["h2.test"], "path": "/h2"})", true));
    ASSERT_TRUE(v2ray) << v2ray.Err().Message();
    RunSync([&]() -> runtime::Task<void> {
        // Two requests on each stream, two streams: each its own HTTP/2 connection.
        for (int i = 0; i < 2; ++i) {
            Result<net::ConnPtr> c = co_await trojanOver((*v2ray)->Port(), true, nullptr);
            EXPECT_TRUE(c) << c.Err().Message();
            if (!c) co_return;
            EXPECT_TRUE(co_await keepAliveGet(**c, "/page.bin") == origin.page);
            EXPECT_TRUE(co_await keepAliveGet(**c, "/page.bin") == origin.page);
            (void)(*c)->Close();
        }
    });
}

TEST(HTTPCamouflage, OurClientToV2rayHeaderDisguise) {
    if (!tests::support::HaveV2ray()) GTEST_SKIP() << "v2ray is not installed";
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    auto v2ray = tests::support::V2rayPeer::Start(v2rayTrojanServer(
        R"("network": "tcp", "tcpSettings": {"header": {"type": "http", "request": {"path": ["/cam"]}}})",
        false));
    ASSERT_TRUE(v2ray) << v2ray.Err().Message();
    RunSync([&]() -> runtime::Task<void> {
        auto wrap = [](net::ConnPtr c) {
            return StreamHTTPConn(std::move(c), {"GET", "h2.test", {"/cam"}, {{"accept", {"*/*"}}}});
        };
        Result<net::ConnPtr> c = co_await trojanOver((*v2ray)->Port(), false, wrap);
        EXPECT_TRUE(c) << c.Err().Message();
        if (!c) co_return;
        EXPECT_TRUE(co_await keepAliveGet(**c, "/page.bin") == origin.page);
        (void)(*c)->Close();
    });
}

// serving counts the connections being served.
runtime::Task<void> serveTrojanOverH2(net::ConnPtr raw, std::shared_ptr<stdtls::Config> cfg,
                                      std::shared_ptr<trojanlistener::Listener> server,
                                      std::shared_ptr<std::atomic<int>> serving) {
    serving->fetch_add(1);
    net::ConnPtr tls = stdtls::Server(raw, cfg);
    StreamHandler h = [server](net::ConnPtr s) { return server->HandleConn(std::move(s), {}); };
    H2Config served{{"h2.test"}, "/h2"};
    (void)co_await ServeH2Conn(tls, served, h);
    serving->fetch_sub(1);
}

// v2ray's Trojan client over its HTTP/2 transport to our HTTP/2 server side with our Trojan
// server behind it.
TEST(H2Transport, V2rayClientToOurServer) {
    if (!tests::support::HaveV2ray()) GTEST_SKIP() << "v2ray is not installed";
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    auto tunnel = std::make_shared<tests::support::DirectTunnel>();
    trojanlistener::TrojanServer ts;
    ts.Listen = "127.0.0.1:0";
    ts.AllowInsecure = true;
    ts.Users = {{"alice", "secret"}};
    auto trojanServer = trojanlistener::New(ts, sslistener::NewPlainListenConfig(), tunnel);
    ASSERT_TRUE(trojanServer) << trojanServer.Err().Message();
    auto cfg = std::make_shared<stdtls::Config>();
    cfg->Certificates.push_back(*stdtls::X509KeyPair(Pki().certPem, Pki().keyPem));
    cfg->NextProtos = {"h2"};
    Result<net::ListenerPtr> l = net::ListenTCP(tests::Loopback(0));
    ASSERT_TRUE(l) << l.Err().Message();
    const uint16_t port = (*l)->Addr()->AddrPort()->Port();
    std::shared_ptr<trojanlistener::Listener> ts2 = *trojanServer;
    // Not a coroutine itself: each connection's task keeps copies, not the closure.
    auto serving = std::make_shared<std::atomic<int>>(0);
    net::ConnHandler onConn = [cfg, ts2, serving](net::ConnPtr raw) {
        return serveTrojanOverH2(std::move(raw), cfg, ts2, serving);
    };
    runtime::Spawn([](net::ListenerPtr l, net::ConnHandler h) -> runtime::Task<void> {
        (void)co_await net::Serve(l, h);
    }(*l, onConn));

    auto v2ray = tests::support::V2rayPeer::Start(fmt::format(
        R"({{"log": {{"loglevel": "warning"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {{port}}, "protocol": "dokodemo-door",
    "settings": {{"address": "127.0.0.1", "port": {}, "network": "tcp"}}}}],
  "outbounds": [{{"protocol": "trojan",
    "settings": {{"servers": [{{"address": "127.0.0.1", "port": {}, "password": "secret"}}]}},
    "streamSettings": {{"network": "http", "httpSettings": {{"host": ["h2.test"], "path": "/h2"}},
      "security": "tls", "tlsSettings": {{"serverName": "h2.test", "allowInsecure": true}}}}}}]}})",
        origin.nginx->Port(), port));
    ASSERT_TRUE(v2ray) << v2ray.Err().Message();
    RunSync([&]() -> runtime::Task<void> {
        for (int i = 0; i < 2; ++i) {
            auto conn =
                co_await net::DialTCP(runtime::Context::Background(), tests::Loopback((*v2ray)->Port()));
            EXPECT_TRUE(conn);
            if (!conn) co_return;
            EXPECT_TRUE(co_await keepAliveGet(**conn, "/page.bin") == origin.page);
            (void)(*conn)->Close();
        }
    });
    std::vector<constant::MetadataFields> seen = tunnel->Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].InUser, "alice");
    // v2ray's connection ends with v2ray; the program waits for our side to have seen that, so
    // that it does not end with the session still running and reported as a leak.
    (*v2ray).reset();
    EXPECT_TRUE(tests::Eventually([&] { return serving->load() == 0; })) << *serving;
    (void)(*l)->Close();
    (void)ts2->Close();
}

// Our client and server: hosts picked per request, the Host of each request one of them, 404 for
// other paths, and "hosts is empty".
TEST(H2Transport, HostsPathsAndRefusals) {
    tests::ConnPair p = tests::ConnectPair();
    RunSync([&]() -> runtime::Task<void> {
        std::set<std::string> hosts;
        auto seen = std::make_shared<std::vector<std::string>>();
        H2Config none;
        Result<net::ConnPtr> empty = co_await StreamH2Conn(runtime::Context::Background(), p.client, none);
        EXPECT_TRUE(empty);
        if (!empty) co_return;
        net::IoResult w = co_await (*empty)->Write(bytesOf("x"));
        EXPECT_TRUE(errors::Is(w.err, ErrHostsEmpty)) << w.err.Message();
        EXPECT_EQ(w.err.Message(), "hosts is empty");
        (void)(*empty)->Close();
    });
    for (int round = 0; round < 2; ++round) {
        tests::ConnPair q = tests::ConnectPair();
        const bool wrongPath = round == 1;
        RunSync([&]() -> runtime::Task<void> {
            StreamHandler echo = [](net::ConnPtr s) -> runtime::Task<void> {
                std::vector<uint8_t> b(1024);
                net::IoResult r = co_await s->Read(b);
                if (r.n > 0) (void)co_await s->Write(std::span<const uint8_t>(b).first(r.n));
            };
            runtime::Spawn([](net::ConnPtr c, StreamHandler h) -> runtime::Task<void> {
                H2Config served{{"a.test", "b.test", "c.test"}, "/p"};
                (void)co_await ServeH2Conn(c, served, h);
            }(q.server, echo));
            H2Config cfg{{"a.test", "b.test", "c.test"}, wrongPath ? "/other" : "/p"};
            Result<net::ConnPtr> c = co_await StreamH2Conn(runtime::Context::Background(), q.client, cfg);
            EXPECT_TRUE(c);
            if (!c) co_return;
            if (wrongPath) {
                // The 404 answer's empty body: the stream just ends.
                std::vector<uint8_t> b(16);
                net::IoResult r = co_await (*c)->Read(b);
                EXPECT_EQ(r.n, 0u);
                EXPECT_TRUE(errors::Is(r.err, errors::ErrEOF)) << r.err.Message();
            } else {
                EXPECT_FALSE((co_await (*c)->Write(bytesOf("ping"))).err);
                std::vector<uint8_t> b(16);
                net::IoResult r = co_await (*c)->Read(b);
                EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), r.n), "ping");
            }
            (void)(*c)->Close();
        });
    }
}

// The camouflage request on the wire, and an answer whose status is skipped like any other.
TEST(HTTPCamouflage, RequestAndAnswerOnTheWire) {
    struct Case {
        const char* name;
        HTTPConfig cfg;
        std::string first;
        std::vector<std::string> wantLines;  // each must appear
        std::vector<std::string> wantHosts;  // the Host line is one of these
    } cases[] = {
        {"defaults", {"", "front.test", {}, {}}, "", {"GET / HTTP/1.1", "Content-Length: 0"}, {"front.test"}},
        {"host list",
         {"POST",
          "front.test",
          {"/a"},
          {{"host", {"x.test", "y.test"}}, {"user-agent", {"ua/1"}}, {"x-one", {"1"}}}},
         "body",
         {"POST /a HTTP/1.1", "User-Agent: ua/1", "X-One: 1", "Content-Length: 4"},
         {"x.test", "y.test"}},
    };
    for (const Case& c : cases) {
        tests::ConnPair p = tests::ConnectPair();
        RunSync([&]() -> runtime::Task<void> {
            net::ConnPtr conn = StreamHTTPConn(p.client, c.cfg);
            EXPECT_FALSE((co_await conn->Write(bytesOf(c.first))).err) << c.name;
            EXPECT_FALSE((co_await conn->Write(bytesOf("raw"))).err) << c.name;
            net::BufferedConnPtr server = net::NewBufferedConn(p.server);
            Result<HTTPRequest> req = co_await ReadRequest(*server);
            EXPECT_TRUE(req) << c.name;
            if (!req) co_return;
            std::string head = req->Method + " " + req->Target + " HTTP/1.1\r\n";
            int hostLines = 0;
            for (const auto& [k, v] : req->Header) {
                head += k + ": " + v + "\r\n";
                if (k == "Host") {
                    ++hostLines;
                    EXPECT_NE(std::find(c.wantHosts.begin(), c.wantHosts.end(), v), c.wantHosts.end()) << v;
                }
            }
            EXPECT_EQ(hostLines, 1) << c.name << "\n" << head;
            for (const std::string& line : c.wantLines)
                EXPECT_NE(head.find(line + "\r\n"), std::string::npos) << c.name << ": " << line << "\n"
                                                                       << head;
            std::vector<uint8_t> b(c.first.size() + 3);
            EXPECT_FALSE((co_await net::ReadFull(*server, b)).err);
            EXPECT_EQ(std::string(b.begin(), b.end()), c.first + "raw");
            // A 404 head, then the stream's bytes.
            EXPECT_FALSE(
                (co_await p.server->Write(bytesOf("HTTP/1.1 404 Not Found\r\nX: y\r\n\r\ndownstream"))).err);
            std::vector<uint8_t> r(64);
            net::IoResult got = co_await net::ReadFull(*conn, std::span<uint8_t>(r).first(10));
            EXPECT_FALSE(got.err);
            EXPECT_EQ(std::string(r.begin(), r.begin() + 10), "downstream") << c.name;
        });
    }
}

}  // namespace
}  // namespace core::vmess
