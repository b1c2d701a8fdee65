/*
 * Drives the animation and text scale readers and the watcher against GSettings' in-memory
 * backend. Values are written through a separate GSettings object and seen by the code under test
 * through the shared backend. The test is skipped where the desktop schema is not installed.
 */
#include "app/common/theme/platform_settings.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace app::theme {
namespace {

// The process's settings live in memory: the tests never touch the desktop's own.
const bool kMemoryBackend = (setenv("GSETTINGS_BACKEND", "memory", 1), true);

TEST(PlatformSettings, FollowsTheDesktopAnimationSetting) {
    ASSERT_TRUE(kMemoryBackend);
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
    if (!schema) GTEST_SKIP() << "the org.gnome.desktop.interface schema is not installed";
    g_settings_schema_unref(schema);
    GSettings* s = g_settings_new("org.gnome.desktop.interface");

    // Start from a known value, so that writing FALSE below is a real change.
    g_settings_set_boolean(s, "enable-animations", TRUE);
    EXPECT_FALSE(platformAnimationsDisabled());
    std::optional<bool> seen;
    {
        AnimationSettingWatcher watcher([&](bool disabled) { seen = disabled; });
        g_settings_set_boolean(s, "enable-animations", FALSE);
        EXPECT_TRUE(platformAnimationsDisabled());
        // The change arrives through the main context.
        while (!seen) g_main_context_iteration(nullptr, TRUE);
        EXPECT_TRUE(*seen);
    }
    seen.reset();
    g_settings_set_boolean(s, "enable-animations", TRUE);
    // Drain all pending events without blocking. A blocking iteration could wait forever here,
    // since no callback is expected.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(seen.has_value());  // a gone watcher hears nothing

    g_settings_set_double(s, "text-scaling-factor", 1.25);
    EXPECT_DOUBLE_EQ(platformTextScaleFactor(), 1.25);
    // The backend is shared by the whole process, so the scale goes back to its default for later
    // readers.
    g_settings_reset(s, "text-scaling-factor");
    g_object_unref(s);
}

}  // namespace
}  // namespace app::theme
