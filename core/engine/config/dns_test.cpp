/*
 * Runs nameserver texts, whole documents with a dns section, fake-IP rules and matcher lists
 * through the DNS parsers, and checks the resulting records or the error text. Whole documents go
 * through ParseDNSOf, which decodes the text and hands the raw config to parseDNS; the list
 * parsers are called directly with small vectors. Error messages are mostly compared in full, so a
 * change in wording, spacing or index breaks a test. Rule providers stay empty throughout, so a
 * rule-set reference here can end only in a lookup failure.
 */
#include "core/engine/config/dns.h"

#include <gtest/gtest.h>

#include "core/engine/config/testing.h"
#include "core/engine/dns/client.h"

namespace core::config {
namespace {

using testing::ErrText;

// The DNS section of a document, parsed; the document must decode.
Result<DNS> ParseDNSOf(const std::string& doc, const RuleProviders& providers = {}) {
    auto raw = UnmarshalRawConfig(doc);
    // A gtest ASSERT needs a function returning void, so the failure is recorded with EXPECT and
    // the decode error is passed on by hand. Without that return, the next line would dereference
    // a result that holds no config.
    EXPECT_TRUE(raw) << raw.Err().Message();
    if (!raw) return raw.Err();
    return parseDNS(*raw, providers);
}

TEST(NameServer, TextsBecomeRecords) {
    struct Case {
        const char* text;
        const char* net;
        const char* addr;
        const char* proxy;
    } cases[] = {
        {"8.8.8.8", "", "8.8.8.8:53", ""},
        {"2001:db8::1", "", "[2001:db8::1]:53", ""},
        {"dns.example:5353", "", "dns.example:5353", ""},
        {"udp://[2001:db8::2]", "", "[2001:db8::2]:53", ""},
        {"tcp://1.1.1.1", "tcp", "1.1.1.1:53", ""},
        {"tls://1.1.1.1", "tls", "1.1.1.1:853", ""},
        {"quic://dns.example", "quic", "dns.example:853", ""},
        {"https://dns.example/dns-query?x=1#proxyA", "https", "https://dns.example:443/dns-query", "proxyA"},
        {"http://dns.example/q", "https", "http://dns.example:80/q", ""},
        {"HTTPS://u:p@1.2.3.4:8443/p", "https", "https://u:p@1.2.3.4:8443/p", ""},
        {"dhcp://eth0", "dhcp", "eth0", ""},
        {"dhcp://system", "system", "", ""},
        {"system", "system", "", ""},
        {"system://", "system", "", ""},
        {"rcode://refused", "rcode", "refused", ""},
        {"tailscale://node", "tailscale", "node", ""},
        {"ts://node", "tailscale", "node", ""},
    };
    for (const Case& c : cases) {
        auto got = parseNameServer({c.text}, false, false);
        ASSERT_TRUE(got) << c.text << ": " << got.Err().Message();
        // The list has one text, so one record must come back; this has to hold before element 0
        // is read.
        ASSERT_EQ(got->size(), 1u) << c.text;
        EXPECT_EQ((*got)[0].Net, c.net) << c.text;
        EXPECT_EQ((*got)[0].Addr, c.addr) << c.text;
        EXPECT_EQ((*got)[0].ProxyName, c.proxy) << c.text;
    }
}

TEST(NameServer, FragmentsCarryParametersAndProxyName) {
    // The fragment is split at each ampersand. Pieces with an equals sign become parameters and
    // the others name the proxy, the last one winning: proxyA is replaced by proxyB.
    auto got = parseNameServer({"tls://1.1.1.1#ecs=1.2.3.0/24&proxyA&h3=true&proxyB"}, false, true);
    ASSERT_TRUE(got);
    const dns::NameServer& ns = (*got)[0];
    EXPECT_EQ(ns.ProxyName, "proxyB");
    EXPECT_EQ(ns.Params.at("ecs"), "1.2.3.0/24");
    EXPECT_EQ(ns.Params.at("h3"), "true");
    EXPECT_TRUE(ns.PreferH3);

    // Respect-rules fills the proxy name only where none is given; duplicates are dropped.
    auto rules = parseNameServer({"1.1.1.1", "1.1.1.1", "1.1.1.1#ecs=x", "8.8.8.8#direct"}, true, false);
    ASSERT_TRUE(rules);
    ASSERT_EQ(rules->size(), 3u);
    EXPECT_EQ((*rules)[0].ProxyName, "RULES");
    EXPECT_EQ((*rules)[1].Params.at("ecs"), "x");
    EXPECT_EQ((*rules)[2].ProxyName, "direct");
}

TEST(NameServer, BadTextsFailWithTheirIndex) {
    struct Case {
        std::vector<std::string> texts;
        const char* error;
    } cases[] = {
        {{"1.1.1.1", "ftp://x"}, "DNS NameServer[1] unsupport scheme: ftp"},
        {{"rcode://REFUSED"}, "DNS NameServer[0] format error: unsupported RCode type: REFUSED"},
        {{"tailscale://"}, "DNS NameServer[0] format error: missing Tailscale proxy name"},
        {{"udp://1::2"}, "DNS NameServer[0] format error: address 1::2: too many colons in address"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ErrText(parseNameServer(c.texts, false, false)), c.error) << c.texts[0];
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(
        ErrText(parseNameServer({"tls://a b"}, false, false)).rfind("DNS NameServer[0] format error: ", 0),
        0u);
}

TEST(DNSSection, ChecksInOrder) {
    // Most of these documents leave enable unset and still fail, since the section is checked even
    // with DNS off. A policy key is split at commas without trimming, which is why the second
    // domain is reported with a leading space. A policy value that is a bare number is refused,
    // though a number inside a list is accepted.
    struct Case {
        const char* doc;
        const char* error;
    } cases[] = {
        {"dns: {enable: true, nameserver: []}\n",
         "if DNS configuration is turned on, NameServer cannot be empty"},
        {"dns: {respect-rules: true}\n",
         "if “respect-rules” is turned on, “proxy-server-nameserver” cannot be empty"},
        {"dns: {default-nameserver: []}\n", "default nameserver should have at least one nameserver"},
        {"dns: {default-nameserver: [dns.example]}\n", "default nameserver should be pure IP"},
        {"dns: {default-nameserver: [dhcp://eth0]}\n", "default nameserver should be pure IP"},
        {"dns: {fake-ip-range: 'fd00::/64'}\n", "dns.fake-ip-range must be a IPv4 prefix"},
        {"dns: {fake-ip-range6: '10.0.0.0/8'}\n", "dns.fake-ip-range6 must be a IPv6 prefix"},
        {"dns: {enhanced-mode: fake-ip, fake-ip-range: ''}\n",
         "disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"},
        {"dns:\n  proxy-server-nameserver-policy: {a.com: 1.1.1.1}\n",
         "disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set"},
        {"dns:\n  nameserver-policy: {'a.com, b.com': 1.1.1.1}\n", "DNS ResoverRule invalid domain:  b.com"},
        {"dns:\n  nameserver-policy: {a.com: 1}\n", "value format error, must be string or array"},
        {"dns:\n  nameserver-policy: {'rule-set:nope': 1.1.1.1}\n", "not found rule-set: nope"},
        {"dns:\n  fallback: [8.8.8.8]\n  fallback-filter: {geoip: false, ipcidr: [bad]}\n",
         "DNS FallbackIP[0] format error: netip.ParsePrefix(\"bad\"): no '/'"},
    };
    for (const Case& c : cases) EXPECT_EQ(ErrText(ParseDNSOf(c.doc)), c.error) << c.doc;

    // With the key absent the default nameservers apply; a filter without fallback servers is
    // never built.
    EXPECT_TRUE(ParseDNSOf("dns: {enable: true, fallback-filter: {ipcidr: [bad]}}\n"));
    EXPECT_TRUE(
        ParseDNSOf("dns: {default-nameserver: ['tls://1.1.1.1', 'https://[2001:db8::1]/q', system]}\n"));
}


TEST(DNSSection, PoliciesKeepDocumentOrder) {
    auto plain =
        ParseDNSOf("dns:\n  nameserver-policy:\n    'b.com,c.com': [1.1.1.1, 2]\n    '+.a.com': 9.9.9.9\n");
    ASSERT_TRUE(plain) << plain.Err().Message();
    const auto& p = plain->NameServerPolicy;
    // The key with two domains yields two policies, so two keys give three entries. The +.a.com
    // entry would come first in a sorted map, so its last place shows that document order is kept.
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].Domain, "b.com");
    EXPECT_EQ(p[1].Domain, "c.com");
    EXPECT_EQ(p[2].Domain, "+.a.com");
    ASSERT_EQ(p[0].NameServers.size(), 2u);
    // The number 2 in the list is read as the text 2, a bare host name that gets port 53.
    EXPECT_EQ(p[0].NameServers[1].Addr, "2:53");
    EXPECT_EQ(p[2].NameServers[0].Addr, "9.9.9.9:53");
}

TEST(DNSSection, FakeIPModeBuildsPoolsAndFilter) {
    auto d = ParseDNSOf(
        "dns:\n  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.1/16\n  fake-ip-filter: ['+.lan', "
        "'*.local']\n"
        "  fake-ip-ttl: 5\n");
    ASSERT_TRUE(d) << d.Err().Message();
    ASSERT_TRUE(d->FakeIPPool);
    // Only an IPv4 range is given, so there is no IPv6 pool.
    EXPECT_FALSE(d->FakeIPPool6);
    EXPECT_EQ(d->FakeIPTTL, 5);
    ASSERT_TRUE(d->FakeIPSkipper);
    // Skipped means that the name gets its real address instead of a fake one.
    EXPECT_TRUE(d->FakeIPSkipper->ShouldSkipped("router.lan"));
    EXPECT_TRUE(d->FakeIPSkipper->ShouldSkipped("printer.local"));
    EXPECT_FALSE(d->FakeIPSkipper->ShouldSkipped("example.com"));

    // In rule mode the first matching rule decides: a.lan meets the suffix rule and is skipped,
    // a.com falls through to MATCH and gets a fake address. No range is written here, yet the
    // parse succeeds, so the defaults must supply one.
    auto rule = ParseDNSOf(
        "dns:\n  enhanced-mode: fake-ip\n  fake-ip-filter-mode: rule\n"
        "  fake-ip-filter: ['DOMAIN-SUFFIX,lan,real-ip', 'MATCH,fake-ip']\n");
    ASSERT_TRUE(rule) << rule.Err().Message();
    EXPECT_TRUE(rule->FakeIPSkipper->ShouldSkipped("a.lan"));
    EXPECT_FALSE(rule->FakeIPSkipper->ShouldSkipped("a.com"));

    // Whitelist mode with nothing listed gives every name its real address.
    auto white =
        ParseDNSOf("dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: whitelist, fake-ip-filter: []}\n");
    ASSERT_TRUE(white) << white.Err().Message();
    EXPECT_TRUE(white->FakeIPSkipper->ShouldSkipped("a.com"));
}

TEST(FakeIPRules, RefuseBadActionsTypesAndRuleSets) {
    // The action is the last field, so a text without commas has an empty one. The IP-CIDR and
    // RULE-SET cases carry valid actions so that the type check and the provider lookup are what
    // fails.
    struct Case {
        std::vector<std::string> rules;
        const char* error;
    } cases[] = {
        {{"example.com"},
         "dns.fake-ip-filter[0] [example.com] error: invalid action '', must be 'fake-ip' or 'real-ip'"},
        {{"MATCH,fake-ip", "DOMAIN,a.com,proxy"},
         "dns.fake-ip-filter[1] [DOMAIN,a.com,proxy] error: invalid action 'proxy', must be 'fake-ip' or "
         "'real-ip'"},
        {{"IP-CIDR,10.0.0.0/8,real-ip"},
         "dns.fake-ip-filter[0] [IP-CIDR,10.0.0.0/8,real-ip] error: rule type 'IP-CIDR' not supported, only "
         "domain-based rules allowed"},
        {{"RULE-SET,nope,real-ip"},
         "dns.fake-ip-filter[0] [RULE-SET,nope,real-ip] error: rule-set 'nope' not found"},
    };
    for (const Case& c : cases) EXPECT_EQ(ErrText(parseFakeIPRules(c.rules, {})), c.error) << c.rules.back();
    auto ok = parseFakeIPRules({"DOMAIN,A.com,REAL-IP", "MATCH,real-ip"}, {});
    ASSERT_TRUE(ok) << ok.Err().Message();
    // The adapter of such a rule holds its action, in lower case whatever the case in the text.
    EXPECT_EQ((*ok)[0]->Adapter(), "real-ip");
}

TEST(MatcherLists, PlainEntriesMakeOneSetAtTheEnd) {
    auto none = parseDomain({}, nullptr, "x", {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // A tree passed in with patterns already in it yields a matcher even when the list is empty,
    // whereas an empty list with no tree yields none.
    trie::DomainTrie<trie::Empty> seeded;
    ASSERT_FALSE(seeded.Insert("seed.example", trie::Empty{}));
    auto withSeed = parseDomain({}, &seeded, "x", {});
    ASSERT_TRUE(withSeed);
    ASSERT_EQ(withSeed->size(), 1u);
    EXPECT_TRUE((*withSeed)[0]->MatchDomain("seed.example"));
    EXPECT_EQ(ErrText(parseDomain({"bad..domain"}, nullptr, "x", {})), "invalid domain");

    // IPv4 and IPv6 prefixes share one set, so two entries make one matcher.
    auto ips = parseIPCIDR({"10.0.0.0/8", "fd00::/8"}, nullptr, "x", {});
    ASSERT_TRUE(ips);
    ASSERT_EQ(ips->size(), 1u);
    EXPECT_TRUE((*ips)[0]->MatchIp(*netip::ParseAddr("10.1.2.3")));
    EXPECT_FALSE((*ips)[0]->MatchIp(*netip::ParseAddr("11.1.2.3")));
    // An IPv4 prefix has at most 32 bits, so 33 fails the parse.
    EXPECT_FALSE(parseIPCIDR({"10.0.0.0/33"}, nullptr, "x", {}));
    EXPECT_EQ(ErrText(parseIPCIDR({"rule-set:missing"}, nullptr, "x", {})), "not found rule-set: missing");
}

}  // namespace
}  // namespace core::config
