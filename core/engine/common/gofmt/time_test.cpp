// Expected texts are Go's time package outputs.

#include "core/engine/common/gofmt/time.h"

#include <cstdlib>
#include <ctime>
#include <limits>

#include <gtest/gtest.h>

#include "core/engine/common/gofmt/gofmt.h"

namespace core::gofmt {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The most negative int64_t has no positive counterpart: its magnitude is 2^63 while the largest
// positive value is 2^63 - 1. The cases below use both ends, so code that negates a value inside
// int64_t or sums a magnitude in it would break on kMinDuration.
constexpr int64_t kMaxDuration = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinDuration = std::numeric_limits<int64_t>::min();

// Pins how the unit is chosen. Below one second the largest of ns, µs and ms that fits is used;
// from one second up the text is built from h, m and s. Zeros at the end of a fraction are
// dropped, but a zero field below the largest unit stays, as in 24h giving "24h0m0s".
TEST(FormatDuration, MatchesGo) {
    struct C {
        nanoseconds d;
        const char* want;
    };
    const C cases[] = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {1100ns, "1.1µs"},
        {1us, "1µs"},
        {2200us, "2.2ms"},
        {500ms, "500ms"},
        {3300ms, "3.3s"},
        {1500ms, "1.5s"},
        {90s, "1m30s"},
        {4min + 5s, "4m5s"},
        {4min + 5001ms, "4m5.001s"},
        {5h + 6min + 7001ms, "5h6m7.001s"},
        {8min + 1ns, "8m0.000000001s"},
        {24h, "24h0m0s"},
        {-1500ms, "-1.5s"},
        {-2ns, "-2ns"},
        {nanoseconds(kMaxDuration), "2562047h47m16.854775807s"},
        {nanoseconds(kMinDuration), "-2562047h47m16.854775808s"},
    };
    // The raw nanosecond count is streamed so that a failure names the case.
    for (const C& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(ParseDuration, ValuesMatchGo) {
    struct C {
        const char* in;
        nanoseconds want;
    };
    // 2^53 + 1 ns cannot be held in a double, so that row fails if whole numbers pass through
    // floating point. Nineteen 3s of an hour come to 1199999999999.99999988 ns, yet exactly 20
    // minutes is expected, so cutting off the exact product would fail too. Units may come in any
    // order ("10.5s4m"), and both micro signs, U+00B5 and U+03BC, are accepted.
    const C cases[] = {
        {"0", 0ns},
        {"5s", 5s},
        {"30s", 30s},
        {"1478s", 1478s},
        {"-5s", -5s},
        {"+5s", 5s},
        {"-0", 0ns},
        {"+0", 0ns},
        {"5.0s", 5s},
        {"5.6s", 5600ms},
        {"5.s", 5s},
        {".5s", 500ms},
        {"1.004s", 1004ms},
        {"100.00100s", 100001ms},
        {"10ns", 10ns},
        {"11us", 11us},
        {"12µs", 12us},
        {"12μs", 12us},
        {"13ms", 13ms},
        {"15m", 15min},
        {"16h", 16h},
        {"3h30m", 3h + 30min},
        {"10.5s4m", 4min + 10500ms},
        {"-2m3.4s", -(2min + 3400ms)},
        {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
        {"39h9m14.425s", 39h + 9min + 14425ms},
        {"52763797000ns", 52763797000ns},
        {"0.3333333333333333333h", 20min},
        {"9007199254740993ns", nanoseconds((int64_t(1) << 53) + 1)},
        {"9223372036854775807ns", nanoseconds(kMaxDuration)},
        {"9223372036854775.807us", nanoseconds(kMaxDuration)},
        {"9223372036854ms775us807ns", nanoseconds(kMaxDuration)},
        {"-9223372036854ms775us808ns", nanoseconds(kMinDuration)},
        {"-9223372036854775808ns", nanoseconds(kMinDuration)},
        {"-9223372036854775.808us", nanoseconds(kMinDuration)},
        {"-2562047h47m16.854775808s", nanoseconds(kMinDuration)},
        {"0.100000000000000000000h", 6min},
        {"0.830103483285477580700h", 49min + 48s + 372539827ns},
    };
    for (const C& c : cases) {
        auto r = ParseDuration(c.in);
        // ASSERT leaves the test here, because the next line reads the value and a failed Result
        // holds none.
        ASSERT_TRUE(r.Ok()) << c.in << ": " << r.Err().Message();
        EXPECT_EQ(r->count(), c.want.count()) << c.in;
    }
}

// Compares whole messages, so the quoting is tested along with the wording: bytes outside ASCII
// are expected as \x escapes, one per byte, even where they form valid UTF-8.
TEST(ParseDuration, ErrorsMatchGo) {
    struct C {
        std::string_view in;
        const char* want;
    };
    // Literals such as "\xff" "ff" are split because a C++ hex escape takes in all hex digits that
    // follow it. The overflow rows sit one step past the limits: 9223372036854775808ns is refused
    // here, while the same digits with a minus sign parse in the test above.
    const C cases[] = {
        {"", "time: invalid duration \"\""},
        {"3", "time: missing unit in duration \"3\""},
        {"-", "time: invalid duration \"-\""},
        {"s", "time: invalid duration \"s\""},
        {".", "time: invalid duration \".\""},
        {"-.", "time: invalid duration \"-.\""},
        {".s", "time: invalid duration \".s\""},
        {"+.s", "time: invalid duration \"+.s\""},
        {"1d", "time: unknown unit \"d\" in duration \"1d\""},
        {"1x", "time: unknown unit \"x\" in duration \"1x\""},
        {"1.5", "time: missing unit in duration \"1.5\""},
        {"\x85\x85", "time: invalid duration \"\\x85\\x85\""},
        {"\xff"
         "ff",
         "time: invalid duration \"\\xffff\""},
        {"hello \xff"
         "ff world",
         "time: invalid duration \"hello \\xffff world\""},
        {"\uFFFD", "time: invalid duration \"\\xef\\xbf\\xbd\""},
        {"\uFFFD hello \uFFFD world",
         "time: invalid duration \"\\xef\\xbf\\xbd hello \\xef\\xbf\\xbd world\""},
        {"1\xc2\xb5x", "time: unknown unit \"\\xc2\\xb5x\" in duration \"1\\xc2\\xb5x\""},
        {"9223372036854775810ns", "time: invalid duration \"9223372036854775810ns\""},
        {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
        {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
        {"9223372036854776us", "time: invalid duration \"9223372036854776us\""},
        {"3000000h", "time: invalid duration \"3000000h\""},
        {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
        {"9223372036854ms775us808ns", "time: invalid duration \"9223372036854ms775us808ns\""},
    };
    for (const C& c : cases) {
        auto r = ParseDuration(c.in);
        ASSERT_FALSE(r.Ok()) << c.in;
        EXPECT_EQ(r.Err().Message(), c.want) << c.in;
    }
}

TEST(ParseDuration, RoundTripsFormat) {
    // The values cover zero, a single nanosecond, a fraction (1001000 is "1.001ms"), zero fields
    // (86400000000000 is "24h0m0s"), both limits, and a negative mix (-123456789012 is
    // "-2m3.456789012s").
    for (int64_t n : {int64_t(0), int64_t(1), int64_t(999), int64_t(1001000), int64_t(86400000000000),
                      kMaxDuration, kMinDuration, int64_t(-123456789012)}) {
        auto r = ParseDuration(FormatDuration(nanoseconds(n)));
        ASSERT_TRUE(r.Ok()) << n;
        EXPECT_EQ(r->count(), n);
    }
}

// The nanoseconds are added to the seconds even when these are negative, so At(-1, 500000000) is
// half a second before the epoch. The explicit cast also compiles where the clock ticks more
// coarsely than a nanosecond, which an implicit conversion refuses.
TimePoint At(int64_t unixSeconds, int64_t nanos) {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(unixSeconds) +
                                                                     nanoseconds(nanos)));
}

// Nine keeps nine fraction digits, Nano drops the zeros at the end and the point with them, and
// the plain form drops the fraction without rounding.
TEST(RFC3339, Formats) {
    const int64_t ref = 1136214245;  // 2006-01-02T15:04:05Z
    EXPECT_EQ(FormatRFC3339Nine(At(ref, 0)), "2006-01-02T15:04:05.000000000Z");
    EXPECT_EQ(FormatRFC3339Nano(At(ref, 0)), "2006-01-02T15:04:05Z");
    EXPECT_EQ(FormatRFC3339(At(ref, 123)), "2006-01-02T15:04:05Z");
    EXPECT_EQ(FormatRFC3339Nine(At(ref, 120)), "2006-01-02T15:04:05.000000120Z");
    EXPECT_EQ(FormatRFC3339Nano(At(ref, 120)), "2006-01-02T15:04:05.00000012Z");
    EXPECT_EQ(FormatRFC3339Nano(At(ref, 500000000)), "2006-01-02T15:04:05.5Z");
    EXPECT_EQ(FormatRFC3339Nine(At(ref, 999999999), Zone::Fixed(-7 * 3600)),
              "2006-01-02T08:04:05.999999999-07:00");
    EXPECT_EQ(FormatRFC3339Nano(At(ref, 0), Zone::Fixed(5 * 3600 + 1800)), "2006-01-02T20:34:05+05:30");
    // The second must be rounded down, not toward zero: -0.5 s is second -1 plus 500000000 ns.
    EXPECT_EQ(FormatRFC3339Nano(At(-1, 500000000)), "1969-12-31T23:59:59.5Z");
    EXPECT_EQ(FormatRFC3339Nine(At(0, 0)), "1970-01-01T00:00:00.000000000Z");
    EXPECT_EQ(FormatRFC3339(At(951782400, 0)), "2000-02-29T00:00:00Z");
    // An offset of -30 s moves the clock to 15:03:35, but the suffix has whole minutes, so it
    // prints as zero with a plus sign.
    EXPECT_EQ(FormatRFC3339(At(ref, 0), Zone::Fixed(-30)), "2006-01-02T15:03:35+00:00");
}

TEST(RFC3339, LocalZone) {
    const char* old = std::getenv("TZ");
    // Copied at once, since the setenv calls below may invalidate the pointer getenv returned.
    const std::string saved = old ? old : "";
    ::setenv("TZ", "JST-9", 1);
    ::tzset();
    // POSIX zone strings count west as positive, so "JST-9" is nine hours east and 15:04:05Z
    // becomes 00:04:05 of the next day.
    EXPECT_EQ(FormatRFC3339Nine(At(1136214245, 42), Zone::Local()), "2006-01-03T00:04:05.000000042+09:00");
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    EXPECT_EQ(FormatRFC3339Nano(At(1136214245, 0), Zone::Local()), "2006-01-02T15:04:05Z");
    // Tests whether TZ was set at all, so an unset variable is removed again and not left behind
    // as an empty one.
    if (old) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST(RFC3339, Parses) {
    struct C {
        const char* in;
        int64_t unix;
        int32_t nanos;
        int32_t offset;
    };
    // The unix column is in UTC: 15:04:05 at -07:00 is 25200 s later than the same clock time in
    // Z, hence 1136239445. A tenth fraction digit is dropped, a comma works as the point, and a
    // one-digit hour passes.
    const C cases[] = {
        {"2006-01-02T15:04:05Z", 1136214245, 0, 0},
        {"2006-01-02T15:04:05.999999999-07:00", 1136239445, 999999999, -25200},
        {"2006-01-02T15:04:05.1234567891Z", 1136214245, 123456789, 0},
        {"2006-01-02T15:04:05.12+05:30", 1136214245 - 19800, 120000000, 19800},
        {"2006-01-02T15:04:05,5Z", 1136214245, 500000000, 0},
        {"2006-01-02T5:04:05Z", 1136178245, 0, 0},
        {"0001-01-01T00:00:00Z", -62135596800, 0, 0},
        {"9999-12-31T23:59:59Z", 253402300799, 0, 0},
        {"2000-02-29T00:00:00Z", 951782400, 0, 0},
        {"2006-01-02T15:04:05+24:00", 1136214245 - 86400, 0, 86400},
    };
    for (const C& c : cases) {
        auto r = ParseRFC3339(c.in);
        ASSERT_TRUE(r.Ok()) << c.in << ": " << r.Err().Message();
        EXPECT_EQ(r->UnixSeconds, c.unix) << c.in;
        EXPECT_EQ(r->Nanosecond, c.nanos) << c.in;
        EXPECT_EQ(r->Offset, c.offset) << c.in;
    }
    auto t = ParseRFC3339("2006-01-02T15:04:05.00000012Z");
    ASSERT_TRUE(t.Ok());
    EXPECT_EQ(FormatRFC3339Nano(t->ToTimePoint()), "2006-01-02T15:04:05.00000012Z");
    // Year 1 lies before the earliest TimePoint, and the conversion is expected to stop at min()
    // and not wrap round.
    EXPECT_EQ(ParseRFC3339("0001-01-01T00:00:00Z")->ToTimePoint(), TimePoint::min());
}

TEST(RFC3339, ParseErrorsMatchGo) {
    // The part that syntax errors share. After it come the unread rest of the input and the layout
    // element that did not match; range errors leave it out.
    const std::string layout = " as \"2006-01-02T15:04:05Z07:00\": cannot parse ";
    struct C {
        const char* in;
        std::string want;
    };
    // The month needs two digits although the hour does not, and an offset hour of 25 fails where
    // 24 passes in the test above.
    const C cases[] = {
        {"x", "parsing time \"x\"" + layout + "\"x\" as \"2006\""},
        {"", "parsing time \"\"" + layout + "\"\" as \"2006\""},
        {"2006-01-02", "parsing time \"2006-01-02\"" + layout + "\"\" as \"T\""},
        {"2006-01-02T15:04:05", "parsing time \"2006-01-02T15:04:05\"" + layout + "\"\" as \"Z07:00\""},
        {"2006-1-02T15:04:05Z",
         "parsing time \"2006-1-02T15:04:05Z\"" + layout + "\"1-02T15:04:05Z\" as \"01\""},
        {"2006/01/02T15:04:05Z",
         "parsing time \"2006/01/02T15:04:05Z\"" + layout + "\"/01/02T15:04:05Z\" as \"-\""},
        {"2006-01-02 15:04:05Z",
         "parsing time \"2006-01-02 15:04:05Z\"" + layout + "\" 15:04:05Z\" as \"T\""},
        {"2006-01-02T15:04:05+0700",
         "parsing time \"2006-01-02T15:04:05+0700\"" + layout + "\"+0700\" as \"Z07:00\""},
        {"2006-13-02T15:04:05Z", "parsing time \"2006-13-02T15:04:05Z\": month out of range"},
        {"2006-02-30T15:04:05Z", "parsing time \"2006-02-30T15:04:05Z\": day out of range"},
        {"2006-01-02T24:00:00Z", "parsing time \"2006-01-02T24:00:00Z\": hour out of range"},
        {"2006-01-02T15:60:00Z", "parsing time \"2006-01-02T15:60:00Z\": minute out of range"},
        {"2006-01-02T15:04:60Z", "parsing time \"2006-01-02T15:04:60Z\": second out of range"},
        {"2006-01-02T15:04:05+25:00",
         "parsing time \"2006-01-02T15:04:05+25:00\": time zone offset hour out of range"},
        {"2006-01-02T15:04:05Zjunk", "parsing time \"2006-01-02T15:04:05Zjunk\": extra text: \"junk\""},
        {"2006-01-02t15:04:05z",
         "parsing time \"2006-01-02t15:04:05z\"" + layout + "\"t15:04:05z\" as \"T\""},
    };
    for (const C& c : cases) {
        auto r = ParseRFC3339(c.in);
        ASSERT_FALSE(r.Ok()) << c.in;
        EXPECT_EQ(r.Err().Message(), c.want) << c.in;
    }
}

}  // namespace
}  // namespace core::gofmt
