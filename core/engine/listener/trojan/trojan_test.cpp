// Our Trojan server against our outbound (over TLS and over REALITY) and against v2ray's Trojan
// client, a page fetched byte for byte each time; bad requests end only their own connection.

#include "core/engine/listener/trojan/trojan.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/engine/adapter/outbound/singmux.h"
#include "core/engine/adapter/outbound/trojan.h"
#include "core/engine/common/base64/base64.h"
#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/transport/mux/mux.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/mux_sessions.h"
#include "tests/support/shadowsocks_peers.h"
#include "tests/support/v2ray/v2ray_peers.h"
#include "tests/support/vmess_peers.h"

namespace core::trojanlistener {
namespace {

using runtime::RunSync;

const tests::support::TestPki& Pki() {
    static tests::support::TestPki pki =
        *tests::support::MakeTestPki("ec", {"DNS:trojan.test", "IP:127.0.0.1"});
    return pki;
}

std::string RawURL(const crypto::Bytes& b) {
    return base64::Encode(base64::Encoding::kRawURL, std::string(b.begin(), b.end()));
}

// One keep-alive request, its body read by its length: the stream is never ended under the peer.
runtime::Task<std::string> KeepAliveGetBody(net::Conn& conn, const std::string& path) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if ((co_await conn.Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()})).err)
        co_return std::string();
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

struct Server {
    std::shared_ptr<tests::support::DirectTunnel> tunnel = std::make_shared<tests::support::DirectTunnel>();
    std::shared_ptr<Listener> listener;
    uint16_t port = 0;
    explicit Server(TrojanServer config) {
        config.Listen = "127.0.0.1:0";
        config.Users = {{"alice", "secret"}, {"bob", "other"}};
        auto l = New(std::move(config), sslistener::NewPlainListenConfig(), tunnel);
        EXPECT_TRUE(l) << l.Err().Message();
        if (!l) return;
        listener = *l;
        port = listener->AddrList().at(0)->AddrPort()->Port();
    }
    ~Server() {
        if (listener) (void)listener->Close();
    }
};

TrojanServer WithCertificate() {
    TrojanServer c;
    c.Certificate = Pki().certPem;
    c.PrivateKey = Pki().keyPem;
    return c;
}

adapter::outbound::TrojanOption ClientOption(uint16_t port, std::string password) {
    adapter::outbound::TrojanOption o;
    o.Name = "t";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Password = std::move(password);
    o.SNI = "trojan.test";
    o.Fingerprint = ca::CalculateFingerprint(stdtls::ParseCertificatesPEM(Pki().certPem).at(0));
    o.UDP = true;
    return o;
}

constant::MetadataPtr Meta(uint16_t port, constant::NetWork network = constant::NetWork::TCP) {
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = *netip::ParseAddr("127.0.0.1");
    m->DstPort = port;
    m->NetWork = network;
    return m;
}

