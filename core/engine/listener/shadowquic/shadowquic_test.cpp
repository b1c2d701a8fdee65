// The ShadowQuic inbound's construction: what it requires, the JLS server name it derives, the
// addresses it listens on and what its Config shows. (Its traffic runs between two cores in the
// end-to-end tests.)

#include "core/engine/listener/shadowquic/shadowquic.h"

#include <gtest/gtest.h>

#include "core/engine/adapter/inbound/listen.h"
#include "tests/support/direct_tunnel.h"

namespace core::listenershadowquic {
namespace {

TEST(ShadowQuicListener, JLSServerNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"www.example.com:443", "www.example.com"},
        {"www.example.com", "www.example.com"},
        {"1.2.3.4:443", ""},
        {"[2001:db8::1]:443", ""},
        {"2001:db8::1", ""},
    };
    for (const auto& [addr, want] : cases) EXPECT_EQ(defaultJLSServerName(addr), want) << addr;
}

TEST(ShadowQuicListener, NeedsAnUpstreamListensAndHidesPasswords) {
    auto tunnel = std::make_shared<tests::support::DirectTunnel>();
    auto lc = inbound::NewListenConfig();
    listenerconfig::ShadowQuicServer c;
    c.Listen = "127.0.0.1:0";
    c.JLSUpstream.Addr = "  ";
    auto none = New(c, lc, tunnel);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.Err().Message(), "shadowquic: jls-upstream.addr is required");

    c.JLSUpstream.Addr = "www.example.com:443";
    c.Listen = "127.0.0.1:0, ,127.0.0.1:0";
    c.Users = std::vector<listenerconfig::ShadowQuicUser>{{"alice", "secret-pass"}};
    c.QUICVersions = {"v3"};
    EXPECT_EQ(New(c, lc, tunnel).Err().Message(), "unsupported QUIC version \"v3\" (supported: v1, v2)");
    c.QUICVersions = {};
    auto l = New(c, lc, tunnel);
    ASSERT_TRUE(l) << l.Err().Message();
    ASSERT_EQ((*l)->AddrList().size(), 2u);
    EXPECT_NE((*l)->AddrList()[0]->String(), (*l)->AddrList()[1]->String());
    EXPECT_EQ((*l)->Record().MaxIdleTime, 30000);
    EXPECT_EQ((*l)->Record().MaxDatagramFrameSize, 1400);
    EXPECT_EQ((*l)->Record().CWND, 32);
    std::string shown = (*l)->Config();
    EXPECT_EQ(shown.find("secret-pass"), std::string::npos) << shown;
    EXPECT_NE(shown.find("alice"), std::string::npos) << shown;
    EXPECT_FALSE((*l)->Close());
}

}  // namespace
}  // namespace core::listenershadowquic
