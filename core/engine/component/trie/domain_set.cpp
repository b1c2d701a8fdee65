#include "core/engine/component/trie/domain_set.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/engine/common/textcase/textcase.h"
#include "core/engine/common/utils/strings.h"
#include "core/engine/component/trie/domain.h"

namespace core::trie {

namespace {

const Error ErrVersionInvalid = errors::Sentinel("version is invalid");
const Error ErrLengthInvalid = errors::Sentinel("length is invalid");
const Error ErrMalformed = errors::Sentinel("domain set is malformed");

// A bitmap holds fewer than 2^31 bits. In memory places are 32-bit and a node takes at most 11 bytes
// (a record's mark and head, and a label and an offset per child), so the labels are bounded too.
constexpr uint64_t kMaxBitmapWords = (uint64_t{1} << 31) / 64;
constexpr uint64_t kMaxLabels = ((uint64_t{1} << 32) - 64) / 11;

constexpr size_t kMaxJumps = 4096;

struct qElt {
    int64_t s, e, col;
};

struct wildcardCursor {
    uint64_t node, index;  // the node a "*" leads to, and the key position it was met at
};

// The first bytes of nodes other than a plain label (of one child, node + 1): bit 0 is set where a
// key ends.
constexpr uint8_t kFirstMark = 0xf8;
constexpr uint8_t kNoChild = 0xf8;   // and 0xf9
constexpr uint8_t kOneChild = 0xfa;  // and 0xfb: the label follows, the child after it
constexpr uint8_t kRecord = 0xfc;    // to 0xff: plus 2 if a label is "*" or "+"

constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;

// The lowest zero byte of x has its high bit set, and no lower byte does.
constexpr uint64_t ZeroBytes(uint64_t x) { return (x - kOnes) & ~x & kHigh; }

// The first of count labels from position from that is c or, if wild, "*" or "+"; count if none
// is. Several at a time: the bytes past the labels are read (the stream ends in padding) but not
// taken.
uint64_t FirstOf(const uint8_t* labels, uint64_t from, uint64_t count, char c, bool wild) {
#if defined(__SSE2__)
    const __m128i want = _mm_set1_epi8(c), star = _mm_set1_epi8('*'), plus = _mm_set1_epi8('+');
    for (uint64_t j = from; j < count; j += 16) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(labels + j));
        __m128i eq = _mm_cmpeq_epi8(w, want);
        if (wild) eq = _mm_or_si128(eq, _mm_or_si128(_mm_cmpeq_epi8(w, star), _mm_cmpeq_epi8(w, plus)));
        uint32_t hit = static_cast<uint32_t>(_mm_movemask_epi8(eq));
        if (count - j < 16) hit &= (uint32_t{1} << (count - j)) - 1;
        if (hit) return j + static_cast<uint64_t>(std::countr_zero(hit));
    }
    return count;
#else
    const uint64_t want = kOnes * static_cast<uint8_t>(c);
    for (uint64_t j = from; j < count; j += 8) {
        uint64_t w;
        std::memcpy(&w, labels + j, 8);
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        uint64_t hit = ZeroBytes(w ^ want);
        // "*" and "+" differ in the lowest bit only.
        if (wild) hit |= ZeroBytes((w ^ (kOnes * '*')) & ~kOnes);
        if (count - j < 8) hit &= (uint64_t{1} << (8 * (count - j))) - 1;
        if (hit) return j + static_cast<uint64_t>(std::countr_zero(hit)) / 8;
    }
    return count;
#endif
}

uint64_t NumberSize(uint64_t v) {
    uint64_t n = 1;
    for (; v >= 0x80; v >>= 7) ++n;
    return n;
}

uint64_t TakeNumber(const uint8_t*& p) {
    uint64_t v = *p++;
    if (v < 0x80) return v;
    v &= 0x7f;
    for (unsigned shift = 7;; shift += 7) {
        const uint8_t b = *p++;
        v |= static_cast<uint64_t>(b & 0x7f) << shift;
        if (b < 0x80) return v;
    }
}

