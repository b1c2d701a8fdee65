// GEOSITE matching against a 100,000-domain list (90,000 domain and 10,000 full records) loaded
// from a GeoSite.dat written here, with both loaders and both site matchers. Each benchmark reports
// look-ups per second on one core and, as the counter "bytes", the heap the loaded matcher holds
// (measured around the load, after the loader has let its decoded list go).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <random>
#include <string>
#include <vector>

#include "core/engine/component/geodata/init.h"
#include "core/engine/constant/path.h"
#include "tests/support/geodata_writers.h"
#include "tests/support/home.h"

namespace {

using namespace core;

constexpr int kEntries = 100000;

size_t HeapInUse() { return mallinfo2().uordblks; }

std::string Label(std::mt19937& rng) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s(5 + rng() % 8, 'a');
    for (auto& c : s) c = kChars[rng() % 36];
    return s;
}

struct Data {
    std::vector<std::string> queries;  // half below a listed domain, half unknown
};

const Data& Setup() {
    static const Data data = [] {
        Data d;
        std::mt19937 rng(1);
        const char* tlds[] = {"com", "net", "org", "test", "example", "io", "cn", "de"};
        std::vector<tests::support::DatDomain> domains;
        std::vector<std::string> names;
        for (int i = 0; i < kEntries; ++i) {
            names.push_back(Label(rng) + "." + tlds[rng() % 8]);
            domains.push_back({i % 10 == 0 ? 3 : 2, names.back(), {}});
        }
        for (int i = 0; i < 4096; ++i) {
            if (i % 2 == 0) {
                // Below a domain record (a full record's own name, so it matches either way).
                const size_t k = rng() % names.size();
                d.queries.push_back(k % 10 == 0 ? names[k] : "www." + Label(rng) + "." + names[k]);
            } else {
                d.queries.push_back("www." + Label(rng) + "." + tlds[rng() % 8]);
            }
        }
        const auto& home = tests::support::TestHome();
        tests::support::WriteFile(
            home / "GeoSite.dat",
            tests::support::DatList({tests::support::GeoSiteEntry("other", {{2, "x.y", {}}}),
                                     tests::support::GeoSiteEntry("big", domains)}));
        (void)constant::Path().GeoSite();
        return d;
    }();
    return data;
}

void BM_GeoSite(benchmark::State& state, const char* loader, const char* matcher) {
    const Data& d = Setup();
    geodata::SetLoader(loader);
    geodata::SetSiteMatcher(matcher);
    geodata::ClearGeoSiteCache();
    malloc_trim(0);
    const size_t before = HeapInUse();
    auto m = geodata::LoadGeoSiteMatcher("big");
    // The domain-list cache keeps the decoded list for later attribute filters; drop it to count
    // what the matcher itself holds.
    geodata::ClearGeoSiteCache();
    malloc_trim(0);
    const size_t after = HeapInUse();
    if (!m.Ok()) {
        state.SkipWithError(m.Err().Message().c_str());
        return;
    }
    const auto& matcherRef = **m;
    size_t i = 0, hits = 0;
    for (auto _ : state) {
        hits += matcherRef.ApplyDomain(d.queries[i++ & 4095]);
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["bytes"] = static_cast<double>(after > before ? after - before : 0);
}

BENCHMARK_CAPTURE(BM_GeoSite, standard_succinct, "standard", "succinct");
BENCHMARK_CAPTURE(BM_GeoSite, memconservative_succinct, "memconservative", "succinct");
BENCHMARK_CAPTURE(BM_GeoSite, standard_mph, "standard", "mph");
BENCHMARK_CAPTURE(BM_GeoSite, memconservative_mph, "memconservative", "mph");

// The cost of loading the list and building the matcher.
void BM_LoadGeoSite(benchmark::State& state, const char* loader, const char* matcher) {
    Setup();
    geodata::SetLoader(loader);
    geodata::SetSiteMatcher(matcher);
    for (auto _ : state) {
        geodata::ClearGeoSiteCache();
        auto m = geodata::LoadGeoSiteMatcher("big");
        benchmark::DoNotOptimize(m);
    }
    geodata::ClearGeoSiteCache();
}

BENCHMARK_CAPTURE(BM_LoadGeoSite, standard_succinct, "standard", "succinct")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadGeoSite, memconservative_succinct, "memconservative", "succinct")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadGeoSite, standard_mph, "standard", "mph")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadGeoSite, memconservative_mph, "memconservative", "mph")
    ->Unit(benchmark::kMillisecond);

}  // namespace
