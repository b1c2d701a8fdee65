#pragma once

// The home shell's rules as plain C++: the six pages and the modes each is offered in, the frame
// that suits a view mode (dock, rail or sidebar) and the side width it takes, which page is shown
// for the current label, what back does, the tools screen's sections, the destinations' glyphs
// and the start-up error report. The views only draw what these decide.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/core.h"
#include "app/providers/state/navigation.h"
#include "app/widgets/glyph.h"

namespace app::pages {

using enums::PageLabel;
using enums::ViewMode;

inline constexpr double kRailWidth = 80;
inline constexpr double kSidebarWidth = 224;
inline constexpr double kDividerWidth = 1;
inline constexpr double kDockHeight = 62;
inline constexpr double kDockSideMargin = 20;

// The view behind a page: the resource its builder names.
std::string pageViewUrl(PageLabel label);

// The six pages in the order of the page view and of the navigation.
class Navigation : public providers::Navigation {
  public:
    models::List<models::NavigationItem> getItems(bool hasProxies) const override;
    static std::shared_ptr<const Navigation> instance();
};

// The position of the label among the items, none when no item bears it.
std::optional<std::size_t> pageIndexOf(const models::List<models::NavigationItem>& items, PageLabel label);
// The page shown for the current label: its own, or the first when it has no item (the label
// stays as it is); none without items.
std::optional<PageLabel> shownPageOf(const models::List<models::NavigationItem>& items, PageLabel label);

enum class ShellLayout { dock, rail, sidebar };

struct ShellFrame {
    ShellLayout layout = ShellLayout::dock;
    // The rail's width, 0 for the dock.
    double railWidth = 0;
    // The rail's toggle can be used (only the desktop rail and sidebar have a callback).
    bool toggleEnabled = false;
    // What the shell records as the side width (rail and divider); none in the mobile mode, which
    // keeps the last value.
    std::optional<double> sideWidth;
    bool operator==(const ShellFrame&) const = default;
};

ShellFrame shellFrameOf(ViewMode mode, bool collapsed);

enum class BackStep {
    popScreen,   // a screen opened from the page closes
    hideWindow,  // the settings keep the app running in the background
    exitApp,
};
BackStep backStepOf(bool screenOpen, bool minimizeOnExit);

// ---- Tools screen ----

struct ToolTile {
    std::string key;       // the title's message key, also the tile's object name
    std::string icon;      // Material identifier
    std::string tone;      // GlassTone name
    std::string subtitle;  // message key, "locale" for the language, a literal for about; empty: none
    std::string action;    // "open", "push", "language", "loopback", "disclaimer"
    std::string screen;    // the screen's view name for "open" and "push"
    bool operator==(const ToolTile&) const = default;
};

struct ToolSection {
    std::string key;  // the title's message key
    std::vector<ToolTile> tiles;
    bool operator==(const ToolSection&) const = default;
};

// The sections as shown: the activity section only in the mobile mode, the developer tile only
// with developer mode on, tiles whose screen does not exist (yet) left out, and empty sections
// dropped. `screenExists` answers for a view name.
std::vector<ToolSection> toolSections(bool mobile, bool developerMode,
                                      const std::function<bool(const std::string&)>& screenExists);

// The language dialog's choices in order: none (Default), then "en", "ja", "ru", "zh_CN".
const std::vector<std::optional<std::string>>& localeChoices();
// The tile's subtitle as a message key for a stored locale ("en" -> "en", "zh_CN" -> "zhCN"), or
// none when the locale's own text is shown instead; "defaultText" when no locale is set.
std::optional<std::string> localeNameKey(const std::optional<std::string>& locale);

// ---- Navigation glyphs ----

// The destination's glyph on the 24-unit square; none for a label without one.
widgets::GlyphPtr destinationGlyph(PageLabel label);

// ---- Start-up error ----

// What "Copy Details" puts on the clipboard.
std::string initErrorReport(const std::string& error, const std::string& stack);

}  // namespace app::pages
