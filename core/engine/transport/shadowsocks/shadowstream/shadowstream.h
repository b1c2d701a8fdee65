#pragma once

// The stream ciphers of classic Shadowsocks: an IV in front of each direction (and of each
// datagram), then the data XORed with the keystream of that IV, with no framing and no
// authentication.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/extended.h"
#include "core/engine/transport/shadowsocks/shadowaead/wrap.h"

namespace core::shadowstream {

using runtime::Task;

// A keystream that keeps its position between calls; dst and src may be the same memory.
class Stream {
  public:
    virtual ~Stream() = default;
    virtual void XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n) = 0;
};
using StreamPtr = std::unique_ptr<Stream>;

class Cipher {
  public:
    virtual ~Cipher() = default;
    virtual StreamPtr Decrypter(std::span<const uint8_t> iv) const = 0;
    virtual StreamPtr Encrypter(std::span<const uint8_t> iv) const = 0;
    virtual size_t IVSize() const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

Result<CipherPtr> AESCTR(std::span<const uint8_t> key);
Result<CipherPtr> AESCFB(std::span<const uint8_t> key);
Result<CipherPtr> ChaCha20(std::span<const uint8_t> key);      // 8-byte IV
Result<CipherPtr> Chacha20IETF(std::span<const uint8_t> key);  // 12-byte IV
Result<CipherPtr> Xchacha20(std::span<const uint8_t> key);     // 24-byte IV
Result<CipherPtr> RC4MD5(std::span<const uint8_t> key);        // any key length, 16-byte IV
// Plain RC4 under a non-empty key (the ShadowsocksR chain protocols use it as it is); a value, so a
// datagram's cipher can live on the stack.
class RC4 final : public Stream {
  public:
    explicit RC4(std::span<const uint8_t> key) {
        for (int i = 0; i < 256; ++i) s_[i] = uint8_t(i);
        uint8_t j = 0;
        for (int i = 0; i < 256; ++i) {
            j = uint8_t(j + s_[i] + key[size_t(i) % key.size()]);
            std::swap(s_[i], s_[j]);
        }
    }
    void XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n) override {
        for (size_t k = 0; k < n; ++k) {
            i_ = uint8_t(i_ + 1);
            j_ = uint8_t(j_ + s_[i_]);
            std::swap(s_[i_], s_[j_]);
            dst[k] = src[k] ^ s_[uint8_t(s_[i_] + s_[j_])];
        }
    }

  private:
    uint8_t s_[256];
    uint8_t i_ = 0, j_ = 0;
};
StreamPtr NewRC4(std::span<const uint8_t> key);

// "short packet" and "short buffer", shared with the AEAD datagrams.
extern const Error& ErrShortPacket;
extern const Error& ErrShortBuffer;

class Conn final : public shadowaead::WrapConn {
  public:
    Conn(net::ConnPtr inner, CipherPtr cipher) : WrapConn(std::move(inner)), cipher_(std::move(cipher)) {}

    // The IV the first write sends (drawn now when it is not yet known).
    Result<std::vector<uint8_t>> ObtainWriteIV();
    // The IV the peer sent (read now when it is not yet known).
    Task<Result<std::vector<uint8_t>>> ObtainReadIV();

    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;
    Task<Error> ReadBuffer(buf::Buffer& buffer) override;
    Task<Error> WriteBuffer(buf::Buffer& buffer) override;
    Task<Error> WaitReadable() override;
    net::IoResult TryRead(std::span<uint8_t> p) override;
    size_t FrontHeadroom() const override { return cipher_->IVSize(); }

  private:
    CipherPtr cipher_;
    StreamPtr reader_, writer_;
    std::vector<uint8_t> readIV_, writeIV_;
};

std::shared_ptr<Conn> NewConn(net::ConnPtr inner, CipherPtr cipher);

Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext,
                                const Cipher& cipher);
Result<std::span<uint8_t>> UnpackInplace(std::span<uint8_t> pkt, const Cipher& cipher);

class PacketConn final : public shadowaead::CodecPacketConn {
  public:
    PacketConn(net::EnhancePacketConnPtr inner, CipherPtr cipher)
        : CodecPacketConn(std::move(inner)), cipher_(std::move(cipher)) {}

  protected:
    Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst,
                                    std::span<const uint8_t> plaintext) const override;
    Result<std::span<uint8_t>> Unpack(std::span<uint8_t> pkt) const override;

  private:
    CipherPtr cipher_;
};

std::shared_ptr<PacketConn> NewPacketConn(net::EnhancePacketConnPtr inner, CipherPtr cipher);

}  // namespace core::shadowstream
