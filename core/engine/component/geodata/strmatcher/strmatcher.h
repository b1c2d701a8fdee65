#pragma once

// Matchers of the four pattern kinds of GeoSite lists: one pattern each (New), an Aho-Corasick
// automaton for many keywords at once, and MphMatcherGroup, which answers for a whole list: full and
// domain patterns through a two-level minimal perfect hash table, keywords through the automaton,
// regular expressions (RE2 syntax) one by one. Built by one thread, then read-only from any number.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace core::geodata::strmatcher {

enum class Type : uint8_t { Full = 0, Substr = 1, Domain = 2, Regex = 3 };

class Matcher {
  public:
    virtual ~Matcher() = default;
    virtual bool Match(std::string_view text) const = 0;
    virtual std::string String() const = 0;
};
using MatcherPtr = std::shared_ptr<const Matcher>;

class IndexMatcher {
  public:
    virtual ~IndexMatcher() = default;
    // The ids of what matched; empty for no match.
    virtual std::vector<uint32_t> Match(std::string_view text) const = 0;
};

// The matcher of one pattern; the compiler's error for a bad regex. Another type throws "Unknown
// type" (a caller's fault).
Result<MatcherPtr> New(Type t, std::string_view pattern);

// The rolling hash of the table: from the last byte to the first, h = h * 16777619 + byte.
uint32_t RollingHash(std::string_view s);
// The seeded string hash that places keys in the table's second level.
uint64_t memhashFallback(const void* p, uint64_t seed, uint64_t n);

class ACAutomaton {
  public:
    static constexpr int kSymbols = 53;
    struct Edge {
        bool edgeType = false;  // a tree edge (true) or a failure edge filled in by Build
        int64_t nextNode = 0;
    };
    struct MatchType {
        Type matchType = Type::Full;
        bool exist = false;
    };

    ACAutomaton();
    void Add(std::string_view pattern, Type t);
    void Build();
    bool Match(std::string_view text) const;

  private:
    void newNode();

    std::vector<std::array<Edge, kSymbols>> trie;
    std::vector<int64_t> fail;
    std::vector<MatchType> exists;
    int64_t count = 0;
};

class MphMatcherGroup final : public IndexMatcher {
  public:
    // count is the id that AddPattern hands out.
    explicit MphMatcherGroup(uint32_t count = 1) : count(count) {}

    Result<uint32_t> AddPattern(std::string_view pattern, Type t);
    void AddFullOrDomainPattern(std::string_view pattern, Type t);
    void Build();
    bool Lookup(uint32_t h, std::string_view s) const;
    std::vector<uint32_t> Match(std::string_view text) const override;

    // The table's sizes, for tests.
    size_t Level0Size() const { return level0.size(); }
    size_t Level1Size() const { return level1.size(); }

  private:
    struct matcherEntry {
        MatcherPtr m;
        uint32_t id;
    };

    std::unique_ptr<ACAutomaton> ac;
    std::vector<matcherEntry> otherMatchers;
    std::vector<std::string> rules;
    std::vector<uint32_t> level0;
    int64_t level0Mask = 0;
    std::vector<uint32_t> level1;
    int64_t level1Mask = 0;
    uint32_t count;
    std::unordered_map<std::string, uint32_t> ruleMap;
};

}  // namespace core::geodata::strmatcher
