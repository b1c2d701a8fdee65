#pragma once

// The resolver: nameserver policy, main and fallback nameservers with the fallback filter, the
// answer cache with TTL ageing and stale answers served while they refresh, merged identical
// questions in flight, and address lookups that wait only briefly for IPv6. NewResolver builds
// the resolvers of one configuration.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/engine/common/singleflight/singleflight.h"
#include "core/engine/component/trie/domain.h"
#include "core/engine/constant/rule.h"
#include "core/engine/dns/client.h"

namespace core::dns {

using resolver::Addrs;

// The clients for a domain (without its trailing dot); null when the policy does not apply.
class dnsPolicy {
  public:
    virtual ~dnsPolicy() = default;
    virtual const std::vector<dnsClientPtr>* Match(std::string_view domain) const = 0;
};
using dnsPolicyPtr = std::shared_ptr<const dnsPolicy>;

class domainTriePolicy final : public dnsPolicy {
  public:
    explicit domainTriePolicy(trie::DomainTrie<std::vector<dnsClientPtr>> t) : trie_(std::move(t)) {}
    const std::vector<dnsClientPtr>* Match(std::string_view domain) const override;

  private:
    trie::DomainTrie<std::vector<dnsClientPtr>> trie_;
};

class domainMatcherPolicy final : public dnsPolicy {
  public:
    domainMatcherPolicy(std::shared_ptr<const constant::DomainMatcher> m, std::vector<dnsClientPtr> clients)
        : matcher(std::move(m)), dnsClients(std::move(clients)) {}
    const std::vector<dnsClientPtr>* Match(std::string_view domain) const override;

  private:
    std::shared_ptr<const constant::DomainMatcher> matcher;
    std::vector<dnsClientPtr> dnsClients;
};

// Fields are fixed once built; only the cache and the single-flight group change. Made shared:
// background work keeps the resolver it runs for.
class Resolver final : public resolver::Resolver, public std::enable_shared_from_this<Resolver> {
  public:
    void ClearCache() override;
    Task<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& m) override;
    bool Invalid() const override { return !main.empty(); }
    Task<Result<Addrs>> LookupIP(ContextPtr ctx, std::string host) override;
    Task<Result<Addrs>> LookupIPv4(ContextPtr ctx, std::string host) override;
    Task<Result<Addrs>> LookupIPv6(ContextPtr ctx, std::string host) override;
    void ResetConnection() override;
    Task<Result<std::vector<uint8_t>>> ResolveECH(ContextPtr ctx, std::string host) override;
    // The IPv4 answer at once when there is one, else the IPv6 answer however long it takes.
    Task<Result<Addrs>> LookupIPPrimaryIPv4(ContextPtr ctx, std::string host);
    // The packed answer that ExchangeContext would give from the cache for the key, with the
    // seconds it has left; null where it would do more than age a fresh entry's TTLs (a miss, a
    // stale entry that it refreshes, a hit it logs).
    std::shared_ptr<const PackedAnswer> FreshPacked(const std::string& key, uint32_t& left);

    std::chrono::milliseconds ipv6Timeout{0};
    std::vector<dnsClientPtr> main;
    std::vector<dnsClientPtr> fallback;  // empty: no fallback
    std::vector<std::shared_ptr<const constant::DomainMatcher>> fallbackDomainFilters;
    std::vector<std::shared_ptr<const constant::IpMatcher>> fallbackIPFilters;
    bool fallbackLazyQuery = false;
    dnsCachePtr cache;
    std::vector<dnsPolicyPtr> policy;
    std::shared_ptr<Resolver> defaultResolver;

  private:
    struct flightResult {
        Result<Msg> msg;
        int attempt = 0;
    };
    Task<Result<Msg>> exchangeWithoutCache(ContextPtr ctx, const Msg& m);
    Task<Result<flightResult>> flightBody(std::shared_ptr<const Msg> m,
                                          std::shared_ptr<std::atomic<int>> attempts);
    void repeatUnlessShared(const singleflight::Result<flightResult>& r, const std::string& key,
                            std::shared_ptr<const Msg> m, std::shared_ptr<std::atomic<int>> attempts);
    Task<void> awaitAndRepeat(std::shared_ptr<singleflight::ResultChan<flightResult>> ch, std::string key,
                              std::shared_ptr<const Msg> m, std::shared_ptr<std::atomic<int>> attempts);
    Task<void> refresh(std::shared_ptr<const Msg> m);
    Task<Result<Msg>> ipExchange(ContextPtr ctx, const Msg& m);
    const std::vector<dnsClientPtr>* matchPolicy(const Msg& m) const;
    bool shouldOnlyQueryFallback(const Msg& m) const;
    bool shouldIPFallback(const netip::Addr& ip) const;
    Task<Result<Addrs>> lookupIP(ContextPtr ctx, std::string host, uint16_t qtype);
    Task<Result<Addrs>> lookupIPBoth(ContextPtr ctx, std::string host, bool primaryIPv4);

    singleflight::Group<flightResult> group;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// The main resolver with the proxy-server and direct resolvers beside it: lookups and exchanges are
// the main resolver's; ClearCache and ResetConnection reach all three.
class Resolvers final : public resolver::Resolver {
  public:
    Resolvers(ResolverPtr main, ResolverPtr proxy, ResolverPtr direct)
        : Resolver(std::move(main)), ProxyResolver(std::move(proxy)), DirectResolver(std::move(direct)) {}
    void ClearCache() override;
    Task<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& m) override;
    bool Invalid() const override { return Resolver && Resolver->Invalid(); }
    Task<Result<Addrs>> LookupIP(ContextPtr ctx, std::string host) override;
    Task<Result<Addrs>> LookupIPv4(ContextPtr ctx, std::string host) override;
    Task<Result<Addrs>> LookupIPv6(ContextPtr ctx, std::string host) override;
    void ResetConnection() override;
    Task<Result<std::vector<uint8_t>>> ResolveECH(ContextPtr ctx, std::string host) override;

    ResolverPtr Resolver;
    ResolverPtr ProxyResolver;
    ResolverPtr DirectResolver;
};

// One entry of a nameserver policy: a domain pattern, or a matcher (geosite, rule set).
struct Policy {
    std::string Domain;
    std::shared_ptr<const constant::DomainMatcher> Matcher;
    std::vector<dns::NameServer> NameServers;
};

struct Config {
    std::vector<dns::NameServer> NameServer;
    std::vector<dns::NameServer> Fallback;
    std::vector<dns::NameServer> DefaultNameserver;
    std::vector<dns::NameServer> ProxyServerNameserver;
    std::vector<dns::NameServer> DirectNameServer;
    bool DirectFollowPolicy = false;
    uint32_t IPv6Timeout = 0;  // milliseconds
    std::vector<std::shared_ptr<const constant::IpMatcher>> FallbackIPFilter;
    std::vector<std::shared_ptr<const constant::DomainMatcher>> FallbackDomainFilter;
    bool FallbackLazyQuery = false;
    std::vector<dns::Policy> NameServerPolicy;
    std::vector<dns::Policy> ProxyServerPolicy;
    std::string CacheAlgorithm;
    int64_t CacheMaxSize = 0;  // 0: 4096

    dnsCachePtr newCache() const;
};

// The main, proxy-server (or null) and direct (or null) resolvers; never fails.
std::tuple<ResolverPtr, ResolverPtr, ResolverPtr> NewResolver(const Config& config);
ResolverPtr NewResolverFromClient(dnsClientPtr client);

}  // namespace core::dns
