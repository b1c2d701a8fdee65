#pragma once

// The shell's pages and navigation state, the status overlay's offset, and the app's colour
// scheme from the theme settings and the system's colours.

#include <memory>
#include <optional>

#include "app/common/theme/color_scheme.h"
#include "app/models/state.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/providers/database.h"
#include "app/providers/state/system.h"

namespace app::providers {

// The shell's list of pages; absent until the shell sets one.
class Navigation {
  public:
    virtual ~Navigation() = default;
    virtual models::List<models::NavigationItem> getItems(bool hasProxies) const = 0;
};
void setNavigation(std::shared_ptr<const Navigation> navigation);

// The shell's navigation: the items, and the position of the current page among them.
struct NavigationView {
    models::NavigationState state;
    std::size_t currentIndex = 0;
    friend bool operator==(const NavigationView& a, const NavigationView& b) {
        return a.state == b.state && a.currentIndex == b.currentIndex;
    }
    std::size_t hash() const { return state.hash() ^ currentIndex; }
    std::string toString() const { return state.toString() + "[" + std::to_string(currentIndex) + "]"; }
};

models::NavigationItemsState navigationItemsState(Ref& ref);
NavigationView navigationState(Ref& ref);
double overlayTopOffset(Ref& ref);

extern template ZV_BIND_FUNCTION(models::NavigationItemsState);
extern template ZV_BIND_FUNCTION(NavigationView);
inline const auto navigationItemsStateProvider = BindFunction<models::NavigationItemsState>(
    catalogue::navigationItemsStateProvider(), navigationItemsState);
inline const auto navigationStateProvider =
    BindFunction<NavigationView>(catalogue::navigationStateProvider(), navigationState);
inline const auto overlayTopOffsetProvider =
    BindFunction<double>(catalogue::overlayTopOffsetProvider(), overlayTopOffset);
// The items offered in `mode`, in order.
models::List<models::NavigationItem> itemsForMode(const models::List<models::NavigationItem>& items,
                                                  models::ViewMode mode);
// Stand-in until the proxies state lands: the items of the current layout.
models::NavigationItemsState currentNavigationItemsState(Ref& ref);
inline const auto currentNavigationItemsStateProvider = BindFunction<models::NavigationItemsState>(
    catalogue::currentNavigationItemsStateProvider(), currentNavigationItemsState);

// ---- Colours ----

struct DynamicColorState {
    std::int64_t accentColor = 0xFF007AFF;
    std::optional<std::int64_t> darkSeed;
    std::optional<std::int64_t> lightSeed;
    friend bool operator==(const DynamicColorState&, const DynamicColorState&) = default;
    std::size_t hash() const {
        return models::HashOf(accentColor) ^ models::HashOf(darkSeed) ^ models::HashOf(lightSeed);
    }
    std::string toString() const { return "(accentColor: " + std::to_string(accentColor) + ")"; }
};
class DynamicColor : public Notifier<DynamicColorState> {
  public:
    DynamicColorState build(Ref&) override { return {}; }
};
extern template ZV_BIND_NOTIFIER(DynamicColor);
inline const auto dynamicColorProvider = BindNotifier<DynamicColor>(catalogue::dynamicColorProvider());

// The app's colour scheme as a provider state: the theme's scheme, with the hash a family member
// needs, and its roles as "#AARRGGBB" text for views.
struct ColorScheme {
    theme::ColorScheme scheme;
    friend bool operator==(const ColorScheme&, const ColorScheme&) = default;
    std::size_t hash() const;
    std::string toString() const;
    common::Json toJson() const;
};

ColorScheme genColorScheme(Ref& ref, models::Brightness brightness, std::optional<std::int64_t> color,
                           bool ignoreConfig);
extern template ZV_BIND_FUNCTION_FAMILY(ColorScheme);
ColorScheme genColorSchemeOf(Ref& ref, const Argument& a);
inline const auto genColorSchemeFamily =
    BindFunctionFamily<ColorScheme>(catalogue::genColorSchemeProvider(), genColorSchemeOf);
inline Provider<ColorScheme> genColorSchemeProvider(models::Brightness brightness,
                                                    std::optional<std::int64_t> color = std::nullopt,
                                                    bool ignoreConfig = false) {
    return genColorSchemeFamily.member(Argument::record({{"", Argument::of(brightness)},
                                                         {"color", Argument::of(color)},
                                                         {"ignoreConfig", Argument::of(ignoreConfig)}}));
}

}  // namespace app::providers
