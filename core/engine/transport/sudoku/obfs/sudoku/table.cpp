// Grids, layouts, the key-seeded grid order and the table pair.

#include <algorithm>
#include <cctype>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/transport/sudoku/obfs/sudoku/sudoku.h"

namespace core::sudoku::obfs {

namespace {

std::string trimLower(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(uint8_t(s[a]))) ++a;
    while (b > a && std::isspace(uint8_t(s[b - 1]))) --b;
    std::string out(s.substr(a, b - a));
    for (char& c : out) c = char(std::tolower(uint8_t(c)));
    return out;
}

std::optional<Direction> parseToken(const std::string& t) {
    if (t == "ascii" || t == "prefer_ascii") return Direction::ASCII;
    if (t == "entropy" || t == "prefer_entropy" || t.empty()) return Direction::Entropy;
    return std::nullopt;
}

bool gridCellOk(const Grid& g, int cell, uint8_t v) {
    const int r = cell / 4, c = cell % 4;
    for (int i = 0; i < cell; ++i) {
        const int ri = i / 4, ci = i % 4;
        if (g[i] != v) continue;
        if (ri == r || ci == c || (ri / 2 == r / 2 && ci / 2 == c / 2)) return false;
    }
    return true;
}

void fillGrids(Grid& g, int cell, std::vector<Grid>& out) {
    if (cell == 16) {
        out.push_back(g);
        return;
    }
    for (uint8_t v = 1; v <= 4; ++v) {
        if (!gridCellOk(g, cell, v)) continue;
        g[cell] = v;
        fillGrids(g, cell + 1, out);
    }
    g[cell] = 0;
}

// The key-independent part of a table: for each grid (generation order) its puzzles, as four-cell
// subsets in lexicographic order, each one identifying that grid alone.
const std::vector<std::vector<std::array<uint8_t, 4>>>& puzzlesByGrid() {
    static const auto result = [] {
        const auto& grids = GenerateAllGrids();
        std::vector<std::vector<std::array<uint8_t, 4>>> out(grids.size());
        // Each grid packed to 2 bits per cell, so that a subset compares with one mask.
        std::vector<uint32_t> packed(grids.size());
        for (size_t i = 0; i < grids.size(); ++i) {
            uint32_t w = 0;
            for (int c = 0; c < 16; ++c) w |= uint32_t(grids[i][c] - 1) << (2 * c);
            packed[i] = w;
        }
        std::unordered_map<uint32_t, int> counts;
        counts.reserve(512);
        for (uint8_t a = 0; a < 16; ++a)
            for (uint8_t b = a + 1; b < 16; ++b)
                for (uint8_t c = b + 1; c < 16; ++c)
                    for (uint8_t d = c + 1; d < 16; ++d) {
                        const uint32_t mask = 3u << (2 * a) | 3u << (2 * b) | 3u << (2 * c) | 3u << (2 * d);
                        counts.clear();
                        for (uint32_t w : packed) ++counts[w & mask];
                        for (size_t i = 0; i < packed.size(); ++i) {
                            if (counts[packed[i] & mask] == 1) out[i].push_back({a, b, c, d});
                        }
                    }
        return out;
    }();
    return result;
}

// The additive lagged Fibonacci generator that orders the grids; peers derive the same order.
class seededSource {
  public:
    explicit seededSource(int64_t seed) {
        static constexpr uint64_t kStart[607] = {
#include "core/engine/transport/sudoku/obfs/sudoku/seed_table.inc"
        };
        constexpr int64_t kInt32Max = 2147483647;
        tap_ = 0;
        feed_ = 607 - 273;
        seed %= kInt32Max;
        if (seed < 0) seed += kInt32Max;
        if (seed == 0) seed = 89482311;
        int32_t x = int32_t(seed);
        for (int i = -20; i < 607; ++i) {
            x = step(x);
            if (i >= 0) {
                uint64_t u = uint64_t(int64_t(x)) << 40;
                x = step(x);
                u ^= uint64_t(int64_t(x)) << 20;
                x = step(x);
                u ^= uint64_t(int64_t(x));
                u ^= kStart[i];
                vec_[i] = u;
            }
        }
    }
    uint64_t Uint64() {
        if (--tap_ < 0) tap_ += 607;
        if (--feed_ < 0) feed_ += 607;
        const uint64_t x = vec_[feed_] + vec_[tap_];
        vec_[feed_] = x;
        return x;
    }
    uint32_t Uint32() { return uint32_t((Uint64() & 0x7FFFFFFFFFFFFFFFull) >> 31); }
    int32_t bounded(int32_t n) {
        uint32_t v = Uint32();
        uint64_t prod = uint64_t(v) * uint64_t(n);
        uint32_t low = uint32_t(prod);
        if (low < uint32_t(n)) {
            const uint32_t thresh = uint32_t(-n) % uint32_t(n);
            while (low < thresh) {
                v = Uint32();
                prod = uint64_t(v) * uint64_t(n);
                low = uint32_t(prod);
            }
        }
        return int32_t(prod >> 32);
    }

