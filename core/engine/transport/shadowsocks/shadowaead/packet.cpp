/*
 * Seals and opens single datagrams laid out as salt, ciphertext, tag. Every call derives its own
 * AEAD from the datagram's salt, so no state passes between packets and they may arrive in any
 * order. PacketConn applies the same two functions with its stored cipher.
 */
#include <cstring>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/shadowsocks/shadowaead/shadowaead.h"

namespace core::shadowaead {

namespace {
// A constant nonce works because Pack draws a random salt, and so a new subkey, for each datagram.
// The array is as long as the largest nonce, so it serves every kind.
constexpr uint8_t kZeroNonce[kMaxNonceSize] = {};
}

Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext,
                                const Cipher& cipher) {
    const size_t salt = cipher.SaltSize();
    if (dst.size() < salt + plaintext.size() + kTagSize) return ErrShortBuffer;
    // The salt goes in only after the plaintext is sealed when they share the buffer.
    uint8_t saltBytes[32];
    // SaltSize must not exceed the 32 bytes of saltBytes.
    crypto::RandomBytes({saltBytes, salt});
    Result<AEADPtr> aead = cipher.Encrypter({saltBytes, salt});
    if (!aead) return aead.Err();
    (*aead)->Seal(kZeroNonce, plaintext.data(), plaintext.size(), dst.data() + salt);
    std::memcpy(dst.data(), saltBytes, salt);
    return dst.first(salt + plaintext.size() + kTagSize);
}

Result<std::span<uint8_t>> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> pkt,
                                  const Cipher& cipher) {
    const size_t salt = cipher.SaltSize();
    if (pkt.size() < salt) return ErrShortPacket;
    Result<AEADPtr> aead = cipher.Decrypter(pkt.first(salt));
    if (!aead) return aead.Err();
    // Must come before the subtraction below, which would wrap around: with a 32-byte salt, 47
    // bytes is one short of an empty payload.
    if (pkt.size() < salt + kTagSize) return ErrShortPacket;
    const size_t n = pkt.size() - salt - kTagSize;
    if (dst.size() < n) return ErrShortBuffer;
    if (!(*aead)->Open(kZeroNonce, pkt.data() + salt, pkt.size() - salt, dst.data())) return ErrOpen;
    return dst.first(n);
}

Result<std::span<uint8_t>> PacketConn::Pack(std::span<uint8_t> dst,
                                            std::span<const uint8_t> plaintext) const {
    return shadowaead::Pack(dst, plaintext, *cipher_);
}

Result<std::span<uint8_t>> PacketConn::Unpack(std::span<uint8_t> pkt) const {
    const size_t salt = cipher_->SaltSize();
    // Opens in place, right behind the salt. A packet no longer than the salt gets an empty dst,
    // since subspan past the end is undefined; Unpack then refuses it as short.
    return shadowaead::Unpack(pkt.size() > salt ? pkt.subspan(salt) : std::span<uint8_t>(), pkt, *cipher_);
}

std::shared_ptr<PacketConn> NewPacketConn(net::EnhancePacketConnPtr inner, CipherPtr cipher) {
    return std::make_shared<PacketConn>(std::move(inner), std::move(cipher));
}

}  // namespace core::shadowaead
