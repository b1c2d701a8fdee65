// Cost of one Get and Put of the byte allocator, and of a managed packet buffer, against the heap.

#include <benchmark/benchmark.h>

#include <memory>

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/pool/pool.h"

namespace {

// Times three ways of getting and releasing a buffer, with both halves inside one loop iteration,
// so a block goes back before the next is asked for. DoNotOptimize on the data pointer keeps the
// compiler from dropping a buffer that nothing else uses.
void BM_PoolGetPut(benchmark::State& state) {
    auto size = state.range(0);
    for (auto _ : state) {
        core::pool::Bytes b = core::pool::Get(size);
        benchmark::DoNotOptimize(b.data());
        (void)core::pool::Put(std::move(b));
    }
}
BENCHMARK(BM_PoolGetPut)->Arg(64)->Arg(2048)->Arg(16384)->Arg(65536)->ThreadRange(1, 4);

void BM_PacketBuffer(benchmark::State& state) {
    for (auto _ : state) {
        // The release has no line of its own: the destructor runs at the end of the iteration and
        // is timed with it.
        core::buf::Buffer b = core::buf::NewPacket();
        benchmark::DoNotOptimize(b.FreeBytes().data());
    }
}
BENCHMARK(BM_PacketBuffer)->ThreadRange(1, 4);

void BM_HeapNewDelete(benchmark::State& state) {
    auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        std::unique_ptr<uint8_t[]> p(new uint8_t[size]);
        benchmark::DoNotOptimize(p.get());
    }
}
BENCHMARK(BM_HeapNewDelete)->Arg(64)->Arg(2048)->Arg(16384)->Arg(65536);

}  // namespace
