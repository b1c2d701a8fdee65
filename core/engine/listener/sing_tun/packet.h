#pragma once

// IP packets as the system stack reads them from the device: a bounded parser of IPv4 and IPv6
// with TCP, UDP and ICMP echo, in-place address translation that keeps every checksum right, and
// the few packets the stack builds itself (UDP replies, echo replies).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "core/engine/common/netip/netip.h"

namespace core::sing_tun {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

inline constexpr uint8_t kTCPFin = 0x01;
inline constexpr uint8_t kTCPSyn = 0x02;
inline constexpr uint8_t kTCPRst = 0x04;
inline constexpr uint8_t kTCPAck = 0x10;

struct Parsed {
    int version = 0;  // 4 or 6
    uint8_t proto = 0;
    size_t l4 = 0;      // offset of the transport header
    size_t length = 0;  // the packet's own length (the read may be longer)
    netip::Addr src, dst;
    uint16_t sport = 0, dport = 0;  // TCP and UDP
    uint8_t tcpFlags = 0;
    uint8_t icmpType = 0;  // ICMP and ICMPv6
};

// The packet's headers, or nothing for anything this stack does not carry: lengths that disagree
// with the read, IPv4 options beyond the header length, fragments, IPv6 extension headers,
// transport headers cut short.
std::optional<Parsed> Parse(std::span<const uint8_t> packet);

// Rewrites a TCP or UDP packet's addresses and ports in place (same family), adjusting the IPv4
// header checksum and the transport checksum incrementally. partial: the transport checksum holds
// only the pseudo-header's sum, which the device completes over the payload (offload).
void Rewrite(std::span<uint8_t> packet, const Parsed& p, const netip::Addr& src, uint16_t sport,
             const netip::Addr& dst, uint16_t dport, bool partial = false);

// Finishes a transport checksum the sender left partial (offload): the field at start + offset
// holds the pseudo-header's sum, the rest is summed from start to the end. False when the offsets
// lie outside the packet.
bool CompleteChecksum(std::span<uint8_t> packet, size_t start, size_t offset);

// Turns an echo request into its reply in place; false when the packet is no echo request.
bool EchoReply(std::span<uint8_t> packet, const Parsed& p);

// Builds an IP and UDP packet from src to dst (same family) around payload in out; the packet's
// length, or 0 when it does not fit.
size_t BuildUDP(std::span<uint8_t> out, const netip::AddrPort& src, const netip::AddrPort& dst,
                std::span<const uint8_t> payload);

// Builds the IP header in front of an ICMP or ICMPv6 message that already sits at
// out + IPHeaderLen(src) and sets the message's checksum; the packet's length, or 0 when it does
// not fit.
size_t BuildICMP(std::span<uint8_t> out, const netip::Addr& src, const netip::Addr& dst, size_t messageLen);

inline size_t IPHeaderLen(const netip::Addr& a) { return a.Is4() ? 20 : 40; }

// Room for the IP and UDP headers in front of a payload.
inline constexpr size_t kUDPHeadroom = 48;

struct FlowKey {
    netip::Addr src, dst;
    uint16_t sport = 0, dport = 0;
    friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

struct FlowKeyHash {
    size_t operator()(const FlowKey& k) const noexcept {
        size_t h = std::hash<netip::Addr>()(k.src) * 31 + std::hash<netip::Addr>()(k.dst);
        return h * 131 + (size_t(k.sport) << 16 | k.dport);
    }
};

}  // namespace core::sing_tun
