// The Trojan outbound against Debian's trojan server and v2ray's Trojan inbound: a page fetched
// byte for byte, datagrams echoed back, and a wrong password relayed to the server's fallback
// (nginx). Then the settings it refuses.

#include "core/engine/adapter/outbound/trojan.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "core/engine/adapter/outbound/testing.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/ca/ca.h"
#include "tests/support/shadowsocks_peers.h"
#include "tests/support/v2ray/v2ray_peers.h"

namespace core::adapter::outbound {
namespace {

using runtime::RunSync;
using testing_support::Meta;

// Built once on first use and shared by servers and clients, so the pin from LeafPin matches the
// certificate the servers present.
const tests::support::TestPki& Pki() {
    static tests::support::TestPki pki =
        *tests::support::MakeTestPki("ec", {"DNS:trojan.test", "IP:127.0.0.1"});
    return pki;
}

// Pins the first certificate in the PEM, which lets the clients accept the test certificate by its
// fingerprint.
std::string LeafPin() { return ca::CalculateFingerprint(stdtls::ParseCertificatesPEM(Pki().certPem).at(0)); }

// Network stays empty, so without further changes the client takes the plain TLS road.
TrojanOption Option(uint16_t port, std::string password) {
    TrojanOption o;
    o.Name = "trojan";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Password = std::move(password);
    o.SNI = "trojan.test";
    o.Fingerprint = LeafPin();
    o.UDP = true;
    return o;
}

// One server setup with its matching client settings. start puts the running server in keep, whose
// lifetime is the server's, and returns its port; an error beginning with "skip:" skips the test
// instead of failing it. A null client leaves the options unchanged.
struct Peer {
    const char* name;
    std::function<Result<uint16_t>(std::shared_ptr<void>& keep, uint16_t fallback)> start;
    std::function<void(TrojanOption&)> client = nullptr;
    // v2ray 4.34 loses datagrams and its fallback when the header came as early data.
    bool earlyData = false;
};

Result<uint16_t> StartTrojan(std::shared_ptr<void>& keep, uint16_t fallback) {
    if (!tests::support::HaveTrojan()) return errors::New("skip: trojan is not installed");
    auto p = tests::support::TrojanPeer::Server(Pki(), "secret", fallback);
    if (!p) return p.Err();
    uint16_t port = (*p)->Port();
    // The shared_ptr<void> still destroys a TrojanPeer, because the deleter is fixed when the
    // typed pointer is made. The port was read first, as p is moved from here.
    keep = std::shared_ptr<tests::support::TrojanPeer>(std::move(*p));
    return port;
}

Result<uint16_t> StartV2ray(std::shared_ptr<void>& keep, uint16_t fallback, const std::string& stream) {
    if (!tests::support::HaveV2ray()) return errors::New("skip: v2ray is not installed");
    // fmt halves doubled braces, so {{port}} reaches V2rayPeer::Start as {port}. stream is
    // inserted into an already open object, so it must be bare members without outer braces;
    // braces inside it are not processed and stay single.
    auto p = tests::support::V2rayPeer::Start(fmt::format(
        R"({{"log": {{"loglevel": "warning"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {{port}}, "protocol": "trojan",
    "settings": {{"clients": [{{"password": "secret"}}], "fallbacks": [{{"dest": {}}}]}},
    "streamSettings": {{{}, "security": "tls",
      "tlsSettings": {{"certificates": [{{"certificateFile": "{}", "keyFile": "{}"}}]}}}}}}],
  "outbounds": [{{"protocol": "freedom"}}]}})",
        fallback, stream, Pki().certPath.string(), Pki().keyPath.string()));
    if (!p) return p.Err();
    uint16_t port = (*p)->Port();
    keep = std::shared_ptr<tests::support::V2rayPeer>(std::move(*p));
    return port;
}

Result<uint16_t> StartV2rayTCP(std::shared_ptr<void>& keep, uint16_t fallback) {
    return StartV2ray(keep, fallback, R"("network": "tcp")");
}

Result<uint16_t> StartV2rayWS(std::shared_ptr<void>& keep, uint16_t fallback) {
    return StartV2ray(keep, fallback,
                      R"("network": "ws", "wsSettings": {"path": "/tj", "maxEarlyData": 2048,
                         "earlyDataHeaderName": "Sec-WebSocket-Protocol"})");
}

