// Grids, layouts and tables by their fixed values, and both codecs against their own readers over
// scripted streams (chunking, padding and order of hints varied).

#include "core/engine/transport/sudoku/obfs/sudoku/sudoku.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/engine/common/net/testing.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"

namespace core::sudoku::obfs {
namespace {

using net::testing::ScriptConn;
using runtime::RunSync;
using runtime::Task;

std::string GridText(const Grid& g) {
    std::string s;
    for (int i = 0; i < 16; ++i) {
        if (i && i % 4 == 0) s += ' ';
        s += char('0' + g[i]);
    }
    return s;
}

TEST(SudokuGrids, AllGridsInOrder) {
    const auto& grids = GenerateAllGrids();
    ASSERT_EQ(grids.size(), 288u);
    EXPECT_EQ(GridText(grids.front()), "1234 3412 2143 4321");
    EXPECT_EQ(GridText(grids.back()), "4321 2143 3412 1234");
    EXPECT_TRUE(std::is_sorted(grids.begin(), grids.end()));
    EXPECT_EQ(std::set<Grid>(grids.begin(), grids.end()).size(), 288u);
}

TEST(SudokuTables, ParseAndNormalizeModes) {
    struct Case {
        const char* text;
        const char* normalized;  // nullptr: fails
    } cases[] = {
        {"  ASCII ", "prefer_ascii"},
        {"", "prefer_entropy"},
        {"UP_Ascii_Down_", "up_ascii_down_entropy"},
        {"up_entropy_down_entropy", "prefer_entropy"},
        {"up_entropy_down_prefer_ascii", "up_entropy_down_ascii"},
        {"up_ascii", nullptr},
        {"up_ascii_down_entropy_down_ascii", nullptr},
        {"cheese", nullptr},
    };
    for (const Case& c : cases) {
        Result<std::string> r = NormalizeASCIIMode(c.text);
        if (c.normalized) {
            ASSERT_TRUE(r.Ok()) << c.text;
            EXPECT_EQ(*r, c.normalized);
        } else {
            ASSERT_FALSE(r.Ok()) << c.text;
            EXPECT_EQ(r.Err().Message(), std::string("invalid ascii mode: ") + c.text);
        }
    }
}

TEST(SudokuTables, CustomLayouts) {
    Result<std::shared_ptr<const byteLayout>> l = newCustomLayout("xxppvvvv");
    ASSERT_TRUE(l.Ok());
    EXPECT_EQ((*l)->encodeHint[0][0], 0xC0);
    EXPECT_EQ((*l)->encodeHint[3][15], 0xFF);
    EXPECT_EQ((*l)->encodeHint[1][5], 0xD5);
    ASSERT_EQ((*l)->paddingPool.size(), 44u);
    EXPECT_EQ(std::vector<uint8_t>((*l)->paddingPool.begin(), (*l)->paddingPool.begin() + 6),
              (std::vector<uint8_t>{0x4F, 0x57, 0x5B, 0x5D, 0x5E, 0x5F}));
    EXPECT_EQ((*l)->padMarker, 0x4F);
    Result<std::shared_ptr<const byteLayout>> spaced = newCustomLayout(" XX PP VVVV ");
    ASSERT_TRUE(spaced.Ok());
    EXPECT_EQ((*spaced)->encodeGroup, (*l)->encodeGroup);
    EXPECT_EQ((*spaced)->name, "custom(xxppvvvv)");

    struct Bad {
        const char* pattern;
        const char* error;
    } bad[] = {
        {"xxppvvv", "custom table must have 8 symbols, got 7"},
        {"xxppvvvz", "invalid char 'z' in custom table"},
        {"xxxpvvvv", "custom table must contain exactly 2 x, 2 p, 4 v"},
    };
    for (const Bad& b : bad) {
        Result<std::shared_ptr<const byteLayout>> r = newCustomLayout(b.pattern);
        ASSERT_FALSE(r.Ok()) << b.pattern;
        EXPECT_EQ(r.Err().Message(), b.error);
    }
}

TEST(SudokuTables, LayoutsOfTheBuiltInKinds) {
    auto ascii = resolveLayout("prefer_ascii", "xxppvvvv");
    ASSERT_TRUE(ascii.Ok());
    EXPECT_EQ((*ascii)->name, "ascii");
    EXPECT_EQ((*ascii)->encodeHint[3][15], 0x0A);  // 0x7F goes as a line feed
    EXPECT_EQ((*ascii)->decodeGroup[0x0A], 63);
    EXPECT_EQ((*ascii)->padMarker, 0x3F);
    auto entropy = resolveLayout("", "  ");
    ASSERT_TRUE(entropy.Ok());
    EXPECT_EQ((*entropy)->name, "entropy");
    EXPECT_EQ((*entropy)->paddingPool.size(), 16u);
    EXPECT_EQ((*entropy)->paddingPool[0], 0x80);
    EXPECT_EQ((*entropy)->paddingPool[1], 0x10);
    for (int g = 0; g < 64; ++g) {
        for (const auto& l : {*ascii, *entropy}) {
            const uint8_t b = l->encodeGroup[g];
            EXPECT_TRUE(l->hintTable[b]);
            EXPECT_EQ(l->decodeGroup[b], g);
        }
    }
    for (const auto& l : {*ascii, *entropy}) {
        for (uint8_t b : l->paddingPool) EXPECT_FALSE(l->hintTable[b]) << l->name << " " << int(b);
    }
}

TEST(SudokuTables, PairsAndHints) {
    Result<TablePtr> a = NewTableWithCustom("key", "up_ascii_down_entropy", "xxppvvvv");
    Result<TablePtr> b = NewTableWithCustom("key", "up_ascii_down_entropy", "xxppvvvv");
    ASSERT_TRUE(a.Ok());
    ASSERT_TRUE(b.Ok());
    EXPECT_EQ((*a)->Hint(), (*b)->Hint());
    EXPECT_EQ((*a)->EncodeTable, (*b)->EncodeTable);
    EXPECT_TRUE((*a)->IsASCII);
    TablePtr down = (*a)->OppositeDirection();
    ASSERT_NE(down, *a);
    EXPECT_FALSE(down->IsASCII);
    EXPECT_EQ(down->layout().name, "custom(xxppvvvv)");
    EXPECT_EQ(down->Hint(), (*a)->Hint());
    EXPECT_EQ(down->OppositeDirection(), *a);
    // The same grid stands for a byte in both directions: same puzzle count per byte.
    for (int v = 0; v < 256; ++v) EXPECT_EQ((*a)->EncodeTable[v].size(), down->EncodeTable[v].size());

    Result<TablePtr> single = NewTableWithCustom("key", "prefer_ascii", "not checked");
    ASSERT_TRUE(single.Ok());
    EXPECT_EQ((*single)->OppositeDirection(), *single);
    // Spaces inside a pattern build the same layout but change the hint.
    Result<TablePtr> p1 = NewTableWithCustom("key", "prefer_entropy", "xx pp vvvv");
    Result<TablePtr> p2 = NewTableWithCustom("key", "prefer_entropy", "xxppvvvv");
    EXPECT_NE((*p1)->Hint(), (*p2)->Hint());
    EXPECT_EQ((*p1)->EncodeTable, (*p2)->EncodeTable);
    EXPECT_NE((*p2)->Hint(), NewTableWithCustom("other", "prefer_entropy", "xxppvvvv").Value()->Hint());
}

TEST(SudokuTables, EveryPuzzleDecodesInAnyOrder) {
    Result<TablePtr> t = NewTableWithCustom("decode-key", "prefer_entropy", "");
    ASSERT_TRUE(t.Ok());
    size_t total = 0;
    for (int v = 0; v < 256; ++v) {
        const auto& list = (*t)->EncodeTable[v];
        ASSERT_GE(list.size(), 12u);
        ASSERT_LE(list.size(), 128u);
        total += list.size();
        for (const auto& h : list) {
            auto it = (*t)->DecodeMap.find(packHintsToKey(h[3], h[1], h[0], h[2]));
            ASSERT_NE(it, (*t)->DecodeMap.end());
            EXPECT_EQ(it->second, v);
        }
    }
    EXPECT_EQ((*t)->DecodeMap.size(), total);
}

// Both fast decoders, the grid masks and the puzzle hash, give the map's answer.
TEST(SudokuTables, FastDecodeAgreesWithTheMap) {
    for (auto [type, pattern] : {std::pair{"prefer_ascii", ""}, std::pair{"prefer_entropy", ""},
                                 std::pair{"prefer_entropy", "xpxvvpvv"}}) {
        Result<TablePtr> t = NewTableWithCustom("fast-key", type, pattern);
        ASSERT_TRUE(t.Ok());
        auto check = [&](const uint8_t (&b)[4], const char* what, uint32_t r) {
            auto it = (*t)->DecodeMap.find(packHintsToKey(b[0], b[1], b[2], b[3]));
            const int want = it == (*t)->DecodeMap.end() ? -1 : it->second;
            ASSERT_EQ((*t)->Decode(b[0], b[1], b[2], b[3]), want) << type << pattern << what << r;
            ASSERT_EQ((*t)->Lookup(b[0], b[1], b[2], b[3]), want) << type << pattern << what << r;
        };
        for (int v = 0; v < 256; ++v) {
            for (const auto& h : (*t)->EncodeTable[v]) {
                EXPECT_EQ((*t)->Decode(h[2], h[0], h[3], h[1]), v);
                EXPECT_EQ((*t)->Lookup(h[2], h[0], h[3], h[1]), v);
            }
        }
        // Any four bytes, 0x7F and the high half included: the same answer as the map.
        sudokuRand g(7);
        for (int i = 0; i < 200000; ++i) {
            const uint32_t r = g.Uint32();
            const uint8_t b[4] = {uint8_t(r), uint8_t(r >> 8), uint8_t(r >> 16), uint8_t(r >> 24)};
            check(b, " any ", r);
        }
        // Four hint bytes of the layout (repeated cells, sets that fix no grid, grids of no byte).
        const auto& enc = (*t)->layout().encodeHint;
        for (int i = 0; i < 400000; ++i) {
            const uint32_t r = g.Uint32();
            uint8_t b[4];
            for (int k = 0; k < 4; ++k) b[k] = enc[(r >> (8 * k + 4)) & 3][(r >> (8 * k)) & 15];
            check(b, " hints ", r);
        }
    }
}

// The encoder reaches every puzzle of a byte in every order.
TEST(SudokuConn, EncoderUsesEveryPuzzleAndOrder) {
    Result<TablePtr> t = NewTableWithCustom("spread-key", "prefer_entropy", "");
    ASSERT_TRUE(t.Ok());
    sudokuRand g(11);
    std::vector<uint8_t> in(64, 0x5A), out(4 * 64 + kEncodeSlack);
    std::set<uint32_t> seen;
    for (int i = 0; i < 4000; ++i) {
        ASSERT_EQ(encodeSudoku(**t, g, 0, in, out.data()), 4 * 64u);
        for (size_t j = 0; j < 4 * 64; j += 4) {
            seen.insert(uint32_t(out[j]) | uint32_t(out[j + 1]) << 8 | uint32_t(out[j + 2]) << 16 |
                        uint32_t(out[j + 3]) << 24);
        }
    }
    EXPECT_EQ(seen.size(), (*t)->EncodeTable[0x5A].size() * 24);
}

TEST(SudokuRand, PaddingThreshold) {
    sudokuRand g(1);
    EXPECT_EQ(pickPaddingThreshold(g, 50, 20), 50ull * (1ull << 31) / 50);
    EXPECT_EQ(pickPaddingThreshold(g, -5, 0), 0u);
    EXPECT_EQ(pickPaddingThreshold(g, 100, 150), 1ull << 32);
    const uint64_t t = pickPaddingThreshold(g, 10, 30);
    EXPECT_GE(t, 10ull * (1ull << 31) / 50);
    EXPECT_LT(t, 30ull * (1ull << 31) / 50);
}

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(i * 131 + (i >> 8));
    return s;
}

// Splits the wire bytes into chunks of the given sizes, cycling.
std::vector<std::string> Chunks(const std::string& wire, std::vector<size_t> sizes) {
    std::vector<std::string> out;
    size_t at = 0, k = 0;
    while (at < wire.size()) {
        const size_t n = std::min(sizes[k++ % sizes.size()], wire.size() - at);
        out.push_back(wire.substr(at, n));
        at += n;
    }
    return out;
}

Task<std::string> readAll(net::Conn& c, size_t bufSize) {
    std::string got;
    std::vector<uint8_t> buf(bufSize);
    for (;;) {
        net::IoResult r = co_await c.Read(buf);
        got.append(buf.begin(), buf.begin() + long(r.n));
        if (r.err) {
            EXPECT_TRUE(errors::Is(r.err, errors::ErrEOF)) << r.err.Message();
            co_return got;
        }
    }
}
std::string ReadAll(net::Conn& c, size_t bufSize) { return RunSync(readAll(c, bufSize)); }

TEST(SudokuConn, RoundTripsAtEveryPaddingRate) {
    Result<TablePtr> t = NewTableWithCustom("conn-key", "prefer_entropy", "");
    ASSERT_TRUE(t.Ok());
    const std::string payload = Pattern(5000);
    for (auto [lo, hi] : {std::pair{0, 0}, {10, 30}, {100, 100}}) {
        auto sink = std::make_shared<ScriptConn>(std::vector<std::string>{});
        Conn w(sink, *t, lo, hi, false);
        ASSERT_FALSE(RunSync(w.Write(net::testing::Bytes(payload))).err);
        if (lo == 0) {
            EXPECT_EQ(sink->written.size(), 4 * payload.size());
        } else if (lo == 100) {
            EXPECT_EQ(sink->written.size(), 9 * payload.size() + 1);
        }
        for (auto sizes : {std::vector<size_t>{1, 2, 3}, {7}, {65536}}) {
            for (size_t bufSize : {size_t(1), size_t(3), size_t(4096)}) {
                auto src = std::make_shared<ScriptConn>(Chunks(sink->written, sizes));
                Conn r(src, *t, 0, 0, false);
                EXPECT_EQ(ReadAll(r, bufSize), payload) << lo << " " << bufSize;
            }
        }
    }
}

TEST(SudokuConn, EachByteAtFullPaddingIsNineBytes) {
    Result<TablePtr> t = NewTableWithCustom("k", "prefer_ascii", "");
    auto sink = std::make_shared<ScriptConn>(std::vector<std::string>{});
    Conn w(sink, *t, 100, 100, false);
    ASSERT_FALSE(RunSync(w.Write(net::testing::Bytes("abc"))).err);
    ASSERT_EQ(sink->written.size(), 28u);
    EXPECT_FALSE((*t)->layout().hintTable[uint8_t(sink->written.back())]);
}

TEST(SudokuConn, MapMissEndsTheStream) {
    Result<TablePtr> t = NewTableWithCustom("k", "prefer_entropy", "");
    // Four hint bytes no grid has (the same cell four times).
    const std::string bad = {0x00, 0x20, 0x40, 0x60};
    auto src = std::make_shared<ScriptConn>(std::vector<std::string>{bad, bad});
    Conn r(src, *t, 0, 0, false);
    uint8_t buf[16];
    net::IoResult first = RunSync(r.Read(buf));
    EXPECT_EQ(first.err, ErrMapMiss);
    EXPECT_EQ(first.err.Message(), "INVALID_SUDOKU_MAP_MISS");
    EXPECT_EQ(RunSync(r.Read(buf)).err, ErrMapMiss);
    EXPECT_EQ(src->reads, 1);
}

TEST(SudokuConn, RecordingKeepsRawBytesUntilStopped) {
    Result<TablePtr> t = NewTableWithCustom("k", "prefer_entropy", "");
    auto sink = std::make_shared<ScriptConn>(std::vector<std::string>{});
    Conn w(sink, *t, 20, 40, false);
    ASSERT_FALSE(RunSync(w.Write(net::testing::Bytes("hello"))).err);
    auto src = std::make_shared<ScriptConn>(std::vector<std::string>{sink->written, "tail"});
    Conn r(src, *t, 0, 0, true);
    uint8_t buf[5];
    ASSERT_EQ(RunSync(net::ReadFull(r, buf)).n, 5u);
    auto recorded = r.GetBufferedAndRecorded();
    EXPECT_EQ(std::string(recorded.begin(), recorded.end()), sink->written);
    r.StopRecording();
    EXPECT_TRUE(r.GetBufferedAndRecorded().empty());
}

TEST(SudokuPacked, WireShapeAtZeroPadding) {
    Result<TablePtr> t = NewTableWithCustom("k", "prefer_entropy", "");
    const byteLayout& l = (*t)->layout();
    PackedConn pc(nullptr, *t, 0, 0);
    std::vector<uint8_t> out(64);
    const uint8_t one[] = {0xA7};
    out.resize(pc.encode(one, out.data()));
    // Padding, the top six bits, maybe padding, the low two bits shifted up, then the marker.
    std::vector<uint8_t> groups;
    for (uint8_t b : out) {
        if (l.hintTable[b]) groups.push_back(l.decodeGroup[b]);
    }
    EXPECT_EQ(groups, (std::vector<uint8_t>{0xA7 >> 2, (0xA7 & 3) << 4}));
    EXPECT_EQ(out.back(), l.padMarker);
    EXPECT_FALSE(l.hintTable[out.front()]);

    const std::string twenty = Pattern(21);
    out.assign(128, 0);
    out.resize(pc.encode(net::testing::Bytes(twenty), out.data()));
    // No padding once the first fourteen bytes (18 groups) have gone.
    size_t seen = 0, lastPad = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        if (l.hintTable[out[i]]) {
            ++seen;
        } else if (out[i] != l.padMarker) {
            lastPad = seen;
        }
    }
    EXPECT_EQ(seen, 28u);
    EXPECT_LE(lastPad, 18u);
    EXPECT_EQ(out.back(), l.encodeGroup[uint8_t(twenty[20]) & 63]);  // whole groups: no marker
}

