/*
 * Checks the path parser through a writer that records its calls as text, the shape outlines
 * through their geometry, and the painter through single pixels and stored reference images. The
 * icon table is checked for its counts, its shared glyphs and its bounds. Pixel tests paint at 96
 * pixels, four per grid unit, so a pixel position divided by 4 gives the place in the glyph.
 */
#include "app/widgets/glyph.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <cmath>

#include "app/widgets/harness/harness.h"

namespace app::widgets {
namespace {

// Writes each call as a letter with its numbers at two decimals and a semicolon, so a whole path
// compares as one string and a mismatch reads easily in the failure text.
struct Recorder : PathWriter {
    std::string out;
    void add(const char* op, std::initializer_list<double> v) {
        out += op;
        for (double d : v) {
            double r = std::round(d * 100) / 100;
            if (r == 0) r = 0;  // no "-0.00"
            char buf[32];
            std::snprintf(buf, sizeof buf, " %.2f", r);
            out += buf;
        }
        out += ";";
    }
    void moveTo(double x, double y) override { add("M", {x, y}); }
    void lineTo(double x, double y) override { add("L", {x, y}); }
    void cubicTo(double a, double b, double c, double d, double x, double y) override { add("C", {a, b, c, d, x, y}); }
    void close() override { out += "Z;"; }
};

// Each case gives the data, whether parsing reaches the end, and the calls expected up to that
// point. Failing cases check the recorded text too, since segments before an error must survive.
TEST(PathData, ParsesTheGrammar) {
    struct Case {
        const char* data;
        bool ok;
        const char* want;
    } cases[] = {
        {"M1 2L3 4", true, "M 1.00 2.00;L 3.00 4.00;"},
        {"M1.5.5", true, "M 1.50 0.50;"},                                   // numbers run together
        {"m1,1 2,0 0,2z", true, "M 1.00 1.00;L 3.00 1.00;L 3.00 3.00;Z;"},  // implicit relative lines
        {"M0 0H5V5h-5v-5", true, "M 0.00 0.00;L 5.00 0.00;L 5.00 5.00;L 0.00 5.00;L 0.00 0.00;"},
        {"M0 0Q3 3 6 0", true, "M 0.00 0.00;C 2.00 2.00 4.00 2.00 6.00 0.00;"},
        {"M0 0C1 1 2 1 3 0S5 -1 6 0", true, "M 0.00 0.00;C 1.00 1.00 2.00 1.00 3.00 0.00;C 4.00 -1.00 5.00 -1.00 6.00 0.00;"},
        {"M0 0Q3 3 6 0T12 0", true, "M 0.00 0.00;C 2.00 2.00 4.00 2.00 6.00 0.00;C 8.00 -2.00 10.00 -2.00 12.00 0.00;"},
        {"M1e1 2E-1", true, "M 10.00 0.20;"},
        {"M1 1z l1 0", true, "M 1.00 1.00;Z;L 2.00 1.00;"},  // a close returns to the subpath's start
        {"L1 2", false, ""},                                  // no move first
        {"M1", false, ""},
        {"M1 2 L3 4 X5", false, "M 1.00 2.00;L 3.00 4.00;"},  // keeps what came before the error
        {"M0 0A1 1 0 2 0 1 1", false, "M 0.00 0.00;"},        // a flag is 0 or 1
        {"", true, ""},
    };
    for (const auto& c : cases) {
        Recorder r;
        EXPECT_EQ(parsePathData(c.data, r), c.ok) << c.data;
        EXPECT_EQ(r.out, c.want) << c.data;
    }
}

TEST(PathData, ArcsBecomeCubicsOnTheCircle) {
    // Flags written together with the end point, as icon path data does.
    const QPainterPath half = parsePath("M0 12A12 12 0 0112 0");
    // This is a quarter turn, from (0, 12) to (12, 0). A wrong split of "0112" into flags and a
    // coordinate would move the end point.
    EXPECT_NEAR(half.currentPosition().x(), 12, 1e-9);
    EXPECT_NEAR(half.currentPosition().y(), 0, 1e-9);
    const QPainterPath p = parsePath("M0 12A12 12 0 0 1 24 12");
    // A sweep flag of 1 goes clockwise on screen, so the half circle from (0, 12) to (24, 12)
    // passes over the top at (12, 0). With the flag ignored, the middle would lie at (12, 24).
    const QPointF mid = p.pointAtPercent(0.5);
    EXPECT_NEAR(mid.x(), 12, 0.05);
    EXPECT_NEAR(mid.y(), 0, 0.05);
    // A radius too small for the two ends is scaled up until it reaches.
    const QPainterPath scaled = parsePath("M0 0A1 1 0 0 0 10 0");
    EXPECT_NEAR(scaled.currentPosition().x(), 10, 1e-9);
    // The radii grow from 1 to 5, half the distance of 10, which makes the arc a half circle 5
    // high.
    EXPECT_NEAR(scaled.boundingRect().height(), 5, 0.05);
}

TEST(Glyph, CornersTakeAtMostHalfOfEachSegment) {
    // Radius 10 on segments of 4 and 2: the corner starts 2 before and ends 1 after the vertex.
    GlyphPolyline line({{0, 0}, {4, 0, 10}, {4, 2}}, false, GlyphRole::line);
    const QPainterPath p = line.path();
    ASSERT_EQ(p.elementCount(), 6);  // move, line, the corner (a cubic: three elements), line
    // Element 1 is the end of the straight part, where the corner begins. The cubic takes elements
    // 2 to 4, so element 4 is where the corner ends.
    EXPECT_EQ(QPointF(p.elementAt(1)), QPointF(2, 0));
    EXPECT_EQ(QPointF(p.elementAt(4)), QPointF(4, 1));
    // A closed polyline rounds every vertex, so none of them lies on the outline.
    GlyphPolyline tri({{0, 0, 1}, {10, 0, 1}, {0, 10, 1}}, true, GlyphRole::body);
    // The corners at (10, 0) and (0, 10) are pulled inwards, so the bounds fall short of 10 on
    // both axes.
    EXPECT_FALSE(tri.path().boundingRect().contains(QRectF(0, 0, 10, 10)));
}

TEST(Glyph, PlayPauseMorphs) {
    auto at0 = AppGlyphs::playPause(0);
    ASSERT_EQ(at0->shapes.size(), 1u);
    EXPECT_EQ(static_cast<const GlyphPolyline&>(*at0->shapes[0]).points.size(), 3u);
    // The smallest step away from rest already switches to two shapes. They must still look like
    // the triangle, or the start of the animation would jump.
    auto early = AppGlyphs::playPause(0.001);
    ASSERT_EQ(early->shapes.size(), 2u);
    for (const auto& s : early->shapes) EXPECT_EQ(static_cast<const GlyphPolyline&>(*s).points.size(), 4u);
    // The two quadrilaterals meet along the triangle's middle.
    EXPECT_NEAR(early->shapes[0]->path().boundingRect().bottom(), 12, 0.05);
    // The tolerance covers the turn of 0.09 degrees and the slight morph that 0.001 already
    // brings.
    EXPECT_NEAR(early->shapes[1]->path().boundingRect().top(), 12, 0.05);
    // At 1 the bars stand upright: taller than wide, side by side.
    auto at1 = AppGlyphs::playPause(1);
    const QRectF a = at1->shapes[0]->path().boundingRect(), b = at1->shapes[1]->path().boundingRect();
    // Each bar is 2.2 by 12.2 before its corners are rounded, well over the ratio of 3.
    EXPECT_GT(a.height(), 3 * a.width());
    EXPECT_GT(b.height(), 3 * b.width());
    // Measures the gap from the left bar's right edge to the right bar's left edge, whichever
    // shape comes first: 14.9 - 9.1 = 5.8.
    EXPECT_LT(std::max(a.left(), b.left()) - std::min(a.right(), b.right()), 6);
    // An undershoot keeps the triangle but turns it.
    EXPECT_EQ(AppGlyphs::playPause(-0.1)->shapes.size(), 1u);
    // A play sign keeps its direction in right-to-left text, while the sidebar glyph is marked for
    // mirroring.
    EXPECT_FALSE(at0->matchTextDirection);
    EXPECT_TRUE(AppGlyphs::sidebar(0)->matchTextDirection);
}

TEST(AppIconSet, TableAndMirroring) {
    EXPECT_EQ(appIconGlyphs().size(), 46u);
    EXPECT_EQ(appIconIdentifiers().size(), 61u);
    // Compares pointers: both identifiers must lead to the same glyph object, not to two equal
    // ones.
    EXPECT_EQ(appIconGlyph("add"), appIconGlyph("add_rounded"));
    // Lookup goes by the exact identifier. A similar name such as "delete_outline" having a glyph
    // does not give one to "delete".
    EXPECT_EQ(appIconGlyph("delete"), nullptr);
    EXPECT_NE(appIconGlyph("delete_outline"), nullptr);
    EXPECT_EQ(appIconGlyph("timer_rounded"), nullptr);
    std::vector<std::string> mirrored;
    for (const auto& [id, index] : appIconIdentifiers())
        if (appIconGlyphs()[index]->matchTextDirection) mirrored.push_back(id);
    // The order counts here as well, because the list is gathered in table order.
    EXPECT_EQ(mirrored, (std::vector<std::string>{"sort", "chevron_right", "chevron_right_rounded"}));
    for (const auto& g : appIconGlyphs()) {
        EXPECT_GE(g->shapes.size(), 1u);
        EXPECT_LE(g->shapes.size(), 10u);
        for (const auto& s : g->shapes) {
            const QRectF r = s->path().boundingRect();
            // The sum is tested because a straight horizontal or vertical line has no extent in
            // one direction.
            EXPECT_GT(r.width() + r.height(), 0);
            // The bounds are those of the bare outline; stroke width is not included.
            EXPECT_GE(r.left(), 0);
            EXPECT_GE(r.top(), 0);
            EXPECT_LE(r.right(), 24);
            EXPECT_LE(r.bottom(), 24);
        }
    }
}

QImage canvas(int w, int h, QColor bg = Qt::white) {
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(bg);
    return img;
}

TEST(GlyphPainter, TranslucentStrokesDoNotDarkenWhereTheyCross) {
    harness::GuiApp();
    QImage img = canvas(96, 96);
    {
        QPainter p(&img);
        // An alpha below 1 sends the glyph through the layer, where everything is drawn opaque
        // before blending once.
        paintGlyph(p, *appIconGlyph("close"), 0, QColor::fromRgbF(0, 0, 0, 0.4), QSizeF(96, 96));
    }
    const QColor cross = img.pixelColor(48, 48);
    const QColor single = img.pixelColor(30, 30);  // on one stroke only
    // Two strokes blended one after the other would leave about 92 at the crossing, against 153 on
    // a single stroke.
    EXPECT_EQ(cross.red(), single.red());
    EXPECT_NEAR(cross.red(), 153, 3);  // white under 40 % black
}

TEST(GlyphPainter, DetailsFadeAtHalfAndCutOutWhenFilled) {
    harness::GuiApp();
    // The reference is used after the returned pointer is gone, so the icon set has to keep its
    // glyph alive.
    const Glyph& info = *appIconGlyph("info_rounded");
    auto at = [&](double fill) {
        QImage img = canvas(96, 96);
        QPainter p(&img);
        paintGlyph(p, info, fill, Qt::black, QSizeF(96, 96));
        // Ends painting before the pixel is read from the image.
        p.end();
        return img.pixelColor(48, 56);  // on the stem of the sign
    };
    EXPECT_LT(at(0).red(), 40);     // drawn in the colour
    // At exactly 0.5 the detail strength is 0, so the stem is neither drawn nor cut out, and the
    // white background shows.
    EXPECT_GT(at(0.5).red(), 200);  // gone; the band has not reached the centre
    EXPECT_GT(at(1).red(), 200);    // a hole in the filled body
    QImage solid = canvas(96, 96);
    {
        QPainter p(&solid);
        paintGlyph(p, info, 1, Qt::black, QSizeF(96, 96));
    }
    EXPECT_LT(solid.pixelColor(30, 48).red(), 40);  // the body itself is filled
}

TEST(GlyphPainter, GoldenSheets) {
    harness::GuiApp();
    const auto& glyphs = appIconGlyphs();
    constexpr int kCell = 32, kCols = 12;
    // Rounds up to whole rows: 46 glyphs in 12 columns need 4.
    const int rows = (static_cast<int>(glyphs.size()) + kCols - 1) / kCols;
    for (bool dark : {false, true}) {
        // Three blocks of 12 columns stand side by side, one for each fill of 0, 0.5 and 1, which
        // makes the sheet 1152 pixels wide.
        QImage sheet = canvas(kCols * kCell * 3, rows * kCell, dark ? QColor(0x11, 0x13, 0x18) : QColor(Qt::white));
        QPainter p(&sheet);
        const QColor color = dark ? QColor(0xe2, 0xe2, 0xe9) : QColor(0x19, 0x1c, 0x20);
        for (int f = 0; f < 3; ++f) {
            for (int i = 0; i < static_cast<int>(glyphs.size()); ++i) {
                p.save();
                // The offset of 4 centres a 24-pixel glyph in its 32-pixel cell.
                p.translate(f * kCols * kCell + (i % kCols) * kCell + 4, (i / kCols) * kCell + 4);
                paintGlyph(p, *glyphs[i], f * 0.5, color, QSizeF(24, 24));
                p.restore();
            }
        }
        p.end();
        // An empty string means the images match; otherwise the text says what went wrong and
        // becomes the failure message.
        const QString err = harness::CompareGolden(sheet, ZV_WIDGETS_GOLDEN, dark ? "icon_set_dark" : "icon_set_light");
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    }
    QImage morph = canvas(3 * 48, 48);
    {
        QPainter p(&morph);
        // The first two frames should look nearly the same although one shape has become two, and
        // the last shows the finished bars.
        const double ts[] = {0, 0.001, 1};
        for (int i = 0; i < 3; ++i) {
            p.save();
            p.translate(i * 48, 0);
            paintGlyph(p, *AppGlyphs::playPause(ts[i]), 1, Qt::black, QSizeF(48, 48));
            p.restore();
        }
    }
    const QString err = harness::CompareGolden(morph, ZV_WIDGETS_GOLDEN, "play_pause");
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();
}

TEST(Easing, StandardCurve) {
    // Exact comparison works at both ends, because 0 and 1 return before the curve is solved.
    EXPECT_EQ(standardEasing(0), 0);
    EXPECT_EQ(standardEasing(1), 1);
    EXPECT_GT(standardEasing(0.5), 0.8);  // fast start, long settle
    // The emphasized pair is pinned only loosely: one curve is still below a fifth at half time,
    // the other is past 0.6 after a fifth of the time.
    EXPECT_LT(emphasizedAccelerate(0.5), 0.2);
    EXPECT_GT(emphasizedDecelerate(0.2), 0.6);
}

}  // namespace
}  // namespace app::widgets
