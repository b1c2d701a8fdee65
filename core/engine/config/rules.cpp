#include "core/engine/config/rules.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/parallel.h"
#include "core/engine/rules/bundle/bundle.h"
#include "core/engine/rules/parser.h"
#include "core/engine/rules/provider/rule_provider.h"
#include "core/engine/rules/provider/rule_set.h"
#include "core/engine/rules/wrapper/wrapper.h"

namespace core::config {

namespace {

// The kinds whose rule is made from its line alone, with no effect beyond it: a long list builds
// them on every processor before the walk in order that checks the lines.
bool builtAhead(std::string_view type) {
    static constexpr std::array<std::string_view, 12> kinds = {
        "DOMAIN",    "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "IP-CIDR",  "IP-CIDR6", "SRC-IP-CIDR",
        "IP-SUFFIX", "SRC-IP-SUFFIX", "SRC-PORT",       "DST-PORT", "IN-PORT",  "NETWORK"};
    return std::find(kinds.begin(), kinds.end(), type) != kinds.end();
}

struct aheadRule {
    rules::common::RuleLine line;
    std::optional<Result<constant::RulePtr>> rule;  // set for the kinds built ahead
};

std::vector<aheadRule> parseRulesAhead(const std::vector<std::string>& lines, const SubRulesTable& subRules) {
    std::vector<aheadRule> out(lines.size());
    runtime::ParallelFor(lines.size(), [&](std::size_t idx) {
        aheadRule& a = out[idx];
        a.line = rules::common::ParseRulePayload(lines[idx], true);
        if (a.line.Target.empty() || !builtAhead(a.line.RuleType)) return;
        a.rule = rules::ParseRule(a.line.RuleType, a.line.Payload, a.line.Target, a.line.Params, subRules);
    });
    return out;
}

}  // namespace

Result<RuleProviders> parseRuleProviders(const RawConfig& cfg,
                                         std::shared_ptr<constant::provider::Tunnel> tunnel) {
    if (tunnel) rules::provider::SetTunnel(std::move(tunnel));
    RuleProviders providers;
    if (!cfg.RuleProvider) return providers;
    for (const auto& [name, mapping] : *cfg.RuleProvider) {
        auto rp = rules::provider::ParseRuleProvider(name, mapping, &rules::ParseRule,
                                                     &rules::bundle::MakeBundleFile);
        if (!rp) return rp.Err();
        providers[name] = std::move(*rp);
    }
    return providers;
}

Result<std::vector<constant::RulePtr>> parseRules(const std::vector<std::string>& rulesConfig,
                                                  const ProxyTable& proxies,
                                                  const RuleProviders& ruleProviders,
                                                  const SubRulesTable& subRules, const std::string& format) {
    std::vector<aheadRule> ahead = parseRulesAhead(rulesConfig, subRules);
    std::vector<constant::RulePtr> out;
    out.reserve(rulesConfig.size());
    for (std::size_t idx = 0; idx < rulesConfig.size(); ++idx) {
        const std::string& line = rulesConfig[idx];
        const rules::common::RuleLine& r = ahead[idx].line;
        if (r.Target.empty()) return gofmt::Errorf("%s[%d] [%s] error: format invalid", format, idx, line);
        if (!proxies.count(r.Target)) {
            if (r.RuleType != "SUB-RULE") {
                return gofmt::Errorf("%s[%d] [%s] error: proxy [%s] not found", format, idx, line, r.Target);
            }
            if (!subRules || !subRules->count(r.Target)) {
                return gofmt::Errorf("%s[%d] [%s] error: sub-rule [%s] not found", format, idx, line,
                                     r.Target);
            }
        }
        auto rule = ahead[idx].rule ? std::move(*ahead[idx].rule)
                                    : rules::ParseRule(r.RuleType, r.Payload, r.Target, r.Params, subRules);
        if (!rule) return gofmt::Errorf("%s[%d] [%s] error: %s", format, idx, line, rule.Err().Message());
        for (const std::string& name : (*rule)->ProviderNames()) {
            if (!ruleProviders.count(name)) {
                return gofmt::Errorf("%s[%d] [%s] error: rule set [%s] not found", format, idx, line, name);
            }
        }
        if (format == "rules") {
            out.push_back(rules::wrapper::NewRuleWrapper(std::move(*rule)));
        } else {
            out.push_back(std::move(*rule));
        }
    }
    return out;
}

Error verifySubRuleCircularReferences(const std::string& name, const rules::common::SubRules& subRules,
                                      std::vector<std::string> path) {
    path.push_back(name);
    auto it = subRules.find(name);
    if (it == subRules.end()) return {};
    for (std::size_t i = 0; i < it->second.size(); ++i) {
        const constant::RulePtr& rule = it->second[i];
        if (rule->RuleType() != constant::RuleType::SubRules) continue;
        const std::string target = rule->Adapter();
        if (!subRules.count(target)) {
            return gofmt::Errorf("sub-rule[%d:%s] error: [%s] not found", i, name, target);
        }
        if (std::find(path.begin(), path.end(), target) != path.end()) {
            std::string chain;
            for (const std::string& p : path) chain += p + "->";
            return gofmt::Errorf("sub-rule error: circular references [%s]", chain + target);
        }
        if (Error err = verifySubRuleCircularReferences(target, subRules, path)) return err;
    }
    return {};
}

Result<SubRulesTable> parseSubRules(const RawConfig& cfg, const ProxyTable& proxies,
                                    const RuleProviders& ruleProviders) {
    auto subRules = std::make_shared<rules::common::SubRules>();
    if (!cfg.SubRules) return subRules;
    // Every name exists before any list is parsed, so lists may refer to each other in any order.
    for (const auto& [name, lines] : *cfg.SubRules) (*subRules)[name];
    for (const auto& [name, lines] : *cfg.SubRules) {
        if (name.empty()) return errors::New("sub-rule name is empty");
        auto parsed =
            parseRules(lines, proxies, ruleProviders, subRules, gofmt::Sprintf("sub-rules[%s]", name));
        if (!parsed) return parsed.Err();
        (*subRules)[name] = std::move(*parsed);
    }
    for (const auto& [name, lines] : *cfg.SubRules) {
        if (Error err = verifySubRuleCircularReferences(name, *subRules, {})) return err;
    }
    return subRules;
}

}  // namespace core::config
