// Our VLESS server against v2ray's VLESS client, our VLESS outbound against v2ray's VLESS server
// and against our own server: over TCP+TLS and WebSocket+TLS, a page through nginx byte for byte
// and a DNS query to dnsmasq. A stranger's user id, a flow the user lacks and broken bytes end only
// their own connection, without an answer; and the settings it refuses.

#include "core/engine/listener/vless/vless.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>

#include "core/engine/adapter/outbound/singmux.h"
#include "core/engine/adapter/outbound/vless.h"
#include "core/engine/common/base64/base64.h"
#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/net/dialer.h"
#include "core/engine/common/net/extended.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/listener/shadowsocks/shadowsocks.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/xhttp/xhttp.h"
#include "tests/support/caddy.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/dns/dns_peers.h"
#include "tests/support/eventually.h"
#include "tests/support/log_lines.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/mux_sessions.h"
#include "tests/support/shadowsocks_peers.h"
#include "tests/support/v2ray/v2ray_peers.h"
#include "tests/support/vmess_peers.h"

namespace core::vlesslistener {
namespace {

using runtime::RunSync;

constexpr const char* kUUID = tests::support::kVmessTestUUID;

const tests::support::TestPki& ServerPki() {
    static tests::support::TestPki pki =
        *tests::support::MakeTestPki("ec", {"DNS:vless.test", "IP:127.0.0.1"});
    return pki;
}

struct Server {
    std::shared_ptr<tests::support::DirectTunnel> tunnel = std::make_shared<tests::support::DirectTunnel>();
    std::shared_ptr<Listener> listener;
    uint16_t port = 0;
    explicit Server(VlessServer config) {
        config.Listen = "127.0.0.1:0";
        if (config.Users.empty())
            config.Users = {{"alice", kUUID, ""}, {"bob", "bob's password", "xtls-rprx-vision"}};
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

struct Case {
    const char* name;
    const char* network;
};

VlessServer serverFor(const Case& c) {
    VlessServer s;
    if (std::string(c.network) == "ws") s.WsPath = "/vm";
    if (std::string(c.network) == "grpc") s.GrpcServiceName = "VlessGun";
    s.Certificate = ServerPki().certPem;
    s.PrivateKey = ServerPki().keyPem;
    return s;
}

adapter::outbound::VlessOption clientFor(const Case& c, uint16_t port) {
    adapter::outbound::VlessOption o;
    o.Name = "v";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.UUID = kUUID;
    o.UDP = true;
    o.Network = c.network;
    if (o.Network == "ws") o.WSOpts.Path = "/vm";
    if (o.Network == "grpc") o.GrpcOpts.GrpcServiceName = "VlessGun";
    o.TLS = true;
    o.ServerName = "vless.test";
    o.Fingerprint = ca::CalculateFingerprint(stdtls::ParseCertificatesPEM(ServerPki().certPem).at(0));
    return o;
}

constant::MetadataPtr meta(uint16_t port, constant::NetWork network = constant::NetWork::TCP) {
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = *netip::ParseAddr("127.0.0.1");
    m->DstPort = port;
    m->NetWork = network;
    m->SrcIP = *netip::ParseAddr("127.0.0.1");
    m->SrcPort = 40000;
    return m;
}

// The page over a kept-alive HTTP/1.1 connection, read to its Content-Length: v2ray's client drops
// what it still holds when a VLESS stream over WebSocket ends with the close frame that follows
// the origin's end, so the page must not depend on the origin closing.
runtime::Task<std::string> getPageKeptAlive(net::Conn& conn, size_t size) {
    const std::string req = "GET /page.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if ((co_await conn.Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()})).err) co_return "";
    std::string all;
    std::vector<uint8_t> b(65536);
    for (;;) {
        const size_t end = all.find("\r\n\r\n");
        if (end != std::string::npos && all.size() - end - 4 >= size) co_return all.substr(end + 4, size);
        net::IoResult r = co_await conn.Read(b);
        all.append(reinterpret_cast<const char*>(b.data()), r.n);
        if (r.err) co_return "";
    }
}

void checkDnsAnswer(const std::string& answer, uint16_t id) {
    ASSERT_GE(answer.size(), 12u);
    EXPECT_EQ(uint8_t(answer[0]), id >> 8);
    EXPECT_EQ(uint8_t(answer[1]), id & 0xFF);
    EXPECT_NE(answer.find(std::string("\x0a\x00\x00\x01", 4)), std::string::npos);
}

// The page through the outbound.
runtime::Task<void> pageOnly(adapter::outbound::Vless& v, uint16_t pagePort, const std::string& page) {
    Result<constant::ConnPtr> conn = co_await v.DialContext(runtime::Context::Background(), meta(pagePort));
    EXPECT_TRUE(conn) << conn.Err().Message();
    if (!conn) co_return;
    EXPECT_TRUE(co_await tests::support::HttpGetBody(**conn, "/page.bin") == page);
    (void)(*conn)->Close();
}

// A page and two DNS queries through the outbound.
runtime::Task<void> pageAndQueries(adapter::outbound::Vless& v, uint16_t pagePort, uint16_t dnsPort,
                                   const std::string& page) {
    Result<constant::ConnPtr> conn = co_await v.DialContext(runtime::Context::Background(), meta(pagePort));
    EXPECT_TRUE(conn) << conn.Err().Message();
    if (!conn) co_return;
    std::string body = co_await tests::support::HttpGetBody(**conn, "/page.bin");
    EXPECT_EQ(body.size(), page.size());
    EXPECT_TRUE(body == page);
    (void)(*conn)->Close();

    Result<constant::PacketConnPtr> pc =
        co_await v.ListenPacketContext(runtime::Context::Background(), meta(dnsPort, constant::NetWork::UDP));
    EXPECT_TRUE(pc) << pc.Err().Message();
    if (!pc) co_return;
    for (uint16_t id : {0x0101, 0x0202}) {
        tests::support::Exchanged e = co_await tests::support::Exchange(
            **pc, net::UDPAddr(tests::Loopback(dnsPort)), tests::support::DnsQuery(id, "a.example"));
        EXPECT_EQ(e.err, "");
        checkDnsAnswer(e.data, id);
    }
    (void)(*pc)->Close();
}

class FromV2ray : public testing::TestWithParam<Case> {};

TEST_P(FromV2ray, PageAndDnsQuery) {
    if (!tests::support::HaveV2ray()) GTEST_SKIP() << "v2ray is not installed";
    if (std::string why = tests::dns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    auto dns = tests::dns::Dnsmasq::Start({"--address=/a.example/10.0.0.1"});
    ASSERT_TRUE(dns);
    const Case& c = GetParam();
    Server server(serverFor(c));
    ASSERT_TRUE(server.listener);
    const uint16_t udpPort = tests::FreePort();
    auto peer = tests::support::V2rayPeer::Start(fmt::format(
        R"({{"log": {{"loglevel": "warning"}},
  "inbounds": [
    {{"listen": "127.0.0.1", "port": {{port}}, "protocol": "dokodemo-door",
      "settings": {{"address": "127.0.0.1", "port": {}, "network": "tcp"}}}},
    {{"listen": "127.0.0.1", "port": {}, "protocol": "dokodemo-door",
      "settings": {{"address": "127.0.0.1", "port": {}, "network": "udp"}}}}],
  "outbounds": [{{"protocol": "vless",
    "settings": {{"vnext": [{{"address": "127.0.0.1", "port": {},
      "users": [{{"id": "{}", "encryption": "none"}}]}}]}},
    "streamSettings": {}}}]}})",
        origin.nginx->Port(), udpPort, dns->Port(), server.port, kUUID,
        tests::support::V2rayStreamSettings(c.network, true, "", "", "vless.test")));
    ASSERT_TRUE(peer) << peer.Err().Message();
    RunSync([&]() -> runtime::Task<void> {
        Result<net::ConnPtr> conn =
            co_await net::DialTCP(runtime::Context::Background(), tests::Loopback((*peer)->Port()));
        EXPECT_TRUE(conn) << conn.Err().Message();
        if (!conn) co_return;
        std::string body = co_await getPageKeptAlive(**conn, origin.page.size());
        EXPECT_EQ(body.size(), origin.page.size());
        EXPECT_TRUE(body == origin.page);
        (void)(*conn)->Close();

        Result<net::PacketConnPtr> pc = net::ListenUDP(tests::Loopback(0));
        EXPECT_TRUE(pc);
        if (!pc) co_return;
        tests::support::Exchanged e = co_await tests::support::Exchange(
            **pc, net::UDPAddr(tests::Loopback(udpPort)), tests::support::DnsQuery(0x0707, "a.example"));
        EXPECT_EQ(e.err, "");
        checkDnsAnswer(e.data, 0x0707);
        (void)(*pc)->Close();
    });
    std::vector<constant::MetadataFields> seen = server.tunnel->Seen();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front().Type, constant::Type::Vless);
    EXPECT_EQ(seen.front().InName, "DEFAULT-VLESS");
    EXPECT_EQ(seen.front().InUser, "alice");
    EXPECT_EQ(seen.back().NetWork, constant::NetWork::UDP);
}

// v2ray's client with multiplexing on: many connections at once as Mux.Cool sessions (command 3).
TEST(VlessServer, MuxCoolSessionsFromV2ray) {
    if (!tests::support::HaveV2ray()) GTEST_SKIP() << "v2ray is not installed";
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    Server server(serverFor(Case{"tcp_tls", "tcp"}));
    ASSERT_TRUE(server.listener);
    constexpr int kStreams = 24;
    Result<int> exact = tests::support::ExactPagesThroughV2ray(
        tests::support::V2rayMuxClientConfig(
            origin.nginx->Port(), "vless", server.port,
            fmt::format(R"({{"id": "{}", "encryption": "none"}})", kUUID),
            tests::support::V2rayStreamSettings("tcp", true, "", "", "vless.test")),
        kStreams, "/page.bin", origin.page);
    EXPECT_TRUE(tests::support::MuxSessionsGone());
    ASSERT_TRUE(exact) << exact.Err().Message();
    EXPECT_EQ(*exact, kStreams);
    std::vector<constant::MetadataFields> seen = server.tunnel->Seen();
    ASSERT_EQ(seen.size(), size_t(kStreams));
    for (const auto& m : seen) {
        EXPECT_EQ(m.DstPort, origin.nginx->Port());
        EXPECT_EQ(m.InUser, "alice");
    }
}

// Our outbound multiplexing over VLESS and TLS, in each framing, with and without Brutal: each new
// session exchanges the rates first, both senders are set to the lower of their own send rate and
// the other end's receive rate, and every stream reaches its own destination.
TEST(VlessServer, MuxOptionWithBrutalServesOurOutboundsSessions) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    VlessServer config = serverFor(Case{"tcp_tls", "tcp"});
    config.MuxOption.Brutal = {true, "100", "40"};
    Server server(config);
    ASSERT_TRUE(server.listener);
    log::SetLevel(log::LogLevel::kDebug);
    auto sub = log::Subscribe();
    ASSERT_NE(sub, nullptr);
    // The client sends at most the server's 40 Mbps, the server at most the client's 80. The log
    // is read after each client, so that its queue never fills.
    int served = 0, brutalSessions = 0, clientLines = 0, serverLines = 0;
    auto drain = [&] {
        while (auto e = sub->TryRecv()) {
            clientLines += e->Payload == "[Mux] TCP Brutal at client: sending at 5000000 B/s";
            serverLines += e->Payload == "[Mux] TCP Brutal at server: sending at 10000000 B/s";
        }
        return clientLines == brutalSessions && serverLines == brutalSessions;
    };
    for (const char* protocol : {"smux", "yamux", "h2mux"}) {
        for (bool brutal : {false, true}) {
            SCOPED_TRACE(std::string(protocol) + (brutal ? " brutal" : ""));
            auto v = adapter::outbound::NewVless(clientFor(Case{"tcp_tls", "tcp"}, server.port));
            ASSERT_TRUE(v) << v.Err().Message();
            adapter::outbound::SingMuxOption mo;
            mo.Enabled = true;
            mo.Protocol = protocol;
            mo.MaxConnections = 1;
            mo.BrutalOpts = {brutal, "200", "80"};
            auto client = adapter::outbound::NewSingMux(mo, *v);
            ASSERT_TRUE(client) << client.Err().Message();
            brutalSessions += brutal;
            const int exact = RunSync(tests::support::ExactPagesInTurn(
                [&] {
                    return (*client)->DialContext(runtime::Context::Background(), meta(origin.nginx->Port()));
                },
                3, "/page.bin", origin.page));
            EXPECT_EQ(exact, 3);
            served += exact;
            (void)(*client)->Close();
            drain();
        }
    }
    EXPECT_TRUE(tests::Eventually(drain)) << clientLines << " " << serverLines;
    EXPECT_TRUE(tests::support::MuxSessionsGone());
    log::UnSubscribe(sub);
    log::SetLevel(log::LogLevel::kInfo);
    std::vector<constant::MetadataFields> seen = server.tunnel->Seen();
    EXPECT_EQ(served, 18);
    ASSERT_EQ(seen.size(), size_t(served));
    for (const auto& m : seen) {
        EXPECT_EQ(m.DstPort, origin.nginx->Port());
        EXPECT_EQ(m.InUser, "alice");
        EXPECT_NE(m.Host, "sp.mux.arpa");
    }
}

