#include <cstdint>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/engine/common/utils/text.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/constant/dns.h"
#include "core/engine/constant/inbound_type.h"
#include "core/engine/constant/network.h"
#include "core/engine/constant/rule_type.h"
#include "core/engine/constant/tun.h"

namespace core::constant {
namespace {

static_assert(utils::TextUnmarshaler<DNSMode> && utils::TextMarshaler<DNSMode>);
static_assert(utils::TextUnmarshaler<DNSPrefer> && utils::TextMarshaler<DNSPrefer>);
static_assert(utils::TextUnmarshaler<FilterMode> && utils::TextMarshaler<FilterMode>);
static_assert(utils::TextUnmarshaler<TUNStack> && utils::TextMarshaler<TUNStack>);
static_assert(!utils::TextUnmarshaler<AdapterType>);

template <class E>
E V(int64_t v) {
    return static_cast<E>(v);
}

TEST(Kinds, NamesAtTheEdgesOfTheTables) {
    EXPECT_EQ(String(AdapterType::Direct), "Direct");
    EXPECT_EQ(String(AdapterType::URLTest), "URLTest");
    EXPECT_EQ(String(AdapterType::WireGuard), "WireGuard");
    EXPECT_EQ(String(V<AdapterType>(35)), "GostRelay");
    EXPECT_EQ(String(V<AdapterType>(36)), "Unknown");
    EXPECT_EQ(String(V<AdapterType>(-1)), "Unknown");
    EXPECT_EQ(String(RuleType::Domain), "Domain");
    EXPECT_EQ(String(RuleType::ProcessNameWildcard), "ProcessNameWildcard");
    EXPECT_EQ(String(V<RuleType>(35)), "NOT");
    EXPECT_EQ(String(V<RuleType>(36)), "Unknown");
    EXPECT_EQ(String(V<Type>(20)), "Inner");
    EXPECT_EQ(String(V<Type>(21)), "Unknown");
    EXPECT_EQ(String(Type::ShadowSocks), "ShadowSocks");
    EXPECT_EQ(String(NetWork::TCP), "tcp");
    EXPECT_EQ(String(NetWork::All), "all");
    EXPECT_EQ(String(V<NetWork>(3)), "invalid");
    EXPECT_EQ(String(AddrType::IPv4), "IPv4");
    EXPECT_EQ(String(AddrType::DomainName), "DomainName");
    EXPECT_EQ(String(AddrType::IPv6), "IPv6");
    EXPECT_EQ(String(static_cast<AddrType>(2)), "Unknown");
    EXPECT_EQ(static_cast<int>(AddrType::IPv6), 4);
}

// Every name of the three big tables, value by value, as the app and the rule list show them.
TEST(Kinds, EveryNameOfTheTables) {
    const char* adapters[] = {
        "Direct",      "Reject",      "RejectDrop",   "Compatible", "Pass",      "PassRule",
        "Rematch",     "Dns",         "Relay",        "Selector",   "Fallback",  "URLTest",
        "LoadBalance", "Shadowsocks", "ShadowsocksR", "Snell",      "Socks5",    "Http",
        "Vmess",       "Vless",       "Trojan",       "Hysteria",   "Hysteria2", "WireGuard",
        "Tuic",        "Ssh",         "Mieru",        "AnyTLS",     "Sudoku",    "Masque",
        "TrustTunnel", "ShadowQuic",  "OpenVPN",      "Tailscale",  "ZeroTier",  "GostRelay"};
    const char* inbounds[] = {"HTTP",      "HTTPS",  "Socks4", "Socks5", "ShadowSocks", "Snell",      "Vmess",
                              "Vless",     "Redir",  "TProxy", "Trojan", "Tunnel",      "Tun",        "Tuic",
                              "Hysteria2", "AnyTLS", "Mieru",  "Sudoku", "TrustTunnel", "ShadowQuic", "Inner"};
    const char* rules[] = {"Domain",           "DomainSuffix",        "DomainKeyword",       "DomainRegex",
                           "DomainWildcard",   "GeoSite",             "GeoIP",               "SrcGeoIP",
                           "IPASN",            "SrcIPASN",            "IPCIDR",              "SrcIPCIDR",
                           "IPSuffix",         "SrcIPSuffix",         "SrcPort",             "DstPort",
                           "InPort",           "DSCP",                "InUser",              "InName",
                           "InType",           "ProcessName",         "ProcessPath",         "ProcessNameRegex",
                           "ProcessPathRegex", "ProcessNameWildcard", "ProcessPathWildcard", "RematchName",
                           "RuleSet",          "Network",             "Uid",                 "SubRules",
                           "Match",            "AND",                 "OR",                  "NOT"};
    static_assert(std::size(adapters) == 36 && std::size(inbounds) == 21 && std::size(rules) == 36);
    for (int64_t i = 0; i < 36; ++i) EXPECT_EQ(String(V<AdapterType>(i)), adapters[i]) << i;
    for (int64_t i = 0; i < 21; ++i) EXPECT_EQ(String(V<Type>(i)), inbounds[i]) << i;
    for (int64_t i = 0; i < 36; ++i) EXPECT_EQ(String(V<RuleType>(i)), rules[i]) << i;
    for (int64_t out : {int64_t{-1}, int64_t{36}, INT64_MAX, INT64_MIN}) {
        EXPECT_EQ(String(V<AdapterType>(out)), "Unknown");
        EXPECT_EQ(String(V<RuleType>(out)), "Unknown");
        EXPECT_EQ(String(V<Type>(out == 36 ? 21 : out)), "Unknown");
    }
    EXPECT_EQ(String(AdapterType::GostRelay), "GostRelay");
    EXPECT_EQ(String(Type::Inner), "Inner");
    EXPECT_EQ(String(RuleType::NOT), "NOT");
}

TEST(ParseType, ExactUpperCaseNames) {
    const char* parse[] = {"HTTP",      "HTTPS",  "SOCKS4", "SOCKS5", "SHADOWSOCKS", "SNELL",      "VMESS",
                           "VLESS",     "REDIR",  "TPROXY", "TROJAN", "TUNNEL",      "TUN",        "TUIC",
                           "HYSTERIA2", "ANYTLS", "MIERU",  "SUDOKU", "TRUSTTUNNEL", "SHADOWQUIC", "INNER"};
    for (int64_t i = 0; i < 21; ++i) {
        auto t = ParseType(parse[i]);
        ASSERT_TRUE(t.Ok()) << parse[i];
        EXPECT_EQ(static_cast<int64_t>(*t), i);
    }
    for (const char* bad : {"Socks5", "socks5", "SOCKS", "", "HTTP ", "Unknown"}) {
        auto t = ParseType(bad);
        ASSERT_FALSE(t.Ok()) << bad;
        EXPECT_EQ(t.Err().Message(), std::string("unknown type: ") + bad);
    }
}

TEST(DNSMode, TextForms) {
    EXPECT_EQ(MarshalText(DNSMode::Hosts), "hosts");
    EXPECT_EQ(MarshalText(V<DNSMode>(4)), "unknown");
    struct Case {
        const char* text;
        DNSMode want;
    };
    for (Case c : {Case{"normal", DNSMode::Normal}, Case{"FAKE-IP", DNSMode::FakeIP},
                   Case{"Redir-Host", DNSMode::RedirHost},
                   Case{"FA\u212AE-IP", DNSMode::FakeIP}}) {
        DNSMode m = DNSMode::Hosts;
        ASSERT_TRUE(UnmarshalText(m, c.text).IsNil()) << c.text;
        EXPECT_EQ(m, c.want);
    }
    for (const char* bad : {"hosts", "fakeip", "", " normal"}) {
        DNSMode m = DNSMode::RedirHost;
        EXPECT_EQ(UnmarshalText(m, bad).Message(), "invalid mode") << bad;
        EXPECT_EQ(m, DNSMode::RedirHost);
    }
}

TEST(DNSPrefer, MissIsDual) {
    for (const char* text : {"ipv6-prefer", "IPv6-Prefer", "IPV6-PREFER"}) {
        DNSPrefer p = DNSPrefer::IPv4;
        ASSERT_TRUE(UnmarshalText(p, text).IsNil());
        EXPECT_EQ(p, DNSPrefer::IPv6Prefer);
    }
    DNSPrefer p = DNSPrefer::IPv6;
    EXPECT_TRUE(UnmarshalText(p, "ipv5").IsNil());
    EXPECT_EQ(p, DNSPrefer::Dual);
    EXPECT_EQ(MarshalText(V<DNSPrefer>(7)), "dual");
    EXPECT_EQ(MarshalText(DNSPrefer::IPv4Prefer), "ipv4-prefer");
}

TEST(FilterMode, TextForms) {
    FilterMode m = FilterMode::Blacklist;
    ASSERT_TRUE(UnmarshalText(m, "WhiteList").IsNil());
    EXPECT_EQ(m, FilterMode::Whitelist);
    EXPECT_EQ(UnmarshalText(m, "graylist").Message(), "invalid mode");
    EXPECT_EQ(m, FilterMode::Whitelist);
    EXPECT_EQ(MarshalText(FilterMode::Rule), "rule");
    EXPECT_EQ(MarshalText(V<FilterMode>(3)), "unknown");
}

TEST(TUNStack, TextForms) {
    TUNStack s = TUNStack::System;
    ASSERT_TRUE(UnmarshalText(s, "GVISOR").IsNil());
    EXPECT_EQ(s, TUNStack::GVisor);
    EXPECT_EQ(MarshalText(s), "gVisor");
    ASSERT_TRUE(UnmarshalText(s, "mixed").IsNil());
    EXPECT_EQ(MarshalText(s), "Mixed");
    EXPECT_EQ(UnmarshalText(s, "lwip").Message(), "invalid tun stack");
    EXPECT_EQ(s, TUNStack::Mixed);
    EXPECT_EQ(MarshalText(V<TUNStack>(3)), "unknown");
}

TEST(Kinds, JSONFormsAreTexts) {
    nlohmann::json j = {{"type", Type::Socks5},       {"network", NetWork::UDP},
                        {"mode", DNSMode::FakeIP},    {"prefer", DNSPrefer::IPv6},
                        {"filter", FilterMode::Rule}, {"stack", TUNStack::GVisor}};
    EXPECT_EQ(
        j.dump(),
        R"({"filter":"rule","mode":"fake-ip","network":"udp","prefer":"ipv6","stack":"gVisor","type":"Socks5"})");
    nlohmann::ordered_json o = {{"type", V<Type>(99)}, {"network", V<NetWork>(9)}};
    EXPECT_EQ(o.dump(), R"({"type":"Unknown","network":"invalid"})");
}

}  // namespace
}  // namespace core::constant
