/*
 * Computes the wavy bar's geometry apart from its drawing, so the shape can be checked without a
 * painter, and paints that bar and a decorative card shape. The bar's setters each ask for a
 * repaint, while the card shape, whose properties have no setters, repaints on its own changed
 * signal.
 */
#include "app/views/dashboard/items.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/widgets/theme/shape_items.h"

namespace app::views::dashboard {

// For w = 200 and f = 0.25 the wave ends at 2 + 196 * 0.25 = 51 and the track runs from 61 to 188.
WavyBar WavyBarOf(double w, double h, double f) {
    WavyBar bar;
    // NaN must be caught before the clamp, which would pass it through.
    f = std::isfinite(f) ? std::clamp(f, 0.0, 1.0) : 0;
    const double y0 = h / 2;
    const double e = 2 + (w - 4) * f;
    if (f > 0) {
        // One point per pixel; when e is fractional the last point falls short of it by less than
        // a pixel.
        for (double x = 2; x <= e; x += 1)
            bar.wave.emplace_back(x, y0 + 3 * std::sin(2 * std::numbers::pi * (x - 2) / 12));
    }
    const double s = f > 0 ? e + 10 : 2;
    bar.track = s < w - 6;
    bar.trackFrom = s;
    bar.trackTo = w - 12;
    bar.dot = f < 1;
    return bar;
}

WavyProgressItem::WavyProgressItem(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void WavyProgressItem::paint(QPainter* painter) {
    const auto bar = WavyBarOf(width(), height(), fraction_);
    painter->setRenderHint(QPainter::Antialiasing);
    // The round caps reach 2 beyond each end of the line, which is why the wave stays between 2
    // and w - 2.
    QPen pen(active_, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    if (!bar.wave.empty()) {
        QPainterPath path(bar.wave.front());
        for (std::size_t i = 1; i < bar.wave.size(); ++i) path.lineTo(bar.wave[i]);
        painter->strokePath(path, pen);
    }
    if (bar.track) {
        pen.setColor(track_);
        painter->setPen(pen);
        painter->drawLine(QPointF(bar.trackFrom, height() / 2), QPointF(bar.trackTo, height() / 2));
    }
    if (bar.dot) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(active_);
        painter->drawEllipse(QPointF(width() - 4, height() / 2), 2, 2);
    }
}

void WavyProgressItem::setFraction(double f) {
    if (f == fraction_) return;
    fraction_ = f;
    update();
    emit changed();
}
void WavyProgressItem::setActive(const QColor& c) {
    if (c == active_) return;
    active_ = c;
    update();
    emit changed();
}
void WavyProgressItem::setTrack(const QColor& c) {
    if (c == track_) return;
    track_ = c;
    update();
    emit changed();
}

CardDecorItem::CardDecorItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    // Properties written through MEMBER emit changed but do not repaint by themselves.
    connect(this, &CardDecorItem::changed, this, [this] { update(); });
}

void CardDecorItem::paint(QPainter* painter) {
    painter->setRenderHint(QPainter::Antialiasing);
    // The clip is set before the transforms so that it stays in the card's coordinates and does
    // not turn with the shape.
    painter->setClipPath(widgets::theme::roundedSuperellipsePath(QRectF(0, 0, width(), height()),
                                                                 app::theme::BorderRadius::all(cardRadius_)));
    // Moving the origin to the shape's centre first makes the rotation and scaling turn about that
    // centre; the rectangle is then drawn around the origin.
    painter->translate(shapeX_ + size_ / 2, shapeY_ + size_ / 2);
    painter->rotate(turn_);
    painter->scale(grow_, grow_);
    const QRectF shape(-size_ / 2, -size_ / 2, size_, size_);
    painter->fillPath(
        widgets::theme::roundedSuperellipsePath(shape, app::theme::BorderRadius::all(size_ * 0.42)), color_);
}

}  // namespace app::views::dashboard
