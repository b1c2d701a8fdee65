// The VMess outbound against v2ray's VMess inbound: each security over TCP, TLS and WebSocket (and
// both), a page fetched byte for byte through nginx and a DNS query answered by dnsmasq; the
// legacy header with an alter id and the legacy aes-128-cfb security (on either header); then the
// settings it refuses or normalises.

#include "core/engine/adapter/outbound/vmess.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "core/engine/adapter/outbound/testing.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/ca/ca.h"
#include "tests/support/dns/dns_peers.h"
#include "tests/support/shadowsocks_peers.h"
#include "tests/support/v2ray/v2ray_peers.h"
#include "tests/support/vmess_peers.h"

namespace core::adapter::outbound {
namespace {

using runtime::RunSync;
using testing_support::Meta;

const tests::support::TestPki& VmessPki() {
    static tests::support::TestPki pki =
        *tests::support::MakeTestPki("ec", {"DNS:vmess.test", "IP:127.0.0.1"});
    return pki;
}

struct VmessCase {
    const char* name;
    const char* cipher;
    const char* network;
    bool tls = false;
    int alterId = 0;
    bool padding = false;
};

VmessOption VmessClientOption(const VmessCase& c, uint16_t port) {
    VmessOption o;
    o.Name = "vmess";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.UUID = tests::support::kVmessTestUUID;
    o.AlterID = c.alterId;
    o.Cipher = c.cipher;
    o.UDP = true;
    o.GlobalPadding = c.padding;
    o.Network = c.network;
    if (o.Network == "ws") o.WSOpts.Path = "/vm";
    if (c.tls) {
        o.TLS = true;
        o.ServerName = "vmess.test";
        o.Fingerprint = ca::CalculateFingerprint(stdtls::ParseCertificatesPEM(VmessPki().certPem).at(0));
    }
    return o;
}

class VmessAgainstV2ray : public testing::TestWithParam<VmessCase> {};

TEST_P(VmessAgainstV2ray, PageAndDnsQuery) {
    if (!tests::support::HaveV2ray()) GTEST_SKIP() << "v2ray is not installed";
    if (std::string why = tests::dns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    auto dns = tests::dns::Dnsmasq::Start({"--address=/a.example/10.0.0.1"});
    ASSERT_TRUE(dns);
    const VmessCase& c = GetParam();
    auto peer = tests::support::V2rayPeer::Start(fmt::format(
        R"({{"log": {{"loglevel": "warning"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {{port}}, "protocol": "vmess",
    "settings": {{"clients": [{{"id": "{}", "alterId": {}}}]}},
    "streamSettings": {}}}],
  "outbounds": [{{"protocol": "freedom"}}]}})",
        tests::support::kVmessTestUUID, c.alterId,
        tests::support::V2rayStreamSettings(c.network, c.tls, VmessPki().certPath.string(),
                                            VmessPki().keyPath.string())));
    ASSERT_TRUE(peer) << peer.Err().Message();
    auto v = NewVmess(VmessClientOption(c, (*peer)->Port()));
    ASSERT_TRUE(v) << v.Err().Message();
    RunSync([&]() -> runtime::Task<void> {
        // By name (resolved by the server) and by address.
        for (std::string host : {"localhost", ""}) {
            Result<constant::ConnPtr> conn = net::ErrClosed;
            // v2ray ends a connection whose handshake has not come within its own few seconds, which
            // a loaded machine can take to send it: a dial that failed goes again (a wrong setting
            // fails each time).
            for (int attempt = 0; attempt < 3 && !conn; ++attempt)
                conn = co_await (*v)->DialContext(runtime::Context::Background(),
                                                  Meta(host, host.empty() ? "127.0.0.1" : "", origin.nginx->Port()));
            EXPECT_TRUE(conn) << conn.Err().Message();
            if (!conn) co_return;
            std::string body = co_await tests::support::HttpGetBody(**conn, "/page.bin");
            EXPECT_EQ(body.size(), origin.page.size()) << host;
            EXPECT_TRUE(body == origin.page) << host;
            (void)(*conn)->Close();
        }
        constant::MetadataPtr udp = Meta("", "127.0.0.1", dns->Port());
        udp->NetWork = constant::NetWork::UDP;
        Result<constant::PacketConnPtr> pc =
            co_await (*v)->ListenPacketContext(runtime::Context::Background(), udp);
        EXPECT_TRUE(pc) << pc.Err().Message();
        if (!pc) co_return;
        tests::support::Exchanged e = co_await tests::support::Exchange(
            **pc, net::UDPAddr(tests::Loopback(dns->Port())), tests::support::DnsQuery(0x4242, "a.example"));
        EXPECT_EQ(e.err, "");
        EXPECT_EQ(e.data.substr(0, 2), "\x42\x42");
        EXPECT_NE(e.data.find(std::string("\x0a\x00\x00\x01", 4)), std::string::npos);
        EXPECT_EQ(e.from, dns->Addr());
        (void)(*pc)->Close();
    });
}

