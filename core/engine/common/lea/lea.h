#pragma once

// The LEA block cipher (128-bit block; 16-, 24- or 32-byte key) and LEA-GCM, the Galois/counter
// mode over it with a 12-byte nonce and a 16-byte tag. Keyed once; an object serves one task.

#include <cstddef>
#include <cstdint>
#include <span>

namespace core::lea {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

class Block {
  public:
    // key has 16, 24 or 32 bytes.
    explicit Block(std::span<const uint8_t> key);
    ~Block();
    void Encrypt(const uint8_t in[16], uint8_t out[16]) const;

  private:
    int rounds_;
    uint32_t rk_[32][6];
};

class Gcm {
  public:
    // portable forces the carry-less multiply in plain code (tests).
    explicit Gcm(std::span<const uint8_t> key, bool portable = false);
    ~Gcm();

    // Seals n bytes of in into out (n + 16 bytes); in and out may be the same memory.
    void Seal(const uint8_t* nonce, std::span<const uint8_t> aad, const uint8_t* in, size_t n,
              uint8_t* out) const;
    // Opens n bytes (data, then tag) into out (n - 16 bytes); false, with out cleared, when the tag
    // does not verify. in and out may be the same memory.
    bool Open(const uint8_t* nonce, std::span<const uint8_t> aad, const uint8_t* in, size_t n,
              uint8_t* out) const;

  private:
    void Tag(const uint8_t* nonce, std::span<const uint8_t> aad, const uint8_t* ct, size_t n,
             uint8_t tag[16]) const;
    void Ctr(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out) const;

    Block block_;
    uint8_t hashKey_[16];  // the POLYVAL key that computes this key's GHASH
    bool portable_;
};

}  // namespace core::lea
