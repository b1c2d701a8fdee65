/*
 * Turns a source colour into six tonal palettes and then answers what tone or colour a named role
 * has. DynamicScheme::build chooses each palette's hue and chroma; color finds the role in a fixed
 * table, takes its palette and asks toneOf for the tone. toneOf starts from the table's tone and
 * moves it until it contrasts enough with the role's background, whose tone it finds by calling
 * itself. Tones are not stored, so each lookup works through the chain again. The role table is
 * built on first use and shared by all schemes.
 */
#include "app/common/theme/dynamic_scheme.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace app::theme {

namespace {

constexpr double kDegToRad = 3.14159265358979323846 / 180.0;

// Colder and warmer neighbours of a colour, for the content scheme's tertiary palette.
class TemperatureCache {
  public:
    // Samples hues 0 to 360 inclusive at the input's chroma and tone. The extra entry at 360 is
    // needed because a hue such as 359.7 rounds to 360 when it is used as an index.
    explicit TemperatureCache(const Hct& input) : input_(input) {
        for (int hue = 0; hue <= 360; ++hue) byHue_.push_back(Hct::from(hue, input.chroma(), input.tone()));
        // The input itself takes part in the extremes, since its exact hue can fall between two
        // samples.
        double coldest = rawTemperature(input_), warmest = coldest;
        for (const auto& h : byHue_) {
            const double t = rawTemperature(h);
            coldest = std::min(coldest, t);
            warmest = std::max(warmest, t);
        }
        coldest_ = coldest;
        range_ = warmest - coldest;
    }

    // Walks once round the hue circle adding up the absolute changes in temperature, then walks
    // again and takes a colour each time another equal share of that total has gone by. The result
    // has count colours with the input among them, neighbours at lower hues before it and at
    // higher hues after it.
    std::vector<Hct> analogous(int count, int divisions) const {
        const int startHue = int(std::lround(input_.hue()));
        const Hct& startHct = byHue_[startHue];
        double lastTemp = relative(startHct);
        std::vector<Hct> all{startHct};
        double absoluteTotal = 0;
        for (int i = 0; i < 360; ++i) {
            const double temp = relative(byHue_[(startHue + i) % 360]);
            absoluteTotal += std::abs(temp - lastTemp);
            lastTemp = temp;
        }
        int hueAddend = 1;
        // For a grey input the temperatures are all equal, so the step is 0 and the list fills up
        // at the first neighbour.
        const double tempStep = absoluteTotal / divisions;
        double total = 0;
        lastTemp = relative(startHct);
        while (int(all.size()) < divisions) {
            const Hct& hct = byHue_[(startHue + hueAddend) % 360];
            const double temp = relative(hct);
            total += std::abs(temp - lastTemp);
            // The start colour is already in the list, so with a step of 0.5 the second colour is
            // due at 0.5 and the third at 1.0.
            bool satisfied = total >= all.size() * tempStep;
            int indexAddend = 1;
            // Temperature can change by more than one step within a degree, so the same hue may be
            // taken more than once.
            while (satisfied && int(all.size()) < divisions) {
                all.push_back(hct);
                satisfied = total >= (all.size() + indexAddend) * tempStep;
                ++indexAddend;
            }
            lastTemp = temp;
            ++hueAddend;
            // After a full turn the remaining places get the last colour, so the loop ends even if
            // rounding keeps the total just short of the last step.
            if (hueAddend > 360) {
                while (int(all.size()) < divisions) all.push_back(hct);
                break;
            }
        }
        std::vector<Hct> answers{input_};
        // For count 3 this is 1: one neighbour goes before the input and one after it, which puts
        // the input at index 1.
        const int ccw = int(std::floor((count - 1) / 2.0));
        const int n = int(all.size());
        // The remainder of a negative number is negative in C++, so n is added: for i = 1 and n =
        // 6, -1 becomes 5, the last entry.
        for (int i = 1; i <= ccw; ++i) answers.insert(answers.begin(), all[((-i % n) + n) % n]);
        for (int i = 1; i <= count - ccw - 1; ++i) answers.push_back(all[i % n]);
        return answers;
    }

