/*
 * Checks the values that the theme builders, glass styles, typography, shapes and layout helpers
 * produce, mostly against literal numbers. Colour schemes come from one fixed seed, so
 * expectations can refer to a scheme's roles instead of repeating its colours. Most tests only
 * compare returned values, but the text scale and the label lookup are process-wide state, which
 * the tests using them reset.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "app/common/theme/app_theme.h"
#include "app/common/theme/context.h"
#include "app/l10n/lookup.h"

namespace app::theme {
namespace {

// The schemes are rebuilt on each call, and equal arguments are expected to give equal colours.
// That lets a test compare a theme with a freshly made scheme.
ColorScheme scheme(Brightness b) { return seededColorScheme(0xFF6750A4u, b, SchemeVariant::fidelity); }

TEST(AppTheme, PureBlackOnlyInDark) {
    const Theme dark = buildAppTheme(Brightness::dark, scheme(Brightness::dark), true);
    EXPECT_EQ(dark.scaffoldBackground, 0xFF000000u);
    EXPECT_EQ(dark.canvas, 0xFF000000u);
    EXPECT_EQ(dark.appBar.background, 0xFF000000u);
    EXPECT_EQ(dark.navigationRail.background, 0xFF000000u);
    // Cards are the exception to the black backgrounds: they take the container colour of the pure
    // black scheme, which must stay distinguishable from the page behind.
    EXPECT_EQ(dark.card.color, *scheme(Brightness::dark).toPureBlack(true).surfaceContainer);
    EXPECT_NE(dark.card.color, 0xFF000000u);

    // Pure black is requested here as well, but a light theme must ignore the request.
    const Theme light = buildAppTheme(Brightness::light, scheme(Brightness::light), true);
    for (Argb c : {light.scaffoldBackground, light.card.color, light.colorScheme.surface, light.glass->panel})
        EXPECT_NE(c, 0xFF000000u);
    EXPECT_EQ(light.scaffoldBackground, *scheme(Brightness::light).surfaceContainer);
}

TEST(AppTheme, ComponentValues) {
    const ColorScheme s = scheme(Brightness::light);
    const Theme t = buildAppTheme(Brightness::light, s, false);
    EXPECT_EQ(t.appBar.titleStyle.fontSize, 24);
    // Heights are multiples of the font size, not lengths: a 30 line on 24 text is 1.25.
    EXPECT_DOUBLE_EQ(*t.appBar.titleStyle.height, 30.0 / 24);
    EXPECT_EQ(t.appBar.titleStyle.fontWeight, 600);
    EXPECT_EQ(t.appBar.titleStyle.color, s.onSurface);
    EXPECT_EQ(t.floatingActionButton.shape.radius, BorderRadius::all(20));
    EXPECT_EQ(t.snackBar.shape.radius, BorderRadius::all(8));
    EXPECT_EQ(t.tooltip.shape.radius, BorderRadius::all(4));
    EXPECT_EQ(t.tooltip.color, 0xE6616161u);
    EXPECT_EQ(t.dialog.shape.radius, BorderRadius::all(34));
    EXPECT_EQ(t.dialog.barrier, s.modalScrim());
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(t.bottomSheet.shape.radius, (BorderRadius{28, 28, 0, 0}));
    EXPECT_EQ(t.chip.shape.radius, BorderRadius::all(8));
    EXPECT_EQ(t.textButton.shape->radius, BorderRadius::all(1000));
    // Only colour and width are given, so the comparison also requires the default solid style and
    // the inside stroke alignment of -1.
    EXPECT_EQ(t.inputDecoration.focusedBorder.side(), (BorderSide{s.primary, 2}));
    EXPECT_EQ(t.inputDecoration.border.side().style, BorderStyle::none);
    EXPECT_EQ(t.navigationBar.labelSelected.fontSize, 10);
    EXPECT_EQ(t.navigationBar.labelSelected.fontWeight, 600);
    EXPECT_EQ(t.navigationBar.labelUnselected.color, *s.onSurfaceVariant);
    EXPECT_EQ(t.menu.shape.side, (BorderSide{s.outlineVariant, 1}));
    EXPECT_EQ(buildAppTheme(Brightness::dark, scheme(Brightness::dark), false).tooltip.color, 0xE6FFFFFFu);
}

TEST(GlassStyle, RolesLerpAndTones) {
    ColorScheme s = scheme(Brightness::light);
    const GlassStyle g = GlassStyle::of(s);
    EXPECT_EQ(g.floor, *s.surfaceContainer);
    EXPECT_EQ(g.tile, *s.surfaceBright);
    // surfaceBright is optional. Without it the tile falls back to the plain surface colour.
    s.surfaceBright.reset();
    EXPECT_EQ(GlassStyle::of(s).tile, s.surface);
    const GlassStyle d = GlassStyle::of(scheme(Brightness::dark), true);
    EXPECT_EQ(d.floor, 0xFF000000u);
    // Brightness cannot be blended, so it switches to the other style's value at exactly t = 0.5.
    EXPECT_EQ(g.lerp(&d, 0.5).brightness, Brightness::dark);
    EXPECT_EQ(g.lerp(&d, 0.49).brightness, Brightness::light);
    // With no style to blend towards, the original comes back unchanged whatever t is.
    EXPECT_EQ(g.lerp(nullptr, 0.7), g);
    EXPECT_EQ(g.lerp(&d, 1.0).tile, d.tile);

    // This theme has no glass style set, so glassOf has to derive one from the colour scheme.
    Theme bare;
    bare.colorScheme = scheme(Brightness::dark);
    EXPECT_EQ(glassOf(bare), GlassStyle::of(bare.colorScheme));  // never pure black
    EXPECT_EQ(toneColor(bare, GlassTone::success), 0xFF30D158u);
    EXPECT_EQ(toneColor(bare, GlassTone::accent), bare.colorScheme.primary);
    // Unlike toneColor, this takes no theme, so the accent is a fixed colour and not the scheme's
    // primary.
    EXPECT_EQ(on(GlassTone::accent, Brightness::light), 0xFF007AFFu);
}

TEST(Typography, AppScale) {
    TextTheme red;
    // Every property except the colour differs from the body style, which shows what is replaced
    // (size, weight, spacing) and what is inherited (the red).
    red[TextSlot::bodyLarge] =
        TextStyle{.fontSize = 16, .fontWeight = 300, .letterSpacing = 0.5, .color = 0xFFFF0000u};
    const TextStyle body = of(AppTextStyle::body, red);
    EXPECT_EQ(body.fontSize, 17);
    EXPECT_DOUBLE_EQ(*body.height, 22.0 / 17);
    EXPECT_EQ(body.fontWeight, 400);
    EXPECT_EQ(body.letterSpacing, 0);
    EXPECT_EQ(body.color, 0xFFFF0000u);
    EXPECT_EQ(of(AppTextStyle::body, red, true).fontWeight, 600);
    // Headline is already 600 in its regular form, so emphasis makes no difference to it.
    EXPECT_EQ(apply(AppTextStyle::headline, {}, true).fontWeight,
              apply(AppTextStyle::headline, {}).fontWeight);
    EXPECT_EQ(apply(AppTextStyle::pageTitle, {}, true).fontWeight, 700);

    const Theme t = withAppTypography(Theme{.textTheme = materialTextTheme(0xFF000000u)});
    const TextStyle& small = t.textTheme[TextSlot::labelSmall];
    EXPECT_EQ(small.fontSize, 11);
    EXPECT_DOUBLE_EQ(*small.height, 13.0 / 11);
    // The labelSmall slot uses the emphasized form of caption2, hence 600 and not 400.
    EXPECT_EQ(small.fontWeight, 600);
    EXPECT_EQ(t.textTheme[TextSlot::displayLarge].fontSize, 34);
    // Applying the app scale twice must equal applying it once, so a theme that already has it can
    // pass through again.
    EXPECT_EQ(withAppTypography(t).textTheme, t.textTheme);
}

TEST(Typography, StyleAndColourCompanions) {
    const TextStyle plain{.fontSize = 14};
    EXPECT_FALSE(toLight(plain).color.has_value());
    // 0.6 of 255 is 153.
    EXPECT_EQ(alphaOf(*toLighter(TextStyle{.color = 0xFF123456u}).color), 153);
    EXPECT_EQ(adjustSize(plain, -2).fontSize, 12);
    EXPECT_THROW(adjustSize(TextStyle{}, 1), std::invalid_argument);
    EXPECT_EQ(toTabular(plain).fontFeatures, (std::vector<std::pair<std::string, int>>{{"tnum", 1}}));
    EXPECT_EQ(toJetBrainsMono(plain).fontFamily, "JetBrainsMono");
    // The colour comes in with alpha 0.2 and leaves with half alpha, 127.5 rounded to 128.
    // Multiplying the two would have given about 26.
    EXPECT_EQ(alphaOf(opacity50(withAlpha(0xFF00FF00u, 0.2))), 128);
    EXPECT_EQ(opacity50(0xFF00FF00u) & 0xFFFFFFu, 0x00FF00u);

    // One value below the range, one above it and one that is not a number; all must end up inside
    // 0.8 to 1.4.
    for (double bad : {0.1, 9.0, double(NAN)}) {
        setAppTextScale(bad);
        EXPECT_GE(appTextScale(), 0.8);
        EXPECT_LE(appTextScale(), 1.4);
    }
    setAppTextScale(1.4);
    // Lengths follow half of the text scale's deviation from 1: at 1.4 the factor is 1.2, so 20
    // becomes 24. mAp caps the factor at 1 and leaves 20 alone.
    EXPECT_DOUBLE_EQ(ap(20), 24);
    EXPECT_DOUBLE_EQ(mAp(20), 20);
    setAppTextScale(0.8);
    // Below 1 the cap has no effect: a scale of 0.8 gives the factor 0.9, and 20 becomes 18.
    EXPECT_DOUBLE_EQ(mAp(20), 18);
    // The scale outlives the test, so it is put back to 1 for the tests that follow.
    setAppTextScale(1);
}

TEST(Shapes, RadiiAndInputBorder) {
    EXPECT_EQ(AppRadius::vertical(16, 0), (BorderRadius{16, 16, 0, 0}));
    EXPECT_EQ(AppShape::top().radius, AppRadius::top());

    const AppInputBorder b = AppInputBorder::base();
    const RectF rect{0, 0, 200, 56};
    // Half of the base border's 1-wide stroke.
    const double innerLeft = 0.5;
    const auto gap = b.gapClip(rect, 12.0, 40, 0.5, false);
    ASSERT_TRUE(gap);
    EXPECT_DOUBLE_EQ(gap->left, innerLeft + 8);
    EXPECT_DOUBLE_EQ(gap->width, 24);
    EXPECT_DOUBLE_EQ(gap->top, 0.5 - 1);
    // The corner radius of 16 plus one stroke width on either side.
    EXPECT_DOUBLE_EQ(gap->height, 16 + 2);
    // Three ways to have no gap: a percentage of 0, no start position and an extent of 0.
    EXPECT_FALSE(b.gapClip(rect, 12.0, 40, 0, false));
    EXPECT_FALSE(b.gapClip(rect, std::nullopt, 40, 1, false));
    EXPECT_FALSE(b.gapClip(rect, 12.0, 0, 1, false));
    const auto rtl = b.gapClip(rect, 12.0, 40, 0.5, true);
    ASSERT_TRUE(rtl);
    // The computed start is 12 + 4 - 24 = -8, which is held at 0, so the gap begins at the inner
    // edge.
    EXPECT_DOUBLE_EQ(rtl->left, innerLeft);

    const AppInputBorder other(BorderSide{0xFFFF0000u, 2}, BorderRadius::all(8), 10);
    // Borders differing only in gap padding must compare unequal.
    EXPECT_NE(b, AppInputBorder(b.side(), b.borderRadius(), 5));
    for (double t : {0.0, 0.3, 1.0}) EXPECT_EQ(b.lerpFrom(&other, t)->gapPadding(), 10);
    EXPECT_EQ(b.lerpFrom(&other, 0.5)->borderRadius(), BorderRadius::all(12));
    EXPECT_EQ(b.lerpTo(&other, 0.5)->gapPadding(), 10);
    EXPECT_EQ(*b.lerpFrom(nullptr, 0.5), b.scale(0.5));
    EXPECT_EQ(b.scale(0.5).gapPadding(), 2);
    EXPECT_EQ(b.dimensions(), EdgeInsets::all(1));
    EXPECT_EQ(b.copyWith().side(), b.side());
    EXPECT_FALSE(NoInputBorder::instance().isOutline());
    // Scaling returns the shared instance itself, so the addresses are compared and not the
    // contents.
    EXPECT_EQ(&NoInputBorder::instance().scale(3), &NoInputBorder::instance());
}

TEST(Shapes, ScrollRules) {
    // The axis is checked before the wish, so even `always` gives no bar on a horizontal
    // scrollable.
    EXPECT_FALSE(wantsScrollbar(ScrollBarWish::always, false, true));
    EXPECT_FALSE(wantsScrollbar(ScrollBarWish::never, true, true));
    EXPECT_TRUE(wantsScrollbar(ScrollBarWish::platform, true, true));
    EXPECT_FALSE(wantsScrollbar(ScrollBarWish::platform, true, false));
    // Content shrank under the position: the spring starts and ends at the edge.
    const Ballistic snap = createBallisticSimulation(700, 0, 500, 30, 0.1);
    EXPECT_EQ(snap.kind, Ballistic::Kind::spring);
    EXPECT_EQ(snap.start, 500);
    EXPECT_EQ(snap.end, 500);
    EXPECT_EQ(snap.velocity, 0);
    // The speed of 0.01 is below the tolerance of 0.1, so nothing starts.
    EXPECT_EQ(createBallisticSimulation(100, 0, 500, 0.01, 0.1).kind, Ballistic::Kind::none);
    EXPECT_EQ(createBallisticSimulation(500, 0, 500, 10, 0.1).kind, Ballistic::Kind::none);
    EXPECT_EQ(createBallisticSimulation(100, 0, 500, -10, 0.1).kind, Ballistic::Kind::clamping);
}

TEST(Context, MarginsLimitsAndPaddings) {
    // The right margin takes up the spare width: 1000 - 16 - 684 leaves 300 for the bar. The
    // narrower window below keeps 16 on both sides.
    EXPECT_EQ(snackBarMargin(1000), (EdgeInsets{16, 0, 684, 16}));
    EXPECT_EQ(snackBarMargin(599), (EdgeInsets{16, 0, 16, 16}));
    EXPECT_EQ(sheetTopPadding(SheetType::sideSheet), 10);
    EXPECT_EQ(sheetTopPadding(SheetType::bottomSheet), 68);
    EXPECT_EQ(motionDuration(std::chrono::milliseconds(200), true).count(), 0);
    EXPECT_EQ(motionDuration(std::chrono::milliseconds(200), false).count(), 200);

    struct Case {
        std::vector<InputFormatter> f;
        std::string in, out;
    };
    // Letters must go before the length is cut: cutting "12a345678" to five first would leave only
    // "1234". The limit counts characters and not bytes, so two of the two-byte letters survive a
    // limit of 2. Bytes that are not valid UTF-8 pass through unchanged when they are within the
    // limit.
    for (const Case& c : {Case{digitsOnly(5), "12a345678", "12345"}, Case{limit(3), "abcdef", "abc"},
                          Case{limit(2), "\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9"},
                          Case{digitsOnly(10), "", ""}, Case{limit(4), "\xFF\xFE", "\xFF\xFE"}})
        EXPECT_EQ(applyFormatters(c.f, c.in), c.out);

    EXPECT_EQ(kHeaderHeight, 32);
    EXPECT_EQ(listHeaderPadding(), (EdgeInsets{16, 24, 8, 8}));
    EXPECT_EQ(baseInfoEdgeInsets(), EdgeInsets::all(16));
    EXPECT_GT(defaultTextScaleFactor(), 0);
}

TEST(Context, Labels) {
    l10n::resetLookupForTesting();
    EXPECT_EQ(label(enums::Mode::rule), "Rule");
    EXPECT_EQ(label(enums::PageLabel::whitelist), "Whitelist");
    EXPECT_EQ(label(enums::HotAction::start), "Start/Stop");
    EXPECT_EQ(label(enums::RestoreStrategy::override), "Override");
    EXPECT_EQ(label(enums::SchemeVariant::fruitSalad), "Fruit salad");
    EXPECT_EQ(localeLabel("zh_CN"), "Simplified Chinese");
    // A locale without a label of its own is shown as its code.
    EXPECT_EQ(localeLabel("zh_TW"), "zh_TW");
    EXPECT_EQ(localeLabel("ja"), "Japanese");
}

}  // namespace
}  // namespace app::theme
