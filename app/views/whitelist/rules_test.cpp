// The firewall-service page's deciding rules: the overview, the result cards, the interval and
// entry checks with the message shown under the field, and the tokens section's list edits.

#include <gtest/gtest.h>

#include "app/views/whitelist/rules.h"

namespace app::views::whitelist {
namespace {

using models::WhitelistEntryStatus;
using models::WhitelistService;
using models::ZelkResultType;
using models::ZelkWhitelistEntry;

WhitelistSummary Summary(bool enabled, std::int64_t total, std::int64_t applied, std::int64_t pending,
                         bool running) {
    WhitelistSummary s;
    s.enabled = enabled;
    s.totalCount = total;
    s.appliedCount = applied;
    s.pendingCount = pending;
    s.anyRunning = running;
    return s;
}

TEST(WhitelistRules, OverviewTakesTheFirstRuleThatHolds) {
    struct Case {
        WhitelistSummary summary;
        Overview overview;
        bool actions;
    };
    const Case cases[] = {
        {Summary(false, 2, 2, 0, false), {"shield_outlined", "Auto whitelist is off", "neutral"}, false},
        {Summary(false, 0, 0, 0, true), {"shield_outlined", "Auto whitelist is off", "neutral"}, false},
        {Summary(true, 0, 0, 0, true), {"key_off_rounded", "Add a token or link to start", "warning"}, false},
        {Summary(true, 2, 0, 2, true), {"sync_rounded", "Running…", "accent"}, false},
        {Summary(true, 2, 0, 2, false), {"schedule_rounded", "Waiting for the first run", "neutral"}, true},
        {Summary(true, 2, 2, 0, false), {"verified_user_rounded", "Exit whitelisted", "success"}, true},
        {Summary(true, 2, 1, 0, false), {"gpp_maybe_rounded", "1/2 whitelisted", "warning"}, true},
        {Summary(true, 2, 1, 1, false), {"gpp_maybe_rounded", "1/2 whitelisted", "warning"}, true},
        {Summary(true, 2, 0, 0, false), {"gpp_maybe_rounded", "0/2 whitelisted", "danger"}, true},
        {Summary(true, 3, 0, 1, false), {"gpp_maybe_rounded", "0/3 whitelisted", "danger"}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WhitelistOverviewOf(c.summary), c.overview) << c.overview.text;
        EXPECT_EQ(ActionsEnabled(c.summary), c.actions) << c.overview.text;
    }
}

ZelkTokenResult Result(ZelkResultType type, std::optional<std::string> ip,
                       std::optional<std::string> message = {}, std::optional<std::int64_t> limit = {},
                       std::size_t listed = 0) {
    ZelkTokenResult r;
    r.label = "zelkf_abc…";
    r.type = type;
    r.currentIp = std::move(ip);
    r.message = std::move(message);
    r.limit = limit;
    std::vector<ZelkWhitelistEntry> list;
    for (std::size_t i = 0; i < listed; ++i) {
        ZelkWhitelistEntry e;
        e.ip = "198.51.100." + std::to_string(i + 1);
        list.push_back(e);
    }
    r.whitelist = List<ZelkWhitelistEntry>(std::move(list));
    return r;
}

TEST(WhitelistRules, ResultCardTextsToneAndUsage) {
    struct Case {
        ZelkTokenResult result;
        std::string summary, chip, tone;
        std::optional<std::string> usage;
        double ratio;
    };
    const Case cases[] = {
        {Result(ZelkResultType::applied, "203.0.113.7", {}, 5, 2), "Exit 203.0.113.7 is whitelisted",
         "Whitelisted", "success", "2/5 used", 0.4},
        {Result(ZelkResultType::notApplied, std::nullopt), "Exit Unknown is not whitelisted", "Not listed",
         "warning", std::nullopt, 0},
        {Result(ZelkResultType::disabled, "203.0.113.7", {}, 0, 3),
         "The firewall is not enabled for this server", "Firewall off", "warning", std::nullopt, 0},
        {Result(ZelkResultType::rejected, "203.0.113.7", "bad token"), "Rejected: bad token", "Rejected",
         "danger", std::nullopt, 0},
        {Result(ZelkResultType::error, std::nullopt, "connection refused"),
         "Request failed: connection refused", "Failed", "danger", std::nullopt, 0},
        {Result(ZelkResultType::error, std::nullopt), "Request failed: ", "Failed", "danger", std::nullopt,
         0},
        {Result(ZelkResultType::applied, "203.0.113.7", {}, 5, 7), "Exit 203.0.113.7 is whitelisted",
         "Whitelisted", "success", "7/5 used", 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ResultSummaryOf(c.result), c.summary);
        EXPECT_EQ(ChipTextOf(c.result.type), c.chip) << c.summary;
        EXPECT_EQ(ToneOf(c.result.type), c.tone) << c.summary;
        const auto usage = UsageOf(c.result);
        ASSERT_EQ(usage.has_value(), c.usage.has_value()) << c.summary;
        if (usage) {
            EXPECT_EQ(usage->text, *c.usage);
            EXPECT_DOUBLE_EQ(usage->ratio, c.ratio);
        }
    }
}

WhitelistEntryStatus Status(WhitelistService service) {
    WhitelistEntryStatus s;
    s.service = service;
    return s;
}

TEST(WhitelistRules, OverviewMetaShowsOneSharedExitOrBothAndTheRunTimes) {
    const auto now = models::DateTime::fromMicros(10'000'000'000'000, true);
    const auto ago = [&](std::int64_t s) {
        return models::DateTime::fromMicros(now.micros - s * 1'000'000, true);
    };
    struct Case {
        std::optional<std::string> zelk, mosk;
        std::optional<models::DateTime> zelkRun, moskRun;
        std::vector<MetaItem> items;
    };
    const std::string desc =
        "zelk checks at the configured interval; mosk whitelists every 11 seconds. On Android, "
        "runs only while the screen is on";
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, {{desc, ""}}},
        {"203.0.113.7",
         std::nullopt,
         ago(5),
         std::nullopt,
         {{"", "203.0.113.7"}, {"Last zelk check: Just now", ""}}},
        {std::nullopt,
         "203.0.113.9",
         std::nullopt,
         ago(7200),
         {{"", "203.0.113.9"}, {"Last mosk whitelist: 2 hours ago", ""}}},
        // Same /24 but different plain addresses: two exits.
        {"203.0.113.7",
         "203.0.113.9",
         ago(120),
         ago(60),
         {{"zelk token", "203.0.113.7"},
          {"mosk link", "203.0.113.9"},
          {"Last zelk check: 2 minutes ago", ""},
          {"Last mosk whitelist: 1 minute ago", ""}}},
        {"203.0.113.7", "203.0.113.7", std::nullopt, std::nullopt, {{"", "203.0.113.7"}}},
        {"203.0.113.0/24", "203.0.113.9", std::nullopt, std::nullopt, {{"", "203.0.113.0/24"}}},
    };
    for (const auto& c : cases) {
        WhitelistSummary s = Summary(true, 2, 0, 0, false);
        s.entries = {Status(WhitelistService::zelk), Status(WhitelistService::mosk)};
        s.zelkExitIp = c.zelk;
        s.moskExitIp = c.mosk;
        s.zelkLastRunAt = c.zelkRun;
        s.moskLastRunAt = c.moskRun;
        EXPECT_EQ(OverviewMetaOf(s, now), c.items) << c.zelk.value_or("-") << " " << c.mosk.value_or("-");
    }
}

