// The firewall-service page's view-model over two fake firewall services (TLS, the test CA
// pinned) reached through the real core's DIRECT-only inbound, driven by the app's schedulers:
// "Whitelist now", the overview and the cards, and the interval and entry writes.

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <algorithm>
#include <fstream>

#include "app/common/net/fake_service.h"
#include "app/common/net/firewall_client.h"
#include "app/common/net/http.h"
#include "app/common/qt_test_support.h"
#include "app/providers/config.h"
#include "app/providers/whitelist_client.h"
#include "app/state/test_dialogs.h"
#include "app/views/whitelist/view_models.h"
#include "tests/support/core_client.h"
#include "tests/support/peer.h"
#include "tests/support/tls_peers.h"

namespace app::views::whitelist {
namespace {

namespace p = providers;
namespace net = common::net;
using net::FakeAnswer;
using net::FakeRequest;
using net::FakeService;

const tests::support::TestPki& Pki() {
    static auto pki = [] {
        auto p = tests::support::MakeTestPki("rsa", {"IP:127.0.0.1", "DNS:localhost"});
        if (!p) throw std::runtime_error(p.Err().Message());
        return std::move(*p);
    }();
    return pki;
}

ZelkTokenEntry Entry(std::string token, std::string name = "") {
    ZelkTokenEntry e;
    e.token = std::move(token);
    e.name = std::move(name);
    return e;
}

struct WhitelistPageTest : ::testing::Test {
    WhitelistPageTest() {
        common::TestApp();
        net::setZelkSecurityContextForTests(Pki().caPem);
        net::DorvaneHttpOverrides::install([] { return net::RoutingSettings{}; });
        state::setDialogs(std::make_unique<state::TestDialogs>(shown));
        ZelkFirewallProps props;
        props.enable = true;
        props.tokenEntries = {Entry("zelkf_home0123456789", "Home")};
        props.moskEntries = {Entry("token_office0123456")};
        container.notifier<p::ZelkFirewallSetting>(p::zelkFirewallSettingProvider)->setState(props);
    }
    ~WhitelistPageTest() override {
        WhitelistRuns::instance().attach(nullptr, nullptr);
        if (zelk) zelk->dispose();
        if (mosk) mosk->dispose();
        p::setWhitelistProxyState([] { return false; }, [] { return false; });
        net::zelkDirectListener().setForTests(std::nullopt);
        state::setDialogs(nullptr);
        net::DorvaneHttpOverrides::uninstall();
        net::setZelkSecurityContextForTests(std::nullopt);
    }

    // The real core with the app's zelk-direct inbound; the schedulers' requests go through it. The
    // core binds the inbound on a port of its own choosing and the app is handed that port: one
    // picked before the core starts could be taken by another program meanwhile.
    void StartCore() {
        const net::ZelkDirectEndpoint credentials{0, "zelkTestUser", "zelkTestPassword01234567"};
        options.binary = ZV_CORE_BINARY;
        auto started = tests::support::CoreClient::Start(options);
        ASSERT_TRUE(started) << started.Err().Message();
        core = std::move(*started);
        ASSERT_EQ(core->Result("initVarnel", {{"home-dir", home.Path().string()}, {"version", 10}}), true);
        std::ofstream(home.Path() / "config.yaml")
            << "mixed-port: 0\nmode: rule\n"
            << "listeners:\n  - {name: zelk-direct, type: http, listen: 127.0.0.1, port: 0"
            << ", users: [{username: " << credentials.username << ", password: " << credentials.password
            << "}], proxy: DIRECT}\nrules:\n  - MATCH,REJECT\n";
        ASSERT_EQ(core->Result("startLog", nullptr), true);
        ASSERT_EQ(core->Result("setupConfig", nlohmann::json::object()), "") << core->Stderr();
        ASSERT_EQ(core->Result("startListener", nullptr), true);
        const auto port =
            core->LoggedPort("HTTP[zelk-direct] proxy listening at: 127.0.0.1:", std::chrono::seconds(60));
        ASSERT_TRUE(port) << core->Stderr();
        ASSERT_EQ(core->Result("stopLog", nullptr), true);
        net::zelkDirectListener().setForTests(
            net::ZelkDirectEndpoint{*port, credentials.username, credentials.password});
        p::setWhitelistProxyState([] { return true; }, [] { return false; });
    }

