// The settings screens' view-models against the real core, through the app's state and actions
// as the app wires them: the core follows each change the way its record field decides.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "app/manager/connectivity_binding.h"
#include "app/manager/core_manager_state.h"
#include "app/providers/actions/test_app.h"
#include "app/providers/state/system.h"
#include "app/system/test_backend.h"
#include "app/views/config/view_models.h"
#include "tests/support/curl.h"
#include "tests/support/dns/dns_peers.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"

namespace app::views::config {
namespace {

namespace p = app::providers;
namespace a = app::providers::actions;
using a::testing::RealCore;
using a::testing::TestState;
using tests::support::RunCurl;

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Port(std::uint16_t port) { return std::to_string(port); }

// nginx serving a page and a profile that sends everything direct.
struct Web {
    tests::support::TempDir root;
    std::unique_ptr<tests::support::Nginx> nginx;
    std::string missing;
    Web() {
        std::ofstream(root.Path() / "page.txt") << "the page\n";
        std::ofstream(root.Path() / "direct.yaml")
            << "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";
        auto n = tests::support::Nginx::Start(root.Path());
        if (!n) {
            missing = n.Err().Message();
            return;
        }
        nginx = std::move(*n);
    }
    std::string url(const std::string& path) const { return nginx->Url("/" + path); }
};

// The app as start-up leaves it: the core connected, the profile applied, the proxy on, and the
// core manager following the update parameters.
struct App {
    RealCore core;
    TestState s;
    std::unique_ptr<manager::CoreManagerBinding> binding;
    std::shared_ptr<a::SetupAction> setup;

