#pragma once

// A list row's rounded superellipse drawn as triangles rather than a painted texture: an opaque
// flat fill and a feathered edge, shared by all rows, so a screenful batches into a few draw calls
// and scrolling uploads nothing.
// The software renderer, which draws no custom geometry, gets a painted picture instead.

#include <QColor>
#include <QQuickItem>

namespace app::widgets::sheets {

class RowSurface : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(QColor color MEMBER color_ WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(double topRadius MEMBER top_ WRITE setTopRadius NOTIFY shapeChanged)
    Q_PROPERTY(double bottomRadius MEMBER bottom_ WRITE setBottomRadius NOTIFY shapeChanged)

  public:
    explicit RowSurface(QQuickItem* parent = nullptr);
    void setColor(const QColor& c);
    void setTopRadius(double r);
    void setBottomRadius(double r);

  signals:
    void colorChanged();
    void shapeChanged();

  protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;
    void geometryChange(const QRectF& now, const QRectF& before) override;

  private:
    QColor color_ = Qt::transparent;
    double top_ = 0, bottom_ = 0;
    bool shapeDirty_ = true, colorDirty_ = true;
};

}  // namespace app::widgets::sheets
