// Expected texts are Go's outputs for the same formats and values.

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/common/gofmt/gofmt.h"

namespace core::gofmt {
namespace {

using namespace std::chrono_literals;

struct Case {
    const char* name;
    std::function<std::string()> got;
    std::string want;
};

void RunCases(std::span<const Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(c.got(), c.want) << c.name;
}

#define F(fmt, ...) \
    Case {          \
        fmt " " #__VA_ARGS__, [] { return Sprintf(fmt, __VA_ARGS__); }

enum class Color { kRed = 1, kBlue = 2 };
std::string String(Color c) { return c == Color::kRed ? "red" : "blue"; }

struct Point {
    int x, y;
    std::string String() const { return Sprintf("(%d,%d)", x, y); }
};

struct Failure {
    std::string Message() const { return "it failed"; }
};

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Sprintf, StringsAndQuoting){const Case cases[] = {F("%s", "abc"), "abc"}, F("%q", "abc"), "\"abc\""},
    F("%x", "abc"), "616263"
}
, F("%x", "\xff\xf0\x0f\xff"), "fff00fff"
}
, F("%X", "\xff\xf0\x0f\xff"), "FFF00FFF"
}
, F("%x", ""), ""
}
, F("% x", "xyz"), "78 79 7a"
}
, F("%#x", "xyz"), "0x78797a"
}
, F("%# X", "xyz"), "0X78 0X79 0X7A"
}
, F("%#q", ""), "``"
}
, F("%q", "\""), "\"\\\"\""
}
, F("%#q", "\""), "`\"`"
}
, F("%#q", "`"), "\"`\""
}
, F("%q", "\n"), "\"\\n\""
}
, F("%#q", "\\n"), "`\\n`"
}
, F("%q", "日本語"), "\"日本語\""
}
, F("%+q", "日本語"), "\"\\u65e5\\u672c\\u8a9e\""
}
, F("%#+q", "日本語"), "`日本語`"
}
, F("%q", "\a\b\f\n\r\t\v\"\\"), "\"\\a\\b\\f\\n\\r\\t\\v\\\"\\\\\""
}
, F("%10q", "⌘"), "       \"⌘\""
}
, F("%+10q", "⌘"), "  \"\\u2318\""
}
, F("%-10q", "⌘"), "\"⌘\"       "
}
, F("%010q", "⌘"), "0000000\"⌘\""
}
, F("%-010q", "⌘"), "\"⌘\"       "
}
, F("%#-8q", "\t"), "`\t`     "
}
,
    F("%q",
      "abc\xff"
      "def"),
    "\"abc\\xffdef\""
}
, F("%q", "\U0010ffff"), "\"\\U0010ffff\""
}
, F("%#q", "\U0010ffff"), "`\U0010ffff`"
}
, F("%q", "\xf4\x90\x80\x80"), "\"\\xf4\\x90\\x80\\x80\""
}
, F("%q", "\u00ad\u200b\u0378"), "\"\\u00ad\\u200b\\u0378\""
}
, F("%q", "\u00a0"), "\"\\u00a0\""
}
, F("%5s", "abc"), "  abc"
}
, F("%2s", "\u263a"), " ☺"
}
, F("%-5s", "abc"), "abc  "
}
, F("%05s", "abc"), "00abc"
}
, F("%.5s", "abcdefghijklmnopqrstuvwxyz"), "abcde"
}
, F("%.0s", "日本語日本語"), ""
}
, F("%.5s", "日本語日本語"), "日本語日本"
}
, F("%08q", "abc"), "000\"abc\""
}
, F("%.5x", "abcdefghijklmnopqrstuvwxyz"), "6162636465"
}
, F("%.3q", "日本語日本語"), "\"日本語\""
}
, F("%.1x", "日本語"), "e6"
}
, F("%10.1q", "日本語日本語"), "       \"日\""
}
, F("%20.5s", "qwertyuiop"), "               qwert"
}
, F("%-20.5s", "qwertyuiop"), "qwert               "
}
, F("%v", std::string("str")), "str"
}
, F("%v", std::string_view("view")), "view"
}
, F("%#v", "go"), "\"go\""
}
, F("%s", static_cast<const char*>(nullptr)), ""
}
,
}
;
RunCases(cases);
}

