#pragma once

// The rules that answer from a database: GEOIP (a country, or the local-network ranges), GEOSITE (a
// named site list) and IP-ASN (an autonomous system). The DNS settings use GEOIP and GEOSITE records
// as plain address and domain matchers too. Records are immutable; what a match learns (country
// codes, the ASN text) is written into that connection's metadata only.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/component/geodata/router/condition.h"
#include "core/engine/constant/rule.h"

namespace core::rules::common {

class GEOIP final : public constant::RuleGroup, public constant::IpMatcher {
  public:
    GEOIP(std::string country, std::string adapter, bool noResolveIP, bool isSourceIP,
          geodata::router::IPMatcherPtr matcher)
        : country_(std::move(country)),
          adapter_(std::move(adapter)),
          noResolveIP_(noResolveIP),
          isSourceIP_(isSourceIP),
          matcher_(std::move(matcher)) {}

    constant::MatchResult Match(constant::Metadata& metadata,
                                const constant::RuleMatchHelper& helper) const override;
    std::string Adapter() const override { return adapter_; }
    std::string Payload() const override { return country_; }
    std::vector<std::string> ProviderNames() const override { return {}; }
    constant::RuleType RuleType() const override;
    int64_t GetRecodeSize() const override;

    bool MatchIp(const netip::Addr& ip) const override;
    // The address test of the DNS fallback filter: true when an answer holding ip is distrusted.
    std::shared_ptr<const constant::IpMatcher> DnsFallbackFilter() const;
    const std::string& GetCountry() const { return country_; }
    // "not geodata mode" while the MaxMind database is in use.
    Result<geodata::router::IPMatcherPtr> GetIPMatcher() const;

  private:
    friend class dnsFallbackFilter;
    bool countryTest(const netip::Addr& ip, bool& known) const;

    std::string country_;
    std::string adapter_;
    bool noResolveIP_;
    bool isSourceIP_;
    geodata::router::IPMatcherPtr matcher_;  // loaded at construction in geodata mode
};

class GEOSITE final : public constant::RuleGroup, public constant::DomainMatcher {
  public:
    GEOSITE(std::string country, std::string adapter, geodata::router::DomainMatcherPtr matcher)
        : country_(std::move(country)), adapter_(std::move(adapter)), matcher_(std::move(matcher)) {}

    constant::MatchResult Match(constant::Metadata& metadata,
                                const constant::RuleMatchHelper& helper) const override;
    std::string Adapter() const override { return adapter_; }
    std::string Payload() const override { return country_; }
    std::vector<std::string> ProviderNames() const override { return {}; }
    constant::RuleType RuleType() const override { return constant::RuleType::GeoSite; }
    int64_t GetRecodeSize() const override;

    bool MatchDomain(std::string_view host) const override;
    Result<geodata::router::DomainMatcherPtr> GetDomainMatcher() const;

  private:
    geodata::router::DomainMatcherPtr matcher() const;

    std::string country_;
    std::string adapter_;
    geodata::router::DomainMatcherPtr matcher_;
};

class ASN final : public constant::Rule {
  public:
    ASN(std::string asn, std::string adapter, bool noResolveIP, bool isSourceIP)
        : asn_(std::move(asn)),
          adapter_(std::move(adapter)),
          noResolveIP_(noResolveIP),
          isSourceIP_(isSourceIP) {}

    constant::MatchResult Match(constant::Metadata& metadata,
                                const constant::RuleMatchHelper& helper) const override;
    std::string Adapter() const override { return adapter_; }
    std::string Payload() const override { return asn_; }
    std::vector<std::string> ProviderNames() const override { return {}; }
    constant::RuleType RuleType() const override {
        return isSourceIP_ ? constant::RuleType::SrcIPASN : constant::RuleType::IPASN;
    }
    const std::string& GetASN() const { return asn_; }

  private:
    std::string asn_;
    std::string adapter_;
    bool noResolveIP_;
    bool isSourceIP_;
};

// The local-network test of the lan code: private, loopback, multicast, link-local unicast, or
// unspecified (0.0.0.0 and :: only).
bool IsLanAddress(const netip::Addr& ip);

Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string_view adapter, bool isSrc,
                                        bool noResolveIP);
Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string_view adapter);
Result<std::shared_ptr<ASN>> NewIPASN(std::string_view asn, std::string_view adapter, bool isSrc,
                                      bool noResolveIP);

}  // namespace core::rules::common
