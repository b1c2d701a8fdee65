/*
 * Implements two authenticated ciphers built on the AES round, over one shared skeleton. Aead
 * keeps the key and picks the cipher and the round form for each call. SealWith and OpenWith then
 * build a fresh state and run it in a fixed order: Init, the associated data, the message block by
 * block, and Final for the tag. Plaintext is fed back into the state on both sides, so sealing and
 * opening reach the same state and the same tag only if they absorb identical blocks.
 */
#include "core/engine/common/aegis/aegis.h"

#include <cstring>
#include <stdexcept>

#include "core/engine/common/aesround/ops.h"

namespace core::aegis {

namespace {

const uint8_t kC0[16] = {0x00, 0x01, 0x01, 0x02, 0x03, 0x05, 0x08, 0x0d,
                         0x15, 0x22, 0x37, 0x59, 0x90, 0xe9, 0x79, 0x62};
const uint8_t kC1[16] = {0xdb, 0x3d, 0x18, 0x55, 0x6d, 0xc2, 0x2f, 0xf1,
                         0x20, 0x11, 0x31, 0x42, 0x73, 0xb5, 0x28, 0xdd};

using aesround::SoftOps;
#if defined(__x86_64__)
using aesround::HardOps;
#endif

// Writes both lengths in bits, little endian, associated data first: ad = 13 gives 104, so out[0]
// is 0x68 and out[1] to out[7] are 0.
void Lengths(size_t ad, size_t msg, uint8_t out[16]) {
    const uint64_t a = uint64_t(ad) * 8, m = uint64_t(msg) * 8;
    for (int i = 0; i < 8; ++i) {
        out[i] = uint8_t(a >> (8 * i));
        out[8 + i] = uint8_t(m >> (8 * i));
    }
}

// Eight AES blocks of state that take in 32 bytes per update. Key only reads the state, so a
// block's keystream has to be drawn before the Update that absorbs that block.
template <class O>
struct State128L {
    using B = typename O::B;
    static constexpr size_t kRate = 32;
    B s[8];

    ZV_AES_TARGET void Update(B m0, B m1) {
        // The old s[7] feeds s[0] at the end but is overwritten first, hence the copy. Going from
        // the highest index down lets the other lines read their lower neighbour before it
        // changes.
        B t7 = s[7];
        s[7] = O::Round(s[6], s[7]);
        s[6] = O::Round(s[5], s[6]);
        s[5] = O::Round(s[4], s[5]);
        s[4] = O::Round(s[3], O::Xor(s[4], m1));
        s[3] = O::Round(s[2], s[3]);
        s[2] = O::Round(s[1], s[2]);
        s[1] = O::Round(s[0], s[1]);
        s[0] = O::Round(t7, O::Xor(s[0], m0));
    }
    ZV_AES_TARGET void Init(const uint8_t* key, const uint8_t* nonce) {
        B k = O::Load(key), n = O::Load(nonce), c0 = O::Load(kC0), c1 = O::Load(kC1);
        s[0] = O::Xor(k, n);
        s[1] = c1;
        s[2] = c0;
        s[3] = c1;
        s[4] = O::Xor(k, n);
        s[5] = O::Xor(k, c0);
        s[6] = O::Xor(k, c1);
        s[7] = O::Xor(k, c0);
        // Ten updates spread key and nonce over the whole state before data enters it.
        for (int i = 0; i < 10; ++i) Update(n, k);
    }
    ZV_AES_TARGET void Absorb(const uint8_t* p) { Update(O::Load(p), O::Load(p + 16)); }
    ZV_AES_TARGET void Key(B& z0, B& z1) const {
        z0 = O::Xor(O::Xor(s[6], s[1]), O::And(s[2], s[3]));
        z1 = O::Xor(O::Xor(s[2], s[5]), O::And(s[6], s[7]));
    }
    ZV_AES_TARGET void Enc(const uint8_t* in, uint8_t* out) {
        B z0, z1;
        Key(z0, z1);
        // Both halves are loaded before the first store, which is what allows in and out to be the
        // same memory.
        B t0 = O::Load(in), t1 = O::Load(in + 16);
        O::Store(out, O::Xor(t0, z0));
        O::Store(out + 16, O::Xor(t1, z1));
        Update(t0, t1);
    }
    // Decrypts one block; with len < kRate only the first len bytes are data (in is padded).
    ZV_AES_TARGET void Dec(const uint8_t* in, uint8_t* out, size_t len = kRate) {
        B z0, z1;
        Key(z0, z1);
        uint8_t p[kRate];
        O::Store(p, O::Xor(O::Load(in), z0));
        O::Store(p + 16, O::Xor(O::Load(in + 16), z1));
        // XORing the padding with the keystream leaves keystream bytes past len. Enc absorbed
        // zeros there, so they must be zeroed before Update or the tag of a partial block would
        // not match.
        std::memset(p + len, 0, kRate - len);
        std::memcpy(out, p, len);
        Update(O::Load(p), O::Load(p + 16));
    }
    ZV_AES_TARGET void Final(size_t ad, size_t msg, uint8_t* tag, size_t tagSize) {
        uint8_t lens[16];
        Lengths(ad, msg, lens);
        // The lengths go into the tag because zero padding hides them: one byte 0x00 and two bytes
        // 0x00 0x00 fill the same padded block.
        B t = O::Xor(s[2], O::Load(lens));
        for (int i = 0; i < 7; ++i) Update(t, t);
        if (tagSize == 16) {
            // The short tag folds s[0] to s[6] and leaves out s[7], while the 32-byte tag uses all
            // eight blocks. The short one can therefore not be derived from the long one.
            B r = s[0];
            for (int i = 1; i < 7; ++i) r = O::Xor(r, s[i]);
            O::Store(tag, r);
        } else {
            O::Store(tag, O::Xor(O::Xor(s[0], s[1]), O::Xor(s[2], s[3])));
            O::Store(tag + 16, O::Xor(O::Xor(s[4], s[5]), O::Xor(s[6], s[7])));
        }
    }
};

// The same scheme with six blocks of state and one 16-byte message block per update; key and nonce
// are two blocks each.
template <class O>
struct State256 {
    using B = typename O::B;
    static constexpr size_t kRate = 16;
    B s[6];

