#pragma once

// DomainSet: the compact read-only form of a set of domain patterns, built from a DomainTrie. The
// patterns' texts, reversed, are the keys of a byte trie. Its serialised form is a level-order unary
// degree sequence: for every node in breadth-first order one 0 bit per child and a closing 1 bit, the
// label byte of every 0 bit, and one leaf bit per node where a key ends. In memory the same tree is
// one byte stream in depth-first order, so that a chain of single children (most of a long key) is a
// run of consecutive label bytes that a look-up reads straight through, and a node with several
// children holds their labels and places right where it starts. A node's first byte also tells its
// shape, so a look-up reads one place per node. It answers the trie's Search question (does any
// pattern match this host?) at under a byte and a half per character.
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

    // The children of a node: their labels, the first one's place, and where the others lie from
    // it (width bytes each).
    struct Kids {
        uint64_t first;
        uint64_t count;
        const uint8_t* labels;
        const uint8_t* offsets;
        unsigned width;
        uint32_t mask;  // of an offset's width
        bool wild;      // some label is "*" or "+"
    };

    // Where a look-up may start: the node after a host's first label and its ".", or after the
    // byte that follows them too, packed into a word (first byte lowest), in an open-addressed
    // table.
    struct Jump {
        uint64_t prefix;
        uint32_t node;
    };

    void makeJumps();
    void load(const std::vector<uint64_t>& leaves, const std::vector<uint64_t>& bitmap,
              const std::string& labels);
    bool isLeaf(uint64_t node) const;
    Kids kids(uint64_t node) const;
    static uint64_t child(const Kids& k, uint64_t i);
    void keys(const std::function<bool(const std::string&)>& fn) const;

    // The nodes in depth-first order, each named by where it starts. A node with one child and no key
    // is that child's label byte (the child starts right after it), unless the label is one of the
    // bytes 0xf8 to 0xff: those (never valid UTF-8, so no host has them) mark the other shapes, each
    // with bit 0 set where a key ends. 0xf8 and 0xf9 are a node without children; 0xfa and 0xfb a
    // node with one child, whose label follows; 0xfc to 0xff, plus 2 if a label is "*" or "+", a node
    // with several: as a base-128 number the child count times four plus the offset width less one,
    // then the children's labels, and where children 1 to count - 1 start, from the first (which
    // starts right after the record). Sixteen zero bytes end it.
    std::vector<uint8_t> bytes_;
    uint64_t nodes_ = 0;
    std::vector<Jump> jumps_;
    unsigned jumpShift_ = 64;
    // What the serialised form holds beyond the tree, so that it is written back byte for byte: its
    // word counts and any leaf bits past the last node.
    uint64_t leafWords_ = 0;
    uint64_t bitmapWords_ = 0;
    std::vector<uint64_t> leafTail_;
};

using DomainSetPtr = std::shared_ptr<const DomainSet>;

// Reads the serialised form. Counts of zero or below, or of more labels than the in-memory form can
// place (about 390 million), are "length is invalid", a first byte other
// than 1 "version is invalid", input cut inside a field the stream's end-of-data error, and parts
// that do not fit together "domain set is malformed".
Result<std::shared_ptr<DomainSet>> ReadDomainSetBin(io::Reader& r);

}  // namespace core::trie
