#include "core/engine/config/proxies.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/engine/adapter/parser.h"
#include "core/engine/config/testing.h"

namespace core::config {
namespace {

using testing::ErrText;

Result<ParsedProxies> ProxiesOf(const std::string& doc, RawConfig* keep = nullptr) {
    auto raw = UnmarshalRawConfig(doc);
    EXPECT_TRUE(raw) << raw.Err().Message();
    if (!raw) return raw.Err();
    auto parsed = parseProxies(*raw, nullptr);
    if (keep) *keep = std::move(*raw);
    return parsed;
}

std::string Proxy(const std::string& name, const std::string& extra = "") {
    return "  - {name: " + name + ", type: http, server: 127.0.0.1, port: 1" + extra + "}\n";
}

std::vector<std::string> GroupNames(const RawConfig& raw) {
    std::vector<std::string> out;
    for (const yaml::Mapping& m : *raw.ProxyGroup) out.push_back(m.Find("name")->AsString());
    return out;
}

TEST(Proxies, EmptyDocumentHasTheBuiltinsAndGlobal) {
    auto p = ProxiesOf("");
    ASSERT_TRUE(p) << p.Err().Message();
    std::vector<std::string> names;
    for (const auto& [name, proxy] : p->Proxies) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"COMPATIBLE", "DIRECT", "GLOBAL", "PASS", "PASS-RULE",
                                               "REJECT", "REJECT-DROP"}));
    ASSERT_EQ(p->Providers.count("default"), 1u);
    EXPECT_EQ(p->Providers.at("default")->Count(), 2u);
    EXPECT_EQ(*GetProxyNameList(), (std::vector<std::string>{"DIRECT", "REJECT"}));
}

TEST(Proxies, GroupsAreBuiltAfterTheGroupsTheyList) {
    RawConfig raw;
    auto p = ProxiesOf(
        "proxies:\n" + Proxy("p") + Proxy("q") +
            "proxy-groups:\n  - {name: A, type: select, proxies: [B, p]}\n"
            "  - {name: B, type: select, proxies: [q]}\n  - {name: C, type: fallback, proxies: [A]}\n",
        &raw);
    ASSERT_TRUE(p) << p.Err().Message();
    EXPECT_EQ(GroupNames(raw), (std::vector<std::string>{"B", "A", "C"}));
    EXPECT_EQ(*GetProxyNameList(), (std::vector<std::string>{"DIRECT", "REJECT", "p", "q", "A", "B", "C"}));
    EXPECT_EQ(p->Proxies.count("A") + p->Proxies.count("B") + p->Proxies.count("GLOBAL"), 3u);
    // The catch-all list: every name of the list.
    EXPECT_EQ(p->Providers.at("default")->Count(), 7u);
}

