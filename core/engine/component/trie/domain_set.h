#pragma once

// DomainSet: the compact read-only form of a set of domain patterns, built from a DomainTrie. The
// patterns' texts, reversed, are the keys of a byte trie kept as a level-order unary degree
// sequence: for every node in breadth-first order one 0 bit per child and a closing 1 bit, the label
// byte of every 0 bit, and one leaf bit per node where a key ends. It answers the trie's Search
// question (does any pattern match this host?) at a few bits per character.
//
// Immutable once built or read: any number of tasks may use one set at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/io/io.h"
#include "core/engine/component/trie/domain.h"
#include "core/engine/constant/rule.h"

namespace core::trie {

class DomainSet final : public constant::DomainMatcher {
  public:
    // Whether the host matches a pattern. The host is not validated.
    bool Has(std::string_view key) const;
    bool MatchDomain(std::string_view host) const override { return Has(host); }
    // Every pattern text, in ascending byte order of the reversed keys, until fn returns false.
    void Foreach(const std::function<bool(const std::string&)>& fn) const;
    // The serialised form: version 1, then the leaf words, the bitmap words and the label bytes, each
    // after its signed 64-bit count; big-endian.
    Error WriteBin(io::Writer& w) const;

  private:
    friend std::shared_ptr<DomainSet> detail::NewDomainSetFromPatterns(std::vector<std::string> patterns);
    friend Result<std::shared_ptr<DomainSet>> ReadDomainSetBin(io::Reader& r);

    void init();
    Error validate() const;
    bool bit(uint64_t pos) const;
    bool isLeaf(uint64_t node) const;
    uint64_t rank(uint64_t pos) const;
    uint64_t select(uint64_t ordinal) const;
    uint64_t firstChild(uint64_t node) const { return node == 0 ? 0 : select(node - 1) + 1; }
    void keys(const std::function<bool(const std::string&)>& fn) const;

    std::vector<uint64_t> leaves_;
    std::vector<uint64_t> labelBitmap_;
    std::string labels_;
    std::vector<int32_t> ranks_;
    std::vector<int32_t> selects_;
};

using DomainSetPtr = std::shared_ptr<const DomainSet>;

// Reads the serialised form. Counts of zero or below are "length is invalid", a first byte other
// than 1 "version is invalid", input cut inside a field the stream's end-of-data error, and parts
// that do not fit together "domain set is malformed".
Result<std::shared_ptr<DomainSet>> ReadDomainSetBin(io::Reader& r);

}  // namespace core::trie