void setBit(std::vector<uint64_t>& words, uint64_t pos, bool one) {
    if (words.size() <= pos / 64) words.resize(pos / 64 + 1, 0);
    if (one) words[pos / 64] |= uint64_t{1} << (pos % 64);
}

bool Bit(const std::vector<uint64_t>& words, uint64_t pos) {
    return pos / 64 < words.size() && (words[pos / 64] >> (pos % 64) & 1);
}

// The parts must describe one tree: as many labels as 0 bits, one closing bit per node, and every
// label leading to a node after its parent, so that walks only go forward and end.
Error Validate(const std::vector<uint64_t>& bitmap, const std::string& labels) {
    uint64_t ones = 0;
    for (uint64_t w : bitmap) ones += static_cast<uint64_t>(std::popcount(w));
    if (ones == 0) return ErrMalformed;
    size_t lastWord = bitmap.size();
    while (lastWord > 0 && bitmap[lastWord - 1] == 0) --lastWord;
    const uint64_t bitLen =
        (lastWord - 1) * 64 + 64 - static_cast<uint64_t>(std::countl_zero(bitmap[lastWord - 1]));
    const uint64_t zeros = bitLen - ones;
    if (zeros != labels.size() || ones != zeros + 1) return ErrMalformed;
    uint64_t node = 0, label = 0;
    for (uint64_t q = 0; q < bitLen; ++q) {
        if (Bit(bitmap, q)) {
            ++node;
        } else if (label++ + 1 <= node) {
            return ErrMalformed;
        }
    }
    return {};
}

// A stack of wildcard cursors that holds two without allocating.
class CursorStack {
  public:
    void push(wildcardCursor c) {
        if (size_ < kInline) {
            inline_[size_++] = c;
        } else {
            more_.push_back(c);
            ++size_;
        }
    }
    bool empty() const { return size_ == 0; }
    wildcardCursor pop() {
        --size_;
        if (size_ < kInline) return inline_[size_];
        wildcardCursor c = more_.back();
        more_.pop_back();
        return c;
    }

  private:
    static constexpr size_t kInline = 2;
    wildcardCursor inline_[kInline];
    std::vector<wildcardCursor> more_;
    size_t size_ = 0;
};

// The key of a host: its bytes from the last to the first, lower-cased. ASCII hosts are read in
// place; others are reversed by code points and lower-cased by Unicode rules.
class Key {
  public:
    explicit Key(std::string_view host) : bytes_(host.data()), size_(host.size()) {
        // Eight bytes at a time: a host is looked up on every connection.
        uint64_t high = 0;
        if (host.size() >= 8) {
            // The last eight bytes, which may overlap the others.
            std::memcpy(&high, host.data() + host.size() - 8, 8);
            for (size_t i = 0; i + 8 < host.size(); i += 8) {
                uint64_t word;
                std::memcpy(&word, host.data() + i, 8);
                high |= word;
            }
        } else {
            for (char c : host) high |= static_cast<uint8_t>(c);
        }
        if (high & 0x8080808080808080) {
            // Held in host order too, so that both kinds are read from the end.
            owned_ = textcase::ToLower(utils::Reverse(host));
            std::reverse(owned_.begin(), owned_.end());
            bytes_ = owned_.data();
            size_ = owned_.size();
        }
    }
    size_t size() const { return size_; }
    char operator[](size_t i) const {
        const auto c = static_cast<uint8_t>(bytes_[size_ - 1 - i]);
        return static_cast<char>(c + (static_cast<uint8_t>(c - 'A') < 26 ? 32 : 0));
    }
    // Bytes i to i + 7 (i + 8 at most the size), byte i lowest.
    uint64_t eight(size_t i) const {
        uint64_t x;
        std::memcpy(&x, bytes_ + size_ - 8 - i, 8);
        if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
        const uint64_t low = x & ~kHigh;
        const uint64_t upper = (low + kOnes * (0x80 - 'A')) & ~(low + kOnes * (0x80 - 'Z' - 1)) & ~x & kHigh;
        return x | upper >> 2;
    }

