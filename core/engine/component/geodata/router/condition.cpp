/*
 * Turns decoded geodata lists into matchers that rules can query: domain lists through one of two
 * interchangeable builders, address lists through a CIDR set. Each builder makes one pass over its
 * entries, returns the first error it meets instead of a partial matcher, and finishes its index
 * before handing the matcher out. The negating wrappers hold another matcher and flip its answer,
 * and the attribute list tests single domain entries by their attribute keys.
 */
#include "core/engine/component/geodata/router/condition.h"

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/textcase/textcase.h"
#include "core/engine/component/cidr/ipcidr_set.h"
#include "core/engine/component/geodata/strmatcher/strmatcher.h"
#include "core/engine/component/trie/domain.h"
#include "core/engine/component/trie/domain_set.h"

namespace core::geodata::router {

namespace {

// Empty for a value outside the four known types, so a caller must check the result or already
// know the type before dereferencing it.
std::optional<strmatcher::Type> kindOf(Domain_Type t) {
    switch (t) {
        case Domain_Type::Plain:
            return strmatcher::Type::Substr;
        case Domain_Type::Regex:
            return strmatcher::Type::Regex;
        case Domain_Type::Domain:
            return strmatcher::Type::Domain;
        case Domain_Type::Full:
            return strmatcher::Type::Full;
    }
    return std::nullopt;
}

// Answers from the set first and walks the substring and regex matchers one by one only on a miss,
// so the cost of a miss grows with their number. The set pointer may be null, in which case the
// list alone decides. The domain is passed on as given, without lowering its case.
class succinctDomainMatcher final : public DomainMatcher {
  public:
    succinctDomainMatcher(std::shared_ptr<trie::DomainSet> set, std::vector<strmatcher::MatcherPtr> others,
                          int64_t count)
        : set_(std::move(set)), otherMatchers_(std::move(others)), count_(count) {}
    bool ApplyDomain(std::string_view domain) const override {
        if (set_ && set_->Has(domain)) return true;
        for (const auto& m : otherMatchers_) {
            if (m->Match(domain)) return true;
        }
        return false;
    }
    int64_t Count() const override { return count_; }

  private:
    std::shared_ptr<trie::DomainSet> set_;
    std::vector<strmatcher::MatcherPtr> otherMatchers_;
    int64_t count_;
};

// Lowers the domain's case before each lookup; any matching pattern at all is a hit, and which one
// it was is dropped.
class v2rayDomainMatcher final : public DomainMatcher {
  public:
    v2rayDomainMatcher(std::unique_ptr<strmatcher::MphMatcherGroup> g, int64_t count)
        : matchers_(std::move(g)), count_(count) {}
    bool ApplyDomain(std::string_view domain) const override {
        return !matchers_->Match(textcase::ToLower(domain)).empty();
    }
    int64_t Count() const override { return count_; }

  private:
    std::unique_ptr<const strmatcher::IndexMatcher> matchers_;
    int64_t count_;
};

// Flips the answer only: Count still reports the entries of the wrapped matcher, not of its
// complement.
class notDomainMatcher final : public DomainMatcher {
  public:
    explicit notDomainMatcher(DomainMatcherPtr m) : m_(std::move(m)) {}
    bool ApplyDomain(std::string_view domain) const override { return !m_->ApplyDomain(domain); }
    int64_t Count() const override { return m_->Count(); }

  private:
    DomainMatcherPtr m_;
};

class geoIPMatcher final : public IPMatcher {
  public:
    geoIPMatcher(cidr::IpCidrSet set, int64_t count) : cidrSet_(std::move(set)), count_(count) {}
    int64_t Count() const override { return count_; }
    bool Match(const netip::Addr& ip) const override { return cidrSet_.IsContain(ip); }

  private:
    cidr::IpCidrSet cidrSet_;
    int64_t count_;
};

class notIPMatcher final : public IPMatcher {
  public:
    explicit notIPMatcher(IPMatcherPtr m) : m_(std::move(m)) {}
    int64_t Count() const override { return m_->Count(); }
    bool Match(const netip::Addr& ip) const override { return !m_->Match(ip); }

