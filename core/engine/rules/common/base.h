#pragma once

// What every rule type shares: the Base record, the table of named sub-rule lists, the signature of
// the rule parser that logic rules and classical rule sets are handed, and ParseRulePayload, which
// cuts a rule line into its pieces.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/constant/rule.h"

namespace core::rules::common {

using constant::RulePtr;

// Rules of the common and logic packages take their empty provider list from here.
class Base : public constant::Rule {
  public:
    std::vector<std::string> ProviderNames() const override { return {}; }
};

// The address an address rule tests. Unless the rule tests the source or must not resolve, it first
// lets ResolveIP fill the destination from the host (at most once per connection, so a later rule
// sees what an earlier one resolved). Unset when the address is absent or the look-up was deferred.
netip::Addr RuleAddress(constant::Metadata& metadata, const constant::RuleMatchHelper& helper, bool isSrc,
                        bool noResolve);

// Named sub-rule lists. The configuration fills the table and hands it to every SUB-RULE rule; it is
// read-only while rules match. The rules refer to it without owning it (its own lists hold SUB-RULE
// rules, and ownership would make a cycle), so its owner keeps it as long as the rules are in use.
using SubRules = std::unordered_map<std::string, std::vector<RulePtr>>;
using SubRulesPtr = std::shared_ptr<const SubRules>;

// The signature of ParseRule: (rule type, payload, target, parameters, sub-rule table or null).
using ParseRuleFunc = std::function<Result<RulePtr>(
    std::string_view ruleType, std::string_view payload, std::string_view target,
    const std::vector<std::string>& params, SubRulesPtr subRules)>;

// The pieces of a rule line.
struct RuleLine {
    std::string RuleType;  // upper-cased
    std::string Payload;
    std::string Target;
    std::vector<std::string> Params;
};

// Splits at every "," and trims spaces (U+0020 only) from each field. Keywords whose payload may hold
// commas (AND, OR, NOT, SUB-RULE and the regex kinds) keep everything between the keyword and the
// target as the payload; MATCH takes its second field as the target whatever withTarget says. Never
// fails: missing fields are empty.
RuleLine ParseRulePayload(std::string_view line, bool withTarget);

// The construction error of address and port rules whose payload does not parse.
extern const Error ErrPayloadRule;  // "payloadRule error"

}  // namespace core::rules::common
