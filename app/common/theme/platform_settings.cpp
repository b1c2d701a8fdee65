/*
 * Reads desktop settings through GSettings and reports changes to one of them. Both one-shot
 * readers and the watcher get their object from the same lookup, which yields null when the schema
 * or key is absent. The readers then return their defaults, and the watcher stays idle with
 * nothing to release. Each caller owns the object it receives and must unref it.
 */
#include "app/common/theme/platform_settings.h"

#include <gio/gio.h>

#include <cmath>

namespace app::theme {

namespace {

constexpr const char* kSchema = "org.gnome.desktop.interface";

// g_settings_new aborts on a missing schema or key, so both are looked up first.
GSettings* interfaceSettings(const char* key) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return nullptr;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
    if (!schema) return nullptr;
    const bool has = g_settings_schema_has_key(schema, key);
    // The lookup returned a reference of its own, so it is dropped on both outcomes, once the key
    // check no longer needs it.
    g_settings_schema_unref(schema);
    return has ? g_settings_new(kSchema) : nullptr;
}

}  // namespace

bool platformAnimationsDisabled() {
    GSettings* s = interfaceSettings("enable-animations");
    if (!s) return false;
    const bool enabled = g_settings_get_boolean(s, "enable-animations");
    g_object_unref(s);
    return !enabled;
}

struct AnimationSettingWatcher::State {
    std::function<void(bool)> onChange;
    GSettings* settings = nullptr;
    gulong handler = 0;
};

AnimationSettingWatcher::AnimationSettingWatcher(std::function<void(bool)> onChange)
    : state_(std::make_unique<State>()) {
    state_->onChange = std::move(onChange);
    state_->settings = interfaceSettings("enable-animations");
    if (!state_->settings) return;
    // The handler gets a raw pointer to State. That stays valid because State lives on the heap
    // and the destructor disconnects the handler before State is freed.
    state_->handler = g_signal_connect(
        state_->settings, "changed::enable-animations", G_CALLBACK(+[](GSettings* s, gchar*, gpointer data) {
            static_cast<State*>(data)->onChange(!g_settings_get_boolean(s, "enable-animations"));
        }),
        state_.get());
}

AnimationSettingWatcher::~AnimationSettingWatcher() {
    if (!state_->settings) return;
    g_signal_handler_disconnect(state_->settings, state_->handler);
    g_object_unref(state_->settings);
}

double platformTextScaleFactor() {
    GSettings* s = interfaceSettings("text-scaling-factor");
    if (!s) return 1.0;
    const double v = g_settings_get_double(s, "text-scaling-factor");
    g_object_unref(s);
    // NaN and infinity fail isfinite, so they never reach a layout calculation.
    return std::isfinite(v) && v > 0 ? v : 1.0;
}

}  // namespace app::theme
