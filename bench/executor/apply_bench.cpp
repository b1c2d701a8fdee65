// A generated document of real-world size (5,000 proxies, 100 select groups, 20,000 rules and 10
// local rule-set files of 1,000 domains each) parsed and applied, then parsed and applied again with
// one rule changed. "parse" and "apply" split each iteration's wall time; "providers" is the time
// from the apply's end until all ten rule sets have loaded in their tasks; "peak_rss" is the
// process's peak resident set.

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
#include "tests/support/home.h"

namespace {

using namespace core;
using Clock = std::chrono::steady_clock;

constexpr int kProxies = 5000, kGroups = 100, kRules = 20000, kRuleSets = 10, kSetDomains = 1000;

double PeakRSS() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) * 1024;
}

// The document, with rule 0 naming the given domain.
std::string Document(const std::string& firstDomain) {
    std::string t = "log-level: warning\nmode: rule\nproxies:\n";
    for (int i = 0; i < kProxies; ++i) {
        t += "  - {name: \"node " + std::to_string(i) +
             "\", type: socks5, server: 127.0.0.1, port: " + std::to_string(1024 + i) + ", udp: true}\n";
    }
    t += "proxy-groups:\n";
    const int per = kProxies / kGroups;
    for (int g = 0; g < kGroups; ++g) {
        t += "  - {name: \"group " + std::to_string(g) + "\", type: select, proxies: [";
        for (int i = 0; i < per; ++i) t += (i ? ", \"node " : "\"node ") + std::to_string(g * per + i) + "\"";
        t += "]}\n";
    }
    t += "rule-providers:\n";
    for (int s = 0; s < kRuleSets; ++s) {
        t += "  set" + std::to_string(s) +
             ": {type: file, behavior: domain, format: text, path: ./bench-sets/set" + std::to_string(s) +
             ".txt}\n";
    }
    t += "rules:\n  - DOMAIN," + firstDomain + ",DIRECT\n";
    for (int r = 1; r < kRules - kRuleSets - 1; ++r) {
        const std::string target = "group " + std::to_string(r % kGroups);
        switch (r % 4) {
            case 0:
                t += "  - DOMAIN-SUFFIX,s" + std::to_string(r) + ".example.com," + target + "\n";
                break;
            case 1:
                t += "  - DOMAIN," + std::to_string(r) + ".example.net," + target + "\n";
                break;
            case 2:
                t += "  - DOMAIN-KEYWORD,kw" + std::to_string(r) + "," + target + "\n";
                break;
            default:
                t += "  - IP-CIDR,10." + std::to_string(r / 256 % 256) + "." + std::to_string(r % 256) +
                     ".0/24," + target + ",no-resolve\n";
        }
    }
    for (int s = 0; s < kRuleSets; ++s)
        t += "  - RULE-SET,set" + std::to_string(s) + ",group " + std::to_string(s) + "\n";
    t += "  - MATCH,DIRECT\n";
    return t;
}

void WriteRuleSets() {
    for (int s = 0; s < kRuleSets; ++s) {
        std::string body;
        for (int d = 0; d < kSetDomains; ++d)
            body += "d" + std::to_string(d) + ".set" + std::to_string(s) + ".example\n";
        tests::support::WriteFile(
            tests::support::TestHome() / "bench-sets" / ("set" + std::to_string(s) + ".txt"), body);
    }
}

std::atomic<int> loaded{0};

struct Timings {
    double parse = 0, apply = 0, providers = 0;
};

// One parse and apply of the text, waiting for the rule sets after the apply has returned.
bool ParseAndApply(const std::string& text, Timings& t, benchmark::State& state) {
    const auto t0 = Clock::now();
    Result<config::Config> c = config::Parse(text);
    if (!c) {
        state.SkipWithError(c.Err().Message().c_str());
        return false;
    }
    auto cfg = std::make_shared<config::Config>(std::move(*c));
    const auto t1 = Clock::now();
    loaded = 0;
    runtime::RunSync([&]() -> runtime::Task<void> { co_await executor::ApplyConfig(cfg, true); });
    const auto t2 = Clock::now();
    while (loaded.load() < kRuleSets) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto t3 = Clock::now();
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    t.parse += ms(t1 - t0);
    t.apply += ms(t2 - t1);
    t.providers += ms(t3 - t2);
    return true;
}

void Setup() {
    static bool done = [] {
        log::SetLevel(log::LogLevel::kWarning);
        WriteRuleSets();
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
    state.counters["peak_rss"] = PeakRSS();
}

void BM_ParseAndApply(benchmark::State& state) {
    Setup();
    const std::string text = Document("first.example");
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
    if (!ParseAndApply(Document("first.example"), warm, state)) return;
    Timings t;
    int i = 0;
    for (auto _ : state) {
        if (!ParseAndApply(Document("changed" + std::to_string(i++) + ".example"), t, state)) return;
    }
    Report(state, t);
}
BENCHMARK(BM_ReapplyOneRuleChanged)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The document's decode alone (YAML and the typed records), the share of the parse that comes before
// any section is built.
void BM_DecodeDocument(benchmark::State& state) {
    Setup();
    const std::string text = Document("first.example");
    for (auto _ : state) {
        Result<config::RawConfig> raw = config::UnmarshalRawConfig(text);
        if (!raw) return state.SkipWithError(raw.Err().Message().c_str());
        benchmark::DoNotOptimize(raw->Rule);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeDocument)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
