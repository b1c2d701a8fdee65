#include "app/pages/shell.h"

#include <algorithm>

namespace app::pages {

using models::NavigationItem;
using models::NavigationItemMode;
using R = widgets::GlyphRole;

std::string pageViewUrl(PageLabel label) {
    switch (label) {
        case PageLabel::dashboard:
            return "DashboardView";
        case PageLabel::proxies:
            return "ProxiesView";
        case PageLabel::profiles:
            return "ProfilesView";
        case PageLabel::whitelist:
            return "WhitelistView";
        case PageLabel::activity:
            return "ActivityView";
        case PageLabel::tools:
            return "ToolsView";
        default:
            return {};
    }
}

namespace {

// One builder per page for the process: items compare by their builder's identity, so the same
// page built twice stays equal and watchers do not rebuild.
const models::Callback<std::string()>& BuilderOf(PageLabel label) {
    static const auto* builders = [] {
        auto* m = new std::vector<models::Callback<std::string()>>();
        for (int i = 0; i <= static_cast<int>(PageLabel::activity); ++i) {
            const auto l = PageLabel(static_cast<PageLabel::Value>(i));
            m->emplace_back([l] { return pageViewUrl(l); });
        }
        return m;
    }();
    return (*builders)[static_cast<int>(static_cast<PageLabel::Value>(label))];
}

const models::List<NavigationItemMode> kAllModes{NavigationItemMode::mobile, NavigationItemMode::laptop,
                                                 NavigationItemMode::desktop};

NavigationItem Item(const char* icon, PageLabel label, bool keep, models::List<NavigationItemMode> modes) {
    return NavigationItem{
        .icon = icon, .label = label, .builder = BuilderOf(label), .keep = keep, .modes = modes};
}

}  // namespace

models::List<NavigationItem> Navigation::getItems(bool hasProxies) const {
    return models::List<NavigationItem>(std::vector<NavigationItem>{
        Item("home", PageLabel::dashboard, false, kAllModes),
        Item("hub", PageLabel::proxies, true, hasProxies ? kAllModes : models::List<NavigationItemMode>{}),
        Item("layers", PageLabel::profiles, true, kAllModes),
        Item("shield", PageLabel::whitelist, true, kAllModes),
        Item("insights", PageLabel::activity, true,
             {NavigationItemMode::laptop, NavigationItemMode::desktop}),
        Item("tune", PageLabel::tools, true, kAllModes),
    });
}

std::shared_ptr<const Navigation> Navigation::instance() {
    static const auto n = std::make_shared<const Navigation>();
    return n;
}

std::optional<std::size_t> pageIndexOf(const models::List<NavigationItem>& items, PageLabel label) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].label == label) return i;
    }
    return std::nullopt;
}

std::optional<PageLabel> shownPageOf(const models::List<NavigationItem>& items, PageLabel label) {
    if (items.empty()) return std::nullopt;
    return pageIndexOf(items, label) ? label : items[0].label;
}

ShellFrame shellFrameOf(ViewMode mode, bool collapsed) {
    switch (mode) {
        case ViewMode::mobile:
            return {ShellLayout::dock, 0, false, std::nullopt};
        case ViewMode::laptop:
            return {ShellLayout::rail, kRailWidth, false, kRailWidth + kDividerWidth};
        default:
            if (collapsed) return {ShellLayout::rail, kRailWidth, true, kRailWidth + kDividerWidth};
            return {ShellLayout::sidebar, kSidebarWidth, true, kSidebarWidth + kDividerWidth};
    }
}

BackStep backStepOf(bool screenOpen, bool minimizeOnExit) {
    if (screenOpen) return BackStep::popScreen;
    return minimizeOnExit ? BackStep::hideWindow : BackStep::exitApp;
}

// ---- Tools screen ----

std::vector<ToolSection> toolSections(bool mobile, bool developerMode,
                                      const std::function<bool(const std::string&)>& screenExists) {
    std::vector<ToolSection> all;
    if (mobile) {
        all.push_back(
            {"activity", {{"activity", "insights_rounded", "pink", "activityDesc", "push", "ActivityView"}}});
    }
    all.push_back({"appearance",
                   {{"theme", "palette_rounded", "indigo", "themeDesc", "open", "ThemeView"},
                    {"language", "translate_rounded", "accent", "locale", "language", ""}}});
    all.push_back(
        {"networkAndCore",
         {{"basicConfig", "tune_rounded", "neutral", "basicConfigDesc", "open", "ConfigView"},
          {"advancedConfig", "build_rounded", "neutral", "advancedConfigDesc", "open", "AdvancedConfigView"},
          {"loopback", "lock_open_rounded", "warning", "loopbackDesc", "loopback", ""}}});
    all.push_back(
        {"system",
         {{"application", "settings_rounded", "neutral", "applicationDesc", "open", "ApplicationSettingView"},
          {"hotkeyManagement", "keyboard_rounded", "neutral", "hotkeyManagementDesc", "open", "HotKeyView"},
          {"backupAndRestore", "cloud_sync_rounded", "teal", "backupAndRestoreDesc", "open",
           "BackupAndRestore"},
          {"resources", "storage_rounded", "warning", "resourcesDesc", "open", "ResourcesView"}}});
    ToolSection other{"other", {{"disclaimer", "gavel_rounded", "neutral", "", "disclaimer", ""}}};
    if (developerMode)
        other.tiles.push_back({"developerMode", "developer_board", "neutral", "", "open", "DeveloperView"});
    other.tiles.push_back({"about", "info_rounded", "accent", "zelk-varnel", "open", "AboutView"});
    all.push_back(std::move(other));

    std::vector<ToolSection> shown;
    for (auto& s : all) {
        std::erase_if(s.tiles,
                      [&](const ToolTile& t) { return !t.screen.empty() && !screenExists(t.screen); });
        if (!s.tiles.empty()) shown.push_back(std::move(s));
    }
    return shown;
}