TEST(TrojanServer, OurOutboundOverTLSAndREALITY) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    tests::support::UdpEcho echo;
    crypto::EcdhKey realityKey = *crypto::EcdhKey::Generate(crypto::Curve::X25519);
    struct Case {
        const char* name;
        TrojanServer server;
        std::function<void(adapter::outbound::TrojanOption&)> client;
    };
    TrojanServer reality;
    reality.RealityConfig.Dest = "127.0.0.1:" + std::to_string(origin.nginx->Port());
    reality.RealityConfig.PrivateKey = RawURL(realityKey.PrivateKey());
    reality.RealityConfig.ShortID = {"0102"};
    reality.RealityConfig.ServerNames = {"dest.test"};
    reality.RealityConfig.MaxTimeDifference = 60'000'000;
    TrojanServer ws = WithCertificate();
    ws.WsPath = "/tj";
    TrojanServer grpc = WithCertificate();
    grpc.GrpcServiceName = "tun";
    grpc.WsPath = "/tj";  // beside the WebSocket path: ALPN tells them apart
    TrojanServer grpcReality = reality;
    grpcReality.GrpcServiceName = "/custom/path";
    const Case cases[] = {
        {"TLS", WithCertificate(), [](adapter::outbound::TrojanOption&) {}},
        {"WebSocket over TLS, early data", ws,
         [](adapter::outbound::TrojanOption& o) {
             o.Network = "ws";
             o.WSOpts.Path = "/tj?ed=2048";
         }},
        {"HTTP upgrade over TLS", ws,
         [](adapter::outbound::TrojanOption& o) {
             o.Network = "ws";
             o.WSOpts.Path = "/tj";
             o.WSOpts.V2rayHttpUpgrade = true;
         }},
        {"gRPC over TLS", grpc,
         [](adapter::outbound::TrojanOption& o) {
             o.Network = "grpc";
             o.GrpcOpts.GrpcServiceName = "tun";
         }},
        {"WebSocket beside gRPC", grpc,
         [](adapter::outbound::TrojanOption& o) {
             o.Network = "ws";
             o.WSOpts.Path = "/tj";
         }},
        {"gRPC over REALITY, a path as the service name", grpcReality,
         [&](adapter::outbound::TrojanOption& o) {
             o.Network = "grpc";
             o.GrpcOpts.GrpcServiceName = "/custom/path";
             o.ALPN = std::vector<std::string>{"http/1.1"};  // not used by gRPC
             o.SNI = "dest.test";
             o.Fingerprint.clear();
             o.ClientFingerprint = "chrome";
             o.RealityOpts.PublicKey = RawURL(realityKey.PublicKey());
             o.RealityOpts.ShortID = "0102";
         }},
        {"REALITY", reality,
         [&](adapter::outbound::TrojanOption& o) {
             o.SNI = "dest.test";
             o.Fingerprint.clear();
             o.ClientFingerprint = "chrome";
             o.RealityOpts.PublicKey = RawURL(realityKey.PublicKey());
             o.RealityOpts.ShortID = "0102";
         }},
    };
    for (const Case& c : cases) {
        Server s(c.server);
        ASSERT_TRUE(s.listener) << c.name;
        adapter::outbound::TrojanOption o = ClientOption(s.port, "secret");
        c.client(o);
        auto client = adapter::outbound::NewTrojan(std::move(o));
        ASSERT_TRUE(client) << client.Err().Message();
        RunSync([&]() -> runtime::Task<void> {
            Result<constant::ConnPtr> conn =
                co_await (*client)->DialContext(runtime::Context::Background(), Meta(origin.nginx->Port()));
            EXPECT_TRUE(conn) << c.name << ": " << conn.Err().Message();
            if (!conn) co_return;
            EXPECT_TRUE(co_await tests::support::HttpGetBody(**conn, "/page.bin") == origin.page) << c.name;
            (void)(*conn)->Close();

            // Two associations, each with its own echo back.
            for (int i = 0; i < 2; ++i) {
                Result<constant::PacketConnPtr> pc = co_await (*client)->ListenPacketContext(
                    runtime::Context::Background(), Meta(echo.Port(), constant::NetWork::UDP));
                EXPECT_TRUE(pc) << pc.Err().Message();
                if (!pc) co_return;
                tests::support::Exchanged e = co_await tests::support::Exchange(
                    **pc, net::UDPAddr(tests::Loopback(echo.Port())), "ping");
                EXPECT_EQ(e.data, "ping") << c.name << " " << e.err;
                (void)(*pc)->Close();
            }
        });
        std::vector<constant::MetadataFields> seen = s.tunnel->Seen();
        ASSERT_EQ(seen.size(), 3u) << c.name;
        for (const constant::MetadataFields& m : seen) {
            EXPECT_EQ(m.Type, constant::Type::Trojan);
            EXPECT_EQ(m.InUser, "alice");
            EXPECT_EQ(m.InName, "DEFAULT-TROJAN");
        }
    }
}

