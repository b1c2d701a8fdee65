/*
 * Implements the three kinds of rule-set content. Text lines go through Reset, Insert and
 * FinishInsert, which turns what was gathered into the form that Match reads; the domain and CIDR
 * kinds can instead be loaded ready-made by FromMrs. Classical sets keep parsed rules and need no
 * finishing step.
 */
#include "core/engine/rules/provider/strategy.h"

#include <algorithm>

#include "core/engine/log/log.h"

namespace core::rules::provider {

using constant::Metadata;
using constant::RuleMatchHelper;

// Domain sets.

void domainStrategy::Reset() {
    domainTrie_ = std::make_unique<trie::DomainTrie<trie::Empty>>();
    domainSet_.reset();
    count_ = 0;
}

void domainStrategy::Insert(std::string_view rule) {
    if (!domainTrie_) domainTrie_ = std::make_unique<trie::DomainTrie<trie::Empty>>();
    if (rule.find('/') != std::string_view::npos || domainTrie_->Insert(rule, {})) {
        log::Warnln("invalid domain:[%s]", rule);
        return;
    }
    ++count_;
}

// Match reads only the compact set, so inserted patterns take effect here. The trie is then freed;
// without a trie the current set is left alone.
void domainStrategy::FinishInsert() {
    if (domainTrie_) domainSet_ = domainTrie_->NewDomainSet();
    domainTrie_.reset();
}

bool domainStrategy::Match(Metadata& metadata, const RuleMatchHelper&) const {
    return domainSet_ && domainSet_->Has(metadata.RuleHost());
}

void domainStrategy::DumpMrs(const std::function<bool(const std::string&)>& fn) const {
    if (!domainSet_) return;
    std::vector<std::string> patterns;
    domainSet_->Foreach([&](const std::string& p) {
        patterns.push_back(p);
        return true;
    });
    // Sorting is what makes the binary search below valid, and it gives the dump a stable order.
    std::sort(patterns.begin(), patterns.end());
    for (const auto& p : patterns) {
        // x is covered by +.x, which is listed instead.
        if (std::binary_search(patterns.begin(), patterns.end(), "+." + p)) continue;
        if (!fn(p)) return;
    }
}

Error domainStrategy::FromMrs(io::Reader& r, int64_t count) {
    auto set = trie::ReadDomainSetBin(r);
    if (!set) return set.Err();
    // The members change only after a successful read, so a failed load keeps the earlier content.
    // The count is the caller's figure and is not checked against the set.
    count_ = count;
    domainSet_ = std::move(*set);
    return {};
}

Error domainStrategy::WriteMrs(io::Writer& w) const {
    if (!domainSet_) return errors::New("nil domainSet");
    return domainSet_->WriteBin(w);
}

// IP sets.

void ipcidrStrategy::Reset() {
    cidrSet_ = std::make_shared<cidr::IpCidrSet>();
    count_ = 0;
}

void ipcidrStrategy::Insert(std::string_view rule) {
    if (!cidrSet_) cidrSet_ = std::make_shared<cidr::IpCidrSet>();
    if (cidrSet_->AddIpCidrForString(rule)) {
        log::Warnln("invalid Ipcidr:[%s]", rule);
        return;
    }
    ++count_;
}

void ipcidrStrategy::FinishInsert() {
    if (cidrSet_) (void)cidrSet_->Merge();
}

bool ipcidrStrategy::Match(Metadata& metadata, const RuleMatchHelper& helper) const {
    // ResolveIP may fill metadata.DstIP, so it has to run before the lookup. Once the helper
    // reports a deferral, the address is not consulted.
    if (helper.ResolveIP) {
        helper.ResolveIP();
        if (helper.IsDeferred()) return false;
    }
    return cidrSet_ && cidrSet_->IsContain(metadata.DstIP);
}

void ipcidrStrategy::DumpMrs(const std::function<bool(const std::string&)>& fn) const {
    if (!cidrSet_) return;
    cidrSet_->Foreach([&](const netip::Prefix& p) { return fn(p.String()); });
}

Error ipcidrStrategy::FromMrs(io::Reader& r, int64_t count) {
    auto set = cidr::ReadIpCidrSet(r);
    if (!set) return set.Err();
    count_ = count;
    cidrSet_ = std::move(*set);
    return {};
}

Error ipcidrStrategy::WriteMrs(io::Writer& w) const {
    if (!cidrSet_) return errors::New("nil cidrSet");
    return cidrSet_->WriteBin(w);
}

std::optional<cidr::IPSet> ipcidrStrategy::ToIpCidr() const {
    if (!cidrSet_) return std::nullopt;
    return cidrSet_->ToIPSet();
}

// Classical sets.

void classicalStrategy::Reset() {
    rules_.clear();
    count_ = 0;
}

void classicalStrategy::Insert(std::string_view rule) {
    common::RuleLine line = common::ParseRulePayload(rule, false);
    if (line.RuleType == "MATCH" || line.RuleType == "RULE-SET" || line.RuleType == "SUB-RULE") {
        log::Warnln("parse classical rule [%s] error: unsupported rule type on classical rule-set: %s", rule,
                    line.RuleType);
        return;
    }
    // The target is left empty because Match below uses only the matched flag of these rules,
    // never their adapter.
    auto r = parse_(line.RuleType, line.Payload, "", line.Params, nullptr);
    if (!r) {
        log::Warnln("parse classical rule [%s] error: %s", rule, r.Err());
        return;
    }
    rules_.push_back(std::move(*r));
    ++count_;
}

bool classicalStrategy::Match(Metadata& metadata, const RuleMatchHelper& helper) const {
    for (const auto& r : rules_) {
        bool m = r->Match(metadata, helper).matched;
        // Deferral is checked before the rule's own answer, so neither that answer nor a later
        // rule can decide the match.
        if (helper.IsDeferred()) return false;
        if (m) return true;
    }
    return false;
}

// Only the classical kind uses parse; callers may pass nullptr for the others. A behaviour outside
// the three yields a null strategy.
RuleStrategyPtr NewStrategy(RuleBehavior behavior, common::ParseRuleFunc parse) {
    switch (behavior) {
        case RuleBehavior::Domain:
            return std::make_shared<domainStrategy>();
        case RuleBehavior::IPCIDR:
            return std::make_shared<ipcidrStrategy>();
        case RuleBehavior::Classical:
            return std::make_shared<classicalStrategy>(std::move(parse));
    }
    return nullptr;
}

}  // namespace core::rules::provider