TEST(Sprintf, CharactersAndRunes){const Case cases[] = {F("%c", 'x'), "x"}, F("%v", 'x'), "120"},
    F("%q", 'x'), "'x'"
}
, F("%c", 0xe4), "ä"
}
, F("%c", 0x672c), "本"
}
, F("%3c", 0x2318), "  ⌘"
}
, F("%-3c", 0x2318), "⌘  "
}
, F("%c", uint64_t(0x100000000)), "\xef\xbf\xbd"
}
, F("%c", -1), "\xef\xbf\xbd"
}
, F("%c", 0xDC80), "\xef\xbf\xbd"
}
, F("%q", 0), "'\\x00'"
}
, F("%q", '\''), "'\\''"
}
, F("%q", '"'), "'\"'"
}
, F("%q", 0xff), "'ÿ'"
}
, F("%+q", 0xff), "'\\u00ff'"
}
, F("%+q", 0x263a), "'\\u263a'"
}
, F("%010q", 0x2318), "0000000'⌘'"
}
, F("%q", 0x0e00), "'\\u0e00'"
}
, F("%q", int64_t(0xFFFFFFFFF)), "'\xef\xbf\xbd'"
}
, F("%U", 0), "U+0000"
}
, F("%U", -1), "U+FFFFFFFFFFFFFFFF"
}
, F("%#U", '\n'), "U+000A"
}
, F("%# U", 'x'), "U+0078 'x'"
}
, F("%#.2U", 0x2318), "U+2318 '⌘'"
}
, F("%10.6U", 0x2318), "  U+002318"
}
, F("%-10.6U", 0x2318), "U+002318  "
}
, F("%#010.6U", 0x2318), "U+002318 '⌘'"
}
, F("%v", char32_t(0x65e5)), "26085"
}
, F("%T", char32_t(1)), "int32"
}
,
}
;
RunCases(cases);
}

TEST(Sprintf, Integers){const Case cases[] = {F("%d", 12345u), "12345"}, F("%d", -12345), "-12345"},
    F("%d", uint8_t(255)), "255"
}
, F("%d", uint16_t(65535)), "65535"
}
, F("%d", ~uint64_t(0)), "18446744073709551615"
}
, F("%d", int8_t(-128)), "-128"
}
, F("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"
}
, F("%.d", 0), ""
}
, F("%6.0d", 0), "      "
}
, F("%06.0d", 0), "      "
}
, F("% d", 12345), " 12345"
}
, F("%+d", 12345), "+12345"
}
, F("%b", 7), "111"
}
, F("%#b", -6), "-0b110"
}
, F("%o", 01234), "1234"
}
, F("%#o", -01234), "-01234"
}
, F("%O", 01234), "0o1234"
}
, F("%#X", 0), "0X0"
}
, F("%x", 0x12abcdef), "12abcdef"
}
, F("%X", ~uint64_t(0)), "FFFFFFFFFFFFFFFF"
}
, F("%x", -255), "-ff"
}
, F("%.20b", 7), "00000000000000000111"
}
, F("%10d", -12345), "    -12345"
}
, F("%+10d", 12345), "    +12345"
}
, F("%010d", -12345), "-000012345"
}
, F("%20.8d", -1234), "           -00001234"
}
, F("%020.8d", 1234), "            00001234"
}
, F("%-20.8d", -1234), "-00001234           "
}
, F("%-#20.8x", 0x1234abc), "0x01234abc          "
}
, F("%-#20.8o", 01234), "00001234            "
}
, F("%#08x", 255), "0x000000ff"
}
, F("%-5d|", 42), "42   |"
}
, F("%05d", -42), "-0042"
}
, F("%068d", 1), std::string(67, '0') + "1"
}
, F("%v", true), "true"
}
, F("%5t", false), "false"
}
, F("%6t", true), "  true"
}
, F("%v", Color::kBlue), "blue"
}
, F("%d", Color::kBlue), "2"
}
, F("%s", Color::kRed), "red"
}
, F("%q", Color::kRed), "\"red\""
}
, F("%x", Color::kRed), "726564"
}
, F("%05d", Color::kRed), "00001"
}
,
}
;
RunCases(cases);
}

