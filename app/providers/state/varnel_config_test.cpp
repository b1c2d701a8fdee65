// A profile's parsed configuration from the real core's `getConfig`, through the test suite's
// app-side client, and the parse on bad maps.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "app/common/fake_clock.h"
#include "app/common/qt_test_support.h"
#include "app/common/test_files.h"
#include "app/providers/state/system.h"
#include "app/providers/test_support.h"
#include "tests/support/core_client.h"

namespace app::providers {
namespace {

using tests::support::CoreClient;

class VarnelConfigTest : public ::testing::Test {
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
        std::filesystem::create_directories(home_.path() / "profiles");
        // What the core controller does: ask for the profile's file and hand the rules on as
        // "rules".
        setGetConfig([this](std::int64_t id) {
            const auto answer = core_->Call(
                "getConfig", (home_.path() / "profiles" / (std::to_string(id) + ".yaml")).string());
            // A good answer has no "error" key, and a const [] of a missing key reads past the map.
            if (!answer || (answer->contains("error") && !answer->at("error").is_null())) {
                return common::Deferred<common::Json>::failed(std::make_exception_ptr(
                    std::runtime_error(answer ? answer->at("error").dump() : std::string("no answer"))));
            }
            common::Json map = common::Json::object();
            for (auto it = (*answer)["result"].begin(); it != (*answer)["result"].end(); ++it)
                map[it.key() == "rule" ? "rules" : it.key()] = common::Json::parse(it.value().dump());
            return common::Deferred<common::Json>::ready(std::move(map));
        });
    }
    void TearDown() override { setGetConfig({}); }
    void WriteProfile(std::int64_t id, const std::string& text) {
        std::ofstream(home_.path() / "profiles" / (std::to_string(id) + ".yaml")) << text;
    }

    common::TestDir home_;
    std::unique_ptr<CoreClient> core_;
    testing::TestDatabase db_;
    common::FakeClock clock_;
    Container c_{{}, &clock_};
};

TEST_F(VarnelConfigTest, ParsesTheCoresMapAndFailsForADocumentItCannotParse) {
    WriteProfile(1, R"(proxies:
  - {name: ss1, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: x}
proxy-groups:
  - {name: Proxy, type: select, proxies: [ss1, DIRECT]}
  - {name: ss1, type: url-test, proxies: [DIRECT]}
rules:
  - MATCH,Proxy
)");
    WriteProfile(2, "proxies: [unclosed\n");
    const auto good = varnelConfigProvider(1);
    const auto bad = varnelConfigProvider(2);
    auto s1 = c_.listen<AsyncValue<models::VarnelConfig>>(good, [](auto&, auto&) {});
    auto s2 = c_.listen<AsyncValue<models::VarnelConfig>>(bad, [](auto&, auto&) {});
    ASSERT_TRUE(db_.until(c_, [&] { return !c_.read(good).isLoading(); }));
    const auto config = c_.read(good).requireValue();
    ASSERT_EQ(config.proxies.size(), 1u);
    EXPECT_EQ(config.proxyGroups.size(), 2u);
    EXPECT_EQ(config.rules.size(), 1u);
    // A group named like a proxy overwrites the proxy's type.
    EXPECT_EQ(*config.proxyTypeMap.find("ss1"), "url-test");
    EXPECT_EQ(*config.proxyTypeMap.find("Proxy"), "select");
    // The core's refusal is the provider's error (after the container's retries).
    ASSERT_TRUE(db_.until(c_, [&] {
        clock_.advance(std::chrono::seconds(10));
        return c_.read(bad).hasError();
    }));
    EXPECT_FALSE(c_.read(bad).hasValue());
}

TEST(VarnelConfigTaskTest, MapsOfTheWrongShapeGiveTheProvidersError) {
    common::Json deep = common::Json::array();
    for (int i = 0; i < 200; ++i) deep = common::Json::array({deep});
    common::Json huge = common::Json::array();
    for (int i = 0; i < 100000; ++i) huge.push_back("DOMAIN,x" + std::to_string(i) + ".example,DIRECT");
    struct Case {
        const char* name;
        common::Json map;
        bool ok;
    };
    const std::vector<Case> cases = {Case{"proxies not a list", {{"proxies", 3}}, false},
                                     Case{"a group without a name", {{"proxy-groups", {{{"type", "select"}}}}}, false},
                                     Case{"deep nesting", {{"proxies", deep}}, false},
                                     Case{"rules of numbers", {{"rules", {1, 2}}}, false},
                                     Case{"huge rule list", {{"rules", huge}}, true}};
    for (const Case& c : cases) {
        if (c.ok) {
            EXPECT_EQ(buildVarnelConfig(c.map).rules.size(), 100000u) << c.name;
        } else {
            EXPECT_ANY_THROW(buildVarnelConfig(c.map)) << c.name;
        }
    }
    // Through the provider: the map the core answers for profile i is case i's; each bad one ends
    // in the provider's error state once the retries are spent.
    common::TestApp();
    testing::TestDatabase db;
    common::FakeClock clock;
    Container c({}, &clock);
    setGetConfig([&](std::int64_t id) { return common::Deferred<common::Json>::ready(cases.at(id).map); });
    std::vector<Subscription> subs;
    for (std::size_t i = 0; i < cases.size(); ++i)
        subs.push_back(c.listen<AsyncValue<models::VarnelConfig>>(varnelConfigProvider(i), [](auto&, auto&) {}));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto p = varnelConfigProvider(i);
        ASSERT_TRUE(db.until(c, [&] {
            clock.advance(std::chrono::seconds(10));
            const auto v = c.read(p);
            return cases[i].ok ? v.hasValue() : v.hasError();
        })) << cases[i].name;
        EXPECT_EQ(c.read(p).hasValue(), cases[i].ok) << cases[i].name;
    }
    setGetConfig({});
}

}  // namespace
}  // namespace app::providers
