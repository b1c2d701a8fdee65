#pragma once

// A provider's `override` settings: fixed options written into every proxy mapping it loads,
// renaming by regular expressions, a name prefix and suffix, and override expressions, applied to
// each mapping before the proxy is built from it.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/adapter/provider/override_expr.h"
#include "core/engine/adapter/provider/regexp.h"
#include "core/engine/common/errors/errors.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/common/yaml/yaml.h"

namespace core::adapter::provider {

struct overrideProxyNameSchema {
    Regexp Pattern;
    std::string Target;
};
ZV_RECORD(overrideProxyNameSchema, ZV_FIELD(Pattern, "provider:pattern") ZV_FIELD(Target, "provider:target"))

// Every field is optional: an absent one leaves the mapping alone, a present one is written even
// when it is false, 0 or empty.
struct overrideSchema {
    std::optional<bool> TFO;
    std::optional<bool> MPTcp;
    std::optional<bool> UDP;
    std::optional<bool> UDPOverTCP;
    std::optional<std::string> Up;
    std::optional<std::string> Down;
    std::optional<std::string> DialerProxy;
    std::optional<bool> SkipCertVerify;
    std::optional<std::string> NameCertVerify;
    std::optional<std::string> Interface;
    std::optional<int> RoutingMark;
    std::optional<std::string> IPVersion;
    std::optional<std::string> AdditionalPrefix;
    std::optional<std::string> AdditionalSuffix;
    std::optional<std::vector<overrideProxyNameSchema>> ProxyName;
    std::optional<std::vector<OverrideExpr>> OverrideExprs;

    // Applies the record to one proxy mapping, in place, and stops at the first failure; the
    // changes made before it stay. The budget bounds what the expressions may spend; a provider
    // passes one budget for all the mappings of a payload.
    Error Apply(yaml::Mapping& mapping) const;
    Error Apply(yaml::Mapping& mapping, overrideBudget& budget) const;
    // True when no field is given, so that Apply leaves every mapping as it is.
    bool Empty() const;
};
ZV_RECORD(overrideSchema,
          ZV_FIELD(TFO, "provider:tfo,omitempty") ZV_FIELD(MPTcp, "provider:mptcp,omitempty")
              ZV_FIELD(UDP, "provider:udp,omitempty") ZV_FIELD(UDPOverTCP, "provider:udp-over-tcp,omitempty")
                  ZV_FIELD(Up, "provider:up,omitempty") ZV_FIELD(Down, "provider:down,omitempty")
                      ZV_FIELD(DialerProxy, "provider:dialer-proxy,omitempty")
                          ZV_FIELD(SkipCertVerify, "provider:skip-cert-verify,omitempty")
                              ZV_FIELD(NameCertVerify, "provider:name-cert-verify,omitempty")
                                  ZV_FIELD(Interface, "provider:interface-name,omitempty")
                                      ZV_FIELD(RoutingMark, "provider:routing-mark,omitempty")
                                          ZV_FIELD(IPVersion, "provider:ip-version,omitempty")
                                              ZV_FIELD(AdditionalPrefix,
                                                       "provider:additional-prefix,omitempty")
                                                  ZV_FIELD(AdditionalSuffix,
                                                           "provider:additional-suffix,omitempty")
                                                      ZV_FIELD(ProxyName, "provider:proxy-name,omitempty")
                                                          ZV_FIELD(OverrideExprs,
                                                                   "provider:override-expr,omitempty"))

// The step of a payload load that the provider's parser runs on the proxy mappings it keeps: the
// override applied to each in turn, with one budget for all of them. The first failure ends the
// pass as "proxy %d override error: %w", with the mapping's position in the payload.
class overridePass {
  public:
    explicit overridePass(const overrideSchema& schema)
        : schema_(schema), budget_(overrideBudget::ForPayload()) {}
    Error Apply(std::size_t index, yaml::Mapping& mapping);

  private:
    const overrideSchema& schema_;
    overrideBudget budget_;
};

// The same pass over a whole list, positions counted from 0.
Error ApplyOverride(const overrideSchema& schema, std::vector<yaml::Mapping>& mappings);

}  // namespace core::adapter::provider
