/*
 * Exercises logic rules end to end: a rule line is parsed into a rule, which is then matched
 * against a hand-made connection. The cases cover combining and nesting, the exact error texts,
 * the nesting limit and the walk through sub-rule lists. The last two check that a deferred
 * look-up stops the evaluation and that threads can share one rule.
 */
#include "core/engine/rules/logic/logic.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/engine/rules/parser.h"
#include "core/engine/rules/testing.h"

namespace core::rules {
namespace {

using constant::Metadata;
using constant::RuleMatchHelper;
using constant::RuleType;

using testing_support::Parse;

// Leaves DstIP unset, so an address rule has nothing to compare until a test or its ResolveIP
// callback supplies one.
Metadata Conn(std::string host, constant::NetWork net = constant::NetWork::TCP) {
    Metadata m;
    m.Host = std::move(host);
    m.NetWork = net;
    return m;
}

// Takes the metadata by value, so whatever a rule writes into it cannot leak into the next
// question.
constant::MatchResult Ask(const RulePtr& r, Metadata m, const RuleMatchHelper& h = {}) {
    return r->Match(m, h);
}

TEST(Logic, Combinations) {
    auto andRule = *Parse("AND,((DOMAIN,a.test),(NETWORK,tcp)),X");
    EXPECT_TRUE(Ask(andRule, Conn("a.test")).matched);
    EXPECT_EQ(Ask(andRule, Conn("a.test")).adapter, "X");
    EXPECT_FALSE(Ask(andRule, Conn("a.test", constant::NetWork::UDP)).matched);
    EXPECT_FALSE(Ask(andRule, Conn("b.test")).matched);

    auto empty = *Parse("AND,(DOMAIN,a.test),X");  // the only pair spans the payload: no nested rule
    // With no nested rule there is none that can fail, so the AND matches any connection.
    EXPECT_TRUE(Ask(empty, Conn("anything")).matched);
    EXPECT_EQ(empty->Payload(), "()");

    auto orRule = *Parse("OR,((DOMAIN,a.test)),X");
    EXPECT_TRUE(Ask(orRule, Conn("a.test")).matched);
    EXPECT_FALSE(Ask(orRule, Conn("b.test")).matched);
    // The formatted payload uses the names of constant::String, such as Domain, not the keywords
    // of the rule line.
    EXPECT_EQ((*Parse("OR,((DOMAIN,a.test),(DOMAIN-SUFFIX,b.test)),X"))->Payload(),
              "((Domain,a.test) || (DomainSuffix,b.test))");

    auto notRule = *Parse("NOT,((DOMAIN,a.test)),X");
    EXPECT_FALSE(Ask(notRule, Conn("a.test")).matched);
    EXPECT_TRUE(Ask(notRule, Conn("b.test")).matched);
    EXPECT_EQ(notRule->Payload(), "(!(Domain,a.test))");

    // Each nested logic rule formats its own payload, which the outer one wraps with the type
    // name, hence the doubled parentheses in the expected text.
    auto nested = *Parse("AND,((OR,((DOMAIN,a.test),(DOMAIN,b.test))),(NOT,((NETWORK,udp)))),X");
    EXPECT_EQ(nested->Payload(), "((OR,((Domain,a.test) || (Domain,b.test))) && (NOT,(!(Network,udp))))");
    EXPECT_TRUE(Ask(nested, Conn("b.test")).matched);
    EXPECT_FALSE(Ask(nested, Conn("b.test", constant::NetWork::UDP)).matched);

    auto withParams = *Parse("AND,((IP-CIDR,10.0.0.0/8,no-resolve)),X");
    int resolves = 0;
    RuleMatchHelper h;
    h.ResolveIP = [&] { ++resolves; };
    EXPECT_FALSE(Ask(withParams, Conn("a.test"), h).matched);
    EXPECT_EQ(resolves, 0);  // the nested rule kept its no-resolve

    // The pair inside the pattern lies within the pair of the nested rule, so it is not taken for
    // a rule of its own.
    auto regex = *Parse("AND,((DOMAIN-REGEX,^(a|b)\\.test$)),X");
    EXPECT_TRUE(Ask(regex, Conn("b.test")).matched);
    EXPECT_EQ((*Parse("OR,((RULE-SET,ads),(DOMAIN,a),(RULE-SET,trackers)),X"))->ProviderNames(),
              (std::vector<std::string>{"ads", "trackers"}));
}

TEST(Logic, Refusals) {
    struct Case {
        std::string line;
        std::string message;
    };
    // Parentheses are counted even inside a pattern: the one in "a(b" takes the closing
    // parenthesis meant for its rule, which leaves the outermost one open. The empty pair "()" is
    // refused because it has no rule type. The SUB-RULE line is wrapped in one more pair before
    // parsing, so its two conditions are found and counted.
    const Case cases[] = {
        {"AND,DOMAIN,a.test,X", "payload format error"},
        {"AND,(DOMAIN,a.test,X", "payload format error"},
        {"AND,((DOMAIN,a.test))),X", "missing '('"},
        {"AND,((DOMAIN-REGEX,a(b)),X", "format error is missing )"},
        {"AND,((MATCH)),X", "unsupported rule type [MATCH] on logic rule"},
        {"AND,((SUB-RULE,(DOMAIN,a))),X", "unsupported rule type [SUB-RULE] on logic rule"},
        {"AND,((DOMAIN,a),()),X", "[] format is error"},
        {"AND,((DOMAIN,a),(BOGUS,b)),X", "unsupported rule type: BOGUS"},
        {"NOT,((DOMAIN,a),(DOMAIN,b)),X", "not rule must contain one rule"},
        {"SUB-RULE,(DOMAIN,a),(DOMAIN,b),x", "Sub-Rule rule must contain one rule"},
    };
    for (const auto& c : cases) {
        auto r = Parse(c.line);
        ASSERT_FALSE(r.Ok()) << c.line;
        EXPECT_EQ(r.Err().Message(), c.message) << c.line;
    }
}

TEST(Logic, DeepNestingIsRefused) {
    // Each level of nesting costs two parentheses; a bounded depth parses, an absurd one fails
    // cleanly instead of recursing without bound.
    auto nest = [](int levels) {
        // The payload opens 2 * levels + 2 parentheses at its deepest point. 20 levels give 42,
        // within the limit of 64; 31 levels would just fit with 64.
        std::string open, close;
        for (int i = 0; i < levels; ++i) open += "(AND,(", close += "))";
        return "AND,(" + open + "(DOMAIN,a.test)" + close + "),X";
    };
    auto ok = Parse(nest(20));
    ASSERT_TRUE(ok.Ok()) << ok.Err().Message();
    EXPECT_TRUE(Ask(*ok, Conn("a.test")).matched);
    auto deep = Parse(nest(100000));
    ASSERT_FALSE(deep.Ok());
    EXPECT_EQ(deep.Err().Message(), "format error is nested deeper than 64");
}

TEST(Logic, SubRules) {
    auto table = std::make_shared<common::SubRules>();
    // The rules see the table by weak pointer and look lists up by name when matching, so lists
    // may be added after a rule is built, but the table must outlive the questions.
    auto sub = [&](std::string_view line) { return *Parse(line, table); };
    (*table)["games"] = {sub("DOMAIN,a.test,PASS-RULE"), sub("DOMAIN-SUFFIX,test,PROXY")};
    (*table)["empty-inner"] = {};
    (*table)["outer"] = {sub("SUB-RULE,(NETWORK,udp),empty-inner"), sub("MATCH,LATER")};
    (*table)["nested"] = {sub("SUB-RULE,(NETWORK,udp),games"), sub("MATCH,LATER")};

    auto games = *Parse("SUB-RULE,(NETWORK,udp),games", table);
    EXPECT_EQ(games->Payload(), "(NETWORK,udp)");
    EXPECT_EQ(games->Adapter(), "games");
    auto udp = Ask(games, Conn("a.test", constant::NetWork::UDP));
    EXPECT_TRUE(udp.matched);
    EXPECT_EQ(udp.adapter, "PROXY");
    EXPECT_FALSE(Ask(games, Conn("a.test")).matched);  // TCP: the condition fails

    // A pass-rule outbound reported by the tunnel is skipped like the literal name.
    RuleMatchHelper pass;
    pass.CheckPassRule = [](std::string_view name) { return name == "PROXY"; };
    // The first entry is skipped for its PASS-RULE target and the second because the callback
    // names PROXY, so the list ends without a decision.
    EXPECT_FALSE(Ask(games, Conn("a.test", constant::NetWork::UDP), pass).matched);

    // A nested SUB-RULE whose condition matches decides by its own list, even when that finds
    // nothing: the outer list stops there.
    auto outer = *Parse("SUB-RULE,(DOMAIN-SUFFIX,test),outer", table);
    EXPECT_FALSE(Ask(outer, Conn("x.test", constant::NetWork::UDP)).matched);
    auto tcp = Ask(outer, Conn("x.test"));  // the nested condition fails, MATCH decides
    EXPECT_TRUE(tcp.matched);
    EXPECT_EQ(tcp.adapter, "LATER");
    // The host b.test misses the first entry of games and hits its suffix entry, so PROXY is
    // reported and the MATCH entry behind the nested SUB-RULE is not reached.
    auto viaNested =
        Ask(*Parse("SUB-RULE,(DOMAIN-SUFFIX,test),nested", table), Conn("b.test", constant::NetWork::UDP));
    EXPECT_TRUE(viaNested.matched);
    EXPECT_EQ(viaNested.adapter, "PROXY");

    // A list name that does not exist still parses; the rule just finds nothing when asked.
    EXPECT_FALSE(
        Ask(*Parse("SUB-RULE,(NETWORK,udp),missing", table), Conn("a.test", constant::NetWork::UDP)).matched);
}

TEST(Logic, DeferredLookupStopsTheWalk) {
    // A deferred address look-up ends the evaluation; later nested rules run no side effects, and the
    // rule answers once asked again after the look-up.
    auto rule = *Parse("OR,((IP-CIDR,10.0.0.0/8),(PROCESS-NAME,curl)),X");
    bool deferred = false;
    int finds = 0;
    Metadata m = Conn("a.test");
    RuleMatchHelper h;
    h.Deferred = &deferred;
    // Stands in for a resolver that answers later: it raises the flag while the address is
    // unknown. The OR must then return before PROCESS-NAME calls FindProcess.
    h.ResolveIP = [&] {
        if (!m.DstIP.IsValid()) deferred = true;
    };
    h.FindProcess = [&] { ++finds; };
    EXPECT_FALSE(rule->Match(m, h).matched);
    EXPECT_TRUE(deferred);
    EXPECT_EQ(finds, 0);
    // The flag has to be cleared before asking again, or the first nested rule would end the
    // evaluation once more.
    deferred = false;
    m.DstIP = *netip::ParseAddr("10.0.0.1");
    EXPECT_TRUE(rule->Match(m, h).matched);
}

TEST(Logic, PayloadIsFormattedOnceForConcurrentReaders) {
    auto rule = *Parse("AND,((DOMAIN,a.test),(NETWORK,tcp)),X");
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own element and no lock is needed. The
    // elements are read after the joins.
    std::vector<std::string> seen(8);
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            Metadata m = Conn("a.test");
            (void)rule->Match(m, {});
            seen[i] = rule->Payload();
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, "((Domain,a.test) && (Network,tcp))");
}

}  // namespace
}  // namespace core::rules