TEST(Proxies, RefusesLoopsDuplicatesAndReservedNames) {
    struct Case {
        std::string doc;
        std::string error;
    } cases[] = {
        {"proxy-groups:\n  - {name: A, type: select, proxies: [A]}\n",
         "loop is detected in ProxyGroup, please check following ProxyGroups: [A]"},
        {"proxies:\n" + Proxy("p") +
             "proxy-groups:\n  - {name: A, type: select, proxies: [B, p]}\n  - {name: B, type: select, "
             "proxies: [A]}\n"
             "  - {name: C, type: select, proxies: [A]}\n",
         "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
        {"proxy-groups:\n  - {name: A, type: select, proxies: [DIRECT]}\n  - {name: A, type: select, "
         "proxies: [DIRECT]}\n",
         "ProxyGroup A: duplicate group name"},
        {"proxies:\n" + Proxy("A") + "proxy-groups:\n  - {name: A, type: select, proxies: [DIRECT]}\n",
         "proxy group A: the duplicate name"},
        {"proxies:\n" + Proxy("p") + Proxy("p"), "proxy p is the duplicate name"},
        {"proxies:\n" + Proxy("DIRECT"), "proxy DIRECT is the duplicate name"},
        {"proxies:\n  - {name: x}\n", "proxy 0 (x): missing type"},
        {"proxies:\n  - {type: ss}\n", "proxy 0: '' has unset fields: cipher, name, password, port, server"},
        {"proxy-groups:\n  - {type: select, proxies: [DIRECT]}\n  - {name: 5, type: select}\n",
         "proxy group 0: missing name"},
        {"proxy-providers:\n  default: {type: inline, payload: []}\n",
         "can not defined a provider called `default`"},
        {"proxies:\n" + Proxy("a", ", dialer-proxy: b") + Proxy("b", ", dialer-proxy: c") +
             Proxy("c", ", dialer-proxy: b"),
         "proxy [a] has circular dialer-proxy dependency"},
        {"proxies:\n" + Proxy("a", ", dialer-proxy: nowhere"), "proxy [a] dialer-proxy [nowhere] not found"},
    };
    const auto before = GetProxyNameList();
    for (const Case& c : cases) EXPECT_EQ(ErrText(ProxiesOf(c.doc)), c.error) << c.doc;
    EXPECT_EQ(GetProxyNameList(), before);  // a failed parse leaves the list alone
}

// Shadowsocks, SOCKS5 and HTTP entries, which the parse builds on many threads, between kinds it
// builds in document order; with a few options that change what is built.
std::string MixedProxy(int i) {
    const std::string head =
        "  - {name: m" + std::to_string(i) + ", server: 127.0.0.1, port: " + std::to_string(1000 + i) + ", ";
    switch (i % 7) {
        case 0:
            return head + "type: ss, cipher: aes-128-gcm, password: pw" + std::to_string(i) +
                   ", udp: true}\n";
        case 1:
            return head + "type: ss, cipher: chacha20-ietf-poly1305, password: p, plugin: obfs, " +
                   "plugin-opts: {mode: tls, host: h" + std::to_string(i) + "}}\n";
        case 2:
            return head + "type: socks5, udp: true, username: u, password: p}\n";
        case 3:
            return head + "type: http, tls: true, sni: s" + std::to_string(i) + ", skip-cert-verify: true}\n";
        case 4:
            return head + "type: trojan, password: p, sni: t" + std::to_string(i) + "}\n";
        case 5:
            return "  - {name: m" + std::to_string(i) + ", type: direct, ip-version: ipv4}\n";
        default:
            return head + "type: http, interface-name: lo, routing-mark: " + std::to_string(i) + "}\n";
    }
}

// What a proxy shows of itself, its random id left out.
std::string Shown(const constant::ProxyPtr& p) {
    auto json = p->MarshalJSON();
    EXPECT_TRUE(json) << json.Err().Message();
    if (!json) return "";
    json->erase("id");
    const constant::ProxyInfo info = p->ProxyInfo();
    return json->dump() + " " + p->Name() + " " + p->Addr() + " " + std::to_string(p->SupportUDP()) +
           std::to_string(p->SupportUOT()) + std::to_string(info.TFO) + std::to_string(info.MPTCP) + " " +
           info.Interface + " " + std::to_string(info.RoutingMark) + " " + info.DialerProxy;
}

TEST(Proxies, ProxiesBuiltOnManyThreadsAreTheirSerialBuild) {
    std::string doc = "proxies:\n";
    const int count = 500;
    for (int i = 0; i < count; ++i) doc += MixedProxy(i);
    RawConfig raw;
    auto p = ProxiesOf(doc, &raw);
    ASSERT_TRUE(p) << p.Err().Message();
    std::vector<std::string> names = {"DIRECT", "REJECT"};
    for (int i = 0; i < count; ++i) {
        const yaml::Mapping& entry = (*raw.Proxy)[static_cast<std::size_t>(i)];
        auto serial = adapter::ParseProxy(entry, {adapter::WithTunnelForAPI(nullptr)});
        ASSERT_TRUE(serial) << serial.Err().Message();
        const std::string name = "m" + std::to_string(i);
        ASSERT_EQ(p->Proxies.count(name), 1u) << name;
        EXPECT_EQ(Shown(p->Proxies.at(name)), Shown(*serial)) << name;
        names.push_back(name);
    }
    EXPECT_EQ(*GetProxyNameList(), names);
}

// Failures of entries built ahead (a bad cipher, a bad port) and in order (an unknown kind, a
// duplicate name): the first in document order is the one reported, whichever thread met it.
TEST(Proxies, TheFirstFailureInDocumentOrderIsReported) {
    const std::string badCipher = "type: ss, server: 127.0.0.1, port: 1, cipher: nosuch, password: p}\n";
    const std::string badPort = "type: socks5, server: 127.0.0.1, port: what}\n";
    const std::string unknown = "type: nosuch}\n";
    struct Bad {
        int at;
        std::string rest;  // after "name: bN, "; empty: the name of entry 0 again
    };
    struct Case {
        std::vector<Bad> bad;
        int first;
    } cases[] = {
        {{{40, badCipher}, {250, badPort}}, 40},
        {{{250, badCipher}, {40, badPort}}, 40},
        {{{100, unknown}, {200, badCipher}}, 100},
        {{{50, badCipher}, {150, unknown}}, 50},
        {{{120, ""}, {280, badPort}}, 120},
        {{{100, badPort}, {200, ""}}, 100},
        {{{299, badCipher}}, 299},
        {{{0, badPort}, {1, badCipher}}, 0},
    };
    for (const Case& c : cases) {
        std::string doc = "proxies:\n";
        std::string expected;
        for (int i = 0; i < 300; ++i) {
            std::string entry = MixedProxy(i);
            for (const Bad& b : c.bad) {
                if (b.at != i) continue;
                entry = b.rest.empty() ? MixedProxy(0) : "  - {name: b" + std::to_string(i) + ", " + b.rest;
            }
            doc += entry;
            if (i != c.first) continue;
            if (entry == MixedProxy(0) && i != 0) {
                expected = "proxy m0 is the duplicate name";
                continue;
            }
            auto mapping = yaml::Parse(entry.substr(4));
            ASSERT_TRUE(mapping && mapping->IsMapping());
            auto serial = adapter::ParseProxy(mapping->AsMapping(), {});
            ASSERT_FALSE(serial) << entry;
            expected =
                "proxy " + std::to_string(i) + " (b" + std::to_string(i) + "): " + serial.Err().Message();
        }
        EXPECT_EQ(ErrText(ProxiesOf(doc)), expected) << c.first;
    }
}

TEST(Proxies, GroupsSeeProvidersAndDialerProxiesSeeGroups) {
    auto p = ProxiesOf("proxies:\n" + Proxy("a", ", dialer-proxy: G") +
                       "proxy-providers:\n  pp:\n    type: inline\n    payload:\n"
                       "      - {name: inline1, type: http, server: 127.0.0.1, port: 2}\n"
                       "proxy-groups:\n  - {name: G, type: select, use: [pp]}\n");
    ASSERT_TRUE(p) << p.Err().Message();
    ASSERT_EQ(p->Providers.count("pp"), 1u);
    EXPECT_EQ(p->Providers.at("pp")->Count(), 1u);
    auto* group = dynamic_cast<adapter::outboundgroup::ProxyGroup*>(p->Proxies.at("G")->Adapter().get());
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->Now(), "inline1");
}

TEST(Proxies, AnOwnGlobalGroupIsKept) {
    auto p = ProxiesOf("proxy-groups:\n  - {name: GLOBAL, type: select, proxies: [REJECT]}\n");
    ASSERT_TRUE(p) << p.Err().Message();
    EXPECT_EQ(p->Providers.count("default"), 1u);
    auto* group = dynamic_cast<adapter::outboundgroup::ProxyGroup*>(p->Proxies.at("GLOBAL")->Adapter().get());
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->Now(), "REJECT");
}

TEST(Proxies, GroupErrorsCountInDependencyOrder) {
    // B comes first once sorted, so its failure is group 0 although the document lists it second.
    auto p = ProxiesOf(
        "proxy-groups:\n  - {name: A, type: select, proxies: [B]}\n  - {name: B, type: relay, proxies: "
        "[DIRECT]}\n");
    EXPECT_EQ(ErrText(p).rfind("proxy group[0]: ", 0), 0u) << ErrText(p);
}

}  // namespace
}  // namespace core::config
