#include "app/models/varnel_config.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "app/common/log_capture.h"
#include "app/enum/errors.h"

namespace app::models {
namespace {

PatchVarnelConfig ReadPatch(const char* text) {
    const Json json = Json::parse(text);
    return PatchVarnelConfig::safeFormJson(&json);
}

TEST(PatchVarnelConfig, AbsentOrEmptyGivesDefaultsSilently) {
    common::LogCapture log;
    EXPECT_EQ(PatchVarnelConfig::safeFormJson(nullptr), PatchVarnelConfig::defaults());
    EXPECT_EQ(ReadPatch("{}"), PatchVarnelConfig::defaults());
    EXPECT_TRUE(log.texts().empty());
    const Json written = PatchVarnelConfig::defaults().toJson();
    EXPECT_EQ(written.size(), 24u);
    EXPECT_TRUE(written["global-ua"].is_null());
    EXPECT_EQ(written["geox-url"].begin().key(), "mmdb");
}

TEST(PatchVarnelConfig, TolerantReadingResetsOnlyWhatIsDamaged) {
    struct Case {
        const char* json;
        const char* label;  // the warning's label, or null for none
        bool wholeDefault;  // the whole patch was replaced
    };
    const Case cases[] = {
        {R"({"mixed-port": 7890.9, "mode": "global"})", nullptr, false},
        {R"({"mixed-port": "7890", "mode": "global"})", "varnel config", true},
        {R"({"mode": "Rule"})", "varnel config", true},
        {R"({"find-process-mode": "strict", "mode": "global"})", nullptr, false},
        {R"({"interface-name-mode": "other", "mode": "global"})", nullptr, false},
        {R"({"external-controller": "0.0.0.0:9090"})", "varnel config", true},
        {R"({"tun": {"stack": "lwip"}, "mode": "global"})", "tun config", false},
        {R"({"tun": "on", "mode": "global"})", "tun config", false},
        {R"({"dns": [], "mode": "global"})", "dns config", false},
        {R"({"dns": {"nameserver-policy": {"a": ["1.1.1.1"]}}, "mode": "global"})", "dns config", false},
        {R"({"dns": {"fallback-filter": {"geoip": "yes"}}, "mode": "global"})", "dns config", false},
        {R"({"geox-url": {"foo": "x"}})", "varnel config", true},
        {R"({"hosts": {"a": 1}})", "varnel config", true},
        {R"({"allow-lan": 1})", "varnel config", true},
    };
    for (const auto& c : cases) {
        common::LogCapture log;
        const auto patch = ReadPatch(c.json);
        if (c.label) {
            ASSERT_EQ(log.texts().size(), 1u) << c.json;
            EXPECT_TRUE(log.texts()[0].starts_with(std::string("[APP] Discarded damaged ") + c.label +
                                                   " and restored defaults: "))
                << log.texts()[0];
        } else {
            EXPECT_TRUE(log.texts().empty()) << c.json;
        }
        EXPECT_EQ(patch == PatchVarnelConfig::defaults(), c.wholeDefault) << c.json << "\n"
                                                                          << patch.toString();
        if (!c.wholeDefault) {
            EXPECT_EQ(patch.mode, Mode::global) << c.json;
        }
    }
    common::LogCapture quiet;
    EXPECT_EQ(ReadPatch(R"({"mixed-port": 7890.9})").mixedPort, 7890);
    EXPECT_EQ(ReadPatch(R"({"find-process-mode": "strict"})").findProcessMode, FindProcessMode::always);
    EXPECT_EQ(ReadPatch(R"({"find-process-mode": "off"})").findProcessMode, FindProcessMode::off);
    EXPECT_EQ(ReadPatch(R"({"tun": {"stack": "lwip", "enable": true}})").tun, Tun::defaults());

    const auto dns = ReadPatch(R"({"dns": {"nameserver": []}})").dns;
    EXPECT_TRUE(dns.nameserver.empty());
    EXPECT_EQ(dns.fallback, Dns::defaults().fallback);
    EXPECT_EQ(dns.enhancedMode, DnsMode::fakeIp);
}

TEST(PatchVarnelConfig, GeodataAddressesKeepExactlyTheGivenKeys) {
    const auto patch = ReadPatch(R"({"geox-url": {"geo-ip": "https://x/ip.dat"}})");
    ASSERT_EQ(patch.geoXUrl.size(), 1u);
    EXPECT_EQ(*patch.geoXUrl.find(GeoResource::GEOIP), "https://x/ip.dat");
    EXPECT_EQ(patch.toJson()["geox-url"].dump(), R"({"geoip":"https://x/ip.dat"})");
    EXPECT_EQ(raw(DefaultGeoXUrl()).entries()[3].first, "geosite");
}

TEST(PatchVarnelConfig, NestedCopiesReplaceOnlyTheirPath) {
    const auto& base = PatchVarnelConfig::defaults();
    const auto changed = base.copyWith(
        {.dns = Dns::Changes{.fallbackFilter = FallbackFilter::Changes{.domain = StrList{"+.example.org"}}}});
    EXPECT_EQ(changed.dns.fallbackFilter.domain, (StrList{"+.example.org"}));
    EXPECT_EQ(changed.dns.fallbackFilter.ipcidr, base.dns.fallbackFilter.ipcidr);
    EXPECT_EQ(changed.dns.copyWith({.fallbackFilter = base.dns.fallbackFilter}), base.dns);
    EXPECT_EQ(changed.copyWith({.dns = base.dns}), base);
    // Unchanged collections are shared, not copied.
    EXPECT_TRUE(changed.dns.nameserver.sameAs(base.dns.nameserver));
    EXPECT_TRUE(changed.geoXUrl.sameAs(base.geoXUrl));
    // The optional user agent can be set and cleared again.
    const auto withUa = base.copyWith({.globalUa = "ua"});
    EXPECT_EQ(withUa.globalUa, "ua");
    EXPECT_EQ(withUa.copyWith({.globalUa = std::nullopt}).globalUa, std::nullopt);
    EXPECT_EQ(withUa.copyWith({}).globalUa, "ua");
}

TEST(Tun, RealTunRoutesAutomaticallyForEveryRouteMode) {
    const Tun tun{.enable = true,
                  .device = "d",
                  .autoRoute = false,
                  .stack = TunStack::gvisor,
                  .dnsHijack = {"a:53"},
                  .routeAddress = {"10.0.0.0/8"}};
    for (auto mode : {RouteMode::bypassPrivate, RouteMode::config}) {
        const Tun real = tun.getRealTun(mode);
        EXPECT_TRUE(real.autoRoute);
        EXPECT_TRUE(real.routeAddress.empty());
        EXPECT_EQ(real.copyWith({.autoRoute = false, .routeAddress = tun.routeAddress}), tun);
    }
}

// Whether `address` lies in the CIDR block `block` (both of one family).
bool Contains(const std::string& block, const std::string& address) {
    const auto slash = block.find('/');
    const int bits = std::stoi(block.substr(slash + 1));
    const bool v6 = block.find(':') != std::string::npos;
    if (v6 != (address.find(':') != std::string::npos)) return false;
    unsigned char net[16] = {}, ip[16] = {};
    inet_pton(v6 ? AF_INET6 : AF_INET, block.substr(0, slash).c_str(), net);
    inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), ip);
    for (int i = 0; i < bits; ++i) {
        const int byte = i / 8, bit = 7 - i % 8;
        if (((net[byte] >> bit) & 1) != ((ip[byte] >> bit) & 1)) return false;
    }
    return true;
}

TEST(Tun, BypassPrivateRoutesEverythingButPrivateRanges) {
    const StrList own = {"1.2.3.0/24"};
    EXPECT_EQ(Tun{.routeAddress = own}.resolveRouteAddress(RouteMode::config), own);
    const StrList routes = Tun{.routeAddress = own}.resolveRouteAddress(RouteMode::bypassPrivate);
    ASSERT_EQ(routes.size(), 82u);
    EXPECT_EQ(routes[0], "1.0.0.0/8");
    EXPECT_EQ(routes[1], "2.0.0.0/7");
    EXPECT_EQ(routes[2], "4.0.0.0/6");
    EXPECT_EQ(routes[73], "255.255.255.254/32");
    EXPECT_EQ(routes[74], "::/1");
    EXPECT_EQ(routes[81], "fec0::/10");
    auto covered = [&](const std::string& ip) {
        return std::count_if(routes.begin(), routes.end(),
                             [&](const std::string& b) { return Contains(b, ip); });
    };
    for (const char* inside :
         {"100.64.0.1", "240.0.0.1", "8.8.8.8", "172.15.255.255", "172.32.0.0", "2001:db8::1"})
        EXPECT_EQ(covered(inside), 1) << inside;
    for (const char* outside : {"10.1.2.3", "192.168.1.1", "127.0.0.1", "169.254.1.1", "172.16.0.1",
                                "224.0.0.1", "255.255.255.255", "0.1.2.3", "fe80::1", "fd00::1", "ff02::1"})
        EXPECT_EQ(covered(outside), 0) << outside;
}

TEST(Rule, ParseAndTextForm) {
    struct Case {
        const char* text;
        RuleAction action;
        std::optional<std::string> content, target, provider, subRule;
        bool noResolve, src;
        const char* raw;
    };
    // clang-format off
    const Case cases[] = {
        {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", RuleAction::IP_CIDR, "10.0.0.0/8", "DIRECT", {}, {}, true, false, "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"},
        {"ip-cidr , 10.0.0.0/8 , DIRECT , no-resolve , src", RuleAction::IP_CIDR, "10.0.0.0/8", "DIRECT", {}, {}, true, true, "IP-CIDR,10.0.0.0/8,DIRECT,src,no-resolve"},
        {"RULE-SET,ads,REJECT,src", RuleAction::RULE_SET, {}, "REJECT", "ads", {}, false, true, "RULE-SET,ads,REJECT,src"},
        {"AND,((DOMAIN-KEYWORD,ads),(NETWORK,UDP)),REJECT", RuleAction::AND, "((DOMAIN-KEYWORD,ads),(NETWORK,UDP))", "REJECT", {}, {}, false, false, "AND,((DOMAIN-KEYWORD,ads),(NETWORK,UDP)),REJECT"},
        {"AND,((DOMAIN-KEYWORD,ads), (NETWORK,UDP)),REJECT", RuleAction::AND, "((DOMAIN-KEYWORD,ads),(NETWORK,UDP))", "REJECT", {}, {}, false, false, "AND,((DOMAIN-KEYWORD,ads),(NETWORK,UDP)),REJECT"},
        {"SUB-RULE,(NETWORK,TCP),sub1", RuleAction::SUB_RULE, "(NETWORK,TCP)", {}, {}, "sub1", false, false, "SUB-RULE,(NETWORK,TCP),sub1"},
        {"AND,REJECT", RuleAction::AND, {}, "REJECT", {}, {}, false, false, "AND,REJECT"},
        {"AND", RuleAction::AND, {}, {}, {}, {}, false, false, "AND"},
        {"MATCH,DIRECT", RuleAction::MATCH, {}, "DIRECT", {}, {}, false, false, "MATCH,DIRECT"},
        {"MATCH,a,DIRECT", RuleAction::MATCH, {}, "a", {}, {}, false, false, "MATCH,a"},
        {"FOO,x,PROXY", RuleAction::DOMAIN, "x", "PROXY", {}, {}, false, false, "DOMAIN,x,PROXY"},
        {"DOMAIN,,DIRECT", RuleAction::DOMAIN, {}, "DIRECT", {}, {}, false, false, "DOMAIN,DIRECT"},
        {"DST-PORT,443,DIRECT,no-resolve", RuleAction::DST_PORT, "443", "DIRECT", {}, {}, true, false, "DST-PORT,443,DIRECT"},
        {"", RuleAction::DOMAIN, {}, "DIRECT", {}, {}, false, false, "DOMAIN,DIRECT"},
        {"   ", RuleAction::DOMAIN, {}, "DIRECT", {}, {}, false, false, "DOMAIN,DIRECT"},
        {",", RuleAction::DOMAIN, {}, "DIRECT", {}, {}, false, false, "DOMAIN,DIRECT"},
    };
    // clang-format on
    for (const auto& c : cases) {
        const Rule r = Rule::parse(c.text, 7);
        EXPECT_EQ(r.id, 7) << c.text;
        EXPECT_EQ(r.ruleAction, c.action) << c.text;
        EXPECT_EQ(r.content, c.content) << c.text;
        EXPECT_EQ(r.ruleTarget, c.target) << c.text;
        EXPECT_EQ(r.ruleProvider, c.provider) << c.text;
        EXPECT_EQ(r.subRule, c.subRule) << c.text;
        EXPECT_EQ(r.noResolve, c.noResolve) << c.text;
        EXPECT_EQ(r.src, c.src) << c.text;
        EXPECT_EQ(r.order, std::nullopt) << c.text;
        EXPECT_EQ(r.rawValue(), c.raw) << c.text;
    }
    // An emptied payload moves the target into the payload's place on the way back.
    const Rule back = Rule::parse(Rule::parse("DOMAIN,,DIRECT").rawValue());
    EXPECT_EQ(back.content, "DIRECT");
    EXPECT_EQ(back.ruleTarget, std::nullopt);
    EXPECT_NE(Rule::parse("DOMAIN,a,B").id, Rule::parse("DOMAIN,a,B").id);
    EXPECT_EQ(Rule::parse("DOMAIN_SUFFIX,a,B").toJson()["ruleAction"], "DOMAIN");
    EXPECT_EQ(Rule::parse("DOMAIN-SUFFIX,a,B").toJson()["ruleAction"], "DOMAIN_SUFFIX");
    EXPECT_EQ(Rule::parse("DOMAIN-SUFFIX,a,B").rawValue().rfind("DOMAIN-SUFFIX", 0), 0u);
}

TEST(Rule, BlankAndOrderKeys) {
    const Rule blank = Rule::init();
    EXPECT_EQ(blank.id, -1);
    EXPECT_EQ(blank.ruleAction, RuleAction::DOMAIN);
    EXPECT_EQ(blank.ruleTarget, "DIRECT");
    EXPECT_EQ(blank.autoOrder(std::nullopt).order, "a0");
    const auto before = blank.autoOrder(std::string("a0")).order;
    ASSERT_TRUE(before);
    EXPECT_LT(*before, "a0");
    const Rule ordered = blank.copyWith({.order = "a5"});
    EXPECT_EQ(ordered.autoOrder(std::string("a0")), ordered);
    EXPECT_EQ(blank.copyWith({.order = ""}).autoOrder(std::nullopt).order, "a0");
    EXPECT_THROW(blank.autoOrder(std::string("a10")), enums::ArgumentError);
    EXPECT_EQ(Json(blank.toJson()).size(), 9u);
}

TEST(VarnelConfig, ReadsTheCoresDocument) {
    const Json doc = Json::parse(R"({
        "proxy-groups": [{"name": "G", "type": "select", "proxies": ["a", "b"]}],
        "rules": ["DOMAIN,a.com,G", "MATCH,DIRECT"],
        "proxies": [{"name": "a", "type": "Shadowsocks", "server": "s", "port": 1}],
        "rule-providers": {"ads": {"type": "http"}, "cn": {}},
        "sub-rules": {"s1": []},
        "proxyTypeMap": {"a": "Shadowsocks"}
    })");
    const VarnelConfig config = VarnelConfig::fromJson(doc);
    ASSERT_EQ(config.proxyGroups.size(), 1u);
    EXPECT_EQ(config.proxyGroups[0].proxies, (StrList{"a", "b"}));
    EXPECT_EQ(config.rules.size(), 2u);
    EXPECT_EQ(config.rules[1].ruleAction, RuleAction::MATCH);
    EXPECT_EQ(config.proxies[0], (Proxy{.name = "a", .type = "Shadowsocks"}));
    EXPECT_TRUE(config.proxyProviders.empty());
    EXPECT_EQ(config.ruleProviders, (StrList{"ads", "cn"}));
    EXPECT_EQ(config.subRules, (StrList{"s1"}));
    EXPECT_EQ(*config.proxyTypeMap.find("a"), "Shadowsocks");
    // A group without an id gets a fresh one on every read.
    EXPECT_NE(VarnelConfig::fromJson(doc).proxyGroups[0].id, config.proxyGroups[0].id);
    EXPECT_EQ(config.toJson().size(), 7u);

    for (const char* bad :
         {R"({"proxy-groups": [{"name": "G", "type": "smart"}]})",
          R"({"proxy-groups": [{"type": "select"}]})", R"({"proxy-groups": ["G"]})", R"({"rules": [1]})",
          R"({"rule-providers": ["ads"]})", R"({"proxies": [{"name": "a"}]})"})
        EXPECT_THROW(VarnelConfig::fromJson(Json::parse(bad)), std::exception) << bad;
}

TEST(ProxyGroup, WritesAllKeysWithNulls) {
    const Json json = ProxyGroup{.id = 1, .name = "G", .type = GroupType::Relay}.toJson();
    ASSERT_EQ(json.size(), 22u);
    int nulls = 0;
    for (const auto& v : json) nulls += v.is_null() ? 1 : 0;
    EXPECT_EQ(nulls, 19);
    EXPECT_EQ(json["type"], "relay");
}

}  // namespace
}  // namespace app::models
