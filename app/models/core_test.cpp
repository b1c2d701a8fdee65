#include "app/models/core.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/enum/errors.h"

namespace app::models {
namespace {

TEST(CoreAnswers, ExternalProvider) {
    const Json base = Json::parse(R"({"name": "hk", "type": "Proxy", "count": 12.0, "vehicle-type": "HTTP",
                                     "update-at": "2024-06-01T18:20:30.123456789+08:00"})");
    const auto p = ExternalProvider::fromJson(base);
    EXPECT_EQ(p.count, 12);
    EXPECT_EQ(p.subscriptionInfo, std::nullopt);
    EXPECT_EQ(p.path, std::nullopt);
    EXPECT_EQ(p.updateAt.toIso8601(), "2024-06-01T10:20:30.123456Z");
    EXPECT_EQ(p.updatingKey(), "provider_hk");

    Json withInfo = base;
    withInfo["subscription-info"] = Json::parse(R"({"Upload": 1, "Download": 2.9, "Expire": 4})");
    EXPECT_EQ(ExternalProvider::fromJson(withInfo).subscriptionInfo,
              (SubscriptionInfo{.upload = 1, .download = 2, .total = 0, .expire = 4}));
    withInfo["subscription-info"] = nullptr;
    EXPECT_EQ(ExternalProvider::fromJson(withInfo).subscriptionInfo, std::nullopt);

