/*
 * Tests the MessagePack writer and reader by exact bytes, by reading back what was written, by
 * refusals of bad input, and against Python's msgpack module where that is installed. Encoded
 * bytes are compared as lower-case hex, so a failure can be read directly against the format's
 * tables. The two case tables hold lambdas, and each row runs on a Writer or Reader of its own, so
 * rows do not affect one another.
 */
#include "core/engine/common/msgpack/msgpack.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>

namespace core::msgpack {
namespace {

// Lower case matters: the text is also compared with the output of Python's hex().
std::string Hex(const std::vector<uint8_t>& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
    return s;
}

std::string Repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::vector<uint8_t> Unhex(std::string_view h) {
    std::vector<uint8_t> out;
    // Writing the test as i + 1 < size also covers the empty string, where size - 1 would wrap
    // round. An odd last digit is ignored.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return out;
}

struct Case {
    std::string name;
    std::function<void(Writer&)> write;
    std::string hex;  // the shortest form, as the format's description gives it
};

// The format's own examples of each family and of every boundary between two widths.
const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"nil", [](Writer& w) { w.Nil(); }, "c0"},
        {"true", [](Writer& w) { w.Bool(true); }, "c3"},
        {"fixint", [](Writer& w) { w.Uint(127); }, "7f"},
        {"uint8", [](Writer& w) { w.Uint(128); }, "cc80"},
        {"uint16", [](Writer& w) { w.Uint(256); }, "cd0100"},
        {"uint32", [](Writer& w) { w.Uint(65536); }, "ce00010000"},
        {"uint64", [](Writer& w) { w.Uint(uint64_t{1} << 32); }, "cf0000000100000000"},
        {"negative fixint", [](Writer& w) { w.Int(-32); }, "e0"},
        {"int8", [](Writer& w) { w.Int(-33); }, "d0df"},
        {"int16", [](Writer& w) { w.Int(-129); }, "d1ff7f"},
        {"int64", [](Writer& w) { w.Int(INT64_MIN); }, "d38000000000000000"},
        {"fixstr", [](Writer& w) { w.Str("ETag"); }, "a445546167"},
        {"str8", [](Writer& w) { w.Str(std::string(32, 'a')); }, "d920" + Repeat("61", 32)},
        {"bin8",
         [](Writer& w) {
             // Bin takes a view; the temporary vector lives until the call has returned, which is
             // long enough.
             w.Bin(std::vector<uint8_t>{1, 2});
         },
         "c4020102"},
        {"empty bin", [](Writer& w) { w.Bin({}); }, "c400"},
        {"fixmap", [](Writer& w) { w.MapHeader(2); }, "82"},
        {"map16", [](Writer& w) { w.MapHeader(16); }, "de0010"},
        {"fixarray", [](Writer& w) { w.ArrayHeader(3); }, "93"},
        {"timestamp 32",
         [](Writer& w) {
             w.Time({1700000000, 0});
         },
         "d6ff6553f100"},
        {"timestamp 64",
         [](Writer& w) {
             // A single nanosecond rules out the 32-bit form. Nanoseconds start at bit 34, so 1
             // appears as a 4 in the upper four bytes.
             w.Time({1, 1});
         },
         "d7ff0000000400000001"},
        {"timestamp 64 past 32 bits",
         [](Writer& w) {
             // The first second that no longer fits four bytes, so the wider form is taken
             // although the nanoseconds are 0.
             w.Time({int64_t{1} << 32, 0});
         },
         "d7ff0000000100000000"},
        {"timestamp 96",
         [](Writer& w) {
             // The first second beyond 34 bits, which leaves only the 96-bit form.
             w.Time({int64_t{1} << 34, 7});
         },
         "c70cff000000070000000400000000"},
        {"timestamp 96 before the epoch",
         [](Writer& w) {
             w.Time({-1, 0});
         },
         "c70cff00000000ffffffffffffffff"},
    };
    return cases;
}

TEST(Msgpack, ShortestForms) {
    for (const Case& c : Cases()) {
        std::vector<uint8_t> out;
        Writer w(out);
        c.write(w);
        EXPECT_EQ(Hex(out), c.hex) << c.name;
    }
}

TEST(Msgpack, ReadsWhatItWrites) {
    std::vector<uint8_t> out;
    Writer w(out);
    // Counts the four keys of the outer map. The array under "Nested" is one value, whatever it
    // contains.
    w.MapHeader(4);
    w.Str("Data");
    // 300 bytes need a two-byte length, and the 70000 characters below a four-byte one, widths the
    // table of shortest forms does not reach.
    w.Bin(std::vector<uint8_t>(300, 9));
    w.Str("Time");
    // Negative seconds together with the largest valid nanoseconds.
    w.Time({-62135596800, 999999999});  // the year 1
    w.Str("Nested");
    w.ArrayHeader(2);
    w.Int(-5);
    w.MapHeader(1);
    w.Str("k");
    w.Nil();
    w.Str("Text");
    w.Str(std::string(70000, 'x'));

    Reader r(out);
    ASSERT_EQ(*r.MapHeader(), 4u);
    EXPECT_EQ(*r.Str(), "Data");
    EXPECT_EQ(r.Bytes()->size(), 300u);
    EXPECT_EQ(*r.Str(), "Time");
    EXPECT_EQ(*r.Time(), (Timestamp{-62135596800, 999999999}));
    EXPECT_EQ(*r.Str(), "Nested");
    // Skip returns an error, so false means success. This one call passes the array, -5, the inner
    // map, its key and the nil; had it stopped early, the next Str would not give "Text".
    ASSERT_FALSE(r.Skip());
    EXPECT_EQ(*r.Str(), "Text");
    // Peek does not move the position, so the value can still be read afterwards.
    EXPECT_EQ(*r.Peek(), Type::kStr);
    EXPECT_EQ(r.Bytes()->size(), 70000u);  // a str read as bytes
    EXPECT_TRUE(r.AtEnd());
}

