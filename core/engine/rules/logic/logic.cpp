/*
 * Builds logic rules from parenthesised text and evaluates them against a connection. The New
 * functions go through Logic::make, where parsePayload finds the outermost parenthesis pairs and
 * hands their contents to the given parser, so nested logic rules recurse back into this code.
 * Match asks the nested rules in written order and gives up once the helper reports a deferred
 * look-up. A SUB-RULE tests its one condition, then walks a list found by name, which may lead
 * into further lists.
 */
#include "core/engine/rules/logic/logic.h"

#include <algorithm>

#include <fmt/format.h>

namespace core::rules::logic {

namespace {

using constant::MatchResult;
using constant::Metadata;
using constant::RuleMatchHelper;

// The parenthesis pairs of the payload, sorted by their opening position.
Result<std::vector<Range>> format(std::string_view payload) {
    std::vector<int> stack;
    std::vector<Range> pairs;
    for (size_t i = 0; i < payload.size(); ++i) {
        if (payload[i] == '(') {
            // Tested before the push, so 64 parentheses may be open at once and the 65th is
            // refused. Siblings do not add up.
            if (stack.size() == kMaxNesting) {
                return errors::New(fmt::format("format error is nested deeper than {}", kMaxNesting));
            }
            stack.push_back(static_cast<int>(i));
        } else if (payload[i] == ')') {
            if (stack.empty()) return errors::New("missing '('");
            pairs.push_back({stack.back(), static_cast<int>(i)});
            stack.pop_back();
        }
    }
    if (!stack.empty()) return errors::New("format error is missing )");
    // Inner pairs complete first, but parsePayload needs an enclosing pair before its contents:
    // "((A,x),(B,y))" yields 1-5, 7-11, 0-12 and is sorted to 0-12, 1-5, 7-11.
    std::sort(pairs.begin(), pairs.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
    return pairs;
}

// The nested rule gets an empty target, because the enclosing logic rule reports its own adapter,
// and no sub-rule table.
Result<RulePtr> payloadToRule(std::string_view subPayload, const ParseRuleFunc& parse) {
    common::RuleLine line = common::ParseRulePayload(subPayload, false);
    if (line.RuleType.empty()) return errors::New(fmt::format("[{}] format is error", subPayload));
    if (line.RuleType == "MATCH" || line.RuleType == "SUB-RULE") {
        return errors::New(fmt::format("unsupported rule type [{}] on logic rule", line.RuleType));
    }
    return parse(line.RuleType, line.Payload, "", line.Params, nullptr);
}

Result<std::vector<RulePtr>> parsePayload(std::string_view payload, const ParseRuleFunc& parse) {
    // The empty test comes first, since front() and back() are undefined on an empty view.
    if (payload.empty() || payload.front() != '(' || payload.back() != ')') {
        return errors::New("payload format error");
    }
    auto pairs = format(payload);
    if (!pairs) return pairs.Err();
    const int last = static_cast<int>(payload.size()) - 1;
    std::vector<Range> kept;
    for (const Range& r : *pairs) {
        // The pair around the whole payload is mere grouping. "(DOMAIN,a)" has no other pair and
        // yields no rules, while "(DOMAIN,a),(DOMAIN,b)" has no such pair and yields two.
        if (r.start == 0 && r.end == last) continue;
        // Comparing with the last kept pair is enough, as sorted pairs either nest or lie apart.
        // Inner parentheses, such as those of a nested OR, are left to that rule's own parsing.
        if (!kept.empty() && r.start > kept.back().start && r.end < kept.back().end) continue;
        kept.push_back(r);
    }
    std::vector<RulePtr> rules;
    for (const Range& r : kept) {
        auto rule = payloadToRule(payload.substr(r.start + 1, r.end - r.start - 1), parse);
        if (!rule) return rule.Err();
        rules.push_back(std::move(*rule));
    }
    return rules;
}

}  // namespace

MatchResult Logic::Match(Metadata& metadata, const RuleMatchHelper& helper) const {
    switch (ruleType_) {
        case constant::RuleType::AND:
            for (const auto& r : rules_) {
                bool m = r->Match(metadata, helper).matched;
                if (helper.IsDeferred() || !m) return {};
            }
            // An AND without nested rules gets here too and matches; an OR without any does not
            // match.
            return {true, adapter_};
        case constant::RuleType::OR:
            for (const auto& r : rules_) {
                bool m = r->Match(metadata, helper).matched;
                if (helper.IsDeferred()) return {};
                if (m) return {true, adapter_};
            }
            return {};
        case constant::RuleType::NOT: {
            bool m = rules_[0]->Match(metadata, helper).matched;
            // Without the deferred test, a nested rule that has no answer yet would count as a
            // miss and be inverted into a match.
            if (helper.IsDeferred() || m) return {};
            return {true, adapter_};
        }
        case constant::RuleType::SubRules: {
            bool m = rules_[0]->Match(metadata, helper).matched;
            if (helper.IsDeferred() || !m) return {};
            return matchSubRules(metadata, helper, adapter_);
        }
        default:
            return {};
    }
}

// The first entry of the list that matches decides. A SUB-RULE entry whose condition matches
// decides by its own list, also when that list finds nothing. Pass-rule targets are skipped.
MatchResult Logic::matchSubRules(Metadata& metadata, const RuleMatchHelper& helper,
                                 const std::string& name) const {
    // The lock keeps the table alive during the walk. A table that is gone gives no match, like an
    // unknown name.
    SubRulesPtr table = subRules_.lock();
    if (!table) return {};
    auto it = table->find(name);
    if (it == table->end()) return {};
    for (const auto& rule : it->second) {
        MatchResult result;
        // A nested SUB-RULE is taken apart here because its Match gives the same empty result for
        // a failed condition, which must go on to the next entry, and for a list that finds
        // nothing, which must end the walk.
        if (auto* sub = dynamic_cast<const Logic*>(rule.get());
            sub && sub->ruleType_ == constant::RuleType::SubRules) {
            bool m = sub->rules_[0]->Match(metadata, helper).matched;
            if (helper.IsDeferred()) return {};
            if (!m) continue;
            result = sub->matchSubRules(metadata, helper, sub->adapter_);
        } else {
            result = rule->Match(metadata, helper);
            if (helper.IsDeferred()) return {};
            if (!result.matched) continue;
            result.adapter = rule->Adapter();
        }
        if (helper.IsDeferred()) return {};
        // An unmatched result can only come from a nested list here. It is returned below, not
        // skipped.
        if (result.matched && (result.adapter == "PASS-RULE" ||
                               (helper.CheckPassRule && helper.CheckPassRule(result.adapter)))) {
            continue;
        }
        return result;
    }
    return {};
}

std::string Logic::Payload() const {
    // Threads may share a rule, so the text is built under the once flag. SUB-RULE takes the
    // default branch and keeps the payload given to the constructor.
    std::call_once(payloadOnce_, [this] {
        auto nested = [](const RulePtr& r) {
            return fmt::format("({},{})", constant::String(r->RuleType()), r->Payload());
        };
        switch (ruleType_) {
            case constant::RuleType::AND:
            case constant::RuleType::OR: {
                const char* sep = ruleType_ == constant::RuleType::AND ? " && " : " || ";
                std::string out = "(";
                for (size_t i = 0; i < rules_.size(); ++i) {
                    if (i) out += sep;
                    out += nested(rules_[i]);
                }
                payload_ = out + ")";
                break;
            }
            case constant::RuleType::NOT:
                payload_ = "(!" + nested(rules_[0]) + ")";
                break;
            default:
                break;
        }
    });
    return payload_;
}

std::vector<std::string> Logic::ProviderNames() const {
    std::vector<std::string> out;
    for (const auto& r : rules_) {
        auto names = r->ProviderNames();
        out.insert(out.end(), names.begin(), names.end());
    }
    return out;
}

Result<RulePtr> Logic::make(std::string_view payload, std::string_view adapter, constant::RuleType type,
                            std::string_view grouped, const ParseRuleFunc& parse, const char* oneRuleError,
                            SubRulesPtr subRules) {
    auto rules = parsePayload(grouped, parse);
    if (!rules) return rules.Err();
    // Match and Payload read rules_[0] of NOT and SUB-RULE unchecked and rely on this count.
    if (oneRuleError && rules->size() != 1) return errors::New(oneRuleError);
    std::shared_ptr<Logic> l(new Logic(payload, adapter, type));
    l->rules_ = std::move(*rules);
    // Kept as a weak pointer: the table can hold SUB-RULE entries built with that same table, and
    // shared ownership would form a cycle.
    l->subRules_ = std::move(subRules);
    return RulePtr(std::move(l));
}

Result<RulePtr> NewAND(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse) {
    return Logic::make(payload, adapter, constant::RuleType::AND, payload, parse, nullptr, nullptr);
}

Result<RulePtr> NewOR(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse) {
    return Logic::make(payload, adapter, constant::RuleType::OR, payload, parse, nullptr, nullptr);
}

Result<RulePtr> NewNOT(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse) {
    return Logic::make(payload, adapter, constant::RuleType::NOT, payload, parse,
                       "not rule must contain one rule", nullptr);
}

Result<RulePtr> NewSubRule(std::string_view payload, std::string_view adapter, SubRulesPtr subRules,
                           const ParseRuleFunc& parse) {
    // The added parentheses become the pair that parsePayload skips. Without them "(NETWORK,udp)"
    // would itself span the payload and yield no condition.
    return Logic::make(payload, adapter, constant::RuleType::SubRules, "(" + std::string(payload) + ")",
                       parse, "Sub-Rule rule must contain one rule", std::move(subRules));
}

}  // namespace core::rules::logic
