#pragma once

// The classic Shadowsocks cipher registry: a method name and a password give a cipher that wraps
// stream and packet connections (AEAD chunks, stream-cipher XOR, or nothing for "dummy"), and
// Kdf, the classic password-to-key derivation.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/extended.h"
#include "core/engine/transport/shadowsocks/shadowaead/shadowaead.h"
#include "core/engine/transport/shadowsocks/shadowstream/shadowstream.h"

namespace core::shadowsocks {

// "cipher not supported".
extern const Error ErrCipherNotSupported;

// Shared read-only by every connection of a proxy or listener; the wrappers never fail (errors
// surface on the first read or write).
class Cipher {
  public:
    virtual ~Cipher() = default;
    virtual net::EnhancePacketConnPtr PacketConn(net::EnhancePacketConnPtr pc) const = 0;
    virtual net::ConnPtr StreamConn(net::ConnPtr c) const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

class AeadCipher final : public Cipher {
  public:
    AeadCipher(shadowaead::CipherPtr cipher, std::vector<uint8_t> key)
        : cipher_(std::move(cipher)), Key(std::move(key)) {}
    net::EnhancePacketConnPtr PacketConn(net::EnhancePacketConnPtr pc) const override;
    net::ConnPtr StreamConn(net::ConnPtr c) const override;
    const shadowaead::CipherPtr& Aead() const { return cipher_; }
    size_t KeySize() const { return cipher_->KeySize(); }
    size_t SaltSize() const { return cipher_->SaltSize(); }

  private:
    shadowaead::CipherPtr cipher_;

  public:
    const std::vector<uint8_t> Key;
};

class StreamCipher final : public Cipher {
  public:
    StreamCipher(shadowstream::CipherPtr cipher, std::vector<uint8_t> key)
        : cipher_(std::move(cipher)), Key(std::move(key)) {}
    net::EnhancePacketConnPtr PacketConn(net::EnhancePacketConnPtr pc) const override;
    net::ConnPtr StreamConn(net::ConnPtr c) const override;
    size_t IVSize() const { return cipher_->IVSize(); }

  private:
    shadowstream::CipherPtr cipher_;

  public:
    const std::vector<uint8_t> Key;
};

// No encryption at all.
class Dummy final : public Cipher {
  public:
    net::EnhancePacketConnPtr PacketConn(net::EnhancePacketConnPtr pc) const override { return pc; }
    net::ConnPtr StreamConn(net::ConnPtr c) const override { return c; }
};

// The method name in any letter case; an empty key is derived from the password.
Result<CipherPtr> PickCipher(std::string_view name, std::span<const uint8_t> key, std::string_view password);

// MD5(prev block || password) blocks until length bytes.
std::vector<uint8_t> Kdf(std::string_view password, size_t length);

}  // namespace core::shadowsocks
