// The JSON forms that leave the app, byte for byte: the settings record as the preferences store
// keeps it, a profile, what the app sends to the core and reads from it. The files are in
// testdata/; ZV_UPDATE_GOLDEN=1 rewrites them from the records built here.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/common/json.h"
#include "app/models/config.h"
#include "app/models/core.h"
#include "app/models/profile.h"

namespace app::models {
namespace {

const DateTime kStart = *DateTime::parse("2024-06-01T10:20:30.123456Z");

std::string Golden(const std::string& name) { return std::string(ZV_APP_TESTDATA) + "/" + name; }

// Compares `json` with the golden file, key order included.
void ExpectGolden(const std::string& name, const Json& json) {
    const std::string text = json.dump(2) + "\n";
    if (std::getenv("ZV_UPDATE_GOLDEN")) {
        std::ofstream(Golden(name)) << text;
        return;
    }
    std::ifstream in(Golden(name));
    ASSERT_TRUE(in) << "missing " << Golden(name);
    std::stringstream file;
    file << in.rdbuf();
    EXPECT_EQ(common::ParseJson(file.str()).dump(2) + "\n", text) << name;
}

Json ReadGolden(const std::string& name) {
    std::ifstream in(Golden(name));
    std::stringstream file;
    file << in.rdbuf();
    return common::ParseJson(file.str());
}

Config CustomConfig() {
    return Config::defaults().copyWith({
        .currentProfileId = 1717171717171,
        .overrideDns = true,
        .hotKeyActions = List<HotKeyAction>{HotKeyAction{.action = HotAction::mode,
                                                         .key = 30,
                                                         .modifiers = {KeyboardModifier::control,
                                                                       KeyboardModifier::shift}},
                                            HotKeyAction{.action = HotAction::tun}},
        .appSettingProps =
            AppSettingProps::Changes{.locale = "en", .autoLaunch = true, .developerMode = true},
        // No password: the stored form of one carries a fresh random salt.
        .davProps = DAVProps{.uri = "https://dav.example/remote.php/dav", .user = "me"},
        .networkProps =
            NetworkProps::Changes{
                .routeMode = RouteMode::bypassPrivate,
                .authentication =
                    AuthenticationProps::Changes{.enable = true, .username = "user", .password = "pass"}},
        .vpnProps = VpnProps::Changes{.accessControlProps =
                                          AccessControlProps::Changes{.rejectList = StrList{"a.exe"}}},
        .themeProps =
            ThemeProps::Changes{.themeMode = ThemeMode::dark, .textScale = TextScale::Changes{.scale = 1.2}},
        .proxiesStyleProps = ProxiesStyleProps::Changes{.sortType = ProxiesSortType::name},
        .windowProps = WindowProps{.width = 1024, .height = 768, .top = 40, .left = 80},
        .patchVarnelConfig =
            PatchVarnelConfig::Changes{
                .mixedPort = 7899,
                .allowLan = true,
                .logLevel = LogLevel::info,
                .tun = Tun::Changes{.enable = true, .stack = TunStack::system},
                .dns = Dns::Changes{.enhancedMode = DnsMode::redirHost,
                                    .fallbackFilter = FallbackFilter::Changes{.geosite = StrList{"gfw"}}},
                .globalUa = "zelk-varnel/1.0",
                .externalController = ExternalControllerStatus::open,
                .hosts = StrMap{{"router.lan", "192.168.1.1"}}},
        .excludeSSIDs = StrList{"home-wifi"},
        .zelkFirewallProps =
            ZelkFirewallProps{.enable = true,
                              .tokenEntries = {ZelkTokenEntry{.token = "zelkf_abc", .name = "desk"}},
                              .moskEntries = {ZelkTokenEntry{.token = "token_xyz"}}},
        .nodeProfileId = 1717171717172,
    });
}

Profile SampleProfile() {
    return Profile{
        .id = 1717171717171,
        .label = "Work",
        .url = "https://sub.example/config?token=1",
        .lastUpdateDate = DateTime::parse("2024-06-01T18:20:30.250Z"),
        .autoUpdateDuration = std::chrono::hours(24),
        .subscriptionInfo =
            SubscriptionInfo{.upload = 1024, .download = 2048, .total = 1073741824, .expire = 1735689600},
        .selectedMap = {{"Proxy", "HK 01"}, {"Auto", "JP 02"}},
        .unfoldSet = {"Proxy"},
        .overwriteType = OverwriteType::custom,
        .matchTarget = "Proxy"};
}

TEST(Golden, DefaultSettings) {
    ExpectGolden("config_default.json", Config::defaults().toJson());
    EXPECT_EQ(Config::fromJson(ReadGolden("config_default.json")), Config::defaults());
}

TEST(Golden, CustomSettings) {
    const Config config = CustomConfig();
    ExpectGolden("config.json", config.toJson());
    EXPECT_EQ(Config::fromJson(ReadGolden("config.json")), config);
}

TEST(Golden, Profile) {
    ExpectGolden("profile.json", SampleProfile().toJson());
    EXPECT_EQ(Profile::fromJson(ReadGolden("profile.json")), SampleProfile());
}

TEST(Golden, CoreExchange) {
    const ProxiesData proxies{
        .proxies = {{"Proxy",
                     Untyped(Json::parse(R"({"name":"Proxy","type":"Selector","all":["HK 01","JP 02"],)"
                                         R"("now":"HK 01","testUrl":"","hidden":false,"icon":""})"))},
                    {"HK 01", Untyped(Json::parse(R"({"name":"HK 01","type":"Shadowsocks"})"))}},
        .all = {"Proxy"}};
    const ExternalProvider provider{
        .name = "hk",
        .type = "Proxy",
        .path = "/home/profiles/providers/1/proxies/0cc175b9c0f1b6a831c399e269772661",
        .count = 12,
        .subscriptionInfo = SubscriptionInfo{.upload = 1, .download = 2, .total = 3, .expire = 4},
        .vehicleType = "HTTP",
        .updateAt = kStart};
    const Delay delay{.name = "HK 01", .url = "https://www.gstatic.com/generate_204", .value = 120};
    const CoreEvent event{.type = CoreEventType::delay, .data = Untyped(delay.toJson())};
    const Json all = {
        {"InitParams", InitParams{.homeDir = "/home/user/.config/zelk-varnel", .version = 10}.toJson()},
        {"SetupParams", SetupParams{.selectedMap = {{"Proxy", "HK 01"}}, .testUrl = delay.url}.toJson()},
        {"UpdateParams",
         UpdateParams{.tun = PatchVarnelConfig::defaults().tun.getRealTun(RouteMode::bypassPrivate),
                      .mixedPort = 7890,
                      .allowLan = false,
                      .findProcessMode = FindProcessMode::always,
                      .mode = Mode::rule,
                      .logLevel = LogLevel::error,
                      .ipv6 = false,
                      .tcpConcurrent = true,
                      .externalController = ExternalControllerStatus::close,
                      .unifiedDelay = true,
                      .authentication =
                          AuthenticationProps{.enable = true, .username = "u", .password = "p"}.credentials(),
                      .geoAutoUpdate = false,
                      .geoUpdateInterval = 24}
             .toJson()},
        {"ChangeProxyParams", ChangeProxyParams{.groupName = "Proxy", .proxyName = "JP 02"}.toJson()},
        {"ProxiesData", proxies.toJson()},
        {"ExternalProvider", provider.toJson()},
        {"Delay", delay.toJson()},
        {"CoreEvent", event.toJson()},
    };
    ExpectGolden("core_exchange.json", all);
    const Json file = ReadGolden("core_exchange.json");
    EXPECT_EQ(ProxiesData::fromJson(file["ProxiesData"]), proxies);
    EXPECT_EQ(Delay::fromJson(file["Delay"]), delay);
    EXPECT_EQ(CoreEvent::fromJson(file["CoreEvent"]), event);
    // Usage figures are read in the core's capitalised form, so the app's own form reads as none.
    EXPECT_EQ(ExternalProvider::fromJson(file["ExternalProvider"]).subscriptionInfo, SubscriptionInfo{});
}

TEST(Golden, RuntimeRecords) {
    const Group group{
        .type = GroupType::URLTest,
        .all = {Proxy{.name = "HK 01", .type = "Shadowsocks"}, Proxy{.name = "JP 02", .type = "Vmess"}},
        .now = "HK 01",
        .hidden = false,
        .testUrl = "https://www.gstatic.com/generate_204",
        .name = "Auto"};
    const TrackerInfo tracker{.id = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f",
                              .upload = 512,
                              .download = 4096,
                              .start = kStart,
                              .metadata = Metadata{.network = "tcp",
                                                   .sourceIP = "127.0.0.1",
                                                   .sourcePort = "50412",
                                                   .destinationIP = "142.250.1.1",
                                                   .destinationPort = "443",
                                                   .host = "www.google.com",
                                                   .dnsMode = DnsMode::fakeIp,
                                                   .process = "chrome.exe",
                                                   .processPath = "C:\\Program Files\\Chrome\\chrome.exe",
                                                   .remoteDestination = "203.0.113.9",
                                                   .destinationGeoIP = {"US"}},
                              .chains = {"HK 01", "Auto"},
                              .rule = "RuleSet",
                              .rulePayload = "proxy"};
    const Log log{
        .logLevel = LogLevel::warning, .payload = "[Rule] no match", .dateTime = "2024-06-01 18:20:30"};
    const Traffic traffic{.up = 1536, .down = 1048576};
    const Json all = {{"Group", group.toJson()},
                      {"TrackerInfo", tracker.toJson()},
                      {"Log", log.toJson()},
                      {"Traffic", traffic.toJson()}};
    ExpectGolden("runtime.json", all);
    const Json file = ReadGolden("runtime.json");
    EXPECT_EQ(Group::fromJson(file["Group"]), group);
    EXPECT_EQ(TrackerInfo::fromJson(file["TrackerInfo"]), tracker);
    EXPECT_EQ(Traffic::fromJson(file["Traffic"]), traffic);
    const Log read = Log::fromJson(file["Log"]);
    EXPECT_EQ(read.copyWith({.dateTime = log.dateTime}), log);
}

}  // namespace
}  // namespace app::models
