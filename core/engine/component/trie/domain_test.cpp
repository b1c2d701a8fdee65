/*
 * Exercises DomainTrie through Insert, Search, Foreach and Optimize: which patterns are refused,
 * which hosts a pattern form matches, which value wins when several patterns match, and what a
 * walk reports. Insert returns an error that tests true on failure, so ASSERT_FALSE around it
 * means the pattern was accepted. Each test fills tries of its own, so the tests can run in any
 * order.
 */
#include "core/engine/component/trie/domain.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace core::trie {
namespace {

TEST(DomainTrie, InvalidPatterns) {
    for (std::string_view bad :
         {"", ".", "b.c.", " b.c", "b.c\t", "a..b", "+", "a.+.c", "+a.c", "*a.b.c", "+.", "b.c\u3000"}) {
        DomainTrie<int> t;
        EXPECT_TRUE(errors::Is(t.Insert(bad, 1), ErrInvalidDomain)) << bad;
        EXPECT_EQ(t.Search(bad), nullptr) << bad;
        // A refused pattern must leave nothing behind, not even the labels before the bad one.
        EXPECT_TRUE(t.IsEmpty()) << bad;
    }
}

TEST(DomainTrie, Forms) {
    struct Case {
        std::vector<std::string> patterns;
        std::vector<std::string> hits, misses;
    };
    const Case cases[] = {
        {{"b.c"}, {"b.c", "B.c", "b.C"}, {"a.b.c", "c", "b.d", "b.c."}},
        {{"B.C"}, {"b.c"}, {}},
        // Last labels that only the full case mapping lowers.
        {{"b.\u00e4"}, {"b.\u00c4"}, {"b.a"}},
        {{"b.k"}, {"b.\u212a", "b.K"}, {"b.\u212a."}},
        {{".b.c"}, {"a.b.c", "x.a.b.c"}, {"b.c", ".b.c"}},
        {{"+.b.c"}, {"b.c", "a.b.c", "x.a.b.c"}, {"xb.c", ".b.c"}},
        {{"*.b.c"}, {"a.b.c"}, {"x.a.b.c", "b.c"}},
        {{"a.*.c"}, {"a.b.c"}, {"a.b.x.c"}},
        {{"*.*"}, {"a.b"}, {"a", "a.b.c"}},
    };
    for (const auto& c : cases) {
        DomainTrie<Empty> t;
        for (const auto& p : c.patterns) ASSERT_FALSE(t.Insert(p, {})) << p;
        EXPECT_FALSE(t.IsEmpty());
        for (const auto& h : c.hits) EXPECT_NE(t.Search(h), nullptr) << c.patterns[0] << " " << h;
        for (const auto& h : c.misses) EXPECT_EQ(t.Search(h), nullptr) << c.patterns[0] << " " << h;
    }
}

TEST(DomainTrie, Priority) {
    DomainTrie<std::string> t;
    ASSERT_FALSE(t.Insert("+.b.c", "A"));
    ASSERT_FALSE(t.Insert("a.b.c", "B"));
    ASSERT_FALSE(t.Insert("*.b.c", "C"));
    const std::pair<std::string, std::string> want[] = {
        {"a.b.c", "B"}, {"x.b.c", "C"}, {"y.x.b.c", "A"}, {"b.c", "A"}};
    // The second pass repeats the look-ups after Optimize, which must not change an answer. For
    // y.x.b.c the "*" covers one label only, so the value falls to "+.b.c".
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& [host, value] : want) {
            auto* n = t.Search(host);
            ASSERT_NE(n, nullptr) << host;
            EXPECT_EQ(n->Data(), value) << host;
        }
        t.Optimize();
    }
    ASSERT_FALSE(t.Insert("b.c", "D"));
    EXPECT_EQ(t.Search("b.c")->Data(), "D");  // last insert wins, also after Optimize
    EXPECT_EQ(t.Search("a.b.c")->Data(), "B");
}

TEST(DomainTrie, Foreach) {
    DomainTrie<int> t;
    ASSERT_FALSE(t.Insert(".b.c", 1));
    std::vector<std::string> seen;
    t.Foreach([&](const std::string& p, const int&) {
        seen.push_back(p);
        return true;
    });
    // A leading dot comes back as "+." with no bare name beside it; "+.x.y" below yields both x.y
    // and +.x.y, which keeps the two forms apart.
    EXPECT_EQ(seen, std::vector<std::string>{"+.b.c"});

    ASSERT_FALSE(t.Insert("+.x.y", 2));
    ASSERT_FALSE(t.Insert("*.q.y", 3));
    std::multiset<std::string> all;
    t.Foreach([&](const std::string& p, const int&) {
        all.insert(p);
        return true;
    });
    EXPECT_EQ(all, (std::multiset<std::string>{"+.b.c", "x.y", "+.x.y", "*.q.y"}));

    int calls = 0;
    // The comma counts the call and then returns false, so the walk must end after the first of
    // four keys.
    t.Foreach([&](const std::string&, const int&) { return ++calls, false; });
    EXPECT_EQ(calls, 1);
}

TEST(DomainTrie, DeepPatternsUseNoRecursion) {
    // A hostile rule-set line with a hundred thousand labels must not exhaust the stack.
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "a.";
    deep += "c";
    DomainTrie<Empty> t;
    ASSERT_FALSE(t.Insert(deep, {}));
    t.Optimize();
    EXPECT_NE(t.Search(deep), nullptr);
    EXPECT_EQ(t.Search("b." + deep), nullptr);
    size_t n = 0;
    // The comparison binds tighter than +=, so n grows by one only for a text of full length.
    t.Foreach([&](const std::string& p, const Empty&) { return n += p.size() == deep.size(), true; });
    EXPECT_EQ(n, 1u);
    DomainTrie<Empty> other;
    // Gives the target a deep chain of its own, so that the move assignment has one to free.
    ASSERT_FALSE(other.Insert(deep, {}));
    other = std::move(t);  // the replaced trie is freed without recursion too
    EXPECT_NE(other.Search(deep), nullptr);
}

}  // namespace
}  // namespace core::trie
