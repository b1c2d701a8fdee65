#pragma once

// The kit's rounded surfaces: a filled rounded superellipse (or circle) with an optional side, and
// the outline of text fields with the gap of a floating label.

#include <QColor>
#include <QPainterPath>
#include <QQuickPaintedItem>

#include "app/common/theme/shapes.h"

namespace app::widgets::theme {

// Continuous corners: each corner is one cubic whose handles sit closer to the corner than a
// circle's, so curvature grows smoothly from the straight edge. Radii beyond half a side give a
// capsule.
QPainterPath roundedSuperellipsePath(const QRectF& rect, const app::theme::BorderRadius& radius);

class SuperellipseItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY shapeChanged)
    Q_PROPERTY(double radius READ radius WRITE setRadius NOTIFY shapeChanged)
    Q_PROPERTY(double topLeftRadius MEMBER topLeft_ WRITE setTopLeft NOTIFY shapeChanged)
    Q_PROPERTY(double topRightRadius MEMBER topRight_ WRITE setTopRight NOTIFY shapeChanged)
    Q_PROPERTY(double bottomLeftRadius MEMBER bottomLeft_ WRITE setBottomLeft NOTIFY shapeChanged)
    Q_PROPERTY(double bottomRightRadius MEMBER bottomRight_ WRITE setBottomRight NOTIFY shapeChanged)
    Q_PROPERTY(bool circle READ circle WRITE setCircle NOTIFY shapeChanged)
    Q_PROPERTY(QColor borderColor MEMBER borderColor_ WRITE setBorderColor NOTIFY shapeChanged)
    Q_PROPERTY(double borderWidth MEMBER borderWidth_ WRITE setBorderWidth NOTIFY shapeChanged)

  public:
    explicit SuperellipseItem(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;

    QColor color() const { return color_; }
    void setColor(const QColor& c);
    double radius() const { return radius_; }
    void setRadius(double r);
    bool circle() const { return circle_; }
    void setCircle(bool c);
    void setTopLeft(double r);
    void setTopRight(double r);
    void setBottomLeft(double r);
    void setBottomRight(double r);
    void setBorderColor(const QColor& c);
    void setBorderWidth(double w);
    // The corner radii in force (a negative corner takes `radius`).
    Q_INVOKABLE QVariantList effectiveRadii() const;

  signals:
    void shapeChanged();

  private:
    void changedShape();
    app::theme::BorderRadius radii() const;

    QColor color_ = Qt::transparent, borderColor_ = Qt::transparent;
    double radius_ = 0, topLeft_ = -1, topRight_ = -1, bottomLeft_ = -1, bottomRight_ = -1, borderWidth_ = 0;
    bool circle_ = false;
};

// `AppInputBorder.paint`: the outline, drawn inside the item's rectangle, less the label's gap.
class InputBorderItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QColor color MEMBER color_ NOTIFY borderChanged)
    Q_PROPERTY(double borderWidth MEMBER width_ NOTIFY borderChanged)
    Q_PROPERTY(double radius MEMBER radius_ NOTIFY borderChanged)
    Q_PROPERTY(double gapPadding MEMBER gapPadding_ NOTIFY borderChanged)
    Q_PROPERTY(double gapStart MEMBER gapStart_ NOTIFY borderChanged)  // negative: no gap
    Q_PROPERTY(double gapExtent MEMBER gapExtent_ NOTIFY borderChanged)
    Q_PROPERTY(double gapPercentage MEMBER gapPercentage_ NOTIFY borderChanged)
    Q_PROPERTY(bool rightToLeft MEMBER rightToLeft_ NOTIFY borderChanged)
    Q_PROPERTY(QRectF gapRect READ gapRect NOTIFY borderChanged)

  public:
    explicit InputBorderItem(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;
    // The clipped stretch in item coordinates; empty when the outline is whole.
    QRectF gapRect() const;

  signals:
    void borderChanged();

  private:
    app::theme::AppInputBorder border() const;

    QColor color_ = Qt::black;
    double width_ = 1, radius_ = 16, gapPadding_ = 4, gapStart_ = -1, gapExtent_ = 0, gapPercentage_ = 0;
    bool rightToLeft_ = false;
};

}  // namespace app::widgets::theme
