/*
 * Turns the raw DNS section into the settings the resolver runs on. Server strings are brought to
 * URL form, split, given default ports and stored as network type, address, proxy name and
 * parameters. Filter and policy entries become matchers, and those that name a rule set are
 * checked against the rule providers, which must therefore be parsed beforehand. parseDNS drives
 * all of this in a fixed order, because later steps read the fallback servers and fake-ip ranges
 * stored by earlier ones. The first error ends the work and nothing partial is returned.
 */
#include "core/engine/config/dns.h"

#include <algorithm>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/textcase/textcase.h"
#include "core/engine/component/trie/domain_set.h"
#include "core/engine/config/values.h"
#include "core/engine/constant/provider/kinds.h"
#include "core/engine/log/log.h"
#include "core/engine/rules/common/geodata.h"
#include "core/engine/rules/parser.h"
#include "core/engine/rules/provider/rule_set.h"

namespace core::config {

namespace {

// ---- the URL form of a nameserver ----------------------------------------------------------------

struct nsURL {
    std::string Scheme;  // lower case
    std::string User;    // user information with its "@", or empty
    std::string Host;    // host[:port] as written
    std::string Path;
    std::string Fragment;  // unescaped
    std::string Rest;      // everything after "://"
};

// Gives 0 to 15, or -1 for a character that is not a hex digit. Callers must test for -1 before
// doing sums with the result.
int unhex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Replaces each "%" and two hex digits by one byte: "%41" becomes 4 * 16 + 1 = 65, the letter A. A
// "+" stays as it is.
Result<std::string> unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Catches an escape cut short by the end of the text as well as one with wrong digits. The
        // length test comes first, so neither digit is read past the end.
        if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
            std::string bad(s.substr(i, std::min<std::size_t>(3, s.size() - i)));
            return gofmt::Errorf("invalid URL escape %q", bad);
        }
        out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
        // Skips the two digits; the loop's own step skips past the last one.
        i += 2;
    }
    return out;
}

Result<nsURL> parseURL(std::string_view text) {
    auto fail = [&](std::string_view why) {
        return gofmt::Errorf("parse %q: %s", std::string(text), std::string(why));
    };
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return fail("net/url: invalid control character in URL");
    }
    const std::size_t sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return fail("missing protocol scheme");
    std::string_view scheme = text.substr(0, sep);
    // After the first letter, digits and "+", "-", "." are allowed too. The casts keep bytes above
    // 127 from reaching the character functions as negative values, which would be undefined.
    if (!std::isalpha(static_cast<unsigned char>(scheme[0])))
        return fail("first path segment in URL cannot contain colon");
    for (char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return fail("first path segment in URL cannot contain colon");
        }
    }
    nsURL u;
    u.Scheme = textcase::ToLower(scheme);
    std::string_view rest = text.substr(sep + 3);
    // Taken before anything is cut off below. The dhcp scheme uses this text as its address in
    // place of the checked host.
    u.Rest = std::string(rest);
    // The fragment has to go first, because a "?", "/" or "@" after the "#" belongs to it and must
    // not be taken for a query, path or user name.
    if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        auto frag = unescape(rest.substr(hash + 1));
        if (!frag) return fail(frag.Err().Message());
        u.Fragment = std::move(*frag);
        rest = rest.substr(0, hash);
    }
    if (std::size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
    std::string_view authority = rest;
    if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
        authority = rest.substr(0, slash);
        u.Path = std::string(rest.substr(slash));
    }
    // The last "@" ends the user information, so a password may contain one. The "@" stays in
    // User, which lets parseNameServer put it straight in front of the host.
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        u.User = std::string(authority.substr(0, at + 1));
        authority = authority.substr(at + 1);
    }
    // The host's own checks: a bracketed literal, or no brackets and a numeric port after the
    // last colon.
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return fail("missing ']' in host");
        std::string_view after = authority.substr(close + 1);
        // After the bracket there may be nothing, or a colon and digits. A lone ":" passes, as
        // all_of is true for an empty range.
        if (!after.empty() && (after[0] != ':' || !std::all_of(after.begin() + 1, after.end(), ::isdigit))) {
            return fail("invalid port \"" + std::string(after) + "\" after host");
        }
    } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        // An unbracketed "::1" gets through here, since the text after its last colon is a number.
        // It is splitHostPort that refuses it later.
        std::string_view port = authority.substr(colon + 1);
        if (!std::all_of(port.begin(), port.end(), ::isdigit)) {
            return fail("invalid port \":" + std::string(port) + "\" after host");
        }
    }
    for (char c : authority) {
        if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' ||
            c == '^' || c == '`') {
            return fail("invalid character \"" + std::string(1, c) + "\" in host name");
        }
    }
    // Escapes are decoded after the port and character checks, so those checks see the host as it
    // was written.
    auto host = unescape(authority);
    if (!host) return fail(host.Err().Message());
    u.Host = std::move(*host);
    return u;
}

