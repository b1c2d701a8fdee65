/*
 * Checks the keyword dispatch through whole rule lines. One table lists lines that must build,
 * with the type, payload and adapter expected of the rule; the other lists lines that must fail,
 * with the exact message. A last test matches address rules and counts resolver calls to see that
 * the flags reach the rule.
 */
#include "core/engine/rules/parser.h"

#include <gtest/gtest.h>

#include "core/engine/rules/common/base.h"
#include "core/engine/rules/testing.h"

namespace core::rules {
namespace {

using constant::RuleType;

using testing_support::Parse;

TEST(ParseRule, Builds) {
    struct Case {
        std::string line;
        RuleType type;
        std::string payload, adapter;
    };
    // The expected payload is what the rule reports, not always what was written: domain text is
    // lowered, patterns and process names keep their case, and IN-TYPE is raised to upper case.
    // The "src" param changes the type as well, so IP-CIDR with it expects SrcIPCIDR, the same as
    // SRC-IP-CIDR. For RULE-SET the type stays the same.
    const Case cases[] = {
        {"MATCH,DIRECT", RuleType::Match, "", "DIRECT"},
        {" domain , Shop.TEST , DIRECT ", RuleType::Domain, "shop.test", "DIRECT"},
        {"DOMAIN-SUFFIX,Shop.Test,Proxy", RuleType::DomainSuffix, "shop.test", "Proxy"},
        {"DOMAIN-KEYWORD,SHOP,p", RuleType::DomainKeyword, "shop", "p"},
        {"DOMAIN-WILDCARD,*.Shop.test,p", RuleType::DomainWildcard, "*.shop.test", "p"},
        {"DOMAIN-REGEX,^a{1,3}\\.Test$,p", RuleType::DomainRegex, "^a{1,3}\\.Test$", "p"},
        {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", RuleType::IPCIDR, "10.0.0.0/8", "DIRECT"},
        {"IP-CIDR6,10.0.0.0/8,DIRECT", RuleType::IPCIDR, "10.0.0.0/8", "DIRECT"},
        {"IP-CIDR,2001:db8::/32,DIRECT,src", RuleType::SrcIPCIDR, "2001:db8::/32", "DIRECT"},
        {"SRC-IP-CIDR,192.168.0.0/16,DIRECT", RuleType::SrcIPCIDR, "192.168.0.0/16", "DIRECT"},
        {"IP-SUFFIX,0.0.0.1/8,p", RuleType::IPSuffix, "0.0.0.1/8", "p"},
        {"IP-SUFFIX,0.0.0.1/8,p,src", RuleType::SrcIPSuffix, "0.0.0.1/8", "p"},
        {"SRC-IP-SUFFIX,0.0.0.1/8,p", RuleType::SrcIPSuffix, "0.0.0.1/8", "p"},
        {"SRC-PORT,1000-2000,p", RuleType::SrcPort, "1000-2000", "p"},
        {"DST-PORT,443/8000-9000,p", RuleType::DstPort, "443/8000-9000", "p"},
        {"IN-PORT,7890,p", RuleType::InPort, "7890", "p"},
        {"DSCP,*,p", RuleType::DSCP, "*", "p"},
        {"PROCESS-NAME,Chrome.EXE,p", RuleType::ProcessName, "Chrome.EXE", "p"},
        {"PROCESS-PATH,/usr/bin/curl,p", RuleType::ProcessPath, "/usr/bin/curl", "p"},
        {"PROCESS-NAME-REGEX,^c(url|hrome)$,p", RuleType::ProcessNameRegex, "^c(url|hrome)$", "p"},
        {"PROCESS-PATH-REGEX,a{1,2},p", RuleType::ProcessPathRegex, "a{1,2}", "p"},
        {"PROCESS-NAME-WILDCARD,*,p", RuleType::ProcessNameWildcard, "*", "p"},
        {"PROCESS-PATH-WILDCARD,/usr/*,p", RuleType::ProcessPathWildcard, "/usr/*", "p"},
        {"NETWORK,udp,DIRECT,no-resolve", RuleType::Network, "udp", "DIRECT"},
        {"IN-TYPE,socks/Http,p", RuleType::InType, "SOCKS/HTTP", "p"},
        {"IN-USER,alice,p", RuleType::InUser, "alice", "p"},
        {"IN-NAME,mixed,p", RuleType::InName, "mixed", "p"},
        {"REMATCH-NAME,again,p", RuleType::RematchName, "again", "p"},
        {"RULE-SET,ads,REJECT,src", RuleType::RuleSet, "ads", "REJECT"},
        {"GEOIP,LAN,DIRECT", RuleType::GeoIP, "lan", "DIRECT"},
        {"GEOIP,lan,DIRECT,src", RuleType::SrcGeoIP, "lan", "DIRECT"},
        {"SRC-GEOIP,lan,DIRECT", RuleType::SrcGeoIP, "lan", "DIRECT"},
        {"AND,((DOMAIN,a.test),(NETWORK,tcp)),X", RuleType::AND, "((Domain,a.test) && (Network,tcp))", "X"},
    };
    for (const auto& c : cases) {
        auto r = Parse(c.line);
        // The assertion stops the test before a failed result is dereferenced below. The streamed
        // part, with its Err() call, is evaluated just on failure.
        ASSERT_TRUE(r.Ok()) << c.line << ": " << r.Err().Message();
        EXPECT_EQ((*r)->RuleType(), c.type) << c.line;
        EXPECT_EQ((*r)->Payload(), c.payload) << c.line;
        EXPECT_EQ((*r)->Adapter(), c.adapter) << c.line;
    }
    // A rule set names its provider, while a plain rule gives an empty list.
    EXPECT_EQ((*Parse("RULE-SET,ads,REJECT"))->ProviderNames(), std::vector<std::string>{"ads"});
    EXPECT_TRUE((*Parse("DOMAIN,a,b"))->ProviderNames().empty());
}

TEST(ParseRule, Refuses) {
    struct Case {
        std::string line;
        std::string message;
    };
    // The two BOGUS lines show the order of the checks: the empty payload is reported before the
    // unknown keyword. The UID line expects a platform where that rule is not supported. In the
    // NOT line the single pair spans the whole payload, so no nested rule is found and the count
    // of one is missed.
    const Case cases[] = {
        {"DOMAIN,,DIRECT", "missing subsequent parameters: DOMAIN"},
        {"BOGUS,,DIRECT", "missing subsequent parameters: BOGUS"},
        {"BOGUS,x,DIRECT", "unsupported rule type: BOGUS"},
        {"FINAL,DIRECT", "unsupported rule type: FINAL"},
        {"UID,1000,DIRECT", "uid rule not support this platform"},
        {"IP-CIDR,10.0.0.1,DIRECT", "payloadRule error"},
        {"DST-PORT,*,DIRECT", "payloadRule error"},
        {"NETWORK,all,DIRECT", "unsupported network type, only TCP/UDP"},
        {"DOMAIN-REGEX,(ab,DIRECT",
         "invalid DOMAIN-REGEX pattern `(ab`: missing closing parenthesis at offset 3"},
        {"NOT,(DOMAIN,a.test),X", "not rule must contain one rule"},
    };
    for (const auto& c : cases) {
        auto r = Parse(c.line);
        // Err() is read next, so a line that builds by mistake must end the test here.
        ASSERT_FALSE(r.Ok()) << c.line;
        EXPECT_EQ(r.Err().Message(), c.message) << c.line;
    }
    // Case matters: keywords come upper-cased from ParseRulePayload and compare exactly.
    EXPECT_EQ(ParseRule("domain", "a", "b", {}, nullptr).Err().Message(), "unsupported rule type: domain");
}

TEST(ParseRule, SourceAndNoResolveFlags) {
    constant::Metadata m;
    m.Host = "shop.test";
    m.SrcIP = *netip::ParseAddr("10.1.1.1");
    int resolves = 0;
    constant::RuleMatchHelper h;
    // The callback counts calls but fills in no address, so a rule that resolves still has no
    // destination to match.
    h.ResolveIP = [&] { ++resolves; };
    // src tests the source address and never resolves; no-resolve never resolves either.
    EXPECT_TRUE((*Parse("IP-CIDR,10.0.0.0/8,DIRECT,src"))->Match(m, h).matched);
    // Without a destination address and without leave to look one up, the rule can only miss.
    EXPECT_FALSE((*Parse("IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"))->Match(m, h).matched);
    EXPECT_EQ(resolves, 0);
    // An unknown param sets no flag, so this rule does ask for the address and the shared counter
    // goes from 0 to 1. It must stay after the check for 0.
    EXPECT_FALSE((*Parse("IP-CIDR,10.0.0.0/8,DIRECT,whatever"))->Match(m, h).matched);
    EXPECT_EQ(resolves, 1);
}

}  // namespace
}  // namespace core::rules
