// Parsing a generated document of real-world size (5,000 Shadowsocks, SOCKS5 and HTTP proxies, 100
// groups, 20,000 rules, 10 rule-set files of 1,000 entries) from its text to the runtime
// configuration, as the core does before an apply. "decode_ms" is the share of each iteration
// spent in the document decode (YAML and the typed model); "heap" is the heap that the parsed
// configuration and the decoded document hold together; "peak_rss" the process's peak resident
// set. The text itself (about 1 MB) is made once.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "core/engine/config/config.h"
#include "core/engine/log/log.h"
#include "tests/support/config_document.h"

namespace {

using namespace core;

size_t HeapInUse() { return mallinfo2().uordblks; }

double PeakRSS() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) * 1024;
}

const std::string& Document() {
    static const std::string text = [] {
        const tests::support::ConfigDocumentSize size;
        tests::support::WriteConfigRuleSets(tests::support::TestHome(), size);
        return tests::support::ConfigDocument(size);
    }();
    return text;
}

void BM_ParseDocument(benchmark::State& state) {
    log::SetLevel(log::LogLevel::kWarning);
    const std::string& text = Document();
    double decodeMs = 0;
    size_t held = 0;
    for (auto _ : state) {
        const size_t before = HeapInUse();
        const auto start = std::chrono::steady_clock::now();
        auto raw = config::UnmarshalRawConfig(text);
        if (!raw) return state.SkipWithError(raw.Err().Message().c_str());
        decodeMs +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        auto cfg = config::ParseRawConfig(*raw);
        if (!cfg) return state.SkipWithError(cfg.Err().Message().c_str());
        if (cfg->Rules.size() != 20000) return state.SkipWithError("not every rule was parsed");
        held = HeapInUse() - before;
        benchmark::DoNotOptimize(cfg->Proxies.size());
    }
    state.counters["decode_ms"] = decodeMs / static_cast<double>(state.iterations());
    state.counters["heap"] = static_cast<double>(held);
    state.counters["peak_rss"] = PeakRSS();
    state.counters["doc_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseDocument)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
