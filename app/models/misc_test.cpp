// Record conventions shared by every record, and the smaller records with operations of their own.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/enum/errors.h"
#include "app/models/app.h"
#include "app/models/changelog.h"
#include "app/models/common.h"
#include "app/models/config.h"
#include "app/models/ip_quality.h"
#include "app/models/state.h"
#include "app/models/whitelist_summary.h"

namespace app::models {
namespace {

TEST(RecordConventions, CopiesKeepClearAndShare) {
    const Profile p{.id = 1, .label = "a", .selectedMap = {{"G", "x"}}, .scriptId = 9};
    const Profile same = p.copyWith({});
    EXPECT_EQ(same, p);
    EXPECT_EQ(same.hash(), p.hash());
    EXPECT_TRUE(same.selectedMap.sameAs(p.selectedMap));
    EXPECT_EQ(p.copyWith({.scriptId = std::nullopt}).scriptId, std::nullopt);
    EXPECT_EQ(p.copyWith({.label = "b"}).scriptId, 9);
}

TEST(RecordConventions, CollectionsCompareDeeply) {
    const Profile a{.id = 1, .selectedMap = {{"x", "1"}, {"y", "2"}}, .unfoldSet = {"p", "q"}};
    const Profile b{.id = 1, .selectedMap = {{"y", "2"}, {"x", "1"}}, .unfoldSet = {"q", "p"}};
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    const Config c1 = Config{}.copyWith({.excludeSSIDs = StrList{"a", "b"}});
    const Config c2 = Config{}.copyWith({.excludeSSIDs = StrList{"b", "a"}});
    EXPECT_FALSE(c1 == c2);
}

TEST(RecordConventions, NaNEqualsItself) {
    const TextScale t{.scale = std::nan("")};
    EXPECT_EQ(t, t.copyWith({}));
    EXPECT_EQ(t.hash(), t.copyWith({}).hash());
    EXPECT_EQ((TextScale{.scale = 0.0}), (TextScale{.scale = -0.0}));
    EXPECT_EQ((TextScale{.scale = 0.0}.hash()), (TextScale{.scale = -0.0}.hash()));
}

TEST(RecordConventions, TextForms) {
    EXPECT_EQ((Delay{.name = "a", .url = "u"}.toString()), "Delay(name: a, url: u, value: null)");
    EXPECT_EQ((ProfileRuleLink{.ruleId = 5, .scene = RuleScene::added}.toString()),
              "ProfileRuleLink(profileId: null, ruleId: 5, scene: RuleScene.added, order: null)");
    EXPECT_EQ((HotKeyAction{.action = HotAction::tun, .modifiers = {KeyboardModifier::alt}}.toString()),
              "HotKeyAction(action: HotAction.tun, key: null, modifiers: {KeyboardModifier.alt})");
    EXPECT_EQ((ProxyState{.bassDomain = {"a", "b"}, .port = 7890}.toString()),
              "ProxyState(isStart: false, systemProxy: false, bassDomain: [a, b], port: 7890)");
    EXPECT_EQ((SetupParams{.selectedMap = {{"G", "x"}}, .testUrl = "t"}.toString()),
              "SetupParams(selectedMap: {G: x}, testUrl: t)");
    EXPECT_TRUE(MigrationData{}.toString().starts_with("MigrationData(configMap: null, rules: []"));
}

TEST(RecordConventions, GenericRecordsCarryTheirTypeArgument) {
    const auto ok = Result<IpInfo>::success(IpInfo{.ip = "1.2.3.4", .countryCode = "US"});
    EXPECT_EQ(
        ok.toString(),
        "Result<IpInfo>(data: IpInfo(ip: 1.2.3.4, countryCode: US), type: ResultType.success, message: )");
    EXPECT_EQ(Result<IpInfo>::error("cancelled").type, ResultType::error);
    EXPECT_EQ(Result<IpInfo>::error("cancelled").data, std::nullopt);
    EXPECT_NE(Result<IpInfo>::success().hash(), Result<std::string>::success().hash());

    const SelectValue<StrList> a{StrList{"x", "y"}}, b{StrList{"x", "y"}}, c{StrList{"y", "x"}};
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_FALSE(a == c);
    EXPECT_EQ(a.toString(), "SelectValue<List<String>>(value: [x, y])");
}

TEST(RecordConventions, NumbersAndKinds) {
    EXPECT_EQ(ProfileRuleLink{.ruleId = 1}.copyWith({.ruleId = 2}).ruleId, 2);
    EXPECT_EQ(SubscriptionInfo::fromJson(Json::parse(R"({"upload": 7890.9})")).upload, 7890);
    EXPECT_EQ(SubscriptionInfo::fromJson(Json::parse(R"({"upload": -7890.9})")).upload, -7890);
    EXPECT_THROW(SubscriptionInfo::fromJson(Json::parse(R"({"upload": "7890"})")), enums::FormatError);
    // Beyond the 64-bit range a number is held at its ends instead of overflowing.
    EXPECT_EQ(SubscriptionInfo::fromJson(Json::parse(R"({"upload": 1e300, "total": -1e300})")).upload,
              INT64_MAX);
    EXPECT_EQ(SubscriptionInfo::fromJson(Json::parse(R"({"total": -1e300})")).total, INT64_MIN);
    EXPECT_EQ(SubscriptionInfo::fromJson(Json::parse(R"({"expire": 18446744073709551615})")).expire,
              INT64_MAX);
    try {
        SubscriptionInfo::fromJson(Json::parse(R"({"download": true})"));
        FAIL();
    } catch (const enums::FormatError& e) {
        EXPECT_STREQ(e.what(), "download: expected number, got bool");
    }
}

TEST(Changelog, Reading) {
    const auto c = Changelog::fromJson(Json::parse(R"({"schemaVersion": 2})"));
    EXPECT_EQ(c.schemaVersion, 2);
    EXPECT_TRUE(c.versions.empty());
    for (const char* type : {R"({"type": "chore"})", R"({})", R"({"type": 5})", R"({"type": null})"})
        EXPECT_EQ(ChangelogGroup::fromJson(Json::parse(type)).type, ChangelogType::unknown) << type;
    EXPECT_EQ(ChangelogGroup::fromJson(Json::parse(R"({"type": "perf"})")).type, ChangelogType::perf);
    const auto v = ChangelogVersion::fromJson(Json::parse(R"({"version": "1.0", "tag": "v1.0"})"));
    EXPECT_EQ(v.date, "");
    EXPECT_FALSE(v.prerelease);
    EXPECT_THROW(ChangelogVersion::fromJson(Json::parse(R"({"version": "1.0"})")), enums::FormatError);
    const auto e = ChangelogEntry::fromJson(Json::parse(R"({"id": "x"})"));
    EXPECT_EQ(e.text, "");
    EXPECT_EQ(e.scope, std::nullopt);
    EXPECT_THROW(Changelog::fromJson(Json::parse(R"({"versions": [1]})")), enums::FormatError);
}

TEST(IpInfo, SevenServicesAnswers) {
    const char* answers[IpInfo::kServiceCount] = {
        R"({"ip": "203.0.113.1", "country_code": "US", "city": "x"})",
        R"({"ip": "203.0.113.2", "cc": "JP", "asn": 1})",
        R"({"ip": "203.0.113.3", "country_code": "DE"})",
        R"({"ip": "203.0.113.4", "cc": "SG"})",
        R"({"status": "success", "query": "203.0.113.5", "countryCode": "HK"})",
        R"({"ip": "203.0.113.6", "country_code": "GB", "org": "o"})",
        R"({"ip": "203.0.113.7", "country": "FR"})",
    };
    const char* countries[] = {"US", "JP", "DE", "SG", "HK", "GB", "FR"};
    for (int s = 1; s <= IpInfo::kServiceCount; ++s) {
        const IpInfo info = IpInfo::fromService(s, Json::parse(answers[s - 1]));
        EXPECT_EQ(info.ip, "203.0.113." + std::to_string(s));
        EXPECT_EQ(info.countryCode, countries[s - 1]);
        // Another service's answer lacks this one's keys.
        const int other = s == 7 ? 1 : 7;
        EXPECT_THROW(IpInfo::fromService(s, Json::parse(answers[other - 1])), enums::FormatError) << s;
    }
    auto message = [](int s, const char* text) {
        try {
            IpInfo::fromService(s, Json::parse(text));
        } catch (const enums::FormatError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(message(5, R"({"ip": "1.2.3.4", "countryCode": "US"})"), "invalid json");
    EXPECT_EQ(message(7, R"({"ip": "1.2.3.4", "country": 33})"), "invalid json");
    EXPECT_EQ(message(1, R"(["ip"])"), "invalid json");
}

TEST(IpQuality, Level) {
    const IpQuality residential{
        .ip = "a", .source = IpQualitySource::riskLookup, .type = IpType::residential};
    EXPECT_EQ(residential.copyWith({.isTor = true}).level(), IpQualityLevel::risky);
    EXPECT_EQ(residential.copyWith({.isAbuser = true}).level(), IpQualityLevel::risky);
    EXPECT_EQ(residential.copyWith({.isProxy = true, .isVpn = true}).level(), IpQualityLevel::good);
    EXPECT_EQ(residential.copyWith({.type = IpType::hosting}).level(), IpQualityLevel::normal);
    EXPECT_EQ(residential.copyWith({.type = IpType::business}).level(), IpQualityLevel::good);
}

TEST(Script, FactoryAndLookup) {
    const Script s = Script::create("fix groups");
    EXPECT_EQ(s.label, "fix groups");
    EXPECT_FALSE(s.lastUpdateTime.utc);
    const List<Script> scripts = {s, Script::create("other")};
    EXPECT_EQ(ScriptsExt::get(scripts, std::nullopt), std::nullopt);
    EXPECT_EQ(ScriptsExt::get(scripts, s.id), s);
    EXPECT_EQ(ScriptsExt::get(scripts, 1), std::nullopt);
}

TEST(FileInfo, SizeAndPlausibleTime) {
    const auto dir = std::filesystem::temp_directory_path() / ("zv-fileinfo-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "a.yaml";
    std::ofstream(file) << "hello";
    auto info = FileInfoFileExt::getFileInfo(file);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, 5);
    EXPECT_TRUE(info->lastModified);
    std::filesystem::last_write_time(file, std::chrono::file_clock::from_sys(std::chrono::sys_seconds{}));
    info = FileInfoFileExt::getFileInfo(file);
    EXPECT_EQ(info->lastModified, std::nullopt);
    EXPECT_EQ(FileInfoFileExt::getFileInfo(dir / "missing"), std::nullopt);
    std::filesystem::remove_all(dir);
}

TEST(AppState, StartsEmpty) {
    const AppState s{.version = 10};
    EXPECT_TRUE(s.groups.empty());
    EXPECT_TRUE(s.providers.empty());
    EXPECT_TRUE(s.delayMap.empty());
    EXPECT_EQ(s.requests.maxLength(), 2000u);
    EXPECT_EQ(s.logs.maxLength(), 5000u);
    EXPECT_EQ(s.traffics.maxLength(), 30u);
    EXPECT_EQ(s.pageLabel, PageLabel::dashboard);
    EXPECT_EQ(s.coreStatus, CoreStatus::connecting);
    EXPECT_EQ(s.tunAuthorizationState, TunAuthorizationState::none);
    EXPECT_EQ(s, s.copyWith({}));
    // A ring that moved on is a change, though the buffer is the same.
    EXPECT_FALSE(s == s.copyWith({.logs = s.logs.append(Log::app("x"))}));
}

TEST(WorkingStates, Defaults) {
    const MigrationData only{.configMap = Untyped(Json::object())};
    EXPECT_TRUE(only.rules.empty() && only.scripts.empty() && only.profiles.empty() && only.links.empty() &&
                only.proxyGroups.empty());
    EXPECT_EQ(MigrationData{}.configMap, std::nullopt);

    const SetupState none{};
    EXPECT_EQ(none.profileId, std::nullopt);
    EXPECT_EQ(none.overwriteType, OverwriteType::standard);
    EXPECT_EQ(none.dns, Dns::defaults());

    const NavigationItem dash{
        .icon = "home", .label = PageLabel::dashboard, .builder = [] { return std::string("d"); }};
    const NavigationItem logs{
        .icon = "list", .label = PageLabel::logs, .builder = [] { return std::string("l"); }};
    const NavigationState nav{.pageLabel = PageLabel::logs, .navigationItems = {dash, logs, dash, logs}};
    EXPECT_EQ(nav.currentIndex(), 3u);
    EXPECT_EQ(nav.copyWith({.pageLabel = PageLabel::tools}).currentIndex(), 0u);
    EXPECT_EQ(dash.builder(), "d");

    const ThemeColorsSelectorState theme{.primaryColor = kDefaultPrimaryColor,
                                         .primaryColors = DefaultPrimaryColors(),
                                         .schemeVariant = SchemeVariant::content};
    EXPECT_TRUE(theme.isDefault());
    EXPECT_FALSE(theme.copyWith({.schemeVariant = SchemeVariant::fidelity}).isDefault());

    const CustomOverwriteDate a{.ruleTargets = {"DIRECT", "REJECT", "p"}};
    const CustomOverwriteDate b{.ruleTargets = {"p", "REJECT", "DIRECT"}};
    EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace app::models

namespace app::models {
namespace {

// Every record without a JSON form: a copy without changes equals its source and hashes alike,
// and the text form names the record.
template <class R>
class PlainRecord : public ::testing::Test {};
using PlainRecords =
    ::testing::Types<Size, IpInfo, FileInfo, IpQuality, ZelkWhitelistEntry, ZelkTokenResult,
                     ZelkFirewallState, WhitelistEntryStatus, WhitelistSummary, ProfileRuleLink, LogsState,
                     TrackerInfosState, TrafficShow, DelayState, NavigationItem, IconButtonData,
                     UpdatingMessage, Field, CustomOverwriteDate, CustomOverwriteSelectorState,
                     RuleTargetsSelectorState, OverwriteIncludeSelectorState, MigrationData, SetupState,
                     MakeRealProfileState, ComputeGroupsState, SelectedProxyState, NetworkDetectionState,
                     CommonMessage, AppBarSearchState, GroupsState, NavigationItemsState, NavigationState,
                     ProfilesState, ProxyState, SystemProxySelectorState, TrayState, ProxiesListState,
                     ProxiesTabState, ProxiesTabControllerState, ThemeColorsSelectorState, AppState>;
struct PlainRecordName {
    template <class R>
    static std::string GetName(int) {
        return std::string(R::kRecordName);
    }
};
TYPED_TEST_SUITE(PlainRecord, PlainRecords, PlainRecordName);

TYPED_TEST(PlainRecord, CopyEqualityHashAndText) {
    const TypeParam r{};
    const TypeParam copy = r.copyWith({});
    EXPECT_EQ(copy, r);
    EXPECT_EQ(copy.hash(), r.hash());
    EXPECT_EQ(std::hash<TypeParam>{}(copy), r.hash());
    EXPECT_TRUE(r.toString().starts_with(std::string(TypeParam::kRecordName) + "(")) << r.toString();
    EXPECT_TRUE(r.toString().ends_with(")"));
}

}  // namespace
}  // namespace app::models