TEST(Sprintf, Floats){const Case cases[] = {F("%v", 1.2345678), "1.2345678"}, F("%v", 1.2345678f),
                      "1.2345678"},
    F("%v", 0.1f), "0.1"
}
, F("%v", 1e6), "1e+06"
}
, F("%v", 100000.0), "100000"
}
, F("%v", 1e21), "1e+21"
}
, F("%v", 0.0001), "0.0001"
}
, F("%v", 0.00001), "1e-05"
}
, F("%v", -0.0), "-0"
}
, F("%+.3e", 0.0), "+0.000e+00"
}
, F("%+.3x", 1.0), "+0x1.000p+00"
}
, F("%+.3F", -1.0), "-1.000"
}
, F("%+07.2f", 1.0), "+001.00"
}
, F("%+07.2f", -1.0), "-001.00"
}
, F("%-07.2f", -1.0), "-1.00  "
}
, F("%+-07.2f", 1.0), "+1.00  "
}
, F("%+10.2f", -1.0), "     -1.00"
}
, F("% .3E", -1.0), "-1.000E+00"
}
, F("% .3e", 1.0), " 1.000e+00"
}
, F("% .3X", -1.0), "-0X1.000P+00"
}
, F("%+.3g", 0.0), "+0"
}
, F("% .3g", 1.0), " 1"
}
, F("%b", 1.0f), "8388608p-23"
}
, F("%b", 1.0), "4503599627370496p-52"
}
, F("%#g", 1e-323), "1.00000e-323"
}
, F("%#g", -1.0), "-1.00000"
}
, F("%#g", 123456.0), "123456."
}
, F("%#g", 1234567.0), "1.234567e+06"
}
, F("%#g", 1230000.0), "1.23000e+06"
}
, F("%#.0f", 1.0), "1."
}
, F("%#.0e", 1.0), "1.e+00"
}
, F("%#.0x", 1.0), "0x1.p+00"
}
, F("%#.0g", 1100000.0), "1.e+06"
}
, F("%#.4g", 100000.0), "1.000e+05"
}
, F("%#.4g", 0.123), "0.1230"
}
, F("%#.4g", 0.0), "0.000"
}
, F("%#.4g", 0.012), "0.01200"
}
, F("%#.4x", 123.0), "0x1.ec00p+06"
}
, F("%#9.4g", 1.0), "    1.000"
}
, F("%#b", 1.0), "4503599627370496p-52"
}
, F("%.4b", -1.0), "-4503599627370496p-52"
}
, F("%.68f", 1.0), "1." + std::string(68, '0')
}
, F("%f", kInf), "+Inf"
}
, F("%.1f", -kInf), "-Inf"
}
, F("% f", kNaN), " NaN"
}
, F("%20f", kInf), "                +Inf"
}
, F("% 20F", kInf), "                 Inf"
}
, F("% +20E", kNaN), "                +NaN"
}
, F("% -20g", kNaN), " NaN                "
}
, F("%+020e", kInf), "                +Inf"
}
, F("%-020E", kNaN), "NaN                 "
}
, F("%e", 1234.5678e3), "1.234568e+06"
}
, F("%e", -1e-9), "-1.000000e-09"
}
, F("%f", 1234.5678e-8), "0.000012"
}
, F("%f", -1e-9), "-0.000000"
}
, F("%g", 1234.5678e3), "1.2345678e+06"
}
, F("%g", 1234.5678e3f), "1.2345678e+06"
}
, F("%g", -1e-9f), "-1e-09"
}
, F("%G", 1234.5678e-8), "1.2345678E-05"
}
, F("%20.6e", 1.2345e-3), "        1.234500e-03"
}
, F("%20f", 12345678901.23456789), "  12345678901.234568"
}
, F("%20.8f", 1.23456789e-3), "          0.00123457"
}
, F("%g", 1.23456789e20), "1.23456789e+20"
}
, F("%6.2f", 3.14159), "  3.14"
}
, F("%08.3f", -3.14159), "-003.142"
}
,
}
;
RunCases(cases);
}

