/*
 * Turns shapes on a 24-unit grid into QPainterPath outlines and paints them in passes that depend
 * on a fill degree. Shape data reaches the painter through each shape's path(); SVG path text
 * first goes through a scanner and a command loop that reports plain moves, lines, cubics and
 * closes to a PathWriter. paintGlyph chooses between drawing straight onto the caller's painter
 * and drawing into a transparent layer, and both routes run the same passes. The easing curves and
 * the two glyph builders at the end are pure functions of their arguments.
 */
#include "app/widgets/glyph.h"

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace app::widgets {

namespace {

// A zero vector stays zero instead of dividing by zero. Polylines with two equal neighbouring
// vertices rely on this: the corner then starts or ends at the vertex itself.
QPointF unit(QPointF v) {
    const double len = std::hypot(v.x(), v.y());
    return len > 0 ? v / len : QPointF();
}

double length(QPointF v) { return std::hypot(v.x(), v.y()); }

double degrees(double radians) { return radians * 180.0 / std::numbers::pi; }

// Qt's arcTo counts angles counter-clockwise; ours grow clockwise since y grows downwards.
void arcOf(QPainterPath& p, double cx, double cy, double r, double start, double sweep, bool move) {
    const QRectF box(cx - r, cy - r, 2 * r, 2 * r);
    // Without this move, arcTo would first draw a line from the path's current position to the
    // start of the arc.
    if (move) p.arcMoveTo(box, -degrees(start));
    p.arcTo(box, -degrees(start), -degrees(sweep));
}

}  // namespace

// Fewer than two points give an empty path. In an open polyline the first and last vertices stay
// sharp, whatever their radius; in a closed one every vertex is rounded.
QPainterPath GlyphPolyline::path() const {
    QPainterPath p;
    const std::size_t n = points.size();
    if (n < 2) return p;
    auto pos = [&](std::size_t i) { return points[i].offset(); };
    // Finds where the rounding of vertex i begins and ends. Each side is cut back by the radius,
    // but by at most half of its segment, so the corners at both ends of a segment can meet and
    // never overlap. With radius 10 between segments of length 4 and 2, the cuts are 2 and 1. The
    // modulo wraps neighbours around, which matters for the closed case.
    auto corner = [&](std::size_t i, QPointF& entry, QPointF& exit) {
        const QPointF at = pos(i), prev = pos((i + n - 1) % n), next = pos((i + 1) % n);
        const double r = points[i].radius;
        entry = at + unit(prev - at) * std::min(r, length(prev - at) / 2);
        exit = at + unit(next - at) * std::min(r, length(next - at) / 2);
    };
    QPointF entry, exit;
    if (!closed) {
        p.moveTo(pos(0));
        for (std::size_t i = 1; i + 1 < n; ++i) {
            corner(i, entry, exit);
            p.lineTo(entry);
            p.quadTo(pos(i), exit);
        }
        p.lineTo(pos(n - 1));
        return p;
    }
    // The outline starts where corner 0 ends. The loop then runs to k == n, which wraps to corner
    // 0 again, so its curve is drawn last and lands on the starting point.
    corner(0, entry, exit);
    p.moveTo(exit);
    for (std::size_t k = 1; k <= n; ++k) {
        const std::size_t i = k % n;
        corner(i, entry, exit);
        p.lineTo(entry);
        p.quadTo(pos(i), exit);
    }
    p.closeSubpath();
    return p;
}

QPainterPath GlyphArc::path() const {
    QPainterPath p;
    arcOf(p, cx, cy, radius, startAngle, sweepAngle, true);
    return p;
}

QPainterPath GlyphCircle::path() const {
    QPainterPath p;
    p.addEllipse(QPointF(cx, cy), radius, radius);
    return p;
}

QPainterPath GlyphOval::path() const {
    QPainterPath p;
    p.addEllipse(QRectF(QPointF(left, top), QPointF(right, bottom)));
    return p;
}

QPainterPath GlyphBox::path() const {
    // Continuous corners: each corner starts a little before the circular tangent point and bends
    // with shorter handles, so the curvature rises gradually instead of jumping.
    QPainterPath p;
    const double w = right - left, h = bottom - top;
    // The upper bound of the clamp is half the shorter side, so right must not be less than left,
    // nor bottom less than top.
    const double r = std::clamp(radius, 0.0, std::min(w, h) / 2);
    if (r <= 0) {
        p.addRect(QRectF(left, top, w, h));
        return p;
    }
    // The 1.2 factor can push the corner past the middle of the short side, hence the second cap.
    // For an 18 by 15 box with radius 3.5, e is 4.2 and k is 1.225; with radius 7.5, e stays at
    // 7.5 instead of 9 and the short sides lose their straight part.
    const double e = std::min(r * 1.2, std::min(w, h) / 2);  // where the corner begins
    const double k = r * 0.35;                                // handle length from the corner
    p.moveTo(left + e, top);
    p.lineTo(right - e, top);
    p.cubicTo(right - k, top, right, top + k, right, top + e);
    p.lineTo(right, bottom - e);
    p.cubicTo(right, bottom - k, right - k, bottom, right - e, bottom);
    p.lineTo(left + e, bottom);
    p.cubicTo(left + k, bottom, left, bottom - k, left, bottom - e);
    p.lineTo(left, top + e);
    p.cubicTo(left, top + k, left + k, top, left + e, top);
    p.closeSubpath();
    return p;
}

QPainterPath GlyphLink::path() const {
    const QPointF a(from.x, from.y), b(to.x, to.y);
    const QPointF u = unit(b - a);
    QPainterPath p;
    p.moveTo(a + u * 4.2);
    p.lineTo(b - u * 4.2);
    return p;
}

QPainterPath GlyphPath::path() const {
    // path() is const and may run on several threads for one shared shape, so call_once guards the
    // write to the mutable cache. The text is const, therefore the cache never goes stale.
    std::call_once(once_, [this] { parsed_ = parsePath(data); });
    return parsed_;
}

// --- Path data -----------------------------------------------------------------------------------

namespace {

// A cursor over path text. It holds a view and no copy, so the text must outlive it. The value
// readers skip leading space and one trailing separator, which lets callers ask for values one
// after another.
class Scanner {
  public:
    explicit Scanner(std::string_view s) : s_(s) {}
    void skipSpace() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\f'))
            ++i_;
    }
    // Takes at most one comma. In "1,,2" the second comma is left in place and the next number()
    // fails on it.
    void skipSeparator() {
        skipSpace();
        if (i_ < s_.size() && s_[i_] == ',') {
            ++i_;
            skipSpace();
        }
    }
    bool atEnd() {
        skipSpace();
        return i_ >= s_.size();
    }
    // The end of the text reads as a NUL, so the digit loops stop there without a bounds check of
    // their own.
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    void advance() { ++i_; }
    bool atNumber() {
        skipSpace();
        const char c = peek();
        return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.';
    }
    // A number of the grammar: sign, digits with at most one point, an exponent.
    std::optional<double> number() {
        skipSpace();
        const std::size_t start = i_;
        if (peek() == '+' || peek() == '-') ++i_;
        bool digits = false;
        while (std::isdigit(static_cast<unsigned char>(peek()))) ++i_, digits = true;
        if (peek() == '.') {
            ++i_;
            while (std::isdigit(static_cast<unsigned char>(peek()))) ++i_, digits = true;
        }
        if (!digits) {
            // A lone sign or point is not a number, and the cursor goes back so that a failed read
            // consumes nothing but space.
            i_ = start;
            return std::nullopt;
        }
        if (peek() == 'e' || peek() == 'E') {
            // An "e" counts as an exponent only when digits follow. Otherwise the cursor returns
            // to it, and the number ends before the letter.
            const std::size_t mark = i_;
            ++i_;
            if (peek() == '+' || peek() == '-') ++i_;
            if (std::isdigit(static_cast<unsigned char>(peek()))) {
                while (std::isdigit(static_cast<unsigned char>(peek()))) ++i_;
            } else {
                i_ = mark;
            }
        }
        // strtod needs a terminated string and the view is not one, so the matched characters are
        // copied. The copy also keeps strtod from reading further than this grammar allows.
        const double v = std::strtod(std::string(s_.substr(start, i_ - start)).c_str(), nullptr);
        skipSeparator();
        // A number too large for a double, such as 1e999, becomes infinity and is treated as a
        // parse error, so it never reaches the writer.
        if (!std::isfinite(v)) return std::nullopt;
        return v;
    }
    // An arc flag is one character, so "11" holds two flags.
    std::optional<bool> flag() {
        skipSpace();
        const char c = peek();
        if (c != '0' && c != '1') return std::nullopt;
        ++i_;
        skipSeparator();
        return c == '1';
    }

  private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// Converts an SVG arc, given by its two ends, to the form with a centre and angles, then emits one
// cubic per quarter turn or less. Equal ends draw nothing and a zero radius gives a straight line.
void arcToCubics(PathWriter& w, double x0, double y0, double rx, double ry, double angle, bool large,
                 bool sweep, double x, double y) {
    if (x0 == x && y0 == y) return;
    rx = std::fabs(rx);
    ry = std::fabs(ry);
    if (rx == 0 || ry == 0) {
        w.lineTo(x, y);
        return;
    }
    const double phi = angle * std::numbers::pi / 180.0;
    const double c = std::cos(phi), s = std::sin(phi);
    const double dx = (x0 - x) / 2, dy = (y0 - y) / 2;
    // Half the chord, rotated into the ellipse's own axes, where the equations lose the tilt
    // angle.
    const double x1 = c * dx + s * dy, y1 = -s * dx + c * dy;
    // Above 1 the radii cannot span the two ends, and both grow by the same factor until they just
    // do. For radii of 1 and ends 10 apart, lambda is 25 and the radii become 5.
    const double lambda = (x1 * x1) / (rx * rx) + (y1 * y1) / (ry * ry);
    if (lambda > 1) {
        rx *= std::sqrt(lambda);
        ry *= std::sqrt(lambda);
    }
    const double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
    const double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
    // Rounding can make num slightly negative when the ellipse barely reaches, so it is held at
    // zero before the root.
    double coef = den > 0 ? std::sqrt(std::max(0.0, num / den)) : 0;
    // Two ellipses pass through both ends. The pair of flags picks one through the sign of this
    // factor, which places the centre on one side of the chord or the other.
    if (large == sweep) coef = -coef;
    const double cx1 = coef * rx * y1 / ry, cy1 = -coef * ry * x1 / rx;
    const double cx = c * cx1 - s * cy1 + (x0 + x) / 2, cy = s * cx1 + c * cy1 + (y0 + y) / 2;
    auto angleOf = [](double ux, double uy, double vx, double vy) {
        return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    };
    const double theta = angleOf(1, 0, (x1 - cx1) / rx, (y1 - cy1) / ry);
    double delta = angleOf((x1 - cx1) / rx, (y1 - cy1) / ry, (-x1 - cx1) / rx, (-y1 - cy1) / ry);
    // atan2 gives the short way round, between minus and plus pi. A full turn is added or removed
    // where its sign disagrees with the sweep flag.
    if (!sweep && delta > 0) delta -= 2 * std::numbers::pi;
    if (sweep && delta < 0) delta += 2 * std::numbers::pi;
    // The small tolerance keeps an exact quarter turn from rounding up to two segments. A half
    // circle gives 2 segments, and a nearly full one gives 4.
    const int segments = std::max(1, static_cast<int>(std::ceil(std::fabs(delta) / (std::numbers::pi / 2) - 1e-9)));
    const double step = delta / segments;
    // Handle length, relative to the tangent, that makes a cubic follow the arc; for a quarter
    // turn it is about 0.552.
    const double t = 4.0 / 3.0 * std::tan(step / 4);
    double a = theta;
    auto at = [&](double ex, double ey) { return QPointF(c * ex * rx - s * ey * ry + cx, s * ex * rx + c * ey * ry + cy); };
    // The same mapping as at() without the centre. Given (-sin, cos), it yields the tangent at
    // that angle.
    auto deriv = [&](double ex, double ey) { return QPointF(c * ex * rx - s * ey * ry, s * ex * rx + c * ey * ry); };
    for (int i = 0; i < segments; ++i) {
        const double b = a + step;
        const QPointF p0 = at(std::cos(a), std::sin(a));
        // The last segment ends on the requested point itself, so rounding cannot open a gap
        // before the next command.
        const QPointF p3 = i + 1 == segments ? QPointF(x, y) : at(std::cos(b), std::sin(b));
        const QPointF p1 = p0 + deriv(-std::sin(a), std::cos(a)) * t;
        const QPointF p2 = at(std::cos(b), std::sin(b)) - deriv(-std::sin(b), std::cos(b)) * t;
        w.cubicTo(p1.x(), p1.y(), p2.x(), p2.y(), p3.x(), p3.y());
        a = b;
    }
}

class QtPathWriter : public PathWriter {
  public:
    void moveTo(double x, double y) override { path.moveTo(x, y); }
    void lineTo(double x, double y) override { path.lineTo(x, y); }
    void cubicTo(double x1, double y1, double x2, double y2, double x, double y) override {
        path.cubicTo(x1, y1, x2, y2, x, y);
    }
    void close() override { path.closeSubpath(); }
    QPainterPath path;
};

}  // namespace

// Each turn of the loop reads one command with its arguments, or further arguments for the command
// before. A segment reaches the writer only after all its numbers were read, so a failure never
// leaves half a segment behind. Empty or blank data succeeds and writes nothing.
bool parsePathData(std::string_view data, PathWriter& w) {
    Scanner sc(data);
    double cx = 0, cy = 0;          // current point
    double sx = 0, sy = 0;          // start of the subpath
    double lcx = 0, lcy = 0;        // last control point, for S and T
    char last = 0;                  // previous command, upper case
    char cmd = 0;
    bool started = false;
    while (!sc.atEnd()) {
        if (!sc.atNumber()) {
            cmd = sc.peek();
            sc.advance();
            // strchr also matches the terminator of its list, so a NUL inside the data has to be
            // refused separately.
            if (!std::strchr("MmLlHhVvCcSsQqTtAaZz", cmd) || cmd == '\0') return false;
        } else if (cmd == 0 || cmd == 'Z' || cmd == 'z') {
            return false;  // numbers without a command
        }
        if (!started && cmd != 'M' && cmd != 'm') return false;
        started = true;
        const bool rel = std::islower(static_cast<unsigned char>(cmd));
        const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(cmd)));
        // The base for relative coordinates is fixed before the arguments are used, so all points
        // of one curve are relative to where that curve starts.
        const double ox = rel ? cx : 0, oy = rel ? cy : 0;
        auto num = [&]() { return sc.number(); };
        switch (up) {
            case 'Z':
                w.close();
                // After a close, drawing goes on from the start of the subpath: in "M1 1z l1 0"
                // the line runs from (1, 1) to (2, 1).
                cx = sx, cy = sy;
                last = 'Z';
                continue;
            case 'M': {
                // y is read only if x was, so one check on the last value covers the whole chain.
                // The other multi-value commands use the same pattern.
                auto x = num(), y = x ? num() : std::nullopt;
                if (!y) return false;
                cx = *x + ox, cy = *y + oy;
                sx = cx, sy = cy;
                w.moveTo(cx, cy);
                cmd = rel ? 'l' : 'L';  // further pairs are lines
                last = 'M';
                continue;
            }
            case 'L': {
                auto x = num(), y = x ? num() : std::nullopt;
                if (!y) return false;
                cx = *x + ox, cy = *y + oy;
                w.lineTo(cx, cy);
                break;
            }
            case 'H': {
                auto x = num();
                if (!x) return false;
                cx = *x + ox;
                w.lineTo(cx, cy);
                break;
            }
            case 'V': {
                auto y = num();
                if (!y) return false;
                cy = *y + oy;
                w.lineTo(cx, cy);
                break;
            }
            case 'C': {
                double v[6];
                for (double& d : v) {
                    auto n = num();
                    if (!n) return false;
                    d = *n;
                }
                w.cubicTo(v[0] + ox, v[1] + oy, v[2] + ox, v[3] + oy, v[4] + ox, v[5] + oy);
                lcx = v[2] + ox, lcy = v[3] + oy;
                cx = v[4] + ox, cy = v[5] + oy;
                break;
            }
            case 'S': {
                double v[4];
                for (double& d : v) {
                    auto n = num();
                    if (!n) return false;
                    d = *n;
                }
                // The first control point mirrors the previous cubic's second one about the
                // current point: after "C1 1 2 1 3 0" it is (4, -1). After any other command it is
                // the current point, since lcx and lcy may then be stale or belong to a quadratic.
                const double x1 = last == 'C' || last == 'S' ? 2 * cx - lcx : cx;
                const double y1 = last == 'C' || last == 'S' ? 2 * cy - lcy : cy;
                w.cubicTo(x1, y1, v[0] + ox, v[1] + oy, v[2] + ox, v[3] + oy);
                lcx = v[0] + ox, lcy = v[1] + oy;
                cx = v[2] + ox, cy = v[3] + oy;
                break;
            }
            case 'Q':
            case 'T': {
                double qx, qy, x, y;
                if (up == 'Q') {
                    auto a = num(), b = a ? num() : std::nullopt, c = b ? num() : std::nullopt,
                         d = c ? num() : std::nullopt;
                    if (!d) return false;
                    qx = *a + ox, qy = *b + oy, x = *c + ox, y = *d + oy;
                } else {
                    auto c = num(), d = c ? num() : std::nullopt;
                    if (!d) return false;
                    // T mirrors the previous quadratic control point in the same way: after "Q3 3
                    // 6 0" it is (9, -3).
                    qx = last == 'Q' || last == 'T' ? 2 * cx - lcx : cx;
                    qy = last == 'Q' || last == 'T' ? 2 * cy - lcy : cy;
                    x = *c + ox, y = *d + oy;
                }
                // A quadratic equals the cubic whose handles reach two thirds of the way to its
                // control point. From (0, 0) through (3, 3) to (6, 0) they are (2, 2) and (4, 2).
                w.cubicTo(cx + 2.0 / 3 * (qx - cx), cy + 2.0 / 3 * (qy - cy), x + 2.0 / 3 * (qx - x),
                          y + 2.0 / 3 * (qy - y), x, y);
                // The quadratic's own control point is kept, not the cubic handles, because a
                // following T mirrors that one.
                lcx = qx, lcy = qy;
                cx = x, cy = y;
                break;
            }
            case 'A': {
                auto rx = num(), ry = rx ? num() : std::nullopt, rot = ry ? num() : std::nullopt;
                if (!rot) return false;
                // The flags need flag() and not number(): in "0112" they are 0 and 1, followed by
                // the coordinate 12.
                auto large = sc.flag(), sweep = large ? sc.flag() : std::nullopt;
                if (!sweep) return false;
                auto x = num(), y = x ? num() : std::nullopt;
                if (!y) return false;
                arcToCubics(w, cx, cy, *rx, *ry, *rot, *large, *sweep, *x + ox, *y + oy);
                cx = *x + ox, cy = *y + oy;
                break;
            }
        }
        last = up;
    }
    return true;
}