  private:
    const char* bytes_;
    size_t size_;
    std::string owned_;
};

}  // namespace

namespace detail {

std::shared_ptr<DomainSet> NewDomainSetFromPatterns(std::vector<std::string> patterns) {
    if (patterns.empty()) return nullptr;
    std::vector<std::string> keys;
    keys.reserve(patterns.size());
    for (const auto& p : patterns) keys.push_back(utils::Reverse(p));
    patterns.clear();
    patterns.shrink_to_fit();
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

    std::vector<uint64_t> leaves, bitmap;
    std::string labels;
    uint64_t bits = 0;
    std::deque<qElt> queue{{0, static_cast<int64_t>(keys.size()), 0}};
    for (uint64_t node = 0; !queue.empty(); ++node) {
        qElt q = queue.front();
        queue.pop_front();
        if (static_cast<int64_t>(keys[q.s].size()) == q.col) {
            setBit(leaves, node, true);
            ++q.s;
        }
        for (int64_t j = q.s; j < q.e;) {
            char c = keys[j][q.col];
            int64_t end = j;
            while (end < q.e && keys[end][q.col] == c) ++end;
            labels += c;
            setBit(bitmap, bits++, false);
            queue.push_back({j, end, q.col + 1});
            j = end;
        }
        setBit(bitmap, bits++, true);
    }
    keys.clear();
    keys.shrink_to_fit();
    auto set = std::make_shared<DomainSet>();
    set->load(leaves, bitmap, labels);
    return set;
}

}  // namespace detail

// Turns the level-order form (already validated) into the depth-first one.
void DomainSet::load(const std::vector<uint64_t>& leaves, const std::vector<uint64_t>& bitmap,
                     const std::string& labels) {
    const uint64_t nodes = labels.size() + 1;
    // Node n's children are the nodes start[n] + 1 to start[n + 1].
    std::vector<uint32_t> start(nodes + 1, 0);
    uint64_t node = 0;
    for (size_t w = 0; w < bitmap.size() && node < nodes; ++w) {
        for (uint64_t word = bitmap[w]; word != 0 && node < nodes; word &= word - 1) {
            // The 0 bits before this closing bit: its position less the closing bits before it.
            const uint64_t q = w * 64 + static_cast<uint64_t>(std::countr_zero(word));
            start[node + 1] = static_cast<uint32_t>(q - node);
            ++node;
        }
    }
    // The bytes of every subtree and the offset width of every record; children come after their
    // parents, so one backward pass does.
    std::vector<uint32_t> size(nodes, 0);
    std::vector<uint8_t> width(nodes, 0);
    for (uint64_t n = nodes; n-- > 0;) {
        const uint64_t first = start[n] + 1, count = start[n + 1] - start[n];
        uint64_t below = 0, last = 0;
        for (uint64_t k = 0; k < count; ++k) {
            if (k + 1 == count) last = below;
            below += size[first + k];
        }
        uint64_t own = 1;
        if (count == 1) {
            if (Bit(leaves, n) || static_cast<uint8_t>(labels[first - 1]) >= kFirstMark) own = 2;
        } else if (count > 1) {
            unsigned w = 1;
            while (w < 4 && last >> (8 * w)) ++w;
            width[n] = static_cast<uint8_t>(w);
            own = 1 + NumberSize(count * 4) + count + (count - 1) * w;
        }
        size[n] = static_cast<uint32_t>(own + below);
    }

    nodes_ = nodes;
    bytes_.assign(size[0] + 16, 0);  // labels are read several bytes at a time
    std::vector<uint32_t> stack{0};
    for (uint64_t at = 0; !stack.empty();) {
        const uint64_t n = stack.back();
        stack.pop_back();
        const uint64_t first = start[n] + 1, count = start[n + 1] - start[n];
        const uint8_t key = Bit(leaves, n) ? 1 : 0;
        if (count == 0) {
            bytes_[at++] = kNoChild | key;
        } else if (count == 1) {
            const auto label = static_cast<uint8_t>(labels[first - 1]);
            if (key || label >= kFirstMark) bytes_[at++] = kOneChild | key;
            bytes_[at++] = label;
        } else {
            const unsigned w = width[n];
            bool wild = false;
            for (uint64_t k = 0; k < count; ++k)
                wild |= labels[first + k - 1] == '*' || labels[first + k - 1] == '+';
            bytes_[at++] = kRecord | (wild ? 2 : 0) | key;
            uint64_t head = count * 4 + (w - 1);
            for (; head >= 0x80; head >>= 7) bytes_[at++] = static_cast<uint8_t>(head | 0x80);
            bytes_[at++] = static_cast<uint8_t>(head);
            for (uint64_t k = 0; k < count; ++k) bytes_[at++] = static_cast<uint8_t>(labels[first + k - 1]);
            uint64_t offset = 0;
            for (uint64_t k = 0; k + 1 < count; ++k) {
                offset += size[first + k];
                for (unsigned b = 0; b < w; ++b) bytes_[at++] = static_cast<uint8_t>(offset >> (8 * b));
            }
        }
        for (uint64_t c = first + count; c-- > first;) stack.push_back(static_cast<uint32_t>(c));
    }
    makeJumps();

    leafWords_ = leaves.size();
    bitmapWords_ = bitmap.size();
    leafTail_.clear();
    uint64_t tailBits = 0;
    for (size_t w = nodes / 64; w < leaves.size(); ++w) {
        uint64_t word = leaves[w];
        if (w == nodes / 64) word &= ~((uint64_t{1} << (nodes % 64)) - 1);
        leafTail_.push_back(word);
        tailBits |= word;
    }
    if (tailBits == 0) leafTail_.clear();
    leafTail_.shrink_to_fit();
}