TEST(Sprintf, SlicesMapsAndBytes) {
    const std::vector<int> ints{1, 2, 3, 4, 5};
    const std::vector<uint8_t> bytes{1, 11, 111};
    const std::array<uint8_t, 3> abc{65, 66, 67};
    const std::vector<std::string> strs{"a", "b c"};
    const std::map<std::string, int> m{{"b", 2}, {"a", 1}};
    const std::unordered_map<int, std::string> um{{3, "c"}, {1, "a"}, {2, "b"}};
    const std::vector<Error> errs{errors::New("x"), Error()};
    const std::vector<std::chrono::milliseconds> durs{1500ms, 0ms};
    const std::vector<uint8_t> empty;
    const Case cases[] = {
        {"ints", [&] { return Sprintf("%v", ints); }, "[1 2 3 4 5]"},
        {"ints %x", [&] { return Sprintf("%x", std::span<const int>(ints).subspan(3)); }, "[4 5]"},
        {"ints %03d", [&] { return Sprintf("%03d", ints); }, "[001 002 003 004 005]"},
        {"ints %z", [&] { return Sprintf("%z", std::vector<int>{1}); }, "[%!z(int=1)]"},
        {"strs %q", [&] { return Sprintf("%q", strs); }, "[\"a\" \"b c\"]"},
        {"strs %v", [&] { return Sprintf("%v", strs); }, "[a b c]"},
        {"%b abc", [&] { return Sprintf("%b", abc); }, "[1000001 1000010 1000011]"},
        {"%c abc", [&] { return Sprintf("%c", abc); }, "[A B C]"},
        {"%d abc", [&] { return Sprintf("%d", abc); }, "[65 66 67]"},
        {"%o abc", [&] { return Sprintf("%o", abc); }, "[101 102 103]"},
        {"%U abc", [&] { return Sprintf("%U", abc); }, "[U+0041 U+0042 U+0043]"},
        {"%s abc", [&] { return Sprintf("%s", abc); }, "ABC"},
        {"%012v empty", [&] { return Sprintf("%012v", empty); }, "[]"},
        {"%#012v empty", [&] { return Sprintf("%#012v", empty); }, "[]byte{}"},
        {"%6v", [&] { return Sprintf("%6v", bytes); }, "[     1     11    111]"},
        {"%06v", [&] { return Sprintf("%06v", bytes); }, "[000001 000011 000111]"},
        {"%-06v", [&] { return Sprintf("%-06v", bytes); }, "[1      11     111   ]"},
        {"%#v", [&] { return Sprintf("%#v", bytes); }, "[]byte{0x1, 0xb, 0x6f}"},
        {"%#06v", [&] { return Sprintf("%#06v", bytes); }, "[]byte{0x000001, 0x00000b, 0x00006f}"},
        {"% v", [&] { return Sprintf("% v", bytes); }, "[ 1  11  111]"},
        {"%+d", [&] { return Sprintf("%+d", bytes); }, "[+1 +11 +111]"},
        {"%# -6d", [&] { return Sprintf("%# -6d", bytes); }, "[ 1      11     111  ]"},
        {"%x bytes",
         [&] {
             return Sprintf("%x", std::vector<uint8_t>{0xde, 0xad});
         },
         "dead"},
        {"%X bytes",
         [&] {
             return Sprintf("%X", std::vector<char>{'\xde', '\xad'});
         },
         "DEAD"},
        {"%q bytes",
         [&] {
             return Sprintf("%q", std::vector<char>{'h', 'i'});
         },
         "\"hi\""},
        {"%2x", [&] { return Sprintf("%2x", empty); }, "  "},
        {"% 02x", [&] { return Sprintf("% 02x", empty); }, "00"},
        {"%#08x", [&] { return Sprintf("%#08x", std::vector<uint8_t>{0xab}); }, "00000xab"},
        {"% 10x",
         [&] {
             return Sprintf("% 10x", std::vector<uint8_t>{0xab, 0xcd});
         },
         "     ab cd"},
        {"%# 010x",
         [&] {
             return Sprintf("%# 010x", std::vector<uint8_t>{0xab, 0xcd});
         },
         "00xab 0xcd"},
        {"%# -010X",
         [&] {
             return Sprintf("%# -010X", std::vector<uint8_t>{0xab, 0xcd});
         },
         "0XAB 0XCD "},
        {"map", [&] { return Sprintf("%v", m); }, "map[a:1 b:2]"},
        {"unordered map", [&] { return Sprintf("%v", um); }, "map[1:a 2:b 3:c]"},
        {"%T map", [&] { return Sprintf("%T", m); }, "map[string]int"},
        {"%T slice", [&] { return Sprintf("%T", strs); }, "[]string"},
        {"%T bytes", [&] { return Sprintf("%T", bytes); }, "[]uint8"},
        {"errors", [&] { return Sprintf("%v", errs); }, "[x <nil>]"},
        {"durations", [&] { return Sprintf("%v", durs); }, "[1.5s 0s]"},
        {"nested",
         [&] {
             return Sprintf("%v", std::vector<std::vector<int>>{{1}, {2, 3}});
         },
         "[[1] [2 3]]"},
        {"%#v ints",
         [&] {
             return Sprintf("%#v", std::vector<int>{1, 2});
         },
         "[]int{1, 2}"},
    };
    RunCases(cases);
}

