#pragma once

// Rules and the matchers behind them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/netip/netip.h"
#include "core/engine/constant/metadata.h"
#include "core/engine/constant/rule_type.h"

namespace core::constant {

// The on-demand look-ups passed to every rule match. Each may be absent.
//
// Look-ups that need I/O (DNS, the process table) cannot wait inside a synchronous match. When one
// cannot finish at once, the caller's callable sets *Deferred and returns without a result; the
// caller then ignores the rule's answer, does the look-up on its own task, and asks the same rule
// again. Rules are free of side effects apart from caching look-ups in the metadata, so asking
// twice answers as one blocking look-up would.
struct RuleMatchHelper {
    // Resolves DstIP from Host on first use and stores it; later calls do nothing.
    std::function<void()> ResolveIP;
    // Fills Process, ProcessPath and Uid on first use; later calls do nothing.
    std::function<void()> FindProcess;
    // Whether the named proxy, after unwrapping its groups, is a PassRule adapter.
    std::function<bool(std::string_view)> CheckPassRule;
    // Set by ResolveIP or FindProcess when the look-up was deferred.
    bool* Deferred = nullptr;

    bool IsDeferred() const { return Deferred && *Deferred; }
};

struct MatchResult {
    bool matched = false;
    std::string adapter;  // the target; logical and sub-rules give the inner rule's target
};

// One rule of the rule list. Shared by all connection tasks; Match must be safe to call at once.
class Rule {
public:
    virtual ~Rule() = default;
    virtual std::string Adapter() const = 0;
    virtual MatchResult Match(Metadata& metadata, const RuleMatchHelper& helper) const = 0;
    virtual std::string Payload() const = 0;
    virtual std::vector<std::string> ProviderNames() const = 0;
    virtual constant::RuleType RuleType() const = 0;
};
using RulePtr = std::shared_ptr<Rule>;

// A rule with a data set whose size the control API reports.
class RuleGroup : public Rule {
public:
    virtual int64_t GetRecodeSize() const = 0;
};

// A rule with an on/off switch and hit and miss counters (atomic, usable from any task). A disabled
// rule never matches and counts nothing; a deferred match counts nothing either.
class RuleWrapper : public Rule {
public:
    virtual std::chrono::system_clock::time_point HitAt() const = 0;
    virtual uint64_t HitCount() const = 0;
    virtual bool IsDisabled() const = 0;
    virtual std::chrono::system_clock::time_point MissAt() const = 0;
    virtual uint64_t MissCount() const = 0;
    virtual void SetDisabled(bool disabled) = 0;
    virtual RulePtr Unwrap() const = 0;
};

class DomainMatcher {
public:
    virtual ~DomainMatcher() = default;
    virtual bool MatchDomain(std::string_view host) const = 0;
};

class IpMatcher {
public:
    virtual ~IpMatcher() = default;
    virtual bool MatchIp(const netip::Addr& ip) const = 0;
};

}  // namespace core::constant
