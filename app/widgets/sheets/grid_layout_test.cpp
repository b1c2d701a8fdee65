/*
 * Checks the packing, the tolerance and the record text with plain numbers and no window. The
 * table cases run through packGridSlots without spacing, and a separate test covers spacing and
 * calls getOrigin directly.
 */
#include "app/widgets/sheets/grid_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace app::widgets::sheets {
namespace {

// One table row: the inputs of packGridSlots, then the expected slots in child order and the total
// extent. The name is printed when a row fails.
struct PackCase {
    const char* name;
    int columns;
    std::vector<int> spans;
    std::vector<double> extents;
    std::vector<GridSlot> slots;
    double extent;
};

TEST(GridLayout, PacksIntoTheHighestFreePlace) {
    const double inf = std::numeric_limits<double>::infinity();
    const PackCase cases[] = {
        {"empty", 2, {}, {}, {}, 0},
        {"swatch", 2, {1, 1, 1}, {200, 100, 100}, {{0, 0}, {1, 0}, {1, 100}}, 200},
        {"oversized span clamps", 2, {5, 1}, {50, 10}, {{0, 0}, {0, 50}}, 60},
        {"equal heights go left", 3, {1, 1, 1, 1}, {10, 10, 10, 10}, {{0, 0}, {1, 0}, {2, 0}, {0, 10}}, 20},
        // Column 1 is lowest but a two-column child needs 1 and 2 free together.
        {"gap left empty", 3, {1, 1, 1, 2}, {30, 10, 20, 5}, {{0, 0}, {1, 0}, {2, 0}, {1, 20}}, 30},
        {"bad extents count 0", 1, {1, 1, 0}, {std::nan(""), -5, inf}, {{0, 0}, {0, 0}, {0, 0}}, 0},
        {"zero columns count 1", 0, {1, 1}, {4, 6}, {{0, 0}, {0, 4}}, 10},
    };
    for (const auto& c : cases) {
        const GridGeometry g = packGridSlots(c.spans, c.extents, c.columns, 0);
        // Slots compare exactly through the defaulted operator==, so the table sticks to whole
        // offsets.
        EXPECT_EQ(g.childSlots, c.slots) << c.name;
        EXPECT_DOUBLE_EQ(g.mainAxisExtent, c.extent) << c.name;
    }
}

TEST(GridLayout, SpacingAndTolerance) {
    const std::vector<int> spans{1, 1, 1};
    const std::vector<double> extents{10, 10, 10};
    const GridGeometry g = packGridSlots(spans, extents, 2, 4);
    // Both columns end at 10 + 4 = 14, so the third child starts there. It ends at 28 with its
    // spacing, and dropping that leaves 24.
    EXPECT_EQ(g.childSlots, (std::vector<GridSlot>{{0, 0}, {1, 0}, {0, 14}}));
    EXPECT_DOUBLE_EQ(g.mainAxisExtent, 24);

    // Heights within 1e-10 of each other are equal: the leftmost column wins.
    const std::vector<double> heights{10 + 1e-11, 10};
    // The winning column's own height is returned, not the slightly smaller one beside it.
    EXPECT_EQ(getOrigin(heights, 1), (GridSlot{0, 10 + 1e-11}));
    const std::vector<double> apart{10 + 1e-6, 10};
    EXPECT_EQ(getOrigin(apart, 1), (GridSlot{1, 10}));
    // Three columns are asked of two, so no run is long enough and the infinite start value comes
    // back.
    EXPECT_TRUE(std::isinf(getOrigin(heights, 3).mainAxisOffset));
}

TEST(GridLayout, ParentDataText) {
    EXPECT_EQ(GridParentData{}.toString(), "crossAxisCellCount=null; mainAxisCellCount=null;");
    // The first two initialisers are the offsets, which the text leaves out.
    EXPECT_EQ((GridParentData{0, 0, 1, 2}).toString(), "crossAxisCellCount=1; mainAxisCellCount=2;");
}

}  // namespace
}  // namespace app::widgets::sheets
