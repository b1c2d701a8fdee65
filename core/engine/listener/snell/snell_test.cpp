// Our Snell server against our outbound for every version and disguise, a page fetched byte for
// byte and datagrams echoed; bad requests end their connection without a reply.

#include "core/engine/listener/snell/snell.h"

#include <gtest/gtest.h>

#include <set>

#include "core/engine/adapter/outbound/snell.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/snell/pool.h"
#include "core/engine/transport/snell/snell.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/shadowsocks_peers.h"

namespace core::snelllistener {
namespace {

using runtime::RunSync;

struct Server {
    std::shared_ptr<tests::support::DirectTunnel> tunnel = std::make_shared<tests::support::DirectTunnel>();
    std::shared_ptr<Listener> listener;
    uint16_t port = 0;
    explicit Server(SnellServer config) {
        config.Listen = "127.0.0.1:0";
        auto l = New(std::move(config), sslistener::NewPlainListenConfig(), tunnel, {});
        EXPECT_TRUE(l) << l.Err().Message();
        if (!l) return;
        listener = *l;
        port = listener->AddrList().at(0)->AddrPort()->Port();
    }
    ~Server() {
        if (listener) (void)listener->Close();
    }
};

constant::MetadataPtr Meta(uint16_t port, constant::NetWork network = constant::NetWork::TCP) {
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = *netip::ParseAddr("127.0.0.1");
    m->DstPort = port;
    m->NetWork = network;
    return m;
}

TEST(SnellServer, OurOutboundForEachVersionAndDisguise) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    tests::support::UdpEcho echo;
    for (int version : {1, 2, 3, 4, 5}) {
        for (const char* mode : {"", "http", "tls"}) {
            const std::string name = std::to_string(version) + " obfs " + mode;
            SnellServer config;
            config.Psk = "shared-key";
            config.Version = version;
            config.UDP = true;
            config.ObfsMode = mode;
            Server s(config);
            ASSERT_TRUE(s.listener) << name;
            adapter::outbound::SnellOption o;
            o.Name = "s";
            o.Server = "127.0.0.1";
            o.Port = s.port;
            o.Psk = "shared-key";
            o.Version = version;
            o.UDP = version >= 3;
            if (*mode) o.ObfsOpts = *yaml::Parse(std::string("{mode: ") + mode + ", host: obfs.test}");
            auto client = adapter::outbound::NewSnell(std::move(o));
            ASSERT_TRUE(client) << client.Err().Message();
            RunSync([&]() -> runtime::Task<void> {
                Result<constant::ConnPtr> conn = co_await (*client)->DialContext(
                    runtime::Context::Background(), Meta(origin.nginx->Port()));
                EXPECT_TRUE(conn) << name << ": " << conn.Err().Message();
                if (!conn) co_return;
                EXPECT_TRUE(co_await tests::support::HttpGetBody(**conn, "/page.bin") == origin.page) << name;
                (void)(*conn)->Close();
                if (version < 3) co_return;
                Result<constant::PacketConnPtr> pc = co_await (*client)->ListenPacketContext(
                    runtime::Context::Background(), Meta(echo.Port(), constant::NetWork::UDP));
                EXPECT_TRUE(pc) << pc.Err().Message();
                if (!pc) co_return;
                tests::support::Exchanged e = co_await tests::support::Exchange(
                    **pc, net::UDPAddr(tests::Loopback(echo.Port())), "ping");
                EXPECT_EQ(e.data, "ping") << name << " " << e.err;
                EXPECT_EQ(e.from, "127.0.0.1:" + std::to_string(echo.Port())) << name;
                (void)(*pc)->Close();
            });
        }
    }
}

// A first frame sealed by hand with the key "k" (salt in front) whose header announces l payload
// bytes: what a client's stream cannot send.
std::vector<uint8_t> rawV4Header(size_t l) {
    std::vector<uint8_t> out(snell::SaltSize, 0x22);
    const uint8_t key[] = {'k'};
    Result<std::array<uint8_t, 32>> sub = snell::KDF(key, std::span(out).first(snell::SaltSize));
    shadowaead::Sealer s;
    s.aead = shadowaead::NewAEAD(shadowaead::AeadKind::AES128GCM, std::span(*sub).first(16));
    uint8_t head[23] = {4, 0, 0, 0, 0, uint8_t(l >> 8), uint8_t(l)};
    s.Seal(head, 7, head);
    out.insert(out.end(), head, head + 23);
    out.resize(out.size() + 64, 0x33);
    return out;
}

// Raw requests over a client stream: what the server answers before it ends the connection.
TEST(SnellServer, RequestsThatEndTheConnection) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    SnellServer config;
    config.Psk = "k";
    config.UDP = false;
    Server noUDP(config);
    config.UDP = true;
    Server withUDP(config);
    ASSERT_TRUE(noUDP.listener && withUDP.listener);
    const uint16_t closed = tests::FreePort();
    using Bytes = std::vector<uint8_t>;
    struct Case {
        const char* name;
        std::vector<Bytes> frames;  // each one write of the stream
        Bytes answer;               // then the end of the connection
        bool udp = false;
        bool raw = false;  // the frames go out as they are, not through the stream
    } cases[] = {
        {"ping", {{1, 0}}, {1}},
        {"bad version", {{2, 1, 0, 1, 'a', 0, 80}}, {}},
        {"empty host", {{1, 1, 0, 0, 0, 80}}, {}},
        {"UDP disabled", {{1, 6, 0}}, {}},
        {"unknown command", {{1, 9, 0}}, {}},
        // Without reuse an unreachable target gets code 101 and the close.
        {"unreachable",
         {{1, 1, 0, 9, '1', '2', '7', '.', '0', '.', '0', '.', '1', uint8_t(closed >> 8), uint8_t(closed)}},
         {2, 101, 10, 'R', 'e', 'm', 'o', 't', 'e', ' ', 'E', 'O', 'F'}},
        // The session starts (00), then a domain datagram without payload ends it.
        {"UDP domain without payload", {{1, 6, 0}, {1, 5, 'a', 'b', 'c', 'd', 'e', 0, 53}}, {0}, true},
        {"UDP bad address type", {{1, 6, 0}, {1, 0, 5, 1, 2, 3, 4, 0, 53, 'x'}}, {0}, true},
        {"frame over 16383", {rawV4Header(16384)}, {}, true, true},
    };
    for (const Case& c : cases) {
        const uint16_t port = c.udp ? withUDP.port : noUDP.port;
        RunSync([&]() -> runtime::Task<void> {
            Result<net::ConnPtr> raw =
                co_await net::DialTCP(runtime::Context::Background(), tests::Loopback(port));
            EXPECT_TRUE(raw);
            if (!raw) co_return;
            const std::string_view key = "k";
            snell::ConnPtr stream =
                snell::ServerStreamConn(*raw, {reinterpret_cast<const uint8_t*>(key.data()), key.size()}, 4);
            for (const Bytes& f : c.frames) {
                net::Conn& to = c.raw ? **raw : *stream;
                EXPECT_FALSE((co_await to.Write(f)).err) << c.name;
            }
            Bytes got;
            uint8_t b[64];
            for (;;) {
                net::IoResult r = co_await stream->Read(b);
                got.insert(got.end(), b, b + r.n);
                if (r.err) break;
            }
            EXPECT_EQ(got, c.answer) << c.name;
            (void)stream->Close();
        });
    }
}

