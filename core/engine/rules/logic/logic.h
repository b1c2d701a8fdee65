#pragma once

// Logic rules: AND, OR and NOT over nested rules written in parentheses, and SUB-RULE, which tests
// one nested rule and then hands the connection to a named sub-rule list. Nested rules are parsed
// by the parser handed in (ParseRule), so they may be any rule type but MATCH and SUB-RULE.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/rules/common/base.h"

namespace core::rules::logic {

using common::ParseRuleFunc;
using common::RulePtr;
using common::SubRulesPtr;

// The byte positions of a matching pair of parentheses.
struct Range {
    int start;
    int end;
};

// Parentheses may nest at most this deep in one payload, which bounds the recursion of nested
// logic rules at parse and match time.
inline constexpr size_t kMaxNesting = 64;

class Logic final : public common::Base {
  public:
    std::string Adapter() const override { return adapter_; }
    constant::MatchResult Match(constant::Metadata& metadata,
                                const constant::RuleMatchHelper& helper) const override;
    std::string Payload() const override;
    std::vector<std::string> ProviderNames() const override;
    constant::RuleType RuleType() const override { return ruleType_; }

  private:
    friend Result<RulePtr> NewAND(std::string_view, std::string_view, const ParseRuleFunc&);
    friend Result<RulePtr> NewOR(std::string_view, std::string_view, const ParseRuleFunc&);
    friend Result<RulePtr> NewNOT(std::string_view, std::string_view, const ParseRuleFunc&);
    friend Result<RulePtr> NewSubRule(std::string_view, std::string_view, SubRulesPtr, const ParseRuleFunc&);
    Logic(std::string_view payload, std::string_view adapter, constant::RuleType ruleType)
        : payload_(payload), adapter_(adapter), ruleType_(ruleType) {}
    // Parses the grouped payload; oneRuleError, when set, is the error for any count but one.
    static Result<RulePtr> make(std::string_view payload, std::string_view adapter, constant::RuleType type,
                                std::string_view grouped, const ParseRuleFunc& parse,
                                const char* oneRuleError, SubRulesPtr subRules);

    constant::MatchResult matchSubRules(constant::Metadata& metadata, const constant::RuleMatchHelper& helper,
                                        const std::string& name) const;

    mutable std::string payload_;  // formatted once by payloadOnce_ for AND, OR and NOT
    std::string adapter_;
    constant::RuleType ruleType_;
    std::vector<RulePtr> rules_;
    std::weak_ptr<const common::SubRules> subRules_;  // owned by the configuration
    mutable std::once_flag payloadOnce_;
};

Result<RulePtr> NewAND(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse);
Result<RulePtr> NewOR(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse);
Result<RulePtr> NewNOT(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse);
Result<RulePtr> NewSubRule(std::string_view payload, std::string_view adapter, SubRulesPtr subRules,
                           const ParseRuleFunc& parse);

}  // namespace core::rules::logic