// A multiplexing request (0x7f): the session's streams are requests of their own, without line
// ends; a multiplexing request inside one ends that stream only.
TEST(TrojanServer, MultiplexedSessionOfRequests) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    Server s(WithCertificate());
    ASSERT_TRUE(s.listener);
    const trojan::KeyBytes key = trojan::Key("secret");
    const uint16_t port = origin.nginx->Port();
    const std::string target("\x01\x7f\x00\x00\x01", 5);
    const std::string page = target + std::string{char(port >> 8), char(port & 0xff)};
    constexpr int kStreams = 8;
    int exact = 0;
    bool nestedEnded = false;
    RunSync([&]() -> runtime::Task<void> {
        auto dialed = co_await net::DialTCP(runtime::Context::Background(), tests::Loopback(s.port));
        EXPECT_TRUE(dialed);
        if (!dialed) co_return;
        auto config = std::make_shared<stdtls::Config>();
        config->InsecureSkipVerify = true;
        net::ConnPtr tlsConn = stdtls::Client(*dialed, config);
        std::string head =
            std::string(key.begin(), key.end()) + "\r\n\x7f" + target + std::string("\x00\x00\r\n", 4);
        EXPECT_FALSE(
            (co_await tlsConn->Write({reinterpret_cast<const uint8_t*>(head.data()), head.size()})).err);
        mux::SessionPtr session = mux::NewSession(tlsConn, mux::Protocol::kSmux, true);
        Result<net::ConnPtr> nested = co_await session->Open();
        EXPECT_TRUE(nested);
        if (!nested) co_return;
        const std::string again = "\x7f" + page;
        (void)co_await (*nested)->Write({reinterpret_cast<const uint8_t*>(again.data()), again.size()});
        uint8_t b[16];
        nestedEnded = static_cast<bool>((co_await (*nested)->Read(b)).err);
        for (int i = 0; i < kStreams; ++i) {
            Result<net::ConnPtr> stream = co_await session->Open();
            EXPECT_TRUE(stream);
            if (!stream) break;
            const std::string connect = "\x01" + page;
            (void)co_await (*stream)->Write(
                {reinterpret_cast<const uint8_t*>(connect.data()), connect.size()});
            exact += co_await tests::support::HttpGetBody(**stream, "/page.bin") == origin.page;
            (void)(*stream)->Close();
        }
        (void)session->Close();
    });
    EXPECT_TRUE(tests::support::MuxSessionsGone());
    EXPECT_TRUE(nestedEnded);
    EXPECT_EQ(exact, kStreams);
    std::vector<constant::MetadataFields> seen = s.tunnel->Seen();
    ASSERT_EQ(seen.size(), size_t(kStreams));
    for (const constant::MetadataFields& m : seen) {
        EXPECT_EQ(m.DstPort, port);
        EXPECT_EQ(m.InUser, "alice");
    }
}

