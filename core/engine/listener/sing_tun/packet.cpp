#include "core/engine/listener/sing_tun/packet.h"

#include <cstring>

namespace core::sing_tun {

namespace {

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// RFC 1624: the checksum at sum after the 16-bit words of from became those of to.
void adjust(uint8_t* sum, const uint8_t* from, const uint8_t* to, size_t len) {
    uint32_t acc = uint16_t(~get16(sum));
    for (size_t i = 0; i + 1 < len; i += 2) {
        acc += uint16_t(~get16(from + i));
        acc += get16(to + i);
    }
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    put16(sum, uint16_t(~acc));
}

uint32_t sumBytes(const uint8_t* p, size_t len, uint32_t acc = 0) {
    for (; len > 1; p += 2, len -= 2) acc += get16(p);
    if (len) acc += uint32_t(p[0]) << 8;
    return acc;
}
uint16_t fold(uint32_t acc) {
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return uint16_t(~acc);
}

bool transport(std::span<const uint8_t> pkt, Parsed& p) {
    const size_t left = p.length - p.l4;
    const uint8_t* t = pkt.data() + p.l4;
    switch (p.proto) {
        case kProtoTCP: {
            if (left < 20) return false;
            const size_t off = size_t(t[12] >> 4) * 4;
            if (off < 20 || off > left) return false;
            p.sport = get16(t);
            p.dport = get16(t + 2);
            p.tcpFlags = t[13];
            return true;
        }
        case kProtoUDP:
            if (left < 8 || get16(t + 4) < 8 || get16(t + 4) > left) return false;
            p.sport = get16(t);
            p.dport = get16(t + 2);
            return true;
        case kProtoICMP:
        case kProtoICMPv6:
            if (left < 8) return false;
            p.icmpType = t[0];
            return true;
        default:
            return false;
    }
}

}  // namespace

std::optional<Parsed> Parse(std::span<const uint8_t> pkt) {
    if (pkt.empty()) return std::nullopt;
    Parsed p;
    p.version = pkt[0] >> 4;
    if (p.version == 4) {
        if (pkt.size() < 20) return std::nullopt;
        const size_t ihl = size_t(pkt[0] & 0x0f) * 4;
        const size_t total = get16(&pkt[2]);
        if (ihl < 20 || total < ihl || total > pkt.size()) return std::nullopt;
        // Fragments are not reassembled here: more-fragments set or a non-zero offset.
        if ((get16(&pkt[6]) & 0x3fff) != 0) return std::nullopt;
        p.proto = pkt[9];
        p.l4 = ihl;
        p.length = total;
        p.src = netip::Addr::FromSlice(&pkt[12], 4);
        p.dst = netip::Addr::FromSlice(&pkt[16], 4);
    } else if (p.version == 6) {
        if (pkt.size() < 40) return std::nullopt;
        const size_t payload = get16(&pkt[4]);
        if (40 + payload > pkt.size()) return std::nullopt;
        p.proto = pkt[6];  // extension headers are not carried
        p.l4 = 40;
        p.length = 40 + payload;
        p.src = netip::Addr::FromSlice(&pkt[8], 16);
        p.dst = netip::Addr::FromSlice(&pkt[24], 16);
    } else {
        return std::nullopt;
    }
    if (p.version == 4 && p.proto == kProtoICMPv6) return std::nullopt;
    if (p.version == 6 && p.proto == kProtoICMP) return std::nullopt;
    if (!transport(pkt, p)) return std::nullopt;
    return p;
}

void Rewrite(std::span<uint8_t> pkt, const Parsed& p, const netip::Addr& src, uint16_t sport,
             const netip::Addr& dst, uint16_t dport, bool partial) {
    uint8_t* ip = pkt.data();
    uint8_t* t = ip + p.l4;
    uint8_t* sum = p.proto == kProtoTCP ? t + 16 : t + 6;
    // A UDP checksum of 0 over IPv4 means none, and stays so.
    const bool keepSum = p.proto == kProtoTCP || p.version == 6 || get16(sum) != 0;
    const size_t alen = p.version == 4 ? 4 : 16;
    uint8_t* srcAt = ip + (p.version == 4 ? 12 : 8);
    uint8_t* dstAt = ip + (p.version == 4 ? 16 : 24);
    if (partial) {
        // The field holds the pseudo-header's sum itself, not its complement; the ports are part of
        // the payload the device sums later.
        put16(sum, uint16_t(~get16(sum)));
        adjust(sum, srcAt, src.Data(), alen);
        adjust(sum, dstAt, dst.Data(), alen);
        put16(sum, uint16_t(~get16(sum)));
    } else if (keepSum) {
        adjust(sum, srcAt, src.Data(), alen);
        adjust(sum, dstAt, dst.Data(), alen);
    }
    if (p.version == 4) {
        adjust(ip + 10, srcAt, src.Data(), 4);
        adjust(ip + 10, dstAt, dst.Data(), 4);
    }
    std::memcpy(srcAt, src.Data(), alen);
    std::memcpy(dstAt, dst.Data(), alen);
    uint8_t ports[4];
    put16(ports, sport);
    put16(ports + 2, dport);
    if (keepSum && !partial) adjust(sum, t, ports, 4);
    std::memcpy(t, ports, 4);
    if (keepSum && !partial && p.proto == kProtoUDP && get16(sum) == 0) put16(sum, 0xffff);
}

bool CompleteChecksum(std::span<uint8_t> pkt, size_t start, size_t offset) {
    if (start >= pkt.size() || offset + 2 > pkt.size() - start) return false;
    uint8_t* sum = pkt.data() + start + offset;
    put16(sum, fold(sumBytes(pkt.data() + start, pkt.size() - start)));
    return true;
}

bool EchoReply(std::span<uint8_t> pkt, const Parsed& p) {
    uint8_t* ip = pkt.data();
    uint8_t* t = ip + p.l4;
    if (p.version == 4 ? p.icmpType != 8 : p.icmpType != 128) return false;
    uint8_t before[2] = {t[0], t[1]};
    t[0] = p.version == 4 ? 0 : 129;
    adjust(t + 2, before, t, 2);
    // Swapping the addresses leaves both checksums as they are.
    const size_t alen = p.version == 4 ? 4 : 16;
    uint8_t* srcAt = ip + (p.version == 4 ? 12 : 8);
    uint8_t tmp[16];
    std::memcpy(tmp, srcAt, alen);
    std::memmove(srcAt, srcAt + alen, alen);
    std::memcpy(srcAt + alen, tmp, alen);
    return true;
}

namespace {

// The IP header of a packet from src to dst (same family) whose payload follows it.
void writeIPHeader(uint8_t* ip, const netip::Addr& src, const netip::Addr& dst, uint8_t proto,
                   size_t payloadLen) {
    if (src.Is4()) {
        std::memset(ip, 0, 20);
        ip[0] = 0x45;
        put16(ip + 2, uint16_t(20 + payloadLen));
        ip[6] = 0x40;  // don't fragment
        ip[8] = 64;
        ip[9] = proto;
        std::memcpy(ip + 12, src.Data(), 4);
        std::memcpy(ip + 16, dst.Data(), 4);
        put16(ip + 10, fold(sumBytes(ip, 20)));
    } else {
        std::memset(ip, 0, 40);
        ip[0] = 0x60;
        put16(ip + 4, uint16_t(payloadLen));
        ip[6] = proto;
        ip[7] = 64;
        std::memcpy(ip + 8, src.Data(), 16);
        std::memcpy(ip + 24, dst.Data(), 16);
    }
}

uint32_t pseudoSum(const netip::Addr& src, const netip::Addr& dst, uint8_t proto, size_t length) {
    const size_t alen = src.Is4() ? 4 : 16;
    uint32_t acc = sumBytes(src.Data(), alen);
    acc = sumBytes(dst.Data(), alen, acc);
    return acc + proto + uint32_t(length);
}

}  // namespace

size_t BuildUDP(std::span<uint8_t> out, const netip::AddrPort& src, const netip::AddrPort& dst,
                std::span<const uint8_t> payload) {
    const bool v4 = src.Address().Is4();
    if (v4 != dst.Address().Is4()) return 0;
    const size_t ipLen = IPHeaderLen(src.Address());
    const size_t udpLen = 8 + payload.size();
    const size_t total = ipLen + udpLen;
    if (total > out.size() || total > 65535) return 0;
    uint8_t* ip = out.data();
    uint8_t* u = ip + ipLen;
    std::memmove(u + 8, payload.data(), payload.size());
    writeIPHeader(ip, src.Address(), dst.Address(), kProtoUDP, udpLen);
    put16(u, src.Port());
    put16(u + 2, dst.Port());
    put16(u + 4, uint16_t(udpLen));
    put16(u + 6, 0);
    uint16_t sum = fold(sumBytes(u, udpLen, pseudoSum(src.Address(), dst.Address(), kProtoUDP, udpLen)));
    put16(u + 6, sum == 0 ? 0xffff : sum);
    return total;
}

size_t BuildICMP(std::span<uint8_t> out, const netip::Addr& src, const netip::Addr& dst, size_t messageLen) {
    if (src.Is4() != dst.Is4() || messageLen < 4) return 0;
    const size_t ipLen = IPHeaderLen(src);
    const size_t total = ipLen + messageLen;
    if (total > out.size() || total > 65535) return 0;
    uint8_t* ip = out.data();
    uint8_t* m = ip + ipLen;
    const uint8_t proto = src.Is4() ? kProtoICMP : kProtoICMPv6;
    writeIPHeader(ip, src, dst, proto, messageLen);
    put16(m + 2, 0);
    // ICMPv6 sums the pseudo-header too, ICMP only the message.
    put16(m + 2, fold(sumBytes(m, messageLen, src.Is4() ? 0 : pseudoSum(src, dst, proto, messageLen))));
    return total;
}

}  // namespace core::sing_tun
