/*
 * Answers country, site and ASN rules from the geodata files or the MaxMind databases. The New
 * functions prepare the database and, where geodata is used, load a matcher that the rule keeps.
 * Match then takes the address from RuleAddress or the host from RuleHost, looks it up, and writes
 * country codes or ASN text into the connection's metadata, where later GEOIP rules find the
 * codes. The geodata mode is read at each call, so a GEOIP rule follows a switch of database after
 * it was built.
 */
#include "core/engine/rules/common/geodata.h"

#include <algorithm>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/textcase/textcase.h"
#include "core/engine/component/geodata/init.h"
#include "core/engine/component/mmdb/mmdb.h"
#include "core/engine/log/log.h"
#include "core/engine/rules/common/base.h"

namespace core::rules::common {

namespace {

using constant::MatchResult;
using constant::Metadata;
using constant::RuleMatchHelper;

// The span borrows the address's bytes, so the address must outlive its use.
std::span<const uint8_t> bytesOf(const netip::Addr& ip) { return {ip.Data(), ip.Size()}; }

// A null list holds nothing; so does an empty one, but GEOIP::Match tells them apart as "not
// looked up" and "looked up, no code".
bool holds(const constant::GeoIPList& list, const std::string& code) {
    return list && std::find(list->begin(), list->end(), code) != list->end();
}

// The geodata matcher of a code: the cached one, or while the cache is being refilled (after an
// update) the one the rule was built with.
geodata::router::IPMatcherPtr ipMatcher(const std::string& country,
                                        const geodata::router::IPMatcherPtr& own) {
    if (auto m = geodata::CachedGeoIPMatcher(country)) return m;
    return own;
}

}  // namespace

// The inverted view of a GEOIP record for the DNS fallback filter.
class dnsFallbackFilter final : public constant::IpMatcher {
  public:
    // Keeps its own copy of the record, so the filter can outlive the rule it was made from.
    explicit dnsFallbackFilter(GEOIP g) : g_(std::move(g)) {}
    bool MatchIp(const netip::Addr& ip) const override {
        // An unset or local address is never reported, whatever the country; this also has to come
        // before the lan case, which reports all the rest.
        if (!ip.IsValid() || IsLanAddress(ip)) return false;
        if (g_.country_ == "lan") return true;
        bool known = true;
        const bool in = g_.countryTest(ip, known);
        // Without a matcher the country is unknown, and the address is not reported. An address
        // the database has no code for counts as outside the country and is.
        return known && !in;
    }

