/*
 * Works out which pages the shell shows and which one is current, and builds the colour scheme
 * with its JSON form. The page list flows from the object given to setNavigation through
 * navigationItemsState, is cut down to the current view mode by itemsForMode, and ends in
 * navigationState, which adds label, mode, locale and index. That object sits in a static outside
 * the providers, so replacing it does not by itself recompute anything. For colours,
 * genColorSchemeOf unpacks a family argument for genColorScheme, which picks one seed and hands it
 * to the theme code.
 */
#include "app/providers/state/navigation.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace app::providers {

namespace {
// The static is created on first use and holds null until setNavigation runs; returning a
// reference lets the same function serve reading and writing.
std::shared_ptr<const Navigation>& CurrentNavigation() {
    static std::shared_ptr<const Navigation> n;
    return n;
}
}  // namespace

// The pointer is swapped without notifying a provider: navigationItemsState sees the new object
// the next time it runs. Passing null brings back the empty page list.
void setNavigation(std::shared_ptr<const Navigation> navigation) {
    CurrentNavigation() = std::move(navigation);
}

models::NavigationItemsState navigationItemsState(Ref& ref) {
    // The value is dropped on purpose; the watch makes a settings change run this function again,
    // and with it getItems.
    ref.watch(appSettingProvider);
    const bool hasProfiles =
        ref.watch(profilesProvider.select([](const models::List<Profile>& l) { return !l.empty(); }));
    const bool hasGroups = ref.watch(
        currentGroupsStateProvider.select([](const models::GroupsState& s) { return !s.value.empty(); }));
    const bool init = ref.watch(initProvider);
    // A copy of the shared pointer, so the object lives through getItems even if setNavigation
    // replaces it meanwhile. The watches come first, so they are registered even when this is
    // null.
    const auto navigation = CurrentNavigation();
    if (!navigation) return {};
    // Until init is true, having a profile stands in for having groups. With one profile and no
    // groups, getItems receives true before init and false after it.
    return {.value = navigation->getItems(init ? hasGroups : hasProfiles)};
}

models::List<models::NavigationItem> itemsForMode(const models::List<models::NavigationItem>& items,
                                                  models::ViewMode mode) {
    // Converts by underlying integer, so both enumerations must give matching modes the same
    // number; reordering just one of them would filter for the wrong mode.
    const auto itemMode = models::NavigationItemMode(static_cast<models::NavigationItemMode::Value>(
        static_cast<int>(static_cast<models::ViewMode::Value>(mode))));
    std::vector<models::NavigationItem> out;
    for (const auto& i : items) {
        // An item that lists no modes is never offered; the others keep their relative order.
        if (std::find(i.modes.begin(), i.modes.end(), itemMode) != i.modes.end()) out.push_back(i);
    }
    return models::List<models::NavigationItem>(std::move(out));
}

NavigationView navigationState(Ref& ref) {
    const auto label = ref.watch(currentPageLabelProvider);
    const auto items = ref.watch(currentNavigationItemsStateProvider).value;
    const auto mode = ref.watch(viewModeProvider);
    const auto locale = ref.watch(appSettingProvider).locale;
    NavigationView v{
        .state = {.pageLabel = label, .navigationItems = items, .viewMode = mode, .locale = locale}};
    // Computed from the state just assembled, so the index belongs to the filtered items in this
    // view and not to the full page list.
    v.currentIndex = v.state.currentIndex();
    return v;
}

double overlayTopOffset(Ref& ref) {
    ref.watch(isMobileViewProvider);
    ref.watch(versionProvider);
    ref.watch(viewSizeProvider);
    return 104;
}

