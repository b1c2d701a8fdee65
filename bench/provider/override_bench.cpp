// Applying override expressions to the 5,000 proxy mappings of a payload, as a provider's load does
// before it builds the proxies. Each benchmark reports the time per mapping ("per_mapping"); the
// copy of the fresh mappings that every iteration starts from is not timed.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/engine/adapter/provider/override.h"
#include "core/engine/adapter/provider/override_expr.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/common/yaml/yaml.h"

namespace {

using namespace core;
using namespace core::adapter::provider;

constexpr int kMappings = 5000;

std::vector<yaml::Mapping> Payload() {
    static const char* kTypes[] = {"ss", "vmess", "trojan", "vless"};
    std::string text = "proxies:\n";
    for (int i = 0; i < kMappings; i++) {
        const std::string type = kTypes[i % 4];
        text += "  - {name: \"HK " + std::to_string(i) + "\", type: " + type + ", server: s" +
                std::to_string(i) + ".example, port: " + std::to_string(1000 + i) +
                ", cipher: aes-128-gcm, password: secret, udp: false, plugin: obfs, alpn: [h2, http/1.1], "
                "ws-opts: {path: /ws, headers: {Host: cdn.example}}}\n";
    }
    const yaml::Value doc = *yaml::Parse(text);
    std::vector<yaml::Mapping> out;
    for (const yaml::Value& p : doc.Find("proxies")->AsSequence()) out.push_back(p.AsMapping());
    return out;
}

template <class ApplyAll>
void Run(benchmark::State& state, ApplyAll applyAll) {
    const std::vector<yaml::Mapping> fresh = Payload();
    std::vector<yaml::Mapping> work;
    for (auto _ : state) {
        state.PauseTiming();
        work = fresh;
        state.ResumeTiming();
        if (Error err = applyAll(work)) state.SkipWithError(err.Message().c_str());
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(state.iterations() * kMappings);
    // Seconds per mapping, printed with an SI prefix ("1.2u" is 1.2 microseconds).
    state.counters["per_mapping"] = benchmark::Counter(
        kMappings, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void Expression(benchmark::State& state, const char* text) {
    auto expr = NewOverrideExpr(text);
    if (!expr) {
        state.SkipWithError(expr.Err().Message().c_str());
        return;
    }
    Run(state, [&](std::vector<yaml::Mapping>& work) -> Error {
        overrideBudget budget = overrideBudget::ForPayload();
        for (yaml::Mapping& m : work) {
            if (Error err = expr->Apply(m, budget)) return err;
        }
        return Error();
    });
}

// Three plain statements: set a key, rewrite the name, delete a key.
void BM_ThreeStatements(benchmark::State& state) {
    Expression(state, R"x(.udp = true | .name |= "[HK] " + . | del(.plugin))x");
}
BENCHMARK(BM_ThreeStatements)->Unit(benchmark::kMillisecond);

// Three statements that interpolate, select inside a list and write a nested key.
void BM_ThreeRicherStatements(benchmark::State& state) {
    Expression(state, R"x(.name = "\(.type)-\(.name)" | (.alpn[] | select(. == "http/1.1")) = "h2" | )x"
                      R"x(.ws-opts.headers.Host = .server)x");
}
BENCHMARK(BM_ThreeRicherStatements)->Unit(benchmark::kMillisecond);

// The whole override record: fixed keys, a rename rule, prefix and suffix, and the three statements.
void BM_WholeOverride(benchmark::State& state) {
    const yaml::Value options = *yaml::Parse(R"x(
udp: true
skip-cert-verify: true
proxy-name: [{pattern: "^HK (\\d+)$", target: "Hong Kong $1"}]
additional-prefix: "["
additional-suffix: "]"
override-expr: ['.udp = true | .name |= "[HK] " + . | del(.plugin)']
)x");
    overrideSchema schema;
    structure::Decoder d({"provider", true, &structure::DefaultKeyNormalizer});
    if (Error err = d.Decode(options, &schema)) {
        state.SkipWithError(err.Message().c_str());
        return;
    }
    Run(state, [&](std::vector<yaml::Mapping>& work) { return ApplyOverride(schema, work); });
}
BENCHMARK(BM_WholeOverride)->Unit(benchmark::kMillisecond);

}  // namespace