// A reused request to a dead target gets code 101 and the connection serves the next request,
// whose response ends with the end marker.
TEST(SnellServer, ReusedConnectionAfterAFailedRequest) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    SnellServer config;
    config.Psk = "k";
    Server s(config);
    ASSERT_TRUE(s.listener);
    const uint16_t closed = tests::FreePort();
    RunSync([&]() -> runtime::Task<void> {
        Result<net::ConnPtr> raw =
            co_await net::DialTCP(runtime::Context::Background(), tests::Loopback(s.port));
        EXPECT_TRUE(raw);
        if (!raw) co_return;
        const std::string_view key = "k";
        snell::ConnPtr c =
            snell::StreamConn(*raw, {reinterpret_cast<const uint8_t*>(key.data()), key.size()}, 4);
        EXPECT_FALSE(co_await snell::WriteHeaderWithReuse(*c, "127.0.0.1", closed, 4, true));
        uint8_t b[8];
        net::IoResult r = co_await c->Read(b);
        EXPECT_EQ(r.err.Message(), "server reported code: 101, message: Remote EOF");
        c->ClearReply();
        EXPECT_FALSE(co_await snell::WriteHeaderWithReuse(*c, "127.0.0.1", origin.nginx->Port(), 4, true));
        const std::string req = "GET /page.bin HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        EXPECT_FALSE((co_await c->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()})).err);
        EXPECT_FALSE(co_await c->HalfClose());
        std::string all;
        std::vector<uint8_t> buf(65536);
        for (;;) {
            net::IoResult got = co_await c->Read(buf);
            all.append(reinterpret_cast<const char*>(buf.data()), got.n);
            if (got.err) {
                EXPECT_TRUE(errors::Is(got.err, snell::ErrZeroChunk)) << got.err.Message();
                break;
            }
        }
        const size_t end = all.find("\r\n\r\n");
        EXPECT_TRUE(end != std::string::npos && all.substr(end + 4) == origin.page);
        (void)c->Close();
    });
}

