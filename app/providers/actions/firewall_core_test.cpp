// The firewall feature against the real core: with it on, the applied document carries the
// DIRECT-only inbound and routes the Zelk service's address DIRECT, and the app's firewall client
// reaches both services through that inbound while the proxy runs, and directly once it stops.

#include <gtest/gtest.h>

#include <fstream>

#include "app/common/net/fake_service.h"
#include "app/common/net/firewall_client.h"
#include "app/common/net/http.h"
#include "app/common/qt_test_support.h"
#include "app/providers/actions/test_app.h"
#include "app/providers/whitelist_client.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/tls_peers.h"

namespace app::providers::actions::testing {
namespace {

namespace net = common::net;
using models::ZelkResultType;

struct FirewallWithTheCore : ::testing::Test {
    void SetUp() override {
        common::TestApp();
        auto made = tests::support::MakeTestPki("rsa", {"IP:127.0.0.1", "DNS:localhost"});
        ASSERT_TRUE(made) << made.Err().Message();
        pki = std::move(*made);
        service = std::make_unique<net::FakeService>(
            [](const net::FakeRequest& r) {
                return r.target.starts_with("/api/open")
                           ? net::FakeAnswer{.body = R"({"status": "success", "ip": "127.0.0.1"})"}
                           : net::FakeAnswer{.body = R"({"currentIp": "127.0.0.1", "whitelist": ["127.0.0.1"]})"};
            },
            pki->certPem, pki->keyPem);
        const std::string port = std::to_string(service->port());
        origins = {"https://127.0.0.1:" + port, "https://localhost:" + port};
        net::setZelkServiceOrigins(origins);
        net::setZelkSecurityContextForTests(pki->caPem);
        std::ofstream(root.Path() / "sub.yaml") << "proxies: []\nrules:\n  - MATCH,REJECT\n";
        auto web = tests::support::Nginx::Start(root.Path());
        ASSERT_TRUE(web) << web.Err().Message();
        nginx = std::move(*web);
    }
    void TearDown() override {
        setWhitelistProxyState([] { return false; }, [] { return false; });
        net::setZelkSecurityContextForTests(std::nullopt);
        net::setZelkServiceOrigins(std::nullopt);
    }
    std::optional<tests::support::TestPki> pki;
    std::unique_ptr<net::FakeService> service;
    net::ZelkServiceOrigins origins;
    tests::support::TempDir root;
    std::unique_ptr<tests::support::Nginx> nginx;
};

TEST_F(FirewallWithTheCore, TheFeatureAddsTheInboundAndTheClientTakesIt) {
    RealCore core;
    models::Config config = ConfigWithPort(tests::support::FreePort());
    config.zelkFirewallProps.enable = true;
    TestState s(core.controller.get(), config);
    s.wait(s.get<CoreAction>(coreActionProvider)->startCore());
    s.wait(s.get<ProfilesAction>(profilesActionProvider)->addProfileFormURL(nginx->Url("/sub.yaml")));
    ASSERT_TRUE(s.until([&] { return s.c->read(profilesProvider).size() == 1u; }));
    auto setup = s.get<SetupAction>(setupActionProvider);
    ASSERT_TRUE(s.wait(setup->setRunning(true, true)));

    const std::string yaml = tests::support::ReadFile(common::appPath().configFilePath());
    const net::ZelkDirectEndpoint endpoint = s.wait(net::zelkDirectListener().endpoint());
    EXPECT_NE(yaml.find("zelk-direct"), std::string::npos) << yaml;
    EXPECT_NE(yaml.find(endpoint.username), std::string::npos) << yaml;
    const auto rules = yaml.find("\nrules:\n");
    ASSERT_NE(rules, std::string::npos) << yaml;
    const std::string firstRule = yaml.substr(rules + 8, yaml.find('\n', rules + 8) - rules - 8);
    EXPECT_NE(firstRule.find("IP-CIDR,127.0.0.1/32,DIRECT,no-resolve"), std::string::npos) << firstRule;

    // The app's client while the proxy runs: Mosk has no direct fallback, so its answer came
    // through the inbound.
    Container* c = s.c.get();
    setWhitelistProxyState([c] { return c->read(isStartProvider); }, [c] { return c->read(suspendProvider); });
    EXPECT_TRUE(s.wait(whitelistRoute()).starts_with("PROXY " + endpoint.username + ":"));
    auto client = makeZelkFirewallClient(net::zelkServiceOrigins());
    // A query (three attempts of 20 s) rather than a poll (one of 5 s): a loaded machine is slow.
    const auto mosk = s.wait(client->query(ZelkToken("token_throughcore01")));
    EXPECT_EQ(mosk.type, ZelkResultType::applied) << mosk.message.value_or("");
    const auto zelk = s.wait(client->query(ZelkToken("zelkf_throughcore01")));
    EXPECT_EQ(zelk.type, ZelkResultType::applied) << zelk.message.value_or("");

    // Stopped, both go direct.
    ASSERT_TRUE(s.wait(setup->setRunning(false)));
    EXPECT_EQ(s.wait(whitelistRoute()), "DIRECT");
    EXPECT_EQ(s.wait(client->query(ZelkToken("token_throughcore01"))).type, ZelkResultType::applied);
    EXPECT_GE(service->requests().size(), 3u);
}

}  // namespace
}  // namespace app::providers::actions::testing
