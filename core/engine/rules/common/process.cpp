/*
 * Matches the name or the path of the local process behind a connection by exact text, regular
 * expression or wildcard, ignoring case. NewProcess checks the kind and compiles the expression
 * when one is needed; Match then triggers the process look-up, picks the name or the path from the
 * metadata and compares it in the way the kind asks for.
 */
#include "core/engine/common/textcase/textcase.h"
#include "core/engine/component/wildcard/wildcard.h"
#include "core/engine/rules/common/regexp.h"
#include "core/engine/rules/common/rules.h"

namespace core::rules::common {

namespace {

using constant::MatchResult;
using constant::Metadata;
using constant::RuleMatchHelper;

class Process final : public Base {
  public:
    Process(std::string_view pattern, std::string_view adapter, constant::RuleType kind,
            std::shared_ptr<const Regexp> re)
        : pattern_(pattern),
          lowerPattern_(textcase::ToLower(pattern)),
          adapter_(adapter),
          ruleType_(kind),
          regexp_(std::move(re)) {}
    std::string Adapter() const override { return adapter_; }
    MatchResult Match(Metadata& metadata, const RuleMatchHelper& helper) const override {
        // The hook is optional. Without it the rule tests whatever the metadata already holds.
        if (helper.FindProcess) {
            helper.FindProcess();
            // A deferred look-up has not filled the process fields yet, so the rule must leave
            // before reading them. The empty result is no verdict; the rule has to be asked again
            // afterwards.
            if (helper.IsDeferred()) return {};
        }
        const bool byName = ruleType_ == constant::RuleType::ProcessName ||
                            ruleType_ == constant::RuleType::ProcessNameRegex ||
                            ruleType_ == constant::RuleType::ProcessNameWildcard;
        // Taken after the look-up, because FindProcess may write these fields.
        const std::string& value = byName ? metadata.Process : metadata.ProcessPath;
        bool matched;
        switch (ruleType_) {
            case constant::RuleType::ProcessNameRegex:
            case constant::RuleType::ProcessPathRegex:
                // The pointer is not tested here: NewProcess sets it for both regex kinds or
                // returns an error.
                matched = regexp_->Find(value);
                break;
            case constant::RuleType::ProcessNameWildcard:
            case constant::RuleType::ProcessPathWildcard:
                matched = wildcard::Match(lowerPattern_, textcase::ToLower(value));
                break;
            default:
                // Only the two exact kinds arrive here. The whole value must be equal, so a bare
                // file name does not match a full path.
                matched = textcase::EqualFold(value, pattern_);
        }
        return {matched, adapter_};
    }
    std::string Payload() const override { return pattern_; }
    constant::RuleType RuleType() const override { return ruleType_; }

  private:
    std::string pattern_;
    // Folded once at construction, so a wildcard match has only the connection's value left to
    // fold.
    std::string lowerPattern_;
    std::string adapter_;
    constant::RuleType ruleType_;
    std::shared_ptr<const Regexp> regexp_;  // only for the regex kinds
};

}  // namespace

Result<RulePtr> NewProcess(std::string_view process, std::string_view adapter, constant::RuleType kind) {
    std::shared_ptr<const Regexp> re;
    switch (kind) {
        case constant::RuleType::ProcessNameRegex:
        case constant::RuleType::ProcessPathRegex: {
            auto compiled =
                Regexp::Compile(process, kind == constant::RuleType::ProcessNameRegex ? "PROCESS-NAME-REGEX"
                                                                                      : "PROCESS-PATH-REGEX");
            if (!compiled) return compiled.Err();
            re = std::move(*compiled);
            break;
        }
        case constant::RuleType::ProcessName:
        case constant::RuleType::ProcessPath:
        case constant::RuleType::ProcessNameWildcard:
        case constant::RuleType::ProcessPathWildcard:
            break;
        default:
            // A kind outside the six throws, unlike a bad pattern, which comes back as an error.
            // This keeps other kinds out of the default branch in Match.
            throw std::invalid_argument("NewProcess: not a process rule kind");
    }
    return RulePtr(std::make_shared<Process>(process, adapter, kind, std::move(re)));
}

}  // namespace core::rules::common
