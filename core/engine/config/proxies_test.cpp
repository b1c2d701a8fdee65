#include "core/engine/config/proxies.h"

#include <gtest/gtest.h>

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