TEST(Sprintf, ErrorsStringersPointersAndOptionals) {
    const Error err = errors::New("boom");
    const Error nilErr;
    int x = 0;
    const int* nilPtr = nullptr;
    const auto uptr = std::make_unique<int>(1);
    const std::optional<int> some = 7, none;
    const Case cases[] = {
        {"err %v", [&] { return Sprintf("%v", err); }, "boom"},
        {"err %s", [&] { return Sprintf("%s", err); }, "boom"},
        {"err %q", [&] { return Sprintf("%q", err); }, "\"boom\""},
        {"err %10v", [&] { return Sprintf("%10v", err); }, "      boom"},
        {"err %d", [&] { return Sprintf("%d", err); }, "&{%!d(string=boom)}"},
        {"err %w", [&] { return Sprintf("%w", err); }, "%!w(*errors.errorString=&{boom})"},
        {"nil err %v", [&] { return Sprintf("%v", nilErr); }, "<nil>"},
        {"nil err %s", [&] { return Sprintf("%s", nilErr); }, "%!s(<nil>)"},
        {"nil err %T", [&] { return Sprintf("%T", nilErr); }, "<nil>"},
        {"message", [&] { return Sprintf("%v", Failure{}); }, "it failed"},
        {"stringer",
         [&] {
             return Sprintf("%v|%s|%8v", Point{1, 2}, Point{3, 4}, Point{5, 6});
         },
         "(1,2)|(3,4)|   (5,6)"},
        {"stringer slice",
         [&] {
             return Sprintf("%v", std::vector<Point>{{1, 2}, {3, 4}});
         },
         "[(1,2) (3,4)]"},
        {"ptr nil %v", [&] { return Sprintf("%v", nilPtr); }, "<nil>"},
        {"ptr nil %p", [&] { return Sprintf("%p", nilPtr); }, "0x0"},
        {"ptr nil %#p", [&] { return Sprintf("%#p", nilPtr); }, "0"},
        {"ptr %T", [&] { return Sprintf("%T", nilPtr); }, "*int"},
        {"ptr %p",
         [&] { return Sprintf("%p", &x) == Sprintf("0x%x", reinterpret_cast<uintptr_t>(&x)) ? "ok" : "bad"; },
         "ok"},
        {"ptr %v", [&] { return Sprintf("%v", &x) == Sprintf("%p", &x) ? "ok" : "bad"; }, "ok"},
        {"ptr %s", [&] { return Sprintf("%s", nilPtr); }, "%!s(*int=<nil>)"},
        {"unique_ptr", [&] { return Sprintf("%v", uptr) == Sprintf("%p", uptr.get()) ? "ok" : "bad"; }, "ok"},
        {"%p int", [&] { return Sprintf("%p", 1); }, "%!p(int=1)"},
        {"nullptr %v", [&] { return Sprintf("%v", nullptr); }, "<nil>"},
        {"nullptr %d", [&] { return Sprintf("%d", nullptr); }, "%!d(<nil>)"},
        {"nullptr %10v", [&] { return Sprintf("%10v", nullptr); }, "     <nil>"},
        {"nullptr %-10v", [&] { return Sprintf("%-10v", nullptr); }, "<nil>     "},
        {"optional some", [&] { return Sprintf("%v %d", some, some); }, "7 7"},
        {"optional none", [&] { return Sprintf("%v", none); }, "<nil>"},
        {"duration", [&] { return Sprintf("%v %s %d", 1500ms, 90s, 2us); }, "1.5s 1m30s 2000"},
        {"duration %T", [&] { return Sprintf("%T", 1s); }, "time.Duration"},
        {"duration %z", [&] { return Sprintf("%z", 1s); }, "%!z(time.Duration=1000000000)"},
    };
    RunCases(cases);
}

