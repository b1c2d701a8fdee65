/*
 * Checks the pool's queue limit, age limit, reuse, clean-up on release and error passing. A
 * fixture numbers the objects its factory makes and records the ids handed to the eviction
 * callback, so each test can tell a reused object from a new one.
 */
#include "core/engine/component/pool/pool.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/engine/common/runtime/task.h"

namespace core::component::pool {
namespace {

struct Item {
    int id;
};
using ItemPtr = std::shared_ptr<Item>;

// Both closures capture this, so the fixture must outlive the pool, whose destructor may still
// call evict. Declaring it before the pool gives that order.
struct Fixture {
    int made = 0;
    std::vector<int> evicted;
    Factory<ItemPtr> factory() {
        return [this](runtime::ContextPtr) -> Task<Result<ItemPtr>> {
            co_return std::make_shared<Item>(Item{++made});
        };
    }
    std::function<void(ItemPtr)> evict() {
        return [this](ItemPtr it) { evicted.push_back(it->id); };
    }
};

ItemPtr Take(const Pool<ItemPtr>& p) { return *runtime::RunSync(p->Get()); }

TEST(IdlePool, FullQueueEvictsNewItem) {
    Fixture f;
    auto p = New<ItemPtr>(f.factory(), {WithEvict<ItemPtr>(f.evict()), WithSize<ItemPtr>(2)});
    for (int i = 1; i <= 3; ++i) p->Put(std::make_shared<Item>(Item{100 + i}));
    EXPECT_EQ(p->Idle(), 2u);
    // Items 101 and 102 fill the two places; 103 finds none and is evicted itself, leaving the
    // older ones in the queue.
    EXPECT_EQ(f.evicted, std::vector<int>{103});
}

TEST(IdlePool, OldItemsAreEvictedInQueueOrder) {
    Fixture f;
    auto p = New<ItemPtr>(f.factory(), {WithEvict<ItemPtr>(f.evict()), WithAge<ItemPtr>(20)});
    for (int i = 1; i <= 3; ++i) p->Put(std::make_shared<Item>(Item{i}));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ItemPtr got = Take(p);
    // One Take finds all three older than 20 ms, evicts them from the front and only then asks the
    // factory.
    EXPECT_EQ(f.evicted, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(got->id, 1);  // the factory's first item
    EXPECT_EQ(f.made, 1);
}

TEST(IdlePool, NoAgeLimitReuses) {
    Fixture f;
    auto p = New<ItemPtr>(f.factory());
    p->Put(std::make_shared<Item>(Item{7}));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The age limit is 0 by default, so the idle time doesn't matter and the factory stays unused.
    EXPECT_EQ(Take(p)->id, 7);
    EXPECT_EQ(f.made, 0);
}

TEST(IdlePool, ReleasingTheHandleEvictsIdleItems) {
    Fixture f;
    {
        // The only handle ends with this inner scope, which runs the pool's destructor before the
        // check below.
        auto p = New<ItemPtr>(f.factory(), {WithEvict<ItemPtr>(f.evict())});
        for (int i = 1; i <= 3; ++i) p->Put(std::make_shared<Item>(Item{i}));
    }
    EXPECT_EQ(f.evicted.size(), 3u);
}

TEST(IdlePool, FactoryErrorReachesCaller) {
    auto p = New<ItemPtr>(
        [](runtime::ContextPtr) -> Task<Result<ItemPtr>> { co_return errors::New("dial failed"); });
    Result<ItemPtr> r = runtime::RunSync(p->Get());
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err().Message(), "dial failed");
}

}  // namespace
}  // namespace core::component::pool