    void Attach(FakeService& service) {
        const std::string port = std::to_string(service.port());
        auto client = p::makeZelkFirewallClient({"https://127.0.0.1:" + port, "https://localhost:" + port});
        auto settings = [this] { return container.read(p::zelkFirewallSettingProvider); };
        zelk = std::make_unique<p::WhitelistScheduler>(p::zelkWhitelistService(), settings, client,
                                                       common::systemClock());
        mosk = std::make_unique<p::WhitelistScheduler>(p::moskWhitelistService(), settings, client,
                                                       common::systemClock());
        WhitelistRuns::instance().attach(zelk.get(), mosk.get());
    }
    void Start() {
        zelk->start();
        mosk->start();
    }

    // Until the manual runs have ended: both services answered them (or failed) and nothing
    // runs. A silent service takes the client's three attempts of 20 s.
    bool RunsEnded(WhitelistModel& model, std::function<bool()> asked) {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            container.flush();
            if (asked() && !model.overview().value("running").toBool() && model.cards().size() == 2)
                return true;
            if (clock.elapsed() > 240000) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }

    std::vector<state::TestDialogs::Shown> shown;
    p::Container container{p::buildConfigOverrides(models::Config::defaults())};
    p::Subscription keep = container.listenAny(p::zelkFirewallSettingProvider.key, [] {});
    std::unique_ptr<p::WhitelistScheduler> zelk, mosk;
    tests::support::TempDir home;
    tests::support::CoreClient::Options options;
    std::unique_ptr<tests::support::CoreClient> core;
};

QVariantMap CardOf(WhitelistModel& model, const QString& service) {
    for (const auto& c : model.cards())
        if (c.toMap().value("service") == service) return c.toMap();
    return {};
}

TEST_F(WhitelistPageTest, WhitelistNowThroughTheCoreGivesOneOfTwo) {
    ASSERT_NO_FATAL_FAILURE(StartCore());
    std::vector<std::string> targets;
    FakeService service(
        [&](const FakeRequest& r) {
            targets.push_back(r.method + " " + r.target);
            if (r.target.starts_with("/api/firewall/"))
                return FakeAnswer{.body = R"({"currentIp": "203.0.113.7", "limit": 5,
                    "whitelist": [{"ip": "203.0.113.7", "slot": 1}, {"ip": "198.51.100.4"}]})"};
            return FakeAnswer{.status = 403, .body = R"({"msg": "unknown token"})"};
        },
        Pki().certPem, Pki().keyPem);
    Attach(service);
    WhitelistModel model(container);
    EXPECT_EQ(model.overview().value("text").toString(), "Waiting for the first run");
    EXPECT_TRUE(model.overview().value("actionsEnabled").toBool());
    model.whitelistNow();
    // Not started yet, the schedulers take no runs.
    EXPECT_EQ(model.overview().value("text").toString(), "Waiting for the first run");
    Start();
    model.whitelistNow();
    EXPECT_EQ(model.overview().value("text").toString(), "Running…");
    EXPECT_FALSE(model.overview().value("actionsEnabled").toBool());
    const auto asked = [&](const std::string& prefix) {
        return std::any_of(targets.begin(), targets.end(),
                           [&](const std::string& t) { return t.starts_with(prefix); });
    };
    ASSERT_TRUE(RunsEnded(model, [&] {
        return asked("POST /api/firewall/zelkf_home0123456789/add") &&
               asked("POST /api/open?token=token_office0123456");
    }));
    const auto overview = model.overview();
    EXPECT_EQ(overview.value("text").toString(), "1/2 whitelisted");
    EXPECT_EQ(overview.value("tone").toString(), "warning");
    const auto zelkCard = CardOf(model, "zelk");
    EXPECT_EQ(zelkCard.value("title").toString(), "Home");
    EXPECT_EQ(zelkCard.value("summary").toString(), "Exit 203.0.113.7 is whitelisted");
    EXPECT_EQ(zelkCard.value("usageText").toString(), "2/5 used");
    const auto chips = zelkCard.value("chips").toList();
    ASSERT_EQ(chips.size(), 2);
    EXPECT_EQ(chips[0].toMap().value("text").toString(), "203.0.113.7 · 1");
    EXPECT_TRUE(chips[0].toMap().value("current").toBool());
    EXPECT_FALSE(chips[1].toMap().value("current").toBool());
    EXPECT_EQ(CardOf(model, "mosk").value("summary").toString(), "Rejected: unknown token");
}

TEST_F(WhitelistPageTest, GarbageAndSilenceEndAsFailedCards) {
    int adds = 0, opens = 0;
    FakeService service(
        [&](const FakeRequest& r) {
            if (r.target.starts_with("/api/firewall/")) {
                adds += r.target.ends_with("/add");
                return FakeAnswer{.body = "<html>\xff not json"};
            }
            // The first never answers: that attempt ends at its time-out and the next one
            // gets garbage.
            if (opens++ == 0) return FakeAnswer{.silent = true};
            return FakeAnswer{.status = 200, .body = "[[[["};
        },
        Pki().certPem, Pki().keyPem);
    Attach(service);
    Start();
    WhitelistModel model(container);
    model.whitelistNow();
    // The silent service is bounded by the client's request time-outs.
    ASSERT_TRUE(RunsEnded(model, [&] { return adds > 0 && opens >= 2; }));
    EXPECT_EQ(model.overview().value("text").toString(), "0/2 whitelisted");
    EXPECT_EQ(model.overview().value("tone").toString(), "danger");
    for (const QString service : {"zelk", "mosk"}) {
        const auto card = CardOf(model, service);
        EXPECT_TRUE(card.value("summary").toString().startsWith("Request failed: "))
            << card.value("summary").toString().toStdString();
        EXPECT_EQ(card.value("chip").toString(), "Failed");
    }
}

TEST_F(WhitelistPageTest, ThePageSaysWhenNoServiceIsSet) {
    WhitelistModel model(container);
    net::setZelkServiceOrigins(net::ZelkServiceOrigins{});
    EXPECT_EQ(model.overview().value("serviceNotice").toString(), "No firewall service is set");
    EXPECT_EQ(model.overview().value("serviceNoticeDesc").toString(),
              "Give its address in ZELKVARNEL_ZELK_ORIGIN or ZELKVARNEL_MOSK_ORIGIN");
    net::setZelkServiceOrigins(net::ZelkServiceOrigins{.mosk = "https://localhost:1"});
    EXPECT_EQ(model.overview().value("serviceNotice").toString(), "");
    net::setZelkServiceOrigins(std::nullopt);
}

TEST_F(WhitelistPageTest, RefusedInputWritesNothing) {
    WhitelistModel model(container);
    const auto before = container.read(p::zelkFirewallSettingProvider);
    EXPECT_EQ(model.validatePollSeconds("3601"), "Enter 1–3600 seconds");
    EXPECT_FALSE(model.setPollSeconds("3601"));
    EXPECT_FALSE(model.setPollSeconds("0"));
    EXPECT_EQ(model.submitEntry("mosk", "https://mosk.test/open?id=1", "", "zelk", -1),
              "Paste the full whitelist link from mosk (token_xxx)");
    EXPECT_EQ(model.submitEntry("zelk", " zelkf_home0123456789 ", "x", "zelk", -1),
              "This token is already in the list");
    container.flush();
    EXPECT_EQ(container.read(p::zelkFirewallSettingProvider), before);

    EXPECT_TRUE(model.setPollSeconds(" 60 "));
    EXPECT_EQ(model.submitEntry("zelk", "  zelkf_second  ", "   ", "zelk", -1), "");
    // Editing keeps its own token.
    EXPECT_EQ(model.submitEntry("zelk", "zelkf_home0123456789", "House", "zelk", 0), "");
    container.flush();
    const auto after = container.read(p::zelkFirewallSettingProvider);
    EXPECT_EQ(after.pollSeconds, 60);
    EXPECT_EQ(after.tokenEntries,
              (List<ZelkTokenEntry>{Entry("zelkf_home0123456789", "House"), Entry("zelkf_second")}));
    EXPECT_EQ(after.moskEntries, before.moskEntries);
    const auto rows = model.rows();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[1].toMap().value("title").toString(),
              QString::fromStdString(models::ZelkToken("zelkf_second").label()));
    EXPECT_EQ(rows[2].toMap().value("kind").toString(), "mosk");
    model.deleteEntry("mosk", 0);
    container.flush();
    EXPECT_TRUE(container.read(p::zelkFirewallSettingProvider).moskEntries.empty());
    EXPECT_EQ(model.deleteTip("zelk"), "Are you sure you want to delete this zelk token?");
}

}  // namespace
}  // namespace app::views::whitelist