void OverWebsocketEarly(TrojanOption& o) {
    o.Network = "ws";
    // The early data size is given in the path and not in MaxEarlyData; StreamWSOptsConn hands the
    // path on whole.
    o.WSOpts.Path = "/tj?ed=2048";
}

void OverWebsocket(TrojanOption& o) {
    o.Network = "ws";
    o.WSOpts.Path = "/tj";
    // The lower-case name sends a configured header through the canonical spelling.
    o.WSOpts.Headers = {{"x-test", "1"}};
}

class TrojanPeers : public testing::TestWithParam<Peer> {};

TEST_P(TrojanPeers, PageDatagramsAndFallback) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    std::shared_ptr<void> keep;
    // The same nginx is both the page's origin and the server's fallback.
    Result<uint16_t> port = GetParam().start(keep, origin.nginx->Port());
    if (!port && port.Err().Message().starts_with("skip:")) GTEST_SKIP() << port.Err().Message();
    ASSERT_TRUE(port) << port.Err().Message();
    tests::support::UdpEcho echo;

    TrojanOption goodOption = Option(*port, "secret"), badOption = Option(*port, "not the secret");
    // Both clients get the same transport, so the password is the only difference between them.
    if (GetParam().client) {
        GetParam().client(goodOption);
        GetParam().client(badOption);
    }
    auto good = NewTrojan(std::move(goodOption));
    ASSERT_TRUE(good) << good.Err().Message();
    auto bad = NewTrojan(std::move(badOption));
    ASSERT_TRUE(bad) << bad.Err().Message();
    // The lambda is a coroutine, where the plain return inside ASSERT macros does not compile;
    // hence EXPECT followed by co_return. RunSync blocks until it ends, which keeps the captured
    // references valid.
    RunSync([&]() -> runtime::Task<void> {
        // The name is resolved by the server.
        for (std::string host : {"", "localhost"}) {
            Result<constant::ConnPtr> c = co_await (*good)->DialContext(
                runtime::Context::Background(),
                Meta(host, host.empty() ? "127.0.0.1" : "", origin.nginx->Port()));
            EXPECT_TRUE(c) << c.Err().Message();
            if (!c) co_return;
            EXPECT_TRUE(co_await tests::support::HttpGetBody(**c, "/page.bin") == origin.page) << host;
            (void)(*c)->Close();
        }

        if (GetParam().earlyData) co_return;
        constant::MetadataPtr udp = Meta("", "127.0.0.1", echo.Port());
        // Needed for the UDP command: StreamConnContext chooses it from this field.
        udp->NetWork = constant::NetWork::UDP;
        Result<constant::PacketConnPtr> pc =
            co_await (*good)->ListenPacketContext(runtime::Context::Background(), udp);
        EXPECT_TRUE(pc) << pc.Err().Message();
        if (!pc) co_return;
        for (size_t size : {1u, 1400u}) {
            // The fill letter depends on the size: 1 gives 'b', and 1400 % 26 = 22 gives 'w', so
            // the two messages differ in content as well as length.
            std::string msg(size, char('a' + size % 26));
            tests::support::Exchanged e =
                co_await tests::support::Exchange(**pc, net::UDPAddr(tests::Loopback(echo.Port())), msg);
            EXPECT_EQ(e.err, "");
            EXPECT_TRUE(e.data == msg) << size;
            // The sender must be the echo server, not the Trojan server that relayed the datagram.
            EXPECT_EQ(e.from, "127.0.0.1:" + std::to_string(echo.Port()));
        }
        (void)(*pc)->Close();

        // A wrong password: the server hands the whole connection to its fallback, which answers the
        // header and the request as the bad HTTP they are.
        Result<constant::ConnPtr> c = co_await (*bad)->DialContext(
            runtime::Context::Background(), Meta("", "127.0.0.1", origin.nginx->Port()));
        // Dialling succeeds even with the wrong password; the refusal shows only in what the
        // server sends back.
        EXPECT_TRUE(c) << c.Err().Message();
        if (!c) co_return;
        std::string answer = co_await tests::support::HttpGetBody(**c, "/page.bin");
        EXPECT_NE(answer.find("400 Bad Request"), std::string::npos) << answer.substr(0, 200);
        (void)(*c)->Close();
    });
}

