// TUN mode as a user turns it on: the real runner, app, helper service and core under Xvfb, all in
// a network namespace of the test's own (so the machine's routes stay untouched). The dashboard's
// TUN switch installs the helper through the elevator (direct as root), the core it starts brings
// up the device with its routes, and the profile's rules then apply to plain traffic of the
// namespace; off again takes the device away.

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "tests/support/curl.h"
#include "tests/support/netns/netns.h"
#include "tests/support/nginx.h"
#include "tests/support/ports.h"
#include "tests/ui/harness.h"

namespace tests::ui {
namespace {

namespace fs = std::filesystem;

// The server side's addresses, reached only through the client's default route (so, with the
// device's routes in place, through the device): the second one is rejected by the profile.
constexpr const char* kAllowed = "10.203.0.1";
constexpr const char* kRejected = "10.203.0.2";

class TunUnderX : public UnderX {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "TUN mode needs root";
        if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
        if (const std::string why = tests::netns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
        UnderX::SetUp();
    }

    void TearDown() override {
        // The runner, then the service it installed, then the namespaces they ran in.
        app_.reset();
        // The installed service runs detached in the namespace: stop and remove it before the
        // namespace goes.
        if (!state_.empty() && fs::exists(state_ / "ZelkVarnelHelperService")) {
            QProcess uninstall;
            auto env = QProcessEnvironment::systemEnvironment();
            env.insert("ZELKVARNEL_SERVICE_STATE_DIR", QString::fromStdString(state_.string()));
            uninstall.setProcessEnvironment(env);
            uninstall.start(QString::fromStdString((fs::path(ZV_RUNNER).parent_path() / "ZelkVarnelHelperService").string()),
                            {"uninstall"});
            uninstall.waitForFinished(60000);
        }
        if (!state_.empty()) fs::remove_all(state_);
        topo_.reset();
    }

