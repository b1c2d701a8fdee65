/*
 * Produces the ChaCha keystream block by block and XORs it over the data. The constructor lays out
 * sixteen words: four constants, eight key words, then counter and nonce, whose split depends on
 * the nonce length. XORKeyStream calls NextBlock when the current block is used up, and keeps the
 * position in it between calls, so a message may be passed in pieces of any size.
 */
#include "core/engine/common/chacha/chacha.h"

#include <cstring>
#include <stdexcept>

namespace core::chacha {

namespace {

constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t Load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void Store32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

#define QR(a, b, c, d)           \
    a += b, d = Rotl(d ^ a, 16); \
    c += d, b = Rotl(b ^ c, 12); \
    a += b, d = Rotl(d ^ a, 8);  \
    c += d, b = Rotl(b ^ c, 7)

void Rounds(uint32_t x[16], int rounds) {
    // One pass does two rounds, first over the columns and then over the diagonals, so 20 rounds
    // take 10 passes.
    for (int i = 0; i < rounds; i += 2) {
        QR(x[0], x[4], x[8], x[12]);
        QR(x[1], x[5], x[9], x[13]);
        QR(x[2], x[6], x[10], x[14]);
        QR(x[3], x[7], x[11], x[15]);
        QR(x[0], x[5], x[10], x[15]);
        QR(x[1], x[6], x[11], x[12]);
        QR(x[2], x[7], x[8], x[13]);
        QR(x[3], x[4], x[9], x[14]);
    }
}

#undef QR

void InitState(uint32_t s[16], const uint8_t* key) {
    for (int i = 0; i < 4; ++i) s[i] = kSigma[i];
    for (int i = 0; i < 8; ++i) s[4 + i] = Load32(key + 4 * i);
}

}  // namespace

void HChaCha(std::span<const uint8_t, kKeySize> key, std::span<const uint8_t, 16> input, int rounds,
             uint8_t out[32]) {
    uint32_t x[16];
    InitState(x, key.data());
    for (int i = 0; i < 4; ++i) x[12 + i] = Load32(input.data() + 4 * i);
    Rounds(x, rounds);
    // Unlike NextBlock, the input state is not added back; the subkey is words 0 to 3 and 12 to 15
    // of the permuted state.
    for (int i = 0; i < 4; ++i) {
        Store32(out + 4 * i, x[i]);
        Store32(out + 16 + 4 * i, x[12 + i]);
    }
}

Stream::Stream(std::span<const uint8_t> key, std::span<const uint8_t> nonce, int rounds, uint64_t counter)
    : rounds_(rounds) {
    if (key.size() != kKeySize) throw std::invalid_argument("chacha: key size");
    switch (nonce.size()) {
        case 8:
            InitState(state_, key.data());
            state_[14] = Load32(nonce.data());
            state_[15] = Load32(nonce.data() + 4);
            break;
        case 12:
            InitState(state_, key.data());
            wide_ = false;
            for (int i = 0; i < 3; ++i) state_[13 + i] = Load32(nonce.data() + 4 * i);
            break;
        // The first 16 nonce bytes go into the subkey and the last 8 into words 14 and 15, as with
        // an 8-byte nonce.
        case 24: {
            uint8_t sub[32];
            HChaCha(std::span<const uint8_t, kKeySize>(key.data(), kKeySize),
                    std::span<const uint8_t, 16>(nonce.data(), 16), rounds, sub);
            InitState(state_, sub);
            state_[14] = Load32(nonce.data() + 16);
            state_[15] = Load32(nonce.data() + 20);
            break;
        }
        default:
            throw std::invalid_argument("chacha: nonce size");
    }
    state_[12] = uint32_t(counter);
    if (wide_) state_[13] = uint32_t(counter >> 32);
}

void Stream::NextBlock() {
    uint32_t x[16];
    std::memcpy(x, state_, sizeof x);
    Rounds(x, rounds_);
    for (int i = 0; i < 16; ++i) Store32(block_ + 4 * i, x[i] + state_[i]);
    // The carry goes into word 13 only with a 64-bit counter; with a 12-byte nonce that word holds
    // nonce bytes and must stay fixed.
    if (++state_[12] == 0 && wide_) ++state_[13];
    used_ = 0;
}

void Stream::XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n) {
    while (n > 0) {
        // used_ starts at kBlockSize, so the first call makes a block before it reads one.
        if (used_ == kBlockSize) NextBlock();
        size_t take = std::min(kBlockSize - used_, n);
        for (size_t i = 0; i < take; ++i) dst[i] = src[i] ^ block_[used_ + i];
        used_ += take;
        dst += take;
        src += take;
        n -= take;
    }
}

}  // namespace core::chacha
