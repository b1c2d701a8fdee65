#pragma once

// Packet ciphers of the KCP sessions. Most encrypt a whole packet in place behind a header of 16
// random bytes and a CRC-32: block ciphers in full-block CFB mode from a fixed initial vector (so
// the packet's random leading bytes make every packet's stream differ), Salsa20 keyed per packet by
// its first 8 bytes, a plain XOR table, or nothing at all while the packet keeps its header.
// AES-128-GCM instead seals each packet as a 12-byte random nonce, the ciphertext and the 16-byte
// tag, which checks it in place of the CRC.
//
// A cipher object keeps per-call state: one owner at a time; Clone gives another owner its own.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace core::kcp {

enum class Cipher {
    kAES,  // AES-128, -192 or -256 by the key's length
    kBlowfish,
    kTwofish,
    kCAST5,
    kTripleDES,
    kTEA,
    kXTEA,
    kSalsa20,
    kXOR,
    kNone,
    kAESGCM,  // AES-GCM, 128-bit with a 16-byte key
};

// Bytes every packet of the whole-packet ciphers starts with: 16 random bytes, then the CRC-32
// (IEEE, little-endian) of what follows it.
inline constexpr size_t kNonceSize = 16, kCrcSize = 4, kCryptHeaderSize = kNonceSize + kCrcSize;

class BlockCrypt {
  public:
    virtual ~BlockCrypt() = default;
    // The whole packet, its header included, in place (an AEAD seals and opens instead).
    virtual void Encrypt(std::span<uint8_t> p) = 0;
    virtual void Decrypt(std::span<uint8_t> p) = 0;
    virtual std::unique_ptr<BlockCrypt> Clone() const = 0;
    // Room a packet keeps in front of its contents for the cipher.
    virtual size_t HeaderSize() const { return kCryptHeaderSize; }
    // Seals a packet whose first HeaderSize() bytes are free; it keeps its length.
    virtual void Seal(std::span<uint8_t> p);
    // Opens a packet in place: false when it is too short or does not check; else p is left
    // holding its contents.
    virtual bool Open(std::span<uint8_t>& p);
};
using BlockCryptPtr = std::unique_ptr<BlockCrypt>;

// The cipher over key (its length as the cipher takes it: AES 16, 24 or 32, Blowfish and Twofish
// 32, CAST5, TEA and XTEA 16, Triple DES 24, Salsa20 32, AES-GCM 16; XOR any, stretched into its
// table). Null when the key does not fit.
BlockCryptPtr NewBlockCrypt(Cipher cipher, std::span<const uint8_t> key);

// What an AES-GCM packet adds around its contents: the nonce in front, the tag behind.
inline constexpr size_t kAeadNonceSize = 12, kAeadTagSize = 16;

// PBKDF2 with HMAC-SHA1.
std::vector<uint8_t> Pbkdf2Sha1(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                                int iterations, size_t length);

}  // namespace core::kcp