// The result of the parse is dropped on purpose of the contract: a broken path still yields the
// part before the error.
QPainterPath parsePath(std::string_view data) {
    QtPathWriter w;
    parsePathData(data, w);
    return w.path;
}

// --- Painting ------------------------------------------------------------------------------------

namespace {

QPen strokePen(const QColor& c, double width) {
    QPen pen(c, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// Draws in 24-unit coordinates; the caller has already scaled the painter. The passes overlap, so
// the colour must be opaque. Above a fill of 0.5 details are erased, and the target must then be a
// layer of its own, or the background would be erased with them.
void paintPasses(QPainter& p, const Glyph& glyph, double f, const QColor& opaque) {
    const bool filledPhase = f > 0.5;
    // How strongly details show: 1 at fill 0, down to 0 at 0.5, and back to 1 at fill 1. At 0.25
    // and at 0.75 it is 0.5.
    const double d = filledPhase ? (f - 0.5) / 0.5 : 1 - f / 0.5;
    const QPen bodyPen = strokePen(opaque, 1.8);
    const QPen linePen = strokePen(opaque, 1.8 + (2.2 - 1.8) * std::clamp(f, 0.0, 1.0));
    // First pass: bodies filled to the degree f, from the outline inwards.
    if (f > 0) {
        for (const auto& s : glyph.shapes) {
            if (s->role != GlyphRole::body) continue;
            const QPainterPath path = s->path();
            if (f >= 1) {
                p.fillPath(path, opaque);
                continue;
            }
            const QRectF b = path.boundingRect();
            const double m = std::min(b.width(), b.height());
            p.save();
            p.setClipPath(path, Qt::IntersectClip);
            // The clip hides the outer half of the stroke, so the width is twice the depth wanted.
            // The depth grows from 0.9, half the normal outline, to half the shorter side, which
            // reaches the middle. For a shorter side of 15 at fill 0.5 the depth is 4.2 and the
            // width 8.4.
            p.strokePath(path, strokePen(opaque, ((m / 2 - 0.9) * f + 0.9) * 2));
            p.restore();
        }
    }
    // Second pass: details, drawn in the colour on an outline and cut out of a fill.
    if (d > 0) {
        p.save();
        p.setCompositionMode(filledPhase ? QPainter::CompositionMode_Clear : QPainter::CompositionMode_SourceOver);
        for (const auto& s : glyph.shapes) {
            if (s->role != GlyphRole::detail) continue;
            const QPainterPath path = s->path();
            if (s->solid) {
                const QPointF c = path.boundingRect().center();
                QTransform t;
                // Qt applies the last of these calls first: the centre moves to the origin, the
                // shape shrinks, then it moves back. Solid details thus shrink in place, while
                // stroked ones get thinner.
                t.translate(c.x(), c.y());
                t.scale(d, d);
                t.translate(-c.x(), -c.y());
                p.fillPath(t.map(path), opaque);
            } else {
                p.strokePath(path, strokePen(opaque, 1.8 * d));
            }
        }
        p.restore();
    }
    // Third pass: the outlines of everything but details.
    for (const auto& s : glyph.shapes) {
        if (s->role == GlyphRole::detail) continue;
        const QPainterPath path = s->path();
        if (s->solid)
            p.fillPath(path, opaque);
        else
            p.strokePath(path, s->role == GlyphRole::line ? linePen : bodyPen);
    }
}

}  // namespace

void paintGlyph(QPainter& painter, const Glyph& glyph, double fill, const QColor& color, QSizeF size) {
    // NaN or infinity counts as an outline. Finite values are not clamped, so an overshooting
    // animation carries on: at -0.1 the detail strength is 1.2.
    if (!std::isfinite(fill)) fill = 0;
    QColor opaque = color;
    opaque.setAlphaF(1);
    const bool filledPhase = fill > 0.5;
    const double d = filledPhase ? (fill - 0.5) / 0.5 : 1 - fill / 0.5;
    const double side = std::min(size.width(), size.height());
    // Returns before save(), which keeps save and restore balanced.
    if (side <= 0) return;
    const double scale = side / 24.0;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (color.alphaF() < 1 || (filledPhase && d > 0)) {
        // The layer: everything drawn opaque, so crossing strokes show no darker seams and cut-outs
        // clear only the glyph's own pixels; then blended in at the colour's alpha.
        const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
        const QPointF origin = painter.transform().map(QPointF(0, 0));
        // Length of the transformed x unit, so the layer matches the painter's zoom even under
        // rotation. A side of 24 at zoom 1 on a display with ratio 2 gets 48 pixels.
        const double deviceScale = std::hypot(painter.transform().m11(), painter.transform().m12());
        const int px = std::max(1, static_cast<int>(std::ceil(side * deviceScale * dpr)));
        QImage layer(px, px, QImage::Format_ARGB32_Premultiplied);
        layer.fill(Qt::transparent);
        {
            // The inner scope ends this painter before the layer is drawn onto the other one.
            QPainter lp(&layer);
            lp.setRenderHint(QPainter::Antialiasing);
            lp.scale(px / 24.0, px / 24.0);
            paintPasses(lp, glyph, fill, opaque);
        }
        (void)origin;
        // Multiplies with the opacity already set, so a fading caller still fades the glyph;
        // restore() puts the old value back.
        painter.setOpacity(painter.opacity() * color.alphaF());
        painter.drawImage(QRectF(0, 0, side, side), layer);
    } else {
        painter.scale(scale, scale);
        paintPasses(painter, glyph, fill, opaque);
    }
    painter.restore();
}

// --- Easing --------------------------------------------------------------------------------------

double cubicBezierEasing(double x1, double y1, double x2, double y2, double t) {
    // Written as a negation so that NaN also gives 0.
    if (!(t > 0)) return 0;
    if (t >= 1) return 1;
    auto bez = [](double a, double b, double s) {
        return 3 * a * (1 - s) * (1 - s) * s + 3 * b * (1 - s) * s * s + s * s * s;
    };
    double lo = 0, hi = 1, s = t;
    for (int i = 0; i < 40; ++i) {
        s = (lo + hi) / 2;
        if (bez(x1, x2, s) < t)
            lo = s;
        else
            hi = s;
    }
    return bez(y1, y2, s);
}
double standardEasing(double t) { return cubicBezierEasing(0.2, 0.0, 0.0, 1.0, t); }
double emphasizedDecelerate(double t) { return cubicBezierEasing(0.05, 0.7, 0.1, 1.0, t); }
double emphasizedAccelerate(double t) { return cubicBezierEasing(0.3, 0.0, 0.8, 0.15, t); }

// --- Parametric glyphs ---------------------------------------------------------------------------

namespace AppGlyphs {

// Morphs a triangle into two bars while turning it a quarter about (12, 12). The shape uses the
// clamped v but the turn uses t itself, so an overshoot to 1.1 keeps the bars and turns them 9
// degrees past upright.
GlyphPtr playPause(double t) {
    if (!std::isfinite(t)) t = 0;
    const double v = std::clamp(t, 0.0, 1.0);
    const double turn = t * std::numbers::pi / 2;
    auto turned = [turn](double x, double y) {
        const double c = std::cos(turn), s = std::sin(turn);
        const double dx = x - 12, dy = y - 12;
        return GlyphVertex{12 + dx * c - dy * s, 12 + dx * s + dy * c, 1.2};
    };
    auto g = std::make_shared<Glyph>();
    // At rest, or below 0, one triangle is drawn. Two halves would show their outlines along the
    // shared edge at y 12.
    if (v == 0) {
        g->shapes.push_back(std::make_shared<GlyphPolyline>(
            std::vector<GlyphVertex>{turned(8.3, 5.6), turned(18.8, 12.0), turned(8.3, 18.4)}, true, GlyphRole::body));
        return g;
    }
    using Quad = std::array<QPointF, 4>;
    // Each half of the triangle has three corners, so its tip is listed twice to pair with the
    // four corners of a bar. The bars are given lying down; the quarter turn stands them up, and
    // the upper one ends on the right.
    const Quad upperFrom{QPointF(8.3, 5.6), {18.8, 12.0}, {18.8, 12.0}, {8.3, 12.0}};
    const Quad upperTo{QPointF(5.9, 6.9), {18.1, 6.9}, {18.1, 9.1}, {5.9, 9.1}};
    const Quad lowerFrom{QPointF(8.3, 12.0), {18.8, 12.0}, {18.8, 12.0}, {8.3, 18.4}};
    const Quad lowerTo{QPointF(5.9, 14.9), {18.1, 14.9}, {18.1, 17.1}, {5.9, 17.1}};
    for (const auto* pair : {&upperFrom, &lowerFrom}) {
        const Quad& to = pair == &upperFrom ? upperTo : lowerTo;
        std::vector<GlyphVertex> vs;
        for (int j = 0; j < 4; ++j) {
            const QPointF q = (*pair)[j] + ((to[j] - (*pair)[j]) * v);
            vs.push_back(turned(q.x(), q.y()));
        }
        g->shapes.push_back(std::make_shared<GlyphPolyline>(std::move(vs), true, GlyphRole::body));
    }
    return g;
}

GlyphPtr sidebar(double t) {
    if (!std::isfinite(t)) t = 0;
    // The divider moves from 8.5 to 11.5 and the short lines end 2.5 before it, growing from 0.5
    // to 3.5 units. t is not clamped, so an overshoot moves the divider further.
    const double x = 8.5 + (11.5 - 8.5) * t;
    auto g = std::make_shared<Glyph>();
    // paintGlyph does not read this flag; mirroring for right-to-left text is left to whoever
    // paints the glyph.
    g->matchTextDirection = true;
    g->shapes.push_back(std::make_shared<GlyphBox>(3.0, 4.5, 21.0, 19.5, 3.5, GlyphRole::body));
    g->shapes.push_back(
        std::make_shared<GlyphPolyline>(std::vector<GlyphVertex>{{x, 4.5}, {x, 19.5}}, false, GlyphRole::detail));
    for (double y : {8.5, 11.0, 13.5})
        g->shapes.push_back(std::make_shared<GlyphPolyline>(std::vector<GlyphVertex>{{5.5, y}, {x - 2.5, y}}, false,
                                                            GlyphRole::detail));
    return g;
}

}  // namespace AppGlyphs

}  // namespace app::widgets
