/*
 * Lays out children in a grid of equal columns, where a child may span several columns and be
 * either as tall as a number of cells or as tall as its content. Changes to counts, spacing, size
 * or content height only mark the grid, and one polish pass then does the work. That pass sizes
 * the children first, has packGridSlots choose their places from the spans and heights, then moves
 * them and reports the total as the implicit size. A cell sizes its own content when the grid asks
 * it to. The file also registers the module's QML types.
 */
#include "app/widgets/sheets/grid_items.h"

#include <QQmlEngine>
#include <algorithm>
#include <cmath>

#include "app/widgets/sheets/illustration.h"
#include "app/widgets/sheets/list_input.h"
#include "app/widgets/sheets/palette.h"
#include "app/widgets/sheets/row_surface.h"
#include "app/widgets/sheets/settings_source.h"
#include "app/widgets/sheets/shapes.h"
#include "app/widgets/sheets/spring.h"
#include "app/widgets/sheets/usage.h"

namespace app::widgets::sheets {

namespace {

// NaN, infinities and negative numbers become 0, so one bad size can't spread through the sums of
// a layout.
double finiteOrZero(double v) { return std::isfinite(v) && v > 0 ? v : 0; }

}  // namespace

GridItem::GridItem(QQuickItem* parent) : QQuickItem(parent) {}

// Clamps before comparing, so setting 0 on a cell that already spans 1 emits nothing.
void GridItem::setCrossAxisCellCount(int n) {
    n = std::max(1, n);
    if (n == cross_) return;
    cross_ = n;
    emit countsChanged();
}

// 0 means as tall as the content; a positive count fixes the height in cells.
void GridItem::setMainAxisCellCount(int n) {
    n = std::max(0, n);
    if (n == main_) return;
    main_ = n;
    emit countsChanged();
}

// Only the first child is sized by layoutAt.
QQuickItem* GridItem::content() const {
    const auto kids = childItems();
    return kids.isEmpty() ? nullptr : kids.first();
}

void GridItem::itemChange(ItemChange change, const ItemChangeData& data) {
    if (change == ItemChildAddedChange && data.item) {
        // Passes the child's height changes on as the cell's own signal, which is the one the grid
        // listens to.
        connect(data.item, &QQuickItem::implicitHeightChanged, this, &GridItem::naturalHeightChanged);
        emit naturalHeightChanged();
    }
    QQuickItem::itemChange(change, data);
}

// Returns the height the cell took, which the grid packs with. A given height wins over the
// content's; without one, a cell with no child takes 0.
double GridItem::layoutAt(double width, std::optional<double> height) {
    QQuickItem* child = content();
    setPosition({});
    setWidth(width);
    double taken = height.value_or(0);
    if (child) {
        child->setPosition({});
        child->setWidth(width);
        // Read after the width is set, since content such as wrapped text changes its implicit
        // height with its width.
        if (!height) taken = finiteOrZero(child->implicitHeight());
        child->setHeight(taken);
    }
    setHeight(taken);
    return taken;
}

Grid::Grid(QQuickItem* parent) : QQuickItem(parent) {}

void Grid::setCrossAxisCount(int n) {
    n = std::max(1, n);
    if (n == crossAxisCount_) return;
    crossAxisCount_ = n;
    emit settingsChanged();
    markNeedsLayout();
}

void Grid::setMainAxisSpacing(double v) {
    v = finiteOrZero(v);
    if (v == mainAxisSpacing_) return;
    mainAxisSpacing_ = v;
    emit settingsChanged();
    markNeedsLayout();
}

void Grid::setCrossAxisSpacing(double v) {
    v = finiteOrZero(v);
    if (v == crossAxisSpacing_) return;
    crossAxisSpacing_ = v;
    emit settingsChanged();
    markNeedsLayout();
}

void Grid::markNeedsLayout() {
    // Sizing children and setting the implicit size raise the very signals that lead here.
    // Ignoring them during a pass keeps a layout from scheduling the next one without end. Outside
    // a pass, several calls before a frame merge into one polish.
    if (!laying_) polish();
}

void Grid::watch(QQuickItem* child) {
    if (auto* cell = qobject_cast<GridItem*>(child)) {
        connect(cell, &GridItem::countsChanged, this, &Grid::markNeedsLayout);
        connect(cell, &GridItem::naturalHeightChanged, this, &Grid::markNeedsLayout);
    } else {
        connect(child, &QQuickItem::implicitHeightChanged, this, &Grid::markNeedsLayout);
    }
}

void Grid::itemChange(ItemChange change, const ItemChangeData& data) {
    if (change == ItemChildAddedChange && data.item) {
        watch(data.item);
        markNeedsLayout();
    } else if (change == ItemChildRemovedChange && data.item) {
        // A child moved to another parent lives on, so its connections must be cut or it would
        // keep marking this grid.
        disconnect(data.item, nullptr, this, nullptr);
        markNeedsLayout();
    }
    QQuickItem::itemChange(change, data);
}

void Grid::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    // A mere move leaves the layout as it is.
    if (newGeometry.size() != oldGeometry.size()) markNeedsLayout();
}

void Grid::updatePolish() { forceLayout(); }

