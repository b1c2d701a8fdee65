// The codecs' hot loops. The vector forms need AVX2 and are taken only when the processor has it;
// the portable forms are the reference the tests hold the vector forms to.

#include "core/engine/transport/sudoku/obfs/sudoku/kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/engine/transport/sudoku/obfs/sudoku/sudoku.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define ZV_SUDOKU_AVX2 __attribute__((target("avx2,popcnt,bmi")))
#endif

namespace core::sudoku::obfs {

void ByteClass::Set(uint8_t c) {
    in[c] = true;
    (c < 0x80 ? low : high)[c & 15] |= uint8_t(1u << ((c >> 4) & 7));
}

size_t gatherPortable(const ByteClass& cls, uint8_t* buf, size_t n) {
    const bool* in = cls.in.data();
    size_t m = 0;
    // Each byte is written and the position moves only for a kept one: no branch on random padding.
    for (size_t x = 0; x < n; ++x) {
        const uint8_t c = buf[x];
        buf[m] = c;
        m += in[c];
    }
    return m;
}

size_t decodePortable(const Table& table, const uint8_t* h, size_t groups, uint8_t* out) {
    for (size_t g = 0; g < groups; ++g) {
        const int v = table.Decode(h[4 * g], h[4 * g + 1], h[4 * g + 2], h[4 * g + 3]);
        if (v < 0) return g;
        out[g] = uint8_t(v);
    }
    return groups;
}

size_t decodeLookup(const Table& table, const uint8_t* h, size_t groups, uint8_t* out) {
    // Eight groups a step with no branch between them, so that their loads overlap, written only
    // once all eight are good (out may be h); a step with a miss is done again one group at a time.
    size_t g = 0;
    for (; g + 8 <= groups; g += 8) {
        uint64_t e[8], bad = 0;
#pragma GCC unroll 8
        for (size_t k = 0; k < 8; ++k) {
            const uint8_t* q = h + 4 * (g + k);
            const uint64_t key = table.puzzleKey(q[0], q[1], q[2], q[3]);
            e[k] = table.puzzleEntry(key);
            bad |= (e[k] ^ key) & Table::kPuzzleKeyMask;
        }
        if (bad != 0) break;
#pragma GCC unroll 8
        for (size_t k = 0; k < 8; ++k) out[g + k] = uint8_t(e[k] >> Table::kPuzzleKeyBits);
    }
    for (; g < groups; ++g) {
        const int v = table.Lookup(h[4 * g], h[4 * g + 1], h[4 * g + 2], h[4 * g + 3]);
        if (v < 0) return g;
        out[g] = uint8_t(v);
    }
    return groups;
}

uint8_t* encodePackedUnitsPortable(const packedUnits& u, sudokuRand& shared, const uint8_t* in, size_t units,
                                   uint8_t* o) {
    // 16 bits of a draw decide a slot and 16 pick its byte. The pad is always written and kept
    // only when the test passes, with the generator in registers.
    sudokuRand rng = shared;
    const uint8_t* enc = u.encodeGroup;
    auto slot = [&](uint32_t r) {
        *o = u.pool[((r >> 16) & 0xFFFF) * u.poolSize >> 16];
        o += (r & 0xFFFF) < u.keepBelow;
    };
    for (size_t k = 0; k < 3 * units; k += 3) {
        const uint8_t a = in[k], b = in[k + 1], c = in[k + 2];
        const uint64_t r0 = rng.Uint64(), r1 = rng.Uint64();
        slot(uint32_t(r0));
        *o++ = enc[a >> 2];
        slot(uint32_t(r0 >> 32));
        *o++ = enc[(a & 3) << 4 | b >> 4];
        slot(uint32_t(r1));
        *o++ = enc[(b & 15) << 2 | c >> 6];
        slot(uint32_t(r1 >> 32));
        *o++ = enc[c & 63];
    }
    shared = rng;
    return o;
}

namespace {

#ifdef ZV_SUDOKU_AVX2

// By an 8-bit mask of kept bytes: where each kept byte of eight comes from.
constexpr std::array<std::array<uint8_t, 8>, 256> kPack = [] {
    std::array<std::array<uint8_t, 8>, 256> t{};
    for (int m = 0; m < 256; ++m) {
        int k = 0;
        for (int b = 0; b < 8; ++b)
            if (m & (1 << b)) t[size_t(m)][size_t(k++)] = uint8_t(b);
        for (; k < 8; ++k) t[size_t(m)][size_t(k)] = 0x80;
    }
    return t;
}();

ZV_SUDOKU_AVX2 inline uint8_t* pack8(uint64_t bytes, unsigned mask, uint8_t* out) {
    const __m128i ctl = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPack[mask].data()));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(_mm_cvtsi64_si128(int64_t(bytes)), ctl));
    return out + std::popcount(mask);
}

