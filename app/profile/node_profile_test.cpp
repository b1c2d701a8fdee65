// Node profiles: spotting share links, merging nodes under unique names, rendering the template.

#include "app/profile/node_profile.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/enum/errors.h"
#include "app/profile/test_support.h"
#include "app/profile/yaml.h"

namespace app::profile {
namespace {

using testing::ReadFile;
using testing::Testdata;

Node Ss(const char* name, int port, const char* server = "127.0.0.1") {
    return {{"name", name},    {"type", "ss"}, {"server", server}, {"port", port}, {"cipher", "aes-256-gcm"},
            {"password", "pw"}};
}

std::vector<std::string> NamesOf(const std::vector<Node>& nodes) {
    std::vector<std::string> names;
    for (const auto& n : nodes) names.push_back(ProxyNodeExt::nodeName(n));
    return names;
}

TEST(NodeProfile, SpotsShareLinkTexts) {
    struct Case {
        const char* text;
        bool links;
    };
    const Case cases[] = {
        {"first line\nsecond\nvless://uu@h:443#n\n", true},
        {"://nothing", false},
        {"https://example.com/sub", false},
        {"SS://YWVzLTI1Ni1nY206cGFzcw@h:1#x", true},
        {"  hy2+realm://h:443/r", true},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isShareLinkText(c.text), c.links) << c.text;
}

TEST(NodeProfile, MergesUnderUniqueNames) {
    const auto tmpl = NodeProfileTemplate::fromYaml(ReadFile(Testdata("node_profile_template.yaml")));
    const auto reserved = tmpl.reservedNames();
    EXPECT_TRUE(reserved.count("DIRECT") && reserved.count("GLOBAL") && reserved.count("Nodes"));

    auto first = mergeNodes({}, {Ss("N", 1), Ss("N", 2), Ss("DIRECT", 3), Ss("Nodes", 4)}, reserved);
    EXPECT_EQ(first.added, 4);
    EXPECT_EQ(NamesOf(first.nodes), (std::vector<std::string>{"N", "N 2", "DIRECT 2", "Nodes 2"}));

    // The same endpoints again, under other names and with keys in another order: all skipped.
    Node reordered = {{"port", 1},    {"password", "pw"}, {"cipher", "aes-256-gcm"}, {"server", "127.0.0.1"},
                      {"type", "ss"}, {"name", "other"}};
    auto again = mergeNodes(first.nodes, {reordered, Ss("x", 2), Ss("N", 5), Ss("N", 5)}, reserved);
    EXPECT_EQ(again.added, 1);
    EXPECT_EQ(again.skipped, 3);
    EXPECT_EQ(NamesOf(again.nodes).back(), "N 3");

    // Nameless nodes take their address.
    Node v6 = {{"type", "socks5"}, {"server", "::1"}, {"port", 1080}};
    Node bare = {{"type", "socks5"}, {"port", 1081}, {"name", "  "}};
    auto nameless = mergeNodes({}, {v6, bare}, reserved);
    EXPECT_EQ(NamesOf(nameless.nodes), (std::vector<std::string>{"[::1]:1080", ":1081"}));
    EXPECT_EQ(ProxyNodeExt::nodeType(v6), "socks5");
}

TEST(NodeProfile, RendersTheTemplate) {
    const auto tmpl = NodeProfileTemplate::fromYaml(ReadFile(Testdata("node_profile_template.yaml")));
    const auto merged = mergeNodes({}, {Ss("one", 1), Ss("two", 2)}, tmpl.reservedNames());
    const std::string text = tmpl.render(merged.nodes);
    testing::ExpectGoldenText("node_profile.yaml", text);
    const Json doc = parseYaml(text);
    EXPECT_EQ(doc["proxies"].size(), 2u);
    const Json& groups = doc["proxy-groups"];
    EXPECT_EQ(groups[0]["proxies"], (Json{"one", "two", "DIRECT"}));
    EXPECT_EQ(groups[2]["proxies"], Json::array());
    EXPECT_EQ(groups[3]["proxies"], (Json{"Nodes"}));
    EXPECT_EQ(groups[3]["use"], (Json{"extra-a", "extra-b"}));
    // The stored document gives its nodes back.
    EXPECT_EQ(nodesOfProfile(text), merged.nodes);

    // Without nodes, a group of nothing but the node placeholder falls back to DIRECT.
    const Json empty = parseYaml(tmpl.render({}));
    EXPECT_EQ(empty["proxy-groups"][1]["proxies"], (Json{"DIRECT"}));
    EXPECT_EQ(empty["proxy-groups"][2]["proxies"], Json::array());

    const NodeProfileTemplate bad(Json{{"proxy-groups", {{{"name", "G"}, {"proxies", "x"}}}}});
    EXPECT_THROW(bad.render({}), enums::FormatError);
    EXPECT_EQ(parseYaml(NodeProfileTemplate(Json::object()).render({}))["proxy-groups"], Json::array());
}

TEST(NodeProfile, ReadsNodesLeniently) {
    EXPECT_TRUE(nodesOfProfile("proxies: 3\n").empty());
    EXPECT_TRUE(nodesOfProfile("- a\n").empty());
    EXPECT_EQ(nodesOfProfile("proxies: [1, {name: a, port: 2}]\n"),
              (std::vector<Node>{{{"name", "a"}, {"port", 2}}}));
    EXPECT_THROW(nodesOfProfile("proxies: [\n"), enums::FormatError);
}

}  // namespace
}  // namespace app::profile
