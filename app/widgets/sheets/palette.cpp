/*
 * Converts between HCT and QColor and builds the colour lists for the tracks and preview. Both
 * stop lists go through toColor, so they share its range handling, while previewTiles reads its
 * colours from the theme's scheme.
 */
#include "app/widgets/sheets/palette.h"

#include <algorithm>
#include <cmath>

#include "app/common/theme/hct.h"
#include "app/widgets/theme/theme_object.h"

namespace app::widgets::sheets {

namespace {

// Infinities become 0 as well as NaN, before fmod or clamp sees them.
double orZero(double v) { return std::isfinite(v) ? v : 0; }

QColor qcolorOf(app::theme::Argb c) { return widgets::theme::ThemeObject::toQColor(c); }

}  // namespace

QColor HctColors::toColor(double hue, double chroma, double tone) const {
    hue = std::fmod(orZero(hue), 360.0);
    // fmod keeps the sign, so -30 stays -30 and becomes 330 here.
    if (hue < 0) hue += 360;
    chroma = std::max(orZero(chroma), 0.0);
    tone = std::clamp(orZero(tone), 0.0, 100.0);
    return qcolorOf(app::theme::Hct::from(hue, chroma, tone).toArgb());
}

QVariantMap HctColors::fromColor(const QColor& color) const {
    // Alpha is forced to opaque, so a translucent colour gives the same values as its solid form.
    const auto hct = app::theme::Hct::fromArgb(color.rgba() | 0xFF000000u);
    return {{"hue", hct.hue()}, {"chroma", hct.chroma()}, {"tone", hct.tone()}};
}

QVariantList HctColors::hueStops() const {
    QVariantList out;
    // Both ends are included; 360 wraps to 0, so the last stop equals the first.
    for (int h = 0; h <= 360; h += 10) out.append(toColor(h, 100, 60));
    return out;
}

QVariantList HctColors::chromaStops(double hue) const {
    QVariantList out;
    // Dividing by 49.0 avoids integer division and makes the last stop exactly 150.
    for (int i = 0; i < 50; ++i) out.append(toColor(hue, i / 49.0 * 150, 60));
    return out;
}

QVariantList HctColors::previewTiles(QObject* themeObject) const {
    const auto* t = qobject_cast<widgets::theme::ThemeObject*>(themeObject);
    // Null or an object of another type gives an empty list.
    if (!t) return {};
    const auto& s = t->theme().colorScheme;
    auto tile = [](const char* label, app::theme::Argb fill, app::theme::Argb text) {
        return QVariantMap{{"label", QString::fromUtf8(label)}, {"fill", qcolorOf(fill)}, {"text", qcolorOf(text)}};
    };
    // Without a tertiary colour the secondary fill and text are used as a pair, so the list keeps
    // eight tiles.
    return {tile("Primary", s.primary, s.onPrimary),
            tile("Secondary", s.secondary, s.onSecondary),
            s.tertiary ? tile("Tertiary", *s.tertiary, s.onTertiary) : tile("Tertiary", s.secondary, s.onSecondary),
            tile("Error", s.error, s.onError),
            tile("Surface", s.surface, s.onSurface),
            tile("Primary\nCont.", s.primaryContainer, s.onPrimaryContainer),
            tile("Secondary\nCont.", s.secondaryContainer, s.onSecondaryContainer),
            tile("Tertiary\nCont.", s.tertiaryContainer, s.onTertiaryContainer)};
}

}  // namespace app::widgets::sheets
