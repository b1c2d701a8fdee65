/*
 * Matches a port or the DSCP mark of a connection against numeric ranges parsed from the rule
 * text. The constructors parse and check the list, and the rule objects keep both the ranges and
 * the original text, which Payload returns unchanged. An empty list is where the two kinds differ:
 * NewPort refuses it, while NewDSCP accepts it as a rule for all marks.
 */
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/utils/ranges.h"
#include "core/engine/rules/common/rules.h"

namespace core::rules::common {

namespace {

using constant::MatchResult;
using constant::Metadata;
using constant::RuleMatchHelper;

class Port final : public Base {
  public:
    Port(std::string_view adapter, std::string_view port, constant::RuleType kind,
         utils::IntRanges<uint16_t> ranges)
        : adapter_(adapter), port_(port), ruleType_(kind), portRanges_(std::move(ranges)) {}
    std::string Adapter() const override { return adapter_; }
    MatchResult Match(Metadata& metadata, const RuleMatchHelper&) const override {
        // The kind selects the field to test; kinds other than SrcPort and InPort read the
        // destination port.
        uint16_t port = ruleType_ == constant::RuleType::SrcPort  ? metadata.SrcPort
                        : ruleType_ == constant::RuleType::InPort ? metadata.InPort
                                                                  : metadata.DstPort;
        return {portRanges_.Check(port), adapter_};
    }
    std::string Payload() const override { return port_; }
    constant::RuleType RuleType() const override { return ruleType_; }

  private:
    std::string adapter_;
    std::string port_;
    constant::RuleType ruleType_;
    utils::IntRanges<uint16_t> portRanges_;  // never empty
};

class DSCP final : public Base {
  public:
    DSCP(utils::IntRanges<uint8_t> ranges, std::string_view payload, std::string_view adapter)
        : ranges_(std::move(ranges)), payload_(payload), adapter_(adapter) {}
    std::string Adapter() const override { return adapter_; }
    // An empty list matches every connection.
    MatchResult Match(Metadata& metadata, const RuleMatchHelper&) const override {
        return {ranges_.Check(metadata.DSCP), adapter_};
    }
    std::string Payload() const override { return payload_; }
    constant::RuleType RuleType() const override { return constant::RuleType::DSCP; }

  private:
    utils::IntRanges<uint8_t> ranges_;
    std::string payload_;
    std::string adapter_;
};

}  // namespace

Result<RulePtr> NewPort(std::string_view port, std::string_view adapter, constant::RuleType kind) {
    auto ranges = utils::NewUnsignedRanges<uint16_t>(port);
    // Both errors are wrapped, so errors::Is still finds ErrPayloadRule while the message keeps
    // the parser's reason, as in "payloadRule error, invalid range: 70000".
    if (!ranges) return gofmt::Errorf("%w, %w", ErrPayloadRule, ranges.Err());
    // The text * parses to an empty list, which would match each port. Refusing it here upholds
    // the promise made at portRanges_.
    if (ranges->empty()) return ErrPayloadRule;
    return RulePtr(std::make_shared<Port>(adapter, port, kind, std::move(*ranges)));
}

Result<RulePtr> NewDSCP(std::string_view payload, std::string_view adapter) {
    auto ranges = utils::NewUnsignedRanges<uint8_t>(payload);
    if (!ranges) return gofmt::Errorf("parse DSCP rule fail: %w", ranges.Err());
    for (const auto& r : *ranges) {
        // A DSCP mark has six bits, but uint8_t holds up to 255: 64 parses and is stopped here,
        // while 300 already fails in the parser.
        if (r.End() > 63) return errors::New("DSCP couldn't be negative or exceed 63");
    }
    return RulePtr(std::make_shared<DSCP>(std::move(*ranges), payload, adapter));
}

}  // namespace core::rules::common