TEST(SudokuPacked, RoundTripsBackToBackWrites) {
    for (const char* type : {"prefer_entropy", "prefer_ascii"}) {
        Result<TablePtr> t = NewTableWithCustom("packed", type, "");
        EXPECT_EQ((*t)->layout().padMarker, std::string(type) == "prefer_ascii" ? 0x3F : 0x80);
        auto sink = std::make_shared<ScriptConn>(std::vector<std::string>{});
        PackedConn w(sink, *t, 10, 60);
        std::string all;
        for (size_t n : {1, 2, 14, 15, 1000, 3, 70000}) {
            const std::string part = Pattern(n + all.size()).substr(all.size());
            ASSERT_FALSE(RunSync(w.Write(net::testing::Bytes(part))).err);
            all += part;
        }
        const size_t before = sink->written.size();
        ASSERT_FALSE(RunSync(w.Flush()));
        EXPECT_LE(sink->written.size() - before, 1u);
        for (size_t bufSize : {size_t(1), size_t(2), size_t(5000)}) {
            auto src = std::make_shared<ScriptConn>(Chunks(sink->written, {5, 1, 64}));
            PackedConn r(src, *t, 0, 0);
            EXPECT_EQ(ReadAll(r, bufSize), all) << type << " " << bufSize;
        }
    }
}

