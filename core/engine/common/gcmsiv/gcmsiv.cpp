/*
 * Implements AES-GCM-SIV on OpenSSL's AES, with its own POLYVAL hash that uses the carry-less
 * multiply instruction where the processor has it. For each message, Derive turns the nonce into
 * an authentication key and an encryption key, Tag hashes the associated data and plaintext into a
 * tag, and Ctr uses that tag as the starting counter of the keystream. Derive must therefore run
 * before the other two. The derived keys live in Impl and are overwritten by each message, so
 * calls on one Aead must not overlap.
 */
#include "core/engine/common/gcmsiv/gcmsiv.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
// Lets these functions use the instructions without building the whole program for them; HasClmul
// decides at run time whether they are called.
#define ZV_GCMSIV_TARGET __attribute__((target("pclmul,sse4.1")))
#else
#define ZV_GCMSIV_TARGET
#endif

namespace core::gcmsiv {

namespace {

struct U128 {
    uint64_t lo = 0, hi = 0;
};

uint64_t Le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

void PutLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The reduction constant: x^121 + x^126 + x^127 of the POLYVAL polynomial, shifted down by 64.
constexpr uint64_t kReduce = 0xC200000000000000ULL;

void SoftClmul(uint64_t a, uint64_t b, uint64_t& lo, uint64_t& hi) {
    lo = 0;
    hi = 0;
    for (int i = 0; i < 64; ++i) {
        // The mask is all ones when bit i of b is set and zero otherwise, so the loop does the
        // same work whatever the operands hold.
        const uint64_t mask = 0 - ((b >> i) & 1);
        lo ^= (a << i) & mask;
        // For i = 0 nothing spills into the high word, and a shift by 64 would be undefined.
        hi ^= (i ? a >> (64 - i) : 0) & mask;
    }
}

#if defined(__x86_64__)
ZV_GCMSIV_TARGET void HardClmul(uint64_t a, uint64_t b, uint64_t& lo, uint64_t& hi) {
    __m128i r = _mm_clmulepi64_si128(_mm_cvtsi64_si128(int64_t(a)), _mm_cvtsi64_si128(int64_t(b)), 0x00);
    lo = uint64_t(_mm_cvtsi128_si64(r));
    hi = uint64_t(_mm_extract_epi64(r, 1));
}
#endif

template <bool kHard>
ZV_GCMSIV_TARGET inline void Mul(uint64_t x, uint64_t y, uint64_t& lo, uint64_t& hi) {
#if defined(__x86_64__)
    if constexpr (kHard) return HardClmul(x, y, lo, hi);
#endif
    SoftClmul(x, y, lo, hi);
}

// a * b * x^-128 in POLYVAL's field: the 256-bit product, then two Montgomery steps of 64 bits.
template <bool kHard>
ZV_GCMSIV_TARGET U128 Dot(U128 a, U128 b) {
    constexpr auto mul = Mul<kHard>;
    uint64_t p0, p1, p2, p3, m0, m1, n0, n1;
    mul(a.lo, b.lo, p0, p1);
    mul(a.hi, b.hi, p2, p3);
    mul(a.lo, b.hi, m0, m1);
    mul(a.hi, b.lo, n0, n1);
    // The two cross products sit 64 bits up, so their low halves fall into word 1 and their high
    // halves into word 2.
    p1 ^= m0 ^ n0;
    p2 ^= m1 ^ n1;
    uint64_t t0, t1;
    mul(p0, kReduce, t0, t1);
    p1 ^= t0;
    p2 ^= t1 ^ p0;
    // The second fold has to use p1 as the first one left it. After both, the two low words are
    // spent and the result is in p2 and p3.
    mul(p1, kReduce, t0, t1);
    p2 ^= t0;
    p3 ^= t1 ^ p1;
    return {p2, p3};
}

template <bool kHard>
ZV_GCMSIV_TARGET void PolyvalUpdate(U128& s, U128 h, const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 16 <= n; i += 16) {
        s.lo ^= Le64(p + i);
        s.hi ^= Le64(p + i + 8);
        s = Dot<kHard>(s, h);
    }
    // A short tail is padded with zeros to a full block: with n = 20 the last 4 bytes are followed
    // by 12 zeros. Empty input changes nothing.
    if (n % 16) {
        uint8_t last[16] = {};
        std::memcpy(last, p + n - n % 16, n % 16);
        s.lo ^= Le64(last);
        s.hi ^= Le64(last + 8);
        s = Dot<kHard>(s, h);
    }
}

// The caller owns the returned context. Any size other than 16 selects AES-256, so the key length
// must have been checked before.
EVP_CIPHER_CTX* NewEcb(const uint8_t* key, size_t size) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* c = size == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
    if (!ctx || EVP_EncryptInit_ex(ctx, c, nullptr, key, nullptr) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        throw std::runtime_error("gcmsiv: cipher init failed");
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    return ctx;
}

// n must be a multiple of 16, because OpenSSL would hold back a partial block and put it in front
// of the next call's input.
void Ecb(EVP_CIPHER_CTX* ctx, const uint8_t* in, uint8_t* out, size_t n) {
    int len = 0;
    if (EVP_EncryptUpdate(ctx, out, &len, in, int(n)) != 1) throw std::runtime_error("gcmsiv: cipher failed");
}

}  // namespace

