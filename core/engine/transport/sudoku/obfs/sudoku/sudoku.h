#pragma once

// The Sudoku byte codecs: every payload byte travels as a four-clue 4x4 Sudoku puzzle whose grid
// stands for the byte (an order seeded by the key), or, on a packed downlink, as 6-bit groups in the
// layout's hint alphabet. Tables are built once per configuration and read by every connection.

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/transport/sudoku/obfs/sudoku/kernels.h"
#include "core/engine/transport/sudoku/obfs/sudoku/wrap.h"

namespace core::sudoku::obfs {

using runtime::Task;

using Grid = std::array<uint8_t, 16>;

// The 288 valid grids in lexicographic order.
const std::vector<Grid>& GenerateAllGrids();

enum class Direction : uint8_t { ASCII, Entropy };
struct ASCIIMode {
    Direction uplink = Direction::Entropy;
    Direction downlink = Direction::Entropy;
};
Result<ASCIIMode> ParseASCIIMode(std::string_view text);
Result<std::string> NormalizeASCIIMode(std::string_view text);

struct byteLayout {
    std::string name;
    uint8_t hintMask = 0;
    uint8_t hintValue = 0;
    uint8_t padMarker = 0;
    std::vector<uint8_t> paddingPool;
    std::array<bool, 256> hintTable{};
    std::array<std::array<uint8_t, 16>, 4> encodeHint{};
    std::array<uint8_t, 64> encodeGroup{};
    std::array<uint8_t, 256> decodeGroup{};
    std::array<bool, 256> groupValid{};
};
Result<std::shared_ptr<const byteLayout>> resolveLayout(std::string_view preference,
                                                        std::string_view pattern);
Result<std::shared_ptr<const byteLayout>> newCustomLayout(std::string_view pattern);

uint32_t packHintsToKey(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);

class Table;
using TablePtr = std::shared_ptr<const Table>;

class Table : public std::enable_shared_from_this<Table> {
  public:
    std::array<std::vector<std::array<uint8_t, 4>>, 256> EncodeTable;
    std::unordered_map<uint32_t, uint8_t> DecodeMap;
    std::vector<uint8_t> PaddingPool;
    bool IsASCII = false;
    // The encoder's copy of EncodeTable: every byte's puzzles as words (hint k in bits 8k..8k+7),
    // one after another, so that a byte costs one look-up in a block that stays in cache.
    std::vector<uint32_t> EncodeWords;
    std::array<uint32_t, 256> EncodeStart{};
    std::array<uint32_t, 256> EncodeCount{};
    // Both at once for the vector encoder: start in the low 16 bits, count above.
    std::array<uint32_t, 256> EncodeSpan{};

    const byteLayout& layout() const { return *layout_; }
    // The byte four hint bytes stand for, in any order; -1 where DecodeMap has no entry. The same
    // answer as DecodeMap, by array lookups.
    int Decode(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) const {
        // Each hint byte keeps the grids that hold its value in its cell (none for a byte that is
        // no hint the encoder writes): the bytes' grids by byte value, then the 32 grids of no
        // byte. A puzzle's four leave exactly one grid, which must be a byte's. No branch: where
        // the one grid lies is random.
        const HintMask &m0 = hintMasks_[b0], &m1 = hintMasks_[b1], &m2 = hintMasks_[b2], &m3 = hintMasks_[b3];
        uint64_t x[4];
        for (int w = 0; w < 4; ++w) x[w] = m0.w[w] & m1.w[w] & m2.w[w] & m3.w[w];
        const uint32_t others = hintOthers_[b0] & hintOthers_[b1] & hintOthers_[b2] & hintOthers_[b3];
        const uint64_t all = x[0] | x[1] | x[2] | x[3];
        const unsigned words = unsigned(x[0] != 0) + (x[1] != 0) + (x[2] != 0) + (x[3] != 0);
        const unsigned at = unsigned(x[1] != 0) + 2 * (x[2] != 0) + 3 * (x[3] != 0);
        const bool one = words == 1 && (all & (all - 1)) == 0 && others == 0;
        return one ? int(at * 64 + unsigned(std::countr_zero(all))) : -1;
    }
    // The same answer again, by one look-up in a hash of every grid's puzzles: the four hints'
    // weights ORed give a key that does not depend on their order, and its slot holds that key
    // (so a set that is no puzzle never matches) with the byte of the puzzle's grid.
    static constexpr int kPuzzleKeyBits = 48;
    static constexpr uint64_t kPuzzleKeyMask = (uint64_t(1) << kPuzzleKeyBits) - 1;
    static constexpr int kPuzzleSlotBits = 15, kPuzzleBucketBits = 13;
    static constexpr uint64_t kPuzzleHash = 0x9E3779B97F4A7C15ull;
    uint64_t puzzleKey(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) const {
        return hintWeights_[b0] | hintWeights_[b1] | hintWeights_[b2] | hintWeights_[b3];
    }
    // The slot's entry: the byte above kPuzzleKeyBits when its low bits equal the key.
    uint64_t puzzleEntry(uint64_t key) const {
        const uint64_t h = key * kPuzzleHash;
        return puzzleSlots_[((h >> 20) & ((1u << kPuzzleSlotBits) - 1)) ^ puzzleDisplace_[h >> (64 - kPuzzleBucketBits)]];
    }
    int Lookup(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) const {
        const uint64_t key = puzzleKey(b0, b1, b2, b3);
        const uint64_t e = puzzleEntry(key);
        return (e & kPuzzleKeyMask) == key ? int(e >> kPuzzleKeyBits) : -1;
    }
    struct alignas(32) HintMask {
        uint64_t w[4];
    };
    // The hint bytes, and for the packed reader the hint bytes and the marker.
    const ByteClass& hintClass() const { return hintClass_; }
    const ByteClass& packedClass() const { return packedClass_; }
    // The table of the other direction (this one when both directions are alike).
    TablePtr OppositeDirection() const;
    uint32_t Hint() const { return hint_; }

