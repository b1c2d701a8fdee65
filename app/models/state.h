#pragma once

// Small records of working state: the inputs of the background tasks, what a migration or a
// restore carries, the states the screens derive from several providers, a status message, and
// the override editors' selector states.

#include "app/models/common.h"
#include "app/models/core.h"
#include "app/models/profile.h"
#include "app/models/varnel_config.h"

namespace app::models {

// Delay results: test URL, then proxy name, then milliseconds (absent: not tested).
using DelayMap = Map<std::string, Map<std::string, std::optional<std::int64_t>>>;

// ---- The override editors ----

#define ZV_FIELDS_CustomOverwriteDate(F)                          \
    F(bool, loaded, "loaded", false, Required)                    \
    F(StrList, proxyNames, "proxyNames", {}, Required)            \
    F(StrMap, proxyTypes, "proxyTypes", {}, Required)             \
    F(List<ProxyGroup>, proxyGroups, "proxyGroups", {}, Required) \
    F(StrSet, proxyProviders, "proxyProviders", {}, Required)     \
    F(StrSet, ruleTargets, "ruleTargets", {}, Required)           \
    F(StrSet, subRules, "subRules", {}, Required)
struct CustomOverwriteDate {
    ZV_RECORD_BODY(CustomOverwriteDate)
};

#define ZV_FIELDS_CustomOverwriteSelectorState(F)    \
    F(bool, loaded, "loaded", false, Required)       \
    F(List<Proxy>, proxies, "proxies", {}, Required) \
    F(StrList, subRules, "subRules", {}, Required)   \
    F(StrList, proxyProviders, "proxyProviders", {}, Required)
struct CustomOverwriteSelectorState {
    ZV_RECORD_BODY(CustomOverwriteSelectorState)
};

#define ZV_FIELDS_RuleTargetsSelectorState(F)           \
    F(bool, loaded, "loaded", false, Required)          \
    F(StrSet, ruleTargets, "ruleTargets", {}, Required) \
    F(StrSet, subRules, "subRules", {}, Required)
struct RuleTargetsSelectorState {
    ZV_RECORD_BODY(RuleTargetsSelectorState)
};

#define ZV_FIELDS_OverwriteIncludeSelectorState(F)     \
    F(bool, includeAll, "includeAll", false, Required) \
    F(StrList, names, "names", {}, Required)
struct OverwriteIncludeSelectorState {
    ZV_RECORD_BODY(OverwriteIncludeSelectorState)
};

// ---- Migration, setup and the background tasks ----

#define ZV_FIELDS_MigrationData(F)                                         \
    F(std::optional<Untyped>, configMap, "configMap", std::nullopt, Plain) \
    F(List<Rule>, rules, "rules", {}, Plain)                               \
    F(List<Script>, scripts, "scripts", {}, Plain)                         \
    F(List<Profile>, profiles, "profiles", {}, Plain)                      \
    F(List<ProfileRuleLink>, links, "links", {}, Plain)                    \
    F(List<ProxyGroup>, proxyGroups, "proxyGroups", {}, Plain)
struct MigrationData {
    ZV_RECORD_BODY(MigrationData)
};

#define ZV_FIELDS_SetupState(F)                                                                            \
    F(std::optional<std::int64_t>, profileId, "profileId", std::nullopt, Required)                         \
    F(std::optional<std::int64_t>, profileLastUpdateDate, "profileLastUpdateDate", std::nullopt, Required) \
    F(OverwriteType, overwriteType, "overwriteType", OverwriteType::standard, Required)                    \
    F(List<Rule>, rules, "rules", {}, Required)                                                            \
    F(List<ProxyGroup>, proxyGroups, "proxyGroups", {}, Required)                                          \
    F(List<Rule>, addedRules, "addedRules", {}, Required)                                                  \
    F(std::optional<Script>, script, "script", std::nullopt, Required)                                     \
    F(bool, overrideDns, "overrideDns", false, Required)                                                   \
    F(Dns, dns, "dns", {}, Required)                                                                       \
    F(std::optional<std::string>, matchTarget, "matchTarget", std::nullopt, Required)
struct SetupState {
    ZV_RECORD_BODY(SetupState)
};

#define ZV_FIELDS_MakeRealProfileState(F)                                             \
    F(std::string, profilesPath, "profilesPath", {}, Required)                        \
    F(std::int64_t, profileId, "profileId", {}, Required)                             \
    F(Untyped, rawConfig, "rawConfig", {}, Required)                                  \
    F(PatchVarnelConfig, realPatchConfig, "realPatchConfig", {}, Required)            \
    F(bool, overrideDns, "overrideDns", false, Required)                              \
    F(bool, appendSystemDns, "appendSystemDns", false, Required)                      \
    F(List<ProxyGroup>, proxyGroups, "proxyGroups", {}, Required)                     \
    F(List<Rule>, rules, "rules", {}, Required)                                       \
    F(List<Rule>, addedRules, "addedRules", {}, Required)                             \
    F(std::string, defaultUA, "defaultUA", {}, Required)                              \
    F(StrList, authentication, "authentication", {}, Required)                        \
    F(std::optional<std::string>, matchTarget, "matchTarget", std::nullopt, Required) \
    F(StrList, directCidrs, "directCidrs", {}, Required)
struct MakeRealProfileState {
    ZV_RECORD_BODY(MakeRealProfileState)
};

#define ZV_FIELDS_ComputeGroupsState(F)                      \
    F(ProxiesData, proxiesData, "proxiesData", {}, Required) \
    F(ProxiesSortType, sortType, "sortType", {}, Required)   \
    F(DelayMap, delayMap, "delayMap", {}, Required)          \
    F(StrMap, selectedMap, "selectedMap", {}, Required)      \
    F(std::string, defaultTestUrl, "defaultTestUrl", {}, Required)
struct ComputeGroupsState {
    ZV_RECORD_BODY(ComputeGroupsState)
};

#define ZV_FIELDS_SelectedProxyState(F)                  \
    F(std::string, proxyName, "proxyName", {}, Required) \
    F(bool, group, "group", false, Required)             \
    F(std::optional<std::string>, testUrl, "testUrl", std::nullopt, Required)
struct SelectedProxyState {
    ZV_RECORD_BODY(SelectedProxyState)
};

#define ZV_FIELDS_NetworkDetectionState(F)          \
    F(bool, isLoading, "isLoading", true, Required) \
    F(std::optional<IpInfo>, ipInfo, "ipInfo", std::nullopt, Plain)
struct NetworkDetectionState {
    ZV_RECORD_BODY(NetworkDetectionState)
};

// The button beside a status message: its label and what a press does.
#define ZV_FIELDS_MessageAction(F)               \
    F(std::string, label, "label", {}, Required) \
    F(Callback<void()>, action, "action", {}, Required)
struct MessageAction {
    ZV_RECORD_BODY(MessageAction)
};

#define ZV_FIELDS_CommonMessage(F)                                \
    F(std::string, id, "id", {}, Required)                        \
    F(std::string, text, "text", {}, Required)                    \
    F(MessageLevel, level, "level", MessageLevel::info, Required) \
    F(Duration, duration, "duration", {}, Required)               \
    F(std::optional<MessageAction>, actionState, "actionState", std::nullopt, Plain)
struct CommonMessage {
    ZV_RECORD_BODY(CommonMessage)
};

#define ZV_FIELDS_AppBarSearchState(F)                                        \
    F(Callback<void(const std::string&)>, onSearch, "onSearch", {}, Required) \
    F(bool, autoAddSearch, "autoAddSearch", true, Required)                   \
    F(std::optional<std::string>, query, "query", std::nullopt, Plain)
struct AppBarSearchState {
    ZV_RECORD_BODY(AppBarSearchState)
};

// A value compared deeply, so that a provider notices only real changes.
template <class T>
struct SelectValue {
    T value;