// net.SplitHostPort.
Error splitHostPort(std::string_view hostport, std::string* host, std::string* port) {
    auto addrErr = [&](const char* why) {
        return gofmt::Errorf("address %s: %s", std::string(hostport), why);
    };
    const std::size_t i = hostport.rfind(':');
    if (i == std::string_view::npos) return addrErr("missing port in address");
    if (!hostport.empty() && hostport[0] == '[') {
        const std::size_t end = hostport.find(']');
        if (end == std::string_view::npos) return addrErr("missing ']' in address");
        if (end + 1 == hostport.size()) return addrErr("missing port in address");
        // The last colon must follow the bracket directly. In "[::1]:53" the bracket is at 4 and
        // the colon at 5. If they are apart, the character after the bracket decides which message
        // fits.
        if (end + 1 != i)
            return addrErr(hostport[end + 1] == ':' ? "too many colons in address"
                                                    : "missing port in address");
        *host = std::string(hostport.substr(1, end - 1));
    } else {
        *host = std::string(hostport.substr(0, i));
        // Refuses a bare IPv6 address: "::1" splits into ":" and "1", and the colon left in the
        // host shows that brackets were needed.
        if (host->find(':') != std::string::npos) return addrErr("too many colons in address");
    }
    if (host->find_first_of("[]") != std::string::npos) return addrErr("unexpected '[' in address");
    *port = std::string(hostport.substr(i + 1));
    if (port->find_first_of("[]") != std::string::npos) return addrErr("unexpected ']' in address");
    return {};
}

// Puts back the brackets that splitHostPort removed. Without them an IPv6 host and its port could
// not be told apart.
std::string joinHostPort(const std::string& host, const std::string& port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
    return host + ":" + port;
}

bool isIPLiteral(std::string_view s) { return static_cast<bool>(netip::ParseAddr(s)); }

bool sameNameServer(const dns::NameServer& a, const dns::NameServer& b) { return a.Equal(b); }

}  // namespace

std::string parsePureDNSServer(std::string_view server) {
    if (server == "system") return "system://";
    // Has to come before the plain udp case at the end, because a bare IPv6 address needs brackets
    // to be readable as a host.
    if (auto ip = netip::ParseAddr(server)) {
        if (ip->Is4()) return "udp://" + std::string(server);
        return "udp://[" + std::string(server) + "]";
    }
    if (server.find("://") != std::string_view::npos) return std::string(server);
    return "udp://" + std::string(server);
}

Result<std::string> hostWithDefaultPort(std::string_view host, std::string_view defPort) {
    std::string h, p;
    Error err = splitHostPort(host, &h, &p);
    if (err) {
        if (err.Message().find("missing port in address") == std::string::npos) return err;
        const std::string withPort = std::string(host) + ":" + std::string(defPort);
        if (Error again = splitHostPort(withPort, &h, &p)) return again;
    }
    return joinHostPort(h, p);
}

