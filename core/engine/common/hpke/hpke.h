#pragma once

// Hybrid public-key encryption (RFC 9180), base mode, with the suites that Encrypted Client Hello
// uses: DHKEM(X25519) and DHKEM(P-256) with HKDF-SHA256, the HKDF-SHA256/384/512 key schedules,
// AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305 and export-only contexts.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/errors/errors.h"

namespace core::hpke {

using crypto::Bytes;
using crypto::ByteView;

enum class KemId : uint16_t { DHKEM_P256_HKDF_SHA256 = 0x0010, DHKEM_X25519_HKDF_SHA256 = 0x0020 };
enum class KdfId : uint16_t { HKDF_SHA256 = 0x0001, HKDF_SHA384 = 0x0002, HKDF_SHA512 = 0x0003 };
enum class AeadId : uint16_t {
    AES_128_GCM = 0x0001,
    AES_256_GCM = 0x0002,
    ChaCha20Poly1305 = 0x0003,
    ExportOnly = 0xFFFF
};

struct Suite {
    KemId kem = KemId::DHKEM_X25519_HKDF_SHA256;
    KdfId kdf = KdfId::HKDF_SHA256;
    AeadId aead = AeadId::AES_128_GCM;
};

bool KemSupported(uint16_t kem);
bool KdfSupported(uint16_t kdf);
bool AeadSupported(uint16_t aead);
// Nenc: the size of the encapsulated key of a KEM.
size_t EncapsulatedKeySize(KemId kem);

// "hpke: unsupported suite", "hpke: open failed", "hpke: message limit reached"
extern const Error ErrUnsupported;
extern const Error ErrOpen;
extern const Error ErrMessageLimit;

struct KeyPair {
    Bytes privateKey;  // Nsk bytes
    Bytes publicKey;   // serialised (Npk bytes)
};

Result<KeyPair> GenerateKeyPair(KemId kem);
Result<KeyPair> DeriveKeyPair(KemId kem, ByteView ikm);
// The serialised public key of a private key.
Result<Bytes> PublicKeyOf(KemId kem, ByteView privateKey);

// An encryption context: the sender seals, the receiver opens, both export.
class Context {
  public:
    Result<Bytes> Seal(ByteView aad, ByteView plaintext);
    Result<Bytes> Open(ByteView aad, ByteView ciphertext);
    Bytes Export(ByteView exporterContext, size_t length) const;
    const Suite& GetSuite() const { return suite_; }
    // For tests: the key schedule's outputs.
    const Bytes& Key() const { return key_; }
    const Bytes& BaseNonce() const { return baseNonce_; }
    const Bytes& ExporterSecret() const { return exporterSecret_; }

  private:
    friend Result<Context> KeySchedule(const Suite&, ByteView sharedSecret, ByteView info);
    Bytes Nonce() const;
    Suite suite_;
    Bytes key_, baseNonce_, exporterSecret_;
    uint64_t seq_ = 0;
    std::shared_ptr<crypto::Aead> aead_;
};

struct SenderSetup {
    Bytes enc;
    Context context;
};

// SetupBaseS; ikmE fixes the ephemeral key (tests), otherwise it is random.
Result<SenderSetup> SetupBaseS(const Suite& suite, ByteView pkR, ByteView info,
                               std::optional<ByteView> ikmE = {});
Result<Context> SetupBaseR(const Suite& suite, ByteView enc, ByteView skR, ByteView info);

// The base mode's key schedule over a shared secret that a KEM of the caller's own produced.
Result<Context> KeySchedule(const Suite& suite, ByteView sharedSecret, ByteView info);

}  // namespace core::hpke
