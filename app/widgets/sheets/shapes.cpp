/*
 * Turns a shape name into a radius for each angle, samples that into a closed outline fitted to
 * the unit square, and blends two outlines into a path. Sample i comes from the same angle in
 * both, so a morph can pair points by index. The item samples its outlines when a name is set and
 * builds the path in paint(), so progress and size changes don't sample again.
 */
#include "app/widgets/sheets/shapes.h"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <functional>

namespace app::widgets::sheets {

namespace {

constexpr double kPi = 3.14159265358979323846;

using Radius = std::function<double(double)>;

// A regular polygon's distance from the centre at angle a, rounded by blending toward a circle.
double polygonRadius(int sides, double a, double rounding) {
    const double seg = 2 * kPi / sides;
    // The doubled fmod brings a negative angle into range too, so local runs from -seg/2 to seg/2
    // and a = 0 falls on a corner. For 5 sides without rounding, r is 1 at a corner and cos(36°) =
    // 0.809 at the middle of an edge.
    const double local = std::fmod(std::fmod(a, seg) + seg, seg) - seg / 2;
    const double r = std::cos(kPi / sides) / std::cos(local);
    return r * (1 - rounding) + rounding * std::cos(kPi / sides) * 1.08;
}

// A superellipse's radius: |cos|^n + |sin|^n = 1, scaled by (a, b).
double superellipseRadius(double a, double n, double w, double h) {
    const double c = std::abs(std::cos(a)) / w, s = std::abs(std::sin(a)) / h;
    // Solves (r * c)^n + (r * s)^n = 1 for r; at a = 0 the result is w, at a quarter turn it is h.
    return std::pow(std::pow(c, n) + std::pow(s, n), -1 / n);
}

Radius radiusOf(const QString& name) {
    // Angles start at the top and run clockwise on screen.
    if (name == "circle") return [](double) { return 1.0; };
    if (name == "oval") return [](double a) { return superellipseRadius(a + kPi / 4, 2, 1, 0.72); };
    if (name == "square") return [](double a) { return superellipseRadius(a, 5, 1, 1); };
    if (name == "pill") return [](double a) { return superellipseRadius(a + kPi / 4, 3.2, 1, 0.62); };
    if (name == "pentagon") return [](double a) { return polygonRadius(5, a, 0.25); };
    if (name == "puffyDiamond")
        return [](double a) { return superellipseRadius(a + kPi / 4, 1.3, 1, 1) * (1 + 0.06 * std::cos(4 * a)); };
    if (name == "softBurst") return [](double a) { return 0.86 + 0.14 * std::pow(std::abs(std::cos(5 * a)), 1.6); };
    // The absolute value halves the period, so 7.5 gives 15 whole bumps and the outline closes
    // without a jump.
    if (name == "softBoom") return [](double a) { return 0.78 + 0.22 * std::pow(std::abs(std::cos(7.5 * a)), 3.0); };
    if (name == "sunny") return [](double a) { return 0.9 + 0.1 * std::cos(8 * a); };
    if (name == "flower") return [](double a) { return 0.7 + 0.3 * std::sqrt(std::abs(std::cos(4 * a))); };
    if (name.startsWith("cookie")) {
        bool ok = false;
        // The number after the prefix sets the count of bumps: "cookie9" gives radii from 0.86 to
        // 1, "cookie4" from 0.8 to 1. No number, or one below 3, gives an empty function, which
        // namedShape() reports as no shape.
        const int k = name.mid(6).toInt(&ok);
        if (!ok || k < 3) return {};
        const double depth = k >= 9 ? 0.07 : 0.1;
        return [k, depth](double a) { return 1 - depth + depth * std::cos(k * a); };
    }
    if (name == "arch")
        // Round at the top, square at the bottom.
        return [](double a) {
            // Both halves have radius 1 at the quarter turns, so they meet without a step.
            return std::cos(a) > 0 ? 1.0 : superellipseRadius(a, 6, 1, 1);
        };
    if (name == "arrow")
        // A rounded triangle pointing up over a rounded base.
        return [](double a) { return polygonRadius(3, a, 0.45); };
    if (name == "clamShell")
        return [](double a) { return superellipseRadius(a, 2.6, 1, 0.82) * (1 - 0.05 * std::cos(6 * a)); };
    return {};
}

}  // namespace

std::optional<ShapeOutline> namedShape(const QString& name) {
    const Radius r = radiusOf(name);
    if (!r) return std::nullopt;
    ShapeOutline out;
    double minX = 1e9, minY = 1e9, maxX = -1e9, maxY = -1e9;
    for (int i = 0; i < kShapeSamples; ++i) {
        const double a = 2 * kPi * i / kShapeSamples;
        const double d = r(a);
        const QPointF p(d * std::sin(a), -d * std::cos(a));
        out.points[i] = p;
        minX = std::min(minX, p.x());
        maxX = std::max(maxX, p.x());
        minY = std::min(minY, p.y());
        maxY = std::max(maxY, p.y());
    }
    // Fitted into the unit square, keeping its proportions, centred.
    const double span = std::max(maxX - minX, maxY - minY);
    // The shorter extent gets half the spare room on each side: an outline 2 wide and 1 high has
    // span 2 and fills y from 0.25 to 0.75.
    const double ox = (span - (maxX - minX)) / 2 - minX, oy = (span - (maxY - minY)) / 2 - minY;
    for (QPointF& p : out.points) p = QPointF((p.x() + ox) / span, (p.y() + oy) / span);
    return out;
}

QPainterPath morphPath(const ShapeOutline& from, const ShapeOutline& to, double progress, QPointF centre, double side) {
    QPainterPath path;
    if (!std::isfinite(progress) || !std::isfinite(side) || side <= 0) return path;
    for (int i = 0; i < kShapeSamples; ++i) {
        const QPointF p = from.points[i] + (to.points[i] - from.points[i]) * progress;
        const QPointF q = centre + (p - QPointF(0.5, 0.5)) * side;
        if (i == 0) path.moveTo(q);
        else path.lineTo(q);
    }
    path.closeSubpath();
    return path;
}

// shape_ is declared before from_, so it already holds its default name when namedShape() reads
// it.
MaterialShapeItem::MaterialShapeItem(QQuickItem* parent) : QQuickPaintedItem(parent), from_(namedShape(shape_)) {
    setAntialiasing(true);
}

void MaterialShapeItem::setShape(const QString& s) {
    if (s == shape_) return;
    shape_ = s;
    from_ = namedShape(s);
    emit changed();
    update();
}

void MaterialShapeItem::setToShape(const QString& s) {
    if (s == toShape_) return;
    toShape_ = s;
    // An empty or unknown name leaves to_ unset, and paint() then shows the first shape whatever
    // the progress.
    to_ = namedShape(s);
    emit changed();
    update();
}

void MaterialShapeItem::setProgress(double p) {
    if (p == progress_ || !std::isfinite(p)) return;
    progress_ = p;
    emit changed();
    update();
}

void MaterialShapeItem::setShapeScale(double s) {
    if (s == scale_ || !std::isfinite(s)) return;
    scale_ = s;
    emit changed();
    update();
}

void MaterialShapeItem::setColor(const QColor& c) {
    if (c == color_) return;
    color_ = c;
    emit changed();
    update();
}

void MaterialShapeItem::paint(QPainter* painter) {
    if (!from_) return;
    // A zero or negative scale gives a side that morphPath() answers with an empty path, so
    // nothing is painted.
    const double side = std::min(width(), height()) * scale_;
    const ShapeOutline& to = to_ ? *to_ : *from_;
    const QPainterPath path = morphPath(*from_, to, to_ ? progress_ : 0, QPointF(width() / 2, height() / 2), side);
    if (path.isEmpty()) return;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->fillPath(path, color_);
}

}  // namespace app::widgets::sheets
