/*
 * Turns raw IP bytes into checked views and writes outgoing IP and TCP headers. ParseIp picks the
 * IPv4 or IPv6 reader and fills an IpPacket, which ParseTcp or ParseUdp then reads. The payload
 * spans point into the buffer given to ParseIp, so that buffer must outlive them. Checksums work
 * the same in both directions: PseudoSum seeds the total, Sum adds the bytes and Fold finishes it.
 */
#include "platform/netstack/wire.h"

#include <algorithm>
#include <bit>

namespace platform::netstack::wire {

uint64_t Sum(const uint8_t* p, size_t n, uint64_t acc) {
    // The one's-complement sum does not depend on byte order (RFC 1071): add native 16-bit words
    // eight bytes at a time, fold, and swap the result into network order once.
    uint64_t native = 0;
    // Adding 32-bit halves is valid because 2^32 leaves remainder 1 when divided by 0xffff, so the
    // later folding gives the same result as adding 16-bit words. Each pass adds less than 2^33,
    // which leaves the 64-bit total ample room.
    while (n >= 8) {
        uint64_t x;
        std::memcpy(&x, p, 8);
        native += (x & 0xffffffff) + (x >> 32);
        p += 8;
        n -= 8;
    }
    while (n >= 2) {
        uint16_t x;
        std::memcpy(&x, p, 2);
        native += x;
        p += 2;
        n -= 2;
    }
    while (native >> 16) native = (native & 0xffff) + (native >> 16);
    // Bytes 12 34 load as 0x3412 on a little-endian machine; the swap gives 0x1234, the value that
    // Get16 would read.
    if constexpr (std::endian::native == std::endian::little) native = ((native & 0xff) << 8) | (native >> 8);
    acc += native;
    // A last odd byte counts as the high half of a word padded with zero: ab adds 0xab00.
    if (n) acc += uint32_t(p[0]) << 8;
    return acc;
}

// One folding step can carry again, hence the loop: 0x1ffff becomes 0x10000, then 1, and the
// result is 0xfffe. Data that includes its own correct checksum sums to 0xffff and yields 0, which
// is what the parsers test for.
uint16_t Fold(uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

uint64_t PseudoSum(const Addr& src, const Addr& dst, uint8_t proto, size_t length) {
    uint64_t acc = Sum(src.Data(), src.Size());
    acc = Sum(dst.Data(), dst.Size(), acc);
    return acc + proto + length;
}

namespace {

ParseStatus ParseIp4(std::span<const uint8_t> p, IpPacket& out) {
    if (p.size() < 20) return ParseStatus::kMalformed;
    size_t ihl = size_t(p[0] & 0x0f) * 4;
    size_t total = Get16(&p[2]);
    // Bytes after the total length, such as link-layer padding, are accepted and dropped. A total
    // below the header length would make the subtraction for the payload wrap around.
    if (ihl < 20 || total < ihl || total > p.size()) return ParseStatus::kMalformed;
    if (Fold(Sum(p.data(), ihl)) != 0) return ParseStatus::kBadChecksum;
    uint16_t frag = Get16(&p[6]);
    // The first fragment has offset 0 but the more-fragments bit, the last one only an offset, so
    // both are tested. The don't-fragment bit, 0x4000, passes.
    if ((frag & 0x2000) || (frag & 0x1fff)) return ParseStatus::kFragment;
    out.proto = p[9];
    out.src = Addr::From4({p[12], p[13], p[14], p[15]});
    out.dst = Addr::From4({p[16], p[17], p[18], p[19]});
    out.payload = p.subspan(ihl, total - ihl);
    return ParseStatus::kOk;
}

ParseStatus ParseIp6(std::span<const uint8_t> p, IpPacket& out) {
    if (p.size() < 40) return ParseStatus::kMalformed;
    size_t plen = Get16(&p[4]);
    if (40 + plen > p.size()) return ParseStatus::kMalformed;
    std::array<uint8_t, 16> a, b;
    std::memcpy(a.data(), &p[8], 16);
    std::memcpy(b.data(), &p[24], 16);
    out.src = Addr::From16(a);
    out.dst = Addr::From16(b);
    uint8_t next = p[6];
    size_t off = 40, end = 40 + plen;
    // Extension headers before the transport: hop-by-hop, routing, destination options are
    // skipped; a fragment header means a fragment.
    for (int i = 0; i < 8; ++i) {
        if (next == 0 || next == 43 || next == 60) {
            if (off + 8 > end) return ParseStatus::kMalformed;
            // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 1 means 16.
            size_t len = (size_t(p[off + 1]) + 1) * 8;
            if (off + len > end) return ParseStatus::kMalformed;
            next = p[off];
            off += len;
            continue;
        }
        if (next == 44) return ParseStatus::kFragment;
        out.proto = next;
        out.payload = p.subspan(off, end - off);
        return ParseStatus::kOk;
    }
    // Reaching the transport takes a pass of its own, so at most seven extension headers are
    // accepted.
    return ParseStatus::kMalformed;
}

}  // namespace

ParseStatus ParseIp(std::span<const uint8_t> p, IpPacket& out) {
    if (p.empty()) return ParseStatus::kMalformed;
    switch (p[0] >> 4) {
        case 4:
            return ParseIp4(p, out);
        case 6:
            return ParseIp6(p, out);
        default:
            return ParseStatus::kMalformed;
    }
}

ParseStatus ParseTcp(const IpPacket& ip, TcpSegment& out) {
    auto p = ip.payload;
    if (p.size() < 20) return ParseStatus::kMalformed;
    // The high four bits count 32-bit words: 0x80 gives 8 words, a 32-byte header with 12 bytes of
    // options.
    size_t off = size_t(p[12] >> 4) * 4;
    if (off < 20 || off > p.size()) return ParseStatus::kMalformed;
    if (!ip.checksumTrusted &&
        Fold(Sum(p.data(), p.size(), PseudoSum(ip.src, ip.dst, kTCP, p.size()))) != 0) {
        return ParseStatus::kBadChecksum;
    }
    out.srcPort = Get16(&p[0]);
    out.dstPort = Get16(&p[2]);
    out.seq = Get32(&p[4]);
    out.ack = Get32(&p[8]);
    out.flags = p[13];
    out.window = Get16(&p[14]);
    // Clears what an earlier parse into the same segment may have left. Entries of sack from
    // sackBlocks on are not cleared and mean nothing.
    out.mss = 0;
    out.wscale = -1;
    out.sackPermitted = false;
    out.sackBlocks = 0;
    for (size_t i = 20; i < off;) {
        uint8_t kind = p[i];
        if (kind == 0) break;
        if (kind == 1) {
            ++i;
            continue;
        }
        if (i + 1 >= off) break;
        size_t len = p[i + 1];
        // A length of 0 would keep i in place forever. Options read before the break stay in
        // effect and the segment is still accepted.
        if (len < 2 || i + len > off) break;  // a broken option ends the list
        if (kind == 2 && len == 4) out.mss = Get16(&p[i + 2]);
        // Shifts above 14 are treated as 14, the largest that TCP window scaling allows.
        if (kind == 3 && len == 3) out.wscale = p[i + 2] > 14 ? 14 : p[i + 2];
        if (kind == 4 && len == 2) out.sackPermitted = true;
        if (kind == 5 && len >= 10 && (len - 2) % 8 == 0) {
            // A length of 18 holds two blocks, at i + 2 and i + 10. The array size limits the
            // total even when the option is repeated.
            for (size_t b = i + 2; b + 8 <= i + len && out.sackBlocks < out.sack.size(); b += 8) {
                out.sack[out.sackBlocks++] = {Get32(&p[b]), Get32(&p[b + 4])};
            }
        }
        i += len;
    }
    out.payload = p.subspan(off);
    return ParseStatus::kOk;
}

ParseStatus ParseUdp(const IpPacket& ip, UdpDatagram& out) {
    auto p = ip.payload;
    if (p.size() < 8) return ParseStatus::kMalformed;
    size_t len = Get16(&p[4]);
    if (len < 8 || len > p.size()) return ParseStatus::kMalformed;
    uint16_t sum = Get16(&p[6]);
    // IPv4 may leave the checksum out; IPv6 may not.
    if (!ip.checksumTrusted && (sum != 0 || ip.src.Is6())) {
        // The sum covers the datagram's own length, since the IP payload may be longer.
        if (Fold(Sum(p.data(), len, PseudoSum(ip.src, ip.dst, kUDP, len))) != 0)
            return ParseStatus::kBadChecksum;
    }
    out.srcPort = Get16(&p[0]);
    out.dstPort = Get16(&p[2]);
    out.payload = p.subspan(8, len - 8);
    return ParseStatus::kOk;
}

// The family of src alone selects the layout, so dst must be of the same family. The id is used
// only for IPv4.
size_t WriteIpHeader(uint8_t* out, const Addr& src, const Addr& dst, uint8_t proto, size_t payloadLen,
                     uint16_t id) {
    if (src.Is4()) {
        out[0] = 0x45;
        out[1] = 0;
        Put16(out + 2, uint16_t(20 + payloadLen));
        Put16(out + 4, id);
        Put16(out + 6, 0x4000);  // don't fragment
        out[8] = 64;
        out[9] = proto;
        Put16(out + 10, 0);
        std::memcpy(out + 12, src.Data(), 4);
        std::memcpy(out + 16, dst.Data(), 4);
        // The checksum field lies inside the summed range, so it had to be zero until now.
        Put16(out + 10, Fold(Sum(out, 20)));
        return 20;
    }
    Put32(out, 0x60000000);
    Put16(out + 4, uint16_t(payloadLen));
    out[6] = proto;
    out[7] = 64;
    std::memcpy(out + 8, src.Data(), 16);
    std::memcpy(out + 24, dst.Data(), 16);
    return 40;
}

// NOPs pad window scale (3 bytes) and SACK-permitted (2 bytes) to 4 each. All three SYN options
// take 12 bytes; two SACK blocks take 4 + 16 = 20. WriteTcp must emit exactly this many bytes.
size_t TcpOptionsLen(const TcpHeader& h) {
    const size_t blocks = std::min<size_t>(h.sack.size(), 4);
    return (h.mss ? 4 : 0) + (h.wscale >= 0 ? 4 : 0) + (h.sackPermitted ? 4 : 0) +
           (blocks ? 4 + 8 * blocks : 0);
}

size_t WriteTcp(uint8_t* out, const Addr& src, const Addr& dst, const TcpHeader& h, size_t payloadLen,
                uint16_t id) {
    size_t optLen = TcpOptionsLen(h);
    size_t tcpLen = 20 + optLen + payloadLen;
    size_t ipLen = WriteIpHeader(out, src, dst, kTCP, tcpLen, id);
    uint8_t* t = out + ipLen;
    Put16(t, h.srcPort);
    Put16(t + 2, h.dstPort);
    Put32(t + 4, h.seq);
    Put32(t + 8, h.ack);
    // Four bits hold at most 15 words, so the options must stay within 40 bytes; four SACK blocks
    // already take 36.
    t[12] = uint8_t(((20 + optLen) / 4) << 4);
    t[13] = h.flags;
    Put16(t + 14, h.window);
    Put16(t + 16, 0);
    Put16(t + 18, 0);
    uint8_t* o = t + 20;
    if (h.mss) {
        o[0] = 2;
        o[1] = 4;
        Put16(o + 2, h.mss);
        o += 4;
    }
    if (h.wscale >= 0) {
        o[0] = 1;
        o[1] = 3;
        o[2] = 3;
        o[3] = uint8_t(h.wscale);
        o += 4;
    }
    if (h.sackPermitted) {
        o[0] = 1;
        o[1] = 1;
        o[2] = 4;
        o[3] = 2;
        o += 4;
    }
    if (const size_t blocks = std::min<size_t>(h.sack.size(), 4)) {
        o[0] = 1;
        o[1] = 1;
        o[2] = 5;
        o[3] = uint8_t(2 + 8 * blocks);
        o += 4;
        for (size_t b = 0; b < blocks; ++b, o += 8) {
            Put32(o, h.sack[b].first);
            Put32(o + 4, h.sack[b].second);
        }
    }
    // Comes last because it covers the finished header, the options and the payload that the
    // caller has put behind them.
    Put16(t + 16, Fold(Sum(t, tcpLen, PseudoSum(src, dst, kTCP, tcpLen))));
    return ipLen + tcpLen;
}

}  // namespace platform::netstack::wire
