#include <gtest/gtest.h>

#include "core/engine/common/yaml/yaml.h"
#include "core/engine/listener/inbound/tun.h"
#include "core/engine/listener/listener.h"
#include "core/engine/listener/parse.h"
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

Result<std::shared_ptr<listenerinbound::Tun>> tunEntry(const std::string& text) {
    auto node = yaml::Parse(text);
    if (!node) return node.Err();
    auto l = ParseListener(node->AsMapping());
    if (!l) return l.Err();
    return std::dynamic_pointer_cast<listenerinbound::Tun>(*l);
}

TEST(TunSlot, ListenersSectionEntries) {
    auto plain = tunEntry("type: tun\nname: t\nenable: false\n");
    ASSERT_TRUE(plain && *plain) << (plain ? "" : plain.Err().Message());
    const listenerconfig::Tun& t = (*plain)->TunConfig();
    EXPECT_TRUE(t.Enable);  // whatever the mapping says
    EXPECT_EQ(*t.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
    EXPECT_EQ(t.Stack, constant::TUNStack::GVisor);

    auto full = tunEntry(
        "type: tun\nname: t\ndns_hijack: []\nstack: system\ninet4-address: [10.9.0.1/30]\n"
        "loopback-address: [10.9.0.7]\nexclude-dst-port: [80]\n");
    ASSERT_TRUE(full) << full.Err().Message();
    const listenerconfig::Tun& f = (*full)->TunConfig();
    EXPECT_TRUE(f.DNSHijack && f.DNSHijack->empty());
    EXPECT_EQ(f.Stack, constant::TUNStack::System);
    EXPECT_EQ((*f.Inet4Address)[0].String(), "10.9.0.1/30");
    EXPECT_EQ((*f.LoopbackAddress)[0].String(), "10.9.0.7");
    EXPECT_EQ((*f.ExcludeDstPort)[0], 80);

    auto same = tunEntry(
        "type: tun\nexclude-dst-port: [80]\nloopback-address: [10.9.0.7]\ninet4-address: [10.9.0.1/30]\n"
        "stack: system\ndns-hijack: []\nname: t\n");
    ASSERT_TRUE(same);
    EXPECT_TRUE((*full)->Config()->Equal(*(*same)->Config()));
    EXPECT_FALSE((*full)->Config()->Equal(*(*plain)->Config()));
    EXPECT_FALSE(tunEntry("type: tun\nname: t\ninet4-address: [nonsense]\n"));
}

}  // namespace
}  // namespace core::listener
