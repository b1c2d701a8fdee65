#include "core/engine/component/trie/domain_set.h"

#include <algorithm>
#include <array>
#include <bit>
#include <deque>

#include "core/engine/common/textcase/textcase.h"
#include "core/engine/common/utils/strings.h"
#include "core/engine/component/trie/domain.h"

namespace core::trie {

namespace {

const Error ErrVersionInvalid = errors::Sentinel("version is invalid");
const Error ErrLengthInvalid = errors::Sentinel("length is invalid");
const Error ErrMalformed = errors::Sentinel("domain set is malformed");

// Rank and select positions are 32-bit, so a bitmap holds fewer than 2^31 bits.
constexpr uint64_t kMaxBitmapWords = (uint64_t{1} << 31) / 64;
constexpr uint64_t kMaxLabels = (uint64_t{1} << 31) - 1;

struct qElt {
    int64_t s, e, col;
};

struct wildcardCursor {
    int64_t bmIdx, index;
};

// Bit counts of bytes and the positions of their set bits. The build targets CPUs without a
// population-count instruction, where std::popcount is a library call on the look-up path.
constexpr std::array<uint8_t, 256> kBytePopcount = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) t[b] = static_cast<uint8_t>(std::popcount(b));
    return t;
}();
constexpr std::array<std::array<uint8_t, 8>, 256> kByteSelect = [] {
    std::array<std::array<uint8_t, 8>, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        unsigned k = 0;
        for (uint8_t i = 0; i < 8; ++i) {
            if (b >> i & 1) t[b][k++] = i;
        }
    }
    return t;
}();

// The position of the k-th set bit (from 0) of a word that has more than k set bits.
uint64_t SelectInWord(uint64_t word, uint64_t k) {
    for (uint64_t base = 0;; word >>= 8, base += 8) {
        const uint8_t byte = static_cast<uint8_t>(word);
        if (k < kBytePopcount[byte]) return base + kByteSelect[byte][k];
        k -= kBytePopcount[byte];
    }
}

void setBit(std::vector<uint64_t>& words, uint64_t pos, bool one) {
    if (words.size() <= pos / 64) words.resize(pos / 64 + 1, 0);
    if (one) words[pos / 64] |= uint64_t{1} << (pos % 64);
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
    wildcardCursor inline_[kInline]{};
    std::vector<wildcardCursor> more_;
    size_t size_ = 0;
};

// The key of a host: its bytes from the last to the first, lower-cased. ASCII hosts are read in
// place; others are reversed by code points and lower-cased by Unicode rules.
class Key {
  public:
    explicit Key(std::string_view host) : host_(host) {
        for (char c : host) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                owned_ = textcase::ToLower(utils::Reverse(host));
                ascii_ = false;
                break;
            }
        }
    }
    size_t size() const { return ascii_ ? host_.size() : owned_.size(); }
    char operator[](size_t i) const {
        if (!ascii_) return owned_[i];
        char c = host_[host_.size() - 1 - i];
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }

  private:
    std::string_view host_;
    std::string owned_;
    bool ascii_ = true;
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

    auto set = std::make_shared<DomainSet>();
    uint64_t bits = 0;
    std::deque<qElt> queue{{0, static_cast<int64_t>(keys.size()), 0}};
    for (uint64_t node = 0; !queue.empty(); ++node) {
        qElt q = queue.front();
        queue.pop_front();
        if (static_cast<int64_t>(keys[q.s].size()) == q.col) {
            setBit(set->leaves_, node, true);
            ++q.s;
        }
        for (int64_t j = q.s; j < q.e;) {
            char c = keys[j][q.col];
            int64_t end = j;
            while (end < q.e && keys[end][q.col] == c) ++end;
            set->labels_ += c;
            setBit(set->labelBitmap_, bits++, false);
            queue.push_back({j, end, q.col + 1});
            j = end;
        }
        setBit(set->labelBitmap_, bits++, true);
    }
    set->leaves_.shrink_to_fit();
    set->labelBitmap_.shrink_to_fit();
    set->labels_.shrink_to_fit();
    set->init();
    return set;
}

}  // namespace detail