class ToV2ray : public testing::TestWithParam<Case> {};

TEST_P(ToV2ray, PageAndDnsQuery) {
    if (!tests::support::HaveV2ray()) GTEST_SKIP() << "v2ray is not installed";
    if (std::string why = tests::dns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    auto dns = tests::dns::Dnsmasq::Start({"--address=/a.example/10.0.0.1"});
    ASSERT_TRUE(dns);
    const Case& c = GetParam();
    auto peer = tests::support::V2rayPeer::Start(fmt::format(
        R"({{"log": {{"loglevel": "warning"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {{port}}, "protocol": "vless",
    "settings": {{"clients": [{{"id": "{}"}}], "decryption": "none"}},
    "streamSettings": {}}}],
  "outbounds": [{{"protocol": "freedom"}}]}})",
        kUUID,
        tests::support::V2rayStreamSettings(c.network, true, ServerPki().certPath.string(),
                                            ServerPki().keyPath.string())));
    ASSERT_TRUE(peer) << peer.Err().Message();
    auto v = adapter::outbound::NewVless(clientFor(c, (*peer)->Port()));
    ASSERT_TRUE(v) << v.Err().Message();
    EXPECT_TRUE((*v)->Option().XUDP);
    RunSync([&]() -> runtime::Task<void> {
        co_await pageAndQueries(**v, origin.nginx->Port(), dns->Port(), origin.page);
    });
}

