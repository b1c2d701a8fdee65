#include "core/engine/component/trie/domain_set.h"

#include <gtest/gtest.h>

#include <random>

#include "core/engine/component/trie/domain.h"

namespace core::trie {
namespace {

std::shared_ptr<DomainSet> Build(std::initializer_list<std::string_view> patterns) {
    DomainTrie<Empty> t;
    for (auto p : patterns) EXPECT_FALSE(t.Insert(p, {})) << p;
    return t.NewDomainSet();
}

std::string Bin(const DomainSet& s) {
    std::string out;
    io::StringWriter w(out);
    EXPECT_FALSE(s.WriteBin(w));
    return out;
}

std::vector<std::string> Patterns(const DomainSet& s) {
    std::vector<std::string> out;
    s.Foreach([&](const std::string& p) {
        out.push_back(p);
        return true;
    });
    return out;
}

TEST(DomainSet, EmptyTrieGivesNoSet) {
    DomainTrie<Empty> t;
    EXPECT_EQ(t.NewDomainSet(), nullptr);
}

TEST(DomainSet, Matching) {
    struct Case {
        std::vector<std::string_view> patterns;
        std::vector<std::string_view> hits, misses;
    };
    const Case cases[] = {
        {{"+.b.c"}, {"b.c", "a.b.c", "x.a.b.c"}, {"xb.c", "c", ""}},
        {{".b.c"}, {"a.b.c"}, {"b.c"}},
        {{"*.b.c"}, {"a.b.c"}, {"b.c", "x.a.b.c"}},
        {{"*.b.c", "y.a.b.c"}, {"a.b.c", "y.a.b.c"}, {"z.a.b.c"}},
        {{"x.y.*.c", "*.a.c"}, {"x.y.a.c", "q.a.c"}, {"a.c"}},
        {{"a.b.c"}, {"A.B.C", "a.b.c"}, {"b.c"}},
        {{"straße.de", "ÄÖ.test"}, {"STRAßE.DE", "äö.test", "ÄÖ.TEST"}, {"strasse.de"}},
    };
    for (const auto& c : cases) {
        DomainTrie<Empty> t;
        for (auto p : c.patterns) ASSERT_FALSE(t.Insert(p, {})) << p;
        auto set = t.NewDomainSet();
        ASSERT_NE(set, nullptr);
        for (auto h : c.hits) EXPECT_TRUE(set->Has(h)) << c.patterns[0] << " " << h;
        for (auto h : c.misses) EXPECT_FALSE(set->Has(h)) << c.patterns[0] << " " << h;
    }
}

TEST(DomainSet, ForeachAndExactBytes) {
    auto plus = Build({"+.b.c"});
    EXPECT_EQ(Patterns(*plus), (std::vector<std::string>{"b.c", "+.b.c"}));

    auto one = Build({"b.c"});
    const std::string want(
        "\x01"
        "\0\0\0\0\0\0\0\x01"
        "\0\0\0\0\0\0\0\x08"
        "\0\0\0\0\0\0\0\x01"
        "\0\0\0\0\0\0\0\x6a"
        "\0\0\0\0\0\0\0\x03"
        "c.b",
        44);
    EXPECT_EQ(Bin(*one), want);
    io::BytesReader r(want);
    auto back = ReadDomainSetBin(r);
    ASSERT_TRUE(back.Ok()) << back.Err().Message();
    EXPECT_TRUE((*back)->Has("b.c"));
    EXPECT_FALSE((*back)->Has("a.b.c"));
}

TEST(DomainSet, RoundTripAgreesWithTheTrie) {
    // Random patterns over a small alphabet, so that wildcards, shared prefixes and backtracking
    // all occur; the set must answer as the trie does, also after serialisation.
    std::mt19937 rng(7);
    const std::vector<std::string> labels = {"a", "b", "ab", "c", "*", "xn--d"};
    auto name = [&](int maxLabels, bool pattern) {
        std::string s;
        int n = 1 + static_cast<int>(rng() % maxLabels);
        for (int i = 0; i < n; ++i) {
            std::string l = labels[rng() % labels.size()];
            if (!pattern && l == "*") l = "q";
            s += (i ? "." : "") + l;
        }
        if (pattern && rng() % 4 == 0) s = (rng() % 2 ? "+." : ".") + s;
        return s;
    };
    DomainTrie<Empty> t;
    for (int i = 0; i < 300; ++i) (void)t.Insert(name(4, true), {});
    auto set = t.NewDomainSet();
    ASSERT_NE(set, nullptr);
    std::string bin = Bin(*set);
    io::BytesReader r(bin);
    auto back = ReadDomainSetBin(r);
    ASSERT_TRUE(back.Ok()) << back.Err().Message();
    EXPECT_EQ(Patterns(**back), Patterns(*set));
    for (int i = 0; i < 5000; ++i) {
        std::string host = name(6, false);
        bool want = t.Search(host) != nullptr;
        EXPECT_EQ(set->Has(host), want) << host;
        EXPECT_EQ((*back)->Has(host), want) << host;
    }
}

TEST(DomainSet, BadInput) {
    const std::string good = Bin(*Build({"b.c", "*.x.y", "+.q"}));
    auto read = [](std::string_view bytes) {
        io::BytesReader r(bytes);
        return ReadDomainSetBin(r).Err();
    };
    EXPECT_EQ(read(std::string("\x02") + good.substr(1)).Message(), "version is invalid");
    for (size_t cut = 0; cut < good.size(); ++cut) {
        Error err = read(good.substr(0, cut));
        EXPECT_TRUE(errors::Is(err, errors::ErrEOF) || errors::Is(err, errors::ErrUnexpectedEOF))
            << cut << ": " << err.Message();
    }
    auto withCount = [&](size_t offset, int64_t count) {
        std::string b = good;
        for (int i = 0; i < 8; ++i)
            b[offset + i] = static_cast<char>(static_cast<uint64_t>(count) >> (56 - 8 * i));
        return b;
    };
    EXPECT_EQ(read(withCount(1, 0)).Message(), "length is invalid");
    EXPECT_EQ(read(withCount(1, -5)).Message(), "length is invalid");
    // An absurd count is refused or runs out of data without allocating what it announces.
    EXPECT_FALSE(read(withCount(1, INT64_MAX)).IsNil());
    EXPECT_FALSE(read(withCount(1, int64_t{1} << 24)).IsNil());
}

TEST(DomainSet, MalformedPartsAreRefused) {
    auto build = [](std::vector<uint64_t> leaves, std::vector<uint64_t> bitmap, std::string labels) {
        std::string b;
        io::StringWriter w(b);
        (void)io::WriteBigEndian<uint8_t>(w, 1);
        for (auto* v : {&leaves, &bitmap}) {
            (void)io::WriteBigEndian<int64_t>(w, static_cast<int64_t>(v->size()));
            for (auto x : *v) (void)io::WriteBigEndian<uint64_t>(w, x);
        }
        (void)io::WriteBigEndian<int64_t>(w, static_cast<int64_t>(labels.size()));
        b += labels;
        io::BytesReader r(b);
        return ReadDomainSetBin(r).Err();
    };
    EXPECT_TRUE(build({8}, {0x6a}, "c.b").IsNil());
    EXPECT_EQ(build({8}, {0x6a}, "c.").Message(), "domain set is malformed");   // too few labels
    EXPECT_EQ(build({8}, {0x2a}, "c.b").Message(), "domain set is malformed");  // last node not closed
    EXPECT_EQ(build({8}, {0}, "c").Message(), "domain set is malformed");       // no node at all
    EXPECT_EQ(build({2}, {0b101}, "a").Message(), "domain set is malformed");   // a node its own child
    // Too few leaf words is harmless: the missing nodes end no key.
    io::BytesReader none(std::string_view{});
    EXPECT_TRUE(errors::Is(ReadDomainSetBin(none).Err(), errors::ErrEOF));
}

}  // namespace
}  // namespace core::trie
