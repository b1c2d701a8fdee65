#pragma once

// AES-GCM-SIV with a 16- or 32-byte key, 12-byte nonce and 16-byte tag (the nonce-misuse-resistant
// construction: per-nonce keys, POLYVAL over the data, the tag as the counter's start). Keyed once;
// it keeps cipher contexts between messages, so one object serves one task.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace core::gcmsiv {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// POLYVAL keyed with h: data goes in through Update, each call's partial last block padded with
// zeros (the way the AEADs lay out their fields). Also the core of GHASH, through the byte-reversed
// relation between the two.
class Polyval {
  public:
    explicit Polyval(const uint8_t h[16], bool portable = false);
    void Update(const uint8_t* p, size_t n);
    void Sum(uint8_t out[16]) const;

  private:
    uint64_t h_[2], s_[2] = {0, 0};
    bool hard_;
};

class Aead {
  public:
    // key has 16 or 32 bytes. portable forces the carry-less multiply in plain code (tests).
    explicit Aead(std::span<const uint8_t> key, bool portable = false);
    ~Aead();
    Aead(const Aead&) = delete;
    Aead& operator=(const Aead&) = delete;

    // Seals n bytes of in into out (n + 16 bytes); in and out may be the same memory.
    void Seal(const uint8_t* nonce, std::span<const uint8_t> aad, const uint8_t* in, size_t n, uint8_t* out);
    // Opens n bytes (data, then tag) into out (n - 16 bytes); false, with out cleared, when the tag
    // does not verify. in and out may be the same memory.
    bool Open(const uint8_t* nonce, std::span<const uint8_t> aad, const uint8_t* in, size_t n, uint8_t* out);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace core::gcmsiv