const auto kCases = testing::Values(Case{"tcp_tls", "tcp"}, Case{"ws_tls", "ws"});
const auto kName = [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); };
INSTANTIATE_TEST_SUITE_P(Transports, FromV2ray, kCases, kName);
INSTANTIATE_TEST_SUITE_P(Transports, ToV2ray, kCases, kName);

// Without TLS a WebSocket path and a gRPC service share one listener: each client is served by
// what it sends first.
TEST(VlessServer, WebSocketAndGrpcClientsOnOnePlainListener) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    VlessServer config;
    config.AllowInsecure = true;
    config.WsPath = "/vm";
    config.GrpcServiceName = "VlessGun";
    Server server(config);
    ASSERT_TRUE(server.listener);
    for (const char* network : {"ws", "grpc", "ws"}) {
        SCOPED_TRACE(network);
        adapter::outbound::VlessOption o = clientFor(Case{network, network}, server.port);
        o.TLS = false;
        o.ServerName.clear();
        o.Fingerprint.clear();
        auto v = adapter::outbound::NewVless(std::move(o));
        ASSERT_TRUE(v) << v.Err().Message();
        RunSync([&]() -> runtime::Task<void> { co_await pageOnly(**v, origin.nginx->Port(), origin.page); });
    }
    EXPECT_EQ(server.tunnel->Seen().size(), 3u);
}

TEST(VlessServer, OurOutboundWithEachUdpEncoding) {
    if (std::string why = tests::dns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    auto dns = tests::dns::Dnsmasq::Start({"--address=/a.example/10.0.0.1"});
    ASSERT_TRUE(dns);
    for (const Case& c : {Case{"tcp_tls", "tcp"}, Case{"ws_tls", "ws"}, Case{"grpc_tls", "grpc"}}) {
        SCOPED_TRACE(c.name);
        Server server(serverFor(c));
        ASSERT_TRUE(server.listener);
        for (const char* encoding : {"", "packet"}) {
            SCOPED_TRACE(encoding);
            adapter::outbound::VlessOption o = clientFor(c, server.port);
            o.PacketEncoding = encoding;
            auto v = adapter::outbound::NewVless(std::move(o));
            ASSERT_TRUE(v) << v.Err().Message();
            RunSync([&]() -> runtime::Task<void> {
                co_await pageAndQueries(**v, origin.nginx->Port(), dns->Port(), origin.page);
            });
        }
        for (const constant::MetadataFields& m : server.tunnel->Seen()) EXPECT_EQ(m.InUser, "alice");
    }
}

// Our outbound with `network: xhttp` against our server's `xhttp-config`, in each mode, on HTTP/2
// and HTTP/1.1 over TLS and on cleartext HTTP/2 and HTTP/1.1; a WebSocket path and a gRPC service
// beside XHTTP are still served.
TEST(VlessServer, XHTTPEveryModeOnEachWire) {
    if (std::string why = tests::dns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    auto dns = tests::dns::Dnsmasq::Start({"--address=/a.example/10.0.0.1"});
    ASSERT_TRUE(dns);
    struct Wire {
        const char* name;
        bool tls;
        std::vector<std::string> alpn;
    } wires[] = {
        {"h2 over TLS", true, {}},
        {"HTTP/1.1 over TLS", true, {"http/1.1"}},
        {"h2c", false, {"h2"}},
        {"HTTP/1.1", false, {"http/1.1"}},
    };
    for (const Wire& w : wires) {
        VlessServer config = serverFor(Case{"xhttp", "xhttp"});
        if (!w.tls) {
            config.Certificate.clear();
            config.PrivateKey.clear();
            config.AllowInsecure = true;
        }
        config.XHTTPConfig.Path = "/xh";
        config.WsPath = "/vm";
        config.GrpcServiceName = "VlessGun";
        Server server(config);
        ASSERT_TRUE(server.listener);
        // Each mode, and stream-up and packet-up with a separate download endpoint (HTTP/1.1 on
        // connections of its own, both directions through reuse managers).
        struct Row {
            const char* mode;
            bool download;
        } rows[] = {{"stream-one", false},
                    {"stream-up", false},
                    {"packet-up", false},
                    {"stream-up", true},
                    {"packet-up", true}};
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(w.name) + " " + r.mode + (r.download ? " with download-settings" : ""));
            adapter::outbound::VlessOption o = clientFor(Case{"xhttp", "xhttp"}, server.port);
            o.XHTTPOpts.Path = "/xh";
            o.XHTTPOpts.Mode = r.mode;
            o.ALPN = w.alpn;
            if (r.download) {
                o.XHTTPOpts.ReuseSettings = adapter::outbound::XHTTPReuseSettings{"", "1"};
                o.XHTTPOpts.DownloadSettings.emplace();
                o.XHTTPOpts.DownloadSettings->ALPN = std::vector<std::string>{"http/1.1"};
                o.XHTTPOpts.DownloadSettings->ReuseSettings = adapter::outbound::XHTTPReuseSettings{"", "2"};
            }
            if (!w.tls) {
                o.TLS = false;
                o.Fingerprint.clear();
            }
            auto v = adapter::outbound::NewVless(std::move(o));
            ASSERT_TRUE(v) << v.Err().Message();
            RunSync([&]() -> runtime::Task<void> {
                co_await pageAndQueries(**v, origin.nginx->Port(), dns->Port(), origin.page);
            });
            EXPECT_FALSE((*v)->Close());
        }
        for (const char* network : {"ws", "grpc"}) {
            SCOPED_TRACE(std::string(w.name) + " " + network);
            adapter::outbound::VlessOption o = clientFor(Case{network, network}, server.port);
            if (!w.tls) {
                o.TLS = false;
                o.Fingerprint.clear();
            }
            auto v = adapter::outbound::NewVless(std::move(o));
            ASSERT_TRUE(v) << v.Err().Message();
            RunSync(
                [&]() -> runtime::Task<void> { co_await pageOnly(**v, origin.nginx->Port(), origin.page); });
        }
        for (const constant::MetadataFields& m : server.tunnel->Seen()) EXPECT_EQ(m.InUser, "alice");
    }
}

