// Our TrustTunnel inbound against our outbound over HTTP/2 and HTTP/3: nginx's page byte for byte
// and UDP through the tunnel; the listener's sockets by `network`, its refusals, and the outbound's
// option checks.

#include "core/engine/listener/trusttunnel/trusttunnel.h"

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/trusttunnel.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/listener/shadowsocks/shadowsocks.h"
#include "core/engine/transport/trusttunnel/trusttunnel.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/ports.h"
#include "tests/support/shadowsocks_peers.h"
#include "tests/support/tls_peers.h"

namespace core::trusttunnellistener {
namespace {

using runtime::RunSync;

const tests::support::TestPki& Pki() {
    static tests::support::TestPki pki = *tests::support::MakeTestPki("ec", {"DNS:tt.test", "IP:127.0.0.1"});
    return pki;
}

TrustTunnelServer Config(std::string listen, std::vector<std::string> network = {}) {
    TrustTunnelServer c;
    c.Enable = true;
    c.Listen = std::move(listen);
    c.Users = {{"alice", "secret"}};
    c.Certificate = Pki().certPem;
    c.PrivateKey = Pki().keyPem;
    c.Network = std::move(network);
    return c;
}

Result<std::shared_ptr<Listener>> Start(
    TrustTunnelServer c,
    std::shared_ptr<tests::support::DirectTunnel> tunnel = std::make_shared<tests::support::DirectTunnel>()) {
    return RunSync([&]() -> runtime::Task<Result<std::shared_ptr<Listener>>> {
        co_return New(std::move(c), sslistener::NewPlainListenConfig(), tunnel);
    });
}

adapter::outbound::TrustTunnelOption ClientOption(uint16_t port, bool quic, std::string password = "secret") {
    adapter::outbound::TrustTunnelOption o;
    o.Name = "t";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.UserName = "alice";
    o.Password = std::move(password);
    o.SNI = "tt.test";
    o.SkipCertVerify = true;
    o.UDP = true;
    o.Quic = quic;
    return o;
}

constant::MetadataPtr Meta(uint16_t port, constant::NetWork network = constant::NetWork::TCP) {
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = *netip::ParseAddr("127.0.0.1");
    m->DstPort = port;
    m->NetWork = network;
    return m;
}

TEST(TrustTunnelServer, OurOutboundFetchesPagesAndRelaysUDPOverHTTP2AndHTTP3) {
    tests::support::PageOrigin& origin = tests::support::PageOrigin::Shared();
    ASSERT_TRUE(origin.nginx) << "nginx missing";
    tests::support::UdpEcho echo;
    auto tunnel = std::make_shared<tests::support::DirectTunnel>();
    // One port for both: TCP for HTTP/2, UDP for HTTP/3.
    const uint16_t port = tests::support::FreeUDPPort();
    auto l = Start(Config("127.0.0.1:" + std::to_string(port), {"tcp", "udp"}), tunnel);
    ASSERT_TRUE(l) << l.Err().Message();
    for (bool quic : {false, true}) {
        SCOPED_TRACE(quic ? "HTTP/3" : "HTTP/2");
        auto client = adapter::outbound::NewTrustTunnel(ClientOption(port, quic));
        ASSERT_TRUE(client) << client.Err().Message();
        RunSync([&]() -> runtime::Task<void> {
            for (int i = 0; i < 2; ++i) {
                Result<constant::ConnPtr> conn = co_await (*client)->DialContext(
                    runtime::Context::Background(), Meta(origin.nginx->Port()));
                EXPECT_TRUE(conn) << conn.Err().Message();
                if (!conn) co_return;
                EXPECT_TRUE(co_await tests::support::HttpGetBody(**conn, "/page.bin") == origin.page);
                (void)(*conn)->Close();
            }
            Result<constant::PacketConnPtr> pc = co_await (*client)->ListenPacketContext(
                runtime::Context::Background(), Meta(echo.Port(), constant::NetWork::UDP));
            EXPECT_TRUE(pc) << pc.Err().Message();
            if (!pc) co_return;
            tests::support::Exchanged e =
                co_await tests::support::Exchange(**pc, net::UDPAddr(tests::Loopback(echo.Port())), "ping");
            EXPECT_EQ(e.data, "ping") << e.err;
            (void)(*pc)->Close();
        });
        (void)(*client)->Close();
    }
    std::vector<constant::MetadataFields> seen = tunnel->Seen();
    ASSERT_GE(seen.size(), 6u);
    for (const constant::MetadataFields& m : seen) {
        EXPECT_EQ(m.Type, constant::Type::TrustTunnel);
        EXPECT_EQ(m.InUser, "alice");
        EXPECT_EQ(m.InName, "DEFAULT-TRUSTTUNNEL");
    }
    (void)(*l)->Close();
}

TEST(TrustTunnelServer, SocketsByNetworkAndRefusals) {
    // Two addresses, both networks: the TCP listeners first, then the UDP sockets.
    auto both = Start(Config("127.0.0.1:0,127.0.0.1:0", {"tcp", "udp"}));
    ASSERT_TRUE(both) << both.Err().Message();
    std::vector<net::AddrPtr> addrs = (*both)->AddrList();
    ASSERT_EQ(addrs.size(), 4u);
    EXPECT_EQ(addrs[0]->Network(), "tcp");
    EXPECT_EQ(addrs[1]->Network(), "tcp");
    EXPECT_EQ(addrs[2]->Network(), "udp");
    EXPECT_EQ(addrs[3]->Network(), "udp");
    (void)(*both)->Close();
    struct {
        std::vector<std::string> network;
        std::vector<std::string> kinds;
    } cases[] = {{{}, {"tcp"}}, {{"UDP"}, {"udp"}}, {{"tcp4", "quic"}, {"tcp"}}, {{"quic"}, {}}};
    for (const auto& c : cases) {
        auto l = Start(Config("127.0.0.1:0", c.network));
        ASSERT_TRUE(l) << l.Err().Message();
        std::vector<std::string> kinds;
        for (const net::AddrPtr& a : (*l)->AddrList()) kinds.push_back(a->Network());
        EXPECT_EQ(kinds, c.kinds);
        (void)(*l)->Close();
    }

    TrustTunnelServer bare = Config("127.0.0.1:0");
    bare.Certificate.clear();
    bare.PrivateKey.clear();
    EXPECT_EQ(Start(bare).Err().Message(), "disallow using TrustTunnel without certificates config");
    TrustTunnelServer verify = Config("127.0.0.1:0");
    verify.ClientAuthType = "verify-if-given";
    EXPECT_FALSE(Start(verify));

    // The second address is taken: the first one's socket is let go again.
    auto taken = net::ListenConfig{}.Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(taken);
    const uint16_t free = tests::support::FreePort();
    auto busy = Start(Config("127.0.0.1:" + std::to_string(free) + "," + (*taken)->Addr()->String()));
    EXPECT_FALSE(busy);
    auto again = net::ListenConfig{}.Listen("tcp", "127.0.0.1:" + std::to_string(free));
    EXPECT_TRUE(again) << again.Err().Message();
    if (again) (void)(*again)->Close();
    (void)(*taken)->Close();
}

TEST(TrustTunnelOutbound, OptionChecks) {
    adapter::outbound::TrustTunnelOption quicH2 = ClientOption(1, true);
    quicH2.ALPN = std::vector<std::string>{"h2"};
    EXPECT_EQ(adapter::outbound::NewTrustTunnel(quicH2).Err().Message(), "require alpn h3");
    adapter::outbound::TrustTunnelOption h3 = ClientOption(1, false);
    h3.ALPN = std::vector<std::string>{"h3"};
    EXPECT_EQ(adapter::outbound::NewTrustTunnel(h3).Err().Message(), "require alpn h2");
    auto plain = adapter::outbound::NewTrustTunnel(ClientOption(1, false));
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)->Client()->MaxConnections(), 8);
    EXPECT_EQ((*plain)->Client()->MinStreams(), 5);
    EXPECT_EQ((*plain)->Client()->MaxStreams(), 0);
    EXPECT_TRUE((*plain)->SupportUOT());
    adapter::outbound::TrustTunnelOption streams = ClientOption(1, false);
    streams.MaxStreams = 10;
    auto limited = adapter::outbound::NewTrustTunnel(streams);
    ASSERT_TRUE(limited);
    EXPECT_EQ((*limited)->Client()->MaxConnections(), 0);
    EXPECT_EQ((*limited)->Client()->MinStreams(), 0);
    EXPECT_EQ((*limited)->Client()->MaxStreams(), 10);
}

}  // namespace
}  // namespace core::trusttunnellistener