static bool HasClmul(bool portable) {
#if defined(__x86_64__)
    return !portable && __builtin_cpu_supports("pclmul");
#else
    (void)portable;
    return false;
#endif
}

struct Aead::Impl {
    size_t keySize;
    bool hard;
    EVP_CIPHER_CTX* keyGen = nullptr;  // the key-generating key
    EVP_CIPHER_CTX* enc = nullptr;     // rekeyed with each message's encryption key
    U128 authKey;
    uint8_t encKey[32];

    ~Impl() {
        EVP_CIPHER_CTX_free(keyGen);
        EVP_CIPHER_CTX_free(enc);
        OPENSSL_cleanse(encKey, sizeof encKey);
        OPENSSL_cleanse(&authKey, sizeof authKey);
    }

    void Derive(const uint8_t* nonce) {
        uint8_t in[6 * 16] = {}, out[6 * 16];
        // Each block yields 8 key bytes. Two blocks make the 16-byte authentication key, and the
        // rest make the encryption key: 2 * 8 = 16 bytes, or 4 * 8 = 32.
        const size_t blocks = keySize == 16 ? 4 : 6;
        for (size_t i = 0; i < blocks; ++i) {
            in[16 * i] = uint8_t(i);
            std::memcpy(in + 16 * i + 4, nonce, kNonceSize);
        }
        Ecb(keyGen, in, out, 16 * blocks);
        authKey = {Le64(out), Le64(out + 16)};
        for (size_t i = 2; i < blocks; ++i) std::memcpy(encKey + 8 * (i - 2), out + 16 * i, 8);
        OPENSSL_cleanse(out, sizeof out);
        if (!enc) {
            // The first message creates the context; later ones pass a null cipher, which keeps
            // the algorithm and replaces only the key.
            enc = NewEcb(encKey, keySize);
        } else if (EVP_EncryptInit_ex(enc, nullptr, nullptr, encKey, nullptr) != 1) {
            throw std::runtime_error("gcmsiv: cipher init failed");
        }
    }

    // The tag over the plaintext with the keys of the current nonce.
    void Tag(const uint8_t* nonce, std::span<const uint8_t> aad, const uint8_t* plain, size_t n,
             uint8_t tag[16]) {
        U128 s;
        uint8_t lens[16];
        // Lengths are in bits, so 20 bytes are recorded as 160. Hashing them last separates inputs
        // that differ only in trailing zeros, which the padding would make equal.
        PutLe64(lens, uint64_t(aad.size()) * 8);
        PutLe64(lens + 8, uint64_t(n) * 8);
#if defined(__x86_64__)
        if (hard) {
            PolyvalUpdate<true>(s, authKey, aad.data(), aad.size());
            PolyvalUpdate<true>(s, authKey, plain, n);
            PolyvalUpdate<true>(s, authKey, lens, 16);
        } else
#endif
        {
            PolyvalUpdate<false>(s, authKey, aad.data(), aad.size());
            PolyvalUpdate<false>(s, authKey, plain, n);
            PolyvalUpdate<false>(s, authKey, lens, 16);
        }
        uint8_t block[16];
        PutLe64(block, s.lo);
        PutLe64(block + 8, s.hi);
        for (size_t i = 0; i < kNonceSize; ++i) block[i] ^= nonce[i];
        // The top bit is cleared here and set in Ctr's counter blocks, so the block encrypted into
        // the tag never equals a keystream block under the same key.
        block[15] &= 0x7f;
        Ecb(enc, block, tag, 16);
    }

