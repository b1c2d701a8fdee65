#pragma once

// Masonry packing of the kit's grid: children span whole columns and drop into the highest free
// place, reading left to right. Plain C++ so the packing is tested without a window.

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace app::widgets::sheets {

// Where one child goes: its first column and its offset along the main axis.
struct GridSlot {
    int crossAxisIndex = 0;
    double mainAxisOffset = 0;
    bool operator==(const GridSlot&) const = default;
};

// The slots in child order and the total main-axis extent.
struct GridGeometry {
    std::vector<GridSlot> childSlots;  // "slots" is a Qt keyword
    double mainAxisExtent = 0;
};

// The per-child layout record: offset and the two counts (none: one column, own height).
struct GridParentData {
    double offsetX = 0;
    double offsetY = 0;
    std::optional<int> crossAxisCellCount;
    std::optional<int> mainAxisCellCount;
    std::string toString() const;
};

// The lowest offset at which `span` adjacent columns are free, the leftmost among equal ones.
// A span wider than the columns finds nothing: column 0 at +infinity.
GridSlot getOrigin(std::span<const double> columnHeights, int span);

// Packs children given their column spans and main-axis extents (one each per child). Spans are
// clamped to 1..crossAxisCount; a count below 1 counts as 1; extents that are negative or not
// finite count as 0.
GridGeometry packGridSlots(std::span<const int> spans, std::span<const double> extents, int crossAxisCount,
                           double mainAxisSpacing);

}  // namespace app::widgets::sheets