  private:
    // Temperature comes from the Lab hue and chroma. It peaks at Lab hue 50, is lowest at 230, and
    // is -0.5 for greys, whose chroma is 0.
    static double rawTemperature(const Hct& c) {
        double lab[3];
        labFromArgb(c.toArgb(), lab);
        const double hue = sanitizeDegrees(std::atan2(lab[2], lab[1]) / kDegToRad);
        const double chroma = std::hypot(lab[1], lab[2]);
        return -0.5 + 0.02 * std::pow(chroma, 1.07) * std::cos(sanitizeDegrees(hue - 50.0) * kDegToRad);
    }
    // Scales the temperature to 0 for the coldest and 1 for the warmest sample. A zero range, as
    // with greys, yields 0.5 and avoids dividing by zero.
    double relative(const Hct& c) const {
        return range_ == 0 ? 0.5 : (rawTemperature(c) - coldest_) / range_;
    }

    Hct input_;
    std::vector<Hct> byHue_;
    double coldest_ = 0, range_ = 0;
};

// Picks out dark yellow-greens. The values are rounded first, so a tone of 64.6 counts as 65 and
// is left alone, while hue 100, chroma 40, tone 50 matches and fixIfDisliked raises it to tone 70.
bool isDisliked(const Hct& hct) {
    const double hue = std::round(hct.hue());
    return hue >= 90.0 && hue <= 111.0 && std::round(hct.chroma()) > 16.0 && std::round(hct.tone()) < 65.0;
}
Hct fixIfDisliked(const Hct& hct) { return isDisliked(hct) ? Hct::from(hct.hue(), hct.chroma(), 70.0) : hct; }

// Minimum contrast ratios at contrast levels -1, 0, 0.5 and 1, joined by straight lines and held
// flat outside. With {4.5, 7, 11, 21}, level 0.25 gives 7 + 4 * 0.5 = 9.
struct ContrastCurve {
    double low, normal, medium, high;
    double get(double c) const {
        if (c <= -1.0) return low;
        if (c < 0.0) return low + (normal - low) * (c + 1);
        if (c < 0.5) return normal + (medium - normal) * (c / 0.5);
        if (c < 1.0) return medium + (high - medium) * ((c - 0.5) / 0.5);
        return high;
    }
};

enum class Pal { primary, secondary, tertiary, neutral, neutralVariant, error };
enum class Polarity { nearer, farther, lighter, darker };

// Role indices; `highestSurface` stands for surfaceBright when dark and surfaceDim when light.
enum R : int {
    // The two special values are negative so that they match no table index. highestSurface must
    // go through resolve, and none must be ruled out, before the table is indexed.
    none = -1,
    highestSurface = -2,
    background = 0,
    surface,
    surfaceDim,
    surfaceBright,
    surfaceContainerLowest,
    surfaceContainerLow,
    surfaceContainer,
    surfaceContainerHigh,
    surfaceContainerHighest,
    onSurface,
    surfaceVariant,
    onSurfaceVariant,
    inverseSurface,
    onInverseSurface,
    outline,
    outlineVariant,
    shadow,
    scrim,
    surfaceTint,
    primary,
    onPrimary,
    primaryContainer,
    onPrimaryContainer,
    inversePrimary,
    secondary,
    onSecondary,
    secondaryContainer,
    onSecondaryContainer,
    tertiary,
    onTertiary,
    tertiaryContainer,
    onTertiaryContainer,
    error,
    onError,
    errorContainer,
    onErrorContainer,
    primaryFixed,
    primaryFixedDim,
    onPrimaryFixed,
    onPrimaryFixedVariant,
    secondaryFixed,
    secondaryFixedDim,
    onSecondaryFixed,
    onSecondaryFixedVariant,
    tertiaryFixed,
    tertiaryFixedDim,
    onTertiaryFixed,
    onTertiaryFixedVariant,
    // Sizes the table and ends the search in indexOf. A role added above also needs an entry in
    // roles(), because an unfilled entry has a null name.
    roleCount
};

// Two roles that must stay at least delta tones apart. Both roles point to the same Pair, so
// toneOf works out both tones whichever one is asked for and the two answers agree.
struct Pair {
    R a, b;
    double delta;
    Polarity polarity;
    bool stayTogether;
};

using ToneFn = double (*)(const DynamicScheme&);

// One row of the role table. tone gives the wished tone, which contrast may override; a role
// without a background keeps it as it is. pair points to a constant with static lifetime and is
// not owned.
struct Role {
    const char* name;
    Pal palette;
    ToneFn tone;
    bool isBackground = false;
    R background = none;
    R secondBackground = none;
    ContrastCurve curve{0, 0, 0, 0};
    bool hasCurve = false;
    const Pair* pair = nullptr;
};

// build stores content for variants other than tonalSpot and monochrome, so fidelity itself
// arrives through fromPalettes.
bool isFidelity(const DynamicScheme& s) {
    return s.variant == SchemeVariant::fidelity || s.variant == SchemeVariant::content;
}
bool isMono(const DynamicScheme& s) { return s.variant == SchemeVariant::monochrome; }

// Looks for a tone at which the hue can hold the wanted chroma, moving one tone at a time in the
// given direction. Returns the starting tone unchanged if it already holds enough.
double findDesiredChromaByTone(double hue, double chroma, double tone, bool byDecreasingTone) {
    double answer = tone;
    Hct closest = Hct::from(hue, chroma, tone);
    if (closest.chroma() < chroma) {
        double peak = closest.chroma();
        while (closest.chroma() < chroma) {
            answer += byDecreasingTone ? -1.0 : 1.0;
            const Hct potential = Hct::from(hue, chroma, answer);
            // Falling chroma means the hue's peak has been passed, and going on would only lose
            // more.
            if (peak > potential.chroma()) break;
            if (std::abs(potential.chroma() - chroma) < 0.4) break;
            if (std::abs(potential.chroma() - chroma) < std::abs(closest.chroma() - chroma))
                closest = potential;
            peak = std::max(peak, potential.chroma());
        }
    }
    return answer;
}

double toneOf(const DynamicScheme& s, R role);

// Picks a tone that contrasts with bgTone by the given ratio. Backgrounds that round below 60
// prefer the lighter candidate and others the darker one, unless the other side does better. For a
// ratio of 4.5, background 30 leads to a tone in the low 70s and background 90 to one in the low
// 40s.
double foregroundTone(double bgTone, double ratio) {
    const double lighterTone = contrast::lighterUnsafe(bgTone, ratio);
    const double darkerTone = contrast::darkerUnsafe(bgTone, ratio);
    // The ratios are measured again because a candidate can fall short when the scale ends at 0 or
    // 100.
    const double lighterRatio = contrast::ratioOfTones(lighterTone, bgTone);
    const double darkerRatio = contrast::ratioOfTones(darkerTone, bgTone);
    if (std::round(bgTone) < 60) {
        // When both sides fall short by nearly the same amount, the lighter tone is kept so that
        // dark backgrounds get a consistent result.
        const bool negligible =
            std::abs(lighterRatio - darkerRatio) < 0.1 && lighterRatio < ratio && darkerRatio < ratio;
        return lighterRatio >= ratio || lighterRatio >= darkerRatio || negligible ? lighterTone : darkerTone;
    }
    return darkerRatio >= ratio || darkerRatio >= lighterRatio ? darkerTone : lighterTone;
}

constexpr ContrastCurve kText{4.5, 7, 11, 21};
constexpr ContrastCurve kSubText{3, 4.5, 7, 11};
constexpr ContrastCurve kAccent{3, 4.5, 7, 7};
// At the normal level this asks for a ratio of 1, which two equal tones already meet, so
// containers keep their table tone unless the pair rule moves them.
constexpr ContrastCurve kContainer{1, 1, 3, 4.5};

// In these four pairs the container stays nearer to the surface than its accent colour, in light
// and dark alike.
constexpr Pair kPrimaryPair{primaryContainer, primary, 10, Polarity::nearer, false};
constexpr Pair kSecondaryPair{secondaryContainer, secondary, 10, Polarity::nearer, false};
constexpr Pair kTertiaryPair{tertiaryContainer, tertiary, 10, Polarity::nearer, false};
constexpr Pair kErrorPair{errorContainer, error, 10, Polarity::nearer, false};
// Here the first role is the lighter one in both modes, so it is the nearer one in light and the
// farther one in dark. If one has to leave the middle tones, both move.
constexpr Pair kPrimaryFixedPair{primaryFixed, primaryFixedDim, 10, Polarity::lighter, true};
constexpr Pair kSecondaryFixedPair{secondaryFixed, secondaryFixedDim, 10, Polarity::lighter, true};
constexpr Pair kTertiaryFixedPair{tertiaryFixed, tertiaryFixedDim, 10, Polarity::lighter, true};

// The lambdas capture nothing, so they convert to ToneFn. The casts make the return type double
// even for whole-number arguments.
#define D(light, dark) [](const DynamicScheme& s) { return s.isDark ? double(dark) : double(light); }
// No casts here: arguments must be written as doubles, since a lambda returning int would not
// convert to ToneFn.
#define MD(monoLight, monoDark, light, dark)                                              \
    [](const DynamicScheme& s) {                                                          \
        return isMono(s) ? (s.isDark ? monoDark : monoLight) : (s.isDark ? dark : light); \
    }

// No background is set, so toneOf returns the table tone directly. These roles are where its
// recursion ends.
Role bg(const char* n, Pal p, ToneFn t) { return Role{n, p, t, true}; }
Role fg(const char* n, Pal p, ToneFn t, R b, ContrastCurve c, const Pair* pair = nullptr, bool isBg = false,
        R second = none) {
    return Role{n, p, t, isBg, b, second, c, true, pair};
}

// Each row is stored at its role's own index, so the order of the assignments is free. toneOf and
// paletteOf read it by reference, so it must stay unchanged once built.
const std::vector<Role>& roles() {
    static const std::vector<Role> table = [] {
        std::vector<Role> r(roleCount);
        r[background] = bg("background", Pal::neutral, D(98, 6));
        r[surface] = bg("surface", Pal::neutral, D(98, 6));
        r[surfaceDim] = bg("surfaceDim", Pal::neutral, D(87, 6));
        r[surfaceBright] = bg("surfaceBright", Pal::neutral, D(98, 24));
        r[surfaceContainerLowest] = bg("surfaceContainerLowest", Pal::neutral, D(100, 4));
        r[surfaceContainerLow] = bg("surfaceContainerLow", Pal::neutral, D(96, 10));
        r[surfaceContainer] = bg("surfaceContainer", Pal::neutral, D(94, 12));
        r[surfaceContainerHigh] = bg("surfaceContainerHigh", Pal::neutral, D(92, 17));
        r[surfaceContainerHighest] = bg("surfaceContainerHighest", Pal::neutral, D(90, 22));
        // Measured against the most demanding surface, tone 24 in dark and 87 in light, so the
        // text also reads well on the other surface containers.
        r[onSurface] = fg("onSurface", Pal::neutral, D(10, 90), highestSurface, kText);
        r[surfaceVariant] = bg("surfaceVariant", Pal::neutralVariant, D(90, 30));
        r[onSurfaceVariant] =
            fg("onSurfaceVariant", Pal::neutralVariant, D(30, 80), highestSurface, kSubText);
        r[inverseSurface] = Role{"inverseSurface", Pal::neutral, D(20, 90)};
        r[onInverseSurface] = fg("onInverseSurface", Pal::neutral, D(95, 20), inverseSurface, kText);
        r[outline] =
            fg("outline", Pal::neutralVariant, D(50, 60), highestSurface, ContrastCurve{1.5, 3, 4.5, 7});
        r[outlineVariant] = fg("outlineVariant", Pal::neutralVariant, D(80, 30), highestSurface, kContainer);
        r[shadow] = Role{"shadow", Pal::neutral, D(0, 0)};
        r[scrim] = Role{"scrim", Pal::neutral, D(0, 0)};
        r[surfaceTint] = Role{"surfaceTint", Pal::primary, D(40, 80), true};
        r[primary] = fg("primary", Pal::primary, MD(0.0, 100.0, 40.0, 80.0), highestSurface, kAccent,
                        &kPrimaryPair, true);
        r[onPrimary] = fg("onPrimary", Pal::primary, MD(90.0, 10.0, 100.0, 20.0), primary, kText);
        r[primaryContainer] = fg(
            "primaryContainer", Pal::primary,
            [](const DynamicScheme& s) {
                // The container takes the source's own tone, so the chosen colour stays
                // recognisable. The pair rule in toneOf then moves primary away from it.
                if (isFidelity(s)) return s.sourceColorHct.tone();
                if (isMono(s)) return s.isDark ? 85.0 : 25.0;
                return s.isDark ? 30.0 : 90.0;
            },
            highestSurface, kContainer, &kPrimaryPair, true);
        r[onPrimaryContainer] = fg(
            "onPrimaryContainer", Pal::primary,
            [](const DynamicScheme& s) {
                // Asks for the container's final tone, not the source's, because contrast or the
                // pair rule may have moved it.
                if (isFidelity(s)) return foregroundTone(toneOf(s, primaryContainer), 4.5);
                if (isMono(s)) return s.isDark ? 0.0 : 100.0;
                return s.isDark ? 90.0 : 30.0;
            },
            primaryContainer, kSubText);
        r[inversePrimary] = fg("inversePrimary", Pal::primary, D(80, 40), inverseSurface, kAccent);
        r[secondary] =
            fg("secondary", Pal::secondary, D(40, 80), highestSurface, kAccent, &kSecondaryPair, true);
        r[onSecondary] = fg("onSecondary", Pal::secondary, MD(100.0, 10.0, 100.0, 20.0), secondary, kText);
        r[secondaryContainer] = fg(
            "secondaryContainer", Pal::secondary,
            [](const DynamicScheme& s) {
                const double initial = s.isDark ? 30.0 : 90.0;
                if (isMono(s)) return s.isDark ? 30.0 : 85.0;
                if (!isFidelity(s)) return initial;
                // Light starts at 90 and searches downwards, dark starts at 30 and searches
                // upwards, as very light and very dark tones hold little chroma.
                return findDesiredChromaByTone(s.secondaryPalette.hue(), s.secondaryPalette.chroma(), initial,
                                               !s.isDark);
            },
            highestSurface, kContainer, &kSecondaryPair, true);
        r[onSecondaryContainer] = fg(
            "onSecondaryContainer", Pal::secondary,
            [](const DynamicScheme& s) {
                if (isMono(s)) return s.isDark ? 90.0 : 10.0;
                if (!isFidelity(s)) return s.isDark ? 90.0 : 30.0;
                return foregroundTone(toneOf(s, secondaryContainer), 4.5);
            },
            secondaryContainer, kSubText);
        r[tertiary] = fg("tertiary", Pal::tertiary, MD(25.0, 90.0, 40.0, 80.0), highestSurface, kAccent,
                         &kTertiaryPair, true);
        r[onTertiary] = fg("onTertiary", Pal::tertiary, MD(90.0, 10.0, 100.0, 20.0), tertiary, kText);
        r[tertiaryContainer] = fg(
            "tertiaryContainer", Pal::tertiary,
            [](const DynamicScheme& s) {
                if (isMono(s)) return s.isDark ? 60.0 : 49.0;
                if (!isFidelity(s)) return s.isDark ? 30.0 : 90.0;
                // The result can differ from the source's tone: a disliked yellow-green moves to
                // 70, and the container follows.
                return fixIfDisliked(s.tertiaryPalette.getHct(s.sourceColorHct.tone())).tone();
            },
            highestSurface, kContainer, &kTertiaryPair, true);
        r[onTertiaryContainer] = fg(
            "onTertiaryContainer", Pal::tertiary,
            [](const DynamicScheme& s) {
                if (isMono(s)) return s.isDark ? 0.0 : 100.0;
                if (!isFidelity(s)) return s.isDark ? 90.0 : 30.0;
                return foregroundTone(toneOf(s, tertiaryContainer), 4.5);
            },
            tertiaryContainer, kSubText);
        r[error] = fg("error", Pal::error, D(40, 80), highestSurface, kAccent, &kErrorPair, true);
        r[onError] = fg("onError", Pal::error, D(100, 20), error, kText);
        r[errorContainer] =
            fg("errorContainer", Pal::error, D(90, 30), highestSurface, kContainer, &kErrorPair, true);
        r[onErrorContainer] =
            fg("onErrorContainer", Pal::error, MD(10.0, 90.0, 30.0, 90.0), errorContainer, kSubText);
        r[primaryFixed] = fg("primaryFixed", Pal::primary, MD(40.0, 40.0, 90.0, 90.0), highestSurface,
                             kContainer, &kPrimaryFixedPair, true);
        r[primaryFixedDim] = fg("primaryFixedDim", Pal::primary, MD(30.0, 30.0, 80.0, 80.0), highestSurface,
                                kContainer, &kPrimaryFixedPair, true);
        // The text must be readable on both the fixed colour and its dimmer partner, so both are
        // given as backgrounds.
        r[onPrimaryFixed] = fg("onPrimaryFixed", Pal::primary, MD(100.0, 100.0, 10.0, 10.0), primaryFixedDim,
                               kText, nullptr, false, primaryFixed);
        r[onPrimaryFixedVariant] = fg("onPrimaryFixedVariant", Pal::primary, MD(90.0, 90.0, 30.0, 30.0),
                                      primaryFixedDim, kSubText, nullptr, false, primaryFixed);
        r[secondaryFixed] = fg("secondaryFixed", Pal::secondary, MD(80.0, 80.0, 90.0, 90.0), highestSurface,
                               kContainer, &kSecondaryFixedPair, true);
        r[secondaryFixedDim] = fg("secondaryFixedDim", Pal::secondary, MD(70.0, 70.0, 80.0, 80.0),
                                  highestSurface, kContainer, &kSecondaryFixedPair, true);
        r[onSecondaryFixed] = fg("onSecondaryFixed", Pal::secondary, D(10, 10), secondaryFixedDim, kText,
                                 nullptr, false, secondaryFixed);
        r[onSecondaryFixedVariant] = fg("onSecondaryFixedVariant", Pal::secondary, MD(25.0, 25.0, 30.0, 30.0),
                                        secondaryFixedDim, kSubText, nullptr, false, secondaryFixed);
        r[tertiaryFixed] = fg("tertiaryFixed", Pal::tertiary, MD(40.0, 40.0, 90.0, 90.0), highestSurface,
                              kContainer, &kTertiaryFixedPair, true);
        r[tertiaryFixedDim] = fg("tertiaryFixedDim", Pal::tertiary, MD(30.0, 30.0, 80.0, 80.0),
                                 highestSurface, kContainer, &kTertiaryFixedPair, true);
        r[onTertiaryFixed] = fg("onTertiaryFixed", Pal::tertiary, MD(100.0, 100.0, 10.0, 10.0),
                                tertiaryFixedDim, kText, nullptr, false, tertiaryFixed);
        r[onTertiaryFixedVariant] = fg("onTertiaryFixedVariant", Pal::tertiary, MD(90.0, 90.0, 30.0, 30.0),
                                       tertiaryFixedDim, kSubText, nullptr, false, tertiaryFixed);
        return r;
    }();
    return table;
}

#undef D
#undef MD

R resolve(const DynamicScheme& s, R r) {
    return r == highestSurface ? (s.isDark ? surfaceBright : surfaceDim) : r;
}

// Finds a role's final tone. Paired roles are solved together; the others are checked against
// their background's final tone. For onPrimary the calls go to primary, then to surfaceBright or
// surfaceDim, which has no background. A new role must not form a loop of backgrounds, or this
// never returns.
double toneOf(const DynamicScheme& s, R index) {
    const Role& role = roles()[index];
    const double c = s.contrastLevel;
    if (role.pair) {
        const Pair& p = *role.pair;
        const double bgTone = toneOf(s, resolve(s, role.background));
        const bool aIsNearer = p.polarity == Polarity::nearer ||
                               (p.polarity == Polarity::lighter && !s.isDark) ||
                               (p.polarity == Polarity::darker && s.isDark);
        const Role& nearer = roles()[aIsNearer ? p.a : p.b];
        const Role& farther = roles()[aIsNearer ? p.b : p.a];
        const bool amNearer = (aIsNearer ? p.a : p.b) == index;
        // Moving away from the surface means getting lighter in dark mode and darker in light
        // mode; multiplying by dir lets one set of comparisons serve both.
        const double dir = s.isDark ? 1 : -1;
        const double nContrast = nearer.curve.get(c), fContrast = farther.curve.get(c);
        const double nInitial = nearer.tone(s);
        // The table's tone is kept when it already contrasts enough, and is replaced only when it
        // falls short.
        double nTone = contrast::ratioOfTones(bgTone, nInitial) >= nContrast
                           ? nInitial
                           : foregroundTone(bgTone, nContrast);
        const double fInitial = farther.tone(s);
        double fTone = contrast::ratioOfTones(bgTone, fInitial) >= fContrast
                           ? fInitial
                           : foregroundTone(bgTone, fContrast);
        // Below normal contrast the table tones may be stronger than wanted, so both are
        // recomputed even if they pass.
        if (c < 0) {
            nTone = foregroundTone(bgTone, nContrast);
            fTone = foregroundTone(bgTone, fContrast);
        }
        // Pushes the farther tone out first. For a light content scheme whose source has tone 32,
        // the container is 32 and primary starts at 40, on the wrong side, so primary becomes 32 -
        // 10 = 22.
        if ((fTone - nTone) * dir < p.delta) {
            fTone = std::clamp(nTone + p.delta * dir, 0.0, 100.0);
            // If the scale's end stops the farther tone, the nearer one gives way: in light, a
            // nearer tone of 4 puts the farther at 0, then itself moves to 10.
            if ((fTone - nTone) * dir < p.delta) nTone = std::clamp(fTone - p.delta * dir, 0.0, 100.0);
        }
        // Tones 50 to 59 are avoided: they contrast poorly with both black and white.
        const auto moveNearerOutOfMiddle = [&] {
            // In dark the nearer goes to 60 and the farther to at least 70; in light they go to 49
            // and at most 39, so delta still holds.
            nTone = dir > 0 ? 60 : 49;
            fTone = dir > 0 ? std::max(fTone, nTone + p.delta * dir) : std::min(fTone, nTone + p.delta * dir);
        };
        if (50 <= nTone && nTone < 60) {
            moveNearerOutOfMiddle();
        } else if (50 <= fTone && fTone < 60) {
            if (p.stayTogether) {
                moveNearerOutOfMiddle();
            } else {
                // Moving only the farther tone is enough here, because it moves away from the
                // nearer one and the gap grows.
                fTone = dir > 0 ? 60 : 49;
            }
        }
        return amNearer ? nTone : fTone;
    }
    double answer = role.tone(s);
    if (role.background == none) return answer;
    const double bgTone = toneOf(s, resolve(s, role.background));
    const double desired = role.curve.get(c);
    if (contrast::ratioOfTones(bgTone, answer) < desired) answer = foregroundTone(bgTone, desired);
    // As with pairs, a reduced contrast level replaces a tone that would otherwise pass.
    if (c < 0) answer = foregroundTone(bgTone, desired);
    if (role.isBackground && 50 <= answer && answer < 60)
        answer = contrast::ratioOfTones(49, bgTone) >= desired ? 49 : 60;
    if (role.secondBackground != none) {
        // No resolve is needed: the roles with a second background name real roles for both.
        const double bg1 = toneOf(s, role.background), bg2 = toneOf(s, role.secondBackground);
        const double upper = std::max(bg1, bg2), lower = std::min(bg1, bg2);
        if (contrast::ratioOfTones(upper, answer) >= desired &&
            contrast::ratioOfTones(lower, answer) >= desired)
            return answer;
        // A tone lighter than the lighter background, or darker than the darker one, satisfies
        // both at once. -1 means that no such tone exists.
        const double lightOption = contrast::lighter(upper, desired);
        const double darkOption = contrast::darker(lower, desired);
        int available = (lightOption != -1) + (darkOption != -1);
        // Light text wins if either background is dark. In monochrome the fixed backgrounds are 40
        // and 30; white on 40 reaches only about 6.5 of the wanted 7 and nothing is lighter, so
        // 100 is returned as the best there is.
        if (std::round(bg1) < 60 || std::round(bg2) < 60) return lightOption < 0 ? 100 : lightOption;
        if (available == 1) return lightOption != -1 ? lightOption : darkOption;
        // Reached with both options or neither: dark is preferred, and 0 is the fallback.
        return darkOption < 0 ? 0 : darkOption;
    }
    return answer;
}

// Names must match exactly, including case. An unknown name throws, and tone, paletteOf and color
// pass the exception on.
R indexOf(std::string_view name) {
    const auto& table = roles();
    for (int i = 0; i < roleCount; ++i)
        if (name == table[i].name) return R(i);
    throw std::invalid_argument("unknown colour role " + std::string(name));
}

}  // namespace