ZV_SUDOKU_AVX2 size_t gatherAVX2(const ByteClass& cls, uint8_t* buf, size_t n) {
    const __m256i low = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cls.low.data())));
    const __m256i high =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cls.high.data())));
    const __m256i bit = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16,
                                         32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
    const __m256i nib = _mm256_set1_epi8(0x0F), top = _mm256_set1_epi8(int8_t(0x80));
    uint8_t* out = buf;
    size_t x = 0;
    for (; x + 32 <= n; x += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + x));
        const __m256i lo = _mm256_and_si256(v, nib);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nib);
        const __m256i sel = _mm256_and_si256(v, top);
        // A table index with its top bit set reads zero: each half answers for its own bytes.
        const __m256i t = _mm256_or_si256(_mm256_shuffle_epi8(low, _mm256_or_si256(lo, sel)),
                                          _mm256_shuffle_epi8(high, _mm256_or_si256(lo, _mm256_xor_si256(sel, top))));
        const __m256i miss = _mm256_cmpeq_epi8(_mm256_and_si256(t, _mm256_shuffle_epi8(bit, hi)), _mm256_setzero_si256());
        const uint32_t keep = ~uint32_t(_mm256_movemask_epi8(miss));
        // v is in registers: writing at out (never past x + 32) cannot spoil what is still to read.
        const __m128i a = _mm256_castsi256_si128(v), b = _mm256_extracti128_si256(v, 1);
        out = pack8(uint64_t(_mm_cvtsi128_si64(a)), keep & 0xFF, out);
        out = pack8(uint64_t(_mm_extract_epi64(a, 1)), (keep >> 8) & 0xFF, out);
        out = pack8(uint64_t(_mm_cvtsi128_si64(b)), (keep >> 16) & 0xFF, out);
        out = pack8(uint64_t(_mm_extract_epi64(b, 1)), keep >> 24, out);
    }
    const bool* in = cls.in.data();
    size_t m = size_t(out - buf);
    for (; x < n; ++x) {
        const uint8_t c = buf[x];
        buf[m] = c;
        m += in[c];
    }
    return m;
}

// The encoder's output of one byte, by padding mask m (bit 0: the slot before the puzzle, bit k:
// the slot before its k-th hint) and hint order: where each wire byte comes from in a vector that
// holds the next pad bytes in its low half and the puzzle's four hints from byte 8 on.
struct emitTable {
    std::array<std::array<uint8_t, 16>, 32 * 24> ctl{};
    std::array<uint8_t, 32> len{}, pads{};
};
constexpr emitTable kEmit = [] {
    emitTable t{};
    for (int m = 0; m < 32; ++m) {
        t.pads[size_t(m)] = uint8_t(std::popcount(unsigned(m)));
        t.len[size_t(m)] = uint8_t(4 + std::popcount(unsigned(m)));
        for (int q = 0; q < 24; ++q) {
            auto& c = t.ctl[size_t(m * 24 + q)];
            c.fill(0x80);
            size_t at = 0;
            uint8_t pad = 0;
            if (m & 1) c[at++] = pad++;
            for (int k = 0; k < 4; ++k) {
                if (m & (2 << k)) c[at++] = pad++;
                c[at++] = uint8_t(8 + kHintOrders[size_t(q)][size_t(k)]);
            }
        }
    }
    return t;
}();

