// The real document of a 5,000-proxy profile with a script override, as one apply builds it: the
// script over the parsed profile, then the build and its YAML text with the digest. Wall time.

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <string>

#include <nlohmann/json.hpp>

#include "app/models/state.h"
#include "app/models/varnel_config.h"
#include "app/packages/native_api/native_lib.h"
#include "app/profile/real_profile.h"
#include "app/profile/script.h"

namespace {

using app::common::Json;
using namespace app::profile;

constexpr int kProxies = 5000;

// The script engine lives in an application, as in the app.
void EnsureApp() {
    static int argc = 1;
    static char name[] = "app_profile_bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    // The script override runs in the native library.
    static const bool loaded = [] {
        auto init = app::native_api::NativeLib::instance().init(ZV_NATIVE_API_LIBRARY,
                                                                app::native_api::NativeContentHash());
        while (!init.isFinished()) QCoreApplication::processEvents();
        init.waitForFinished();
        return true;
    }();
    (void)loaded;
}

// What the core's parse of a large subscription looks like: proxies, a few groups that list them
// all, a provider of each kind and a rule list.
Json Profile() {
    Json proxies = Json::array();
    Json names = Json::array();
    for (int i = 0; i < kProxies; ++i) {
        const std::string name = "node-" + std::to_string(i) + (i % 3 ? " HK" : " US");
        proxies.push_back({{"name", name},
                           {"type", i % 2 ? "ss" : "trojan"},
                           {"server", "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)},
                           {"port", 10000 + i},
                           {"password", "pw-" + std::to_string(i)},
                           {"cipher", "aes-256-gcm"},
                           {"udp", true}});
        names.push_back(name);
    }
    Json groups = {
        {{"name", "Proxy"}, {"type", "select"}, {"proxies", names}},
        {{"name", "Auto"}, {"type", "url-test"}, {"proxies", names}, {"url", "https://t.example/204"}},
        {{"name", "Fallback"}, {"type", "fallback"}, {"proxies", names}}};
    Json rules = Json::array();
    for (int i = 0; i < 2000; ++i)
        rules.push_back("DOMAIN-SUFFIX,site" + std::to_string(i) + ".example,Proxy");
    rules.push_back("MATCH,Proxy");
    return {{"mixed-port", 7890},
            {"proxies", proxies},
            {"proxy-groups", groups},
            {"proxy-providers", {{"sub", {{"type", "http"}, {"url", "https://sub.example/a"}}}}},
            {"rule-providers",
             {{"ads", {{"type", "http"}, {"behavior", "domain"}, {"url", "https://r.example/ads"}}}}},
            {"rules", rules}};
}

// A typical override: a region group built from the names, and a rule in front.
constexpr const char* kScript = R"(const main = (config) => {
  const hk = config.proxies.filter(p => p.name.endsWith("HK")).map(p => p.name);
  config["proxy-groups"].push({ name: "HK", type: "url-test", proxies: hk, url: "https://t.example/204" });
  config.rules.unshift("DOMAIN-SUFFIX,hk.example,HK");
  return config;
})";

app::models::MakeRealProfileState State(Json raw) {
    const auto& p = app::models::PatchVarnelConfig::defaults();
    return app::models::MakeRealProfileState{
        .profilesPath = "/nonexistent/profiles",
        .profileId = 1,
        .rawConfig = app::models::Untyped(std::move(raw)),
        .realPatchConfig = p.copyWith({.tun = p.tun.getRealTun(app::enums::RouteMode::config)}),
        .appendSystemDns = true,
        .addedRules =
            app::models::List<app::models::Rule>{app::models::Rule::parse("DOMAIN,a.example,MATCH", 1)},
        .defaultUA = "ZelkVarnel/bench",
        .directCidrs = app::models::StrList{"172.20.0.10/32"},
    };
}

void ScriptOverride(benchmark::State& st) {
    EnsureApp();
    const Json profile = Profile();
    for (auto _ : st) benchmark::DoNotOptimize(_handleEvaluate(kScript, profile));
}

void Build(benchmark::State& st) {
    EnsureApp();
    const auto state = State(_handleEvaluate(kScript, Profile()));
    std::size_t bytes = 0;
    for (auto _ : st) bytes = _makeRealProfileTask(state).yaml.size();
    st.counters["yaml_bytes"] = static_cast<double>(bytes);
}

// One apply as the setup action runs it.
void ScriptAndBuild(benchmark::State& st) {
    EnsureApp();
    const Json profile = Profile();
    for (auto _ : st)
        benchmark::DoNotOptimize(_makeRealProfileTask(State(_handleEvaluate(kScript, profile))));
}

BENCHMARK(ScriptOverride)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Build)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ScriptAndBuild)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