DynamicScheme DynamicScheme::build(const Hct& source, SchemeVariant variant, bool isDark) {
    DynamicScheme s;
    s.sourceColorHct = source;
    s.isDark = isDark;
    const double hue = source.hue(), chroma = source.chroma();
    switch (variant) {
        case SchemeVariant::tonalSpot:
            s.variant = variant;
            // Only the source's hue counts in this variant; the chromas are fixed, so even a dull
            // source gets a primary of chroma 36.
            s.primaryPalette = TonalPalette::fromHueAndChroma(hue, 36);
            s.secondaryPalette = TonalPalette::fromHueAndChroma(hue, 16);
            // The sum can pass 360 and is wrapped: hue 320 gives 20.
            s.tertiaryPalette = TonalPalette::fromHueAndChroma(sanitizeDegrees(hue + 60), 24);
            s.neutralPalette = TonalPalette::fromHueAndChroma(hue, 6);
            s.neutralVariantPalette = TonalPalette::fromHueAndChroma(hue, 8);
            break;
        case SchemeVariant::monochrome:
            s.variant = variant;
            // Chroma 0 makes all five palettes grey, so the hue passed in has no visible effect.
            // The error palette set below keeps its colour.
            s.primaryPalette = s.secondaryPalette = s.tertiaryPalette = s.neutralPalette =
                s.neutralVariantPalette = TonalPalette::fromHueAndChroma(hue, 0);
            break;
        default:
            // The remaining variants share this recipe, and the scheme records content, not the
            // variant asked for.
            s.variant = SchemeVariant::content;
            s.primaryPalette = TonalPalette::fromHueAndChroma(hue, chroma);
            // The two terms meet at chroma 64. A source of 87 gives 55 by subtraction, while one
            // of 40 gives 20 by halving, where subtraction would leave only 8.
            s.secondaryPalette = TonalPalette::fromHueAndChroma(hue, std::max(chroma - 32.0, chroma * 0.5));
            s.tertiaryPalette =
                TonalPalette::fromHct(fixIfDisliked(TemperatureCache(source).analogous(3, 6)[2]));
            // A small share of the source's chroma tints the surfaces: chroma 80 gives 10 here and
            // 14 for the variant palette.
            s.neutralPalette = TonalPalette::fromHueAndChroma(hue, chroma / 8.0);
            s.neutralVariantPalette = TonalPalette::fromHueAndChroma(hue, chroma / 8.0 + 4.0);
            break;
    }
    s.errorPalette = TonalPalette::fromHueAndChroma(25.0, 84.0);
    return s;
}

