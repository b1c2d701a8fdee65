/*
 * Checks decoding against a table of texts with the expected bytes and error offsets, then
 * encoding by fixed examples and round trips through all four variants.
 */
#include "core/engine/common/base64/base64.h"

#include <gtest/gtest.h>

namespace core::base64 {
namespace {

TEST(Base64, DecodesLikeGo) {
    struct Case {
        Encoding enc;
        const char* in;
        const char* want;  // bytes, including the partial bytes of a failure
        const char* err;   // nullptr for success
    };
    // Offsets depend on the kind of fault: "aGVsbA=" under kStd lacks its second pad and reports
    // the text length, 7, while "aGVsbG8=" under kRawStd reports the position of the pad itself,
    // also 7.
    const Case cases[] = {
        {Encoding::kStd, "", "", nullptr},
        {Encoding::kStd, "aGVsbG8=", "hello", nullptr},
        {Encoding::kStd, "aGVs\r\nbG8=", "hello", nullptr},
        {Encoding::kStd, "aGVsbG8", "hel", "illegal base64 data at input byte 4"},
        {Encoding::kStd, "aGVsbG8=x", "hello", "illegal base64 data at input byte 8"},
        {Encoding::kStd, "aGVs-G8=", "hel", "illegal base64 data at input byte 4"},
        {Encoding::kStd, "aGVsbA==", "hell", nullptr},
        {Encoding::kStd, "aGVsbA=", "hel", "illegal base64 data at input byte 7"},
        {Encoding::kStd, "a===", "", "illegal base64 data at input byte 1"},
        {Encoding::kURL, "-_-_", "\xfb\xff\xbf", nullptr},
        {Encoding::kRawStd, "aGVsbG8", "hello", nullptr},
        {Encoding::kRawStd, "aGVsbG8=", "hel", "illegal base64 data at input byte 7"},
        {Encoding::kRawStd, "a", "", "illegal base64 data at input byte 0"},
        {Encoding::kRawURL, "aGk", "hi", nullptr},
        {Encoding::kRawURL, "aGl", "hi", nullptr},  // spare bits are not checked
    };
    for (const Case& c : cases) {
        Decoded d = Decode(c.enc, c.in);
        // Compared before looking at the error, so failing cases must produce their partial bytes
        // too.
        EXPECT_EQ(d.bytes, c.want) << c.in;
        if (c.err) {
            EXPECT_EQ(d.err.Message(), c.err) << c.in;
        } else {
            EXPECT_TRUE(d.err.IsNil()) << c.in << ": " << d.err.Message();
        }
    }
}

TEST(Base64, EncodesEveryVariant) {
    EXPECT_EQ(Encode(Encoding::kStd, "hello"), "aGVsbG8=");
    EXPECT_EQ(Encode(Encoding::kRawStd, "hello"), "aGVsbG8");
    // These bytes split into the indexes 62, 63 and 60, so both characters that differ between the
    // alphabets appear.
    EXPECT_EQ(Encode(Encoding::kURL, "\xfb\xff"), "-_8=");
    EXPECT_EQ(Encode(Encoding::kRawURL, "\xfb\xff"), "-_8");
    // Lengths 0 to 4 cover every remainder of a three-byte group, with and without a full group
    // before it.
    for (std::string s : {"", "a", "ab", "abc", "abcd"}) {
        for (Encoding e : {Encoding::kStd, Encoding::kURL, Encoding::kRawStd, Encoding::kRawURL}) {
            EXPECT_EQ(Decode(e, Encode(e, s)).bytes, s);
        }
    }
}

}  // namespace
}  // namespace core::base64
