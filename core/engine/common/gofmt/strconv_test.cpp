// Expected texts are Go's strconv outputs.

#include "core/engine/common/gofmt/strconv.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace core::gofmt {
namespace {

// Each row is formatted once and the whole text compared, so sign, exponent width and trailing
// zeros all count. Exponents have at least two decimal digits, as in "1e-05" style texts, and zero
// keeps its sign: -0.0 gives "-0".
TEST(FormatFloat, MatchesGo) {
    struct C {
        double v;
        // The verb letter. 'X' differs from 'x' in writing the prefix, hex digits and exponent
        // mark in upper case. An unknown letter is not an error: it comes back after a percent
        // sign, so 'y' gives "%y".
        char fmt;
        // Digits after the point for 'e', 'f' and 'x', but significant digits for 'g'. With -1 the
        // result is the shortest text that still identifies the value. For 'g' a precision of 0
        // counts as 1, so 32 gives "3e+01".
        int prec;
        // The width that "shortest" refers to. The float nearest 0.1 prints as "0.1" at 32 bits,
        // but needs "0.10000000149011612" at 64 to be told apart from neighbouring doubles.
        int bits;
        const char* want;
    };
    // Infinities and NaN give fixed words whatever the verb: -inf under 'x' is "-Inf", and
    // positive infinity carries a plus sign.
    const double inf = std::numeric_limits<double>::infinity();
    // 'g' moves to exponent form when the decimal exponent is below -4 or reaches the precision,
    // with 6 standing in for -1. So 200000 (exponent 5) stays plain and 2000000 becomes "2e+06";
    // at precision 2, 40 stays and 400 becomes "4e+02". Exact ties go to the even digit, 0.5 to
    // "0" and 1.5 to "2", while 0.05 gives "0.1" because its double lies slightly above the tie.
    // 'b' shows the integer mantissa and binary exponent: 1 is 4503599627370496 (2 to the 52nd)
    // times 2 to the -52nd.
    const C cases[] = {
        {1, 'e', 5, 64, "1.00000e+00"},
        {1, 'f', 5, 64, "1.00000"},
        {1, 'g', 5, 64, "1"},
        {1, 'g', -1, 64, "1"},
        {1, 'x', -1, 64, "0x1p+00"},
        {1, 'x', 5, 64, "0x1.00000p+00"},
        {20, 'g', -1, 64, "20"},
        {20, 'x', -1, 64, "0x1.4p+04"},
        {1234567.8, 'g', -1, 64, "1.2345678e+06"},
        {1234567.8, 'x', -1, 64, "0x1.2d687cccccccdp+20"},
        {200000, 'g', -1, 64, "200000"},
        {200000, 'X', -1, 64, "0X1.86AP+17"},
        {2000000, 'g', -1, 64, "2e+06"},
        {1e10, 'g', -1, 64, "1e+10"},
        {400, 'g', 2, 64, "4e+02"},
        {40, 'g', 2, 64, "40"},
        {4, 'g', 2, 64, "4"},
        {.4, 'g', 2, 64, "0.4"},
        {.0004, 'g', 2, 64, "0.0004"},
        {.00004, 'g', 2, 64, "4e-05"},
        {0, 'e', 5, 64, "0.00000e+00"},
        {0, 'f', 5, 64, "0.00000"},
        {0, 'g', 5, 64, "0"},
        {0, 'g', -1, 64, "0"},
        {0, 'x', 5, 64, "0x0.00000p+00"},
        {-1, 'e', 5, 64, "-1.00000e+00"},
        {-1, 'g', -1, 64, "-1"},
        {12, 'f', 5, 64, "12.00000"},
        {123456700, 'e', 5, 64, "1.23457e+08"},
        {123456700, 'f', 5, 64, "123456700.00000"},
        {123456700, 'g', 5, 64, "1.2346e+08"},
        {123456700, 'g', -1, 64, "1.234567e+08"},
        {1.2345e6, 'e', 3, 64, "1.234e+06"},  // ties round to even
        {1.2355e6, 'e', 3, 64, "1.236e+06"},
        {1.2345, 'f', 3, 64, "1.234"},
        {1.2355, 'f', 3, 64, "1.236"},
        {1234567890123456789.0, 'f', 3, 64, "1234567890123456768.000"},
        {1e23, 'e', 17, 64, "9.99999999999999916e+22"},
        {1e23, 'f', 17, 64, "99999999999999991611392.00000000000000000"},
        {1e23, 'g', 17, 64, "9.9999999999999992e+22"},
        {1e23, 'e', -1, 64, "1e+23"},
        {1e23, 'f', -1, 64, "100000000000000000000000"},
        {1e23, 'g', -1, 64, "1e+23"},
        {5e-324, 'e', -1, 64, "5e-324"},
        {1.7976931348623157e308, 'g', -1, 64, "1.7976931348623157e+308"},
        {32, 'g', 0, 64, "3e+01"},
        {100, 'x', -1, 64, "0x1.9p+06"},
        {100, 'y', -1, 64, "%y"},
        {123.45, '?', 1, 64, "%?"},
        {std::nan(""), 'g', -1, 64, "NaN"},
        {inf, 'g', -1, 64, "+Inf"},
        {-inf, 'x', -1, 64, "-Inf"},
        {-1, 'b', -1, 64, "-4503599627370496p-52"},
        {0.9, 'f', 1, 64, "0.9"},
        {0.09, 'f', 1, 64, "0.1"},
        {0.0999, 'f', 1, 64, "0.1"},
        {0.05, 'f', 1, 64, "0.1"},
        {0.05, 'f', 0, 64, "0"},
        {0.5, 'f', 0, 64, "0"},
        {1.5, 'f', 0, 64, "2"},
        {2.275555555555555, 'x', -1, 64, "0x1.23456789abcdep+01"},
        {2.275555555555555, 'x', 0, 64, "0x1p+01"},
        {2.275555555555555, 'x', 2, 64, "0x1.23p+01"},
        {2.275555555555555, 'x', 16, 64, "0x1.23456789abcde000p+01"},
        {2.2755555510520935, 'x', 6, 64, "0x1.234568p+01"},
        {383260575764816448.0, 'f', 0, 64, "383260575764816448"},
        {383260575764816448.0, 'g', -1, 64, "3.8326057576481645e+17"},
        {498484681984085570.0, 'f', -1, 64, "498484681984085570"},
        {-5.8339553793802237e+23, 'g', -1, 64, "-5.8339553793802237e+23"},
        {-0.0, 'g', -1, 64, "-0"},
        {0.1, 'g', -1, 32, "0.1"},
        {static_cast<float>(0.1), 'g', -1, 64, "0.10000000149011612"},
        {1, 'b', -1, 32, "8388608p-23"},
        {3.4028234663852886e38, 'g', -1, 32, "3.4028235e+38"},
        {1.0e-45, 'g', -1, 32, "1e-45"},
        {16777216.0, 'f', -1, 32, "16777216"},
        {1.5, 'e', -1, 32, "1.5e+00"},
        {0.000001, 'f', -1, 64, "0.000001"},
        {123.456, 'f', -1, 64, "123.456"},
        {123.456, 'e', -1, 64, "1.23456e+02"},
        {1e21, 'g', -1, 64, "1e+21"},
        {1, 'x', -1, 32, "0x1p+00"},
    };
    // The inputs are streamed into the message because rows have no names; without them a failure
    // would show just the two texts.
    for (const C& c : cases) {
        EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec, c.bits), c.want) << c.v << " " << c.fmt << " " << c.prec;
    }
}