// Every path from the root through a first label of at most seven bytes and its ".", where no node
// on the way has a "*" or "+" child: the walk along it only descends, so a look-up may start at its
// end. Where the node there has several children and none is "*" or "+", also the paths one label
// byte further, so that a look-up skips that node too (most hosts under a top-level name pass
// through its wide one). Of repeated labels the walk takes the first, and so does this.
void DomainSet::makeJumps() {
    struct Step {
        uint64_t node, prefix, depth;
    };
    std::vector<std::pair<uint64_t, uint64_t>> found;
    std::vector<Step> todo{{0, 0, 0}};
    while (!todo.empty() && found.size() < kMaxJumps) {
        const Step at = todo.back();
        todo.pop_back();
        const Kids k = kids(at.node);
        if (k.wild) continue;
        std::array<bool, 256> seen{};
        for (uint64_t j = 0; j < k.count; ++j) {
            const uint8_t label = k.labels[j];
            if (std::exchange(seen[label], true)) continue;
            const uint64_t prefix = at.prefix | static_cast<uint64_t>(label) << (8 * at.depth);
            if (label == '.') {
                found.push_back({prefix, child(k, j)});
            } else if (at.depth + 1 < 8) {
                todo.push_back({child(k, j), prefix, at.depth + 1});
            }
        }
    }
    // The longer paths go through nodes with several children, the widest first, while the table
    // (up to four slots of 16 bytes a path) stays within an eighth of the stream: a small set, of
    // which a process may hold thousands, keeps the table it would have without them. A look-up
    // that finds no longer path falls back to the shorter one. None ends in a label byte 0, which
    // would look like the shorter one.
    std::vector<std::pair<uint64_t, size_t>> wide;  // child count, path
    for (size_t f = 0; f < found.size(); ++f) {
        const Kids k = kids(found[f].second);
        const bool room = found[f].first >> 56 == 0;  // for one more byte
        if (room && k.count > 1 && !k.wild) wide.push_back({k.count, f});
    }
    std::stable_sort(wide.begin(), wide.end(), [](auto a, auto b) { return a.first > b.first; });
    const size_t budget = std::min(kMaxJumps, bytes_.size() / 512);
    for (const auto& [count, f] : wide) {
        if (found.size() + count > budget) continue;
        const auto [prefix, node] = found[f];
        const unsigned length = static_cast<unsigned>(8 - std::countl_zero(prefix) / 8);
        const Kids k = kids(node);
        std::array<bool, 256> seen{};
        for (uint64_t j = 0; j < k.count; ++j) {
            const uint8_t label = k.labels[j];
            if (label == 0 || std::exchange(seen[label], true)) continue;
            found.push_back({prefix | static_cast<uint64_t>(label) << (8 * length), child(k, j)});
        }
    }
    jumps_.clear();
    if (found.empty()) return;
    uint64_t slots = 2;
    while (slots < 2 * found.size()) slots *= 2;
    jumps_.assign(slots, Jump{0, 0});  // no prefix is 0: every one holds a "."
    jumpShift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
    for (auto [prefix, node] : found) {
        uint64_t h = prefix * 0x9e3779b97f4a7c15 >> jumpShift_;
        while (jumps_[h].prefix != 0) h = (h + 1) & (slots - 1);
        jumps_[h] = {prefix, static_cast<uint32_t>(node)};
    }
}

