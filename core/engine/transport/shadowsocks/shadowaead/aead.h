#pragma once

// The AEADs of the Shadowsocks ciphers, keyed once: AES-GCM and AES-CCM (128, 192, 256),
// ChaCha20-Poly1305 and XChaCha20-Poly1305 from the libraries, the 8-round ChaCha variants of the
// same constructions, AES-GCM-SIV (128, 256), AEGIS-128L, AEGIS-256, Deoxys-II-256-128 and LEA-GCM (128, 192,
// 256). Every one has a
// 16-byte tag. One object serves one direction of one connection or one datagram: it is not shared between
// tasks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/engine/common/errors/errors.h"

namespace core::shadowaead {

enum class AeadKind : uint8_t {
    AES128GCM,
    AES192GCM,
    AES256GCM,
    AES128CCM,
    AES192CCM,
    AES256CCM,
    ChaCha20Poly1305,
    XChaCha20Poly1305,
    ChaCha8Poly1305,
    XChaCha8Poly1305,  // HChaCha and ChaCha with 8 rounds, 24-byte nonce
    AES128GCMSIV,
    AES256GCMSIV,
    Aegis128L,  // 16-byte nonce
    Aegis256,   // 32-byte nonce
    DeoxysII,   // 15-byte nonce
    LEA128GCM,
    LEA192GCM,
    LEA256GCM,
};

inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMaxNonceSize = 32;

class AEAD {
  public:
    virtual ~AEAD() = default;
    virtual size_t NonceSize() const = 0;
    size_t Overhead() const { return kTagSize; }
    // Seals n bytes of in into out (n + 16 bytes); in and out may be the same memory.
    virtual void Seal(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out,
                      std::span<const uint8_t> aad = {}) = 0;
    // Opens n bytes (data and tag) of in into out (n - 16 bytes); false when the tag does not
    // verify. in and out may be the same memory.
    virtual bool Open(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out,
                      std::span<const uint8_t> aad = {}) = 0;
};
using AEADPtr = std::unique_ptr<AEAD>;

size_t AeadKeySize(AeadKind kind);
size_t AeadNonceSize(AeadKind kind);
// key must have AeadKeySize(kind) bytes.
AEADPtr NewAEAD(AeadKind kind, std::span<const uint8_t> key);

// The ChaCha-Poly1305 construction on the portable ChaCha, for any round count and a 12- or
// 24-byte nonce (NewAEAD's 8-round kinds; 20 rounds lets tests compare it with the libraries).
AEADPtr NewChaChaPoly(int rounds, std::span<const uint8_t> key, size_t nonceSize);

// Adds one to a little-endian counter (the chunk nonces).
inline void Increment(std::span<uint8_t> nonce) {
    for (uint8_t& b : nonce) {
        if (++b != 0) return;
    }
}

}  // namespace core::shadowaead
