// The rules of the application, theme and hot-key screens, as tables.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/l10n/locale.h"
#include "app/views/config/app_rules.h"
#include "app_localizations.h"

namespace app::views::config {
namespace {

using M = enums::KeyboardModifier;
using A = enums::HotAction;

// HID usages.
constexpr std::int64_t kA = 0x04, kK = 0x0E, kS = 0x16, kF5 = 0x3E, kLeft = 0x50;
// Each side of the keyboard has its own usage, so the tests can check that left and right count as
// the same modifier.
constexpr std::int64_t kLCtrl = 0xE0, kLShift = 0xE1, kLAlt = 0xE2, kLWin = 0xE3, kRCtrl = 0xE4, kRAlt = 0xE6;

// The messages must be loaded because HotKeySubtitle returns a localized text when there is no
// key, and one case compares it with the English wording.
class AppRules : public ::testing::Test {
  protected:
    void SetUp() override { l10n::AppLocalizations::load(l10n::Locale("en")); }
};

// Passes the modifiers on in the order given, which lets a case present the same chord in two
// orders.
models::HotKeyAction bind(A action, std::optional<std::int64_t> key, std::vector<M> modifiers) {
    models::HotKeyAction b;
    b.action = action;
    b.key = key;
    b.modifiers = models::Set<M>(std::move(modifiers));
    return b;
}

TEST_F(AppRules, TextScalePercent) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::pair<double, const char*> cases[] = {
        {1.125, "113%"}, {1.0, "100%"}, {0.8, "80%"}, {1.4, "140%"}, {0.805, "81%"},
        {0.5, "80%"},    {9.0, "140%"}, {nan, "100%"}, {std::numeric_limits<double>::infinity(), "100%"},
    };
    for (const auto& [scale, text] : cases) EXPECT_EQ(TextScalePercent(scale), text) << scale;
}

// The widths sit around the points where the rule changes. 200 needs ceil(2.08) = 3 columns, so
// the side is (200 - 32) / 3 = 56; 96 would fit one column but is raised to 3; 0 and -5 must give
// a side of 0, not a negative one.
TEST_F(AppRules, ColorGrid) {
    const struct {
        double width;
        int columns;
        double side;
    } cases[] = {{200, 3, 56}, {500, 6, (500 - 80) / 6.0}, {96, 3, 64.0 / 3}, {0, 3, 0}, {-5, 3, 0}, {193, 3, (193 - 32) / 3.0}};
    for (const auto& c : cases) {
        const auto g = ColorGridOf(c.width);
        EXPECT_EQ(g.columns, c.columns) << c.width;
        EXPECT_DOUBLE_EQ(g.side, c.side) << c.width;
    }
}

TEST_F(AppRules, ColorListEdits) {
    const auto defaults = models::ThemeProps{};
    EXPECT_FALSE(IsDefaultColors(defaults)) << "the record's default variant is fidelity";
    // Starts from a dark, pure black theme to show that the reset touches the colour fields and
    // nothing else.
    const auto reset = ResetColors(defaults.copyWith({.themeMode = enums::ThemeMode::dark, .pureBlack = true}));
    EXPECT_TRUE(IsDefaultColors(reset));
    EXPECT_EQ(reset.themeMode, enums::ThemeMode::dark);
    EXPECT_TRUE(reset.pureBlack);
    // One differing field, here the variant, is enough to stop the colours counting as default.
    EXPECT_FALSE(IsDefaultColors(reset.copyWith({.schemeVariant = enums::SchemeVariant::vibrant})));

    // Removal: {selected, marked, list after, selected after}.
    const std::int64_t blue = 0xFF007AFF, red = 0xFFFF2D55;
    struct Case {
        std::optional<std::int64_t> selected;
        std::int64_t marked;
        std::vector<std::int64_t> list;
        std::optional<std::int64_t> after;
    };
    const Case cases[] = {
        {red, red, {blue, red}, blue},            // the selected one goes: blue is still listed
        {red, red, {red}, std::nullopt},          // blue gone: the system colour
        {blue, blue, {blue, red}, std::nullopt},  // blue itself
        {blue, red, {blue, red}, blue},           // another one stays selected
        {std::nullopt, red, {red}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = defaults;
        p.primaryColor = c.selected;
        p.primaryColors = models::IntList(c.list);
        const auto next = RemoveColor(p, c.marked);
        EXPECT_EQ(next.primaryColor, c.after);
        for (auto x : next.primaryColors) EXPECT_NE(x, c.marked);
        // Holds because each case lists its marked colour exactly once.
        EXPECT_EQ(next.primaryColors.size(), c.list.size() - 1);
    }

    EXPECT_FALSE(AddColor(defaults, red)) << "already listed";
    const auto added = AddColor(defaults, 0xFF123456);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->primaryColors.back(), 0xFF123456);
    // The eight default colours and the new one.
    EXPECT_EQ(added->primaryColors.size(), 9u);
    EXPECT_EQ(added->primaryColor, defaults.primaryColor) << "not selected";
}

// The expected modifier order is the enumeration's, not that of the case. A usage without a known
// label, even a negative one, still yields text, and a modifier key used as the main key is
// labelled like any other.
TEST_F(AppRules, HotKeySubtitle) {
    const struct {
        models::HotKeyAction binding;
        const char* text;
    } cases[] = {
        {bind(A::start, kS, {M::alt, M::control}), "ALT CTRL+S"},
        {bind(A::start, kS, {M::control, M::alt}), "ALT CTRL+S"},  // a stored set in another order
        {bind(A::start, kS, {}), "S"},
        {bind(A::start, std::nullopt, {M::control}), "No hotkeys yet"},
        {bind(A::view, kF5, {M::shift, M::meta}), "WIN SHIFT+F5"},
        {bind(A::mode, kLeft, {M::capsLock, M::fn}), "CAPSLOCK FN+←"},
        {bind(A::tun, 0x65, {M::control}), "CTRL+Unknown"},
        {bind(A::tun, -1, {M::control}), "CTRL+Unknown"},
        {bind(A::tun, kLShift, {M::control}), "CTRL+SHIFT"},
    };
    for (const auto& c : cases) EXPECT_EQ(HotKeySubtitle(c.binding), c.text) << c.text;
}

// `held` normally includes the pressed key itself, as the recorder adds it before calling. That is
// why Ctrl alone must not come out as control plus CTRL.
TEST_F(AppRules, RecordKey) {
    const struct {
        std::int64_t key;
        std::vector<std::int64_t> held;
        std::vector<M> modifiers;
    } cases[] = {
        {kLCtrl, {kLCtrl}, {}},                              // Ctrl alone: the key CTRL, no modifier
        {kK, {kLCtrl, kK}, {M::control}},                    // then K
        {kA, {kLShift, kA}, {M::shift}},
        {kLShift, {kLCtrl, kLShift}, {M::control}},          // Ctrl held, then Shift
        {kS, {kRCtrl, kRAlt, kS}, {M::alt, M::control}},     // right keys count, in the set's order
        {kS, {kLWin, kLAlt, kLCtrl, kLShift}, {M::alt, M::control, M::meta, M::shift}},
        {kK, {}, {}},
    };
    for (const auto& c : cases) {
        const auto b = RecordKey(A::proxy, c.key, c.held);
        EXPECT_EQ(b.action, A::proxy);
        EXPECT_EQ(b.key, c.key);
        // Compared as a sequence, so the cases fix the order of the modifiers as well as their
        // presence: right Ctrl and right Alt come out as alt, then control.
        EXPECT_EQ(std::vector<M>(b.modifiers.begin(), b.modifiers.end()), c.modifiers) << c.key;
    }
}

// Checks first, then edits, against one stored chord, Ctrl+Alt+S for start. A conflict needs the
// key and the whole modifier set to match: S with alt alone passes, and so does K with both
// modifiers. The action plays no part in it, so confirming start's own chord again also conflicts.
TEST_F(AppRules, ConfirmAndStore) {
    const models::List<models::HotKeyAction> stored{bind(A::start, kS, {M::control, M::alt})};
    const struct {
        models::HotKeyAction binding;
        HotKeyCheck check;
    } cases[] = {
        {bind(A::view, kK, {}), HotKeyCheck::invalid},
        {bind(A::view, kLCtrl, {}), HotKeyCheck::invalid},
        {bind(A::view, std::nullopt, {M::control}), HotKeyCheck::invalid},
        {bind(A::view, kS, {M::alt, M::control}), HotKeyCheck::conflict},   // any order
        {bind(A::start, kS, {M::alt, M::control}), HotKeyCheck::conflict},  // its own, unchanged
        {bind(A::view, kS, {M::alt}), HotKeyCheck::ok},
        {bind(A::view, kK, {M::alt, M::control}), HotKeyCheck::ok},
    };
    for (const auto& c : cases) EXPECT_EQ(CheckHotKey(stored, c.binding), c.check) << HotKeySubtitle(c.binding);

    // No binding for view is stored yet, so this one is appended at index 1.
    auto list = UpdateOrAddHotKey(stored, bind(A::view, kK, {M::alt}));
    ASSERT_EQ(list.size(), 2u);
    // Clearing a hot key replaces its entry with one that has no key, so the size stays 2 and
    // start keeps index 0.
    list = UpdateOrAddHotKey(list, bind(A::start, std::nullopt, {}));  // removed: stored empty
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].action, A::start);
    EXPECT_FALSE(list[0].key);
    EXPECT_EQ(list[1].key, kK);
}

}  // namespace
}  // namespace app::views::config
