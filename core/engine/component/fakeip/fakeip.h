#pragma once

// The fake-IP pool: addresses of a private range handed out for host names, in ascending order and
// then around again (each reuse drops the older mapping), with the mapping kept in a store (a pair
// of LRU caches in memory, or a persistent store that also keeps the pool's position); and the
// filter of names that get real answers instead.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/lru/lru.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/component/profile/cachefile/cachefile.h"
#include "core/engine/constant/dns.h"
#include "core/engine/constant/rule.h"

namespace core::fakeip {

// "ipnet don't have valid ip"
extern const Error ErrInvalidIPNet;

// The keys under which a persistent store keeps the pool's position (as host keys).
inline constexpr const char* kOffsetKey = "key-offset-fake-ip";
inline constexpr const char* kCycleKey = "key-cycle-fake-ip";

// Where a pool keeps its mapping. Every operation is called with the pool's lock held.
class store {
  public:
    virtual ~store() = default;
    virtual void CloneTo(store& target) = 0;
    // Removes the address and the host mapped to it.
    virtual void DelByIP(const netip::Addr& ip) = 0;
    virtual bool Exist(const netip::Addr& ip) = 0;
    virtual Error FlushFakeIP() = 0;
    virtual std::optional<netip::Addr> GetByHost(const std::string& host) = 0;
    virtual std::optional<std::string> GetByIP(const netip::Addr& ip) = 0;
    virtual void PutByHost(const std::string& host, const netip::Addr& ip) = 0;
    virtual void PutByIP(const netip::Addr& ip, const std::string& host) = 0;
    // True for a store that outlives the process (the cache file): the pool saves and restores
    // its position there.
    virtual bool Persistent() const { return false; }
};
using StorePtr = std::shared_ptr<store>;

class memoryStore final : public store {
  public:
    explicit memoryStore(int size);
    void CloneTo(store& target) override;
    void DelByIP(const netip::Addr& ip) override;
    bool Exist(const netip::Addr& ip) override;
    Error FlushFakeIP() override;
    std::optional<netip::Addr> GetByHost(const std::string& host) override;
    std::optional<std::string> GetByIP(const netip::Addr& ip) override;
    void PutByHost(const std::string& host, const netip::Addr& ip) override;
    void PutByIP(const netip::Addr& ip, const std::string& host) override;

  private:
    std::shared_ptr<lru::LruCache<std::string, netip::Addr>> cacheIP;
    std::shared_ptr<lru::LruCache<netip::Addr, std::string>> cacheHost;
};
StorePtr newMemoryStore(int size);

// The fake-IP bucket of the cache file ("fakeip" or "fakeip6"): the mappings, and the pool's
// position, outlive the process. Every operation waits for the file (a write for its commit).
class cachefileStore final : public store {
  public:
    explicit cachefileStore(cachefile::FakeIpStore cache) : cache(std::move(cache)) {}
    // The mappings persist already.
    void CloneTo(store&) override {}
    void DelByIP(const netip::Addr& ip) override { cache.DelByIP(ip); }
    bool Exist(const netip::Addr& ip) override { return cache.GetByIP(ip).has_value(); }
    Error FlushFakeIP() override { return cache.FlushFakeIP(); }
    std::optional<netip::Addr> GetByHost(const std::string& host) override { return cache.GetByHost(host); }
    std::optional<std::string> GetByIP(const netip::Addr& ip) override { return cache.GetByIP(ip); }
    void PutByHost(const std::string& host, const netip::Addr& ip) override { cache.PutByHost(host, ip); }
    void PutByIP(const netip::Addr& ip, const std::string& host) override { cache.PutByIP(ip, host); }
    bool Persistent() const override { return true; }

  private:
    cachefile::FakeIpStore cache;
};
// The store on the file's bucket of the range's family.
StorePtr newCachefileStore(cachefile::CacheFile& file, const netip::Prefix& ipnet);

class Pool {
  public:
    // The pool's address for host (letter case folded), allocating one when it has none.
    netip::Addr Lookup(std::string_view host);
    std::pair<std::string, bool> LookBack(const netip::Addr& ip);
    bool Exist(const netip::Addr& ip);
    netip::Addr Gateway() const { return gateway; }
    netip::Addr Broadcast() const { return last; }
    netip::Prefix IPNet() const { return ipnet; }
    // Takes the other pool's mappings (memory stores only); the position is not copied.
    void CloneFrom(Pool& o);
    Error FlushFakeIP();
    // Saves the position in a persistent store.
    void StoreState();
    // Whether the mappings live in a persistent store, whose operations wait for the disk: a task on
    // a loop then calls the pool from the blocking pool.
    bool Persistent() const { return store_->Persistent(); }

  private:
    friend Result<std::shared_ptr<Pool>> New(const netip::Prefix& ipnet, int size, StorePtr persistent);
    netip::Addr get(const std::string& host);
    Error flush();
    void restoreState();
    void saveState();  // under mux

    netip::Addr gateway;
    netip::Addr first;
    netip::Addr last;
    netip::Addr offset;
    bool cycle = false;
    std::mutex mux;  // serialises every operation
    netip::Prefix ipnet;
    StorePtr store_;
};
using PoolPtr = std::shared_ptr<Pool>;

// A pool over the range; its mapping goes to persistent when given (and the position is restored
// from it), else to a memory store of size entries each way.
Result<PoolPtr> New(const netip::Prefix& ipnet, int size, StorePtr persistent = nullptr);
// The same with the store the configuration picks ("store-fake-ip"): the process's cache file (opened
// here on first use, which waits for the disk) when inCacheFile is set, else a memory store.
Result<PoolPtr> New(const netip::Prefix& ipnet, int size, bool inCacheFile);

// Which names get real answers: in rule mode the first matching rule decides ("real-ip" skips),
// otherwise a matching name is skipped (whitelist: an unmatched one is).
class Skipper {
  public:
    std::vector<constant::RulePtr> Rules;
    std::vector<std::shared_ptr<const constant::DomainMatcher>> Host;
    constant::FilterMode Mode = constant::FilterMode::Blacklist;

    bool ShouldSkipped(std::string_view domain) const;
};

}  // namespace core::fakeip
