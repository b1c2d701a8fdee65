#pragma once

// The 16-byte block operations of the AES-round ciphers, in two forms with one interface: SoftOps
// (bytes and the portable round) and, on x86-64, HardOps (vector registers and the AES and
// byte-shuffle instructions). Code templated on them is marked ZV_AES_TARGET, which lets the
// instructions be used there; the compiler never emits them on its own, so the portable
// instantiation stays portable. For the ciphers' own .cpp files only.

#include <cstdint>
#include <cstring>

#include "core/engine/common/aesround/aesround.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define ZV_AES_TARGET __attribute__((target("aes,ssse3,sse4.1")))
#else
#define ZV_AES_TARGET
#endif

namespace core::aesround {

struct SoftOps {
    struct B {
        uint8_t b[16];
    };
    static B Load(const uint8_t* p) {
        B r;
        std::memcpy(r.b, p, 16);
        return r;
    }
    static void Store(uint8_t* p, const B& v) { std::memcpy(p, v.b, 16); }
    static B Xor(const B& a, const B& b) {
        B r;
        for (int i = 0; i < 16; ++i) r.b[i] = uint8_t(a.b[i] ^ b.b[i]);
        return r;
    }
    static B And(const B& a, const B& b) {
        B r;
        for (int i = 0; i < 16; ++i) r.b[i] = uint8_t(a.b[i] & b.b[i]);
        return r;
    }
    static B Round(const B& in, const B& key) {
        B r;
        aesround::Round(in.b, key.b, r.b);
        return r;
    }
    // Byte i of the result is byte order[i] of v.
    static B Shuffle(const B& v, const uint8_t order[16]) {
        B r;
        for (int i = 0; i < 16; ++i) r.b[i] = v.b[order[i]];
        return r;
    }
};

#if defined(__x86_64__)
struct HardOps {
    using B = __m128i;
    ZV_AES_TARGET static B Load(const uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    ZV_AES_TARGET static void Store(uint8_t* p, B v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    ZV_AES_TARGET static B Xor(B a, B b) { return _mm_xor_si128(a, b); }
    ZV_AES_TARGET static B And(B a, B b) { return _mm_and_si128(a, b); }
    ZV_AES_TARGET static B Round(B in, B key) { return _mm_aesenc_si128(in, key); }
    ZV_AES_TARGET static B Shuffle(B v, const uint8_t order[16]) { return _mm_shuffle_epi8(v, Load(order)); }
};
#endif

}  // namespace core::aesround