  private:
    friend Result<TablePtr> NewTableWithCustom(std::string_view, std::string_view, std::string_view);
    friend Result<std::shared_ptr<Table>> newSingleDirectionTable(std::string_view, std::string_view,
                                                                  std::string_view);
    std::shared_ptr<const byteLayout> layout_;
    // By wire byte: the grids, as bits, that hold its hint's value in its cell (bit b: the grid of
    // byte b; in others, the grids of no byte); none for a byte the encoder never writes.
    std::array<HintMask, 256> hintMasks_{};
    // By wire byte: its value at its cell's two bits and its cell at bit 32 + cell; a byte the
    // encoder never writes has a bit no key has. The slots: every puzzle's key with its grid's
    // byte, zero for the grids of no byte and for empty slots (no key is zero).
    static const uint16_t* const puzzleDisplace_;
    std::array<uint64_t, 256> hintWeights_{};
    std::vector<uint64_t> puzzleSlots_;
    std::array<uint32_t, 256> hintOthers_{};
    ByteClass hintClass_, packedClass_;
    // The pair refers to each other; the uplink owns the downlink and the downlink points back weakly.
    std::shared_ptr<const Table> oppositeOwned_;
    std::weak_ptr<const Table> oppositeBack_;
    uint32_t hint_ = 0;
};

Result<std::shared_ptr<Table>> newSingleDirectionTable(std::string_view key, std::string_view preference,
                                                       std::string_view pattern);
// The uplink table of the pair; its OppositeDirection is the downlink table.
Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view tableType,
                                    std::string_view pattern);
uint32_t tableHintFingerprint(std::string_view key, std::string_view normalizedType, std::string_view up,
                              std::string_view down);

