#pragma once

// IP address values in the shape of Go's net/netip: an Addr is unset, IPv4, or IPv6 with an optional
// zone; AddrPort pairs it with a port; Prefix is an address with a prefix length. Plain values,
// trivially copyable (a zone is held as an id into a process-wide table of zone texts that only
// grows), with the standard text forms (RFC 5952 for IPv6).

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/engine/common/errors/errors.h"

namespace core::netip {

class Addr {
  public:
    Addr() = default;  // unset
    static Addr From4(const std::array<uint8_t, 4>& b);
    static Addr From16(const std::array<uint8_t, 16>& b, std::string_view zone = {});
    static Addr FromSlice(const uint8_t* p, size_t n);  // 4 or 16 bytes; unset otherwise
    static Addr IPv4Unspecified() { return From4({0, 0, 0, 0}); }
    static Addr IPv6Unspecified() { return From16({}); }
    static Addr IPv6Loopback();

    bool IsValid() const { return bits_ != 0; }
    bool Is4() const { return bits_ == 32; }
    bool Is6() const { return bits_ == 128; }
    bool Is4In6() const;  // ::ffff:a.b.c.d
    // The plain IPv4 address for an IPv4-mapped IPv6 address; the address itself otherwise.
    Addr Unmap() const;
    int BitLen() const { return bits_; }
    // The zone text; empty when there is none. The reference stays valid for the whole process.
    const std::string& Zone() const;
    Addr WithZone(std::string_view zone) const;

    std::array<uint8_t, 4> As4() const;    // Is4 or Is4In6 only
    std::array<uint8_t, 16> As16() const;  // IPv4 as its mapped form
    const uint8_t* Data() const { return bytes_.data() + (Is4() ? 12 : 0); }
    size_t Size() const { return Is4() ? 4 : Is6() ? 16 : 0; }

    bool IsLoopback() const;
    bool IsUnspecified() const;
    bool IsPrivate() const;
    bool IsLinkLocalUnicast() const;
    bool IsMulticast() const;
    bool IsGlobalUnicast() const;

    Addr Next() const;  // unset after the last address
    Addr Prev() const;

    // Dotted decimal, RFC 5952 IPv6 with "%zone", "invalid IP" when unset.
    std::string String() const;

    friend bool operator==(const Addr&, const Addr&) = default;
    // Unset < IPv4 < IPv6; then by bytes, then by zone text.
    friend std::strong_ordering operator<=>(const Addr& a, const Addr& b);
    friend struct std::hash<Addr>;
    friend Result<Addr> ParseAddr(std::string_view text);

  private:
    std::array<uint8_t, 16> bytes_{};  // IPv4 stored as ::ffff:a.b.c.d
    uint8_t bits_ = 0;                 // 0 unset, 32, 128
    uint16_t zone_ = 0;                // id of the zone text; 0 is no zone, one id per distinct text
};
static_assert(std::is_trivially_copyable_v<Addr>);

// Parses an IPv4 or IPv6 literal (with an optional %zone); Go's error texts.
Result<Addr> ParseAddr(std::string_view text);

class AddrPort {
  public:
    AddrPort() = default;
    AddrPort(Addr addr, uint16_t port) : addr_(addr), port_(port) {}
    const Addr& Address() const { return addr_; }
    uint16_t Port() const { return port_; }
    bool IsValid() const { return addr_.IsValid(); }
    // "1.2.3.4:80", "[::1]:80", "invalid AddrPort" when unset.
    std::string String() const;
    friend bool operator==(const AddrPort&, const AddrPort&) = default;
    friend std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b);

  private:
    Addr addr_;
    uint16_t port_ = 0;
};
static_assert(std::is_trivially_copyable_v<AddrPort>);

Result<AddrPort> ParseAddrPort(std::string_view text);

class Prefix {
  public:
    Prefix() = default;
    Prefix(Addr addr, int bits) : addr_(addr), bits_(bits) {}
    const Addr& Address() const { return addr_; }
    int Bits() const { return bits_; }
    bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
    bool Contains(const Addr& ip) const;
    Prefix Masked() const;
    bool Overlaps(const Prefix& o) const;
    std::string String() const;
    friend bool operator==(const Prefix&, const Prefix&) = default;

  private:
    Addr addr_;
    int bits_ = -1;
};

Result<Prefix> ParsePrefix(std::string_view text);

// Go's net.SplitHostPort and net.JoinHostPort.
struct HostPort {
    std::string host;
    std::string port;
};
Result<HostPort> SplitHostPort(std::string_view hostport);
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace core::netip

template <>
struct std::hash<core::netip::Addr> {
    size_t operator()(const core::netip::Addr& a) const noexcept;
};
template <>
struct std::hash<core::netip::AddrPort> {
    size_t operator()(const core::netip::AddrPort& a) const noexcept;
};
