// The app's JSON reader on the core's two big answers, beside a plain (unordered) parse of the same
// text: a getConfig-like document with 5,000 proxies in one object, and a getConnections-like one
// with 2,000 connections. Time per parse is what the counters report; the last one copies the parsed
// getConfig answer once. The connections answer is also made into the app's records both ways: the
// parsed document through the records' readers (the general path) and the text reader.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "app/common/json.h"
#include "app/core/connections_reader.h"

namespace {

// Generates two JSON texts, each built once on first use and then shared by the benchmarks that
// read it. Run times one parse of a text, with the app's reader or with nlohmann's own, and thin
// wrappers fix the text and the reader for each registration. The two records benchmarks go
// further, from the connections text to the app's records, once through a parsed document and once
// straight from the text. The texts are built with ordered_json, so members appear in the order
// they were added and not sorted by key.
std::string ConfigText(int proxies) {
    nlohmann::ordered_json doc;
    doc["mode"] = "rule";
    doc["mixed-port"] = 7890;
    // ordered_json keeps its members in a vector, so adding another key to doc may move them and
    // leave this reference dangling. That is why mode and mixed-port are set before it is taken.
    auto& all = doc["proxies"];
    all = nlohmann::ordered_json::object();
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    for (int i = 0; i < proxies; ++i) {
        const std::string name = "node " + std::to_string(i) + " | region " + std::to_string(i % 40);
        names.push_back(name);
        // The index varies the fields: i = 41 gives "node 41 | region 1", type ss, port 10041, udp
        // false and a delay of 141.
        all[name] = {{"name", name},
                     {"type", i % 3 ? "ss" : "vmess"},
                     {"server", "s" + std::to_string(i) + ".example.net"},
                     {"port", 10000 + i},
                     {"cipher", "aes-128-gcm"},
                     {"udp", i % 2 == 0},
                     {"xudp", false},
                     {"tfo", false},
                     {"history", {{{"time", "2026-12-20T04:00:00.000Z"}, {"delay", 100 + i % 300}}}},
                     {"extra", nlohmann::ordered_json::object()},
                     {"id", "3f0c" + std::to_string(100000 + i)}};
    }
    // Added after the loop, when names is complete. It sits in the same object as the proxies, so
    // 5,000 proxies make 5,001 members.
    all["GLOBAL"] = {{"name", "GLOBAL"}, {"type", "Selector"}, {"now", names[0]}, {"all", names}};
    return doc.dump();
}

std::string ConnectionsText(int connections) {
    nlohmann::ordered_json doc;
    doc["downloadTotal"] = 123456789;
    doc["uploadTotal"] = 9876543;
    auto& list = doc["connections"];
    list = nlohmann::ordered_json::array();
    for (int i = 0; i < connections; ++i) {
        // Counting from a twelve-digit number keeps the last group of the id at twelve digits, so
        // all ids have the same length: i = 7 ends in 100000000007.
        list.push_back({{"id", "5a1e0c7e-0000-4000-8000-" + std::to_string(100000000000 + i)},
                        {"metadata",
                         {{"network", i % 4 ? "tcp" : "udp"},
                          {"type", "Tun"},
                          {"sourceIP", "198.18.0.1"},
                          {"destinationIP", "203.0.113." + std::to_string(i % 250)},
                          {"sourcePort", std::to_string(40000 + i)},
                          {"destinationPort", "443"},
                          {"host", "host" + std::to_string(i) + ".example.com"},
                          {"dnsMode", "fake-ip"},
                          {"processPath", "/usr/bin/app" + std::to_string(i % 9)},
                          {"specialProxy", ""}}},
                        {"upload", 1000 * i},
                        {"download", 7000 * i},
                        {"start", "2026-12-20T04:00:00.000Z"},
                        {"chains", {"node " + std::to_string(i % 50), "auto"}},
                        {"rule", "DomainSuffix"},
                        {"rulePayload", "example.com"}});
    }
    return doc.dump();
}

// The text is a function-local static: later calls return the same string, and the reference stays
// valid until the program exits.
const std::string& Config() {
    static const std::string text = ConfigText(5000);
    return text;
}
const std::string& Connections() {
    static const std::string text = ConnectionsText(2000);
    return text;
}

// The parsed value dies at the end of each iteration, so the time covers freeing the document as
// well as building it.
void Run(benchmark::State& state, const std::string& text, bool app) {
    for (auto _ : state) {
        if (app) {
            auto v = app::common::ParseJson(text);
            benchmark::DoNotOptimize(v);
        } else {
            auto v = nlohmann::json::parse(text);
            benchmark::DoNotOptimize(v);
        }
    }
    // The total over all iterations, from which the library derives bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// One copy of the parsed getConfig answer, as a holder of a shared result makes to change it.
void BM_ConfigCopy(benchmark::State& state) {
    // Parsed once before the loop, so that only the copy and its destruction are timed.
    const auto parsed = app::common::ParseJson(Config());
    for (auto _ : state) {
        auto v = parsed;
        benchmark::DoNotOptimize(v);
    }
}

void BM_ConnectionsRecordsParsed(benchmark::State& state) {
    for (auto _ : state) {
        // Parsing is repeated inside the loop on purpose: both records benchmarks then start from
        // the text and end with records, and their times can be compared.
        const auto doc = app::common::ParseJson(Connections());
        auto records = app::core::ConnectionsFromJson(&doc);
        benchmark::DoNotOptimize(records);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Connections().size()));
}

void BM_ConnectionsRecordsRead(benchmark::State& state) {
    // An empty result means the reader did not take this text. Checking before the loop keeps the
    // benchmark from reporting the time of a refusal as the time of a read; after SkipWithError
    // the loop body does not run.
    if (!app::core::ReadConnectionsText(Connections())) state.SkipWithError("the text reader left the answer");
    for (auto _ : state) {
        auto records = app::core::ReadConnectionsText(Connections());
        benchmark::DoNotOptimize(records);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Connections().size()));
}

void BM_ConfigApp(benchmark::State& s) { Run(s, Config(), true); }
void BM_ConfigPlain(benchmark::State& s) { Run(s, Config(), false); }
void BM_ConnectionsApp(benchmark::State& s) { Run(s, Connections(), true); }
void BM_ConnectionsPlain(benchmark::State& s) { Run(s, Connections(), false); }

}  // namespace

BENCHMARK(BM_ConfigApp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConfigPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectionsApp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectionsPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConfigCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectionsRecordsParsed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectionsRecordsRead)->Unit(benchmark::kMillisecond);
