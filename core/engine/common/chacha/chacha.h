#pragma once

// The ChaCha stream cipher with any even number of rounds (8, 12, 20), for the nonce sizes the
// Shadowsocks ciphers use: 8 bytes (64-bit block counter), 12 bytes (RFC 8439, 32-bit counter) and
// 24 bytes (XChaCha: HChaCha subkey, then a 64-bit counter). A counter that runs over wraps to 0
// instead of failing. Portable code; the AEADs that carry bulk data use the libraries' ciphers.

#include <cstddef>
#include <cstdint>
#include <span>

namespace core::chacha {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kBlockSize = 64;

// The HChaCha function: a 32-byte subkey from the key and a 16-byte input.
void HChaCha(std::span<const uint8_t, kKeySize> key, std::span<const uint8_t, 16> input, int rounds,
             uint8_t out[32]);

class Stream {
  public:
    Stream() = default;
    // nonce is 8, 12 or 24 bytes; anything else is a programming error. counter is the first block.
    Stream(std::span<const uint8_t> key, std::span<const uint8_t> nonce, int rounds, uint64_t counter = 0);
    // dst = src XOR the next keystream bytes; dst and src may be the same memory.
    void XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n);

  private:
    void NextBlock();

    uint32_t state_[16] = {};
    int rounds_ = 20;
    bool wide_ = true;  // 64-bit counter in words 12 and 13, else 32-bit in word 12
    uint8_t block_[kBlockSize] = {};
    size_t used_ = kBlockSize;  // bytes of block_ already used
};

}  // namespace core::chacha