// Our outbound multiplexing over Trojan: the server serves each session's streams itself, to their
// own destinations, in each framing and with or without padding; a server that asks for padding
// refuses sessions without it.
TEST(TrojanServer, MuxOptionServesOurOutboundsSessions) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    TrojanServer paddedConfig = WithCertificate();
    paddedConfig.MuxOption.Padding = true;
    Server plain(WithCertificate()), padded(paddedConfig);
    ASSERT_TRUE(plain.listener && padded.listener);
    struct Case {
        Server* server;
        const char* protocol;
        bool padding;
        bool served;
    };
    const Case cases[] = {{&plain, "smux", false, true},  {&plain, "yamux", false, true},
                          {&plain, "h2mux", false, true}, {&plain, "smux", true, true},
                          {&plain, "yamux", true, true},  {&plain, "h2mux", true, true},
                          {&padded, "h2mux", true, true}, {&padded, "h2mux", false, false}};
    int served = 0;
    for (const Case& c : cases) {
        auto trojanClient = adapter::outbound::NewTrojan(ClientOption(c.server->port, "secret"));
        ASSERT_TRUE(trojanClient) << trojanClient.Err().Message();
        adapter::outbound::SingMuxOption mo;
        mo.Enabled = true;
        mo.Protocol = c.protocol;
        mo.Padding = c.padding;
        auto client = adapter::outbound::NewSingMux(mo, *trojanClient);
        ASSERT_TRUE(client) << client.Err().Message();
        RunSync([&]() -> runtime::Task<void> {
            for (int i = 0; i < 3; ++i) {
                Result<constant::ConnPtr> conn = co_await (*client)->DialContext(
                    runtime::Context::Background(), Meta(origin.nginx->Port()));
                const bool exact =
                    conn && co_await tests::support::HttpGetBody(**conn, "/page.bin") == origin.page;
                EXPECT_EQ(exact, c.served) << c.protocol << " padding " << c.padding;
                served += exact;
                if (conn) (void)(*conn)->Close();
            }
        });
        (void)(*client)->Close();
    }
    EXPECT_TRUE(tests::support::MuxSessionsGone());
    std::vector<constant::MetadataFields> seen = plain.tunnel->Seen(), more = padded.tunnel->Seen();
    seen.insert(seen.end(), more.begin(), more.end());
    ASSERT_EQ(seen.size(), size_t(served));
    for (const constant::MetadataFields& m : seen) {
        EXPECT_EQ(m.DstPort, origin.nginx->Port());
        EXPECT_EQ(m.InUser, "alice");
        EXPECT_NE(m.Host, "sp.mux.arpa");
    }
}

// Raw requests over TLS; each one's connection ends with nothing sent back, and the server goes on.
TEST(TrojanServer, BadRequestsEndOnlyTheirConnection) {
    Server s(WithCertificate());
    ASSERT_TRUE(s.listener);
    const trojan::KeyBytes good = trojan::Key("secret"), wrong = trojan::Key("wrong");
    const std::string key(good.begin(), good.end());
    std::string upper = key;
    for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    const std::string target("\x01\x7f\x00\x00\x01\x00\x50", 7);
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"wrong password", std::string(wrong.begin(), wrong.end()) + "\r\n\x01" + target + "\r\n"},
        {"upper-case key", upper + "\r\n\x01" + target + "\r\n"},
        {"command 2", key + "\r\n\x02" + target + "\r\n"},
        {"unknown address type", key + "\r\n\x01\x09" + std::string(8, 'x')},
        {"UDP frame with a name",
         key + "\r\n\x03" + target + "\r\n" + std::string("\x03\x01x\x00\x35\x00\x01\r\nx", 11)},
        {"multiplexing with a broken frame", key + "\r\n\x7f" + target + "\r\n" + std::string(8, '\x09')},
    };
    auto config = std::make_shared<stdtls::Config>();
    config->InsecureSkipVerify = true;
    for (const Case& c : cases) {
        RunSync([&]() -> runtime::Task<void> {
            auto dialed = co_await net::DialTCP(runtime::Context::Background(), tests::Loopback(s.port));
            EXPECT_TRUE(dialed);
            if (!dialed) co_return;
            stdtls::ConnPtr tlsConn = stdtls::Client(*dialed, config);
            EXPECT_FALSE(
                (co_await tlsConn->Write({reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()}))
                    .err);
            uint8_t b[64];
            net::IoResult r = co_await tlsConn->Read(b);
            EXPECT_EQ(r.n, 0u) << c.name;
            EXPECT_TRUE(r.err) << c.name;
            (void)tlsConn->Close();
        });
    }
    EXPECT_EQ(s.tunnel->streams.load(), 0);
    EXPECT_EQ(s.tunnel->packets.load(), 0);
}