  private:
    GEOIP g_;
};

bool IsLanAddress(const netip::Addr& ip) {
    if (!ip.IsValid()) return false;
    const netip::Addr u = ip.Unmap();
    if (u.IsPrivate() || u.IsLoopback() || u.IsMulticast() || u.IsLinkLocalUnicast()) return true;
    return ip == netip::Addr::IPv4Unspecified() || ip == netip::Addr::IPv6Unspecified();
}

constant::RuleType GEOIP::RuleType() const {
    return isSourceIP_ ? constant::RuleType::SrcGeoIP : constant::RuleType::GeoIP;
}

// The country test without stored lists. known is false when the geodata matcher cannot be had.
bool GEOIP::countryTest(const netip::Addr& ip, bool& known) const {
    // Set on each call, so the caller's earlier value does not matter. A false result means "not
    // in the country" only while known stays true.
    known = true;
    if (geodata::GeodataMode()) {
        auto m = ipMatcher(country_, matcher_);
        if (!m) {
            known = false;
            return false;
        }
        return m->Match(ip);
    }
    auto codes = mmdb::IPInstance()->LookupCode(bytesOf(ip));
    return std::find(codes.begin(), codes.end(), country_) != codes.end();
}

MatchResult GEOIP::Match(Metadata& metadata, const RuleMatchHelper& helper) const {
    // Comes before the stored list is read, since it may have to resolve the host to get a
    // destination at all.
    const netip::Addr ip = RuleAddress(metadata, helper, isSourceIP_, noResolveIP_);
    if (!ip.IsValid()) return {false, adapter_};
    if (country_ == "lan") return {IsLanAddress(ip), adapter_};
    // Source and destination have separate lists, so a code learned for one side never answers for
    // the other.
    constant::GeoIPList& list = isSourceIP_ ? metadata.SrcGeoIP : metadata.DstGeoIP;
    if (geodata::GeodataMode()) {
        // A stored code is proof enough, but a missing one is not: in this mode the list holds
        // just the codes that matched so far, so the matcher must still be asked.
        if (holds(list, country_)) return {true, adapter_};
        auto m = ipMatcher(country_, matcher_);
        if (!m || !m->Match(ip)) return {false, adapter_};
        // The list is extended as a copy, because others may share the old one. With "cn" stored
        // and "us" matching, the new list is "cn", "us". A miss stores nothing.
        auto next = std::make_shared<std::vector<std::string>>(list ? *list : std::vector<std::string>{});
        next->push_back(country_);
        metadata.Update([&](constant::MetadataFields& f) { (isSourceIP_ ? f.SrcGeoIP : f.DstGeoIP) = next; });
        return {true, adapter_};
    }
    // One look-up per connection side, however many GEOIP rules ask.
    if (list) return {holds(list, country_), adapter_};
    // The complete answer is stored even if it is empty, which makes the list non-null and spares
    // later rules the look-up.
    constant::GeoIPList codes =
        std::make_shared<const std::vector<std::string>>(mmdb::IPInstance()->LookupCode(bytesOf(ip)));
    metadata.Update([&](constant::MetadataFields& f) { (isSourceIP_ ? f.SrcGeoIP : f.DstGeoIP) = codes; });
    return {holds(codes, country_), adapter_};
}

bool GEOIP::MatchIp(const netip::Addr& ip) const {
    if (!ip.IsValid()) return false;
    if (country_ == "lan") return IsLanAddress(ip);
    bool known = true;
    // known is dropped here: an unavailable matcher reads as no match.
    return countryTest(ip, known);
}

std::shared_ptr<const constant::IpMatcher> GEOIP::DnsFallbackFilter() const {
    return std::make_shared<dnsFallbackFilter>(*this);
}

Result<geodata::router::IPMatcherPtr> GEOIP::GetIPMatcher() const {
    if (!geodata::GeodataMode()) return errors::New("not geodata mode");
    // Loads by code instead of handing out matcher_, so the caller can get an error even though
    // the rule itself still has a matcher.
    return geodata::LoadGeoIPMatcher(country_);
}

int64_t GEOIP::GetRecodeSize() const {
    if (country_ == "lan" || !geodata::GeodataMode()) return 0;
    auto m = ipMatcher(country_, matcher_);
    return m ? m->Count() : 0;
}

geodata::router::DomainMatcherPtr GEOSITE::matcher() const {
    // As for GEOIP, the cached matcher wins and the one from construction fills in while the cache
    // is empty.
    if (auto m = geodata::CachedGeoSiteMatcher(country_)) return m;
    return matcher_;
}

MatchResult GEOSITE::Match(Metadata& metadata, const RuleMatchHelper&) const {
    return {MatchDomain(metadata.RuleHost()), adapter_};
}

bool GEOSITE::MatchDomain(std::string_view host) const {
    // Connections with no host stop here, without asking for a matcher.
    if (host.empty()) return false;
    auto m = matcher();
    return m && m->ApplyDomain(host);
}

Result<geodata::router::DomainMatcherPtr> GEOSITE::GetDomainMatcher() const {
    return geodata::LoadGeoSiteMatcher(country_);
}

int64_t GEOSITE::GetRecodeSize() const {
    auto m = matcher();
    return m ? m->Count() : 0;
}

MatchResult ASN::Match(Metadata& metadata, const RuleMatchHelper& helper) const {
    const netip::Addr ip = RuleAddress(metadata, helper, isSourceIP_, noResolveIP_);
    if (!ip.IsValid()) return {false, adapter_};
    auto [number, org] = mmdb::ASNInstance()->LookupASN(bytesOf(ip));
    // Stored as number, space, organisation, whether or not the rule matches; a look-up that finds
    // nothing can leave "0 ". Each ASN rule writes the text again.
    std::string text = number + " " + org;
    metadata.Update(
        [&](constant::MetadataFields& f) { (isSourceIP_ ? f.SrcIPASN : f.DstIPASN) = std::move(text); });
    // Compared as text, so the rule's number has to be written just as the look-up returns it.
    return {number == asn_, adapter_};
}

Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string_view adapter, bool isSrc,
                                        bool noResolveIP) {
    // Folded before anything else: the lan test, the stored codes and the matcher look-ups all use
    // this spelling.
    std::string code = textcase::ToLower(country);
    // Returns before InitGeoIP, so a lan rule needs no database.
    if (code == "lan")
        return std::make_shared<GEOIP>(code, std::string(adapter), noResolveIP, isSrc, nullptr);
    if (Error err = geodata::InitGeoIP()) {
        log::Errorln("can't initial GeoIP: %s", err.Message());
        return err;
    }
    // Stays null with the MaxMind database; ipMatcher then has just the cache to offer if the mode
    // is switched later.
    geodata::router::IPMatcherPtr matcher;
    if (geodata::GeodataMode()) {
        auto m = geodata::LoadGeoIPMatcher(code);
        if (!m) return gofmt::Errorf("[GeoIP] %w", m.Err());
        matcher = *m;
        log::Infoln("Finished initial GeoIP rule %s => %s, records: %d", code, adapter, matcher->Count());
    }
    return std::make_shared<GEOIP>(code, std::string(adapter), noResolveIP, isSrc, std::move(matcher));
}

Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string_view adapter) {
    if (Error err = geodata::InitGeoSite()) {
        log::Errorln("can't initial GeoSite: %s", err.Message());
        return err;
    }
    // The name is passed on and stored as written, with no lower-casing here, unlike in NewGEOIP.
    auto m = geodata::LoadGeoSiteMatcher(country);
    if (!m) return gofmt::Errorf("load GeoSite data error, %w", m.Err());
    log::Infoln("Finished initial GeoSite rule %s => %s, records: %d", country, adapter, (*m)->Count());
    return std::make_shared<GEOSITE>(std::string(country), std::string(adapter), *m);
}

Result<std::shared_ptr<ASN>> NewIPASN(std::string_view asn, std::string_view adapter, bool isSrc,
                                      bool noResolveIP) {
    if (Error err = geodata::InitASN()) {
        log::Errorln("can't initial ASN: %s", err.Message());
        return err;
    }
    // Holds no matcher: Match asks for the ASN database each time, so a reloaded one is used
    // without rebuilding the rule.
    return std::make_shared<ASN>(std::string(asn), std::string(adapter), noResolveIP, isSrc);
}

}  // namespace core::rules::common
