#pragma once

// ML-KEM-768, the module-lattice key encapsulation of FIPS 203: key generation from the two 32-byte
// seeds d and z, encapsulation (with a caller-given message for known-answer tests) and
// decapsulation with implicit rejection. Also the key share of the hybrid TLS group
// X25519MLKEM768 builds on it, and, as the Kyber variant, that of the older X25519Kyber768Draft00.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace core::mlkem {

inline constexpr size_t kEncapsulationKeySize = 1184;
inline constexpr size_t kDecapsulationKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedKeySize = 32;
inline constexpr size_t kSeedSize = 64;  // d || z

using SharedKey = std::array<uint8_t, kSharedKeySize>;

// ML-KEM as standardised, or Kyber768 as submitted to the third NIST round (what the pre-standard
// TLS group X25519Kyber768Draft00 uses). Both share the lattice encryption and the key formats;
// Kyber hashes the seed without the rank byte, hashes the encapsulation's random message first
// and derives the key with SHAKE-256 over the pre-key and H(ciphertext).
enum class Variant { MlKem, Kyber };

// "mlkem: invalid encapsulation key": a key of the wrong size or with a coefficient >= q.
extern const Error ErrInvalidEncapsulationKey;
// "mlkem: invalid decapsulation key": wrong size or a hash of the encapsulation key that differs.
extern const Error ErrInvalidDecapsulationKey;
// "mlkem: invalid ciphertext size"
extern const Error ErrInvalidCiphertext;

class DecapsulationKey {
  public:
    // ML-KEM.KeyGen_internal(d, z) (or Kyber's key generation) from the 64 bytes d || z.
    static DecapsulationKey FromSeed(std::span<const uint8_t, kSeedSize> seed, Variant v = Variant::MlKem);
    static DecapsulationKey Generate(Variant v = Variant::MlKem);
    // Takes the 2400-byte expanded form.
    static Result<DecapsulationKey> Parse(std::span<const uint8_t> dk, Variant v = Variant::MlKem);

    const std::vector<uint8_t>& EncapsulationKey() const { return ek_; }
    const std::vector<uint8_t>& Bytes() const { return dk_; }
    // Shared key for a ciphertext; a ciphertext that does not decrypt consistently gives the
    // implicit-rejection key (J(z || c); Kyber: SHAKE-256(z || H(c))), never an error.
    Result<SharedKey> Decapsulate(std::span<const uint8_t> ciphertext) const;

  private:
    Variant variant_ = Variant::MlKem;
    std::vector<uint8_t> dk_;
    std::vector<uint8_t> ek_;
};

struct Encapsulation {
    std::vector<uint8_t> ciphertext;
    SharedKey key;
};

Result<Encapsulation> Encapsulate(std::span<const uint8_t> ek, Variant v = Variant::MlKem);
// Encapsulation with the given 32-byte message m (ML-KEM.Encaps_internal; for Kyber the random
// bytes that are hashed into the message), for tests.
Result<Encapsulation> EncapsulateDerand(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m,
                                        Variant v = Variant::MlKem);

}  // namespace core::mlkem
