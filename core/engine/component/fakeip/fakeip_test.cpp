#include "core/engine/component/fakeip/fakeip.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/engine/component/trie/domain.h"
#include "tests/support/peer.h"

namespace core::fakeip {
namespace {

// Both helpers dereference the parse result directly, so the literals passed in must be valid.
netip::Addr IP(const char* s) { return *netip::ParseAddr(s); }
netip::Prefix Net(const char* s) { return *netip::ParsePrefix(s); }

PoolPtr MustPool(const char* range, int size, StorePtr store = nullptr) {
    auto p = New(Net(range), size, std::move(store));
    EXPECT_TRUE(p) << range;
    return *p;
}

TEST(Pool, HandsOutInOrderAndAgainForTheSameName) {
    // The range is given with a host bit set: IPNet() returns it as written, while the gateway and
    // the first address come from the masked network.
    PoolPtr p = MustPool("198.18.0.1/16", 1000);
    EXPECT_EQ(p->Gateway().String(), "198.18.0.1");
    EXPECT_EQ(p->Broadcast().String(), "198.18.255.255");
    EXPECT_EQ(p->IPNet().String(), "198.18.0.1/16");
    EXPECT_EQ(p->Lookup("a.example").String(), "198.18.0.4");
    EXPECT_EQ(p->Lookup("b.example").String(), "198.18.0.5");
    EXPECT_EQ(p->Lookup("c.example").String(), "198.18.0.6");
    // The same name in another letter case finds the existing mapping and takes no new address.
    EXPECT_EQ(p->Lookup("A.Example").String(), "198.18.0.4");
    EXPECT_EQ(p->LookBack(IP("198.18.0.5")), std::make_pair(std::string("b.example"), true));
    EXPECT_FALSE(p->LookBack(IP("198.18.0.7")).second);
    EXPECT_TRUE(p->Exist(IP("198.18.0.6")));
    ASSERT_FALSE(p->FlushFakeIP());
    // The flush also resets the position, so allocation starts again at .4 instead of going on at
    // .7.
    EXPECT_EQ(p->Lookup("z.example").String(), "198.18.0.4");
}

TEST(Pool, SmallRangesWrapAndBadRangesFail) {
    // A /29 leaves three usable addresses, .4 to .6, so the fourth name wraps around and takes
    // over h0's.
    PoolPtr p = MustPool("10.0.0.0/29", 1000);
    const char* want[] = {"10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.4", "10.0.0.5"};
    for (int i = 0; i < 5; i++) EXPECT_EQ(p->Lookup("h" + std::to_string(i)).String(), want[i]) << i;
    EXPECT_EQ(p->LookBack(IP("10.0.0.4")).first, "h3");
    EXPECT_FALSE(p->Exist(IP("10.0.0.7")));
    // The first host's mapping is gone, so it gets a new address, replacing another mapping.
    EXPECT_EQ(p->Lookup("h0").String(), "10.0.0.6");
    // In the /30 and the /126 the network plus 4 already lies beyond the last address; in the /32
    // the last address is the network itself.
    for (const char* bad : {"10.0.0.0/30", "10.0.0.0/32", "fd00::/126"}) {
        auto r = New(Net(bad), 10);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.Err(), ErrInvalidIPNet);
    }
    EXPECT_EQ(MustPool("fd00::/120", 10)->Lookup("v6.example").String(), "fd00::4");
}

TEST(Pool, MemoryStoreEvictsAndClonesIntoANewPool) {
    // With two entries in each direction, adding c evicts a, the least recently used.
    PoolPtr p = MustPool("198.18.0.0/16", 2);
    netip::Addr a = p->Lookup("a");
    p->Lookup("b");
    p->Lookup("c");
    EXPECT_FALSE(p->LookBack(a).second);
    // The evicted name is treated as new and takes the next address, .7, even though .4 is no
    // longer mapped.
    EXPECT_NE(p->Lookup("a"), a);
    // After a reload the old mappings are kept while new names start from the first address again.
    PoolPtr old = MustPool("198.18.0.0/16", 1000);
    netip::Addr x = old->Lookup("x.example");
    old->Lookup("y.example");
    PoolPtr fresh = MustPool("198.18.0.0/16", 1000);
    fresh->CloneFrom(*old);
    // The cloned mapping answers this lookup, so the fresh pool's position does not move and the
    // next new name still gets .4.
    EXPECT_EQ(fresh->Lookup("x.example"), x);
    EXPECT_EQ(fresh->Lookup("new.example").String(), "198.18.0.4");  // replaces x's mapping
    EXPECT_EQ(fresh->LookBack(x).first, "new.example");
}

// A store that outlives pools, as the cache file does.
class FileLikeStore final : public store {
  public:
    void CloneTo(store&) override {}
    void DelByIP(const netip::Addr& ip) override {
        if (auto it = byIP.find(ip); it != byIP.end()) {
            // The host entry is erased while the iterator is still valid, because the host name is
            // read through it.
            byHost.erase(it->second);
            byIP.erase(it);
        }
    }
    bool Exist(const netip::Addr& ip) override { return byIP.count(ip) != 0; }
    Error FlushFakeIP() override {
        byIP.clear();
        byHost.clear();
        // Counting flushes lets a test tell a store that was kept from one that was emptied and
        // filled again.
        flushes++;
        return {};
    }
    std::optional<netip::Addr> GetByHost(const std::string& host) override {
        auto it = byHost.find(host);
        if (it == byHost.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> GetByIP(const netip::Addr& ip) override {
        auto it = byIP.find(ip);
        if (it == byIP.end()) return std::nullopt;
        return it->second;
    }
    void PutByHost(const std::string& host, const netip::Addr& ip) override { byHost[host] = ip; }
    void PutByIP(const netip::Addr& ip, const std::string& host) override { byIP[ip] = host; }
    bool Persistent() const override { return true; }

    std::map<std::string, netip::Addr> byHost;
    std::map<netip::Addr, std::string> byIP;
    int flushes = 0;
};

TEST(Pool, PersistentStoreKeepsThePosition) {
    auto file = std::make_shared<FileLikeStore>();
    // The size 0 has no effect here, since it is used only when the pool makes its own memory
    // store.
    PoolPtr p = MustPool("198.18.0.0/24", 0, file);
    p->Lookup("a");
    p->Lookup("b");
    p->StoreState();
    // The second pool restores .5 as its position and hands out the address after it.
    EXPECT_EQ(MustPool("198.18.0.0/24", 0, file)->Lookup("c").String(), "198.18.0.6");
    // A range that no longer holds the saved position flushes the store.
    EXPECT_EQ(MustPool("10.0.0.0/24", 0, file)->Lookup("d").String(), "10.0.0.4");
    EXPECT_EQ(file->flushes, 1);
    // Without a saved position but with the first address mapped, likewise.
    file->byHost.erase(kOffsetKey);
    EXPECT_EQ(MustPool("10.0.0.0/24", 0, file)->Lookup("e").String(), "10.0.0.4");
    EXPECT_EQ(file->flushes, 2);
}

// A pool made over the store while the first one still runs (a re-apply), or after a process that
// never saved its state (killed), keeps the mappings and goes on after them.
TEST(Pool, PersistentStoreKeepsMappingsWithoutAStoredState) {
    // StoreState is not called in this test: the position reaches the store as part of each
    // allocation.
    auto file = std::make_shared<FileLikeStore>();
    PoolPtr p = MustPool("198.18.0.0/24", 0, file);
    netip::Addr a = p->Lookup("a");
    p->Lookup("b");
    PoolPtr next = MustPool("198.18.0.0/24", 0, file);
    EXPECT_EQ(next->Lookup("a"), a);
    EXPECT_EQ(next->LookBack(a).first, "a");
    // The lookup of a was answered from the store, so the position is still .5 and c takes .6.
    EXPECT_EQ(next->Lookup("c").String(), "198.18.0.6");
    EXPECT_EQ(file->flushes, 0);
}

TEST(Pool, CacheFileKeepsMappingsAndPositionAcrossReopening) {
    tests::support::TempDir dir;
    const std::string path = (dir.Path() / "cache.db").string();
    {
        // The pools and the file handle of this block go out of scope before the same path is
        // opened again below.
        auto file = cachefile::initCache(path);
        ASSERT_TRUE(file->IsOpen());
        PoolPtr p = MustPool("198.18.0.1/16", 1000, newCachefileStore(*file, Net("198.18.0.1/16")));
        PoolPtr p6 = MustPool("fc00::/64", 1000, newCachefileStore(*file, Net("fc00::/64")));
        EXPECT_TRUE(p->Persistent());
        EXPECT_EQ(p->Lookup("a.example").String(), "198.18.0.4");
        EXPECT_EQ(p->Lookup("b.example").String(), "198.18.0.5");
        EXPECT_EQ(p6->Lookup("a.example").String(), "fc00::4");
        p->StoreState();
        p6->StoreState();
        // Each family in its own bucket, both directions.
        EXPECT_EQ(file->FakeIpStore().GetByIP(IP("198.18.0.5")), "b.example");
        EXPECT_EQ(file->FakeIpStore6().GetByHost("a.example"), IP("fc00::4"));
        // The IPv6 address must not turn up in the IPv4 bucket.
        EXPECT_FALSE(file->FakeIpStore().GetByIP(IP("fc00::4")));
    }
    auto file = cachefile::initCache(path);
    ASSERT_TRUE(file->IsOpen());
    {
        PoolPtr p = MustPool("198.18.0.1/16", 1000, newCachefileStore(*file, Net("198.18.0.1/16")));
        // A hit after reopening, in another letter case; it allocates nothing, so the next new
        // name still follows the saved .5.
        EXPECT_EQ(p->Lookup("A.Example").String(), "198.18.0.4");
        EXPECT_EQ(p->LookBack(IP("198.18.0.5")).first, "b.example");
        EXPECT_EQ(p->Lookup("c.example").String(), "198.18.0.6");  // after the saved position
        p->StoreState();
    }
    // A range that does not hold the saved position starts afresh on an empty bucket.
    PoolPtr moved = MustPool("10.0.0.0/24", 1000, newCachefileStore(*file, Net("10.0.0.0/24")));
    // Building the pool is enough to empty the bucket; no lookup has happened yet.
    EXPECT_FALSE(file->FakeIpStore().GetByHost("a.example"));
    EXPECT_EQ(moved->Lookup("d.example").String(), "10.0.0.4");
    // The IPv6 position saved as fc00::4 survived the IPv4 flush, so a new name continues at
    // fc00::5.
    EXPECT_EQ(MustPool("fc00::/64", 1000, newCachefileStore(*file, Net("fc00::/64")))->Lookup("z").String(),
              "fc00::5");  // the other family's bucket stays
    ASSERT_FALSE(moved->FlushFakeIP());
    EXPECT_FALSE(moved->Exist(IP("10.0.0.4")));
    // After an explicit flush the open pool starts over at its first address, as a new pool on an
    // empty bucket would.
    EXPECT_EQ(moved->Lookup("e.example").String(), "10.0.0.4");
}

TEST(Pool, ConcurrentLookupsAgree) {
    // The store is far larger than the 2000 names, so no eviction can give a name a second
    // address.
    PoolPtr p = MustPool("198.18.0.0/16", 100000);
    std::vector<std::thread> threads;
    // The vectors exist before the threads start and each thread appends only to its own, so they
    // need no lock.
    std::vector<std::vector<netip::Addr>> got(4);
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; i++) got[t].push_back(p->Lookup("h" + std::to_string(i)));
        });
    }
    for (auto& th : threads) th.join();
    // Whichever thread asks for a name first allocates it, and the others must get that same
    // address.
    for (int t = 1; t < 4; t++) EXPECT_EQ(got[t], got[0]);
    // If each name was allocated exactly once, the next address is the network plus 4 + 2000 =
    // 2004, which is 7 * 256 + 212. A duplicate allocation would push it further.
    EXPECT_EQ(p->Lookup("next").String(), "198.18.7.212");  // 2000 names from .0.4 on
}

