#pragma once

// IpCidrSet: a set of IP address ranges, filled from CIDR prefixes in any order, merged once into
// sorted ranges that neither overlap nor touch, then queried by binary search. IPv4 ranges sort
// before IPv6 ranges; an IPv4-mapped IPv6 address is IPv6 and never equals the IPv4 address.
//
// No lock: one task fills and merges the set before publishing it; readers only read.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/io/io.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/constant/rule.h"

namespace core::cidr {

// An inclusive range of addresses of one family.
struct IPRange {
    netip::Addr From;
    netip::Addr To;
    friend bool operator==(const IPRange&, const IPRange&) = default;
};

class IpCidrSet;

// The ranges of a set seen as an immutable IP set, without copying them. Valid while the set lives.
class IPSet {
  public:
    explicit IPSet(const IpCidrSet& set) : set_(&set) {}
    bool Contains(const netip::Addr& ip) const;
    std::vector<IPRange> Ranges() const;
    std::vector<netip::Prefix> Prefixes() const;

  private:
    const IpCidrSet* set_;
};

class IpCidrSet final : public constant::IpMatcher {
  public:
    // Parses "address/length" and adds it; the address facility's parse error otherwise.
    Error AddIpCidrForString(std::string_view text);
    // Adds the range the prefix covers; "not valid ipcidr range: %s" for an invalid prefix.
    Error AddIpCidr(const netip::Prefix& prefix);
    // Sorts the ranges and joins those that overlap or touch.
    Error Merge();

    bool IsContainForString(std::string_view text) const;
    // The zone is ignored.
    bool IsContain(const netip::Addr& ip) const;
    bool MatchIp(const netip::Addr& ip) const override { return !IsEmpty() && IsContain(ip); }
    bool IsEmpty() const { return v4_.empty() && v6_.empty(); }
    // The set as the fewest CIDR prefixes per range, in order, until fn returns false.
    void Foreach(const std::function<bool(const netip::Prefix&)>& fn) const;
    IPSet ToIPSet() const { return IPSet(*this); }
    std::vector<IPRange> Ranges() const;

    // Version 1, the signed 64-bit range count, then each range as two 16-byte addresses (IPv4 in
    // its mapped form); big-endian.
    Error WriteBin(io::Writer& w) const;

  private:
    friend Result<std::shared_ptr<IpCidrSet>> ReadIpCidrSet(io::Reader& r);
    friend class IPSet;

    using U128 = unsigned __int128;
    struct Range4 {
        uint32_t from, to;
    };
    struct Range6 {
        U128 from, to;
    };

    std::vector<Range4> v4_;
    std::vector<Range6> v6_;
};

using IpCidrSetPtr = std::shared_ptr<const IpCidrSet>;

// Reads the serialised form. Ranges that run backwards or mix families are refused; ranges out of
// order are merged. A first byte other than 1 is "version is invalid", a count of zero or below
// "length is invalid", cut input the stream's end-of-data error.
Result<std::shared_ptr<IpCidrSet>> ReadIpCidrSet(io::Reader& r);

}  // namespace core::cidr
