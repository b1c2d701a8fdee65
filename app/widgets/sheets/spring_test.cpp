#include "app/widgets/sheets/spring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace app::widgets::sheets {
namespace {

// Runs a simulation at 1 ms steps and answers its peak and when it is done.
struct SpringRun {
    double peak = -1e9, trough = 1e9, doneAt = -1;
};
SpringRun runOf(const SpringSimulation& sim) {
    SpringRun r;
    for (int ms = 0; ms <= 5000; ++ms) {
        const double t = ms / 1000.0;
        r.peak = std::max(r.peak, sim.x(t));
        r.trough = std::min(r.trough, sim.x(t));
        if (sim.isDone(t)) {
            r.doneAt = t;
            break;
        }
    }
    return r;
}

TEST(Spring, PressOvershootsAboutTenPercentAndSettles) {
    const SpringRun up = runOf(SpringSimulation(kPressSpring, 0, 1, 0));
    EXPECT_NEAR(up.peak, 1.1, 0.01);
    EXPECT_GT(up.doneAt, 0);
    // Back from a full lift, it dips a little below rest.
    const SpringRun down = runOf(SpringSimulation(kPressSpring, 1, 0, 0));
    EXPECT_LT(down.trough, 0);
    EXPECT_GT(down.trough, -0.15);
}

TEST(Spring, TrackIsCriticalAndLoaderStartsFast) {
    const SpringSimulation track(kTrackSpring, 0, 10, 0);
    const SpringRun r = runOf(track);
    EXPECT_LE(r.peak, 10 + 1e-9);
    EXPECT_GT(r.doneAt, 0);
    // Speed is continuous: a run given a start speed begins with it.
    const SpringSimulation loader(kLoaderSpring, 0, 1, 5);
    EXPECT_NEAR(loader.dx(0), 5, 1e-9);
    EXPECT_NEAR(loader.x(0), 0, 1e-12);
    const SpringSimulation over({1, 100, 40}, 0, 1, 0);
    EXPECT_LE(runOf(over).peak, 1 + 1e-9);
    EXPECT_NEAR(over.x(0), 0, 1e-12);
}

TEST(Spring, RubberBandNeverReachesItsLimit) {
    // 7 px for a control 32 high.
    const double limit = 0.21875 * 32;
    EXPECT_DOUBLE_EQ(limit, 7);
    EXPECT_NEAR(rubberBand(0.01, limit), 0.0055, 1e-5);
    EXPECT_LT(rubberBand(1e6, limit), 7);
    EXPECT_GT(rubberBand(1e6, limit), 6.99);
    EXPECT_DOUBLE_EQ(rubberBand(-50, limit), -rubberBand(50, limit));
    EXPECT_EQ(rubberBand(0, limit), 0);
    EXPECT_EQ(rubberBand(std::nan(""), limit), 0);
    EXPECT_EQ(rubberBand(5, 0), 0);
}

TEST(Spring, PressTransformSwellsAndStretches) {
    struct Case {
        double w, h, lift, px, py, sx, sy;
    } cases[] = {
        {40, 40, 1, 0, 0, 1.25, 1.25},  // 16 / 40 is capped at a quarter
        {200, 48, 1, 0, 0, 1.08, 1.08},
        {200, 48, 0, 10, 0, 1.025, 1},
        {100, 100, 0, 0, -20, 1, 1.1},
    };
    for (const Case& c : cases) {
        const QMatrix4x4 m = pressTransform(c.w, c.h, 16, c.lift, c.px, c.py);
        EXPECT_NEAR(m(0, 0), c.sx, 1e-6) << c.w << "x" << c.h;
        EXPECT_NEAR(m(1, 1), c.sy, 1e-6) << c.w << "x" << c.h;
        // The centre moves by the pull only.
        const QPointF centre = m.map(QPointF(c.w / 2, c.h / 2));
        EXPECT_NEAR(centre.x(), c.w / 2 + c.px, 1e-4);
        EXPECT_NEAR(centre.y(), c.h / 2 + c.py, 1e-4);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(pressTransform(nan, 10, 16, 1, 0, 0).isIdentity());
    EXPECT_TRUE(pressTransform(0, 10, 16, 1, 0, 0).isIdentity());
    EXPECT_TRUE(pressTransform(10, 10, 16, nan, nan, nan).isIdentity());
}

}  // namespace
}  // namespace app::widgets::sheets