    App(const Web& web, models::Config config) : s(core.controller.get(), std::move(config)) {
        binding = std::make_unique<manager::CoreManagerBinding>(*s.c, manager::actionDeps(*s.c), core.events);
        setup = s.get<a::SetupAction>(a::setupActionProvider);
        s.wait(s.get<a::CoreAction>(a::coreActionProvider)->startCore());
        s.wait(
            s.get<a::ProfilesAction>(a::profilesActionProvider)->addProfileFormURL(web.url("direct.yaml")));
        EXPECT_TRUE(s.until([&] { return s.c->read(p::profilesProvider).size() == 1u; }));
        EXPECT_TRUE(s.wait(setup->setRunning(true, true)));
    }
    // `updateConfig` asks for a new exit-address check each time it ran; nothing else in these
    // tests does once the proxy is on.
    std::int64_t updates() { return s.c->read(p::checkIpNumProvider); }
    // The core answers in order: once a call made now is answered, every earlier updateConfig
    // has come back and been counted.
    std::int64_t updatesSoFar() {
        EXPECT_EQ(s.wait(core.controller->updateConfig(s.c->read(p::updateParamsProvider))), "");
        s.c->flush();
        return updates();
    }
    // The control API's answer for /configs, once it holds; polled about every 50 ms.
    nlohmann::json configsWhen(const std::function<bool(const nlohmann::json&)>& holds) {
        nlohmann::json last;
        int turn = 0;
        const bool ok = s.until([&] {
            if (++turn % 10 != 0) return false;
            const auto got = RunCurl({"http://127.0.0.1:9090/configs"});
            if (got.status != 0) return false;
            last = nlohmann::json::parse(got.out, nullptr, false);
            return !last.is_discarded() && holds(last);
        });
        EXPECT_TRUE(ok) << last.dump();
        return last;
    }
};

models::Config ConfigWith(std::uint16_t mixed, std::uint16_t dnsListen) {
    models::Config config;
    const auto& patch = config.patchVarnelConfig;
    config.patchVarnelConfig = patch.copyWith(
        {.mixedPort = mixed, .dns = patch.dns.copyWith({.listen = "127.0.0.1:" + Port(dnsListen)})});
    return config;
}

// The one user of 9090 in the suite: the switch opens the control API on its fixed address.
TEST(ConfigWithTheCore, TheCoreFollowsTheGeneralSettings) {
    tests::support::FixedPortTurn turn9090(9090);
    Web web;
    if (!web.missing.empty()) GTEST_SKIP() << web.missing;
    const std::uint16_t first = tests::support::FreePort();
    App app(web, ConfigWith(first, tests::support::FreePort()));
    GeneralSettings general(*app.s.c);
    EXPECT_NE(RunCurl({"http://127.0.0.1:9090/configs"}).status, 0);

    general.setExternalController(true);
    auto configs =
        app.configsWhen([&](const nlohmann::json& c) { return c.value("mixed-port", 0) == first; });
    EXPECT_EQ(configs.value("allow-lan", true), false);

    // The port dialog: the new mixed port, and the old one no longer listens.
    const std::uint16_t second = tests::support::FreePort();
    {
        PortDialogModel dialog(*app.s.c);
        dialog.setText(0, QString::number(second));
        ASSERT_TRUE(dialog.submit());
    }
    app.configsWhen([&](const nlohmann::json& c) { return c.value("mixed-port", 0) == second; });
    EXPECT_EQ(RunCurl({"-x", "http://127.0.0.1:" + Port(second), web.url("page.txt")}).out, "the page\n");
    EXPECT_NE(RunCurl({"-x", "http://127.0.0.1:" + Port(first), web.url("page.txt")}).status, 0);

    // Allow LAN on and off again before the debounce ends: one updateConfig, with the final value.
    // The log level marks the next one, so a second from the burst would show in the count.
    const std::int64_t before = app.updates();
    general.setValue("patch.allow-lan", true);
    app.s.c->flush();
    general.setValue("patch.allow-lan", false);
    app.s.c->flush();
    ASSERT_TRUE(app.s.until([&] { return app.updates() == before + 1; }));
    EXPECT_EQ(app.configsWhen([](const nlohmann::json&) { return true; }).value("allow-lan", true), false);

    // A SOCKS port is not an update parameter: nothing is sent, the next document has it.
    const std::uint16_t socks = tests::support::FreePort();
    {
        PortDialogModel dialog(*app.s.c);
        dialog.setText(2, QString::number(socks));
        ASSERT_TRUE(dialog.submit());
    }
    general.setValue("patch.log-level", QString("debug"));
    app.configsWhen([](const nlohmann::json& c) { return c.value("log-level", "") == "debug"; });
    EXPECT_EQ(app.updatesSoFar(), before + 2);
    general.setValue("patch.allow-lan", true);
    app.configsWhen([](const nlohmann::json& c) { return c.value("allow-lan", false); });
    EXPECT_EQ(app.updatesSoFar(), before + 3);
    ASSERT_TRUE(app.s.wait(app.setup->applyProfile(a::ApplyOptions{.force = true, .preloadInvoke = {}})));
    const std::string document = ReadFile(common::appPath().configFilePath());
    EXPECT_NE(document.find("\nsocks-port: " + Port(socks) + "\n"), std::string::npos) << document;

    // Authentication: the drawn credentials guard the mixed port.
    const std::int64_t applied = app.updates();
    general.setAuthentication(true);
    app.s.c->flush();
    const auto auth = app.s.c->read(p::networkSettingProvider).authentication;
    const std::vector<std::string> status = {"-o",
                                             "/dev/null",
                                             "-w",
                                             "%{http_code}",
                                             "-x",
                                             "http://127.0.0.1:" + Port(second),
                                             web.url("page.txt")};
    ASSERT_TRUE(app.s.until([&] { return app.updates() == applied + 1; }));
    EXPECT_EQ(RunCurl(status).out, "407");
    auto withCredentials = status;
    withCredentials.insert(withCredentials.begin(), {"-U", auth.username + ":" + auth.password});
    EXPECT_EQ(RunCurl(withCredentials).out, "200");

    // Closed again; the test ends only once that call has come back. The core may still be
    // closing the listener when it answers, so the refusal is waited for.
    general.setExternalController(false);
    ASSERT_TRUE(app.s.until([&] { return app.updates() == applied + 2; }));
    int turn = 0;
    EXPECT_TRUE(app.s.until(
        [&] { return ++turn % 10 == 0 && RunCurl({"http://127.0.0.1:9090/configs"}).status != 0; }));
}

TEST(ConfigWithTheCore, DnsOverrideReachesTheCoreAtTheNextApply) {
    Web web;
    if (!web.missing.empty()) GTEST_SKIP() << web.missing;
    if (const auto why = tests::dns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    auto dnsmasq = tests::dns::Dnsmasq::Start({"--address=/record.test/10.20.30.40"});
    ASSERT_TRUE(dnsmasq);
    const std::uint16_t listen = tests::support::FreePort();
    App app(web, ConfigWith(tests::support::FreePort(), listen));
    DnsSettings dns(*app.s.c);
    auto ask = [&] {
        return tests::dns::Kdig({"@127.0.0.1", "-p", Port(listen), "+short", "+time=2", "record.test"});
    };

    // The override names the local dnsmasq alone, in plain mode; nothing changes before the apply.
    const QStringList local{QString::fromStdString(dnsmasq->Addr())};
    ASSERT_TRUE(dns.setValue("overrideDns", true));
    ASSERT_TRUE(dns.setValue("patch.dns.enhanced-mode", QString("normal")));
    for (const char* key : {"nameserver", "default-nameserver", "proxy-server-nameserver"}) {
        ASSERT_TRUE(dns.setValue(QString("patch.dns.") + key, local)) << key;
    }
    ASSERT_TRUE(dns.setValue("patch.dns.fallback", QStringList{}));
    ASSERT_TRUE(dns.setValue("patch.dns.nameserver-policy", QVariantList{}));
    app.s.c->flush();
    ASSERT_TRUE(app.s.wait(app.setup->applyProfile(a::ApplyOptions{.force = true, .preloadInvoke = {}})));
    std::string answer;
    ASSERT_TRUE(app.s.until([&] { return (answer = ask()).find("10.20.30.40") != std::string::npos; }))
        << answer;

    // An entry the core refuses: the apply fails and shows the core's own message.
    app.s.shown.clear();
    ASSERT_TRUE(dns.setValue("patch.dns.nameserver", QStringList{"bogus://nowhere:x"}));
    app.s.c->flush();
    EXPECT_FALSE(app.s.wait(app.setup->applyProfile(a::ApplyOptions{.force = true, .preloadInvoke = {}})));
    ASSERT_FALSE(app.s.shown.empty());
    EXPECT_NE(app.s.shown.back().text.find("DNS NameServer[0] format error"), std::string::npos)
        << app.s.shown.back().text;

    // Reset: the default record back, the listen address too; the override flag stays.
    dns.reset();
    app.s.c->flush();
    EXPECT_EQ(app.s.c->read(p::patchVarnelConfigProvider).dns, models::Dns::defaults());
    EXPECT_TRUE(app.s.c->read(p::overrideDnsProvider));
}

TEST(ConfigWithTheCore, AnExcludedWifiNetworkStopsTheListenersAndAnotherStartsThemAgain) {
    Web web;
    if (!web.missing.empty()) GTEST_SKIP() << web.missing;
    // The runner's connectivity and SSID plug-ins, fed by the test.
    system::testing::RecordingBackend backend;
    QVariant ssid("cafe");
    backend.answers["connectivity.check"] = [](const QVariant&) { return QStringList{"wifi"}; };
    backend.answers["wifi_ssid.getSsid"] = [&](const QVariant&) { return ssid; };
    const std::uint16_t mixed = tests::support::FreePort();
    App app(web, ConfigWith(mixed, tests::support::FreePort()));
    manager::ConnectivityBinding connectivity(*app.s.c, manager::appConnectivityDeps(*app.s.c));
    auto listens = [&] { return tests::support::WaitForPort(mixed, std::chrono::milliseconds(100)); };
    ASSERT_TRUE(app.s.until(listens));

    // "lab" listed on the on-demand page; the machine then joins it, and later another network.
    OnDemandSettings onDemand(*app.s.c);
    onDemand.addOrUpdate(QVariant(), "lab");
    app.s.c->flush();
    auto join = [&](const char* name) {
        ssid = QString(name);
        backend.callApp("connectivity", "onChanged", QStringList{"wifi"});
        app.s.c->flush();
    };
    join("lab");
    EXPECT_TRUE(app.s.c->read(p::suspendProvider));
    ASSERT_TRUE(app.s.until([&] { return !listens(); }));
    EXPECT_NE(RunCurl({"-x", "http://127.0.0.1:" + Port(mixed), web.url("page.txt")}).status, 0);
    join("cafe");
    ASSERT_TRUE(app.s.until(listens));
    EXPECT_EQ(RunCurl({"-x", "http://127.0.0.1:" + Port(mixed), web.url("page.txt")}).out, "the page\n");
}

}  // namespace
}  // namespace app::views::config
