/*
 * Checks the concurrent hash map from two sides. The single-threaded tests pin exact return pairs,
 * sizes and resize thresholds, reading the table's shape through Stats(). The MapStress tests run
 * threads against one map and look at totals only after those threads are joined, when the numbers
 * can no longer move. No map is shared between tests, so their order does not matter.
 */
#include "core/engine/common/xsync/map.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace core::xsync {
namespace {

TEST(Map, FreshMapIsEmptyAndReportsMinimumTable) {
    Map<std::string, int> m;
    EXPECT_EQ(m.Load("a"), std::make_pair(0, false));
    EXPECT_EQ(m.Size(), 0);
    MapStats s = m.Stats();
    EXPECT_EQ(s.RootBuckets, 32);
    EXPECT_EQ(s.TotalBuckets, 32);
    EXPECT_EQ(s.EmptyBuckets, 32);
    // 160 slots over 32 buckets means five entries per bucket, the figure behind the growth and
    // shrink thresholds tested in HelperLimit.
    EXPECT_EQ(s.Capacity, 160);
    EXPECT_EQ(s.Size, 0);
    EXPECT_EQ(s.Counter, 0);
    EXPECT_EQ(s.CounterLen, 8);
    EXPECT_EQ(s.MinEntries, 0);
    EXPECT_EQ(s.MaxEntries, 0);
    EXPECT_EQ(s.TotalGrowths, 0);
    EXPECT_EQ(s.TotalShrinks, 0);
    // The whole text is compared, so a change to a label, its padding or the field order fails
    // here.
    EXPECT_EQ(s.ToString(),
              "MapStats{\n"
              "RootBuckets:  32\n"
              "TotalBuckets: 32\n"
              "EmptyBuckets: 32\n"
              "Capacity:     160\n"
              "Size:         0\n"
              "Counter:      0\n"
              "CounterLen:   8\n"
              "MinEntries:   0\n"
              "MaxEntries:   0\n"
              "TotalGrowths: 0\n"
              "TotalShrinks: 0\n"
              "}\n");
}

TEST(Map, StoreLoadAndTheLoadOrVariants) {
    Map<std::string, int> m;
    m.Store("a", 1);
    m.Store("a", 2);  // replaces, size unchanged
    EXPECT_EQ(m.Load("a"), std::make_pair(2, true));
    EXPECT_EQ(m.Size(), 1);

    // The flag tells whether the key was already there. LoadOrStore leaves 2 in place and drops 9,
    // while LoadAndStore hands back the old 3 and puts 4 in its place; for an absent key both
    // return the new value with false.
    EXPECT_EQ(m.LoadOrStore("a", 9), std::make_pair(2, true));
    EXPECT_EQ(m.LoadOrStore("b", 3), std::make_pair(3, false));
    EXPECT_EQ(m.LoadAndStore("b", 4), std::make_pair(3, true));
    EXPECT_EQ(m.LoadAndStore("c", 5), std::make_pair(5, false));

    // Counts callback runs: "a" is present and must not call make, "d" is absent and must call it
    // once.
    int calls = 0;
    auto make = [&] {
        ++calls;
        return 7;
    };
    EXPECT_EQ(m.LoadOrStoreFn("a", make), std::make_pair(2, true));
    EXPECT_EQ(m.LoadOrStoreFn("d", make), std::make_pair(7, false));
    EXPECT_EQ(calls, 1);

    // The callback's second value cancels the insert: with true nothing is stored and the zero
    // value comes back, with false 8 is stored.
    EXPECT_EQ(m.LoadOrCompute("e", [] { return std::make_pair(8, true); }), std::make_pair(0, false));
    EXPECT_FALSE(m.Load("e").second);
    EXPECT_EQ(m.LoadOrCompute("e", [] { return std::make_pair(8, false); }), std::make_pair(8, false));
    // "e" now holds 8, so this callback must not run; calls staying at 1 proves it.
    EXPECT_EQ(m.LoadOrCompute("e",
                              [&] {
                                  ++calls;
                                  return std::make_pair(0, false);
                              }),
              std::make_pair(8, true));
    EXPECT_EQ(calls, 1);

    EXPECT_EQ(m.LoadAndDelete("e"), std::make_pair(8, true));
    EXPECT_EQ(m.LoadAndDelete("e"), std::make_pair(0, false));
    m.Delete("d");
    // "e" and "d" are gone, which leaves "a", "b" and "c".
    EXPECT_EQ(m.Size(), 3);
}

// Covers each operation for a present and an absent key. The returned flag says whether the key
// exists afterwards, except that the value differs on delete: deleting a present key returns the
// old 1 with false, while a later Load gives 0.
TEST(Map, ComputeRules) {
    struct Case {
        bool present;
        ComputeOp op;
        std::pair<int, bool> want;
        std::pair<int, bool> after;  // Load afterwards
    };
    const Case cases[] = {
        {true, ComputeKeep, {1, true}, {1, true}},      {true, ComputeStore, {42, true}, {42, true}},
        {true, ComputeDelete, {1, false}, {0, false}},  {false, ComputeKeep, {0, false}, {0, false}},
        {false, ComputeDelete, {0, false}, {0, false}}, {false, ComputeStore, {42, true}, {42, true}},
    };
    for (const Case& c : cases) {
        Map<int, int> m;
        if (c.present) m.Store(5, 1);
        // Both start at values the callback can't produce in that case (-1, and the opposite of
        // present), so a callback that never ran fails the checks below.
        int seenOld = -1;
        bool seenLoaded = !c.present;
        auto got = m.Compute(5, [&](const int& old, bool loaded) {
            seenOld = old;
            seenLoaded = loaded;
            // 42 is returned for every operation but may reach the map only with ComputeStore.
            return std::make_pair(42, c.op);
        });
        EXPECT_EQ(got, c.want) << c.present << " " << c.op;
        EXPECT_EQ(seenLoaded, c.present);
        EXPECT_EQ(seenOld, c.present ? 1 : 0);
        EXPECT_EQ(m.Load(5), c.after);
        EXPECT_EQ(m.Size(), c.after.second ? 1 : 0);
    }
}

TEST(Map, RangeDeleteMatchingAndClear) {
    Map<int, int> m;
    // 200 entries is well past the 120 that a 32-bucket table needs before growing, which the
    // TotalGrowths check below relies on.
    for (int i = 0; i < 200; ++i) m.Store(i, i * 10);

    int visits = 0;
    m.Range([&](const int&, const int&) {
        ++visits;
        return false;
    });
    EXPECT_EQ(visits, 1);

    // A visitor may delete the key it visits without disturbing the walk.
    std::vector<bool> seen(200);
    m.Range([&](const int& k, const int& v) {
        EXPECT_EQ(v, k * 10);
        seen[k] = true;
        if (k % 2 == 0) m.Delete(k);
        return true;
    });
    for (bool s : seen) EXPECT_TRUE(s);
    EXPECT_EQ(m.Size(), 100);

    int relaxed = 0;
    m.AllRelaxed()([&](const int& k, const int&) {
        EXPECT_EQ(k % 2, 1);
        ++relaxed;
        return true;
    });
    EXPECT_EQ(relaxed, 100);

    // The pair means delete this entry, then stop. With both true exactly one entry goes, and
    // which one depends on the walk order.
    int64_t first = m.DeleteMatching([](const int&, const int&) { return std::make_pair(true, true); });
    EXPECT_EQ(first, 1);
    EXPECT_EQ(m.Size(), 99);
    int64_t below = m.DeleteMatching([](const int& k, const int&) { return std::make_pair(k < 100, false); });
    // Of the odd keys, 50 lie below 100, but the single delete above may have taken one of them,
    // so either 49 or 50 match here.
    EXPECT_GE(below, 49);
    EXPECT_EQ(below + m.Size(), 99);
    int all = 0;
    m.All()([&](const int&, const int&) { return ++all, true; });
    EXPECT_EQ(all, m.Size());

    // Clear goes back to 32 buckets yet must keep the growth total, so it is saved first.
    int64_t growths = m.Stats().TotalGrowths;
    EXPECT_GT(growths, 0);
    m.Clear();
    MapStats s = m.Stats();
    EXPECT_EQ(s.RootBuckets, 32);
    EXPECT_EQ(s.Size, 0);
    EXPECT_EQ(m.Size(), 0);
    EXPECT_EQ(s.TotalGrowths, growths);
    EXPECT_FALSE(m.Load(151).second);
    m.Store(151, 1);
    EXPECT_EQ(m.Load(151), std::make_pair(1, true));
}

TEST(Map, GrowsOnlyWhenAFullChainMeetsMoreThan120Entries) {
    for (int round = 0; round < 20; ++round) {
        Map<uint32_t, int> m;
        int grewAt = 0;
        for (uint32_t n = 1; n <= 2000 && grewAt == 0; ++n) {
            // The multiplier is odd, so the product, wrapping at 32 bits, is different for each n
            // and every Store adds a new entry.
            m.Store(n * 2654435761u, 1);
            // If the table never reaches 64 buckets within 2000 inserts, grewAt stays 0 and the
            // assertion below fails.
            if (m.Stats().RootBuckets == 64) grewAt = static_cast<int>(n);
        }
        // The insertion that triggers the grow is counted after it, so 121 counted entries + this one.
        ASSERT_GE(grewAt, 122);
        MapStats s = m.Stats();
        EXPECT_EQ(s.TotalGrowths, 1);
        EXPECT_EQ(s.Size, grewAt);
        EXPECT_EQ(s.Counter, grewAt);
        for (uint32_t n = 1; n <= static_cast<uint32_t>(grewAt); ++n)
            EXPECT_TRUE(m.Load(n * 2654435761u).second);
    }
}

TEST(Map, ShrinksFrom64OnlyAtTwoEntriesOrFewer) {
    Map<std::string, int> m;
    int n = 0;
    while (m.Stats().RootBuckets < 64) m.Store("k" + std::to_string(n++), 1);
    ASSERT_EQ(m.Stats().RootBuckets, 64);
    for (int i = 0; i < n; ++i) {
        m.Delete("k" + std::to_string(i));
        int64_t left = n - i - 1;
        // shrinkThreshold(64) is 2, so with three or more entries left the table must still have
        // 64 buckets.
        if (left >= 3) {
            ASSERT_EQ(m.Stats().RootBuckets, 64) << left;
        }
    }
    MapStats s = m.Stats();
    EXPECT_EQ(s.RootBuckets, 32);
    EXPECT_EQ(s.TotalShrinks, 1);
    // 32 is the minimum: emptying it again changes nothing.
    m.Store("x", 1);
    m.Delete("x");
    EXPECT_EQ(m.Stats().TotalShrinks, 1);
}

TEST(Map, HelperLimit) {
    // The limit never falls to zero: 1 and 2 both give 1. It is 7 for 8 but only 31 for 64.
    EXPECT_EQ(detail::ResizeHelperLimitFor(1), 1);
    EXPECT_EQ(detail::ResizeHelperLimitFor(2), 1);
    EXPECT_EQ(detail::ResizeHelperLimitFor(8), 7);
    EXPECT_EQ(detail::ResizeHelperLimitFor(64), 31);
    EXPECT_GE(detail::ResizeHelperLimit(), 1);
    // Three quarters of the slots: 32 buckets * 5 entries = 160, and 75% of that is 120.
    EXPECT_EQ(detail::growThreshold(32), 120);
    EXPECT_EQ(detail::growThreshold(64), 240);
    EXPECT_EQ(detail::growThreshold(1024), 3840);
    // The slot count divided by 128, rounded down: 64 * 5 = 320 gives 2.5, so 2, and 128 * 5 = 640
    // gives 5.
    EXPECT_EQ(detail::shrinkThreshold(64), 2);
    EXPECT_EQ(detail::shrinkThreshold(128), 5);
    EXPECT_EQ(detail::shrinkThreshold(32768), 1280);
    // These fit one stripe per 1024 with a floor of 8: 8191 / 1024 is 7, raised to 8, and 16384 /
    // 1024 is 16.
    EXPECT_EQ(detail::stripesFor(8191), 8u);
    EXPECT_EQ(detail::stripesFor(16384), 16u);
    EXPECT_EQ(detail::stripesFor(32768), 32u);
}

TEST(Map, SetOfEmptyValues) {
    // An empty value carries no information, so membership shows only in the returned flag.
    Map<uint16_t, std::monostate> set;
    set.Store(443, {});
    EXPECT_TRUE(set.Load(443).second);
    EXPECT_FALSE(set.Load(80).second);
    EXPECT_TRUE(set.LoadAndDelete(443).second);
}

// Counts live values, so the test can see that every replaced, deleted or cleared record is freed.
struct Tracked {
    // Only the int constructor adds to the count, while every destructor subtracts, so objects
    // must be held through a shared_ptr and not copied.
    static inline std::atomic<int> live{0};
    explicit Tracked(int v) : v(v) { live++; }
    ~Tracked() { live--; }
    int v;
};

TEST(Map, ReclaimsReplacedDeletedAndClearedRecords) {
    {
        Map<int, std::shared_ptr<Tracked>> m;
        for (int round = 0; round < 5; ++round) {
            for (int i = 0; i < 500; ++i) m.Store(i, std::make_shared<Tracked>(i));
            for (int i = 0; i < 500; i += 2) m.Delete(i);
            if (round == 2) m.Clear();
        }
        // A removed record may be held until Collect runs, so the count is read only afterwards.
        // The last round stores 500 keys and deletes the 250 even ones, leaving 250.
        for (int i = 0; i < 3; ++i) detail::Collect();
        EXPECT_EQ(Tracked::live.load(), 250);
    }
    for (int i = 0; i < 3; ++i) detail::Collect();
    EXPECT_EQ(Tracked::live.load(), 0);
}

// Writers on their own key ranges fill and empty the map in rounds, so it grows and shrinks while
// readers, iterators and a contended key range run beside them.
TEST(MapStress, GrowsAndShrinksUnderConcurrentUse) {
    // Each value is a copy of its key, so any reader can detect a value that belongs to another
    // key.
    Map<std::string, std::shared_ptr<const std::string>> m;
    constexpr int kWriters = 4;
    constexpr int kKeys = 1500;
    constexpr int kRounds = 4;
    std::atomic<bool> done{false};
    std::atomic<int> badReads{0};

    auto key = [](int w, int i) { return std::to_string(w) + ":" + std::to_string(i); };
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        // w is captured by value because the loop variable changes while the thread runs; the rest
        // is shared by reference and must outlive the joins below.
        threads.emplace_back([&, w] {
            for (int round = 0; round < kRounds; ++round) {
                for (int i = 0; i < kKeys; ++i) {
                    std::string k = key(w, i);
                    if (i % 3 == 0) {
                        m.Store(k, std::make_shared<const std::string>(k));
                    } else if (i % 3 == 1) {
                        auto [v, loaded] = m.LoadOrStore(k, std::make_shared<const std::string>(k));
                        // No other thread writes this writer's keys, and each round ends by
                        // deleting them all, so finding one already loaded is an error.
                        if (loaded || *v != k) badReads++;
                    } else {
                        m.Compute(k, [&](const auto&, bool) {
                            return std::make_pair(std::make_shared<const std::string>(k), ComputeStore);
                        });
                    }
                }
                for (int i = 0; i < kKeys; ++i) {
                    auto [v, ok] = m.Load(key(w, i));
                    if (!ok || *v != key(w, i)) badReads++;
                }
                for (int i = 0; i < kKeys; ++i) {
                    std::string k = key(w, i);
                    if (i % 2 == 0) {
                        auto [v, ok] = m.LoadAndDelete(k);
                        if (!ok || *v != k) badReads++;
                    } else {
                        m.Delete(k);
                    }
                }
            }
        });
    }
    // Readers check that a key always comes with its own value.
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&, r] {
            int i = 0;
            while (!done.load()) {
                // Steps through the writers and through their keys by sevens: i = 10 with r = 1
                // reads key 71 of writer 2. A miss is fine, since the key may be deleted at that
                // moment.
                std::string k = key(i % kWriters, (i * 7 + r) % kKeys);
                auto [v, ok] = m.Load(k);
                if (ok && *v != k) badReads++;
                if (++i % 500 == 0) {
                    m.Range([&](const std::string& k2, const auto& v2) {
                        if (*v2 != k2) badReads++;
                        return true;
                    });
                    m.RangeRelaxed([&](const std::string& k2, const auto& v2) {
                        if (*v2 != k2) badReads++;
                        return true;
                    });
                    (void)m.Stats();
                }
            }
        });
    }
    // A contended range, in a map of its own so the first one can shrink back: exactly one
    // LoadOrStore per key reports that it stored.
    Map<std::string, std::shared_ptr<const std::string>> shared;
    // Three threads try the same 300 keys, 900 calls in all, of which exactly 300 may report a
    // store.
    std::atomic<int> stored{0};
    for (int c = 0; c < 3; ++c) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                std::string k = "shared" + std::to_string(i);
                if (!shared.LoadOrStore(k, std::make_shared<const std::string>(k)).second) {
                    stored++;
                }
            }
        });
    }
    // Slots 0 to 3 are writers, 4 and 5 readers, 6 to 8 the contended threads. Readers loop until
    // done is set, so they are joined last; joining them earlier would hang.
    for (int t = 0; t < kWriters; ++t) threads[t].join();
    for (size_t t = kWriters + 2; t < threads.size(); ++t) threads[t].join();
    done = true;
    threads[kWriters].join();
    threads[kWriters + 1].join();

    EXPECT_EQ(badReads.load(), 0);
    EXPECT_EQ(stored.load(), 300);
    EXPECT_EQ(shared.Size(), 300);
    MapStats s = m.Stats();
    // Every writer finished by deleting its own keys, so both the walked size and the counter must
    // be back at zero.
    EXPECT_EQ(s.Size, 0);
    EXPECT_EQ(s.Counter, 0);
    EXPECT_GT(s.TotalGrowths, 0);
    EXPECT_GT(s.TotalShrinks, 0);
}

