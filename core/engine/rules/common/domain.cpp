/*
 * Builds and matches the rules that test a connection's host: by equality, suffix, keyword,
 * wildcard or regular expression. The first four share HostRule, which stores a lower-cased text
 * and hands it with the host to a small stateless test type. The regex rule keeps a compiled
 * pattern instead. All of them read the host through RuleHost and leave resolving alone.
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

// A host rule: one lower-cased text, tested against the host that rules see.
template <constant::RuleType kType, class Test>
class HostRule final : public Base {
  public:
    // Only the rule's text is folded here, once at construction; Match takes the host as RuleHost
    // returns it.
    HostRule(std::string_view text, std::string_view adapter)
        : text_(textcase::ToLower(text)), adapter_(adapter) {}
    std::string Adapter() const override { return adapter_; }
    MatchResult Match(Metadata& metadata, const RuleMatchHelper&) const override {
        return {Test{}(metadata.RuleHost(), text_), adapter_};
    }
    std::string Payload() const override { return text_; }
    constant::RuleType RuleType() const override { return kType; }

  private:
    std::string text_;
    std::string adapter_;
};

struct Equal {
    bool operator()(std::string_view host, std::string_view domain) const { return host == domain; }
};
struct Suffix {
    bool operator()(std::string_view host, std::string_view suffix) const {
        if (host == suffix) return true;
        return host.size() > suffix.size() && host.ends_with(suffix) &&
               host[host.size() - suffix.size() - 1] == '.';
    }
};
struct Keyword {
    bool operator()(std::string_view host, std::string_view keyword) const {
        // An empty keyword is found at position 0, so it matches any host, even an empty one.
        return host.find(keyword) != std::string_view::npos;
    }
};
struct Glob {
    bool operator()(std::string_view host, std::string_view pattern) const {
        // The pattern goes first here, the reverse of this operator's own parameters.
        return wildcard::Match(pattern, host);
    }
};

class DomainRegex final : public Base {
  public:
    DomainRegex(std::shared_ptr<const Regexp> regex, std::string_view adapter)
        : regex_(std::move(regex)), adapter_(adapter) {}
    std::string Adapter() const override { return adapter_; }
    MatchResult Match(Metadata& metadata, const RuleMatchHelper&) const override {
        return {regex_->Find(metadata.RuleHost()), adapter_};
    }
    // The payload comes from the compiled expression, so no second copy of the pattern is kept.
    std::string Payload() const override { return regex_->String(); }
    constant::RuleType RuleType() const override { return constant::RuleType::DomainRegex; }

  private:
    std::shared_ptr<const Regexp> regex_;
    std::string adapter_;
};

}  // namespace

RulePtr NewDomain(std::string_view domain, std::string_view adapter) {
    return std::make_shared<HostRule<constant::RuleType::Domain, Equal>>(domain, adapter);
}
RulePtr NewDomainSuffix(std::string_view suffix, std::string_view adapter) {
    return std::make_shared<HostRule<constant::RuleType::DomainSuffix, Suffix>>(suffix, adapter);
}
RulePtr NewDomainKeyword(std::string_view keyword, std::string_view adapter) {
    return std::make_shared<HostRule<constant::RuleType::DomainKeyword, Keyword>>(keyword, adapter);
}
RulePtr NewDomainWildcard(std::string_view pattern, std::string_view adapter) {
    return std::make_shared<HostRule<constant::RuleType::DomainWildcard, Glob>>(pattern, adapter);
}

Result<RulePtr> NewDomainRegex(std::string_view regex, std::string_view adapter) {
    // Compiling here reports a bad pattern while the rule is built, so Match has no error to
    // handle. The pattern is passed on without lower-casing, which would turn a class such as \S
    // into \s.
    auto re = Regexp::Compile(regex, "DOMAIN-REGEX");
    if (!re) return re.Err();
    return RulePtr(std::make_shared<DomainRegex>(std::move(*re), adapter));
}

}  // namespace core::rules::common
