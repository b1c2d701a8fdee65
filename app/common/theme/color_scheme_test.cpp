/*
 * Checks the colour maths from single conversions up to whole app schemes. Seeds are mostly built
 * from a chosen hue, chroma and tone, run through a builder, and read back as tone or chroma
 * within a tolerance, because a stored colour has only 256 levels per channel. Exact equality is
 * kept for colours that must be reproduced bit for bit. The scheme builder keeps a cache between
 * calls, so the test that compares cached and cold builds clears it before each state it needs.
 */
#include "app/common/theme/color_scheme.h"

#include <gtest/gtest.h>

#include <cmath>

namespace app::theme {
namespace {

// Measures the chroma a stored colour really has, which can be lower than the chroma asked for
// when sRGB cannot hold it.
double chromaOf(Argb c) { return Hct::fromArgb(c).chroma(); }

TEST(Hct, KnownColoursAndLightness) {
    struct Case {
        Argb argb;
        double hue, chroma, tone;
    };
    // Reference values of the colour space for the sRGB primaries.
    for (const Case& c :
         {Case{0xFFFF0000u, 27.408, 113.357, 53.241}, Case{0xFF00FF00u, 142.139, 108.410, 87.737},
          Case{0xFF0000FFu, 282.788, 87.230, 32.302}}) {
        const Hct h = Hct::fromArgb(c.argb);
        EXPECT_NEAR(h.hue(), c.hue, 0.01) << std::hex << c.argb;
        EXPECT_NEAR(h.chroma(), c.chroma, 0.01) << std::hex << c.argb;
        EXPECT_NEAR(h.tone(), c.tone, 0.01) << std::hex << c.argb;
    }
    // Tone is CIE L*: greys made for an L* read back as it.
    for (double l : {0.0, 10.0, 50.0, 73.0, 100.0}) EXPECT_NEAR(tone(argbFromLstar(l)), l, 0.5) << l;
    // Black and white lie exactly on channel values, so the tolerance is much tighter here than
    // for the greys above.
    EXPECT_NEAR(tone(0xFFFFFFFFu), 100.0, 0.01);
    EXPECT_NEAR(tone(0xFF000000u), 0.0, 0.01);
}

TEST(Hct, RoundTripsSrgb) {
    int mismatches = 0;
    // Steps of 17 give 16 values per channel and include both 0 and 255, so 4096 colours are
    // tried, greys and the corners of the cube among them.
    for (int r = 0; r < 256; r += 17)
        for (int g = 0; g < 256; g += 17)
            for (int b = 0; b < 256; b += 17) {
                const Argb argb = argbFromRgb(r, g, b);
                const Hct h = Hct::fromArgb(argb);
                const Argb back = Hct::from(h.hue(), h.chroma(), h.tone()).toArgb();
                if (back != argb) {
                    ++mismatches;
                    // A colour that does not come back exactly may differ by at most 2 levels
                    // summed over the three channels.
                    EXPECT_LE(
                        std::abs(redOf(back) - r) + std::abs(greenOf(back) - g) + std::abs(blueOf(back) - b),
                        2)
                        << std::hex << argb << " -> " << back;
                }
            }
    // Small drifts are tolerated, but for fewer than 20 of the 4096 colours.
    EXPECT_LT(mismatches, 20);
}

TEST(Hct, OutOfGamutRequestsKeepToneAndStaySafe) {
    // A chroma no sRGB colour has at that tone is lowered; the tone stays.
    const Hct h = Hct::from(120, 200, 40);
    EXPECT_NEAR(h.tone(), 40, 0.6);
    EXPECT_LT(h.chroma(), 200);
    // Not-a-number, infinities and values far out of range must still produce an opaque colour.
    // Which colour comes out is left open.
    for (double bad : {double(NAN), double(INFINITY), -double(INFINITY), -5.0, 1e9}) {
        const Hct x = Hct::from(bad, bad, bad);
        EXPECT_EQ(alphaOf(x.toArgb()), 255);
    }
}

TEST(DynamicScheme, TonalSpotMatchesTheColourSystem) {
    const Hct blue = Hct::fromArgb(0xFF0000FFu);
    const DynamicScheme light = DynamicScheme::build(blue, SchemeVariant::tonalSpot, false);
    const DynamicScheme dark = DynamicScheme::build(blue, SchemeVariant::tonalSpot, true);
    // These are exact values, so a change to a palette chroma, a table tone or the tone solver
    // shows up here. In light, primary keeps its table tone of 40 from a palette of chroma 36.
    EXPECT_EQ(light.color("primary"), 0xFF555992u);
    EXPECT_EQ(dark.color("primary"), 0xFFBEC2FFu);
    EXPECT_EQ(light.color("primaryContainer"), 0xFFE0E0FFu);
    EXPECT_EQ(light.color("surface"), 0xFFFBF8FFu);
    EXPECT_EQ(light.color("onSurface"), 0xFF1B1B21u);
}

TEST(DynamicScheme, RolesKeepTheirContrast) {
    for (Argb seed : {0xFF6750A4u, 0xFFFF9800u, 0xFF00E5FFu, 0xFF808000u})
        for (auto variant : {SchemeVariant::content, SchemeVariant::tonalSpot, SchemeVariant::monochrome})
            for (bool dark : {false, true}) {
                const DynamicScheme s = DynamicScheme::build(Hct::fromArgb(seed), variant, dark);
                // This is the surface the contrast curves are measured against: the lightest one
                // in dark and the darkest one in light.
                const double surface = s.tone(dark ? "surfaceBright" : "surfaceDim");
                // The bounds sit just under the ratios 7 and 4.5 that the curves ask for at normal
                // contrast, which leaves room for rounding in the tone solver.
                EXPECT_GE(contrast::ratioOfTones(s.tone("onSurface"), surface), 6.9);
                EXPECT_GE(contrast::ratioOfTones(s.tone("onPrimary"), s.tone("primary")), 4.4);
                EXPECT_GE(contrast::ratioOfTones(s.tone("primary"), surface), 4.4);
                // The pair rule keeps these two 10 tones apart; 9.99 allows for floating-point
                // error.
                EXPECT_GE(std::abs(s.tone("primary") - s.tone("primaryContainer")), 9.99);
            }
}

// Fixes hue 260 and chroma 40, so the cases that use it differ only in tone.
Argb seedOfTone(double t) { return Hct::from(260, 40, t).toArgb(); }

TEST(SeededColorScheme, VividPrimaryPairFollowsTheSeedTone) {
    struct Case {
        Brightness brightness;
        double seedTone, primaryTone;
        bool whiteOnPrimary;
    };
    // In light, seed tones 20 and 80 are pulled to 35 and 60 while 50 stays. In dark, 45 rises to
    // 50 and still carries white, whereas 70 rises to 73 and 90 falls to 75, both with a dark
    // colour on top.
    for (const Case& c : {Case{Brightness::light, 20, 35, true}, Case{Brightness::light, 50, 50, true},
                          Case{Brightness::light, 80, 60, true}, Case{Brightness::dark, 45, 50, true},
                          Case{Brightness::dark, 70, 73, false}, Case{Brightness::dark, 90, 75, false}}) {
        const Argb seed = seedOfTone(c.seedTone);
        const ColorScheme s = seededColorScheme(c.brightness, seed, ColorStyle::vivid);
        EXPECT_NEAR(tone(s.primary), c.primaryTone, 0.6) << c.seedTone;
        // Hue and chroma are read back from the seed, not taken as 260 and 40, because storing the
        // seed in 8-bit channels shifts them a little.
        const Hct source = Hct::fromArgb(seed);
        if (c.whiteOnPrimary) {
            EXPECT_EQ(s.onPrimary, 0xFFFFFFFFu) << c.seedTone;
        } else {
            EXPECT_EQ(s.onPrimary, Hct::from(source.hue(), source.chroma(), 10).toArgb()) << c.seedTone;
        }
        EXPECT_EQ(s.surfaceTint, s.primary);
    }
    // A seed whose tone is in range is the primary itself, not a recomputed neighbour.
    const Argb mid = seedOfTone(50);
    // Compared bit for bit: rebuilding the colour from its hue, chroma and tone could land on a
    // neighbouring channel level.
    EXPECT_EQ(seededColorScheme(Brightness::light, mid, ColorStyle::vivid).primary, mid);
}

TEST(SeededColorScheme, NeutralChromaCaps) {
    struct Case {
        double seedChroma;
        ColorStyle style;
        Brightness brightness;
        double expected;  // exact chroma for tinted, an upper bound otherwise
        double outlineExpected;
    };
    for (const Case& c : {Case{90, ColorStyle::tinted, Brightness::dark, 10, 10},
                          Case{30, ColorStyle::tinted, Brightness::dark, 5, 5},
                          Case{90, ColorStyle::vivid, Brightness::dark, 3.0, 4.0},
                          Case{90, ColorStyle::vivid, Brightness::light, 1.5, 4.0}}) {
        const Argb seed = Hct::from(27, c.seedChroma, 50).toArgb();
        // Stops the test if sRGB cannot hold the seed's chroma, since the expected values below
        // would then belong to another seed.
        ASSERT_NEAR(chromaOf(seed), c.seedChroma, 1.0);
        const ColorScheme s = seededColorScheme(c.brightness, seed, c.style);
        // Mid tones hold these chromas inside sRGB, so they show the cap itself.
        const Argb highest = *s.surfaceContainerHighest;
        if (c.style == ColorStyle::tinted) {
            EXPECT_NEAR(chromaOf(highest), c.expected, 0.6);
            EXPECT_NEAR(chromaOf(s.outlineVariant), c.outlineExpected, 0.6);
        } else {
            EXPECT_LE(chromaOf(s.surface), c.expected + 0.5);
            EXPECT_LE(chromaOf(*s.surfaceBright), c.expected + 0.5);
            EXPECT_LE(chromaOf(highest), 3.5);
            EXPECT_LE(chromaOf(s.outlineVariant), c.outlineExpected + 0.5);
        }
    }
}

TEST(SeededColorScheme, SoftAndMonochromeKeepTheDynamicPrimary) {
    const Argb seed = 0xFF0000FFu;
    const ColorScheme soft = seededColorScheme(seed, Brightness::light, SchemeVariant::tonalSpot);
    // The same value as the light tonalSpot primary in the DynamicScheme test, so the soft style
    // passes it through untouched.
    EXPECT_EQ(soft.primary, 0xFF555992u);
    const ColorScheme mono = seededColorScheme(seed, Brightness::dark, SchemeVariant::monochrome);
    // Equal channels are what makes a colour grey, so the check needs no chroma tolerance.
    for (Argb c : {mono.primary, mono.onPrimary, mono.surface, *mono.surfaceContainer, mono.outlineVariant}) {
        EXPECT_TRUE(redOf(c) == greenOf(c) && greenOf(c) == blueOf(c)) << std::hex << c;
    }
    // The default variant (fidelity) is the vivid style; the container pair is capped at 48.
    EXPECT_EQ(colorStyleOf(SchemeVariant::fidelity), ColorStyle::vivid);
    EXPECT_EQ(colorStyleOf(SchemeVariant::expressive), ColorStyle::tinted);
    // Pure red has a chroma of about 113, far above 48, so the cap has to act for the last check
    // to pass.
    const ColorScheme vivid = seededColorScheme(0xFFFF0000u, Brightness::light, SchemeVariant::fidelity);
    EXPECT_NEAR(tone(vivid.primaryContainer), 90, 0.6);
    EXPECT_NEAR(tone(vivid.onPrimaryContainer), 30, 0.6);
    EXPECT_LE(chromaOf(vivid.onPrimaryContainer), 48.6);
}

TEST(SeededColorScheme, CachedBuildEqualsColdBuild) {
    const Argb seed = 0xFF4285F4u;
    for (auto variant : {SchemeVariant::content, SchemeVariant::tonalSpot, SchemeVariant::monochrome}) {
        // The light build fills the emptied slot, so the dark build of the same seed and variant
        // starts from a cached scheme.
        resetSchemeCacheForTesting();
        (void)seededColorScheme(seed, Brightness::light, variant);
        const ColorScheme warm = seededColorScheme(seed, Brightness::dark, variant);
        // Without this second reset the next build could also start from the cache, and the test
        // would compare two cached results.
        resetSchemeCacheForTesting();
        const ColorScheme cold = seededColorScheme(seed, Brightness::dark, variant);
        // Compares the whole record, unset roles included, so a single differing role fails.
        EXPECT_EQ(warm, cold);
    }
    // A seed given with transparency still yields opaque colours.
    const ColorScheme s = seededColorScheme(0x00FF0000u, Brightness::light, SchemeVariant::content);
    EXPECT_EQ(alphaOf(s.primary), 255);
}

TEST(ColorSchemeExtension, SemanticColoursAndPureBlack) {
    const ColorScheme dark = seededColorScheme(0xFF6750A4u, Brightness::dark, SchemeVariant::content);
    // A negative delay counts as an error, 0 to 599 as success, and warning starts at exactly 600.
    EXPECT_EQ(dark.delayColor(-1), dark.error);
    EXPECT_EQ(dark.delayColor(0), dark.success());
    EXPECT_EQ(dark.delayColor(599), dark.success());
    EXPECT_EQ(dark.delayColor(600), dark.warning());
    EXPECT_NEAR(tone(dark.warning()), 80, 0.6);
    const ColorScheme light = seededColorScheme(0xFF6750A4u, Brightness::light, SchemeVariant::content);
    EXPECT_NEAR(tone(light.successContainer()), 90, 0.6);
    // 0.32 * 255 is 81.6, which rounds to 82.
    EXPECT_EQ(alphaOf(light.modalScrim()), 82);  // 0.32
    EXPECT_EQ(light.modalScrim() & 0xFFFFFFu, 0u);

    EXPECT_EQ(light.toPureBlack(true), light);
    EXPECT_EQ(dark.toPureBlack(false), dark);
    // These two asserts fix the numbers used below: surface at 6 and container at 12 should leave
    // the black variant's container at about 6.
    ASSERT_NEAR(tone(dark.surface), 6, 0.6);
    ASSERT_NEAR(tone(*dark.surfaceContainer), 12, 0.6);
    const ColorScheme black = dark.toPureBlack(true);
    EXPECT_EQ(black.surface, 0xFF000000u);
    EXPECT_EQ(*black.surfaceDim, 0xFF000000u);
    EXPECT_EQ(*black.surfaceContainerLowest, 0xFF000000u);
    EXPECT_NEAR(tone(*black.surfaceContainer), tone(*dark.surfaceContainer) - tone(dark.surface), 0.6);
    EXPECT_EQ(black.primary, dark.primary);
    // Unset containers count as the surface, so they end black too.
    ColorScheme sparse = dark;
    // The missing role is read as the surface tone of 6, and lowering it by that same 6 gives 0.
    sparse.surfaceContainerHigh.reset();
    EXPECT_NEAR(tone(*sparse.toPureBlack(true).surfaceContainerHigh), 0, 0.6);
}

TEST(ColorExtension, ShiftToneClampsAndIsOpaque) {
    const Argb c = Hct::from(200, 10, 95).toArgb();
    // 95 + 10 would be 105, so the result stops at 100; the next line stops at 0 in the same way.
    EXPECT_NEAR(tone(shiftTone(c, 10)), 100, 0.01);
    EXPECT_NEAR(tone(shiftTone(c, -200)), 0, 0.01);
    // The input is half transparent, so this shows that the alpha of the input is dropped.
    EXPECT_EQ(alphaOf(shiftTone(withAlpha(c, 0.5), -20)), 255);
    // A shift that is not a number ends at tone 100, not at the colour's own 95.
    EXPECT_NEAR(tone(shiftTone(c, NAN)), 100, 0.01);
    // 0.5 * 255 is 127.5, which rounds up to 128.
    EXPECT_EQ(alphaOf(withAlpha(c, 0.5)), 128);
}

}  // namespace
}  // namespace app::theme
