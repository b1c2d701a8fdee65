/*
 * Holds the app's theme for QML. Seed colour, variant, brightness and pure black feed rebuild(),
 * which derives a colour scheme, builds the theme from it and copies the colours into two map
 * objects; lookups by name read the built theme on demand. The text scale lives in the theme
 * library, not in this object, and together with the animation switch it takes a shorter path that
 * leaves the scheme alone. Once driveKitLook() has been called, changes are also pushed to the
 * widget kit, with the light and the dark colours together.
 */
#include "app/widgets/theme/theme_object.h"

#include <QQmlEngine>

#include <cmath>
#include <utility>

#include "app/common/theme/context.h"
#include "app/common/theme/platform_settings.h"
#include "app/widgets/quick_items.h"
#include "app/widgets/theme/shape_items.h"

namespace app::widgets::theme {

namespace t = app::theme;

namespace {

struct NamedStyle {
    const char* name;
    t::AppTextStyle style;
};
constexpr NamedStyle kAppStyles[] = {
    {"display", t::AppTextStyle::display},   {"largeTitle", t::AppTextStyle::largeTitle},
    {"title1", t::AppTextStyle::title1},     {"pageTitle", t::AppTextStyle::pageTitle},
    {"title2", t::AppTextStyle::title2},     {"title3", t::AppTextStyle::title3},
    {"headline", t::AppTextStyle::headline}, {"body", t::AppTextStyle::body},
    {"callout", t::AppTextStyle::callout},   {"subheadline", t::AppTextStyle::subheadline},
    {"footnote", t::AppTextStyle::footnote}, {"caption1", t::AppTextStyle::caption1},
    {"caption2", t::AppTextStyle::caption2},
};
// textStyle() uses the position of a name here as its index into textTheme.styles, so reordering
// the list would hand out another slot's style.
constexpr const char* kSlotNames[t::kTextSlotCount] = {
    "displayLarge",  "displayMedium", "displaySmall", "headlineLarge", "headlineMedium",
    "headlineSmall", "titleLarge",    "titleMedium",  "titleSmall",    "bodyLarge",
    "bodyMedium",    "bodySmall",     "labelLarge",   "labelMedium",   "labelSmall"};

// toneColor() casts the position to GlassTone, so this order has to follow that enum.
constexpr const char* kTones[] = {"accent",  "success", "warning", "danger",
                                  "neutral", "indigo",  "teal",    "pink"};

QVariantMap styleMap(const t::TextStyle& s) {
    const double size = s.fontSize.value_or(14) * t::appTextScale();
    return {{"pixelSize", size},
            {"lineHeight", size * s.height.value_or(1.0)},
            {"weight", s.fontWeight.value_or(400)},
            {"letterSpacing", s.letterSpacing.value_or(0)},
            {"color", s.color ? ThemeObject::toQColor(*s.color) : QColor()},
            {"family", s.fontFamily ? QString::fromStdString(*s.fontFamily) : QString()}};
}

// Uses the same fallbacks as the map in rebuild(), so that a role has one colour in the kit and in
// the theme's own components. A change to a fallback belongs in both places.
widgets::SchemeColors kitColors(const t::ColorScheme& s) {
    const auto c = ThemeObject::toQColor;
    widgets::SchemeColors k;
    k.dark = s.isDark();
    k.primary = c(s.primary);
    k.onPrimary = c(s.onPrimary);
    k.inversePrimary = c(s.inversePrimary);
    k.onSecondaryContainer = c(s.onSecondaryContainer);
    k.error = c(s.error);
    k.surface = c(s.surface);
    k.surfaceBright = c(s.surfaceOr(s.surfaceBright));
    k.surfaceContainer = c(s.surfaceOr(s.surfaceContainer));
    k.surfaceContainerHighest = c(s.surfaceOr(s.surfaceContainerHighest));
    k.onSurface = c(s.onSurface);
    k.onSurfaceVariant = c(s.onSurfaceVariant.value_or(s.onSurface));
    k.outlineVariant = c(s.outlineVariant);
    return k;
}

}  // namespace

QColor ThemeObject::toQColor(t::Argb c) {
    // The channels go in one by one because QColor's constructor from a packed value ignores
    // alpha.
    return QColor(t::redOf(c), t::greenOf(c), t::blueOf(c), t::alphaOf(c));
}

ThemeObject::ThemeObject(QObject* parent)
    : QObject(parent), animationsDisabled_(t::platformAnimationsDisabled()) {
    // Fills the theme and its maps before anything can read them. The platform's animation setting
    // was read just once above; later changes arrive only after followPlatformAnimations().
    rebuild();
}

void ThemeObject::followPlatformAnimations() {
    // The setting is read again because it may have changed since construction, or been overridden
    // through the setter. The watcher's callback captures this object, so the watcher is kept as a
    // member; calling the method again replaces the earlier one.
    setAnimationsDisabled(t::platformAnimationsDisabled());
    watcher_ = std::make_unique<t::AnimationSettingWatcher>(
        [this](bool disabled) { setAnimationsDisabled(disabled); });
}

void ThemeObject::setSeed(const QColor& c) {
    // An invalid colour keeps the current seed.
    if (!c.isValid() || c == seed_) return;
    seed_ = c;
    rebuild();
}

void ThemeObject::setVariant(int v) {
    // Out of range values are dropped here because the number is later cast to the enum without
    // another check.
    if (v < 0 || v >= int(enums::SchemeVariant::kCount) || v == variant_) return;
    variant_ = v;
    rebuild();
}

void ThemeObject::setDark(bool d) {
    if (d == dark_) return;
    dark_ = d;
    rebuild();
}

void ThemeObject::setPureBlack(bool b) {
    if (b == pureBlack_) return;
    pureBlack_ = b;
    rebuild();
}

double ThemeObject::textScale() const { return t::appTextScale(); }

void ThemeObject::setTextScale(double s) {
    const double before = t::appTextScale();
    t::setAppTextScale(s);
    // Compares the scale in force before and after, not the argument, so a request that leaves the
    // stored scale as it was signals nothing.
    if (t::appTextScale() == before) return;
    for (auto [map, object] : {std::pair{&colors_, colorsObject_}, std::pair{&glass_, glassObject_}})
        for (auto it = map->cbegin(); it != map->cend(); ++it) object->insert(it.key(), it.value());
    if (drivesKit_) pushKitLook();
    ++revision_;
    emit changed();
}

// Colours and text sizes do not depend on this switch, so it skips rebuild() and the revision and
// has a signal of its own.
void ThemeObject::setAnimationsDisabled(bool d) {
    if (d == animationsDisabled_) return;
    animationsDisabled_ = d;
    if (drivesKit_) pushKitLook();
    emit animationsDisabledChanged();
}

void ThemeObject::driveKitLook() {
    drivesKit_ = true;
    // Pushed at once, since changes made before this call did not reach the kit.
    pushKitLook();
}

void ThemeObject::pushKitLook() const {
    // The other brightness is built as a switch to it would build it.
    const t::ColorScheme& shown = theme_.colorScheme;
    const auto other = dark_ ? t::Brightness::light : t::Brightness::dark;
    const t::ColorScheme otherScheme =
        t::seededColorScheme(seed_.rgba(), other,
                             enums::SchemeVariant(static_cast<enums::SchemeVariant::Value>(variant_)))
            .toPureBlack(pureBlack_);
    widgets::KitLook look;
    // The shown scheme goes into the slot of its own brightness: when dark_ is set it fills
    // look.dark, and the scheme derived above fills look.light. Only the shown one is kept in
    // theme_, so the other is computed anew on each push.
    look.light = kitColors(dark_ ? otherScheme : shown);
    look.dark = kitColors(dark_ ? shown : otherScheme);
    look.currentDark = dark_;
    look.animationsEnabled = !animationsDisabled_;
    look.textScale = t::appTextScale();
    widgets::setKitLook(look);
}

void ThemeObject::rebuild() {
    const auto brightness = dark_ ? t::Brightness::dark : t::Brightness::light;
    const t::Argb seed = seed_.rgba();
    const auto scheme = t::seededColorScheme(
        seed, brightness, enums::SchemeVariant(static_cast<enums::SchemeVariant::Value>(variant_)));
    theme_ = t::buildAppTheme(brightness, scheme, pureBlack_);
    // Read back from the built theme instead of the local scheme, because pure black is passed
    // only to buildAppTheme() and would be missing from the colours below.
    const t::ColorScheme& s = theme_.colorScheme;
    const auto c = toQColor;
    colors_ = {
        {"primary", c(s.primary)},
        {"onPrimary", c(s.onPrimary)},
        {"primaryContainer", c(s.primaryContainer)},
        {"onPrimaryContainer", c(s.onPrimaryContainer)},
        {"secondary", c(s.secondary)},
        {"onSecondary", c(s.onSecondary)},
        {"secondaryContainer", c(s.secondaryContainer)},
        {"onSecondaryContainer", c(s.onSecondaryContainer)},
        {"tertiary", c(s.tertiary.value_or(s.secondary))},
        {"error", c(s.error)},
        {"onError", c(s.onError)},
        {"errorContainer", c(s.errorContainer)},
        {"onErrorContainer", c(s.onErrorContainer)},
        {"surface", c(s.surface)},
        {"onSurface", c(s.onSurface)},
        {"onSurfaceVariant", c(s.onSurfaceVariant.value_or(s.onSurface))},
        {"surfaceDim", c(s.surfaceOr(s.surfaceDim))},
        {"surfaceBright", c(s.surfaceOr(s.surfaceBright))},
        {"surfaceContainerLowest", c(s.surfaceOr(s.surfaceContainerLowest))},
        {"surfaceContainerLow", c(s.surfaceOr(s.surfaceContainerLow))},
        {"surfaceContainer", c(s.surfaceOr(s.surfaceContainer))},
        {"surfaceContainerHigh", c(s.surfaceOr(s.surfaceContainerHigh))},
        {"surfaceContainerHighest", c(s.surfaceOr(s.surfaceContainerHighest))},
        {"outline", c(s.outline)},
        {"outlineVariant", c(s.outlineVariant)},
        {"inverseSurface", c(s.inverseSurface)},
        {"onInverseSurface", c(s.onInverseSurface)},
        {"inversePrimary", c(s.inversePrimary)},
        {"scrim", c(s.scrim.value_or(0xFF000000u))},
        {"modalScrim", c(s.modalScrim())},
        {"warning", c(s.warning())},
        {"success", c(s.success())},
        {"scaffoldBackground", c(theme_.scaffoldBackground)},
        {"divider", c(theme_.dividerColor)},
        {"tooltip", c(theme_.tooltip.color)},
    };
    const t::GlassStyle g = t::glassOf(theme_);
    glass_ = {{"floor", c(g.floor)}, {"tile", c(g.tile)},       {"inset", c(g.inset)},
              {"panel", c(g.panel)}, {"overlay", c(g.overlay)}, {"mutedText", c(g.mutedText)}};
    // The maps have the same keys after each rebuild, so the inserts overwrite the old entries and
    // leave no stale colour behind. The map objects themselves stay in place.
    for (auto [map, object] : {std::pair{&colors_, colorsObject_}, std::pair{&glass_, glassObject_}})
        for (auto it = map->cbegin(); it != map->cend(); ++it) object->insert(it.key(), it.value());
    // The kit and the revision are brought up to date before the signal, so a handler of changed()
    // finds both current.
    if (drivesKit_) pushKitLook();
    ++revision_;
    emit changed();
}

// The unnamed int is ignored. A QML binding that passes a changing property there is evaluated
// again when it changes, which the call alone would not cause. Fractions are cut off, so 120.9 is
// looked up as 120, and infinity is treated like a failed test.
QColor ThemeObject::delayColor(double delayMs, int) const {
    // A failed test reports -1; what is no number counts as failed, and huge values stay in range.
    const long long d = std::isfinite(delayMs) && delayMs >= 0 ? (long long)std::min(delayMs, 1e15) : -1;
    return toQColor(theme_.colorScheme.delayColor(d));
}

QColor ThemeObject::toneColor(const QString& tone, int) const {
    for (int i = 0; i < int(std::size(kTones)); ++i)
        if (tone == QLatin1String(kTones[i])) return toQColor(t::toneColor(theme_, t::GlassTone(i)));
    return toQColor(t::on(t::GlassTone::neutral, theme_.colorScheme.brightness));
}

QColor ThemeObject::surfaceLevel(const QString& level, int) const {
    const t::ColorScheme& s = theme_.colorScheme;
    const bool dark = s.isDark();
    if (level == QLatin1String("card"))
        return toQColor(s.surfaceOr(dark ? s.surfaceContainer : s.surfaceBright));
    if (level == QLatin1String("block"))
        return toQColor(s.surfaceOr(dark ? s.surfaceContainerHigh : s.surfaceContainer));
    if (level == QLatin1String("inset")) return toQColor(s.surfaceOr(s.surfaceContainerHighest));
    // Any other level name gets the base colour. In light mode this is the same surfaceContainer
    // that "block" uses, while in dark mode the two differ.
    return toQColor(dark ? s.surface : s.surfaceOr(s.surfaceContainer));
}

QVariantMap ThemeObject::textStyle(const QString& name, bool emphasized) const {
    // App style names are tried first, then the slot names, and an unknown name ends at
    // bodyMedium. The emphasized flag has an effect only in this first group.
    for (const auto& a : kAppStyles)
        if (name == QLatin1String(a.name)) return styleMap(t::of(a.style, theme_.textTheme, emphasized));
    for (std::size_t i = 0; i < t::kTextSlotCount; ++i)
        if (name == QLatin1String(kSlotNames[i])) return styleMap(theme_.textTheme.styles[i]);
    return styleMap(theme_.textTheme[t::TextSlot::bodyMedium]);
}

QVariantMap ThemeObject::snackBarMargin(double windowWidth) const {
    // A width that is NaN or infinite is passed on as 0.
    const t::EdgeInsets m = t::snackBarMargin(std::isfinite(windowWidth) ? windowWidth : 0);
    return {{"left", m.left}, {"top", m.top}, {"right", m.right}, {"bottom", m.bottom}};
}

// Built from the current scheme on each call and not stored, so a caller that keeps the map has to
// ask again after changed().
QVariantMap ThemeObject::sliderDefaults() const {
    const t::ColorScheme& s = theme_.colorScheme;
    const auto c = toQColor;
    return {{"trackHeight", 16},
            {"activeTrackColor", c(s.primary)},
            {"inactiveTrackColor", c(s.secondaryContainer)},
            {"secondaryActiveTrackColor", c(t::withAlpha(s.primary, 0.54))},
            {"disabledInactiveTrackColor", c(t::opacity12(s.onSurface))},
            {"activeTickMarkColor", c(s.onPrimary)},
            {"inactiveTickMarkColor", c(s.onSecondaryContainer)},
            {"disabledActiveTickMarkColor", c(s.onInverseSurface)},
            {"disabledInactiveTickMarkColor", c(s.onSurface)},
            {"disabledThumbColor", c(t::opacity38(s.onSurface))},
            {"draggedOverlayColor", c(t::opacity10(s.primary))},
            {"hoveredOverlayColor", c(t::withAlpha(s.primary, 0.08))},
            {"focusedOverlayColor", c(t::opacity10(s.primary))},
            {"valueIndicatorColor", c(s.inverseSurface)},
            {"valueIndicatorTextColor", c(s.onInverseSurface)},
            {"tickMarkRadius", 2}};
}

QColor ThemeObject::withAlpha(const QColor& c, double alpha) const {
    QColor r = c;
    // Replaces the colour's alpha and does not multiply it: a colour at 0.5 with an argument of
    // 0.8 ends at 0.8. NaN and both infinities give full transparency, whereas a finite 3 is held
    // to 1.
    r.setAlphaF(std::isfinite(alpha) ? std::clamp(alpha, 0.0, 1.0) : 0.0);
    return r;
}

void registerQmlTypes(ThemeObject* appTheme) {
    qmlRegisterType<ThemeObject>("ZelkVarnel.Theme", 1, 0, "ThemeObject");
    qmlRegisterType<SuperellipseItem>("ZelkVarnel.Theme", 1, 0, "Superellipse");
    qmlRegisterType<InputBorderItem>("ZelkVarnel.Theme", 1, 0, "InputBorder");
    // QML gets this very object and not a copy, so it must not be null and has to outlive the
    // engines that use it.
    qmlRegisterSingletonInstance("ZelkVarnel.Theme", 1, 0, "AppTheme", appTheme);
    // The theme-level components build on the kit's (the scaffold's keyword chips).
    widgets::registerWidgetsQml();
    // Only this instance drives the kit; a ThemeObject created in QML through the type registered
    // above keeps its colours to itself unless it is told to drive the kit too.
    appTheme->driveKitLook();
}

}  // namespace app::widgets::theme
