/*
 * Packs children into columns by keeping one running height per column. packGridSlots asks
 * getOrigin for each child's place in child order, then raises the columns it covers, so each
 * placement depends on the earlier ones.
 */
#include "app/widgets/sheets/grid_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace app::widgets::sheets {

namespace {

constexpr double kTolerance = 1e-10;

// Equality is tolerant, so rounding noise from summed extents doesn't push a child past a column
// that is level with its neighbour.
bool atMost(double a, double b) { return a < b || std::abs(a - b) < kTolerance; }
bool clearlyBelow(double a, double b) { return a < b && std::abs(a - b) >= kTolerance; }
double sane(double v) { return std::isfinite(v) && v > 0 ? v : 0; }

}  // namespace

std::string GridParentData::toString() const {
    auto count = [](const std::optional<int>& c) { return c ? std::to_string(*c) : std::string("null"); };
    return "crossAxisCellCount=" + count(crossAxisCellCount) +
           "; mainAxisCellCount=" + count(mainAxisCellCount) + ";";
}

GridSlot getOrigin(std::span<const double> columnHeights, int span) {
    GridSlot best{0, std::numeric_limits<double>::infinity()};
    const int columns = static_cast<int>(columnHeights.size());
    for (int i = 0; i < columns; ++i) {
        const double h = columnHeights[i];
        // A later column must be lower by at least the tolerance, so ties keep the earlier find.
        if (!clearlyBelow(h, best.mainAxisOffset)) continue;
        int start = 0;
        int run = 0;
        // Looks for span adjacent columns no higher than h. With heights 30, 10, 20 and span 2, h
        // = 10 fails, while h = 20 yields column 1 at 20.
        for (int j = 0; j < columns && run < span; ++j) {
            if (columns - start < span) break;
            if (atMost(columnHeights[j], h)) {
                ++run;
            } else {
                start = j + 1;
                run = 0;
            }
        }
        if (run >= span && span > 0) best = {start, h};
    }
    return best;
}

GridGeometry packGridSlots(std::span<const int> spans, std::span<const double> extents, int crossAxisCount,
                           double mainAxisSpacing) {
    const int columns = std::max(1, crossAxisCount);
    const double spacing = sane(mainAxisSpacing);
    std::vector<double> heights(columns, 0.0);
    GridGeometry geometry;
    const size_t n = std::min(spans.size(), extents.size());
    geometry.childSlots.reserve(n);
    for (size_t k = 0; k < n; ++k) {
        // Clamping comes first because getOrigin finds no place for a span wider than the grid.
        const int span = std::clamp(spans[k], 1, columns);
        const GridSlot slot = getOrigin(heights, span);
        geometry.childSlots.push_back(slot);
        const double end = slot.mainAxisOffset + sane(extents[k]) + spacing;
        for (int c = slot.crossAxisIndex; c < slot.crossAxisIndex + span; ++c) heights[c] = end;
    }
    // Each column's end includes one trailing spacing, removed here once.
    if (n > 0) geometry.mainAxisExtent = *std::max_element(heights.begin(), heights.end()) - spacing;
    return geometry;
}

}  // namespace app::widgets::sheets
