/*
 * Picks one member of a proxy group for each connection, by consistent hashing, round-robin or
 * sticky sessions, and dials through it. NewLoadBalance turns the strategy name into a StrategyFn;
 * Unwrap fetches the current member list and calls that function, and both dial methods go through
 * Unwrap with touch set before GroupBase does the dialling. The round-robin index and the sticky
 * cache are captured by shared pointer, so copies of the function and concurrent connections work
 * on the same state. Strategies look for a member alive for the test URL, give the first member
 * when their search fails, and need a non-empty list.
 */
#include <chrono>

#include <libpsl.h>
#include <nlohmann/json.hpp>

#include "core/engine/adapter/outboundgroup/groups.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/lru/lru.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/utils/map_hash.h"

namespace core::adapter::outboundgroup {

namespace {

constexpr int kConsistentTries = 5;
constexpr int kStickyTries = 4;
constexpr int64_t kStickyCacheSize = 1000;
constexpr int64_t kStickyMaxAge = 600;  // seconds

// The host's public suffix plus one label, from the list built into the library; empty when the
// host is itself a public suffix or has a single label.
std::string registrableDomain(const std::string& host) {
    // Loaded once on first use; the built-in list belongs to libpsl and must not be freed.
    static const psl_ctx_t* psl = psl_builtin();
    if (!psl) return {};
    const char* domain = psl_registrable_domain(psl, host.c_str());
    // The result points into host's own buffer, so it is copied before the caller's string can go
    // away.
    return domain ? std::string(domain) : std::string();
}

uint64_t unixNanos() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

ProxyPtr firstAlive(const std::vector<ProxyPtr>& members, const std::string& testUrl) {
    for (const ProxyPtr& p : members) {
        if (p->AliveForTestUrl(testUrl)) return p;
    }
    // With nothing alive the first member is still returned, so the caller gets a member to dial
    // rather than null.
    return members.front();
}

}  // namespace

int32_t jumpHash(uint64_t key, int32_t buckets) {
    int64_t b = 0, j = 0;
    while (j < buckets) {
        b = j;
        key = key * 2862933555777941757ULL + 1;
        // key >> 33 is below 2^31, so the quotient is at least 1 and j lands at b + 1 or beyond.
        // Each round therefore moves forward, and b keeps the last bucket that was still in range.
        j = int64_t(double(b + 1) * (double(int64_t(1) << 31) / double((key >> 33) + 1)));
    }
    return int32_t(b);
}

std::string getKey(const constant::Metadata* metadata) {
    if (!metadata) return {};
    if (!metadata->Host.empty()) {
        // Tested before the domain lookup, which would otherwise treat the dotted numbers as
        // labels.
        if (netip::ParseAddr(metadata->Host).Ok()) return metadata->Host;
        std::string domain = registrableDomain(metadata->Host);
        if (!domain.empty()) return domain;
    }
    if (metadata->DstIP.IsValid()) return metadata->DstIP.String();
    return {};
}

std::string getKeyWithSrcAndDst(const constant::Metadata* metadata) {
    if (!metadata) return {};
    return metadata->SrcIP.String() + getKey(metadata);
}

StrategyFn strategyConsistentHashing(std::string testUrl) {
    return [testUrl = std::move(testUrl)](const std::vector<ProxyPtr>& members,
                                          const constant::Metadata& metadata, bool) -> ProxyPtr {
        uint64_t key = utils::MapHash(getKey(&metadata));
        int32_t buckets = int32_t(members.size());
        for (int i = 0; i < kConsistentTries; ++i) {
            int32_t idx = jumpHash(key, buckets);
            // Stepping the key gives the next try another draw, in a sequence that is the same for
            // every connection with this key.
            ++key;
            if (members[idx]->AliveForTestUrl(testUrl)) return members[idx];
        }
        return firstAlive(members, testUrl);
    };
}

StrategyFn strategyRoundRobin(std::string testUrl) {
    struct State {
        std::mutex mu;  // guards idx
        size_t idx = 0;
    };
    auto state = std::make_shared<State>();
    return [testUrl = std::move(testUrl), state](const std::vector<ProxyPtr>& members,
                                                 const constant::Metadata&, bool touch) -> ProxyPtr {
        std::lock_guard lock(state->mu);
        size_t n = members.size();
        for (size_t i = 0; i < n; ++i) {
            // The modulo also covers a stored index past the end of a list that has since shrunk.
            const ProxyPtr& p = members[(state->idx + i) % n];
            if (p->AliveForTestUrl(testUrl)) {
                // The next search starts after the member found, not after the start index: with
                // three members, index 1 and the second dead, i is 1, the third is returned and
                // the index becomes 0.
                if (touch) state->idx = (state->idx + i + 1) % n;
                return p;
            }
        }
        // Adding n moves nothing; it only folds the index back into the current range.
        if (touch) state->idx = (state->idx + n) % n;
        return members.front();
    };
}

StrategyFn strategyStickySessions(std::string testUrl, std::function<int64_t()> unixNow,
                                  std::function<uint64_t()> nanoNow) {
    lru::Settings settings{.maxAge = kStickyMaxAge, .maxSize = kStickyCacheSize, .now = std::move(unixNow)};
    auto cache = std::make_shared<lru::LruCache<uint64_t, int32_t>>(std::move(settings));
    if (!nanoNow) nanoNow = unixNanos;
    return [testUrl = std::move(testUrl), cache, nanoNow](
               const std::vector<ProxyPtr>& members, const constant::Metadata& metadata, bool) -> ProxyPtr {
        uint64_t key = utils::MapHash(getKeyWithSrcAndDst(&metadata));
        int32_t buckets = int32_t(members.size());
        auto [idx, found] = cache->Get(key);
        // An index past a list that has shrunk is a miss: its fresh index is stored, or the key
        // would draw anew on every connection until the entry expired.
        if (found && idx >= buckets) found = false;
        // The salt makes a new session's draw independent of earlier ones, so a key is not bound
        // to one member for good; only the cache makes it stick.
        if (!found) idx = jumpHash(key + nanoNow(), buckets);
        int32_t first = idx;
        for (int i = 0; i < kStickyTries; ++i) {
            if (members[idx]->AliveForTestUrl(testUrl)) {
                // A hit that is still alive is not written again; a new draw, or a move away from
                // a dead cached member, is.
                if (!found || idx != first) cache->Set(key, idx);
                return members[idx];
            }
            idx = jumpHash(key + nanoNow(), buckets);
        }
        // After four dead draws the key is tied to the first member, even if an undrawn member is
        // alive.
        cache->Set(key, 0);
        return members.front();
    };
}

LoadBalance::LoadBalance(GroupBaseOption base, StrategyFn strategy, const GroupCommonOption& option)
    : GroupBase(std::move(base)),
      disableUDP_(option.DisableUDP),
      strategyFn_(std::move(strategy)),
      testUrl_(option.URL),
      expectedStatus_(option.ExpectedStatus) {}

Result<ProxyGroupPtr> NewLoadBalance(const std::string& strategy, ProxyPtr emptyFallback,
                                     std::vector<ProxyProviderPtr> providers,
                                     const GroupCommonOption& option) {
    StrategyFn fn;
    if (strategy.empty() || strategy == "consistent-hashing") {
        fn = strategyConsistentHashing(option.URL);
    } else if (strategy == "round-robin") {
        fn = strategyRoundRobin(option.URL);
    } else if (strategy == "sticky-sessions") {
        fn = strategyStickySessions(option.URL);
    } else {
        // Refused before a group is built; the wrapped error still matches ErrUnsupportedStrategy.
        return gofmt::Errorf("%w: %s", ErrUnsupportedStrategy, strategy);
    }
    GroupBaseOption base =
        baseOption(AdapterType::LoadBalance, std::move(emptyFallback), std::move(providers), option);
    // base is copied, not moved, because init reads its patterns on the next line.
    auto group = std::make_shared<LoadBalance>(base, std::move(fn), option);
    if (Error err = group->init(base)) return err;
    return ProxyGroupPtr(std::move(group));
}

ProxyPtr LoadBalance::Unwrap(const constant::Metadata& metadata, bool touch) {
    // The local pointer keeps this list alive during the pick even if a provider changes
    // meanwhile.
    ProxyList members = GetProxies(touch);
    return strategyFn_(*members, metadata, touch);
}

HealthCheckAction LoadBalance::action() { return baseAction(); }

Task<Result<constant::ConnPtr>> LoadBalance::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    // The pick must come before metadata is moved into the dial.
    ProxyPtr member = Unwrap(*metadata, true);
    return dialMember(std::move(member), std::move(ctx), std::move(metadata), action());
}

Task<Result<constant::PacketConnPtr>> LoadBalance::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
    // Packet errors are not counted.
    ProxyPtr member = Unwrap(*metadata, true);
    return listenMember(std::move(member), std::move(ctx), std::move(metadata), nullptr);
}

bool LoadBalance::IsL3Protocol(const constant::Metadata& metadata) const {
    // Unwrap is not const in the interface, hence the cast. With touch false the round-robin index
    // stays where it is, so asking does not use up a turn.
    return const_cast<LoadBalance*>(this)->Unwrap(metadata, false)->IsL3Protocol(metadata);
}

Result<nlohmann::ordered_json> LoadBalance::MarshalJSON() const {
    // now and fixed are left unset and so stay out of the JSON: the member differs by connection
    // and cannot be fixed.
    return marshalGroup({.testUrl = testUrl_, .expectedStatus = expectedStatus_});
}

}  // namespace core::adapter::outboundgroup
