#include "core/engine/component/keepalive/keepalive.h"

#include <gtest/gtest.h>

namespace core::keepalive {
namespace {

using namespace std::chrono_literals;

TEST(KeepAlive, WritesTheSettingsIntoDialAndListenSettings) {
    EXPECT_TRUE(SupportTCPKeepAliveCount());
    net::Dialer d;
    SetNetDialer(d);
    EXPECT_TRUE(d.KeepAliveConfig.Enable);
    EXPECT_EQ(d.KeepAliveConfig.Idle, 0ns);  // the socket layer reads zero as 15 s
    EXPECT_EQ(d.KeepAliveConfig.Interval, 0ns);
    EXPECT_EQ(d.KeepAliveConfig.Count, 0);  // and as 9 probes

    SetKeepAliveIdle(30s);
    SetKeepAliveInterval(5s);
    net::ListenConfig lc;
    SetNetListenConfig(lc);
    EXPECT_TRUE(lc.KeepAliveConfig.Enable);
    EXPECT_EQ(lc.KeepAliveConfig.Idle, 30s);
    EXPECT_EQ(lc.KeepAliveConfig.Interval, 5s);

    SetDisableKeepAlive(true);
    SetNetDialer(d);
    EXPECT_EQ(d.KeepAlive, Duration(-1));
    EXPECT_FALSE(d.KeepAliveConfig.Enable);
    EXPECT_EQ(d.KeepAliveConfig.Idle, 0ns);
    SetDisableKeepAlive(false);
    SetKeepAliveIdle({});
    SetKeepAliveInterval({});
}

}  // namespace
}  // namespace core::keepalive
