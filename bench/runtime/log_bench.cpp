// A debug line below the level with nobody subscribed (dropped before formatting), and a line that
// is kept, as its caller pays for it (formatting and queueing; the writer thread prints).

#include <benchmark/benchmark.h>

#include <string>

#include "bench/runtime/allocations.h"
#include "core/engine/log/log.h"

namespace {

using bench::CountAllocations;

void BM_DiscardedDebugLine(benchmark::State& state) {
    if (state.thread_index() == 0) core::log::SetLevel(core::log::LogLevel::kInfo);
    const std::string host = "www.example.com:443";
    CountAllocations count(state);
    int64_t i = 0;
    for (auto _ : state) {
        core::log::Debugln("[TCP] %s --> %s match %s(%s) using %s #%d", "192.168.1.2:51234", host,
                           "DomainSuffix", "example.com", "DIRECT", ++i);
    }
}
BENCHMARK(BM_DiscardedDebugLine)->ThreadRange(1, 8)->UseRealTime();

void BM_DiscardedLibraryDebug(benchmark::State& state) {
    CountAllocations count(state);
    for (auto _ : state) core::log::LibraryInfoAsDebugLogger.Info("stream ", 7, " opened");
}
BENCHMARK(BM_DiscardedLibraryDebug);

// The lines go to a writer that throws them away, so that the terminal does not set the pace.
void BM_KeptInfoLine(benchmark::State& state) {
    if (state.thread_index() == 0) {
        core::log::Options o;
        o.writer = [](std::string_view) {};
        core::log::ResetForTest(std::move(o));
    }
    CountAllocations count(state);
    int64_t i = 0;
    for (auto _ : state) {
        core::log::Infoln("[TCP] %s --> %s match %s using %s #%d", "192.168.1.2:51234", "www.example.com:443",
                          "Match", "DIRECT", ++i);
        if ((i & 1023) == 0) {
            state.PauseTiming();
            core::log::Flush();  // keep the queue from filling, which would turn lines away cheaply
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_KeptInfoLine)->Threads(1)->UseRealTime();

}  // namespace