TEST(FormatInt, Bases) {
    EXPECT_EQ(FormatInt(0, 10), "0");
    EXPECT_EQ(FormatInt(-12345, 10), "-12345");
    // The minimum has no positive int64 counterpart, so this row fails for any conversion that
    // depends on negating the value as a signed number.
    EXPECT_EQ(FormatInt(std::numeric_limits<int64_t>::min(), 10), "-9223372036854775808");
    // Negative numbers are a minus sign and the magnitude in the base, not the two's complement
    // bit pattern.
    EXPECT_EQ(FormatInt(-255, 16), "-ff");
    EXPECT_EQ(FormatInt(35, 36), "z");
    // Base 2 with all bits set gives the longest text a 64-bit value can have, 64 digits, and so
    // exercises the full length of the output.
    EXPECT_EQ(FormatUint(~uint64_t(0), 2), std::string(64, '1'));
    EXPECT_EQ(Itoa(42), "42");
    // A bad base throws here, whereas ParseInt reports one through its result.
    EXPECT_THROW(FormatInt(1, 1), std::invalid_argument);
}

// Both functions run over the same inputs and add the surrounding quotes themselves. Their results
// part only for printable characters outside ASCII, which Quote keeps and QuoteToASCII escapes.
TEST(Quote, MatchesGo) {
    struct C {
        // A plain C string ends at its first zero byte, so a row of this table cannot test an
        // embedded NUL.
        const char* in;
        const char* quote;
        const char* ascii;
    };
    const C cases[] = {
        {"\a\b\f\r\n\t\v", "\"\\a\\b\\f\\r\\n\\t\\v\"", "\"\\a\\b\\f\\r\\n\\t\\v\""},
        {"\\", "\"\\\\\"", "\"\\\\\""},
        {"abc\xff"
         "def",
         "\"abc\\xffdef\"", "\"abc\\xffdef\""},
        {"\u263a", "\"☺\"", "\"\\u263a\""},
        {"\U0010ffff", "\"\\U0010ffff\"", "\"\\U0010ffff\""},
        {"\x04", "\"\\x04\"", "\"\\x04\""},
        {"!\u00a0!\u2000!\u3000!", "\"!\\u00a0!\\u2000!\\u3000!\"", "\"!\\u00a0!\\u2000!\\u3000!\""},
        {"\x7f", "\"\\x7f\"", "\"\\x7f\""},
        {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\"", "\"\\xed\\xa0\\x80\""},  // an encoded surrogate is invalid
        {"\xef\xbb\xbf", "\"\\ufeff\"", "\"\\ufeff\""},
        {"日本", "\"日本\"", "\"\\u65e5\\u672c\""},
        {"\U0001F600", "\"\U0001F600\"", "\"\\U0001f600\""},
        {"\U000E0001", "\"\\U000e0001\"", "\"\\U000e0001\""},
    };
    for (const C& c : cases) {
        EXPECT_EQ(Quote(c.in), c.quote) << c.in;
        EXPECT_EQ(QuoteToASCII(c.in), c.ascii) << c.in;
    }
    EXPECT_EQ(QuoteRune('a'), "'a'");
    // The delimiter is what gets escaped, so a rune literal escapes the single quote.
    EXPECT_EQ(QuoteRune('\''), "'\\''");
    EXPECT_EQ(QuoteRune(0x263a), "'☺'");
    // A surrogate is no valid character and has no UTF-8 form of its own; U+FFFD, the bytes EF BF
    // BD, is written in its place.
    EXPECT_EQ(QuoteRune(0xD800), "'\xef\xbf\xbd'");
    EXPECT_EQ(QuoteRuneToASCII(0x263a), "'\\u263a'");
    // A tab may stand in a raw string. The refused inputs below are a backquote, which would end
    // the string, a newline, an invalid byte and a byte order mark.
    EXPECT_TRUE(CanBackquote("abc\tdef"));
    EXPECT_FALSE(CanBackquote("a`b"));
    EXPECT_FALSE(CanBackquote("a\nb"));
    EXPECT_FALSE(CanBackquote("\xff"));
    EXPECT_FALSE(CanBackquote("\xef\xbb\xbf"));
    EXPECT_TRUE(IsPrint(0x20));
    EXPECT_FALSE(IsPrint(0xA0));
    EXPECT_TRUE(IsPrint(0x1FAE8));  // added in Unicode 15.0
    EXPECT_FALSE(IsPrint(0xE000));  // private use
    // One past U+10FFFF, the last Unicode code point.
    EXPECT_FALSE(IsPrint(0x110000));
}