// ALPN ["h3"]: our outbound speaks HTTP/3 over QUIC to caddy, which passes packet-up's requests
// to our server's plain XHTTP listener; the certificate pin is checked over QUIC. HTTP/3 without
// TLS or under REALITY fails at dial time.
TEST(VlessServer, XHTTPOverHTTP3BehindCaddy) {
    if (std::string why = tests::dns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    auto dns = tests::dns::Dnsmasq::Start({"--address=/a.example/10.0.0.1"});
    ASSERT_TRUE(dns);
    VlessServer config;
    config.AllowInsecure = true;
    config.XHTTPConfig.Path = "/xh";
    Server server(config);
    ASSERT_TRUE(server.listener);
    auto caddy = tests::support::Caddy::Start(
        "vless.test", ServerPki().certPem, ServerPki().keyPem,
        fmt::format("  reverse_proxy /xh/* 127.0.0.1:{} {{\n    flush_interval -1\n  }}", server.port));
    if (!caddy) GTEST_SKIP() << caddy.Err().Message();
    adapter::outbound::VlessOption o = clientFor(Case{"xhttp", "xhttp"}, (*caddy)->Port());
    o.XHTTPOpts.Path = "/xh";
    o.XHTTPOpts.Mode = "packet-up";
    o.ALPN = std::vector<std::string>{"h3"};
    auto v = adapter::outbound::NewVless(o);
    ASSERT_TRUE(v) << v.Err().Message();
    RunSync([&]() -> runtime::Task<void> {
        co_await pageAndQueries(**v, origin.nginx->Port(), dns->Port(), origin.page);
    });
    EXPECT_FALSE((*v)->Close());
    for (const constant::MetadataFields& m : server.tunnel->Seen()) EXPECT_EQ(m.InUser, "alice");

    struct Refused {
        const char* name;
        std::function<void(adapter::outbound::VlessOption&)> change;
        std::string want;
    };
    const std::vector<Refused> refused = {
        {"without TLS", [](auto& r) { r.TLS = false; }, "xhttp HTTP/3 requires TLS"},
        {"under REALITY",
         [](auto& r) {
             r.RealityOpts = core::outbound::RealityOptions{
                 base64::Encode(base64::Encoding::kRawURL, std::string(32, 'k')), "", false};
         },
         "xhttp HTTP/3 does not support REALITY"},
    };
    for (const Refused& c : refused) {
        adapter::outbound::VlessOption r = o;
        c.change(r);
        auto out = adapter::outbound::NewVless(r);
        ASSERT_TRUE(out) << c.name << ": " << out.Err().Message();
        RunSync([&]() -> runtime::Task<void> {
            Result<constant::ConnPtr> conn =
                co_await (*out)->DialContext(runtime::Context::Background(), meta(origin.nginx->Port()));
            EXPECT_FALSE(conn) << c.name;
            if (!conn) {
                EXPECT_NE(conn.Err().Message().find(c.want), std::string::npos)
                    << c.name << ": " << conn.Err().Message();
            }
        });
    }
}

// stream-up with `download-settings` naming the listener's second address: the upload goes to the
// first, the download to the second (its connection is there while the stream is open).
TEST(VlessServer, XHTTPDownloadOverTheSecondAddress) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    VlessServer config = serverFor(Case{"xhttp", "xhttp"});
    config.Listen = "127.0.0.1:0,127.0.0.1:0";
    config.Users = {{"alice", kUUID, ""}};
    config.XHTTPConfig.Path = "/xh";
    auto tunnel = std::make_shared<tests::support::DirectTunnel>();
    auto l = New(config, sslistener::NewPlainListenConfig(), tunnel);
    ASSERT_TRUE(l) << l.Err().Message();
    ASSERT_EQ((*l)->AddrList().size(), 2u);
    const uint16_t first = (*l)->AddrList()[0]->AddrPort()->Port();
    const uint16_t second = (*l)->AddrList()[1]->AddrPort()->Port();
    adapter::outbound::VlessOption o = clientFor(Case{"xhttp", "xhttp"}, first);
    o.XHTTPOpts.Path = "/xh";
    o.XHTTPOpts.Mode = "stream-up";
    o.XHTTPOpts.DownloadSettings.emplace();
    o.XHTTPOpts.DownloadSettings->Port = second;
    auto v = adapter::outbound::NewVless(o);
    ASSERT_TRUE(v) << v.Err().Message();
    tests::support::TempDir dir;
    auto established = [&](uint16_t port) {
        const std::string out = (dir.Path() / "ss.txt").string();
        EXPECT_EQ(
            tests::support::Run(
                {"/usr/bin/ss", "-Htn", "state", "established", fmt::format("( dport = :{} )", port)}, out),
            0);
        const std::string text = tests::support::ReadFile(out);
        return std::count(text.begin(), text.end(), '\n');
    };
    RunSync([&]() -> runtime::Task<void> {
        Result<constant::ConnPtr> conn =
            co_await (*v)->DialContext(runtime::Context::Background(), meta(origin.nginx->Port()));
        EXPECT_TRUE(conn) << conn.Err().Message();
        if (!conn) co_return;
        EXPECT_TRUE(co_await tests::support::HttpGetBody(**conn, "/page.bin") == origin.page);
        EXPECT_GE(established(first), 1) << "the upload";
        EXPECT_GE(established(second), 1) << "the download";
        (void)(*conn)->Close();
    });
    EXPECT_FALSE((*v)->Close());
    (void)(*l)->Close();
}

runtime::Task<Result<net::ConnPtr>> dialFrom(std::string source, uint16_t port, runtime::ContextPtr ctx) {
    net::Dialer d;
    d.LocalAddr = net::TCPAddr(netip::AddrPort(*netip::ParseAddr(source), 0));
    co_return co_await d.DialContext(std::move(ctx), "tcp", "127.0.0.1:" + std::to_string(port));
}

runtime::Task<Result<net::ConnPtr>> noTLS(runtime::ContextPtr, net::ConnPtr c, bool) { co_return c; }