INSTANTIATE_TEST_SUITE_P(
    Securities, VmessAgainstV2ray,
    testing::Values(
        VmessCase{"aes_tcp", "aes-128-gcm", "tcp"}, VmessCase{"chacha_tcp", "chacha20-poly1305", "tcp"},
        VmessCase{"none_tcp", "none", "tcp"}, VmessCase{"zero_tcp", "zero", "tcp"},
        VmessCase{"aes_tls", "aes-128-gcm", "tcp", true, 0, true},
        VmessCase{"chacha_tls", "chacha20-poly1305", "tcp", true}, VmessCase{"none_tls", "none", "tcp", true},
        VmessCase{"zero_tls", "zero", "tcp", true}, VmessCase{"aes_ws", "aes-128-gcm", "ws"},
        VmessCase{"chacha_ws", "chacha20-poly1305", "ws", false, 0, true}, VmessCase{"none_ws", "none", "ws"},
        VmessCase{"zero_ws", "zero", "ws"}, VmessCase{"auto_ws_tls", "AUTO", "ws", true},
        VmessCase{"legacy_alter_id", "aes-128-gcm", "tcp", false, 4},
        VmessCase{"cfb_alter_id", "aes-128-cfb", "tcp", false, 4}, VmessCase{"cfb_ws", "aes-128-cfb", "ws"}),
    [](const testing::TestParamInfo<VmessCase>& i) { return std::string(i.param.name); });

// HTTP/2 over TLS and the HTTP/1.1 camouflage, against v2ray's own forms of them.
TEST(Vmess, HttpTransportsAgainstV2ray) {
    if (!tests::support::HaveV2ray()) GTEST_SKIP() << "v2ray is not installed";
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    const std::string tls = fmt::format(
        R"("security": "tls", "tlsSettings": {{"certificates": [{{"certificateFile": "{}", "keyFile": "{}"}}]}})",
        VmessPki().certPath.string(), VmessPki().keyPath.string());
    struct Case {
        const char* network;
        std::string settings;
    } cases[] = {
        {"h2",
         R"({"network": "http", "httpSettings": {"path": "/vm", "host": ["vmess.test"]}, )" + tls + "}"},
        {"http", R"({"network": "tcp", "tcpSettings": {"header": {"type": "http"}}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.network);
        auto peer = tests::support::V2rayPeer::Start(fmt::format(
            R"({{"log": {{"loglevel": "warning"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {{port}}, "protocol": "vmess",
    "settings": {{"clients": [{{"id": "{}", "alterId": 0}}]}}, "streamSettings": {}}}],
  "outbounds": [{{"protocol": "freedom"}}]}})",
            tests::support::kVmessTestUUID, c.settings));
        ASSERT_TRUE(peer) << peer.Err().Message();
        VmessOption o = VmessClientOption(
            VmessCase{"x", "aes-128-gcm", c.network, c.network == std::string("h2")}, (*peer)->Port());
        o.HTTP2Opts.Host = {"vmess.test"};
        o.HTTP2Opts.Path = "/vm";
        auto v = NewVmess(std::move(o));
        ASSERT_TRUE(v) << v.Err().Message();
        RunSync([&]() -> runtime::Task<void> {
            for (int i = 0; i < 2; ++i) {
                Result<constant::ConnPtr> conn = co_await (*v)->DialContext(
                    runtime::Context::Background(), Meta("", "127.0.0.1", origin.nginx->Port()));
                EXPECT_TRUE(conn) << conn.Err().Message();
                if (!conn) co_return;
                std::string body = co_await tests::support::HttpGetBody(**conn, "/page.bin");
                EXPECT_TRUE(body == origin.page) << body.size();
                (void)(*conn)->Close();
            }
        });
    }
}