TEST(WhitelistRules, PollIntervalRefusesWithTheFieldsMessage) {
    const std::string range = "Enter 1–3600 seconds";
    const std::pair<const char*, std::string> cases[] = {
        {"900", ""},
        {"1", ""},
        {"3600", ""},
        {" 60 ", ""},
        {"", "zelk check interval cannot be empty"},
        {"   ", "zelk check interval cannot be empty"},
        {"12a", "zelk check interval must be a number"},
        {"1.5", "zelk check interval must be a number"},
        {"0", range},
        {"-5", range},
        {"3601", range},
        {"99999999999999999999", range},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(ValidatePollSeconds(text), message) << text;
}

TEST(WhitelistRules, TokenFieldChecksTheKindsRulesAndList) {
    const std::string mosk = "Paste the full whitelist link from mosk (token_xxx)";
    const std::string zelk = "A token starts with zelkf_ and has no spaces or separators";
    struct Case {
        const char* text;
        ZelkTokenKind kind;
        std::set<std::string> taken;
        std::string message;
    };
    const Case cases[] = {
        {"zelkf_abc", ZelkTokenKind::zelk, {}, ""},
        {"  zelkf_abc  ", ZelkTokenKind::zelk, {"zelkf_abc"}, "This token is already in the list"},
        {"zelkf_abc", ZelkTokenKind::mosk, {}, mosk},
        {"zelkf_abc", ZelkTokenKind::mosk, {"zelkf_abc"}, mosk},
        {"token_abc", ZelkTokenKind::zelk, {"token_abc"}, zelk},
        {"", ZelkTokenKind::zelk, {}, "zelk token cannot be empty"},
        {"  ", ZelkTokenKind::mosk, {}, "mosk link cannot be empty"},
        {"zelkf_a b", ZelkTokenKind::zelk, {}, zelk},
        {"zelkf_a,b", ZelkTokenKind::zelk, {}, zelk},
        {"Zelkf_ab", ZelkTokenKind::zelk, {}, zelk},
        {"zelkf_", ZelkTokenKind::zelk, {}, zelk},
        {"token_abc", ZelkTokenKind::mosk, {}, ""},
        {"token_abc", ZelkTokenKind::mosk, {"token_abc"}, "This link is already in the list"},
        {"https://mosk.test/w?token=token_abc", ZelkTokenKind::mosk, {}, ""},
        {"https://mosk.test/w?id=1", ZelkTokenKind::mosk, {}, mosk},
        {"https://mosk.test/w?token=", ZelkTokenKind::mosk, {}, mosk},
        {"https://mosk.test/w?token=a b", ZelkTokenKind::mosk, {}, mosk},
    };
    for (const auto& c : cases) EXPECT_EQ(ValidateToken(c.text, c.kind, c.taken), c.message) << c.text;
}

ZelkTokenEntry E(std::string token, std::string name = "") {
    ZelkTokenEntry e;
    e.token = std::move(token);
    e.name = std::move(name);
    return e;
}

TEST(WhitelistRules, ApplyEntryAppendsReplacesTheFirstEqualOrRefuses) {
    const List<ZelkTokenEntry> list{E("zelkf_a"), E("zelkf_b", "B"), E("zelkf_b", "B"), E("zelkf_c")};
    const std::string dup = "This token is already in the list";
    struct Case {
        const char* name;
        std::optional<ZelkTokenEntry> edited;
        ZelkTokenEntry entry;
        List<ZelkTokenEntry> out;
        std::string error;
    };
    const Case cases[] = {
        {"new entry appended",
         std::nullopt,
         E("zelkf_d"),
         {E("zelkf_a"), E("zelkf_b", "B"), E("zelkf_b", "B"), E("zelkf_c"), E("zelkf_d")},
         ""},
        {"new duplicate refused", std::nullopt, E("zelkf_c", "other"), list, dup},
        {"own token kept on edit",
         E("zelkf_a"),
         E("zelkf_a", "renamed"),
         {E("zelkf_a", "renamed"), E("zelkf_b", "B"), E("zelkf_b", "B"), E("zelkf_c")},
         ""},
        {"the first of two equal entries edited", E("zelkf_b", "B"), E("zelkf_b", "B2"), list, dup},
        {"edit onto another's token refused", E("zelkf_a"), E("zelkf_c"), list, dup},
        {"gone entry changes nothing", E("zelkf_x"), E("zelkf_y"), list, ""},
    };
    for (const auto& c : cases) {
        const auto r = ApplyEntry(list, c.edited, c.entry, dup);
        EXPECT_EQ(r.entries, c.out) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
    }
    // Of two equal entries a delete takes the first; a gone one changes nothing.
    EXPECT_EQ(DeleteEntry(list, E("zelkf_b", "B")),
              (List<ZelkTokenEntry>{E("zelkf_a"), E("zelkf_b", "B"), E("zelkf_c")}));
    EXPECT_EQ(DeleteEntry(list, E("zelkf_x")), list);
}

TEST(WhitelistRules, TakenTokensLeaveOutTheEditedPlaceOfItsOwnKindOnly) {
    ZelkFirewallProps p;
    p.tokenEntries = {E("zelkf_a"), E("token_same")};
    p.moskEntries = {E("token_same"), E("token_b")};
    EXPECT_EQ(TokensOf(p, ZelkTokenKind::zelk, std::nullopt, ZelkTokenKind::zelk),
              (std::set<std::string>{"zelkf_a", "token_same"}));
    EXPECT_EQ(TokensOf(p, ZelkTokenKind::zelk, E("zelkf_a"), ZelkTokenKind::zelk),
              (std::set<std::string>{"token_same"}));
    EXPECT_EQ(TokensOf(p, ZelkTokenKind::mosk, E("token_same"), ZelkTokenKind::zelk),
              (std::set<std::string>{"token_same", "token_b"}));
    EXPECT_EQ(TokensOf(p, ZelkTokenKind::mosk, E("token_same"), ZelkTokenKind::mosk),
              (std::set<std::string>{"token_b"}));
    const auto q = WithEntries(p, ZelkTokenKind::mosk, {E("token_c")});
    EXPECT_EQ(q.tokenEntries, p.tokenEntries);
    EXPECT_EQ(q.moskEntries, (List<ZelkTokenEntry>{E("token_c")}));
    EXPECT_EQ(EntryTitleOf(E("zelkf_abcdefghijklmnop", "")),
              models::ZelkToken("zelkf_abcdefghijklmnop").label());
    EXPECT_EQ(EntryTitleOf(E("zelkf_a", "Home")), "Home");
}

}  // namespace
}  // namespace app::views::whitelist
