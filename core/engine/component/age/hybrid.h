#pragma once

// The hybrid KEM of the post-quantum recipients: ML-KEM-768 and X25519 from one 32-byte seed,
// their two shared secrets bound together with the X25519 share and key by SHA3-256. HPKE runs on
// top of it with HKDF-SHA256 and ChaCha20-Poly1305.

#include <array>
#include <cstdint>
#include <string_view>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/hpke/hpke.h"
#include "core/engine/common/mlkem/mlkem.h"

namespace core::age {

inline constexpr uint16_t kHybridKemId = 0x647a;
inline constexpr size_t kHybridSeedSize = 32;
inline constexpr size_t kHybridEncSize = mlkem::kCiphertextSize + 32;
inline constexpr size_t kHybridPublicKeySize = mlkem::kEncapsulationKeySize + 32;
inline constexpr std::string_view kHybridLabel = "age-encryption.org/mlkem768x25519";

inline hpke::Suite HybridSuite() {
    return {static_cast<hpke::KemId>(kHybridKemId), hpke::KdfId::HKDF_SHA256, hpke::AeadId::ChaCha20Poly1305};
}

class HybridKey {
  public:
    static Result<HybridKey> FromSeed(crypto::ByteView seed);
    // ML-KEM encapsulation key || X25519 public key.
    crypto::Bytes PublicKey() const;
    // The shared secret of an encapsulated key (ML-KEM ciphertext || X25519 share).
    Result<crypto::Bytes> Decapsulate(crypto::ByteView enc) const;
    const crypto::Bytes& X25519Public() const { return x_.PublicKey(); }

  private:
    HybridKey(mlkem::DecapsulationKey m, crypto::EcdhKey x) : m_(std::move(m)), x_(std::move(x)) {}
    mlkem::DecapsulationKey m_;
    crypto::EcdhKey x_;
};

// The HPKE context (base mode, info kHybridLabel) of a shared secret of this KEM.
Result<hpke::Context> HybridContext(crypto::ByteView sharedSecret);

// SHA3-256(ssM || ssX || ctX || pkX || "\.//^\").
crypto::Bytes HybridCombine(crypto::ByteView ssM, crypto::ByteView ssX, crypto::ByteView ctX,
                            crypto::ByteView pkX);

}  // namespace core::age