Result<std::vector<dns::NameServer>> parseNameServer(const std::vector<std::string>& servers,
                                                     bool respectRules, bool preferH3) {
    static constexpr std::string_view kRCodes[] = {"success",    "format_error",    "server_failure",
                                                   "name_error", "not_implemented", "refused"};
    std::vector<dns::NameServer> out;
    for (std::size_t idx = 0; idx < servers.size(); ++idx) {
        const std::string server = parsePureDNSServer(servers[idx]);
        auto u = parseURL(server);
        if (!u) return gofmt::Errorf("DNS NameServer[%d] format error: %s", idx, u.Err().Message());

        std::string proxyName;
        std::map<std::string, std::string> params;
        std::string_view frag = u->Fragment;
        // The fragment is split at "&". A piece with "=" is a parameter, and a later one replaces
        // an earlier one of the same name. A piece without "=" is the proxy name, and the last
        // such piece wins. An empty fragment still runs once and leaves the name empty.
        while (true) {
            const std::size_t amp = frag.find('&');
            std::string_view piece = frag.substr(0, amp);
            if (std::size_t eq = piece.find('='); eq != std::string_view::npos) {
                params.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
            } else {
                proxyName = std::string(piece);
            }
            if (amp == std::string_view::npos) break;
            frag = frag.substr(amp + 1);
        }

        std::string addr, dnsNetType;
        // Starts as a successful empty string, so a scheme that sets no address, such as system,
        // passes the shared check below with an empty Addr.
        Result<std::string> hostPort = std::string();
        const std::string& scheme = u->Scheme;
        if (scheme == "udp") {
            // Plain udp is the one scheme that leaves the network type empty, so an empty Net
            // means udp to readers of the entry.
            hostPort = hostWithDefaultPort(u->Host, "53");
        } else if (scheme == "tcp") {
            hostPort = hostWithDefaultPort(u->Host, "53");
            dnsNetType = "tcp";
        } else if (scheme == "tls") {
            hostPort = hostWithDefaultPort(u->Host, "853");
            dnsNetType = "tls";
        } else if (scheme == "https" || scheme == "http") {
            hostPort = hostWithDefaultPort(u->Host, scheme == "https" ? "443" : "80");
            if (hostPort) hostPort = scheme + "://" + u->User + *hostPort + u->Path;
            dnsNetType = "https";
        } else if (scheme == "dhcp") {
            if (u->Rest == "system") {
                dnsNetType = "system";
            } else {
                hostPort = u->Rest;
                dnsNetType = "dhcp";
            }
        } else if (scheme == "quic") {
            hostPort = hostWithDefaultPort(u->Host, "853");
            dnsNetType = "quic";
        } else if (scheme == "system") {
            dnsNetType = "system";
        } else if (scheme == "rcode") {
            dnsNetType = "rcode";
            if (std::find(std::begin(kRCodes), std::end(kRCodes), u->Host) == std::end(kRCodes)) {
                // The error is stored and not returned here, so the common check after the chain
                // adds the server's index to it.
                hostPort = gofmt::Errorf("unsupported RCode type: %s", u->Host);
            } else {
                hostPort = u->Host;
            }
        } else if (scheme == "tailscale" || scheme == "ts") {
            dnsNetType = "tailscale";
            if (u->Host.empty()) {
                hostPort = errors::New("missing Tailscale proxy name");
            } else {
                hostPort = u->Host;
            }
        } else {
            return gofmt::Errorf("DNS NameServer[%d] unsupport scheme: %s", idx, scheme);
        }
        if (!hostPort)
            return gofmt::Errorf("DNS NameServer[%d] format error: %s", idx, hostPort.Err().Message());
        addr = *hostPort;

        if (respectRules && proxyName.empty()) proxyName = "RULES";
        dns::NameServer ns;
        ns.Net = dnsNetType;
        ns.Addr = addr;
        ns.ProxyName = proxyName;
        ns.Params = std::move(params);
        ns.PreferH3 = preferH3;
        const bool dup = std::any_of(out.begin(), out.end(),
                                     [&](const dns::NameServer& o) { return sameNameServer(o, ns); });
        if (!dup) out.push_back(std::move(ns));
    }
    return out;
}

// ---- matcher lists ----------------------------------------------------------------------------

namespace {

// Case is ignored on the text's side alone, so the prefix must be passed in lower case.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && textcase::ToLower(s.substr(0, prefix.size())) == prefix;
}

// The comma-separated names after the first ":" (text after a second ":" is ignored).
std::vector<std::string> namesAfterPrefix(std::string_view text) {
    // "geosite:cn,google" gives "cn" and "google". Callers have matched the prefix already, so a
    // colon is there. With nothing after it the result is one empty name, not an empty list.
    std::string_view rest = text.substr(text.find(':') + 1);
    if (std::size_t second = rest.find(':'); second != std::string_view::npos) rest = rest.substr(0, second);
    std::vector<std::string> names;
    while (true) {
        const std::size_t comma = rest.find(',');
        names.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    return names;
}

// The look-up is by exact name, case included, among the providers already built. The two rule set
// functions below share it, so both report an unknown name in the same words.
Result<constant::provider::RuleProviderPtr> findRuleSet(std::string_view name,
                                                        const RuleProviders& providers) {
    auto it = providers.find(std::string(name));
    if (it == providers.end()) return gofmt::Errorf("not found rule-set: %s", std::string(name));
    return it->second;
}

std::string behaviorText(constant::provider::RuleBehavior b) {
    return std::string(constant::provider::String(b));
}

}  // namespace

