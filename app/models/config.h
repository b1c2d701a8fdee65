/*
 * Declares the stored settings as field lists, from which the record macros build structs that can
 * be read, written, compared and changed by copy. Config nests the groups and reads those marked
 * Safe through their tolerant readers, so damage in one of them does not fail the others. Defaults
 * exist on two levels: the defaults in a group's own list fill keys missing from a stored group,
 * while groupDefault replaces a group that is absent or damaged. The quoted keys are the stored
 * format, so renaming one loses the value saved under the old name.
 */
#pragma once

// The app's stored settings: `Config` and its settings groups. Every group has a tolerant reader
// (`safeFromJson`) that never fails, and a group default that a fresh installation starts from.

#include "app/models/common.h"
#include "app/models/varnel_config.h"
#include "app/models/zelk_firewall.h"

namespace app::models {

// Needs 64 bits: 4278221567 is above 2147483647, the largest signed 32-bit value. It is also the
// first entry of DefaultPrimaryColors.
inline constexpr std::int64_t kDefaultPrimaryColor = 4278221567;  // 0xFF007AFF

// The locale is unset here although groupDefault sets "zh_CN". A stored group without the key
// therefore reads as unset, and "zh_CN" comes only from an absent or damaged group.
#define ZV_FIELDS_AppSettingProps(F)                                                           \
    F(std::optional<std::string>, locale, "locale", std::nullopt, Plain)                       \
    F(bool, onlyStatisticsProxy, "onlyStatisticsProxy", false, Plain)                          \
    F(bool, showNotificationStopAction, "showNotificationStopAction", true, Plain)             \
    F(bool, autoLaunch, "autoLaunch", false, Plain)                                            \
    F(bool, silentLaunch, "silentLaunch", false, Plain)                                        \
    F(bool, autoRun, "autoRun", false, Plain)                                                  \
    F(bool, openLogs, "openLogs", false, Plain)                                                \
    F(bool, closeConnections, "closeConnections", true, Plain)                                 \
    F(std::string, testUrl, "testUrl", "https://www.gstatic.com/generate_204", Plain)          \
    F(bool, isAnimateToPage, "isAnimateToPage", true, Plain)                                   \
    F(bool, autoCheckUpdate, "autoCheckUpdate", true, Plain)                                   \
    F(bool, showLabel, "showLabel", true, Plain)                                               \
    F(bool, disclaimerAccepted, "disclaimerAccepted", false, Plain)                            \
    F(bool, crashlyticsTip, "crashlyticsTip", false, Plain)                                    \
    F(bool, crashlytics, "crashlytics", false, Plain)                                          \
    F(bool, minimizeOnExit, "minimizeOnExit", true, Plain)                                     \
    F(bool, hidden, "hidden", false, Plain)                                                    \
    F(bool, developerMode, "developerMode", false, Plain)                                      \
    F(RestoreStrategy, restoreStrategy, "restoreStrategy", RestoreStrategy::compatible, Plain) \
    F(bool, showTrayTitle, "showTrayTitle", true, Plain)                                       \
    F(bool, checkCertificate, "checkCertificate", true, Plain)                                 \
    F(std::string, customUserAgent, "customUserAgent", {}, Plain)
struct AppSettingProps {
    ZV_RECORD_BODY(AppSettingProps)
    ZV_RECORD_JSON(AppSettingProps)
    // The record defaults with the locale "zh_CN".
    static const AppSettingProps& groupDefault();
    // A value of the wrong kind, such as [] or 5, gives groupDefault and one log line that names
    // the app settings.
    static AppSettingProps safeFromJson(const Json* json);
};

// An empty object reads as a disabled account. A value of the wrong type, such as 1 for enable,
// throws; inside NetworkProps that discards the whole network group, since this record has no
// tolerant reader.
#define ZV_FIELDS_AuthenticationProps(F)            \
    F(bool, enable, "enable", false, Plain)         \
    F(std::string, username, "username", {}, Plain) \
    F(std::string, password, "password", {}, Plain)
struct AuthenticationProps {
    ZV_RECORD_BODY(AuthenticationProps)
    ZV_RECORD_JSON(AuthenticationProps)
    // The record defaults for nothing.
    static AuthenticationProps fromJson(const Json* json);
    // ["user:password"] when enabled with a user name, else empty.
    StrList credentials() const;
};

// Declared ahead of NetworkProps because the field list below uses it as a default.
const StrList& DefaultBypassDomain();

// The default list fills in only for a missing key: a stored empty bypassDomain stays empty. In
// the same way systemProxy is true for a stored group without the key, but false in groupDefault.
#define ZV_FIELDS_NetworkProps(F)                                          \
    F(bool, systemProxy, "systemProxy", true, Plain)                       \
    F(StrList, bypassDomain, "bypassDomain", DefaultBypassDomain(), Plain) \
    F(RouteMode, routeMode, "routeMode", RouteMode::config, Plain)         \
    F(bool, autoSetSystemDns, "autoSetSystemDns", true, Plain)             \
    F(bool, appendSystemDns, "appendSystemDns", false, Plain)              \
    F(AuthenticationProps, authentication, "authentication", {}, Plain)
struct NetworkProps {
    ZV_RECORD_BODY(NetworkProps)
    ZV_RECORD_JSON(NetworkProps)
    // The record defaults with the system proxy off.
    static const NetworkProps& groupDefault();
    static NetworkProps safeFromJson(const Json* json);
};

// The accept and reject lists are separate fields beside the mode, so changing the mode alone
// leaves both as they were.
#define ZV_FIELDS_AccessControlProps(F)                                          \
    F(bool, enable, "enable", false, Plain)                                      \
    F(AccessControlMode, mode, "mode", AccessControlMode::rejectSelected, Plain) \
    F(StrList, acceptList, "acceptList", {}, Plain)                              \
    F(StrList, rejectList, "rejectList", {}, Plain)                              \
    F(AccessSortType, sort, "sort", AccessSortType::none, Plain)                 \
    F(bool, isFilterSystemApp, "isFilterSystemApp", true, Plain)                 \
    F(bool, isFilterNonInternetApp, "isFilterNonInternetApp", true, Plain)
// Without a tolerant reader here, damage in this record fails the VpnProps reading, and
// VpnProps::safeFromJson then restores the whole VPN group.
struct AccessControlProps {
    ZV_RECORD_BODY(AccessControlProps)
    ZV_RECORD_JSON(AccessControlProps)
};

// bypassPolicyVersion is written with the record, which marks the data as migrated.
// VpnProps::fromJson tests only whether the key is present and not its number, so raising the
// default alone would start no new migration.
#define ZV_FIELDS_VpnProps(F)                                             \
    F(bool, enable, "enable", true, Plain)                                \
    F(bool, systemProxy, "systemProxy", true, Plain)                      \
    F(bool, ipv6, "ipv6", false, Plain)                                   \
    F(bool, allowBypass, "allowBypass", false, Plain)                     \
    F(std::int64_t, bypassPolicyVersion, "bypassPolicyVersion", 1, Plain) \
    F(bool, dnsHijacking, "dnsHijacking", false, Plain)                   \
    F(AccessControlProps, accessControlProps, "accessControlProps", {}, Plain)
// The CUSTOM macro leaves fromJson to config.cpp, where the bypass migration runs before
// fromJsonFields reads the members.
struct VpnProps {
    ZV_RECORD_BODY(VpnProps)
    ZV_RECORD_JSON_CUSTOM(VpnProps)
    static const VpnProps& groupDefault();
    static VpnProps safeFromJson(const Json* json);
};

// A whole number is accepted for scale, so a stored 2 reads as 2.0. The scale is a field apart
// from enable and keeps its value while scaling is off.
#define ZV_FIELDS_TextScale(F)              \
    F(bool, enable, "enable", false, Plain) \
    F(double, scale, "scale", 1.0, Plain)
struct TextScale {
    ZV_RECORD_BODY(TextScale)
    ZV_RECORD_JSON(TextScale)
};

// The seed colours offered on the theme screen.
const IntList& DefaultPrimaryColors();

// primaryColor stays unset in a plain ThemeProps{} and in a stored group without the key;
// groupDefault sets it. themeModePolicyVersion defaults to 1 and is written out, so a mode the
// user picks later is not reset to "system" at the next reading.
#define ZV_FIELDS_ThemeProps(F)                                                       \
    F(std::optional<std::int64_t>, primaryColor, "primaryColor", std::nullopt, Plain) \
    F(IntList, primaryColors, "primaryColors", DefaultPrimaryColors(), Plain)         \
    F(ThemeMode, themeMode, "themeMode", ThemeMode::system, Plain)                    \
    F(std::int64_t, themeModePolicyVersion, "themeModePolicyVersion", 1, Plain)       \
    F(SchemeVariant, schemeVariant, "schemeVariant", SchemeVariant::fidelity, Plain)  \
    F(bool, pureBlack, "pureBlack", false, Plain)                                     \
    F(TextScale, textScale, "textScale", {}, Plain)
// The generated fromJson reads the fields as they stand; only safeFromJson runs the theme
// migration first.
struct ThemeProps {
    ZV_RECORD_BODY(ThemeProps)
    ZV_RECORD_JSON(ThemeProps)
    // The record defaults with the seed colour 0xFF007AFF.
    static const ThemeProps& groupDefault();
    static ThemeProps safeFromJson(const Json* json);
};

// The theme migration: brings older theme data up to date on a copy.
Json migrateLegacyDefaultTheme(const Json& theme);

// These fields are enums stored by name. One unknown name fails the strict reader, and
// safeFromJson then restores all five, not just the damaged one.
#define ZV_FIELDS_ProxiesStyleProps(F)                                             \
    F(ProxiesType, type, "type", ProxiesType::tab, Plain)                          \
    F(ProxiesSortType, sortType, "sortType", ProxiesSortType::none, Plain)         \
    F(ProxiesLayout, layout, "layout", ProxiesLayout::standard, Plain)             \
    F(ProxiesIconStyle, iconStyle, "iconStyle", ProxiesIconStyle::standard, Plain) \
    F(ProxyCardType, cardType, "cardType", ProxyCardType::expand, Plain)
struct ProxiesStyleProps {
    ZV_RECORD_BODY(ProxiesStyleProps)
    ZV_RECORD_JSON(ProxiesStyleProps)
    static const ProxiesStyleProps& groupDefault();
    static ProxiesStyleProps safeFromJson(const Json* json);
};

// Width and height of 0 stand for no usable size, which size() replaces. The position is optional
// instead, because 0 is a real screen coordinate.
#define ZV_FIELDS_WindowProps(F)                              \
    F(double, width, "width", 0, Plain)                       \
    F(double, height, "height", 0, Plain)                     \
    F(std::optional<double>, top, "top", std::nullopt, Plain) \
    F(std::optional<double>, left, "left", std::nullopt, Plain)
struct WindowProps {
    ZV_RECORD_BODY(WindowProps)
    ZV_RECORD_JSON(WindowProps)
    static const WindowProps& groupDefault();
    static WindowProps safeFromJson(const Json* json);
    // The stored size, or 680 by 580 when either side is not positive.
    Size size() const;
};

// Rows with a Safe rule recover one by one, while a wrong type in another row, such as
// overrideDns, davProps or excludeSSIDs, fails the whole reading. The group rows use the group
// defaults as their field defaults, so Config{}, an empty object and defaults() give equal
// records. A new group needs both parts: its default in the row and its tolerant reader in Safe.
#define ZV_FIELDS_Config(F)                                                                              \
    F(std::optional<std::int64_t>, currentProfileId, "currentProfileId", std::nullopt, Plain)            \
    F(bool, overrideDns, "overrideDns", false, Plain)                                                    \
    F(List<HotKeyAction>, hotKeyActions, "hotKeyActions", {}, Plain)                                     \
    F(AppSettingProps, appSettingProps, "appSettingProps", AppSettingProps::groupDefault(),              \
      Safe<&AppSettingProps::safeFromJson>)                                                              \
    F(std::optional<DAVProps>, davProps, "davProps", std::nullopt, Plain)                                \
    F(NetworkProps, networkProps, "networkProps", NetworkProps::groupDefault(),                          \
      Safe<&NetworkProps::safeFromJson>)                                                                 \
    F(VpnProps, vpnProps, "vpnProps", VpnProps::groupDefault(), Safe<&VpnProps::safeFromJson>)           \
    F(ThemeProps, themeProps, "themeProps", ThemeProps::groupDefault(), Safe<&ThemeProps::safeFromJson>) \
    F(ProxiesStyleProps, proxiesStyleProps, "proxiesStyleProps", ProxiesStyleProps::groupDefault(),      \
      Safe<&ProxiesStyleProps::safeFromJson>)                                                            \
    F(WindowProps, windowProps, "windowProps", WindowProps::groupDefault(),                              \
      Safe<&WindowProps::safeFromJson>)                                                                  \
    F(PatchVarnelConfig, patchVarnelConfig, "patchVarnelConfig", PatchVarnelConfig::defaults(),          \
      Safe<&PatchVarnelConfig::safeFormJson>)                                                            \
    F(StrList, excludeSSIDs, "excludeSSIDs", {}, Plain)                                                  \
    F(ZelkFirewallProps, zelkFirewallProps, "zelkFirewallProps", ZelkFirewallProps::defaults(),          \
      Safe<&ZelkFirewallProps::safeFromJson>)                                                            \
    F(std::optional<std::int64_t>, nodeProfileId, "nodeProfileId", std::nullopt, Plain)
struct Config {
    ZV_RECORD_BODY(Config)
    ZV_RECORD_JSON(Config)
    // The shared default record: the group defaults and no profile.
    static const Config& defaults();
    // Nothing gives the default record, an object the plain reader's result.
    static Config realFromJson(const Json* json);
};

}  // namespace app::models
