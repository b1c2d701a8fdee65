#pragma once

// IP, TCP, UDP and ICMP headers as the stack reads and writes them. Private to the package.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/engine/common/netip/netip.h"

namespace platform::netstack::wire {

using core::netip::Addr;

inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The one's-complement sum of the bytes, not yet folded or inverted; sums of parts add up as long
// as every part but the last has an even length.
uint64_t Sum(const uint8_t* p, size_t n, uint64_t acc = 0);
uint16_t Fold(uint64_t sum);  // the finished checksum (inverted)
// The pseudo-header's sum for a transport checksum.
uint64_t PseudoSum(const Addr& src, const Addr& dst, uint8_t proto, size_t length);

inline constexpr uint8_t kTCP = 6, kUDP = 17, kICMP = 1, kICMPv6 = 58;

enum : uint8_t { kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20 };

// A checked IP packet: addresses, transport protocol and its bytes.
struct IpPacket {
    Addr src, dst;
    uint8_t proto = 0;
    std::span<const uint8_t> payload;
    // The device vouches for the transport checksum (offload: it is still partial, or was checked
    // on the way in), so TCP and UDP do not verify it.
    bool checksumTrusted = false;
};

enum class ParseStatus { kOk, kMalformed, kBadChecksum, kFragment };

ParseStatus ParseIp(std::span<const uint8_t> p, IpPacket& out);

struct TcpSegment {
    uint16_t srcPort = 0, dstPort = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    uint16_t window = 0;
    uint16_t mss = 0;  // 0: no option
    int wscale = -1;   // -1: no option
    bool sackPermitted = false;
    // The selective acknowledgement blocks, [left, right) each; the stack sends them as a receiver
    // and ignores them as a sender.
    uint8_t sackBlocks = 0;
    std::array<std::pair<uint32_t, uint32_t>, 4> sack{};
    std::span<const uint8_t> payload;
};
// Checks the length and the checksum and reads the options.
ParseStatus ParseTcp(const IpPacket& ip, TcpSegment& out);

struct UdpDatagram {
    uint16_t srcPort = 0, dstPort = 0;
    std::span<const uint8_t> payload;
};
ParseStatus ParseUdp(const IpPacket& ip, UdpDatagram& out);

// Writes an IP header for a payload of the given length at out; returns its length (20 or 40).
size_t WriteIpHeader(uint8_t* out, const Addr& src, const Addr& dst, uint8_t proto, size_t payloadLen,
                     uint16_t id);
inline size_t IpHeaderLen(const Addr& a) { return a.Is4() ? 20 : 40; }

// Tcp header fields to write; options are MSS, window scale and SACK-permitted (on SYNs) and
// SACK blocks (at most 4).
struct TcpHeader {
    uint16_t srcPort, dstPort;
    uint32_t seq, ack;
    uint8_t flags;
    uint16_t window;
    uint16_t mss = 0;
    int wscale = -1;
    bool sackPermitted = false;
    std::span<const std::pair<uint32_t, uint32_t>> sack;
};
// Writes the whole TCP packet (IP header, TCP header, payload already copied by the caller to
// out + PayloadOffset) and returns its length.
size_t TcpOptionsLen(const TcpHeader& h);
size_t WriteTcp(uint8_t* out, const Addr& src, const Addr& dst, const TcpHeader& h, size_t payloadLen,
                uint16_t id);

}  // namespace platform::netstack::wire
