#include "core/engine/config/tun.h"

#include <gtest/gtest.h>

namespace core::config {
namespace {

Tun TunOf(const std::string& doc) {
    auto raw = UnmarshalRawConfig(doc);
    EXPECT_TRUE(raw) << raw.Err().Message();
    auto dns = parseDNS(*raw, {});
    EXPECT_TRUE(dns) << dns.Err().Message();
    return parseTun(raw->Tun, *dns);
}

TEST(Tun, AbsentSectionGivesTheDefaults) {
    Tun tun = TunOf("");
    EXPECT_FALSE(tun.Enable);
    EXPECT_EQ(tun.Stack, constant::TUNStack::GVisor);
    EXPECT_EQ(*tun.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
    EXPECT_TRUE(tun.AutoRoute);
    EXPECT_TRUE(tun.AutoDetectInterface);
    ASSERT_EQ(tun.Inet6Address->size(), 1u);
    EXPECT_EQ((*tun.Inet6Address)[0].String(), "fdfe:dcba:9876::1/126");
    ASSERT_EQ(tun.Inet4Address->size(), 1u);
    EXPECT_EQ((*tun.Inet4Address)[0].String(), "198.18.0.1/30");
    EXPECT_EQ(MarshalTunJSON(tun),
              R"({"enable":false,"device":"","stack":"gVisor","dns-hijack":["0.0.0.0:53"],"auto-route":true,)"
              R"("auto-detect-interface":true,"inet4-address":["198.18.0.1/30"],)"
              R"("inet6-address":["fdfe:dcba:9876::1/126"],"file-descriptor":0,"recvmsgx":true})");
}

TEST(Tun, TheIPv4AddressFollowsTheFakeIPRange) {
    struct Case {
        const char* doc;
        const char* inet4;
    } cases[] = {
        {"dns: {fake-ip-range: 10.20.30.40/8}\n", "10.20.30.40/30"},
        {"dns: {fake-ip-range: ''}\n", "198.18.0.1/30"},
        {"dns: {fake-ip-range6: 'fd00::5/64'}\n", "198.18.0.1/30"},
        {"tun: {inet4-address: [1.2.3.4/24]}\n", "198.18.0.1/30"},  // not a key of the section
    };
    for (const Case& c : cases) EXPECT_EQ((*TunOf(c.doc).Inet4Address)[0].String(), c.inet4) << c.doc;

    Tun tun = TunOf("tun:\n  enable: true\n  device: zv0\n  route-address: [10.0.0.0/8]\n  mtu: 1400\n");
    EXPECT_TRUE(tun.Enable);
    EXPECT_EQ(tun.Device, "zv0");
    EXPECT_EQ(tun.MTU, 1400u);
    EXPECT_EQ((*tun.RouteAddress)[0].String(), "10.0.0.0/8");
}

}  // namespace
}  // namespace core::config
