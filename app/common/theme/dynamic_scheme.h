#pragma once

// The dynamic schemes of the colour system at standard contrast: a source colour, a variant and
// a brightness give five tonal palettes and the tone of every colour role.

#include <string_view>

#include "app/common/theme/hct.h"
#include "app/enum/enums.h"

namespace app::theme {

using SchemeVariant = enums::SchemeVariant;

struct DynamicScheme {
    Hct sourceColorHct = Hct::fromArgb(0xFF000000u);
    SchemeVariant variant = SchemeVariant::tonalSpot;
    bool isDark = false;
    double contrastLevel = 0;
    TonalPalette primaryPalette, secondaryPalette, tertiaryPalette, neutralPalette, neutralVariantPalette,
        errorPalette;

    // Builds the palettes of a content, tonal-spot or monochrome scheme (any other variant is
    // built as content).
    static DynamicScheme build(const Hct& source, SchemeVariant variant, bool isDark);
    // A scheme from palettes already made (a brightness change reuses them).
    static DynamicScheme fromPalettes(const DynamicScheme& palettes, const Hct& source, SchemeVariant variant,
                                      bool isDark);

    // Tone and colour of a role named as the colour system names it ("primary", "onSurface", ...);
    // an unknown name is a programming error.
    double tone(std::string_view role) const;
    Argb color(std::string_view role) const;
    // The palette a role takes its colour from.
    const TonalPalette& paletteOf(std::string_view role) const;
};

}  // namespace app::theme
