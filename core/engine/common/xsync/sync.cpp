#include "core/engine/common/xsync/sync.h"

#include <thread>
#include <utility>
#include <vector>

namespace core::xsync::detail {

void SpinMutex::lockSlow() {
    for (int i = 0; i < 64; ++i) {
        uint32_t expected = 0;
        if (state_.load(std::memory_order_relaxed) == 0 &&
            state_.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
            return;
        }
        std::this_thread::yield();
    }
    // Mark the lock contended and sleep until the holder leaves.
    while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2, std::memory_order_relaxed);
}

namespace {

struct Retired {
    void* p;
    void (*destroy)(void*);
};

// One record per thread that ever entered a Guard; records are reused by later threads and never
// freed, so a scan may walk the list without a lock.
struct alignas(64) Record {
    std::atomic<uint64_t> state{0};  // (epoch << 1) | 1 while inside a Guard, 0 outside
    std::atomic<bool> owned{true};
    Record* next = nullptr;  // fixed once the record is published
    // Only the owning thread touches the rest.
    unsigned depth = 0;
    unsigned sinceCollect = 0;
    struct Bag {
        uint64_t epoch = 0;
        std::vector<Retired> items;
    } bags[3];
};

constexpr unsigned kCollectEvery = 64;

std::atomic<Record*> records{nullptr};
// Starts at 3 so that "epoch - 2" never wraps.
std::atomic<uint64_t> globalEpoch{3};

Record* Acquire() {
    for (Record* r = records.load(std::memory_order_acquire); r; r = r->next) {
        bool expected = false;
        if (!r->owned.load(std::memory_order_relaxed) &&
            r->owned.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            return r;
        }
    }
    auto* r = new Record();
    Record* head = records.load(std::memory_order_relaxed);
    do {
        r->next = head;
    } while (!records.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
    return r;
}

struct Holder {
    Record* rec = nullptr;
    ~Holder() {
        // What is left in the bags goes to the next thread that takes the record.
        if (rec) rec->owned.store(false, std::memory_order_release);
    }
};
thread_local Holder holder;

Record* Local() {
    if (!holder.rec) holder.rec = Acquire();
    return holder.rec;
}

void Destroy(std::vector<Retired>& items) {
    // Destructors may retire more objects into the same bags; work on a private copy.
    std::vector<Retired> batch;
    batch.swap(items);
    for (const Retired& r : batch) r.destroy(r.p);
}

bool TryAdvance() {
    uint64_t e = globalEpoch.load(std::memory_order_seq_cst);
    for (Record* r = records.load(std::memory_order_acquire); r; r = r->next) {
        uint64_t s = r->state.load(std::memory_order_seq_cst);
        if ((s & 1) != 0 && (s >> 1) != e) return false;
    }
    return globalEpoch.compare_exchange_strong(e, e + 1, std::memory_order_seq_cst);
}

void CollectLocal(Record* rec) {
    TryAdvance();
    uint64_t e = globalEpoch.load(std::memory_order_seq_cst);
    for (auto& bag : rec->bags) {
        if (!bag.items.empty() && bag.epoch + 2 <= e) Destroy(bag.items);
    }
}

}  // namespace

Guard::Guard() {
    Record* rec = Local();
    if (rec->depth++ == 0) {
        uint64_t e = globalEpoch.load(std::memory_order_seq_cst);
        rec->state.exchange((e << 1) | 1, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

Guard::~Guard() {
    Record* rec = holder.rec;
    if (--rec->depth == 0) rec->state.store(0, std::memory_order_release);
}

void Retire(void* p, void (*destroy)(void*)) {
    Record* rec = Local();
    // The unlink that preceded this call must be ordered before the epoch is read.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    uint64_t e = globalEpoch.load(std::memory_order_seq_cst);
    auto& bag = rec->bags[e % 3];
    if (bag.epoch != e) {
        // The bag holds objects of an epoch at least three behind: nobody can see them.
        if (!bag.items.empty()) Destroy(bag.items);
        bag.epoch = e;
    }
    bag.items.push_back({p, destroy});
    if (++rec->sinceCollect >= kCollectEvery) {
        rec->sinceCollect = 0;
        CollectLocal(rec);
    }
}

void Collect() {
    Record* rec = Local();
    if (rec->depth != 0) return;
    for (int i = 0; i < 3; ++i) CollectLocal(rec);
}

}  // namespace core::xsync::detail
