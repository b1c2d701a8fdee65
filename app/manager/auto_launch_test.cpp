// Start at log-on follows the setting 600 ms after its last change.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>

#include "app/common/fake_clock.h"
#include "app/common/qt_test_support.h"
#include "app/manager/auto_launch.h"
#include "app/system/integration.h"

namespace app::manager {
namespace {

using namespace std::chrono_literals;

TEST(AutoLaunchFollower, UpdatesOnceTheValueHasRestedFor600ms) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::chrono::milliseconds, bool>> changes;  // wait, then the value
        std::vector<bool> updates;
    };
    const Case cases[] = {
        {"one change", {{0ms, true}}, {true}},
        {"on and off within 600 ms", {{0ms, true}, {300ms, false}}, {false}},
        {"a burst keeps the last", {{0ms, true}, {599ms, false}, {599ms, true}}, {true}},
        {"apart, each counts", {{0ms, true}, {600ms, false}}, {true, false}},
    };
    for (const auto& c : cases) {
        common::FakeClock clock;
        std::vector<bool> updates;
        AutoLaunchFollower f(clock, [&](bool on) { updates.push_back(on); });
        for (const auto& [wait, value] : c.changes) {
            clock.advance(wait);
            f.onValue(value);
        }
        clock.advance(599ms);
        EXPECT_EQ(updates.size() + 1, c.updates.size()) << c.name << ": not before 600 ms";
        clock.advance(1ms);
        EXPECT_EQ(updates, c.updates) << c.name;
        clock.advance(10s);
        EXPECT_EQ(updates, c.updates) << c.name;
    }
}

// The real autostart entry under a home of the test's own, on the event loop's clock.
TEST(AutoLaunchFollower, WritesTheAutostartEntryOnlyForALastingChange) {
    common::TestApp();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
    const auto file = system::AutoLaunch::autostartFilePath();
    int ran = 0;
    AutoLaunchFollower f(common::systemClock(), [&](bool on) {
        system::autoLaunch().updateStatus(on);
        ++ran;
    });

    f.onValue(true);
    f.onValue(false);
    ASSERT_TRUE(common::SpinUntil([&] { return ran == 1; }));
    EXPECT_FALSE(std::filesystem::exists(file)) << "on and off again writes nothing";

    f.onValue(true);
    ASSERT_TRUE(common::SpinUntil([&] { return ran == 2; }));
    EXPECT_TRUE(system::autoLaunch().isEnable());
    f.onValue(false);
    ASSERT_TRUE(common::SpinUntil([&] { return ran == 3; }));
    EXPECT_FALSE(system::autoLaunch().isEnable());
    EXPECT_TRUE(std::filesystem::exists(file)) << "turned off, the entry stays, hidden";
    qunsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace app::manager
