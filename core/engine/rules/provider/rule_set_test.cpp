/*
 * Checks the RULE-SET rule against an in-memory tunnel whose table holds real strategies filled
 * from inline lines. The fixture installs that tunnel before each test and removes it afterwards;
 * rules are built from text by the real parser and look their set up again on every Match. The
 * tests cover the source-side swap, host resolution, missing sets or a missing tunnel, and sets
 * that name themselves or each other.
 */
#include "core/engine/common/runtime/await.h"
#include "core/engine/rules/provider/rule_set.h"

#include <gtest/gtest.h>

#include "core/engine/common/runtime/runtime.h"
#include "core/engine/rules/parser.h"
#include "core/engine/rules/provider/strategy.h"

namespace core::rules::provider {
namespace {

using constant::Metadata;
using constant::RuleMatchHelper;
namespace cp = constant::provider;

// A loaded rule set as the tunnel's table holds it.
class FixedRuleSet final : public cp::RuleProvider {
  public:
    FixedRuleSet(std::string name, RuleStrategyPtr s) : name_(std::move(name)), strategy_(std::move(s)) {}
    runtime::Task<Error> Initial() override { co_return Error{}; }
    std::string Name() const override { return name_; }
    cp::ProviderType Type() const override { return cp::ProviderType::Rule; }
    runtime::Task<Error> Update() override { co_return Error{}; }
    cp::VehicleType VehicleType() const override { return cp::VehicleType::Inline; }
    cp::RuleBehavior Behavior() const override { return strategy_->Behavior(); }
    size_t Count() const override { return static_cast<size_t>(strategy_->Count()); }
    bool Match(Metadata& m, const RuleMatchHelper& h) const override { return strategy_->Match(m, h); }
    std::any Strategy() const override { return strategy_; }

  private:
    std::string name_;
    RuleStrategyPtr strategy_;
};

// Keeps the table as a public map that tests may extend after SetTunnel, since a rule looks its
// set up only when it is asked.
class FixedTunnel final : public cp::Tunnel {
  public:
    cp::ProxyProviderMap Providers() const override { return nullptr; }
    cp::RuleProviderMap RuleProviders() const override {
        // Each call returns a fresh copy of the map, so a set added later shows up in the next
        // question, while a question under way keeps the table it started with.
        return std::make_shared<const std::map<std::string, cp::RuleProviderPtr>>(rules);
    }
    utils::Callback<cp::RuleProviderPtr>& RuleUpdateCallback() override { return callback_; }
    std::map<std::string, cp::RuleProviderPtr> rules;

