#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/common/log_capture.h"
#include "app/models/whitelist_summary.h"
#include "app/models/zelk_firewall.h"

namespace app::models {
namespace {

const std::string kZ(common::kZelkTokenPrefix);

ZelkFirewallProps Read(const std::string& text, std::vector<std::string>* warnings = nullptr) {
    common::LogCapture log;
    const Json json = Json::parse(text);
    auto props = ZelkFirewallProps::safeFromJson(&json);
    if (warnings) *warnings = log.texts();
    return props;
}

TEST(ZelkFirewallProps, OlderFormsAreBroughtUpToDate) {
    EXPECT_EQ(ZelkFirewallProps::safeFromJson(nullptr).pollSeconds, 900);
    EXPECT_EQ(Read("{}").pollSeconds, 5);
    EXPECT_TRUE(Read(R"({"enable": false, "moskEnable": true})").enable);
    EXPECT_TRUE(Read(R"({"enable": true, "moskEnable": "yes"})").enable);
    std::vector<std::string> warnings;
    EXPECT_EQ(Read(R"({"moskEnable": "yes", "pollSeconds": 60})", &warnings), ZelkFirewallProps::defaults());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "[APP] Discarded damaged zelk firewall settings and restored defaults: moskEnable must be a "
              "bool, was String");

    const auto legacy = Read(R"({"tokens": ")" + kZ + "a, " + kZ + "b|" + kZ + "a " + R"(bad"})");
    EXPECT_EQ(legacy.tokenEntries,
              (List<ZelkTokenEntry>{ZelkTokenEntry{.token = kZ + "a"}, ZelkTokenEntry{.token = kZ + "b"}}));
    const auto present = Read(R"({"tokens": ")" + kZ + R"(a", "tokenEntries": []})");
    EXPECT_TRUE(present.tokenEntries.empty());

    const auto moved = Read(R"({"tokenEntries": [{"token": ")" + kZ + R"(a", "name": "z"},
                                                {"token": "https://m.example/open?token=abc", "name": "m1"},
                                                {"token": "token_dup", "name": "m2"}],
                               "moskEntries": [{"token": "token_dup", "name": "old"}]})");
    EXPECT_EQ(moved.tokenEntries, (List<ZelkTokenEntry>{ZelkTokenEntry{.token = kZ + "a", .name = "z"}}));
    EXPECT_EQ(
        moved.moskEntries,
        (List<ZelkTokenEntry>{ZelkTokenEntry{.token = "token_dup", .name = "old"},
                              ZelkTokenEntry{.token = "https://m.example/open?token=abc", .name = "m1"}}));

    warnings.clear();
    EXPECT_EQ(Read(R"({"tokenEntries": ["plain"], "enable": true})", &warnings),
              ZelkFirewallProps::defaults());
    EXPECT_EQ(warnings.size(), 1u);
    EXPECT_EQ(Read(R"({"enable": 1})"), ZelkFirewallProps::defaults());
}

TEST(ZelkTokens, PastedListsAreSplit) {
    const auto tokens =
        parseZelkTokens(",, " + kZ + "one@host|" + kZ + "two;;" + kZ + "one\xE3\x80\x81" + kZ + "three\n" +
                        "ZELKF_upper " + kZ + " x" + kZ + "no " + kZ + "two@other");
    std::vector<std::string> texts;
    for (const auto& t : tokens) texts.push_back(t.value());
    EXPECT_EQ(texts, (std::vector<std::string>{kZ + "one", kZ + "two", kZ + "three", kZ}));
    EXPECT_TRUE(parseZelkTokens(" ,;| ").empty());

    const List<ZelkTokenEntry> entries = {ZelkTokenEntry{.token = kZ + "a", .name = "first"},
                                          ZelkTokenEntry{.token = "junk"},
                                          ZelkTokenEntry{.token = kZ + "a", .name = "again"},
                                          ZelkTokenEntry{.token = "token_m", .name = "mosk"}};
    const auto zelk = zelkTokensOf(entries);
    ASSERT_EQ(zelk.size(), 1u);
    EXPECT_EQ(zelk[0].first, "first");
    EXPECT_EQ(moskLinksOf(entries).size(), 1u);
}

