#pragma once

// The hot loops of the Sudoku codecs, each in a portable form and, where the processor has AVX2, a
// vector form chosen once at run time. Both forms give the same bytes.

#include <array>
#include <cstddef>
#include <cstdint>

namespace core::sudoku::obfs {

class Table;

// The 24 orderings of a puzzle's four hints, in lexicographic order.
inline constexpr std::array<std::array<uint8_t, 4>, 24> kHintOrders = [] {
    std::array<std::array<uint8_t, 4>, 24> out{};
    size_t n = 0;
    for (uint8_t a = 0; a < 4; ++a)
        for (uint8_t b = 0; b < 4; ++b)
            for (uint8_t c = 0; c < 4; ++c)
                for (uint8_t d = 0; d < 4; ++d)
                    if (a != b && a != c && a != d && b != c && b != d && c != d) out[n++] = {a, b, c, d};
    return out;
}();

// A set of byte values, with the nibble tables that test 32 bytes at once: byte c is in the set
// when bit (c >> 4) & 7 of low[c & 15] (values below 0x80) or of high[c & 15] (the rest) is set.
struct ByteClass {
    std::array<bool, 256> in{};
    std::array<uint8_t, 16> low{}, high{};
    void Set(uint8_t c);
};

// Moves the bytes of buf[0, n) that are in the class to its front, in order; returns their count.
size_t gatherClass(const ByteClass& cls, uint8_t* buf, size_t n);

// Decodes groups of four hint bytes from h into out (out may be h: it never gets ahead of the
// input); stops before the first group that stands for no byte and returns how many it decoded.
// By the table's puzzle hash (decodeLookup); decodePortable is the grid-mask reference.
size_t decodeGroups(const Table& table, const uint8_t* h, size_t groups, uint8_t* out);

class sudokuRand;

// The packed encoder's steady part: units of three bytes as four groups (encodeGroup), each group
// after a padding slot kept when a 16-bit draw is below keepBelow (65536: always), pads drawn from
// pool. Writes at out (room for 8 bytes a unit and 16 more) and returns the new end.
struct packedUnits {
    const uint8_t* encodeGroup;  // 64 entries
    const uint8_t* pool;
    uint32_t poolSize;
    uint32_t keepBelow;
};
uint8_t* encodePackedUnits(const packedUnits& u, sudokuRand& rng, const uint8_t* in, size_t units, uint8_t* out);

// The portable forms, for the tests that hold the vector forms to them.
size_t gatherPortable(const ByteClass& cls, uint8_t* buf, size_t n);
size_t decodePortable(const Table& table, const uint8_t* h, size_t groups, uint8_t* out);
size_t decodeLookup(const Table& table, const uint8_t* h, size_t groups, uint8_t* out);
uint8_t* encodePackedUnitsPortable(const packedUnits& u, sudokuRand& rng, const uint8_t* in, size_t units,
                                   uint8_t* out);

}  // namespace core::sudoku::obfs