// A peer that has proved nothing opens sessions from 127.0.0.2 with one-byte packet POSTs over
// cleartext HTTP/2, far more than the server's cap of live sessions. Only a few of them are
// taken; users from 127.0.0.1 keep fetching pages in packet-up and stream-up while it lasts and
// after it, when the flood's sessions are still waiting for their downloads.
TEST(VlessServer, XHTTPSessionFloodFromOneAddressLocksNobodyOut) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    tests::support::LogLines logs;
    VlessServer config;
    config.AllowInsecure = true;
    config.Users = {{"alice", kUUID, ""}};
    config.XHTTPConfig.Path = "/xh";
    Server server(std::move(config));
    ASSERT_TRUE(server.listener);
    auto user = [&](const char* mode) {
        adapter::outbound::VlessOption o = clientFor(Case{"xhttp", "xhttp"}, server.port);
        o.XHTTPOpts.Path = "/xh";
        o.XHTTPOpts.Mode = mode;
        o.ALPN = {"h2"};
        o.TLS = false;
        o.Fingerprint.clear();
        return adapter::outbound::NewVless(std::move(o));
    };
    auto packetUp = user("packet-up"), streamUp = user("stream-up");
    ASSERT_TRUE(packetUp && streamUp);

    constexpr int kFlood = 10000, kWorkers = 32;
    struct Flood {
        int next = 0, ok = 0, refused = 0, running = kWorkers;
        std::string other;
        runtime::Event done;
    };
    auto flood = std::make_shared<Flood>();
    xhttp::Config floodConfig;
    floodConfig.Path = "/xh";
    // The byte in a header: a body could still be on its way when the refusal ends the stream.
    floodConfig.UplinkDataPlacement = "header";
    const uint16_t port = server.port;
    xhttp::RoundTripperPtr flooder = xhttp::NewTransport(
        [port](runtime::ContextPtr ctx) { return dialFrom("127.0.0.2", port, std::move(ctx)); }, noTLS,
        nullptr, {"h2"}, std::chrono::seconds(0));
    auto worker = [](xhttp::RoundTripperPtr t, xhttp::Config c,
                     std::shared_ptr<Flood> f) -> runtime::Task<void> {
        while (f->next < kFlood) {
            xhttp::Request r;
            r.Method = "POST";
            r.Host = "127.0.0.1";
            r.Path = c.NormalizedPath();
            EXPECT_FALSE(xhttp::FillPacketRequest(c, r, fmt::format("flood{:05}", f->next++), "0", {'x'}));
            Result<xhttp::ExchangePtr> x = co_await t->Open(runtime::Context::Background(), std::move(r));
            if (!x) {
                f->other = x.Err().Message();
                break;
            }
            Result<xhttp::Response> resp = co_await (*x)->WaitResponse();
            // Read to its end: streams reset by the thousand would end the connection.
            uint8_t b[256];
            while (resp) {
                net::IoResult r = co_await (*x)->Read(b);
                if (r.err) break;
            }
            (void)(*x)->Close();
            if (resp && resp->Status == 200)
                ++f->ok;
            else if (resp && resp->Status == 503)
                ++f->refused;
            else
                f->other = resp ? resp->StatusText : resp.Err().Message();
        }
        if (--f->running == 0) f->done.Fire();
    };
    auto fetch = [&](adapter::outbound::Vless& v) -> runtime::Task<bool> {
        Result<constant::ConnPtr> conn =
            co_await v.DialContext(runtime::Context::Background(), meta(origin.nginx->Port()));
        if (!conn) co_return false;
        const bool same = co_await tests::support::HttpGetBody(**conn, "/page.bin") == origin.page;
        (void)(*conn)->Close();
        co_return same;
    };
    int during = 0;
    RunSync([&]() -> runtime::Task<void> {
        for (int i = 0; i < kWorkers; ++i) runtime::Spawn(worker(flooder, floodConfig, flood));
        while (!flood->done.Fired()) {
            const bool packets = co_await fetch(**packetUp), stream = co_await fetch(**streamUp);
            EXPECT_TRUE(packets && stream) << "during the flood, after " << flood->ok
                                           << " sessions taken and " << flood->refused << " refused";
            if (!packets || !stream) break;
            ++during;
        }
        (void)co_await flood->done.Wait();
        EXPECT_TRUE(co_await fetch(**packetUp)) << "packet-up after the flood";
        EXPECT_TRUE(co_await fetch(**streamUp)) << "stream-up after the flood";
    });
    EXPECT_EQ(flood->other, "");
    EXPECT_EQ(flood->ok + flood->refused, kFlood);
    EXPECT_EQ(flood->ok, int(xhttp::ServerLimits{}.MaxUnansweredPerSource));
    EXPECT_EQ(logs.Count("[XHTTP] 127.0.0.2 holds 256 sessions that were never answered"), 1) << logs.All();
    EXPECT_GT(during, 0) << "no fetch while the flood lasted";
    flooder->CloseIdleConnections();
    EXPECT_FALSE((*packetUp)->Close());
    EXPECT_FALSE((*streamUp)->Close());
}

TEST(VlessServer, StrangersAndBrokenBytesEndOnlyTheirConnection) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    VlessServer config;
    config.AllowInsecure = true;
    config.Users = {{"alice", kUUID, ""}, {"carol", "carol's id", "xtls-rprx-direct"}};
    Server server(std::move(config));
    ASSERT_TRUE(server.listener);
    auto optionFor = [&](const std::string& uuid) {
        adapter::outbound::VlessOption o;
        o.Name = "v";
        o.Server = "127.0.0.1";
        o.Port = server.port;
        o.UUID = uuid;
        return o;
    };
    auto friendly = adapter::outbound::NewVless(optionFor(kUUID));
    auto stranger = adapter::outbound::NewVless(optionFor("11111111-2222-3333-4444-555555555555"));
    // Carol's flow is no flow this server serves; her id is the name-based UUID of its text.
    auto carol = adapter::outbound::NewVless(optionFor("carol's id"));
    ASSERT_TRUE(friendly && stranger && carol);
    const std::string id(kUUID);
    std::array<uint8_t, 16> raw = utils::UUIDMap(kUUID).bytes;
    const std::string uuidBytes(raw.begin(), raw.end());
    RunSync([&]() -> runtime::Task<void> {
        Result<constant::ConnPtr> held =
            co_await (*friendly)->DialContext(runtime::Context::Background(), meta(origin.nginx->Port()));
        EXPECT_TRUE(held);
        if (!held) co_return;

        Result<constant::ConnPtr> s =
            co_await (*stranger)->DialContext(runtime::Context::Background(), meta(origin.nginx->Port()));
        EXPECT_TRUE(s);
        if (s) {
            EXPECT_EQ(co_await tests::support::HttpGetBody(**s, "/page.bin"), "");
            (void)(*s)->Close();
        }
        // A friend's id asking for a flow she lacks, a flow nobody serves, a bad command, junk.
        const std::vector<std::string> bad = {
            std::string("\x00", 1) + uuidBytes + "\x12\x0a\x10" + "xtls-rprx-vision" +
                std::string("\x01\x00\x50\x01\x7f\x00\x00\x01", 8),
            std::string("\x00", 1) + uuidBytes + std::string("\x00\x04\x00\x50\x01\x7f\x00\x00\x01", 9),
            std::string("\x01", 1) + uuidBytes,
            std::string(4000, '\x17'),
        };
        for (const std::string& junk : bad) {
            Result<net::ConnPtr> raw =
                co_await net::DialTCP(runtime::Context::Background(), tests::Loopback(server.port));
            EXPECT_TRUE(raw);
            if (!raw) co_return;
            (void)co_await (*raw)->Write({reinterpret_cast<const uint8_t*>(junk.data()), junk.size()});
            (void)(*raw)->CloseWrite();
            uint8_t b[16];
            net::IoResult r = co_await (*raw)->Read(b);
            EXPECT_EQ(r.n, 0u) << junk.size();
            EXPECT_TRUE(r.err) << junk.size();
            (void)(*raw)->Close();
        }
        std::string body = co_await tests::support::HttpGetBody(**held, "/page.bin");
        EXPECT_TRUE(body == origin.page);
        (void)(*held)->Close();
    });
    for (const constant::MetadataFields& m : server.tunnel->Seen()) EXPECT_EQ(m.InUser, "alice");
    EXPECT_EQ(server.tunnel->streams.load(), 1);
}