namespace {

// Every role of a scheme, unset optional ones as none, in the record's order.
template <class F>
void ForEachRole(const theme::ColorScheme& s, F&& f) {
    // These strings are the JSON keys views read, and the call order feeds the hash. A role
    // missing from this list would be missing from both, though the defaulted equality would still
    // compare it.
    f("primary", s.primary);
    f("onPrimary", s.onPrimary);
    f("primaryContainer", s.primaryContainer);
    f("onPrimaryContainer", s.onPrimaryContainer);
    f("primaryFixed", s.primaryFixed);
    f("primaryFixedDim", s.primaryFixedDim);
    f("onPrimaryFixed", s.onPrimaryFixed);
    f("onPrimaryFixedVariant", s.onPrimaryFixedVariant);
    f("secondary", s.secondary);
    f("onSecondary", s.onSecondary);
    f("secondaryContainer", s.secondaryContainer);
    f("onSecondaryContainer", s.onSecondaryContainer);
    f("secondaryFixed", s.secondaryFixed);
    f("secondaryFixedDim", s.secondaryFixedDim);
    f("onSecondaryFixed", s.onSecondaryFixed);
    f("onSecondaryFixedVariant", s.onSecondaryFixedVariant);
    f("tertiary", s.tertiary);
    f("onTertiary", s.onTertiary);
    f("tertiaryContainer", s.tertiaryContainer);
    f("onTertiaryContainer", s.onTertiaryContainer);
    f("tertiaryFixed", s.tertiaryFixed);
    f("tertiaryFixedDim", s.tertiaryFixedDim);
    f("onTertiaryFixed", s.onTertiaryFixed);
    f("onTertiaryFixedVariant", s.onTertiaryFixedVariant);
    f("error", s.error);
    f("onError", s.onError);
    f("errorContainer", s.errorContainer);
    f("onErrorContainer", s.onErrorContainer);
    f("surface", s.surface);
    f("onSurface", s.onSurface);
    f("surfaceDim", s.surfaceDim);
    f("surfaceBright", s.surfaceBright);
    f("surfaceContainerLowest", s.surfaceContainerLowest);
    f("surfaceContainerLow", s.surfaceContainerLow);
    f("surfaceContainer", s.surfaceContainer);
    f("surfaceContainerHigh", s.surfaceContainerHigh);
    f("surfaceContainerHighest", s.surfaceContainerHighest);
    f("onSurfaceVariant", s.onSurfaceVariant);
    f("outline", s.outline);
    f("outlineVariant", s.outlineVariant);
    f("shadow", s.shadow);
    f("scrim", s.scrim);
    f("inverseSurface", s.inverseSurface);
    f("onInverseSurface", s.onInverseSurface);
    f("inversePrimary", s.inversePrimary);
    f("surfaceTint", s.surfaceTint);
}

std::string ColorText(theme::Argb c) {
    // Ten characters are '#', eight hex digits and the terminator. Zero padding keeps the width
    // fixed: 0xFF007AFF gives "#FF007AFF", and 0x00000001 gives "#00000001".
    char text[10];
    std::snprintf(text, sizeof text, "#%08X", static_cast<unsigned>(c));
    return text;
}

}  // namespace

std::size_t ColorScheme::hash() const {
    std::size_t h = models::HashOf(scheme.brightness);
    // Unset roles are mixed in too, so each role keeps its place in the sequence.
    ForEachRole(scheme, [&](const char*, std::optional<theme::Argb> c) {
        h = models::detail::Mix(h, models::HashOf(c));
    });
    return h;
}

std::string ColorScheme::toString() const {
    return "ColorScheme(brightness: " + enums::TextOf(scheme.brightness) +
           ", primary: " + ColorText(scheme.primary) + ")";
}

common::Json ColorScheme::toJson() const {
    common::Json j = common::Json::object();
    j["brightness"] = std::string(enums::NameOf(scheme.brightness));
    ForEachRole(scheme, [&](const char* name, std::optional<theme::Argb> c) {
        // An unset role keeps its key with a null value, so the object has the same keys for each
        // scheme.
        j[name] = c ? common::Json(ColorText(*c)) : common::Json();
    });
    return j;
}

ColorScheme genColorScheme(Ref& ref, models::Brightness brightness, std::optional<std::int64_t> color,
                           bool ignoreConfig) {
    // Only these two theme fields are selected. The variant applies to whichever seed wins, even
    // when ignoreConfig skips the configured colour.
    const auto theme = ref.watch(themeSettingProvider.select([](const models::ThemeProps& t) {
        return std::pair<std::optional<std::int64_t>, models::SchemeVariant>{t.primaryColor, t.schemeVariant};
    }));
    const auto dynamic = ref.watch(dynamicColorProvider);
    std::int64_t seed;
    // Order of choice: the caller's colour, the configured primary colour, the system seed for
    // this brightness, the accent colour. For dark with no colour given, ignoreConfig true, no
    // darkSeed and an accent of 0xFF007AFF, the seed is 0xFF007AFF.
    if (color) {
        seed = *color;
    } else if (ignoreConfig || !theme.first) {
        const auto system = brightness == models::Brightness::light ? dynamic.lightSeed : dynamic.darkSeed;
        seed = system.value_or(dynamic.accentColor);
    } else {
        seed = *theme.first;
    }
    // The theme takes the seed as ARGB; the setting holds it as a signed 64-bit integer.
    return {theme::seededColorScheme(static_cast<theme::Argb>(seed), brightness, theme.second)};
}

// The bindings of the header's providers, declared there.
template ZV_BIND_FUNCTION(models::NavigationItemsState);
template ZV_BIND_FUNCTION(NavigationView);
template ZV_BIND_NOTIFIER(DynamicColor);
template ZV_BIND_FUNCTION_FAMILY(ColorScheme);

models::NavigationItemsState currentNavigationItemsState(Ref& ref) {
    return models::NavigationItemsState{
        .value =
            itemsForMode(ref.watch(navigationItemsStateProvider).value, ref.watch(viewModeProvider))};
}

// Fields are read by position and must match the record genColorSchemeProvider builds: brightness,
// color, ignoreConfig.
ColorScheme genColorSchemeOf(Ref& ref, const Argument& a) {
    return genColorScheme(ref, a.field(0).as<models::Brightness>(),
                          a.field(1).as<std::optional<std::int64_t>>(), a.field(2).as<bool>());
}

}  // namespace app::providers
