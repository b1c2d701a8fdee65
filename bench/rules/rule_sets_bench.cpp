// Look-ups against large rule sets: a host against 100,000 DOMAIN-SUFFIX entries in a compact domain
// set (the domain trie it is built from runs alongside as the peer), and an address against 100,000
// CIDR ranges. Each benchmark reports look-ups per second and, as the counter "bytes", the heap the
// loaded set holds (measured around reading its serialised form, as a rule-set file is loaded).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <random>
#include <string>
#include <vector>

#include "core/engine/common/io/io.h"
#include "core/engine/component/cidr/ipcidr_set.h"
#include "core/engine/component/trie/domain.h"
#include "core/engine/component/trie/domain_set.h"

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

struct DomainData {
    std::vector<std::string> suffixes;  // "name.tld"
    std::vector<std::string> queries;   // half below a suffix, half unknown
};

const DomainData& Domains() {
    static const DomainData data = [] {
        DomainData d;
        std::mt19937 rng(1);
        const char* tlds[] = {"com", "net", "org", "test", "example", "io", "cn", "de"};
        for (int i = 0; i < kEntries; ++i) d.suffixes.push_back(Label(rng) + "." + tlds[rng() % 8]);
        for (int i = 0; i < 4096; ++i) {
            if (i % 2 == 0) {
                d.queries.push_back("www." + Label(rng) + "." + d.suffixes[rng() % d.suffixes.size()]);
            } else {
                d.queries.push_back("www." + Label(rng) + "." + tlds[rng() % 8]);
            }
        }
        return d;
    }();
    return data;
}

trie::DomainTrie<trie::Empty> SuffixTrie() {
    trie::DomainTrie<trie::Empty> t;
    for (const auto& s : Domains().suffixes) (void)t.Insert("+." + s, {});
    return t;
}

void BM_DomainSetSuffixLookup(benchmark::State& state) {
    std::string bin;
    {
        io::StringWriter w(bin);
        (void)SuffixTrie().NewDomainSet()->WriteBin(w);
    }
    size_t before = HeapInUse();
    io::BytesReader r(bin);
    auto set = *trie::ReadDomainSetBin(r);
    size_t bytes = HeapInUse() - before;
    const auto& q = Domains().queries;
    size_t i = 0, hits = 0;
    for (auto _ : state) {
        hits += set->Has(q[i++ % q.size()]);
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DomainSetSuffixLookup);

void BM_DomainTrieSuffixLookup(benchmark::State& state) {
    size_t before = HeapInUse();
    auto t = SuffixTrie();
    t.Optimize();
    size_t bytes = HeapInUse() - before;
    const auto& q = Domains().queries;
    size_t i = 0, hits = 0;
    for (auto _ : state) {
        hits += t.Search(q[i++ % q.size()]) != nullptr;
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DomainTrieSuffixLookup);

void BM_IpCidrSetLookup(benchmark::State& state) {
    std::mt19937 rng(2);
    cidr::IpCidrSet built;
    for (int i = 0; i < kEntries; ++i) {
        std::array<uint8_t, 4> a{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                                 static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
        (void)built.AddIpCidr(netip::Prefix(netip::Addr::From4(a), 16 + static_cast<int>(rng() % 13)));
    }
    (void)built.Merge();
    std::string bin;
    io::StringWriter w(bin);
    (void)built.WriteBin(w);
    size_t before = HeapInUse();
    io::BytesReader r(bin);
    auto set = *cidr::ReadIpCidrSet(r);
    size_t bytes = HeapInUse() - before;
    std::vector<netip::Addr> queries;
    for (int i = 0; i < 4096; ++i) {
        queries.push_back(netip::Addr::From4({static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                                              static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())}));
    }
    size_t i = 0, hits = 0;
    for (auto _ : state) {
        hits += set->IsContain(queries[i++ % queries.size()]);
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["ranges"] = static_cast<double>(set->Ranges().size());
}
BENCHMARK(BM_IpCidrSetLookup);

}  // namespace
