/*
 * Matches a connection's source or destination address against a prefix, comparing either its
 * leading bits or its trailing bits. Both rule kinds ask RuleAddress for the address, handing over
 * their source and no-resolve flags, and then compare the answer with data fixed at construction.
 * The constructors at the end parse the text first and return ErrPayloadRule when that fails, so a
 * rule object is built only from a parsed prefix. Match writes no member, which lets tasks share
 * one rule.
 */
#include "core/engine/rules/common/rules.h"

namespace core::rules::common {

namespace {

using constant::MatchResult;
using constant::Metadata;
using constant::RuleMatchHelper;

class IPCIDR final : public Base {
  public:
    IPCIDR(netip::Prefix ipnet, std::string_view adapter, IPCIDROptions o)
        : ipnet_(std::move(ipnet)),
          adapter_(adapter),
          isSourceIP_(o.isSourceIP),
          noResolveIP_(o.noResolveIP) {}
    std::string Adapter() const override { return adapter_; }
    MatchResult Match(Metadata& metadata, const RuleMatchHelper& helper) const override {
        netip::Addr ip = RuleAddress(metadata, helper, isSourceIP_, noResolveIP_);
        // An invalid address is no match, and the validity test must stay ahead of Contains. The
        // zone is stripped because a prefix has none: fe80::1%eth0 then falls inside fe80::/10.
        return {ip.IsValid() && ipnet_.Contains(ip.WithZone("")), adapter_};
    }
    std::string Payload() const override { return ipnet_.String(); }
    constant::RuleType RuleType() const override {
        return isSourceIP_ ? constant::RuleType::SrcIPCIDR : constant::RuleType::IPCIDR;
    }

  private:
    netip::Prefix ipnet_;
    std::string adapter_;
    bool isSourceIP_;
    bool noResolveIP_;
};

class IPSuffix final : public Base {
  public:
    IPSuffix(const netip::Prefix& p, std::string_view payload, std::string_view adapter, bool isSrc,
             bool noResolve)
        : ipBytes_(p.Address().Data(), p.Address().Data() + p.Address().Size()),
          bits_(p.Bits()),
          payload_(payload),
          adapter_(adapter),
          isSourceIP_(isSrc),
          noResolveIP_(noResolve) {}
    std::string Adapter() const override { return adapter_; }
    MatchResult Match(Metadata& metadata, const RuleMatchHelper& helper) const override {
        netip::Addr ip = RuleAddress(metadata, helper, isSourceIP_, noResolveIP_);
        return {matches(ip), adapter_};
    }
    std::string Payload() const override { return payload_; }
    constant::RuleType RuleType() const override {
        return isSourceIP_ ? constant::RuleType::SrcIPSuffix : constant::RuleType::IPSuffix;
    }

  private:
    // Compares the last bits of the two addresses laid out as 4 (IPv4) or 16 bytes.
    bool matches(const netip::Addr& ip) const {
        // The size test separates IPv4 from IPv6 and also keeps the indexes below in range. An
        // IPv4-mapped address has 16 bytes, so it fails against a 4-byte suffix.
        if (!ip.IsValid() || ip.Size() != ipBytes_.size()) return false;
        const uint8_t* a = ip.Data();
        const size_t n = ipBytes_.size();
        const size_t whole = static_cast<size_t>(bits_) / 8;
        const int rest = bits_ % 8;
        // Whole bytes are compared from the last one backwards. With 0 bits both this loop and the
        // partial step are skipped, so each address of the same size matches.
        for (size_t i = 0; i < whole; ++i) {
            if (a[n - 1 - i] != ipBytes_[n - 1 - i]) return false;
        }
        if (rest != 0) {
            // For /12 on IPv4, whole is 1 and rest is 4: byte 3 is compared in full, then the mask
            // 0x0F picks the low four bits of byte 2.
            const uint8_t mask = static_cast<uint8_t>((1u << rest) - 1);
            if ((a[n - 1 - whole] & mask) != (ipBytes_[n - 1 - whole] & mask)) return false;
        }
        return true;
    }

    std::vector<uint8_t> ipBytes_;
    int bits_;
    std::string payload_;
    std::string adapter_;
    bool isSourceIP_;
    bool noResolveIP_;
};

}  // namespace

// The lambda captures nothing, so it converts to the plain function pointer in IPCIDRSetter; the
// flag's value travels beside it.
IPCIDRSetter WithIPCIDRSourceIP(bool b) {
    return {[](IPCIDROptions& o, bool v) { o.isSourceIP = v; }, b};
}
IPCIDRSetter WithIPCIDRNoResolve(bool b) {
    return {[](IPCIDROptions& o, bool v) { o.noResolveIP = v; }, b};
}

Result<RulePtr> NewIPCIDR(std::string_view s, std::string_view adapter,
                          std::initializer_list<IPCIDRSetter> opts) {
    auto p = netip::ParsePrefix(s);
    if (!p) return ErrPayloadRule;
    IPCIDROptions o;
    // When two setters touch the same option, the later one wins.
    for (const auto& opt : opts) opt.apply(o, opt.value);
    return RulePtr(std::make_shared<IPCIDR>(*p, adapter, o));
}

Result<RulePtr> NewIPSuffix(std::string_view payload, std::string_view adapter, bool isSrc, bool noResolve) {
    auto p = netip::ParsePrefix(payload);
    if (!p) return ErrPayloadRule;
    return RulePtr(std::make_shared<IPSuffix>(*p, payload, adapter, isSrc, noResolve));
}

}  // namespace core::rules::common
