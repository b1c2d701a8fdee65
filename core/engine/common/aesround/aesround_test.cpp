// The portable round against the processor's instruction on varied inputs.

#include "core/engine/common/aesround/aesround.h"

#include <cstring>

#include <gtest/gtest.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace core::aesround {
namespace {

#if defined(__x86_64__)
// The target attribute lets this one function use the instruction without building the whole file
// for it. On a processor without AES the call would fault, so the test asks Accelerated() first.
__attribute__((target("aes"))) void HardwareRound(const uint8_t in[16], const uint8_t key[16],
                                                  uint8_t out[16]) {
    __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_aesenc_si128(s, k));
}
#endif

TEST(AesRound, PortableMatchesInstruction) {
#if defined(__x86_64__)
    if (!Accelerated()) GTEST_SKIP() << "no AES instructions on this processor";
    uint8_t in[16], key[16], a[16], b[16];
    uint32_t x = 1;
    // 2000 rounds take the planted byte through all 256 values; as 16 divides 256, a value keeps
    // its index, 0x25 at 5 for instance.
    for (int round = 0; round < 2000; ++round) {
        for (int i = 0; i < 16; ++i) {
            x = x * 1103515245 + 12345;
            in[i] = uint8_t(x >> 24);
            key[i] = uint8_t(x >> 16);
        }
        // Every byte value passes the S-box.
        in[round % 16] = uint8_t(round);
        Round(in, key, a);
        HardwareRound(in, key, b);
        ASSERT_EQ(0, std::memcmp(a, b, 16)) << "round " << round;
    }
    // In place.
    std::memcpy(a, in, 16);
    // Here out is the same array as in, so a Round that wrote out before reading all of in would
    // differ from the instruction.
    Round(a, key, a);
    HardwareRound(in, key, b);
    EXPECT_EQ(0, std::memcmp(a, b, 16));
#else
    GTEST_SKIP() << "no AES instructions to compare with";
#endif
}

}  // namespace
}  // namespace core::aesround