// The provider is looked up for its existence and behaviour alone; the matcher itself is made from
// the name. adapterName says which setting the matcher belongs to, for example
// "dns.fake-ip-filter".
Result<DomainMatcherPtr> parseDomainRuleSet(std::string_view name, std::string_view adapterName,
                                            const RuleProviders& ruleProviders) {
    using constant::provider::RuleBehavior;
    auto provider = findRuleSet(name, ruleProviders);
    if (!provider) return provider.Err();
    switch ((*provider)->Behavior()) {
        // A set of address ranges has nothing to compare a domain with, so this is an error. A
        // classical set may mix rule kinds, so it is let through with a warning.
        case RuleBehavior::IPCIDR:
            return gofmt::Errorf("rule provider type error, expect domain,actual %s",
                                 behaviorText((*provider)->Behavior()));
        case RuleBehavior::Classical:
            log::Warnln("%s provider is %s, only matching it contain domain rule", (*provider)->Name(),
                        behaviorText((*provider)->Behavior()));
            break;
        default:
            break;
    }
    return DomainMatcherPtr(rules::provider::NewRuleSet(name, adapterName, false, true));
}

// The mirror of parseDomainRuleSet: here a domain set is the error, and a classical set again gets
// a warning.
Result<IpMatcherPtr> parseIPRuleSet(std::string_view name, std::string_view adapterName,
                                    const RuleProviders& ruleProviders) {
    using constant::provider::RuleBehavior;
    auto provider = findRuleSet(name, ruleProviders);
    if (!provider) return provider.Err();
    switch ((*provider)->Behavior()) {
        case RuleBehavior::Domain:
            return gofmt::Errorf("rule provider type error, expect ipcidr,actual %s",
                                 behaviorText((*provider)->Behavior()));
        case RuleBehavior::Classical:
            log::Warnln("%s provider is %s, only matching it contain ip rule", (*provider)->Name(),
                        behaviorText((*provider)->Behavior()));
            break;
        default:
            break;
    }
    return IpMatcherPtr(rules::provider::NewRuleSet(name, adapterName, false, true));
}

// Names with a geosite or rule-set prefix each become a matcher of their own, in list order. Plain
// patterns are gathered in one tree, and its set is added last. A caller may pass a tree that
// already holds patterns; they join the same set, and the tree is added to in place. With a null
// tree a local one is used.
Result<std::vector<DomainMatcherPtr>> parseDomain(const std::vector<std::string>& domains,
                                                  trie::DomainTrie<trie::Empty>* tree,
                                                  std::string_view adapterName,
                                                  const RuleProviders& ruleProviders) {
    std::vector<DomainMatcherPtr> matchers;
    trie::DomainTrie<trie::Empty> own;
    if (!tree) tree = &own;
    for (const std::string& domain : domains) {
        if (hasPrefixFold(domain, "geosite:")) {
            for (const std::string& name : namesAfterPrefix(domain)) {
                auto rule = rules::common::NewGEOSITE(name, adapterName);
                if (!rule) return rule.Err();
                matchers.push_back(*rule);
            }
        } else if (hasPrefixFold(domain, "rule-set:")) {
            for (const std::string& name : namesAfterPrefix(domain)) {
                auto m = parseDomainRuleSet(name, adapterName, ruleProviders);
                if (!m) return m.Err();
                matchers.push_back(*m);
            }
        } else if (Error err = tree->Insert(domain, trie::Empty{})) {
            return err;
        }
    }
    // A tree without patterns adds no matcher, so a list of prefixed names gives just their
    // matchers. A tree filled by the caller adds one even when the list is empty.
    if (!tree->IsEmpty()) {
        if (auto set = tree->NewDomainSet()) matchers.push_back(set);
    }
    return matchers;
}

// Works like parseDomain, for addresses: geoip and rule-set names become single matchers, and
// plain ranges are collected in one set that comes last. If the caller passes a set, the returned
// matcher points at it without owning it, so that set must outlive the matcher list.
Result<std::vector<IpMatcherPtr>> parseIPCIDR(const std::vector<std::string>& addresses,
                                              cidr::IpCidrSet* cidrSet, std::string_view adapterName,
                                              const RuleProviders& ruleProviders) {
    std::vector<IpMatcherPtr> matchers;
    std::shared_ptr<cidr::IpCidrSet> own;
    // The local set is held by a shared pointer, because the returned matcher has to keep it alive
    // after this function ends.
    if (!cidrSet) {
        own = std::make_shared<cidr::IpCidrSet>();
        cidrSet = own.get();
    }
    for (const std::string& address : addresses) {
        if (hasPrefixFold(address, "geoip:")) {
            for (const std::string& code : namesAfterPrefix(address)) {
                auto rule = rules::common::NewGEOIP(code, adapterName, false, false);
                if (!rule) return rule.Err();
                matchers.push_back(*rule);
            }
        } else if (hasPrefixFold(address, "rule-set:")) {
            for (const std::string& name : namesAfterPrefix(address)) {
                auto m = parseIPRuleSet(name, adapterName, ruleProviders);
                if (!m) return m.Err();
                matchers.push_back(*m);
            }
        } else if (Error err = cidrSet->AddIpCidrForString(address)) {
            return err;
        }
    }
    if (!cidrSet->IsEmpty()) {
        // Runs once, after the last range is added and before the set is handed out as a matcher.
        if (Error err = cidrSet->Merge()) return err;
        // A set handed in by the caller stays the caller's; the matcher list only refers to it.
        matchers.push_back(own ? IpMatcherPtr(own)
                               : IpMatcherPtr(std::shared_ptr<const constant::IpMatcher>(), cidrSet));
    }
    return matchers;
}

