#pragma once

// The series and outlines of the two charts: the smoothed traffic area chart and the line chart.

#include <QColor>
#include <QPainterPath>

#include <memory>
#include <vector>

#include "app/widgets/glyph.h"

class QPainter;

namespace app::widgets {

// A window of raw samples (capacity + 5 of them, oldest first) and its Gaussian-smoothed copy.
class TrafficSeries {
  public:
    static constexpr int kRadius = 4;
    // Right-aligned copy of the last samples of `values`, zero-padded on the left.
    static std::shared_ptr<const TrafficSeries> of(const std::vector<double>& values, int capacity);
    std::shared_ptr<const TrafficSeries> append(const std::vector<double>& samples) const;
    const std::vector<double>& raw() const { return raw_; }
    const std::vector<double>& smoothed() const { return smoothed_; }
    int capacity() const { return capacity_; }

  private:
    TrafficSeries(std::vector<double> raw, int capacity);
    std::vector<double> raw_;
    std::vector<double> smoothed_;
    int capacity_;
};
using TrafficSeriesPtr = std::shared_ptr<const TrafficSeries>;

// A capacity below 2 cannot span a width; it is taken as 2.
int clampCapacity(int capacity);
// Rates are never negative; NaN and infinities are read as 0 and the largest finite value.
double sanitizeRate(double v);
std::vector<double> slopesOf(const std::vector<double>& s);

// The chart's state between rebuilds: keeps the window and appends what `version` says is new.
class TrafficChartModel {
  public:
    void update(const std::vector<double>& values, long long version, int capacity);
    const TrafficSeriesPtr& series() const { return series_; }

  private:
    TrafficSeriesPtr series_;
    long long version_ = 0;
    int capacity_ = 0;
};

// The mapped line and its area over a canvas of width w and height h.
struct TrafficOutline {
    QPainterPath line;
    QPainterPath area;
    double top = 0;
};
TrafficOutline trafficOutline(const TrafficSeries& series, double minScale, double w, double h);
void paintTrafficChart(QPainter& p, const TrafficSeries& series, double minScale, const QColor& color, double w,
                       double h);

// Points normalised to [0, 1] in both axes (0 where all values of an axis are equal).
std::vector<Point> lineChartRenderPoints(const std::vector<Point>& points);
std::vector<Point> lineChartInterpolate(const std::vector<Point>& previous, const std::vector<Point>& current,
                                        double t);
QPainterPath lineChartPath(const std::vector<Point>& q, double w, double h);
void paintLineChart(QPainter& p, const std::vector<Point>& previous, const std::vector<Point>& current, double t,
                    const QColor& color, double w, double h);

}  // namespace app::widgets