// Four xorshift128+ generators side by side, seeded from the connection's generator at each call.
struct vectorRand {
    __m256i s0, s1;
    ZV_SUDOKU_AVX2 explicit vectorRand(sudokuRand& g) {
        alignas(32) uint64_t seed[8];
        for (auto& x : seed) x = g.Uint64() | 1;  // a lane of zeros would stay zero
        s0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(seed));
        s1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(seed + 4));
    }
    ZV_SUDOKU_AVX2 __m256i Next() {
        __m256i x = s0;
        const __m256i y = s1;
        s0 = y;
        x = _mm256_xor_si256(x, _mm256_slli_epi64(x, 23));
        s1 = _mm256_xor_si256(_mm256_xor_si256(x, y), _mm256_xor_si256(_mm256_srli_epi64(x, 17), _mm256_srli_epi64(y, 26)));
        return _mm256_add_epi64(s1, y);
    }
};

// The high and low halves of eight 32-bit products.
ZV_SUDOKU_AVX2 inline void mul32(__m256i a, __m256i b, __m256i& hi, __m256i& lo) {
    const __m256i even = _mm256_mul_epu32(a, b);
    const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
    hi = _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
    lo = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
}

ZV_SUDOKU_AVX2 size_t encodeAVX2(const Table& table, sudokuRand& shared, uint64_t threshold,
                                 std::span<const uint8_t> p, uint8_t* out) {
    if (p.empty()) return 0;
    // A copy in registers: the output writes could otherwise alias the generator's state.
    sudokuRand rng = shared;
    vectorRand vr(rng);
    const auto& poolBytes = table.PaddingPool;
    const uint32_t poolSize = uint32_t(poolBytes.size());
    const uint32_t keepBelow = poolSize == 0 ? 0 : uint32_t(std::min<uint64_t>(threshold >> 16, 65536));
    // A slot keeps its pad when a 16-bit draw is below keepBelow; at the full rate every slot does.
    const __m256i below = _mm256_set1_epi16(int16_t(uint16_t((keepBelow & 0xFFFF) ^ 0x8000)));
    const __m256i full = _mm256_set1_epi16(keepBelow >= 65536 ? 31 : 0), flip = _mm256_set1_epi16(int16_t(0x8000));
    const uint32_t* words = table.EncodeWords.data();
    const int* span = reinterpret_cast<const int*>(table.EncodeSpan.data());
    const uint8_t* pool = poolBytes.data();
    // The pool (at most 64 bytes in every layout; more are read one by one) as four shuffle tables.
    const bool poolInVectors = poolSize <= 64;
    alignas(16) uint8_t poolTable[64] = {};
    std::memcpy(poolTable, pool, std::min<size_t>(poolSize, 64));
    __m256i pt[4];
    for (int k = 0; k < 4; ++k)
        pt[k] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(poolTable + 16 * k)));

    constexpr size_t kBlock = 256;
    alignas(32) uint32_t hint[kBlock];
    alignas(32) uint32_t ctl[kBlock];
    alignas(32) uint16_t mask[kBlock];
    alignas(32) uint8_t pads[5 * kBlock + 32] = {};
    uint8_t* o = out;
    for (size_t at = 0; at < p.size(); at += kBlock) {
        const size_t n = std::min(kBlock, p.size() - at);
        uint8_t in[kBlock + 16] = {};
        std::memcpy(in, p.data() + at, n);
        // Sixteen bytes at a time: the puzzle, the hint order and the five padding tests of each.
        for (size_t i = 0; i < n; i += 16) {
            __m256i m = full;
            for (int k = 0; k < 5; ++k) {
                const __m256i r = _mm256_xor_si256(vr.Next(), flip);
                m = _mm256_or_si256(m, _mm256_and_si256(_mm256_cmpgt_epi16(below, r), _mm256_set1_epi16(int16_t(1 << k))));
            }
            _mm256_store_si256(reinterpret_cast<__m256i*>(mask + i), m);
            for (int half = 0; half < 2; ++half) {
                const __m256i b = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i + 8 * half)));
                const __m256i sc = _mm256_i32gather_epi32(span, b, 4);
                __m256i pick, frac, order, unused;
                mul32(vr.Next(), _mm256_srli_epi32(sc, 16), pick, frac);
                mul32(frac, _mm256_set1_epi32(24), order, unused);
                const __m256i idx = _mm256_add_epi32(_mm256_and_si256(sc, _mm256_set1_epi32(0xFFFF)), pick);
                _mm256_store_si256(reinterpret_cast<__m256i*>(hint + i + 8 * half), idx);
                const __m256i mm = _mm256_cvtepu16_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(mask + i + 8 * half)));
                _mm256_store_si256(reinterpret_cast<__m256i*>(ctl + i + 8 * half),
                                   _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(mm, 4), _mm256_slli_epi32(mm, 3)), order));
            }
        }
        // The puzzles, in a loop of their own: the table is bigger than the first cache, and
        // gathers without other work between them overlap. The pads the masks take, counted.
        __m256i padCount = _mm256_setzero_si256();
        const __m256i ones = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3,
                                              1, 2, 2, 3, 2, 3, 3, 4);
        for (size_t i = 0; i < n; i += 16) {
            for (size_t k = i; k < i + 16; k += 8) {
                const __m256i idx = _mm256_load_si256(reinterpret_cast<const __m256i*>(hint + k));
                _mm256_store_si256(reinterpret_cast<__m256i*>(hint + k),
                                   _mm256_i32gather_epi32(reinterpret_cast<const int*>(words), idx, 4));
            }
            __m256i m = _mm256_load_si256(reinterpret_cast<const __m256i*>(mask + i));
            if (n - i < 16) {  // the lanes past the end take no pads
                alignas(32) uint16_t part[16] = {};
                std::memcpy(part, mask + i, 2 * (n - i));
                m = _mm256_load_si256(reinterpret_cast<const __m256i*>(part));
            }
            const __m256i c = _mm256_add_epi16(_mm256_shuffle_epi8(ones, _mm256_and_si256(m, _mm256_set1_epi16(15))),
                                               _mm256_srli_epi16(m, 4));
            padCount = _mm256_add_epi64(padCount, _mm256_sad_epu8(c, _mm256_setzero_si256()));
        }
        alignas(32) uint64_t counts[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(counts), padCount);
        const size_t need = size_t(counts[0] + counts[1] + counts[2] + counts[3]);
        // The pad bytes those masks take, 32 to a step.
        for (size_t j = 0; j < need; j += 32) {
            const __m256i r0 = _mm256_mulhi_epu16(vr.Next(), _mm256_set1_epi16(int16_t(poolSize)));
            const __m256i r1 = _mm256_mulhi_epu16(vr.Next(), _mm256_set1_epi16(int16_t(poolSize)));
            if (!poolInVectors) {
                alignas(32) uint16_t ix[32];
                _mm256_store_si256(reinterpret_cast<__m256i*>(ix), r0);
                _mm256_store_si256(reinterpret_cast<__m256i*>(ix + 16), r1);
                for (size_t k = 0; k < 32; ++k) pads[j + k] = pool[ix[k]];
                continue;
            }
            const __m256i ix = _mm256_permute4x64_epi64(_mm256_packus_epi16(r0, r1), 0xD8);
            __m256i v = _mm256_shuffle_epi8(pt[0], ix);
            for (int k = 1; k < 4; ++k) {
                const __m256i hit = _mm256_cmpgt_epi8(ix, _mm256_set1_epi8(int8_t(16 * k - 1)));
                v = _mm256_blendv_epi8(v, _mm256_shuffle_epi8(pt[k], ix), hit);
            }
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(pads + j), v);
        }
        // Each byte: its pads and hints shuffled into place, 16 bytes stored, the length kept.
        const uint8_t* pp = pads;
        for (size_t i = 0; i < n; ++i) {
            uint64_t padWord;
            std::memcpy(&padWord, pp, 8);
            const __m128i v = _mm_set_epi64x(int64_t(hint[i]), int64_t(padWord));
            const __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(kEmit.ctl[ctl[i]].data()));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(v, c));
            o += kEmit.len[mask[i]];
            pp += kEmit.pads[mask[i]];
        }
    }
    // One more slot after the last byte.
    if (keepBelow != 0) {
        const uint64_t r = rng.Uint64();
        *o = pool[(((r >> 16) & 0xFFFF) * poolSize) >> 16];
        o += (r & 0xFFFF) < keepBelow;
    }
    shared = rng;
    return size_t(o - out);
}