  private:
    static int32_t step(int32_t x) {
        const int32_t hi = x / 44488, lo = x % 44488;
        x = 48271 * lo - 3399 * hi;
        if (x < 0) x += 2147483647;
        return x;
    }
    int tap_ = 0, feed_ = 0;
    uint64_t vec_[607];
};

std::vector<int> gridOrder(std::string_view key) {
    uint8_t digest[32];
    crypto::Digest(crypto::Hash::SHA256, {{reinterpret_cast<const uint8_t*>(key.data()), key.size()}},
                   digest);
    uint64_t s = 0;
    for (int i = 0; i < 8; ++i) s = s << 8 | digest[i];
    seededSource src{int64_t(s)};
    std::vector<int> order(GenerateAllGrids().size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = int(i);
    for (int i = int(order.size()) - 1; i > 0; --i) {
        const int j = src.bounded(i + 1);
        std::swap(order[i], order[j]);
    }
    return order;
}

std::shared_ptr<byteLayout> asciiLayout() {
    auto l = std::make_shared<byteLayout>();
    l->name = "ascii";
    l->hintMask = 0x40;
    l->hintValue = 0x40;
    l->padMarker = 0x3F;
    for (int b = 0x20; b <= 0x3F; ++b) l->paddingPool.push_back(uint8_t(b));
    for (int g = 0; g < 64; ++g) {
        uint8_t b = uint8_t(0x40 + g);
        if (b == 0x7F) b = 0x0A;
        l->encodeGroup[g] = b;
        l->encodeHint[g / 16][g % 16] = b;
    }
    for (int b = 0; b < 256; ++b) {
        if ((b & 0x40) || b == 0x0A) {
            l->hintTable[b] = true;
            l->groupValid[b] = true;
            l->decodeGroup[b] = b == 0x0A ? 63 : uint8_t(b & 0x3F);
        }
    }
    return l;
}

std::shared_ptr<byteLayout> entropyLayout() {
    auto l = std::make_shared<byteLayout>();
    l->name = "entropy";
    l->hintMask = 0x90;
    l->hintValue = 0x00;
    l->padMarker = 0x80;
    for (int i = 0; i < 8; ++i) {
        l->paddingPool.push_back(uint8_t(0x80 + i));
        l->paddingPool.push_back(uint8_t(0x10 + i));
    }
    for (int g = 0; g < 64; ++g) {
        const uint8_t b = uint8_t((g / 16) * 32 + g % 16);
        l->encodeGroup[g] = b;
        l->encodeHint[g / 16][g % 16] = b;
    }
    for (int b = 0; b < 256; ++b) {
        if ((b & 0x90) == 0) {
            l->hintTable[b] = true;
            l->groupValid[b] = true;
            l->decodeGroup[b] = uint8_t((((b >> 5) * 16) + (b & 0x0F)) & 0x3F);
        }
    }
    return l;
}

// By hint group (value * 16 + cell), the grids holding that value in that cell, as bits.
const std::array<std::array<uint64_t, 5>, 64>& hintGridMasks();

}  // namespace

const std::vector<Grid>& GenerateAllGrids() {
    static const std::vector<Grid> grids = [] {
        std::vector<Grid> out;
        Grid g{};
        fillGrids(g, 0, out);
        return out;
    }();
    return grids;
}

Result<ASCIIMode> ParseASCIIMode(std::string_view text) {
    const std::string t = trimLower(text);
    auto fail = [&] { return gofmt::Errorf("invalid ascii mode: %s", std::string(text)); };
    if (auto d = parseToken(t)) return ASCIIMode{*d, *d};
    if (t.rfind("up_", 0) != 0) return fail();
    const std::string rest = t.substr(3);
    const size_t pos = rest.find("_down_");
    if (pos == std::string::npos) return fail();
    auto up = parseToken(trimLower(rest.substr(0, pos)));
    auto down = parseToken(trimLower(rest.substr(pos + 6)));
    if (!up || !down) return fail();
    return ASCIIMode{*up, *down};
}

Result<std::string> NormalizeASCIIMode(std::string_view text) {
    Result<ASCIIMode> m = ParseASCIIMode(text);
    if (!m) return m.Err();
    if (m->uplink == m->downlink)
        return std::string(m->uplink == Direction::ASCII ? "prefer_ascii" : "prefer_entropy");
    return std::string(m->uplink == Direction::ASCII ? "up_ascii_down_entropy" : "up_entropy_down_ascii");
}

Result<std::shared_ptr<const byteLayout>> newCustomLayout(std::string_view pattern) {
    std::string norm;
    for (char c : trimLower(pattern)) {
        if (c != ' ') norm.push_back(c);
    }
    if (norm.size() != 8) return gofmt::Errorf("custom table must have 8 symbols, got %d", int(norm.size()));
    uint8_t xBits[2], pBits[2], vBits[4];
    int nx = 0, np = 0, nv = 0;
    for (int i = 0; i < 8; ++i) {
        const uint8_t bit = uint8_t(1u << (7 - i));
        switch (norm[i]) {
            case 'x':
                if (nx < 2) xBits[nx] = bit;
                ++nx;
                break;
            case 'p':
                if (np < 2) pBits[np] = bit;
                ++np;
                break;
            case 'v':
                if (nv < 4) vBits[nv] = bit;
                ++nv;
                break;
            default:
                return gofmt::Errorf("invalid char %q in custom table", char32_t(uint8_t(norm[i])));
        }
    }
    if (nx != 2 || np != 2 || nv != 4) return errors::New("custom table must contain exactly 2 x, 2 p, 4 v");
    auto l = std::make_shared<byteLayout>();
    l->name = "custom(" + norm + ")";
    const uint8_t xMask = xBits[0] | xBits[1];
    l->hintMask = xMask;
    l->hintValue = xMask;
    for (int g = 0; g < 64; ++g) {
        const int val = g / 16, cell = g % 16;
        uint8_t b = xMask;
        if (val & 2) b |= pBits[0];
        if (val & 1) b |= pBits[1];
        for (int k = 0; k < 4; ++k) {
            if (cell & (8 >> k)) b |= vBits[k];
        }
        l->encodeGroup[g] = b;
        l->encodeHint[val][cell] = b;
    }
    for (int b = 0; b < 256; ++b) {
        if ((b & xMask) == xMask) {
            int val = ((b & pBits[0]) ? 2 : 0) + ((b & pBits[1]) ? 1 : 0);
            int cell = 0;
            for (int k = 0; k < 4; ++k) cell = cell * 2 + ((b & vBits[k]) ? 1 : 0);
            l->hintTable[b] = true;
            l->groupValid[b] = true;
            l->decodeGroup[b] = uint8_t(val * 16 + cell);
        } else if ((b & xMask) != 0 && __builtin_popcount(unsigned(b)) >= 5) {
            l->paddingPool.push_back(uint8_t(b));
        }
    }
    if (l->paddingPool.empty()) return errors::New("custom table produced empty padding pool");
    l->padMarker = l->paddingPool.front();
    return std::shared_ptr<const byteLayout>(std::move(l));
}

Result<std::shared_ptr<const byteLayout>> resolveLayout(std::string_view preference,
                                                        std::string_view pattern) {
    std::string p(preference);
    for (char& c : p) c = char(std::tolower(uint8_t(c)));
    if (p == "ascii" || p == "prefer_ascii") {
        static const std::shared_ptr<const byteLayout> ascii = asciiLayout();
        return ascii;
    }
    if (p == "entropy" || p == "prefer_entropy" || p.empty()) {
        if (!trimLower(pattern).empty()) return newCustomLayout(pattern);
        static const std::shared_ptr<const byteLayout> entropy = entropyLayout();
        return entropy;
    }
    return gofmt::Errorf("invalid ascii mode: %s", std::string(preference));
}

uint32_t packHintsToKey(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    // A sorting network of four.
    if (b0 > b1) std::swap(b0, b1);
    if (b2 > b3) std::swap(b2, b3);
    if (b0 > b2) std::swap(b0, b2);
    if (b1 > b3) std::swap(b1, b3);
    if (b1 > b2) std::swap(b1, b2);
    return uint32_t(b0) << 24 | uint32_t(b1) << 16 | uint32_t(b2) << 8 | b3;
}

TablePtr Table::OppositeDirection() const {
    if (oppositeOwned_) return oppositeOwned_;
    if (auto back = oppositeBack_.lock()) return back;
    return shared_from_this();
}

namespace {

// By hint group: the grids (indices into GenerateAllGrids) that hold its value in its cell.
const std::array<std::array<uint64_t, 5>, 64>& hintGridMasks() {
    static const auto masks = [] {
        std::array<std::array<uint64_t, 5>, 64> m{};
        const auto& grids = GenerateAllGrids();
        for (size_t i = 0; i < grids.size(); ++i) {
            for (int c = 0; c < 16; ++c) m[size_t((grids[i][c] - 1) * 16 + c)][i / 64] |= 1ull << (i % 64);
        }
        return m;
    }();
    return masks;
}

bool hasGrid(const std::array<uint64_t, 5>& m, int grid) { return (m[size_t(grid) / 64] >> (grid % 64)) & 1; }

// A hint of value v (0..3) at a cell, as Table::Lookup keys it.
uint64_t hintWeight(int v, int cell) { return uint64_t(v) << (2 * cell) | uint64_t(1) << (32 + cell); }

alignas(64) uint16_t puzzleDisplaceArray[size_t(1) << 13];
// Every puzzle's key with its grid above kPuzzleKeyBits, in its slot.
std::vector<uint64_t>& puzzleSlotKeys() {
    static std::vector<uint64_t> slots(size_t(1) << Table::kPuzzleSlotBits);
    return slots;
}

// Every grid's puzzles in a perfect hash (hash and displace): each bucket of keys gets the first
// displacement that puts all of them in free slots. The same for every key and layout.
void buildPuzzleIndex() {
    constexpr int slotBits = 15, bucketBits = 13;
    static_assert(slotBits == Table::kPuzzleSlotBits && bucketBits == Table::kPuzzleBucketBits);
    const auto& grids = GenerateAllGrids();
    const auto& puzzles = puzzlesByGrid();
    std::vector<std::vector<uint64_t>> buckets(size_t(1) << bucketBits);
    for (size_t gi = 0; gi < grids.size(); ++gi) {
        for (const auto& cells : puzzles[gi]) {
            uint64_t key = 0;
            for (uint8_t c : cells) key |= hintWeight(grids[gi][c] - 1, c);
            buckets[size_t((key * Table::kPuzzleHash) >> (64 - bucketBits))].push_back(key | uint64_t(gi) << 48);
        }
    }
    std::vector<size_t> order(buckets.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return buckets[a].size() > buckets[b].size(); });
    std::vector<bool> used(size_t(1) << slotBits);
    std::vector<size_t> at;
    for (size_t bi : order) {
        const auto& keys = buckets[bi];
        if (keys.empty()) break;
        bool placed = false;
        for (uint32_t d = 0; d < (1u << slotBits) && !placed; ++d) {
            at.clear();
            placed = true;
            for (uint64_t e : keys) {
                const size_t s = size_t((((e & Table::kPuzzleKeyMask) * Table::kPuzzleHash) >> 20 & ((1u << slotBits) - 1)) ^ d);
                if (used[s] || std::find(at.begin(), at.end(), s) != at.end()) {
                    placed = false;
                    break;
                }
                at.push_back(s);
            }
            if (!placed) continue;
            puzzleDisplaceArray[bi] = uint16_t(d);
            for (size_t k = 0; k < keys.size(); ++k) {
                used[at[k]] = true;
                puzzleSlotKeys()[at[k]] = keys[k];
            }
        }
        // The constants are fixed: a failure here is a build fault, and the tests would see it.
        if (!placed) std::abort();
    }
}

}  // namespace

