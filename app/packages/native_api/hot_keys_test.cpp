// Global hot keys under Xvfb, pressed with xdotool.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/common/qt_test_support.h"
#include "app/common/xvfb_test_support.h"
#include "app/packages/native_api/native_lib.h"

namespace app::native_api {
namespace {

using common::Installed;
using common::Xvfb;

TEST(HotKeys, ARegisteredKeyFiresUntilItIsReplaced) {
    if (!Installed("Xvfb") || !Installed("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are not installed";
    common::TestApp();
    Xvfb x;
    ASSERT_TRUE(x.ready());
    // The library's hot key thread opens the display named here.
    ::setenv("DISPLAY", x.display().c_str(), 1);
    NativeLib& lib = NativeLib::instance();
    common::Await(lib.init(ZV_NATIVE_API_LIBRARY, NativeContentHash()));
    std::vector<std::uint32_t> pressed;
    lib.hotKeyEvents([&](std::uint32_t id) { pressed.push_back(id); });
    x.connected();

    const HotKeyRegistration p{7, 'P', {HotKeyModifier::control, HotKeyModifier::alt}};
    const HotKeyRegistration q{8, 'Q', {HotKeyModifier::control, HotKeyModifier::alt}};
    EXPECT_TRUE(common::Await(lib.setHotKeys({p})).empty());
    ASSERT_TRUE(x.press("ctrl+alt+p"));
    ASSERT_TRUE(common::SpinUntil([&] { return !pressed.empty(); }));
    EXPECT_EQ(pressed, std::vector<std::uint32_t>{7});

    // Without it the key no longer fires; the key pressed after it shows its press was seen.
    EXPECT_TRUE(common::Await(lib.setHotKeys({q})).empty());
    ASSERT_TRUE(x.press("ctrl+alt+p"));
    ASSERT_TRUE(x.press("ctrl+alt+q"));
    ASSERT_TRUE(common::SpinUntil([&] { return pressed.size() >= 2; }));
    EXPECT_EQ(pressed, (std::vector<std::uint32_t>{7, 8}));

    // Keys it cannot take come back with a reason.
    const auto failures =
        common::Await(lib.setHotKeys({q, {9, 0x0FFFFFFF, {}}, {10, 'R', {HotKeyModifier::fn}}}));
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].id, 9u);
    EXPECT_EQ(failures[1], (HotKeyFailure{10, "the fn modifier cannot be registered as a hot key"}));
}

}  // namespace
}  // namespace app::native_api