// The per-connection generator (splitmix64), owned by one connection and used under its write side.
// Each output depends on the state only through one addition, so the several draws of a byte
// overlap instead of waiting for one another.
class sudokuRand {
  public:
    explicit sudokuRand(uint64_t seed);
    // Inline: the encoders draw several times per byte.
    uint64_t Uint64() {
        haveCached_ = false;
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t Uint32() {
        if (haveCached_) {
            haveCached_ = false;
            return cached_;
        }
        const uint64_t v = Uint64();
        cached_ = uint32_t(v);
        haveCached_ = true;
        return uint32_t(v >> 32);
    }
    int Intn(int n) { return n < 2 ? 0 : int((uint64_t(uint32_t(n)) * Uint32()) >> 32); }

  private:
    uint64_t state_;
    uint32_t cached_ = 0;
    bool haveCached_ = false;
};
sudokuRand newSeededRand();
inline int fastIntnFromUint32(int n, uint32_t v) { return int((uint64_t(uint32_t(n)) * v) >> 32); }
uint64_t pickPaddingThreshold(sudokuRand& g, int min, int max);

Task<net::IoResult> writeSudoku(net::Conn& conn, const Table& table, sudokuRand& rng, uint64_t threshold,
                                std::span<const uint8_t> p);
// Writes the full encoding of p to out (room for 9 * p.size() + 1 + kEncodeSlack bytes: the
// vector form stores 16 bytes at a time) and returns its length.
inline constexpr size_t kEncodeSlack = 16;
size_t encodeSudoku(const Table& table, sudokuRand& rng, uint64_t threshold, std::span<const uint8_t> p,
                    uint8_t* out);
// The portable form, which the tests also run where the vector form is taken.
size_t encodePortable(const Table& table, sudokuRand& rng, uint64_t threshold, std::span<const uint8_t> p,
                      uint8_t* out);
// Input bytes per encoded write, so that the output fits one pooled buffer.
inline constexpr size_t kSudokuChunk = 7000;
inline constexpr size_t kPackedChunk = 20000;

extern const Error ErrMapMiss;  // "INVALID_SUDOKU_MAP_MISS"

// Decoded bytes that did not fit the caller's buffer.
struct pendingBuffer {
    std::vector<uint8_t> data;
    size_t off = 0;
    size_t Len() const { return data.size() - off; }
    size_t Take(std::span<uint8_t> p);
};

// A stream carried as Sudoku puzzles in both directions. With record set, every raw byte read is
// kept until StopRecording, for a server that hands a failed client to its fallback.
class Conn final : public wrapConn {
  public:
    Conn(net::ConnPtr conn, TablePtr table, int paddingMin, int paddingMax, bool record);

    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;

    void StopRecording();
    std::vector<uint8_t> GetBufferedAndRecorded() const;
    // Decodes raw input into p from delivered on (the rest to pending); false on a map miss.
    // Consumes in (its bytes are overwritten: the hints are gathered in place first).
    bool decodeChunk(std::span<uint8_t> in, std::span<uint8_t> p, size_t& delivered);
    const TablePtr& table() const { return table_; }

  private:
    TablePtr table_;
    mutable std::mutex recordLock_;  // guards recorder_
    std::vector<uint8_t> recorder_;
    bool recording_ = false;
    pendingBuffer pending_;
    std::array<uint8_t, 4> hintBuf_{};
    int hintCount_ = 0;
    bool mapMissed_ = false;
    sudokuRand rng_;
    uint64_t paddingThreshold_ = 0;
};

// The server's pure downlink: a Sudoku encoder only.
class DownlinkWriter final : public wrapConn {
  public:
    DownlinkWriter(net::ConnPtr conn, TablePtr table, int paddingMin, int paddingMax);
    Task<net::IoResult> Read(std::span<uint8_t>) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;

  private:
    TablePtr table_;
    sudokuRand rng_;
    uint64_t paddingThreshold_ = 0;
};

// The packed downlink: 6-bit groups as hint-shaped bytes, three payload bytes in four wire bytes.
class PackedConn final : public wrapConn {
  public:
    PackedConn(net::ConnPtr conn, TablePtr table, int paddingMin, int paddingMax);

    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;
    // Sends the bits a write left behind (none: writes end on whole groups) and maybe one padding byte.
    Task<Error> Flush();

    // The wire bytes of one write (room for 3 * p.size() + 24 + kEncodeSlack bytes); returns their count.
    size_t encode(std::span<const uint8_t> p, uint8_t* out);

  private:
    // Consumes raw (gathered in place); returns how much of p is filled, from i on.
    size_t decodeChunk(std::span<uint8_t> raw, std::span<uint8_t> p, size_t i);
    void maybePad(uint8_t*& out);
    void forcedPad(uint8_t*& out);
    void group(uint8_t g, uint8_t*& out);
    void feed(uint8_t b, uint8_t*& out);

    TablePtr table_;
    pendingBuffer pending_;
    uint64_t bitBuf_ = 0;
    int bitCount_ = 0;
    uint64_t readBitBuf_ = 0;
    int readBits_ = 0;
    sudokuRand rng_;
    uint64_t paddingThreshold_ = 0;
    uint8_t padMarker_ = 0;
    std::vector<uint8_t> padPool_;
};

// The server's downlink writer: pure gives a DownlinkWriter and no flush; otherwise a PackedConn
// whose Flush the caller runs before it closes or half-closes.
struct ServerDownlink {
    net::ConnPtr writer;
    std::shared_ptr<PackedConn> packed;  // set for the packed downlink
};
ServerDownlink NewServerDownlinkWriter(net::ConnPtr conn, TablePtr table, int paddingMin, int paddingMax,
                                       bool pure);

}  // namespace core::sudoku::obfs