class SuffixMatcher final : public constant::DomainMatcher {
  public:
    explicit SuffixMatcher(std::string pattern) { trie.Insert(pattern, trie::Empty{}); }
    // Search returns a null pointer when nothing matches; the stored value itself carries no
    // information.
    bool MatchDomain(std::string_view host) const override { return trie.Search(host) != nullptr; }
    trie::DomainTrie<trie::Empty> trie;
};

class TargetRule final : public constant::Rule {
  public:
    TargetRule(std::string host, std::string target) : host_(std::move(host)), target_(std::move(target)) {}
    std::string Adapter() const override { return target_; }
    constant::MatchResult Match(constant::Metadata& m, const constant::RuleMatchHelper&) const override {
        // The target is returned whether or not the host matches, so a caller must check the
        // matched flag before using it.
        return {m.Host == host_, target_};
    }
    std::string Payload() const override { return host_; }
    std::vector<std::string> ProviderNames() const override { return {}; }
    constant::RuleType RuleType() const override { return constant::RuleType::Domain; }

  private:
    std::string host_, target_;
};

TEST(Skipper, ModesAndRules) {
    Skipper s;
    s.Host.push_back(std::make_shared<SuffixMatcher>("+.lan"));
    s.Mode = constant::FilterMode::Whitelist;
    // In whitelist mode a matching name is kept in the pool and every other name is skipped;
    // blacklist mode below gives the opposite answers for the same two names.
    EXPECT_FALSE(s.ShouldSkipped("a.lan"));
    EXPECT_TRUE(s.ShouldSkipped("other.example"));
    s.Mode = constant::FilterMode::Blacklist;
    EXPECT_TRUE(s.ShouldSkipped("a.lan"));
    EXPECT_FALSE(s.ShouldSkipped("other.example"));
    Skipper r;
    r.Mode = constant::FilterMode::Rule;
    // Two rules match x.example. The first one names fake-ip and decides, so the later real-ip
    // rule is not reached.
    r.Rules = {std::make_shared<TargetRule>("x.example", "fake-ip"),
               std::make_shared<TargetRule>("x.example", "real-ip"),
               std::make_shared<TargetRule>("y.example", "real-ip")};
    EXPECT_FALSE(r.ShouldSkipped("x.example"));
    EXPECT_TRUE(r.ShouldSkipped("y.example"));
    // No rule matches this name, so it is not skipped.
    EXPECT_FALSE(r.ShouldSkipped("z.example"));
}

}  // namespace
}  // namespace core::fakeip