  private:
    IPMatcherPtr m_;
};

}  // namespace

Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const std::vector<Domain>& domains) {
    trie::DomainTrie<trie::Empty> t;
    std::vector<strmatcher::MatcherPtr> others;
    for (const Domain& d : domains) {
        switch (d.Type) {
            case Domain_Type::Plain:
            case Domain_Type::Regex: {
                // Only Plain and Regex reach this line, and kindOf has a value for both, so the
                // dereference never meets an empty optional.
                auto m = strmatcher::New(*kindOf(d.Type), d.Value);
                if (!m) return m.Err();
                others.push_back(std::move(*m));
                break;
            }
            case Domain_Type::Domain:
                // The prefix sets a Domain entry apart from a Full one in the shared trie:
                // "example.com" goes in as "+.example.com" here, but unchanged as Full.
                if (Error err = t.Insert("+." + d.Value, {})) return err;
                break;
            case Domain_Type::Full:
                if (Error err = t.Insert(d.Value, {})) return err;
                break;
            // An unknown type is skipped yet still included in Count, which is the size of the
            // input list; NewMphMatcherGroup returns an error for it instead.
            default:
                break;
        }
    }
    return DomainMatcherPtr(std::make_shared<succinctDomainMatcher>(t.NewDomainSet(), std::move(others),
                                                                    static_cast<int64_t>(domains.size())));
}

Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<Domain>& domains) {
    auto g = std::make_unique<strmatcher::MphMatcherGroup>(1);
    for (const Domain& d : domains) {
        auto kind = kindOf(d.Type);
        if (!kind) return gofmt::Errorf("unsupported domain type %v", String(d.Type));
        auto id = g->AddPattern(d.Value, *kind);
        if (!id) return id.Err();
    }
    // Has to follow the last AddPattern and precede the move, since the matcher holds the group as
    // const and only queries it.
    g->Build();
    return DomainMatcherPtr(
        std::make_shared<v2rayDomainMatcher>(std::move(g), static_cast<int64_t>(domains.size())));
}

Result<IPMatcherPtr> NewGeoIPMatcher(const std::vector<CIDR>& cidrs) {
    cidr::IpCidrSet set;
    for (const CIDR& c : cidrs) {
        const auto* p = reinterpret_cast<const uint8_t*>(c.Ip.data());
        // The raw bytes must be exactly an IPv4 (4) or IPv6 (16) address; this is tested before
        // FromSlice reads them.
        if (c.Ip.size() != 4 && c.Ip.size() != 16) {
            return gofmt::Errorf("error when loading GeoIP: invalid IP: %s", c.Ip);
        }
        netip::Addr a = netip::Addr::FromSlice(p, c.Ip.size());
        // A prefix beyond the family's bits makes an invalid network, which the set refuses.
        const int bits = c.Prefix > 128 ? -1 : static_cast<int>(c.Prefix);
        // For example, a prefix of 200 arrives as -1, while 33 on a 4-byte address arrives as 33
        // and is left to the set to reject.
        if (Error err = set.AddIpCidr(netip::Prefix(a, bits)))
            return gofmt::Errorf("error when loading GeoIP: %w", err);
    }
    // Runs once after all networks are added and before the set moves into the matcher. Count uses
    // the input size, so merging does not change it.
    if (Error err = set.Merge()) return err;
    return IPMatcherPtr(std::make_shared<geoIPMatcher>(std::move(set), static_cast<int64_t>(cidrs.size())));
}

// The wrapper shares ownership of m and calls it without a null check, so m must not be null.
DomainMatcherPtr NewNotDomainMatcher(DomainMatcherPtr m) {
    return std::make_shared<notDomainMatcher>(std::move(m));
}
IPMatcherPtr NewNotIPMatcher(IPMatcherPtr m) { return std::make_shared<notIPMatcher>(std::move(m)); }

// Compares keys only, ignoring case, so the name "ads" matches an attribute keyed "ADS"; the
// attribute's value plays no part.
bool AttributeList::BooleanMatcher::Match(const Domain& d) const {
    for (const auto& a : d.Attribute) {
        if (textcase::EqualFold(a.Key, name)) return true;
    }
    return false;
}

// All listed attributes must be present on the entry; an empty list therefore accepts every
// domain.
bool AttributeList::Match(const Domain& d) const {
    for (const auto& m : matcher) {
        if (!m.Match(d)) return false;
    }
    return true;
}

// Joins the names in list order, such as "ads,cn" for two matchers, and gives an empty string for
// none.
std::string AttributeList::String() const {
    std::string out;
    for (size_t i = 0; i < matcher.size(); ++i) {
        if (i) out += ",";
        out += matcher[i].name;
    }
    return out;
}

}  // namespace core::geodata::router
