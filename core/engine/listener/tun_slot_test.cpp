#include <gtest/gtest.h>

#include "core/engine/listener/listener.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/log_lines.h"

namespace core::listener {
namespace {

TEST(TunSlot, AFailedStartIsRememberedAsOffAndADisabledRecordStartsNothing) {
    tests::support::LogLines logs;
    auto tunnel = std::make_shared<tests::support::DirectTunnel>();
    listenerconfig::Tun tun;
    tun.Enable = true;
    tun.Device = "a-name-too-long-for-a-device";  // refused before anything is made
    tun.DNSHijack = std::vector<std::string>{"any:53", "1.1.1.1:53"};
    tun.Stack = constant::TUNStack::System;
    ReCreateTun(tun, tunnel);
    EXPECT_EQ(logs.Count("Start TUN listening error: configure tun interface"), 1) << logs.All();
    listenerconfig::Tun now = GetTunConf();
    EXPECT_FALSE(now.Enable);
    EXPECT_EQ(*now.DNSHijack,
              (std::vector<std::string>{"1.1.1.1:53", "any:53"}));  // sorted before it was kept

    tun.Enable = false;
    ReCreateTun(tun, tunnel);
    EXPECT_EQ(logs.Count("Start TUN listening error"), 1);
    EXPECT_EQ(logs.Count("Tun adapter listening"), 0);
    Cleanup();
    StopListener();
}

}  // namespace
}  // namespace core::listener
