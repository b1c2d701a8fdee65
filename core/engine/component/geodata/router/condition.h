#pragma once

// The matchers built from loaded lists: domain matchers for GEOSITE rules (the succinct group on
// the compact domain set, or the "mph" group) and IP matchers for GEOIP rules in geodata mode. Built
// once, then shared read-only by every task.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/component/geodata/router/config.h"

namespace core::geodata::router {

class DomainMatcher {
  public:
    virtual ~DomainMatcher() = default;
    virtual bool ApplyDomain(std::string_view domain) const = 0;
    virtual int64_t Count() const = 0;
};
using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;

class IPMatcher {
  public:
    virtual ~IPMatcher() = default;
    virtual int64_t Count() const = 0;
    virtual bool Match(const netip::Addr& ip) const = 0;
};
using IPMatcherPtr = std::shared_ptr<const IPMatcher>;

// Full and domain records in a compact domain set (which folds case itself), keyword and regex
// records as single matchers tried in order; the host is compared as given.
Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const std::vector<Domain>& domains);
// The "mph" group; the host is lower-cased first. "unsupported domain type %v" for a record of
// another type.
Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<Domain>& domains);
// "error when loading GeoIP: invalid IP: %s" for an address of neither 4 nor 16 bytes.
Result<IPMatcherPtr> NewGeoIPMatcher(const std::vector<CIDR>& cidrs);

// The opposite answers, the same count.
DomainMatcherPtr NewNotDomainMatcher(DomainMatcherPtr m);
IPMatcherPtr NewNotIPMatcher(IPMatcherPtr m);

// Attribute names of a GeoSite code ("cn@ads@!cn" has ads and !cn); a domain passes when it carries
// every one (a key equal under case folding).
class AttributeList {
  public:
    struct BooleanMatcher {
        std::string name;
        bool Match(const Domain& d) const;
    };
    bool Match(const Domain& d) const;
    bool IsEmpty() const { return matcher.empty(); }
    // The names joined with ",".
    std::string String() const;

    std::vector<BooleanMatcher> matcher;
};

}  // namespace core::geodata::router
