#include "app/common/theme/color_scheme.h"

#include <algorithm>
#include <cmath>

namespace app::theme {

namespace {

SchemeVariant variantOf(ColorStyle style) {
    switch (style) {
        case ColorStyle::soft:
            return SchemeVariant::tonalSpot;
        case ColorStyle::monochrome:
            return SchemeVariant::monochrome;
        default:
            return SchemeVariant::content;
    }
}

// The last dynamic scheme built; the UI thread is its only user.
std::optional<DynamicScheme>& schemeCache() {
    static std::optional<DynamicScheme> cache;
    return cache;
}

DynamicScheme dynamicScheme(const Hct& source, bool dark, ColorStyle style) {
    const SchemeVariant wanted = variantOf(style);
    auto& cache = schemeCache();
    if (cache && cache->sourceColorHct.toArgb() == source.toArgb() && cache->variant == wanted) {
        cache = DynamicScheme::fromPalettes(*cache, source, wanted, dark);
    } else {
        cache = DynamicScheme::build(source, wanted, dark);
    }
    return *cache;
}

const TonalPalette& warningPalette() {
    static const TonalPalette p = TonalPalette::fromHct(Hct::fromArgb(0xFFFF9800u));
    return p;
}
const TonalPalette& successPalette() {
    static const TonalPalette p = TonalPalette::fromHct(Hct::fromArgb(0xFF4CAF50u));
    return p;
}

Argb fromHct(double hue, double chroma, double tone) { return Hct::from(hue, chroma, tone).toArgb(); }

}  // namespace

ColorStyle colorStyleOf(SchemeVariant variant) {
    switch (variant) {
        case SchemeVariant::tonalSpot:
            return ColorStyle::soft;
        case SchemeVariant::monochrome:
            return ColorStyle::monochrome;
        case SchemeVariant::expressive:
            return ColorStyle::tinted;
        default:
            return ColorStyle::vivid;
    }
}

void resetSchemeCacheForTesting() { schemeCache().reset(); }

ColorScheme seededColorScheme(Argb seed, Brightness brightness, SchemeVariant variant) {
    return seededColorScheme(brightness, seed, colorStyleOf(variant));
}

ColorScheme seededColorScheme(Brightness brightness, Argb seed, ColorStyle style) {
    const bool dark = brightness == Brightness::dark;
    // A seed is opaque; a translucent one would give a translucent primary.
    seed |= 0xFF000000u;
    const Hct source = Hct::fromArgb(seed);
    const DynamicScheme ds = dynamicScheme(source, dark, style);
    const TonalPalette container =
        TonalPalette::fromHueAndChroma(ds.primaryPalette.hue(), std::min(ds.primaryPalette.chroma(), 48.0));
    const std::optional<double> tintedChroma =
        style == ColorStyle::tinted ? std::optional(std::min(source.chroma() / 6.0, 10.0)) : std::nullopt;

    ColorScheme s;
    s.brightness = brightness;
    if (style == ColorStyle::vivid || style == ColorStyle::tinted) {
        const double t = source.tone();
        const double target = dark ? std::clamp(t + 3, 50.0, 75.0) : std::clamp(t, 35.0, 60.0);
        s.primary = target == t ? seed : fromHct(source.hue(), source.chroma(), target);
        s.onPrimary = target <= 60 ? 0xFFFFFFFFu
                                   : TonalPalette::fromHueAndChroma(source.hue(), source.chroma()).tone(10);
    } else {
        s.primary = ds.color("primary");
        s.onPrimary = ds.color("onPrimary");
    }
    s.primaryContainer = container.tone(dark ? 30 : 90);
    s.onPrimaryContainer = container.tone(dark ? 90 : 30);

    const auto neutral = [&](const char* role, double cap) {
        const TonalPalette& p = ds.paletteOf(role);
        const double chroma = tintedChroma ? *tintedChroma : std::min(p.chroma(), cap);
        return fromHct(p.hue(), chroma, ds.tone(role));
    };
    s.surface = neutral("surface", dark ? 3.0 : 1.5);
    s.surfaceBright = neutral("surfaceBright", dark ? 3.0 : 1.5);
    s.surfaceDim = neutral("surfaceDim", 3.0);
    s.surfaceContainerLowest = neutral("surfaceContainerLowest", 3.0);
    s.surfaceContainerLow = neutral("surfaceContainerLow", 3.0);
    s.surfaceContainer = neutral("surfaceContainer", 3.0);
    s.surfaceContainerHigh = neutral("surfaceContainerHigh", 3.0);
    s.surfaceContainerHighest = neutral("surfaceContainerHighest", 3.0);
    s.outlineVariant = neutral("outlineVariant", 4.0);

    s.primaryFixed = ds.color("primaryFixed");
    s.primaryFixedDim = ds.color("primaryFixedDim");
    s.onPrimaryFixed = ds.color("onPrimaryFixed");
    s.onPrimaryFixedVariant = ds.color("onPrimaryFixedVariant");
    s.secondary = ds.color("secondary");
    s.onSecondary = ds.color("onSecondary");
    s.secondaryContainer = ds.color("secondaryContainer");
    s.onSecondaryContainer = ds.color("onSecondaryContainer");
    s.secondaryFixed = ds.color("secondaryFixed");
    s.secondaryFixedDim = ds.color("secondaryFixedDim");
    s.onSecondaryFixed = ds.color("onSecondaryFixed");
    s.onSecondaryFixedVariant = ds.color("onSecondaryFixedVariant");
    s.tertiary = ds.color("tertiary");
    s.onTertiary = ds.color("onTertiary");
    s.tertiaryContainer = ds.color("tertiaryContainer");
    s.onTertiaryContainer = ds.color("onTertiaryContainer");
    s.tertiaryFixed = ds.color("tertiaryFixed");
    s.tertiaryFixedDim = ds.color("tertiaryFixedDim");
    s.onTertiaryFixed = ds.color("onTertiaryFixed");
    s.onTertiaryFixedVariant = ds.color("onTertiaryFixedVariant");
    s.error = ds.color("error");
    s.onError = ds.color("onError");
    s.errorContainer = ds.color("errorContainer");
    s.onErrorContainer = ds.color("onErrorContainer");
    s.onSurface = ds.color("onSurface");
    s.onSurfaceVariant = ds.color("onSurfaceVariant");
    s.outline = ds.color("outline");
    s.shadow = ds.color("shadow");
    s.scrim = ds.color("scrim");
    s.inverseSurface = ds.color("inverseSurface");
    s.onInverseSurface = ds.color("onInverseSurface");
    s.inversePrimary = ds.color("inversePrimary");
    s.surfaceTint = s.primary;
    return s;
}

namespace {
Argb toneFor(const ColorScheme& s, const TonalPalette& p, double light, double dark) {
    return p.tone(s.isDark() ? dark : light);
}
}  // namespace

Argb ColorScheme::warning() const { return toneFor(*this, warningPalette(), 40, 80); }
Argb ColorScheme::warningContainer() const { return toneFor(*this, warningPalette(), 90, 30); }
Argb ColorScheme::onWarningContainer() const { return toneFor(*this, warningPalette(), 30, 90); }
Argb ColorScheme::success() const { return toneFor(*this, successPalette(), 40, 80); }
Argb ColorScheme::successContainer() const { return toneFor(*this, successPalette(), 90, 30); }
Argb ColorScheme::onSuccessContainer() const { return toneFor(*this, successPalette(), 30, 90); }

Argb ColorScheme::delayColor(long long delayMs) const {
    if (delayMs < 0) return error;
    return delayMs < 600 ? success() : warning();
}

Argb ColorScheme::modalScrim() const { return withAlpha(scrim.value_or(0xFF000000u), 0.32); }

ColorScheme ColorScheme::toPureBlack(bool enabled) const {
    if (!enabled || !isDark()) return *this;
    const double d = -tone(surface);
    ColorScheme s = *this;
    s.surface = 0xFF000000u;
    s.surfaceDim = 0xFF000000u;
    s.surfaceContainerLowest = 0xFF000000u;
    for (auto role : {&ColorScheme::surfaceContainerLow, &ColorScheme::surfaceContainer,
                      &ColorScheme::surfaceContainerHigh, &ColorScheme::surfaceContainerHighest,
                      &ColorScheme::surfaceBright}) {
        s.*role = shiftTone(surfaceOr(this->*role), d);
    }
    return s;
}

double tone(Argb color) { return Hct::fromArgb(color).tone(); }

Argb shiftTone(Argb color, double delta) {
    const Hct hct = Hct::fromArgb(color | 0xFF000000u);
    double t = hct.tone() + delta;
    t = std::isnan(t) ? 100.0 : std::clamp(t, 0.0, 100.0);
    return Hct::from(hct.hue(), hct.chroma(), t).toArgb();
}

}  // namespace app::theme
