#include "core/engine/common/utils/hash.h"

#include <gtest/gtest.h>

#include "core/engine/common/utils/text.h"

namespace core::utils {
namespace {

static_assert(TextUnmarshaler<HashType> && TextMarshaler<HashType>);

TEST(HashType, DigestAndValidity) {
    HashType empty = MakeHash(std::string_view());
    EXPECT_EQ(empty.String(), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_TRUE(empty.IsValid());
    EXPECT_FALSE(HashType().IsValid());
    EXPECT_EQ(MakeHash(std::string_view("abc")).String(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_TRUE(MakeHash(std::string_view("abc")).Equal(MakeHash(std::string_view("abc"))));
    EXPECT_FALSE(MakeHash(std::string_view("abc")).Equal(empty));
    EXPECT_EQ(empty.Len(), 16u);
    EXPECT_EQ(empty.Bytes().size(), 16u);
    EXPECT_EQ(empty.Bytes()[0], 0xd4);
}

TEST(HashType, UnmarshalTextAcceptsEitherCaseAndPrintsLower) {
    HashType h;
    ASSERT_TRUE(UnmarshalText(h, "D41D8CD98F00B204E9800998ECF8427E").IsNil());
    EXPECT_EQ(MarshalText(h), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(h, MakeHash(std::string_view()));
}

TEST(HashType, UnmarshalTextFailuresLeaveHashUnchanged) {
    const HashType before = MakeHash(std::string_view("x"));
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {std::string(31, 'a'), "invalid hash length"},
        {std::string(34, 'a'), "invalid hash length"},
        {"", "invalid hash length"},
        {std::string(33, 'a'), "encoding/hex: odd length hex string"},
        {std::string(32, 'a') + "g", "encoding/hex: invalid byte: U+0067 'g'"},
        {"g" + std::string(31, 'a'), "encoding/hex: invalid byte: U+0067 'g'"},
        {std::string(30, 'a') + "\n0", "encoding/hex: invalid byte: U+000A"},
        {std::string(30, 'a') + "\xff"
                                "0",
         "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
    };
    for (const auto& c : cases) {
        HashType h = before;
        Error err = UnmarshalText(h, c.text);
        EXPECT_EQ(err.Message(), c.message) << c.text;
        EXPECT_EQ(h, before) << c.text;
    }
}

TEST(HashType, BinaryForm) {
    HashType h = MakeHash(std::string_view("payload"));
    auto bytes = h.MarshalBinary();
    HashType back;
    ASSERT_TRUE(back.UnmarshalBinary(bytes).IsNil());
    EXPECT_EQ(back, h);
    for (size_t n : {0u, 15u, 17u}) {
        std::vector<uint8_t> wrong(n, 1);
        HashType kept = h;
        EXPECT_EQ(kept.UnmarshalBinary(wrong).Message(), "invalid hash length");
        EXPECT_EQ(kept, h);
    }
}

}  // namespace
}  // namespace core::utils
