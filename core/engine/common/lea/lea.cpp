/*
 * Expands a key into per-round words, encrypts 16-byte blocks with additions, rotations and XORs,
 * and builds authenticated encryption on top. The Gcm constructor encrypts a zero block and
 * converts the result into the key that Polyval needs. Seal encrypts with Ctr and then runs Tag
 * over the ciphertext; Open runs Tag first and calls Ctr only on a match. Both directions use the
 * cipher forwards, so no block decryption exists. Counter value 1 is kept for the tag and data
 * starts at 2.
 */
#include "core/engine/common/lea/lea.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/engine/common/gcmsiv/gcmsiv.h"

namespace core::lea {

namespace {

constexpr uint32_t kDelta[8] = {0xc3efe9db, 0x44626b02, 0x79e27c8a, 0x78df30ec,
                                0x715ea49e, 0xc785da0a, 0xe04ef22a, 0xe5c40957};

inline uint32_t Rol(uint32_t x, int n) {
    // Key setup passes counts up to 31 + 5 = 36, which the mask turns into 4. Zero is handled
    // apart because shifting a 32-bit value by 32 is undefined.
    n &= 31;
    return n ? (x << n) | (x >> (32 - n)) : x;
}
inline uint32_t Ror(uint32_t x, int n) { return Rol(x, 32 - (n & 31)); }

uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// GHASH computed by POLYVAL: the blocks byte-reversed, the key byte-reversed and doubled.
void Reverse16(const uint8_t* in, uint8_t* out) {
    for (int i = 0; i < 16; ++i) out[i] = in[15 - i];
}

// Each call zero-pads its own last block, so 20 bytes become two blocks, and whatever is hashed
// next starts on a block boundary. Empty input adds nothing.
void GhashUpdate(gcmsiv::Polyval& p, const uint8_t* data, size_t n) {
    uint8_t block[16];
    for (size_t i = 0; i < n; i += 16) {
        uint8_t padded[16] = {};
        std::memcpy(padded, data + i, std::min<size_t>(16, n - i));
        Reverse16(padded, block);
        p.Update(block, 16);
    }
}

}  // namespace

Block::Block(std::span<const uint8_t> key) {
    const size_t words = key.size() / 4;
    if (key.size() != 16 && key.size() != 24 && key.size() != 32)
        throw std::invalid_argument("lea: key size");
    uint32_t t[8];
    for (size_t i = 0; i < words; ++i) t[i] = Le32(key.data() + 4 * i);
    rounds_ = key.size() == 16 ? 24 : key.size() == 24 ? 28 : 32;
    for (int i = 0; i < rounds_; ++i) {
        uint32_t* rk = rk_[i];
        if (words == 4) {
            const uint32_t d = kDelta[i % 4];
            t[0] = Rol(t[0] + Rol(d, i), 1);
            t[1] = Rol(t[1] + Rol(d, i + 1), 3);
            t[2] = Rol(t[2] + Rol(d, i + 2), 6);
            t[3] = Rol(t[3] + Rol(d, i + 3), 11);
            rk[0] = t[0];
            rk[1] = t[1];
            rk[2] = t[2];
            // A 16-byte key yields four new words a round, so t[1] fills three of the six slots.
            rk[3] = t[1];
            rk[4] = t[3];
            rk[5] = t[1];
        } else if (words == 6) {
            const uint32_t d = kDelta[i % 6];
            const int shifts[6] = {1, 3, 6, 11, 13, 17};
            for (int j = 0; j < 6; ++j) {
                t[j] = Rol(t[j] + Rol(d, i + j), shifts[j]);
                rk[j] = t[j];
            }
        } else {
            const uint32_t d = kDelta[i % 8];
            const int shifts[6] = {1, 3, 6, 11, 13, 17};
            for (int j = 0; j < 6; ++j) {
                // Six of the eight words are renewed per round, and the window moves on by six:
                // round 0 takes words 0 to 5, round 1 takes 6, 7, 0, 1, 2, 3.
                uint32_t& w = t[(6 * i + j) % 8];
                w = Rol(w + Rol(d, i + j), shifts[j]);
                rk[j] = w;
            }
        }
    }
    std::fill(std::begin(t), std::end(t), 0);
}

Block::~Block() {
    // Writing through volatile keeps the compiler from dropping stores to an object that is about
    // to die.
    volatile uint32_t* p = &rk_[0][0];
    for (size_t i = 0; i < sizeof rk_ / sizeof(uint32_t); ++i) p[i] = 0;
}

void Block::Encrypt(const uint8_t in[16], uint8_t out[16]) const {
    // The whole input is loaded before any output is written, so in and out may be the same block.
    uint32_t x0 = Le32(in), x1 = Le32(in + 4), x2 = Le32(in + 8), x3 = Le32(in + 12);
    for (int i = 0; i < rounds_; ++i) {
        const uint32_t* rk = rk_[i];
        const uint32_t n0 = Rol((x0 ^ rk[0]) + (x1 ^ rk[1]), 9);
        const uint32_t n1 = Ror((x1 ^ rk[2]) + (x2 ^ rk[3]), 5);
        const uint32_t n2 = Ror((x2 ^ rk[4]) + (x3 ^ rk[5]), 3);
        // The old x0 must move to x3 before n0 replaces it.
        x3 = x0;
        x0 = n0;
        x1 = n1;
        x2 = n2;
    }
    PutLe32(out, x0);
    PutLe32(out + 4, x1);
    PutLe32(out + 8, x2);
    PutLe32(out + 12, x3);
}

Gcm::Gcm(std::span<const uint8_t> key, bool portable) : block_(key), portable_(portable) {
    uint8_t zero[16] = {}, h[16], r[16];
    block_.Encrypt(zero, h);
    Reverse16(h, r);
    // Times x in POLYVAL's field: a shift up by one, reduced.
    uint64_t lo = 0, hi = 0;
    // Loads r as a little-endian 128-bit number: r[0] is the lowest byte of lo, r[15] the highest
    // of hi.
    for (int i = 7; i >= 0; --i) {
        lo = lo << 8 | r[i];
        hi = hi << 8 | r[8 + i];
    }
    const bool carry = hi >> 63;
    // hi goes first because it takes in the top bit of lo, which the next shift discards.
    hi = hi << 1 | lo >> 63;
    lo <<= 1;
    // The bit shifted out stands for x^128, which reduces to x^127 + x^126 + x^121 + 1. With only
    // the top bit of hi set, the result is lo = 1 and hi = 0xC200000000000000.
    if (carry) {
        lo ^= 1;
        hi ^= 0xC200000000000000ULL;
    }
    for (int i = 0; i < 8; ++i) {
        hashKey_[i] = uint8_t(lo >> (8 * i));
        hashKey_[8 + i] = uint8_t(hi >> (8 * i));
    }
}

Gcm::~Gcm() {
    volatile uint8_t* p = hashKey_;
    for (size_t i = 0; i < sizeof hashKey_; ++i) p[i] = 0;
}

void Gcm::Tag(const uint8_t* nonce, std::span<const uint8_t> aad, const uint8_t* ct, size_t n,
              uint8_t tag[16]) const {
    gcmsiv::Polyval p(hashKey_, portable_);
    GhashUpdate(p, aad.data(), aad.size());
    GhashUpdate(p, ct, n);
    uint8_t lens[16];
    // Lengths are hashed in bits, big-endian: 3 bytes of aad put 24 into lens[7].
    const uint64_t a = uint64_t(aad.size()) * 8, c = uint64_t(n) * 8;
    for (int i = 0; i < 8; ++i) {
        lens[7 - i] = uint8_t(a >> (8 * i));
        lens[15 - i] = uint8_t(c >> (8 * i));
    }
    GhashUpdate(p, lens, 16);
    uint8_t sum[16], s[16];
    p.Sum(sum);
    Reverse16(sum, s);
    uint8_t j0[16];
    std::memcpy(j0, nonce, kNonceSize);
    j0[12] = j0[13] = j0[14] = 0;
    j0[15] = 1;
    uint8_t ek[16];
    block_.Encrypt(j0, ek);
    // The encrypted counter block masks the hash, so the tag depends on the nonce as well as on
    // the hashed data.
    for (int i = 0; i < 16; ++i) tag[i] = uint8_t(s[i] ^ ek[i]);
}

void Gcm::Ctr(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out) const {
    uint8_t ctr[16], ks[16];
    std::memcpy(ctr, nonce, kNonceSize);
    // Tag uses counter 1 with the same nonce; starting there would encrypt data with the block
    // that masks the tag.
    uint32_t count = 2;
    for (size_t done = 0; done < n; done += 16, ++count) {
        ctr[12] = uint8_t(count >> 24);
        ctr[13] = uint8_t(count >> 16);
        ctr[14] = uint8_t(count >> 8);
        ctr[15] = uint8_t(count);
        block_.Encrypt(ctr, ks);
        // The last block may be short: for n = 20 the passes cover 16 and then 4 bytes, and the
        // rest of ks is unused.
        const size_t m = std::min<size_t>(16, n - done);
        for (size_t i = 0; i < m; ++i) out[done + i] = uint8_t(in[done + i] ^ ks[i]);
    }
}

void Gcm::Seal(const uint8_t* nonce, std::span<const uint8_t> aad, const uint8_t* in, size_t n,
               uint8_t* out) const {
    // Must precede Tag, which authenticates the ciphertext that this leaves in out.
    Ctr(nonce, in, n, out);
    Tag(nonce, aad, out, n, out + n);
}

bool Gcm::Open(const uint8_t* nonce, std::span<const uint8_t> aad, const uint8_t* in, size_t n,
               uint8_t* out) const {
    if (n < kTagSize) return false;
    const size_t m = n - kTagSize;
    uint8_t tag[16], want[16];
    std::memcpy(tag, in + m, 16);
    // Runs before Ctr because, when in and out are the same memory, decryption overwrites the
    // ciphertext being hashed.
    Tag(nonce, aad, in, m, want);
    uint8_t diff = 0;
    // Collects the differences of all 16 bytes, so the time taken does not tell where the first
    // mismatch is.
    for (int i = 0; i < 16; ++i) diff |= uint8_t(tag[i] ^ want[i]);
    if (diff) {
        std::memset(out, 0, m);
        return false;
    }
    Ctr(nonce, in, m, out);
    return true;
}

}  // namespace core::lea
