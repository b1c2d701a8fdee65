#include "core/engine/config/rules.h"

#include <gtest/gtest.h>

#include "core/engine/config/testing.h"
#include "core/engine/constant/rule.h"
#include "core/engine/rules/common/base.h"
#include "core/engine/rules/parser.h"

namespace core::config {
namespace {

using testing::ErrText;

struct Parsed {
    RuleProviders providers;
    SubRulesTable subRules;
    std::vector<constant::RulePtr> rules;
};

// The three sections of a document, parsed in the pipeline's order over the proxies it defines.
Result<Parsed> RulesOf(const std::string& doc) {
    auto raw = UnmarshalRawConfig(doc);
    EXPECT_TRUE(raw) << raw.Err().Message();
    if (!raw) return raw.Err();
    auto proxies = parseProxies(*raw, nullptr);
    if (!proxies) return proxies.Err();
    Parsed out;
    auto providers = parseRuleProviders(*raw);
    if (!providers) return providers.Err();
    out.providers = std::move(*providers);
    auto subRules = parseSubRules(*raw, proxies->Proxies, out.providers);
    if (!subRules) return subRules.Err();
    out.subRules = *subRules;
    auto rules = parseRules(raw->Rule ? *raw->Rule : std::vector<std::string>{}, proxies->Proxies,
                            out.providers, out.subRules, "rules");
    if (!rules) return rules.Err();
    out.rules = std::move(*rules);
    return out;
}

TEST(Rules, LinesBecomeRulesInOrder) {
    auto p = RulesOf(
        "proxy-groups:\n  - {name: Later, type: select, proxies: [DIRECT]}\n"
        "rule-providers:\n  ads: {type: inline, behavior: domain, payload: [ads.example]}\n"
        "rules:\n  - ' domain-suffix , example.com , Later '\n  - RULE-SET,ads,REJECT\n"
        "  - AND,((DOMAIN,a.com),(NETWORK,TCP)),DIRECT\n  - MATCH,DIRECT\n");
    ASSERT_TRUE(p) << p.Err().Message();
    ASSERT_EQ(p->rules.size(), 4u);
    EXPECT_EQ(p->rules[0]->RuleType(), constant::RuleType::DomainSuffix);
    EXPECT_EQ(p->rules[0]->Payload(), "example.com");
    EXPECT_EQ(p->rules[0]->Adapter(), "Later");
    EXPECT_EQ(p->rules[1]->RuleType(), constant::RuleType::RuleSet);
    EXPECT_EQ(p->rules[2]->Adapter(), "DIRECT");
    EXPECT_EQ(p->rules[3]->RuleType(), constant::RuleType::Match);
    EXPECT_EQ(p->rules[3]->Payload(), "");
    // Top-level rules count their hits.
    EXPECT_NE(std::dynamic_pointer_cast<constant::RuleWrapper>(p->rules[0]), nullptr);
    EXPECT_EQ(p->providers.count("ads"), 1u);
}

TEST(Rules, ErrorsNameTheListTheIndexAndTheLine) {
    struct Case {
        std::string doc;
        std::string error;
    } cases[] = {
        {"rules: [MATCH]\n", "rules[0] [MATCH] error: format invalid"},
        {"rules: ['DOMAIN,a.com']\n", "rules[0] [DOMAIN,a.com] error: format invalid"},
        {"rules: ['MATCH,DIRECT', 'DOMAIN,a.com,nowhere']\n",
         "rules[1] [DOMAIN,a.com,nowhere] error: proxy [nowhere] not found"},
        {"rules: ['SUB-RULE,(DOMAIN,a.com),none']\n",
         "rules[0] [SUB-RULE,(DOMAIN,a.com),none] error: sub-rule [none] not found"},
        {"rules: ['FOO,x,DIRECT']\n", "rules[0] [FOO,x,DIRECT] error: unsupported rule type: FOO"},
        {"rules: ['RULE-SET,missing,DIRECT']\n",
         "rules[0] [RULE-SET,missing,DIRECT] error: rule set [missing] not found"},
        {"sub-rules:\n  s: ['RULE-SET,missing,DIRECT']\n",
         "sub-rules[s][0] [RULE-SET,missing,DIRECT] error: rule set [missing] not found"},
        {"sub-rules:\n  A: ['SUB-RULE,(DOMAIN,a.com),nope']\n",
         "sub-rules[A][0] [SUB-RULE,(DOMAIN,a.com),nope] error: sub-rule [nope] not found"},
        {"sub-rules:\n  A: ['SUB-RULE,(DOMAIN,a.com),B']\n  B: ['SUB-RULE,(DOMAIN,b.com),A']\n",
         "sub-rule error: circular references [A->B->A]"},
        {"sub-rules:\n  '': ['MATCH,DIRECT']\n", "sub-rule name is empty"},
    };
    for (const Case& c : cases) EXPECT_EQ(ErrText(RulesOf(c.doc)), c.error) << c.doc;
}

// A line of every kind the parse builds ahead on many threads, between kinds it builds in order.
std::string MixedRule(int i) {
    const std::string n = std::to_string(i);
    switch (i % 9) {
        case 0:
            return "DOMAIN-SUFFIX,s" + n + ".example.com,DIRECT";
        case 1:
            return "DOMAIN," + n + ".example.net,REJECT";
        case 2:
            return "DOMAIN-KEYWORD,kw" + n + ",DIRECT";
        case 3:
            return "IP-CIDR,10." + std::to_string(i % 256) + ".0.0/16,DIRECT,no-resolve";
        case 4:
            return "SRC-IP-CIDR,192.168." + std::to_string(i % 256) + ".0/24,REJECT";
        case 5:
            return "DST-PORT," + std::to_string(1 + i) + ",DIRECT";
        case 6:
            return "NETWORK," + std::string(i % 2 ? "udp" : "TCP") + ",DIRECT";
        case 7:
            return "PROCESS-NAME,app" + n + ",DIRECT";
        default:
            return "AND,((DOMAIN,a" + n + ".com),(NETWORK,TCP)),REJECT";
    }
}

std::string RulesDoc(const std::vector<std::string>& lines) {
    std::string doc = "rules:\n";
    for (const std::string& l : lines) doc += "  - '" + l + "'\n";
    return doc;
}

TEST(Rules, ALongListIsTheRulesOfItsLinesOneByOne) {
    std::vector<std::string> lines;
    for (int i = 0; i < 400; ++i) lines.push_back(MixedRule(i));
    auto p = RulesOf(RulesDoc(lines));
    ASSERT_TRUE(p) << p.Err().Message();
    ASSERT_EQ(p->rules.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const rules::common::RuleLine r = rules::common::ParseRulePayload(lines[i], true);
        auto one = rules::ParseRule(r.RuleType, r.Payload, r.Target, r.Params, p->subRules);
        ASSERT_TRUE(one) << lines[i];
        auto wrapper = std::dynamic_pointer_cast<constant::RuleWrapper>(p->rules[i]);
        ASSERT_NE(wrapper, nullptr);
        const constant::RulePtr got = wrapper->Unwrap();
        EXPECT_EQ(got->RuleType(), (*one)->RuleType()) << lines[i];
        EXPECT_EQ(got->Payload(), (*one)->Payload()) << lines[i];
        EXPECT_EQ(got->Adapter(), (*one)->Adapter()) << lines[i];
        EXPECT_EQ(got->ProviderNames(), (*one)->ProviderNames()) << lines[i];
    }
}

// Failures of lines built ahead (a bad address range, a bad port) and in order (an unknown kind,
// a missing proxy): the first in the list is the one reported.
TEST(Rules, TheFirstFailingLineOfALongListIsReported) {
    struct Case {
        std::vector<std::pair<int, std::string>> bad;
        std::string error;
    } cases[] = {
        {{{40, "IP-CIDR,10.0.0.0/99,DIRECT"}, {250, "DST-PORT,what,DIRECT"}},
         "rules[40] [IP-CIDR,10.0.0.0/99,DIRECT] error: "},
        {{{250, "IP-CIDR,10.0.0.0/99,DIRECT"}, {40, "DST-PORT,what,DIRECT"}},
         "rules[40] [DST-PORT,what,DIRECT] error: "},
        {{{100, "FOO,x,DIRECT"}, {200, "DOMAIN,a.com,nowhere"}},
         "rules[100] [FOO,x,DIRECT] error: unsupported rule type: FOO"},
        {{{100, "DOMAIN,a.com,nowhere"}, {200, "NETWORK,sctp,DIRECT"}},
         "rules[100] [DOMAIN,a.com,nowhere] error: proxy [nowhere] not found"},
        {{{150, "NETWORK,sctp,DIRECT"}, {151, "FOO,x,DIRECT"}}, "rules[150] [NETWORK,sctp,DIRECT] error: "},
        {{{299, "DOMAIN-SUFFIX,b.com"}}, "rules[299] [DOMAIN-SUFFIX,b.com] error: format invalid"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines;
        for (int i = 0; i < 300; ++i) lines.push_back(MixedRule(i));
        for (const auto& [at, line] : c.bad) lines[static_cast<std::size_t>(at)] = line;
        const std::string got = ErrText(RulesOf(RulesDoc(lines)));
        EXPECT_EQ(got.rfind(c.error, 0), 0u) << got;
        // The message is the one of that line's own rule.
        const std::size_t first = std::stoul(c.error.substr(6));
        const rules::common::RuleLine r = rules::common::ParseRulePayload(lines[first], true);
        if (r.Target == "DIRECT" && r.RuleType != "FOO") {
            auto one = rules::ParseRule(r.RuleType, r.Payload, r.Target, r.Params, nullptr);
            ASSERT_FALSE(one);
            EXPECT_EQ(got, c.error + one.Err().Message());
        }
    }
}

TEST(Rules, SubRulesMayReferToEachOtherInAnyOrder) {
    auto p = RulesOf(
        "sub-rules:\n  a: ['SUB-RULE,(NETWORK,TCP),b', 'MATCH,DIRECT']\n  b: ['MATCH,REJECT']\n"
        "rules: ['SUB-RULE,(NETWORK,UDP),a', 'MATCH,DIRECT']\n");
    ASSERT_TRUE(p) << p.Err().Message();
    ASSERT_EQ(p->subRules->at("a").size(), 2u);
    // Sub-rule lists are not wrapped.
    EXPECT_EQ(std::dynamic_pointer_cast<constant::RuleWrapper>(p->subRules->at("a")[0]), nullptr);
}

}  // namespace
}  // namespace core::config
