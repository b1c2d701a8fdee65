#pragma once

// The named shapes of the empty states and the loader, and the morph between two of them. Each shape
// is a closed outline sampled at the same angles round its centre (a radius for each angle), fitted
// into the unit square; a morph moves every sample from one outline to the other.

#include <QColor>
#include <QPainterPath>
#include <QQuickPaintedItem>
#include <QString>
#include <array>
#include <optional>

namespace app::widgets::sheets {

inline constexpr int kShapeSamples = 144;

struct ShapeOutline {
    // Points in the unit square, in order round the centre.
    std::array<QPointF, kShapeSamples> points;
};

// "circle", "square", "softBurst", "cookie4", "cookie6", "cookie9", "cookie12", "pentagon", "pill",
// "sunny", "oval", "arch", "flower", "puffyDiamond", "arrow", "clamShell", "softBoom"; none for an
// unknown name.
std::optional<ShapeOutline> namedShape(const QString& name);

// The outline at `progress` (0 the first, 1 the second; beyond is extrapolated) fitted into `side`
// centred on `centre`.
QPainterPath morphPath(const ShapeOutline& from, const ShapeOutline& to, double progress, QPointF centre, double side);

// A named shape filled in one colour, as large as the shorter side and centred.
class MaterialShapeItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QString shape READ shape WRITE setShape NOTIFY changed)
    Q_PROPERTY(QString toShape READ toShape WRITE setToShape NOTIFY changed)
    Q_PROPERTY(double progress READ progress WRITE setProgress NOTIFY changed)
    Q_PROPERTY(double shapeScale READ shapeScale WRITE setShapeScale NOTIFY changed)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)

  public:
    explicit MaterialShapeItem(QQuickItem* parent = nullptr);
    QString shape() const { return shape_; }
    void setShape(const QString& s);
    // The shape it morphs toward; empty for none.
    QString toShape() const { return toShape_; }
    void setToShape(const QString& s);
    double progress() const { return progress_; }
    void setProgress(double p);
    // The share of the shorter side that the shape fills.
    double shapeScale() const { return scale_; }
    void setShapeScale(double s);
    QColor color() const { return color_; }
    void setColor(const QColor& c);
    void paint(QPainter* painter) override;

  signals:
    void changed();

  private:
    QString shape_ = QStringLiteral("circle"), toShape_;
    std::optional<ShapeOutline> from_, to_;
    double progress_ = 0, scale_ = 1;
    QColor color_;
};

}  // namespace app::widgets::sheets
