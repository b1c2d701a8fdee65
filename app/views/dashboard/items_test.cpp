// The usage meter's bar: no wave at 0, the whole wave and no dot at 1, the track after the wave.

#include <gtest/gtest.h>

#include "app/views/dashboard/items.h"

namespace app::views::dashboard {
namespace {

TEST(DashboardItems, WavyBarByFraction) {
    const auto empty = WavyBarOf(200, 12, 0);
    EXPECT_TRUE(empty.wave.empty());
    EXPECT_TRUE(empty.track);
    EXPECT_EQ(empty.trackFrom, 2);
    EXPECT_EQ(empty.trackTo, 188);
    EXPECT_TRUE(empty.dot);
    const auto full = WavyBarOf(200, 12, 1);
    ASSERT_FALSE(full.wave.empty());
    EXPECT_EQ(full.wave.front(), QPointF(2, 6));
    EXPECT_EQ(full.wave.back().x(), 198);
    EXPECT_FALSE(full.track);
    EXPECT_FALSE(full.dot);
    // Half: the wave to x = 100 (amplitude 3 around the centre line), the track from 110.
    const auto half = WavyBarOf(200, 12, 0.5);
    EXPECT_EQ(half.wave.back().x(), 100);
    for (const auto& p : half.wave) EXPECT_LE(std::abs(p.y() - 6), 3.0 + 1e-9);
    EXPECT_NEAR(half.wave[3].y(), 9, 1e-9);  // a quarter wavelength in
    EXPECT_EQ(half.trackFrom, 110);
    EXPECT_TRUE(half.dot);
    // Out-of-range fractions are clamped.
    EXPECT_TRUE(WavyBarOf(200, 12, -1).wave.empty());
    EXPECT_FALSE(WavyBarOf(200, 12, 7).dot);
}

}  // namespace
}  // namespace app::views::dashboard