// The vector forms of the hot loops (taken where the processor has AVX2) against the portable
// ones: the same bytes kept, the same bytes decoded, misses at the same group.
TEST(SudokuKernels, VectorFormsAgreeWithPortable) {
    for (const char* type : {"prefer_ascii", "prefer_entropy"}) {
        Result<TablePtr> t = NewTableWithCustom("kernel-key", type, "");
        const Table& table = **t;
        sudokuRand g(5);
        const auto& enc = table.layout().encodeHint;
        for (size_t n : {size_t(0), size_t(1), size_t(31), size_t(32), size_t(33), size_t(100), size_t(5000)}) {
            // Hint bytes of the layout (some groups no puzzle), pool bytes, the marker and any byte.
            std::vector<uint8_t> raw(n);
            for (auto& b : raw) {
                const uint32_t r = g.Uint32();
                switch (r & 3) {
                    case 0: b = uint8_t(r >> 8); break;
                    case 1: b = table.PaddingPool[(r >> 8) % table.PaddingPool.size()]; break;
                    default: b = enc[(r >> 8) & 3][(r >> 12) & 15];
                }
            }
            for (const ByteClass* cls : {&table.hintClass(), &table.packedClass()}) {
                std::vector<uint8_t> a = raw, b = raw;
                const size_t ka = gatherClass(*cls, a.data(), n), kb = gatherPortable(*cls, b.data(), n);
                ASSERT_EQ(ka, kb) << type << " " << n;
                EXPECT_TRUE(std::equal(a.begin(), a.begin() + long(ka), b.begin())) << type << " " << n;
            }
        }
        // Valid groups with an invalid one now and then.
        std::vector<uint8_t> hints;
        std::vector<uint8_t> want;
        for (int i = 0; i < 20000; ++i) {
            const uint32_t r = g.Uint32();
            const auto& list = table.EncodeTable[r & 255];
            const auto& h = list[(r >> 8) % list.size()];
            hints.insert(hints.end(), {h[2], h[0], h[3], h[1]});
        }
        for (size_t bad : {size_t(0), size_t(7), size_t(19999)}) {
            std::vector<uint8_t> in = hints;
            in[4 * bad + 1] = in[4 * bad];  // a repeated hint fixes no grid
            std::vector<uint8_t> a(20000), b(20000);
            const size_t ka = decodeGroups(table, in.data(), 20000, a.data());
            const size_t kb = decodePortable(table, in.data(), 20000, b.data());
            EXPECT_EQ(ka, bad);
            EXPECT_EQ(kb, bad);
            EXPECT_TRUE(std::equal(a.begin(), a.begin() + long(bad), b.begin()));
        }
        // In place, as the reader runs it.
        std::vector<uint8_t> in = hints, ref(20000);
        ASSERT_EQ(decodePortable(table, hints.data(), 20000, ref.data()), 20000u);
        ASSERT_EQ(decodeGroups(table, in.data(), 20000, in.data()), 20000u);
        EXPECT_TRUE(std::equal(ref.begin(), ref.end(), in.begin()));
    }
}

