// The dashboard's view-model over a state container of the test's own: the order restored from
// and saved to a preferences file, the cards' state, the actions' effect on the settings, and the
// core button's hold and confirmation.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <sys/wait.h>
#include <unistd.h>

#include "app/common/fake_clock.h"
#include "app/common/log_capture.h"
#include "app/common/preferences.h"
#include "app/common/qt_test_support.h"
#include "app/common/test_files.h"
#include "app/database/migration.h"
#include "app/providers/actions/actions.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/providers/test_support.h"
#include "app/state/global_state.h"
#include "app/state/test_dialogs.h"
#include "app/views/dashboard/view_models.h"

namespace app::views::dashboard {
namespace {

namespace p = providers;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct DashboardModelTest : ::testing::Test {
    fs::path dir;
    std::unique_ptr<common::PreferencesStore> store;
    std::vector<state::TestDialogs::Shown> shown;
    // The profiles the cards follow are in a database of the test's own, not in the user's.
    std::unique_ptr<p::testing::TestDatabase> db;
    std::unique_ptr<p::Container> c;

    void SetUp() override {
        common::TestApp();
        dir = fs::temp_directory_path() / ("zv-dashboard-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        store = common::PreferencesStore::open(dir / "shared_preferences.json");
        setOrderStore([this] { return store.get(); });
        state::resetGlobalState();
        state::setDialogs(std::make_unique<state::TestDialogs>(shown, true));
        auto overrides = p::buildAppStateOverrides(models::AppState{});
        for (auto& o : p::buildConfigOverrides(models::Config::defaults())) overrides.push_back(std::move(o));
        db = std::make_unique<p::testing::TestDatabase>();
        c = std::make_unique<p::Container>(std::move(overrides));
    }
    void TearDown() override {
        c.reset();
        db.reset();
        setOrderStore(nullptr);
        store.reset();
        fs::remove_all(dir);
    }
    QVariantMap settings(DashboardModel& m) {
        c->flush();
        return m.settings();
    }
};

TEST_F(DashboardModelTest, OrderIsRestoredOnlyAsAPermutationAndSavedAfterADrop) {
    ASSERT_TRUE(store->setStringList("dashboardOrder", {"1", "2", "0", "3", "4", "5", "6", "7", "8", "10"}));
    {
        DashboardModel m(*c);
        EXPECT_EQ(m.order(), (QVariantList{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        EXPECT_FALSE(m.drop(3, 3));
        EXPECT_EQ(store->getStringList("dashboardOrder")->back(), "10");  // nothing written
        EXPECT_TRUE(m.drop(0, 2));
        EXPECT_EQ(*store->getStringList("dashboardOrder"),
                  (std::vector<std::string>{"1", "2", "0", "3", "4", "5", "6", "7", "8", "9"}));
    }
    // Reopened from the file, as after a restart.
    store = common::PreferencesStore::open(dir / "shared_preferences.json");
    DashboardModel again(*c);
    EXPECT_EQ(again.order(), (QVariantList{1, 2, 0, 3, 4, 5, 6, 7, 8, 9}));
    // Without a store the default order stays and drops write nothing.
    setOrderStore([] { return nullptr; });
    DashboardModel detached(*c);
    EXPECT_EQ(detached.order(), (QVariantList{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(detached.drop(0, 1));
}

TEST_F(DashboardModelTest, ModeAndTakeoverGoThroughTheSettings) {
    DashboardModel m(*c);
    int changes = 0;
    QObject::connect(&m, &DashboardModel::changed, [&] { ++changes; });
    m.changeMode("global");
    EXPECT_EQ(settings(m)["mode"], "global");
    const int after = changes;
    m.changeMode("global");  // the mode on show: nothing sent
    c->flush();
    EXPECT_EQ(changes, after);
    m.changeMode("sideways");
    EXPECT_EQ(settings(m)["mode"], "global");
    // Exactly one of the two stays on: the proxy off turns TUN on, TUN off the proxy again.
    m.setTakeover("systemProxy", true);
    EXPECT_TRUE(settings(m)["systemProxy"].toBool());
    EXPECT_FALSE(settings(m)["tun"].toBool());
    m.setTakeover("systemProxy", false);
    EXPECT_FALSE(settings(m)["systemProxy"].toBool());
    EXPECT_TRUE(settings(m)["tun"].toBool());
    m.setTakeover("tun", false);
    EXPECT_TRUE(settings(m)["systemProxy"].toBool());
    EXPECT_FALSE(settings(m)["tun"].toBool());
    // A tap on the TUN row while TUN is on is the switch turned off: the system proxy route.
    m.setTakeover("tun", true);
    m.setTakeover("tun", false);
    EXPECT_TRUE(settings(m)["systemProxy"].toBool());
}

TEST_F(DashboardModelTest, IntranetCardFollowsTheAddressAndAllowLan) {
    DashboardModel m(*c);
    auto card = [&] {
        c->flush();
        return m.intranet();
    };
    EXPECT_TRUE(card()["loading"].toBool());
    EXPECT_FALSE(card()["address"].isValid());
    c->notifier<p::LocalIp>(p::localIpProvider)->setState(std::string());
    EXPECT_TRUE(card()["noNetwork"].toBool());
    c->notifier<p::LocalIp>(p::localIpProvider)->setState(std::string("192.168.1.5"));
    EXPECT_EQ(card()["address"], "192.168.1.5");
    m.setAllowLan(true);
    EXPECT_EQ(card()["address"], "192.168.1.5:7890");
    EXPECT_TRUE(c->read(p::patchVarnelConfigProvider).allowLan);
}

TEST_F(DashboardModelTest, TrafficCardsShowTheNewestSampleAndThePeak) {
    DashboardModel m(*c);
    auto t = m.traffic();
    EXPECT_EQ(t["upload"].toMap()["speedText"], "0 B/s");
    EXPECT_EQ(t["upload"].toMap()["peakText"], "Peak 0 B/s");
    auto ring = c->notifier<p::Traffics>(p::trafficsProvider);
    ring->addTraffic(models::Traffic{.up = 4096, .down = 300 * 1024});
    ring->addTraffic(models::Traffic{.up = 1536, .down = 200 * 1024});
    c->notifier<p::TotalTraffic>(p::totalTrafficProvider)
        ->setState(models::Traffic{.up = 2048, .down = 5 << 20});
    c->flush();
    t = m.traffic();
    EXPECT_EQ(t["upload"].toMap()["speedText"], "1.5 KB/s");
    EXPECT_EQ(t["upload"].toMap()["peakText"], "Peak 4 KB/s");
    EXPECT_EQ(t["download"].toMap()["speedText"], "200 KB/s");
    EXPECT_EQ(t["download"].toMap()["totalText"], "Total 5 MB");
    EXPECT_EQ(t["download"].toMap()["values"].value<QList<qreal>>().size(), 2);
}

TEST_F(DashboardModelTest, CoreButtonHoldsConnectingAndAsksBeforeRestarting) {
    DashboardModel m(*c);
    auto status = c->notifier<p::CoreStatusNotifier>(p::coreStatusProvider);
    status->setState(models::CoreStatus::disconnected);
    c->flush();
    EXPECT_EQ(m.coreStatus(), "disconnected");
    status->setState(models::CoreStatus::connecting);
    c->flush();
    status->setState(models::CoreStatus::connected);
    c->flush();
    // Connected at once, yet shown as connecting until the hold ends.
    EXPECT_EQ(m.coreStatus(), "connecting");
    m.pressCoreStatus();
    EXPECT_TRUE(shown.empty());  // pressing during the hold does nothing
    ASSERT_TRUE(common::SpinUntil([&] { return !m.holding(); }));
    EXPECT_EQ(m.coreStatus(), "connected");
    // A failure shows at once, cancelling the hold.
    status->setState(models::CoreStatus::connecting);
    c->flush();
    status->setState(models::CoreStatus::disconnected);
    c->flush();
    EXPECT_EQ(m.coreStatus(), "disconnected");
    // Disconnected: the restart question (the dialog here declines nothing: it confirms).
    state::setDialogs(std::make_unique<state::TestDialogs>(shown, false));
    m.pressCoreStatus();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Are you sure you want to restart the core?");
    status->setState(models::CoreStatus::connected);
    c->flush();
    ASSERT_TRUE(common::SpinUntil([&] { return !m.holding(); }));
    m.pressCoreStatus();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].text, "Are you sure you want to force restart the core?");
}

TEST_F(DashboardModelTest, ProfileCardWithoutAndWithSubscription) {
    DashboardModel m(*c);
    auto card = m.profile();
    EXPECT_FALSE(card["exists"].toBool());
    EXPECT_EQ(card["label"], "Add profile");
    EXPECT_EQ(card["line"], "No profiles yet, please add one first");
    // Without profiles the toggle does nothing.
    EXPECT_FALSE(m.outbound()["hasProfiles"].toBool());
    m.toggleRunning();
    c->flush();
    EXPECT_FALSE(c->read(p::isStartProvider));
    EXPECT_EQ(m.outbound()["chip"], "Not running");
    EXPECT_EQ(m.outbound()["runTime"], "—");
}

// The heartbeat's run time and its traffic sample reach the cards together, after the sample.
TEST_F(DashboardModelTest, TheRunTimeAndTheTrafficOfASecondGoOutTogether) {
    common::FakeClock clock;
    auto overrides = p::buildAppStateOverrides(models::AppState{});
    for (auto& o : p::buildConfigOverrides(models::Config::defaults())) overrides.push_back(std::move(o));
    p::Container container(std::move(overrides), &clock);
    DashboardModel m(container);
    // Running already (a run time appearing is a change of state, which goes out at once).
    container.notifier<p::RunTime>(p::runTimeProvider)->setState(1000);
    container.flush();
    QCoreApplication::processEvents();
    const int revision = m.revision(), traffic = m.trafficRevision();
    std::vector<std::pair<int, int>> seen;  // both revisions at each signal
    auto record = [&] { seen.emplace_back(m.revision(), m.trafficRevision()); };
    QObject::connect(&m, &DashboardModel::changed, record);
    QObject::connect(&m, &DashboardModel::trafficChanged, record);
    container.notifier<p::RunTime>(p::runTimeProvider)->setState(2000);
    container.flush();
    container.notifier<p::Traffics>(p::trafficsProvider)->addTraffic(models::Traffic{.up = 1, .down = 2});
    container.flush();
    QCoreApplication::processEvents();
    EXPECT_TRUE(seen.empty());
    // The next turn of the tick's clock: both at once.
    clock.advance(std::chrono::milliseconds(0));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::pair(revision + 1, traffic));
    EXPECT_EQ(seen[1], std::pair(revision + 1, traffic + 1));
    EXPECT_EQ(m.outbound()["runTime"], "00:00:02");
}

TEST_F(DashboardModelTest, MemoryCardPollsItsOwnShareWhileTheCoreIsAway) {
    DashboardModel m(*c);
    m.setOwnMemory([] { return std::int64_t{5} << 20; });
    m.setMemoryActive(true);
    ASSERT_TRUE(common::SpinUntil([&] { return m.memory() > 0; }));
    EXPECT_EQ(m.memory(), 5 << 20);
    EXPECT_EQ(m.memoryHistory().size(), 1);
    m.setMemoryActive(false);
    EXPECT_GT(ResidentSetBytes(), 0);
}

// ---- Every writer of the preferences file, the app killed after each ----

// What a run of the app holds of what the writers below change.
std::string WrittenState(p::Container& c) {
    const auto& app = c.read(p::appSettingProvider);
    std::string seen = std::string(app.autoLaunch ? "autoLaunch " : "manual ") + app.testUrl + " order";
    DashboardModel m(c);
    for (const QVariant& v : m.order()) seen += " " + std::to_string(v.toInt());
    return seen;
}

// One run of the app for the kill test below: the start-up (which writes the first start's
// settings), then ZV_PREFS_WRITES writes through the settings save and the dashboard's order in
// turn. It reports what it started with and what it holds, and waits to be killed.
TEST(PreferencesWritersChild, RunUntilKilled) {
    const char* home = std::getenv("ZV_PREFS_CHILD_HOME");
    if (!home) GTEST_SKIP() << "only run as a child of the kill test";
    ::setenv("XDG_DATA_HOME", home, 1);
    ::setenv("TMPDIR", home, 1);  // the test database too, so the parent removes all
    const int round = std::atoi(std::getenv("ZV_PREFS_ROUND"));
    const int writes = std::atoi(std::getenv("ZV_PREFS_WRITES"));
    common::TestApp();
    common::LogCapture quiet;
    std::vector<state::TestDialogs::Shown> shown;
    state::resetGlobalState();
    state::setDialogs(std::make_unique<state::TestDialogs>(shown, true));
    p::testing::TestDatabase db;
    const models::Config started =
        database::Migration(database::AppMigrationStore(common::preferences(), db.db()),
                            database::Migration::oldToNowTask)
            .run();
    auto overrides = p::buildAppStateOverrides(models::AppState{});
    for (auto& o : p::buildConfigOverrides(started)) overrides.push_back(std::move(o));
    p::Container c(std::move(overrides));
    // The settings stay alive as in the app, where the store action listens to them.
    auto listened = c.listen<models::Config>(p::configProvider, [](const auto&, const auto&) {});
    std::printf("started %s\n", WrittenState(c).c_str());
    for (int i = 0; i < writes; ++i) {
        if (i % 2 == 0) {
            const bool on = (round + i / 2) % 2 == 0;
            const std::string url = "http://t/" + std::to_string(round) + "-" + std::to_string(i);
            c.notifier<p::AppSetting>(p::appSettingProvider)->update([&](const models::AppSettingProps& s) {
                return s.copyWith({.autoLaunch = on, .testUrl = url});
            });
            c.flush();
            c.notifier<providers::actions::SystemAction>(providers::actions::systemActionProvider)
                ->savePreferences();
        } else {
            DashboardModel m(c);
            ASSERT_TRUE(m.drop(0, 1 + (round + i) % 3));
        }
    }
    std::printf("holds %s\ndone\n", WrittenState(c).c_str());
    std::fflush(stdout);
    for (;;) ::pause();
}

std::string LineAfter(const std::string& out, const std::string& prefix) {
    const auto at = out.find("\n" + prefix);
    if (at == std::string::npos) return {};
    const auto begin = at + 1 + prefix.size();
    return out.substr(begin, out.find('\n', begin) - begin);
}

// Round r makes r + 1 writes in one run and is killed; the next start finds what it held. A writer
// with a store of its own would put the start-up's values back over another writer's.
TEST(PreferencesWriters, EveryChangeSurvivesAKillAfterIt) {
    common::TestDir home;
    std::string held;
    constexpr int kRounds = 4;
    for (int round = 0; round <= kRounds; ++round) {
        const int writes = round < kRounds ? round + 1 : 0;
        common::SelfChild child = common::SpawnSelf(
            "PreferencesWritersChild.RunUntilKilled",
            {"ZV_PREFS_CHILD_HOME=" + home.path().string(), "ZV_PREFS_ROUND=" + std::to_string(round),
             "ZV_PREFS_WRITES=" + std::to_string(writes)});
        const std::string out = common::ReadUntilAny(child.out, {"\ndone\n"});
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, nullptr, 0);
        ::close(child.out);
        ASSERT_NE(out.find("\ndone\n"), std::string::npos) << out;
        const std::string started = LineAfter(out, "started ");
        if (round > 0) {
            EXPECT_EQ(started, held) << "round " << round;
        } else {
            EXPECT_NE(started.find("manual "), std::string::npos) << started;
        }
        held = LineAfter(out, "holds ");
    }
}

}  // namespace
}  // namespace app::views::dashboard
