// Every record with a JSON form: its exact keys in order, a round trip, the defaults of missing
// keys, and equality, hash and copy agreeing.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/enum/errors.h"
#include "app/models/changelog.h"
#include "app/models/config.h"
#include "app/models/core.h"
#include "app/models/profile.h"
#include "app/models/zelk_firewall.h"

namespace app::models {
namespace {

const DateTime kUtc = *DateTime::parse("2024-06-01T10:20:30.123456Z");

template <class R>
struct Case {
    R sample;                       // every field away from its default where it can be
    std::vector<std::string> keys;  // the keys toJson writes, in order
    Json minimal = Json::object();  // only what is required
    R fromMinimal{};                // what the minimal object reads as
    bool roundTrips = true;         // the reader takes back what the writer wrote
};

template <class R>
Case<R> CaseOf();

template <>
Case<Tun> CaseOf() {
    return {Tun{.enable = true,
                .device = "tun9",
                .autoRoute = true,
                .stack = TunStack::gvisor,
                .dnsHijack = {"1.1.1.1:53"},
                .routeAddress = {"10.0.0.0/8"}},
            {"enable", "device", "auto-route", "stack", "dns-hijack", "route-address"}};
}
template <>
Case<FallbackFilter> CaseOf() {
    return {FallbackFilter{
                .geoip = false, .geoipCode = "US", .geosite = {"gfw"}, .ipcidr = {}, .domain = {"+.x.com"}},
            {"geoip", "geoip-code", "geosite", "ipcidr", "domain"}};
}
template <>
Case<Dns> CaseOf() {
    Dns d{.enable = false,
          .listen = "127.0.0.1:53",
          .preferH3 = true,
          .enhancedMode = DnsMode::redirHost,
          .nameserverPolicy = {{"a.com", "1.1.1.1"}},
          .nameserver = {}};
    d = d.copyWith({.fallbackFilter = FallbackFilter::Changes{.geoipCode = "JP"}});
    return {d,
            {"enable", "listen", "prefer-h3", "use-hosts", "use-system-hosts", "respect-rules", "ipv6",
             "default-nameserver", "enhanced-mode", "fake-ip-range", "fake-ip-filter", "nameserver-policy",
             "nameserver", "fallback", "proxy-server-nameserver", "fallback-filter"}};
}
template <>
Case<PatchVarnelConfig> CaseOf() {
    return {PatchVarnelConfig{.mixedPort = 7891,
                              .mode = Mode::global,
                              .findProcessMode = FindProcessMode::off,
                              .interfaceNameMode = InterfaceNameMode::custom,
                              .interfaceName = "eth0",
                              .tun = CaseOf<Tun>().sample,
                              .geoXUrl = {{GeoResource::GEOIP, "https://g/ip.dat"}},
                              .globalUa = "ua/1",
                              .externalController = ExternalControllerStatus::open,
                              .hosts = {{"h", "1.2.3.4"}},
                              .geoAutoUpdate = true},
            {"mixed-port",
             "socks-port",
             "port",
             "redir-port",
             "tproxy-port",
             "mode",
             "allow-lan",
             "log-level",
             "ipv6",
             "find-process-mode",
             "interface-name-mode",
             "interface-name",
             "keep-alive-interval",
             "unified-delay",
             "tcp-concurrent",
             "tun",
             "dns",
             "geox-url",
             "geodata-loader",
             "global-ua",
             "external-controller",
             "hosts",
             "geo-auto-update",
             "geo-update-interval"}};
}
template <>
Case<ProxyGroup> CaseOf() {
    return {ProxyGroup{.profileId = 3,
                       .id = 9,
                       .name = "G",
                       .type = GroupType::URLTest,
                       .proxies = StrList{"a"},
                       .interval = 300,
                       .lazy = true,
                       .url = "http://t",
                       .order = "a0"},
            {"profileId",
             "id",
             "name",
             "type",
             "proxies",
             "use",
             "interval",
             "lazy",
             "disable-udp",
             "url",
             "timeout",
             "max-failed-times",
             "filter",
             "exclude-filter",
             "exclude-type",
             "expected-status",
             "include-all",
             "include-all-proxies",
             "include-all-providers",
             "hidden",
             "icon",
             "order"},
            {{"id", 5}, {"name", "G"}, {"type", "select"}},
            ProxyGroup{.id = 5, .name = "G", .type = GroupType::Selector}};
}
template <>
Case<Proxy> CaseOf() {
    return {Proxy{.name = "p", .type = "Shadowsocks", .now = "x"},
            {"name", "type", "now"},
            {{"name", "p"}, {"type", "Direct"}},
            Proxy{.name = "p", .type = "Direct"}};
}
template <>
Case<AppSettingProps> CaseOf() {
    return {AppSettingProps{.locale = "ja",
                            .autoRun = true,
                            .testUrl = "http://t/204",
                            .restoreStrategy = RestoreStrategy::override,
                            .customUserAgent = "ua"},
            {"locale",
             "onlyStatisticsProxy",
             "showNotificationStopAction",
             "autoLaunch",
             "silentLaunch",
             "autoRun",
             "openLogs",
             "closeConnections",
             "testUrl",
             "isAnimateToPage",
             "autoCheckUpdate",
             "showLabel",
             "disclaimerAccepted",
             "crashlyticsTip",
             "crashlytics",
             "minimizeOnExit",
             "hidden",
             "developerMode",
             "restoreStrategy",
             "showTrayTitle",
             "checkCertificate",
             "customUserAgent"}};
}
template <>
Case<AuthenticationProps> CaseOf() {
    return {AuthenticationProps{.enable = true, .username = "u", .password = "p"},
            {"enable", "username", "password"}};
}
template <>
Case<NetworkProps> CaseOf() {
    return {NetworkProps{.systemProxy = false,
                         .bypassDomain = {"x"},
                         .routeMode = RouteMode::bypassPrivate,
                         .authentication = CaseOf<AuthenticationProps>().sample},
            {"systemProxy", "bypassDomain", "routeMode", "autoSetSystemDns", "appendSystemDns",
             "authentication"}};
}
template <>
Case<AccessControlProps> CaseOf() {
    return {AccessControlProps{.enable = true,
                               .mode = AccessControlMode::acceptSelected,
                               .acceptList = {"a"},
                               .sort = AccessSortType::time},
            {"enable", "mode", "acceptList", "rejectList", "sort", "isFilterSystemApp",
             "isFilterNonInternetApp"}};
}
template <>
Case<VpnProps> CaseOf() {
    return {
        VpnProps{
            .enable = false, .allowBypass = true, .accessControlProps = CaseOf<AccessControlProps>().sample},
        {"enable", "systemProxy", "ipv6", "allowBypass", "bypassPolicyVersion", "dnsHijacking",
         "accessControlProps"},
        Json::object(),
        VpnProps{}};
}
template <>
Case<TextScale> CaseOf() {
    return {TextScale{.enable = true, .scale = 1.25}, {"enable", "scale"}};
}
template <>
Case<ThemeProps> CaseOf() {
    return {ThemeProps{.primaryColor = 4283979478,
                       .primaryColors = {1, 2},
                       .themeMode = ThemeMode::dark,
                       .schemeVariant = SchemeVariant::vibrant,
                       .pureBlack = true,
                       .textScale = {.enable = true}},
            {"primaryColor", "primaryColors", "themeMode", "themeModePolicyVersion", "schemeVariant",
             "pureBlack", "textScale"}};
}
template <>
Case<ProxiesStyleProps> CaseOf() {
    return {ProxiesStyleProps{.type = ProxiesType::list,
                              .sortType = ProxiesSortType::delay,
                              .layout = ProxiesLayout::tight,
                              .iconStyle = ProxiesIconStyle::icon,
                              .cardType = ProxyCardType::min},
            {"type", "sortType", "layout", "iconStyle", "cardType"}};
}
template <>
Case<WindowProps> CaseOf() {
    return {WindowProps{.width = 800.5, .height = 600, .top = 10, .left = -20},
            {"width", "height", "top", "left"}};
}
template <>
Case<HotKeyAction> CaseOf() {
    return {HotKeyAction{.action = HotAction::tun,
                         .key = 30,
                         .modifiers = {KeyboardModifier::control, KeyboardModifier::alt}},
            {"action", "key", "modifiers"},
            {{"action", "view"}},
            HotKeyAction{.action = HotAction::view}};
}
template <>
Case<DAVProps> CaseOf() {
    return {DAVProps{.uri = "https://dav.example",
                     .user = "me",
                     .password = "s\xC3\xA9"
                                 "cret",
                     .fileName = "b.zip"},
            {"uri", "user", "password", "fileName"},
            {{"uri", "u"}, {"user", "n"}},
            DAVProps{.uri = "u", .user = "n", .password = "", .fileName = "backup.zip"}};
}
template <>
Case<ZelkTokenEntry> CaseOf() {
    return {ZelkTokenEntry{.token = "t", .name = "n"},
            {"token", "name"},
            {{"token", "t"}},
            ZelkTokenEntry{.token = "t"}};
}
template <>
Case<ZelkFirewallProps> CaseOf() {
    return {ZelkFirewallProps{.enable = true,
                              .tokenEntries = {CaseOf<ZelkTokenEntry>().sample},
                              .pollSeconds = 60,
                              .moskEntries = {ZelkTokenEntry{.token = "token_m"}}},
            {"enable", "tokenEntries", "pollSeconds", "moskEntries"},
            Json::object(),
            // A stored object without an interval is from the days of the 5 s default.
            ZelkFirewallProps{.pollSeconds = 5}};
}
template <>
Case<Config> CaseOf() {
    return {Config{.currentProfileId = 7,
                   .overrideDns = true,
                   .hotKeyActions = {CaseOf<HotKeyAction>().sample},
                   .appSettingProps = CaseOf<AppSettingProps>().sample,
                   .davProps = CaseOf<DAVProps>().sample,
                   .networkProps = CaseOf<NetworkProps>().sample,
                   .vpnProps = CaseOf<VpnProps>().sample,
                   .themeProps = CaseOf<ThemeProps>().sample,
                   .proxiesStyleProps = CaseOf<ProxiesStyleProps>().sample,
                   .windowProps = CaseOf<WindowProps>().sample,
                   .patchVarnelConfig = CaseOf<PatchVarnelConfig>().sample,
                   .excludeSSIDs = {"home", "office"},
                   .zelkFirewallProps = CaseOf<ZelkFirewallProps>().sample,
                   .nodeProfileId = 8},
            {"currentProfileId", "overrideDns", "hotKeyActions", "appSettingProps", "davProps",
             "networkProps", "vpnProps", "themeProps", "proxiesStyleProps", "windowProps",
             "patchVarnelConfig", "excludeSSIDs", "zelkFirewallProps", "nodeProfileId"}};
}
template <>
Case<SubscriptionInfo> CaseOf() {
    return {SubscriptionInfo{.upload = 1, .download = 2, .total = 3, .expire = 4},
            {"upload", "download", "total", "expire"}};
}
template <>
Case<Profile> CaseOf() {
    return {
        Profile{.id = 11,
                .label = "Work",
                .currentGroupName = "G",
                .url = "https://sub.example/a",
                .lastUpdateDate = DateTime::parse("2024-06-01T10:20:30.5"),
                .autoUpdateDuration = std::chrono::hours(12),
                .subscriptionInfo = CaseOf<SubscriptionInfo>().sample,
                .autoUpdate = false,
                .selectedMap = {{"G", "a"}},
                .unfoldSet = {"G"},
                .overwriteType = OverwriteType::script,
                .scriptId = 12,
                .matchTarget = "DIRECT",
                .order = 2},
        {"id", "label", "currentGroupName", "url", "lastUpdateDate", "autoUpdateDuration", "subscriptionInfo",
         "autoUpdate", "selectedMap", "unfoldSet", "overwriteType", "scriptId", "matchTarget", "order"},
        {{"id", 11}, {"autoUpdateDuration", 86400000000}},
        Profile{.id = 11}};
}
template <>
Case<ProxiesData> CaseOf() {
    return {
        ProxiesData{.proxies = {{"G", Untyped(Json{{"name", "G"}, {"type", "Selector"}, {"all", {"a"}}})}},
                    .all = {"G"}},
        {"proxies", "all"},
        {{"proxies", Json::object()}, {"all", Json::array()}},
        ProxiesData{}};
}
template <>
Case<ExternalProvider> CaseOf() {
    return {
        ExternalProvider{
            .name = "hk", .type = "Proxy", .path = "/p", .count = 3, .vehicleType = "HTTP", .updateAt = kUtc},
        {"name", "type", "path", "count", "subscription-info", "vehicle-type", "update-at"},
        {{"name", "n"},
         {"type", "Rule"},
         {"count", 1},
         {"vehicle-type", "File"},
         {"update-at", "2024-06-01T10:20:30.123456Z"}},
        ExternalProvider{.name = "n", .type = "Rule", .count = 1, .vehicleType = "File", .updateAt = kUtc}};
}
template <>
Case<Delay> CaseOf() {
    return {Delay{.name = "p", .url = "http://t", .value = -1},
            {"name", "url", "value"},
            {{"name", "p"}, {"url", "u"}},
            Delay{.name = "p", .url = "u"}};
}
template <>
Case<CoreEvent> CaseOf() {
    return {CoreEvent{.type = CoreEventType::loaded, .data = Untyped(Json("provider"))},
            {"type", "data"},
            {{"type", "crash"}},
            CoreEvent{.type = CoreEventType::crash}};
}
template <>
Case<Group> CaseOf() {
    return {Group{.type = GroupType::Fallback,
                  .all = {Proxy{.name = "a", .type = "Direct"}},
                  .now = "a",
                  .hidden = false,
                  .testUrl = "http://t",
                  .icon = "i",
                  .name = "G"},
            {"type", "all", "now", "hidden", "testUrl", "icon", "name"},
            {{"type", "LoadBalance"}, {"name", "G"}},
            Group{.type = GroupType::LoadBalance, .name = "G"}};
}
template <>
Case<Metadata> CaseOf() {
    return {Metadata{.uid = 501,
                     .network = "udp",
                     .sourcePort = "5353",
                     .host = "h",
                     .dnsMode = DnsMode::fakeIp,
                     .sourceGeoIP = {"LAN"},
                     .specialProxy = "p"},
            {"uid", "network", "sourceIP", "sourcePort", "destinationIP", "destinationPort", "host",
             "dnsMode", "process", "processPath", "remoteDestination", "sourceGeoIP", "destinationGeoIP",
             "destinationIPASN", "sourceIPASN", "specialRules", "specialProxy"}};
}
template <>
Case<TrackerInfo> CaseOf() {
    return {TrackerInfo{.id = "u-1",
                        .upload = 10,
                        .download = 20,
                        .start = kUtc,
                        .metadata = CaseOf<Metadata>().sample,
                        .chains = {"DIRECT"},
                        .rule = "Match",
                        .rulePayload = "",
                        .downloadSpeed = 5},
            {"id", "upload", "download", "start", "metadata", "chains", "rule", "rulePayload",
             "downloadSpeed", "uploadSpeed"},
            {{"id", "u"},
             {"start", "2024-06-01T10:20:30.123456Z"},
             {"metadata", Json::object()},
             {"chains", Json::array()},
             {"rule", "r"},
             {"rulePayload", "p"}},
            TrackerInfo{.id = "u", .start = kUtc, .rule = "r", .rulePayload = "p"}};
}
template <>
Case<Traffic> CaseOf() {
    return {Traffic{.up = 1536, .down = 0.5}, {"up", "down"}};
}
template <>
Case<ChangelogEntry> CaseOf() {
    return {ChangelogEntry{.id = "e1", .scope = "ui", .text = "t"},
            {"id", "scope", "text"},
            {{"id", "e"}},
            ChangelogEntry{.id = "e"}};
}
template <>
Case<ChangelogGroup> CaseOf() {
    return {ChangelogGroup{.type = ChangelogType::fix, .entries = {CaseOf<ChangelogEntry>().sample}},
            {"type", "entries"}};
}
template <>
Case<ChangelogVersion> CaseOf() {
    return {ChangelogVersion{.version = "1.2.0",
                             .tag = "v1.2.0",
                             .date = "2024-06-01",
                             .prerelease = true,
                             .groups = {CaseOf<ChangelogGroup>().sample}},
            {"version", "tag", "date", "prerelease", "groups"},
            {{"version", "1"}, {"tag", "v1"}},
            ChangelogVersion{.version = "1", .tag = "v1"}};
}
template <>
Case<Changelog> CaseOf() {
    return {Changelog{.schemaVersion = 2, .versions = {CaseOf<ChangelogVersion>().sample}},
            {"schemaVersion", "versions"}};
}

template <class R>
class JsonRecord : public ::testing::Test {};
using JsonRecords =
    ::testing::Types<Tun, FallbackFilter, Dns, PatchVarnelConfig, ProxyGroup, Proxy, AppSettingProps,
                     AuthenticationProps, NetworkProps, AccessControlProps, VpnProps, TextScale, ThemeProps,
                     ProxiesStyleProps, WindowProps, HotKeyAction, DAVProps, ZelkTokenEntry,
                     ZelkFirewallProps, Config, SubscriptionInfo, Profile, ProxiesData, ExternalProvider,
                     Delay, CoreEvent, Group, Metadata, TrackerInfo, Traffic, ChangelogEntry, ChangelogGroup,
                     ChangelogVersion, Changelog>;
struct RecordName {
    template <class R>
    static std::string GetName(int) {
        return std::string(R::kRecordName);
    }
};
TYPED_TEST_SUITE(JsonRecord, JsonRecords, RecordName);

std::vector<std::string> KeysOf(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

TYPED_TEST(JsonRecord, WritesExactlyItsKeysInOrder) {
    const auto c = CaseOf<TypeParam>();
    EXPECT_EQ(KeysOf(c.sample.toJson()), c.keys);
    // Absent values are written as null, never left out.
    EXPECT_EQ(KeysOf(TypeParam(c.fromMinimal).toJson()), c.keys);
}

TYPED_TEST(JsonRecord, ReadsBackWhatItWrote) {
    const auto c = CaseOf<TypeParam>();
    const Json json = c.sample.toJson();
    const TypeParam back = TypeParam::fromJson(Json::parse(json.dump()));
    EXPECT_EQ(back, c.sample) << back.toString() << "\n" << c.sample.toString();
    EXPECT_EQ(back.hash(), c.sample.hash());
}

TYPED_TEST(JsonRecord, MissingAndNullKeysTakeDefaults) {
    const auto c = CaseOf<TypeParam>();
    EXPECT_EQ(TypeParam::fromJson(c.minimal), c.fromMinimal) << TypeParam::fromJson(c.minimal).toString();
    // A JSON null reads like an absent key.
    Json withNulls = c.minimal;
    for (const auto& key : c.keys)
        if (!withNulls.contains(key)) withNulls[key] = nullptr;
    EXPECT_EQ(TypeParam::fromJson(withNulls), c.fromMinimal);
    // Keys the record does not know are ignored.
    withNulls["no-such-key"] = Json::array({1, 2});
    EXPECT_EQ(TypeParam::fromJson(withNulls), c.fromMinimal);
    EXPECT_FALSE(TypeParam::fromJson(withNulls).toJson().contains("no-such-key"));
    EXPECT_THROW(TypeParam::fromJson(Json::array()), enums::FormatError);
}

TYPED_TEST(JsonRecord, EqualityHashAndCopyAgree) {
    const auto c = CaseOf<TypeParam>();
    const TypeParam copy = c.sample.copyWith({});
    EXPECT_EQ(copy, c.sample);
    EXPECT_EQ(copy.hash(), c.sample.hash());
    EXPECT_EQ(std::hash<TypeParam>{}(copy), c.sample.hash());
    EXPECT_FALSE(c.sample == c.fromMinimal);
    EXPECT_TRUE(c.sample.toString().starts_with(std::string(TypeParam::kRecordName) + "("));
}

// Records that are only ever written: the keys and the values they carry.
TEST(WrittenRecords, CallArgumentsUseTheCoresKeys) {
    const UpdateParams update{.tun = Tun{}.getRealTun(RouteMode::config),
                              .mixedPort = 7890,
                              .findProcessMode = FindProcessMode::always,
                              .mode = Mode::rule,
                              .logLevel = LogLevel::error,
                              .externalController = ExternalControllerStatus::close,
                              .authentication = {},
                              .geoUpdateInterval = 24};
    const Json u = update.toJson();
    EXPECT_EQ(KeysOf(u), (std::vector<std::string>{"tun", "mixed-port", "allow-lan", "find-process-mode",
                                                   "mode", "log-level", "ipv6", "tcp-concurrent",
                                                   "external-controller", "unified-delay", "authentication",
                                                   "geo-auto-update", "geo-update-interval"}));
    EXPECT_EQ(u["external-controller"], "");
    EXPECT_EQ(u["authentication"], Json::array());
    EXPECT_EQ(u["tun"]["auto-route"], true);

    EXPECT_EQ((InitParams{.homeDir = "/h", .version = 10}.toJson().dump()),
              R"({"home-dir":"/h","version":10})");
    EXPECT_EQ((InitParams{.homeDir = "/h", .version = 10}.toString()),
              "InitParams(homeDir: /h, version: 10)");
    EXPECT_EQ((SetupParams{.selectedMap = {{"G", "a"}}, .testUrl = "http://t"}.toJson().dump()),
              R"({"selected-map":{"G":"a"},"test-url":"http://t"})");
    EXPECT_EQ((ChangeProxyParams{.groupName = "G", .proxyName = "a"}.toJson().dump()),
              R"({"group-name":"G","proxy-name":"a"})");
    const Script script{.id = 1, .label = "s", .lastUpdateTime = kUtc};
    EXPECT_EQ(script.toJson().dump(),
              R"({"id":1,"label":"s","lastUpdateTime":"2024-06-01T10:20:30.123456Z"})");
}

}  // namespace
}  // namespace app::models
