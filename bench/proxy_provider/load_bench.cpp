// Loading an HTTP proxy provider of 5,000 proxies from a local nginx: the download, the payload's
// YAML, the selection and the building of every proxy, as a provider's Initial does it. The counter
// "heap" is the heap the loaded provider holds, "peak_rss" the process's peak resident set, "growth"
// the heap still in use after every loaded provider was closed and released. A second
// benchmark runs one health check over 1,000 of the proxies against the same server.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "core/engine/adapter/provider/parser.h"
#include "core/engine/common/runtime/task.h"
#include "tests/support/home.h"
#include "tests/support/nginx_headers.h"

namespace {

using namespace core;
using namespace core::adapter::provider;
using tests::support::NginxWithDirectives;

size_t HeapInUse() { return mallinfo2().uordblks; }

double PeakRSS() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) * 1024;
}

const std::string& Payload() {
    static const std::string text = [] {
        std::string t = "proxies:\n";
        for (int i = 0; i < 5000; ++i) {
            t += "  - name: \"HK " + std::to_string(i) +
                 "\"\n    type: direct\n    udp: true\n"
                 "    ip-version: ipv4-prefer\n    interface-name: lo\n";
        }
        return t;
    }();
    return text;
}

struct Server {
    tests::support::TempDir root;
    std::unique_ptr<NginxWithDirectives> nginx;
    Server() {
        tests::support::WriteFile(root.Path() / "list.yaml", Payload());
        tests::support::WriteFile(root.Path() / "generate_204", "");
        auto n = NginxWithDirectives::Start(root.Path(), "location = /generate_204 { return 204; }");
        if (n) nginx = std::move(*n);
    }
};

Server& TheServer() {
    static Server s;
    return s;
}

yaml::Mapping Options(const std::string& url) {
    yaml::Mapping m;
    m.Set("type", "http");
    m.Set("url", url);
    return m;
}

void BM_LoadHTTPProvider(benchmark::State& state) {
    const auto& home = tests::support::TestHome();
    Server& server = TheServer();
    if (!server.nginx) return state.SkipWithError("nginx is not installed");
    const std::string url = server.nginx->Url("/list.yaml");
    size_t held = 0;
    const size_t start = HeapInUse();
    for (auto _ : state) {
        std::filesystem::remove_all(home / "proxies");  // no cached copy: every load downloads
        const size_t before = HeapInUse();
        auto p = ParseProxyProvider("bench", Options(url), nullptr);
        if (!p) return state.SkipWithError(p.Err().Message().c_str());
        Error err = runtime::RunSync((*p)->Initial());
        if (err) return state.SkipWithError(err.Message().c_str());
        if ((*p)->Count() != 5000) return state.SkipWithError("not every proxy was loaded");
        held = HeapInUse() - before;
        (void)(*p)->Close();
    }
    state.counters["heap"] = static_cast<double>(held);
    state.counters["peak_rss"] = PeakRSS();
    state.counters["growth"] = static_cast<double>(HeapInUse()) - static_cast<double>(start);
}
BENCHMARK(BM_LoadHTTPProvider)->Unit(benchmark::kMillisecond)->Iterations(10)->MeasureProcessCPUTime();

// The payload parser alone on the same bytes: the share of the load that is YAML and building.
void BM_ParsePayload5000(benchmark::State& state) {
    auto parser = NewProxiesParser("bench", nullptr, "", "", "", "", {}, "");
    for (auto _ : state) {
        auto proxies = (*parser)(Payload());
        if (!proxies) return state.SkipWithError(proxies.Err().Message().c_str());
        benchmark::DoNotOptimize(proxies->data());
    }
}
BENCHMARK(BM_ParsePayload5000)->Unit(benchmark::kMillisecond)->Iterations(10);

// The payload's YAML alone.
void BM_ParseYAML5000(benchmark::State& state) {
    for (auto _ : state) {
        auto doc = yaml::Parse(Payload());
        benchmark::DoNotOptimize(doc.Ok());
    }
}
BENCHMARK(BM_ParseYAML5000)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_HealthCheck1000(benchmark::State& state) {
    tests::support::TestHome();
    Server& server = TheServer();
    if (!server.nginx) return state.SkipWithError("nginx is not installed");
    auto p = ParseProxyProvider("bench", Options(server.nginx->Url("/list.yaml")), nullptr);
    if (!p) return state.SkipWithError(p.Err().Message().c_str());
    if (Error err = runtime::RunSync((*p)->Initial())) return state.SkipWithError(err.Message().c_str());
    auto all = (*p)->Proxies();
    HealthCheck::ProxyList proxies(all.begin(), all.begin() + 1000);
    const std::string target = server.nginx->Url("/generate_204");
    for (auto _ : state) {
        // A fresh check each time: one check would not run again within a second.
        auto hc = NewHealthCheck(proxies, target, 0, 0, false, {});
        runtime::RunSync(hc->check());
    }
    int alive = 0;
    for (const auto& proxy : proxies) alive += proxy->AliveForTestUrl(target);
    state.counters["alive"] = alive;
    (void)(*p)->Close();
}
BENCHMARK(BM_HealthCheck1000)->Unit(benchmark::kMillisecond)->Iterations(5)->MeasureProcessCPUTime();

}  // namespace