const std::vector<std::optional<std::string>>& localeChoices() {
    static const std::vector<std::optional<std::string>> choices{std::nullopt, "en", "ja", "ru", "zh_CN"};
    return choices;
}

std::optional<std::string> localeNameKey(const std::optional<std::string>& locale) {
    if (!locale || locale->empty()) return "defaultText";
    if (*locale == "en" || *locale == "ja" || *locale == "ru") return *locale;
    if (*locale == "zh_CN") return "zhCN";
    return std::nullopt;
}

// ---- Navigation glyphs ----

namespace {

widgets::GlyphShapePtr P(const char* data, R role) {
    return std::make_shared<widgets::GlyphPath>(data, role);
}
widgets::GlyphShapePtr Box(double l, double t, double r, double b, double radius, R role) {
    return std::make_shared<widgets::GlyphBox>(l, t, r, b, radius, role);
}
widgets::GlyphShapePtr Dot(double x, double y, double radius, R role) {
    return std::make_shared<widgets::GlyphCircle>(x, y, radius, role);
}
widgets::GlyphPtr G(std::vector<widgets::GlyphShapePtr> shapes) {
    return std::make_shared<widgets::Glyph>(widgets::Glyph{std::move(shapes), false});
}

}  // namespace

widgets::GlyphPtr destinationGlyph(PageLabel label) {
    static const auto* table = [] {
        auto* t = new std::vector<widgets::GlyphPtr>(static_cast<int>(PageLabel::activity) + 1);
        auto set = [t](PageLabel l, widgets::GlyphPtr g) {
            (*t)[static_cast<int>(static_cast<PageLabel::Value>(l))] = g;
        };
        // Four rounded tiles: tall over short on the left, short over tall on the right.
        set(PageLabel::dashboard, G({Box(4, 4, 11, 13, 2, R::body), Box(4, 15, 11, 20, 2, R::body),
                                     Box(13, 4, 20, 9, 2, R::body), Box(13, 11, 20, 20, 2, R::body)}));
        // A globe: circle, oval meridian, equator.
        set(PageLabel::proxies,
            G({Dot(12, 12, 8.5, R::body),
               P("M12 3.5C8.8 6.2 8.8 17.8 12 20.5C15.2 17.8 15.2 6.2 12 3.5Z", R::detail),
               P("M3.5 12H20.5", R::detail)}));
        // A document with a folded corner and text lines.
        set(PageLabel::profiles,
            G({P("M6.5 3.5H14L18.5 8V19A1.5 1.5 0 0 1 17 20.5H6.5A1.5 1.5 0 0 1 5 19V5A1.5 1.5 0 0 1 6.5 "
                 "3.5Z",
                 R::body),
               P("M14 3.5V8H18.5", R::line), P("M8.5 12.5H15.5M8.5 16H13.5", R::detail)}));
        // A shield with a keyhole.
        set(PageLabel::whitelist,
            G({P("M12 3L19 6V11.5C19 15.8 16 19.3 12 21C8 19.3 5 15.8 5 11.5V6Z", R::body),
               Dot(12, 10.5, 1.7, R::detail), P("M12 12V15.5", R::detail)}));
        // Three nodes joined in a triangle.
        const auto nodes = G({P("M12 6.5L6.5 16.5M12 6.5L17.5 16.5M6.5 16.5H17.5", R::line),
                              Dot(12, 6, 2.6, R::body), Dot(6, 17, 2.6, R::body), Dot(18, 17, 2.6, R::body)});
        set(PageLabel::activity, nodes);
        set(PageLabel::connections, nodes);
        // A clock face with two hands.
        set(PageLabel::requests, G({Dot(12, 12, 8.5, R::body), P("M12 7.5V12L15 14", R::detail)}));
        // A terminal window with a prompt chevron and an underline.
        set(PageLabel::logs, G({Box(3.5, 5, 20.5, 19, 2.5, R::body),
                                P("M7.5 9.5L10.5 12L7.5 14.5", R::detail), P("M12 15H16.5", R::detail)}));
        // An archive box: a lid above a box with a handle line.
        set(PageLabel::resources, G({Box(3.5, 4.5, 20.5, 8.5, 1.5, R::body),
                                     Box(5, 9.5, 19, 19.5, 1.5, R::body), P("M10 13H14", R::detail)}));
        // A toolbox: handle on top, box, latch line across.
        set(PageLabel::tools,
            G({P("M9 8V6A1.5 1.5 0 0 1 10.5 4.5H13.5A1.5 1.5 0 0 1 15 6V8", R::line),
               Box(3.5, 8, 20.5, 19.5, 2.5, R::body), P("M3.5 13H20.5M12 11.5V14.5", R::detail)}));
        return t;
    }();
    const int i = static_cast<int>(static_cast<PageLabel::Value>(label));
    if (i < 0 || i >= static_cast<int>(table->size())) return nullptr;
    return (*table)[i];
}

std::string initErrorReport(const std::string& error, const std::string& stack) {
    return "=== ERROR ===\n" + error + "\n\n=== STACK TRACE ===\n" + stack;
}

}  // namespace app::pages