  private:
    utils::Callback<cp::RuleProviderPtr> callback_;
};

class RuleSetRule : public testing::Test {
  protected:
    void SetUp() override {
        auto t = std::make_shared<FixedTunnel>();
        add(*t, "near", RuleBehavior::IPCIDR, {"10.1.0.0/16"});
        add(*t, "far", RuleBehavior::IPCIDR, {"10.2.0.0/16"});
        add(*t, "sites", RuleBehavior::Domain, {"+.shop.test"});
        add(*t, "mixed", RuleBehavior::Classical, {"DOMAIN,a.test", "IP-CIDR,10.9.0.0/16"});
        SetTunnel(t);
    }
    // The tunnel is process-wide state; left installed, it would let this fixture's sets answer in
    // later tests.
    void TearDown() override { SetTunnel(nullptr); }
    static void add(FixedTunnel& t, const std::string& name, RuleBehavior b,
                    const std::vector<std::string>& lines) {
        t.rules[name] =
            std::make_shared<FixedRuleSet>(name, rulesParseInline(lines, NewStrategy(b, ParseRule)));
    }
    // Dereferences the parser's result unchecked, so only valid lines may be passed.
    static RulePtr parse(std::string_view line) {
        auto p = common::ParseRulePayload(line, true);
        return *ParseRule(p.RuleType, p.Payload, p.Target, p.Params, nullptr);
    }
};

TEST_F(RuleSetRule, SourceSideIsSwappedAndRestored) {
    Metadata m;
    m.SrcIP = *netip::ParseAddr("10.1.1.1");
    m.DstIP = *netip::ParseAddr("10.2.2.2");
    m.SrcPort = 5000;
    m.DstPort = 443;
    auto near = parse("RULE-SET,near,LAN,src");
    auto far = parse("RULE-SET,far,LAN,src");
    auto res = near->Match(m, {});
    EXPECT_TRUE(res.matched);
    EXPECT_EQ(res.adapter, "LAN");
    EXPECT_FALSE(far->Match(m, {}).matched);
    EXPECT_EQ(m.SrcIP.String(), "10.1.1.1");
    EXPECT_EQ(m.DstIP.String(), "10.2.2.2");
    EXPECT_EQ(m.SrcPort, 5000);
    EXPECT_EQ(m.DstPort, 443);
    EXPECT_TRUE(parse("RULE-SET,far,X")->Match(m, {}).matched);
}

TEST_F(RuleSetRule, ResolvesOnlyWithoutNoResolve) {
    Metadata m;
    m.Host = "shop.test";
    int resolves = 0;
    RuleMatchHelper h;
    h.ResolveIP = [&] {
        ++resolves;
        m.DstIP = *netip::ParseAddr("10.2.0.9");
    };
    // With no-resolve the set gets a helper without ResolveIP, so DstIP stays unset and far has
    // nothing to match. This question must come first: the next one fills DstIP in the shared
    // metadata.
    EXPECT_FALSE(parse("RULE-SET,far,X,no-resolve")->Match(m, h).matched);
    EXPECT_EQ(resolves, 0);
    EXPECT_TRUE(parse("RULE-SET,far,X")->Match(m, h).matched);
    EXPECT_EQ(resolves, 1);
}

TEST_F(RuleSetRule, MatchersAndMissingSets) {
    auto sites = provider::NewRuleSet("sites", "dns-section", false, true);
    EXPECT_TRUE(sites->MatchDomain("a.shop.test"));
    EXPECT_FALSE(sites->MatchDomain("shop.example"));
    auto mixed = provider::NewRuleSet("mixed", "dns-section", false, true);
    EXPECT_TRUE(mixed->MatchDomain("a.test"));
    EXPECT_TRUE(mixed->MatchIp(*netip::ParseAddr("10.9.1.1")));
    EXPECT_FALSE(mixed->MatchIp(*netip::ParseAddr("10.8.1.1")));
    EXPECT_EQ(sites->Payload(), "sites");
    EXPECT_EQ(sites->ProviderNames(), std::vector<std::string>{"sites"});

    Metadata m;
    m.Host = "a.shop.test";
    // An unknown name gives a plain no. Below, sites would match a.shop.test, so that no comes
    // from the missing tunnel alone.
    EXPECT_FALSE(parse("RULE-SET,gone,X")->Match(m, {}).matched);
    SetTunnel(nullptr);
    EXPECT_FALSE(parse("RULE-SET,sites,X")->Match(m, {}).matched);
}

TEST_F(RuleSetRule, SelfReferenceThroughNestedRulesMatchesNothing) {
    // Rule sets come from the network: a classical set that names itself (or a ring of sets that
    // name each other) inside a logic rule must not recurse without end.
    auto t = std::dynamic_pointer_cast<FixedTunnel>(GetTunnel());
    // The classical strategy refuses RULE-SET only as the outermost type of a line, so a reference
    // gets in when wrapped in a logic rule.
    add(*t, "loop", RuleBehavior::Classical, {"AND,((RULE-SET,loop))"});
    add(*t, "ring-a", RuleBehavior::Classical, {"OR,((RULE-SET,ring-b))", "DOMAIN,a.test"});
    add(*t, "ring-b", RuleBehavior::Classical, {"AND,((RULE-SET,ring-a),(NETWORK,tcp))"});
    std::string fan = "OR,(";  // many self-references cost one look each, not one per path
    for (int i = 0; i < 32; ++i) fan += "(RULE-SET,fan),";
    add(*t, "fan", RuleBehavior::Classical, {fan + "(DOMAIN,a.test))"});
    Metadata m;
    m.Host = "b.test";
    EXPECT_FALSE(parse("RULE-SET,loop,X")->Match(m, {}).matched);
    EXPECT_FALSE(parse("RULE-SET,ring-a,X")->Match(m, {}).matched);
    EXPECT_FALSE(parse("RULE-SET,fan,X")->Match(m, {}).matched);
    m.Host = "a.test";
    // The self-references all answer no, which leaves the OR to its last operand, DOMAIN,a.test.
    EXPECT_TRUE(parse("RULE-SET,fan,X")->Match(m, {}).matched);
    EXPECT_TRUE(parse("RULE-SET,ring-b,X")->Match(m, {}).matched);  // through ring-a's DOMAIN line
}

}  // namespace
}  // namespace core::rules::provider