// By a 4-bit mask of kept slots, for one unit: where each wire byte comes from (pads from byte 0,
// the four group bytes from byte 8 on).
struct packedEmitTable {
    std::array<std::array<uint8_t, 16>, 16> ctl{};
    std::array<uint8_t, 16> len{}, pads{};
};
constexpr packedEmitTable kPackedEmit = [] {
    packedEmitTable t{};
    for (int m = 0; m < 16; ++m) {
        t.pads[size_t(m)] = uint8_t(std::popcount(unsigned(m)));
        t.len[size_t(m)] = uint8_t(4 + std::popcount(unsigned(m)));
        auto& c = t.ctl[size_t(m)];
        c.fill(0x80);
        size_t at = 0;
        uint8_t pad = 0;
        for (int k = 0; k < 4; ++k) {
            if (m & (1 << k)) c[at++] = pad++;
            c[at++] = uint8_t(8 + k);
        }
    }
    return t;
}();

// 64 table bytes looked up by the 6-bit values of idx (32 at once).
ZV_SUDOKU_AVX2 inline __m256i lookup64(const __m256i (&t)[4], __m256i idx) {
    __m256i v = _mm256_shuffle_epi8(t[0], idx);
    for (int k = 1; k < 4; ++k) {
        const __m256i hit = _mm256_cmpgt_epi8(idx, _mm256_set1_epi8(int8_t(16 * k - 1)));
        v = _mm256_blendv_epi8(v, _mm256_shuffle_epi8(t[k], idx), hit);
    }
    return v;
}

