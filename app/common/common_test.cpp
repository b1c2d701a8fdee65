#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/common/collections.h"
#include "app/common/date_time.h"
#include "app/common/firewall.h"
#include "app/common/format.h"
#include "app/common/ids.h"
#include "app/common/indexing.h"
#include "app/common/json.h"
#include "app/common/json_cursor.h"
#include "app/common/log.h"
#include "app/common/log_capture.h"
#include "app/common/strings.h"
#include "app/enum/errors.h"

namespace app::common {
namespace {

// ---- Fractional order keys ----

TEST(Indexing, WorkedValues) {
    const struct {
        std::optional<std::string> a, b;
        std::string want;
    } cases[] = {
        {std::nullopt, std::nullopt, "a0"},
        {"a0", std::nullopt, "a1"},
        {"az", std::nullopt, "b00"},
        {"Zz", std::nullopt, "a0"},
        {std::nullopt, "a0", "Zz"},
        {"a0", "a1", "a0V"},
        {"a0", "a0V", "a0G"},
        {"a0V", "a1", "a0l"},
        {"Zz", "a1", "a0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(indexing.generateKeyBetween(c.a, c.b), c.want)
            << c.a.value_or("-") << " " << c.b.value_or("-");
}

TEST(Indexing, RefusesMalformedKeysAndWrongOrder) {
    auto message = [](std::optional<std::string> a, std::optional<std::string> b) {
        try {
            indexing.generateKeyBetween(a, b);
        } catch (const enums::ArgumentError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message("a1", "a0"), "Second order key must be greater than the first: a1, a0");
    EXPECT_EQ(message("a0", "a0"), "Second order key must be greater than the first: a0, a0");
    EXPECT_EQ(message("a10", std::nullopt), "Invalid order key: a10");
    EXPECT_EQ(message("b1", std::nullopt), "Invalid order key: b1");
    EXPECT_EQ(message("+1", std::nullopt), "Invalid order key head: +");
    EXPECT_EQ(message(std::nullopt, "A" + std::string(26, '0')),
              "Invalid order key: A" + std::string(26, '0'));
}

TEST(Indexing, RunsOfKeys) {
    EXPECT_TRUE(indexing.generateNKeysBetween(0).empty());
    EXPECT_EQ(indexing.generateNKeysBetween(1), std::vector<std::string>{"a0"});
    const auto keys = indexing.generateNKeysBetween(64);
    EXPECT_EQ(keys[9], "a9");
    EXPECT_EQ(keys[10], "aA");
    EXPECT_EQ(keys[36], "aa");
    EXPECT_EQ(keys[61], "az");
    EXPECT_EQ(keys[62], "b00");
    EXPECT_EQ(keys[63], "b01");
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

// Every generated key sorts strictly between its neighbours and never ends its fraction in "0".
void ExpectBetween(const std::optional<std::string>& a, const std::optional<std::string>& b,
                   const std::string& k) {
    if (a) {
        EXPECT_LT(*a, k);
    }
    if (b) {
        EXPECT_LT(k, *b);
    }
}

TEST(Indexing, TenThousandInsertsAtOnePlaceStaySortedAndShort) {
    // At the front and at the end the integer part grows, so keys stay a few characters long.
    // Deques, since twenty thousand inserts near the front of a vector take seconds unoptimised.
    std::deque<std::string> front = {"a0"};
    std::vector<std::string> back = {"a0"};
    for (int i = 0; i < 10000; ++i) {
        const auto k = indexing.generateKeyBetween(std::nullopt, front.front());
        ExpectBetween(std::nullopt, front.front(), k);
        front.insert(front.begin(), k);
        const auto e = indexing.generateKeyBetween(back.back(), std::nullopt);
        ExpectBetween(back.back(), std::nullopt, e);
        back.push_back(e);
    }
    EXPECT_TRUE(std::is_sorted(front.begin(), front.end()));
    EXPECT_TRUE(std::is_sorted(back.begin(), back.end()));
    for (const auto& k : front) ASSERT_LE(k.size(), 4u) << k;
    for (const auto& k : back) ASSERT_LE(k.size(), 4u) << k;

    // Always right after one key: each insert halves the gap, so a digit is added about every six
    // inserts (62 is about 2^6), and never more.
    std::deque<std::string> middle = {"a0", "a1"};
    for (int i = 0; i < 10000; ++i) {
        const auto k = indexing.generateKeyBetween(middle[0], middle[1]);
        ExpectBetween(middle[0], middle[1], k);
        ASSERT_NE(k.back(), '0') << k;
        middle.insert(middle.begin() + 1, k);
    }
    EXPECT_TRUE(std::is_sorted(middle.begin(), middle.end()));
    EXPECT_TRUE(std::adjacent_find(middle.begin(), middle.end()) == middle.end());
    std::size_t longest = 0;
    for (const auto& k : middle) longest = std::max(longest, k.size());
    EXPECT_LE(longest, 2u + 10000 / 5);
    EXPECT_GE(longest, 2u + 10000 / 7);
}

TEST(Indexing, BetweenAnyTwoGeneratedKeys) {
    auto keys = indexing.generateNKeysBetween(100);
    // Split every gap once, then every gap of the result again.
    for (int round = 0; round < 2; ++round) {
        std::vector<std::string> next;
        for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
            next.push_back(keys[i]);
            const auto k = indexing.generateKeyBetween(keys[i], keys[i + 1]);
            ExpectBetween(keys[i], keys[i + 1], k);
            next.push_back(k);
        }
        next.push_back(keys.back());
        keys = std::move(next);
    }
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

// ---- Ids and random texts ----

TEST(Snowflake, LayoutSequenceAndClock) {
    std::int64_t nowMicros = (Snowflake::kEpochMillis + 5000) * 1000;
    int reads = 0;
    Snowflake gen([&] {
        ++reads;
        return nowMicros;
    });
    const auto first = gen.id();
    EXPECT_EQ(first >> 22, 5000);
    EXPECT_EQ((first >> 12) & 0x3FF, 1);
    EXPECT_EQ(first & 0xFFF, 0);
    EXPECT_EQ(gen.id(), first + 1);

    // The 4097th id of a millisecond waits for the next one.
    for (int i = 2; i < 4096; ++i) gen.id();
    std::int64_t last = 0;
    Snowflake waiting([&, calls = 0]() mutable {
        ++calls;
        return (Snowflake::kEpochMillis + 7000) * 1000 + (calls > 4097 ? 1000 : 0);
    });
    for (int i = 0; i < 4097; ++i) last = waiting.id();
    EXPECT_EQ(last >> 22, 7001);
    EXPECT_EQ(last & 0xFFF, 0);

    nowMicros -= 5000;
    try {
        gen.id();
        FAIL() << "clock moved back unnoticed";
    } catch (const enums::ArgumentError& e) {
        EXPECT_STREQ(e.what(), "Clock moved backwards. Refusing to generate id for 5 milliseconds");
    }
    EXPECT_GT(reads, 0);
    EXPECT_EQ(buildId(42), 42);
    const auto earlier = buildId(std::nullopt);
    EXPECT_LT(earlier, buildId(std::nullopt));
}

TEST(RandomTexts, Shapes) {
    for (int i = 0; i < 50; ++i) {
        const auto u = uuidV4();
        ASSERT_EQ(u.size(), 36u);
        EXPECT_EQ(u[14], '4');
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
        EXPECT_EQ(u[8], '-');
    }
    const auto secret = generateRandomSecret(24);
    EXPECT_EQ(secret.size(), 24u);
    EXPECT_TRUE(std::all_of(secret.begin(), secret.end(),
                            [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
    const auto id = uniqueId();
    EXPECT_TRUE(std::all_of(id.end() - 8, id.end(), [](char c) { return c >= 'a' && c <= 'z'; }));
    const auto filler = generateRandomString();
    EXPECT_TRUE(isValidUtf8(filler));
    EXPECT_GE(filler.size(), 20u);
}

// ---- Text helpers ----

TEST(Strings, LabelsAndChecks) {
    EXPECT_EQ(getOverwriteLabel("Name"), "Name(1)");
    EXPECT_EQ(getOverwriteLabel("Name(1)"), "Name(2)");
    EXPECT_EQ(getOverwriteLabel("Name(9)"), "Name(10)");
    EXPECT_EQ(getOverwriteLabel("Name(1)x"), "Name(1)x(1)");
    EXPECT_EQ(getOverwriteLabel("()"), "()(1)");
    EXPECT_THROW(getOverwriteLabel("Name(99999999999999999999)"), enums::FormatError);

    EXPECT_EQ(takeFirstValid("  ", {std::nullopt, " ", " b "}), "b");
    EXPECT_EQ(takeFirstValid(" a ", {"b"}), "a");
    EXPECT_EQ(takeFirstValid(std::nullopt, {}), "");
    EXPECT_EQ(trim("\xE3\x80\x80 x\t\n"), "x");

    EXPECT_TRUE(isUrl("https://example.com/a"));
    EXPECT_TRUE(isUrl("ftp://example.com"));
    EXPECT_FALSE(isUrl("https:/path/only"));
    EXPECT_FALSE(isUrl("file:///etc/hosts"));
    EXPECT_FALSE(isUrl("not a url"));
    EXPECT_TRUE(isSvg("icon.svg"));
    EXPECT_FALSE(isSvg("icon.SVG"));
    EXPECT_EQ(toMd5("abc"), "900150983cd24fb0d6963f7d28e17f72");

    {
        LogCapture log;
        EXPECT_EQ(getBase64("data:image/png;base64,aGVsbG8=\nrest"), "hello");
        EXPECT_EQ(getBase64("no payload here"), std::nullopt);
        EXPECT_EQ(getBase64("data:,base64,"), std::nullopt);
        EXPECT_TRUE(log.lines.empty());
        EXPECT_EQ(getBase64("base64,@@@"), std::nullopt);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].level, enums::LogLevel::debug);
        EXPECT_TRUE(log.lines[0].text.starts_with("[APP] invalid base64 data "));
    }

    EXPECT_TRUE(isValidUtf8("caf\xC3\xA9"));
    for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"})
        EXPECT_FALSE(isValidUtf8(bad)) << bad;
    EXPECT_EQ(base64UrlDecode(base64UrlEncode("\xFB\xFF")), "\xFB\xFF");
    EXPECT_EQ(base64UrlEncode("\xFB\xFF"), "-_8=");
    EXPECT_EQ(base64UrlDecode("***"), std::nullopt);
}

// ---- Formatting ----

TEST(Format, NumbersAndDurations) {
    EXPECT_EQ(fixed(1.0), "1");
    EXPECT_EQ(fixed(1.5), "1.5");
    EXPECT_EQ(fixed(1023.96), "1024");
    EXPECT_EQ(fixed(20), "20");
    EXPECT_EQ(getTimeText(3723000), "01:02:03");
    EXPECT_EQ(getTimeText(360000000), "100:00:00");
    EXPECT_EQ(getTimeText(3600000000000), "999:59:59");
    EXPECT_EQ(getTimeText(std::nullopt), "00:00:00");
    EXPECT_EQ(getDateStringLast2(7), "07");
    EXPECT_EQ(getDateStringLast2(123), "23");
    EXPECT_DOUBLE_EQ(ap(10, 1.4), 12);
    EXPECT_DOUBLE_EQ(mAp(10, 1.4), 10);
    EXPECT_DOUBLE_EQ(mAp(10, 0.8), 9);
}

TEST(DateTimeText, IsoFormsBothWays) {
    const auto utc = DateTime::parse("2024-03-05T06:07:08.123456789+08:00");
    ASSERT_TRUE(utc);
    EXPECT_TRUE(utc->utc);
    EXPECT_EQ(utc->toIso8601(), "2024-03-04T22:07:08.123456Z");
    EXPECT_EQ(DateTime::parse("2024-03-04T22:07:08.123Z")->toIso8601(), "2024-03-04T22:07:08.123Z");
    EXPECT_EQ(DateTime::parse("2024-03-04 22:07:08Z")->toIso8601(), "2024-03-04T22:07:08.000Z");
    const auto local = DateTime::parse("2024-03-04T22:07:08.5");
    ASSERT_TRUE(local);
    EXPECT_FALSE(local->utc);
    EXPECT_EQ(local->toIso8601(), "2024-03-04T22:07:08.500");
    EXPECT_EQ(showFull(*local), "2024-03-04 22:07:08");
    EXPECT_EQ(show(*local), "2024-03-04");
    for (const char* bad :
         {"", "2024", "2024-13-01", "2024-01-01T25:00", "yesterday", "2024-01-01T10:00:00+"})
        EXPECT_FALSE(DateTime::parse(bad)) << bad;
}

// ---- Containers ----

TEST(Collections, SharedBuffersCompareDeeply) {
    const List<std::string> a = {"x", "y"};
    const List<std::string> copy = a;
    EXPECT_TRUE(copy.sameAs(a));
    EXPECT_EQ(a, (List<std::string>{"x", "y"}));
    EXPECT_NE(a, (List<std::string>{"y", "x"}));
    EXPECT_EQ((Map<std::string, int>{{"a", 1}, {"b", 2}}), (Map<std::string, int>{{"b", 2}, {"a", 1}}));
    EXPECT_NE((Map<std::string, int>{{"a", 1}}), (Map<std::string, int>{{"a", 2}}));
    EXPECT_EQ((Set<std::string>{"a", "b", "a"}).size(), 2u);
    EXPECT_EQ((Set<std::string>{"a", "b"}), (Set<std::string>{"b", "a"}));

    // Large maps look keys up through their index; a later duplicate replaces the value in place.
    std::vector<std::pair<std::string, int>> entries;
    for (int i = 0; i < 100; ++i) entries.emplace_back("k" + std::to_string(i), i);
    entries.emplace_back("k3", 300);
    const Map<std::string, int> big(entries);
    EXPECT_EQ(big.size(), 100u);
    EXPECT_EQ(*big.find("k3"), 300);
    EXPECT_EQ(big.entries()[3].first, "k3");
    EXPECT_EQ(big.find("k100"), nullptr);
}

TEST(FixedList, KeepsTheLatestAndVersionsAppends) {
    FixedList<int> ring(3);
    FixedList<int> latest = ring;
    for (int i = 1; i <= 4; ++i) {
        const FixedList<int> before = latest;
        latest = latest.append(i);
        EXPECT_FALSE(latest == before);
    }
    EXPECT_EQ(latest.list(), (List<int>{2, 3, 4}));
    EXPECT_EQ(latest.lastOrNull(), 4);
    EXPECT_EQ(latest[0], 2);
    // Older objects share the queue but not the version.
    EXPECT_EQ(ring.list(), latest.list());
    EXPECT_FALSE(ring == latest);
    const auto separate = latest.copyWith();
    EXPECT_EQ(separate.version(), 0);
    latest.clear();
    EXPECT_EQ(separate.list(), (List<int>{2, 3, 4}));
    EXPECT_EQ(latest.lastOrNull(), std::nullopt);
}

TEST(Collections, ListOperations) {
    const List<std::string> previous = {"A", "B", "C", "D"}, incoming = {"C", "D", "E"};
    EXPECT_EQ(retainTrimmedHead(previous, incoming, 5), (List<std::string>{"A", "B", "C", "D", "E"}));
    EXPECT_EQ(retainTrimmedHead(previous, incoming, 4), (List<std::string>{"A", "B", "C", "D"}));
    EXPECT_EQ(retainTrimmedHead(List<std::string>{"A", "B"}, List<std::string>{"X", "Y"}, 10),
              (List<std::string>{"A", "B", "X", "Y"}));
    EXPECT_EQ(retainTrimmedHead(previous, List<std::string>{"A", "Z"}, 10), (List<std::string>{"A", "Z"}));

    const std::vector<std::string> abcd = {"A", "B", "C", "D"};
    EXPECT_EQ(copyAndReorder(abcd, 0, 2), (std::vector<std::string>{"B", "C", "A", "D"}));
    EXPECT_EQ(copyAndPut(abcd, std::string("X"), [](const std::string& s) { return s == "C"; }),
              (std::vector<std::string>{"A", "B", "X", "D"}));
    EXPECT_EQ(copyAndPut(abcd, std::string("X"), [](const std::string&) { return false; }).front(), "X");
    const auto parts = chunks(std::vector<int>{1, 2, 3, 4, 5, 6, 7}, 3);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[2], std::vector<int>{7});
    std::vector<std::size_t> filled;
    EXPECT_EQ(fill(std::vector<int>{1, 2}, 4,
                   [&](std::size_t i) {
                       filled.push_back(i);
                       return 0;
                   }),
              (std::vector<int>{1, 2, 0, 0}));
    EXPECT_EQ(filled, (std::vector<std::size_t>{2, 3}));
    EXPECT_EQ(separated(std::vector<int>{1, 2, 3}, 0), (std::vector<int>{1, 0, 2, 0, 3}));
    std::map<std::string, std::optional<int>> cache = {{"none", std::nullopt}, {"kept", 1}};
    int made = 0;
    auto make = [&] { return ++made + 10; };
    EXPECT_EQ(updateCacheValue(cache, "none", make), 11);
    EXPECT_EQ(updateCacheValue(cache, "kept", make), 1);
    EXPECT_EQ(updateCacheValue(cache, "new", make), 12);
    EXPECT_EQ(updateCacheValue(cache, "new", make), 12);
    EXPECT_EQ(made, 2);
    std::set<int> s = {1};
    addOrRemove(s, 1);
    addOrRemove(s, 2);
    EXPECT_EQ(s, std::set<int>{2});
}

// ---- JSON text ----

TEST(ParseJson, RefusesWhatCannotBeReadSafely) {
    EXPECT_EQ(ParseJson(R"({"a":[1,{"b":null}]})")["a"][1]["b"], Json());
    const std::string deep(100000, '[');
    for (const std::string& bad : {std::string("{"), std::string("{\"a\":\"\xFF\"}"), std::string("[1e999]"),
                                   deep, std::string(300, '[') + std::string(300, ']')})
        EXPECT_THROW(ParseJson(bad), enums::FormatError) << bad.substr(0, 20);
    EXPECT_NO_THROW(ParseJson(std::string(200, '[') + std::string(200, ']')));
}

// The cursor reads integers of up to 18 digits and leaves every longer one to ParseJson, without
// ever taking it past 64 bits on the way (9999999999999999999 once overflowed at its 19th digit).
TEST(JsonCursor, IntegersOfUpTo18DigitsAndNoLonger) {
    const struct {
        const char* text;
        std::optional<std::int64_t> value;  // none: left to ParseJson
    } cases[] = {
        {"0", 0},
        {"-7", -7},
        {"999999999999999999", 999999999999999999},
        {"-999999999999999999", -999999999999999999},
        {"1000000000000000000", std::nullopt},
        {"9223372036854775807", std::nullopt},
        {"9999999999999999999", std::nullopt},
        {"-9999999999999999999", std::nullopt},
        {"99999999999999999999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        JsonCursor in(c.text);
        if (c.value) {
            EXPECT_EQ(in.readInt(), *c.value);
            EXPECT_NO_THROW(in.expectEnd());
        } else {
            EXPECT_THROW(in.readInt(), JsonCursor::NotPlain);
        }
    }
}

// A repeated key keeps its first place and takes the last value, in small objects and in large ones
// (which the reader indexes), and the order of keys is the text's.
TEST(ParseJson, KeepsKeyOrderAndTheLastOfARepeatedKey) {
    EXPECT_EQ(ParseJson(R"({"b":1,"a":2,"b":3})").dump(), R"({"b":3,"a":2})");
    EXPECT_EQ(ParseJson(R"({"a":{"x":1},"z":0,"a":[2]})").dump(), R"({"a":[2],"z":0})");
    for (int n : {15, 16, 17, 100, 1000}) {
        std::string text = "{";
        Json expected = Json::object();
        auto add = [&](const std::string& k, int v) {
            text += (text.size() > 1 ? "," : "") + Json(k).dump() + ":" + std::to_string(v);
            expected[k] = v;
        };
        for (int i = n - 1; i >= 0; --i) add("k" + std::to_string(i * 7 % n), i);
        for (int i = 0; i < n; i += 3) add("k" + std::to_string(i), -i);
        add("new", 1);
        EXPECT_EQ(ParseJson(text + "}").dump(), expected.dump()) << n;
    }
}

// The failure texts are the parser's own, so a log line says where the text went wrong.
TEST(ParseJson, NamesWhereTheTextWentWrong) {
    const std::string at = "invalid JSON: [json.exception.parse_error.101] parse error at line 1, column ";
    const std::pair<std::string, std::string> cases[] = {
        {"{", at + "2: syntax error while parsing object key - unexpected end of input; expected string literal"},
        {"{\"a\":\"\xFF\"}",
         at + "7: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xFF'"},
        {"[1e999]", "invalid JSON: [json.exception.out_of_range.406] number overflow parsing '1e999'"},
        {"[1] x", at + "5: syntax error while parsing value - invalid literal; last read: '1] x'; expected end of input"},
        {"{\"a\" 1}", at + "6: syntax error while parsing object separator - unexpected number literal; expected ':'"},
        {"[1,]", at + "4: syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal"},
        {"", at + "1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        {std::string(300, '['), "JSON nested deeper than 256 levels"},
    };
    for (const auto& [text, message] : cases) {
        try {
            ParseJson(text);
            ADD_FAILURE() << text;
        } catch (const enums::FormatError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

// ---- Logging ----

TEST(Log, DecodeOrRestoreDefaultLogsOnceAndFallsBack) {
    std::vector<std::pair<enums::LogLevel, std::string>> ring;
    std::vector<std::string> output;
    commonPrint.setOutput([&](const std::string& line) { output.push_back(line); });
    commonPrint.setRing([&](enums::LogLevel level, const std::string& line, const std::string&) {
        ring.emplace_back(level, line);
    });
    const int good = decodeOrRestoreDefault(
        "things", [] { return 1; }, [] { return 2; });
    const int bad = decodeOrRestoreDefault(
        "things", []() -> int { throw enums::FormatError("boom"); }, [] { return 2; });
    commonPrint.setRing({});
    commonPrint.setOutput({});
    EXPECT_EQ(good, 1);
    EXPECT_EQ(bad, 2);
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_EQ(ring[0].first, enums::LogLevel::warning);
    EXPECT_EQ(ring[0].second, "[APP] Discarded damaged things and restored defaults: boom");
    EXPECT_EQ(output, std::vector<std::string>{ring[0].second});
    EXPECT_EQ(bootGuard.evaluate(true, 5).toString(),
              "BootDecision(none, failures: 0, profile: null, confirmed: false, exit: -)");
}

// ---- Firewall tokens ----

TEST(FirewallTokens, Predicates) {
    const std::string z(kZelkTokenPrefix);
    EXPECT_TRUE(isZelkToken(z + "abc123"));
    for (const std::string& bad : {z, z + "a b", z + "a,b", z + "a|b", z + "a;b",
                                   z + "a\xE3\x80\x81"
                                       "b",
                                   z + "a@b", std::string("ZELKF_abc"), std::string("x") + z + "abc"})
        EXPECT_FALSE(isZelkToken(bad)) << bad;

    EXPECT_EQ(moskTokenOf("token_abc"), "token_abc");
    EXPECT_EQ(moskTokenOf("https://mosk.example/open?token=t%2Bk+x"), "t+k x");
    EXPECT_EQ(moskTokenOf("https://mosk.example/open?a=1&token=first&token=last"), "last");
    EXPECT_EQ(moskTokenOf("https://mosk.example/open?token="), std::nullopt);
    EXPECT_EQ(moskTokenOf("https://mosk.example/open?token=%zz"), std::nullopt);
    EXPECT_EQ(moskTokenOf("https://mosk.example/open"), std::nullopt);
    EXPECT_EQ(moskTokenOf("token_a b"), std::nullopt);
    EXPECT_TRUE(isMoskLink("token_x"));
    EXPECT_FALSE(isMoskLink("plain"));

    EXPECT_EQ(ZelkToken("token_abcdefghijklmnop").label(), "token_abcdef\xE2\x80\xA6");
    EXPECT_EQ(ZelkToken("https://m.example/?token=short").label(), "short\xE2\x80\xA6");
    EXPECT_EQ(ZelkToken("https://m.example/?token=short").kind(), enums::ZelkTokenKind::mosk);
    EXPECT_EQ(ZelkToken(z + "x").kind(), enums::ZelkTokenKind::zelk);

    const struct {
        const char* a;
        std::optional<std::string> b;
        bool want;
    } cases[] = {
        {"203.0.113.5", "203.0.113.5", true},
        {"203.0.113.5", "203.0.113.77", false},
        {"203.0.113.0/24", "203.0.113.5", true},
        {"203.0.113.5", "203.0.113.0/24", true},
        {"203.0.114.0/24", "203.0.113.5", false},
        {"203.0.113.0/24", "::1", false},
        {"", "203.0.113.5", false},
        {"203.0.113.5", std::nullopt, false},
    };
    for (const auto& c : cases) EXPECT_EQ(sameC24(c.a, c.b), c.want) << c.a << " " << c.b.value_or("-");
}

}  // namespace
}  // namespace app::common
