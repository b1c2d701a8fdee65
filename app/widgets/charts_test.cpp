#include "app/widgets/charts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace app::widgets {
namespace {

// Samples of the mapped line, on the curve itself.
std::vector<QPointF> sample(const QPainterPath& p, int n = 2000) {
    std::vector<QPointF> out;
    for (int i = 0; i <= n; ++i) out.push_back(p.pointAtPercent(static_cast<double>(i) / n));
    return out;
}

TEST(TrafficChart, ScaleFloorSpikeAndZeros) {
    constexpr double W = 290, H = 100;
    {  // A flat 4000 under a floor of 8192: about half the height.
        auto s = TrafficSeries::of(std::vector<double>(40, 4000), 30);
        const TrafficOutline o = trafficOutline(*s, 8192, W, H);
        EXPECT_EQ(o.top, 8192);
        const double y = o.line.pointAtPercent(0.9).y();
        EXPECT_NEAR(y, H - 4000 * (H - 2) / 8192, 1e-6);
    }
    {  // One spike: a bell about nine samples wide whose top is 2 px below the top edge.
        std::vector<double> v(30, 0);
        v[15] = 100000;
        auto s = TrafficSeries::of(v, 30);
        int wide = 0;
        for (double x : s->smoothed()) wide += x > 100;
        EXPECT_EQ(wide, 9);
        const TrafficOutline o = trafficOutline(*s, 8192, W, H);
        double minY = H;
        for (const QPointF& p : sample(o.line)) minY = std::min(minY, p.y());
        EXPECT_GE(minY, 2 - 1e-6);
        EXPECT_LT(minY, 2.5);
    }
    {  // Zeros next to large values never dip below the bottom edge.
        std::vector<double> v;
        for (int i = 0; i < 35; ++i) v.push_back(i % 7 == 0 ? 50000 : 0);
        const TrafficOutline o = trafficOutline(*TrafficSeries::of(v, 30), 8192, W, H);
        for (const QPointF& p : sample(o.line)) EXPECT_LE(p.y(), H + 1e-9);
    }
    {  // Before the first sample: a flat line on the bottom edge.
        const TrafficOutline o = trafficOutline(*TrafficSeries::of({}, 30), 8192, W, H);
        EXPECT_NEAR(o.line.boundingRect().top(), H, 1e-9);
        EXPECT_NEAR(o.line.boundingRect().bottom(), H, 1e-9);
    }
}

TEST(TrafficChart, UpdateRule) {
    TrafficChartModel m;
    std::vector<double> v{1, 2, 3};
    m.update(v, 3, 30);
    const auto first = m.series();
    m.update(v, 3, 30);
    EXPECT_EQ(m.series(), first);  // the same version changes nothing
    v.insert(v.end(), {4, 5, 6});
    m.update(v, 6, 30);  // three new samples appended
    const auto& raw = m.series()->raw();
    EXPECT_EQ(std::vector<double>(raw.end() - 6, raw.end()), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    m.update({9}, 7, 10);  // a changed capacity rebuilds from the values
    EXPECT_EQ(m.series()->raw().size(), 15u);
    EXPECT_EQ(m.series()->raw().back(), 9);
    m.update({9, 8}, 1, 10);  // the version went back: rebuilt
    EXPECT_EQ(m.series()->raw().back(), 8);
}

TEST(TrafficChart, BadValuesDrawSafely) {
    const double inf = std::numeric_limits<double>::infinity();
    auto s = TrafficSeries::of({std::nan(""), -5, inf, -inf, 3}, 1);  // capacity below 2 is taken as 2
    EXPECT_EQ(s->capacity(), 2);
    for (double x : s->smoothed()) EXPECT_TRUE(std::isfinite(x) && x >= 0);
    const TrafficOutline o = trafficOutline(*s, std::nan(""), 100, 50);
    for (const QPointF& p : sample(o.line, 200)) {
        EXPECT_TRUE(std::isfinite(p.x()) && std::isfinite(p.y()));
        EXPECT_LE(p.y(), 50 + 1e-9);
    }
}

TEST(LineChart, RenderPointsAndPath) {
    EXPECT_TRUE(lineChartRenderPoints({}).empty());
    EXPECT_EQ(lineChartRenderPoints({{5, 5}}), (std::vector<Point>{{0, 0}}));
    // All y equal: normalised to 0, so a flat line at 70 % of the height.
    const auto flat = lineChartRenderPoints({{0, 7}, {1, 7}, {2, 7}});
    const QPainterPath p = lineChartPath(flat, 100, 0.7 * 40);
    EXPECT_NEAR(p.boundingRect().top(), 28, 1e-9);
    EXPECT_NEAR(p.boundingRect().bottom(), 28, 1e-9);
    EXPECT_NEAR(p.boundingRect().width(), 100, 1e-9);
    // Two points: one straight segment.
    EXPECT_EQ(lineChartPath(lineChartRenderPoints({{0, 0}, {1, 1}}), 10, 10).elementCount(), 2);
    // Growing from 5 to 6 points: the old ones glide, the new one is at its place at once.
    const auto before = lineChartRenderPoints({{0, 0}, {1, 1}, {2, 0}, {3, 1}, {4, 0}});
    const auto after = lineChartRenderPoints({{0, 0}, {1, 1}, {2, 0}, {3, 1}, {4, 0}, {5, 1}});
    const auto mid = lineChartInterpolate(before, after, 0.5);
    ASSERT_EQ(mid.size(), 6u);
    EXPECT_NEAR(mid[4].x, (1.0 + 0.8) / 2, 1e-12);
    EXPECT_EQ(mid[5], after[5]);
}

}  // namespace
}  // namespace app::widgets