// Works in two passes. The first splits each key into one entry per name, each with a copy of the
// key's servers; the second turns the prefixed entries into matchers. "geosite:cn,private" gives
// two entries that share the same servers. A missing policy gives an empty list.
Result<std::vector<dns::Policy>> parseNameServerPolicy(const std::optional<orderedmap::OrderedMap>& policy,
                                                       const RuleProviders& ruleProviders, bool respectRules,
                                                       bool preferH3) {
    std::vector<dns::Policy> policies;
    if (!policy) return policies;
    // Walks the map in the order the keys were written, and the entries keep that order.
    for (orderedmap::Pair* p = policy->Oldest(); p; p = p->Next()) {
        auto servers = toStringSlice(p->Value);
        if (!servers) return servers.Err();
        auto nameservers = parseNameServer(*servers, respectRules, preferH3);
        if (!nameservers) return nameservers.Err();
        const std::string& k = p->Key;
        auto add = [&](std::string domain) {
            policies.push_back({std::move(domain), nullptr, *nameservers});
        };
        const bool geosite = hasPrefixFold(k, "geosite:");
        const bool ruleSet = hasPrefixFold(k, "rule-set:");
        if (k.find(',') != std::string::npos) {
            // The prefix applies to every name after it, so it is repeated for each part. It is
            // written back in lower case, which the second pass relies on, as its own prefix test
            // is case-sensitive.
            if (geosite || ruleSet) {
                for (const std::string& part : namesAfterPrefix(k))
                    add((geosite ? "geosite:" : "rule-set:") + part);
            } else {
                std::string_view rest = k;
                while (true) {
                    const std::size_t comma = rest.find(',');
                    add(std::string(rest.substr(0, comma)));
                    if (comma == std::string_view::npos) break;
                    rest = rest.substr(comma + 1);
                }
            }
        } else if (geosite) {
            // 8 is the length of "geosite:". Cutting it off and adding it again turns a key such
            // as "GeoSite:cn" into "geosite:cn".
            add("geosite:" + k.substr(8));
        } else if (ruleSet) {
            add("rule-set:" + k.substr(9));
        } else {
            add(k);
        }
    }
    for (dns::Policy& entry : policies) {
        // A copy, because entry.Domain is cleared below while this text is still the one to work
        // from.
        const std::string domain = entry.Domain;
        if (domain.rfind("rule-set:", 0) == 0) {
            auto m = parseDomainRuleSet(std::string_view(domain).substr(9), "dns.nameserver-policy",
                                        ruleProviders);
            if (!m) return m.Err();
            entry.Matcher = *m;
            // An entry ends up with either a matcher or a domain. The empty domain marks the
            // matcher kind.
            entry.Domain.clear();
        } else if (domain.rfind("geosite:", 0) == 0) {
            auto rule =
                rules::common::NewGEOSITE(std::string_view(domain).substr(8), "dns.nameserver-policy");
            if (!rule) return rule.Err();
            entry.Matcher = *rule;
            entry.Domain.clear();
        } else if (!trie::ValidAndSplitDomain(domain)) {
            // Plain domains are checked for form here and stay as text; no matcher is made for
            // them.
            return gofmt::Errorf("DNS ResoverRule invalid domain: %s", domain);
        }
    }
    return policies;
}