    Json noTime = base;
    noTime.erase("update-at");
    EXPECT_THROW(ExternalProvider::fromJson(noTime), enums::FormatError);
    Json badTime = base;
    badTime["update-at"] = "yesterday";
    EXPECT_THROW(ExternalProvider::fromJson(badTime), enums::FormatError);
    EXPECT_EQ(subscriptionInfoFormCore(nullptr), std::nullopt);
}

TEST(CoreAnswers, DelayAndEvents) {
    EXPECT_EQ(Delay::fromJson(Json::parse(R"({"name": "a", "url": "u", "value": -1})")).value, -1);
    EXPECT_EQ(Delay::fromJson(Json::parse(R"({"name": "a", "url": "u"})")).value, std::nullopt);
    EXPECT_THROW(Delay::fromJson(Json::parse(R"({"name": "a"})")), enums::FormatError);

    const auto crash = CoreEvent::fromJson(Json::parse(R"({"type": "crash", "data": "core done"})"));
    EXPECT_EQ(crash.type, CoreEventType::crash);
    EXPECT_EQ(crash.data->json(), "core done");
    const auto payload = Json::parse(R"({"type": "geoUpdate", "data": {"b": [1, {"c": null}], "a": 1.5}})");
    EXPECT_EQ(CoreEvent::fromJson(payload).toJson().dump(), payload.dump());

    auto failure = [](const char* text) {
        try {
            CoreEvent::fromJson(Json::parse(text));
        } catch (const enums::FormatError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(failure(R"({"type": "boom"})"),
              "`boom` is not one of the supported values: log, delay, request, loaded, crash, geoUpdate");
    EXPECT_EQ(failure(R"({"data": 1})"),
              "A value must be provided. Supported values: log, delay, request, loaded, crash, geoUpdate");
    EXPECT_EQ(failure(R"({"type": null})"),
              "A value must be provided. Supported values: log, delay, request, loaded, crash, geoUpdate");
}

TEST(CoreAnswers, ProxiesDataComparesMapsWhateverTheOrder) {
    const auto a = ProxiesData::fromJson(
        Json::parse(R"({"proxies": {"x": {"n": 1, "m": [1, 2]}, "y": {}}, "all": ["x", "y"]})"));
    const auto b = ProxiesData::fromJson(
        Json::parse(R"({"proxies": {"y": {}, "x": {"m": [1, 2], "n": 1.0}}, "all": ["x", "y"]})"));
    const auto c = ProxiesData::fromJson(
        Json::parse(R"({"proxies": {"x": {"n": 1, "m": [1, 2]}, "y": {}}, "all": ["y", "x"]})"));
    const auto d = ProxiesData::fromJson(
        Json::parse(R"({"proxies": {"x": {"n": 1, "m": [2, 1]}, "y": {}}, "all": ["x", "y"]})"));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_FALSE(a == c);
    EXPECT_FALSE(a == d);
    EXPECT_EQ(ProxiesData::empty(), ProxiesData{});
    EXPECT_THROW(ProxiesData::fromJson(Json::parse(R"({"proxies": []})")), enums::FormatError);
    EXPECT_THROW(ProxiesData::fromJson(Json::parse(R"({"proxies": {}, "all": [1]})")), enums::FormatError);
}

TEST(Group, CurrentSelection) {
    const List<Proxy> members = {Proxy{.name = "A", .type = "Direct"}, Proxy{.name = "B", .type = "Direct"}};
    const Group urlTest{.type = GroupType::URLTest, .all = members, .now = "B", .name = "U"};
    EXPECT_EQ(urlTest.getCurrentSelectedName("A"), "B");
    EXPECT_EQ(urlTest.copyWith({.now = std::nullopt}).getCurrentSelectedName("A"), "A");
    EXPECT_EQ(urlTest.copyWith({.now = ""}).getCurrentSelectedName("A"), "A");

    const Group select{.type = GroupType::Selector, .all = members, .now = "B", .name = "S"};
    EXPECT_EQ(select.getCurrentSelectedName("A"), "A");
    EXPECT_EQ(select.getCurrentSelectedName("Z"), "B");
    EXPECT_EQ(select.copyWith({.all = List<Proxy>()}).getCurrentSelectedName("Z"), "Z");
    EXPECT_EQ(select.copyWith({.now = std::nullopt}).getCurrentSelectedName(""), "");

    const List<Group> groups = {select, urlTest, select.copyWith({.icon = "second"})};
    EXPECT_EQ(GroupsExt::getGroup(groups, "S")->icon, "");
    EXPECT_EQ(GroupsExt::getGroup(groups, "missing"), std::nullopt);

    const auto read = Group::fromJson(
        Json::parse(R"({"type": "URLTest", "name": "G", "all": [{"name": "a", "type": "x"}]})"));
    EXPECT_EQ(read.type, GroupType::URLTest);
    EXPECT_EQ(read.toJson()["type"], "url-test");
    EXPECT_THROW(Group::fromJson(Json::parse(R"({"type": "smart", "name": "G"})")),
                 enums::UnimplementedError);
    EXPECT_THROW(Group::fromJson(Json::parse(R"({"type": "select"})")), enums::FormatError);
    EXPECT_THROW(Group::fromJson(Json::parse(R"({"type": "select", "name": "G", "all": ["a"]})")),
                 enums::FormatError);
}

TrackerInfo Connection(std::string host, std::string ip, std::string process, std::int64_t uid,
                       StrList chains) {
    return TrackerInfo{.id = "1",
                       .start = DateTime::now(),
                       .metadata = Metadata{.uid = uid,
                                            .network = "tcp",
                                            .destinationIP = std::move(ip),
                                            .destinationPort = "443",
                                            .host = std::move(host),
                                            .process = std::move(process)},
                       .chains = std::move(chains),
                       .rule = "Match",
                       .rulePayload = ""};
}

TEST(TrackerInfo, TextsAndReading) {
    const auto named = Connection("example.com", "1.2.3.4", " curl ", 0, {"DIRECT"});
    EXPECT_EQ(named.title(), "example.com");
    EXPECT_EQ(named.progressText(), "curl");
    EXPECT_EQ(named.desc(), "tcp://example.com/1.2.3.4:443");
    const auto bare = Connection("", "1.2.3.4", "", 501, {});
    EXPECT_EQ(bare.title(), "1.2.3.4");
    EXPECT_EQ(bare.progressText(), "(501)");
    EXPECT_EQ(Connection("", "", "", 0, {}).desc(), "tcp://:443");

    const auto read = TrackerInfo::fromJson(Json::parse(R"({
        "id": "abc", "upload": 12.7, "start": "2024-06-01T18:20:30.123456789+08:00",
        "metadata": {"sourcePort": "443", "type": "HTTP", "inboundPort": "7890"},
        "chains": ["DIRECT"], "providerChains": [], "rule": "Match", "rulePayload": ""})"));
    EXPECT_EQ(read.upload, 12);
    EXPECT_EQ(read.metadata.uid, 0);
    EXPECT_EQ(read.metadata.sourcePort, "443");
    EXPECT_EQ(read.metadata.dnsMode, std::nullopt);
    EXPECT_TRUE(read.start.utc);
    EXPECT_EQ(read.toJson()["start"], "2024-06-01T10:20:30.123456Z");
    for (
        const char* bad :
        {R"({"id": "a"})",
         R"({"id": "a", "start": "x", "metadata": {}, "chains": [], "rule": "", "rulePayload": ""})",
         R"({"id": "a", "start": "2024-01-01", "metadata": {"dnsMode": "fakeIp"}, "chains": [], "rule": "", "rulePayload": ""})",
         R"({"id": "a", "start": "2024-01-01", "metadata": {"uid": "0"}, "chains": [], "rule": "", "rulePayload": ""})"})
        EXPECT_THROW(TrackerInfo::fromJson(Json::parse(bad)), enums::FormatError) << bad;
}

TEST(TrackerInfosState, Filter) {
    const List<TrackerInfo> all = {Connection("a.com", "1.1.1.1", "chrome", 0, {"HK", "Proxy"}),
                                   Connection("b.com", "2.2.2.2", "DIRECT", 0, {"X"}),
                                   Connection("c.com", "3.3.3.3", "curl", 0, {"DIRECT"})};
    const TrackerInfosState state{.trackerInfos = all};
    EXPECT_TRUE(state.list().sameAs(all));
    EXPECT_TRUE(state.copyWith({.query = "   "}).list().sameAs(all));
    EXPECT_EQ(state.copyWith({.query = "  CHROME "}).list().size(), 1u);
    EXPECT_EQ(state.copyWith({.query = "hkprox"}).list().size(), 1u);
    const auto direct = state.copyWith({.keywords = StrList{"DIRECT"}}).list();
    ASSERT_EQ(direct.size(), 2u);
    EXPECT_EQ(direct[0].metadata.host, "b.com");
    EXPECT_EQ(direct[1].metadata.host, "c.com");
    EXPECT_TRUE(state.copyWith({.query = "zzz"}).list().empty());
}

TEST(LogsState, Filter) {
    const List<Log> logs = {Log{.logLevel = LogLevel::warning, .payload = "disk", .dateTime = "t"},
                            Log{.logLevel = LogLevel::info, .payload = "Warn about this", .dateTime = "t"},
                            Log{.logLevel = LogLevel::error, .payload = "boom", .dateTime = "t"}};
    const LogsState state{.logs = logs};
    EXPECT_TRUE(state.list().sameAs(logs));
    EXPECT_EQ(state.copyWith({.query = "warn"}).list().size(), 2u);
    EXPECT_EQ(state.copyWith({.keywords = StrList{"warning"}, .query = "warn"}).list().size(), 1u);
    EXPECT_TRUE(state.copyWith({.keywords = StrList{"info", "error"}}).list().empty());
    // Blanks are searched for as typed: only the payload with a blank in it passes.
    EXPECT_EQ(state.copyWith({.query = " "}).list().size(), 1u);
}

TEST(Log, ReadingStampsTheTimeOfReading) {
    const auto read = Log::fromJson(Json::parse(R"({"Payload": "x", "dateTime": "1999-01-01 00:00:00"})"));
    EXPECT_EQ(read.logLevel, LogLevel::info);
    EXPECT_EQ(read.payload, "x");
    EXPECT_NE(read.dateTime, "1999-01-01 00:00:00");
    EXPECT_EQ(read.dateTime.size(), 19u);
    EXPECT_THROW(Log::fromJson(Json::parse(R"({"LogLevel": "fatal"})")), enums::FormatError);
    const Log app = Log::app("hello");
    EXPECT_EQ(app.logLevel, LogLevel::info);
    EXPECT_EQ(app.toString(), "Log(logLevel: LogLevel.info, payload: hello, dateTime: " + app.dateTime + ")");
}

TEST(Traffic, TextsAndFormatting) {
    EXPECT_EQ((Traffic{.up = 1536, .down = 0}.desc()), "1.5KB \xE2\x86\x91 0B \xE2\x86\x93");
    EXPECT_EQ(Traffic::fromJson(Json::object()), Traffic::zero());
    EXPECT_EQ(Traffic::fromJson(Json::parse(R"({"up": 1.5, "down": 3})")).up, 1.5);
    const struct {
        double bytes;
        const char* value;
        const char* unit;
    } cases[] = {{1023, "1023", "B"},
                 {1024, "1", "KB"},
                 {1536, "1.5", "KB"},
                 {1048576, "1", "MB"},
                 {1024.0 * 1024 * 1024 * 1024 * 1024, "1024", "TB"},
                 {1024.0 * 1024 * 1024 * 1024 * 1024 * 1024, "1048576", "TB"}};
    for (const auto& c : cases) {
        EXPECT_EQ(traffic(c.bytes), (TrafficShow{.value = c.value, .unit = c.unit})) << c.bytes;
    }
    EXPECT_EQ((TrafficShow{.value = "1.5", .unit = "MB"}.show()), "1.5MB");
    EXPECT_EQ(safeLast(List<Traffic>()), Traffic::zero());
    EXPECT_EQ(safeLast(List<Traffic>{Traffic{.up = 1}, Traffic{.up = 2}}).up, 2);
}

TEST(DelayState, Order) {
    auto sorted = [](std::vector<DelayState> v) {
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.compareTo(b) < 0; });
        std::vector<std::int64_t> delays;
        for (const auto& d : v) delays.push_back(d.delay);
        return delays;
    };
    EXPECT_EQ(sorted({{.delay = 120}, {.delay = 0}, {.delay = -1}, {.delay = 80}}),
              (std::vector<std::int64_t>{80, 120, 0, -1}));
    EXPECT_EQ(sorted({{.delay = -1}, {.delay = -2}}), (std::vector<std::int64_t>{-2, -1}));
    EXPECT_LT((DelayState{.delay = 100, .group = true}.compareTo(DelayState{.delay = 100})), 0);
    EXPECT_EQ((DelayState{.delay = 100}.compareTo(DelayState{.delay = 100})), 0);
}

TEST(ScreenRecords, FunctionsCompareByIdentity) {
    const Callback<void()> press = [] {};
    const IconButtonData a{.icon = "add", .onPressed = press, .tooltip = "Add"};
    EXPECT_EQ(a, a.copyWith({}));
    EXPECT_EQ(a.hash(), a.copyWith({}).hash());
    EXPECT_FALSE(a == a.copyWith({.onPressed = Callback<void()>([] {})}));
    const Field f{.label = "Name", .value = "", .validator = Validator([](const std::string& s) {
                                                    return s.empty() ? std::optional<std::string>("required")
                                                                     : std::nullopt;
                                                })};
    EXPECT_EQ((*f.validator)(""), "required");
    EXPECT_EQ(f.copyWith({.validator = std::nullopt}).validator, std::nullopt);
    EXPECT_EQ(f.copyWith({.validator = std::nullopt}).toString(),
              "Field(label: Name, value: , validator: null)");
}

}  // namespace
}  // namespace app::models
