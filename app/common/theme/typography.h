#pragma once

// The app's type scale (`AppTextStyle`), the text theme it rewrites, and small text-style and
// colour companions.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/common/theme/hct.h"

namespace app::theme {

// A text style; unset fields inherit from whatever the style is merged over.
struct TextStyle {
    std::optional<double> fontSize;
    // Line height as a multiple of the font size.
    std::optional<double> height;
    std::optional<int> fontWeight;
    std::optional<double> letterSpacing;
    std::optional<Argb> color;
    std::optional<std::string> fontFamily;
    std::vector<std::pair<std::string, int>> fontFeatures;
    friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

enum class TextSlot : std::size_t {
    displayLarge,
    displayMedium,
    displaySmall,
    headlineLarge,
    headlineMedium,
    headlineSmall,
    titleLarge,
    titleMedium,
    titleSmall,
    bodyLarge,
    bodyMedium,
    bodySmall,
    labelLarge,
    labelMedium,
    labelSmall,
};
inline constexpr std::size_t kTextSlotCount = 15;

struct TextTheme {
    std::array<TextStyle, kTextSlotCount> styles;
    TextStyle& operator[](TextSlot s) { return styles[std::size_t(s)]; }
    const TextStyle& operator[](TextSlot s) const { return styles[std::size_t(s)]; }
    friend bool operator==(const TextTheme&, const TextTheme&) = default;
};

// The toolkit's 2021 type scale in one colour (the base the app's scale is applied over).
TextTheme materialTextTheme(Argb color);

enum class AppTextStyle {
    display,
    largeTitle,
    title1,
    pageTitle,
    title2,
    title3,
    headline,
    body,
    callout,
    subheadline,
    footnote,
    caption1,
    caption2,
};

struct AppTextStyleSpec {
    double size;
    double lineHeight;
    int weight;
    int emphasizedWeight;
};
const AppTextStyleSpec& specOf(AppTextStyle style);

// `_apply`: the app style's size, line height and weight over `base`, letter spacing 0.
TextStyle apply(AppTextStyle style, const TextStyle& base, bool emphasized = false);
TextSlot slotOf(AppTextStyle style);
// `of` on a context whose theme has `current` as its text theme.
TextStyle of(AppTextStyle style, const TextTheme& current, bool emphasized = false);
TextStyle ofTheme(AppTextStyle style, const TextTheme& textTheme);
// `_onAppScale`: every slot rewritten with the app style that serves it.
TextTheme onAppScale(const TextTheme& textTheme);

// TabularTextStyle and TextStyleExtension.
TextStyle toTabular(TextStyle s);
TextStyle toJetBrainsMono(TextStyle s);
TextStyle toBold(TextStyle s);
TextStyle toSoftBold(TextStyle s);
TextStyle toLight(TextStyle s);
TextStyle toLighter(TextStyle s);
// The style must have a font size (std::invalid_argument otherwise).
TextStyle adjustSize(TextStyle s, int n);

// ColorExtension: the alpha replaced, not multiplied.
inline Argb opacity0(Argb c) { return withAlpha(c, 0.0); }
inline Argb opacity10(Argb c) { return withAlpha(c, 0.1); }
inline Argb opacity12(Argb c) { return withAlpha(c, 0.12); }
inline Argb opacity15(Argb c) { return withAlpha(c, 0.15); }
inline Argb opacity30(Argb c) { return withAlpha(c, 0.3); }
inline Argb opacity38(Argb c) { return withAlpha(c, 0.38); }
inline Argb opacity50(Argb c) { return withAlpha(c, 0.5); }
inline Argb opacity60(Argb c) { return withAlpha(c, 0.6); }
inline Argb opacity80(Argb c) { return withAlpha(c, 0.8); }

// NumExt: lengths under the app's text scale (the user's setting as last applied, 0.8..1.4).
void setAppTextScale(double scale);
double appTextScale();
double ap(double length);
// Like `ap`, but never grows.
double mAp(double length);

}  // namespace app::theme
