/*
 * Works out how a card looks as plain values, keeping no state between calls. Colours start from a
 * SchemeColors set, and commonCardColors picks roles by type, selection, error and interaction,
 * blending them with withAlpha and over. cardShape turns sizes into nested outlines, lets
 * gridPiece join points on them into edge pieces, then fills the inside as the face.
 * disabledMaskColor and applyDisabledMask hold the same grey rule for one colour and for
 * premultiplied pixels, so a change to one has to be made in the other too.
 */
#include "app/widgets/cards.h"

#include <algorithm>
#include <cmath>

namespace app::widgets {

// Both branches fill the same twelve roles; a role left out of one would stay a default QColor,
// which is invalid.
SchemeColors SchemeColors::standIn(bool dark) {
    SchemeColors s;
    s.dark = dark;
    if (!dark) {
        s.primary = QColor(0x41, 0x5f, 0x91);
        s.onPrimary = QColor(0xff, 0xff, 0xff);
        s.inversePrimary = QColor(0xaa, 0xc7, 0xff);
        s.onSecondaryContainer = QColor(0x3e, 0x47, 0x59);
        s.error = QColor(0xba, 0x1a, 0x1a);
        s.surface = QColor(0xf9, 0xf9, 0xff);
        s.surfaceBright = QColor(0xf9, 0xf9, 0xff);
        s.surfaceContainer = QColor(0xed, 0xed, 0xf4);
        s.surfaceContainerHighest = QColor(0xe2, 0xe2, 0xe9);
        s.onSurface = QColor(0x19, 0x1c, 0x20);
        s.onSurfaceVariant = QColor(0x44, 0x47, 0x4e);
        s.outlineVariant = QColor(0xc4, 0xc6, 0xd0);
    } else {
        s.primary = QColor(0xaa, 0xc7, 0xff);
        s.onPrimary = QColor(0x0a, 0x30, 0x5f);
        s.inversePrimary = QColor(0x41, 0x5f, 0x91);
        s.onSecondaryContainer = QColor(0xda, 0xe2, 0xf9);
        s.error = QColor(0xff, 0xb4, 0xab);
        s.surface = QColor(0x11, 0x13, 0x18);
        s.surfaceBright = QColor(0x37, 0x39, 0x3e);
        s.surfaceContainer = QColor(0x1d, 0x20, 0x24);
        s.surfaceContainerHighest = QColor(0x32, 0x35, 0x3a);
        s.onSurface = QColor(0xe2, 0xe2, 0xe9);
        s.onSurfaceVariant = QColor(0xc4, 0xc6, 0xd0);
        s.outlineVariant = QColor(0x44, 0x47, 0x4e);
    }
    return s;
}

QColor withAlpha(QColor c, double a) {
    // The clamp keeps the alpha within the 0 to 1 that setAlphaF takes.
    c.setAlphaF(static_cast<float>(std::clamp(a, 0.0, 1.0)));
    return c;
}

// Only the alpha of `top` is read, and the result is opaque. In the light set, primary at 0.1 over
// the glass tile gives a red of 65 * 0.1 + 249 * 0.9, about 231 of 255.
QColor over(const QColor& top, const QColor& bottom) {
    const double a = top.alphaF();
    auto mix = [a](double t, double b) { return t * a + b * (1 - a); };
    return QColor::fromRgbF(static_cast<float>(mix(top.redF(), bottom.redF())),
                            static_cast<float>(mix(top.greenF(), bottom.greenF())),
                            static_cast<float>(mix(top.blueF(), bottom.blueF())), 1.0f);
}

CardColors commonCardColors(const SchemeColors& s, const CardState& st) {
    CardColors c;
    const bool filled = st.type == CommonCardType::filled;
    // `solidSelected` counts only together with `isSelected`; alone it leaves the plain tile.
    if (!st.isSelected)
        c.background = s.glassTile();
    else if (st.solidSelected)
        c.background = s.primary;
    else
        c.background = over(withAlpha(s.primary, s.dark ? 0.2 : 0.1), s.glassTile());

    if (st.isError)
        c.foreground = s.error;
    else if (filled)
        c.foreground = st.isSelected ? s.onSecondaryContainer : s.onSurfaceVariant;
    else if (!st.isSelected)
        c.foreground = s.onSurfaceVariant;
    else
        c.foreground = st.solidSelected ? s.onPrimary : s.onSurface;

    c.icon = st.isError ? s.error : s.primary;

    const bool active = st.hovered || st.focused || st.pressed;
    // The order of these tests matters. Errors come first, so a filled card has a border only in
    // error. On a plain card, hover, focus or press raises the error alpha from 0.3 to 0.38, or
    // from 0.6 to 0.8 when selected. Without an error, hover and press change nothing.
    if (st.isError && filled)
        c.border = BorderSide{s.error, 1};
    else if (st.isError && active)
        c.border = BorderSide{withAlpha(s.error, st.isSelected ? 0.8 : 0.38), 1};
    else if (st.isError)
        c.border = BorderSide{withAlpha(s.error, st.isSelected ? 0.6 : 0.3), 1};
    else if (filled)
        c.border.reset();
    else if (st.focused)
        c.border = BorderSide{s.primary, 1.5};
    else if (st.isSelected && !st.solidSelected)
        c.border = BorderSide{s.primary, 1.5};
    return c;
}

namespace {
// A piece from a grid of points, `n` along the outline by `loops` across it, in indexed triangles.
template <class Point>
EdgePiece gridPiece(int n, int loops, Point point) {
    EdgePiece p;
    // Point (i, k) gets index i * loops + k, which the triangles below rely on: with 4 loops, the
    // cell at i = 1, k = 2 uses vertices 6, 7, 10 and 11.
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < loops; ++k) p.vertices.push_back(point(i, k));
    for (int i = 0; i + 1 < n; ++i)
        for (int k = 0; k + 1 < loops; ++k) {
            const auto a = static_cast<uint16_t>(i * loops + k), b = static_cast<uint16_t>(a + loops);
            p.indices.insert(p.indices.end(), {a, b, static_cast<uint16_t>(a + 1), b, static_cast<uint16_t>(b + 1),
                                               static_cast<uint16_t>(a + 1)});
        }
    return p;
}
}  // namespace

