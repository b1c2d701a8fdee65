/*
 * Matches a host against many patterns at once: full and domain rules through a two-level perfect
 * hash table, keywords through an automaton, regexes one by one. AddPattern collects the patterns,
 * Build then turns them into fixed tables, and only after that may Match run. Both the hash and
 * the automaton read text from right to left, so domain suffixes come up in a single pass.
 */
#include <algorithm>
#include <deque>
#include <stdexcept>

#include "core/engine/common/textcase/textcase.h"
#include "core/engine/component/geodata/strmatcher/strmatcher.h"

namespace core::geodata::strmatcher {

namespace {

// Bytes 0-126 to the automaton's 53 symbols: letters fold together; other bytes (the system names
// no symbol above 126) share the symbol of 'a'.
constexpr std::array<uint8_t, 256> kSymbol = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<uint8_t>(c - 'a');
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<uint8_t>(c - 'A');
    const char* punct = "!$&'()*+,;=:%-._~";
    // The 17 marks take symbols 26 to 42, so '.' is 40 and the digits follow from 43 to 52.
    for (int i = 0; punct[i]; ++i) t[static_cast<uint8_t>(punct[i])] = static_cast<uint8_t>(26 + i);
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(43 + c - '0');
    return t;
}();

// Must equal the multiplier in RollingHash, or Match would look in other buckets than Build
// filled.
constexpr uint32_t kPrime = 16777619u;

// n is the bucket's index in level0, kept because the buckets are later visited in sorted order;
// vals are indexes into rules.
struct indexBucket {
    int64_t n = 0;
    std::vector<uint32_t> vals;
};

}  // namespace

// Node 0 is the root. As no tree edge leads back to it, a nextNode of 0 also means "no edge".
ACAutomaton::ACAutomaton() { newNode(); }

void ACAutomaton::newNode() {
    trie.emplace_back();
    fail.push_back(0);
    exists.push_back({});
}

// Stores the pattern reversed, to agree with the direction in which Match reads.
void ACAutomaton::Add(std::string_view pattern, Type t) {
    int64_t node = 0;
    for (size_t i = pattern.size(); i-- > 0;) {
        const uint8_t sym = kSymbol[static_cast<uint8_t>(pattern[i])];
        if (!trie[node][sym].edgeType) {
            ++count;
            // count is the index of the newest node, so the trie needs count + 1 elements. Growing
            // it may move the nodes, which is why the edge is indexed again below instead of held
            // by reference.
            if (static_cast<int64_t>(trie.size()) < count + 1) newNode();
            trie[node][sym] = {true, count};
        }
        node = trie[node][sym].nextNode;
    }
    exists[node] = {t, true};
}

// Goes breadth first, because a node's fail link points to a shallower node whose missing edges
// must already be filled in. Run it once, after the last Add: a second pass would take the
// filled-in edges for tree edges.
void ACAutomaton::Build() {
    std::deque<int64_t> queue;
    for (const Edge& e : trie[0]) {
        if (e.edgeType && e.nextNode != 0) queue.push_back(e.nextNode);
    }
    while (!queue.empty()) {
        const int64_t node = queue.front();
        queue.pop_front();
        for (int sym = 0; sym < kSymbols; ++sym) {
            Edge& e = trie[node][sym];
            const int64_t via = trie[fail[node]][sym].nextNode;
            if (e.nextNode != 0) {
                fail[e.nextNode] = via;
                queue.push_back(e.nextNode);
            } else {
                // With the fallback target stored here, Match takes exactly one step per byte.
                e = {false, via};
            }
        }
    }
}

bool ACAutomaton::Match(std::string_view text) const {
    int64_t node = 0;
    for (size_t i = text.size(); i-- > 0;) {
        node = trie[node][kSymbol[static_cast<uint8_t>(text[i])]].nextNode;
        // Shorter patterns can end inside a longer one. With "abc" and "b", the text "xbc" reaches
        // the unmarked node for "bc", whose fail link leads to the marked "b". The root is not
        // examined.
        for (int64_t n = node; n != 0; n = fail[n]) {
            if (exists[n].exist) return true;
        }
    }
    return false;
}

Result<uint32_t> MphMatcherGroup::AddPattern(std::string_view pattern, Type t) {
    switch (t) {
        case Type::Substr:
            if (!ac) ac = std::make_unique<ACAutomaton>();
            ac->Add(pattern, t);
            break;
        case Type::Full:
        case Type::Domain:
            // Lookup compares exact bytes, so these keys are lower-cased and Match expects a
            // lower-cased host; keywords need neither, as kSymbol folds letters.
            AddFullOrDomainPattern(textcase::ToLower(pattern), t);
            break;
        case Type::Regex: {
            auto m = New(Type::Regex, pattern);
            if (!m) return m.Err();
            otherMatchers.push_back({*m, count});
            break;
        }
        default:
            throw std::logic_error("Unknown type");
    }
    return count;
}

