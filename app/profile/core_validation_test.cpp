// Against the real ZelkVarnelCore over its pipe: every golden document is accepted, a profile parsed
// by the core and rewritten by a script builds into a document the core accepts, share links of
// every scheme become a node profile the core accepts, and hostile YAML is refused by both readers.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "app/common/test_files.h"
#include "app/enum/errors.h"
#include "app/profile/node_profile.h"
#include "app/profile/real_profile.h"
#include "app/profile/script.h"
#include "app/profile/test_support.h"
#include "app/profile/yaml.h"
#include "tests/support/core_client.h"

namespace app::profile {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::Testdata;
using tests::support::CoreClient;

class CoreValidation : public ::testing::Test {
  protected:
    void SetUp() override {
        common::TestApp();
        CoreClient::Options o;
        o.binary = ZV_CORE_BINARY;
        o.stderrFile = (home_.path() / "core.log").string();
        auto core = CoreClient::Start(o);
        ASSERT_TRUE(core) << core.Err().Message();
        core_ = std::move(*core);
        ASSERT_EQ(core_->Result("initVarnel", {{"home-dir", home_.path().string()}, {"version", 10}}), true);
    }

    // The core's verdict on a document: empty when it loads.
    std::string Validate(const std::string& text) {
        const fs::path file = home_.path() / "config.yaml";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        return core_->Result("validateConfig", file.string()).get<std::string>();
    }

    common::TestDir home_;
    std::unique_ptr<CoreClient> core_;
};

TEST_F(CoreValidation, AcceptsEveryGoldenDocument) {
    for (const char* name :
         {"script_override.yaml", "custom_override.yaml", "text_values.yaml", "node_profile.yaml"}) {
        EXPECT_EQ(core_->Result("validateConfig", Testdata(name)), "") << name;
    }
}

TEST_F(CoreValidation, BuildsFromTheCoresParsedProfile) {
    // The profile as a user's file; the core parses it, the script rewrites it, the app builds it.
    const fs::path profile = home_.path() / "profiles" / "7.yaml";
    fs::create_directories(profile.parent_path());
    std::ofstream(profile) << yaml().encode(
        common::ParseJson(ReadFile(Testdata("script_override.raw.json"))));
    const Json parsed = core_->Result("getConfig", profile.string());
    ASSERT_TRUE(parsed.is_object()) << parsed.dump();
    // The core's JSON form names the rules "rule"; the app's bridge hands them on as "rules".
    Json raw = Json::object();
    for (auto it = parsed.begin(); it != parsed.end(); ++it)
        raw[it.key() == "rule" ? "rules" : it.key()] = it.value();
    testing::InitNativeLib();
    raw = _handleEvaluate(ReadFile(Testdata("script_override.js")), std::move(raw));
    auto state = testing::BaseState(std::move(raw))
                     .copyWith({.profilesPath = (home_.path() / "profiles").string(),
                                .appendSystemDns = true,
                                .directCidrs = models::StrList{"172.20.0.10/32"}});
    const RealProfile built = _makeRealProfileTask(state);
    EXPECT_EQ(Validate(built.yaml), "");
    const Json again = core_->Result("getConfig", (home_.path() / "config.yaml").string());
    EXPECT_EQ(again["rule"][0], "IP-CIDR,172.20.0.10/32,DIRECT,no-resolve");
    EXPECT_EQ(again["profile"]["store-selected"], false);
    bool scripted = false;
    for (const Json& p : again["proxies"]) scripted = scripted || p["name"] == "added-by-script";
    EXPECT_TRUE(scripted);
}

TEST_F(CoreValidation, ShareLinksOfEverySchemeBecomeANodeProfile) {
    const std::string links =
        "ss://YWVzLTI1Ni1nY206cGFzcw@127.0.0.1:8388#Same\n"
        "ssr://MTI3LjAuMC4xOjg0NDM6b3JpZ2luOmFlcy0yNTYtY2ZiOnBsYWluOmNIYy8/cmVtYXJrcz1VMU5T\n"
        "vmess://uu@h:443?type=grpc&serviceName=svc&security=tls&encryption=none#Same\n"
        "vless://b831381d-6324-4d53-ad4f-8cda48b30811@h:443?type=ws&path=%2Fp&host=w.com&security=tls#Same\n"
        "trojan://pw@h:443?sni=s&type=ws&path=/t#DIRECT\n"
        "tuic://b831381d-6324-4d53-ad4f-8cda48b30811:pw@h:443?congestion_control=bbr&alpn=h3#TU\n"
        "hysteria://h:443?peer=s&auth=a&upmbps=10&downmbps=50&alpn=h3#H\n"
        "hysteria2://pw@h:443?sni=s#H2\n"
        "hy2://user:pass@h:8443/?sni=s&obfs=salamander&obfs-password=op#H2\n"
        "hysteria2+realm://tok@h:8443/my-realm?auth=pw#R2\n"
        "hy2+realm://h:443/r#HR\n"
        "anytls://pw@h:443?sni=s#A\n"
        "mierus://u:p@h?port=1000&protocol=TCP&profile=M\n"
        "socks://h:1080#K\n"
        "socks5://u:p@h:1081#K\n"
        "socks5h://YWxpY2U6c2VjcmV0@h:1082#Nodes\n";
    ASSERT_TRUE(isShareLinkText(links));
    Json converted = core_->Result("convertShareLinks", links);
    ASSERT_TRUE(converted.is_array());
    std::set<std::string> types;
    std::vector<Node> incoming;
    for (const Json& n : converted) {
        types.insert(n["type"].get<std::string>());
        incoming.push_back(n);
    }
    EXPECT_GE(incoming.size(), 12u) << converted.dump();
    EXPECT_GE(types.size(), 9u) << converted.dump();

    const auto tmpl = NodeProfileTemplate::fromYaml(ReadFile(Testdata("node_profile_template.yaml")));
    auto merged = mergeNodes({}, incoming, tmpl.reservedNames());
    EXPECT_EQ(merged.added, static_cast<std::int64_t>(incoming.size()));
    std::set<std::string> names;
    for (const Node& n : merged.nodes) {
        const std::string name = ProxyNodeExt::nodeName(n);
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_FALSE(tmpl.reservedNames().count(name)) << name;
    }
    EXPECT_TRUE(names.count("DIRECT 2"));
    EXPECT_TRUE(names.count("Nodes 2"));
    const std::string text = tmpl.render(merged.nodes);
    EXPECT_EQ(Validate(text), "");

    // Importing the same links again adds nothing.
    auto again = mergeNodes(nodesOfProfile(text), incoming, tmpl.reservedNames());
    EXPECT_EQ(again.added, 0);
    EXPECT_EQ(again.skipped, static_cast<std::int64_t>(incoming.size()));
}

TEST_F(CoreValidation, HostileYamlIsRefusedByBothReaders) {
    const std::string laughs = testing::BillionLaughs();
    const std::string deep = "proxies: " + std::string(200, '[') + std::string(200, ']') + "\n";
    for (const std::string& text : {laughs, deep}) {
        EXPECT_NE(Validate(text), "");
        EXPECT_THROW(nodesOfProfile(text), enums::FormatError);
    }
}

}  // namespace
}  // namespace app::profile