TEST(Sprintf, ErrorMarks) {
    const Case cases[] = {
        {"missing", [] { return Sprintf("%s"); }, "%!s(MISSING)"},
        {"missing 2", [] { return Sprintf("%d %d", 1); }, "1 %!d(MISSING)"},
        {"extra", [] { return Sprintf("", 1); }, "%!(EXTRA int=1)"},
        {"extra nil", [] { return Sprintf("", nullptr); }, "%!(EXTRA <nil>)"},
        {"extra string", [] { return Sprintf("no args", "hello"); }, "no args%!(EXTRA string=hello)"},
        {"extra many", [] { return Sprintf("%d", 1, "a", 2.5); }, "1%!(EXTRA string=a, float64=2.5)"},
        {"noverb", [] { return Sprintf("%s %", "hello"); }, "hello %!(NOVERB)"},
        {"noverb prec", [] { return Sprintf("%s %.2", "hello"); }, "hello %!(NOVERB)"},
        {"noverb huge", [] { return Sprintf("%017091901790959340919092959340919017929593813360", 0); },
         "%!(NOVERB)%!(EXTRA int=0)"},
        {"noverb flags", [] { return Sprintf("%010.2", "12345"); }, "%!(NOVERB)%!(EXTRA string=12345)"},
        {"bad verb string", [] { return Sprintf("%d", "hi"); }, "%!d(string=hi)"},
        {"bad verb bool", [] { return Sprintf("%d", true); }, "%!d(bool=true)"},
        {"bad verb float", [] { return Sprintf("%s", 1.5); }, "%!s(float64=1.5)"},
        {"bad verb int", [] { return Sprintf("%z", 1); }, "%!z(int=1)"},
        {"bad verb int64", [] { return Sprintf("%s", int64_t(5)); }, "%!s(int64=5)"},
        {"bad verb uint8", [] { return Sprintf("%s", uint8_t(5)); }, "%!s(uint8=5)"},
        {"bad verb keeps flags", [] { return Sprintf("%*d", 5, "foo"); }, "%!d(string=  foo)"},
        {"bad verb nil", [] { return Sprintf("%s", nullptr); }, "%!s(<nil>)"},
        {"unicode verb", [] { return Sprintf("%☺", 1); }, "%!☺(int=1)"},
        {"percent", [] { return Sprintf("100%%"); }, "100%"},
        {"percent ignores width", [] { return Sprintf("%*% %d", 20, 5); }, "% 5"},
        {"type", [] { return Sprintf("%T %T %T %T", 1, "x", 1.5, nullptr); }, "int string float64 <nil>"},
        {"w in Sprintf", [] { return Sprintf("%w", 1); }, "%!w(int=1)"},
        {"index", [] { return Sprintf("%[2]d %[1]d", 1, 2); }, "2 1"},
        {"index star", [] { return Sprintf("%[2]*[1]d", 2, 5); }, "    2"},
        {"index reuse", [] { return Sprintf("%d %d %d %#[1]o %#o %#o %#o", 11, 12, 13); },
         "11 12 13 013 014 015 %!o(MISSING)"},
        {"badindex", [] { return Sprintf("%[d", 2, 1); }, "%!d(BADINDEX)"},
        {"badindex bracket", [] { return Sprintf("%]d", 2, 1); }, "%!](int=2)d%!(EXTRA int=1)"},
        {"badindex empty", [] { return Sprintf("%[]d", 2, 1); }, "%!d(BADINDEX)"},
        {"badindex negative", [] { return Sprintf("%[-3]d", 2, 1); }, "%!d(BADINDEX)"},
        {"badindex 99", [] { return Sprintf("%[99]d", 2, 1); }, "%!d(BADINDEX)"},
        {"badindex noverb", [] { return Sprintf("%[3]", 2, 1); }, "%!(NOVERB)"},
        {"badindex prec", [] { return Sprintf("%[1].2d", 5, 6); }, "%!d(BADINDEX)"},
        {"badindex width", [] { return Sprintf("%[1]2d", 2, 1); }, "%!d(BADINDEX)"},
        {"badindex dot", [] { return Sprintf("%3.[2]d", 7); }, "%!d(BADINDEX)"},
        {"badindex sequence", [] { return Sprintf("%d %[3]d %d", 1, 2); }, "1 %!d(BADINDEX) 2"},
        {"badindex 5", [] { return Sprintf("%[5]d %[2]d %d", 1, 2, 3); }, "%!d(BADINDEX) 2 3"},
        {"badindex issue", [] { return Sprintf("%.[]"); }, "%!](BADINDEX)"},
        {"dash prec", [] { return Sprintf("%.-3d", 42); }, "%!-(int=42)3d"},
        {"huge width", [] { return Sprintf("%2147483648d", 42); }, "%!(NOVERB)%!(EXTRA int=42)"},
        {"huge prec", [] { return Sprintf("%.2147483648d", 42); }, "%!(NOVERB)%!(EXTRA int=42)"},
        {"star", [] { return Sprintf("%*d", 4, 42); }, "  42"},
        {"star minus", [] { return Sprintf("%-*d", 4, 42); }, "42  "},
        {"star negative", [] { return Sprintf("%*d", -4, 42); }, "42  "},
        {"star prec", [] { return Sprintf("%.*d", 4, 42); }, "0042"},
        {"star both", [] { return Sprintf("%*.*d", 8, 4, 42); }, "    0042"},
        {"star zero", [] { return Sprintf("%0*d", 4, 42); }, "0042"},
        {"star uint8", [] { return Sprintf("%*d", uint8_t(4), 42); }, "  42"},
        {"badwidth nil", [] { return Sprintf("%*d", nullptr, 42); }, "%!(BADWIDTH)42"},
        {"badwidth big", [] { return Sprintf("%*d", 10000000, 42); }, "%!(BADWIDTH)42"},
        {"badwidth negative big", [] { return Sprintf("%*d", -10000000, 42); }, "%!(BADWIDTH)42"},
        {"badprec nil", [] { return Sprintf("%.*d", nullptr, 42); }, "%!(BADPREC)42"},
        {"badprec negative", [] { return Sprintf("%.*d", -1, 42); }, "%!(BADPREC)42"},
        {"badprec uint", [] { return Sprintf("%.*d", 10000000u, 42); }, "%!(BADPREC)42"},
        {"badprec huge", [] { return Sprintf("%.*d", uint64_t(1) << 63, 42); }, "%!(BADPREC)42"},
        {"star noverb", [] { return Sprintf("%*", 4); }, "%!(NOVERB)"},
        {"dash noverb", [] { return Sprintf("%-1", 100); }, "%!(NOVERB)%!(EXTRA int=100)"},
    };
    RunCases(cases);
}

