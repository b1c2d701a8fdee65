/*
 * Checks the cache's rules for recency, expiry, cloning and removal one case at a time on a fake
 * clock, then runs a mixed load from four threads. The fixture cases build their caches through
 * Make, whose clock reads the fixture's `now`, so a test ages entries by adding seconds and never
 * sleeps. The first case and the threaded one call New directly and do not get that clock. The
 * order of calls matters in most cases: reads and stores both change recency, and a read can
 * remove an expired entry.
 */
#include "core/engine/common/lru/lru.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace core::lru {
namespace {

// A cache on a clock the test moves by hand.
class LruTest : public ::testing::Test {
  protected:
    // Applies the options to a Settings by hand, the clock last, so that it wins over an earlier
    // one. The clock captures `this`, so a cache may not read the time after the fixture is gone.
    template <class V = int>
    auto Make(std::initializer_list<Option> options) {
        std::vector<Option> all(options);
        all.push_back(detail::WithNow([this] { return now; }));
        Settings s;
        for (const Option& o : all) o(s);
        return std::make_shared<LruCache<std::string, V>>(std::move(s));
    }
    int64_t now = 1'700'000'000;
};

TEST_F(LruTest, NoOptionsMeansNoLimitAndNoAge) {
    auto c = New<std::string, int>();
    for (int i = 0; i < 1000; ++i) c->Set(std::to_string(i), i);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(c->Get(std::to_string(i)), std::make_pair(i, true));
    auto [v, expires, ok] = c->GetWithExpire("7");
    EXPECT_TRUE(ok);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(expires, Time{});  // the Unix epoch
    // A miss gives a value-initialised V, here 0, so only the flag tells it from a stored 0.
    auto [v2, expires2, ok2] = c->GetWithExpire("missing");
    EXPECT_FALSE(ok2);
    EXPECT_EQ(v2, 0);
}

TEST_F(LruTest, SizeLimitRemovesTheLeastRecentlyUsed) {
    auto c = Make({WithSize(2)});
    c->Set("a", 1);
    c->Set("b", 2);
    // The read moves "a" behind "b" in the order of removal, so storing "c" pushes out "b".
    EXPECT_TRUE(c->Get("a").second);
    c->Set("c", 3);
    EXPECT_FALSE(c->Exist("b"));
    EXPECT_TRUE(c->Exist("a"));
    EXPECT_TRUE(c->Exist("c"));
    // Storing an existing key in a full cache removes nothing and makes it the most recent.
    c->Set("a", 10);
    // Exist must not count as a use. The order here is c, a; if this probe made "c" the most
    // recent, storing "d" would remove "a" and the next check would fail.
    EXPECT_TRUE(c->Exist("c"));
    c->Set("d", 4);
    EXPECT_FALSE(c->Exist("c"));
    EXPECT_EQ(c->Get("a"), std::make_pair(10, true));
}

TEST_F(LruTest, AnEntryExpiresAtItsExpirySecond) {
    auto c = Make({WithAge(600)});
    c->Set("a", 1);
    now += 599;
    EXPECT_EQ(c->Get("a"), std::make_pair(1, true));  // reading does not extend the age
    // The clock now equals the expiry second, which already counts as expired: the entry lives for
    // seconds 0 to 599.
    now += 1;
    EXPECT_TRUE(c->Exist("a"));  // not yet swept
    // Unlike Exist, Get looks at the expiry, and on an expired entry it also removes it.
    EXPECT_EQ(c->Get("a"), std::make_pair(0, false));
    EXPECT_FALSE(c->Exist("a"));
}

TEST_F(LruTest, UpdateAgeOnGetPushesTheExpiry) {
    auto c = Make({WithAge(10), WithUpdateAgeOnGet()});
    c->Set("a", 1);
    // Each read comes one second before expiry and sets a new one at now + 10. After five rounds
    // 45 seconds have passed, so an age of 10 without the refresh would fail in the second round.
    for (int i = 0; i < 5; ++i) {
        now += 9;
        auto [v, expires, ok] = c->GetWithExpire("a");
        ASSERT_TRUE(ok);
        EXPECT_EQ(UnixSeconds(expires), now + 10);
    }
    now += 10;
    EXPECT_FALSE(c->Get("a").second);
}

TEST_F(LruTest, StaleReturnKeepsAndReportsPastExpiries) {
    auto c = Make({WithAge(5), WithStale(true)});
    c->Set("a", 1);
    // The expiry is already 100 seconds past when the entry is stored.
    c->SetWithExpire("b", 2, FromUnix(now - 100));
    now += 1000;
    c->Set("c", 3);  // a store sweeps nothing with stale return
    auto [v, expires, ok] = c->GetWithExpire("a");
    EXPECT_TRUE(ok);
    EXPECT_EQ(v, 1);
    // The clock moved by 1000, so this is the start time plus the age of 5: the stale hit reports
    // the old expiry unchanged.
    EXPECT_EQ(UnixSeconds(expires), now - 1000 + 5);
    auto [v2, expires2, ok2] = c->GetWithExpire("b");
    EXPECT_TRUE(ok2);
    EXPECT_EQ(UnixSeconds(expires2), now - 1100);
}

TEST_F(LruTest, WithoutAgeExplicitExpiriesAreOnlyReported) {
    auto c = Make({WithSize(10)});
    // The fraction of a second is dropped.
    c->SetWithExpire("a", 1, FromUnix(now - 5) + std::chrono::milliseconds(900));
    auto [v, expires, ok] = c->GetWithExpire("a");
    EXPECT_TRUE(ok);
    EXPECT_EQ(UnixSeconds(expires), now - 5);
    // Comparing whole Time values shows that the 900 ms are gone from the stored expiry, which a
    // comparison in seconds could hide.
    EXPECT_EQ(expires, FromUnix(now - 5));
}

TEST_F(LruTest, SweepFollowsRecencyOrder) {
    auto c = Make({WithAge(100)});
    c->SetWithExpire("long", 1, FromUnix(now + 1000));
    // Expires at 100 but sits behind "long", which is less recent and lasts until 1000.
    c->Set("short", 2);
    now += 200;
    c->Set("x", 3);  // sweep stops at "long", which has not expired
    EXPECT_TRUE(c->Exist("short"));
    EXPECT_FALSE(c->Get("short").second);
    EXPECT_TRUE(c->Exist("long"));
}

TEST_F(LruTest, ComputeAndGetOrStore) {
    auto c = Make({WithAge(600), WithSize(128)});
    // A counter that starts at 1 and stops at 6; the second member of the pair asks for deletion
    // when true. Eight calls give 1, 2, 3, 4, 5, 6, 6, 6.
    auto bump = [](const int& old, bool loaded) {
        return std::make_pair(loaded ? std::min(old + 1, 6) : 1, false);
    };
    for (int i = 0; i < 8; ++i) c->Compute("dst", bump);
    EXPECT_EQ(c->Get("dst"), std::make_pair(6, true));
    // Delete of an absent key changes nothing.
    EXPECT_EQ(c->Compute("none", [](const int&, bool) { return std::make_pair(5, true); }),
              std::make_pair(0, false));
    EXPECT_FALSE(c->Exist("none"));
    EXPECT_EQ(c->Compute("dst", [](const int&, bool) { return std::make_pair(0, true); }),
              std::make_pair(0, false));
    EXPECT_FALSE(c->Exist("dst"));
    // On an expired key the function sees loaded = false.
    c->Set("old", 3);
    now += 600;
    // Starts as true so that the check also fails if the function is never called.
    bool sawLoaded = true;
    c->Compute("old", [&](const int&, bool loaded) {
        sawLoaded = loaded;
        return std::make_pair(1, false);
    });
    EXPECT_FALSE(sawLoaded);

    int calls = 0;
    // Gives another value on each call, so the result shows which call made it.
    auto maker = [&] { return ++calls * 100; };
    EXPECT_EQ(c->GetOrStore("g", maker), std::make_pair(100, false));
    EXPECT_EQ(c->GetOrStore("g", maker), std::make_pair(100, true));
    now += 600;  // a miss by expiry calls the maker again
    EXPECT_EQ(c->GetOrStore("g", maker), std::make_pair(200, false));
    EXPECT_EQ(calls, 2);
}

TEST_F(LruTest, CloneToSharesRecordsAndKeepsOrder) {
    auto src = Make({WithSize(10)});
    auto dst = Make({WithSize(2)});
    for (const char* k : {"a", "b", "c", "d"}) src->Set(k, 1);
    src->Get("a");  // order now b, c, d, a
    dst->Set("z", 9);
    // Replaces what the target held and ignores its limit of 2: all four entries arrive.
    src->CloneTo(*dst);
    EXPECT_FALSE(dst->Exist("z"));
    for (const char* k : {"a", "b", "c", "d"}) EXPECT_TRUE(dst->Exist(k));
    // A new key removes exactly one entry, the least recent of the source's order.
    dst->Set("e", 1);
    EXPECT_FALSE(dst->Exist("b"));
    EXPECT_TRUE(dst->Exist("c"));
    // In-place changes show in both.
    src->Set("a", 42);
    EXPECT_EQ(dst->Get("a"), std::make_pair(42, true));
}

TEST_F(LruTest, HookRunsForRemovalsButNotForClear) {
    auto c = Make({WithSize(2), WithAge(10)});
    std::vector<std::string> evicted;
    c->SetEvictCallback([&](const std::string& k, const int&) { evicted.push_back(k); });
    c->Set("a", 1);
    c->Set("b", 2);
    c->Set("c", 3);  // size
    c->Delete("b");  // delete
    now += 10;
    c->Get("c");  // expiry
    EXPECT_EQ(evicted, (std::vector<std::string>{"a", "b", "c"}));
    c->Set("x", 1);
    c->Clear();
    EXPECT_EQ(evicted.size(), 3u);
    EXPECT_FALSE(c->Exist("x"));
    // Clear keeps the settings.
    c->Set("p", 1);
    c->Set("q", 1);
    c->Set("r", 1);
    EXPECT_FALSE(c->Exist("p"));
}

TEST(LruConcurrent, SerialisesOperations) {
    auto c = New<int, int>({WithSize(64), WithAge(3600)});
    auto other = New<int, int>({WithSize(64)});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                // 31 leaves 1 when divided by 5, so k % 5 equals (i + t) % 5 and within one thread
                // a key always meets the same operation. The shift by t mixes them: thread 0 reads
                // the keys that thread 1 stores. 200 keys against a limit of 64 keep removals
                // going.
                int k = (i * 31 + t) % 200;
                switch (i % 5) {
                    case 0:
                        c->Set(k, k);
                        break;
                    case 1: {
                        auto [v, ok] = c->Get(k);
                        if (ok) {
                            // All writers store the key as its own value, so this holds in
                            // whatever order the threads run.
                            EXPECT_EQ(v, k);
                        }
                        break;
                    }
                    case 2:
                        c->Compute(k, [k](const int&, bool) { return std::make_pair(k, false); });
                        break;
                    case 3:
                        c->GetOrStore(k, [k] { return k; });
                        break;
                    default:
                        if (t == 0 && i % 100 == 4) {
                            c->CloneTo(*other);
                        } else {
                            c->Delete(k);
                        }
                }
            }
        });
    }
    // The target is read only once no thread can still clone into it.
    for (auto& th : threads) th.join();
    for (int k = 0; k < 200; ++k) {
        auto [v, ok] = other->Get(k);
        if (ok) {
            EXPECT_EQ(v, k);
        }
    }
}

}  // namespace
}  // namespace core::lru