std::string rawURL(const crypto::Bytes& b) {
    return base64::Encode(base64::Encoding::kRawURL, std::string(b.begin(), b.end()));
}

// The bytes a stream reads and writes, as they pass; shared between loops.
struct Tape {
    std::mutex mu;
    std::string in, out;  // guarded by mu
    void Add(std::string& to, std::span<const uint8_t> b) {
        std::lock_guard lock(mu);
        to.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    void Drop(std::string& from, size_t n) {
        std::lock_guard lock(mu);
        from.resize(from.size() - n);
    }
    std::string In() {
        std::lock_guard lock(mu);
        return in;
    }
    std::string Out() {
        std::lock_guard lock(mu);
        return out;
    }
};

class tapedConn final : public net::Conn {
  public:
    tapedConn(net::ConnPtr c, std::shared_ptr<Tape> tape) : c_(std::move(c)), tape_(std::move(tape)) {}
    runtime::Task<net::IoResult> Read(std::span<uint8_t> p) override {
        net::IoResult r = co_await c_->Read(p);
        tape_->Add(tape_->in, p.first(r.n));
        co_return r;
    }
    runtime::Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        // On the tape before it leaves: the peer may answer, and the test read the tape, before
        // this task resumes after the write.
        tape_->Add(tape_->out, p);
        net::IoResult r = co_await c_->Write(p);
        if (r.n < p.size()) tape_->Drop(tape_->out, p.size() - r.n);
        co_return r;
    }
    Error Close() override { return c_->Close(); }
    Error CloseWrite() override { return c_->CloseWrite(); }
    net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }

  private:
    net::ConnPtr c_;
    std::shared_ptr<Tape> tape_;
};

runtime::Task<void> pump(net::ConnPtr from, net::ConnPtr to) {
    std::vector<uint8_t> b(32768);
    for (;;) {
        net::IoResult r = co_await from->Read(b);
        if (r.n && (co_await to->Write(std::span(b).first(r.n))).err) break;
        if (r.err) break;
    }
    net::HalfClose(to);
}

// A REALITY server for "dest.test" with the short id 0102.
VlessServer realityServer(const crypto::EcdhKey& key) {
    VlessServer s;
    s.RealityConfig.Dest = "127.0.0.1:1";  // only strangers go there
    s.RealityConfig.PrivateKey = rawURL(key.PrivateKey());
    s.RealityConfig.ShortID = {"0102"};
    s.RealityConfig.ServerNames = {"dest.test"};
    s.RealityConfig.MaxTimeDifference = 60'000'000;
    return s;
}

// Under REALITY the mode "auto" runs stream-one, and stream-up with `download-settings`: servers
// that take only that mode serve the page.
TEST(VlessServer, XHTTPAutoUnderREALITY) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    crypto::EcdhKey realityKey = *crypto::EcdhKey::Generate(crypto::Curve::X25519);
    for (const char* mode : {"stream-one", "stream-up"}) {
        SCOPED_TRACE(mode);
        VlessServer config = realityServer(realityKey);
        config.XHTTPConfig.Path = "/xh";
        config.XHTTPConfig.Mode = mode;
        Server server(config);
        ASSERT_TRUE(server.listener);
        adapter::outbound::VlessOption o = clientFor(Case{"xhttp", "xhttp"}, server.port);
        o.ServerName = "dest.test";
        o.Fingerprint.clear();
        o.ClientFingerprint = "chrome";
        o.RealityOpts = core::outbound::RealityOptions{rawURL(realityKey.PublicKey()), "0102", false};
        o.XHTTPOpts.Path = "/xh";
        if (std::string(mode) == "stream-up") o.XHTTPOpts.DownloadSettings.emplace();
        auto v = adapter::outbound::NewVless(o);
        ASSERT_TRUE(v) << v.Err().Message();
        RunSync([&]() -> runtime::Task<void> { co_await pageOnly(**v, origin.nginx->Port(), origin.page); });
        EXPECT_FALSE((*v)->Close());
        EXPECT_EQ(server.tunnel->Seen().size(), 1u);
    }
}