TEST(Sprint, OperandSpacing) {
    const Error err = errors::New("e");
    EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
    EXPECT_EQ(Sprint(1, 2), "1 2");
    EXPECT_EQ(Sprint("a", "b"), "ab");
    EXPECT_EQ(Sprint(1, "x", 2), "1x2");
    EXPECT_EQ(Sprint(err, 1, true), "e 1 true");
    EXPECT_EQ(Sprint(err, "!", 1.5), "e!1.5");
    EXPECT_EQ(Sprint(), "");
    EXPECT_EQ(Sprint("100%", 5), "100%5");
    EXPECT_EQ(Sprintln("a", 1, "b"), "a 1 b\n");
    EXPECT_EQ(Sprintln(), "\n");
    EXPECT_EQ(Sprintln(nullptr, 2.5f), "<nil> 2.5\n");
}

TEST(Errorf, WrapsWithPercentW) {
    const Error inner = errors::New("inner error");
    const Error other = errors::New("other");

    Error e = Errorf("added context: %w", inner);
    EXPECT_EQ(e.Message(), "added context: inner error");
    EXPECT_TRUE(errors::Is(e, inner));
    EXPECT_EQ(errors::Unwrap(e), inner);

    e = Errorf("%s %w %v", "prefix", inner, "suffix");
    EXPECT_EQ(e.Message(), "prefix inner error suffix");
    EXPECT_TRUE(errors::Is(e, inner));

    e = Errorf("%[2]s: %[1]w", inner, "positional verb");
    EXPECT_EQ(e.Message(), "positional verb: inner error");
    EXPECT_TRUE(errors::Is(e, inner));

    e = Errorf("added context: %v", inner);
    EXPECT_EQ(e.Message(), "added context: inner error");
    EXPECT_FALSE(errors::Is(e, inner));

    e = Errorf("%w", Error());
    EXPECT_EQ(e.Message(), "%!w(<nil>)");
    EXPECT_TRUE(errors::Unwrap(e).IsNil());

    e = Errorf("%w %w", inner, other);
    EXPECT_EQ(e.Message(), "inner error other");
    EXPECT_TRUE(errors::Is(e, inner));
    EXPECT_TRUE(errors::Is(e, other));
    EXPECT_TRUE(errors::Unwrap(e).IsNil());  // several causes unwrap only as a list
    ASSERT_EQ(e.Node()->Unwrap().size(), 2u);

    e = Errorf("%[2]w %[1]w %[2]w", inner, other);
    EXPECT_EQ(e.Message(), "other inner error other");
    auto causes = e.Node()->Unwrap();
    ASSERT_EQ(causes.size(), 2u);
    EXPECT_EQ(causes[0], inner);  // in argument order, each once
    EXPECT_EQ(causes[1], other);

    e = Errorf("%w %w", inner, Error());
    EXPECT_EQ(e.Message(), "inner error %!w(<nil>)");
    EXPECT_EQ(e.Node()->Unwrap().size(), 1u);

    e = Errorf("%w", 1);
    EXPECT_EQ(e.Message(), "%!w(int=1)");
    e = Errorf("%w", "text");
    EXPECT_EQ(e.Message(), "%!w(string=text)");
    e = Errorf("%w");
    EXPECT_EQ(e.Message(), "%!w(MISSING)");
    e = Errorf("%d conns", 3);
    EXPECT_EQ(e.Message(), "3 conns");
    EXPECT_TRUE(errors::Unwrap(e).IsNil());

    // A typed cause is still found through the wrapper.
    const Error sys = errors::FromErrno(111);
    EXPECT_NE(errors::As<errors::SysError>(Errorf("dial: %w", sys)), nullptr);
}

}  // namespace
}  // namespace core::gofmt
