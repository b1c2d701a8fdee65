#include "app/widgets/cards.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace app::widgets {
namespace {

// Expected values are built with the same withAlpha and over as the code under test, so this
// checks which roles and alphas are chosen, not the blending itself.
TEST(CommonCard, ColourTables) {
    for (bool dark : {false, true}) {
        const SchemeColors s = SchemeColors::standIn(dark);
        using T = CommonCardType;
        struct Case {
            // The braces below fill CardState by position: type, isSelected, solidSelected,
            // isError, hovered, focused, pressed. Reordering its fields would silently change the
            // cases.
            CardState st;
            QColor background, foreground;
            std::optional<BorderSide> border;
        } cases[] = {
            {{T::plain}, s.glassTile(), s.onSurfaceVariant, std::nullopt},
            {{T::plain, false, false, false, false, true}, s.glassTile(), s.onSurfaceVariant, BorderSide{s.primary, 1.5}},
            {{T::plain, true, true}, s.primary, s.onPrimary, std::nullopt},
            {{T::plain, true, true, false, false, true}, s.primary, s.onPrimary, BorderSide{s.primary, 1.5}},
            {{T::plain, true}, over(withAlpha(s.primary, dark ? 0.2 : 0.1), s.glassTile()), s.onSurface,
             BorderSide{s.primary, 1.5}},
            {{T::filled, true}, over(withAlpha(s.primary, dark ? 0.2 : 0.1), s.glassTile()), s.onSecondaryContainer,
             std::nullopt},
            {{T::filled}, s.glassTile(), s.onSurfaceVariant, std::nullopt},
            {{T::filled, false, false, true}, s.glassTile(), s.error, BorderSide{s.error, 1}},
            {{T::plain, false, false, true}, s.glassTile(), s.error, BorderSide{withAlpha(s.error, 0.3), 1}},
            {{T::plain, true, false, true}, over(withAlpha(s.primary, dark ? 0.2 : 0.1), s.glassTile()), s.error,
             BorderSide{withAlpha(s.error, 0.6), 1}},
            {{T::plain, false, false, true, true}, s.glassTile(), s.error, BorderSide{withAlpha(s.error, 0.38), 1}},
            {{T::plain, true, false, true, false, false, true}, over(withAlpha(s.primary, dark ? 0.2 : 0.1), s.glassTile()),
             s.error, BorderSide{withAlpha(s.error, 0.8), 1}},
        };
        int i = 0;
        for (const auto& c : cases) {
            const CardColors got = commonCardColors(s, c.st);
            EXPECT_EQ(got.background, c.background) << "case " << i << " dark " << dark;
            EXPECT_EQ(got.foreground, c.foreground) << "case " << i;
            EXPECT_EQ(got.border, c.border) << "case " << i;
            // The icon depends on the error flag alone, so it is checked by rule and has no column
            // in the table.
            EXPECT_EQ(got.icon, c.st.isError ? s.error : s.primary) << "case " << i;
            ++i;
        }
    }
}

// Half the cross product of two sides. The absolute value makes winding irrelevant, and it makes a
// folded or overlapping triangle add to the sum instead of cancelling out.
double triangleArea(const EdgeVertex& a, const EdgeVertex& b, const EdgeVertex& c) {
    return std::abs((b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y)) / 2;
}
double area(const EdgePiece& p) {
    double sum = 0;
    // Written as i + 2 < size because the size is unsigned; an empty piece, such as a missing
    // face, sums to 0.
    for (size_t i = 0; i + 2 < p.indices.size(); i += 3)
        sum += triangleArea(p.vertices[p.indices[i]], p.vertices[p.indices[i + 1]], p.vertices[p.indices[i + 2]]);
    return sum;
}

// The face and the outline tile the card out to the outer fade's far end, with no gap and no
// overlap: their areas add up to that of the rounded rectangle half a device pixel outside the card.
TEST(CardShape, FaceAndOutlineTileTheCard) {
    // The cases include a radius of half the side, which leaves straight sides of no length, a
    // square card corner, a line thicker than the radius, and a device pixel of half a unit.
    struct Case {
        double w, h, radius, line, pixel = 1;
    } cases[] = {{240, 64, 16, 1}, {240, 64, 16, 2}, {100, 40, 4, 2}, {50, 50, 25, 1},
                 {80, 30, 0, 1}, {80, 30, 1, 3}, {240, 64, 16, 2, 0.5}, {240, 64, 16, 1, 0.5}};
    for (const Case& c : cases) {
        const CardShape s = cardShape(c.w, c.h, c.radius, c.line, c.pixel);
        // Four sides plus two halves for each of four corners; sides of no length still count.
        ASSERT_EQ(s.edge.size(), 12u);
        double total = area(s.face);
        for (const EdgePiece& p : s.edge) total += area(p);
        const double radius = std::min(c.radius, std::min(c.w, c.h) / 2), r = radius + c.pixel / 2;
        // Less what the arcs' chords cut off (about 4 px chords).
        const int chords = 2 * std::clamp(static_cast<int>(std::ceil(radius * M_PI / 16)), 1, 16);
        const double t = M_PI / 2 / chords;
        // The full rectangle, less what rounding takes off its corners, less the slivers between
        // arcs and chords. For 240 x 64 with radius 16 and pixel 1: 15665 - 233.7 - 5.5, about
        // 15425.8.
        const double expected = (c.w + c.pixel) * (c.h + c.pixel) - (4 - M_PI) * r * r -
                                4 * chords * r * r / 2 * (t - std::sin(t));
        EXPECT_NEAR(total, expected, 0.1) << c.w << "x" << c.h << " r" << c.radius << " line " << c.line;
    }
}

// At the kit's radius and padding no piece of the outline reaches the content, which is what lets
// the outlines of a page of cards batch apart from their icons and texts.
TEST(CardShape, OutlinePiecesKeepClearOfTheContent) {
    const double w = 300, h = 60, padding = 10;
    const CardShape s = cardShape(w, h, 16, 2);
    for (const EdgePiece& p : s.edge) {
        // The box starts inside out, so the first vertex sets its bounds.
        double x0 = w, y0 = h, x1 = 0, y1 = 0;
        for (const EdgeVertex& v : p.vertices) {
            x0 = std::min<double>(x0, v.x), y0 = std::min<double>(y0, v.y);
            x1 = std::max<double>(x1, v.x), y1 = std::max<double>(y1, v.y);
        }
        // It is enough for the box to lie wholly within one of the four margins.
        const bool clear = x1 <= padding || y1 <= padding || x0 >= w - padding || y0 >= h - padding;
        EXPECT_TRUE(clear) << x0 << "," << y0 << " - " << x1 << "," << y1;
    }
}

TEST(CardShape, BadSizesDrawNothingAndIndicesStayInRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(cardShape(0, 40, 16, 1).edge.empty());
    EXPECT_TRUE(cardShape(-5, 40, 16, 1).edge.empty());
    EXPECT_TRUE(cardShape(nan, 40, 16, 1).edge.empty());
    // These sizes are odd but still drawable. A line of 500 is cut to 20, half the height, which
    // leaves no face, and an empty face passes the checks below.
    for (const auto& [w, h, r, line] : {std::tuple{1.0, 1.0, 16.0, 1.0}, {100.0, 40.0, nan, 1.0},
                                         {100.0, 40.0, inf, 1.0}, {100.0, 40.0, 16.0, nan}, {100.0, 40.0, -3.0, 500.0}}) {
        const CardShape s = cardShape(w, h, r, line);
        std::vector<const EdgePiece*> all{&s.face};
        for (const EdgePiece& p : s.edge) all.push_back(&p);
        for (const EdgePiece* p : all) {
            EXPECT_EQ(p->indices.size() % 3, 0u);
            for (uint16_t i : p->indices) ASSERT_LT(i, p->vertices.size());
            for (const EdgeVertex& v : p->vertices) ASSERT_TRUE(std::isfinite(v.x) && std::isfinite(v.y));
        }
    }
}

TEST(DisabledMask, GreyAndLighter) {
    EXPECT_EQ(disabledMaskColor(Qt::black), QColor(30, 30, 30));
    EXPECT_EQ(disabledMaskColor(Qt::white), QColor(255, 255, 255));  // clipped
    // 0.2126 * 255 + 30 is about 84, worked out on the unpremultiplied red, with the alpha kept.
    EXPECT_EQ(disabledMaskColor(QColor(255, 0, 0, 128)), QColor(84, 84, 84, 128));
}

// The software scene graph's filter greys the pixels of its area as the shader does, on
// premultiplied colour, and leaves the rest alone.
TEST(DisabledMask, ThePixelFilterMatchesTheColourRule) {
    const QColor colours[] = {Qt::black, Qt::white, QColor(255, 0, 0, 128), QColor(10, 200, 90),
                              Qt::transparent};
    // One pixel more than there are colours: the last, red, lies outside the masked area and must
    // come through unchanged.
    QImage image(std::size(colours) + 1, 1, QImage::Format_ARGB32_Premultiplied);
    for (int x = 0; x < image.width(); ++x)
        image.setPixelColor(x, 0, x < int(std::size(colours)) ? colours[x] : Qt::red);
    applyDisabledMask(image, QRect(0, 0, std::size(colours), 1));
    for (size_t x = 0; x < std::size(colours); ++x) {
        const QColor want = disabledMaskColor(colours[x]), got = image.pixelColor(int(x), 0);
        EXPECT_EQ(got.alpha(), want.alpha()) << x;
        // At alpha 0 a premultiplied pixel holds no colour, while disabledMaskColor still answers
        // 30, so only the alpha is compared.
        if (want.alpha() > 0) {
            // Eight-bit premultiplied steps are coarse: at alpha 128 one step is about 2 levels
            // once the alpha is divided out.
            EXPECT_LE(std::abs(got.red() - want.red()), 2) << x << " " << got.red() << " " << want.red();
        }
        EXPECT_EQ(got.red(), got.blue()) << x;
    }
    EXPECT_EQ(image.pixelColor(int(std::size(colours)), 0), QColor(Qt::red));
}

// The inherited inset is added on top, not taken as a minimum: 72 + 40 = 112.
TEST(FloatLayout, ContentKeepsRoomAboveTheButton) {
    EXPECT_EQ(floatContentInset(40), 112);
    EXPECT_EQ(floatContentInset(0), 72);
}

}  // namespace
}  // namespace app::widgets
