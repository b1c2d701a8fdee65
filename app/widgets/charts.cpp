/*
 * Turns samples into painter paths for two charts. For the traffic chart, TrafficChartModel
 * decides whether to extend or rebuild an immutable TrafficSeries, whose constructor smooths the
 * window; trafficOutline then fits a curve to it and paintTrafficChart draws that. The line chart
 * has no model: points are normalised by lineChartRenderPoints, and paintLineChart blends two such
 * sets and strokes the path. Cleaning rates on entry matters, since the slope limits rely on
 * values that are finite and not negative.
 */
#include "app/widgets/charts.h"

#include <QPainter>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace app::widgets {

namespace {

const std::array<double, TrafficSeries::kRadius + 1>& kernel() {
    static const auto k = [] {
        std::array<double, TrafficSeries::kRadius + 1> out{};
        for (int j = 0; j <= TrafficSeries::kRadius; ++j) out[j] = std::exp(-(j * j) / 4.5);
        return out;
    }();
    return k;
}

std::vector<double> blur(const std::vector<double>& raw) {
    const int n = static_cast<int>(raw.size());
    std::vector<double> out(n);
    for (int i = 0; i < n; ++i) {
        double sum = 0, weights = 0;
        for (int j = std::max(0, i - TrafficSeries::kRadius); j <= std::min(i + TrafficSeries::kRadius, n - 1); ++j) {
            const double k = kernel()[std::abs(j - i)];
            sum += raw[j] * k;
            weights += k;
        }
        // Dividing by the weights actually used keeps a constant series constant at the ends,
        // where the window is cut short.
        out[i] = weights > 0 ? sum / weights : 0;
    }
    return out;
}

}  // namespace

int clampCapacity(int capacity) { return std::clamp(capacity, 2, 1 << 20); }

double sanitizeRate(double v) {
    if (std::isnan(v) || v < 0) return 0;
    // Kept well below the largest double so that smoothing and slopes stay finite.
    return std::min(v, 1e300);
}

// `smoothed_` reads the member `raw_`, as the parameter has been moved from by then; this needs
// `raw_` to stay declared first.
TrafficSeries::TrafficSeries(std::vector<double> raw, int capacity)
    : raw_(std::move(raw)), smoothed_(blur(raw_)), capacity_(capacity) {}

std::shared_ptr<const TrafficSeries> TrafficSeries::of(const std::vector<double>& values, int capacity) {
    capacity = clampCapacity(capacity);
    // The extra samples lie left of the canvas, so the cut-off smoothing at the old end stays out
    // of sight.
    const std::size_t n = capacity + kRadius + 1;
    std::vector<double> raw(n, 0.0);
    const std::size_t take = std::min(values.size(), n);
    // Three values at capacity 30 fill raw[32] to raw[34] of 35.
    for (std::size_t i = 0; i < take; ++i) raw[n - take + i] = sanitizeRate(values[values.size() - take + i]);
    return std::shared_ptr<const TrafficSeries>(new TrafficSeries(std::move(raw), capacity));
}

// Leaves this series as it is and returns a new one of the same length, dropping one old sample
// for each new one. If more come than fit, the last ones are kept.
std::shared_ptr<const TrafficSeries> TrafficSeries::append(const std::vector<double>& samples) const {
    const std::size_t n = raw_.size();
    std::vector<double> raw;
    raw.reserve(n);
    const std::size_t fromNew = std::min(samples.size(), n);
    for (std::size_t i = fromNew; i < n; ++i) raw.push_back(raw_[i]);
    for (std::size_t i = samples.size() - fromNew; i < samples.size(); ++i) raw.push_back(sanitizeRate(samples[i]));
    return std::shared_ptr<const TrafficSeries>(new TrafficSeries(std::move(raw), capacity_));
}

std::vector<double> slopesOf(const std::vector<double>& s) {
    const std::size_t n = s.size();
    std::vector<double> out(n, 0.0);
    for (std::size_t i = 1; i + 1 < n; ++i)
        out[i] = std::clamp((s[i + 1] - s[i - 1]) / 2, -3 * s[i], 3 * s[i]);
    return out;
}

void TrafficChartModel::update(const std::vector<double>& values, long long version, int capacity) {
    capacity = clampCapacity(capacity);
    // `version` acts as a running count of samples. Going from 3 to 6 appends the last three
    // values; a step back, or one larger than `values` can cover, rebuilds. An equal version keeps
    // the same series object.
    if (series_ && capacity == capacity_ && version >= version_ &&
        static_cast<unsigned long long>(version - version_) <= values.size()) {
        const long long d = version - version_;
        if (d > 0) series_ = series_->append(std::vector<double>(values.end() - d, values.end()));
    } else {
        series_ = TrafficSeries::of(values, capacity);
    }
    version_ = version;
    capacity_ = capacity;
}

