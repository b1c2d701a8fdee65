#pragma once

// ParseRule: builds the rule object of a rule line's pieces (see ParseRulePayload of rules/common),
// dispatching on the keyword. It hands itself to logic rules as the parser of their nested rules.

#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/rules/common/base.h"

namespace core::rules {

using common::RulePtr;
using common::SubRulesPtr;

// The keywords compare exactly (ParseRulePayload upper-cases them). An empty payload on anything but
// MATCH is "missing subsequent parameters: %s"; an unknown keyword "unsupported rule type: %s"; a
// builder's error is returned unchanged. The sub-rule table reaches SUB-RULE rules only.
Result<RulePtr> ParseRule(std::string_view tp, std::string_view payload, std::string_view target,
                          const std::vector<std::string>& params, SubRulesPtr subRules);

}  // namespace core::rules