// Reuse: version 2 always and version 4 with `reuse` carry ten requests in turn on one
// connection; version 3 dials each time; an idle connection older than 15 s is not taken; a
// reused request to a dead target fails and its connection is not pooled.
TEST(SnellServer, PooledRequestsShareOneConnection) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    const uint16_t dead = tests::FreePort();
    struct Case {
        int version;
        bool reuse;
        size_t wantConnections;
    } cases[] = {{2, false, 1}, {4, true, 1}, {3, true, 10}, {4, false, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + (c.reuse ? " reuse" : ""));
        SnellServer config;
        config.Psk = "k";
        config.Version = c.version;
        Server s(config);
        ASSERT_TRUE(s.listener);
        adapter::outbound::SnellOption o;
        o.Name = "s";
        o.Server = "127.0.0.1";
        o.Port = s.port;
        o.Psk = "k";
        o.Version = c.version;
        o.Reuse = c.reuse;
        auto client = adapter::outbound::NewSnell(std::move(o));
        ASSERT_TRUE(client);
        const std::shared_ptr<snell::Pool>& pool = (*client)->Pool();
        EXPECT_EQ(pool != nullptr, c.wantConnections == 1);
        auto fetch = [&](uint16_t port, bool pooled = true) {
            std::string body;
            RunSync([&]() -> runtime::Task<void> {
                Result<constant::ConnPtr> conn =
                    co_await (*client)->DialContext(runtime::Context::Background(), Meta(port));
                EXPECT_TRUE(conn) << conn.Err().Message();
                if (!conn) co_return;
                body = co_await tests::support::HttpGetBody(**conn, "/page.bin");
                (void)(*conn)->Close();
            });
            // The connection is back in the pool once both end markers passed.
            if (pool && pooled) {
                EXPECT_TRUE(tests::Eventually([&] { return pool->Idle() == 1; }));
            }
            return body;
        };
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(fetch(origin.nginx->Port()) == origin.page) << i;
        std::set<uint16_t> sources;
        for (const constant::MetadataFields& m : s.tunnel->Seen()) sources.insert(m.SrcPort);
        EXPECT_EQ(sources.size(), c.wantConnections);
        if (!pool) continue;
        // Idle for 16 s: closed on the next take, which dials anew.
        pool->AgeIdleForTest(std::chrono::seconds(16));
        EXPECT_TRUE(fetch(origin.nginx->Port()) == origin.page);
        sources.clear();
        for (const constant::MetadataFields& m : s.tunnel->Seen()) sources.insert(m.SrcPort);
        EXPECT_EQ(sources.size(), 2u);
        // A dead target: the server answers code 101 and keeps its side (checked with a raw
        // client above); the client, whose request failed before the server's end marker, closes
        // the connection, and the next request dials.
        EXPECT_TRUE(fetch(dead, false).empty());
        EXPECT_EQ(pool->Idle(), 0u);
        EXPECT_TRUE(fetch(origin.nginx->Port()) == origin.page);
        sources.clear();
        for (const constant::MetadataFields& m : s.tunnel->Seen()) sources.insert(m.SrcPort);
        EXPECT_EQ(sources.size(), 3u);
    }
}

TEST(SnellServer, RefusedSettings) {
    struct Case {
        int version;
        const char* psk;
        const char* mode;
        bool shadowTLS, jls;
        std::string err;
    } cases[] = {
        {6, "k", "", false, false, "snell inbound version 6 is not supported"},
        {-1, "k", "", false, false, "snell inbound version -1 is not supported"},
        {0, "", "", false, false, "snell inbound requires psk"},
        {0, "k", "quic", false, false, "snell inbound obfs mode error: quic"},
        {0, "k", "", true, true, "security modes are mutually exclusive: shadow-tls, jls"},
    };
    for (const Case& c : cases) {
        SnellServer config;
        config.Listen = "127.0.0.1:0";
        config.Version = c.version;
        config.Psk = c.psk;
        config.ObfsMode = c.mode;
        config.ShadowTLS = c.shadowTLS;
        config.JLS = c.jls;
        auto l = New(config, sslistener::NewPlainListenConfig(),
                     std::make_shared<tests::support::DirectTunnel>(), {});
        ASSERT_FALSE(l);
        EXPECT_EQ(l.Err().Message(), c.err);
    }
    // None given serves version 4; the key is shown as its digest.
    SnellServer config;
    config.Psk = "k";
    Server s(config);
    ASSERT_TRUE(s.listener);
    EXPECT_NE(s.listener->Config().find("\"Version\":4"), std::string::npos) << s.listener->Config();
    EXPECT_EQ(s.listener->Config().find("\"Psk\":\"k\""), std::string::npos);
}

}  // namespace
}  // namespace core::snelllistener
