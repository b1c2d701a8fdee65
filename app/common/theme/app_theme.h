#pragma once

// The app's theme for one brightness: the colour scheme, the glass style, the type scale and the
// component themes the views read.

#include <optional>

#include "app/common/theme/color_scheme.h"
#include "app/common/theme/shapes.h"
#include "app/common/theme/typography.h"

namespace app::models {
struct ThemeProps;
}

namespace app::theme {

struct GlassStyle {
    Brightness brightness = Brightness::light;
    Argb floor = 0, tile = 0, inset = 0, panel = 0, overlay = 0, mutedText = 0;

    static GlassStyle of(const ColorScheme& scheme, bool pureBlack = false);
    // nullptr stands for no other style.
    GlassStyle lerp(const GlassStyle* other, double t) const;
    bool isDark() const { return brightness == Brightness::dark; }
    friend bool operator==(const GlassStyle&, const GlassStyle&) = default;
};

enum class GlassTone { accent, success, warning, danger, neutral, indigo, teal, pink };
Argb on(GlassTone tone, Brightness brightness);

struct ButtonTheme {
    std::optional<RoundedSuperellipseBorder> shape;
    std::optional<double> elevation;
    std::optional<EdgeInsets> padding;
    friend bool operator==(const ButtonTheme&, const ButtonTheme&) = default;
};

struct Theme {
    Brightness brightness = Brightness::light;
    ColorScheme colorScheme;
    std::optional<GlassStyle> glass;  // the theme extension
    TextTheme textTheme, primaryTextTheme;
    Argb scaffoldBackground = 0, canvas = 0, dividerColor = 0;

    struct {
        Argb background = 0, surfaceTint = 0;
        double elevation = 0, scrolledUnderElevation = 0;
        bool centerTitle = false;
        TextStyle titleStyle;
    } appBar;
    struct {
        Argb color = 0, surfaceTint = 0;
        double elevation = 0, margin = 0;
        RoundedSuperellipseBorder shape;
    } card;
    struct {
        Argb background = 0, surfaceTint = 0, indicatorColor = 0, iconSelected = 0, iconUnselected = 0;
        double elevation = 0, iconSize = 24;
        RoundedSuperellipseBorder indicatorShape;
        TextStyle labelSelected, labelUnselected;
    } navigationBar;
    struct {
        Argb background = 0, indicatorColor = 0;
        bool indicatorShown = false;
        RoundedSuperellipseBorder indicatorShape;
    } navigationRail;
    struct {
        Argb background = 0, surfaceTint = 0, barrier = 0;
        double elevation = 0;
        RoundedSuperellipseBorder shape;
    } dialog;
    struct {
        Argb background = 0, surfaceTint = 0, modalBarrier = 0;
        double elevation = 0, modalElevation = 0;
        RoundedSuperellipseBorder shape;
    } bottomSheet;
    struct {
        Argb color = 0;
        double thickness = 1;
    } divider;
    struct InputDecoration {
        bool floatingLabelStart = true, dense = false, collapsed = false, filled = true,
             alignLabelWithHint = false;
        EdgeInsets contentPadding{16, 14, 16, 14};
        Argb fillColor = 0;
        AppInputBorder border = AppInputBorder::base(), enabledBorder = AppInputBorder::base(),
                       focusedBorder = AppInputBorder::base(), errorBorder = AppInputBorder::base(),
                       focusedErrorBorder = AppInputBorder::base();
    } inputDecoration;
    ButtonTheme filledButton, textButton, outlinedButton, elevatedButton, iconButton;
    struct {
        Argb foreground = 0, background = 0;
        double elevation = 0;
        RoundedSuperellipseBorder shape;
    } floatingActionButton;
    struct {
        Argb background = 0, surfaceTint = 0;
        double elevation = 0;
        RoundedSuperellipseBorder shape;
    } menu, popupMenu;
    struct {
        Argb background = 0;
        TextStyle contentStyle;
        double elevation = 0;
        RoundedSuperellipseBorder shape;
        bool floating = true;
    } snackBar;
    struct {
        RoundedSuperellipseBorder shape;
        Argb color = 0;
    } tooltip;
    struct {
        RoundedSuperellipseBorder shape;
    } chip;
    Argb listTileIconColor = 0;
    struct {
        Argb linearTrack = 0;
        double radius = 0;
    } progressIndicator;
    struct {
        double thickness = 6, radius = 1000;
    } scrollbar;
    struct {
        Argb indicator = 0, divider = 0, label = 0, unselectedLabel = 0;
        TextStyle labelStyle;
    } tabBar;
};

// The component shapes of the app (`withAppShapes`) and its type scale (`withAppTypography`).
Theme withAppShapes(Theme theme);
Theme withAppTypography(Theme theme);
Theme buildAppTheme(Brightness brightness, const ColorScheme& scheme, const models::ThemeProps& settings);
Theme buildAppTheme(Brightness brightness, const ColorScheme& scheme, bool pureBlack);

// `glass` of a context and `toneColor`.
GlassStyle glassOf(const Theme& theme);
Argb toneColor(const Theme& theme, GlassTone tone);

}  // namespace app::theme
