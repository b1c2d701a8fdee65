#pragma once

// The Snell wire codec: Argon2id subkeys, the version 1 to 3 AEAD chunk stream, the version 4
// frames (a sealed header announcing payload and padding, padding interleaved with the sealed
// payload), the request header and the server's reply, and the datagrams carried over the stream.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/common/net/extended.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/transport/shadowsocks/shadowaead/shadowaead.h"

namespace core::snell {

using runtime::Task;

inline constexpr uint8_t CommandPing = 0;
inline constexpr uint8_t CommandConnect = 1;
inline constexpr uint8_t CommandConnectV2 = 5;  // on a connection that carries later requests
inline constexpr uint8_t CommandUDP = 6;

inline constexpr uint8_t ResponseTunnel = 0;
inline constexpr uint8_t ResponsePong = 1;
inline constexpr uint8_t ResponseError = 2;

inline constexpr size_t SaltSize = 16;
inline constexpr size_t MaxPayload = 16383;
inline constexpr size_t V4HeaderSize = 7;

// The peer's end marker of a request, for every version.
inline const Error& ErrZeroChunk = shadowaead::ErrZeroChunk;
extern const Error ErrCommandNotSupport;         // "command not support"
extern const Error ErrUnsupportUDPVersion;       // "unsupport UDP version"
extern const Error ErrUDPAddrTooLarge;           // "snell UDP address too large"
extern const Error ErrUDPPayloadTooLarge;        // "snell UDP payload too large"
extern const Error ErrUDPAddrInvalid;            // "snell UDP address invalid"
extern const Error ErrUDPResponseAddrInvalid;    // "snell UDP response address invalid"
extern const Error ErrInsufficientUDPLength;     // "insufficient UDP length"
extern const Error ErrIPVersionInvalid;          // "ip version invalid"
extern const Error ErrInvalidUDPRequest;         // "snell invalid UDP request"
extern const Error ErrInvalidUDPDomainRequest;   // "snell invalid UDP domain request"
extern const Error ErrInvalidUDPIPRequest;       // "snell invalid UDP IP request"
extern const Error ErrInvalidUDPIPv4Request;     // "snell invalid UDP IPv4 request"
extern const Error ErrInvalidUDPIPv6Request;     // "snell invalid UDP IPv6 request"
extern const Error ErrInvalidUDPAddressType;     // "snell invalid UDP address type"
extern const Error ErrHostTooLong;               // "snell host too long": the length field is one byte
extern const Error ErrV4InvalidFrameHeader;      // "snell v4 invalid frame header"
extern const Error ErrV4FrameTooLarge;           // "snell v4 frame too large"
extern const Error ErrV4ZeroChunkWithPadding;    // "snell v4 zero chunk with padding"
extern const Error ErrV4InvalidPaddingBitCount;  // "snell v4 invalid padding bit count"

// Argon2id over the key and a 16-byte salt: 3 passes, 8 KiB, 1 lane, 32 bytes.
Result<std::array<uint8_t, 32>> KDF(std::span<const uint8_t> psk, std::span<const uint8_t> salt);

// The version 1 to 3 cipher: ChaCha20-Poly1305 with 32-byte keys for version 1, AES-128-GCM for 2
// and 3, each keyed with the first bytes of KDF.
shadowaead::CipherPtr NewCipher(std::span<const uint8_t> psk, int version);

// Version 4 framing over a stream. Reads and writes each have their own lock, so one task reads
// while others write whole frames.
class V4Conn final : public shadowaead::WrapConn {
  public:
    // initialPadding: the first frame's padding length; drawn from 256..511 when absent.
    V4Conn(net::ConnPtr inner, std::span<const uint8_t> psk, std::optional<uint16_t> initialPadding = {});
    ~V4Conn() override;
    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    // An empty write sends the end marker (a frame with no payload and no padding).
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;
    Task<Error> ReadBuffer(buf::Buffer& buffer) override;
    Task<Error> WriteBuffer(buf::Buffer& buffer) override;
    // One packet as exactly one frame.
    Task<net::IoResult> WritePacketFrame(std::span<const uint8_t> p);

    // The payload limit of the next frame after lastWrite_; moves the clock of the limit back, for tests.
    void AgeLastWriteForTest(std::chrono::steady_clock::duration d) {
        if (lastWrite_) *lastWrite_ -= d;
    }

  private:
    Task<Error> Fill(std::span<uint8_t> dst);
    Task<Error> InitReader();
    Error InitWriter();
    Task<Error> ReadFrame();
    size_t NextPayloadLimit();
    Task<Error> WriteFrame(std::span<const uint8_t> payload, size_t padding);
    void ReleaseIfEmpty();

