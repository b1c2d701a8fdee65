// Our VMess server against v2ray's VMess client and against our own outbound: each security over
// TCP, TLS, WebSocket, mKCP and (our outbound only) Mekya, a page through nginx byte for byte and a DNS query
// to dnsmasq (plain VMess UDP, the per-datagram address form and XUDP); a stranger's user id and broken bytes
// end only their own connection, without an answer; and the settings it refuses.

#include "core/engine/listener/vmess/vmess.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/engine/adapter/outbound/singmux.h"
#include "core/engine/adapter/outbound/vmess.h"
#include "core/engine/common/base64/base64.h"
#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/listener/shadowsocks/shadowsocks.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/dns/dns_peers.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/mux_sessions.h"
#include "tests/support/shadowsocks_peers.h"
#include "tests/support/v2ray/v2ray_peers.h"
#include "tests/support/vmess_peers.h"

namespace core::vmesslistener {
namespace {

using runtime::RunSync;

const tests::support::TestPki& ServerPki() {
    static tests::support::TestPki pki =
        *tests::support::MakeTestPki("ec", {"DNS:vmess.test", "IP:127.0.0.1"});
    return pki;
}

struct Server {
    std::shared_ptr<tests::support::DirectTunnel> tunnel = std::make_shared<tests::support::DirectTunnel>();
    std::shared_ptr<Listener> listener;
    uint16_t port = 0;
    explicit Server(VmessServer config) {
        config.Listen = "127.0.0.1:0";
        config.Users = {{"alice", tests::support::kVmessTestUUID, 0},
                        {"bob", "00000000-0000-0000-0000-0000000000b0", 2}};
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
    const char* security;
    const char* network;
    bool tls = false;
    int alterId = 0;
    const char* header = "";  // mKCP's disguise and seed
    const char* seed = "";
};

VmessServer serverFor(const Case& c) {
    VmessServer s;
    if (std::string(c.network) == "ws") s.WsPath = "/vm";
    if (std::string(c.network) == "kcp") {
        s.MKCPConfig.Enable = true;
        s.MKCPConfig.Header = c.header;
        s.MKCPConfig.Seed = c.seed;
    }
    if (std::string(c.network) == "mekya") {
        s.MekyaConfig.Enable = true;
        s.MekyaConfig.MaxWriteDurationMs = 1000;
        s.MekyaConfig.PacketWritingBuffer = 256;
        s.MekyaConfig.KCP.TTI = 10;
    }
    if (c.tls) {
        s.Certificate = ServerPki().certPem;
        s.PrivateKey = ServerPki().keyPem;
    }
    return s;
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

void checkDnsAnswer(const std::string& answer, uint16_t id) {
    ASSERT_GE(answer.size(), 12u);
    EXPECT_EQ(uint8_t(answer[0]), id >> 8);
    EXPECT_EQ(uint8_t(answer[1]), id & 0xFF);
    EXPECT_NE(answer.find(std::string("\x0a\x00\x00\x01", 4)), std::string::npos);
}

// The flows the server's tunnel saw, one a line, for a failing test's message.
std::string flows(const std::vector<constant::MetadataFields>& seen) {
    std::string out;
    for (const constant::MetadataFields& m : seen)
        out += fmt::format("{} {}:{}\n", m.NetWork == constant::NetWork::UDP ? "udp" : "tcp",
                           m.DstIP.String(), m.DstPort);
    return out;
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
    const std::string uuid =
        c.alterId > 0 ? "00000000-0000-0000-0000-0000000000b0" : tests::support::kVmessTestUUID;
    const uint16_t udpPort = tests::FreePort();
    std::string stream = tests::support::V2rayStreamSettings(c.network, c.tls, "", "", "vmess.test");
    if (std::string(c.network) == "kcp" && (*c.header || *c.seed))
        stream.insert(stream.size() - 1, ", " + tests::support::V2rayKcpSettings(c.header, c.seed));
    auto peer = tests::support::V2rayPeer::Start(fmt::format(
        R"({{"log": {{"loglevel": "warning"}},
  "inbounds": [
    {{"listen": "127.0.0.1", "port": {{port}}, "protocol": "dokodemo-door",
      "settings": {{"address": "127.0.0.1", "port": {}, "network": "tcp"}}}},
    {{"listen": "127.0.0.1", "port": {}, "protocol": "dokodemo-door",
      "settings": {{"address": "127.0.0.1", "port": {}, "network": "udp"}}}}],
  "outbounds": [{{"protocol": "vmess",
    "settings": {{"vnext": [{{"address": "127.0.0.1", "port": {},
      "users": [{{"id": "{}", "alterId": {}, "security": "{}"}}]}}]}},
    "streamSettings": {}}}]}})",
        origin.nginx->Port(), udpPort, dns->Port(), server.port, uuid, c.alterId, c.security, stream));
    ASSERT_TRUE(peer) << peer.Err().Message();
    RunSync([&]() -> runtime::Task<void> {
        Result<net::ConnPtr> conn =
            co_await net::DialTCP(runtime::Context::Background(), tests::Loopback((*peer)->Port()));
        EXPECT_TRUE(conn) << conn.Err().Message();
        if (!conn) co_return;
        std::string ended;
        std::string body = co_await tests::support::HttpGetBody(**conn, "/page.bin", &ended);
        EXPECT_EQ(body.size(), origin.page.size()) << ended << "\n" << (*peer)->Log();
        EXPECT_TRUE(body == origin.page);
        (void)(*conn)->Close();

        Result<net::PacketConnPtr> pc = net::ListenUDP(tests::Loopback(0));
        EXPECT_TRUE(pc);
        if (!pc) co_return;
        tests::support::Exchanged e = co_await tests::support::Exchange(
            **pc, net::UDPAddr(tests::Loopback(udpPort)), tests::support::DnsQuery(0x0707, "a.example"));
        EXPECT_EQ(e.err, "") << (*peer)->Log();
        checkDnsAnswer(e.data, 0x0707);
        (void)(*pc)->Close();
    });
    std::vector<constant::MetadataFields> seen = server.tunnel->Seen();
    ASSERT_GE(seen.size(), 2u) << flows(seen);
    EXPECT_EQ(seen.front().Type, constant::Type::Vmess);
    EXPECT_EQ(seen.front().InName, "DEFAULT-VMESS");
    EXPECT_EQ(seen.front().InUser, c.alterId > 0 ? "bob" : "alice");
    EXPECT_EQ(seen.back().NetWork, constant::NetWork::UDP);
}

INSTANTIATE_TEST_SUITE_P(
    Securities, FromV2ray,
    testing::Values(Case{"aes_tcp", "aes-128-gcm", "tcp"}, Case{"chacha_tcp", "chacha20-poly1305", "tcp"},
                    Case{"none_tcp", "none", "tcp"}, Case{"zero_tcp", "zero", "tcp"},
                    Case{"aes_tls", "aes-128-gcm", "tcp", true},
                    Case{"chacha_tls", "chacha20-poly1305", "tcp", true},
                    Case{"none_tls", "none", "tcp", true}, Case{"zero_tls", "zero", "tcp", true},
                    Case{"aes_mkcp", "aes-128-gcm", "kcp"}, Case{"aes_mkcp_tls", "aes-128-gcm", "kcp", true},
                    Case{"mkcp_seed", "aes-128-gcm", "kcp", false, 0, "none", "kcp seed"},
                    Case{"mkcp_srtp", "aes-128-gcm", "kcp", false, 0, "srtp"},
                    Case{"mkcp_srtp_seed", "aes-128-gcm", "kcp", false, 0, "srtp", "kcp seed"},
                    Case{"mkcp_utp", "aes-128-gcm", "kcp", false, 0, "utp"},
                    Case{"mkcp_utp_seed", "aes-128-gcm", "kcp", false, 0, "utp", "kcp seed"},
                    Case{"mkcp_wechat", "aes-128-gcm", "kcp", false, 0, "wechat-video"},
                    Case{"mkcp_wechat_seed", "aes-128-gcm", "kcp", false, 0, "wechat-video", "kcp seed"},
                    Case{"mkcp_dtls", "aes-128-gcm", "kcp", false, 0, "dtls"},
                    Case{"mkcp_dtls_seed", "aes-128-gcm", "kcp", false, 0, "dtls", "kcp seed"},
                    Case{"mkcp_dtls_seed_tls", "aes-128-gcm", "kcp", true, 0, "dtls", "kcp seed"},
                    Case{"mkcp_wireguard", "aes-128-gcm", "kcp", false, 0, "wireguard"},
                    Case{"mkcp_wireguard_seed", "aes-128-gcm", "kcp", false, 0, "wireguard", "kcp seed"},
                    Case{"aes_ws", "aes-128-gcm", "ws"}, Case{"chacha_ws", "chacha20-poly1305", "ws"},
                    Case{"none_ws", "none", "ws"}, Case{"zero_ws", "zero", "ws"},
                    Case{"aes_ws_tls", "aes-128-gcm", "ws", true},
                    Case{"legacy_alter_id", "aes-128-gcm", "tcp", false, 2}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// v2ray's client with multiplexing on: many connections open at once travel as Mux.Cool sessions of
// a few VMess streams, each reaching its own destination byte for byte; DNS queries from two
// sockets travel as UDP sessions beside them, each answered.
TEST(VmessServer, MuxCoolSessionsFromV2ray) {
    if (!tests::support::HaveV2ray()) GTEST_SKIP() << "v2ray is not installed";
    if (std::string why = tests::dns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    auto dns = tests::dns::Dnsmasq::Start({"--address=/a.example/10.0.0.1"});
    ASSERT_TRUE(dns);
    Server server(VmessServer{});
    ASSERT_TRUE(server.listener);
    auto peer = tests::support::V2rayPeer::Start(tests::support::V2rayMuxClientConfig(
        origin.nginx->Port(), "vmess", server.port,
        fmt::format(R"({{"id": "{}", "alterId": 0, "security": "aes-128-gcm"}})",
                    tests::support::kVmessTestUUID),
        tests::support::V2rayStreamSettings("tcp", false), dns->Port()));
    ASSERT_TRUE(peer) << peer.Err().Message();
    constexpr int kStreams = 24;
    EXPECT_EQ(RunSync([&] {
                  return tests::support::ExactPagesAtOnce((*peer)->Port(), kStreams, "/page.bin",
                                                          origin.page);
              }),
              kStreams);
    RunSync([&]() -> runtime::Task<void> {
        for (uint16_t id : {0x0101, 0x0202}) {
            net::PacketConnPtr pc = *net::ListenUDP(tests::Loopback(0));
            tests::support::Exchanged e =
                co_await tests::support::Exchange(*pc, net::UDPAddr(tests::Loopback((*peer)->Port())),
                                                  tests::support::DnsQuery(id, "a.example"));
            EXPECT_EQ(e.err, "");
            checkDnsAnswer(e.data, id);
            (void)pc->Close();
        }
    });
    (*peer).reset();  // its sessions end with it
    EXPECT_TRUE(tests::support::MuxSessionsGone());
    std::vector<constant::MetadataFields> seen = server.tunnel->Seen();
    int datagrams = 0;
    for (const auto& m : seen) {
        const bool udp = m.NetWork == constant::NetWork::UDP;
        datagrams += udp;
        EXPECT_EQ(m.DstPort, udp ? dns->Port() : origin.nginx->Port());
        EXPECT_EQ(m.InUser, "alice");
        EXPECT_EQ(m.Type, constant::Type::Vmess);
    }
    EXPECT_GE(datagrams, 2);  // a query is sent again when its answer is late
    EXPECT_EQ(seen.size(), size_t(kStreams + datagrams));
}

adapter::outbound::VmessOption clientFor(const Case& c, uint16_t port) {
    adapter::outbound::VmessOption o;
    o.Name = "v";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.UUID = c.alterId > 0 ? "00000000-0000-0000-0000-0000000000b0" : tests::support::kVmessTestUUID;
    o.AlterID = c.alterId;
    o.Cipher = c.security;
    o.UDP = true;
    o.Network = c.network;
    if (o.Network == "ws") o.WSOpts.Path = "/vm";
    if (o.Network == "mekya") {
        o.MekyaOpts.PollingIntervalInitial = 50;
        o.MekyaOpts.MaxWriteDelay = 2;
        o.MekyaOpts.KCP.TTI = 10;
    }
    if (c.tls) {
        o.TLS = true;
        o.ServerName = "vmess.test";
        o.Fingerprint = ca::CalculateFingerprint(stdtls::ParseCertificatesPEM(ServerPki().certPem).at(0));
    }
    return o;
}

// The origin's page through the outbound, byte for byte.
runtime::Task<void> fetchPage(adapter::outbound::Vmess& v, tests::support::PageOrigin& origin) {
    Result<constant::ConnPtr> conn =
        co_await v.DialContext(runtime::Context::Background(), meta(origin.nginx->Port()));
    EXPECT_TRUE(conn) << conn.Err().Message();
    if (!conn) co_return;
    std::string body = co_await tests::support::HttpGetBody(**conn, "/page.bin");
    EXPECT_TRUE(body == origin.page) << body.size();
    (void)(*conn)->Close();
}

TEST(VmessServer, OurOutboundWithEachUdpEncoding) {
    if (std::string why = tests::dns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    auto dns = tests::dns::Dnsmasq::Start({"--address=/a.example/10.0.0.1"});
    ASSERT_TRUE(dns);
    for (const Case& c :
         {Case{"aes_ws_tls", "aes-128-gcm", "ws", true}, Case{"chacha_tcp", "chacha20-poly1305", "tcp"},
          Case{"zero_tls", "zero", "tcp", true}, Case{"legacy", "none", "tcp", false, 2},
          Case{"aes_mkcp", "aes-128-gcm", "kcp"}, Case{"aes_mkcp_tls", "aes-128-gcm", "kcp", true}}) {
        SCOPED_TRACE(c.name);
        const bool kcp = std::string(c.network) == "kcp";
        VmessServer config = serverFor(c);
        if (kcp) {
            config.MKCPConfig.Seed = "our seed";
            config.MKCPConfig.Header = "dtls";
        }
        Server server(config);
        ASSERT_TRUE(server.listener);
        for (const char* encoding : {"", "packet", "xudp"}) {
            SCOPED_TRACE(encoding);
            adapter::outbound::VmessOption o = clientFor(c, server.port);
            if (kcp) {
                o.MKCPOpts.Seed = "our seed";
                o.MKCPOpts.Header = "dtls";
            }
            o.PacketEncoding = encoding;
            o.AuthenticatedLength = true;
            o.GlobalPadding = true;
            auto v = adapter::outbound::NewVmess(std::move(o));
            ASSERT_TRUE(v) << v.Err().Message();
            RunSync([&]() -> runtime::Task<void> {
                co_await fetchPage(**v, origin);

                Result<constant::PacketConnPtr> pc = co_await (*v)->ListenPacketContext(
                    runtime::Context::Background(), meta(dns->Port(), constant::NetWork::UDP));
                EXPECT_TRUE(pc) << pc.Err().Message();
                if (!pc) co_return;
                for (uint16_t id : {0x0101, 0x0202}) {
                    tests::support::Exchanged e =
                        co_await tests::support::Exchange(**pc, net::UDPAddr(tests::Loopback(dns->Port())),
                                                          tests::support::DnsQuery(id, "a.example"));
                    EXPECT_EQ(e.err, "");
                    checkDnsAnswer(e.data, id);
                    EXPECT_EQ(e.from, dns->Addr());
                }
                (void)(*pc)->Close();
            });
        }
    }
}

// Our outbound to our server over Mekya: cleartext HTTP/2 and HTTP/2 over TLS, with the URL left to
// its default (the server's address, no path).
TEST(VmessServer, OurOutboundOverMekya) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    for (const Case& c :
         {Case{"aes_mekya", "aes-128-gcm", "mekya"}, Case{"aes_mekya_tls", "aes-128-gcm", "mekya", true}}) {
        SCOPED_TRACE(c.name);
        Server server(serverFor(c));
        ASSERT_TRUE(server.listener);
        auto v = adapter::outbound::NewVmess(clientFor(c, server.port));
        ASSERT_TRUE(v) << v.Err().Message();
        RunSync([&]() -> runtime::Task<void> {
            for (int i = 0; i < 2; ++i) co_await fetchPage(**v, origin);
        });
        EXPECT_FALSE((*v)->Close());
    }
}

// REALITY inside an mKCP session between our outbound and our server.
TEST(VmessServer, RealityOverMkcp) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    auto rawURL = [](const crypto::Bytes& b) {
        return base64::Encode(base64::Encoding::kRawURL, std::string(b.begin(), b.end()));
    };
    crypto::EcdhKey key = *crypto::EcdhKey::Generate(crypto::Curve::X25519);
    VmessServer config;
    config.MKCPConfig.Enable = true;
    config.MKCPConfig.Header = "wechat-video";
    config.RealityConfig.Dest = "127.0.0.1:1";  // only strangers go there
    config.RealityConfig.PrivateKey = rawURL(key.PrivateKey());
    config.RealityConfig.ShortID = {"0102"};
    config.RealityConfig.ServerNames = {"dest.test"};
    config.RealityConfig.MaxTimeDifference = 60'000'000;
    Server server(config);
    ASSERT_TRUE(server.listener);
    adapter::outbound::VmessOption o = clientFor(Case{"reality_mkcp", "aes-128-gcm", "mkcp"}, server.port);
    o.MKCPOpts.Header = "wechat-video";
    o.TLS = true;
    o.ServerName = "dest.test";
    o.ClientFingerprint = "chrome";
    o.RealityOpts.PublicKey = rawURL(key.PublicKey());
    o.RealityOpts.ShortID = "0102";
    auto v = adapter::outbound::NewVmess(std::move(o));
    ASSERT_TRUE(v) << v.Err().Message();
    RunSync([&]() -> runtime::Task<void> {
        for (int i = 0; i < 2; ++i) co_await fetchPage(**v, origin);
    });
}

// Our outbound multiplexing over VMess, in each framing, with and without Brutal: the server
// answers the rate exchange and serves each session's streams to their own destinations.
TEST(VmessServer, MuxOptionWithBrutalServesOurOutboundsSessions) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    VmessServer config;
    config.MuxOption.Brutal = {true, "100", "50"};
    Server server(config);
    ASSERT_TRUE(server.listener);
    int served = 0;
    for (const char* protocol : {"smux", "yamux", "h2mux"}) {
        for (bool brutal : {false, true}) {
            SCOPED_TRACE(std::string(protocol) + (brutal ? " brutal" : ""));
            auto v = adapter::outbound::NewVmess(clientFor(Case{"aes", "aes-128-gcm", "tcp"}, server.port));
            ASSERT_TRUE(v) << v.Err().Message();
            adapter::outbound::SingMuxOption mo;
            mo.Enabled = true;
            mo.Protocol = protocol;
            mo.BrutalOpts = {brutal, "200", "100"};
            auto client = adapter::outbound::NewSingMux(mo, *v);
            ASSERT_TRUE(client) << client.Err().Message();
            const int exact = RunSync(tests::support::ExactPagesInTurn(
                [&] {
                    return (*client)->DialContext(runtime::Context::Background(), meta(origin.nginx->Port()));
                },
                3, "/page.bin", origin.page));
            EXPECT_EQ(exact, 3);
            served += exact;
            (void)(*client)->Close();
        }
    }
    EXPECT_TRUE(tests::support::MuxSessionsGone());
    std::vector<constant::MetadataFields> seen = server.tunnel->Seen();
    ASSERT_EQ(seen.size(), size_t(served));
    for (const auto& m : seen) {
        EXPECT_EQ(m.DstPort, origin.nginx->Port());
        EXPECT_NE(m.Host, "sp.mux.arpa");
    }
}

TEST(VmessServer, StrangersAndBrokenBytesEndOnlyTheirConnection) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    Server server(VmessServer{});
    ASSERT_TRUE(server.listener);
    Case good{"good", "aes-128-gcm", "tcp"};
    adapter::outbound::VmessOption strangerOption = clientFor(good, server.port);
    strangerOption.UUID = "11111111-2222-3333-4444-555555555555";
    auto stranger = adapter::outbound::NewVmess(std::move(strangerOption));
    auto friendly = adapter::outbound::NewVmess(clientFor(good, server.port));
    ASSERT_TRUE(stranger && friendly);
    RunSync([&]() -> runtime::Task<void> {
        // Held open while the others come and go.
        Result<constant::ConnPtr> held =
            co_await (*friendly)->DialContext(runtime::Context::Background(), meta(origin.nginx->Port()));
        EXPECT_TRUE(held);
        if (!held) co_return;

        // A stranger: the request goes out, nothing comes back, the stream ends.
        Result<constant::ConnPtr> s =
            co_await (*stranger)->DialContext(runtime::Context::Background(), meta(origin.nginx->Port()));
        EXPECT_TRUE(s);
        if (s) {
            std::string answer = co_await tests::support::HttpGetBody(**s, "/page.bin");
            EXPECT_EQ(answer, "");
            (void)(*s)->Close();
        }
        // Bytes that are no request, short and long.
        for (size_t n : {5, 16, 60, 4000}) {
            Result<net::ConnPtr> raw =
                co_await net::DialTCP(runtime::Context::Background(), tests::Loopback(server.port));
            EXPECT_TRUE(raw);
            if (!raw) co_return;
            std::string junk(n, '\x17');
            (void)co_await (*raw)->Write({reinterpret_cast<const uint8_t*>(junk.data()), junk.size()});
            (void)(*raw)->CloseWrite();
            uint8_t b[16];
            net::IoResult r = co_await (*raw)->Read(b);
            EXPECT_EQ(r.n, 0u) << n;
            EXPECT_TRUE(r.err) << n;
            (void)(*raw)->Close();
        }
        std::string body = co_await tests::support::HttpGetBody(**held, "/page.bin");
        EXPECT_TRUE(body == origin.page);
        (void)(*held)->Close();
    });
    for (const constant::MetadataFields& m : server.tunnel->Seen()) EXPECT_EQ(m.InUser, "alice");
    EXPECT_EQ(server.tunnel->streams.load(), 1);
}

TEST(VmessServer, SettingsRefused) {
    struct Refused {
        const char* name;
        std::function<void(VmessServer&)> change;
        std::string want;
    };
    const std::vector<Refused> cases = {
        {"certificate and reality",
         [](VmessServer& s) {
             s.Certificate = ServerPki().certPem;
             s.PrivateKey = ServerPki().keyPem;
             s.RealityConfig.PrivateKey = "x";
         },
         "security modes are mutually exclusive: certificate, reality"},
        {"shadow-tls and jls",
         [](VmessServer& s) {
             s.ShadowTLS.Enable = true;
             s.JLSConfig.Enable = true;
         },
         "security modes are mutually exclusive: shadow-tls, jls"},
        {"reality and tlsmirror",
         [](VmessServer& s) {
             s.RealityConfig.PrivateKey = "x";
             s.TLSMirrorConfig.PrimaryKey = "k";
         },
         "security modes are mutually exclusive: reality, tlsmirror"},
        {"client auth without certificate", [](VmessServer& s) { s.ClientAuthType = "request"; },
         "client-auth requires certificate"},
        {"mkcp with jls",
         [](VmessServer& s) {
             s.MKCPConfig.Enable = true;
             s.JLSConfig.Enable = true;
         },
         "JLS only supports TCP transports"},
        {"mekya with mkcp",
         [](VmessServer& s) {
             s.MekyaConfig.Enable = true;
             s.MKCPConfig.Enable = true;
         },
         "mkcp-config is unavailable in mekya"},
        {"mekya with ws",
         [](VmessServer& s) {
             s.MekyaConfig.Enable = true;
             s.WsPath = "/x";
         },
         "ws and grpc are unavailable in mekya"},
        {"grpc", [](VmessServer& s) { s.GrpcServiceName = "GunService"; },
         "grpc-service-name: not available yet"},
        {"bad uuid",
         [](VmessServer& s) {
             s.Users = {{"eve", "not-a-uuid", 0}};
         },
         "invalid uuid of user \"eve\""},
    };
    for (const Refused& c : cases) {
        VmessServer s;
        s.Listen = "127.0.0.1:0";
        s.Users = {{"alice", tests::support::kVmessTestUUID, 0}};
        c.change(s);
        auto l = New(std::move(s), sslistener::NewPlainListenConfig(),
                     std::make_shared<tests::support::DirectTunnel>());
        ASSERT_FALSE(l.Ok()) << c.name;
        EXPECT_EQ(l.Err().Message(), c.want) << c.name;
    }
    // Two addresses, two listeners, in order; the settings text carries no user id in the clear.
    VmessServer two;
    two.Listen = "127.0.0.1:0,127.0.0.1:0";
    two.Users = {{"alice", tests::support::kVmessTestUUID, 0}};
    auto l = New(two, sslistener::NewPlainListenConfig(), std::make_shared<tests::support::DirectTunnel>());
    ASSERT_TRUE(l) << l.Err().Message();
    EXPECT_EQ((*l)->AddrList().size(), 2u);
    EXPECT_EQ((*l)->Config().find(tests::support::kVmessTestUUID), std::string::npos);
    VmessServer changed = two;
    changed.Users[0].UUID = "00000000-0000-0000-0000-000000000001";
    EXPECT_NE(changed.String(), two.String());
    (void)(*l)->Close();
}

}  // namespace
}  // namespace core::vmesslistener
