#include "app/pages/shell.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "app/providers/app_state.h"

namespace app::pages {
namespace {

std::vector<std::string> Labels(const models::List<models::NavigationItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.emplace_back(enums::NameOf(i.label));
    return out;
}

TEST(Shell, TheViewWidthDecidesTheFrameAndTheSideWidth) {
    struct Case {
        double width;
        bool collapsed;
        ShellFrame frame;
    };
    const Case cases[] = {
        {0, false, {ShellLayout::dock, 0, false, std::nullopt}},
        {480, false, {ShellLayout::dock, 0, false, std::nullopt}},
        {599.9, true, {ShellLayout::dock, 0, false, std::nullopt}},
        // Laptop: the rail without an expand callback, whatever the desktop flag says.
        {600, false, {ShellLayout::rail, 80, false, 81}},
        {720, true, {ShellLayout::rail, 80, false, 81}},
        {839.5, false, {ShellLayout::rail, 80, false, 81}},
        {840, false, {ShellLayout::sidebar, 224, true, 225}},
        {1280, true, {ShellLayout::rail, 80, true, 81}},
        {std::nan(""), false, {ShellLayout::sidebar, 224, true, 225}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shellFrameOf(providers::ViewModeOf(c.width), c.collapsed), c.frame)
            << c.width << (c.collapsed ? " collapsed" : "");
    }
}

TEST(Shell, PagesByModeWithProxiesSecondOnceThereAreGroups) {
    struct Case {
        bool hasProxies;
        ViewMode mode;
        std::vector<std::string> labels;
    };
    const Case cases[] = {
        {false, ViewMode::mobile, {"dashboard", "profiles", "whitelist", "tools"}},
        {false, ViewMode::laptop, {"dashboard", "profiles", "whitelist", "activity", "tools"}},
        {false, ViewMode::desktop, {"dashboard", "profiles", "whitelist", "activity", "tools"}},
        {true, ViewMode::mobile, {"dashboard", "proxies", "profiles", "whitelist", "tools"}},
        {true, ViewMode::laptop, {"dashboard", "proxies", "profiles", "whitelist", "activity", "tools"}},
        {true, ViewMode::desktop, {"dashboard", "proxies", "profiles", "whitelist", "activity", "tools"}},
    };
    const auto navigation = Navigation::instance();
    for (const auto& c : cases) {
        EXPECT_EQ(Labels(providers::itemsForMode(navigation->getItems(c.hasProxies), c.mode)), c.labels)
            << c.hasProxies << " " << enums::NameOf(c.mode);
    }
    // Built twice, the items are equal: the state does not change when nothing did.
    EXPECT_EQ(navigation->getItems(true), navigation->getItems(true));
    EXPECT_FALSE(navigation->getItems(true) == navigation->getItems(false));
    for (const auto& i : navigation->getItems(true)) {
        EXPECT_EQ(i.keep, i.label != PageLabel::dashboard);
        EXPECT_EQ(i.builder(), pageViewUrl(i.label));
    }
}

TEST(Shell, TheShownPageIsTheLabelsOrTheFirst) {
    const auto items = providers::itemsForMode(Navigation::instance()->getItems(false), ViewMode::mobile);
    struct Case {
        PageLabel label;
        std::optional<std::size_t> index;
        PageLabel shown;
    };
    const Case cases[] = {
        {PageLabel::dashboard, 0, PageLabel::dashboard},
        {PageLabel::tools, 3, PageLabel::tools},
        // Activity in the mobile mode and proxies without groups have no item: the first page shows.
        {PageLabel::activity, std::nullopt, PageLabel::dashboard},
        {PageLabel::proxies, std::nullopt, PageLabel::dashboard},
        {PageLabel::logs, std::nullopt, PageLabel::dashboard},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pageIndexOf(items, c.label), c.index) << enums::NameOf(c.label);
        EXPECT_EQ(shownPageOf(items, c.label), c.shown) << enums::NameOf(c.label);
    }
    EXPECT_EQ(shownPageOf({}, PageLabel::tools), std::nullopt);
}

TEST(Shell, BackClosesAScreenThenHidesOrExits) {
    EXPECT_EQ(backStepOf(true, true), BackStep::popScreen);
    EXPECT_EQ(backStepOf(true, false), BackStep::popScreen);
    EXPECT_EQ(backStepOf(false, true), BackStep::hideWindow);
    EXPECT_EQ(backStepOf(false, false), BackStep::exitApp);
}

std::vector<std::string> TileKeys(const std::vector<ToolSection>& sections) {
    std::vector<std::string> out;
    for (const auto& s : sections) {
        out.push_back("[" + s.key + "]");
        for (const auto& t : s.tiles) out.push_back(t.key);
    }
    return out;
}

TEST(Tools, SectionsFollowTheModeDeveloperModeAndTheScreensThatExist) {
    const auto all = [](const std::string&) { return true; };
    const auto none = [](const std::string&) { return false; };
    struct Case {
        bool mobile, developer;
        std::function<bool(const std::string&)> exists;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {false,
         false,
         all,
         {"[appearance]", "theme", "language", "[networkAndCore]", "basicConfig", "advancedConfig",
          "loopback", "[system]", "application", "hotkeyManagement", "backupAndRestore", "resources",
          "[other]", "disclaimer", "about"}},
        {true,
         true,
         all,
         {"[activity]", "activity", "[appearance]", "theme", "language", "[networkAndCore]", "basicConfig",
          "advancedConfig", "loopback", "[system]", "application", "hotkeyManagement", "backupAndRestore",
          "resources", "[other]", "disclaimer", "developerMode", "about"}},
        // Without their screens only the tiles that need none stand; the system section goes.
        {true,
         true,
         none,
         {"[appearance]", "language", "[networkAndCore]", "loopback", "[other]", "disclaimer"}},
        {false,
         false,
         [](const std::string& s) { return s == "ConfigView" || s == "AboutView"; },
         {"[appearance]", "language", "[networkAndCore]", "basicConfig", "loopback", "[other]", "disclaimer",
          "about"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TileKeys(toolSections(c.mobile, c.developer, c.exists)), c.keys) << c.mobile << c.developer;
    }
}

TEST(Tools, TheLanguageTileNamesTheStoredLocale) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, "defaultText"},
        {"", "defaultText"},
        {"en", "en"},
        {"ja", "ja"},
        {"ru", "ru"},
        {"zh_CN", "zhCN"},
        {"de", std::nullopt},
    };
    for (const auto& [locale, key] : cases)
        EXPECT_EQ(localeNameKey(locale), key) << locale.value_or("(none)");
    ASSERT_EQ(localeChoices().size(), 5u);
    EXPECT_EQ(localeChoices()[0], std::nullopt);
    EXPECT_EQ(localeChoices()[4], "zh_CN");
}

TEST(Navigation, EachDestinationHasItsOwnGlyph) {
    std::set<const widgets::Glyph*> seen;
    for (int i = 0; i <= static_cast<int>(PageLabel::activity); ++i) {
        const auto label = PageLabel(static_cast<PageLabel::Value>(i));
        const auto g = destinationGlyph(label);
        ASSERT_TRUE(g) << enums::NameOf(label);
        EXPECT_FALSE(g->shapes.empty());
        for (const auto& s : g->shapes) EXPECT_FALSE(s->path().isEmpty()) << enums::NameOf(label);
        seen.insert(g.get());
    }
    // Activity and connections share the three nodes.
    EXPECT_EQ(destinationGlyph(PageLabel::activity), destinationGlyph(PageLabel::connections));
    EXPECT_EQ(seen.size(), 9u);
}

TEST(InitError, TheReportHoldsTheErrorThenTheTrace) {
    EXPECT_EQ(initErrorReport("boom", "at main\nat start"),
              "=== ERROR ===\nboom\n\n=== STACK TRACE ===\nat main\nat start");
}

}  // namespace
}  // namespace app::pages
