#pragma once

// The AEAD ciphers of classic Shadowsocks and their two wire forms: length-prefixed sealed chunks
// over a stream (after a salt), and self-contained datagrams (salt, then the sealed payload). The
// chunk machinery (AeadStream) is shared with the 2022 edition, which puts its own headers in
// front of the same chunks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/extended.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/transport/shadowsocks/shadowaead/aead.h"
#include "core/engine/transport/shadowsocks/shadowaead/wrap.h"

namespace core::shadowaead {

using runtime::Task;

// "zero chunk": the peer's end marker (a sealed length of 0).
extern const Error ErrZeroChunk;
// "short packet", "short buffer".
extern const Error ErrShortPacket;
extern const Error ErrShortBuffer;
// The platform's authentication failure: "cipher: message authentication failed".
extern const Error ErrOpen;

// "key size error: need N bytes".
class KeySizeError final : public errors::ErrorNode {
  public:
    explicit KeySizeError(size_t size) : size_(size) {}
    std::string Message() const override;
    size_t Size() const { return size_; }

  private:
    size_t size_;
};
Error NewKeySizeError(size_t size);

// The cipher of a method: subkeys per salt, shared read-only by every connection.
class Cipher {
  public:
    virtual ~Cipher() = default;
    virtual Result<AEADPtr> Decrypter(std::span<const uint8_t> salt) const = 0;
    virtual Result<AEADPtr> Encrypter(std::span<const uint8_t> salt) const = 0;
    virtual size_t KeySize() const = 0;
    virtual size_t SaltSize() const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// The Shadowsocks subkey: HKDF-SHA1 over the key with the salt and "ss-subkey".
Result<CipherPtr> AESGCM(std::span<const uint8_t> psk);
Result<CipherPtr> AESCCM(std::span<const uint8_t> psk);
Result<CipherPtr> Chacha20Poly1305(std::span<const uint8_t> psk);
Result<CipherPtr> XChacha20Poly1305(std::span<const uint8_t> psk);
Result<CipherPtr> Chacha8Poly1305(std::span<const uint8_t> psk);
// The same as XChacha20Poly1305 on the wire.
Result<CipherPtr> XChacha8Poly1305(std::span<const uint8_t> psk);
// A 16- or 32-byte key.
Result<CipherPtr> AESGCMSIV(std::span<const uint8_t> psk);
Result<CipherPtr> Aegis128L(std::span<const uint8_t> psk);
Result<CipherPtr> Aegis256(std::span<const uint8_t> psk);
Result<CipherPtr> DeoxysII(std::span<const uint8_t> psk);
// A 16-, 24- or 32-byte key.
Result<CipherPtr> LEAGCM(std::span<const uint8_t> psk);

inline constexpr size_t kLenSize = 2;
inline constexpr size_t kPayloadSizeMask = 0x3FFF;  // 16383

// One direction's AEAD and its little-endian nonce counter.
struct Sealer {
    AEADPtr aead;
    uint8_t nonce[kMaxNonceSize] = {};
    bool Ready() const { return aead != nullptr; }
    void Seal(const uint8_t* in, size_t n, uint8_t* out) {
        aead->Seal(nonce, in, n, out);
        Increment({nonce, aead->NonceSize()});
    }
    bool Open(const uint8_t* in, size_t n, uint8_t* out) {
        bool ok = aead->Open(nonce, in, n, out);
        Increment({nonce, aead->NonceSize()});
        return ok;
    }
};

// A stream of sealed chunks over an inner connection. Each direction is set up on its first use by
// the protocol's hooks (ReadHeader, WriteHeader); after that the chunks are the same for every
// edition. Reads go through one pooled buffer that is held only while it holds bytes; writes seal
// in place when the caller's buffer has the room (FrontHeadroom, RearHeadroom), else into one
// pooled buffer per write. An idle connection holds no buffer: WaitReadable and TryRead go to the
// inner connection while nothing is buffered.
class AeadStream : public WrapConn {
  public:
    // maxPayload: the largest chunk payload written; maskLength: lengths read are masked to 14 bits.
    AeadStream(net::ConnPtr inner, size_t maxPayload, bool maskLength);
    ~AeadStream() override;

    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;
    Task<Error> ReadBuffer(buf::Buffer& buffer) override;
    Task<Error> WriteBuffer(buf::Buffer& buffer) override;
    Task<Error> WaitReadable() override;
    net::IoResult TryRead(std::span<uint8_t> p) override;
    size_t FrontHeadroom() const override { return kLenSize + kTagSize; }
    size_t RearHeadroom() const override { return kTagSize; }

