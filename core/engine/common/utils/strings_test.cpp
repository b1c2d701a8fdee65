/*
 * Checks the text helpers against literal inputs and results, concentrating on the inputs where a
 * conversion changes its answer or gives up. Rates and refused configuration values run through
 * tables, with the offending input printed on failure. The Unicode cases spell their text as raw
 * UTF-8 bytes, so they do not depend on the encoding of the source. The slice helpers Filter, Map
 * and MustOK are exercised here as well. No state is shared between the tests, so they may run in
 * any order.
 */
#include "core/engine/common/utils/strings.h"

#include <optional>

#include <gtest/gtest.h>

#include "core/engine/common/utils/slices.h"
#include "core/engine/common/yaml/yaml.h"

namespace core::utils {
namespace {

TEST(StringToBps, Table) {
    struct Case {
        const char* text;
        uint64_t bps;
    };
    // Bits are divided by 8 in integer arithmetic after scaling: "3 Kbps" is 3 * 1000 / 8 = 375,
    // while "5 bps" is 5 / 8 = 0. A zero result can therefore mean a tiny valid rate as well as a
    // refused text. Prefixes are decimal and case matters, so "1 kbps" is refused.
    const Case cases[] = {
        {"", 0},
        {"100", 12500000},
        {"100 Mbps", 12500000},
        {"100Mbps", 12500000},
        {"10 MBps", 10000000},
        {"1 Gbps", 125000000},
        {"1 TBps", 1000000000000},
        {"5 bps", 0},
        {"8 bps", 1},
        {"3 Kbps", 375},
        {"+5", 625000},
        {"-5", 0},
        {"0", 0},
        {"-0", 0},
        {"1 kbps", 0},
        {"1.5 Mbps", 0},
        {"100 mbps", 0},
        {"100 Mb/s", 0},
        {"100\t\nMbps", 12500000},
        {" 100 Mbps", 0},
        {"100 Mbps ", 0},
        {"Mbps", 0},
        {"-5 Mbps", 0},
        {"9223372036854775807", 0},       // the product does not fit 64 bits
        {"99999999999999999999 Bps", 0},  // the digits do not fit 64 bits
        {"18446744073709551615 Bps", 18446744073709551615ULL},
        {"18446744073709551615 KBps", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(StringToBps(c.text), c.bps) << '"' << c.text << '"';
}

TEST(Reverse, CodePointsNotBytes) {
    EXPECT_EQ(Reverse("abc"), "cba");
    EXPECT_EQ(Reverse(""), "");
    // The expected literal is split before "a" because a hex escape swallows every hex digit that
    // follows it: "\xa9a" would be read as one oversized escape.
    EXPECT_EQ(Reverse("a\xc3\xa9z"),
              "z\xc3\xa9"
              "a");                                                  // é stays whole
    EXPECT_EQ(Reverse("x\xf0\x9f\x98\x80y"), "y\xf0\x9f\x98\x80x");  // four-byte character
    // The output can be longer than the input: three bytes go in here and five come out, since
    // U+FFFD takes three bytes.
    EXPECT_EQ(Reverse("a\xffz"),
              "z\xef\xbf\xbd"
              "a");                                                              // invalid byte
    EXPECT_EQ(Reverse("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");                  // truncated: one per byte
    EXPECT_EQ(Reverse("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
    EXPECT_EQ(Reverse("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");                  // overlong
}

TEST(ToStringSlice, TextsAndLists) {
    using yaml::Value;
    EXPECT_EQ(*ToStringSlice(Value("lan")), (std::vector<std::string>{"lan"}));
    EXPECT_EQ(*ToStringSlice(Value(yaml::Sequence{Value("lan"), Value(1)})),
              (std::vector<std::string>{"lan", "1"}));
    auto doc = yaml::Parse("hosts: [1.2.3.4, '080', 080, true, -7, 1.5, 18446744073709551615]\none: ::1\n");
    // Must be an ASSERT, since the lines below dereference doc.
    ASSERT_TRUE(doc.Ok()) << doc.Err().Message();
    // Quoting decides the result: '080' is a text and keeps its zero, while the bare 080 is a
    // number and comes out as "80". The last element is the largest unsigned 64-bit value, so a
    // signed conversion on the way would show.
    EXPECT_EQ(
        *ToStringSlice(*doc->Find("hosts")),
        (std::vector<std::string>{"1.2.3.4", "080", "80", "true", "-7", "1.5", "18446744073709551615"}));
    EXPECT_EQ(*ToStringSlice(*doc->Find("one")), (std::vector<std::string>{"::1"}));
    // An empty list is a valid value and gives an empty result, not the format error.
    EXPECT_TRUE(ToStringSlice(Value(yaml::Sequence{}))->empty());

    // A lone integer or boolean is refused although the same scalar is accepted inside a list. In
    // the last two values one bad element refuses the whole list.
    const Value refused[] = {
        Value(),
        Value(1),
        Value(true),
        Value(yaml::Mapping{{"a", Value("b")}}),
        Value(yaml::Sequence{Value("a"), Value()}),
        Value(yaml::Sequence{Value(yaml::Sequence{Value("a")})}),
    };
    for (const auto& v : refused) {
        EXPECT_EQ(ToStringSlice(v).Err().Message(), "value format error, must be string or array")
            << yaml::Emit(v);
    }
}

TEST(TrimSpace, UnicodeWhiteSpace) {
    EXPECT_EQ(TrimSpace(" \t\v\r\n a b \f"), "a b");
    EXPECT_EQ(TrimSpace("\xc2\xa0"
                        "80\xe3\x80\x80"),
              "80");
    EXPECT_EQ(TrimSpace("\xe2\x80\x8b"
                        "80"),
              "\xe2\x80\x8b"
              "80");  // zero-width space is no white space
    EXPECT_EQ(TrimSpace("   "), "");
    // White space of different encoded lengths is mixed at both ends, while the no-break space
    // between the letters has to survive.
    EXPECT_EQ(TrimSpace(" \xc2\xa0 x\xc2\xa0y \xe3\x80\x80\n"), "x\xc2\xa0y");
}

TEST(ImmutableBytes, ViewWithoutCopy) {
    std::string s = "secret";
    auto bytes = ImmutableBytesFromString(s);
    // The casts bring both pointers to one type and make a failure print addresses instead of
    // reading them as C strings.
    EXPECT_EQ(static_cast<const void*>(bytes.data()), static_cast<const void*>(s.data()));
    EXPECT_EQ(bytes.size(), 6u);
    EXPECT_EQ(StringFromImmutableBytes(bytes), "secret");
}

TEST(Slices, FilterMapMustOK) {
    const std::vector<int> in = {1, 2, 3, 4};
    EXPECT_EQ(Filter(in, [](int v) { return v % 2 == 0; }), (std::vector<int>{2, 4}));
    EXPECT_EQ(in.size(), 4u);
    EXPECT_EQ(Map(in, [](int v) { return std::to_string(v); }),
              (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_TRUE(Map(std::vector<int>{}, [](int v) { return v; }).empty());
    EXPECT_EQ(MustOK(7, true), 7);
    try {
        MustOK(7, false);
        // FAIL returns from the test without throwing by default, so the handler below sees only
        // what MustOK throws.
        FAIL() << "MustOK did not stop";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "operation failed");
    }
}

}  // namespace
}  // namespace core::utils
