/*
 * Exercises the pattern matchers at three levels: a single pattern, the keyword automaton, and
 * whole groups built from rule lists. The small tests pin exact answers, table sizes and error
 * texts. The random test builds a list of single matchers next to the two router groups and
 * requires the same verdict from all three. Every group and automaton here follows one order: add
 * the patterns, call Build or the router's factory, then match.
 */
#include "core/engine/component/geodata/strmatcher/strmatcher.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/engine/component/geodata/router/condition.h"

namespace core::geodata::strmatcher {
namespace {

// Single matchers compare bytes as given, so a difference in case is a miss. A domain pattern
// needs a dot before its suffix: b.c takes a.b.c but not ab.c.
TEST(StrMatcher, SingleMatchers) {
    struct Case {
        Type type;
        const char* pattern;
        const char* text;
        bool match;
    };
    const std::vector<Case> cases = {
        {Type::Domain, "b.c", "b.c", true},        {Type::Domain, "b.c", "a.b.c", true},
        {Type::Domain, "b.c", "ab.c", false},      {Type::Domain, "b.c", "B.C", false},
        {Type::Full, "b.c", "b.c", true},          {Type::Full, "b.c", "a.b.c", false},
        {Type::Substr, "oo", "google.com", true},  {Type::Substr, "OO", "google.com", false},
        {Type::Regex, "^a\\d+\\.", "a12.b", true}, {Type::Regex, "\\p{Han}", "例子.cn", true},
        {Type::Regex, "x$", "a12.b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + c.text);
        auto m = New(c.type, c.pattern);
        // Stops the test before a failed result is dereferenced below.
        ASSERT_TRUE(m.Ok());
        EXPECT_EQ((*m)->Match(c.text), c.match);
    }
    EXPECT_EQ((*New(Type::Full, "a"))->String(), "full:a");
    EXPECT_EQ((*New(Type::Substr, "a"))->String(), "keyword:a");
    EXPECT_EQ((*New(Type::Domain, "a"))->String(), "domain:a");
    EXPECT_EQ((*New(Type::Regex, "a+"))->String(), "regexp:a+");
    EXPECT_FALSE(New(Type::Regex, "(").Ok());
}

// The automaton folds case, unlike the single matchers: XABCDX hits abcd. In acbd the c breaks off
// abcd and the d breaks off bc, so nothing is found.
TEST(StrMatcher, AutomatonFindsKeywordsInsideFailedLongerOnes) {
    ACAutomaton ac;
    ac.Add("abcd", Type::Substr);
    ac.Add("bc", Type::Substr);
    ac.Build();
    EXPECT_TRUE(ac.Match("xbcd"));
    EXPECT_TRUE(ac.Match("XABCDX"));
    EXPECT_FALSE(ac.Match("acbd"));
    EXPECT_FALSE(ac.Match(""));
}

TEST(StrMatcher, MphGroupTablesAndMatches) {
    MphMatcherGroup empty;
    empty.Build();
    EXPECT_EQ(empty.Match("empty___"), std::vector<uint32_t>{1});
    EXPECT_TRUE(empty.Match("other").empty());

    // Table sizes by number of keys (a domain pattern adds two keys).
    for (auto [full, l0, l1] : {std::tuple{1, 1u, 1u}, {4, 1u, 8u}, {8, 4u, 16u}}) {
        // A fresh group for each row, since the sizes depend on all keys added before Build. The
        // expected sizes are powers of two: eight keys give 4 and 16.
        MphMatcherGroup g;
        for (int i = 0; i < full; ++i) ASSERT_TRUE(g.AddPattern("k" + std::to_string(i), Type::Full).Ok());
        g.Build();
        EXPECT_EQ(g.Level0Size(), l0);
        EXPECT_EQ(g.Level1Size(), l1);
    }

    // Patterns of all four kinds share the id given to the constructor, so each hit yields the
    // same single id 1. The group lowers the case of B.C and KeyWord, which is why lower-case
    // texts find them.
    MphMatcherGroup g(1);
    ASSERT_TRUE(g.AddPattern("B.C", Type::Domain).Ok());
    ASSERT_TRUE(g.AddPattern("full.example", Type::Full).Ok());
    ASSERT_TRUE(g.AddPattern("KeyWord", Type::Substr).Ok());
    ASSERT_TRUE(g.AddPattern("^re[0-9]$", Type::Regex).Ok());
    // A regex that does not compile fails its own call; the group stays usable and still answers
    // for the four patterns added before.
    EXPECT_FALSE(g.AddPattern("(", Type::Regex).Ok());
    g.Build();
    EXPECT_EQ(g.Match("b.c"), std::vector<uint32_t>{1});
    EXPECT_EQ(g.Match("a.b.c"), std::vector<uint32_t>{1});
    EXPECT_TRUE(g.Match("ab.c").empty());
    EXPECT_EQ(g.Match("full.example"), std::vector<uint32_t>{1});
    EXPECT_TRUE(g.Match("x.full.example").empty());
    EXPECT_EQ(g.Match("akeywordb"), std::vector<uint32_t>{1});
    EXPECT_EQ(g.Match("re5"), std::vector<uint32_t>{1});
    EXPECT_TRUE(g.Match("re55").empty());
}

// Random lists and hosts: both groups give the plain reference's answer (hosts in lower case,
// where the two groups agree by design).
TEST(StrMatcher, GroupsAgreeWithAPlainReference) {
    // The fixed seed makes a failure repeat on the next run.
    std::mt19937 rng(12);
    // Few and short labels, so that random hosts often hit a rule and near misses such as ab
    // against b occur too.
    const std::vector<std::string> labels = {"a", "b", "ab", "cd", "x-y", "q1", "zz", "com", "cn", "net"};
    auto name = [&](int maxLabels) {
        std::string s;
        int n = 1 + static_cast<int>(rng() % maxLabels);
        for (int i = 0; i < n; ++i) {
            if (i) s += ".";
            s += labels[rng() % labels.size()];
        }
        return s;
    };
    for (int round = 0; round < 20; ++round) {
        std::vector<router::Domain> domains;
        std::vector<MatcherPtr> reference;
        const int n = 1 + static_cast<int>(rng() % 60);
        for (int i = 0; i < n; ++i) {
            router::Domain d;
            // Out of ten draws, 0 to 4 give a domain rule, 5 to 7 a full one, 8 a keyword and 9 a
            // regex. The reference gets a matcher of the same kind and value each time.
            const int kind = static_cast<int>(rng() % 10);
            if (kind < 5) {
                d.Type = router::Domain_Type::Domain;
                d.Value = name(3);
                reference.push_back(*New(Type::Domain, d.Value));
            } else if (kind < 8) {
                d.Type = router::Domain_Type::Full;
                d.Value = name(3);
                reference.push_back(*New(Type::Full, d.Value));
            } else if (kind < 9) {
                d.Type = router::Domain_Type::Plain;
                d.Value = labels[rng() % labels.size()] + labels[rng() % labels.size()];
                reference.push_back(*New(Type::Substr, d.Value));
            } else {
                d.Type = router::Domain_Type::Regex;
                // The escaped dot ends the first label: for ab, the host ab.com matches, while ab
                // alone and abb.com do not.
                d.Value = "^" + labels[rng() % labels.size()] + "\\.";
                reference.push_back(*New(Type::Regex, d.Value));
            }
            domains.push_back(d);
        }
        auto succinct = router::NewSuccinctMatcherGroup(domains);
        auto mph = router::NewMphMatcherGroup(domains);
        ASSERT_TRUE(succinct.Ok() && mph.Ok());
        for (int h = 0; h < 400; ++h) {
            // Hosts have up to four labels and rules up to three, so even the longest domain rule
            // can meet a subdomain of itself.
            const std::string host = name(4);
            bool want = false;
            for (const auto& m : reference) want = want || m->Match(host);
            SCOPED_TRACE(host);
            ASSERT_EQ((*succinct)->ApplyDomain(host), want);
            ASSERT_EQ((*mph)->ApplyDomain(host), want);
        }
    }
}

TEST(StrMatcher, UnsupportedTypeFailsOnlyTheMphGroup) {
    router::Domain d;
    // A value outside the four kinds used above. The one group refuses the list; the other is
    // built, and the rule then matches nothing, not even its own text.
    d.Type = static_cast<router::Domain_Type>(9);
    d.Value = "a.b";
    EXPECT_EQ(router::NewMphMatcherGroup({d}).Err().Message(), "unsupported domain type 9");
    auto s = router::NewSuccinctMatcherGroup({d});
    ASSERT_TRUE(s.Ok());
    EXPECT_FALSE((*s)->ApplyDomain("a.b"));
}

}  // namespace
}  // namespace core::geodata::strmatcher
