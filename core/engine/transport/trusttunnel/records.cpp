// The datagram and ICMP records and the authorization value.

#include <algorithm>
#include <cstring>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/transport/trusttunnel/trusttunnel.h"

namespace core::trusttunnel {

// Returned for writes whose destination is no IP, such as a domain name: the records have room for
// sixteen address bytes and none for a host name.
const Error ErrOnlyIP = errors::Sentinel("only support IP");

namespace {

// Numbers in the records are big-endian: 443 (0x01BB) is written as 01 BB.
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
    // Each byte is widened before its shift; a plain int shifted by 24 could run into the sign
    // bit.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void putIP(uint8_t* p, const netip::Addr& ip) {
    const std::array<uint8_t, 16> b = buildPaddingIP(ip);
    std::memcpy(p, b.data(), 16);
}
netip::Addr getIP(const uint8_t* p) { return parse16BytesIP(std::span<const uint8_t, 16>(p, 16)); }

Error invalidLength(uint32_t length) { return gofmt::Errorf("invalid udp length: %d", length); }

}  // namespace

std::array<uint8_t, 16> buildPaddingIP(const netip::Addr& ip) {
    std::array<uint8_t, 16> out{};
    if (ip.Is4()) {
        const std::array<uint8_t, 4> v4 = ip.As4();
        std::copy(v4.begin(), v4.end(), out.begin() + 12);
        return out;
    }
    if (ip.Is6()) out = ip.As16();
    return out;
}

netip::Addr parse16BytesIP(std::span<const uint8_t, 16> b) {
    const bool zeroPrefix = std::all_of(b.begin(), b.begin() + 12, [](uint8_t c) { return c == 0; });
    const bool loopbackTail = b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
    if (zeroPrefix && !loopbackTail) return netip::Addr::From4({b[12], b[13], b[14], b[15]});
    std::array<uint8_t, 16> v6;
    std::copy(b.begin(), b.end(), v6.begin());
    return netip::Addr::From16(v6);
}

size_t PutClientHeader(std::span<uint8_t> out, const netip::AddrPort& dst, size_t n) {
    // The name's length travels in one byte, hence the cap at 255.
    const size_t name = std::min<size_t>(kCoreName.size(), 255);
    uint8_t* p = out.data();
    // The length leaves out its own four bytes and counts 18 for the source, 18 for the
    // destination, 1 for the name's length, then name and payload. A 5-byte name and 100 bytes of
    // data give 142.
    put32(p, uint32_t(n + name + 37));
    std::memset(p + 4, 0, 18);  // source address and port
    putIP(p + 22, dst.Address());
    put16(p + 38, dst.Port());
    p[40] = uint8_t(name);
    std::memcpy(p + 41, kCoreName.data(), name);
    // The payload starts at this offset; the caller must have room for it and for the header
    // written here.
    return kClientHeaderBase + name;
}

void PutServerHeader(std::span<uint8_t> out, const netip::AddrPort& src, size_t n) {
    uint8_t* p = out.data();
    // 36 is two addresses of 16 bytes with two ports of 2; 100 bytes of data give 136.
    put32(p, uint32_t(n + 36));
    putIP(p + 4, src.Address());
    put16(p + 20, src.Port());
    std::memset(p + 22, 0, 18);  // destination address and port
}

Result<ServerRecordHead> ParseServerHeader(std::span<const uint8_t, kServerHeaderSize> b) {
    const uint32_t length = get32(b.data());
    // The lower bound comes first, since the unsigned subtraction would wrap below 36.
    if (length < 36 || length - 36 > kMaxPayload) return invalidLength(length);
    return ServerRecordHead{netip::AddrPort(getIP(b.data() + 4), get16(b.data() + 20)), size_t(length - 36)};
}

Result<ClientRecordHead> ParseClientHeader(std::span<const uint8_t, kClientHeaderBase> b) {
    const uint32_t length = get32(b.data());
    const size_t name = b[40];
    // The tests run in this order so that no subtraction wraps. A length of 142 with a 5-byte name
    // leaves 100 bytes of payload; a length of 41 with the same name is refused, as 36 is less
    // than 37.
    if (length < name || length - name < 37 || length - name - 37 > kMaxPayload) return invalidLength(length);
    return ClientRecordHead{netip::AddrPort(getIP(b.data() + 22), get16(b.data() + 38)), name,
                            size_t(length - name - 37)};
}

// Offsets: id 0, destination 2, seq 18, ttl 20, data size 21. ParsePingRequest must keep the same
// ones.
std::array<uint8_t, kICMPRequestSize> EncodePingRequest(const PingRequest& r) {
    std::array<uint8_t, kICMPRequestSize> b{};
    put16(b.data(), r.id);
    putIP(b.data() + 2, r.destination);
    put16(b.data() + 18, r.seq);
    b[20] = r.ttl;
    put16(b.data() + 21, r.dataSize);
    return b;
}

PingRequest ParsePingRequest(std::span<const uint8_t, kICMPRequestSize> b) {
    return PingRequest{get16(b.data()), getIP(b.data() + 2), get16(b.data() + 18), b[20],
                       get16(b.data() + 21)};
}

// Offsets: id 0, source 2, type 18, code 19, seq 20, shared with ParsePingReply. The fixed-size
// span makes the length certain, so parsing has no error to report.
std::array<uint8_t, kICMPReplySize> EncodePingReply(const PingReply& r) {
    std::array<uint8_t, kICMPReplySize> b{};
    put16(b.data(), r.id);
    putIP(b.data() + 2, r.source);
    b[18] = r.type;
    b[19] = r.code;
    put16(b.data() + 20, r.seq);
    return b;
}

PingReply ParsePingReply(std::span<const uint8_t, kICMPReplySize> b) {
    return PingReply{get16(b.data()), getIP(b.data() + 2), b[18], b[19], get16(b.data() + 20)};
}

// The username must hold no colon, because parseBasicAuth splits at the first one.
std::string buildAuth(std::string_view username, std::string_view password) {
    std::string plain;
    plain.reserve(username.size() + 1 + password.size());
    plain.append(username).append(":").append(password);
    return "Basic " + base64::Encode(base64::Encoding::kStd, plain);
}

std::optional<std::pair<std::string, std::string>> parseBasicAuth(std::string_view header) {
    constexpr std::string_view prefix = "Basic ";
    if (header.size() < prefix.size()) return std::nullopt;
    for (size_t i = 0; i < prefix.size(); i++) {
        // The scheme is matched without regard to case. The cast is needed because tolower is
        // undefined for negative char values.
        if (std::tolower(uint8_t(header[i])) != std::tolower(uint8_t(prefix[i]))) return std::nullopt;
    }
    base64::Decoded d = base64::Decode(base64::Encoding::kStd, header.substr(prefix.size()));
    if (d.err) return std::nullopt;
    const size_t colon = d.bytes.find(':');
    if (colon == std::string::npos) return std::nullopt;
    // Only the first colon splits, so "bob:a:b" gives user "bob" and password "a:b".
    return std::make_pair(d.bytes.substr(0, colon), d.bytes.substr(colon + 1));
}

}  // namespace core::trusttunnel
