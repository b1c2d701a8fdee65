#pragma once

// The rule wrapper of the top-level rule list: a switch to turn the rule off at run time and counts
// of its hits and misses with the time of the last of each. Every cell is atomic; any number of
// connection tasks match through one wrapper while the control API reads it and flips the switch.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"
#include "core/engine/constant/rule.h"

namespace core::rules::wrapper {

using TimePoint = std::chrono::system_clock::time_point;

// A time in one atomic cell of nanoseconds since the Unix epoch. A cell never written holds the
// epoch itself.
class atomicTime {
  public:
    TimePoint Load() const;
    void Store(TimePoint t);
    TimePoint Swap(TimePoint t);
    bool CompareAndSwap(TimePoint old, TimePoint t);
    // RFC 3339 with up to nine fraction digits (trailing zeros dropped), in the local offset.
    std::string MarshalText() const;
    // Strict RFC 3339 only; on an error the cell is left as it was.
    Error UnmarshalText(std::string_view text);

  private:
    std::atomic<int64_t> i_{0};
};

class RuleWrapper final : public constant::RuleWrapper {
  public:
    explicit RuleWrapper(constant::RulePtr rule) : Rule(std::move(rule)) {}

    std::string Adapter() const override { return Rule->Adapter(); }
    std::string Payload() const override { return Rule->Payload(); }
    std::vector<std::string> ProviderNames() const override { return Rule->ProviderNames(); }
    constant::RuleType RuleType() const override { return Rule->RuleType(); }
    // A disabled rule answers no at once and counts nothing; so does a match whose look-up was
    // deferred (it is asked again).
    constant::MatchResult Match(constant::Metadata& metadata,
                                const constant::RuleMatchHelper& helper) const override;

    TimePoint HitAt() const override { return hitAt.Load(); }
    uint64_t HitCount() const override { return hitCount.load(); }
    bool IsDisabled() const override { return disabled.load(); }
    TimePoint MissAt() const override { return missAt.Load(); }
    uint64_t MissCount() const override { return missCount.load(); }
    void SetDisabled(bool v) override { disabled.store(v); }
    constant::RulePtr Unwrap() const override { return Rule; }

    // One match (miss): the count, then the time; a reader may see the new count with the old time
    // for a moment.
    void Hit() const;
    void Miss() const;

    const constant::RulePtr Rule;

  private:
    std::atomic<bool> disabled{false};
    mutable std::atomic<uint64_t> hitCount{0};
    mutable atomicTime hitAt;
    mutable std::atomic<uint64_t> missCount{0};
    mutable atomicTime missAt;
};

std::shared_ptr<RuleWrapper> NewRuleWrapper(constant::RulePtr rule);

}  // namespace core::rules::wrapper