// Reads filter lines of the form "DOMAIN-SUFFIX,example.com,real-ip", where the target is an
// action and not a proxy. Each line passes the action check, the rule set check, the rule parser
// and the type check, in that order, and the first failure names the line's index and text. The
// rules keep the order of the lines.
Result<std::vector<constant::RulePtr>> parseFakeIPRules(const std::vector<std::string>& rawRules,
                                                        const RuleProviders& ruleProviders) {
    static constexpr std::string_view kDomainTypes[] = {
        "DOMAIN",          "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN-REGEX",
        "DOMAIN-WILDCARD", "GEOSITE",       "RULE-SET",       "MATCH"};
    std::vector<constant::RulePtr> out;
    for (std::size_t idx = 0; idx < rawRules.size(); ++idx) {
        const std::string& line = rawRules[idx];
        rules::common::RuleLine r = rules::common::ParseRulePayload(line, true);
        // Lower-cased, so "Fake-IP" is accepted and the built rule carries the plain spelling.
        // Error messages show the target as written.
        const std::string action = textcase::ToLower(r.Target);
        if (action != "fake-ip" && action != "real-ip") {
            return gofmt::Errorf(
                "dns.fake-ip-filter[%d] [%s] error: invalid action '%s', must be 'fake-ip' or 'real-ip'", idx,
                line, r.Target);
        }
        if (r.RuleType == "RULE-SET") {
            auto it = ruleProviders.find(r.Payload);
            if (it == ruleProviders.end()) {
                return gofmt::Errorf("dns.fake-ip-filter[%d] [%s] error: rule-set '%s' not found", idx, line,
                                     r.Payload);
            }
            // An address-range set is refused because the filter has a domain name to judge and no
            // address yet. A classical set may hold domain rules, so it gets a warning.
            const auto behavior = it->second->Behavior();
            if (behavior == constant::provider::RuleBehavior::IPCIDR) {
                return gofmt::Errorf(
                    "dns.fake-ip-filter[%d] [%s] error: rule-set behavior is %s, must be domain or classical",
                    idx, line, behaviorText(behavior));
            }
            if (behavior == constant::provider::RuleBehavior::Classical) {
                log::Warnln("%s provider is %s, only matching domain rules in fake-ip-filter", r.Payload,
                            behaviorText(behavior));
            }
        }
        auto rule = rules::ParseRule(r.RuleType, r.Payload, action, r.Params, nullptr);
        if (!rule) return gofmt::Errorf("dns.fake-ip-filter[%d] [%s] error: %w", idx, line, rule.Err());
        // Comes after the rule parser, so a type the parser does not know is reported in the
        // parser's words, and this message is left for real types outside the domain list.
        if (std::find(std::begin(kDomainTypes), std::end(kDomainTypes), r.RuleType) ==
            std::end(kDomainTypes)) {
            return gofmt::Errorf(
                "dns.fake-ip-filter[%d] [%s] error: rule type '%s' not supported, only domain-based rules "
                "allowed",
                idx, line, r.RuleType);
        }
        out.push_back(std::move(*rule));
    }
    return out;
}

// ---- the section ------------------------------------------------------------------------------

namespace {

// A default nameserver must be reachable without a name look-up. The address is judged as a URL
// parser sees it: one it cannot parse passes, one without a host fails.
bool pureIP(const dns::NameServer& ns) {
    if (ns.Net == "system") return true;
    std::string host, port;
    if (!splitHostPort(ns.Addr, &host, &port) && isIPLiteral(host)) return true;
    std::string_view addr = ns.Addr;
    if (addr.find("://") == std::string_view::npos) {
        // Reached by addresses without "://" whose host is not an IP address. In "dns.example:853"
        // the text before the first colon looks like a valid scheme, so the answer is no. An
        // address with no colon at all, such as an interface name for dhcp, also gets no.
        const std::size_t colon = addr.find(':');
        if (colon == std::string_view::npos || addr.substr(0, colon).find('/') != std::string_view::npos)
            return false;
        std::string_view scheme = addr.substr(0, colon);
        const bool validScheme =
            !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) &&
            std::all_of(scheme.begin(), scheme.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
            });
        return !validScheme;  // an invalid scheme is a parse error; a valid one leaves no host
    }
    auto u = parseURL(addr);
    if (!u) return true;
    std::string h = u->Host;
    if (!splitHostPort(u->Host, &host, &port)) h = host;
    // An IPv6 host without a port still has its brackets, and the address parser wants it bare.
    if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return isIPLiteral(h);
}

}  // namespace