// Zero gaps are what the app uses; a cross gap narrows the columns and widens a span by the gaps
// it covers, and a cell-based height counts the row gaps it covers.
void Grid::forceLayout() {
    if (laying_) return;
    laying_ = true;
    const double w = finiteOrZero(width());
    const int columns = crossAxisCount_;
    const double gap = crossAxisSpacing_;
    // With width 320, 4 columns and a gap of 8, a column is (320 - 24) / 4 = 74 and the stride 82.
    // Gaps wider than the grid give 0 instead of a negative width.
    const double column = std::max(0.0, (w - gap * (columns - 1)) / columns);
    const double stride = column + gap;
    // Spans, extents, parentData_ and the slots all share this list's index. Invisible children
    // are in it too and take a slot.
    const auto kids = childItems();
    std::vector<int> spans;
    std::vector<double> extents;
    spans.reserve(kids.size());
    extents.reserve(kids.size());
    parentData_.assign(kids.size(), {});
    for (qsizetype i = 0; i < kids.size(); ++i) {
        QQuickItem* child = kids[i];
        auto* cell = qobject_cast<GridItem*>(child);
        // A span wider than the grid is cut to its columns, while parentData_ keeps the count that
        // was asked for.
        const int span = std::min(cell ? cell->crossAxisCellCount() : 1, columns);
        const double childWidth = span * column + (span - 1) * gap;
        double extent;
        if (cell) {
            parentData_[i].crossAxisCellCount = cell->crossAxisCellCount();
            std::optional<double> tight;
            if (cell->mainAxisCellCount() > 0) {
                parentData_[i].mainAxisCellCount = cell->mainAxisCellCount();
                // The column width is also the height unit: 2 cells of 74 with a row spacing of 8
                // make 156.
                tight =
                    cell->mainAxisCellCount() * column + (cell->mainAxisCellCount() - 1) * mainAxisSpacing_;
            }
            extent = cell->layoutAt(childWidth, tight);
        } else {
            child->setWidth(childWidth);
            extent = finiteOrZero(child->implicitHeight());
            child->setHeight(extent);
        }
        spans.push_back(span);
        extents.push_back(extent);
    }
    // Packing needs every extent, so placing the children takes a second loop.
    const GridGeometry geometry = packGridSlots(spans, extents, columns, mainAxisSpacing_);
    for (qsizetype i = 0; i < kids.size(); ++i) {
        const GridSlot& slot = geometry.childSlots[i];
        // Column index 2 with a stride of 82 starts at x = 164.
        parentData_[i].offsetX = slot.crossAxisIndex * stride;
        parentData_[i].offsetY = slot.mainAxisOffset;
        kids[i]->setPosition({parentData_[i].offsetX, parentData_[i].offsetY});
    }
    // Done before height() is read below: a grid with no explicit height grows to fit here, so
    // only one held shorter overflows.
    setImplicitSize(w, geometry.mainAxisExtent);
    // The grid's own size is what its parent gave it; a smaller one than wanted clips.
    const bool overflow = height() + 1e-10 < geometry.mainAxisExtent;
    setClip(overflow);
    // Cleared before layoutDone, so a handler that changes the grid can schedule a new pass.
    laying_ = false;
    if (overflow != hasOverflow_) hasOverflow_ = overflow;
    emit layoutDone();
}

// Gives an empty string for an index out of range, which before the first layout is any index.
QString Grid::parentDataText(int index) const {
    if (index < 0 || index >= static_cast<int>(parentData_.size())) return {};
    return QString::fromStdString(parentData_[index].toString());
}

// Must run before QML that imports the module is loaded. The singleton callbacks run once per
// engine, on first use, and the engine owns the object they return.
void registerQmlTypes() {
    qmlRegisterType<Grid>("ZelkVarnel.Sheets", 1, 0, "Grid");
    qmlRegisterType<GridItem>("ZelkVarnel.Sheets", 1, 0, "GridItem");
    qmlRegisterType<SettingsSource>("ZelkVarnel.Sheets", 1, 0, "SettingsSource");
    qmlRegisterSingletonType<ListInputRules>("ZelkVarnel.Sheets", 1, 0, "ListInputRules",
                                             [](QQmlEngine*, QJSEngine*) { return new ListInputRules; });
    qmlRegisterType<IllustrationItem>("ZelkVarnel.Sheets", 1, 0, "Illustration");
    qmlRegisterType<MaterialShapeItem>("ZelkVarnel.Sheets", 1, 0, "MaterialShape");
    qmlRegisterType<RowSurface>("ZelkVarnel.Sheets", 1, 0, "RowSurface");
    qmlRegisterType<Spring>("ZelkVarnel.Sheets", 1, 0, "Spring");
    qmlRegisterSingletonType<ElasticMath>("ZelkVarnel.Sheets", 1, 0, "Elastic",
                                          [](QQmlEngine*, QJSEngine*) { return new ElasticMath; });
    qmlRegisterSingletonType<HctColors>("ZelkVarnel.Sheets", 1, 0, "Hct",
                                        [](QQmlEngine*, QJSEngine*) { return new HctColors; });
    qmlRegisterSingletonType<SubscriptionUsage>("ZelkVarnel.Sheets", 1, 0, "SubscriptionUsage",
                                                [](QQmlEngine*, QJSEngine*) { return new SubscriptionUsage; });
}

}  // namespace app::widgets::sheets
