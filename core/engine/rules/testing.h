#pragma once

// Helpers of this package's tests.

#include <string_view>

#include "core/engine/rules/common/base.h"
#include "core/engine/rules/parser.h"

namespace core::rules::testing_support {

// A rule from one line of the rules section ("TYPE,payload,target[,params]").
inline Result<RulePtr> Parse(std::string_view line, SubRulesPtr subRules = nullptr) {
    auto p = common::ParseRulePayload(line, true);
    return ParseRule(p.RuleType, p.Payload, p.Target, p.Params, std::move(subRules));
}

}  // namespace core::rules::testing_support
