#pragma once

// DomainSet: the compact read-only form of a set of domain patterns, built from a DomainTrie. The
// patterns' texts, reversed, are the keys of a byte trie. Its serialised form is a level-order unary
// degree sequence: for every node in breadth-first order one 0 bit per child and a closing 1 bit, the
// label byte of every 0 bit, and one leaf bit per node where a key ends. In memory the same tree is
// held in depth-first order, so that a chain of single children (most of a long key) is a run of
// consecutive label bytes that a look-up reads straight through; a node's shape takes two bits and
// only nodes with several children (or none and no key) carry a record of their children's labels
// and offsets. It answers the trie's Search question (does any pattern match this host?) at about a byte
// and a half per character.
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

    // The children of a node: the first is node + 1; a record holds their labels and where the
    // others start.
    struct Kids {
        uint64_t first;
        uint64_t count;
        const uint8_t* labels;   // null: the one child's label is labels_[first]
        const uint8_t* offsets;  // of children 1 to count - 1 from the first, width bytes each
        unsigned width;
    };

    void load(const std::vector<uint64_t>& leaves, const std::vector<uint64_t>& bitmap, const std::string& labels);
    unsigned shape(uint64_t node) const { return shape_[node / 32] >> (node % 32 * 2) & 3; }
    const uint8_t* record(uint64_t node) const;
    bool isLeaf(uint64_t node) const;
    Kids kids(uint64_t node) const;
    char label(const Kids& k, uint64_t i) const { return k.labels ? static_cast<char>(k.labels[i]) : labels_[k.first]; }
    static uint64_t child(const Kids& k, uint64_t i);
    void keys(const std::function<bool(const std::string&)>& fn) const;

    // Node n's label (the byte that leads to it; none for the root), in depth-first order.
    std::string labels_;
    // Two bits per node: no children, one child (n + 1) and no key, one child and a key, or a record
    // (several children). A node without children ends a key unless it is listed in deadEnds_ (only a
    // hand-made set has such nodes).
    std::vector<uint64_t> shape_;
    std::vector<uint32_t> deadEnds_;
    // Where the records of each 128 nodes start, and the records in node order: the child count
    // times eight plus (offset width - 1) times two plus the leaf bit as a base-128 number, the
    // children's labels, and the offsets. The label byte of a record's first child is not needed
    // there, so it holds the record's place in its group.
    std::vector<uint32_t> recordGroups_;
    std::vector<uint8_t> records_;
    // What the serialised form holds beyond the tree, so that it is written back byte for byte: its
    // word counts and any leaf bits past the last node.
    uint64_t leafWords_ = 0;
    uint64_t bitmapWords_ = 0;
    std::vector<uint64_t> leafTail_;
};

using DomainSetPtr = std::shared_ptr<const DomainSet>;

// Reads the serialised form. Counts of zero or below are "length is invalid", a first byte other
// than 1 "version is invalid", input cut inside a field the stream's end-of-data error, and parts
// that do not fit together "domain set is malformed".
Result<std::shared_ptr<DomainSet>> ReadDomainSetBin(io::Reader& r);

}  // namespace core::trie
