/*
 * Computes one AES round on bytes and reports whether the processor has the instruction. The field
 * arithmetic fills kSbox during static initialisation; afterwards Round only reads it, so threads
 * may share it without a lock. Round must not run before that, as from another file's static
 * initialiser.
 */
#include "core/engine/common/aesround/aesround.h"

#include <array>
#include <cstring>

namespace core::aesround {

namespace {

uint8_t Times2(uint8_t x) { return uint8_t((x << 1) ^ ((x >> 7) * 0x1b)); }

uint8_t Multiply(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    for (; b; b >>= 1, a = Times2(a)) {
        if (b & 1) r ^= a;
    }
    return r;
}

uint8_t Rotl(uint8_t x, int n) { return uint8_t((x << n) | (x >> (8 - n))); }

// The S-box computed from its definition (inverse in GF(2^8), then the affine map), so that no
// typed table can be wrong.
std::array<uint8_t, 256> MakeSbox() {
    std::array<uint8_t, 256> s{};
    for (int x = 0; x < 256; ++x) {
        uint8_t inv = 0;
        if (x) {
            // x^254 is the inverse.
            uint8_t p = uint8_t(x);
            inv = 1;
            // 254 is 11111110 in binary, so x^2, x^4 up to x^128 are multiplied in and x itself is
            // skipped.
            for (int e = 254; e; e >>= 1, p = Multiply(p, p)) {
                if (e & 1) inv = Multiply(inv, p);
            }
        }
        s[x] = uint8_t(inv ^ Rotl(inv, 1) ^ Rotl(inv, 2) ^ Rotl(inv, 3) ^ Rotl(inv, 4) ^ 0x63);
    }
    return s;
}

const std::array<uint8_t, 256> kSbox = MakeSbox();

}  // namespace

void Round(const uint8_t in[16], const uint8_t key[16], uint8_t out[16]) {
    uint8_t t[16];
    for (int c = 0; c < 4; ++c) {
        // SubBytes and ShiftRows together: row r comes from r columns further on, so t[1] uses
        // in[5] and t[13] wraps to in[1].
        for (int r = 0; r < 4; ++r) t[4 * c + r] = kSbox[in[4 * ((c + r) % 4) + r]];
    }
    uint8_t o[16];
    for (int c = 0; c < 4; ++c) {
        const uint8_t a0 = t[4 * c], a1 = t[4 * c + 1], a2 = t[4 * c + 2], a3 = t[4 * c + 3];
        o[4 * c] = uint8_t(Times2(a0) ^ Times2(a1) ^ a1 ^ a2 ^ a3);
        o[4 * c + 1] = uint8_t(a0 ^ Times2(a1) ^ Times2(a2) ^ a2 ^ a3);
        o[4 * c + 2] = uint8_t(a0 ^ a1 ^ Times2(a2) ^ Times2(a3) ^ a3);
        o[4 * c + 3] = uint8_t(Times2(a0) ^ a0 ^ a1 ^ a2 ^ Times2(a3));
    }
    // First write to out: in is fully read by now and key[i] is read before out[i] changes, which
    // permits the aliasing.
    for (int i = 0; i < 16; ++i) out[i] = uint8_t(o[i] ^ key[i]);
}

bool Accelerated() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool has = __builtin_cpu_supports("aes");
    return has;
#else
    return false;
#endif
}

}  // namespace core::aesround