// Fills the result in the order of the steps below and returns at the first error. The server
// lists, policies and ranges are checked even when DNS is turned off, and just the first test
// depends on Enable.
Result<DNS> parseDNS(const RawConfig& rawCfg, const RuleProviders& ruleProviders) {
    const RawDNS& cfg = rawCfg.DNS;
    // orEmpty lets a missing list and an empty one be treated alike here and below.
    if (cfg.Enable && orEmpty(cfg.NameServer).empty()) {
        return errors::New("if DNS configuration is turned on, NameServer cannot be empty");
    }
    if (cfg.RespectRules && orEmpty(cfg.ProxyServerNameserver).empty()) {
        return errors::New("if “respect-rules” is turned on, “proxy-server-nameserver” cannot be empty");
    }

    DNS d;
    d.Enable = cfg.Enable;
    d.Listen = cfg.Listen;
    d.ListenRoutingMark = cfg.ListenRoutingMark;
    d.PreferH3 = cfg.PreferH3;
    d.IPv6Timeout = cfg.IPv6Timeout;
    d.IPv6 = cfg.IPv6;
    d.UseHosts = cfg.UseHosts;
    d.UseSystemHosts = cfg.UseSystemHosts;
    d.EnhancedMode = cfg.EnhancedMode;
    d.CacheAlgorithm = cfg.CacheAlgorithm;
    d.CacheMaxSize = cfg.CacheMaxSize;

    // The main servers, the fallback servers and the main policy follow respect-rules. The proxy,
    // direct and default lists further down pass false, so "RULES" is not filled in for them.
    auto ns = parseNameServer(orEmpty(cfg.NameServer), cfg.RespectRules, cfg.PreferH3);
    if (!ns) return ns.Err();
    d.NameServer = std::move(*ns);
    auto fallback = parseNameServer(orEmpty(cfg.Fallback), cfg.RespectRules, cfg.PreferH3);
    if (!fallback) return fallback.Err();
    d.Fallback = std::move(*fallback);

    auto policy = parseNameServerPolicy(cfg.NameServerPolicy, ruleProviders, cfg.RespectRules, cfg.PreferH3);
    if (!policy) return policy.Err();
    d.NameServerPolicy = std::move(*policy);

    auto proxyNS = parseNameServer(orEmpty(cfg.ProxyServerNameserver), false, cfg.PreferH3);
    if (!proxyNS) return proxyNS.Err();
    d.ProxyServerNameserver = std::move(*proxyNS);
    auto proxyPolicy =
        parseNameServerPolicy(cfg.ProxyServerNameserverPolicy, ruleProviders, false, cfg.PreferH3);
    if (!proxyPolicy) return proxyPolicy.Err();
    d.ProxyServerPolicy = std::move(*proxyPolicy);
    // Tested after both are parsed. The other way round is allowed: servers without a policy are
    // fine.
    if (!d.ProxyServerPolicy.empty() && d.ProxyServerNameserver.empty()) {
        return errors::New(
            "disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set");
    }

    auto direct = parseNameServer(orEmpty(cfg.DirectNameServer), false, cfg.PreferH3);
    if (!direct) return direct.Err();
    d.DirectNameServer = std::move(*direct);
    d.DirectFollowPolicy = cfg.DirectNameServerFollowPolicy;

    // Asked for whether or not DNS is enabled, so the raw configuration must bring at least one
    // entry in both cases.
    if (orEmpty(cfg.DefaultNameserver).empty()) {
        return errors::New("default nameserver should have at least one nameserver");
    }
    auto defaults = parseNameServer(orEmpty(cfg.DefaultNameserver), false, cfg.PreferH3);
    if (!defaults) return defaults.Err();
    d.DefaultNameserver = std::move(*defaults);
    // Runs on the parsed entries, so schemes and default ports are already in place when pureIP
    // looks at the address.
    for (const dns::NameServer& n : d.DefaultNameserver) {
        if (!pureIP(n)) return errors::New("default nameserver should be pure IP");
    }
    // An empty text leaves the range unset, which the fake-ip part below reads as no pool for that
    // address family.
    if (!cfg.FakeIPRange.empty()) {
        auto prefix = netip::ParsePrefix(cfg.FakeIPRange);
        if (!prefix) return prefix.Err();
        if (!prefix->Address().Is4()) return errors::New("dns.fake-ip-range must be a IPv4 prefix");
        d.FakeIPRange = *prefix;
    }
    if (!cfg.FakeIPRange6.empty()) {
        auto prefix = netip::ParsePrefix(cfg.FakeIPRange6);
        if (!prefix) return prefix.Err();
        if (!prefix->Address().Is6()) return errors::New("dns.fake-ip-range6 must be a IPv6 prefix");
        d.FakeIPRange6 = *prefix;
    }

    if (cfg.EnhancedMode == constant::DNSMode::FakeIP) {
        // Starts with the fallback servers' addresses. When the filter is a pattern list,
        // parseDomain adds its patterns to this same tree, and all of them end up in one matcher.
        // Rule mode does not read the tree.
        trie::DomainTrie<trie::Empty> host;
        for (const dns::NameServer& n : d.Fallback) {
            if (isIPLiteral(n.Addr)) continue;
            (void)host.Insert(n.Addr, trie::Empty{});  // patterns the set refuses are skipped
        }
        auto skipper = std::make_shared<fakeip::Skipper>();
        skipper->Mode = cfg.FakeIPFilterMode;
        // The filter is read in one of two ways: as rule lines with an action each, or as a list
        // of patterns. The skipper gets either Rules or Host, and Mode tells which way was taken.
        if (cfg.FakeIPFilterMode == constant::FilterMode::Rule) {
            auto rules = parseFakeIPRules(orEmpty(cfg.FakeIPFilter), ruleProviders);
            if (!rules) return rules.Err();
            skipper->Rules = std::move(*rules);
        } else {
            auto hosts = parseDomain(orEmpty(cfg.FakeIPFilter), &host, "dns.fake-ip-filter", ruleProviders);
            if (!hosts) return hosts.Err();
            skipper->Host = std::move(*hosts);
        }
        d.FakeIPSkipper = std::move(skipper);
        d.FakeIPTTL = cfg.FakeIPTTL;
        // Each address family has its own pool, made just when its range is set. One of them is
        // enough.
        if (d.FakeIPRange) {
            auto pool = fakeip::New(*d.FakeIPRange, 1000, rawCfg.Profile.StoreFakeIP);
            if (!pool) return pool.Err();
            d.FakeIPPool = std::move(*pool);
        }
        if (d.FakeIPRange6) {
            auto pool = fakeip::New(*d.FakeIPRange6, 1000, rawCfg.Profile.StoreFakeIP);
            if (!pool) return pool.Err();
            d.FakeIPPool6 = std::move(*pool);
        }
        // Without any pool there would be no address to hand out in this mode, so it is an error
        // here rather than at the first query.
        if (!d.FakeIPPool && !d.FakeIPPool6) {
            return errors::New("disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode");
        }
    }

    // The filters are built just when fallback servers are listed; otherwise both filter lists
    // stay empty and the filter section is not checked at all.
    if (!orEmpty(cfg.Fallback).empty()) {
        const RawFallbackFilter& ff = cfg.FallbackFilter;
        if (ff.GeoIP) {
            auto geoip = rules::common::NewGEOIP(ff.GeoIPCode, "dns.fallback-filter.geoip", false, true);
            if (!geoip) return gofmt::Errorf("load GeoIP dns fallback filter error, %w", geoip.Err());
            // The GeoIP matcher goes in front of the address ranges added below. What is stored is
            // the rule's own fallback form, not the rule itself.
            d.FallbackIPFilter.push_back((*geoip)->DnsFallbackFilter());
        }
        if (!orEmpty(ff.IPCIDR).empty()) {
            auto set = std::make_shared<cidr::IpCidrSet>();
            // The list may be read directly, since a non-empty result from orEmpty means that it
            // is present.
            const auto& list = *ff.IPCIDR;
            for (std::size_t i = 0; i < list.size(); ++i) {
                // The ranges are added one at a time and not through parseIPCIDR, so the error can
                // name the entry, counted from zero. Prefixed names such as "geoip:" have no
                // special meaning here.
                if (Error err = set->AddIpCidrForString(list[i])) {
                    return gofmt::Errorf("DNS FallbackIP[%d] format error: %w", i, err);
                }
            }
            if (Error err = set->Merge()) return err;
            d.FallbackIPFilter.push_back(set);
        }
        if (!orEmpty(ff.Domain).empty()) {
            trie::DomainTrie<trie::Empty> tree;
            const auto& list = *ff.Domain;
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (Error err = tree.Insert(list[i], trie::Empty{})) {
                    return gofmt::Errorf("DNS FallbackDomain[%d] format error: %w", i, err);
                }
            }
            // All the domains share one matcher, while each geosite name below adds its own to the
            // same list.
            if (auto set = tree.NewDomainSet()) d.FallbackDomainFilter.push_back(set);
        }
        if (!orEmpty(ff.GeoSite).empty()) {
            log::Warnln(
                "replace fallback-filter.geosite with nameserver-policy, it will be removed in the future");
            const auto& list = *ff.GeoSite;
            for (std::size_t i = 0; i < list.size(); ++i) {
                auto rule = rules::common::NewGEOSITE(list[i], "dns.fallback-filter.geosite");
                if (!rule) return gofmt::Errorf("DNS FallbackGeosite[%d] format error: %w", i, rule.Err());
                d.FallbackDomainFilter.push_back(*rule);
            }
        }
        // Copied just when there are fallback servers; without them the field keeps its default.
        d.FallbackLazyQuery = cfg.FallbackLazyQuery;
    }
    return d;
}

}  // namespace core::config
