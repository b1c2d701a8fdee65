// Stored and received JSON that is damaged in every way at hand: a clear failure or a fallback,
// never a crash.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/common/json.h"
#include "app/common/log_capture.h"
#include "app/enum/errors.h"
#include "app/models/config.h"
#include "app/models/core.h"

namespace app::models {
namespace {

std::string Nested(int depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// What a stored settings text reads as: the record, or the failure's text.
std::variant<Config, std::string> ReadStored(const std::string& text) {
    try {
        return Config::fromJson(common::ParseJson(text));
    } catch (const enums::FormatError& e) {
        return std::string(e.what());
    }
}

class Quiet : public ::testing::Test {
  protected:
    void SetUp() override {
        common::commonPrint.setOutput([](const std::string&) {});
        common::commonPrint.setRing(
            [this](LogLevel, const std::string& l, const std::string&) { lines.push_back(l); });
    }
    void TearDown() override {
        common::commonPrint.setRing({});
        common::commonPrint.setOutput({});
    }
    std::vector<std::string> lines;
};

using BadInput = Quiet;

TEST_F(BadInput, StoredSettingsFailClearlyOrFallBack) {
    const struct {
        std::string text;
        const char* failure;  // part of the failure's text, or null when the reading goes on
    } cases[] = {
        {"{\"appSettingProps\": {\"locale\": \"\xC3\x28\"}}", "invalid JSON"},
        {"{\"currentProfileId\": 1e400}", "invalid JSON"},
        {"{\"currentProfileId\": 99999999999999999999999999}", nullptr},
        {"{\"overrideDns\": " + Nested(300) + "}", "nested deeper than"},
        {"{\"unknown\": " + Nested(200) + "}", nullptr},
        {"{\"themeProps\": {\"primaryColors\": " + Nested(200) + "}}", nullptr},
        {"{\"excludeSSIDs\": " + Nested(2, "\"x\"") + "}", "excludeSSIDs: expected string, got array"},
        {"{\"hotKeyActions\": {}}", "hotKeyActions: expected array, got object"},
        {"[1, 2]", "expected object"},
        {"\"config\"", "expected object"},
        {"", "invalid JSON"},
        {"{\"a\": 1} trailing", "invalid JSON"},
        {"{\"patchVarnelConfig\": {\"mixed-port\": -1e300, \"tun\": {\"dns-hijack\": [null]}}}", nullptr},
    };
    for (const auto& c : cases) {
        const auto result = ReadStored(c.text);
        if (c.failure) {
            ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.text.substr(0, 60);
            EXPECT_NE(std::get<std::string>(result).find(c.failure), std::string::npos)
                << std::get<std::string>(result);
        } else {
            ASSERT_TRUE(std::holds_alternative<Config>(result))
                << c.text.substr(0, 60) << ": " << std::get<std::string>(result);
        }
    }
    const auto huge = std::get<Config>(ReadStored("{\"currentProfileId\": 99999999999999999999999999}"));
    EXPECT_EQ(huge.currentProfileId, INT64_MAX);
    const auto patched = std::get<Config>(
        ReadStored("{\"patchVarnelConfig\": {\"mixed-port\": -1e300, \"tun\": {\"dns-hijack\": [null]}}}"));
    EXPECT_EQ(patched.patchVarnelConfig.mixedPort, INT64_MIN);
    EXPECT_EQ(patched.patchVarnelConfig.tun, Tun::defaults());
}

TEST_F(BadInput, ReceivedEventsKeepDeepPayloadsIntact) {
    const std::string text = "{\"type\": \"log\", \"data\": " + Nested(200, "{\"k\": \"v\"}") + "}";
    const CoreEvent a = CoreEvent::fromJson(common::ParseJson(text));
    const CoreEvent b = CoreEvent::fromJson(common::ParseJson(text));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_EQ(a.toJson().dump(), common::ParseJson(text).dump());
    EXPECT_THROW(common::ParseJson("{\"type\": \"log\", \"data\": " + Nested(400) + "}"), enums::FormatError);
    for (const char* bad : {R"({"type": 1})", R"({"type": ["log"]})", R"({"type": "LOG"})"})
        EXPECT_THROW(CoreEvent::fromJson(common::ParseJson(bad)), enums::FormatError) << bad;
}

}  // namespace
}  // namespace app::models
