#pragma once

// The `rule-providers`, `sub-rules` and `rules` sections: rule-set providers, named rule lists and
// the ordered rule list, with the checks that every target, sub-rule and rule set exists and that
// sub-rules do not refer to each other in a circle.

#include <memory>
#include <string>
#include <vector>

#include "core/engine/config/dns.h"
#include "core/engine/config/proxies.h"
#include "core/engine/rules/common/base.h"

namespace core::config {

// Sub-rule lists by name. The SUB-RULE rules refer to the table without owning it, so the
// configuration keeps it as long as its rules are in use.
using SubRulesTable = std::shared_ptr<rules::common::SubRules>;

// Builds every provider (not loaded yet). A given tunnel becomes the rule sets' tunnel first.
Result<RuleProviders> parseRuleProviders(const RawConfig& cfg,
                                         std::shared_ptr<constant::provider::Tunnel> tunnel = nullptr);

Result<SubRulesTable> parseSubRules(const RawConfig& cfg, const ProxyTable& proxies,
                                    const RuleProviders& ruleProviders);

Error verifySubRuleCircularReferences(const std::string& name, const rules::common::SubRules& subRules,
                                      std::vector<std::string> path);

// The lines as rules, in order; under the label "rules" each is wrapped to count its hits.
Result<std::vector<constant::RulePtr>> parseRules(const std::vector<std::string>& rulesConfig,
                                                  const ProxyTable& proxies,
                                                  const RuleProviders& ruleProviders,
                                                  const SubRulesTable& subRules, const std::string& format);

}  // namespace core::config
