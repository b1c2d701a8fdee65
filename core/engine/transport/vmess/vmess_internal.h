#pragma once

// What the VMess client, server and datagram files share: the primitives the header needs, one
// direction of the chunk codec, and the stream that carries the body.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/transport/vmess/vmess.h"

struct evp_cipher_ctx_st;

namespace core::vmess::detail::codec {

using Key16 = std::array<uint8_t, 16>;

Key16 Md5(std::initializer_list<std::span<const uint8_t>> parts);
std::array<uint8_t, 16> HmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> data);
uint32_t Crc32(std::span<const uint8_t> data);
Key16 KDF16(std::span<const uint8_t> key, std::initializer_list<std::string_view> path);
// Decrypts one AES-128 block.
void AesDecryptBlock(const Key16& key, const uint8_t in[16], uint8_t out[16]);

// Opens the length and header after a matched auth id; nullopt when either does not verify.
std::optional<std::vector<uint8_t>> OpenAEADHeader(const Key16& cmdKey, const uint8_t authID[16],
                                                   const uint8_t sealedLen[18], const uint8_t nonce[8],
                                                   std::span<const uint8_t> sealedHeader);
// The header's length once its sealed length opens.
std::optional<uint16_t> OpenAEADHeaderLength(const Key16& cmdKey, const uint8_t authID[16],
                                             const uint8_t sealedLen[18], const uint8_t nonce[8]);

// AES-128-CFB as a running stream, one direction.
class CfbStream {
  public:
    CfbStream(const Key16& key, const Key16& iv, bool encrypt);
    CfbStream(const CfbStream&) = delete;
    CfbStream& operator=(const CfbStream&) = delete;
    ~CfbStream();
    void Apply(uint8_t* data, size_t n);

  private:
    evp_cipher_ctx_st* ctx_ = nullptr;
};

// SHAKE-128 over 16 bytes, read two bytes at a time: the length masks and padding sizes.
class ShakeMask {
  public:
    void Init(const uint8_t seed[16]);
    uint16_t Next();

  private:
    void permute();
    uint64_t state_[25] = {};
    size_t offset_ = 168;  // bytes of the current block used
};

// The body keys of one direction.
struct BodyKeys {
    Key16 key{};
    Key16 iv{};
};

inline constexpr size_t kTag = 16;
// The legacy security's chunk check: FNV-1a of the payload in front of it.
inline constexpr size_t kFnvTag = 4;
inline constexpr size_t kMaxPadding = 64;
// The largest payload one written chunk carries.
inline constexpr size_t kMaxChunkPayload = 16 * 1024 - 2 - kTag - kMaxPadding;

// One direction of the chunk codec. The legacy security runs its chunks through one AES-128-CFB
// stream of the body keys; the chunk codec works on what that stream lets through.
class ChunkCodec {
  public:
    // sealing: the writing direction (the CFB stream encrypts) or the reading one.
    void Init(Security security, uint8_t option, const BodyKeys& keys, bool sealing);
    bool Chunked() const { return chunked_; }
    size_t SizeBytes() const { return authLen_ ? 2 + kTag : 2; }
    size_t Overhead() const { return aead_.Valid() ? kTag : legacy_ ? kFnvTag : 0; }
    // The most padding a chunk gets: none unless the request asked for padding.
    size_t MaxPadding() const { return padding_ ? kMaxPadding : 0; }
    // The CFB stream of the legacy security (else null); the legacy response header rides on it.
    CfbStream* Stream() const { return cfb_.get(); }
    // The room a chunk of n payload bytes takes at most.
    size_t MaxChunk(size_t n) const { return SizeBytes() + n + Overhead() + kMaxPadding; }
    // Writes one chunk of data into out; returns its size.
    size_t Seal(std::span<const uint8_t> data, uint8_t* out);
    // Reads a chunk's size field: the bytes that follow it and how many of them are padding.
    bool OpenSize(const uint8_t* in, size_t* chunk, size_t* padding);
    // Opens a chunk's sealed payload (the chunk without its padding) into out; the payload size.
    std::optional<size_t> Open(uint8_t* in, size_t n, uint8_t* out);

  private:
    void nonce(uint16_t count, uint8_t out[12]) const;
    bool chunked_ = true, masking_ = false, padding_ = false, authLen_ = false, legacy_ = false;
    crypto::Aead aead_, lenAead_;
    std::unique_ptr<CfbStream> cfb_;
    Key16 iv_{};
    uint16_t count_ = 0, lenCount_ = 0;
    ShakeMask mask_;
};

// The chacha key of a 16-byte body key: MD5 of it, then MD5 of that.
std::array<uint8_t, 32> ChachaKey(const Key16& key);

// The body as chunks over the connection below: both sides, stream or datagram mode. Reading
// holds a pooled buffer only while it holds bytes.
class BodyConn : public net::Conn, public std::enable_shared_from_this<BodyConn> {
  public:
    // head: bytes sent in front of the first chunk (the request or response header).
    BodyConn(net::ConnPtr inner, ChunkCodec writer, std::vector<uint8_t> head, bool packets);
    ~BodyConn() override;

    // Set up the reading direction now (server), or after the first read of the response header
    // (client: reader filled by readResponse).
    void SetReader(ChunkCodec reader) {
        reader_ = std::move(reader);
        readerReady_ = true;
    }
    // The client's check of the response header before the first body byte.
    std::function<Task<Error>(net::Conn&, ChunkCodec&)> responseReader;

    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;
    Error Close() override { return inner_->Close(); }
    Error CloseWrite() override;
    net::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return inner_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
    net::ConnPtr Upstream() const override { return inner_; }
    Task<Error> WaitReadable() override;
    // Sends the header now (with no data).
    Task<Error> Flush();

  private:
    static Task<void> sendEnd(std::shared_ptr<BodyConn> self);
    Task<Error> ensureReader();
    // Delivers what is decoded already; 0 bytes when more must be read.
    net::IoResult deliver(std::span<uint8_t> p);
    // Decodes what the buffer holds; false when it needs more bytes. A payload that fits direct
    // goes there (*delivered bytes).
    bool step(std::span<uint8_t> direct, size_t* delivered);
    Task<Error> fill();
    void release();

    net::ConnPtr inner_;
    ChunkCodec writer_, reader_;
    std::vector<uint8_t> head_;
    bool packets_;
    bool readerReady_ = false;
    bool endSent_ = false;
    pool::Bytes raw_;
    size_t start_ = 0, end_ = 0;
    size_t plainStart_ = 0, plainEnd_ = 0;
    bool haveSize_ = false;
    size_t chunk_ = 0, pad_ = 0;
    bool eof_ = false;
    Error readErr_;
};

// The request header's plain bytes (with padding and checksum).
std::vector<uint8_t> EncodeRequest(const BodyKeys& keys, uint8_t responseV, uint8_t option, Security security,
                                   uint8_t command, const net::SocksAddr* dest);
// Appends a destination as VMess and Mux.Cool write it: port, type (1 IPv4, 2 domain, 3 IPv6), address.
void PutAddress(std::vector<uint8_t>& out, const net::SocksAddr& dest);
// The same into out (at least 4 + 255 bytes); the bytes written.
size_t PutAddressTo(uint8_t* out, const net::SocksAddr& dest);
// Reads one back from in; the bytes used, or 0 when it is malformed or incomplete.
size_t GetAddress(std::span<const uint8_t> in, net::SocksAddr* dest);

// Response keys from request keys.
BodyKeys ResponseKeys(const BodyKeys& request, bool aead);

}  // namespace core::vmess::detail::codec
