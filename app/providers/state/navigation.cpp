#include "app/providers/state/navigation.h"

namespace app::providers {

namespace {
std::shared_ptr<const Navigation>& CurrentNavigation() {
    static std::shared_ptr<const Navigation> n;
    return n;
}
}  // namespace

void setNavigation(std::shared_ptr<const Navigation> navigation) {
    CurrentNavigation() = std::move(navigation);
}

models::NavigationItemsState navigationItemsState(Ref& ref) {
    ref.watch(appSettingProvider);
    const bool hasProfiles =
        ref.watch(profilesProvider.select([](const models::List<Profile>& l) { return !l.empty(); }));
    const bool hasGroups = ref.watch(
        currentGroupsStateProvider.select([](const models::GroupsState& s) { return !s.value.empty(); }));
    const bool init = ref.watch(initProvider);
    const auto navigation = CurrentNavigation();
    if (!navigation) return {};
    return {.value = navigation->getItems(init ? hasGroups : hasProfiles)};
}

NavigationView navigationState(Ref& ref) {
    const auto label = ref.watch(currentPageLabelProvider);
    const auto items = ref.watch(currentNavigationItemsStateProvider).value;
    const auto mode = ref.watch(viewModeProvider);
    const auto locale = ref.watch(appSettingProvider).locale;
    NavigationView v{
        .state = {.pageLabel = label, .navigationItems = items, .viewMode = mode, .locale = locale}};
    v.currentIndex = v.state.currentIndex();
    return v;
}

double overlayTopOffset(Ref& ref) {
    ref.watch(isMobileViewProvider);
    ref.watch(versionProvider);
    ref.watch(viewSizeProvider);
    return 104;
}

ColorScheme seededColorScheme(std::int64_t seed, models::Brightness brightness,
                              models::SchemeVariant variant) {
    return {seed, brightness, variant};
}

ColorScheme genColorScheme(Ref& ref, models::Brightness brightness, std::optional<std::int64_t> color,
                           bool ignoreConfig) {
    const auto theme = ref.watch(themeSettingProvider.select([](const models::ThemeProps& t) {
        return std::pair<std::optional<std::int64_t>, models::SchemeVariant>{t.primaryColor, t.schemeVariant};
    }));
    const auto dynamic = ref.watch(dynamicColorProvider);
    std::int64_t seed;
    if (color) {
        seed = *color;
    } else if (ignoreConfig || !theme.first) {
        const auto system = brightness == models::Brightness::light ? dynamic.lightSeed : dynamic.darkSeed;
        seed = system.value_or(dynamic.accentColor);
    } else {
        seed = *theme.first;
    }
    return seededColorScheme(seed, brightness, theme.second);
}

}  // namespace app::providers
