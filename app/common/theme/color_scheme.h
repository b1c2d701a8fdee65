#pragma once

// The app's colour scheme: seeded from one colour through a dynamic scheme, with some roles
// replaced by the app's own colour styles, plus semantic colours and the pure-black variant.

#include <optional>

#include "app/common/theme/dynamic_scheme.h"
#include "app/common/theme/hct.h"

namespace app::theme {

using Brightness = enums::Brightness;
enum class ColorStyle { vivid, tinted, soft, monochrome };

ColorStyle colorStyleOf(SchemeVariant variant);

// The toolkit's colour-scheme record. Roles a scheme may leave unset are optional; readers take
// the documented fallback (`surfaceOr`).
struct ColorScheme {
    Brightness brightness = Brightness::light;
    Argb primary = 0, onPrimary = 0, primaryContainer = 0, onPrimaryContainer = 0;
    Argb primaryFixed = 0, primaryFixedDim = 0, onPrimaryFixed = 0, onPrimaryFixedVariant = 0;
    Argb secondary = 0, onSecondary = 0, secondaryContainer = 0, onSecondaryContainer = 0;
    Argb secondaryFixed = 0, secondaryFixedDim = 0, onSecondaryFixed = 0, onSecondaryFixedVariant = 0;
    std::optional<Argb> tertiary;
    Argb onTertiary = 0, tertiaryContainer = 0, onTertiaryContainer = 0;
    Argb tertiaryFixed = 0, tertiaryFixedDim = 0, onTertiaryFixed = 0, onTertiaryFixedVariant = 0;
    Argb error = 0, onError = 0, errorContainer = 0, onErrorContainer = 0;
    Argb surface = 0, onSurface = 0;
    std::optional<Argb> surfaceDim, surfaceBright, surfaceContainerLowest, surfaceContainerLow,
        surfaceContainer, surfaceContainerHigh, surfaceContainerHighest, onSurfaceVariant;
    Argb outline = 0, outlineVariant = 0;
    std::optional<Argb> shadow, scrim;
    Argb inverseSurface = 0, onInverseSurface = 0, inversePrimary = 0, surfaceTint = 0;

    bool isDark() const { return brightness == Brightness::dark; }
    Argb surfaceOr(const std::optional<Argb>& role) const { return role.value_or(surface); }
    friend bool operator==(const ColorScheme&, const ColorScheme&) = default;

    // ColorSchemeExtension.
    Argb warning() const;
    Argb warningContainer() const;
    Argb onWarningContainer() const;
    Argb success() const;
    Argb successContainer() const;
    Argb onSuccessContainer() const;
    Argb delayColor(long long delayMs) const;
    Argb modalScrim() const;
    ColorScheme toPureBlack(bool enabled) const;
};

// The entry of the app state: the variant picks the colour style.
ColorScheme seededColorScheme(Argb seed, Brightness brightness, SchemeVariant variant);
ColorScheme seededColorScheme(Brightness brightness, Argb seed, ColorStyle style);

// Forgets the one-slot cache of the last dynamic scheme (tests compare cached and cold builds).
void resetSchemeCacheForTesting();

// ColorExtension: the HCT tone, and the colour at another tone (opaque).
double tone(Argb color);
Argb shiftTone(Argb color, double delta);

}  // namespace app::theme
