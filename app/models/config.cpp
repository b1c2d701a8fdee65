/*
 * Gives the settings groups their fresh-installation defaults, their tolerant readers and the
 * migrations of older stored data. The Safe rules in Config's field list lead to a group's
 * safeFromJson, which hands ReadTolerant a label for the log, the group default and a strict
 * reader that may throw. Theme data is migrated before its strict reader sees it, and VPN data
 * inside VpnProps::fromJson. The group defaults are function-local statics, built on first use, so
 * the references handed out stay valid while the program runs.
 */
#include "app/models/config.h"

#include "app/models/record_json.h"

namespace app::models {

ZV_RECORD_IMPL(AppSettingProps)
ZV_RECORD_JSON_IMPL(AppSettingProps)
ZV_RECORD_IMPL_NO_TEXT(AuthenticationProps)
ZV_RECORD_JSON_IMPL(AuthenticationProps)
ZV_RECORD_IMPL(NetworkProps)
ZV_RECORD_JSON_IMPL(NetworkProps)
ZV_RECORD_IMPL(AccessControlProps)
ZV_RECORD_JSON_IMPL(AccessControlProps)
ZV_RECORD_IMPL(VpnProps)
ZV_RECORD_JSON_CUSTOM_IMPL(VpnProps)
ZV_RECORD_IMPL(TextScale)
ZV_RECORD_JSON_IMPL(TextScale)
ZV_RECORD_IMPL(ThemeProps)
ZV_RECORD_JSON_IMPL(ThemeProps)
ZV_RECORD_IMPL(ProxiesStyleProps)
ZV_RECORD_JSON_IMPL(ProxiesStyleProps)
ZV_RECORD_IMPL(WindowProps)
ZV_RECORD_JSON_IMPL(WindowProps)
ZV_RECORD_IMPL(Config)
ZV_RECORD_JSON_IMPL(Config)

namespace {

// The three seed colours of older versions, which the theme migration replaces.
constexpr std::int64_t kLegacyColors[] = {4292395203, 4278661186, 4284378111};

// Compares as double, so a colour stored as 4292395203.0 matches too. The values lie below 2^32,
// which a double holds exactly.
bool IsLegacyColor(const Json& v) {
    if (!v.is_number()) return false;
    const double n = v.get<double>();
    for (auto c : kLegacyColors)
        if (n == static_cast<double>(c)) return true;
    return false;
}

}  // namespace

const AppSettingProps& AppSettingProps::groupDefault() {
    static const AppSettingProps v{.locale = "zh_CN"};
    return v;
}

AppSettingProps AppSettingProps::safeFromJson(const Json* json) {
    return ReadTolerant(json, "app settings", groupDefault(), [](const Json& j) { return fromJson(j); });
}

AuthenticationProps AuthenticationProps::fromJson(const Json* json) {
    return json ? fromJson(*json) : AuthenticationProps{};
}

StrList AuthenticationProps::credentials() const {
    // An empty user name gives no entry, but an empty password still gives one: user "u" becomes
    // "u:".
    if (!enable || username.empty()) return {};
    return {username + ":" + password};
}

// Masks the password, so the record can be printed without showing it; ZV_RECORD_IMPL_NO_TEXT
// above leaves this method to be written here.
std::string AuthenticationProps::toString() const {
    return std::string("AuthenticationProps(enable: ") + (enable ? "true" : "false") +
           ", username: " + username + ", password: ***)";
}

const StrList& DefaultBypassDomain() {
    static const StrList v = {
        // The private range is 172.16.0.0/12: "172.2*" would also take public addresses such as
        // 172.200.0.1 past the proxy, so its second octets are listed one by one.
        "*baidu.com", "*bdstatic.com", "*qq.com",  "*gtimg.cn", "res.wx.qq.com", "localhost",
        "*.local",    "127.*",         "10.*",     "172.16.*",  "172.17.*",      "172.18.*",
        "172.19.*",   "172.20.*",      "172.21.*", "172.22.*",  "172.23.*",      "172.24.*",
        "172.25.*",   "172.26.*",      "172.27.*", "172.28.*",  "172.29.*",      "172.30.*",
        "172.31.*",   "192.168.*",     "::1",
    };
    return v;
}

const NetworkProps& NetworkProps::groupDefault() {
    static const NetworkProps v{.systemProxy = false};
    return v;
}

NetworkProps NetworkProps::safeFromJson(const Json* json) {
    return ReadTolerant(json, "network settings", groupDefault(), [](const Json& j) { return fromJson(j); });
}

VpnProps VpnProps::fromJson(const Json& json) {
    // Must come first: on a value that is not an object, contains returns false, and the
    // assignment to copy below would throw another kind of error or turn a null into an object.
    RequireObject(json, "VpnProps");
    // Groups stored before the bypass policy had a version never let apps bypass the VPN.
    if (json.contains("bypassPolicyVersion")) return fromJsonFields(json);
    // The copy still lacks bypassPolicyVersion, so the field takes its default of 1. Once the
    // record is written the key is present, and a later choice of allowBypass is kept.
    Json copy = json;
    copy["allowBypass"] = false;
    return fromJsonFields(copy);
}

const VpnProps& VpnProps::groupDefault() {
    static const VpnProps v;
    return v;
}

VpnProps VpnProps::safeFromJson(const Json* json) {
    return ReadTolerant(json, "vpn settings", groupDefault(), [](const Json& j) { return fromJson(j); });
}

const IntList& DefaultPrimaryColors() {
    static const IntList v = {4278221567, 4283979478, 4289680094, 4294913365,
                              4294939904, 4281648985, 4281381063, 4287532691};
    return v;
}

// Runs two separate steps: the theme mode is reset when the policy version is absent, and the
// colours are changed when primaryColor is a legacy one. With any other primaryColor the second
// step is skipped whole, even if the primaryColors list has legacy colours in it. A value that is
// not an object comes back unchanged, for the strict reader to reject.
Json migrateLegacyDefaultTheme(const Json& theme) {
    Json copy = theme;
    if (!copy.is_object()) return copy;
    if (!copy.contains("themeModePolicyVersion")) copy["themeMode"] = "system";
    auto color = copy.find("primaryColor");
    if (color == copy.end() || !IsLegacyColor(*color)) return copy;
    copy["primaryColor"] = kDefaultPrimaryColor;
    auto variant = copy.find("schemeVariant");
    // Only "content" is replaced, and only along with a legacy colour; a variant such as "vibrant"
    // stays as stored.
    if (variant != copy.end() && *variant == "content") *variant = "fidelity";
    auto colors = copy.find("primaryColors");
    if (colors != copy.end() && colors->is_array())
        for (auto& c : *colors)
            if (IsLegacyColor(c)) c = kDefaultPrimaryColor;
    return copy;
}

const ThemeProps& ThemeProps::groupDefault() {
    static const ThemeProps v{.primaryColor = kDefaultPrimaryColor};
    return v;
}

ThemeProps ThemeProps::safeFromJson(const Json* json) {
    // The migration runs inside the reader passed to ReadTolerant, so an error in either step is
    // handled in the same way.
    return ReadTolerant(json, "theme settings", groupDefault(),
                        [](const Json& j) { return fromJson(migrateLegacyDefaultTheme(j)); });
}

const ProxiesStyleProps& ProxiesStyleProps::groupDefault() {
    static const ProxiesStyleProps v;
    return v;
}

ProxiesStyleProps ProxiesStyleProps::safeFromJson(const Json* json) {
    return ReadTolerant(json, "proxies style settings", groupDefault(),
                        [](const Json& j) { return fromJson(j); });
}

const WindowProps& WindowProps::groupDefault() {
    static const WindowProps v;
    return v;
}

WindowProps WindowProps::safeFromJson(const Json* json) {
    return ReadTolerant(json, "window settings", groupDefault(), [](const Json& j) { return fromJson(j); });
}

Size WindowProps::size() const {
    // Both sides are replaced together: 1024 by 0 gives 680 by 580, not 1024 by 580.
    if (width <= 0 || height <= 0) return Size{.width = 680, .height = 580};
    return Size{.width = width, .height = height};
}

const Config& Config::defaults() {
    static const Config v;
    return v;
}

// Groups with a Safe rule recover by themselves, but damage in the other fields of Config still
// throws from here.
Config Config::realFromJson(const Json* json) { return json ? fromJson(*json) : defaults(); }

}  // namespace app::models
