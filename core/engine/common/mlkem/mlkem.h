#pragma once

// ML-KEM-768, the module-lattice key encapsulation of FIPS 203: key generation from the two 32-byte
// seeds d and z, encapsulation (with a caller-given message for known-answer tests) and
// decapsulation with implicit rejection. Also the key share of the hybrid TLS group
// X25519MLKEM768 builds on it.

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

// "mlkem: invalid encapsulation key": a key of the wrong size or with a coefficient >= q.
extern const Error ErrInvalidEncapsulationKey;
// "mlkem: invalid decapsulation key": wrong size or a hash of the encapsulation key that differs.
extern const Error ErrInvalidDecapsulationKey;
// "mlkem: invalid ciphertext size"
extern const Error ErrInvalidCiphertext;

class DecapsulationKey {
  public:
    // ML-KEM.KeyGen_internal(d, z) from the 64 bytes d || z.
    static DecapsulationKey FromSeed(std::span<const uint8_t, kSeedSize> seed);
    static DecapsulationKey Generate();
    // Takes the 2400-byte expanded form.
    static Result<DecapsulationKey> Parse(std::span<const uint8_t> dk);

    const std::vector<uint8_t>& EncapsulationKey() const { return ek_; }
    const std::vector<uint8_t>& Bytes() const { return dk_; }
    // Shared key for a ciphertext; a ciphertext that does not decrypt consistently gives the
    // implicit-rejection key J(z || c), never an error.
    Result<SharedKey> Decapsulate(std::span<const uint8_t> ciphertext) const;

  private:
    std::vector<uint8_t> dk_;
    std::vector<uint8_t> ek_;
};

struct Encapsulation {
    std::vector<uint8_t> ciphertext;
    SharedKey key;
};

Result<Encapsulation> Encapsulate(std::span<const uint8_t> ek);
// Encapsulation with the given 32-byte message m (ML-KEM.Encaps_internal), for tests.
Result<Encapsulation> EncapsulateDerand(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m);

}  // namespace core::mlkem