void MphMatcherGroup::AddFullOrDomainPattern(std::string_view pattern, Type t) {
    const uint32_t h = RollingHash(pattern);
    ruleMap.emplace(std::string(pattern), h);
    // "example.com" also stores ".example.com" for subdomains. One more hash step adds the leading
    // dot, since the hash runs right to left.
    if (t == Type::Domain) ruleMap.emplace("." + std::string(pattern), h * kPrime + '.');
}

void MphMatcherGroup::Build() {
    if (ac) ac->Build();
    // Lookup reads rules without a bounds check, so there must be at least one entry.
    if (ruleMap.empty()) ruleMap.emplace("empty___", RollingHash("empty___"));
    const uint64_t n = ruleMap.size();
    // The smallest power of two greater than x, so that size - 1 works as a bit mask.
    auto above = [](uint64_t x) {
        uint64_t p = 1;
        while (p <= x) p <<= 1;
        return p;
    };
    // Ten keys give 4 buckets (10 / 4 = 2) and 16 slots.
    level0.assign(n / 4 <= 1 ? 1 : above(n / 4), 0);
    level1.assign(n <= 1 ? 1 : above(n), 0);
    level0Mask = static_cast<int64_t>(level0.size()) - 1;
    level1Mask = static_cast<int64_t>(level1.size()) - 1;

    std::vector<indexBucket> buckets(level0.size());
    for (size_t i = 0; i < buckets.size(); ++i) buckets[i].n = static_cast<int64_t>(i);
    rules.reserve(n);
    for (auto& [key, h] : ruleMap) {
        buckets[h & level0Mask].vals.push_back(static_cast<uint32_t>(rules.size()));
        rules.push_back(key);
    }
    ruleMap = {};

    std::vector<indexBucket*> order;
    for (auto& b : buckets) {
        if (!b.vals.empty()) order.push_back(&b);
    }
    // Large buckets go first, while most slots are free, because all keys of a bucket must fit
    // under one seed.
    std::stable_sort(order.begin(), order.end(), [](const indexBucket* a, const indexBucket* b) {
        return a->vals.size() > b->vals.size();
    });

    std::vector<bool> occupied(level1.size(), false);
    std::vector<uint64_t> taken;
    for (const indexBucket* b : order) {
        // Tries seeds until every key of the bucket has a free slot. This ends only if the keys
        // are distinct, since equal keys share a slot under every seed.
        for (uint32_t seed = 0;; ++seed) {
            taken.clear();
            bool ok = true;
            for (uint32_t idx : b->vals) {
                const std::string& key = rules[idx];
                const uint64_t slot = memhashFallback(key.data(), seed, key.size()) & level1Mask;
                if (occupied[slot]) {
                    ok = false;
                    break;
                }
                // Marked at once, so that two keys of the same bucket cannot take one slot.
                occupied[slot] = true;
                taken.push_back(slot);
                level1[slot] = idx;
            }
            if (ok) {
                level0[b->n] = seed;
                break;
            }
            // Frees this attempt's slots. Its leftover level1 values do no harm, as they are
            // overwritten or rejected by the comparison in Lookup.
            for (uint64_t s : taken) occupied[s] = false;
        }
    }
}

// h must be RollingHash(s). Any text lands on some slot, so the final comparison decides.
bool MphMatcherGroup::Lookup(uint32_t h, std::string_view s) const {
    const uint32_t seed = level0[h & level0Mask];
    const uint64_t slot = memhashFallback(s.data(), seed, s.size()) & level1Mask;
    return rules[level1[slot]] == s;
}

std::vector<uint32_t> MphMatcherGroup::Match(std::string_view text) const {
    uint32_t h = 0;
    for (size_t i = text.size(); i-- > 0;) {
        h = h * kPrime + static_cast<uint8_t>(text[i]);
        // For "a.example.com" this tests ".com" and then ".example.com"; the whole host is looked
        // up after the loop.
        if (text[i] == '.' && Lookup(h, text.substr(i))) return {1};
    }
    if (Lookup(h, text)) return {1};
    if (ac && ac->Match(text)) return {1};
    for (const auto& e : otherMatchers) {
        if (e.m->Match(text)) return {e.id};
    }
    return {};
}

}  // namespace core::geodata::strmatcher
