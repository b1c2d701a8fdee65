/*
 * Drives the cache through its public calls and checks lists, target and length. Small capacities
 * keep the moves traceable by hand; the long runs check bounds and values instead of exact lists.
 * Get is no neutral probe: it reorders lists and can move the target, so the order of checks
 * matters, while Keys, P and Len change nothing.
 */
#include "core/engine/common/arc/arc.h"

#include <list>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace core::arc {
namespace {

using Cache = ARC<std::string, int>;
using L = std::list<std::string>;

TEST(Arc, GhostRequestAdaptsAndStoreRevivesIt) {
    auto c = New<std::string, int>({WithSize(2)});
    c->Set("a", 1);
    c->Set("b", 2);
    EXPECT_EQ(c->Get("a"), std::make_pair(1, true));
    // The cache is full with b in t1 and a in t2. t1 is longer than the target 0, so b loses its
    // value and becomes a ghost in b1.
    c->Set("c", 3);
    EXPECT_EQ(c->Keys(Cache::kT1), L{"c"});
    EXPECT_EQ(c->Keys(Cache::kT2), L{"a"});
    EXPECT_EQ(c->Keys(Cache::kB1), L{"b"});
    EXPECT_EQ(c->P(), 0);

    // The ghost hit in b1 raises the target from 0 to 1. t1 holds one entry, no longer above the
    // target, so a is demoted from t2 to b2, and b enters t2 still without a value.
    EXPECT_EQ(c->Get("b"), std::make_pair(0, false));
    EXPECT_EQ(c->P(), 1);
    EXPECT_EQ(c->Keys(Cache::kB2), L{"a"});
    EXPECT_EQ(c->Keys(Cache::kT2), L{"b"});

    // Only c holds a value at this point; storing b fills the ghost again and brings Len from 1
    // back to 2.
    c->Set("b", 20);
    EXPECT_EQ(c->Keys(Cache::kT2), L{"b"});
    EXPECT_EQ(c->Len(), 2);
    EXPECT_EQ(c->Get("b"), std::make_pair(20, true));
    EXPECT_EQ(c->Get("c"), std::make_pair(3, true));
    EXPECT_FALSE(c->Get("a").second);
}

TEST(Arc, CapacityOneForgetsWithoutGhost) {
    auto c = New<std::string, int>({WithSize(1)});
    c->Set("a", 1);
    // t1 alone fills the capacity, so its back is deleted outright and a leaves no ghost.
    c->Set("b", 2);
    EXPECT_EQ(c->Keys(Cache::kT1), L{"b"});
    EXPECT_TRUE(c->Keys(Cache::kB1).empty());
    EXPECT_FALSE(c->Get("a").second);
    EXPECT_EQ(c->Len(), 1);
}

TEST(Arc, RepeatedRequestsStayOnT2AndCountsHold) {
    auto c = New<std::string, int>({WithSize(4)});
    c->Set("a", 1);
    c->Get("a");
    c->Get("a");
    EXPECT_EQ(c->Keys(Cache::kT2), L{"a"});
    EXPECT_TRUE(c->Keys(Cache::kT1).empty());
    c->Set("a", 2);  // an existing key with a value: to the front of t2, no count changes
    EXPECT_EQ(c->Len(), 1);
    EXPECT_EQ(c->Keys(Cache::kT2), L{"a"});
}

TEST(Arc, ExpiryIsStoredAndReportedOnly) {
    auto c = New<std::string, int>({WithSize(4)});
    auto past = Time(std::chrono::seconds(1000)) + std::chrono::milliseconds(700);
    // Rounding down to whole seconds drops the 700 ms, and the entry is found although its expiry
    // is long past.
    c->SetWithExpire("old", 1, past);
    auto [v, expires, ok] = c->GetWithExpire("old");
    EXPECT_TRUE(ok);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(expires, Time(std::chrono::seconds(1000)));
    c->Set("epoch", 2);
    EXPECT_EQ(std::get<1>(c->GetWithExpire("epoch")), Time{});
    EXPECT_FALSE(std::get<2>(c->GetWithExpire("none")));
}

TEST(Arc, ClearKeepsCapacityAndResetsTarget) {
    auto c = New<std::string, int>({WithSize(2)});
    c->Set("a", 1);
    c->Set("b", 2);
    c->Get("a");
    c->Set("c", 3);
    c->Get("b");  // p becomes 1
    ASSERT_EQ(c->P(), 1);
    c->Clear();
    EXPECT_EQ(c->P(), 0);
    EXPECT_EQ(c->Len(), 0);
    for (auto id : {Cache::kT1, Cache::kB1, Cache::kT2, Cache::kB2}) EXPECT_TRUE(c->Keys(id).empty());
    // Three stores into room for two: z pushes x out, and Len 2 shows that Clear kept the
    // capacity.
    c->Set("x", 1);
    c->Set("y", 1);
    c->Set("z", 1);
    EXPECT_EQ(c->Len(), 2);
}

// The published bounds hold over a long mixed workload.
TEST(Arc, ListBoundsHoldUnderMixedWorkload) {
    constexpr int64_t kCap = 16;
    auto c = New<int, int>({WithSize(kCap)});
    using IC = ARC<int, int>;
    uint32_t x = 12345;
    for (int i = 0; i < 20000; ++i) {
        x = x * 1664525 + 1013904223;
        int k = static_cast<int>((x >> 8) % 64);
        if ((x >> 4) % 3 == 0) {
            c->Set(k, k);
        } else {
            auto [v, ok] = c->Get(k);
            if (ok) {
                ASSERT_EQ(v, k);
            }
        }
        int64_t t1 = c->Keys(IC::kT1).size(), b1 = c->Keys(IC::kB1).size();
        int64_t t2 = c->Keys(IC::kT2).size(), b2 = c->Keys(IC::kB2).size();
        ASSERT_LE(t1 + b1, kCap);
        ASSERT_LE(t1 + t2, kCap);
        ASSERT_LE(t1 + t2 + b1 + b2, 2 * kCap);
        // Len can be below t1 + t2, since a ghost looked up by Get sits in t2 without a value.
        ASSERT_LE(c->Len(), kCap);
        ASSERT_GE(c->P(), 0);
        ASSERT_LE(c->P(), kCap);
    }
}

TEST(ArcConcurrent, SerialisesOperations) {
    auto c = New<int, int>({WithSize(32)});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                int k = (i * 17 + t) % 100;
                if (i % 3 == 0) {
                    // Stores use the key as the value, so a hit can be checked whatever the other
                    // threads did in between, Clear included.
                    c->Set(k, k);
                } else if (i % 97 == 0) {
                    c->Clear();
                } else {
                    auto [v, ok] = c->Get(k);
                    if (ok) {
                        EXPECT_EQ(v, k);
                    }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_LE(c->Len(), 32);
}

}  // namespace
}  // namespace core::arc