    ZV_AES_TARGET void Update(B m) {
        // Saved for s[0], as in State128L.
        B t5 = s[5];
        s[5] = O::Round(s[4], s[5]);
        s[4] = O::Round(s[3], s[4]);
        s[3] = O::Round(s[2], s[3]);
        s[2] = O::Round(s[1], s[2]);
        s[1] = O::Round(s[0], s[1]);
        s[0] = O::Round(t5, O::Xor(s[0], m));
    }
    ZV_AES_TARGET void Init(const uint8_t* key, const uint8_t* nonce) {
        B k0 = O::Load(key), k1 = O::Load(key + 16), n0 = O::Load(nonce), n1 = O::Load(nonce + 16);
        B c0 = O::Load(kC0), c1 = O::Load(kC1);
        B kn0 = O::Xor(k0, n0), kn1 = O::Xor(k1, n1);
        s[0] = kn0;
        s[1] = kn1;
        s[2] = c1;
        s[3] = c0;
        s[4] = O::Xor(k0, c0);
        s[5] = O::Xor(k1, c1);
        // Sixteen updates in all, cycling through the two key halves and their XOR with the nonce
        // halves; the order is part of the algorithm.
        for (int i = 0; i < 4; ++i) {
            Update(k0);
            Update(k1);
            Update(kn0);
            Update(kn1);
        }
    }
    ZV_AES_TARGET void Absorb(const uint8_t* p) { Update(O::Load(p)); }
    ZV_AES_TARGET B Key() const { return O::Xor(O::Xor(s[1], s[4]), O::Xor(s[5], O::And(s[2], s[3]))); }
    ZV_AES_TARGET void Enc(const uint8_t* in, uint8_t* out) {
        B z = Key();
        B t = O::Load(in);
        O::Store(out, O::Xor(t, z));
        Update(t);
    }
    ZV_AES_TARGET void Dec(const uint8_t* in, uint8_t* out, size_t len = kRate) {
        uint8_t p[kRate];
        O::Store(p, O::Xor(O::Load(in), Key()));
        std::memset(p + len, 0, kRate - len);
        std::memcpy(out, p, len);
        Update(O::Load(p));
    }
    ZV_AES_TARGET void Final(size_t ad, size_t msg, uint8_t* tag, size_t tagSize) {
        uint8_t lens[16];
        Lengths(ad, msg, lens);
        B t = O::Xor(s[3], O::Load(lens));
        for (int i = 0; i < 7; ++i) Update(t);
        if (tagSize == 16) {
            // Here all six blocks go into the short tag.
            B r = s[0];
            for (int i = 1; i < 6; ++i) r = O::Xor(r, s[i]);
            O::Store(tag, r);
        } else {
            O::Store(tag, O::Xor(O::Xor(s[0], s[1]), s[2]));
            O::Store(tag + 16, O::Xor(O::Xor(s[3], s[4]), s[5]));
        }
    }
};

// Feeds whole blocks, then a zero-padded tail: 40 bytes at a rate of 32 make one full block and
// one holding 8 bytes. Empty data causes no update.
template <class S>
ZV_AES_TARGET void Absorb(S& st, std::span<const uint8_t> aad) {
    constexpr size_t R = S::kRate;
    size_t i = 0;
    for (; i + R <= aad.size(); i += R) st.Absorb(aad.data() + i);
    if (i < aad.size()) {
        uint8_t buf[R] = {};
        std::memcpy(buf, aad.data() + i, aad.size() - i);
        st.Absorb(buf);
    }
}

template <class S>
ZV_AES_TARGET void SealWith(const uint8_t* key, const uint8_t* nonce, std::span<const uint8_t> aad,
                            const uint8_t* in, size_t n, uint8_t* out, size_t tagSize) {
    constexpr size_t R = S::kRate;
    S st;
    st.Init(key, nonce);
    Absorb(st, aad);
    size_t i = 0;
    for (; i + R <= n; i += R) st.Enc(in + i, out + i);
    // The tail is encrypted as a padded block, but only its n - i real bytes are copied out, so
    // the tag can follow directly at out + n.
    if (i < n) {
        uint8_t buf[R] = {};
        std::memcpy(buf, in + i, n - i);
        st.Enc(buf, buf);
        std::memcpy(out + i, buf, n - i);
    }
    st.Final(aad.size(), n, out + n, tagSize);
}

template <class S>
ZV_AES_TARGET bool OpenWith(const uint8_t* key, const uint8_t* nonce, std::span<const uint8_t> aad,
                            const uint8_t* in, size_t n, uint8_t* out, size_t tagSize) {
    constexpr size_t R = S::kRate;
    // Checked before the subtraction, which would wrap for an input shorter than the tag; out is
    // not touched in this case.
    if (n < tagSize) return false;
    const size_t m = n - tagSize;
    uint8_t tag[32];
    std::memcpy(tag, in + m, tagSize);
    S st;
    st.Init(key, nonce);
    Absorb(st, aad);
    size_t i = 0;
    for (; i + R <= m; i += R) st.Dec(in + i, out + i);
    if (i < m) {
        uint8_t buf[R] = {};
        std::memcpy(buf, in + i, m - i);
        // Dec gets the real length so that it writes only m - i bytes and absorbs the padding as
        // zeros.
        st.Dec(buf, out + i, m - i);
    }
    uint8_t want[32];
    st.Final(aad.size(), m, want, tagSize);
    uint8_t diff = 0;
    // Gathers the differences over the whole tag instead of stopping at the first, so the time
    // taken does not depend on where the tags differ.
    for (size_t j = 0; j < tagSize; ++j) diff |= uint8_t(tag[j] ^ want[j]);
    if (diff) {
        // The plaintext is already in out, since the tag can only be computed after decrypting, so
        // a mismatch has to wipe it.
        std::memset(out, 0, m);
        return false;
    }
    return true;
}

}  // namespace

// The size checks guard fixed buffers: the key must fit key_, and Final writes either 16 or 32
// bytes. A 16-byte key leaves the upper half of key_ unset, which State128L does not read.
Aead::Aead(Variant variant, std::span<const uint8_t> key, size_t tagSize, bool portable)
    : variant_(variant), tagSize_(tagSize), hardware_(!portable && aesround::Accelerated()) {
    if (key.size() != KeySize(variant)) throw std::invalid_argument("aegis: key size");
    if (tagSize != 16 && tagSize != 32) throw std::invalid_argument("aegis: tag size");
    std::memcpy(key_, key.data(), key.size());
}

Aead::~Aead() {
    // Writing through a volatile pointer keeps the compiler from dropping stores to an object that
    // is about to die.
    volatile uint8_t* p = key_;
    for (size_t i = 0; i < sizeof key_; ++i) p[i] = 0;
}

void Aead::Seal(const uint8_t* nonce, std::span<const uint8_t> aad, const uint8_t* in, size_t n,
                uint8_t* out) const {
#if defined(__x86_64__)
    // HardOps is declared only for x86-64, so other builds go straight to the portable round.
    if (hardware_) {
        if (variant_ == Variant::Aegis128L)
            return SealWith<State128L<HardOps>>(key_, nonce, aad, in, n, out, tagSize_);
        return SealWith<State256<HardOps>>(key_, nonce, aad, in, n, out, tagSize_);
    }
#endif
    if (variant_ == Variant::Aegis128L)
        return SealWith<State128L<SoftOps>>(key_, nonce, aad, in, n, out, tagSize_);
    SealWith<State256<SoftOps>>(key_, nonce, aad, in, n, out, tagSize_);
}

// Picks the state type as Seal does. The round form need not match the one used for sealing,
// because both compute the same bytes.
bool Aead::Open(const uint8_t* nonce, std::span<const uint8_t> aad, const uint8_t* in, size_t n,
                uint8_t* out) const {
#if defined(__x86_64__)
    if (hardware_) {
        if (variant_ == Variant::Aegis128L)
            return OpenWith<State128L<HardOps>>(key_, nonce, aad, in, n, out, tagSize_);
        return OpenWith<State256<HardOps>>(key_, nonce, aad, in, n, out, tagSize_);
    }
#endif
    if (variant_ == Variant::Aegis128L)
        return OpenWith<State128L<SoftOps>>(key_, nonce, aad, in, n, out, tagSize_);
    return OpenWith<State256<SoftOps>>(key_, nonce, aad, in, n, out, tagSize_);
}

}  // namespace core::aegis