    fs::path state_;
    std::unique_ptr<tests::netns::Topology> topo_;
};

// The device's row in `ip link` of the namespace, or empty.
std::string DeviceLink(const tests::netns::Namespace& ns) {
    try {
        return ns.Ip({"link", "show", "dev", "ZelkVarnel"});
    } catch (const std::exception&) {
        return {};
    }
}

// The visible items, for a failure's message.
std::string Seen(AppUnderX& app) {
    std::string seen;
    for (const auto& i : app.items()) seen += (i.objectName + " \"" + i.text + "\"\n").toStdString();
    return seen;
}

// Taps the TUN row, scrolled into view, until `done` holds; a tap is tried again only after the
// last one had a while to take (each one flips the switch).
bool Flip(AppUnderX& app, const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const auto row = app.reveal("switchRow:TUN");
        if (!row) return false;
        app.click(*row);
        if (app.waitFor(done, 30000)) return true;
    }
    return false;
}

tests::support::CurlRun Get(const tests::netns::Namespace& ns, const std::string& host, std::uint16_t port) {
    tests::netns::ScopedEnter in(ns);
    return tests::support::RunCurl(
        {"-sS", "--max-time", "5", "http://" + host + ":" + std::to_string(port) + "/hello.txt"});
}

TEST_F(TunUnderX, TheDashboardSwitchCarriesTheNamespacesTrafficThroughTheDevice) {
    topo_ = std::make_unique<tests::netns::Topology>();
    tests::netns::Topology& topo = *topo_;
    topo.AddLink({.clientAddrs = {"10.201.1.1/24"}, .serverAddrs = {"10.201.1.2/24"}});
    topo.Client().Ip({"route", "add", "default", "via", "10.201.1.2"});
    for (const char* a : {kAllowed, kRejected}) topo.Server().Ip({"addr", "add", std::string(a) + "/32", "dev", "lo"});

    tests::support::TempDir web;
    std::ofstream(web.Path() / "hello.txt") << "hello through the device";
    std::ofstream(web.Path() / "p.yaml") << "proxies: []\nproxy-groups:\n  - {name: G, type: select, proxies: [DIRECT]}\n"
                                         << "rules:\n  - IP-CIDR," << kRejected << "/32,REJECT\n  - MATCH,G\n";
    decltype(tests::support::Nginx::Start(web.Path())) nginx = [&] {
        tests::netns::ScopedEnter in(topo.Server());
        return tests::support::Nginx::Start(
            web.Path(), "  log_format test '$request_uri';\n  server { listen {port}; root " + web.Path().string() + "; }\n");
    }();
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();
    const std::uint16_t port = (*nginx)->Port2();

    // Before TUN: both addresses answer straight over the link.
    ASSERT_EQ(Get(topo.Client(), kRejected, port).out, "hello through the device");

    // A service registry of the test's own; the service takes its port from it.
    char tmpl[] = "/tmp/zv-ui-tun-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    state_ = tmpl;
    ::chmod(tmpl, 0755);
    const std::uint16_t helperPort = tests::support::FreePort();
    std::ofstream(state_ / "environment") << "ZELKVARNEL_HELPER_PORT=" << helperPort << "\n";

    mixed_ = tests::support::FreePort();
    home_ = std::make_unique<AppHome>();
    home_->writeConfig(TestConfig(mixed_));
    app_ = std::make_unique<AppUnderX>(*x_, *home_);
    AppUnderX& app = *app_;
    {
        // The runner and all it starts (the installer, the service, the core) live in the client
        // namespace.
        tests::netns::ScopedEnter in(topo.Client());
        ASSERT_TRUE(app.start({}, {{"ZELKVARNEL_HELPER_PORT", QString::number(helperPort)},
                                   {"ZELKVARNEL_SERVICE_STATE_DIR", QString::fromStdString(state_.string())}}))
            << app.output().toStdString();
    }
    ASSERT_TRUE(app.waitForOutput("[APP] init status")) << app.output().toStdString();
    ASSERT_TRUE(app.resize(680, 720));
    StartWithProfile(app, "http://" + std::string(kAllowed) + ":" + std::to_string(port) + "/p.yaml");
    if (HasFatalFailure()) return;

    auto subtitle = [&] {
        const auto all = app.items();
        std::optional<Item> row;
        for (const auto& i : all) {
            if (i.objectName == "switchRow:TUN") row = i;
        }
        if (!row) return QString();
        for (const auto& i : all) {
            if (i.objectName == "subtitle" && row->rect.contains(i.rect.center())) return i.text;
        }
        return QString();
    };
    ASSERT_TRUE(app.waitFor([&] { return subtitle() == "Disabled"; })) << Seen(app);
    EXPECT_TRUE(DeviceLink(topo.Client()).empty());

    // On: the helper is installed, the device comes up, the switch reads on.
    ASSERT_TRUE(Flip(app, [&] { return subtitle() == "Enabled"; })) << Seen(app) << app.output().toStdString();
    ASSERT_TRUE(app.waitFor([&] { return !DeviceLink(topo.Client()).empty(); })) << app.output().toStdString();
    EXPECT_TRUE(fs::exists(state_ / "ZelkVarnelHelperService"));
    EXPECT_TRUE(app.output().contains("helper service installation completed")) << app.output().toStdString();
    // The core adds the device's routes once the device is up: on a loaded machine the link shows
    // a while before them.
    std::string route;
    EXPECT_TRUE(app.waitFor([&] {
        route = topo.Client().Ip({"route", "get", kAllowed});
        return route.find("dev ZelkVarnel") != std::string::npos;
    })) << route;

    // The profile's rules now decide: the allowed address answers, the rejected one does not.
    EXPECT_TRUE(app.waitFor([&] { return Get(topo.Client(), kAllowed, port).out == "hello through the device"; }));
    const auto rejected = Get(topo.Client(), kRejected, port);
    EXPECT_NE(rejected.out, "hello through the device");
    EXPECT_FALSE(app.find("statusCardText")) << app.find("statusCardText")->text.toStdString();
    EXPECT_TRUE(app.screenshot(Shot("tun_on_680x720")));

    // Off: the device and its routes go, the link carries everything again.
    ASSERT_TRUE(Flip(app, [&] { return subtitle() == "Disabled"; }));
    EXPECT_TRUE(app.waitFor([&] { return DeviceLink(topo.Client()).empty(); })) << app.output().toStdString();
    EXPECT_TRUE(app.waitFor([&] { return Get(topo.Client(), kRejected, port).out == "hello through the device"; }));
    EXPECT_FALSE(app.find("statusCardText")) << app.find("statusCardText")->text.toStdString();
    EXPECT_TRUE(app.screenshot(Shot("tun_off_680x720")));
}

}  // namespace
}  // namespace tests::ui
