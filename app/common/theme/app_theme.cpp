#include "app/common/theme/app_theme.h"

#include <algorithm>
#include <cmath>

#include "app/models/config.h"

namespace app::theme {

namespace {

RoundedSuperellipseBorder rounded(double r, BorderSide side = BorderSide::none()) {
    return {side, BorderRadius::all(r)};
}

ButtonTheme pillMerged(const ButtonTheme& b) {
    ButtonTheme r = b;
    if (!r.shape) r.shape = rounded(1000);
    return r;
}

}  // namespace

GlassStyle GlassStyle::of(const ColorScheme& s, bool pureBlack) {
    const bool dark = s.isDark();
    const bool black = pureBlack && dark;
    GlassStyle g;
    g.brightness = s.brightness;
    g.floor = black ? 0xFF000000u : dark ? s.surface : s.surfaceOr(s.surfaceContainer);
    g.tile = dark ? s.surfaceOr(s.surfaceContainer) : s.surfaceOr(s.surfaceBright);
    g.inset = s.surfaceOr(s.surfaceContainerHighest);
    g.panel = dark ? s.surfaceOr(s.surfaceContainerHigh) : s.surfaceOr(s.surfaceBright);
    g.overlay = g.panel;
    g.mutedText = s.onSurfaceVariant.value_or(s.onSurface);
    return g;
}

GlassStyle GlassStyle::lerp(const GlassStyle* other, double t) const {
    if (!other) return *this;
    GlassStyle g;
    g.brightness = (t >= 0.5 || std::isnan(t)) ? other->brightness : brightness;
    g.floor = lerpArgb(floor, other->floor, t);
    g.tile = lerpArgb(tile, other->tile, t);
    g.inset = lerpArgb(inset, other->inset, t);
    g.panel = lerpArgb(panel, other->panel, t);
    g.overlay = lerpArgb(overlay, other->overlay, t);
    g.mutedText = lerpArgb(mutedText, other->mutedText, t);
    return g;
}

Argb on(GlassTone tone, Brightness brightness) {
    struct Pair {
        Argb light, dark;
    };
    static constexpr Pair kTones[] = {{0xFF007AFF, 0xFF0A84FF}, {0xFF34C759, 0xFF30D158},
                                      {0xFFFF9500, 0xFFFF9F0A}, {0xFFFF3B30, 0xFFFF453A},
                                      {0xFF8E8E93, 0xFF8E8E93}, {0xFF5856D6, 0xFF5E5CE6},
                                      {0xFF30B0C7, 0xFF40C8E0}, {0xFFFF2D55, 0xFFFF375F}};
    const Pair& p = kTones[int(tone)];
    return brightness == Brightness::dark ? p.dark : p.light;
}

GlassStyle glassOf(const Theme& theme) {
    return theme.glass ? *theme.glass : GlassStyle::of(theme.colorScheme);
}

Argb toneColor(const Theme& theme, GlassTone tone) {
    if (tone == GlassTone::accent) return theme.colorScheme.primary;
    return on(tone, theme.colorScheme.brightness);
}

Theme withAppShapes(Theme t) {
    t.card.shape = rounded(16);
    t.dialog.shape = AppShape::all(34);
    t.bottomSheet.shape = AppShape::top();
    t.snackBar.shape = rounded(4);
    t.tooltip.shape = rounded(4);
    t.tooltip.color = t.colorScheme.isDark() ? 0xE6FFFFFFu : 0xE6616161u;
    t.chip.shape = rounded(8);
    t.popupMenu.shape = rounded(16);
    t.menu.shape = rounded(16);
    t.inputDecoration.border = AppInputBorder::base();
    t.floatingActionButton.shape = rounded(16);
    t.navigationBar.indicatorShape = rounded(1000);
    t.navigationRail.indicatorShape = rounded(1000);
    t.progressIndicator.radius = 1000;
    for (ButtonTheme* b :
         {&t.filledButton, &t.textButton, &t.outlinedButton, &t.elevatedButton, &t.iconButton})
        *b = pillMerged(*b);
    return t;
}

Theme withAppTypography(Theme t) {
    t.textTheme = onAppScale(t.textTheme);
    t.primaryTextTheme = onAppScale(t.primaryTextTheme);
    return t;
}

Theme buildAppTheme(Brightness brightness, const ColorScheme& scheme, const models::ThemeProps& settings) {
    return buildAppTheme(brightness, scheme, settings.pureBlack);
}

Theme buildAppTheme(Brightness brightness, const ColorScheme& input, bool pureBlackSetting) {
    const bool pureBlack = brightness == Brightness::dark && pureBlackSetting;
    const ColorScheme s = input.toPureBlack(pureBlack);
    const GlassStyle glass = GlassStyle::of(s, pureBlack);

    Theme base;
    base.brightness = brightness;
    base.colorScheme = s;
    base.glass = glass;
    base.textTheme = materialTextTheme(s.onSurface);
    base.primaryTextTheme = materialTextTheme(s.onPrimary);
    Theme t = withAppTypography(withAppShapes(base));

    const Argb highest = s.surfaceOr(s.surfaceContainerHighest);
    const Argb onVariant = s.onSurfaceVariant.value_or(s.onSurface);
    t.scaffoldBackground = t.canvas = glass.floor;
    t.dividerColor = s.outlineVariant;

    t.appBar = {};
    t.appBar.background = glass.floor;
    t.appBar.surfaceTint = 0;
    t.appBar.titleStyle = ofTheme(AppTextStyle::pageTitle, t.textTheme);
    t.appBar.titleStyle.color = s.onSurface;
    t.appBar.titleStyle.fontWeight = 600;

    t.card = {};
    t.card.color = glass.tile;
    t.card.shape = rounded(16);

    t.navigationBar = {};
    t.navigationBar.background = glass.tile;
    t.navigationBar.indicatorColor = glass.inset;
    // The indicator keeps no shape of its own here: the whole component theme is replaced.
    t.navigationBar.labelSelected = t.textTheme[TextSlot::labelSmall];
    t.navigationBar.labelSelected.fontSize = 10;
    t.navigationBar.labelSelected.height = 1.45;
    t.navigationBar.labelUnselected = t.navigationBar.labelSelected;
    t.navigationBar.labelSelected.color = s.primary;
    t.navigationBar.labelSelected.fontWeight = 600;
    t.navigationBar.labelUnselected.color = onVariant;
    t.navigationBar.labelUnselected.fontWeight = 400;
    t.navigationBar.iconSize = 24;
    t.navigationBar.iconSelected = s.primary;
    t.navigationBar.iconUnselected = onVariant;

    t.navigationRail = {};
    t.navigationRail.background = glass.floor;
    t.navigationRail.indicatorShown = true;
    t.navigationRail.indicatorColor = s.secondaryContainer;

    t.dialog = {};
    t.dialog.background = glass.overlay;
    t.dialog.shape = AppShape::all(34);
    t.dialog.barrier = s.modalScrim();

    t.bottomSheet = {};
    t.bottomSheet.background = glass.panel;
    t.bottomSheet.modalBarrier = s.modalScrim();
    t.bottomSheet.shape = AppShape::top();

    t.divider = {s.outlineVariant, 1};

    t.inputDecoration = {};
    t.inputDecoration.fillColor = s.surfaceOr(s.surfaceContainer);
    const AppInputBorder plain = AppInputBorder::base().copyWith(BorderSide::none());
    t.inputDecoration.border = t.inputDecoration.enabledBorder = plain;
    t.inputDecoration.focusedBorder = AppInputBorder::base().copyWith(BorderSide{s.primary, 2});
    t.inputDecoration.errorBorder = AppInputBorder::base().copyWith(BorderSide{s.error, 1});
    t.inputDecoration.focusedErrorBorder = AppInputBorder::base().copyWith(BorderSide{s.error, 2});

    t.filledButton = {rounded(1000), 0.0, EdgeInsets{24, 12, 24, 12}};

    t.floatingActionButton = {s.onPrimaryContainer, s.primaryContainer, 0, rounded(20)};

    t.menu = {glass.overlay, 0, 0, rounded(16, BorderSide{s.outlineVariant, 1})};
    t.popupMenu = {glass.overlay, 0, 0, rounded(16, BorderSide{s.outlineVariant, 1})};

    t.snackBar = {};
    t.snackBar.background = s.inverseSurface;
    t.snackBar.contentStyle = t.textTheme[TextSlot::bodyMedium];
    t.snackBar.contentStyle.color = s.onInverseSurface;
    t.snackBar.shape = rounded(8);
    t.snackBar.floating = true;

    t.listTileIconColor = onVariant;
    t.progressIndicator = {highest, 1000};
    t.scrollbar = {6, 1000};
    t.tabBar = {s.primary, s.outlineVariant, s.primary, onVariant, t.textTheme[TextSlot::titleSmall]};
    return t;
}

}  // namespace app::theme