// Inner TLS 1.3 through our outbound and server with Vision: the inner handshake travels padded
// inside the outer TLS, the records after the switch cross the wire as the inner ends sent them,
// the relays on both sides splice them, and every byte arrives.
TEST(VlessServer, VisionLeavesTheOuterTLS) {
    crypto::EcdhKey realityKey = *crypto::EcdhKey::Generate(crypto::Curve::X25519);
    VlessServer reality = realityServer(realityKey);
    // The encryption layer's native mode puts nothing between its records and the socket.
    crypto::EcdhKey encryptionKey = *crypto::EcdhKey::Generate(crypto::Curve::X25519);
    VlessServer encrypted;
    encrypted.Decryption = "mlkem768x25519plus.native.600s." + rawURL(encryptionKey.PrivateKey());
    const struct Case {
        const char* name;
        VlessServer server;
        std::function<void(adapter::outbound::VlessOption&)> client;
    } cases[] = {
        {"certificate TLS", serverFor({"tcp", "tcp"}), [](adapter::outbound::VlessOption&) {}},
        {"REALITY with a browser's hello", reality,
         [&](adapter::outbound::VlessOption& o) {
             o.ServerName = "dest.test";
             o.Fingerprint.clear();
             o.ClientFingerprint = "chrome";
             o.RealityOpts.PublicKey = rawURL(realityKey.PublicKey());
             o.RealityOpts.ShortID = "0102";
         }},
        {"VLESS encryption", encrypted,
         [&](adapter::outbound::VlessOption& o) {
             o.TLS = false;
             o.Fingerprint.clear();
             o.Encryption = "mlkem768x25519plus.native.0rtt." + rawURL(encryptionKey.PublicKey());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto inner = std::make_shared<Tape>();
        auto innerTLS = std::make_shared<stdtls::Config>();
        innerTLS->Certificates.push_back(*stdtls::X509KeyPair(ServerPki().certPem, ServerPki().keyPem));
        innerTLS->MinVersion = stdtls::VersionTLS13;
        tests::LoopbackServer echo([&](net::ConnPtr c, tests::LoopbackServer&) -> runtime::Task<void> {
            stdtls::ConnPtr t = stdtls::Server(std::make_shared<tapedConn>(c, inner), innerTLS);
            std::vector<uint8_t> b(16384);
            for (;;) {
                net::IoResult r = co_await t->Read(b);
                if (r.n && (co_await t->Write(std::span(b).first(r.n))).err) break;
                if (r.err) break;
            }
            (void)t->Close();
        });
        Server server(c.server);
        // Between outbound and server, the wire as it is.
        auto wire = std::make_shared<Tape>();
        tests::LoopbackServer tap([&](net::ConnPtr c, tests::LoopbackServer& self) -> runtime::Task<void> {
            Result<net::ConnPtr> up =
                co_await net::DialTCP(runtime::Context::Background(), tests::Loopback(server.port));
            if (!up) co_return;
            self.Track(*up);
            auto taped = std::make_shared<tapedConn>(*up, wire);
            runtime::Spawn(pump(c, taped));
            co_await pump(taped, c);
        });

        adapter::outbound::VlessOption o = clientFor({"tcp", "tcp"}, tap.Port());
        o.UUID = "bob's password";
        o.Flow = "xtls-rprx-vision";
        c.client(o);
        auto v = adapter::outbound::NewVless(o);
        ASSERT_TRUE(v) << v.Err().Message();
        // A local entrance relaying to the outbound, as the tunnel would.
        tests::LoopbackServer entrance(
            [&](net::ConnPtr local, tests::LoopbackServer& self) -> runtime::Task<void> {
                Result<constant::ConnPtr> out =
                    co_await (*v)->DialContext(runtime::Context::Background(), meta(echo.Port()));
                EXPECT_TRUE(out) << out.Err().Message();
                if (!out) co_return;
                self.Track(*out);
                co_await net::Relay(local, *out);
            });
        const uint64_t splicedBefore = net::SplicedBytes();
        const std::string payload = tests::PatternBody(1 << 19);
        RunSync([&]() -> runtime::Task<void> {
            Result<net::ConnPtr> conn =
                co_await net::DialTCP(runtime::Context::Background(), tests::Loopback(entrance.Port()));
            EXPECT_TRUE(conn) << conn.Err().Message();
            if (!conn) co_return;
            auto cfg = std::make_shared<stdtls::Config>();
            cfg->InsecureSkipVerify = true;
            cfg->MinVersion = stdtls::VersionTLS13;
            stdtls::ConnPtr t = stdtls::Client(*conn, cfg);
            Error herr = co_await t->Handshake();
            EXPECT_FALSE(herr) << herr.Message();
            std::string back;
            std::vector<uint8_t> b(16384);
            for (size_t at = 0; at < payload.size() && !herr; at += 16384) {
                std::span<const uint8_t> chunk(reinterpret_cast<const uint8_t*>(payload.data()) + at, 16384);
                if ((co_await t->Write(chunk)).err) break;
                while (back.size() < at + chunk.size()) {
                    net::IoResult r = co_await t->Read(b);
                    back.append(reinterpret_cast<const char*>(b.data()), r.n);
                    if (r.err) break;
                }
            }
            EXPECT_EQ(back.size(), payload.size());
            EXPECT_TRUE(back == payload);
            (void)t->Close();
        });
        const std::string toServer = wire->Out(), fromServer = wire->In();
        const std::string innerIn = inner->In(), innerOut = inner->Out();
        ASSERT_GT(innerIn.size(), payload.size());
        ASSERT_GT(innerOut.size(), payload.size());
        // The inner hellos went inside the outer TLS; the bulk records went bare, both ways.
        EXPECT_EQ(toServer.find(innerIn.substr(0, 64)), std::string::npos);
        EXPECT_EQ(fromServer.find(innerOut.substr(0, 64)), std::string::npos);
        EXPECT_NE(toServer.find(innerIn.substr(innerIn.size() / 2, 4096)), std::string::npos);
        EXPECT_NE(fromServer.find(innerOut.substr(innerOut.size() / 2, 4096)), std::string::npos);
        // Both directions on both sides: four times the payload, but for what went framed.
        EXPECT_GT(net::SplicedBytes() - splicedBefore, uint64_t(3 * payload.size()));
    }
}

TEST(VlessServer, ServiceAnswers) {
    // The service's own error texts, read off one stream each.
    auto [handler, herr] =
        sing::NewListenerHandler({.Tunnel = std::make_shared<tests::support::DirectTunnel>(),
                                  .Type = constant::Type::Vless,
                                  .Additions = {},
                                  .UDPTimeout = std::chrono::nanoseconds(0),
                                  .MuxOption = {}});
    ASSERT_FALSE(herr);
    Service service(handler);
    service.UpdateUsers({"alice", "bob", "carol"}, {kUUID, "00000000-0000-0000-0000-0000000000b0", "carol"},
                        {"", "xtls-rprx-vision", "xtls-rprx-direct"});
    auto idOf = [](const std::string& text) {
        std::array<uint8_t, 16> b = utils::UUIDMap(text).bytes;
        return std::string(b.begin(), b.end());
    };
    auto request = [](const std::string& id, const std::string& flow, uint8_t command) {
        std::string r = std::string("\x00", 1) + id;
        if (flow.empty()) {
            r += '\0';
        } else {
            r += char(flow.size() + 2);
            r += '\x0a';
            r += char(flow.size());
            r += flow;
        }
        r += char(command);
        r += std::string("\x00\x50\x01\x7f\x00\x00\x01", 7);
        return r;
    };
    const std::string stranger = "ffffffff-0000-0000-0000-000000000001";
    struct Case {
        std::string wire, want;
    } cases[] = {
        {request(idOf(stranger), "xtls-rprx-vision", 1), "unknown UUID: " + stranger},
        {request(idOf(kUUID), "xtls-rprx-vision", 1),
         "flow mismatch: expected none, but got xtls-rprx-vision"},
        {request(idOf("carol"), "xtls-rprx-direct", 1), "unknown flow: xtls-rprx-direct"},
        {request(idOf("00000000-0000-0000-0000-0000000000b0"), "xtls-rprx-vision", 1),
         "initialize vision: failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty"},
        {request(idOf(kUUID), "", 4), "unknown command: 4"},
        {std::string("\x05", 1), "unknown version: 5"},
    };
    for (const Case& c : cases) {
        tests::ConnPair p = tests::ConnectPair();
        RunSync([&]() -> runtime::Task<void> {
            (void)co_await p.client->Write({reinterpret_cast<const uint8_t*>(c.wire.data()), c.wire.size()});
            Error err = co_await service.NewConnection({}, p.server);
            EXPECT_TRUE(err) << c.want;
            if (err) {
                EXPECT_EQ(err.Message(), c.want);
            }
        });
        (void)p.client->Close();
        (void)p.server->Close();
    }
}

TEST(VlessServer, SettingsRefused) {
    struct Refused {
        const char* name;
        std::function<void(VlessServer&)> change;
        std::string want;
    };
    const std::vector<Refused> cases = {
        {"no security layer", [](VlessServer&) {},
         "disallow using Vless without any "
         "certificates/shadow-tls/res-tls/jls/reality/decryption/allow-insecure "
         "config"},
        {"certificate and reality",
         [](VlessServer& s) {
             s.Certificate = ServerPki().certPem;
             s.PrivateKey = ServerPki().keyPem;
             s.RealityConfig.PrivateKey = "x";
         },
         "security modes are mutually exclusive: certificate, reality"},
        {"client auth without certificate", [](VlessServer& s) { s.ClientAuthCert = ServerPki().certPem; },
         "client-auth requires certificate"},
        {"xhttp mode in capitals",
         [](VlessServer& s) {
             s.AllowInsecure = true;
             s.XHTTPConfig.Mode = "AUTO";
         },
         "unsupported xhttp mode"},
        {"xhttp padding range",
         [](VlessServer& s) {
             s.AllowInsecure = true;
             s.XHTTPConfig.Path = "/x";
             s.XHTTPConfig.XPaddingBytes = "10-1";
         },
         "invalid x-padding-bytes: invalid range: 10-1"},
    };
    for (const Refused& c : cases) {
        VlessServer s;
        s.Listen = "127.0.0.1:0";
        s.Users = {{"alice", kUUID, ""}};
        c.change(s);
        auto l = New(std::move(s), sslistener::NewPlainListenConfig(),
                     std::make_shared<tests::support::DirectTunnel>());
        ASSERT_FALSE(l.Ok()) << c.name;
        EXPECT_EQ(l.Err().Message(), c.want) << c.name;
    }
    // Two addresses, two listeners, in order; the settings text carries no user id in the clear.
    VlessServer two;
    two.Listen = "127.0.0.1:0,127.0.0.1:0";
    two.AllowInsecure = true;
    two.Users = {{"alice", kUUID, ""}};
    auto l = New(two, sslistener::NewPlainListenConfig(), std::make_shared<tests::support::DirectTunnel>());
    ASSERT_TRUE(l) << l.Err().Message();
    EXPECT_EQ((*l)->AddrList().size(), 2u);
    EXPECT_EQ((*l)->Config().find(kUUID), std::string::npos);
    (void)(*l)->Close();
}

TEST(VlessOutbound, OptionsNormalisedOrRefused) {
    adapter::outbound::VlessOption base;
    base.Name = "v";
    base.Server = "127.0.0.1";
    base.Port = 443;
    base.UUID = kUUID;
    struct Case {
        const char* name;
        std::function<void(adapter::outbound::VlessOption&)> change;
        bool xudp, packetAddr;
        std::string err;
    } cases[] = {
        {"defaults to xudp", [](auto&) {}, true, false, ""},
        {"packet encoding wins over xudp",
         [](auto& o) {
             o.PacketEncoding = "packet";
             o.XUDP = true;
         },
         false, true, ""},
        {"xudp wins over packet-addr",
         [](auto& o) {
             o.PacketAddr = true;
             o.XUDP = true;
         },
         true, false, ""},
        {"short flow ignored", [](auto& o) { o.Flow = "xtls"; }, true, false, ""},
        {"encryption none", [](auto& o) { o.Encryption = "none"; }, true, false, ""},
        {"other long flow", [](auto& o) { o.Flow = "xtls-rprx-direct-udp443"; }, false, false,
         "unsupported xtls flow type: xtls-rprx-direct"},
        {"xhttp", [](auto& o) { o.Network = "xhttp"; }, true, false, ""},
        {"xhttp unknown mode",
         [](auto& o) {
             o.Network = "xhttp";
             o.XHTTPOpts.Mode = "stream-two";
         },
         false, false, "xhttp mode stream-two is not implemented yet"},
        {"xhttp stream-one with a download",
         [](auto& o) {
             o.Network = "xhttp";
             o.XHTTPOpts.Mode = "stream-one";
             o.XHTTPOpts.DownloadSettings.emplace();
         },
         false, false, "xhttp mode \"stream-one\" cannot be used with download-settings"},
        {"xhttp download layers",
         [](auto& o) {
             o.Network = "xhttp";
             o.TLS = true;
             o.XHTTPOpts.DownloadSettings.emplace();
             o.XHTTPOpts.DownloadSettings->RealityOpts = core::outbound::RealityOptions{
                 base64::Encode(base64::Encoding::kRawURL, std::string(32, 'k')), "", false};
             o.XHTTPOpts.DownloadSettings->ShadowTLSOpts = core::outbound::ShadowTLSOptions{"pw", 3};
         },
         false, false, "xhttp download-settings security modes are mutually exclusive: ShadowTLS, REALITY"},
        {"xhttp download layer without TLS",
         [](auto& o) {
             o.Network = "xhttp";
             o.XHTTPOpts.DownloadSettings.emplace();
             o.XHTTPOpts.DownloadSettings->JLSOpts = core::outbound::JLSOptions{"u", "p"};
         },
         false, false, "xhttp download-settings: JLS requires TLS"},
        {"xhttp reuse range",
         [](auto& o) {
             o.Network = "xhttp";
             o.XHTTPOpts.ReuseSettings = adapter::outbound::XHTTPReuseSettings{"x"};
         },
         false, false, "invalid max-concurrency: strconv.ParseInt: parsing \"x\": invalid syntax"},
    };
    for (const Case& c : cases) {
        adapter::outbound::VlessOption o = base;
        c.change(o);
        auto v = adapter::outbound::NewVless(std::move(o));
        if (!c.err.empty()) {
            ASSERT_FALSE(v.Ok()) << c.name;
            EXPECT_EQ(v.Err().Message(), c.err) << c.name;
            continue;
        }
        ASSERT_TRUE(v) << c.name << ": " << v.Err().Message();
        EXPECT_EQ((*v)->Option().XUDP, c.xudp) << c.name;
        EXPECT_EQ((*v)->Option().PacketAddr, c.packetAddr) << c.name;
        EXPECT_EQ((*v)->ProxyInfo().XUDP, c.xudp) << c.name;
    }
    // A TCP destination by name goes as a domain even with an IP known; a UDP one by IP.
    constant::Metadata m;
    m.Host = "example.com";
    m.DstIP = *netip::ParseAddr("10.0.0.1");
    m.DstPort = 443;
    vless::DstAddr d = adapter::outbound::ParseVlessAddr(m, false);
    EXPECT_EQ(d.AddrType, vless::kAddrDomain);
    EXPECT_EQ(std::string(d.Addr.begin() + 1, d.Addr.end()), "example.com");
    constant::Metadata none;
    d = adapter::outbound::ParseVlessAddr(none, false);
    EXPECT_EQ(d.AddrType, vless::kAddrDomain);
    EXPECT_EQ(d.Addr, std::vector<uint8_t>{0});
    constant::Metadata v6;
    v6.DstIP = *netip::ParseAddr("::ffff:10.0.0.1");
    v6.NetWork = constant::NetWork::UDP;
    d = adapter::outbound::ParseVlessAddr(v6, true);
    EXPECT_EQ(d.AddrType, vless::kAddrIPv6);
    EXPECT_TRUE(d.Mux);
}

}  // namespace
}  // namespace core::vlesslistener