    // Reads until the receiving direction is set up (the peer's header is read and checked).
    Task<Error> ReadHandshake();
    // Plaintext sent in front of the first write's data (a client's target address).
    void SetRequest(std::vector<uint8_t> request) { request_ = std::move(request); }
    // Sends the sending direction's header (and the request) now, without data.
    Task<Error> WriteRequest();
    // One read gives at most one chunk's payload (a chunk carries one datagram).
    void SetChunkReads(bool on) { chunkReads_ = on; }

  protected:
    // The receiving direction's set-up from the bytes at the front of the read buffer (In()).
    // Returns the count of bytes it used, 0 when it needs more, or an error. It sets opener_, and
    // may put plaintext that came with the header into the buffer (SetPlain) or announce the length
    // of the next payload (pendingLen_).
    virtual Result<size_t> ReadHeader(std::span<uint8_t> in) = 0;
    // The sending direction's set-up: writes its header into out (at most out.size() bytes) and
    // sets sealer_; it may take the first bytes of data into the header (*consumed). Returns the
    // header's size.
    virtual Result<size_t> WriteHeader(std::span<const uint8_t> data, std::span<uint8_t> out,
                                       size_t* consumed) = 0;
    // The room WriteHeader needs for the given data.
    virtual size_t HeaderRoom() const = 0;

    // Plaintext that ReadHeader found, at [offset, offset + n) of the bytes it was given.
    void SetPlain(size_t offset, size_t n);
    // The header when the direction is new, then chunks; an empty p is the end marker when
    // marker is set.
    Task<net::IoResult> WriteSealed(std::span<const uint8_t> p, bool marker);

    Sealer opener_, sealer_;
    bool readReady_ = false, writeReady_ = false;
    std::optional<size_t> pendingLen_;  // a chunk's length already opened, its payload still due
    std::vector<uint8_t> request_;

  private:
    // Delivers plaintext that is already there; 0 bytes with no error when more must be read.
    net::IoResult Decode(std::span<uint8_t> p);
    // Opens what the buffer holds next (a header, a length, a payload); false when it needs more.
    // A payload that fits in direct is opened straight into it (*delivered bytes), sparing the
    // copy out of the read buffer.
    bool Step(std::span<uint8_t> direct = {}, size_t* delivered = nullptr);
    bool Deliverable() const { return plainStart_ < plainEnd_ || zeroPending_ || readErr_; }
    // The read buffer's free room, taking or growing the buffer as needed.
    std::span<uint8_t> Room();
    void Consumed(size_t n);
    void ReleaseIfEmpty();

    size_t maxPayload_;
    bool maskLength_;
    pool::Bytes raw_;  // bytes read and not yet consumed: [start_, end_)
    size_t start_ = 0, end_ = 0;
    size_t plainStart_ = 0, plainEnd_ = 0;  // decrypted payload inside raw_ still to deliver
    Error readErr_;                         // a failed open or header: the stream is unusable from then on
    Error innerErr_;  // the inner connection's error, reported once the bytes before it are used
    bool zeroPending_ = false;
    bool chunkReads_ = false;
};

// The classic stream: a random salt in front of each direction.
class Conn final : public AeadStream {
  public:
    Conn(net::ConnPtr inner, CipherPtr cipher);
    const CipherPtr& GetCipher() const { return cipher_; }
    // The salt this side received (empty before the first read).
    std::span<const uint8_t> ReadSalt() const { return readSalt_; }

  protected:
    Result<size_t> ReadHeader(std::span<uint8_t> in) override;
    Result<size_t> WriteHeader(std::span<const uint8_t> data, std::span<uint8_t> out,
                               size_t* consumed) override;
    size_t HeaderRoom() const override { return cipher_->SaltSize(); }

  private:
    CipherPtr cipher_;
    std::vector<uint8_t> readSalt_;
};

std::shared_ptr<Conn> NewConn(net::ConnPtr inner, CipherPtr cipher);

// One datagram: salt, then the payload sealed with the salt's subkey and a zero nonce. dst must
// hold salt + plaintext + 16 bytes; the result is a view of dst. dst and plaintext may overlap
// only when plaintext starts SaltSize bytes into dst.
Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext,
                                const Cipher& cipher);
// Opens a datagram into dst (which may be the datagram itself, at SaltSize bytes in).
Result<std::span<uint8_t>> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> pkt, const Cipher& cipher);

// Datagrams over a packet connection, each packed and unpacked on its own.
class PacketConn final : public CodecPacketConn {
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

}  // namespace core::shadowaead
