/*
 * Implements the lattice encryption and wraps it into key generation, encapsulation and
 * decapsulation. Polynomials have 256 coefficients, kept below q between steps; products are taken
 * in the NTT domain, while noise and message are added in the normal one during encryption.
 * FromSeed and EncapsulateDerand are deterministic, and Generate and Encapsulate only feed them
 * random bytes. Decapsulate decrypts, encrypts the result again with the same derived randomness
 * and compares, so PkeEncrypt must give the same bytes for the same input on both sides.
 */
#include "core/engine/common/mlkem/mlkem.h"

#include <cstring>

#include "core/engine/common/crypto/crypto.h"

namespace core::mlkem {

const Error ErrInvalidEncapsulationKey = errors::Sentinel("mlkem: invalid encapsulation key");
const Error ErrInvalidDecapsulationKey = errors::Sentinel("mlkem: invalid decapsulation key");
const Error ErrInvalidCiphertext = errors::Sentinel("mlkem: invalid ciphertext size");

namespace {

constexpr uint32_t kQ = 3329;
constexpr int kK = 3;
constexpr int kN = 256;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;
constexpr size_t kPkeSecretSize = kK * kPolyBytes;

using Poly = std::array<uint16_t, kN>;
using Vec = std::array<Poly, kK>;
using Matrix = std::array<Vec, kK>;

// Needs b below q: the products then stay under 3329 * 3329, about 11 million, and fit 32 bits.
uint32_t PowMod(uint32_t b, uint32_t e) {
    uint32_t r = 1;
    for (; e; e >>= 1, b = b * b % kQ)
        if (e & 1) r = r * b % kQ;
    return r;
}

// Reverses the low seven bits: 1 becomes 64 and 3 becomes 96.
uint32_t BitRev7(uint32_t i) {
    uint32_t r = 0;
    for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
    return r;
}

struct Tables {
    std::array<uint16_t, 128> zetas;   // 17^BitRev7(i)
    std::array<uint16_t, 128> gammas;  // 17^(2 BitRev7(i) + 1)
    Tables() {
        for (uint32_t i = 0; i < 128; ++i) {
            zetas[i] = static_cast<uint16_t>(PowMod(17, BitRev7(i)));
            gammas[i] = static_cast<uint16_t>(PowMod(17, 2 * BitRev7(i) + 1));
        }
    }
};
const Tables& T() {
    // Built on the first call, and only once even when several threads arrive together.
    static const Tables t;
    return t;
}

// Seven layers, from len 128 down to 2, use zetas 1 to 127 in order. The result is 128 pairs, not
// 256 single values, which is why MulAcc works on pairs.
void Ntt(Poly& f) {
    int i = 1;
    for (int len = 128; len >= 2; len /= 2) {
        for (int start = 0; start < kN; start += 2 * len) {
            uint32_t zeta = T().zetas[i++];
            for (int j = start; j < start + len; ++j) {
                uint32_t t = zeta * f[j + len] % kQ;
                // Must come before the next line, which overwrites f[j]. Adding q first keeps the
                // unsigned difference from wrapping.
                f[j + len] = static_cast<uint16_t>((f[j] + kQ - t) % kQ);
                f[j] = static_cast<uint16_t>((f[j] + t) % kQ);
            }
        }
    }
}

// Undoes the layers of Ntt in reverse order, so the zetas are taken from 127 down to 1.
void InvNtt(Poly& f) {
    int i = 127;
    for (int len = 2; len <= 128; len *= 2) {
        for (int start = 0; start < kN; start += 2 * len) {
            uint32_t zeta = T().zetas[i--];
            for (int j = start; j < start + len; ++j) {
                uint32_t t = f[j];
                f[j] = static_cast<uint16_t>((t + f[j + len]) % kQ);
                f[j + len] = static_cast<uint16_t>(zeta * ((f[j + len] + kQ - t) % kQ) % kQ);
            }
        }
    }
    // Each of the seven layers doubled the values, 128 times in all. 3303 is the inverse of 128:
    // 128 * 3303 = 422784 = 127 * 3329 + 1.
    for (auto& c : f) c = static_cast<uint16_t>(uint32_t{c} * 3303 % kQ);
}

// h += f * g in the NTT domain.
void MulAcc(Poly& h, const Poly& f, const Poly& g) {
    for (int i = 0; i < 128; ++i) {
        uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
        // Each pair is a0 + a1 X, multiplied modulo X^2 - gamma. a1 * b1 is reduced before the
        // third factor, since three factors below q can reach about 3.7e10 and overflow 32 bits.
        // The result is added to h, so callers must pass a zeroed or already meaningful h.
        uint32_t c0 = (a0 * b0 + (a1 * b1 % kQ) * T().gammas[i]) % kQ;
        uint32_t c1 = (a0 * b1 + a1 * b0) % kQ;
        h[2 * i] = static_cast<uint16_t>((h[2 * i] + c0) % kQ);
        h[2 * i + 1] = static_cast<uint16_t>((h[2 * i + 1] + c1) % kQ);
    }
}

void Add(Poly& a, const Poly& b) {
    for (int i = 0; i < kN; ++i) a[i] = static_cast<uint16_t>((a[i] + b[i]) % kQ);
}

// SampleNTT over SHAKE-128(rho || x || y). The output of a longer squeeze starts with that of a
// shorter one, so a rare shortfall is met by squeezing more from the start.
void SampleNtt(Poly& a, std::span<const uint8_t> rho, uint8_t x, uint8_t y) {
    uint8_t xy[2] = {x, y};
    std::vector<uint8_t> buf;
    for (size_t blocks = 3;; blocks += 2) {
        buf.resize(blocks * 168);
        crypto::Shake128({rho, xy}, buf);
        int j = 0;
        // Three bytes give two 12-bit candidates, and those not below q are dropped to keep the
        // values uniform. Bytes 01 2D 00 give d1 = 0xD01 = 3329, dropped, and d2 = 2, kept. The
        // first 504 bytes hold 336 candidates for 256 places.
        for (size_t p = 0; p + 3 <= buf.size() && j < kN; p += 3) {
            uint32_t d1 = buf[p] | (uint32_t{buf[p + 1]} & 0x0F) << 8;
            uint32_t d2 = buf[p + 1] >> 4 | uint32_t{buf[p + 2]} << 4;
            if (d1 < kQ) a[j++] = static_cast<uint16_t>(d1);
            if (d2 < kQ && j < kN) a[j++] = static_cast<uint16_t>(d2);
        }
        if (j == kN) return;
    }
}

// SamplePolyCBD with eta = 2 over PRF(s, n) = SHAKE-256(s || n, 128 bytes).
void SampleCbd(Poly& f, std::span<const uint8_t> s, uint8_t n) {
    uint8_t b[128];
    uint8_t nb[1] = {n};
    crypto::Shake256({s, nb}, b);
    for (int i = 0; i < kN; ++i) {
        // Each coefficient takes one nibble: two bits counted up, two counted down, giving -2 to 2
        // modulo q. Nibble 1100 gives 0 - 2, stored as 3327.
        uint32_t nib = (b[i / 2] >> (4 * (i & 1))) & 0x0F;
        uint32_t x = (nib & 1) + ((nib >> 1) & 1);
        uint32_t y = ((nib >> 2) & 1) + ((nib >> 3) & 1);
        f[i] = static_cast<uint16_t>((x + kQ - y) % kQ);
    }
}

// Swapping the two index bytes yields the transpose directly. Key generation uses A and encryption
// its transpose; decryption works only if both come from the same rho in this way.
void ExpandMatrix(Matrix& a, std::span<const uint8_t> rho, bool transposed) {
    for (int i = 0; i < kK; ++i)
        for (int j = 0; j < kK; ++j)
            SampleNtt(a[i][j], rho, static_cast<uint8_t>(transposed ? i : j),
                      static_cast<uint8_t>(transposed ? j : i));
}

// Packs two coefficients into three bytes, low bits first: 0xABC and 0x123 become BC 3A 12.
void Encode12(const Poly& f, uint8_t* out) {
    for (int i = 0; i < kN / 2; ++i) {
        uint32_t a0 = f[2 * i], a1 = f[2 * i + 1];
        out[3 * i] = static_cast<uint8_t>(a0);
        out[3 * i + 1] = static_cast<uint8_t>(a0 >> 8 | (a1 & 0x0F) << 4);
        out[3 * i + 2] = static_cast<uint8_t>(a1 >> 4);
    }
}

// False when a coefficient is not below q (the encapsulation key check).
bool Decode12(Poly& f, const uint8_t* in) {
    bool ok = true;
    for (int i = 0; i < kN / 2; ++i) {
        uint32_t a0 = in[3 * i] | (uint32_t{in[3 * i + 1]} & 0x0F) << 8;
        uint32_t a1 = in[3 * i + 1] >> 4 | uint32_t{in[3 * i + 2]} << 4;
        ok &= a0 < kQ && a1 < kQ;
        // Reduced even when the check fails, so f stays in range for callers that ignore the
        // result, such as PkeDecrypt.
        f[2 * i] = static_cast<uint16_t>(a0 % kQ);
        f[2 * i + 1] = static_cast<uint16_t>(a1 % kQ);
    }
    return ok;
}

// Writes 32 * d bytes: 320 for d = 10, 128 for d = 4, 32 for d = 1. Values must be below 2^d, as
// Compress leaves them, or their high bits would spill into the next one.
void EncodeBits(const Poly& f, int d, uint8_t* out) {
    uint64_t acc = 0;
    int bits = 0;
    size_t o = 0;
    for (int i = 0; i < kN; ++i) {
        acc |= uint64_t{f[i]} << bits;
        bits += d;
        while (bits >= 8) {
            out[o++] = static_cast<uint8_t>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
}

void DecodeBits(Poly& f, int d, const uint8_t* in) {
    uint64_t acc = 0;
    int bits = 0;
    size_t p = 0;
    for (int i = 0; i < kN; ++i) {
        while (bits < d) {
            acc |= uint64_t{in[p++]} << bits;
            bits += 8;
        }
        f[i] = static_cast<uint16_t>(acc & ((1u << d) - 1));
        acc >>= d;
        bits -= d;
    }
}

void Compress(Poly& f, int d) {
    // Rounds c * 2^d / q, and the mask wraps 2^d back to 0. With d = 1, coefficients 833 to 2496
    // give 1 and the others 0.
    for (auto& c : f) c = static_cast<uint16_t>(((uint32_t{c} << d) + kQ / 2) / kQ & ((1u << d) - 1));
}

void Decompress(Poly& f, int d) {
    // With d = 1 a bit of 1 becomes 1665, about half of q, and 0 stays 0.
    for (auto& c : f) c = static_cast<uint16_t>((uint32_t{c} * kQ + (1u << (d - 1))) >> d);
}

// K-PKE.Encrypt; ek has been checked.
void PkeEncrypt(std::span<const uint8_t> ek, std::span<const uint8_t> m, std::span<const uint8_t> r,
                uint8_t* ct) {
    Vec t;
    for (int i = 0; i < kK; ++i) Decode12(t[i], ek.data() + i * kPolyBytes);
    auto rho = ek.subspan(kPkeSecretSize, 32);
    Matrix at;
    ExpandMatrix(at, rho, true);
    // The counter gives each noise polynomial its own stream from r: 0 to 2 for y, 3 to 5 for e1,
    // 6 for e2. A repeated number would repeat the noise.
    uint8_t n = 0;
    Vec y, e1;
    Poly e2;
    for (auto& p : y) SampleCbd(p, r, n++);
    for (auto& p : e1) SampleCbd(p, r, n++);
    SampleCbd(e2, r, n++);
    for (auto& p : y) Ntt(p);
    for (int i = 0; i < kK; ++i) {
        Poly u{};
        for (int j = 0; j < kK; ++j) MulAcc(u, at[i][j], y[j]);
        InvNtt(u);
        Add(u, e1[i]);
        Compress(u, kDu);
        EncodeBits(u, kDu, ct + i * 320);
    }
    Poly v{};
    for (int i = 0; i < kK; ++i) MulAcc(v, t[i], y[i]);
    InvNtt(v);
    Add(v, e2);
    Poly mu;
    // Each of the 256 message bits becomes one coefficient, 0 or 1665.
    DecodeBits(mu, 1, m.data());
    Decompress(mu, 1);
    Add(v, mu);
    Compress(v, kDv);
    EncodeBits(v, kDv, ct + kK * 320);
}

void PkeDecrypt(std::span<const uint8_t> dkPke, std::span<const uint8_t> ct, uint8_t* m) {
    Poly w{};
    for (int i = 0; i < kK; ++i) {
        Poly u, s;
        DecodeBits(u, kDu, ct.data() + i * 320);
        Decompress(u, kDu);
        // The ciphertext carries u in the normal domain, while the secret vector is stored already
        // transformed.
        Ntt(u);
        Decode12(s, dkPke.data() + i * kPolyBytes);
        MulAcc(w, s, u);
    }
    InvNtt(w);
    Poly v;
    DecodeBits(v, kDv, ct.data() + kK * 320);
    Decompress(v, kDv);
    // What remains is the message plus small noise. Compress to one bit rounds the noise away:
    // 1665 + 100 gives 1, and 100 gives 0.
    for (int i = 0; i < kN; ++i) v[i] = static_cast<uint16_t>((v[i] + kQ - w[i]) % kQ);
    Compress(v, 1);
    EncodeBits(v, 1, m);
}

bool CheckEk(std::span<const uint8_t> ek) {
    // Comes first because the loop reads 1152 bytes. The last 32 bytes, rho, may have any value.
    if (ek.size() != kEncapsulationKeySize) return false;
    Poly p;
    bool ok = true;
    for (int i = 0; i < kK; ++i) ok &= Decode12(p, ek.data() + i * kPolyBytes);
    return ok;
}

}  // namespace

DecapsulationKey DecapsulationKey::FromSeed(std::span<const uint8_t, kSeedSize> seed, Variant v) {
    auto d = seed.first<32>();
    auto z = seed.last<32>();
    uint8_t g[64];
    uint8_t kByte[1] = {kK};
    if (v == Variant::Kyber)
        crypto::Digest(crypto::Hash::SHA3_512, {d}, g);
    else
        crypto::Digest(crypto::Hash::SHA3_512, {d, kByte}, g);
    // rho is published at the end of the encapsulation key; sigma yields the secret and the noise.
    std::span<const uint8_t> rho(g, 32), sigma(g + 32, 32);
    Matrix a;
    ExpandMatrix(a, rho, false);
    uint8_t n = 0;
    Vec s, e;
    for (auto& p : s) SampleCbd(p, sigma, n++);
    for (auto& p : e) SampleCbd(p, sigma, n++);
    for (auto& p : s) Ntt(p);
    for (auto& p : e) Ntt(p);
    DecapsulationKey key;
    key.variant_ = v;
    key.ek_.resize(kEncapsulationKeySize);
    for (int i = 0; i < kK; ++i) {
        // Starting from e makes the accumulation give A * s + e. It stays in the NTT domain, so e
        // had to be transformed too.
        Poly t = e[i];
        for (int j = 0; j < kK; ++j) MulAcc(t, a[i][j], s[j]);
        Encode12(t, key.ek_.data() + i * kPolyBytes);
    }
    std::memcpy(key.ek_.data() + kPkeSecretSize, rho.data(), 32);
    // Layout: secret vector 1152 bytes, encapsulation key 1184, its SHA3-256 hash 32, z 32,
    // together 2400. Parse and Decapsulate read the parts at these offsets.
    key.dk_.resize(kDecapsulationKeySize);
    for (int i = 0; i < kK; ++i) Encode12(s[i], key.dk_.data() + i * kPolyBytes);
    std::memcpy(key.dk_.data() + kPkeSecretSize, key.ek_.data(), kEncapsulationKeySize);
    crypto::Digest(crypto::Hash::SHA3_256, {key.ek_},
                   key.dk_.data() + kPkeSecretSize + kEncapsulationKeySize);
    std::memcpy(key.dk_.data() + kDecapsulationKeySize - 32, z.data(), 32);
    return key;
}

DecapsulationKey DecapsulationKey::Generate(Variant v) {
    std::array<uint8_t, kSeedSize> seed;
    crypto::RandomBytes(seed);
    return FromSeed(seed, v);
}

Result<DecapsulationKey> DecapsulationKey::Parse(std::span<const uint8_t> dk, Variant v) {
    if (dk.size() != kDecapsulationKeySize) return ErrInvalidDecapsulationKey;
    auto ek = dk.subspan(kPkeSecretSize, kEncapsulationKeySize);
    uint8_t h[32];
    crypto::Digest(crypto::Hash::SHA3_256, {ek}, h);
    // The stored hash must match because Decapsulate uses it without computing it again.
    if (!crypto::ConstantTimeEqual(h, dk.subspan(kPkeSecretSize + kEncapsulationKeySize, 32)) || !CheckEk(ek))
        return ErrInvalidDecapsulationKey;
    DecapsulationKey key;
    key.variant_ = v;
    key.dk_.assign(dk.begin(), dk.end());
    key.ek_.assign(ek.begin(), ek.end());
    return key;
}

Result<SharedKey> DecapsulationKey::Decapsulate(std::span<const uint8_t> ciphertext) const {
    if (ciphertext.size() != kCiphertextSize) return ErrInvalidCiphertext;
    std::span<const uint8_t> dk(dk_);
    auto h = dk.subspan(kPkeSecretSize + kEncapsulationKeySize, 32);
    auto z = dk.subspan(kDecapsulationKeySize - 32, 32);
    uint8_t m[32];
    PkeDecrypt(dk.first(kPkeSecretSize), ciphertext, m);
    uint8_t g[64];
    crypto::Digest(crypto::Hash::SHA3_512, {std::span<const uint8_t>(m), h}, g);
    std::array<uint8_t, kCiphertextSize> again;
    // ek_ was built by FromSeed or checked by Parse, which meets PkeEncrypt's precondition.
    PkeEncrypt(ek_, m, std::span<const uint8_t>(g + 32, 32), again.data());
    // Constant-time choice between the decrypted pre-key and z (ML-KEM: the rejection key).
    uint8_t diff = 0;
    // Collects the differences of all bytes with no early exit, so the running time does not show
    // where the first one is.
    for (size_t i = 0; i < kCiphertextSize; ++i) diff |= again[i] ^ ciphertext[i];
    // 0x00 when the ciphertexts match, 0xFF otherwise. For diff = 0x10 the negation ends in F0, so
    // bit 7 is set; only 0 leaves it clear.
    uint8_t mask = static_cast<uint8_t>(-static_cast<int>((diff | (0u - diff)) >> 7 & 1));
    SharedKey out;
    if (variant_ == Variant::Kyber) {
        uint8_t pre[32], hc[32];
        for (size_t i = 0; i < 32; ++i) pre[i] = static_cast<uint8_t>((g[i] & ~mask) | (z[i] & mask));
        crypto::Digest(crypto::Hash::SHA3_256, {ciphertext}, hc);
        crypto::Shake256({std::span<const uint8_t>(pre), std::span<const uint8_t>(hc)}, out);
        return out;
    }
    SharedKey reject;
    // Computed for matching ciphertexts too, so that both outcomes do the same work.
    crypto::Shake256({z, ciphertext}, reject);
    for (size_t i = 0; i < kSharedKeySize; ++i)
        out[i] = static_cast<uint8_t>((g[i] & ~mask) | (reject[i] & mask));
    return out;
}

Result<Encapsulation> EncapsulateDerand(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m,
                                        Variant v) {
    if (!CheckEk(ek)) return ErrInvalidEncapsulationKey;
    uint8_t msg[32];
    if (v == Variant::Kyber)
        crypto::Digest(crypto::Hash::SHA3_256, {m}, msg);
    else
        std::memcpy(msg, m.data(), 32);
    uint8_t h[32];
    // Ties the key and the randomness to this encapsulation key. Decapsulate takes the same hash
    // from its stored copy.
    crypto::Digest(crypto::Hash::SHA3_256, {ek}, h);
    uint8_t g[64];
    crypto::Digest(crypto::Hash::SHA3_512, {std::span<const uint8_t>(msg), std::span<const uint8_t>(h)}, g);
    Encapsulation out;
    out.ciphertext.resize(kCiphertextSize);
    PkeEncrypt(ek, msg, std::span<const uint8_t>(g + 32, 32), out.ciphertext.data());
    if (v == Variant::Kyber) {
        uint8_t hc[32];
        crypto::Digest(crypto::Hash::SHA3_256, {out.ciphertext}, hc);
        crypto::Shake256({std::span<const uint8_t>(g, 32), std::span<const uint8_t>(hc)}, out.key);
    } else {
        std::memcpy(out.key.data(), g, 32);
    }
    return out;
}

Result<Encapsulation> Encapsulate(std::span<const uint8_t> ek, Variant v) {
    std::array<uint8_t, 32> m;
    crypto::RandomBytes(m);
    return EncapsulateDerand(ek, m, v);
}

}  // namespace core::mlkem
