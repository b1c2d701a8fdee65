#include <array>
#include <charconv>
#include <string>

#include "core/engine/transport/socks5/socks5.h"

namespace core::socks5 {
namespace {

constexpr uint8_t kIPv4 = static_cast<uint8_t>(AddrType::IPv4);
constexpr uint8_t kDomain = static_cast<uint8_t>(AddrType::DomainName);
constexpr uint8_t kIPv6 = static_cast<uint8_t>(AddrType::IPv6);

// The length of the address that b starts with, or 0 when it has none or is too short.
size_t AddrLen(std::span<const uint8_t> b) {
    if (b.empty()) return 0;
    size_t n = 0;
    switch (b[0]) {
        case kIPv4:
            n = 1 + 4 + 2;
            break;
        case kIPv6:
            n = 1 + 16 + 2;
            break;
        case kDomain:
            if (b.size() < 2) return 0;
            n = 1 + 1 + size_t{b[1]} + 2;
            break;
        default:
            return 0;
    }
    return b.size() < n ? 0 : n;
}

uint16_t PortAt(std::span<const uint8_t> b) {
    return static_cast<uint16_t>(b[b.size() - 2] << 8 | b[b.size() - 1]);
}

void PutPort(std::vector<uint8_t>& out, uint16_t port) {
    out.push_back(static_cast<uint8_t>(port >> 8));
    out.push_back(static_cast<uint8_t>(port));
}

// Only the IP forms; the caller has checked the length.
netip::Addr IPOf(std::span<const uint8_t> b) {
    if (b[0] == kIPv4) return netip::Addr::FromSlice(b.data() + 1, 4);
    return netip::Addr::FromSlice(b.data() + 1, 16);
}

Addr FromIPBytes(uint8_t atyp, std::span<const uint8_t> ip, uint16_t port) {
    std::vector<uint8_t> out;
    out.reserve(1 + ip.size() + 2);
    out.push_back(atyp);
    out.insert(out.end(), ip.begin(), ip.end());
    PutPort(out, port);
    return Addr(out);
}

// Plain and mapped IPv4 as ATYP 1.
Addr FromIP(const netip::Addr& ip, uint16_t port) {
    if (ip.Is4() || ip.Is4In6()) return FromIPBytes(kIPv4, ip.As4(), port);
    return FromIPBytes(kIPv6, ip.As16(), port);
}

}  // namespace

std::string Addr::String() const {
    std::span<const uint8_t> b = bytes_;
    size_t n = AddrLen(b);
    if (n == 0 || n != b.size()) return ":";
    std::string host;
    if (b[0] == kDomain) {
        host.assign(reinterpret_cast<const char*>(b.data() + 2), b[1]);
    } else {
        host = IPOf(b).Unmap().String();
    }
    return netip::JoinHostPort(host, std::to_string(PortAt(b)));
}

net::AddrPtr Addr::UDPAddr() const {
    std::span<const uint8_t> b = bytes_;
    size_t n = AddrLen(b);
    if (n == 0 || n != b.size() || b[0] == kDomain) return nullptr;
    return net::UDPAddr(netip::AddrPort(IPOf(b), PortAt(b)));
}

std::span<const uint8_t> SplitAddr(std::span<const uint8_t> b) { return b.first(AddrLen(b)); }

Addr ParseAddr(std::string_view s) {
    auto hp = netip::SplitHostPort(s);
    if (!hp) return {};
    const std::string& port = hp->port;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) return {};
    auto ip = netip::ParseAddr(hp->host);
    if (ip && ip->Zone().empty()) return FromIP(*ip, static_cast<uint16_t>(value));
    // Anything else, a zoned IPv6 literal included, travels as a name.
    if (hp->host.size() > 255) return {};
    std::vector<uint8_t> out;
    out.reserve(hp->host.size() + 4);
    out.push_back(kDomain);
    out.push_back(static_cast<uint8_t>(hp->host.size()));
    out.insert(out.end(), hp->host.begin(), hp->host.end());
    PutPort(out, static_cast<uint16_t>(value));
    return Addr(out);
}

Addr ParseAddrToSocksAddr(const net::AddrPtr& addr) {
    if (!addr) return {};
    if (auto* ip = dynamic_cast<const net::IPAddr*>(addr.get())) {
        const std::string network = ip->Network();
        const netip::AddrPort& ap = ip->Value();
        if ((network == "tcp" || network == "udp") && ap.Address().IsValid())
            return FromIP(ap.Address(), ap.Port());
    }
    return ParseAddr(addr->String());
}

Addr AddrFromStdAddrPort(const netip::AddrPort& ap) {
    const netip::Addr& ip = ap.Address();
    if (ip.Is4()) return FromIPBytes(kIPv4, ip.As4(), ap.Port());
    // The mapped form stays mapped, and an unset address gives 16 zero bytes.
    std::array<uint8_t, 16> v6{};
    if (ip.Is6()) v6 = ip.As16();
    return FromIPBytes(kIPv6, v6, ap.Port());
}

}  // namespace core::socks5
