/*
 * Seals in two passes: a tag is computed over the associated data and plaintext, then that tag
 * drives the keystream that encrypts the plaintext. Opening runs the keystream first, because the
 * tag covers the plaintext, and then recomputes the tag to compare. The constructor expands the
 * key once into 17 round values, which later calls only read. The cipher code is a template over a
 * set of block operations, so the hardware and table-driven forms share the same logic.
 */
#include "core/engine/common/deoxys/deoxys.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/engine/common/aesround/ops.h"

namespace core::deoxys {

namespace {

// The tweakey byte permutation: byte i of the next round's word is byte kH[i] of this one's.
constexpr uint8_t kH[16] = {1, 6, 11, 12, 5, 10, 15, 0, 9, 14, 3, 4, 13, 2, 7, 8};

// The tweak's top four bits tell the block's role.
constexpr uint8_t kPrefixAd = 0x20, kPrefixAdLast = 0x60, kPrefixMsg = 0x00, kPrefixMsgLast = 0x40,
                  kPrefixTag = 0x10;

// The copy is needed because the permutation overwrites bytes it still has to read: w[0] takes the
// old w[1], and w[7] takes the old w[0].
void Permute(uint8_t w[16]) {
    uint8_t t[16];
    for (int i = 0; i < 16; ++i) t[i] = w[kH[i]];
    std::memcpy(w, t, 16);
}

// Shifts left and feeds bit 7 XOR bit 5 into bit 0: 0x80 becomes 0x01, and 0xA0 becomes 0x40
// because its two bits cancel.
uint8_t Lfsr2(uint8_t x) { return uint8_t((x << 1) | (((x >> 7) ^ (x >> 5)) & 1)); }
// The inverse of Lfsr2: shifts right and feeds bit 0 XOR bit 6 into bit 7, so 0x01 goes back to
// 0x80.
uint8_t Lfsr3(uint8_t x) { return uint8_t((x >> 1) | (((x << 7) ^ (x << 1)) & 0x80)); }

using aesround::SoftOps;
#if defined(__x86_64__)
using aesround::HardOps;
#endif

// A tweak of a prefix and a block number.
void Tweak(uint8_t prefix, uint64_t index, uint8_t out[16]) {
    // Only bytes 0 to 7 need clearing, as the loop writes the index big-endian into bytes 8 to 15.
    // Index 258 gives out[14] = 1 and out[15] = 2. The prefix sits in byte 0, out of the index's
    // reach, so blocks with different roles never share a tweak.
    std::memset(out, 0, 8);
    for (int i = 0; i < 8; ++i) out[15 - i] = uint8_t(index >> (8 * i));
    out[0] |= prefix;
}

// O supplies the block type B and the Load, Store, Xor, Shuffle and Round operations. An instance
// lives for one Seal or Open call and holds the round keys in O's form.
template <class O>
struct Cipher {
    using B = typename O::B;
    B key[17];