    // out = in XOR the keystream that starts from the tag; in and out may be the same memory.
    void Ctr(const uint8_t tag[16], const uint8_t* in, size_t n, uint8_t* out) {
        constexpr size_t kBatch = 32;
        uint8_t ctr[kBatch * 16], ks[kBatch * 16];
        uint8_t base[16];
        std::memcpy(base, tag, 16);
        base[15] |= 0x80;
        // Only the first four bytes count, in little-endian order; they wrap from 0xffffffff to 0
        // without a carry into the other twelve.
        uint32_t count =
            uint32_t(base[0]) | uint32_t(base[1]) << 8 | uint32_t(base[2]) << 16 | uint32_t(base[3]) << 24;
        for (size_t done = 0; done < n;) {
            // With n = 600 the first round makes 32 blocks for 512 bytes, and the second makes 6
            // blocks, of which 88 bytes are used.
            const size_t blocks = std::min(kBatch, (n - done + 15) / 16);
            for (size_t i = 0; i < blocks; ++i, ++count) {
                uint8_t* b = ctr + 16 * i;
                std::memcpy(b, base, 16);
                b[0] = uint8_t(count);
                b[1] = uint8_t(count >> 8);
                b[2] = uint8_t(count >> 16);
                b[3] = uint8_t(count >> 24);
            }
            Ecb(enc, ctr, ks, 16 * blocks);
            const size_t m = std::min(n - done, 16 * blocks);
            for (size_t i = 0; i < m; ++i) out[done + i] = uint8_t(in[done + i] ^ ks[i]);
            done += m;
        }
        OPENSSL_cleanse(ks, sizeof ks);
    }
};

Polyval::Polyval(const uint8_t h[16], bool portable) : h_{Le64(h), Le64(h + 8)}, hard_(HasClmul(portable)) {}

// Each call pads its own tail, so data fed in pieces must be split at multiples of 16 bytes; only
// the last piece may be shorter.
void Polyval::Update(const uint8_t* p, size_t n) {
    U128 s{s_[0], s_[1]}, h{h_[0], h_[1]};
#if defined(__x86_64__)
    if (hard_) {
        PolyvalUpdate<true>(s, h, p, n);
    } else
#endif
    {
        PolyvalUpdate<false>(s, h, p, n);
    }
    s_[0] = s.lo;
    s_[1] = s.hi;
}

void Polyval::Sum(uint8_t out[16]) const {
    PutLe64(out, s_[0]);
    PutLe64(out + 8, s_[1]);
}

Aead::Aead(std::span<const uint8_t> key, bool portable) : impl_(std::make_unique<Impl>()) {
    if (key.size() != 16 && key.size() != 32) throw std::invalid_argument("gcmsiv: key size");
    impl_->keySize = key.size();
    impl_->hard = HasClmul(portable);
    impl_->keyGen = NewEcb(key.data(), key.size());
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
Aead::~Aead() = default;

void Aead::Seal(const uint8_t* nonce, std::span<const uint8_t> aad, const uint8_t* in, size_t n,
                uint8_t* out) {
    impl_->Derive(nonce);
    uint8_t tag[16];
    // The tag comes first, both because the keystream starts from it and because Ctr may overwrite
    // the plaintext when in and out are the same. out needs room for n + 16 bytes.
    impl_->Tag(nonce, aad, in, n, tag);
    impl_->Ctr(tag, in, n, out);
    std::memcpy(out + n, tag, 16);
}

bool Aead::Open(const uint8_t* nonce, std::span<const uint8_t> aad, const uint8_t* in, size_t n,
                uint8_t* out) {
    if (n < kTagSize) return false;
    const size_t m = n - kTagSize;
    uint8_t tag[16], want[16];
    std::memcpy(tag, in + m, 16);
    impl_->Derive(nonce);
    // The tag covers the plaintext, so decryption has to come before the check. Until the
    // comparison succeeds, out holds unverified data.
    impl_->Ctr(tag, in, m, out);
    impl_->Tag(nonce, aad, out, m, want);
    if (CRYPTO_memcmp(tag, want, 16) != 0) {
        // On a mismatch the output is wiped; if in and out are the same memory, the ciphertext is
        // gone as well.
        OPENSSL_cleanse(out, m);
        return false;
    }
    return true;
}

}  // namespace core::gcmsiv
