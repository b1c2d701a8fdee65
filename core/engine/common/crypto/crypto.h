#pragma once

// Primitives on libcrypto shared by the TLS stack, HPKE and ML-KEM: hashes and XOFs, HMAC and
// HKDF, AEADs keyed once and reused per record, X25519 and NIST-curve key agreement, and the
// secure random source. libcrypto's headers stay in the .cpp files.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "core/engine/common/errors/errors.h"

struct evp_pkey_st;
struct evp_cipher_ctx_st;
struct evp_md_ctx_st;

namespace core::crypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

enum class Hash : uint8_t { SHA1, SHA256, SHA384, SHA512, SHA3_256, SHA3_512 };
size_t HashSize(Hash h);

// One-shot digest over the concatenation of the parts; out holds HashSize(h) bytes.
void Digest(Hash h, std::initializer_list<ByteView> parts, uint8_t* out);
Bytes Digest(Hash h, ByteView data);
// SHAKE-128 and SHAKE-256 over the concatenation of the parts, out.size() bytes of output.
void Shake128(std::initializer_list<ByteView> parts, std::span<uint8_t> out);
void Shake256(std::initializer_list<ByteView> parts, std::span<uint8_t> out);

// A running hash (a handshake transcript). Sum leaves the state as it is, so it can go on.
class Hasher {
  public:
    explicit Hasher(Hash h);
    Hasher(const Hasher& o);
    Hasher& operator=(const Hasher& o);
    Hasher(Hasher&& o) noexcept;
    Hasher& operator=(Hasher&& o) noexcept;
    ~Hasher();
    void Update(ByteView data);
    Bytes Sum() const;
    Hash Kind() const { return kind_; }
    size_t Size() const { return HashSize(kind_); }

  private:
    Hash kind_;
    evp_md_ctx_st* ctx_ = nullptr;
};

Bytes Hmac(Hash h, ByteView key, ByteView data);
Bytes HkdfExtract(Hash h, ByteView salt, ByteView ikm);
Bytes HkdfExpand(Hash h, ByteView prk, ByteView info, size_t length);

void RandomBytes(std::span<uint8_t> out);
Bytes RandomBytes(size_t n);

// Compares in time that does not depend on where the inputs differ.
bool ConstantTimeEqual(ByteView a, ByteView b);

enum class AeadKind : uint8_t { AES128GCM, AES256GCM, ChaCha20Poly1305 };
size_t AeadKeySize(AeadKind k);
inline constexpr size_t kAeadNonceSize = 12;
inline constexpr size_t kAeadTagSize = 16;

// An AEAD with its key set once; each call sets only the nonce. Not shared between tasks.
class Aead {
  public:
    Aead() = default;
    Aead(AeadKind kind, ByteView key);
    Aead(Aead&& o) noexcept;
    Aead& operator=(Aead&& o) noexcept;
    Aead(const Aead&) = delete;
    Aead& operator=(const Aead&) = delete;
    ~Aead();
    bool Valid() const { return enc_ != nullptr; }
    AeadKind Kind() const { return kind_; }
    // Writes in.size() + 16 bytes to out; in and out may be the same memory.
    void Seal(ByteView nonce, ByteView aad, ByteView in, uint8_t* out);
    // Opens in (ciphertext and tag) into out (in.size() - 16 bytes); false when it does not verify.
    bool Open(ByteView nonce, ByteView aad, ByteView in, uint8_t* out);

  private:
    AeadKind kind_ = AeadKind::AES128GCM;
    evp_cipher_ctx_st* enc_ = nullptr;
    evp_cipher_ctx_st* dec_ = nullptr;
};

// AES (128 or 256 by the key's size) keyed once, one 16-byte block at a time, for header masks.
// Not shared between tasks.
class AesBlock {
  public:
    AesBlock() = default;
    explicit AesBlock(ByteView key);
    AesBlock(AesBlock&& o) noexcept;
    AesBlock& operator=(AesBlock&& o) noexcept;
    AesBlock(const AesBlock&) = delete;
    AesBlock& operator=(const AesBlock&) = delete;
    ~AesBlock();
    bool Valid() const { return ctx_ != nullptr; }
    // Encrypts the 16 bytes at in into out; in and out may be the same memory.
    void Encrypt(const uint8_t* in, uint8_t* out);

  private:
    evp_cipher_ctx_st* ctx_ = nullptr;
};

enum class Curve : uint8_t { X25519, P256, P384, P521 };

// An ephemeral key-agreement key: X25519 or a NIST curve (public keys as uncompressed points).
class EcdhKey {
  public:
    EcdhKey() = default;
    static Result<EcdhKey> Generate(Curve c);
    static Result<EcdhKey> FromPrivate(Curve c, ByteView priv);
    bool Valid() const { return key_ != nullptr; }
    Curve Kind() const { return curve_; }
    const Bytes& PublicKey() const { return pub_; }
    Bytes PrivateKey() const;
    // The shared secret with the peer's public key (the x coordinate on NIST curves).
    Result<Bytes> Ecdh(ByteView peerPublic) const;

  private:
    Curve curve_ = Curve::X25519;
    std::shared_ptr<evp_pkey_st> key_;
    Bytes pub_;
};

// The size of a public key in a TLS key share: 32 for X25519, 1 + 2 * field size for the others.
size_t PublicKeySize(Curve c);

}  // namespace core::crypto