const uint16_t* const Table::puzzleDisplace_ = puzzleDisplaceArray;

Result<std::shared_ptr<Table>> newSingleDirectionTable(std::string_view key, std::string_view preference,
                                                       std::string_view pattern) {
    auto layout = resolveLayout(preference, pattern);
    if (!layout) return layout.Err();
    auto t = std::make_shared<Table>();
    t->layout_ = *layout;
    t->IsASCII = (*layout)->name == "ascii";
    t->PaddingPool = (*layout)->paddingPool;
    const auto& grids = GenerateAllGrids();
    const auto& puzzles = puzzlesByGrid();
    const std::vector<int> order = gridOrder(key);
    t->DecodeMap.reserve(24000);
    const byteLayout& lay = **layout;
    // The grids of no byte, in grid order.
    std::vector<int> otherGrids;
    {
        std::vector<bool> used(grids.size());
        for (int b = 0; b < 256; ++b) used[size_t(order[size_t(b)])] = true;
        for (int gi = 0; gi < int(grids.size()); ++gi)
            if (!used[size_t(gi)]) otherGrids.push_back(gi);
    }
    for (int c = 0; c < 256; ++c) {
        if (lay.hintTable[size_t(c)]) {
            t->hintClass_.Set(uint8_t(c));
            t->packedClass_.Set(uint8_t(c));
        }
        const uint8_t g = lay.decodeGroup[size_t(c)];
        // Only what the encoder writes (the ASCII layout also takes 0x7F and the high half as hints).
        if (!(lay.groupValid[size_t(c)] && g < 64 && lay.encodeGroup[g] == c)) continue;
        const auto& m = hintGridMasks()[g];
        for (int b = 0; b < 256; ++b)
            if (hasGrid(m, order[size_t(b)])) t->hintMasks_[size_t(c)].w[b / 64] |= 1ull << (b % 64);
        for (size_t k = 0; k < otherGrids.size(); ++k)
            if (hasGrid(m, otherGrids[k])) t->hintOthers_[size_t(c)] |= 1u << k;
    }
    t->packedClass_.Set(lay.padMarker);
    static std::once_flag indexBuilt;
    std::call_once(indexBuilt, buildPuzzleIndex);
    for (int c = 0; c < 256; ++c) {
        const uint8_t g = lay.decodeGroup[size_t(c)];
        const bool written = lay.groupValid[size_t(c)] && g < 64 && lay.encodeGroup[g] == c;
        t->hintWeights_[size_t(c)] = written ? hintWeight(g / 16, g % 16) : uint64_t(1) << 48;
    }
    std::vector<int> gridByte(grids.size(), -1);
    for (int b = 0; b < 256; ++b) gridByte[size_t(order[size_t(b)])] = b;
    const auto& slotKeys = puzzleSlotKeys();
    t->puzzleSlots_.assign(slotKeys.size(), 0);
    for (size_t s = 0; s < slotKeys.size(); ++s) {
        const uint64_t key = slotKeys[s] & Table::kPuzzleKeyMask;
        const int b = key == 0 ? -1 : gridByte[size_t(slotKeys[s] >> Table::kPuzzleKeyBits)];
        if (b >= 0) t->puzzleSlots_[s] = key | uint64_t(b) << Table::kPuzzleKeyBits;
    }
    for (int b = 0; b < 256; ++b) {
        const int gi = order[b];
        const Grid& g = grids[gi];
        auto& list = t->EncodeTable[b];
        list.reserve(puzzles[gi].size());
        for (const auto& cells : puzzles[gi]) {
            std::array<uint8_t, 4> hints;
            for (int k = 0; k < 4; ++k) hints[k] = (*layout)->encodeHint[g[cells[k]] - 1][cells[k]];
            list.push_back(hints);
            t->DecodeMap[packHintsToKey(hints[0], hints[1], hints[2], hints[3])] = uint8_t(b);
        }
    }
    for (int b = 0; b < 256; ++b) {
        t->EncodeStart[size_t(b)] = uint32_t(t->EncodeWords.size());
        t->EncodeCount[size_t(b)] = uint32_t(t->EncodeTable[size_t(b)].size());
        t->EncodeSpan[size_t(b)] = t->EncodeStart[size_t(b)] | t->EncodeCount[size_t(b)] << 16;
        for (const auto& h : t->EncodeTable[size_t(b)]) {
            t->EncodeWords.push_back(uint32_t(h[0]) | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16 |
                                     uint32_t(h[3]) << 24);
        }
    }
    return t;
}

