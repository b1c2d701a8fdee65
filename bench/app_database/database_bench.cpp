// The app's database on a file in a temporary directory: writing and reading 10,000 rules of the
// global list and 1,000 profiles, each write one batch, and moving one rule of a 10,000-rule list
// (one link's key). Times are of the whole round trip through the worker, as a caller sees it.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/database/database.h"

namespace {

using namespace app::database;

struct Home {
    std::filesystem::path dir;
    std::unique_ptr<Database> db;
    Home() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zv-db-bench-XXXXXX").string();
        dir = mkdtemp(pattern.data());
        db = std::make_unique<Database>([file = dir / "database.sqlite"] { return file; });
    }
    ~Home() {
        db.reset();
        std::filesystem::remove_all(dir);
    }
};

List<Rule> Rules(int n) {
    std::vector<Rule> rules;
    for (int i = 0; i < n; ++i) {
        Rule r{.id = i + 1, .ruleAction = app::enums::RuleAction::DOMAIN_SUFFIX};
        r.content = "host" + std::to_string(i) + ".example.com";
        r.ruleTarget = "Proxy";
        rules.push_back(r);
    }
    return List<Rule>(std::move(rules));
}

List<ProfileRuleLink> GlobalLinks(int n) {
    std::vector<ProfileRuleLink> links;
    for (int i = 0; i < n; ++i)
        links.push_back(ProfileRuleLink{std::nullopt, i + 1, std::nullopt, std::nullopt});
    return List<ProfileRuleLink>(std::move(links));
}

List<Profile> Profiles(int n) {
    std::vector<Profile> profiles;
    for (int i = 0; i < n; ++i)
        profiles.push_back(Profile{.id = i + 1,
                                   .label = "Profile " + std::to_string(i),
                                   .url = "https://example.com/sub/" + std::to_string(i)});
    return List<Profile>(std::move(profiles));
}

void WriteRules(benchmark::State& state) {
    Home home;
    const auto rules = Rules(10000);
    const auto links = GlobalLinks(10000);
    for (auto _ : state) {
        home.db->batch([&](Batch& b) { home.db->rulesDao().restoreWithBatch(b, rules, links); }).get();
    }
}
BENCHMARK(WriteRules)->Unit(benchmark::kMillisecond);

void ReadRules(benchmark::State& state) {
    Home home;
    home.db
        ->batch([&](Batch& b) { home.db->rulesDao().restoreWithBatch(b, Rules(10000), GlobalLinks(10000)); })
        .get();
    for (auto _ : state) {
        auto rules = home.db->get(home.db->rulesDao().queryGlobalAddedRules()).get();
        benchmark::DoNotOptimize(rules);
    }
}
BENCHMARK(ReadRules)->Unit(benchmark::kMillisecond);

void WriteProfiles(benchmark::State& state) {
    Home home;
    const auto profiles = Profiles(1000);
    for (auto _ : state) home.db->profilesDao().setAll(profiles).get();
}
BENCHMARK(WriteProfiles)->Unit(benchmark::kMillisecond);

void ReadProfiles(benchmark::State& state) {
    Home home;
    home.db->profilesDao().setAll(Profiles(1000)).get();
    for (auto _ : state) {
        auto profiles = home.db->get(home.db->profilesDao().query()).get();
        benchmark::DoNotOptimize(profiles);
    }
}
BENCHMARK(ReadProfiles)->Unit(benchmark::kMillisecond);

// The key between two neighbours, as the list's notifier computes it, written to one link.
// `synced`: SQLite's default commit, which waits for the disk twice; without it (a setting the app
// does not use) what the statement itself costs.
void MoveOneRule(benchmark::State& state, bool synced) {
    Home home;
    if (!synced) home.db->run([](Executor& ex) { ex.exec("PRAGMA synchronous = OFF"); }).get();
    home.db
        ->batch([&](Batch& b) { home.db->rulesDao().restoreWithBatch(b, Rules(10000), GlobalLinks(10000)); })
        .get();
    int i = 0;
    for (auto _ : state) {
        const std::string key = (i % 2 ? "a0" : "Zz") + std::to_string(i);
        ++i;
        benchmark::DoNotOptimize(home.db->rulesDao().orderGlobalRule(key, 5000).get());
    }
}
BENCHMARK_CAPTURE(MoveOneRule, synced, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(MoveOneRule, unsynced, false)->Unit(benchmark::kMicrosecond);

}  // namespace