    std::vector<uint8_t> psk_;
    runtime::AsyncMutex readMu_, writeMu_;
    shadowaead::Sealer opener_, sealer_;
    pool::Bytes plain_;  // the current frame's plaintext: [plainStart_, plainEnd_)
    size_t plainStart_ = 0, plainEnd_ = 0;
    // A frame that a read deadline cut short: its salt or header so far, or its body once the
    // header is open; have_ counts what of the piece came.
    std::array<uint8_t, SaltSize> peerSalt_{};
    std::array<uint8_t, V4HeaderSize + shadowaead::kTagSize> head_{};
    pool::Bytes body_;
    size_t have_ = 0, bodyPadding_ = 0;
    std::array<uint8_t, SaltSize> salt_{};
    bool saltSent_ = false;
    std::optional<uint16_t> initialPadding_;
    size_t payloadLimit_ = 0;
    std::optional<std::chrono::steady_clock::time_point> lastWrite_;
};

// The padding of a sealed payload: P bytes whose one bits move the ratio of ones to zeros of
// padding and payload together out of the payload's own band, or random bytes.
Result<std::vector<uint8_t>> MakeV4Padding(std::span<const uint8_t> sealed, size_t p);
// P bytes with exactly k one bits, at random places.
Result<std::vector<uint8_t>> MakeV4BitCountPadding(size_t p, int64_t k);
// Exchanges the even-indexed bytes of padding and sealed payload (its own inverse).
void SwapV4Padding(std::span<uint8_t> padding, std::span<uint8_t> sealed);

// A Snell stream: the encrypted stream of its version, and whether the server's reply to the
// current request has been consumed (a client reads it in front of the first data).
class Conn final : public shadowaead::WrapConn {
  public:
    // A server's stream never reads a reply.
    Conn(net::ExtendedConnPtr inner, bool server)
        : WrapConn(inner), stream_(std::move(inner)), server_(server), reply_(server) {}
    // The server's reply first, then the data.
    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;
    Task<Error> ReadBuffer(buf::Buffer& buffer) override;
    Task<Error> WriteBuffer(buf::Buffer& buffer) override;
    size_t FrontHeadroom() const override { return stream_->FrontHeadroom(); }
    size_t RearHeadroom() const override { return stream_->RearHeadroom(); }

    // "server reported code: %d, message: %s", "command not support", or the stream's error.
    Task<Error> ReadReply();
    // One packet in one chunk or frame.
    Task<net::IoResult> WritePacketFrame(std::span<const uint8_t> p);
    // The end marker of this request; the next request's reply is read again.
    Task<Error> HalfClose();
    void ClearReply() { reply_ = server_; }
    const net::ExtendedConnPtr& Inner() const { return stream_; }

  private:
    net::ExtendedConnPtr stream_;
    bool server_;
    bool reply_;
    uint8_t scratch_[255];
};
using ConnPtr = std::shared_ptr<Conn>;

// A client stream (the reply is read before data) and a server stream (no reply is read).
// Versions above 3 are framed as version 4; 1 is ChaCha20-Poly1305, others AES-128-GCM.
ConnPtr StreamConn(net::ConnPtr conn, std::span<const uint8_t> psk, int version);
ConnPtr ServerStreamConn(net::ConnPtr conn, std::span<const uint8_t> psk, int version);

// 01, the command (05 for version 2 or with reuse, else 01), 00, host length, host, port.
Task<Error> WriteHeaderWithReuse(net::Conn& conn, std::string_view host, uint16_t port, int version,
                                 bool reuse);
// 01 06 00; "unsupport UDP version" below version 3.
Task<Error> WriteUDPHeader(net::Conn& conn, int version);

// The header of a client datagram to a SOCKS5 address (type, address, port); 16384 when the
// address holds none.
size_t UDPRequestHeaderLength(std::span<const uint8_t> socksAddr);
// A client datagram: the size checks, then 01, the address, the payload in one chunk or frame.
Task<net::IoResult> WritePacket(Conn& conn, std::span<const uint8_t> socksAddr,
                                std::span<const uint8_t> payload);

struct ReadPacketResult {
    netip::AddrPort from;
    size_t n = 0;
    Error err;
};
// One server datagram (IP version, address, port, payload) into buf, cut to its size.
Task<ReadPacketResult> ReadPacket(net::Conn& conn, std::span<uint8_t> buf);

struct UDPRequest {
    std::string host;               // the domain case
    std::optional<netip::Addr> ip;  // the IP case (an IPv4-mapped address as IPv4)
    uint16_t port = 0;
    std::span<const uint8_t> payload;  // inside the packet
};
Result<UDPRequest> ParseUDPRequest(std::span<const uint8_t> packet);
// A server datagram from `from` in one chunk or frame; "snell UDP payload too large" when it would
// not fit one.
Task<net::IoResult> WritePacketResponse(Conn& conn, netip::AddrPort from, std::span<const uint8_t> payload);

// Datagrams over a Snell stream: one reading task and any number of writing tasks.
class PacketConn final : public net::EnhancePacketConn {
  public:
    explicit PacketConn(ConnPtr stream) : stream_(std::move(stream)) {}
    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override;
    Task<net::WaitReadFromResult> WaitReadFrom() override;
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override;
    Error Close() override { return stream_->Close(); }
    net::AddrPtr LocalAddr() const override { return stream_->LocalAddr(); }
    Error SetDeadline(net::Deadline t) override { return stream_->SetDeadline(t); }
    Error SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }
    const ConnPtr& Stream() const { return stream_; }

  private:
    ConnPtr stream_;
    runtime::AsyncMutex readMu_, writeMu_;
};

}  // namespace core::snell
