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
// Queries per benchmark: a power of two, so that the loop picks the next one with a mask instead of
// a division that would cost a good part of a look-up.
constexpr size_t kQueries = 4096;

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
        for (size_t i = 0; i < kQueries; ++i) {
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
        hits += set->Has(q[i++ % kQueries]);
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
        hits += t.Search(q[i++ % kQueries]) != nullptr;
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DomainTrieSuffixLookup);

void BM_IpCidrSetLookup(benchmark::State& state) {
    // One prefix (/24 to /28) in each of 100,000 equal slices of the IPv4 space, so that none
    // overlap or touch and the merged set holds 100,000 ranges.
    std::mt19937 rng(2);
    constexpr uint32_t kSlice = static_cast<uint32_t>((uint64_t{1} << 32) / kEntries);
    cidr::IpCidrSet built;
    std::vector<netip::Prefix> prefixes;
    for (uint32_t i = 0; i < static_cast<uint32_t>(kEntries); ++i) {
        const int bits = 24 + static_cast<int>(rng() % 5);
        const uint32_t v = (i * kSlice + 256 + rng() % (kSlice - 512)) & ~((uint32_t{1} << (32 - bits)) - 1);
        prefixes.emplace_back(
            netip::Addr::From4({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}),
            bits);
        (void)built.AddIpCidr(prefixes.back());
    }
    (void)built.Merge();
    std::string bin;
    io::StringWriter w(bin);
    (void)built.WriteBin(w);
    size_t before = HeapInUse();
    io::BytesReader r(bin);
    auto set = *cidr::ReadIpCidrSet(r);
    size_t bytes = HeapInUse() - before;
    // Half the queries fall inside a range (its first address), half are random.
    std::vector<netip::Addr> queries;
    for (size_t i = 0; i < kQueries; ++i) {
        if (i % 2 == 0) {
            queries.push_back(prefixes[rng() % prefixes.size()].Address());
        } else {
            queries.push_back(netip::Addr::From4({static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                                                  static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())}));
        }
    }
    size_t i = 0, hits = 0;
    for (auto _ : state) {
        hits += set->IsContain(queries[i++ % kQueries]);
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["ranges"] = static_cast<double>(set->Ranges().size());
    state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IpCidrSetLookup);

}  // namespace
