// The Sudoku byte codecs alone, per payload byte, on random input: the full encoding's encoder and
// decoder at the default padding rate (20 %) and without padding, and the packed encoder.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/engine/transport/sudoku/obfs/sudoku/sudoku.h"

using namespace core::sudoku::obfs;

namespace {

constexpr size_t kInput = 7000;

std::vector<uint8_t> RandomBytes(size_t n) {
    std::mt19937 g(7);
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = uint8_t(g());
    return b;
}

const Table& TheTable() {
    static const TablePtr t = *NewTableWithCustom("bench-key", "prefer_entropy", "");
    return *t;
}

uint64_t Threshold(int percent) {
    sudokuRand g(1);
    return pickPaddingThreshold(g, percent, percent);
}

void Encode(benchmark::State& state) {
    const auto in = RandomBytes(kInput);
    std::vector<uint8_t> out(9 * kInput + 1 + kEncodeSlack);
    sudokuRand rng(3);
    const uint64_t threshold = Threshold(int(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(encodeSudoku(TheTable(), rng, threshold, in, out.data()));
    state.SetBytesProcessed(int64_t(state.iterations() * kInput));
}
BENCHMARK(Encode)->Arg(0)->Arg(20);

void Decode(benchmark::State& state) {
    const auto in = RandomBytes(kInput);
    std::vector<uint8_t> wire(9 * kInput + 1 + kEncodeSlack), scratch(wire.size()), out(kInput);
    sudokuRand rng(3);
    const size_t n = encodeSudoku(TheTable(), rng, Threshold(int(state.range(0))), in, wire.data());
    Conn conn(nullptr, std::shared_ptr<const Table>(std::shared_ptr<const Table>{}, &TheTable()), 0, 0, false);
    for (auto _ : state) {
        std::copy_n(wire.data(), n, scratch.data());
        size_t delivered = 0;
        benchmark::DoNotOptimize(conn.decodeChunk({scratch.data(), n}, out, delivered));
    }
    if (out != in) state.SkipWithError("decoded bytes differ");
    state.SetBytesProcessed(int64_t(state.iterations() * kInput));
}
BENCHMARK(Decode)->Arg(0)->Arg(20);

void PackedEncode(benchmark::State& state) {
    const auto in = RandomBytes(kInput);
    std::vector<uint8_t> out(3 * kInput + 24);
    PackedConn conn(nullptr, std::shared_ptr<const Table>(std::shared_ptr<const Table>{}, &TheTable()), 20, 20);
    for (auto _ : state) benchmark::DoNotOptimize(conn.encode(in, out.data()));
    state.SetBytesProcessed(int64_t(state.iterations() * kInput));
}
BENCHMARK(PackedEncode);

}  // namespace
