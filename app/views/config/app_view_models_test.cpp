// The application, theme and hot-key view-models over a state container on a fake clock.

#include <gtest/gtest.h>


#include <cstdlib>

#include "app/common/fake_clock.h"
#include "app/common/qt_test_support.h"
#include "app/common/xvfb_test_support.h"
#include "app/manager/desktop_bindings.h"
#include "app/manager/keyboard.h"
#include "app/packages/native_api/native_lib.h"
#include "app/l10n/locale.h"
#include "app/manager/auto_launch.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/providers/state/navigation.h"
#include "app/views/config/app_rules.h"
#include "app/views/config/app_view_models.h"
#include "app/views/config/view_models.h"
#include "app/widgets/theme/theme_object.h"
#include "app_localizations.h"

namespace app::views::config {
namespace {

namespace p = app::providers;
using namespace std::chrono_literals;

// A state container built from the default config on a clock that moves only when a test advances
// it. The clock is declared before the container because members are constructed in declaration
// order and destroyed in reverse, so the pointer handed to the container stays valid for its whole
// life. The English strings are loaded because the tests compare labels and messages literally.
struct AppFake {
    common::FakeClock clock;
    p::Container c;
    AppFake() : c(p::buildConfigOverrides(models::Config::defaults()), &clock) {
        l10n::AppLocalizations::load(l10n::Locale("en"));
    }
    // Flushes before reading, so a test can assert right after a view-model call without a flush
    // of its own.
    models::ThemeProps theme() {
        c.flush();
        return c.read(p::themeSettingProvider);
    }
};

// The page's switch writes the setting; the registration follows 600 ms after the last change,
// so on and off again within that time never touches it.
TEST(AppViewModels, AutoLaunchSwitchReachesTheRegistrationAfterItsDebounce) {
    AppFake f;
    std::vector<bool> updates;
    manager::AutoLaunchFollower follower(f.clock, [&](bool on) { updates.push_back(on); });
    const auto sub = manager::followAutoLaunch(f.c, follower);
    StateSettings page(f.c);

    EXPECT_TRUE(page.setValue("app.autoLaunch", true));
    f.c.flush();
    // The second change comes 300 ms into the wait and starts it anew. After 599 ms more, 899 ms
    // have passed since the first change and still nothing was delivered; the next millisecond
    // completes 600 ms since the last one. The callback then runs once, with the final value only.
    f.clock.advance(300ms);
    EXPECT_TRUE(page.setValue("app.autoLaunch", false));
    f.c.flush();
    f.clock.advance(599ms);
    EXPECT_TRUE(updates.empty());
    f.clock.advance(1ms);
    EXPECT_EQ(updates, std::vector<bool>{false});

    EXPECT_TRUE(page.setValue("app.autoLaunch", true));
    f.c.flush();
    f.clock.advance(600ms);
    EXPECT_EQ(updates, (std::vector<bool>{false, true}));
    EXPECT_EQ(page.value("app.autoLaunch").toBool(), true);

    // The ten switches each write their own field only.
    const char* fields[] = {"minimizeOnExit", "autoLaunch",  "silentLaunch",        "autoRun",         "isAnimateToPage",
                            "openLogs",       "closeConnections", "onlyStatisticsProxy", "autoCheckUpdate", "checkCertificate"};
    // Whole records are compared as JSON, so a switch that also altered a neighbouring field would
    // fail here. Inverting the current value makes the check independent of each field's default.
    // The string "yes" must be refused rather than converted to a bool.
    for (const char* field : fields) {
        const QString path = QString("app.") + field;
        const auto before = f.c.read(p::appSettingProvider);
        const bool was = page.value(path).toBool();
        EXPECT_TRUE(page.setValue(path, !was)) << field;
        f.c.flush();
        auto after = f.c.read(p::appSettingProvider).toJson();
        auto expected = before.toJson();
        expected[field] = !was;
        EXPECT_EQ(after, expected) << field;
        EXPECT_FALSE(page.setValue(path, QString("yes"))) << field << ": not a switch value";
    }
}

// Follows one theme record through the tile operations; each step builds on the state the previous
// one left.
TEST(AppViewModels, ThemeColoursMarkRemoveAddAndReset) {
    AppFake f;
    ThemeSettings t(f.c);
    // The record starts from its group default: FF007AFF of the eight, variant fidelity.
    EXPECT_EQ(t.tileColors().size(), 9);
    // Tile 0 is the system colour, so a listed colour sits one past its list index: the eight
    // colours give nine tiles, and the first colour is tile 1.
    EXPECT_EQ(t.selectedTile(), 1);
    EXPECT_FALSE(t.isDefault());
    EXPECT_EQ(t.variantLabels().value(t.variant()), "Fidelity");

    t.selectTile(4);  // FFFF2D55
    EXPECT_EQ(f.theme().primaryColor, 0xFFFF2D55);
    t.markTile(0);
    EXPECT_EQ(t.markedTile(), -1) << "the system tile marks nothing";
    t.markTile(4);
    EXPECT_EQ(t.markedTile(), 4);
    EXPECT_TRUE(t.back()) << "the first back only clears the mark";
    EXPECT_FALSE(t.back());
    t.markTile(4);
    // The marked colour is also the selected one, so removing it must both shorten the list from
    // eight to seven and move the selection, here back to FF007AFF.
    t.removeMarked();
    EXPECT_EQ(t.markedTile(), -1);
    EXPECT_EQ(f.theme().primaryColor, 0xFF007AFF);
    EXPECT_EQ(f.theme().primaryColors.size(), 7u);

    EXPECT_FALSE(t.addColor(QColor::fromRgba(0xFF5856D6))) << "already listed";
    EXPECT_TRUE(t.addColor(QColor::fromRgba(0xFF123456)));
    EXPECT_EQ(f.theme().primaryColors.back(), 0xFF123456);
    // A default-constructed QColor is invalid, and is refused like a duplicate.
    EXPECT_FALSE(t.addColor(QColor()));

    t.selectTile(0);
    EXPECT_EQ(f.theme().primaryColor, std::nullopt);
    EXPECT_EQ(t.selectedTile(), 0);
    t.selectTile(99);  // out of range: nothing
    EXPECT_EQ(f.theme().primaryColor, std::nullopt);

    // Dark mode and pure black are set first so that the reset has something to leave alone: it
    // restores the colours and the variant, not these two.
    f.c.notifier<p::ThemeSetting>(p::themeSettingProvider)->update([](const models::ThemeProps& x) {
        return x.copyWith({.themeMode = enums::ThemeMode::dark, .pureBlack = true});
    });
    t.reset();
    EXPECT_TRUE(t.isDefault());
    EXPECT_EQ(t.variantLabels().value(t.variant()), "Content");
    EXPECT_EQ(f.theme().themeMode, enums::ThemeMode::dark);
    EXPECT_TRUE(f.theme().pureBlack);
    t.setVariant(4);
    EXPECT_FALSE(t.isDefault());
    // An index outside the variants is ignored, so the variant chosen by index 4 stays.
    t.setVariant(99);
    EXPECT_EQ(f.theme().schemeVariant, enums::SchemeVariant::vibrant);
}

TEST(AppViewModels, TextScaleAndModes) {
    AppFake f;
    ThemeSettings t(f.c);
    // 1.125 is 112.5 percent, and the half is rounded up to 113 for display while the stored scale
    // keeps its full value.
    t.setTextScale(1.125);
    EXPECT_EQ(t.textScaleText(), "113%");
    EXPECT_FALSE(f.theme().textScale.enable) << "the slider keeps the switch";
    t.setTextScaleEnabled(true);
    EXPECT_DOUBLE_EQ(f.theme().textScale.scale, 1.125) << "the switch keeps the scale";
    // Values above the range are clamped to its upper end, 1.4.
    t.setTextScale(3);
    EXPECT_DOUBLE_EQ(f.theme().textScale.scale, 1.4);
    // NaN compares false with both bounds, so a plain clamp would let it through; it must come out
    // as 1.0.
    t.setTextScale(std::numeric_limits<double>::quiet_NaN());
    EXPECT_DOUBLE_EQ(f.theme().textScale.scale, 1.0);
    t.setThemeMode("light");
    EXPECT_EQ(t.themeMode(), "light");
    // An unknown mode name leaves the earlier choice in place.
    t.setThemeMode("dusk");
    EXPECT_EQ(t.themeMode(), "light");
    EXPECT_EQ(f.theme().themeModePolicyVersion, 1);
}

// The app's theme object takes what `genColorScheme` makes of the settings.
TEST(AppViewModels, TheAppThemeFollowsTheSettings) {
    AppFake f;
    widgets::theme::ThemeObject appTheme;
    AppThemeFollower follower(f.c);
    follower.setTheme(&appTheme);
    ThemeSettings t(f.c);
    // Works out the expected colour from the provider, apart from the theme object. The flush
    // comes first because a pending mode change can alter the brightness that selects the scheme.
    const auto primaryOf = [&] {
        f.c.flush();
        const auto scheme = f.c.read(p::genColorSchemeProvider(follower.brightness())).scheme;
        return widgets::theme::ThemeObject::toQColor(scheme.primary);
    };
    struct Step {
        const char* name;
        std::function<void()> change;
        bool dark;
    };
    // The steps are cumulative and their order matters: each must yield a primary colour different
    // from the one before. The last step also sets the system's brightness to light, which shows
    // only because the mode is then "system"; the step before it was still dark.
    const Step steps[] = {
        {"light mode", [&] { t.setThemeMode("light"); }, false},
        {"a seed", [&] { t.selectTile(4); }, false},
        {"a variant", [&] { t.setVariant(0); }, false},
        {"dark", [&] { t.setThemeMode("dark"); }, true},
        {"the system colour", [&] { t.selectTile(0); }, true},
        {"the system's brightness",
         [&] {
             t.setThemeMode("system");
             f.c.notifier<p::SystemBrightness>(p::systemBrightnessProvider)->setState(models::Brightness::light);
         },
         false},
    };
    // Starts as an invalid colour, so the first step's comparison with it holds for any valid
    // colour.
    QColor previous;
    for (const auto& s : steps) {
        s.change();
        // Must come before the checks on the theme object, since the flush inside it is what
        // brings the change to the follower.
        const QColor expected = primaryOf();
        EXPECT_EQ(appTheme.dark(), s.dark) << s.name;
        EXPECT_EQ(appTheme.colors().value("primary").value<QColor>(), expected) << s.name;
        EXPECT_NE(expected, previous) << s.name << ": the step changes the scheme";
        previous = expected;
    }
    t.setPureBlack(true);
    f.c.flush();
    EXPECT_TRUE(appTheme.pureBlack());
    // The scale is stored while the switch is off, but the theme object stays at 1.0; turning the
    // switch on brings out the stored 1.2.
    t.setTextScale(1.2);
    f.c.flush();
    EXPECT_DOUBLE_EQ(appTheme.textScale(), 1.0) << "scaling is off";
    t.setTextScaleEnabled(true);
    f.c.flush();
    EXPECT_DOUBLE_EQ(appTheme.textScale(), 1.2);
}

// The recorder's confirm: the checks, then the store of the one action's binding. (Its keyboard
// handler is tested on a window, under Qt Quick Test.)
TEST(AppViewModels, HotKeysConfirmAndRemove) {
    AppFake f;
    HotKeySettings settings(f.c);
    const auto& s = l10n::currentAppLocalizations();
    using A = enums::HotAction;
    // Usages from the HID keyboard page, the form in which bindings are stored.
    constexpr std::int64_t kS = 0x16, kA = 0x04, kK = 0x0E, kLCtrl = 0xE0, kLAlt = 0xE2, kLShift = 0xE1;
    // Builds the binding from the last key pressed and all keys held, as the recorder does. The
    // flush lets the next call's conflict check see what this one stored.
    const auto confirm = [&](A action, std::int64_t key, std::vector<std::int64_t> held) {
        const auto r = settings.confirm(RecordKey(action, key, held));
        f.c.flush();
        return r;
    };
    // A key without a modifier and a modifier without a key are both refused, and neither leaves
    // anything in the store.
    EXPECT_EQ(confirm(A::start, kK, {kK}), QString::fromStdString(s.inputCorrectHotkey()));
    EXPECT_EQ(confirm(A::start, kLCtrl, {kLCtrl}), QString::fromStdString(s.inputCorrectHotkey()));
    EXPECT_TRUE(f.c.read(p::hotKeyActionsProvider).empty());
    EXPECT_EQ(confirm(A::start, kS, {kLCtrl, kLAlt, kS}), "");
    // Modifiers are shown in a fixed order, not the order pressed: Ctrl went down first, yet ALT
    // is listed first.
    EXPECT_EQ(settings.subtitle(0), "ALT CTRL+S");
    // The same keys held in another order still conflict, so the order of modifiers plays no part
    // in the comparison.
    EXPECT_EQ(confirm(A::view, kS, {kLAlt, kLCtrl, kS}), "Hotkey conflict");
    EXPECT_EQ(settings.subtitle(1), "No hotkeys yet");
    EXPECT_EQ(confirm(A::start, kS, {kLCtrl, kLAlt, kS}), "Hotkey conflict") << "its own, unchanged";
    EXPECT_EQ(confirm(A::view, kA, {kLShift, kA}), "");
    EXPECT_EQ(settings.subtitle(1), "SHIFT+A");
    settings.remove(1);
    f.c.flush();
    EXPECT_EQ(settings.subtitle(1), "No hotkeys yet");
    const auto stored = f.c.read(p::hotKeyActionsProvider);
    // Removing clears the key but keeps the action's entry, so two entries remain and the second
    // has no key.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].key, kS);
    EXPECT_FALSE(stored[1].key);
    EXPECT_EQ(settings.label(0), "Start/Stop");
    EXPECT_EQ(settings.label(1), "Show/Hide");
    EXPECT_EQ(settings.label(4), "TUN");
}

// A binding recorded from the X server's key codes reaches the X11 grabs of the native library
// through the hot-key manager, and each press of Ctrl+Alt+S runs Start/Stop.
TEST(HotKeyRegistration, CtrlAltSRecordedFromX11KeyCodesRunsStartOnEachPress) {
    if (!common::Installed("Xvfb") || !common::Installed("xdotool"))
        GTEST_SKIP() << "Xvfb and xdotool are not installed";
    common::TestApp();
    common::Xvfb x;
    ASSERT_TRUE(x.ready());
    // The library's hot key thread opens the display named here.
    ::setenv("DISPLAY", x.display().c_str(), 1);
    auto& lib = native_api::NativeLib::instance();
    common::Await(lib.init(ZV_NATIVE_API_LIBRARY, native_api::NativeContentHash()));

    AppFake f;
    HotKeySettings settings(f.c);
    // What the recorder makes of Control_L, Alt_L and s under the evdev key map.
    const auto usage = [](std::uint32_t x11) { return manager::HidUsageOfX11Keycode(x11).value(); };
    // X key codes under evdev are the kernel's codes plus 8: 39 is 31 (S), 37 is 29 (left Ctrl)
    // and 64 is 56 (left Alt).
    ASSERT_EQ(settings.confirm(RecordKey(enums::HotAction::start, usage(39), {usage(37), usage(64), usage(39)})), "");
    f.c.flush();
    EXPECT_EQ(settings.subtitle(0), "ALT CTRL+S");

    int starts = 0;
    bool registered = false;
    std::vector<native_api::HotKeyFailure> failures;
    manager::HotKeyDeps deps = manager::nativeHotKeys(f.c);
    // Keeps the native function before the member is replaced; a wrapper that called the member
    // itself would recurse without end.
    auto native = deps.setHotKeys;
    deps.setHotKeys = [&, native](const std::vector<native_api::HotKeyRegistration>& keys) {
        auto d = native(keys);
        // The failures are stored before the flag is set, so whoever waits on the flag finds them
        // filled in.
        d.onDone([&, d] {
            if (!d.error()) failures = d.get();
            registered = true;
        });
        return d;
    };
    // Slot 0 is Start/Stop; counting replaces the real action, so the test needs no running core.
    deps.actions[0] = [&] { ++starts; };
    manager::HotKeyManager m(deps);
    lib.hotKeyEvents([&](std::uint32_t index) { m.onPressed(index); });
    x.connected();
    m.onBindings(f.c.read(p::hotKeyActionsProvider));
    // The keys may be pressed only once registration has finished, since a press before the grab
    // exists would be lost.
    ASSERT_TRUE(common::SpinUntil([&] { return registered; }));
    ASSERT_TRUE(failures.empty()) << failures.front().message;

    ASSERT_TRUE(x.press("ctrl+alt+s"));
    ASSERT_TRUE(common::SpinUntil([&] { return starts == 1; }));
    // Sent only after the first press was counted, so reaching 2 proves that the grab outlives its
    // first use.
    ASSERT_TRUE(x.press("ctrl+alt+s"));
    ASSERT_TRUE(common::SpinUntil([&] { return starts == 2; }));
}

}  // namespace
}  // namespace app::views::config
