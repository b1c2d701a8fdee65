#pragma once

// Every closed set of choices of the app, with the wire name each value takes wherever it leaves
// the process (JSON, the database, the core's configuration document and messages).

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/enum/enum.h"

namespace app::enums {

// ---- Core configuration and core exchange ----

#define ZV_ENUM_Mode(V, W) V(rule) V(global) V(direct)
class Mode {
    ZV_ENUM_BODY(Mode)
};

// The colour-scheme roles that the level colours below name; the UI kit resolves them.
#define ZV_ENUM_ColorRole(V, W) \
    V(surfaceContainerHigh)     \
    V(onSurfaceVariant) V(primary) V(tertiary) V(errorContainer) V(onErrorContainer) V(error) V(outline)
class ColorRole {
    ZV_ENUM_BODY(ColorRole)
};

#define ZV_ENUM_LogLevel(V, W) V(debug) V(info) V(warning) V(error) V(silent)
class LogLevel {
    ZV_ENUM_BODY(LogLevel)
  public:
    // None for info: the caller's default text colour applies.
    std::optional<ColorRole> color() const;
};

#define ZV_ENUM_FindProcessMode(V, W) V(always) V(off)
class FindProcessMode {
    ZV_ENUM_BODY(FindProcessMode)
};

#define ZV_ENUM_TunStack(V, W) V(gvisor) V(system) V(mixed)
class TunStack {
    ZV_ENUM_BODY(TunStack)
};

#define ZV_ENUM_DnsMode(V, W) V(normal) W(fakeIp, "fake-ip") W(redirHost, "redir-host") V(hosts)
class DnsMode {
    ZV_ENUM_BODY(DnsMode)
};

#define ZV_ENUM_InterfaceNameMode(V, W) V(clear) V(follow) V(custom)
class InterfaceNameMode {
    ZV_ENUM_BODY(InterfaceNameMode)
};

#define ZV_ENUM_GeodataLoader(V, W) V(standard) V(memconservative)
class GeodataLoader {
    ZV_ENUM_BODY(GeodataLoader)
};

#define ZV_ENUM_ExternalControllerStatus(V, W) W(close, "") W(open, "127.0.0.1:9090")
class ExternalControllerStatus {
    ZV_ENUM_BODY(ExternalControllerStatus)
  public:
    // The control API's address: empty when closed.
    constexpr std::string_view value() const { return WireOf(*this); }
};

#define ZV_ENUM_GeoResource(V, W) W(MMDB, "mmdb") W(ASN, "asn") W(GEOIP, "geoip") W(GEOSITE, "geosite")
class GeoResource {
    ZV_ENUM_BODY(GeoResource)
  public:
    // Exact and case-sensitive; "geo-ip" and "geo-site" are accepted too. Throws ArgumentError
    // ("Invalid geo resource", argument "value") for anything else.
    static GeoResource fromJson(std::string_view text);
    // "geo_resource_" + the value's name: the mark of a running update of that file.
    std::string updatingKey() const;
};

#define ZV_ENUM_GroupType(V, W) \
    W(Selector, "select")       \
    W(URLTest, "url-test") W(Fallback, "fallback") W(LoadBalance, "load-balance") W(Relay, "relay")
class GroupType {
    ZV_ENUM_BODY(GroupType)
  public:
    // The keyword stored by the app and written into the core's document.
    constexpr std::string_view value() const { return WireOf(*this); }
    // Case-insensitive, with the core's kind names as aliases; throws UnimplementedError otherwise.
    static GroupType parse(std::string_view text);
    // The value names in order, the kinds the core reports groups as.
    static std::vector<std::string> valueList();
    // True for the kinds whose current member the core chooses itself.
    bool isComputedSelected() const;
};

// The 37 rule types in order; their keywords, description keys and flags are in enums.cpp.
// clang-format off
#define ZV_ENUM_RuleAction(V, W) \
    V(DOMAIN) V(DOMAIN_SUFFIX) V(DOMAIN_KEYWORD) V(DOMAIN_REGEX) V(DOMAIN_WILDCARD) V(GEOSITE) \
    V(IP_CIDR) V(IP_CIDR6) V(IP_SUFFIX) V(IP_ASN) V(GEOIP) V(SRC_GEOIP) \
    V(SRC_IP_ASN) V(SRC_IP_CIDR) V(SRC_IP_SUFFIX) V(DST_PORT) V(SRC_PORT) V(IN_PORT) \
    V(IN_TYPE) V(IN_USER) V(IN_NAME) V(REMATCH_NAME) V(PROCESS_PATH) V(PROCESS_PATH_REGEX) \
    V(PROCESS_PATH_WILDCARD) V(PROCESS_NAME) V(PROCESS_NAME_REGEX) V(PROCESS_NAME_WILDCARD) V(UID) V(NETWORK) \
    V(DSCP) V(RULE_SET) V(AND) V(OR) V(NOT) V(SUB_RULE) \
    V(MATCH)
// clang-format on
// How enumerations turn message keys into texts: set by the message catalogs when they are linked
// (`app/l10n`); without them a key stands for its text.
extern std::string (*messageText)(std::string_view key);

class RuleAction {
    ZV_ENUM_BODY(RuleAction)
  public:
    // The keyword of the core's document ("DOMAIN-SUFFIX"); JSON and the database hold the name.
    std::string_view value() const;
    // The types that take the options "src" and "no-resolve".
    bool hasParams() const;
    // The types whose payload may itself hold commas.
    bool hasCommaPayload() const;
    // The description in the current locale: the catalog's text for the key `descKey`.
    std::string getDesc() const;
    // The message key of the description ("ruleActionDomainDesc").
    std::string_view descKey() const;
    // Every value in order but MATCH, RULE_SET and SUB_RULE: what the add-rule dialog offers.
    static std::vector<RuleAction> addedRuleActions();
    // The action whose keyword is `keyword`, if any.
    static std::optional<RuleAction> fromValue(std::string_view keyword);
};

#define ZV_ENUM_RuleTarget(V, W) V(DIRECT) V(REJECT)
class RuleTarget {
    ZV_ENUM_BODY(RuleTarget)
  public:
    // ["DIRECT", "REJECT"]; built once, never changed.
    static const std::vector<std::string>& baseTargetNames();
    static const std::set<std::string>& baseTargets();
};

#define ZV_ENUM_CoreEventType(V, W) V(log) V(delay) V(request) V(loaded) V(crash) V(geoUpdate)
class CoreEventType {
    ZV_ENUM_BODY(CoreEventType)
};

// ---- Profiles and overrides ----

#define ZV_ENUM_OverwriteType(V, W) V(standard) V(script) V(custom)
class OverwriteType {
    ZV_ENUM_BODY(OverwriteType)
};

#define ZV_ENUM_RuleScene(V, W) V(added) V(disabled) V(custom)
class RuleScene {
    ZV_ENUM_BODY(RuleScene)
};

#define ZV_ENUM_ProfileType(V, W) V(file) V(url)
class ProfileType {
    ZV_ENUM_BODY(ProfileType)
};

// ---- Settings ----

#define ZV_ENUM_AccessControlMode(V, W) V(acceptSelected) V(rejectSelected)
class AccessControlMode {
    ZV_ENUM_BODY(AccessControlMode)
};

#define ZV_ENUM_AccessSortType(V, W) V(none) V(name) V(time)
class AccessSortType {
    ZV_ENUM_BODY(AccessSortType)
};

#define ZV_ENUM_RouteMode(V, W) V(bypassPrivate) V(config)
class RouteMode {
    ZV_ENUM_BODY(RouteMode)
};

#define ZV_ENUM_RestoreStrategy(V, W) V(compatible) V(override)
class RestoreStrategy {
    ZV_ENUM_BODY(RestoreStrategy)
};

#define ZV_ENUM_ProxiesType(V, W) V(tab) V(list)
class ProxiesType {
    ZV_ENUM_BODY(ProxiesType)
};

#define ZV_ENUM_ProxiesLayout(V, W) V(loose) V(standard) V(tight)
class ProxiesLayout {
    ZV_ENUM_BODY(ProxiesLayout)
};

#define ZV_ENUM_ProxiesSortType(V, W) V(none) V(delay) V(name)
class ProxiesSortType {
    ZV_ENUM_BODY(ProxiesSortType)
};

#define ZV_ENUM_ProxyCardType(V, W) V(expand) V(shrink) V(min)
class ProxyCardType {
    ZV_ENUM_BODY(ProxyCardType)
};

#define ZV_ENUM_ProxiesIconStyle(V, W) V(none) V(standard) V(icon)
class ProxiesIconStyle {
    ZV_ENUM_BODY(ProxiesIconStyle)
};

#define ZV_ENUM_HotAction(V, W) V(start) V(view) V(mode) V(proxy) V(tun)
class HotAction {
    ZV_ENUM_BODY(HotAction)
};

#define ZV_ENUM_KeyboardModifier(V, W) V(alt) V(capsLock) V(control) V(fn) V(meta) V(shift)
class KeyboardModifier {
    ZV_ENUM_BODY(KeyboardModifier)
  public:
    // The keyboard keys that act as this modifier; the hot-key list shows the first one's label.
    const std::vector<std::string>& physicalKeys() const;
};

// The two enumerations of the UI toolkit that the theme settings store, in the toolkit's order.
#define ZV_ENUM_ThemeMode(V, W) V(system) V(light) V(dark)
class ThemeMode {
    ZV_ENUM_BODY(ThemeMode)
};

#define ZV_ENUM_SchemeVariant(V, W) \
    V(tonalSpot)                    \
    V(fidelity) V(monochrome) V(neutral) V(vibrant) V(expressive) V(content) V(rainbow) V(fruitSalad)
class SchemeVariant {
    ZV_ENUM_BODY(SchemeVariant)
};

#define ZV_ENUM_Brightness(V, W) V(light) V(dark)
class Brightness {
    ZV_ENUM_BODY(Brightness)
};

// ---- Runtime and interface state ----

#define ZV_ENUM_CoreStatus(V, W) V(connecting) V(connected) V(disconnected)
class CoreStatus {
    ZV_ENUM_BODY(CoreStatus)
};

#define ZV_ENUM_TunAuthorizationState(V, W) V(none) V(unauthorized) V(authorized)
class TunAuthorizationState {
    ZV_ENUM_BODY(TunAuthorizationState)
};

#define ZV_ENUM_AuthorizeCode(V, W) V(none) V(success) V(error)
class AuthorizeCode {
    ZV_ENUM_BODY(AuthorizeCode)
};

#define ZV_ENUM_PageLabel(V, W) \
    V(dashboard)                \
    V(proxies) V(profiles) V(tools) V(logs) V(requests) V(resources) V(connections) V(whitelist) V(activity)
class PageLabel {
    ZV_ENUM_BODY(PageLabel)
};

#define ZV_ENUM_ViewMode(V, W) V(mobile) V(laptop) V(desktop)
class ViewMode {
    ZV_ENUM_BODY(ViewMode)
};

#define ZV_ENUM_NavigationItemMode(V, W) V(mobile) V(laptop) V(desktop)
class NavigationItemMode {
    ZV_ENUM_BODY(NavigationItemMode)
};

#define ZV_ENUM_SupportPlatform(V, W) V(Windows)
class SupportPlatform {
    ZV_ENUM_BODY(SupportPlatform)
  public:
    static constexpr SupportPlatform currentPlatform() { return Windows; }
};

#define ZV_ENUM_MessageLevel(V, W) V(info) V(success) V(warning) V(error)
class MessageLevel {
    ZV_ENUM_BODY(MessageLevel)
  public:
    ColorRole containerColor() const;
    ColorRole contentColor() const;
    ColorRole iconColor() const;
};

#define ZV_ENUM_TrafficUnit(V, W) V(B) V(KB) V(MB) V(GB) V(TB)
class TrafficUnit {
    ZV_ENUM_BODY(TrafficUnit)
};

#define ZV_ENUM_CommonCardType(V, W) V(plain) V(filled)
class CommonCardType {
    ZV_ENUM_BODY(CommonCardType)
};

#define ZV_ENUM_ItemPosition(V, W) V(start) V(middle) V(end) V(startAndEnd)
class ItemPosition {
    ZV_ENUM_BODY(ItemPosition)
  public:
    // Where the item at `index` sits among the shown items (those not in `hiddenItems`).
    template <class List, class Hidden>
    static ItemPosition calculateVisualPosition(std::size_t index, const List& items,
                                                const Hidden& hiddenItems) {
        if (hiddenItems.empty()) return ofShown(index, items.size());
        if (hiddenItems.count(items[index])) return middle;
        if (items.size() <= hiddenItems.size()) return middle;
        std::size_t hidden = 0;
        for (std::size_t i = 0; i < index; ++i) hidden += hiddenItems.count(items[i]) ? 1 : 0;
        return ofShown(index - hidden, items.size() - hiddenItems.size());
    }
    // The same rule for a position among `length` shown items.
    static constexpr ItemPosition ofShown(std::size_t position, std::size_t length) {
        if (length == 1) return startAndEnd;
        if (position + 1 == length) return end;
        if (position == 0) return start;
        return middle;
    }
};

#define ZV_ENUM_Language(V, W) V(yaml) V(javaScript) V(json)
class Language {
    ZV_ENUM_BODY(Language)
};

#define ZV_ENUM_QueryTag(V, W) V(proxies)
class QueryTag {
    ZV_ENUM_BODY(QueryTag)
};

#define ZV_ENUM_LoadingTag(V, W) V(profiles) V(backup_restore) V(batteryOptimization) V(proxies)
class LoadingTag {
    ZV_ENUM_BODY(LoadingTag)
};

#define ZV_ENUM_FunctionTag(V, W) \
    V(updateConfig)               \
    V(applyProfile)               \
    V(savePreferences)            \
    V(changeProxy)                \
    V(checkIp)                    \
    V(updateGroups)               \
    V(updateDelay) V(loadedProvider) V(coreErrorNotifier) V(autoLaunch) V(renderPause) V(suspend)
class FunctionTag {
    ZV_ENUM_BODY(FunctionTag)
};

#define ZV_ENUM_UpdatingScope(V, W) V(core) V(local)
class UpdatingScope {
    ZV_ENUM_BODY(UpdatingScope)
};

#define ZV_ENUM_ResultType(V, W) V(success) V(error)
class ResultType {
    ZV_ENUM_BODY(ResultType)
};

#define ZV_ENUM_RestoreOption(V, W) V(all) V(onlyProfiles)
class RestoreOption {
    ZV_ENUM_BODY(RestoreOption)
};

// ---- IP quality ----

#define ZV_ENUM_IpType(V, W) V(residential) V(mobile) V(business) V(hosting)
class IpType {
    ZV_ENUM_BODY(IpType)
};

#define ZV_ENUM_IpQualityLevel(V, W) V(good) V(normal) V(risky)
class IpQualityLevel {
    ZV_ENUM_BODY(IpQualityLevel)
};

#define ZV_ENUM_IpQualitySource(V, W) \
    V(addressEcho) V(ispLookup) V(riskLookup) V(privacyLookup) V(detectionLookup) V(companyLookup)
class IpQualitySource {
    ZV_ENUM_BODY(IpQualitySource)
  public:
    // A short display name of the service.
    std::string_view label() const;
};

#define ZV_ENUM_IpQualitySourceStatus(V, W) V(failed) V(ipMismatch) V(noType) V(rateLimited) V(timeout)
class IpQualitySourceStatus {
    ZV_ENUM_BODY(IpQualitySourceStatus)
};

// ---- Firewall services and release notes ----

#define ZV_ENUM_ZelkResultType(V, W) V(applied) V(notApplied) V(disabled) V(rejected) V(error)
class ZelkResultType {
    ZV_ENUM_BODY(ZelkResultType)
};

#define ZV_ENUM_ZelkRunKind(V, W) V(poll) V(query) V(whitelist)
class ZelkRunKind {
    ZV_ENUM_BODY(ZelkRunKind)
};

#define ZV_ENUM_WhitelistService(V, W) V(zelk) V(mosk)
class WhitelistService {
    ZV_ENUM_BODY(WhitelistService)
};

#define ZV_ENUM_ZelkTokenKind(V, W) V(zelk) V(mosk)
class ZelkTokenKind {
    ZV_ENUM_BODY(ZelkTokenKind)
};

#define ZV_ENUM_ChangelogType(V, W) V(breaking) V(feat) V(fix) V(perf) V(revert) V(unknown)
class ChangelogType {
    ZV_ENUM_BODY(ChangelogType)
};

}  // namespace app::enums
