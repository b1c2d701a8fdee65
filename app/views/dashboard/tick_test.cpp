// The dashboard's shared tick on a fake clock: held changes go out together when the heartbeat's
// sample lands, or at the latest after kLatest; an owner's later change replaces its earlier one.

#include "app/views/dashboard/tick.h"

#include <gtest/gtest.h>

#include <string>

#include "app/common/fake_clock.h"

namespace app::views::dashboard {
namespace {

using namespace std::chrono_literals;

TEST(DashboardTick, HeldChangesGoOutTogetherWhenTheSampleLandsOrAtTheLatest) {
    common::FakeClock clock;
    DashboardTick tick(clock);
    std::string out;
    int a = 0, b = 0, c = 0;
    tick.hold(&a, [&] { out += "a1"; });
    tick.hold(&b, [&] { out += "b"; });
    tick.hold(&a, [&] { out += "a2"; });
    clock.advance(900ms);
    EXPECT_EQ(out, "");
    // The sample's rate and total land back to back: one turn later, all at once.
    tick.land();
    tick.land();
    EXPECT_EQ(out, "");
    clock.advance(0ms);
    EXPECT_EQ(out, "a2b");
    EXPECT_FALSE(tick.holding());

    // No sample: out at the latest, counted from the first change held.
    out.clear();
    tick.hold(&c, [&] { out += "c"; });
    clock.advance(DashboardTick::kLatest - 1ms);
    tick.hold(&a, [&] { out += "a"; });
    EXPECT_EQ(out, "");
    clock.advance(1ms);
    EXPECT_EQ(out, "ca");

    // A dropped owner's change never goes out; a landing with nothing held does nothing.
    out.clear();
    tick.hold(&b, [&] { out += "b"; });
    tick.drop(&b);
    tick.land();
    clock.advance(2s);
    EXPECT_EQ(out, "");
    EXPECT_EQ(clock.pending(), 0u);

    // A change held while the others go out waits for the next tick.
    tick.hold(&a, [&] {
        out += "a";
        tick.hold(&b, [&] { out += "b"; });
    });
    tick.land();
    clock.advance(0ms);
    EXPECT_EQ(out, "a");
    clock.advance(DashboardTick::kLatest);
    EXPECT_EQ(out, "ab");
}

}  // namespace
}  // namespace app::views::dashboard
