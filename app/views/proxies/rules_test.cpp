// The proxies screen's layout rules: columns, heights, the tab strip and the list's offsets.

#include <gtest/gtest.h>

#include "app/views/proxies/rules.h"

namespace app::views::proxies {
namespace {

TEST(ProxiesRules, ColumnsByWidthAndLayout) {
    struct Case {
        double w;
        int loose, standard, tight;
    };
    const Case cases[] = {{400, 1, 2, 3}, {1000, 3, 4, 5}, {0, 1, 2, 3}, {282, 1, 2, 3}, {783, 3, 4, 5}};
    for (const auto& c : cases) {
        EXPECT_EQ(ColumnsOf(c.w, ProxiesLayout::loose), c.loose) << c.w;
        EXPECT_EQ(ColumnsOf(c.w, ProxiesLayout::standard), c.standard) << c.w;
        EXPECT_EQ(ColumnsOf(c.w, ProxiesLayout::tight), c.tight) << c.w;
    }
}

TEST(ProxiesRules, HeightsFromTheTextMetrics) {
    const TextHeights t{.bodyMedium = 20, .bodySmall = 16, .labelSmall = 14, .titleMedium = 24};
    EXPECT_EQ(ItemHeight(ProxyCardType::shrink, t), 84);
    EXPECT_EQ(ItemHeight(ProxyCardType::expand, t), 104);
    EXPECT_EQ(ItemHeight(ProxyCardType::min, t), 64);
    EXPECT_EQ(ListHeaderHeight(t), 70);
    // Row 0 gives -8 (+16 by the caller: 8 below the top); the 7th of 3 columns is row 2.
    EXPECT_EQ(ScrollToSelectedOffset(3, std::nullopt, ProxyCardType::shrink, t), -8);
    EXPECT_EQ(ScrollToSelectedOffset(3, 6, ProxyCardType::shrink, t), 2 * 84 + 8);
}

TEST(ProxiesRules, TabExtentsKeepTheMinimumAndStepByEight) {
    const auto e = TabExtentsOf({7.2, 100, 30}, 64, 32);
    EXPECT_EQ(e.widths, (std::vector<double>{64, 132, 64}));
    EXPECT_EQ(e.starts, (std::vector<double>{0, 72, 212}));
    EXPECT_EQ(e.total, 276);
    EXPECT_EQ(TabExtentsOf({}, 64, 32).total, 0);
    EXPECT_EQ(EdgeFade(100, 0), 1);
    EXPECT_EQ(EdgeFade(100, 88), 0.5);
    EXPECT_EQ(EdgeFade(100, 100), 0);
    EXPECT_EQ(EdgeFade(100, 130), 0);
    // Centred, clamped to the extents; out of range none.
    EXPECT_EQ(RevealOffset(e, 1, 200, 0, 120), 72 + 16 + 66 - 100);
    EXPECT_EQ(RevealOffset(e, 0, 200, 0, 120), 0);
    EXPECT_EQ(RevealOffset(e, 2, 100, 0, 120), 120);
    EXPECT_EQ(RevealOffset(e, 3, 100, 0, 120), std::nullopt);
    EXPECT_EQ(RevealOffset(e, -1, 100, 0, 120), std::nullopt);
}

TEST(ProxiesRules, GroupOffsetsAndHeaderTargets) {
    const TextHeights t{.bodyMedium = 20, .bodySmall = 16, .labelSmall = 14, .titleMedium = 24};
    // Header block 24 + 20 + 4 + 20 + 2 + 8 = 78; an unfolded group of 5 in 2 columns adds 3 x 92.
    const auto o =
        GroupOffsetsOf({{"A", 5, true}, {"B", 3, false}, {"C", 1, true}}, 2, ProxyCardType::shrink, t);
    EXPECT_EQ(o.offsets, (std::vector<double>{0, 78 + 3 * 92, 78 + 3 * 92 + 78}));
    EXPECT_EQ(o.offsetOf("B"), 354);
    EXPECT_EQ(o.offsetOf("none"), 0);
    const double H = 70;
    // Fully visible: nothing; above: its top; below the end: 24 above the visible bottom.
    EXPECT_EQ(HeaderScrollTarget(100, H, 50, 500, 0, 5000), std::nullopt);
    EXPECT_EQ(HeaderScrollTarget(100, H, 400, 500, 0, 5000), 100);
    EXPECT_EQ(HeaderScrollTarget(1000, H, 0, 500, 0, 5000), 1000 + H - 500 + 24);
    // Cut at the bottom: nearer the end, so below.
    EXPECT_EQ(HeaderScrollTarget(460, H, 0, 500, 0, 5000), 460 + H - 500 + 24);
    // Cut at the top: the top.
    EXPECT_EQ(HeaderScrollTarget(100, H, 120, 500, 0, 5000), 100);
    EXPECT_EQ(HeaderScrollTarget(1000, H, 0, 500, 0, 300), 300);
}

}  // namespace
}  // namespace app::views::proxies