TEST(TrojanServer, V2rayClient) {
    if (!tests::support::HaveV2ray()) GTEST_SKIP() << "v2ray is not installed";
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    struct Case {
        const char* name;
        TrojanServer config;
        std::string stream;
        std::string security = R"("security": "tls",
      "tlsSettings": {"serverName": "trojan.test", "allowInsecure": true})";
    };
    TrojanServer ws = WithCertificate();
    ws.WsPath = "/tj";
    // Without TLS a gRPC service beside the WebSocket path leaves each client to be served by what
    // it sends first (the packaged v2ray has no gRPC client; the VLESS server's test has one).
    TrojanServer wsBesideGrpc;
    wsBesideGrpc.AllowInsecure = true;
    wsBesideGrpc.WsPath = "/tj";
    wsBesideGrpc.GrpcServiceName = "tun";
    const std::string wsEarlyData = R"("network": "ws", "wsSettings": {"path": "/tj", "maxEarlyData": 2048,
            "earlyDataHeaderName": "Sec-WebSocket-Protocol"})";
    const Case cases[] = {
        {"TLS", WithCertificate(), R"("network": "tcp")"},
        {"WebSocket over TLS", ws, wsEarlyData},
        {"WebSocket beside gRPC without TLS", wsBesideGrpc,
         R"("network": "ws", "wsSettings": {"path": "/tj"})", R"("security": "none")"},
        {"WebSocket with early data beside gRPC without TLS", wsBesideGrpc, wsEarlyData,
         R"("security": "none")"},
    };
    for (const Case& c : cases) {
        Server s(c.config);
        ASSERT_TRUE(s.listener);
        auto v2ray = tests::support::V2rayPeer::Start(fmt::format(
            R"({{"log": {{"loglevel": "warning"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {{port}}, "protocol": "dokodemo-door",
    "settings": {{"address": "127.0.0.1", "port": {}, "network": "tcp"}}}}],
  "outbounds": [{{"protocol": "trojan",
    "settings": {{"servers": [{{"address": "127.0.0.1", "port": {}, "password": "{}"}}]}},
    "streamSettings": {{{}, {}}}}}]}})",
            origin.nginx->Port(), s.port, "secret", c.stream, c.security));
        ASSERT_TRUE(v2ray) << v2ray.Err().Message();
        RunSync([&]() -> runtime::Task<void> {
            auto conn =
                co_await net::DialTCP(runtime::Context::Background(), tests::Loopback((*v2ray)->Port()));
            EXPECT_TRUE(conn);
            if (!conn) co_return;
            // v2ray ends a WebSocket stream the server closes (close frame or not) as a failure and
            // drops what it has not yet passed on, so the origin must not close first.
            EXPECT_TRUE(co_await KeepAliveGetBody(**conn, "/page.bin") == origin.page) << c.name;
            (void)(*conn)->Close();
        });
        std::vector<constant::MetadataFields> seen = s.tunnel->Seen();
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_EQ(seen[0].InUser, "alice");
    }
}

// v2ray's Trojan client with multiplexing on: its Mux.Cool sessions arrive as connections to
// "v1.mux.cool" and each of their streams reaches its own destination byte for byte.
TEST(TrojanServer, MuxCoolSessionsFromV2ray) {
    if (!tests::support::HaveV2ray()) GTEST_SKIP() << "v2ray is not installed";
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    Server s(WithCertificate());
    ASSERT_TRUE(s.listener);
    constexpr int kStreams = 24;
    Result<int> exact = tests::support::ExactPagesThroughV2ray(
        tests::support::V2rayMuxClientConfigWithSettings(
            origin.nginx->Port(), "trojan",
            fmt::format(R"({{"servers": [{{"address": "127.0.0.1", "port": {}, "password": "secret"}}]}})",
                        s.port),
            tests::support::V2rayStreamSettings("tcp", true, "", "", "trojan.test")),
        kStreams, "/page.bin", origin.page);
    EXPECT_TRUE(tests::support::MuxSessionsGone());
    ASSERT_TRUE(exact) << exact.Err().Message();
    EXPECT_EQ(*exact, kStreams);
    std::vector<constant::MetadataFields> seen = s.tunnel->Seen();
    ASSERT_EQ(seen.size(), size_t(kStreams));
    for (const constant::MetadataFields& m : seen) {
        EXPECT_EQ(m.DstPort, origin.nginx->Port());
        EXPECT_EQ(m.InUser, "alice");
        EXPECT_EQ(m.Type, constant::Type::Trojan);
    }
}

