// The hidden developer-mode switch: five taps, each within a second of the one before.

#include <gtest/gtest.h>

#include "app/common/fake_clock.h"
#include "app/views/about/rules.h"

namespace app::views::about {
namespace {

using std::chrono::milliseconds;

TEST(AboutRules, FiveTapsWithinASecondEachEnableOnce) {
    struct Case {
        const char* name;
        std::vector<int> gapsMs;  // before each tap after the first
        int enables;
        int countAfter;
    };
    // Gaps number one less than taps. In {100, 100, 100, 1000} the count reaches 4, the full
    // second fires the reset, and the late tap leaves a count of 1 with no enable. In {100, 2000,
    // 100, 100, 100, 100} the first two taps are forgotten and the remaining five enable once.
    const Case cases[] = {
        {"five quick taps", {100, 100, 100, 100}, 1, 0},
        {"gaps just under a second", {999, 999, 999, 999}, 1, 0},
        {"a pause of a second after four", {100, 100, 100, 1000}, 0, 1},
        {"a long pause after four, then one", {100, 100, 100, 1500}, 0, 1},
        {"ten quick taps", {10, 10, 10, 10, 10, 10, 10, 10, 10}, 2, 0},
        {"four taps", {100, 100, 100}, 0, 4},
        {"pause after two, then five", {100, 2000, 100, 100, 100, 100}, 1, 0},
    };
    for (const auto& c : cases) {
        common::FakeClock clock;
        int enables = 0;
        DeveloperModeDetector d(clock, [&] { ++enables; });
        d.handleTap();
        for (int gap : c.gapsMs) {
            // Time moves before the tap, so a reset that falls due within the gap runs first and
            // the tap counts from zero.
            clock.advance(milliseconds(gap));
            d.handleTap();
        }
        EXPECT_EQ(enables, c.enables) << c.name;
        EXPECT_EQ(d.count(), c.countAfter) << c.name;
    }
}

TEST(AboutRules, TheTimerResetsTheCountAndDiesWithTheDetector) {
    common::FakeClock clock;
    int enables = 0;
    {
        DeveloperModeDetector d(clock, [&] { ++enables; });
        d.handleTap();
        d.handleTap();
        EXPECT_TRUE(d.timerRunning());
        clock.advance(std::chrono::seconds(1));
        EXPECT_EQ(d.count(), 0);
        EXPECT_FALSE(d.timerRunning());
        // Leaves a timer pending at the end of the scope. Its callback captures the detector's
        // address, so the destructor has to cancel it before the clock moves on.
        d.handleTap();
        EXPECT_TRUE(d.timerRunning());
    }
    // The pending reset must not touch the destroyed detector.
    clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(enables, 0);
}

}  // namespace
}  // namespace app::views::about
