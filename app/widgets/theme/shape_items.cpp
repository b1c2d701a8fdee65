/*
 * Builds a closed path from straight sides and one cubic per corner, and paints two Qt Quick items
 * with it: a filled shape with an optional border, and an outline with a stretch cut out. Each
 * item has a single change signal that its constructor ties to update(), so a property change
 * leads to a repaint. Borders are stroked along a path inset by half their width, because a pen
 * spreads equally to both sides of its path and would otherwise spill over the item's edge.
 */
#include "app/widgets/theme/shape_items.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace app::widgets::theme {

namespace {

// Handle distance from the corner point as a share of the radius (a circle's is 0.448).
constexpr double kHandle = 0.2;

}  // namespace

QPainterPath roundedSuperellipsePath(const QRectF& rect, const app::theme::BorderRadius& radius) {
    QPainterPath path;
    if (rect.isEmpty()) return path;
    const double limit = std::min(rect.width(), rect.height()) / 2;
    // Holding a radius to half the shorter side keeps neighbouring corners from overlapping: in a
    // 100 × 40 rectangle a radius of 30 becomes 20. NaN and infinity give a square corner, not a
    // capsule.
    const auto clampR = [&](double r) { return std::clamp(std::isfinite(r) ? r : 0.0, 0.0, limit); };
    const double tl = clampR(radius.topLeft), tr = clampR(radius.topRight), bl = clampR(radius.bottomLeft),
                 br = clampR(radius.bottomRight);
    // At half a side the corners meet: a capsule reads rounder with circular ends.
    const auto handle = [&](double r) { return r >= limit - 1e-9 ? 0.448 : kHandle; };
    const double l = rect.left(), t = rect.top(), r = rect.right(), b = rect.bottom();
    path.moveTo(l + tl, t);
    path.lineTo(r - tr, t);
    // For a right edge at 100, a top at 0 and a radius of 10 with the 0.2 handle, the curve leaves
    // (90, 0), is pulled by (98, 0) and (100, 2), and lands on (100, 10).
    path.cubicTo(r - tr * handle(tr), t, r, t + tr * handle(tr), r, t + tr);
    path.lineTo(r, b - br);
    path.cubicTo(r, b - br * handle(br), r - br * handle(br), b, r - br, b);
    path.lineTo(l + bl, b);
    path.cubicTo(l + bl * handle(bl), b, l, b - bl * handle(bl), l, b - bl);
    path.lineTo(l, t + tl);
    path.cubicTo(l, t + tl * handle(tl), l + tl * handle(tl), t, l + tl, t);
    path.closeSubpath();
    return path;
}

SuperellipseItem::SuperellipseItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    connect(this, &SuperellipseItem::shapeChanged, this, [this] { update(); });
}

void SuperellipseItem::changedShape() { emit shapeChanged(); }
void SuperellipseItem::setColor(const QColor& c) {
    // As in the setters below, the member is assigned before the signal goes out, so handlers read
    // the new value; setting an equal value emits nothing.
    if (c != color_) color_ = c, changedShape();
}
void SuperellipseItem::setRadius(double r) {
    if (r != radius_) radius_ = r, changedShape();
}
void SuperellipseItem::setCircle(bool c) {
    if (c != circle_) circle_ = c, changedShape();
}
void SuperellipseItem::setTopLeft(double r) {
    if (r != topLeft_) topLeft_ = r, changedShape();
}
void SuperellipseItem::setTopRight(double r) {
    if (r != topRight_) topRight_ = r, changedShape();
}
void SuperellipseItem::setBottomLeft(double r) {
    if (r != bottomLeft_) bottomLeft_ = r, changedShape();
}
void SuperellipseItem::setBottomRight(double r) {
    if (r != bottomRight_) bottomRight_ = r, changedShape();
}
void SuperellipseItem::setBorderColor(const QColor& c) {
    if (c != borderColor_) borderColor_ = c, changedShape();
}
void SuperellipseItem::setBorderWidth(double w) {
    if (w != borderWidth_) borderWidth_ = w, changedShape();
}

