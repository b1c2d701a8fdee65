// The redirect inbound closes what it accepts; the TProxy inbound refuses to start, also a second
// time on the same address, and reports a taken address as such.

#include "core/engine/listener/redir/redir.h"

#include <gtest/gtest.h>

#include "core/engine/listener/http/testing.h"
#include "core/engine/listener/tproxy/tproxy.h"
#include "tests/support/direct_tunnel.h"

namespace core::redir {
namespace {

TEST(Redir, ClosesEveryConnectionWithoutData) {
    auto tunnel = std::make_shared<tests::support::DirectTunnel>();
    Result<ListenerPtr> l = New("127.0.0.1:0", tunnel, {});
    ASSERT_TRUE(l) << l.Err().Message();
    EXPECT_EQ((*l)->RawAddress(), "127.0.0.1:0");
    for (int i = 0; i < 3; ++i) {
        httplistener::testing::RawClient c(httplistener::testing::PortOf((*l)->Address()));
        ASSERT_TRUE(c.Connected());
        c.Send("GET / HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(c.ClosedByPeer());
        EXPECT_EQ(c.Take(), "");
    }
    EXPECT_EQ(tunnel->streams.load(), 0);
    EXPECT_FALSE((*l)->Close());
}

TEST(TProxy, NotSupportedOnThisPlatform) {
    auto tunnel = std::make_shared<tests::support::DirectTunnel>();
    std::string addr = "127.0.0.1:" + std::to_string(httplistener::testing::SyncFreePort());
    for (int attempt = 0; attempt < 2; ++attempt) {
        Result<tproxy::ListenerPtr> tcp = tproxy::New(addr, tunnel, {});
        ASSERT_FALSE(tcp);
        EXPECT_EQ(tcp.Err().Message(), "not supported on current platform");
        Result<tproxy::UDPListenerPtr> udp = tproxy::NewUDP(addr, tunnel, {});
        ASSERT_FALSE(udp);
        EXPECT_EQ(udp.Err().Message(), "not supported on current platform");
    }
    // A taken address gives the listen error.
    Result<ListenerPtr> taken = New("127.0.0.1:0", tunnel, {});
    ASSERT_TRUE(taken);
    Result<tproxy::ListenerPtr> tcp = tproxy::New((*taken)->Address(), tunnel, {});
    ASSERT_FALSE(tcp);
    EXPECT_NE(tcp.Err().Message().find("address already in use"), std::string::npos) << tcp.Err().Message();
    (void)(*taken)->Close();
}

}  // namespace
}  // namespace core::redir