TrafficOutline trafficOutline(const TrafficSeries& series, double minScale, double w, double h) {
    const std::vector<double>& s = series.smoothed();
    const std::vector<double> slope = slopesOf(s);
    const int n = static_cast<int>(s.size());
    // Capacity is at least 2, so this does not divide by zero. With w = 290 and capacity 30 the
    // spacing is 10 and the line starts at x = -50.
    const double c = w / (series.capacity() - 1);
    const double x0 = w - (n - 1) * c;
    QPainterPath line;
    line.moveTo(x0, -s[0]);
    double x = x0;
    for (int i = 1; i < n; ++i) {
        // Control points sit a third of the way along each span, with heights from the slopes; y
        // is negated because it grows downwards.
        line.cubicTo(x + c / 3, -s[i - 1] - slope[i - 1] / 3, x + c - c / 3, -s[i] + slope[i] / 3, x + c, -s[i]);
        x += c;
    }
    if (!std::isfinite(minScale) || minScale <= 0) minScale = 1;
    // The control points enclose the curve, so their box is a bound on its peak.
    const double top = std::max(-line.controlPointRect().top(), minScale);
    QTransform map;
    map.translate(0, h);
    // Scaling applies before the shift, so zero lands on h and `top` 2 below the upper edge. A
    // value of 4000 under a top of 8192 at h = 100 lands at about 52.
    map.scale(1, (h - 2) / top);
    TrafficOutline out;
    out.top = top;
    out.line = map.map(line);
    out.area = out.line;
    out.area.lineTo(w, h);
    out.area.lineTo(x0, h);
    out.area.closeSubpath();
    return out;
}

void paintTrafficChart(QPainter& p, const TrafficSeries& series, double minScale, const QColor& color, double w,
                       double h) {
    if (w <= 0 || h <= 0) return;
    const TrafficOutline o = trafficOutline(series, minScale, w, h);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // Cuts off the part of the line that starts left of the canvas.
    p.setClipRect(QRectF(0, 0, w, h));
    QColor area = color;
    area.setAlphaF(color.alphaF() * 0.14);
    p.fillPath(o.area, area);
    QPen pen(color, 2.0);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.strokePath(o.line, pen);
    p.restore();
}

std::vector<Point> lineChartRenderPoints(const std::vector<Point>& points) {
    if (points.empty()) return {};
    double minX = std::numeric_limits<double>::infinity(), maxX = -minX, minY = minX, maxY = -minX;
    for (const Point& p : points) {
        minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
    }
    auto norm = [](double v, double lo, double hi) {
        const double r = (v - lo) / (hi - lo);
        // Equal values give 0 / 0, which is not finite and becomes 0.
        return std::isfinite(r) ? r : 0.0;
    };
    std::vector<Point> out;
    out.reserve(points.size());
    for (const Point& p : points) out.push_back({norm(p.x, minX, maxX), norm(p.y, minY, maxY)});
    return out;
}

std::vector<Point> lineChartInterpolate(const std::vector<Point>& previous, const std::vector<Point>& current,
                                        double t) {
    std::vector<Point> out = current;
    // The result has the length of `current`; points without a predecessor are not blended.
    for (std::size_t i = 0; i < out.size() && i < previous.size(); ++i)
        out[i] = {previous[i].x + (current[i].x - previous[i].x) * t, previous[i].y + (current[i].y - previous[i].y) * t};
    return out;
}

QPainterPath lineChartPath(const std::vector<Point>& q, double w, double h) {
    QPainterPath path;
    if (q.empty()) return path;
    auto at = [&](const Point& p) { return QPointF(p.x * w, (1 - p.y) * h); };
    path.moveTo(at(q[0]));
    for (std::size_t i = 1; i + 1 < q.size(); ++i) {
        const Point mid{(q[i].x + q[i + 1].x) / 2, (q[i].y + q[i + 1].y) / 2};
        // Inner points only pull the curve, which passes through the midpoints between them. For
        // (0, 0), (0.5, 1), (1, 0) it bends towards the middle point, reaches (0.75, 0.5) and ends
        // in a straight line. Two points skip the loop.
        path.quadTo(at(q[i]), at(mid));
    }
    path.lineTo(at(q.back()));
    return path;
}

void paintLineChart(QPainter& p, const std::vector<Point>& previous, const std::vector<Point>& current, double t,
                    const QColor& color, double w, double h) {
    if (current.empty()) return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // The lowest value sits at 70 % of the height, leaving the rest below free.
    p.strokePath(lineChartPath(lineChartInterpolate(previous, current, t), w, 0.7 * h), QPen(color, 2.0));
    p.restore();
}

}  // namespace app::widgets