ZelkTokenResult ResultFor(const std::string& token, ZelkResultType type, std::optional<std::string> ip = {}) {
    return ZelkTokenResult{
        .label = ZelkToken(token).label(), .type = type, .currentIp = std::move(ip), .tokenValue = token};
}

TEST(WhitelistSummary, CountsStatusesAndExitAddresses) {
    const ZelkFirewallProps settings{
        .enable = true,
        .tokenEntries = {ZelkTokenEntry{.token = kZ + "a", .name = "A"}, ZelkTokenEntry{.token = kZ + "b"},
                         ZelkTokenEntry{.token = "invalid"}},
        .moskEntries = {ZelkTokenEntry{.token = "token_m"}, ZelkTokenEntry{.token = "no link"}}};
    const ZelkFirewallState zelk{.isRunning = false,
                                 .lastRunAt = DateTime::now(),
                                 .results = {ResultFor(kZ + "a", ZelkResultType::notApplied, "203.0.113.5"),
                                             ResultFor(kZ + "a", ZelkResultType::applied, "203.0.113.5"),
                                             ResultFor(kZ + "gone", ZelkResultType::applied)}};
    const ZelkFirewallState mosk{
        .isRunning = true, .results = {ResultFor("token_m", ZelkResultType::applied, "203.0.113.0/24")}};
    const auto s = buildWhitelistSummary(settings, zelk, mosk);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.totalCount, 3);
    EXPECT_EQ(s.appliedCount, 2);
    EXPECT_EQ(s.pendingCount, 1);
    EXPECT_TRUE(s.anyRunning);
    EXPECT_EQ(s.zelkLastRunAt, zelk.lastRunAt);
    EXPECT_EQ(s.moskLastRunAt, std::nullopt);
    EXPECT_EQ(s.zelkExitIp, "203.0.113.5");
    EXPECT_EQ(s.moskExitIp, "203.0.113.0/24");
    EXPECT_TRUE(s.hasZelk());
    EXPECT_TRUE(s.hasMosk());
    ASSERT_EQ(s.entries.size(), 3u);
    EXPECT_EQ(s.entries[0].entry, (ZelkTokenEntry{.token = kZ + "a", .name = "A"}));
    EXPECT_EQ(s.entries[0].result->type, ZelkResultType::applied);
    EXPECT_EQ(s.entries[1].result, std::nullopt);
    EXPECT_EQ(s.entries[2].service, WhitelistService::mosk);
    EXPECT_EQ(whitelistSharedExitOf(s), "203.0.113.5");

    const auto empty = buildWhitelistSummary(ZelkFirewallProps{}, zelk.copyWith({.isRunning = true}), mosk);
    EXPECT_EQ(empty.totalCount, 0);
    EXPECT_FALSE(empty.anyRunning);
    EXPECT_EQ(empty.zelkExitIp, std::nullopt);
    EXPECT_FALSE(empty.hasZelk());
    EXPECT_FALSE(empty.hasMosk());
    EXPECT_EQ(whitelistSharedExitOf(empty), std::nullopt);
}

TEST(WhitelistSummary, SharedExit) {
    const struct {
        std::optional<std::string> zelk, mosk, want;
    } cases[] = {
        {"203.0.113.5", "203.0.113.5", "203.0.113.5"},    {"203.0.113.5", "203.0.113.77", std::nullopt},
        {"203.0.113.5", "203.0.113.0/24", "203.0.113.5"}, {"203.0.113.5", std::nullopt, "203.0.113.5"},
        {std::nullopt, "198.51.100.1", "198.51.100.1"},   {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const WhitelistSummary s{.zelkExitIp = c.zelk, .moskExitIp = c.mosk};
        EXPECT_EQ(whitelistSharedExitOf(s), c.want) << c.zelk.value_or("-") << " " << c.mosk.value_or("-");
    }
}

}  // namespace
}  // namespace app::models
