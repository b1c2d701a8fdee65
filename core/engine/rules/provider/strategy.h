#pragma once

// The contents of rule sets: one strategy per behaviour (domain patterns in a compact domain set,
// CIDR prefixes in a merged range set, classical rule lines matched in order) and the readers that
// fill a strategy from a payload in YAML, text or the compressed binary form, or from inline lines.
//
// A strategy is filled by one task before anyone else sees it and only read afterwards; a reload
// fills a new one.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/io/io.h"
#include "core/engine/component/cidr/ipcidr_set.h"
#include "core/engine/component/trie/domain_set.h"
#include "core/engine/constant/provider/kinds.h"
#include "core/engine/constant/rule.h"
#include "core/engine/rules/common/base.h"

namespace core::rules::provider {

using constant::provider::RuleBehavior;
using constant::provider::RuleFormat;

class ruleStrategy {
  public:
    virtual ~ruleStrategy() = default;
    virtual RuleBehavior Behavior() const = 0;
    // The number of rules the content was made from.
    virtual int64_t Count() const = 0;
    virtual void FinishInsert() = 0;
    // Adds one payload line; a line that does not fit is logged at warning level and skipped.
    virtual void Insert(std::string_view rule) = 0;
    virtual bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const = 0;
    virtual void Reset() = 0;
};
using RuleStrategyPtr = std::shared_ptr<ruleStrategy>;

// Strategies with a binary form (domain and ipcidr).
class mrsRuleStrategy : public ruleStrategy {
  public:
    // The content as payload lines, until fn returns false.
    virtual void DumpMrs(const std::function<bool(const std::string&)>& fn) const = 0;
    // Fills the strategy from the body of a binary file and its rule count.
    virtual Error FromMrs(io::Reader& r, int64_t count) = 0;
    virtual Error WriteMrs(io::Writer& w) const = 0;
};

class domainStrategy final : public mrsRuleStrategy {
  public:
    RuleBehavior Behavior() const override { return RuleBehavior::Domain; }
    int64_t Count() const override { return count_; }
    void FinishInsert() override;
    void Insert(std::string_view rule) override;
    bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
    void Reset() override;
    void DumpMrs(const std::function<bool(const std::string&)>& fn) const override;
    Error FromMrs(io::Reader& r, int64_t count) override;
    Error WriteMrs(io::Writer& w) const override;

  private:
    int64_t count_ = 0;
    std::unique_ptr<trie::DomainTrie<trie::Empty>> domainTrie_;  // only while filling
    std::shared_ptr<const trie::DomainSet> domainSet_;
};

class ipcidrStrategy final : public mrsRuleStrategy {
  public:
    RuleBehavior Behavior() const override { return RuleBehavior::IPCIDR; }
    int64_t Count() const override { return count_; }
    void FinishInsert() override;
    void Insert(std::string_view rule) override;
    bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
    void Reset() override;
    void DumpMrs(const std::function<bool(const std::string&)>& fn) const override;
    Error FromMrs(io::Reader& r, int64_t count) override;
    Error WriteMrs(io::Writer& w) const override;
    // The ranges for route tables; valid while the strategy lives.
    std::optional<cidr::IPSet> ToIpCidr() const;

  private:
    int64_t count_ = 0;
    std::shared_ptr<cidr::IpCidrSet> cidrSet_;
};

class classicalStrategy final : public ruleStrategy {
  public:
    explicit classicalStrategy(common::ParseRuleFunc parse) : parse_(std::move(parse)) {}
    RuleBehavior Behavior() const override { return RuleBehavior::Classical; }
    int64_t Count() const override { return count_; }
    void FinishInsert() override {}
    void Insert(std::string_view rule) override;
    bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
    void Reset() override;

  private:
    std::vector<constant::RulePtr> rules_;
    int64_t count_ = 0;
    common::ParseRuleFunc parse_;
};

// A new, empty strategy of the behaviour; parse is the rule constructor of classical sets.
RuleStrategyPtr NewStrategy(RuleBehavior behavior, common::ParseRuleFunc parse);

// The shape of a YAML payload.
struct RulePayload {
    std::vector<std::string> Payload;  // key "payload"
    std::vector<std::string> Rules;    // key "rules"
};

// Resets the strategy and fills it from the payload in the given format.
Result<RuleStrategyPtr> rulesParse(std::string_view buf, RuleStrategyPtr strategy, RuleFormat format);
// Resets the strategy and inserts every non-empty line in order.
RuleStrategyPtr rulesParseInline(const std::vector<std::string>& rules, RuleStrategyPtr strategy);
// Reads a binary rule-set file: one zstd stream holding the magic "MRS" 1, the behaviour byte, the
// rule count, an extra block and the body.
Result<RuleStrategyPtr> rulesMrsParse(std::string_view buf, RuleStrategyPtr strategy);

// Decompressed binary rule sets larger than this are refused.
inline constexpr uint64_t kMaxMrsContent = uint64_t{256} << 20;

}  // namespace core::rules::provider
