#include "core/engine/component/trie/domain_set.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>

#include "core/engine/common/utils/strings.h"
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

// The serialised form of hand-made parts.
std::string LoudsBin(const std::vector<uint64_t>& leaves, const std::vector<uint64_t>& bitmap,
                     const std::string& labels) {
    std::string b;
    io::StringWriter w(b);
    (void)io::WriteBigEndian<uint8_t>(w, 1);
    for (auto* v : {&leaves, &bitmap}) {
        (void)io::WriteBigEndian<int64_t>(w, static_cast<int64_t>(v->size()));
        for (auto x : *v) (void)io::WriteBigEndian<uint64_t>(w, x);
    }
    (void)io::WriteBigEndian<int64_t>(w, static_cast<int64_t>(labels.size()));
    return b + labels;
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

// The level-order form as it is serialised, walked the plain way: the reference the in-memory form
// must agree with on every host, also for trees no trie builds (unsorted or repeated labels, dead
// ends, extra words).
struct Louds {
    std::vector<uint64_t> leaves, bitmap;
    std::string labels;
    std::vector<uint64_t> start;  // node n's children are start[n] + 1 to start[n + 1]

    explicit Louds(std::string_view bin) {
        size_t off = 1;
        auto word = [&] {
            uint64_t v = 0;
            for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<uint8_t>(bin[off++]);
            return v;
        };
        for (auto* v : {&leaves, &bitmap}) {
            uint64_t n = word();
            for (uint64_t i = 0; i < n; ++i) v->push_back(word());
        }
        uint64_t n = word();
        labels = std::string(bin.substr(off, n));
        start.push_back(0);
        for (uint64_t q = 0, zeros = 0; start.size() < labels.size() + 2; ++q) {
            if (bitmap[q / 64] >> (q % 64) & 1) {
                start.push_back(zeros);
            } else {
                ++zeros;
            }
        }
    }
    bool leaf(uint64_t n) const { return n / 64 < leaves.size() && (leaves[n / 64] >> (n % 64) & 1); }
    uint64_t count(uint64_t n) const { return start[n + 1] - start[n]; }
    uint64_t child(uint64_t n, uint64_t k) const { return start[n] + 1 + k; }
    char label(uint64_t node) const { return labels[node - 1]; }

    // Exact labels first, then pending "*" labels (each one host label) most recent first; a "+"
    // label covers the rest of the host.
    bool Has(std::string_view host) const {
        std::string key(host.rbegin(), host.rend());
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::vector<std::pair<uint64_t, uint64_t>> stars;  // node, key position
        uint64_t n = 0, from = 0, i = 0;
        for (;;) {
            bool descended = false;
            if (i < key.size()) {
                for (uint64_t k = from; k < count(n); ++k) {
                    const uint64_t c = child(n, k);
                    if (label(c) == '+') return true;
                    if (label(c) == '*') {
                        stars.push_back({c, i});
                    } else if (label(c) == key[i]) {
                        n = c, from = 0, ++i, descended = true;
                        break;
                    }
                }
            } else if (leaf(n)) {
                return true;
            }
            while (!descended) {
                if (stars.empty()) return false;
                auto [w, j] = stars.back();
                stars.pop_back();
                while (j < key.size() && key[j] != '.') ++j;
                if (j == key.size()) {
                    if (leaf(w)) return true;
                    continue;
                }
                for (uint64_t k = 0; k < count(w); ++k) {
                    if (label(child(w, k)) == '.') {
                        n = w, from = k, i = j, descended = true;
                        break;
                    }
                }
            }
        }
    }

    // Every key in walk order, as pattern text (reversed by code points, as Foreach does).
    std::vector<std::string> Patterns() const {
        std::vector<std::string> out;
        std::string key;
        auto visit = [&](auto& self, uint64_t n) -> void {
            if (leaf(n)) out.push_back(utils::Reverse(key));
            for (uint64_t k = 0; k < count(n); ++k) {
                key += label(child(n, k));
                self(self, child(n, k));
                key.pop_back();
            }
        };
        visit(visit, 0);
        return out;
    }
};

// A random tree in level order over a few label bytes, of up to about the given number of nodes, with
// random leaves, extra leaf bits past the last node and extra zero bitmap words.
std::string RandomTreeBin(std::mt19937& rng, std::string_view bytes, uint64_t nodes) {
    std::vector<uint64_t> leaves, bitmap;
    std::string labels;
    auto set = [](std::vector<uint64_t>& v, uint64_t pos) {
        if (v.size() <= pos / 64) v.resize(pos / 64 + 1, 0);
        v[pos / 64] |= uint64_t{1} << (pos % 64);
    };
    const uint64_t want = 2 + rng() % nodes;
    nodes = 1;
    uint64_t bits = 0;
    for (uint64_t n = 0; n < nodes; ++n) {
        if (rng() % 3 == 0) set(leaves, n);
        uint64_t kids = nodes < want ? rng() % 4 : 0;
        if (n == 0 && kids == 0) kids = 1;
        for (uint64_t k = 0; k < kids; ++k, ++nodes, ++bits) labels += bytes[rng() % bytes.size()];
        if (bitmap.size() <= bits / 64) bitmap.resize(bits / 64 + 1, 0);
        set(bitmap, bits++);
    }
    if (rng() % 4 == 0) set(leaves, nodes + rng() % 100);
    if (rng() % 4 == 0) leaves.resize(leaves.size() + 1 + rng() % 2, 0);
    if (rng() % 4 == 0) bitmap.resize(bitmap.size() + 1, 0);
    if (leaves.empty()) leaves.push_back(0);
    return LoudsBin(leaves, bitmap, labels);
}

std::string RandomHost(std::mt19937& rng, std::string_view bytes) {
    std::string h(rng() % (rng() % 4 ? 9 : 24), 'a');
    for (auto& c : h) c = bytes[rng() % bytes.size()];
    return h;
}

TEST(DomainSet, AgreesWithTheLevelOrderWalk) {
    using namespace std::string_literals;
    struct Case {
        std::string labels, hosts;
        uint64_t nodes;
    };
    const Case cases[] = {
        {"ab.*+!A", "ab.*+!AB", 150},
        // Labels equal to the bytes that mark the other shapes of nodes in memory (no host has
        // them, so only the walk past them and the round trip see them).
        {"ab.\xf8\xf9\xfa\xfb\xfc\xfd\xfe\xff*", "ab.AB", 150},
        // A label byte 0, also right after a first label and its "." in trees large enough for
        // look-ups to start one byte further.
        {"a.\0+"s, "a.\0A"s, 4000},
    };
    std::mt19937 rng(11);
    for (const auto& c : cases) {
        for (int t = 0; t < 400; ++t) {
            const std::string bin = RandomTreeBin(rng, c.labels, c.nodes);
            io::BytesReader r(bin);
            auto set = ReadDomainSetBin(r);
            ASSERT_TRUE(set.Ok()) << set.Err().Message();
            ASSERT_EQ(Bin(**set), bin) << t;
            const Louds ref(bin);
            ASSERT_EQ(Patterns(**set), ref.Patterns()) << t;
            for (int h = 0; h < 200; ++h) {
                const std::string host = RandomHost(rng, c.hosts);
                ASSERT_EQ((*set)->Has(host), ref.Has(host)) << c.labels << " " << t << " " << host;
            }
        }
    }
}

TEST(DomainSet, JumpsAgreeWithTheTrie) {
    // A look-up starts after the host's last label and its ".", or one byte further where the node
    // there has no "*" or "+" child, and falls back to the root: many names under top-level names
    // of a few lengths, as a trie builds them, asked for names below, beside and above them.
    struct Case {
        int tops;
        size_t topMin, topMax;
        bool wild;  // "*." and "+." patterns right under some top-level names
    };
    const Case cases[] = {
        {8, 2, 7, false},
        {20, 1, 3, false},  // more paths one byte further than the table takes
        {30, 6, 8, false},  // seven bytes and the "." fill the word, eight take no jump
        {30, 1, 4, true},
    };
    std::mt19937 rng(3);
    auto label = [&](size_t min, size_t max) {
        std::string s(min + rng() % (max - min + 1), 'a');
        for (auto& c : s) c = "abcdefghijklmnopqrstuvwxyz0123456789-"[rng() % 37];
        if (s.front() == '-') s.front() = 'a';
        if (s.back() == '-') s.back() = 'z';
        return s;
    };
    for (const auto& c : cases) {
        std::vector<std::string> tops, names;
        for (int i = 0; i < c.tops; ++i) tops.push_back(label(c.topMin, c.topMax));
        DomainTrie<Empty> t;
        for (int i = 0; i < 6000; ++i) {
            const std::string& top = tops[rng() % tops.size()];
            const char* forms[] = {"+.", ".", ""};
            std::string name = label(1, 6) + "." + top;
            ASSERT_FALSE(t.Insert(forms[rng() % 3] + name, {})) << name;
            names.push_back(name);
            if (c.wild && rng() % 50 == 0) {
                ASSERT_FALSE(t.Insert((rng() % 2 ? "*." : "+.") + top, {}));
            }
        }
        auto set = t.NewDomainSet();
        ASSERT_NE(set, nullptr);
        for (int i = 0; i < 20000; ++i) {
            const std::string& name = names[rng() % names.size()];
            const std::string& top = tops[rng() % tops.size()];
            std::string upper = name;
            for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            const std::string hosts[] = {
                name, label(1, 9) + "." + name, upper, label(1, 3) + "." + top, top, label(1, 9)};
            for (const auto& h : hosts) ASSERT_EQ(set->Has(h), t.Search(h) != nullptr) << h;
        }
    }
}

TEST(DomainSet, LargeSetAgreesWithTheLevelOrderWalk) {
    // Deep chains, wide nodes and long offsets: suffixes under a few top-level names, hosts below
    // them, beside them and unknown.
    std::mt19937 rng(5);
    auto label = [&](size_t min) {
        std::string s(min + rng() % 6, 'a');
        for (auto& c : s) c = "abcdefghij0-"[rng() % 12];
        return s;
    };
    const char* tops[] = {"com", "net", "x"};
    DomainTrie<Empty> t;
    std::vector<std::string> names;
    for (int i = 0; i < 20000; ++i) {
        std::string name = label(1) + "." + tops[rng() % 3];
        const char* forms[] = {"+.", ".", "*.", ""};
        ASSERT_FALSE(t.Insert(forms[rng() % 4] + name, {})) << name;
        names.push_back(name);
    }
    auto set = t.NewDomainSet();
    ASSERT_NE(set, nullptr);
    const std::string bin = Bin(*set);
    const Louds ref(bin);
    for (int i = 0; i < 20000; ++i) {
        const std::string& name = names[rng() % names.size()];
        const std::string hosts[] = {name, label(1) + "." + name, "W." + label(2) + "." + name,
                                     label(3) + "." + tops[rng() % 3], name.substr(1)};
        for (const auto& h : hosts) ASSERT_EQ(set->Has(h), ref.Has(h)) << h;
    }
    io::BytesReader r(bin);
    auto back = ReadDomainSetBin(r);
    ASSERT_TRUE(back.Ok());
    EXPECT_EQ(Bin(**back), bin);
    EXPECT_EQ(Patterns(**back), ref.Patterns());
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
    // More labels than the in-memory form can place is refused before they are read.
    const size_t leafWords = static_cast<uint8_t>(good[8]),
                 bitmapWords = static_cast<uint8_t>(good[16 + 8 * leafWords]);
    EXPECT_EQ(read(withCount(17 + 8 * leafWords + 8 * bitmapWords, 400'000'000)).Message(),
              "length is invalid");
}

TEST(DomainSet, MalformedPartsAreRefused) {
    auto build = [](std::vector<uint64_t> leaves, std::vector<uint64_t> bitmap, std::string labels) {
        const std::string b = LoudsBin(leaves, bitmap, labels);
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