CardShape cardShape(double w, double h, double radius, double lineWidth, double pixel) {
    CardShape shape;
    // Negated tests, so that NaN is refused along with zero and negative sizes.
    if (!(w > 0) || !(h > 0)) return shape;
    const double half = std::isfinite(pixel) && pixel > 0 ? std::min(pixel, 1.0) / 2 : 0.5;
    // At most half the shorter side, so that corners cannot overlap: 16 on a 1 x 1 card becomes
    // 0.5. A NaN or infinite radius counts as 0.
    const double r = std::clamp(std::isfinite(radius) ? radius : 0.0, 0.0, std::min(w, h) / 2);
    // The outlines across the line, each `d` in from the card's outline: the outer fade's far end,
    // the solid band's two sides (one for a line of a pixel or less) and the inner fade's far end.
    const double band = std::clamp(std::isfinite(lineWidth) ? lineWidth : 0.0, 0.0, std::min(w, h) / 2);
    // `d` and `weight` run in step, from the outside in. At pixel 1, a line of 2 ends with d =
    // -0.5, 0.5, 1.5, 2.5 and a line of 1 with -0.5, 0.5, 1.5.
    std::vector<double> d{-half, std::min(half, band / 2)};
    // A line thinner than the fade is drawn fainter: 0.5 wide at pixel 1 peaks at a weight of 0.5.
    std::vector<EdgeVertex> weight{{0, 0, 0, 0}, {0, 0, static_cast<float>(std::min(1.0, band / (2 * half))), 0}};
    if (band > 2 * half) {
        d.push_back(band - half);
        weight.push_back({0, 0, 1, 0});
    }
    d.push_back(band + half);
    weight.push_back({0, 0, 0, 1});
    const int loops = static_cast<int>(d.size());
    auto at = [&](int k, double x, double y) {
        EdgeVertex v = weight[k];
        v.x = static_cast<float>(x);
        v.y = static_cast<float>(y);
        return v;
    };
    // Where outline k leaves the straight side: an outline inside the radius keeps a square corner.
    auto from = [&](int k) { return std::max(r, d[k]); };
    // Chords of at most about 4 px: within a sixth of a pixel of the arc at the kit's radii.
    const int steps = std::clamp(static_cast<int>(std::ceil(r * M_PI / 4 / 4)), 1, 16);
    // Corners: centre, the direction of the card's inside from it, and the start angle.
    struct Corner {
        double cx, cy, sx, sy, t0;
    };
    const Corner corners[4] = {{r, r, 1, 1, M_PI}, {w - r, r, -1, 1, 1.5 * M_PI},
                               {w - r, h - r, -1, -1, 0}, {r, h - r, 1, -1, 0.5 * M_PI}};
    // For an outline deeper than the radius, `rho` is 0 and the centre shifts inwards, so all
    // angles give one point. With r = 1 and d = 2.5 that is (2.5, 2.5) at the top left.
    auto cornerPoint = [&](const Corner& c, int k, double t) {
        const double shift = from(k) - r, rho = std::max(r - d[k], 0.0);
        return at(k, c.cx + c.sx * shift + rho * std::cos(t), c.cy + c.sy * shift + rho * std::sin(t));
    };
    for (const Corner& c : corners)
        for (int half = 0; half < 2; ++half)
            shape.edge.push_back(gridPiece(steps + 1, loops, [&](int i, int k) {
                // `half` is the loop's 0 or 1 here, not the fade's half width. The first half ends
                // at the angle where the second starts, so the two meet.
                return cornerPoint(c, k, c.t0 + M_PI / 4 * (half + static_cast<double>(i) / steps));
            }));
    // The sides, from one corner to the next.
    auto side = [&](auto point) { shape.edge.push_back(gridPiece(2, loops, point)); };
    side([&](int i, int k) { return at(k, i ? w - from(k) : from(k), d[k]); });
    side([&](int i, int k) { return at(k, w - d[k], i ? h - from(k) : from(k)); });
    side([&](int i, int k) { return at(k, i ? w - from(k) : from(k), h - d[k]); });
    side([&](int i, int k) { return at(k, d[k], i ? h - from(k) : from(k)); });

    // The face, inside the innermost outline and on its points.
    const int inner = loops - 1;
    const double x0 = d[inner], y0 = d[inner], x1 = w - d[inner], y1 = h - d[inner];
    // A thick line on a small card leaves no room inside; the edge pieces are still returned.
    if (!(x1 > x0) || !(y1 > y0)) return shape;
    EdgePiece& f = shape.face;
    auto add = [&](const EdgeVertex& v) {
        f.vertices.push_back(v);
        return static_cast<uint16_t>(f.vertices.size() - 1);
    };
    auto rect = [&](double l, double t, double rt, double b) {
        if (rt <= l || b <= t) return;
        const uint16_t i = add(at(inner, l, t)), j = add(at(inner, rt, t)), k = add(at(inner, rt, b)),
                       m = add(at(inner, l, b));
        f.indices.insert(f.indices.end(), {i, j, m, j, k, m});
    };
    const double c0 = from(inner);
    // A full-width middle band with a strip above and below, leaving the corner squares to the
    // fans. `rect` skips the strips when corners are square and the band when the radius is half
    // the height.
    rect(x0, c0, x1, h - c0);
    rect(c0, y0, w - c0, c0);
    rect(c0, h - c0, w - c0, y1);
    if (r - d[inner] <= 0) return shape;
    for (const Corner& c : corners) {
        const uint16_t centre = add(at(inner, c.cx, c.cy));
        for (int i = 0; i <= 2 * steps; ++i) {
            // These are the angles of both edge halves in one run. `v - 1` is the previous arc
            // point because `add` numbers vertices in sequence.
            const uint16_t v = add(cornerPoint(c, inner, c.t0 + M_PI / 4 * i / steps));
            if (i > 0) f.indices.insert(f.indices.end(), {centre, static_cast<uint16_t>(v - 1), v});
        }
    }
    return shape;
}