// Requests that are no WebSocket upgrade on the path get plain HTTP answers.
TEST(TrojanServer, WebsocketRoute) {
    TrojanServer config = WithCertificate();
    config.WsPath = "/tj";
    Server s(config);
    ASSERT_TRUE(s.listener);
    auto tlsConfig = std::make_shared<stdtls::Config>();
    tlsConfig->InsecureSkipVerify = true;
    for (auto [path, want] :
         {std::pair{"/other", "404 page not found\n"}, std::pair{"/tj", "not a WebSocket upgrade\n"}}) {
        RunSync([&]() -> runtime::Task<void> {
            auto dialed = co_await net::DialTCP(runtime::Context::Background(), tests::Loopback(s.port));
            EXPECT_TRUE(dialed);
            if (!dialed) co_return;
            net::ConnPtr c = stdtls::Client(*dialed, tlsConfig);
            std::string body = co_await tests::support::HttpGetBody(*c, path);
            EXPECT_EQ(body, want) << path;
            (void)c->Close();
        });
    }
}

TEST(TrojanServer, SettingsRefused) {
    struct Case {
        const char* name;
        std::function<void(TrojanServer&)> set;
        std::string want;
    };
    const Case cases[] = {
        {"nothing", [](TrojanServer&) {},
         "disallow using Trojan without any certificates/shadow-tls/res-tls/jls/reality/ss/allow-insecure "
         "config"},
        {"certificate and shadow-tls",
         [](TrojanServer& c) {
             c = WithCertificate();
             c.ShadowTLS.Enable = true;
         },
         "security modes are mutually exclusive: certificate, shadow-tls"},
        {"ss without a password", [](TrojanServer& c) { c.SSOption.Enabled = true; }, "empty password"},
        {"client auth without a certificate", [](TrojanServer& c) { c.ClientAuthType = "request"; },
         "client-auth requires certificate"},
    };
    for (const Case& c : cases) {
        TrojanServer config;
        c.set(config);
        config.Listen = "127.0.0.1:0";
        auto l = New(std::move(config), sslistener::NewPlainListenConfig(),
                     std::make_shared<tests::support::DirectTunnel>());
        ASSERT_FALSE(l) << c.name;
        EXPECT_EQ(l.Err().Message(), c.want) << c.name;
    }
    // The Shadowsocks layer alone needs no switch; a second address in use frees the first.
    TrojanServer ss;
    ss.SSOption = {.Enabled = true, .Method = "", .Password = "pw"};
    ss.Listen = "127.0.0.1:0";
    auto l = New(ss, sslistener::NewPlainListenConfig(), std::make_shared<tests::support::DirectTunnel>());
    ASSERT_TRUE(l) << l.Err().Message();
    const uint16_t busy = (*l)->AddrList().at(0)->AddrPort()->Port();
    const uint16_t free = tests::support::FreePort();
    ss.Listen = fmt::format("127.0.0.1:{},127.0.0.1:{}", free, busy);
    auto second =
        New(ss, sslistener::NewPlainListenConfig(), std::make_shared<tests::support::DirectTunnel>());
    EXPECT_FALSE(second);
    ss.Listen = fmt::format("127.0.0.1:{}", free);
    // The socket's close completes on its loop.
    std::shared_ptr<Listener> again;
    EXPECT_TRUE(tests::Eventually([&] {
        auto made =
            New(ss, sslistener::NewPlainListenConfig(), std::make_shared<tests::support::DirectTunnel>());
        if (made) again = *made;
        return bool(made);
    }));
    if (again) (void)again->Close();
    (void)(*l)->Close();
}

}  // namespace
}  // namespace core::trojanlistener
