#include "core/engine/config/rules.h"

#include <gtest/gtest.h>

#include "core/engine/config/testing.h"
#include "core/engine/constant/rule.h"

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
