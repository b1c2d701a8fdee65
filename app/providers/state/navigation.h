#pragma once

// The shell's pages and navigation state, the status overlay's offset, and the app's colour
// scheme from the theme settings and the system's colours.

#include <memory>
#include <optional>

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

inline const auto navigationItemsStateProvider = BindFunction<models::NavigationItemsState>(
    catalogue::navigationItemsStateProvider(), navigationItemsState);
inline const auto navigationStateProvider =
    BindFunction<NavigationView>(catalogue::navigationStateProvider(), navigationState);
inline const auto overlayTopOffsetProvider =
    BindFunction<double>(catalogue::overlayTopOffsetProvider(), overlayTopOffset);
// Stand-in until the proxies state lands: the items of the current layout.
inline const auto currentNavigationItemsStateProvider = BindFunction<models::NavigationItemsState>(
    catalogue::currentNavigationItemsStateProvider(), [](Ref& ref) {
        const auto mode = ref.watch(viewModeProvider);
        const auto itemMode = models::NavigationItemMode(static_cast<models::NavigationItemMode::Value>(
            static_cast<int>(static_cast<models::ViewMode::Value>(mode))));
        std::vector<models::NavigationItem> items;
        for (const auto& i : ref.watch(navigationItemsStateProvider).value) {
            if (std::find(i.modes.begin(), i.modes.end(), itemMode) != i.modes.end()) items.push_back(i);
        }
        return models::NavigationItemsState{.value = models::List<models::NavigationItem>(std::move(items))};
    });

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
inline const auto dynamicColorProvider = BindNotifier<DynamicColor>(catalogue::dynamicColorProvider());

// A colour scheme as the UI kit seeds it. Stand-in until the UI kit lands: the seed, brightness
// and variant it is made from.
struct ColorScheme {
    std::int64_t seed = 0;
    models::Brightness brightness;
    models::SchemeVariant variant;
    friend bool operator==(const ColorScheme&, const ColorScheme&) = default;
    std::size_t hash() const { return models::HashOf(seed); }
    std::string toString() const { return "ColorScheme(seed: " + std::to_string(seed) + ")"; }
};
ColorScheme seededColorScheme(std::int64_t seed, models::Brightness brightness,
                              models::SchemeVariant variant);

ColorScheme genColorScheme(Ref& ref, models::Brightness brightness, std::optional<std::int64_t> color,
                           bool ignoreConfig);
inline const auto genColorSchemeFamily =
    BindFunctionFamily<ColorScheme>(catalogue::genColorSchemeProvider(), [](Ref& ref, const Argument& a) {
        return genColorScheme(ref, a.field(0).as<models::Brightness>(),
                              a.field(1).as<std::optional<std::int64_t>>(), a.field(2).as<bool>());
    });
inline Provider<ColorScheme> genColorSchemeProvider(models::Brightness brightness,
                                                    std::optional<std::int64_t> color = std::nullopt,
                                                    bool ignoreConfig = false) {
    return genColorSchemeFamily.member(Argument::record({{"", Argument::of(brightness)},
                                                         {"color", Argument::of(color)},
                                                         {"ignoreConfig", Argument::of(ignoreConfig)}}));
}

}  // namespace app::providers
