#include "core/engine/transport/ssr/tools/tools.h"

#include <gtest/gtest.h>

namespace core::ssr::tools {
namespace {

TEST(SSRTools, XorShift128Plus) {
    XorShift128Plus g;
    g.s[0] = 1;
    g.s[1] = 2;
    EXPECT_EQ(g.Next(), 0x800045u);
    EXPECT_EQ(g.s[0], 2u);
    EXPECT_EQ(g.s[1], 0x800043u);

    // The sum wraps.
    g.s[0] = 0;
    g.s[1] = ~uint64_t(0);
    const uint64_t x = (~uint64_t(0)) ^ (~uint64_t(0) >> 26);
    EXPECT_EQ(g.Next(), x + ~uint64_t(0));

    Bytes seed16(16), seed32(32, 0xaa);
    for (int i = 0; i < 16; i++) seed16[i] = seed32[i] = uint8_t(i + 1);
    XorShift128Plus a, b;
    a.InitFromBin(seed16);
    b.InitFromBin(seed32);
    EXPECT_EQ(a.s[0], 0x0807060504030201u);
    EXPECT_EQ(a.s[1], 0x100f0e0d0c0b0a09u);
    EXPECT_EQ(a.s[0], b.s[0]);
    EXPECT_EQ(a.s[1], b.s[1]);

    // Only the low 16 bits of the length count, and four outputs are skipped.
    a.InitFromBinAndLength(seed16, 0x0102);
    b.InitFromBinAndLength(seed16, 0x10102);
    EXPECT_EQ(a.s[0], b.s[0]);
    EXPECT_EQ(a.s[1], b.s[1]);
    Bytes block = seed16;
    block[0] = 0x02;
    block[1] = 0x01;
    XorShift128Plus fresh;
    fresh.InitFromBin(block);
    for (int i = 0; i < 4; i++) fresh.Next();
    EXPECT_EQ(a.Next(), fresh.Next());
}

TEST(SSRTools, Digests) {
    const std::string_view text = "The quick brown fox jumps over the lazy dog";
    ByteView data(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    EXPECT_EQ(MD5Sum(data)[0], 0x9e);
    EXPECT_EQ(SHA1Sum(data)[0], 0x2f);
    EXPECT_EQ(HmacMD5(ByteView(reinterpret_cast<const uint8_t*>("key"), 3), data)[0], 0x80);
    EXPECT_EQ(HmacSHA1(ByteView(reinterpret_cast<const uint8_t*>("key"), 3), data)[0], 0xde);
    EXPECT_EQ(CRC32(data), 0x414fa339u);
    EXPECT_EQ(Adler32(data), 0x5bdc0fdau);
    Bytes b = {1};
    AppendRandBytes(b, 20);
    EXPECT_EQ(b.size(), 21u);
}

}  // namespace
}  // namespace core::ssr::tools