TEST(MapStress, ClearRacingWritersLeavesAConsistentMap) {
    Map<uint32_t, uint32_t> m;
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (uint32_t w = 0; w < 3; ++w) {
        writers.emplace_back([&, w] {
            uint32_t i = 0;
            while (!done.load()) {
                // Each writer has its own 2000 keys, for example 100000 to 101999 for w = 1, so
                // only Clear can interfere with them.
                uint32_t k = w * 100000 + (i++ % 2000);
                m.Store(k, k + 1);
                auto [v, ok] = m.Load(k);
                // Clear may run between the Store and this Load, so a missing key is accepted and
                // only a wrong value is an error.
                if (ok) {
                    EXPECT_EQ(v, k + 1);
                }
                if (i % 3 == 0) m.Delete(k);
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        m.Clear();
        std::this_thread::yield();
    }
    done = true;
    for (auto& t : writers) t.join();
    MapStats s = m.Stats();
    // With the writers joined, Stats, Size() and a full walk must agree; a Clear that lost or
    // double-counted a racing Store would set them apart.
    EXPECT_EQ(s.Size, s.Counter);
    EXPECT_EQ(m.Size(), s.Size);
    int64_t walked = 0;
    m.Range([&](const uint32_t& k, const uint32_t& v) {
        EXPECT_EQ(v, k + 1);
        return ++walked, true;
    });
    EXPECT_EQ(walked, s.Size);
}

}  // namespace
}  // namespace core::xsync