// VMess over mKCP against v2ray's VMess inbound on kcp, for each disguise with and without a seed,
// and TLS inside the mKCP session.
TEST(Vmess, MkcpAgainstV2ray) {
    if (!tests::support::HaveV2ray()) GTEST_SKIP() << "v2ray is not installed";
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    struct Case {
        const char* header;
        const char* seed;
        bool tls;
    };
    std::vector<Case> cases;
    for (const char* h : {"none", "srtp", "utp", "wechat-video", "dtls", "wireguard"}) {
        cases.push_back({h, "", false});
        cases.push_back({h, "mkcp seed", false});
    }
    cases.push_back({"dtls", "mkcp seed", true});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.header) + (*c.seed ? " seed" : "") + (c.tls ? " tls" : ""));
        std::string stream = tests::support::V2rayStreamSettings("kcp", c.tls, VmessPki().certPath.string(),
                                                                 VmessPki().keyPath.string());
        stream.insert(stream.size() - 1, ", " + tests::support::V2rayKcpSettings(c.header, c.seed));
        const uint16_t kcpPort = tests::support::FreeUDPPort();
        auto peer = tests::support::V2rayPeer::Start(
            tests::support::V2rayVmessKcpServerConfig(tests::support::kVmessTestUUID, kcpPort, stream));
        ASSERT_TRUE(peer) << peer.Err().Message();
        VmessOption o = VmessClientOption(VmessCase{"x", "aes-128-gcm", "mkcp", c.tls}, kcpPort);
        o.MKCPOpts.Header = c.header;
        o.MKCPOpts.Seed = c.seed;
        auto v = NewVmess(std::move(o));
        ASSERT_TRUE(v) << v.Err().Message();
        RunSync([&]() -> runtime::Task<void> {
            Result<constant::ConnPtr> conn = co_await (*v)->DialContext(runtime::Context::Background(),
                                                                         Meta("", "127.0.0.1", origin.nginx->Port()));
            EXPECT_TRUE(conn) << conn.Err().Message();
            if (!conn) co_return;
            // Over a connection the origin keeps: v2ray gives what it holds after its origin's end 15 s
            // to leave, which a loaded machine's mKCP can need for the whole page.
            std::string ended;
            std::string body = co_await tests::support::HttpGetBodyKeptOpen(**conn, "/page.bin", &ended);
            EXPECT_TRUE(body == origin.page) << body.size() << " " << c.header << " " << c.seed << ": " << ended;
            (void)(*conn)->Close();
        });
    }
}

TEST(Vmess, SettingsRefusedOrNormalised) {
    struct Case {
        const char* name;
        std::function<void(VmessOption&)> change;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"unknown cipher", [](VmessOption& o) { o.Cipher = "Blowfish"; },
         "vmess: unsupported security type: blowfish"},
        {"two modes",
         [](VmessOption& o) {
             o.TLS = true;
             o.ShadowTLSOpts.Password = "x";
             o.RealityOpts.PublicKey = "SErdhHg5Y-E2WlZDWbNjcUa3iqzT5mbf2TJuSMlk6yA";
         },
         "security modes are mutually exclusive: ShadowTLS, REALITY"},
        {"mode without tls",
         [](VmessOption& o) { o.RealityOpts.PublicKey = "SErdhHg5Y-E2WlZDWbNjcUa3iqzT5mbf2TJuSMlk6yA"; },
         "REALITY requires TLS"},
        {"mekya url",
         [](VmessOption& o) {
             o.Network = "mekya";
             o.MekyaOpts.URL = "ftp://x.test/";
         },
         "mekya: unsupported url scheme \"ftp\""},
        {"mekya tti",
         [](VmessOption& o) {
             o.Network = "mekya";
             o.MekyaOpts.KCP.TTI = 5000;
         },
         "mkcp: tti 5000 out of range 1 to 1000 ms"},
        {"mkcp with jls and no tls",
         [](VmessOption& o) {
             o.Network = "mkcp";
             o.JLSOpts.Password = "p";
             o.JLSOpts.Username = "u";
         },
         "JLS requires TLS"},
        {"mkcp tti",
         [](VmessOption& o) {
             o.Network = "kcp";
             o.MKCPOpts.TTI = 2000;
         },
         "mkcp: tti 2000 out of range 1 to 1000 ms"},
        {"mkcp with jls",
         [](VmessOption& o) {
             o.Network = "mkcp";
             o.TLS = true;
             o.JLSOpts.Password = "p";
             o.JLSOpts.Username = "u";
         },
         "JLS only supports TCP transports"},
        {"tlsmirror without tls", [](VmessOption& o) { o.TLSMirrorOpts.PrimaryKey = "k"; },
         "TLSMirror requires TLS"},
        {"tlsmirror with reality",
         [](VmessOption& o) {
             o.TLS = true;
             o.TLSMirrorOpts.PrimaryKey = "k";
             o.RealityOpts.PublicKey = std::string(43, 'A');
         },
         "security modes are mutually exclusive: REALITY, TLSMirror"},
    };
    for (const Case& c : cases) {
        VmessOption o = VmessClientOption(VmessCase{"x", "auto", "tcp"}, 443);
        c.change(o);
        auto v = NewVmess(std::move(o));
        ASSERT_FALSE(v.Ok()) << c.name;
        EXPECT_EQ(v.Err().Message(), c.want) << c.name;
    }

    // The packet encoding: "xudp" wins over packet-addr; "packet" selects the address form.
    VmessOption x = VmessClientOption(VmessCase{"x", "auto", "tcp"}, 443);
    x.PacketAddr = true;
    x.PacketEncoding = "xudp";
    auto vx = NewVmess(std::move(x));
    ASSERT_TRUE(vx) << vx.Err().Message();
    EXPECT_TRUE((*vx)->Option().XUDP);
    EXPECT_FALSE((*vx)->Option().PacketAddr);
    VmessOption p = VmessClientOption(VmessCase{"x", "auto", "tcp"}, 443);
    p.PacketEncoding = "packet";
    auto vp = NewVmess(std::move(p));
    ASSERT_TRUE(vp);
    EXPECT_TRUE((*vp)->Option().PacketAddr);
    EXPECT_FALSE((*vp)->Option().XUDP);
}

