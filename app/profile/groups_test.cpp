// Groups from the core's report: which names are groups, their members and choices, and ordering.

#include "app/profile/groups.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/common/qt_test_support.h"
#include "app/enum/errors.h"

namespace app::profile {
namespace {

using common::Json;
using models::ComputeGroupsState;
using models::DelayMap;
using models::List;
using models::ProxiesSortType;
using models::StrMap;

constexpr const char* kDefaultUrl = "https://default.test/204";

Json GroupJson(const char* type, std::vector<std::string> all, const char* now = "",
               const char* testUrl = nullptr) {
    Json g = {{"type", type}, {"all", all}, {"now", now}};
    if (testUrl) g["testUrl"] = testUrl;
    return g;
}
Json ProxyJson(const char* type) { return {{"type", type}}; }

ComputeGroupsState StateOf(Json proxies, std::vector<std::string> all,
                           ProxiesSortType sort = ProxiesSortType::none, DelayMap delays = {},
                           StrMap selected = {}) {
    std::vector<std::pair<std::string, models::Untyped>> entries;
    for (auto it = proxies.begin(); it != proxies.end(); ++it) {
        Json v = it.value();
        if (v.is_object()) v["name"] = it.key();
        entries.emplace_back(it.key(), models::Untyped(v));
    }
    return ComputeGroupsState{
        .proxiesData = models::ProxiesData{.proxies = models::UntypedMap(std::move(entries)),
                                           .all = models::StrList(std::move(all))},
        .sortType = sort,
        .delayMap = std::move(delays),
        .selectedMap = std::move(selected),
        .defaultTestUrl = kDefaultUrl,
    };
}

std::vector<std::string> Members(const models::Group& g) {
    std::vector<std::string> names;
    for (const auto& p : g.all) names.push_back(p.name);
    return names;
}

TEST(Groups, BuildsTheGroupsOfTheReport) {
    EXPECT_TRUE(buildGroups(StateOf(Json::object(), {"G"})).empty());
    Json proxies = {
        {"Sel", GroupJson("Selector", {"a", "missing", "Auto"})},
        {"Auto", GroupJson("URLTest", {"a", "b"})},
        {"Empty", GroupJson("Selector", {})},
        {"DIRECT", ProxyJson("Direct")},
        {"a", ProxyJson("Shadowsocks")},
        {"b", ProxyJson("Trojan")},
    };
    auto groups = buildGroups(StateOf(proxies, {"Sel", "DIRECT", "Auto", "Empty", "nothing"}));
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].name, "Sel");
    EXPECT_EQ(Members(groups[0]), (std::vector<std::string>{"a", "Auto"}));
    // A selector without a choice shows its first member; a URL test keeps the core's empty choice.
    EXPECT_EQ(groups[0].now, "a");
    EXPECT_EQ(groups[1].name, "Auto");
    EXPECT_EQ(groups[1].now, "");
    EXPECT_EQ(groups[2].now, std::nullopt);
    EXPECT_EQ(groups[0].all[1].type, "URLTest");

    // An object the record reader cannot read fails the whole build.
    Json broken = {{"G", GroupJson("Selector", {"x"})}, {"x", {{"type", 5}}}};
    EXPECT_THROW(buildGroups(StateOf(broken, {"G"})), enums::FormatError);
}

TEST(Groups, SortsByNameAndByDelay) {
    Json proxies = {{"G", GroupJson("Selector", {"a", "B", "c", "d"})},
                    {"a", ProxyJson("Http")},
                    {"B", ProxyJson("Http")},
                    {"c", ProxyJson("Http")},
                    {"d", ProxyJson("Http")}};
    auto byName = buildGroups(StateOf(proxies, {"G"}, ProxiesSortType::name));
    EXPECT_EQ(Members(byName[0]), (std::vector<std::string>{"B", "a", "c", "d"}));

    DelayMap delays{{kDefaultUrl, {{"a", 120}, {"B", std::nullopt}, {"c", -1}, {"d", 80}}}};
    auto byDelay = buildGroups(StateOf(proxies, {"G"}, ProxiesSortType::delay, delays));
    EXPECT_EQ(Members(byDelay[0]), (std::vector<std::string>{"d", "a", "B", "c"}));
    // Without a sort the core's order stays.
    EXPECT_EQ(Members(buildGroups(StateOf(proxies, {"G"}, ProxiesSortType::none, delays))[0]),
              (std::vector<std::string>{"a", "B", "c", "d"}));
}

TEST(Groups, NestedGroupsAreMeasuredThroughTheirChoice) {
    // Outer lists a plain proxy and the group Inner, whose choice y was measured under Inner's own
    // URL; Inner ranks by that, not by anything under the outer URL.
    Json proxies = {
        {"Outer", GroupJson("Selector", {"x", "Inner"})},
        {"Inner", GroupJson("Selector", {"y", "z"}, "", "https://inner.test/204")},
        {"x", ProxyJson("Http")},
        {"y", ProxyJson("Http")},
        {"z", ProxyJson("Http")},
    };
    DelayMap delays{{kDefaultUrl, {{"x", 200}, {"y", 900}}}, {"https://inner.test/204", {{"y", 50}}}};
    auto groups =
        buildGroups(StateOf(proxies, {"Outer", "Inner"}, ProxiesSortType::delay, delays, {{"Inner", "y"}}));
    EXPECT_EQ(Members(groups[0]), (std::vector<std::string>{"Inner", "x"}));

    // A stored selection that names no member does not count; the selector's first member does.
    ProxySelectionResolver resolver(groups, {{"Inner", "nobody"}});
    EXPECT_EQ(resolver.resolve("Inner").proxyName, "y");
    EXPECT_EQ(resolver.resolve("Inner").testUrl, "https://inner.test/204");
    EXPECT_EQ(resolver.resolve("x").proxyName, "x");
    EXPECT_EQ(resolver.resolve("x").testUrl, std::nullopt);
    EXPECT_TRUE(resolver.resolve("x").group);
    EXPECT_FALSE(resolver.resolve("").group);
}

TEST(Groups, GroupsThatSelectEachOtherEndTheWalk) {
    Json proxies = {{"A", GroupJson("Selector", {"B"}, "B")}, {"B", GroupJson("Selector", {"A"}, "A")}};
    auto groups = buildGroups(StateOf(proxies, {"A", "B"}, ProxiesSortType::delay));
    ASSERT_EQ(groups.size(), 2u);
    ProxySelectionResolver resolver(groups, {});
    EXPECT_EQ(resolver.resolve("A").proxyName, "A");
}

TEST(Groups, DelayTestNames) {
    EXPECT_NE(delayTestKey("https://a/", "p"), delayTestKey("https://b/", "p"));
    EXPECT_EQ(delayTestKey("u", "p"), std::string("u\0p", 3));
    EXPECT_EQ(resolveDelayTestUrl("  https://default/  ", "  ", " "), "https://default/");
    EXPECT_EQ(resolveDelayTestUrl("d", "g", std::nullopt), "g");
    EXPECT_EQ(resolveDelayTestUrl("d", "g", "e"), "e");
    EXPECT_EQ(resolveDelayTestUrl(std::nullopt, std::nullopt, ""), "");
}

TEST(Groups, BuildsOnAWorker) {
    Json proxies = {{"G", GroupJson("Selector", {"a"})}, {"a", ProxyJson("Http")}};
    EXPECT_EQ(common::Await(toGroupsTask(StateOf(proxies, {"G"}))).size(), 1u);
}

}  // namespace
}  // namespace app::profile