    ZV_AES_TARGET explicit Cipher(const uint8_t (*k)[16]) {
        for (int i = 0; i < 17; ++i) key[i] = O::Load(k[i]);
    }
    // One block of Deoxys-BC-384 under the tweak.
    ZV_AES_TARGET B Encrypt(B tweak, B in) const {
        // Key 0 is mixed in before the first round; keys 1 to 16 each go into one round.
        B s = O::Xor(in, O::Xor(tweak, key[0]));
        for (int i = 1; i < 17; ++i) {
            // The tweak's schedule is the byte permutation alone, so it is cheap to advance here.
            // The key's words also need an LFSR step and come precomputed.
            tweak = O::Shuffle(tweak, kH);
            s = O::Round(s, O::Xor(tweak, key[i]));
        }
        return s;
    }
    // The XOR of every block enciphered under its tweak, the last one padded (10*).
    ZV_AES_TARGET void Absorb(B& auth, const uint8_t* p, size_t n, uint8_t prefix, uint8_t lastPrefix) const {
        uint8_t tw[16];
        uint64_t i = 0;
        // Takes full blocks only. With n = 33, blocks 0 and 1 are handled here and one byte is
        // left for index 2; with n = 32 nothing is left and no padding block is added; with n = 0
        // auth is unchanged.
        for (; 16 * (i + 1) <= n; ++i) {
            Tweak(prefix, i, tw);
            auth = O::Xor(auth, Encrypt(O::Load(tw), O::Load(p + 16 * i)));
        }
        if (n % 16) {
            uint8_t last[16] = {};
            std::memcpy(last, p + 16 * i, n % 16);
            last[n % 16] = 0x80;
            // The separate prefix keeps a padded block apart from a full one with the same bytes,
            // such as 15 bytes of data against those 15 followed by 0x80.
            Tweak(lastPrefix, i, tw);
            auth = O::Xor(auth, Encrypt(O::Load(tw), O::Load(last)));
        }
    }
    ZV_AES_TARGET void Tag(const uint8_t* nonce, std::span<const uint8_t> aad, const uint8_t* plain, size_t n,
                           uint8_t tag[16]) const {
        // XORing a value with itself gives the zero block without O needing an operation for it.
        B auth = O::Xor(key[0], key[0]);
        Absorb(auth, aad.data(), aad.size(), kPrefixAd, kPrefixAdLast);
        Absorb(auth, plain, n, kPrefixMsg, kPrefixMsgLast);
        uint8_t tw[16];
        // One prefix byte and the 15-byte nonce fill the tweak exactly. The nonce enters the tag
        // only in this last encryption.
        tw[0] = kPrefixTag;
        std::memcpy(tw + 1, nonce, kNonceSize);
        O::Store(tag, Encrypt(O::Load(tw), auth));
    }
    // out = in XOR the keystream: the nonce block enciphered under the tag (top bit set) XOR the
    // block number.
    ZV_AES_TARGET void Ctr(const uint8_t* nonce, const uint8_t tag[16], const uint8_t* in, size_t n,
                           uint8_t* out) const {
        uint8_t nb[16], tw[16], ks[16];
        nb[0] = 0;
        std::memcpy(nb + 1, nonce, kNonceSize);
        const B block = O::Load(nb);
        for (uint64_t j = 0; 16 * j < n; ++j) {
            // Starts from the tag afresh for each block, since the counter is XORed into tw below.
            std::memcpy(tw, tag, 16);
            // Every prefix used for the tag has this bit clear, so keystream tweaks cannot
            // coincide with those.
            tw[0] |= 0x80;
            for (int i = 0; i < 8; ++i) tw[15 - i] ^= uint8_t(j >> (8 * i));
            O::Store(ks, Encrypt(O::Load(tw), block));
            const size_t m = std::min<size_t>(16, n - 16 * j);
            // Each input byte is read before the same position is written, which is what lets in
            // and out be the same memory. For n = 33 the last block has m = 1.
            for (size_t i = 0; i < m; ++i) out[16 * j + i] = uint8_t(in[16 * j + i] ^ ks[i]);
        }
    }
};

template <class O>
ZV_AES_TARGET void SealWith(const uint8_t (*key)[16], const uint8_t* nonce, std::span<const uint8_t> aad,
                            const uint8_t* in, size_t n, uint8_t* out) {
    Cipher<O> c(key);
    uint8_t tag[16];
    // Must come before Ctr: the keystream depends on the tag, and with in == out Ctr overwrites
    // the plaintext that the tag covers.
    c.Tag(nonce, aad, in, n, tag);
    c.Ctr(nonce, tag, in, n, out);
    std::memcpy(out + n, tag, 16);
}

template <class O>
ZV_AES_TARGET bool OpenWith(const uint8_t (*key)[16], const uint8_t* nonce, std::span<const uint8_t> aad,
                            const uint8_t* in, size_t n, uint8_t* out) {
    // Without this check, n - kTagSize would wrap to a huge length. out is left untouched on this
    // path.
    if (n < kTagSize) return false;
    const size_t m = n - kTagSize;
    Cipher<O> c(key);
    uint8_t tag[16], want[16];
    std::memcpy(tag, in + m, 16);
    // Until the comparison below succeeds, out holds plaintext that has not been verified.
    c.Ctr(nonce, tag, in, m, out);
    c.Tag(nonce, aad, out, m, want);
    // Collects the differences of all 16 bytes without stopping early, so the time does not tell
    // where the first mismatch lies.
    uint8_t diff = 0;
    for (int i = 0; i < 16; ++i) diff |= uint8_t(tag[i] ^ want[i]);
    if (diff) {
        std::memset(out, 0, m);
        return false;
    }
    return true;
}

}  // namespace

Aead::Aead(std::span<const uint8_t> key, bool portable) : hardware_(!portable && aesround::Accelerated()) {
    // Throws before any key byte is read, since the copies below take 32 bytes unconditionally.
    if (key.size() != kKeySize) throw std::invalid_argument("deoxys: key size");
    uint8_t tk2[16], tk3[16];
    std::memcpy(tk2, key.data() + 16, 16);
    std::memcpy(tk3, key.data(), 16);
    uint8_t rc = 0x2f;
    // Runs 17 times. Each key is stored before the words advance, so key 0 uses the two key halves
    // as given.
    for (int r = 0; r <= kRounds; ++r) {
        uint8_t* k = keyTweakey_[r];
        for (int i = 0; i < 16; ++i) k[i] = uint8_t(tk2[i] ^ tk3[i]);
        // The round constant: 1, 2, 4, 8 down the first column, the round's constant down the second.
        const uint8_t col0[4] = {1, 2, 4, 8};
        for (int i = 0; i < 4; ++i) {
            k[i] ^= col0[i];
            k[4 + i] ^= rc;
        }
        // Doubles rc in AES's field, reducing when the top bit falls out: 0x2f, 0x5e, 0xbc, then
        // 0x178 ^ 0x1b, cut to 0x63.
        rc = uint8_t((rc << 1) ^ ((rc >> 7) * 0x1b));
        Permute(tk2);
        Permute(tk3);
        for (int i = 0; i < 16; ++i) {
            tk2[i] = Lfsr2(tk2[i]);
            tk3[i] = Lfsr3(tk3[i]);
        }
    }
    // Writes through volatile pointers, so the compiler may not drop them as dead stores to locals
    // about to vanish.
    volatile uint8_t* p2 = tk2;
    volatile uint8_t* p3 = tk3;
    for (int i = 0; i < 16; ++i) {
        p2[i] = 0;
        p3[i] = 0;
    }
}

Aead::~Aead() {
    volatile uint8_t* p = &keyTweakey_[0][0];
    for (size_t i = 0; i < sizeof keyTweakey_; ++i) p[i] = 0;
}

void Aead::Seal(const uint8_t* nonce, std::span<const uint8_t> aad, const uint8_t* in, size_t n,
                uint8_t* out) const {
#if defined(__x86_64__)
    // Outside x86-64 this branch is not compiled, and the table-driven form runs whatever
    // hardware_ says.
    if (hardware_) return SealWith<HardOps>(keyTweakey_, nonce, aad, in, n, out);
#endif
    SealWith<SoftOps>(keyTweakey_, nonce, aad, in, n, out);
}

bool Aead::Open(const uint8_t* nonce, std::span<const uint8_t> aad, const uint8_t* in, size_t n,
                uint8_t* out) const {
#if defined(__x86_64__)
    if (hardware_) return OpenWith<HardOps>(keyTweakey_, nonce, aad, in, n, out);
#endif
    return OpenWith<SoftOps>(keyTweakey_, nonce, aad, in, n, out);
}

}  // namespace core::deoxys
