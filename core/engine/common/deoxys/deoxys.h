#pragma once

// The Deoxys-II-256-128 AEAD (32-byte key, 15-byte nonce, 16-byte tag): the nonce-misuse-resistant
// mode over the Deoxys-BC-384 tweakable block cipher, whose rounds are AES rounds. Keyed once (the
// key's part of every round tweakey is kept); the processor's AES round is used where it has one.

#include <cstddef>
#include <cstdint>
#include <span>

namespace core::deoxys {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 15;
inline constexpr size_t kTagSize = 16;

class Aead {
  public:
    // key has 32 bytes. portable forces the table-driven round (tests).
    explicit Aead(std::span<const uint8_t> key, bool portable = false);
    ~Aead();
    Aead(const Aead&) = delete;
    Aead& operator=(const Aead&) = delete;

    // Seals n bytes of in into out (n + 16 bytes); in and out may be the same memory.
    void Seal(const uint8_t* nonce, std::span<const uint8_t> aad, const uint8_t* in, size_t n,
              uint8_t* out) const;
    // Opens n bytes (data, then tag) into out (n - 16 bytes); false, with out cleared, when the tag
    // does not verify. in and out may be the same memory.
    bool Open(const uint8_t* nonce, std::span<const uint8_t> aad, const uint8_t* in, size_t n,
              uint8_t* out) const;

  private:
    static constexpr int kRounds = 16;
    bool hardware_;
    uint8_t keyTweakey_[kRounds + 1][16];  // the key's share of each round tweakey, constants in
};

}  // namespace core::deoxys