inline bool DomainSet::isLeaf(uint64_t node) const {
    const uint8_t b = bytes_[node];
    return b >= kFirstMark && (b & 1);
}

inline DomainSet::Kids DomainSet::kids(uint64_t node) const {
    const uint8_t* p = bytes_.data() + node;
    const uint8_t b = *p;
    if (b < kFirstMark) return {node + 1, 1, p, nullptr, 1, 0xff, b == '*' || b == '+'};
    if (b < kOneChild) return {node + 1, 0, p, nullptr, 1, 0xff, false};
    if (b < kRecord) return {node + 2, 1, p + 1, nullptr, 1, 0xff, p[1] == '*' || p[1] == '+'};
    ++p;
    const uint64_t head = TakeNumber(p);
    const uint64_t count = head / 4;
    const unsigned width = static_cast<unsigned>(head & 3) + 1;
    const uint64_t first = static_cast<uint64_t>(p - bytes_.data()) + count + (count - 1) * width;
    const uint32_t mask = ~uint32_t{0} >> (32 - 8 * width);
    return {first, count, p, p + count, width, mask, (b & 2) != 0};
}

inline uint64_t DomainSet::child(const Kids& k, uint64_t i) {
    if (i == 0) return k.first;
    uint32_t offset;
    std::memcpy(&offset, k.offsets + (i - 1) * k.width, 4);
    if constexpr (std::endian::native == std::endian::big) offset = __builtin_bswap32(offset);
    return k.first + (offset & k.mask);
}