QColor disabledMaskColor(const QColor& c) {
    const double y = 0.2126 * c.red() + 0.7152 * c.green() + 0.0722 * c.blue() + 30;
    const int v = static_cast<int>(std::lround(std::clamp(y, 0.0, 255.0)));
    return QColor(v, v, v, c.alpha());
}

void applyDisabledMask(QImage& image, const QRect& area) {
    // This converts the caller's own image, which may therefore come back in another format.
    if (image.format() != QImage::Format_ARGB32_Premultiplied)
        image.convertTo(QImage::Format_ARGB32_Premultiplied);
    const QRect r = area & image.rect();
    for (int y = r.top(); y <= r.bottom(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = r.left(); x <= r.right(); ++x) {
            const QRgb c = line[x];
            const int a = qAlpha(c);
            // In 1/10000ths, rounded: 2126 + 7152 + 722 = 10000.
            const int grey =
                (2126 * qRed(c) + 7152 * qGreen(c) + 722 * qBlue(c) + 30 * 10000 * a / 255 + 5000) / 10000;
            // A premultiplied channel must not exceed its alpha. White at alpha 128 gives 128 + 15
            // = 143, cut to 128.
            const int v = std::min(grey, a);
            line[x] = qRgba(v, v, v, a);
        }
    }
}

}  // namespace app::widgets