// The names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Servers, TrojanPeers,
                         testing::Values(Peer{"trojan", &StartTrojan}, Peer{"v2ray", &StartV2rayTCP},
                                         Peer{"v2ray_ws", &StartV2rayWS, &OverWebsocket},
                                         Peer{"v2ray_ws_early_data", &StartV2rayWS, &OverWebsocketEarly,
                                              true}),
                         [](const testing::TestParamInfo<Peer>& i) { return std::string(i.param.name); });

// Construction opens no connection, so these cases need no server and port 1 is only a
// placeholder. Messages are compared whole, which also fixes the order of the mode names: that of
// the list in NewTrojan, not of the assignments.
TEST(Trojan, SettingsRefusedAtConstruction) {
    struct Case {
        const char* name;
        std::function<void(TrojanOption&)> set;
        std::string want;
    };
    const std::string pub = "SR8ahOUKmyhuLWWvrUJd4NDhv3Wca3JU6q5dcxQnd0I";  // 32 bytes, URL-safe
    const Case cases[] = {
        {"ShadowTLS and REALITY",
         [&](TrojanOption& o) {
             // A password alone is enough to turn ShadowTLS on, and a public key to turn REALITY
             // on.
             o.ShadowTLSOpts.Password = "x";
             o.RealityOpts.PublicKey = pub;
         },
         "security modes are mutually exclusive: ShadowTLS, REALITY"},
        {"Restls and JLS",
         [](TrojanOption& o) {
             o.RestlsOpts = {.Password = "x", .VersionHint = "tls13", .RestlsScript = ""};
             o.JLSOpts = {.Username = "u", .Password = "p"};
         },
         "security modes are mutually exclusive: Restls, JLS"},
        {"ShadowTLS and JLS",
         [](TrojanOption& o) {
             o.ShadowTLSOpts.Password = "x";
             o.JLSOpts = {.Username = "u", .Password = "p"};
         },
         "security modes are mutually exclusive: ShadowTLS, JLS"},
        {"JLS without a password", [](TrojanOption& o) { o.JLSOpts.Username = "u"; },
         "jls: password is required"},
        {"ss-opts without a password",
         [](TrojanOption& o) {
             o.SSOpts.Enabled = true;
             o.SSOpts.Method = "AES-256-GCM";
         },
         "empty password"},
        {"ss-opts with neither", [](TrojanOption& o) { o.SSOpts.Enabled = true; }, "empty password"},
    };
    for (const Case& c : cases) {
        // Fresh options for each case, so no setting carries over from the one before.
        TrojanOption o = Option(1, "pw");
        c.set(o);
        auto t = NewTrojan(std::move(o));
        ASSERT_FALSE(t) << c.name;
        EXPECT_EQ(t.Err().Message(), c.want) << c.name;
    }
    // What the security wrapper is given: the server as the name when sni is empty, ALPN by default
    // "h2" then "http/1.1", ECH beside one camouflage mode, and "h2" or "tcp" as plain TLS.
    TrojanOption o = Option(1, "pw");
    o.SNI.clear();
    o.Network = "h2";
    o.ECHOpts.Enable = true;
    o.RealityOpts.PublicKey = pub;
    auto t = NewTrojan(std::move(o));
    ASSERT_TRUE(t) << t.Err().Message();
    const vmess::TLSConfig& cfg = (*t)->TLSSettings();
    EXPECT_EQ(cfg.Host, "127.0.0.1");
    EXPECT_EQ(cfg.NextProtos, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_TRUE(cfg.ECH && cfg.Reality);
    // The fallback name is written into the stored options too, not just into the TLS settings.
    EXPECT_EQ((*t)->Option().SNI, "127.0.0.1");
    TrojanOption withAlpn = Option(1, "pw");
    // Present but empty differs from absent: the empty list is passed on and the default does not
    // replace it.
    withAlpn.ALPN = std::vector<std::string>{};
    EXPECT_EQ((*NewTrojan(std::move(withAlpn)))->TLSSettings().NextProtos, std::vector<std::string>{});
}

}  // namespace
}  // namespace core::adapter::outbound
