#pragma once

// The grid as Qt Quick items: `Grid` lays out its `GridItem` children (any other child counts as
// one column, own height) with the packing of grid_layout.h.

#include <QQuickItem>

#include "app/widgets/sheets/grid_layout.h"

namespace app::widgets::sheets {

// Wraps one child and carries its counts; mainAxisCellCount 0 means the child's own height.
class GridItem : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(
        int crossAxisCellCount READ crossAxisCellCount WRITE setCrossAxisCellCount NOTIFY countsChanged)
    Q_PROPERTY(int mainAxisCellCount READ mainAxisCellCount WRITE setMainAxisCellCount NOTIFY countsChanged)

  public:
    explicit GridItem(QQuickItem* parent = nullptr);
    int crossAxisCellCount() const { return cross_; }
    void setCrossAxisCellCount(int n);
    int mainAxisCellCount() const { return main_; }
    void setMainAxisCellCount(int n);
    // Lays the wrapped child out at `width`, tightly at `height` when given; answers the height taken.
    double layoutAt(double width, std::optional<double> height);

  signals:
    void countsChanged();
    void naturalHeightChanged();

  protected:
    void itemChange(ItemChange change, const ItemChangeData& data) override;

  private:
    QQuickItem* content() const;
    int cross_ = 1;
    int main_ = 0;
};

class Grid : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(int crossAxisCount READ crossAxisCount WRITE setCrossAxisCount NOTIFY settingsChanged)
    Q_PROPERTY(double mainAxisSpacing READ mainAxisSpacing WRITE setMainAxisSpacing NOTIFY settingsChanged)
    Q_PROPERTY(double crossAxisSpacing READ crossAxisSpacing WRITE setCrossAxisSpacing NOTIFY settingsChanged)
    Q_PROPERTY(bool hasOverflow READ hasOverflow NOTIFY layoutDone)

  public:
    explicit Grid(QQuickItem* parent = nullptr);
    int crossAxisCount() const { return crossAxisCount_; }
    void setCrossAxisCount(int n);
    double mainAxisSpacing() const { return mainAxisSpacing_; }
    void setMainAxisSpacing(double v);
    double crossAxisSpacing() const { return crossAxisSpacing_; }
    void setCrossAxisSpacing(double v);
    bool hasOverflow() const { return hasOverflow_; }
    // Lays out now instead of before the next frame.
    Q_INVOKABLE void forceLayout();
    // The layout record of child `index` (its text form), for inspection.
    Q_INVOKABLE QString parentDataText(int index) const;

  signals:
    void settingsChanged();
    void layoutDone();

  protected:
    void updatePolish() override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData& data) override;

  private:
    void markNeedsLayout();
    void watch(QQuickItem* child);
    int crossAxisCount_ = 1;
    double mainAxisSpacing_ = 0;
    double crossAxisSpacing_ = 0;
    bool hasOverflow_ = false;
    bool laying_ = false;
    std::vector<GridParentData> parentData_;
};

void registerQmlTypes();

}  // namespace app::widgets::sheets
