// The proxies screen's layout rules: columns, heights, the tab strip and the list's offsets.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/views/proxies/rules.h"

namespace app::views::proxies {
namespace {

// Each row expects the layouts to differ by one column, standard being one above loose and tight
// one above standard. Width 0 still gives 1, 2 and 3, so a view that has no size yet gets a usable
// count.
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
    // Four distinct text heights, so a rule that picked the wrong one would change the sums: a
    // shrink card is 84, expand adds 20 and min drops 20.
    const TextHeights t{.bodyMedium = 20, .bodySmall = 16, .labelSmall = 14, .titleMedium = 24};
    EXPECT_EQ(ItemHeight(ProxyCardType::shrink, t), 84);
    EXPECT_EQ(ItemHeight(ProxyCardType::expand, t), 104);
    EXPECT_EQ(ItemHeight(ProxyCardType::min, t), 64);
    EXPECT_EQ(ListHeaderHeight(t), 70);
    // Row 0 gives -8 (+16 by the caller: 8 below the top); the 7th of 3 columns is row 2.
    EXPECT_EQ(ScrollToSelectedOffset(3, std::nullopt, ProxyCardType::shrink, t), -8);
    // Index 6 over 3 columns is row 2. With 8 between rows that is 2 * (84 + 8) - 8 = 176, the
    // same as 2 * 84 + 8.
    EXPECT_EQ(ScrollToSelectedOffset(3, 6, ProxyCardType::shrink, t), 2 * 84 + 8);
}

TEST(ProxiesRules, TabExtentsKeepTheMinimumAndStepByEight) {
    // Each width is the label plus the padding of 32, but at least 64: 7.2 gives 39.2 and 30 gives
    // 62, both raised to 64, while 100 gives 132. Starts add the previous width and 8: 64 + 8 =
    // 72, then 72 + 132 + 8 = 212, and the total is 212 + 64 = 276.
    const auto e = TabExtentsOf({7.2, 100, 30}, 64, 32);
    EXPECT_EQ(e.widths, (std::vector<double>{64, 132, 64}));
    EXPECT_EQ(e.starts, (std::vector<double>{0, 72, 212}));
    EXPECT_EQ(e.total, 276);
    EXPECT_EQ(TabExtentsOf({}, 64, 32).total, 0);
    // The fade depends on what is left to scroll: 12 left gives one half, and at or past the end
    // it stays at 0 instead of going negative.
    EXPECT_EQ(EdgeFade(100, 0), 1);
    EXPECT_EQ(EdgeFade(100, 88), 0.5);
    EXPECT_EQ(EdgeFade(100, 100), 0);
    EXPECT_EQ(EdgeFade(100, 130), 0);
    // Centred, clamped to the extents; out of range none.
    EXPECT_EQ(RevealOffset(e, 1, 200, 0, 120), 72 + 16 + 66 - 100);
    // The centred offset would be 16 + 32 - 100 = -52, raised to the minimum 0. For index 2 below
    // it is 212 + 16 + 32 - 50 = 210, lowered to the maximum 120.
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
    // An unknown name falls back to 0, the top of the list.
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
    // The unclamped target is 1000 + 70 - 500 + 24 = 594, cut to the maximum extent of 300.
    EXPECT_EQ(HeaderScrollTarget(1000, H, 0, 500, 0, 300), 300);
}

TEST(ProxiesRules, TheTabStartsAtTheStoredGroupElseTheFirstWhichIsThenStored) {
    const std::vector<std::string> names{"G", "Auto", "Balance"};
    EXPECT_EQ(TabStartOf(names, "Auto").index, 1);
    EXPECT_FALSE(TabStartOf(names, "Auto").store);
    for (const auto& current : {std::optional<std::string>{}, std::optional<std::string>{"gone"}}) {
        EXPECT_EQ(TabStartOf(names, current).index, 0);
        EXPECT_TRUE(TabStartOf(names, current).store);
    }
    // An empty list never asks for a store, which lets the caller take the first name without
    // checking the size.
    EXPECT_FALSE(TabStartOf({}, "G").store);
}

TEST(ProxiesRules, BadgesAndTapsByGroupKind) {
    using K = GroupKind;
    struct Case {
        K kind;
        std::optional<std::string> stored, selected;
        std::string proxy;
        Badge badge;
        std::optional<std::string> tap;
    };
    // A tap of none means the group takes no choice, whereas an empty string is a choice that
    // clears the pin.
    const std::optional<std::string> none;
    const Case cases[] = {
        {K::selector, "A", "A", "A", Badge::check, "A"},
        {K::selector, "A", "A", "B", Badge::none, "B"},
        // Pinned and in use; pinned while the group uses another (muted); a second tap unpins.
        {K::automatic, "A", "A", "A", Badge::pin, ""},
        {K::automatic, "A", "B", "A", Badge::mutedPin, ""},
        {K::automatic, none, "B", "B", Badge::check, "B"},
        {K::automatic, "A", "B", "B", Badge::check, "B"},
        {K::fixed, none, "A", "A", Badge::check, none},
        {K::fixed, "A", none, "A", Badge::none, none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BadgeOf(c.kind, c.stored, c.selected, c.proxy), c.badge) << c.proxy;
        EXPECT_EQ(TapChoice(c.kind, c.stored, c.proxy), c.tap) << c.proxy;
    }
}

TEST(ProxiesRules, DelayTextAndColour) {
    struct Case {
        std::int64_t d;
        const char* text;
        unsigned argb;
    };
    // The colour changes at exactly 600. Both 0 and -1 read as the timeout text but differ in
    // colour.
    const Case cases[] = {{-1, "Timeout", 0xFFF44336}, {0, "Timeout", 0xFF4CAF50}, {1, "1 ms", 0xFF4CAF50},
                          {599, "599 ms", 0xFF4CAF50}, {600, "600 ms", 0xFFC57F0A}};
    for (const auto& c : cases) {
        EXPECT_EQ(DelayText(c.d, "Timeout"), c.text);
        EXPECT_EQ(DelayArgb(c.d), c.argb) << c.d;
    }
}

TEST(ProxiesRules, ASideLoadWritesOnlyInsideTheProvidersFolder) {
    namespace fs = std::filesystem;
    // The process id keeps test runs in parallel from sharing a folder.
    const fs::path root = fs::temp_directory_path() / ("zv-proxies-rules-" + std::to_string(::getpid()));
    fs::create_directories(root / "providers" / "7" / "proxies");
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", root / "providers" / "7" / "proxies" / "link");
    const fs::path dir = root / "providers" / "7" / "proxies";
    struct Case {
        fs::path file;
        bool inside;
    };
    // The P.yaml files are never created, so the check has to work for a target that does not
    // exist yet. proxies2 shows that a shared text prefix is not enough, and link that symlinks
    // are resolved first.
    const Case cases[] = {
        {dir / "P.yaml", true},
        {dir / "sub" / "P.yaml", true},
        {dir / ".." / "proxies" / "P.yaml", true},
        {dir / ".." / "rules" / "P.yaml", false},
        {root / "providers" / "7" / "proxies2" / "P.yaml", false},
        {dir / "link" / "P.yaml", false},
        {dir, false},
        {"/etc/passwd", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsInsideFolder(c.file, dir), c.inside) << c.file;
    fs::remove_all(root);
}

}  // namespace
}  // namespace app::views::proxies