ZV_SUDOKU_AVX2 void loadTable64(const uint8_t* bytes, size_t n, __m256i (&t)[4]) {
    alignas(16) uint8_t table[64] = {};
    std::memcpy(table, bytes, std::min<size_t>(n, 64));
    for (int k = 0; k < 4; ++k)
        t[k] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table + 16 * k)));
}

ZV_SUDOKU_AVX2 uint8_t* encodePackedAVX2(const packedUnits& u, sudokuRand& shared, const uint8_t* in, size_t units,
                                         uint8_t* o) {
    if (units == 0 || u.poolSize > 64) return encodePackedUnitsPortable(u, shared, in, units, o);
    sudokuRand rng = shared;
    vectorRand vr(rng);
    __m256i enc[4], pool[4];
    loadTable64(u.encodeGroup, 64, enc);
    loadTable64(u.pool, u.poolSize, pool);
    const __m256i below = _mm256_set1_epi16(int16_t(uint16_t((u.keepBelow & 0xFFFF) ^ 0x8000)));
    const __m256i flip = _mm256_set1_epi16(int16_t(0x8000));
    const uint32_t fullMask = u.keepBelow >= 65536 ? 0xFFFFFFFFu : 0;
    // Eight units (24 bytes, 32 groups) a step: the groups as 6-bit values by the usual split of
    // three bytes into four, through the layout's table, and one draw for each slot.
    const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    alignas(32) uint8_t groups[32];
    uint8_t pads[32 + 8];
    for (size_t done = 0; done < units; done += 8) {
        const size_t n = std::min<size_t>(8, units - done);
        uint8_t block[32] = {};
        std::memcpy(block, in + 3 * done, 3 * n);
        const __m256i raw = _mm256_setr_m128i(
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)), spread),
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 12)), spread));
        const __m256i hiPart = _mm256_mulhi_epu16(_mm256_and_si256(raw, _mm256_set1_epi32(0x0FC0FC00)),
                                                  _mm256_set1_epi32(0x04000040));
        const __m256i loPart = _mm256_mullo_epi16(_mm256_and_si256(raw, _mm256_set1_epi32(0x003F03F0)),
                                                  _mm256_set1_epi32(0x01000010));
        _mm256_store_si256(reinterpret_cast<__m256i*>(groups), lookup64(enc, _mm256_or_si256(hiPart, loPart)));
        const __m256i r0 = _mm256_xor_si256(vr.Next(), flip), r1 = _mm256_xor_si256(vr.Next(), flip);
        const uint32_t kept = uint32_t(_mm256_movemask_epi8(_mm256_permute4x64_epi64(
                                  _mm256_packs_epi16(_mm256_cmpgt_epi16(below, r0), _mm256_cmpgt_epi16(below, r1)), 0xD8))) |
                              fullMask;
        const __m256i pi = _mm256_permute4x64_epi64(
            _mm256_packus_epi16(_mm256_mulhi_epu16(vr.Next(), _mm256_set1_epi16(int16_t(u.poolSize))),
                                _mm256_mulhi_epu16(vr.Next(), _mm256_set1_epi16(int16_t(u.poolSize)))),
            0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pads), lookup64(pool, pi));
        const uint8_t* pp = pads;
        for (size_t k = 0; k < n; ++k) {
            const unsigned m = (kept >> (4 * k)) & 15;
            uint64_t padWord;
            uint32_t groupWord;
            std::memcpy(&padWord, pp, 8);
            std::memcpy(&groupWord, groups + 4 * k, 4);
            const __m128i v = _mm_set_epi64x(int64_t(groupWord), int64_t(padWord));
            const __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(kPackedEmit.ctl[m].data()));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(v, c));
            o += kPackedEmit.len[m];
            pp += kPackedEmit.pads[m];
        }
    }
    shared = rng;
    return o;
}

bool haveAVX2() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    return has;
}

#endif

}  // namespace

size_t gatherClass(const ByteClass& cls, uint8_t* buf, size_t n) {
#ifdef ZV_SUDOKU_AVX2
    if (haveAVX2()) return gatherAVX2(cls, buf, n);
#endif
    return gatherPortable(cls, buf, n);
}

size_t encodeSudoku(const Table& table, sudokuRand& rng, uint64_t threshold, std::span<const uint8_t> p,
                    uint8_t* out) {
#ifdef ZV_SUDOKU_AVX2
    if (haveAVX2()) return encodeAVX2(table, rng, threshold, p, out);
#endif
    return encodePortable(table, rng, threshold, p, out);
}

uint8_t* encodePackedUnits(const packedUnits& u, sudokuRand& rng, const uint8_t* in, size_t units, uint8_t* out) {
#ifdef ZV_SUDOKU_AVX2
    if (haveAVX2()) return encodePackedAVX2(u, rng, in, units, out);
#endif
    return encodePackedUnitsPortable(u, rng, in, units, out);
}

size_t decodeGroups(const Table& table, const uint8_t* h, size_t groups, uint8_t* out) {
    return decodeLookup(table, h, groups, out);
}

}  // namespace core::sudoku::obfs