TEST(ParseInt, ValuesAndGoErrors) {
    struct C {
        const char* in;
        // Base 0 takes the base from the prefix, so "0777" is octal, 7*64 + 7*8 + 7 = 511, while
        // in base 10 "-012345" is just -12345. Underscores are accepted in the base 0 rows alone,
        // and there only singly, between digits or after the prefix.
        int base;
        int bits;
        // Read only when err is null; the failing rows leave it at 0.
        int64_t want;
        // The complete message, or null for a row that must succeed.
        const char* err;
    };
    // The two's complement range is not symmetric, so both ends are tried on each side: at 8 bits
    // 127 and -128 pass, 128 and -129 fail. In base 36 "zz" is 35*36 + 35 = 1295.
    const C cases[] = {
        {"", 10, 64, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
        {"0", 10, 64, 0, nullptr},
        {"-0", 10, 64, 0, nullptr},
        {"+1", 10, 64, 1, nullptr},
        {"-012345", 10, 64, -12345, nullptr},
        {"9223372036854775807", 10, 64, INT64_MAX, nullptr},
        {"-9223372036854775808", 10, 64, INT64_MIN, nullptr},
        {"9223372036854775808", 10, 64, 0,
         "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
        {"-9223372036854775809", 10, 64, 0,
         "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
        {"18446744073709551616", 10, 64, 0,
         "strconv.ParseInt: parsing \"18446744073709551616\": value out of range"},
        {"-1_2_3_4_5", 10, 64, 0, "strconv.ParseInt: parsing \"-1_2_3_4_5\": invalid syntax"},
        {"123%45", 10, 64, 0, "strconv.ParseInt: parsing \"123%45\": invalid syntax"},
        {"x", 10, 64, 0, "strconv.ParseInt: parsing \"x\": invalid syntax"},
        {"0x_1_2_3_4_5", 0, 64, 0x12345, nullptr},
        {"-0x_1_2_3_4_5", 0, 64, -0x12345, nullptr},
        {"0b1011", 0, 64, 11, nullptr},
        {"0o777", 0, 64, 511, nullptr},
        {"0777", 0, 64, 511, nullptr},
        {"1_2_3_4_5", 0, 64, 12345, nullptr},
        {"_12345", 0, 64, 0, "strconv.ParseInt: parsing \"_12345\": invalid syntax"},
        {"1__2345", 0, 64, 0, "strconv.ParseInt: parsing \"1__2345\": invalid syntax"},
        {"12345_", 0, 64, 0, "strconv.ParseInt: parsing \"12345_\": invalid syntax"},
        {"0x", 0, 64, 0, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
        {"127", 10, 8, 127, nullptr},
        {"128", 10, 8, 0, "strconv.ParseInt: parsing \"128\": value out of range"},
        {"-128", 10, 8, -128, nullptr},
        {"-129", 10, 8, 0, "strconv.ParseInt: parsing \"-129\": value out of range"},
        {"zz", 36, 64, 1295, nullptr},
        {"1", 1, 64, 0, "strconv.ParseInt: parsing \"1\": invalid base 1"},
        {"1", 10, 65, 0, "strconv.ParseInt: parsing \"1\": invalid bit size 65"},
    };
    for (const C& c : cases) {
        auto r = ParseInt(c.in, c.base, c.bits);
        if (c.err) {
            // ASSERT leaves the test on failure, so the error is not read from a result that holds
            // a value, and below the value is not read from one that holds an error.
            ASSERT_FALSE(r.Ok()) << c.in;
            EXPECT_EQ(r.Err().Message(), c.err);
        } else {
            ASSERT_TRUE(r.Ok()) << c.in << ": " << r.Err().Message();
            EXPECT_EQ(*r, c.want) << c.in;
        }
    }
    // The kind of failure can be tested without comparing texts, so callers can tell a number that
    // is too large from one that is malformed.
    EXPECT_TRUE(errors::Is(ParseInt("999999999999999999999", 10, 64).Err(), ErrRange));
    EXPECT_TRUE(errors::Is(ParseInt("1x", 10, 64).Err(), ErrSyntax));
    // The error is held in a named variable so that it outlives the pointer taken from it below.
    const Error err = ParseInt("1x", 10, 64).Err();
    const auto* ne = errors::As<NumError>(err);
    ASSERT_NE(ne, nullptr);
    // Func holds the bare function name; the "strconv." in front of it appears in the message.
    EXPECT_EQ(ne->Func, "ParseInt");
    EXPECT_EQ(ne->Num, "1x");
}

TEST(ParseUint, ValuesAndGoErrors) {
    EXPECT_EQ(*ParseUint("18446744073709551615", 10, 64), UINT64_MAX);
    EXPECT_EQ(ParseUint("18446744073709551616", 10, 64).Err().Message(),
              "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
    // A sign is a syntax error for the unsigned parser, not a value out of range.
    EXPECT_EQ(ParseUint("-1", 10, 64).Err().Message(), "strconv.ParseUint: parsing \"-1\": invalid syntax");
    EXPECT_EQ(*ParseUint("255", 10, 8), 255u);
    EXPECT_EQ(ParseUint("256", 10, 8).Err().Message(),
              "strconv.ParseUint: parsing \"256\": value out of range");
    EXPECT_EQ(*ParseUint("0xFF", 0, 16), 255u);
    EXPECT_EQ(ParseUint("", 10, 64).Err().Message(), "strconv.ParseUint: parsing \"\": invalid syntax");
}

// Failures name Atoi and not ParseInt. The base is fixed at 10, so the x in "0x10" is a syntax
// error.
TEST(Atoi, GoErrors) {
    EXPECT_EQ(*Atoi("-42"), -42);
    EXPECT_EQ(Atoi("x").Err().Message(), "strconv.Atoi: parsing \"x\": invalid syntax");
    EXPECT_EQ(Atoi("99999999999999999999").Err().Message(),
              "strconv.Atoi: parsing \"99999999999999999999\": value out of range");
    EXPECT_EQ(Atoi("0x10").Err().Message(), "strconv.Atoi: parsing \"0x10\": invalid syntax");
}

// Only these spellings count: one letter, all lower, all upper or capitalised. Matching is not
// case-insensitive, as "tRuE" shows.
TEST(ParseBool, Words) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
    EXPECT_EQ(ParseBool("yes").Err().Message(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
    EXPECT_EQ(ParseBool("tRuE").Err().Message(), "strconv.ParseBool: parsing \"tRuE\": invalid syntax");
}

// Results are compared as shortest 'g' text rather than as numbers. That distinguishes -0 from 0
// and lets NaN be compared, which == could not do, but it makes this test depend on FormatFloat as
// well.
TEST(ParseFloat, ValuesAndGoErrors) {
    struct C {
        // A string_view carries its own length, which the row with an embedded zero byte needs; a
        // C string would end after the "1".
        std::string_view in;
        const char* want;  // FormatFloat(v, 'g', -1, 64) of the result
        const char* err;   // "syntax" or "range"
    };
    // A hex mantissa needs a p exponent, since e is a hex digit: "0x1ep-1" is 30/2 = 15 and
    // "0x1e2" is a syntax error. Too large a value is a range error, but too small a one quietly
    // becomes zero, as with "1e-350". Just above the largest double, 1.7976931348623158e308 still
    // rounds down to it, while ...159e308 is out of range.
    const C cases[] = {
        {"", nullptr, "syntax"},
        {"1", "1", nullptr},
        {"+1", "1", nullptr},
        {"1x", nullptr, "syntax"},
        {"1.1.", nullptr, "syntax"},
        {"1e23", "1e+23", nullptr},
        {"1E23", "1e+23", nullptr},
        {"100000000000000000000000", "1e+23", nullptr},
        {"1e-100", "1e-100", nullptr},
        {"123456700", "1.234567e+08", nullptr},
        {"99999999999999974834176", "9.999999999999997e+22", nullptr},
        {"-0", "-0", nullptr},
        {"-0.1", "-0.1", nullptr},
        {"625e-3", "0.625", nullptr},
        {".5", "0.5", nullptr},
        {"5.", "5", nullptr},
        {".", nullptr, "syntax"},
        {"0x1p0", "1", nullptr},
        {"0x1p-1", "0.5", nullptr},
        {"0x1ep-1", "15", nullptr},
        {"-0x1_ep-1", "-15", nullptr},
        {"0x1p-200", "6.223015277861142e-61", nullptr},
        {"0x1fFe2.P0", "131042", nullptr},
        {"0x0.fp4", "15", nullptr},
        {"0x.8p1", "1", nullptr},
        {"0x1e2", nullptr, "syntax"},
        {"1p2", nullptr, "syntax"},
        {"0e+01234567890123456789", "0", nullptr},
        {"-0.00e-01234567890123456789", "-0", nullptr},
        {"0x0p+01234567890123456789", "0", nullptr},
        {"nan", "NaN", nullptr},
        {"NAN", "NaN", nullptr},
        {"-nan", nullptr, "syntax"},
        {"inf", "+Inf", nullptr},
        {"-Inf", "-Inf", nullptr},
        {"+INFINITY", "+Inf", nullptr},
        {"infin", nullptr, "syntax"},
        {"1.7976931348623157e308", "1.7976931348623157e+308", nullptr},
        {"1.7976931348623159e308", nullptr, "range"},
        {"-1.7976931348623159e308", nullptr, "range"},
        {"1.7976931348623158e308", "1.7976931348623157e+308", nullptr},
        {"1e309", nullptr, "range"},
        {"1e400000", nullptr, "range"},
        {"1e-320", "1e-320", nullptr},
        {"1e-350", "0", nullptr},
        {"1e-4294967296", "0", nullptr},
        {"1e+18446744073709551616", nullptr, "range"},
        {"1e", nullptr, "syntax"},
        {"1e-", nullptr, "syntax"},
        {".e-1", nullptr, "syntax"},
        {std::string_view("1\x00.2", 4), nullptr, "syntax"},
        {"1_23.50_0_0e+1_2", "1.235e+14", nullptr},
        {"-_123.5e+12", nullptr, "syntax"},
        {"1__23.5e+12", nullptr, "syntax"},
        {"123_.5e+12", nullptr, "syntax"},
        {"123._5e+12", nullptr, "syntax"},
        {"123.5e_+12", nullptr, "syntax"},
        {"123.5e+_12", nullptr, "syntax"},
        {"123.5e+1__2", nullptr, "syntax"},
        {"123.5e+12_", nullptr, "syntax"},
        {"0x_1_2.3_4_5p+1_2", "74565", nullptr},
        {"0x__12.345p+12", nullptr, "syntax"},
        {"0x12.345p_-12", nullptr, "syntax"},
        {"1e100x", nullptr, "syntax"},
    };
    for (const C& c : cases) {
        auto r = ParseFloat(c.in, 64);
        if (c.err) {
            ASSERT_FALSE(r.Ok()) << c.in;
            // Any word other than "range" selects ErrSyntax.
            EXPECT_TRUE(errors::Is(r.Err(), std::string_view(c.err) == "range" ? ErrRange : ErrSyntax))
                << c.in;
        } else {
            ASSERT_TRUE(r.Ok()) << c.in << ": " << r.Err().Message();
            EXPECT_EQ(FormatFloat(*r, 'g', -1, 64), c.want) << c.in;
        }
    }
    // The table checks only the kind of error, so the full texts are checked here.
    EXPECT_EQ(ParseFloat("x", 64).Err().Message(), "strconv.ParseFloat: parsing \"x\": invalid syntax");
    EXPECT_EQ(ParseFloat("1e400", 64).Err().Message(),
              "strconv.ParseFloat: parsing \"1e400\": value out of range");
    // Single precision rounds once, directly to float32.
    EXPECT_EQ(FormatFloat(*ParseFloat("1.00000005960464477550", 32), 'g', -1, 32), "1.0000001");
    EXPECT_EQ(FormatFloat(*ParseFloat("0.1", 32), 'g', -1, 32), "0.1");
    // The width given to ParseFloat decides how the value is rounded, the one given to FormatFloat
    // how many digits are shown. The same float therefore prints differently here and in the line
    // before.
    EXPECT_EQ(FormatFloat(*ParseFloat("0.1", 32), 'g', -1, 64), "0.10000000149011612");
    // 1e39 fits a double easily but exceeds the largest float, about 3.4e38, so the range check
    // must follow the requested width.
    EXPECT_TRUE(errors::Is(ParseFloat("1e39", 32).Err(), ErrRange));
    EXPECT_EQ(FormatFloat(*ParseFloat("3.4028235e38", 32), 'g', -1, 32), "3.4028235e+38");
}

}  // namespace
}  // namespace core::gofmt