// Reuses finished palettes for another brightness or variant without computing them again. The
// variant given here affects only the tones, so the caller must pass palettes that suit it. The
// contrast level goes back to normal.
DynamicScheme DynamicScheme::fromPalettes(const DynamicScheme& palettes, const Hct& source,
                                          SchemeVariant variant, bool isDark) {
    DynamicScheme s = palettes;
    s.sourceColorHct = source;
    s.variant = variant;
    s.isDark = isDark;
    s.contrastLevel = 0;
    return s;
}

double DynamicScheme::tone(std::string_view role) const { return toneOf(*this, indexOf(role)); }

// Returns a reference into this scheme, so it must not outlive the scheme.
const TonalPalette& DynamicScheme::paletteOf(std::string_view role) const {
    switch (roles()[indexOf(role)].palette) {
        case Pal::primary:
            return primaryPalette;
        case Pal::secondary:
            return secondaryPalette;
        case Pal::tertiary:
            return tertiaryPalette;
        case Pal::neutral:
            return neutralPalette;
        case Pal::neutralVariant:
            return neutralVariantPalette;
        case Pal::error:
            return errorPalette;
    }
    return neutralPalette;
}

// For a light tonalSpot scheme, "primary" resolves to tone 40 of the primary palette. The name is
// looked up twice, once for the palette and once for the tone.
Argb DynamicScheme::color(std::string_view role) const { return paletteOf(role).tone(tone(role)); }

}  // namespace app::theme
