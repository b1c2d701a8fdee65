#pragma once

// What travels between the app and the core: call arguments, answers and pushed events (keys are
// the core's), and what the core reports while it runs: groups, connections, log lines, traffic,
// with the small view states and operations built around them.

#include "app/models/profile.h"
#include "app/models/varnel_config.h"

namespace app::models {

// ---- Call arguments ----

#define ZV_FIELDS_InitParams(F)                       \
    F(std::string, homeDir, "home-dir", {}, Required) \
    F(std::int64_t, version, "version", {}, Required)
struct InitParams {
    ZV_RECORD_BODY(InitParams)
    ZV_RECORD_JSON_WRITER(InitParams)
};

#define ZV_FIELDS_SetupParams(F)                         \
    F(StrMap, selectedMap, "selected-map", {}, Required) \
    F(std::string, testUrl, "test-url", {}, Required)
struct SetupParams {
    ZV_RECORD_BODY(SetupParams)
    ZV_RECORD_JSON_WRITER(SetupParams)
};

#define ZV_FIELDS_UpdateParams(F)                                                        \
    F(Tun, tun, "tun", {}, Required)                                                     \
    F(std::int64_t, mixedPort, "mixed-port", {}, Required)                               \
    F(bool, allowLan, "allow-lan", {}, Required)                                         \
    F(FindProcessMode, findProcessMode, "find-process-mode", {}, Required)               \
    F(Mode, mode, "mode", {}, Required)                                                  \
    F(LogLevel, logLevel, "log-level", {}, Required)                                     \
    F(bool, ipv6, "ipv6", {}, Required)                                                  \
    F(bool, tcpConcurrent, "tcp-concurrent", {}, Required)                               \
    F(ExternalControllerStatus, externalController, "external-controller", {}, Required) \
    F(bool, unifiedDelay, "unified-delay", {}, Required)                                 \
    F(StrList, authentication, "authentication", {}, Required)                           \
    F(bool, geoAutoUpdate, "geo-auto-update", {}, Required)                              \
    F(std::int64_t, geoUpdateInterval, "geo-update-interval", {}, Required)
struct UpdateParams {
    ZV_RECORD_BODY(UpdateParams)
    ZV_RECORD_JSON_WRITER(UpdateParams)
};

#define ZV_FIELDS_ChangeProxyParams(F)                    \
    F(std::string, groupName, "group-name", {}, Required) \
    F(std::string, proxyName, "proxy-name", {}, Required)
struct ChangeProxyParams {
    ZV_RECORD_BODY(ChangeProxyParams)
    ZV_RECORD_JSON_WRITER(ChangeProxyParams)
};

// ---- Answers and events ----

using UntypedMap = Map<std::string, Untyped>;

#define ZV_FIELDS_ProxiesData(F)                    \
    F(UntypedMap, proxies, "proxies", {}, Required) \
    F(StrList, all, "all", {}, Required)
struct ProxiesData {
    ZV_RECORD_BODY(ProxiesData)
    ZV_RECORD_JSON(ProxiesData)
    // The answer when the core gives none.
    static const ProxiesData& empty();
};

// The usage figures as the core writes them ("Upload", "Download", "Total", "Expire"), missing
// ones 0; absent input gives absent.
std::optional<SubscriptionInfo> subscriptionInfoFormCore(const Json* json);

#define ZV_FIELDS_ExternalProvider(F)                                                                 \
    F(std::string, name, "name", {}, Required)                                                        \
    F(std::string, type, "type", {}, Required)                                                        \
    F(std::optional<std::string>, path, "path", std::nullopt, Plain)                                  \
    F(std::int64_t, count, "count", {}, Required)                                                     \
    F(std::optional<SubscriptionInfo>, subscriptionInfo, "subscription-info", std::nullopt, FromCore) \
    F(std::string, vehicleType, "vehicle-type", {}, Required)                                         \
    F(DateTime, updateAt, "update-at", {}, Required)
struct ExternalProvider {
    ZV_RECORD_BODY(ExternalProvider)
    ZV_RECORD_JSON(ExternalProvider)
    // "provider_" + the name: the mark of a running update or side-load.
    std::string updatingKey() const;
};

#define ZV_FIELDS_Delay(F)                     \
    F(std::string, name, "name", {}, Required) \
    F(std::string, url, "url", {}, Required)   \
    F(std::optional<std::int64_t>, value, "value", std::nullopt, Plain)
struct Delay {
    ZV_RECORD_BODY(Delay)
    ZV_RECORD_JSON(Delay)
};

#define ZV_FIELDS_CoreEvent(F)                   \
    F(CoreEventType, type, "type", {}, Required) \
    F(std::optional<Untyped>, data, "data", std::nullopt, Plain)
struct CoreEvent {
    ZV_RECORD_BODY(CoreEvent)
    ZV_RECORD_JSON(CoreEvent)
};

// ---- Groups, connections, logs and traffic ----

#define ZV_FIELDS_Group(F)                                                 \
    F(GroupType, type, "type", {}, LenientGroupType)                       \
    F(List<Proxy>, all, "all", {}, Plain)                                  \
    F(std::optional<std::string>, now, "now", std::nullopt, Plain)         \
    F(std::optional<bool>, hidden, "hidden", std::nullopt, Plain)          \
    F(std::optional<std::string>, testUrl, "testUrl", std::nullopt, Plain) \
    F(std::string, icon, "icon", {}, Plain)                                \
    F(std::string, name, "name", {}, Required)
struct Group {
    ZV_RECORD_BODY(Group)
    ZV_RECORD_JSON(Group)
    // The member to show as current, given the stored selection for this group (empty when
    // none): the core's choice for the kinds that choose, else a valid stored selection.
    std::string getCurrentSelectedName(const std::string& proxyName) const;
};

namespace GroupsExt {
// The first group with that name.
std::optional<Group> getGroup(const List<Group>& groups, std::string_view name);
}  // namespace GroupsExt

#define ZV_FIELDS_Metadata(F)                                          \
    F(std::int64_t, uid, "uid", 0, Plain)                              \
    F(std::string, network, "network", {}, Plain)                      \
    F(std::string, sourceIP, "sourceIP", {}, Plain)                    \
    F(std::string, sourcePort, "sourcePort", {}, Plain)                \
    F(std::string, destinationIP, "destinationIP", {}, Plain)          \
    F(std::string, destinationPort, "destinationPort", {}, Plain)      \
    F(std::string, host, "host", {}, Plain)                            \
    F(std::optional<DnsMode>, dnsMode, "dnsMode", std::nullopt, Plain) \
    F(std::string, process, "process", {}, Plain)                      \
    F(std::string, processPath, "processPath", {}, Plain)              \
    F(std::string, remoteDestination, "remoteDestination", {}, Plain)  \
    F(StrList, sourceGeoIP, "sourceGeoIP", {}, Plain)                  \
    F(StrList, destinationGeoIP, "destinationGeoIP", {}, Plain)        \
    F(std::string, destinationIPASN, "destinationIPASN", {}, Plain)    \
    F(std::string, sourceIPASN, "sourceIPASN", {}, Plain)              \
    F(std::string, specialRules, "specialRules", {}, Plain)            \
    F(std::string, specialProxy, "specialProxy", {}, Plain)
struct Metadata {
    ZV_RECORD_BODY(Metadata)
    ZV_RECORD_JSON(Metadata)
};

#define ZV_FIELDS_TrackerInfo(F)                                                        \
    F(std::string, id, "id", {}, Required)                                              \
    F(std::int64_t, upload, "upload", 0, Plain)                                         \
    F(std::int64_t, download, "download", 0, Plain)                                     \
    F(DateTime, start, "start", {}, Required)                                           \
    F(Metadata, metadata, "metadata", {}, Required)                                     \
    F(StrList, chains, "chains", {}, Required)                                          \
    F(std::string, rule, "rule", {}, Required)                                          \
    F(std::string, rulePayload, "rulePayload", {}, Required)                            \
    F(std::optional<std::int64_t>, downloadSpeed, "downloadSpeed", std::nullopt, Plain) \
    F(std::optional<std::int64_t>, uploadSpeed, "uploadSpeed", std::nullopt, Plain)
struct TrackerInfo {
    ZV_RECORD_BODY(TrackerInfo)
    ZV_RECORD_JSON(TrackerInfo)
    // The host, or the destination address without one.
    std::string title() const;
    // The process name, with "(uid)" when the uid is known.
    std::string progressText() const;
    // "tcp://host/address:port".
    std::string desc() const;
};

#define ZV_FIELDS_Log(F)                                     \
    F(LogLevel, logLevel, "LogLevel", LogLevel::info, Plain) \
    F(std::string, payload, "Payload", {}, Plain)            \
    F(std::string, dateTime, "dateTime", {}, TimeOfReading)
struct Log {
    ZV_RECORD_BODY(Log)
    ZV_RECORD_JSON(Log)
    // An app log line of level info, stamped now.
    static Log app(std::string payload);
};

// The time text of log lines: now, local, "2024-05-01 12:30:05".
std::string logTimeText();

#define ZV_FIELDS_LogsState(F)                  \
    F(List<Log>, logs, "logs", {}, Plain)       \
    F(StrList, keywords, "keywords", {}, Plain) \
    F(std::string, query, "query", {}, Plain)   \
    F(bool, autoScrollToEnd, "autoScrollToEnd", true, Plain)
struct LogsState {
    ZV_RECORD_BODY(LogsState)
    // The lines to show: the stored list itself when nothing filters.
    List<Log> list() const;
};

#define ZV_FIELDS_TrackerInfosState(F)                            \
    F(List<TrackerInfo>, trackerInfos, "trackerInfos", {}, Plain) \
    F(StrList, keywords, "keywords", {}, Plain)                   \
    F(std::string, query, "query", {}, Plain)                     \
    F(bool, autoScrollToEnd, "autoScrollToEnd", true, Plain)
struct TrackerInfosState {
    ZV_RECORD_BODY(TrackerInfosState)
    // The connections to show: the stored list itself when nothing filters.
    List<TrackerInfo> list() const;
};

#define ZV_FIELDS_TrafficShow(F)                 \
    F(std::string, value, "value", {}, Required) \
    F(std::string, unit, "unit", {}, Required)
struct TrafficShow {
    ZV_RECORD_BODY(TrafficShow)
    // "1.5MB".
    std::string show() const;
};

// A byte count for display: divided by 1024 while at least 1024, up to TB.
TrafficShow traffic(double bytes);

#define ZV_FIELDS_Traffic(F)              \
    F(double, up, "up", 0, TrafficNumber) \
    F(double, down, "down", 0, TrafficNumber)
struct Traffic {
    ZV_RECORD_BODY(Traffic)
    ZV_RECORD_JSON(Traffic)
    static const Traffic& zero();
    // "1.5KB ↑ 0B ↓".
    std::string desc() const;
};

// The last sample, or the zero sample of an empty list.
const Traffic& safeLast(const List<Traffic>& traffics);

#define ZV_FIELDS_DelayState(F)               \
    F(std::int64_t, delay, "delay", 0, Plain) \
    F(bool, group, "group", false, Plain)
struct DelayState {
    ZV_RECORD_BODY(DelayState)
    // Measured before untested before failed; smaller delays first; groups first on a tie.
    int compareTo(const DelayState& other) const;
};

#define ZV_FIELDS_NavigationItem(F)                                  \
    F(std::string, icon, "icon", {}, Required)                       \
    F(PageLabel, label, "label", {}, Required)                       \
    F(Callback<std::string()>, builder, "builder", {}, Required)     \
    F(bool, keep, "keep", true, Plain)                               \
    F(std::optional<std::string>, path, "path", std::nullopt, Plain) \
    F(List<NavigationItemMode>, modes, "modes", {}, Plain)
struct NavigationItem {
    ZV_RECORD_BODY(NavigationItem)
};

#define ZV_FIELDS_IconButtonData(F)                           \
    F(std::string, icon, "icon", {}, Required)                \
    F(Callback<void()>, onPressed, "onPressed", {}, Required) \
    F(std::string, tooltip, "tooltip", {}, Required)
struct IconButtonData {
    ZV_RECORD_BODY(IconButtonData)
};

#define ZV_FIELDS_UpdatingMessage(F)             \
    F(std::string, label, "label", {}, Required) \
    F(std::string, message, "message", {}, Required)
struct UpdatingMessage {
    ZV_RECORD_BODY(UpdatingMessage)
};

// Checks an input: an error text, or none when it is acceptable.
using Validator = Callback<std::optional<std::string>(const std::string&)>;

#define ZV_FIELDS_Field(F)                       \
    F(std::string, label, "label", {}, Required) \
    F(std::string, value, "value", {}, Required) \
    F(std::optional<Validator>, validator, "validator", std::nullopt, Plain)
struct Field {
    ZV_RECORD_BODY(Field)
};

}  // namespace app::models
