#pragma once

// mKCP: a reliable byte stream over datagrams. One packet is [header disguise][nonce][sealed
// segment]: the disguise makes it look like another protocol and is skipped unread on receipt, the
// sealing is a keyless checksum-and-scramble or AES-128-GCM keyed by a seed, and the segments are
// big-endian data, acknowledgement and command-only records.
//
// A session (`Dial`, or one `Accept`ed from `Listen`) is a stream connection living on the loop
// that made it; Close and the deadlines may come from anywhere.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"

namespace core::mkcp {

using runtime::Task;

// Settings; a zero value takes the default.
struct Config {
    uint32_t MTU = 0;               // 1350
    uint32_t TTI = 0;               // 50 ms, 1 to 1000
    uint32_t UplinkCapacity = 0;    // 5 MiB/s
    uint32_t DownlinkCapacity = 0;  // 20 MiB/s
    bool Congestion = false;
    uint32_t WriteBuffer = 0;  // 2 MiB
    uint32_t ReadBuffer = 0;   // bounds the delivered, unread bytes; 0: 2 MiB
    std::string Seed, Header;

    uint32_t GetMTU() const { return MTU ? MTU : 1350; }
    uint32_t GetTTI() const { return TTI ? TTI : 50; }
    uint32_t GetUplinkCapacity() const { return UplinkCapacity ? UplinkCapacity : 5; }
    uint32_t GetDownlinkCapacity() const { return DownlinkCapacity ? DownlinkCapacity : 20; }
    uint32_t GetWriteBuffer() const { return WriteBuffer ? WriteBuffer : 2 * 1024 * 1024; }
    uint32_t GetReadBuffer() const { return ReadBuffer ? ReadBuffer : 2 * 1024 * 1024; }
    // Segments (all in unsigned 32-bit arithmetic, as the peers compute them).
    uint32_t SendingWindow() const;
    uint32_t ReceivingWindow() const;
    uint32_t WriterLimit() const { return GetWriteBuffer() / GetMTU(); }
    // Settings the windows cannot work with: a TTI outside 1..1000, windows that overflow.
    Error Validate() const;
};

// ---- wire

enum Command : uint8_t { CommandACK = 0, CommandData = 1, CommandTerminate = 2, CommandPing = 3 };
inline constexpr uint8_t OptionClose = 1;

// One parsed segment; payload and numbers point into the packet it came from.
struct Segment {
    uint16_t conv = 0;
    uint8_t cmd = 0, option = 0;
    uint32_t timestamp = 0, number = 0, sendingNext = 0;  // data (sendingNext also command-only)
    std::span<const uint8_t> payload;
    uint32_t receivingWindow = 0, receivingNext = 0;  // acknowledgement (receivingNext also command-only)
    uint8_t count = 0;
    std::span<const uint8_t> numbers;  // 4 bytes each
    uint32_t peerRTO = 0;               // command-only

    uint32_t Number(size_t i) const;
    size_t ByteSize() const;
};

// Parses one segment from the front of b; the bytes used, or nothing when b holds no whole one.
std::optional<size_t> ReadSegment(std::span<const uint8_t> b, Segment& out);

// Serialised segments, for the writer and tests; each writes exactly its byte size.
struct DataHeader {
    uint16_t conv;
    uint8_t option;
    uint32_t timestamp, number, sendingNext;
};
size_t WriteData(uint8_t* out, const DataHeader& h, std::span<const uint8_t> payload);
size_t WriteAck(uint8_t* out, uint16_t conv, uint8_t option, uint32_t receivingWindow, uint32_t receivingNext,
                uint32_t timestamp, std::span<const uint32_t> numbers);
size_t WriteCmdOnly(uint8_t* out, uint16_t conv, uint8_t cmd, uint8_t option, uint32_t sendingNext,
                    uint32_t receivingNext, uint32_t peerRTO);

// "mkcp: invalid auth".
extern const Error ErrInvalidAuth;

class Authenticator {
  public:
    virtual ~Authenticator() = default;
    virtual size_t NonceSize() const = 0;
    virtual size_t Overhead() const = 0;
    // Writes the sealed form of plain to out (plain.size() + Overhead() bytes); out may not
    // overlap plain. nonce has NonceSize() bytes.
    virtual void Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plain, uint8_t* out) const = 0;
    // Opens in in place: the plaintext, or ErrInvalidAuth.
    virtual Result<std::span<uint8_t>> Open(std::span<const uint8_t> nonce, std::span<uint8_t> in) const = 0;
};
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

// FNV-1a checksum and length, chained by xor; or AES-128-GCM keyed by SHA-256 of the seed.
AuthenticatorPtr NewSimpleAuthenticator();
Result<AuthenticatorPtr> Security(const Config& c);

// A header disguise: its size and the next header's bytes (advancing its counters).
class PacketHeader {
  public:
    virtual ~PacketHeader() = default;
    virtual size_t Size() const = 0;
    virtual void Serialize(uint8_t* out) = 0;
};
// The disguise for a name (lower-cased first): "srtp", "utp", "wechat-video" or "wechat", "dtls",
// "wireguard"; any other name, and the empty one, give none.
std::unique_ptr<PacketHeader> NewPacketHeader(std::string_view name);

// Turns one received packet into its segments (possibly none); the segments point into packet,
// which is opened in place.
class PacketReader {
  public:
    PacketReader(AuthenticatorPtr auth, size_t headerSize) : auth_(std::move(auth)), headerSize_(headerSize) {}
    // Calls fn for each segment in order.
    template <class F>
    void Read(std::span<uint8_t> packet, F&& fn) const {
        std::optional<std::span<uint8_t>> plain = Open(packet);
        if (!plain) return;
        std::span<const uint8_t> rest = *plain;
        Segment seg;
        while (!rest.empty()) {
            std::optional<size_t> n = ReadSegment(rest, seg);
            if (!n) break;
            fn(seg);
            rest = rest.subspan(*n);
        }
    }
    std::optional<std::span<uint8_t>> Open(std::span<uint8_t> packet) const;

  private:
    AuthenticatorPtr auth_;
    size_t headerSize_;
};

// ---- sessions

// A client session over conn, a connected datagram connection (one datagram per read and write),
// which the session owns. Call it on a loop.
Result<net::ConnPtr> Dial(runtime::ContextPtr ctx, net::ConnPtr conn, const Config& config);

// Sessions of many peers on one socket, told apart by sender address and conversation number.
// Owns pc; closes itself when ctx ends. A sender address that wraps another (RawAddr) gives the
// address a new session reports as its peer.
// answered, when set, runs on the listener's loop at the first write on each session, with its
// sender address: the server above has accepted that peer. Sessions without a write yet are
// bounded per sender address.
using AnsweredFunc = std::function<void(const netip::AddrPort& from)>;
Result<net::ListenerPtr> Listen(runtime::ContextPtr ctx, net::PacketConnPtr pc, const Config& config,
                                AnsweredFunc answered = nullptr);

}  // namespace core::mkcp
