#pragma once

// The Trojan wire codec: the password key, the request header that opens a connection, and the
// datagrams carried over a Trojan stream ([SOCKS5 address, 2-byte length, CR LF, payload]) with a
// packet connection on that framing.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/engine/common/net/extended.h"
#include "core/engine/transport/socks5/socks5.h"

namespace core::trojan {

using runtime::Task;

inline constexpr size_t KeyLength = 56;
// The most a frame's length field holds: every UDP datagram goes out whole, in one frame.
inline constexpr size_t MaxPacketLength = 65535;

inline constexpr uint8_t CommandTCP = 1;
inline constexpr uint8_t CommandUDP = 3;
inline constexpr uint8_t CommandMux = 0x7f;

extern const Error ErrReadAddr;    // "read addr error"
extern const Error ErrParseAddr;   // "parse addr error"
extern const Error ErrReadLength;  // "read length error"
extern const Error ErrInvalid;     // "packet invalid"
extern const Error ErrReadCRLF;    // "read crlf error"
extern const Error ErrReadPacket;  // "read packet error"
extern const Error ErrTooLarge;    // "packet too large": more than one frame holds

using KeyBytes = std::array<uint8_t, KeyLength>;

// Lower-case hexadecimal SHA-224 of the password.
KeyBytes Key(std::string_view password);

// key, CR LF, command, address, CR LF in one write.
Task<Error> WriteHeader(net::Conn& w, const KeyBytes& key, uint8_t command,
                        std::span<const uint8_t> socksAddr);

// One datagram per 8192 bytes of payload, each in one write; gives the payload bytes sent.
Task<net::IoResult> WritePacket(net::Conn& w, std::span<const uint8_t> socksAddr,
                                std::span<const uint8_t> payload);

struct ReadPacketResult {
    net::AddrPtr addr;
    size_t n = 0;       // bytes placed at the start of the buffer
    size_t remain = 0;  // bytes of the datagram still on the stream
    Error err;
};
// Reads one datagram header and as much of its payload as buf holds (buf must hold 259 bytes).
Task<ReadPacketResult> ReadPacket(net::Conn& r, std::span<uint8_t> buf);

// Datagrams over a Trojan stream. Reads are serialised; so are writes, since replies of one
// association may come from several tasks and a datagram must go out whole.
class PacketConn final : public net::EnhancePacketConn {
  public:
    explicit PacketConn(net::ConnPtr stream);
    ~PacketConn() override;
    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override;
    Task<net::WaitReadFromResult> WaitReadFrom() override;
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override;
    Error Close() override { return stream_->Close(); }
    net::AddrPtr LocalAddr() const override { return stream_->LocalAddr(); }
    Error SetDeadline(net::Deadline t) override { return stream_->SetDeadline(t); }
    Error SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }
    const net::ConnPtr& Stream() const { return stream_; }

  private:
    struct Locks;
    net::ConnPtr stream_;
    std::unique_ptr<Locks> locks_;
    size_t remain_ = 0;  // of the datagram being read; guarded by the read lock
    net::AddrPtr rAddr_;
};

std::shared_ptr<PacketConn> NewPacketConn(net::ConnPtr stream);

}  // namespace core::trojan