void DomainSet::init() {
    ranks_.assign(labelBitmap_.size() + 1, 0);
    selects_.clear();
    int64_t ones = 0;
    for (size_t w = 0; w < labelBitmap_.size(); ++w) {
        ranks_[w] = static_cast<int32_t>(ones);
        uint64_t word = labelBitmap_[w];
        while (word) {
            if (ones % 32 == 0) selects_.push_back(static_cast<int32_t>(w * 64 + std::countr_zero(word)));
            word &= word - 1;
            ++ones;
        }
    }
    ranks_.back() = static_cast<int32_t>(ones);
}

// Positions past the bitmap read as closing bits, so every scan ends inside the vectors.
bool DomainSet::bit(uint64_t pos) const {
    if (pos / 64 >= labelBitmap_.size()) return true;
    return labelBitmap_[pos / 64] >> (pos % 64) & 1;
}

bool DomainSet::isLeaf(uint64_t node) const {
    return node / 64 < leaves_.size() && (leaves_[node / 64] >> (node % 64) & 1);
}

uint64_t DomainSet::rank(uint64_t pos) const {
    size_t w = pos / 64;
    if (w >= labelBitmap_.size()) return static_cast<uint64_t>(ranks_.back());
    uint64_t below = labelBitmap_[w] & ((uint64_t{1} << (pos % 64)) - 1);
    return static_cast<uint64_t>(ranks_[w]) + static_cast<uint64_t>(std::popcount(below));
}

uint64_t DomainSet::select(uint64_t ordinal) const {
    const uint64_t total = static_cast<uint64_t>(ranks_.back());
    if (ordinal >= total) return labelBitmap_.size() * 64;
    size_t w = static_cast<size_t>(selects_[ordinal / 32]) / 64;
    while (w + 1 < labelBitmap_.size() && static_cast<uint64_t>(ranks_[w + 1]) <= ordinal) ++w;
    return w * 64 + SelectInWord(labelBitmap_[w], ordinal - static_cast<uint64_t>(ranks_[w]));
}

bool DomainSet::Has(std::string_view host) const {
    const Key key(host);
    const uint64_t keyLen = key.size();
    CursorStack stack;
    uint64_t n = 0, p = 0, i = 0;

    // Resumes the most recent pending "*": it takes one label of the host, then the search goes on
    // at the "." child of the node it leads to. Returns false when nothing is left to resume.
    auto backtrack = [&]() -> int {  // 1 matched, 0 resumed, -1 no match
        for (;;) {
            if (stack.empty()) return -1;
            wildcardCursor c = stack.pop();
            uint64_t k = static_cast<uint64_t>(c.bmIdx) - rank(static_cast<uint64_t>(c.bmIdx));
            uint64_t w = k + 1;
            uint64_t j = static_cast<uint64_t>(c.index);
            while (j < keyLen && key[j] != '.') ++j;
            if (j == keyLen) {
                if (isLeaf(w)) return 1;
                continue;
            }
            for (uint64_t q = firstChild(w); !bit(q); ++q) {
                if (q - w < labels_.size() && labels_[q - w] == '.') {
                    n = w;
                    p = q;
                    i = j;
                    return 0;
                }
            }
        }
    };

    for (;;) {
        bool descended = false;
        if (i < keyLen) {
            const char c = key[i];
            for (; !bit(p); ++p) {
                if (p - n >= labels_.size()) break;
                const char label = labels_[p - n];
                if (label == '+') return true;
                if (label == '*') {
                    stack.push({static_cast<int64_t>(p), static_cast<int64_t>(i)});
                } else if (label == c) {
                    uint64_t k = p - n;
                    n = k + 1;
                    p = firstChild(n);
                    ++i;
                    descended = true;
                    break;
                }
            }
        } else if (isLeaf(n)) {
            return true;
        }
        if (descended) continue;
        int r = backtrack();
        if (r != 0) return r == 1;
    }
}

