// The connectivity manager bound to the state through the runner's plug-in channels: the SSID
// read while the excluded list holds one, the kind asked at start, and the listeners following
// the suspend flag 600 ms after it changed while the proxy runs.

#include "app/manager/connectivity_binding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>

#include "app/common/fake_clock.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/providers/state/system.h"
#include "app/system/test_backend.h"

namespace app::manager {
namespace {

namespace a = providers::actions;
namespace p = providers;
using system::testing::RecordingBackend;

struct Fixture {
    RecordingBackend backend;
    common::FakeClock clock;
    std::unique_ptr<p::Container> c;
    QVariant ssid;  // what the SSID plug-in answers
    int syncs = 0;
    std::unique_ptr<ConnectivityBinding> binding;

    explicit Fixture(models::StrList excluded = {}) {
        models::Config config;
        config.excludeSSIDs = std::move(excluded);
        std::vector<p::Override> overrides = p::buildAppStateOverrides(models::AppState{});
        for (auto& o : p::buildConfigOverrides(config)) overrides.push_back(std::move(o));
        c = std::make_unique<p::Container>(std::move(overrides), &clock);
        backend.answers["connectivity.check"] = [](const QVariant&) { return QStringList{"wifi"}; };
        backend.answers["wifi_ssid.getSsid"] = [this](const QVariant&) { return ssid; };
        auto deps = appConnectivityDeps(*c);
        deps.syncListeners = [this] { ++syncs; };
        binding = std::make_unique<ConnectivityBinding>(*c, std::move(deps));
        c->flush();
    }
    // The machine joins the network `name` (none: leaves Wi-Fi).
    void join(QVariant name) {
        ssid = std::move(name);
        backend.callApp("connectivity", "onChanged", QStringList{ssid.isNull() ? "ethernet" : "wifi"});
        c->flush();
    }
    std::optional<std::string> current() { return c->read(p::currentSSIDProvider); }
    int reads() { return int(backend.methods("wifi_ssid").size()); }
};

TEST(ConnectivityBinding, TheSsidIsReadWhileTheListHoldsOneFromTheKindAskedAtStart) {
    // A stored list: the start's check says Wi-Fi, the SSID is read at once.
    {
        Fixture f({"lab"});
        EXPECT_EQ(f.backend.methods("connectivity"), (std::vector<QString>{"check"}));
        EXPECT_EQ(f.reads(), 1);
    }
    Fixture f;
    f.join("lab");
    EXPECT_EQ(f.reads(), 0);
    EXPECT_EQ(f.current(), std::nullopt);

    // The first SSID listed reads the network's; the flag follows the list and the network.
    f.c->notifier<p::ExcludeSSIDs>(p::excludeSSIDsProvider)->setState(models::StrList{"lab"});
    f.c->flush();
    EXPECT_EQ(f.reads(), 1);
    EXPECT_EQ(f.current(), "lab");
    EXPECT_TRUE(f.c->read(p::suspendProvider));
    f.join("cafe");
    EXPECT_FALSE(f.c->read(p::suspendProvider));
    f.join(QVariant());
    EXPECT_EQ(f.current(), std::nullopt);

    // The list emptied: no more reads.
    f.c->notifier<p::ExcludeSSIDs>(p::excludeSSIDsProvider)->setState(models::StrList{});
    f.c->flush();
    const int asked = f.reads();
    f.join("lab");
    EXPECT_EQ(f.reads(), asked);
    EXPECT_FALSE(f.c->read(p::suspendProvider));
}

TEST(ConnectivityBinding, TheListenersFollowTheSuspendFlagAfterItsDebounceWhileRunning) {
    Fixture f({"lab"});
    // Not running: the flag changes, the listeners are left alone.
    f.join("lab");
    f.clock.advance(ConnectivityBinding::kSuspendDebounce);
    EXPECT_EQ(f.syncs, 0);
    f.join("cafe");

    f.c->notifier<p::RunTime>(p::runTimeProvider)->setState(0);
    f.c->flush();
    f.join("lab");
    // The new network asks for its own check at once; the debounce's comes on top.
    const std::int64_t checks = f.c->read(p::checkIpNumProvider);
    f.clock.advance(ConnectivityBinding::kSuspendDebounce - std::chrono::milliseconds(1));
    EXPECT_EQ(f.syncs, 0);
    f.clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(f.syncs, 1);
    EXPECT_EQ(f.c->read(p::checkIpNumProvider), checks + 1);

    // Away and back within the debounce: one sync, which reads the flag as it then is.
    f.join("cafe");
    f.join("lab");
    f.clock.advance(ConnectivityBinding::kSuspendDebounce);
    EXPECT_EQ(f.syncs, 2);

    // Stopped before the debounce ended: nothing.
    f.join("cafe");
    f.c->notifier<p::RunTime>(p::runTimeProvider)->setState(std::nullopt);
    f.c->flush();
    f.clock.advance(ConnectivityBinding::kSuspendDebounce);
    EXPECT_EQ(f.syncs, 2);
}

TEST(ConnectivityBinding, TheExitAddressIsCheckedOnceInitialisedAndOnEachRequest) {
    int asked = 0;
    p::setIpCheck([&asked](std::shared_ptr<std::atomic<bool>>) {
        ++asked;
        return common::Deferred<std::optional<models::IpInfo>>::ready(
            models::IpInfo{.ip = "203.0.113.7", .countryCode = "NL"});
    });
    {
        Fixture f;
        // The start's kind asks for a check, which waits for the app to be initialised.
        f.clock.advance(std::chrono::seconds(1));
        EXPECT_EQ(asked, 0);
        f.c->notifier<p::Init>(p::initProvider)->setState(true);
        f.c->flush();
        f.clock.advance(std::chrono::milliseconds(300));
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(f.c->read(p::networkDetectionProvider).ipInfo->ip, "203.0.113.7");
        // A new network asks again (while running: a stopped app keeps the address it has).
        f.c->notifier<p::RunTime>(p::runTimeProvider)->setState(0);
        f.join(QVariant());
        f.clock.advance(std::chrono::milliseconds(300));
        EXPECT_EQ(asked, 2);
    }
    p::setIpCheck({});
}

// What `ip -4 addr` lists for the machine's interfaces other than loopback.
std::set<std::string> NonLoopbackIpv4() {
    std::set<std::string> out;
    FILE* pipe = ::popen("ip -4 -o addr show 2>/dev/null", "r");
    if (!pipe) return out;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        std::istringstream words(line);
        std::string index, name, family, cidr;
        words >> index >> name >> family >> cidr;
        if (family != "inet" || name == "lo") continue;
        const std::string ip = cidr.substr(0, cidr.find('/'));
        if (ip.rfind("127.", 0) != 0 && ip.rfind("169.254.", 0) != 0) out.insert(ip);
    }
    ::pclose(pipe);
    return out;
}

TEST(ConnectivityBinding, TheIntranetAddressIsReadAtStartAndAfterEachNetworkChange) {
    const auto machine = NonLoopbackIpv4();
    if (machine.empty()) GTEST_SKIP() << "no IPv4 address outside loopback";
    Fixture f;
    const auto settle = a::SystemAction::kLocalIpDelay;
    // The kind asked at start clears the address and reads it a moment later.
    EXPECT_EQ(f.c->read(p::localIpProvider), std::nullopt);
    f.clock.advance(settle - std::chrono::milliseconds(1));
    EXPECT_EQ(f.c->read(p::localIpProvider), std::nullopt);
    f.clock.advance(std::chrono::milliseconds(1));
    const auto first = f.c->read(p::localIpProvider);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(machine.contains(*first)) << *first;

    // A change shows the placeholder again; two in a row read once, after the last.
    f.join(QVariant());
    EXPECT_EQ(f.c->read(p::localIpProvider), std::nullopt);
    f.clock.advance(settle / 2);
    f.join(QVariant());
    f.clock.advance(settle / 2);
    EXPECT_EQ(f.c->read(p::localIpProvider), std::nullopt);
    f.clock.advance(settle / 2);
    EXPECT_EQ(f.c->read(p::localIpProvider), first);

    // Gone with the state before its time: nothing fires on a dead container.
    f.join(QVariant());
    f.binding.reset();
    f.c.reset();
    f.clock.advance(settle);
}

}  // namespace
}  // namespace app::manager
