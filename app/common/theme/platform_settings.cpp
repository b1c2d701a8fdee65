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

double platformTextScaleFactor() {
    GSettings* s = interfaceSettings("text-scaling-factor");
    if (!s) return 1.0;
    const double v = g_settings_get_double(s, "text-scaling-factor");
    g_object_unref(s);
    return std::isfinite(v) && v > 0 ? v : 1.0;
}

}  // namespace app::theme
