#pragma once

// The RULE-SET rule: looks its rule set up by name in the tunnel's current table at match time and
// asks it. With "src" it asks about the source side of the connection; with "no-resolve" (or
// "src") the rule set never resolves the host.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/constant/provider/provider.h"
#include "core/engine/constant/rule.h"
#include "core/engine/rules/common/base.h"

namespace core::rules::provider {

// The hook through which rule sets are found: the configuration installs the tunnel before it
// creates rule providers. Read on every match, replaced whole.
void SetTunnel(std::shared_ptr<constant::provider::Tunnel> tunnel);
std::shared_ptr<constant::provider::Tunnel> GetTunnel();

class RuleSet final : public common::Base, public constant::DomainMatcher, public constant::IpMatcher {
  public:
    RuleSet(std::string_view ruleProviderName, std::string_view adapter, bool isSrc, bool noResolveIP)
        : ruleProviderName_(ruleProviderName), adapter_(adapter), isSrc_(isSrc), noResolveIP_(noResolveIP) {}

    std::string Adapter() const override { return adapter_; }
    constant::MatchResult Match(constant::Metadata& metadata,
                                const constant::RuleMatchHelper& helper) const override;
    std::string Payload() const override { return ruleProviderName_; }
    std::vector<std::string> ProviderNames() const override { return {ruleProviderName_}; }
    constant::RuleType RuleType() const override { return constant::RuleType::RuleSet; }

    bool MatchDomain(std::string_view host) const override;
    bool MatchIp(const netip::Addr& ip) const override;

  private:
    std::string ruleProviderName_;
    std::string adapter_;
    bool isSrc_;
    bool noResolveIP_;
};

// RULE-SET,name,target[,src][,no-resolve]; the flags come from the rule parser.
std::shared_ptr<RuleSet> NewRuleSet(std::string_view ruleProviderName, std::string_view adapter, bool isSrc,
                                    bool noResolveIP);

}  // namespace core::rules::provider
