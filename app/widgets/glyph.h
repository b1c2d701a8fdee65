#pragma once

// The app's own vector glyphs: line drawings in a 24 x 24 unit grid whose parts carry a role that
// says how each behaves between outline (fill 0) and filled (fill 1).

#include <QColor>
#include <QPainterPath>
#include <QPointF>
#include <QSizeF>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QPainter;

namespace app::widgets {

enum class GlyphRole { line, body, detail };

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct GlyphVertex {
    double x = 0;
    double y = 0;
    double radius = 0;
    QPointF offset() const { return {x, y}; }
};

class GlyphShape {
  public:
    GlyphShape(GlyphRole role, bool solid) : role(role), solid(solid) {}
    virtual ~GlyphShape() = default;
    virtual QPainterPath path() const = 0;
    const GlyphRole role;
    const bool solid;
};
using GlyphShapePtr = std::shared_ptr<const GlyphShape>;

class GlyphPolyline : public GlyphShape {
  public:
    GlyphPolyline(std::vector<GlyphVertex> points, bool closed, GlyphRole role, bool solid = false)
        : GlyphShape(role, solid), points(std::move(points)), closed(closed) {}
    QPainterPath path() const override;
    const std::vector<GlyphVertex> points;
    const bool closed;
};

class GlyphArc : public GlyphShape {
  public:
    GlyphArc(double cx, double cy, double radius, double startAngle, double sweepAngle, GlyphRole role,
             bool solid = false)
        : GlyphShape(role, solid), cx(cx), cy(cy), radius(radius), startAngle(startAngle), sweepAngle(sweepAngle) {}
    QPainterPath path() const override;
    const double cx, cy, radius, startAngle, sweepAngle;
};

class GlyphCircle : public GlyphShape {
  public:
    GlyphCircle(double cx, double cy, double radius, GlyphRole role, bool solid = false)
        : GlyphShape(role, solid), cx(cx), cy(cy), radius(radius) {}
    QPainterPath path() const override;
    const double cx, cy, radius;
};

class GlyphOval : public GlyphShape {
  public:
    GlyphOval(double left, double top, double right, double bottom, GlyphRole role, bool solid = false)
        : GlyphShape(role, solid), left(left), top(top), right(right), bottom(bottom) {}
    QPainterPath path() const override;
    const double left, top, right, bottom;
};

class GlyphBox : public GlyphShape {
  public:
    GlyphBox(double left, double top, double right, double bottom, double radius, GlyphRole role,
             bool solid = false)
        : GlyphShape(role, solid), left(left), top(top), right(right), bottom(bottom), radius(radius) {}
    QPainterPath path() const override;
    const double left, top, right, bottom, radius;
};

class GlyphLink : public GlyphShape {
  public:
    GlyphLink(Point from, Point to, double radius, GlyphRole role, bool solid = false)
        : GlyphShape(role, solid), from(from), to(to), radius(radius) {}
    QPainterPath path() const override;
    const Point from, to;
    const double radius;
};

// SVG path data; parsed once per instance, on first use.
class GlyphPath : public GlyphShape {
  public:
    GlyphPath(std::string data, GlyphRole role, bool solid = false)
        : GlyphShape(role, solid), data(std::move(data)) {}
    QPainterPath path() const override;
    const std::string data;

  private:
    mutable std::once_flag once_;
    mutable QPainterPath parsed_;
};

struct Glyph {
    std::vector<GlyphShapePtr> shapes;
    bool matchTextDirection = false;
};
using GlyphPtr = std::shared_ptr<const Glyph>;

// Receives the segments of parsed path data.
class PathWriter {
  public:
    virtual ~PathWriter() = default;
    virtual void moveTo(double x, double y) = 0;
    virtual void lineTo(double x, double y) = 0;
    virtual void cubicTo(double x1, double y1, double x2, double y2, double x, double y) = 0;
    virtual void close() = 0;
};

// Parses SVG 1.1 path data into moves, lines, cubics and closes. Like a browser, it stops at the
// first error and keeps what came before it; false when it stopped early.
bool parsePathData(std::string_view data, PathWriter& writer);
QPainterPath parsePath(std::string_view data);

// Paints `glyph` at fill `fill` in `color` into the top-left square of `size`.
void paintGlyph(QPainter& painter, const Glyph& glyph, double fill, const QColor& color, QSizeF size);

// The two parametric glyphs.
namespace AppGlyphs {
GlyphPtr playPause(double t);
GlyphPtr sidebar(double t);
}  // namespace AppGlyphs

// The app's icon set: the glyph drawn for a Material icon identifier, or none (the font shows it).
GlyphPtr appIconGlyph(std::string_view icon);
// The distinct glyphs of the set, in table order.
const std::vector<GlyphPtr>& appIconGlyphs();
// The identifiers of the table, each with the index of its glyph in appIconGlyphs().
const std::vector<std::pair<std::string, int>>& appIconIdentifiers();

// The standard easing (cubic Bezier (0.2, 0), (0, 1)) and the emphasized pair.
double standardEasing(double t);
double emphasizedDecelerate(double t);
double emphasizedAccelerate(double t);
double cubicBezierEasing(double x1, double y1, double x2, double y2, double t);

}  // namespace app::widgets