uint32_t tableHintFingerprint(std::string_view key, std::string_view normalizedType, std::string_view up,
                              std::string_view down) {
    std::string text = "sudoku-table-hint";
    for (std::string_view part : {key, normalizedType}) {
        text.push_back('\0');
        text.append(part);
    }
    for (std::string_view part : {up, down}) {
        text.push_back('\0');
        text.append(trimLower(part));
    }
    uint8_t digest[32];
    crypto::Digest(crypto::Hash::SHA256, {{reinterpret_cast<const uint8_t*>(text.data()), text.size()}},
                   digest);
    return uint32_t(digest[0]) << 24 | uint32_t(digest[1]) << 16 | uint32_t(digest[2]) << 8 | digest[3];
}

Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view tableType,
                                    std::string_view pattern) {
    Result<ASCIIMode> mode = ParseASCIIMode(tableType);
    if (!mode) return mode.Err();
    const std::string_view upPattern = mode->uplink == Direction::Entropy ? pattern : std::string_view();
    const std::string_view downPattern = mode->downlink == Direction::Entropy ? pattern : std::string_view();
    Result<std::string> normalized = NormalizeASCIIMode(tableType);
    const uint32_t hint = tableHintFingerprint(key, *normalized, upPattern, downPattern);
    auto pref = [](Direction d) { return d == Direction::ASCII ? "prefer_ascii" : "prefer_entropy"; };
    auto up = newSingleDirectionTable(key, pref(mode->uplink), upPattern);
    if (!up) return up.Err();
    (*up)->hint_ = hint;
    if (mode->uplink != mode->downlink) {
        auto down = newSingleDirectionTable(key, pref(mode->downlink), downPattern);
        if (!down) return down.Err();
        (*down)->hint_ = hint;
        (*down)->oppositeBack_ = *up;
        (*up)->oppositeOwned_ = *down;
    }
    return TablePtr(*up);
}

}  // namespace core::sudoku::obfs
