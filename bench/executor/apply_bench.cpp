// The generated document of real-world size that the parse benchmark reads (5,000 proxies, 100
// groups, 20,000 rules and 10 local rule-set files of 1,000 entries each) parsed and applied, then
// parsed and applied again with one rule changed. "parse_ms" and "apply_ms" split each iteration's
// wall time; "providers_ms" is the time from the apply's end until all ten rule sets have loaded in
// their tasks; "parse_cpu_ms" and "apply_cpu_ms" the CPU time of the whole process over the same
// spans; "peak_rss" is the process's peak resident set.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/engine/common/runtime/task.h"
#include "core/engine/config/config.h"
#include "core/engine/hub/executor/executor.h"
#include "core/engine/log/log.h"
#include "tests/support/config_document.h"

namespace {

using namespace core;
using Clock = std::chrono::steady_clock;

constexpr int kRuleSets = 10;

double PeakRSS() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) * 1024;
}

// The shared generated document, with its first plain rule naming the given suffix.
std::string Document(const std::string& firstSuffix) {
    static const std::string text = tests::support::ConfigDocument({});
    static const std::string first = "DOMAIN-SUFFIX,s0.example.com,";
    std::string t = text;
    t.replace(t.find(first), first.size(), "DOMAIN-SUFFIX," + firstSuffix + ",");
    return t;
}

std::atomic<int> loaded{0};

struct Timings {
    double parse = 0, apply = 0, providers = 0;
    double parseCpu = 0, applyCpu = 0;
};

// The process's CPU time (user and system, every thread) in milliseconds: on a busy machine the
// wall times above include waiting for a core.
double CpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

// One parse and apply of the text, waiting for the rule sets after the apply has returned.
bool ParseAndApply(const std::string& text, Timings& t, benchmark::State& state) {
    const auto t0 = Clock::now();
    const double c0 = CpuMs();
    Result<config::Config> c = config::Parse(text);
    if (!c) {
        state.SkipWithError(c.Err().Message().c_str());
        return false;
    }
    auto cfg = std::make_shared<config::Config>(std::move(*c));
    const auto t1 = Clock::now();
    const double c1 = CpuMs();
    loaded = 0;
    runtime::RunSync([&]() -> runtime::Task<void> { co_await executor::ApplyConfig(cfg, true); });
    const auto t2 = Clock::now();
    const double c2 = CpuMs();
    while (loaded.load() < kRuleSets) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto t3 = Clock::now();
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    t.parse += ms(t1 - t0);
    t.apply += ms(t2 - t1);
    t.providers += ms(t3 - t2);
    t.parseCpu += c1 - c0;
    t.applyCpu += c2 - c1;
    return true;
}

void Setup() {
    static bool done = [] {
        log::SetLevel(log::LogLevel::kWarning);
        tests::support::WriteConfigRuleSets(tests::support::TestHome(), {});
        executor::SetProviderLoadedHook([](const std::string& name) {
            if (name.rfind("set", 0) == 0) ++loaded;
        });
        return true;
    }();
    (void)done;
}

void Report(benchmark::State& state, const Timings& t) {
    const double n = static_cast<double>(state.iterations());
    state.counters["parse_ms"] = t.parse / n;
    state.counters["apply_ms"] = t.apply / n;
    state.counters["providers_ms"] = t.providers / n;
    state.counters["parse_cpu_ms"] = t.parseCpu / n;
    state.counters["apply_cpu_ms"] = t.applyCpu / n;
    state.counters["peak_rss"] = PeakRSS();
}

void BM_ParseAndApply(benchmark::State& state) {
    Setup();
    const std::string text = Document("s0.example.com");
    Timings t;
    for (auto _ : state) {
        if (!ParseAndApply(text, t, state)) return;
    }
    Report(state, t);
}
BENCHMARK(BM_ParseAndApply)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Applied over the same document with its first rule changed, as a user's edit of one rule is.
void BM_ReapplyOneRuleChanged(benchmark::State& state) {
    Setup();
    Timings warm;
    if (!ParseAndApply(Document("s0.example.com"), warm, state)) return;
    Timings t;
    int i = 0;
    for (auto _ : state) {
        if (!ParseAndApply(Document("changed" + std::to_string(i++) + ".example"), t, state)) return;
    }
    Report(state, t);
}
BENCHMARK(BM_ReapplyOneRuleChanged)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