// Both forms of both encoders: what they write decodes back, and padding comes at the connection's
// rate (five slots a byte and one after the last, or one before each packed group, each kept with
// the same chance).
TEST(SudokuKernels, EncodersRoundTripAtTheirRate) {
    Result<TablePtr> t = NewTableWithCustom("rate-key", "prefer_entropy", "");
    const std::string payload = Pattern(100000);
    const auto in = net::testing::Bytes(payload);
    std::vector<uint8_t> wire(9 * in.size() + 1 + kEncodeSlack);
    for (int percent : {0, 20, 70, 100}) {
        for (bool portable : {false, true}) {
            sudokuRand g(9);
            sudokuRand th(3);
            const uint64_t threshold = pickPaddingThreshold(th, percent, percent);
            const size_t n = portable ? encodePortable(**t, g, threshold, in, wire.data())
                                      : encodeSudoku(**t, g, threshold, in, wire.data());
            const double pads = double(n - 4 * in.size()) / double(5 * in.size() + 1);
            EXPECT_NEAR(pads, percent / 100.0, 0.005) << percent << " " << portable;
            if (percent == 0) {
                EXPECT_EQ(n, 4 * in.size());
            } else if (percent == 100) {
                EXPECT_EQ(n, 9 * in.size() + 1);
            }
            auto src = std::make_shared<ScriptConn>(
                std::vector<std::string>{std::string(wire.begin(), wire.begin() + long(n))});
            Conn r(src, *t, 0, 0, false);
            EXPECT_EQ(ReadAll(r, 4096), payload) << percent << " " << portable;

            // The packed downlink's three-byte units: four groups, each after a slot.
            const auto& pool = (*t)->PaddingPool;
            const packedUnits u{(*t)->layout().encodeGroup.data(), pool.data() + 1, uint32_t(pool.size() - 1),
                                uint32_t(std::min<uint64_t>(threshold >> 16, 65536))};
            const size_t units = in.size() / 3;
            uint8_t* end = portable ? encodePackedUnitsPortable(u, g, in.data(), units, wire.data())
                                    : encodePackedUnits(u, g, in.data(), units, wire.data());
            const size_t m = size_t(end - wire.data());
            EXPECT_NEAR(double(m - 4 * units) / double(4 * units), percent / 100.0, 0.005) << percent << " " << portable;
            auto packedSrc = std::make_shared<ScriptConn>(
                std::vector<std::string>{std::string(wire.begin(), wire.begin() + long(m))});
            PackedConn pr(packedSrc, *t, 0, 0);
            EXPECT_EQ(ReadAll(pr, 4096), payload.substr(0, 3 * units)) << percent << " " << portable;
        }
    }
}

}  // namespace
}  // namespace core::sudoku::obfs
