// The hot-key manager: what it registers and what a press runs.

#include <gtest/gtest.h>

#include "app/common/log_capture.h"
#include "app/manager/hot_keys.h"
#include "app/manager/keyboard.h"

namespace app::manager {
namespace {

models::HotKeyAction binding(enums::HotAction action, std::optional<std::int64_t> key,
                             std::vector<enums::KeyboardModifier> modifiers) {
    models::HotKeyAction a;
    a.action = action;
    a.key = key;
    a.modifiers = models::Set<enums::KeyboardModifier>(modifiers.begin(), modifiers.end());
    return a;
}

TEST(HotKeyManager, SendsCompleteBindingsOnlyAndRunsPresses) {
    common::LogCapture log;
    std::vector<std::vector<native_api::HotKeyRegistration>> sent;
    std::vector<native_api::HotKeyFailure> failures;
    int proxyToggles = 0;
    HotKeyDeps deps;
    deps.setHotKeys = [&](const std::vector<native_api::HotKeyRegistration>& keys) {
        sent.push_back(keys);
        return common::Deferred<std::vector<native_api::HotKeyFailure>>::ready(failures);
    };
    deps.actions[3] = [&] { ++proxyToggles; };
    HotKeyManager m(deps);
    using M = enums::KeyboardModifier;
    const models::List<models::HotKeyAction> bindings{
        binding(enums::HotAction::proxy, 0x13,  // HID P
                {M::control, M::alt}),
        binding(enums::HotAction::start, 0x16, {}),              // no modifier
        binding(enums::HotAction::view, std::nullopt, {M::control}),  // no key
    };
    m.onBindings(bindings);
    m.onBindings(bindings);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 1u);
    EXPECT_EQ(sent[0][0].id, 3u);
    EXPECT_EQ(sent[0][0].keyCode, std::uint32_t(Qt::Key_P));
    EXPECT_EQ(sent[0][0].modifiers,
              (std::vector<native_api::HotKeyModifier>{native_api::HotKeyModifier::control,
                                                       native_api::HotKeyModifier::alt}));
    m.onPressed(3);
    m.onPressed(7);
    m.onPressed(0);  // unbound here
    EXPECT_EQ(proxyToggles, 1);

    failures = {{4, "taken"}};
    m.onBindings({binding(enums::HotAction::tun, 0x17, {M::shift})});
    EXPECT_EQ(log.texts(), std::vector<std::string>{"[APP] hotkey tun not registered: taken"});
}

// The key table: the X server's key codes (evdev map) and the toolkit's keys to HID usages and back.
TEST(Keyboard, MapsPhysicalKeys) {
    struct Case {
        std::uint32_t x11;
        int qt;
        std::int64_t usage;
    };
    const Case cases[] = {
        {38, Qt::Key_A, 0x04},   {39, Qt::Key_S, 0x16},       {19, Qt::Key_0, 0x27},
        {36, Qt::Key_Return, 0x28}, {67, Qt::Key_F1, 0x3A},   {96, Qt::Key_F12, 0x45},
        {113, Qt::Key_Left, 0x50}, {37, Qt::Key_Control, 0xE0}, {64, Qt::Key_Alt, 0xE2},
        {50, Qt::Key_Shift, 0xE1}, {133, Qt::Key_Super_L, 0xE3}, {61, Qt::Key_Slash, 0x38},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HidUsageOfX11Keycode(c.x11), c.usage) << c.x11;
        EXPECT_EQ(HidUsageOfQtKey(c.qt), c.usage) << c.qt;
        EXPECT_EQ(QtKeyOfHidUsage(c.usage), c.qt) << c.usage;
    }
    // The right-hand keys have usages of their own; the toolkit names them as the left ones.
    EXPECT_EQ(HidUsageOfX11Keycode(105), 0xE4);  // Control_R
    EXPECT_EQ(QtKeyOfHidUsage(0xE4), Qt::Key_Control);
    EXPECT_EQ(HidUsageOfX11Keycode(0), std::nullopt);
    EXPECT_EQ(HidUsageOfX11Keycode(255), std::nullopt);
    EXPECT_EQ(QtKeyOfHidUsage(0x65), std::nullopt);
    EXPECT_EQ(ModifierUsages(enums::KeyboardModifier::control), (std::vector<std::int64_t>{0xE0, 0xE4}));
    EXPECT_TRUE(ModifierUsages(enums::KeyboardModifier::fn).empty());
}

// A binding of a key outside the table goes with key code 0, for the library to refuse and log.
TEST(HotKeyManager, KeyOutsideTheTableIsSentForTheLibraryToRefuse) {
    const auto r = toHotKeyRegistration(binding(enums::HotAction::mode, 0x65, {enums::KeyboardModifier::alt}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->keyCode, 0u);
}

}  // namespace
}  // namespace app::manager
