/*
 * GoogleTest cases that pin the parsers' values and exact error texts, the layouts of FormatFloat
 * and the escapes of Quote. The integer and formatting tests run mainly from local tables and
 * print the input when a case fails; the others are mostly single expectations.
 */
#include "core/engine/common/strconv/strconv.h"

#include <cmath>

#include <gtest/gtest.h>

namespace core::strconv {
namespace {

TEST(Strconv, ParseIntBaseZero) {
    struct Case {
        const char* in;
        int bits;
        std::int64_t want;
        const char* err;
    };
    // 443 recurs in several notations: 0x1BB is 256 + 176 + 11, and 0673 is 384 + 56 + 3. A null
    // `err` means success; otherwise `want` is not looked at.
    const Case cases[] = {
        {"443", 64, 443, nullptr},
        {"0x1BB", 64, 443, nullptr},
        {"0o673", 64, 443, nullptr},
        {"0673", 64, 443, nullptr},
        {"0b1_1", 64, 3, nullptr},
        {"-0x10", 64, -16, nullptr},
        {"+7", 64, 7, nullptr},
        {"1_000", 64, 1000, nullptr},
        {"0x_1", 64, 1, nullptr},
        {"1__0", 64, 0, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
        {"_1", 64, 0, "strconv.ParseInt: parsing \"_1\": invalid syntax"},
        {"443 ", 64, 0, "strconv.ParseInt: parsing \"443 \": invalid syntax"},
        {"4.43e2", 64, 0, "strconv.ParseInt: parsing \"4.43e2\": invalid syntax"},
        {"", 64, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
        {"0x", 64, 0, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
        {"128", 8, 0, "strconv.ParseInt: parsing \"128\": value out of range"},
        {"-128", 8, -128, nullptr},
        {"9223372036854775808", 64, 0,
         "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
        {"-9223372036854775808", 64, INT64_MIN, nullptr},
    };
    for (const Case& c : cases) {
        auto r = ParseInt(c.in, 0, c.bits);
        if (c.err) {
            EXPECT_EQ(r.Err().Message(), c.err) << c.in;
        } else {
            // ASSERT ends the test on failure, so the next line does not dereference a failed
            // result.
            ASSERT_TRUE(r.Ok()) << c.in << ": " << r.Err().Message();
            EXPECT_EQ(*r, c.want) << c.in;
        }
    }
    // The default base 0 applies. The minus is a syntax error, not a range error, because
    // ParseUint handles no sign.
    EXPECT_EQ(ParseUint("-1").Err().Message(), "strconv.ParseUint: parsing \"-1\": invalid syntax");
    EXPECT_EQ(ParseUint("65536", 0, 16).Err().Message(),
              "strconv.ParseUint: parsing \"65536\": value out of range");
    EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);
}

TEST(Strconv, ParseFloatSyntax) {
    EXPECT_EQ(*ParseFloat("1.5"), 1.5);
    EXPECT_EQ(*ParseFloat("-2.5e3"), -2500);
    EXPECT_EQ(*ParseFloat(".5"), 0.5);
    EXPECT_EQ(*ParseFloat("5."), 5);
    EXPECT_EQ(*ParseFloat("0x1.8p1"), 3);
    EXPECT_EQ(*ParseFloat("1_0.5"), 10.5);
    EXPECT_TRUE(std::isinf(*ParseFloat("-Infinity")));
    EXPECT_TRUE(std::isinf(*ParseFloat("inf")));
    EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
    EXPECT_EQ(*ParseFloat("1e-400"), 0);
    // Near misses of valid texts. strtod alone would take "0x1" and "+nan", which the syntax check
    // refuses.
    for (const char* bad : {"0x1", "1e", "e5", ".", "+nan", "infin", "1.5 ", "1__0", "--1"}) {
        EXPECT_EQ(ParseFloat(bad).Err().Message(),
                  "strconv.ParseFloat: parsing " + Quote(bad) + ": invalid syntax")
            << bad;
    }
    EXPECT_EQ(ParseFloat("1e400").Err().Message(),
              "strconv.ParseFloat: parsing \"1e400\": value out of range");
    // 1e39 fits a double but not a float, whose maximum is about 3.4e38.
    EXPECT_EQ(ParseFloat("1e39", 32).Err().Message(),
              "strconv.ParseFloat: parsing \"1e39\": value out of range");
    EXPECT_EQ(*ParseFloat("0.1", 32), static_cast<double>(0.1f));
}

TEST(Strconv, FormatFloatShortest) {
    struct Case {
        double v;
        char fmt;
        const char* want;
    };
    // For 'g', 123456 and 0.0001 lie just inside the plain form, while 1e6 and 0.00001 lie just
    // outside it.
    const Case cases[] = {
        {1.5, 'E', "1.5E+00"},    {100, 'E', "1E+02"},
        {0.1, 'E', "1E-01"},      {-2.25, 'E', "-2.25E+00"},
        {0, 'E', "0E+00"},        {1e100, 'E', "1E+100"},
        {1.0, 'g', "1"},          {1e6, 'g', "1e+06"},
        {123456, 'g', "123456"},  {0.0001, 'g', "0.0001"},
        {0.00001, 'g', "1e-05"},  {-0.0, 'g', "-0"},
        {3.25, 'f', "3.25"},      {1e21, 'f', "1000000000000000000000"},
        {0.001, 'f', "0.001"},    {INFINITY, 'E', "+Inf"},
        {-INFINITY, 'g', "-Inf"}, {NAN, 'g', "NaN"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.v, c.fmt), c.want) << c.v << " " << c.fmt;
    // At 64 bits the same value would print as 0.10000000149011612.
    EXPECT_EQ(FormatFloat(0.1f, 'g', 32), "0.1");
}

TEST(Strconv, Quote) {
    EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
    EXPECT_EQ(Quote("h\xc3\xa9"), "\"h\xc3\xa9\"");
    // 0xff is taken as the start of a four-byte sequence, but nothing follows, so it becomes a
    // byte escape.
    EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
}

}  // namespace
}  // namespace core::strconv