app::theme::BorderRadius SuperellipseItem::radii() const {
    // 0 is a real value and squares the corner; only a negative one counts as unset. With a radius
    // of 12, a top left of 0 and the others at -1, the result is 0, 12, 12, 12.
    const auto pick = [&](double corner) { return corner < 0 ? radius_ : corner; };
    return {pick(topLeft_), pick(topRight_), pick(bottomLeft_), pick(bottomRight_)};
}

QVariantList SuperellipseItem::effectiveRadii() const {
    const auto r = radii();
    return {r.topLeft, r.topRight, r.bottomLeft, r.bottomRight};
}

void SuperellipseItem::paint(QPainter* p) {
    p->setRenderHint(QPainter::Antialiasing);
    const QRectF rect = boundingRect();
    const QPainterPath path = circle_ ? [&] {
        QPainterPath c;
        c.addEllipse(rect);
        return c;
    }()
                                      : roundedSuperellipsePath(rect, radii());
    // The fill reaches the full outer edge and the border is painted over it, so a translucent
    // border shows the fill colour beneath.
    p->fillPath(path, color_);
    if (borderWidth_ > 0 && borderColor_.alpha() > 0) {
        // The side lies inside the edge.
        const QRectF inner =
            rect.adjusted(borderWidth_ / 2, borderWidth_ / 2, -borderWidth_ / 2, -borderWidth_ / 2);
        // The inset path needs tighter corners to run alongside the outer ones: a radius of 12
        // with a border of 2 is stroked along a radius of 11, one unit in from the sides.
        auto r = radii();
        for (double* c : {&r.topLeft, &r.topRight, &r.bottomLeft, &r.bottomRight})
            *c = std::max(0.0, *c - borderWidth_ / 2);
        QPainterPath edge;
        if (circle_)
            edge.addEllipse(inner);
        else
            edge = roundedSuperellipsePath(inner, r);
        p->strokePath(edge, QPen(borderColor_, borderWidth_));
    }
}

InputBorderItem::InputBorderItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    connect(this, &InputBorderItem::borderChanged, this, [this] { update(); });
}

app::theme::AppInputBorder InputBorderItem::border() const {
    // The black is a placeholder for the side's colour: gapRect() uses this border for geometry
    // alone, and paint() strokes with color_.
    return {app::theme::BorderSide{0xFF000000u, width_}, app::theme::BorderRadius::all(radius_), gapPadding_};
}

QRectF InputBorderItem::gapRect() const {
    const auto gap =
        border().gapClip({0, 0, width(), height()}, gapStart_ < 0 ? std::nullopt : std::optional(gapStart_),
                         gapExtent_, gapPercentage_, rightToLeft_);
    return gap ? QRectF(gap->left, gap->top, gap->width, gap->height) : QRectF();
}

void InputBorderItem::paint(QPainter* p) {
    // Without this return a width of 0 would still draw a line, as QPen treats it as a one pixel
    // cosmetic pen.
    if (width_ <= 0) return;
    p->setRenderHint(QPainter::Antialiasing);
    const QRectF inner = boundingRect().adjusted(width_ / 2, width_ / 2, -width_ / 2, -width_ / 2);
    const QRectF gap = gapRect();
    if (!gap.isEmpty()) {
        QPainterPath clip;
        // The outer clip is one stroke width larger than the item, so its own edge does not trim
        // the outline; only the hole does.
        clip.addRect(boundingRect().adjusted(-width_, -width_, width_, width_));
        QPainterPath hole;
        hole.addRect(gap);
        p->setClipPath(clip.subtracted(hole));
    }
    p->strokePath(
        roundedSuperellipsePath(inner, app::theme::BorderRadius::all(std::max(0.0, radius_ - width_ / 2))),
        QPen(color_, width_));
}

}  // namespace app::widgets::theme
