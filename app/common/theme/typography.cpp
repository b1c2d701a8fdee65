/*
 * Defines the app's type scale and maps Material's text slots onto it, along with small style
 * modifiers and the global text scale. A style is made by looking up its row in the table and
 * laying those metrics over a base style, which supplies everything else, such as the colour.
 * Styles are passed by value, so callers' originals are not changed; the text scale is the only
 * mutable state.
 */
#include "app/common/theme/typography.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>

namespace app::theme {

namespace {

// Columns are size, line height, weight and emphasized weight. Rows are looked up by the enum's
// numeric value, so they must stay in the order of AppTextStyle; inserting a style in one place
// only would shift every later one.
constexpr std::array<AppTextStyleSpec, 13> kSpecs{{
    {40, 44, 400, 700},  // display
    {34, 41, 400, 700},  // largeTitle
    {28, 34, 400, 700},  // title1
    {24, 30, 600, 700},  // pageTitle
    {22, 28, 400, 700},  // title2
    {20, 25, 400, 600},  // title3
    {17, 22, 600, 600},  // headline
    {17, 22, 400, 600},  // body
    {16, 21, 400, 600},  // callout
    {15, 20, 400, 600},  // subheadline
    {13, 18, 400, 600},  // footnote
    {12, 16, 400, 600},  // caption1
    {11, 13, 400, 600},  // caption2
}};

// Atomic so that it can be read on one thread while another sets it. Relaxed order is enough
// because no other data is published with it.
std::atomic<double> gTextScale{1.0};

}  // namespace

TextTheme materialTextTheme(Argb color) {
    struct Base {
        double size, lineHeight;
        int weight;
        double letterSpacing;
    };
    // One row per TextSlot, in the enum's order, because the loop below fills the slots by index.
    constexpr std::array<Base, kTextSlotCount> kBase{{{57, 64, 400, -0.25},
                                                      {45, 52, 400, 0},
                                                      {36, 44, 400, 0},
                                                      {32, 40, 400, 0},
                                                      {28, 36, 400, 0},
                                                      {24, 32, 400, 0},
                                                      {22, 28, 400, 0},
                                                      {16, 24, 500, 0.15},
                                                      {14, 20, 500, 0.1},
                                                      {16, 24, 400, 0.5},
                                                      {14, 20, 400, 0.25},
                                                      {12, 16, 400, 0.4},
                                                      {14, 20, 500, 0.1},
                                                      {12, 16, 500, 0.5},
                                                      {11, 16, 500, 0.5}}};
    TextTheme t;
    for (std::size_t i = 0; i < kTextSlotCount; ++i) {
        const Base& b = kBase[i];
        t.styles[i] = TextStyle{.fontSize = b.size,
                                .height = b.lineHeight / b.size,
                                .fontWeight = b.weight,
                                .letterSpacing = b.letterSpacing,
                                .color = color};
    }
    return t;
}

// There is no range check, so the style must be one of the declared enumerators.
const AppTextStyleSpec& specOf(AppTextStyle style) { return kSpecs[std::size_t(style)]; }

// Overwrites size, height, weight and letter spacing and keeps the rest of `base`. Spacing is set
// to 0 explicitly, since otherwise Material's value, such as 0.5 for bodyLarge, would carry over.
TextStyle apply(AppTextStyle style, const TextStyle& base, bool emphasized) {
    const AppTextStyleSpec& s = specOf(style);
    TextStyle r = base;
    r.fontSize = s.size;
    r.height = s.lineHeight / s.size;
    r.fontWeight = emphasized ? s.emphasizedWeight : s.weight;
    r.letterSpacing = 0.0;
    return r;
}

// Picks the slot whose style serves as the base for an app style. Several styles share a slot, so
// this cannot be inverted, and onAppScale keeps its own table for the other direction.
TextSlot slotOf(AppTextStyle style) {
    switch (style) {
        case AppTextStyle::display:
        case AppTextStyle::largeTitle:
            return TextSlot::headlineLarge;
        case AppTextStyle::title1:
            return TextSlot::headlineMedium;
        case AppTextStyle::pageTitle:
        case AppTextStyle::title2:
            return TextSlot::headlineSmall;
        case AppTextStyle::title3:
            return TextSlot::titleLarge;
        case AppTextStyle::headline:
            return TextSlot::titleMedium;
        case AppTextStyle::body:
        case AppTextStyle::callout:
            return TextSlot::bodyLarge;
        case AppTextStyle::subheadline:
            return TextSlot::bodyMedium;
        case AppTextStyle::footnote:
            return TextSlot::bodySmall;
        case AppTextStyle::caption1:
            return TextSlot::labelMedium;
        case AppTextStyle::caption2:
            return TextSlot::labelSmall;
    }
    // Reached only by a value outside the enumerators.
    return TextSlot::bodyLarge;
}

TextStyle of(AppTextStyle style, const TextTheme& current, bool emphasized) {
    return apply(style, current[slotOf(style)], emphasized);
}

TextStyle ofTheme(AppTextStyle style, const TextTheme& textTheme) {
    return apply(style, textTheme[slotOf(style)]);
}

// Rewrites every slot with an app style while keeping the slot's own colour and family. Running it
// on its own result changes nothing, because the metrics depend only on the slot.
TextTheme onAppScale(const TextTheme& t) {
    struct Rule {
        AppTextStyle style;
        bool emphasized;
    };
    // Indexed by TextSlot. The app scale has fewer large sizes than Material, so the first four
    // slots all become largeTitle at 34. The emphasized rows are the titleSmall and label slots.
    constexpr std::array<Rule, kTextSlotCount> kRules{{{AppTextStyle::largeTitle, false},
                                                       {AppTextStyle::largeTitle, false},
                                                       {AppTextStyle::largeTitle, false},
                                                       {AppTextStyle::largeTitle, false},
                                                       {AppTextStyle::title1, false},
                                                       {AppTextStyle::title2, false},
                                                       {AppTextStyle::title3, false},
                                                       {AppTextStyle::headline, false},
                                                       {AppTextStyle::subheadline, true},
                                                       {AppTextStyle::body, false},
                                                       {AppTextStyle::subheadline, false},
                                                       {AppTextStyle::footnote, false},
                                                       {AppTextStyle::subheadline, true},
                                                       {AppTextStyle::caption1, true},
                                                       {AppTextStyle::caption2, true}}};
    TextTheme r;
    for (std::size_t i = 0; i < kTextSlotCount; ++i)
        r.styles[i] = apply(kRules[i].style, t.styles[i], kRules[i].emphasized);
    return r;
}

TextStyle toTabular(TextStyle s) {
    // Replaces the whole feature list, so features set earlier are lost.
    s.fontFeatures = {{"tnum", 1}};
    return s;
}
TextStyle toJetBrainsMono(TextStyle s) {
    s.fontFamily = "JetBrainsMono";
    return s;
}
TextStyle toBold(TextStyle s) {
    s.fontWeight = 700;
    return s;
}
TextStyle toSoftBold(TextStyle s) {
    s.fontWeight = 500;
    return s;
}
TextStyle toLight(TextStyle s) {
    // The alpha is replaced and not multiplied, so a colour that was already fainter than 0.8
    // becomes more opaque. A style without a colour is left without one.
    if (s.color) s.color = withAlpha(*s.color, 0.8);
    return s;
}
TextStyle toLighter(TextStyle s) {
    if (s.color) s.color = withAlpha(*s.color, 0.6);
    return s;
}
// `n` is added to the size and may be negative. A height already set is a multiple of the size, so
// the line height shrinks or grows along with it.
TextStyle adjustSize(TextStyle s, int n) {
    if (!s.fontSize) throw std::invalid_argument("adjustSize needs a style with a font size");
    s.fontSize = *s.fontSize + n;
    return s;
}

void setAppTextScale(double scale) {
    // Clamping alone would let NaN through, because its comparisons are all false. Infinity also
    // becomes 1 here and not the upper limit.
    gTextScale.store(std::isfinite(scale) ? std::clamp(scale, 0.8, 1.4) : 1.0, std::memory_order_relaxed);
}
double appTextScale() { return gTextScale.load(std::memory_order_relaxed); }
// Applies half of the text scale's deviation from 1, so the factor runs from 0.9 to 1.2 over the
// permitted range.
double ap(double length) { return length * ((appTextScale() - 1) * 0.5 + 1); }
// The same factor capped at 1: lengths shrink with small text but do not grow with large text.
double mAp(double length) { return length * std::min((appTextScale() - 1) * 0.5 + 1, 1.0); }

}  // namespace app::theme