void DomainSet::keys(const std::function<bool(const std::string&)>& fn) const {
    struct Frame {
        uint64_t node, next;
    };
    std::string key;
    std::vector<Frame> stack;
    if (isLeaf(0) && !fn(key)) return;
    stack.push_back({0, firstChild(0)});
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (bit(f.next) || f.next - f.node >= labels_.size()) {
            stack.pop_back();
            if (!key.empty()) key.pop_back();
            continue;
        }
        uint64_t k = f.next - f.node;
        ++f.next;
        key += labels_[k];
        uint64_t child = k + 1;
        if (isLeaf(child) && !fn(key)) return;
        stack.push_back({child, firstChild(child)});
    }
}

void DomainSet::Foreach(const std::function<bool(const std::string&)>& fn) const {
    keys([&](const std::string& key) { return fn(utils::Reverse(key)); });
}

Error DomainSet::WriteBin(io::Writer& w) const {
    if (Error err = io::WriteBigEndian<uint8_t>(w, 1)) return err;
    auto words = [&](const std::vector<uint64_t>& v) -> Error {
        if (Error err = io::WriteBigEndian<int64_t>(w, static_cast<int64_t>(v.size()))) return err;
        for (uint64_t x : v) {
            if (Error err = io::WriteBigEndian<uint64_t>(w, x)) return err;
        }
        return {};
    };
    if (Error err = words(leaves_)) return err;
    if (Error err = words(labelBitmap_)) return err;
    if (Error err = io::WriteBigEndian<int64_t>(w, static_cast<int64_t>(labels_.size()))) return err;
    return w.Write({reinterpret_cast<const uint8_t*>(labels_.data()), labels_.size()});
}

// The parts must describe one tree: as many labels as 0 bits, one closing bit per node, and every
// label leading to a node after its parent, so that walks only go forward and end.
Error DomainSet::validate() const {
    const uint64_t ones = static_cast<uint64_t>(ranks_.back());
    if (ones == 0) return ErrMalformed;
    size_t lastWord = labelBitmap_.size();
    while (lastWord > 0 && labelBitmap_[lastWord - 1] == 0) --lastWord;
    const uint64_t bitLen =
        (lastWord - 1) * 64 + 64 - static_cast<uint64_t>(std::countl_zero(labelBitmap_[lastWord - 1]));
    const uint64_t zeros = bitLen - ones;
    if (zeros != labels_.size() || ones != zeros + 1) return ErrMalformed;
    uint64_t node = 0, label = 0;
    for (uint64_t q = 0; q < bitLen; ++q) {
        if (bit(q)) {
            ++node;
        } else if (label++ + 1 <= node) {
            return ErrMalformed;
        }
    }
    return {};
}

Result<std::shared_ptr<DomainSet>> ReadDomainSetBin(io::Reader& r) {
    auto version = io::ReadBigEndian<uint8_t>(r);
    if (!version) return version.Err();
    if (*version != 1) return ErrVersionInvalid;
    auto set = std::make_shared<DomainSet>();

    auto readWords = [&](std::vector<uint64_t>& out, uint64_t max) -> Error {
        auto n = io::ReadBigEndian<int64_t>(r);
        if (!n) return n.Err();
        if (*n <= 0 || static_cast<uint64_t>(*n) > max) return ErrLengthInvalid;
        if (Error err = io::ReadArray(r, static_cast<uint64_t>(*n), out)) return err;
        io::FromBigEndian(out);
        return {};
    };
    if (Error err = readWords(set->leaves_, kMaxBitmapWords)) return err;
    if (Error err = readWords(set->labelBitmap_, kMaxBitmapWords)) return err;
    auto n = io::ReadBigEndian<int64_t>(r);
    if (!n) return n.Err();
    if (*n <= 0 || static_cast<uint64_t>(*n) > kMaxLabels) return ErrLengthInvalid;
    std::vector<char> labels;
    if (Error err = io::ReadArray(r, static_cast<uint64_t>(*n), labels)) return err;
    set->labels_.assign(labels.begin(), labels.end());
    set->leaves_.shrink_to_fit();
    set->labelBitmap_.shrink_to_fit();
    set->init();
    if (Error err = set->validate()) return err;
    return set;
}

}  // namespace core::trie
