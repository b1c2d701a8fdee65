#include "app/providers/app_state.h"

#include <gtest/gtest.h>

#include <cmath>

#include "app/common/fake_clock.h"
#include "app/common/log_capture.h"
#include "app/providers/config.h"
#include "app/providers/state/system.h"
#include "app/providers/test_support.h"

namespace app::providers {
namespace {

using common::FakeClock;
using namespace std::chrono_literals;

// Counts the announced changes of a provider.
template <class T>
struct Seen {
    Seen(Container& c, const Provider<T>& p)
        : sub(c.listen<T>(p, [this](const std::optional<T>&, const T& v) {
              ++count;
              last = v;
          })) {}
    int count = 0;
    std::optional<T> last;
    Subscription sub;
};

class AppStateTest : public ::testing::Test {
  protected:
    // What the state follows is stored in a database of the test's own, not in the user's, and
    // delivered on this thread only when the test runs it.
    testing::TestDatabase db_;
    FakeClock clock_;
    Container c_{{}, &clock_};
};

TEST_F(AppStateTest, RingsAnnounceEveryLineAndClearOnACopy) {
    Seen<FixedList<models::Log>> seen(c_, logsProvider);
    auto logs = c_.notifier<Logs>(logsProvider);
    for (int i = 0; i < 5001; ++i) logs->add(models::Log{.payload = std::to_string(i)});
    const auto ring = c_.read(logsProvider);
    EXPECT_EQ(ring.size(), 5000u);
    EXPECT_EQ(ring.maxLength(), 5000u);
    EXPECT_EQ(ring[0].payload, "1");
    EXPECT_EQ(seen.count, 5001);

    auto traffics = c_.notifier<Traffics>(trafficsProvider);
    traffics->addTraffic(models::Traffic{.up = 1, .down = 2});
    const auto held = c_.read(trafficsProvider);
    traffics->clear();
    EXPECT_EQ(held.size(), 1u);
    EXPECT_EQ(c_.read(trafficsProvider).size(), 0u);
    EXPECT_EQ(c_.read(trafficsProvider).maxLength(), 30u);
}

TEST_F(AppStateTest, DelaysPendingTestsAndUpdatingMarks) {
    Seen<models::DelayMap> delays(c_, delayDataSourceProvider);
    auto source = c_.notifier<DelayDataSource>(delayDataSourceProvider);
    source->setDelay({.name = "a", .url = "http://new/", .value = std::nullopt});
    EXPECT_EQ(delays.count, 0);
    source->setDelay({.name = "a", .url = "http://new/", .value = -1});
    EXPECT_EQ(delays.count, 1);
    EXPECT_EQ(*c_.read(delayDataSourceProvider).find("http://new/")->find("a"),
              std::optional<std::int64_t>(-1));

    Seen<Set<std::string>> pending(c_, pendingDelayTestsProvider);
    auto tests = c_.notifier<PendingDelayTests>(pendingDelayTestsProvider);
    tests->acquire({"a", "b"});
    tests->acquire({"a"});
    EXPECT_EQ(pending.count, 1);
    tests->release({"a"});
    EXPECT_TRUE(c_.read(pendingDelayTestsProvider).contains("a"));
    tests->release({"a"});
    EXPECT_FALSE(c_.read(pendingDelayTestsProvider).contains("a"));
    EXPECT_EQ(pending.count, 2);

    auto marks = c_.notifier<UpdatingKeys>(updatingKeysProvider);
    auto updating = [&](const std::string& key) {
        c_.flush();
        return c_.read(isUpdatingProvider(key));
    };
    const auto first = marks->start("profile_1");
    const auto second = marks->start("profile_1");
    marks->stop("profile_1", first);
    EXPECT_TRUE(updating("profile_1"));
    marks->stop("profile_1", second);
    EXPECT_FALSE(updating("profile_1"));

    auto status = c_.notifier<CoreStatusNotifier>(coreStatusProvider);
    status->setState(CoreStatus::connected);
    marks->start("geo_resource_GEOIP", models::UpdatingScope::core);
    marks->start("profile_2");
    status->setState(CoreStatus::connecting);
    EXPECT_FALSE(updating("geo_resource_GEOIP"));
    EXPECT_TRUE(updating("profile_2"));
}

TEST_F(AppStateTest, ADelayResultRebuildsOnlyTheMemberThatShowsIt) {
    const std::string url = models::AppSettingProps{}.testUrl;
    std::vector<Provider<std::optional<std::int64_t>>> members;
    std::vector<Subscription> subs;
    for (int i = 0; i < 50; ++i) {
        members.push_back(delayProvider("p" + std::to_string(i)));
        subs.push_back(c_.listen<std::optional<std::int64_t>>(members.back(), [](auto&, auto&) {}));
    }
    // Another URL is another member, and a blank one is the settings' URL.
    const auto underOther = delayProvider("p7", "http://other/");
    subs.push_back(c_.listen<std::optional<std::int64_t>>(underOther, [](auto&, auto&) {}));
    EXPECT_EQ(delayProvider("p7", "  "), delayProvider("p7", "  "));
    EXPECT_EQ(c_.read(realTestUrlProvider("  ")), url);
    std::vector<std::uint64_t> before;
    for (const auto& m : members) before.push_back(c_.buildCount(m.key));
    const auto otherBefore = c_.buildCount(underOther.key);

    auto source = c_.notifier<DelayDataSource>(delayDataSourceProvider);
    source->setDelay({.name = "p7", .url = url, .value = 120});
    clock_.advance(0ms);
    for (std::size_t i = 0; i < members.size(); ++i)
        EXPECT_EQ(c_.buildCount(members[i].key) - before[i], i == 7 ? 1u : 0u) << i;
    EXPECT_EQ(c_.buildCount(underOther.key), otherBefore);
    EXPECT_EQ(c_.read(members[7]), std::optional<std::int64_t>(120));
    EXPECT_EQ(c_.read(underOther), std::nullopt);
}

TEST_F(AppStateTest, SyncingProvidersShowsTheCoresListAndKeepsTheOldOneOnFailure) {
    Seen<List<models::ExternalProvider>> seen(c_, providersProvider);
    auto providers = c_.notifier<Providers>(providersProvider);
    using Fetched = common::Deferred<std::vector<models::ExternalProvider>>;
    Fetched first;
    auto synced = providers->syncProviders(first);
    EXPECT_FALSE(synced.done());
    first.complete(std::vector<models::ExternalProvider>{{.name = "sub"}});
    EXPECT_TRUE(synced.done());
    ASSERT_EQ(c_.read(providersProvider).size(), 1u);
    EXPECT_EQ(c_.read(providersProvider)[0].name, "sub");
    auto failed = providers->syncProviders(Fetched::failed(std::make_exception_ptr(std::runtime_error("no_response"))));
    EXPECT_THROW(failed.get(), std::runtime_error);
    EXPECT_EQ(c_.read(providersProvider)[0].name, "sub");
    EXPECT_EQ(seen.count, 1);
}

TEST_F(AppStateTest, ALoadingFlagStaysUpOneSecond) {
    const auto tag = loadingProvider(models::LoadingTag::profiles);
    auto loading = c_.notifier<Loading>(tag);
    loading->start();
    clock_.advance(200ms);
    loading->stop();
    clock_.advance(799ms);
    EXPECT_TRUE(c_.read(tag));
    clock_.advance(1ms);
    EXPECT_FALSE(c_.read(tag));
    // Invalidated while its stop is pending: the timer goes and the flag reads false again.
    loading->start();
    loading->stop();
    EXPECT_EQ(clock_.pending(), 1u);
    c_.invalidate(tag);
    EXPECT_EQ(clock_.pending(), 1u);  // the rebuild, on the next turn
    EXPECT_FALSE(c_.read(tag));
    clock_.advance(0ms);
    EXPECT_EQ(clock_.pending(), 0u);
}

TEST_F(AppStateTest, AnAddressCheckRunsOnceAfterABurstAndDropsLateAnswers) {
    common::LogCapture log;
    std::vector<common::Deferred<std::optional<models::IpInfo>>> answers;
    setIpCheck([&](std::shared_ptr<std::atomic<bool>>) {
        answers.emplace_back();
        return answers.back();
    });
    c_.notifier<Init>(initProvider)->setState(true);
    auto detection = c_.notifier<NetworkDetection>(networkDetectionProvider);
    detection->startCheck();
    clock_.advance(100ms);
    detection->startCheck();
    clock_.advance(300ms);
    ASSERT_EQ(answers.size(), 1u);
    c_.notifier<RunTime>(runTimeProvider)->setState(1);
    detection->startCheck();
    clock_.advance(300ms);
    ASSERT_EQ(answers.size(), 2u);
    answers[0].complete(models::IpInfo{.ip = "203.0.113.1"});
    EXPECT_TRUE(c_.read(networkDetectionProvider).isLoading);
    answers[1].complete(models::IpInfo{.ip = "198.51.100.7"});
    EXPECT_EQ(c_.read(networkDetectionProvider).ipInfo->ip, "198.51.100.7");
    EXPECT_FALSE(c_.read(networkDetectionProvider).isLoading);
    setIpCheck({});
}

TEST(ViewModeTest, WidthsGiveLayouts) {
    struct Case {
        double width;
        models::ViewMode mode;
    };
    for (const Case& c :
         {Case{599.9, ViewMode::mobile}, Case{600, ViewMode::laptop}, Case{839.9, ViewMode::laptop},
          Case{840, ViewMode::desktop}, Case{std::nan(""), ViewMode::desktop}}) {
        FakeClock clock;
        Container container({}, &clock);
        container.notifier<ViewSize>(viewSizeProvider)->setState({.width = c.width, .height = 10});
        EXPECT_EQ(container.read(viewModeProvider), c.mode) << c.width;
    }
}

// ---- Seeds ----

TEST(SeedTest, SeededProvidersReadTheirSeedFromTheFirstRead) {
    FakeClock clock;
    models::Config stored;
    stored.currentProfileId = 42;
    stored.overrideDns = true;
    stored.excludeSSIDs = models::StrList{"home"};
    stored.patchVarnelConfig = stored.patchVarnelConfig.copyWith({.mixedPort = 7999});
    auto overrides = buildAppStateOverrides(models::AppState{});
    ASSERT_EQ(overrides.size(), 21u);
    EXPECT_EQ(overrides.front().def, &catalogue::initProvider());
    EXPECT_EQ(overrides.back().def, &catalogue::coreStatusProvider());
    auto settings = buildConfigOverrides(stored);
    ASSERT_EQ(settings.size(), 14u);
    overrides.insert(overrides.end(), settings.begin(), settings.end());
    Container c(overrides, &clock);
    EXPECT_EQ(c.read(coreStatusProvider), CoreStatus::connecting);
    EXPECT_EQ(Container({}, &clock).read(coreStatusProvider), CoreStatus::disconnected);

    int builds = 0;
    Def watcherDef{"configWatcherProvider", Kind::function, true};
    auto watcher = BindFunction<int>(watcherDef, [&](Ref& ref) {
        ref.watch(configProvider);
        return ++builds;
    });
    Seen<int> seen(c, watcher);
    EXPECT_EQ(c.read(configProvider), stored);
    auto network = c.notifier<NetworkSetting>(networkSettingProvider);
    network->update([](const models::NetworkProps& n) { return n; });
    c.flush();
    EXPECT_EQ(builds, 1);
    network->update(
        [](const models::NetworkProps& n) { return n.copyWith({.systemProxy = !n.systemProxy}); });
    c.flush();
    EXPECT_EQ(builds, 2);
}

// ---- Derived system state ----

TEST(SystemStateTest, DerivedValuesFollowOnlyTheirFields) {
    testing::TestDatabase db;
    FakeClock clock;
    Container c({}, &clock);
    // The settings live while the joined record is followed, as in the app.
    Seen<models::Config> config(c, configProvider);
    Seen<models::UpdateParams> params(c, updateParamsProvider);
    Seen<models::TrayState> tray(c, trayStateProvider);
    auto patch = c.notifier<PatchVarnelConfigNotifier>(patchVarnelConfigProvider);
    patch->update([](const models::PatchVarnelConfig& p) { return p.copyWith({.socksPort = 1081}); });
    c.flush();
    EXPECT_EQ(params.count, 0);
    EXPECT_EQ(tray.count, 0);
    patch->update([](const models::PatchVarnelConfig& p) { return p.copyWith({.mixedPort = 7891}); });
    c.flush();
    EXPECT_EQ(params.count, 1);
    EXPECT_EQ(tray.count, 1);
    EXPECT_EQ(tray.last->port, 7891);

    auto network = c.notifier<NetworkSetting>(networkSettingProvider);
    struct Auth {
        std::string user;
        std::size_t entries;
    };
    for (const Auth& a : {Auth{"", 0}, Auth{"alice", 1}}) {
        network->update([&](const models::NetworkProps& n) {
            return n.copyWith({.authentication = models::AuthenticationProps::Changes{
                                   .enable = true, .username = a.user, .password = "pw"}});
        });
        c.flush();
        EXPECT_EQ(c.read(updateParamsProvider).authentication.size(), a.entries) << a.user;
    }

    c.notifier<ExcludeSSIDs>(excludeSSIDsProvider)->setState(models::StrList{"home"});
    EXPECT_FALSE(c.read(suspendProvider));
    c.notifier<CurrentSSID>(currentSSIDProvider)->setState("home");
    c.flush();
    EXPECT_TRUE(c.read(suspendProvider));

    const auto unbound = c.read(getHotKeyActionProvider(models::HotAction::tun));
    EXPECT_EQ(unbound.action, models::HotAction::tun);
    EXPECT_FALSE(unbound.key);
    EXPECT_TRUE(unbound.modifiers.empty());
}

}  // namespace
}  // namespace app::providers