// What a WebSocket upgrade request shows of the client: VLESS without TLS or a Host header
// passes for a browser with a random host.
TEST(V2rayStream, WebsocketHostAndUserAgent) {
    struct Case {
        const char* name;
        const char* kind;
        std::function<void(VmessOption&)> change;
        std::function<void(const std::string& head)> check;
    };
    auto line = [](const std::string& head, const std::string& name) {
        const size_t at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) return std::string();
        const size_t from = at + name.size() + 4;
        return head.substr(from, head.find("\r\n", from) - from);
    };
    const std::string defaultAgent = "Go-http-client/1.1";
    const std::vector<Case> cases = {
        {"vless without tls", "vless", [](VmessOption&) {},
         [&](const std::string& head) {
             const std::string host = line(head, "Host");
             EXPECT_NE(host, "127.0.0.1");
             EXPECT_NE(host.find('.'), std::string::npos) << host;
             EXPECT_NE(line(head, "User-Agent").find("Mozilla/5.0"), std::string::npos) << head;
         }},
        {"vless with a Host header", "vless",
         [](VmessOption& o) { o.WSOpts.Headers["host"] = "front.example"; },
         [&](const std::string& head) {
             EXPECT_EQ(line(head, "Host"), "front.example");
             EXPECT_EQ(line(head, "User-Agent"), defaultAgent);
         }},
        {"vmess without tls", "vmess", [](VmessOption&) {},
         [&](const std::string& head) {
             EXPECT_EQ(line(head, "Host"), "127.0.0.1");
             EXPECT_EQ(line(head, "User-Agent"), defaultAgent);
         }},
    };
    for (const Case& c : cases) {
        VmessOption o = VmessClientOption(VmessCase{"x", "auto", "ws"}, 443);
        o.WSOpts.Headers.clear();
        c.change(o);
        Result<V2rayStream> stream = V2rayStream::New(StreamKeysOf(o), c.kind);
        ASSERT_TRUE(stream) << c.name << ": " << stream.Err().Message();
        tests::ConnPair p = tests::ConnectPair();
        std::string head = runtime::RunSync([&]() -> Task<std::string> {
            runtime::Signal layered;
            runtime::Spawn([](const V2rayStream* s, net::ConnPtr conn, runtime::Signal done) -> Task<void> {
                // Ends when the peer below hangs up.
                (void)co_await s->Layer(runtime::Context::Background(), conn);
                (void)conn->Close();
                done.Fire();
            }(&*stream, p.client, layered));
            std::string got;
            uint8_t b[4096];
            while (got.find("\r\n\r\n") == std::string::npos) {
                net::IoResult r = co_await p.server->Read(b);
                got.append(reinterpret_cast<char*>(b), r.n);
                if (r.err || r.n == 0) break;
            }
            (void)p.server->Close();
            co_await layered.Wait();
            co_return got;
        });
        SCOPED_TRACE(c.name);
        c.check(head);
    }
}

}  // namespace
}  // namespace core::adapter::outbound