TEST(Msgpack, RefusesBadInput) {
    struct Bad {
        std::string hex;
        std::function<Error(Reader&)> read;
        std::string message;
    };
    // Truncated input, a wrong type and a bad value all occur. c4ff01 claims 255 bytes and has
    // one, and 9f announces 15 elements and has none. The d7 row sets all 30 nanosecond bits,
    // giving 1073741823, above the limit of 999999999. Messages are compared in full, so rewording
    // one in the reader breaks its row.
    const Bad cases[] = {
        {"", [](Reader& r) { return r.MapHeader().Err(); }, "msgpack: unexpected end of data"},
        {"c4ff01", [](Reader& r) { return r.Bytes().Err(); }, "msgpack: unexpected end of data"},
        {"dbffffffff", [](Reader& r) { return r.Str().Err(); }, "msgpack: unexpected end of data"},
        {"c0", [](Reader& r) { return r.Str().Err(); }, "msgpack: invalid code=c0 decoding string"},
        {"c3", [](Reader& r) { return r.Time().Err(); }, "msgpack: invalid code=c3 decoding time"},
        {"d6016553f100", [](Reader& r) { return r.Time().Err(); },
         "msgpack: invalid ext type=1 len=4 decoding time"},
        {"c705ff0000000000", [](Reader& r) { return r.Time().Err(); },
         "msgpack: invalid ext type=-1 len=5 decoding time"},
        {"d7ffffffffff00000000", [](Reader& r) { return r.Time().Err(); },
         "msgpack: invalid nanoseconds in time"},
        {"c1", [](Reader& r) { return r.Skip(); }, "msgpack: invalid code=c1 decoding value"},
        {"dfffffffff", [](Reader& r) { return r.Skip(); }, "msgpack: unexpected end of data"},
        {"9f", [](Reader& r) { return r.Skip(); }, "msgpack: unexpected end of data"},
    };
    for (const Bad& c : cases) {
        std::vector<uint8_t> in = Unhex(c.hex);
        // The reader keeps only a view, so the decoded bytes need a variable that outlives it.
        Reader r(in);
        Error err = c.read(r);
        ASSERT_TRUE(err) << c.hex;
        EXPECT_EQ(err.Message(), c.message) << c.hex;
        EXPECT_EQ(r.Position(), 0u) << c.hex;  // nothing consumed
    }
    // Nesting is bounded without recursing on the input's say-so.
    std::vector<uint8_t> deep(100000, 0x91);
    // Each 0x91 opens an array of one element, so this is 100000 levels of nesting. Skip gives up
    // soon after the 64th and never comes near the end of the data.
    Reader r(deep);
    EXPECT_TRUE(errors::Is(r.Skip(), ErrTooDeep));
}

// The reference implementation packaged for Python, as a peer: it must read our bytes as the same
// values, and its own shortest forms must equal ours.
TEST(Msgpack, AgreesWithPythonMsgpack) {
    const char* python = "/usr/bin/python3";
    // A non-zero status means that the interpreter or the module is absent; the test is then
    // skipped and does not fail.
    if (std::system("/usr/bin/python3 -c 'import msgpack' 2>/dev/null") != 0) {
        GTEST_SKIP() << "python3-msgpack is not installed";
    }
    std::vector<uint8_t> out;
    Writer w(out);
    w.MapHeader(3);
    w.Str("Hash");
    w.Bin(std::vector<uint8_t>(16, 0xab));
    w.Str("ETag");
    w.Str("W/\"x\"");
    w.Str("Time");
    w.Time({1700000000, 123456789});
    // fmt turns the doubled braces into single ones for the Python dict, and the two single pairs
    // take the interpreter's path and the hex. The shell receives the program in single quotes, so
    // it must not contain any itself.
    std::string script = fmt::format(
        "{} -c 'import msgpack,sys; "
        "v=msgpack.unpackb(bytes.fromhex(sys.argv[1]),timestamp=0); "
        "print(v[\"Hash\"].hex(), v[\"ETag\"], v[\"Time\"].seconds, v[\"Time\"].nanoseconds); "
        "print(msgpack.packb({{\"Hash\":bytes([0xab]*16),\"ETag\":\"W/\\\"x\\\"\","
        "\"Time\":msgpack.Timestamp(1700000000,123456789)}}).hex())' {}",
        python, Hex(out));
    // pclose as the deleter closes the pipe and waits for the child on every way out, a failed
    // assertion included. It is not called for a null pointer.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(script.c_str(), "r"), pclose);
    ASSERT_TRUE(p);
    char line[512];
    std::string text;
    while (fgets(line, sizeof line, p.get())) text += line;
    // The first line has the values Python read from our bytes, the second its own encoding of the
    // same map. Both sides must write the keys in the same order for the hex to match.
    EXPECT_EQ(text, Repeat("ab", 16) + " W/\"x\" 1700000000 123456789\n" + Hex(out) + "\n");
}

}  // namespace
}  // namespace core::msgpack