bool DomainSet::Has(std::string_view host) const {
    const Key key(host);
    const uint64_t keyLen = key.size();
    const uint8_t* bytes = bytes_.data();
    CursorStack stack;
    uint64_t n = 0, i = 0;
    if (!jumps_.empty()) {
        // The key up to its first "." and up to the byte after it, if they are among its first
        // eight bytes; the longer first.
        uint64_t word = 0, length = 0;  // the key's first bytes, lowest first
        if (keyLen >= 8) {
            word = key.eight(0);
            if (const uint64_t dots = ZeroBytes(word ^ (kOnes * '.')))
                length = static_cast<uint64_t>(std::countr_zero(dots)) / 8 + 1;
        } else {
            for (uint64_t j = keyLen; j-- > 0;) {
                word = word << 8 | static_cast<uint8_t>(key[j]);
                if (key[j] == '.') length = j + 1;
            }
        }
        auto find = [&](uint64_t prefix) -> bool {
            for (uint64_t h = prefix * 0x9e3779b97f4a7c15 >> jumpShift_; jumps_[h].prefix != 0;
                 h = (h + 1) & (jumps_.size() - 1)) {
                if (jumps_[h].prefix == prefix) {
                    n = jumps_[h].node;
                    return true;
                }
            }
            return false;
        };
        if (length > 0) {
            const uint64_t longer = length < 7 ? word & ((uint64_t{1} << (8 * length + 8)) - 1) : word;
            if (length < 8 && length < keyLen && longer >> (8 * length) != 0 && find(longer)) {
                i = length + 1;
            } else if (find(length < 8 ? word & ((uint64_t{1} << (8 * length)) - 1) : word)) {
                i = length;
            }
        }
    }

    for (;;) {
        // Children are tried in order: "+" covers every remaining label, a "*" is remembered for
        // later, the first equal label is descended into.
        if (i < keyLen) {
            const uint8_t b = bytes[n];
            if (b < kFirstMark || (b & 0xfe) == kOneChild) {
                uint64_t at = n;
                if (b < kFirstMark) {
                    if (keyLen - i >= 8) {
                        // Eight nodes at a time along a chain of single children: as far as the
                        // labels equal the key, none is "*" or "+", and none is a mark (every node
                        // before it has one child and no key).
                        uint64_t labels8;
                        std::memcpy(&labels8, bytes + n, 8);
                        if constexpr (std::endian::native == std::endian::big)
                            labels8 = __builtin_bswap64(labels8);
                        const uint64_t stop = (labels8 ^ key.eight(i)) |
                                              ZeroBytes((labels8 ^ (kOnes * '*')) & ~kOnes) |
                                              ZeroBytes(~labels8 & (kOnes * kFirstMark));
                        const uint64_t run = stop ? static_cast<uint64_t>(std::countr_zero(stop)) / 8 : 8;
                        if (run > 0) {
                            n += run;
                            i += run;
                            continue;
                        }
                    }
                } else {
                    ++at;  // past the mark
                }
                const char label = static_cast<char>(bytes[at]);
                if (label == key[i] && label != '*' && label != '+') {
                    n = at + 1;
                    ++i;
                    continue;
                }
                if (label == '+') return true;
                if (label == '*') stack.push({at + 1, i});
            } else if (b >= kRecord) {
                const Kids k = kids(n);
                const char c = key[i];
                bool descended = false;
                for (uint64_t j = 0; (j = FirstOf(k.labels, j, k.count, c, k.wild)) < k.count; ++j) {
                    const char label = static_cast<char>(k.labels[j]);
                    if (label == '+') return true;
                    if (label == '*') {
                        stack.push({child(k, j), i});
                    } else {
                        n = child(k, j);
                        ++i;
                        descended = true;
                        break;
                    }
                }
                if (descended) continue;
            }
        } else if (isLeaf(n)) {
            return true;
        }

        // Resumes the most recent pending "*": it takes one label of the host, then the search goes
        // on at the "." child of the node it leads to.
        for (;;) {
            if (stack.empty()) return false;
            const wildcardCursor cur = stack.pop();
            uint64_t j = cur.index;
            while (j < keyLen && key[j] != '.') ++j;
            if (j == keyLen) {
                if (isLeaf(cur.node)) return true;
                continue;
            }
            bool resumed = false;
            const Kids k = kids(cur.node);
            for (uint64_t q = 0; q < k.count; ++q) {
                if (k.labels[q] == '.') {
                    n = child(k, q);
                    i = j + 1;
                    resumed = true;
                    break;
                }
            }
            if (resumed) break;
        }
    }
}

void DomainSet::keys(const std::function<bool(const std::string&)>& fn) const {
    struct Frame {
        Kids kids;
        uint64_t next;
    };
    std::string key;
    std::vector<Frame> stack;
    if (isLeaf(0) && !fn(key)) return;
    stack.push_back({kids(0), 0});
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.kids.count) {
            stack.pop_back();
            if (!key.empty()) key.pop_back();
            continue;
        }
        key += static_cast<char>(f.kids.labels[f.next]);
        const uint64_t c = child(f.kids, f.next++);
        if (isLeaf(c) && !fn(key)) return;
        stack.push_back({kids(c), 0});
    }
}

