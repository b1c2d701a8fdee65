#pragma once

// The AEGIS-128L and AEGIS-256 AEADs (16-byte key and nonce, respectively 32-byte key and nonce),
// with a 16- or 32-byte tag. Keyed once; each message gives its own nonce. The state updates run
// on the AES round instruction where the processor has it, else on the portable round.

#include <cstddef>
#include <cstdint>
#include <span>

namespace core::aegis {

enum class Variant : uint8_t { Aegis128L, Aegis256 };

class Aead {
  public:
    // key has KeySize() bytes; tagSize is 16 or 32. portable forces the table-driven round (tests).
    Aead(Variant variant, std::span<const uint8_t> key, size_t tagSize = 16, bool portable = false);
    ~Aead();
    Aead(const Aead&) = delete;
    Aead& operator=(const Aead&) = delete;

    size_t KeySize() const { return KeySize(variant_); }
    size_t NonceSize() const { return KeySize(variant_); }
    size_t TagSize() const { return tagSize_; }
    static size_t KeySize(Variant v) { return v == Variant::Aegis128L ? 16 : 32; }

    // Seals n bytes of in into out (n + TagSize() bytes); in and out may be the same memory.
    void Seal(const uint8_t* nonce, std::span<const uint8_t> aad, const uint8_t* in, size_t n,
              uint8_t* out) const;
    // Opens n bytes (data, then tag) into out (n - TagSize() bytes); false, with out cleared, when
    // the tag does not verify. in and out may be the same memory.
    bool Open(const uint8_t* nonce, std::span<const uint8_t> aad, const uint8_t* in, size_t n,
              uint8_t* out) const;

  private:
    Variant variant_;
    size_t tagSize_;
    bool hardware_;
    uint8_t key_[32];
};

}  // namespace core::aegis
