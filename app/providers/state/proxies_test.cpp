// The proxies' derived values: groups by mode and query, selections through nested groups and
// cycles, delays under a group's own URL, and a proxy's description.

#include <gtest/gtest.h>

#include "app/common/fake_clock.h"
#include "app/providers/state/proxies.h"
#include "app/providers/test_support.h"

namespace app::providers {
namespace {

using models::Group;
using models::GroupType;
using models::List;
using models::Proxy;

Proxy P(std::string name, std::string type = "Shadowsocks", std::optional<std::string> now = std::nullopt) {
    return Proxy{.name = std::move(name), .type = std::move(type), .now = std::move(now)};
}

Group G(std::string name, GroupType type, std::vector<Proxy> all, std::optional<std::string> now = std::nullopt,
        std::optional<bool> hidden = false, std::optional<std::string> testUrl = std::nullopt) {
    return Group{.type = type, .all = List<Proxy>(std::move(all)), .now = std::move(now), .hidden = hidden,
                 .testUrl = std::move(testUrl), .name = std::move(name)};
}

struct Proxies {
    // The settings follow the stored profiles: from a database of the test's own, not the user's,
    // delivered on this thread only when the test runs it (never, here).
    testing::TestDatabase db;
    common::FakeClock clock;
    Container c{{}, &clock};
    // The settings are auto-disposed: something must hold them, as the store action does in the app.
    Subscription patch = c.listen<models::PatchVarnelConfig>(
        patchVarnelConfigProvider, [](const std::optional<models::PatchVarnelConfig>&, const models::PatchVarnelConfig&) {});
    void groups(std::vector<Group> gs) {
        c.notifier<Groups>(groupsProvider)->setState(List<Group>(std::move(gs)));
        c.flush();
    }
    void mode(models::Mode m) {
        c.notifier<PatchVarnelConfigNotifier>(patchVarnelConfigProvider)->update([m](const models::PatchVarnelConfig& p) {
            return p.copyWith({.mode = m});
        });
        c.flush();
    }
    std::vector<std::string> names(const models::GroupsState& s) {
        std::vector<std::string> out;
        for (const auto& g : s.value) out.push_back(g.name);
        return out;
    }
};

TEST(ProxiesState, GroupsByModeWithoutTheCoresChoices) {
    Proxies p;
    p.groups({G("GLOBAL", GroupType::Selector, {P("a")}), G("Hidden", GroupType::Selector, {P("a")}, {}, true),
              G("Plain", GroupType::Selector, {P("a"), P("b")}, "b"), G("Unset", GroupType::Selector, {P("a")}, {}, {})});
    const std::pair<models::Mode, std::vector<std::string>> cases[] = {
        {models::Mode::rule, {"Plain"}},
        {models::Mode::global, {"GLOBAL", "Hidden", "Plain", "Unset"}},
        {models::Mode::direct, {}},
    };
    for (const auto& [mode, want] : cases) {
        p.mode(mode);
        EXPECT_EQ(p.names(p.c.read(currentGroupsStateProvider)), want) << enums::NameOf(mode);
    }
    p.mode(models::Mode::global);
    const auto shown = p.c.read(currentGroupsStateProvider).value;
    EXPECT_EQ(shown[0], p.c.read(groupsProvider)[0]);  // nothing to drop: unchanged
    EXPECT_EQ(shown[2].now, "");                        // the core's choice is not part of the list
}

TEST(ProxiesState, QueryMatchesMembersInAnyCase) {
    Proxies p;
    p.groups({G("One", GroupType::Selector, {P("hk-SS1"), P("jp")}), G("Two", GroupType::Selector, {P("us")})});
    const auto filtered = p.c.read(filterGroupsStateProvider("ss"));
    ASSERT_EQ(p.names(filtered), std::vector<std::string>{"One"});
    ASSERT_EQ(filtered.value[0].all.size(), 1u);
    EXPECT_EQ(filtered.value[0].all[0].name, "hk-SS1");
    EXPECT_EQ(p.names(p.c.read(filterGroupsStateProvider(""))).size(), 2u);
}

TEST(ProxiesState, SelectionsDelaysAndDescriptions) {
    Proxies p;
    p.groups({G("A", GroupType::Selector, {P("B", "Selector"), P("x")}, "B", false, "http://a/"),
              G("B", GroupType::URLTest, {P("y"), P("z")}, "z", false, "http://b/"),
              G("C", GroupType::Selector, {P("D", "Selector")}, "D"), G("D", GroupType::Selector, {P("C", "Selector")}, "C"),
              G("E", GroupType::URLTest, {P("y")}, "")});
    // Nested: A selects B, B (url-test) the core's z, under B's URL.
    const auto a = p.c.read(realSelectedProxyStateProvider("A"));
    EXPECT_EQ(a.proxyName, "z");
    EXPECT_EQ(a.testUrl, "http://b/");
    // A cycle ends at the first repeated name.
    EXPECT_EQ(p.c.read(realSelectedProxyStateProvider("C")).proxyName, "C");
    const std::pair<Proxy, std::string> descs[] = {
        {P("B", "URLTest"), "URLTest(z)"},
        {P("gone", "Selector"), "Selector"},
        {P("y"), "Shadowsocks"},
    };
    for (const auto& [proxy, want] : descs) EXPECT_EQ(p.c.read(proxyDescProvider(proxy)), want) << proxy.name;
    // A delay measured under the group's own URL is found without one given.
    p.c.notifier<DelayDataSource>(delayDataSourceProvider)->setDelay(models::Delay{.name = "z", .url = "http://b/", .value = 42});
    p.c.flush();
    EXPECT_EQ(p.c.read(delayProvider("A")), 42);
    EXPECT_EQ(p.c.read(delayProvider("A", "http://other/")), std::nullopt);
    p.c.notifier<PendingDelayTests>(pendingDelayTestsProvider)->acquire({std::string("http://b/") + '\0' + "z"});
    p.c.flush();
    EXPECT_TRUE(p.c.read(delayTestPendingProvider("B")));
    EXPECT_FALSE(p.c.read(delayTestPendingProvider("x")));
    EXPECT_EQ(RealTestUrl(std::string("  "), " http://s/ "), "http://s/");
}

}  // namespace
}  // namespace app::providers
