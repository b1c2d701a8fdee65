#include "core/engine/rules/provider/rule_set.h"

#include <algorithm>
#include <atomic>

#include "core/engine/log/log.h"

namespace core::rules::provider {

namespace {

std::atomic<std::shared_ptr<constant::provider::Tunnel>>& TunnelCell() {
    static std::atomic<std::shared_ptr<constant::provider::Tunnel>> cell;
    return cell;
}

// Swaps the source and destination sides for the length of one question.
class SwapGuard {
  public:
    explicit SwapGuard(constant::Metadata& m) : m_(m) { m_.SwapSrcDst(); }
    ~SwapGuard() { m_.SwapSrcDst(); }
    SwapGuard(const SwapGuard&) = delete;
    SwapGuard& operator=(const SwapGuard&) = delete;

  private:
    constant::Metadata& m_;
};

// The rule sets being asked on this thread, innermost last. Classical sets may hold logic rules
// that name rule sets, so sets can name each other in a ring; a set asked again inside its own
// question is such a ring and answers no. Matching is synchronous, so the list is per thread.
thread_local std::vector<const constant::provider::RuleProvider*> asking;

class AskingGuard {
  public:
    explicit AskingGuard(const constant::provider::RuleProvider* set) { asking.push_back(set); }
    ~AskingGuard() { asking.pop_back(); }
    AskingGuard(const AskingGuard&) = delete;
    AskingGuard& operator=(const AskingGuard&) = delete;
};

}  // namespace

void SetTunnel(std::shared_ptr<constant::provider::Tunnel> tunnel) { TunnelCell().store(std::move(tunnel)); }
std::shared_ptr<constant::provider::Tunnel> GetTunnel() { return TunnelCell().load(); }

constant::MatchResult RuleSet::Match(constant::Metadata& metadata,
                                     const constant::RuleMatchHelper& helper) const {
    auto tunnel = GetTunnel();
    if (!tunnel) return {};
    auto providers = tunnel->RuleProviders();
    if (!providers) return {};
    auto it = providers->find(ruleProviderName_);
    if (it == providers->end() || !it->second) return {};
    const auto& set = *it->second;
    if (std::find(asking.begin(), asking.end(), &set) != asking.end()) {
        log::Debugln("[RuleSet] %s names itself through nested rule sets", ruleProviderName_);
        return {};
    }
    AskingGuard guard(&set);
    if (isSrc_ || noResolveIP_) {
        constant::RuleMatchHelper h;
        h.FindProcess = helper.FindProcess;
        h.CheckPassRule = helper.CheckPassRule;
        h.Deferred = helper.Deferred;
        if (isSrc_) {
            SwapGuard swap(metadata);
            return {set.Match(metadata, h), adapter_};
        }
        return {set.Match(metadata, h), adapter_};
    }
    return {set.Match(metadata, helper), adapter_};
}

bool RuleSet::MatchDomain(std::string_view host) const {
    constant::Metadata m;
    m.Host = std::string(host);
    return Match(m, {}).matched;
}

bool RuleSet::MatchIp(const netip::Addr& ip) const {
    constant::Metadata m;
    m.DstIP = ip;
    return Match(m, {}).matched;
}

std::shared_ptr<RuleSet> NewRuleSet(std::string_view ruleProviderName, std::string_view adapter, bool isSrc,
                                    bool noResolveIP) {
    return std::make_shared<RuleSet>(ruleProviderName, adapter, isSrc, noResolveIP);
}

}  // namespace core::rules::provider