    static std::string recordName() { return "SelectValue<" + TypeNameOf<T>() + ">"; }
    friend bool operator==(const SelectValue& a, const SelectValue& b) { return Equal(a.value, b.value); }
    std::size_t hash() const { return detail::Mix(std::hash<std::string>{}(recordName()), HashOf(value)); }
    std::string toString() const { return recordName() + "(value: " + models::TextOf(value) + ")"; }
};

// ---- States the screens derive ----

#define ZV_FIELDS_GroupsState(F) F(List<Group>, value, "value", {}, Required)
struct GroupsState {
    ZV_RECORD_BODY(GroupsState)
};

#define ZV_FIELDS_NavigationItemsState(F) F(List<NavigationItem>, value, "value", {}, Required)
struct NavigationItemsState {
    ZV_RECORD_BODY(NavigationItemsState)
};

#define ZV_FIELDS_NavigationState(F)                                          \
    F(PageLabel, pageLabel, "pageLabel", {}, Required)                        \
    F(List<NavigationItem>, navigationItems, "navigationItems", {}, Required) \
    F(ViewMode, viewMode, "viewMode", {}, Required)                           \
    F(std::optional<std::string>, locale, "locale", std::nullopt, Required)
struct NavigationState {
    ZV_RECORD_BODY(NavigationState)
    // The position of the last entry for the current page, 0 when there is none.
    std::size_t currentIndex() const;
};

#define ZV_FIELDS_ProfilesState(F)                       \
    F(List<Profile>, profiles, "profiles", {}, Required) \
    F(std::optional<std::int64_t>, currentProfileId, "currentProfileId", std::nullopt, Required)
struct ProfilesState {
    ZV_RECORD_BODY(ProfilesState)
};

#define ZV_FIELDS_ProxyState(F)                          \
    F(bool, isStart, "isStart", false, Required)         \
    F(bool, systemProxy, "systemProxy", false, Required) \
    F(StrList, bassDomain, "bassDomain", {}, Required)   \
    F(std::int64_t, port, "port", 0, Required)
struct ProxyState {
    ZV_RECORD_BODY(ProxyState)
};

#define ZV_FIELDS_SystemProxySelectorState(F)            \
    F(bool, systemProxy, "systemProxy", false, Required) \
    F(StrList, bypassDomain, "bypassDomain", {}, Required)
struct SystemProxySelectorState {
    ZV_RECORD_BODY(SystemProxySelectorState)
};

#define ZV_FIELDS_TrayState(F)                           \
    F(Mode, mode, "mode", {}, Required)                  \
    F(std::int64_t, port, "port", 0, Required)           \
    F(bool, autoLaunch, "autoLaunch", false, Required)   \
    F(bool, systemProxy, "systemProxy", false, Required) \
    F(bool, tunEnable, "tunEnable", false, Required)     \
    F(bool, isStart, "isStart", false, Required)         \
    F(List<Group>, groups, "groups", {}, Required)       \
    F(StrMap, selectedMap, "selectedMap", {}, Required)  \
    F(bool, showTrayTitle, "showTrayTitle", false, Required)
struct TrayState {
    ZV_RECORD_BODY(TrayState)
};

#define ZV_FIELDS_ProxiesListState(F)                             \
    F(List<Group>, groups, "groups", {}, Required)                \
    F(StrSet, currentUnfoldSet, "currentUnfoldSet", {}, Required) \
    F(ProxyCardType, proxyCardType, "proxyCardType", {}, Required)
struct ProxiesListState {
    ZV_RECORD_BODY(ProxiesListState)
};

#define ZV_FIELDS_ProxiesTabState(F)                                                            \
    F(List<Group>, groups, "groups", {}, Required)                                              \
    F(std::optional<std::string>, currentGroupName, "currentGroupName", std::nullopt, Required) \
    F(ProxyCardType, proxyCardType, "proxyCardType", {}, Required)
struct ProxiesTabState {
    ZV_RECORD_BODY(ProxiesTabState)
};

#define ZV_FIELDS_ProxiesTabControllerState(F)         \
    F(StrList, groupNames, "groupNames", {}, Required) \
    F(std::optional<std::string>, currentGroupName, "currentGroupName", std::nullopt, Required)
struct ProxiesTabControllerState {
    ZV_RECORD_BODY(ProxiesTabControllerState)
};

#define ZV_FIELDS_ThemeColorsSelectorState(F)                                            \
    F(std::optional<std::int64_t>, primaryColor, "primaryColor", std::nullopt, Required) \
    F(IntList, primaryColors, "primaryColors", {}, Required)                             \
    F(SchemeVariant, schemeVariant, "schemeVariant", {}, Required)
struct ThemeColorsSelectorState {
    ZV_RECORD_BODY(ThemeColorsSelectorState)
    // The values the theme screen's reset writes: the default seed colour and palette with the
    // variant "content".
    bool isDefault() const;
};

}  // namespace app::models
