#include "core/engine/rules/provider/rule_set.h"

#include <atomic>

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