void DomainSet::Foreach(const std::function<bool(const std::string&)>& fn) const {
    keys([&](const std::string& key) { return fn(utils::Reverse(key)); });
}

Error DomainSet::WriteBin(io::Writer& w) const {
    // The level-order form again: a queue of depth-first nodes numbers them as it was read.
    const uint64_t nodes = nodes_;
    std::vector<uint64_t> leaves(leafWords_, 0), bitmap(bitmapWords_, 0);
    std::string labels;
    labels.reserve(nodes - 1);
    std::vector<uint32_t> queue;
    queue.reserve(nodes);
    queue.push_back(0);
    uint64_t bits = 0;
    for (size_t head = 0; head < queue.size(); ++head) {
        const uint64_t n = queue[head];
        if (isLeaf(n) && head / 64 < leaves.size()) leaves[head / 64] |= uint64_t{1} << (head % 64);
        const Kids k = kids(n);
        for (uint64_t j = 0; j < k.count; ++j) {
            labels += static_cast<char>(k.labels[j]);
            queue.push_back(static_cast<uint32_t>(child(k, j)));
            ++bits;
        }
        bitmap[bits / 64] |= uint64_t{1} << (bits % 64);
        ++bits;
    }
    for (size_t t = 0; t < leafTail_.size(); ++t) leaves[nodes / 64 + t] |= leafTail_[t];

    if (Error err = io::WriteBigEndian<uint8_t>(w, 1)) return err;
    auto words = [&](const std::vector<uint64_t>& v) -> Error {
        if (Error err = io::WriteBigEndian<int64_t>(w, static_cast<int64_t>(v.size()))) return err;
        for (uint64_t x : v) {
            if (Error err = io::WriteBigEndian<uint64_t>(w, x)) return err;
        }
        return {};
    };
    if (Error err = words(leaves)) return err;
    if (Error err = words(bitmap)) return err;
    if (Error err = io::WriteBigEndian<int64_t>(w, static_cast<int64_t>(labels.size()))) return err;
    return w.Write({reinterpret_cast<const uint8_t*>(labels.data()), labels.size()});
}

Result<std::shared_ptr<DomainSet>> ReadDomainSetBin(io::Reader& r) {
    auto version = io::ReadBigEndian<uint8_t>(r);
    if (!version) return version.Err();
    if (*version != 1) return ErrVersionInvalid;

    auto readWords = [&](std::vector<uint64_t>& out, uint64_t max) -> Error {
        auto n = io::ReadBigEndian<int64_t>(r);
        if (!n) return n.Err();
        if (*n <= 0 || static_cast<uint64_t>(*n) > max) return ErrLengthInvalid;
        if (Error err = io::ReadArray(r, static_cast<uint64_t>(*n), out)) return err;
        io::FromBigEndian(out);
        return {};
    };
    std::vector<uint64_t> leaves, bitmap;
    if (Error err = readWords(leaves, kMaxBitmapWords)) return err;
    if (Error err = readWords(bitmap, kMaxBitmapWords)) return err;
    auto n = io::ReadBigEndian<int64_t>(r);
    if (!n) return n.Err();
    if (*n <= 0 || static_cast<uint64_t>(*n) > kMaxLabels) return ErrLengthInvalid;
    std::vector<char> bytes;
    if (Error err = io::ReadArray(r, static_cast<uint64_t>(*n), bytes)) return err;
    std::string labels(bytes.begin(), bytes.end());
    bytes.clear();
    bytes.shrink_to_fit();
    if (Error err = Validate(bitmap, labels)) return err;
    auto set = std::make_shared<DomainSet>();
    set->load(leaves, bitmap, labels);
    return set;
}

}  // namespace core::trie
