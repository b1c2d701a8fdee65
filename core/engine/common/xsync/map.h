#pragma once

// Map: the core's concurrent hash map. Lookups take no lock, every change locks only the bucket
// chain of its key, the element count lives in striped counters, and the table grows and shrinks by
// a cooperative resize in which writers that run into it help move the buckets.
//
// A default-constructed map is ready; the first operation of any kind initialises it, so owners embed
// it by value. Values are held as passed in (a shared_ptr value keeps a shared reference). Functions
// handed to an operation run under the key's bucket lock and must not call into the same map; Range
// visitors run without any lock and may. Replaced tables and entry records are destroyed through
// epoch-based reclamation once no lookup or iteration can still hold them. No operation suspends: the
// map is safe to use from coroutines on the runtime's threads.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/engine/common/maphash/maphash.h"
#include "core/engine/common/xsync/sync.h"

namespace core::xsync {

// What a compute function decides.
enum ComputeOp : int {
    ComputeKeep = 0,
    ComputeStore = 1,
    ComputeDelete = 2,
};

struct MapStats {
    int64_t RootBuckets = 0;   // table length
    int64_t TotalBuckets = 0;  // root and overflow buckets
    int64_t EmptyBuckets = 0;  // buckets without any entry
    int64_t Capacity = 0;      // 5 per bucket
    int64_t Size = 0;          // entries found by walking the buckets
    int64_t Counter = 0;       // sum of the counter stripes
    int64_t CounterLen = 0;    // number of stripes
    int64_t MinEntries = 0;    // fewest entries in one root bucket's chain
    int64_t MaxEntries = 0;    // most entries in one root bucket's chain
    int64_t TotalGrowths = 0;
    int64_t TotalShrinks = 0;

    std::string ToString() const;
};

namespace detail {

inline constexpr int kEntriesPerBucket = 5;
inline constexpr uint64_t kDefaultMinTableLen = 32;
inline constexpr uint64_t kMinStripes = 8;
inline constexpr uint64_t kMaxStripes = 32;
inline constexpr double kLoadFactor = 0.75;
inline constexpr uint64_t kMetaMask = 0x8080808080ull;     // top bit of the five slot bytes
inline constexpr uint64_t kDefaultMeta = 0x8080808080ull;  // the complement test of free slots
inline constexpr uint64_t kSlotOnes = 0x0101010101ull;
inline constexpr uint64_t kResizeHelperBits = 5;
inline constexpr uint64_t kResizeHelperMask = (1u << kResizeHelperBits) - 1;

enum mapResizeHint : int { mapGrowHint = 0, mapShrinkHint = 1, mapClearHint = 2 };

// The helper limit of every resize: processors in use at once minus one, within 1 to 31.
int ResizeHelperLimit();
int ResizeHelperLimitFor(int parallelism);
[[noreturn]] void UnexpectedResizeHint(int hint);

inline uint64_t hashUint64(uint64_t key, uint64_t seed) {
    uint64_t x = key ^ seed;
    x = maphash::Hasher::Mix(x, 0x2d358dccaa6c78a5ull);
    return maphash::Hasher::Mix(x, 0x8bb84b93962eacc9ull);
}

template <class K>
inline constexpr bool detectIntKey = std::is_integral_v<K> && !std::is_same_v<K, bool>;

inline uint64_t broadcast(uint8_t b) { return 0x0101010101010101ull * b; }
// Marks the slot bytes of w that are zero (top bit of the byte set); stray marks only cost a compare.
inline uint64_t markZeroBytes(uint64_t w) { return ((w - kSlotOnes) & ~w) & kMetaMask; }
inline int firstMarkedByteIndex(uint64_t w) { return __builtin_ctzll(w) >> 3; }
inline uint64_t setByte(uint64_t w, uint8_t b, int idx) {
    int shift = idx << 3;
    return (w & ~(0xffull << shift)) | (static_cast<uint64_t>(b) << shift);
}
inline uint64_t resizeSeq(uint64_t ctl) { return ctl >> kResizeHelperBits; }
inline uint64_t resizeHelpers(uint64_t ctl) { return ctl & kResizeHelperMask; }
inline uint64_t resizeCtl(uint64_t seq) { return seq << kResizeHelperBits; }
inline bool resizeInProgress(uint64_t ctl) { return (ctl & (1u << kResizeHelperBits)) != 0; }

inline uint64_t stripesFor(uint64_t tableLen) {
    return std::clamp<uint64_t>(tableLen >> 10, kMinStripes, kMaxStripes);
}
inline int64_t growThreshold(uint64_t tableLen) {
    return static_cast<int64_t>(static_cast<double>(tableLen) * kEntriesPerBucket * kLoadFactor);
}
inline int64_t shrinkThreshold(uint64_t tableLen) {
    return static_cast<int64_t>((tableLen * kEntriesPerBucket) >> 7);
}

}  // namespace detail

template <class K, class V>
class Map {
  public:
    Map() = default;
    Map(const Map&) = delete;
    Map& operator=(const Map&) = delete;
    ~Map();

    // The value stored under key, and whether there is one.
    std::pair<V, bool> Load(const K& key);
    // Sets the value, inserting or replacing.
    void Store(const K& key, V value);
    // The existing value and true; else stores value and returns it with false.
    std::pair<V, bool> LoadOrStore(const K& key, V value);
    // Stores value; the previous value and true, or the new value and false.
    std::pair<V, bool> LoadAndStore(const K& key, V value);
    // The existing value and true; else fn() gives (value, cancel): cancel stores nothing and gives
    // (absent, false), otherwise the value is stored and returned with false.
    template <class F>
    std::pair<V, bool> LoadOrCompute(const K& key, F&& fn);
    // The existing value and true; else stores fn() and returns it with false.
    template <class F>
    std::pair<V, bool> LoadOrStoreFn(const K& key, F&& fn);
    // fn(old value, loaded) gives (new value, ComputeOp): keep gives (current, present); store gives
    // (new, true); delete of a present key gives (old, false).
    template <class F>
    std::pair<V, bool> Compute(const K& key, F&& fn);
    std::pair<V, bool> LoadAndDelete(const K& key);
    void Delete(const K& key);
    // pred(key, value) gives (delete, stop); returns the number deleted.
    template <class F>
    int64_t DeleteMatching(F&& pred);
    // visitor(key, value) returns false to stop. Visits chain by chain, each copied under its lock.
    template <class F>
    void Range(F&& visitor);
    // As Range, without any lock.
    template <class F>
    void RangeRelaxed(F&& visitor);
    // Callables that take a visitor and run Range or RangeRelaxed with it.
    auto All() {
        return [this](auto&& visitor) { Range(visitor); };
    }
    auto AllRelaxed() {
        return [this](auto&& visitor) { RangeRelaxed(visitor); };
    }
    // Replaces the table by an empty one of the minimum length with a new seed.
    void Clear();
    int64_t Size();
    MapStats Stats();

  private:
    struct entry {
        K key;
        V value;
    };

    // One cache line: tag word, five entry pointers, overflow pointer and the chain's mutex (only the
    // root bucket's is used).
    struct alignas(64) bucket {
        std::atomic<uint64_t> meta{0};
        std::atomic<entry*> entries[detail::kEntriesPerBucket] = {};
        std::atomic<bucket*> next{nullptr};
        detail::SpinMutex mu;
    };
    static_assert(sizeof(bucket) == 64);

    struct alignas(64) counterStripe {
        std::atomic<int64_t> c{0};
    };

    struct mapTable {
        mapTable(uint64_t len, uint64_t seed)
            : buckets(new bucket[len]()),
              length(len),
              size(new counterStripe[detail::stripesFor(len)]()),
              stripes(detail::stripesFor(len)),
              seed(seed) {}
        ~mapTable();

        int64_t sumSize() const {
            int64_t sum = 0;
            for (uint64_t i = 0; i < stripes; ++i) sum += size[i].c.load(std::memory_order_relaxed);
            return sum;
        }
        void addSize(uint64_t bucketIdx, int64_t delta) {
            size[bucketIdx & (stripes - 1)].c.fetch_add(delta, std::memory_order_relaxed);
        }

        bucket* buckets;
        uint64_t length;
        counterStripe* size;
        uint64_t stripes;
        uint64_t seed;
        // Set when the table is dropped by a clear: its entries were not moved and go with it.
        bool ownsEntries = false;
    };

    static uint64_t hashKey(const K& key, uint64_t seed) {
        if constexpr (detail::detectIntKey<K>) {
            return detail::hashUint64(static_cast<uint64_t>(key), seed);
        } else {
            return maphash::Comparable(seed, key);
        }
    }

    void init();
    mapTable* current() {
        initOnce_.Do([this] { init(); });
        return table_.load(std::memory_order_acquire);
    }
    bool newerTableExists(mapTable* t) const { return table_.load(std::memory_order_acquire) != t; }

    // The compute core. fn(old value, loaded) gives (new value, op). fastPath: 0 none, 1 an existing
    // value is the answer, 2 an absent key is the answer.
    template <class F>
    std::pair<V, bool> doCompute(const K& key, F&& fn, int fastPath, bool computeOnly);
    entry* find(mapTable* t, const K& key, uint64_t h);

    void resize(mapTable* known, detail::mapResizeHint hint);
    void helpResize(uint64_t seq);
    void waitForResize();
    void transfer(mapTable* oldTable, mapTable* newTable);
    static int64_t transferBucketUnsafe(bucket* root, mapTable* newTable);
    static void appendToBucket(uint8_t tag, entry* e, bucket* root);
    void finishResize(uint64_t seq);
    static void retireTable(mapTable* t, bool ownsEntries) {
        t->ownsEntries = ownsEntries;
        detail::RetireDelete(t);
    }

    detail::Once initOnce_;
    std::atomic<int64_t> totalGrowths_{0};
    std::atomic<int64_t> totalShrinks_{0};
    std::atomic<mapTable*> table_{nullptr};
    std::atomic<mapTable*> nextTable_{nullptr};
    std::atomic<uint64_t> resizeCtl_{0};
    std::mutex resizeMu_;  // held only to end a resize and to wait for that end
    std::condition_variable resizeCond_;
    std::atomic<int64_t> resizeIdx_{0};
    uint64_t minTableLen_ = 0;
    bool growOnly_ = false;
};

// ---- implementation ----

template <class K, class V>
Map<K, V>::mapTable::~mapTable() {
    for (uint64_t i = 0; i < length; ++i) {
        bucket* b = &buckets[i];
        bool root = true;
        while (b) {
            bucket* next = b->next.load(std::memory_order_relaxed);
            if (ownsEntries) {
                for (auto& slot : b->entries) delete slot.load(std::memory_order_relaxed);
            }
            if (!root) delete b;
            root = false;
            b = next;
        }
    }
    delete[] buckets;
    delete[] size;
}

template <class K, class V>
Map<K, V>::~Map() {
    // No reader can be left once the owner destroys the map.
    if (mapTable* t = table_.load(std::memory_order_acquire)) {
        t->ownsEntries = true;
        delete t;
    }
}

template <class K, class V>
void Map<K, V>::init() {
    if (minTableLen_ == 0) minTableLen_ = detail::kDefaultMinTableLen;
    table_.store(new mapTable(minTableLen_, maphash::MakeSeed()), std::memory_order_release);
}

template <class K, class V>
typename Map<K, V>::entry* Map<K, V>::find(mapTable* t, const K& key, uint64_t h) {
    uint64_t h1 = h >> 7;
    uint8_t h2 = static_cast<uint8_t>(h & 0x7f);
    uint64_t h2w = detail::broadcast(0x80 | h2);
    for (bucket* b = &t->buckets[h1 & (t->length - 1)]; b; b = b->next.load(std::memory_order_acquire)) {
        uint64_t meta = b->meta.load(std::memory_order_acquire);
        for (uint64_t marked = detail::markZeroBytes(meta ^ h2w); marked != 0; marked &= marked - 1) {
            int idx = detail::firstMarkedByteIndex(marked);
            entry* e = b->entries[idx].load(std::memory_order_acquire);
            if (e && e->key == key) return e;
        }
    }
    return nullptr;
}

template <class K, class V>
std::pair<V, bool> Map<K, V>::Load(const K& key) {
    detail::Guard guard;
    mapTable* t = current();
    if (entry* e = find(t, key, hashKey(key, t->seed))) return {e->value, true};
    return {V{}, false};
}

template <class K, class V>
template <class F>
std::pair<V, bool> Map<K, V>::doCompute(const K& key, F&& fn, int fastPath, bool computeOnly) {
    detail::Guard guard;
    for (;;) {
        mapTable* t = current();
        uint64_t h = hashKey(key, t->seed);
        if (fastPath != 0) {
            entry* e = find(t, key, h);
            if (e && fastPath == 1) return {e->value, true};
            if (!e && fastPath == 2) return {V{}, false};
        }
        uint64_t h1 = h >> 7;
        uint8_t tag = static_cast<uint8_t>(0x80 | (h & 0x7f));
        uint64_t h2w = detail::broadcast(tag);
        uint64_t bidx = h1 & (t->length - 1);
        bucket* root = &t->buckets[bidx];
        root->mu.lock();
        uint64_t ctl = resizeCtl_.load(std::memory_order_acquire);
        if (detail::resizeInProgress(ctl)) {
            root->mu.unlock();
            helpResize(detail::resizeSeq(ctl));
            continue;
        }
        if (newerTableExists(t)) {
            root->mu.unlock();
            continue;
        }
        bucket* emptyB = nullptr;
        int emptyIdx = 0;
        bucket* last = root;
        for (bucket* b = root; b; b = b->next.load(std::memory_order_relaxed)) {
            last = b;
            uint64_t meta = b->meta.load(std::memory_order_relaxed);
            for (uint64_t marked = detail::markZeroBytes(meta ^ h2w); marked != 0; marked &= marked - 1) {
                int idx = detail::firstMarkedByteIndex(marked);
                entry* e = b->entries[idx].load(std::memory_order_relaxed);
                if (!e || !(e->key == key)) continue;
                auto [newValue, op] = fn(static_cast<const V&>(e->value), true);
                switch (op) {
                    case ComputeDelete: {
                        uint64_t newMeta = detail::setByte(meta, 0, idx);
                        b->meta.store(newMeta, std::memory_order_release);
                        b->entries[idx].store(nullptr, std::memory_order_release);
                        root->mu.unlock();
                        t->addSize(bidx, -1);
                        if (newMeta == 0) resize(t, detail::mapShrinkHint);
                        // Lock-free readers may still be reading the record: copy, never move.
                        std::pair<V, bool> out{e->value, !computeOnly};
                        detail::RetireDelete(e);
                        return out;
                    }
                    case ComputeStore: {
                        auto* ne = new entry{e->key, std::move(newValue)};
                        b->entries[idx].store(ne, std::memory_order_release);
                        root->mu.unlock();
                        std::pair<V, bool> out{computeOnly ? ne->value : e->value, true};
                        detail::RetireDelete(e);
                        return out;
                    }
                    default:
                        root->mu.unlock();
                        return {e->value, true};
                }
            }
            if (!emptyB) {
                uint64_t freeSlots = (~meta) & detail::kDefaultMeta;
                if (freeSlots != 0) {
                    emptyB = b;
                    emptyIdx = detail::firstMarkedByteIndex(freeSlots);
                }
            }
        }
        if (!emptyB && t->sumSize() > detail::growThreshold(t->length)) {
            root->mu.unlock();
            resize(t, detail::mapGrowHint);
            continue;
        }
        auto [newValue, op] = fn(V{}, false);
        if (op != ComputeStore) {
            root->mu.unlock();
            return {V{}, false};
        }
        auto* ne = new entry{key, std::move(newValue)};
        if (emptyB) {
            emptyB->meta.store(detail::setByte(emptyB->meta.load(std::memory_order_relaxed), tag, emptyIdx),
                               std::memory_order_release);
            emptyB->entries[emptyIdx].store(ne, std::memory_order_release);
        } else {
            auto* nb = new bucket();
            nb->meta.store(detail::setByte(0, tag, 0), std::memory_order_relaxed);
            nb->entries[0].store(ne, std::memory_order_relaxed);
            last->next.store(nb, std::memory_order_release);
        }
        // The entry is immutable from here, and stays alive while this guard is held.
        std::pair<V, bool> out{ne->value, computeOnly};
        root->mu.unlock();
        t->addSize(bidx, 1);
        return out;
    }
}

template <class K, class V>
void Map<K, V>::Store(const K& key, V value) {
    doCompute(
        key, [&](const V&, bool) { return std::pair<V, ComputeOp>(std::move(value), ComputeStore); }, 0,
        false);
}

template <class K, class V>
std::pair<V, bool> Map<K, V>::LoadOrStore(const K& key, V value) {
    return doCompute(
        key,
        [&](const V& old, bool loaded) {
            if (loaded) return std::pair<V, ComputeOp>(V{}, ComputeKeep);
            return std::pair<V, ComputeOp>(std::move(value), ComputeStore);
        },
        1, false);
}

template <class K, class V>
std::pair<V, bool> Map<K, V>::LoadAndStore(const K& key, V value) {
    // The function runs exactly once, after the table is settled, so the value can be moved in.
    return doCompute(
        key, [&](const V&, bool) { return std::pair<V, ComputeOp>(std::move(value), ComputeStore); }, 0,
        false);
}

template <class K, class V>
template <class F>
std::pair<V, bool> Map<K, V>::LoadOrCompute(const K& key, F&& fn) {
    return doCompute(
        key,
        [&](const V&, bool loaded) {
            if (loaded) return std::pair<V, ComputeOp>(V{}, ComputeKeep);
            auto [v, cancel] = fn();
            if (cancel) return std::pair<V, ComputeOp>(V{}, ComputeKeep);
            return std::pair<V, ComputeOp>(std::move(v), ComputeStore);
        },
        1, false);
}

template <class K, class V>
template <class F>
std::pair<V, bool> Map<K, V>::Compute(const K& key, F&& fn) {
    return doCompute(
        key, [&](const V& old, bool loaded) { return std::pair<V, ComputeOp>(fn(old, loaded)); }, 0, true);
}

template <class K, class V>
std::pair<V, bool> Map<K, V>::LoadAndDelete(const K& key) {
    return doCompute(
        key, [](const V&, bool) { return std::pair<V, ComputeOp>(V{}, ComputeDelete); }, 2, false);
}

template <class K, class V>
void Map<K, V>::Delete(const K& key) {
    LoadAndDelete(key);
}

template <class K, class V>
template <class F>
int64_t Map<K, V>::DeleteMatching(F&& pred) {
    detail::Guard guard;
    int64_t total = 0;
    bool shrink = false;
    mapTable* t = current();
restart:
    for (uint64_t i = 0; i < t->length; ++i) {
        bucket* root = &t->buckets[i];
        root->mu.lock();
        uint64_t ctl = resizeCtl_.load(std::memory_order_acquire);
        if (detail::resizeInProgress(ctl)) {
            root->mu.unlock();
            helpResize(detail::resizeSeq(ctl));
            t = current();
            goto restart;
        }
        if (newerTableExists(t)) {
            root->mu.unlock();
            t = current();
            goto restart;
        }
        int64_t deleted = 0;
        bool stop = false;
        std::vector<entry*> removed;
        for (bucket* b = root; b && !stop; b = b->next.load(std::memory_order_relaxed)) {
            for (int idx = 0; idx < detail::kEntriesPerBucket; ++idx) {
                entry* e = b->entries[idx].load(std::memory_order_relaxed);
                if (!e) continue;
                auto [del, st] = pred(static_cast<const K&>(e->key), static_cast<const V&>(e->value));
                if (del) {
                    uint64_t meta = detail::setByte(b->meta.load(std::memory_order_relaxed), 0, idx);
                    b->meta.store(meta, std::memory_order_release);
                    b->entries[idx].store(nullptr, std::memory_order_release);
                    removed.push_back(e);
                    ++deleted;
                    if (meta == 0) shrink = true;
                }
                if (st) {
                    stop = true;
                    break;
                }
            }
        }
        root->mu.unlock();
        if (deleted != 0) t->addSize(i, -deleted);
        total += deleted;
        for (entry* e : removed) detail::RetireDelete(e);
        if (stop) break;
    }
    if (shrink) resize(t, detail::mapShrinkHint);
    return total;
}

template <class K, class V>
template <class F>
void Map<K, V>::Range(F&& visitor) {
    detail::Guard guard;
    mapTable* t = current();
    std::vector<entry*> buf;
    buf.reserve(16 * detail::kEntriesPerBucket);
    for (uint64_t i = 0; i < t->length; ++i) {
        bucket* root = &t->buckets[i];
        root->mu.lock();
        for (bucket* b = root; b; b = b->next.load(std::memory_order_relaxed)) {
            for (auto& slot : b->entries) {
                if (entry* e = slot.load(std::memory_order_relaxed)) buf.push_back(e);
            }
        }
        root->mu.unlock();
        for (entry* e : buf) {
            if (!visitor(static_cast<const K&>(e->key), static_cast<const V&>(e->value))) return;
        }
        buf.clear();
    }
}

template <class K, class V>
template <class F>
void Map<K, V>::RangeRelaxed(F&& visitor) {
    detail::Guard guard;
    mapTable* t = current();
    for (uint64_t i = 0; i < t->length; ++i) {
        for (bucket* b = &t->buckets[i]; b; b = b->next.load(std::memory_order_acquire)) {
            uint64_t marked = b->meta.load(std::memory_order_acquire) & detail::kMetaMask;
            for (; marked != 0; marked &= marked - 1) {
                entry* e = b->entries[detail::firstMarkedByteIndex(marked)].load(std::memory_order_acquire);
                if (!e) continue;
                if (!visitor(static_cast<const K&>(e->key), static_cast<const V&>(e->value))) return;
            }
        }
    }
}

template <class K, class V>
void Map<K, V>::Clear() {
    detail::Guard guard;
    resize(current(), detail::mapClearHint);
}

template <class K, class V>
int64_t Map<K, V>::Size() {
    detail::Guard guard;
    return current()->sumSize();
}

template <class K, class V>
MapStats Map<K, V>::Stats() {
    detail::Guard guard;
    MapStats s;
    s.TotalGrowths = totalGrowths_.load(std::memory_order_relaxed);
    s.TotalShrinks = totalShrinks_.load(std::memory_order_relaxed);
    mapTable* t = current();
    s.RootBuckets = static_cast<int64_t>(t->length);
    s.Counter = t->sumSize();
    s.CounterLen = static_cast<int64_t>(t->stripes);
    s.MinEntries = INT64_MAX;
    for (uint64_t i = 0; i < t->length; ++i) {
        int64_t chain = 0;
        for (bucket* b = &t->buckets[i]; b; b = b->next.load(std::memory_order_acquire)) {
            s.TotalBuckets++;
            s.Capacity += detail::kEntriesPerBucket;
            int64_t inBucket = 0;
            for (auto& slot : b->entries) {
                if (slot.load(std::memory_order_acquire)) inBucket++;
            }
            if (inBucket == 0) s.EmptyBuckets++;
            chain += inBucket;
        }
        s.Size += chain;
        s.MinEntries = std::min(s.MinEntries, chain);
        s.MaxEntries = std::max(s.MaxEntries, chain);
    }
    return s;
}

// ---- resizing ----

template <class K, class V>
void Map<K, V>::resize(mapTable* known, detail::mapResizeHint hint) {
    if (hint != detail::mapGrowHint && hint != detail::mapShrinkHint && hint != detail::mapClearHint) {
        detail::UnexpectedResizeHint(hint);
    }
    if (hint == detail::mapShrinkHint) {
        if (growOnly_ || known->length == minTableLen_ ||
            known->sumSize() > detail::shrinkThreshold(known->length)) {
            return;
        }
    }
    uint64_t ctl = resizeCtl_.load(std::memory_order_acquire);
    if (detail::resizeInProgress(ctl)) {
        helpResize(detail::resizeSeq(ctl));
        return;
    }
    uint64_t seq = detail::resizeSeq(ctl);
    uint64_t expected = detail::resizeCtl(seq);
    if (!resizeCtl_.compare_exchange_strong(expected, detail::resizeCtl(seq + 1),
                                            std::memory_order_acq_rel)) {
        return;  // another task has just started one
    }
    mapTable* t = table_.load(std::memory_order_acquire);
    uint64_t newLen = 0;
    uint64_t seed = t->seed;
    switch (hint) {
        case detail::mapGrowHint:
            totalGrowths_.fetch_add(1, std::memory_order_relaxed);
            newLen = t->length << 1;
            break;
        case detail::mapShrinkHint:
            if (!(t->length > minTableLen_ && t->sumSize() <= detail::shrinkThreshold(t->length))) {
                finishResize(seq);
                return;
            }
            totalShrinks_.fetch_add(1, std::memory_order_relaxed);
            newLen = t->length >> 1;
            break;
        default:
            seed = maphash::MakeSeed();
            newLen = minTableLen_;
            break;
    }
    auto* nt = new mapTable(newLen, seed);
    if (hint != detail::mapClearHint) {
        resizeIdx_.store(0, std::memory_order_relaxed);
        nextTable_.store(nt, std::memory_order_release);
        transfer(t, nt);
    }
    while (detail::resizeHelpers(resizeCtl_.load(std::memory_order_acquire)) != 0) std::this_thread::yield();
    table_.store(nt, std::memory_order_release);
    nextTable_.store(nullptr, std::memory_order_release);
    // Grow and shrink moved the entry records into the new table; a clear drops them with the old one.
    retireTable(t, hint == detail::mapClearHint);
    finishResize(seq);
}

template <class K, class V>
void Map<K, V>::finishResize(uint64_t seq) {
    std::lock_guard lock(resizeMu_);
    for (;;) {
        uint64_t expected = detail::resizeCtl(seq + 1);
        if (resizeCtl_.compare_exchange_weak(expected, detail::resizeCtl(seq + 2), std::memory_order_acq_rel))
            break;
        std::this_thread::yield();
    }
    resizeCond_.notify_all();
}

template <class K, class V>
void Map<K, V>::helpResize(uint64_t seq) {
    for (;;) {
        mapTable* t = table_.load(std::memory_order_acquire);
        mapTable* nt = nextTable_.load(std::memory_order_acquire);
        uint64_t ctl = resizeCtl_.load(std::memory_order_acquire);
        if (detail::resizeSeq(ctl) != seq) return;
        if (nt == nullptr || nt == t) {
            std::this_thread::yield();
            continue;
        }
        const auto limit = static_cast<uint64_t>(detail::ResizeHelperLimit());
        for (;;) {
            ctl = resizeCtl_.load(std::memory_order_acquire);
            if (detail::resizeSeq(ctl) != seq || detail::resizeHelpers(ctl) >= limit) break;
            if (resizeCtl_.compare_exchange_weak(ctl, ctl + 1, std::memory_order_acq_rel)) {
                transfer(t, nt);
                resizeCtl_.fetch_sub(1, std::memory_order_acq_rel);
                break;
            }
        }
        waitForResize();
        return;
    }
}

template <class K, class V>
void Map<K, V>::waitForResize() {
    std::unique_lock lock(resizeMu_);
    while (detail::resizeInProgress(resizeCtl_.load(std::memory_order_acquire))) resizeCond_.wait(lock);
}

template <class K, class V>
void Map<K, V>::transfer(mapTable* oldTable, mapTable* newTable) {
    const uint64_t oldLen = oldTable->length;
    const uint64_t copyLen = std::min(oldLen, newTable->length);
    const auto limit = static_cast<uint64_t>(detail::ResizeHelperLimit());
    const auto stride = static_cast<int64_t>(std::max<uint64_t>((oldLen >> 3) / limit, 64));
    for (;;) {
        int64_t start = resizeIdx_.fetch_add(stride, std::memory_order_acq_rel);
        if (start < 0) start = 0;
        if (static_cast<uint64_t>(start) >= copyLen) return;
        uint64_t end = std::min(static_cast<uint64_t>(start + stride), copyLen);
        int64_t moved = 0;
        for (uint64_t i = static_cast<uint64_t>(start); i < end; ++i) {
            for (uint64_t j = i; j < oldLen; j += copyLen)
                moved += transferBucketUnsafe(&oldTable->buckets[j], newTable);
        }
        newTable->addSize(static_cast<uint64_t>(start), moved);
    }
}

template <class K, class V>
int64_t Map<K, V>::transferBucketUnsafe(bucket* root, mapTable* newTable) {
    int64_t moved = 0;
    root->mu.lock();
    for (bucket* b = root; b; b = b->next.load(std::memory_order_relaxed)) {
        for (auto& slot : b->entries) {
            entry* e = slot.load(std::memory_order_relaxed);
            if (!e) continue;
            uint64_t h = hashKey(e->key, newTable->seed);
            uint8_t tag = static_cast<uint8_t>(0x80 | (h & 0x7f));
            appendToBucket(tag, e, &newTable->buckets[(h >> 7) & (newTable->length - 1)]);
            ++moved;
        }
    }
    root->mu.unlock();
    return moved;
}

template <class K, class V>
void Map<K, V>::appendToBucket(uint8_t tag, entry* e, bucket* root) {
    // The new table is not visible to anyone yet: no lock, plain stores.
    bucket* b = root;
    for (;;) {
        for (int idx = 0; idx < detail::kEntriesPerBucket; ++idx) {
            if (b->entries[idx].load(std::memory_order_relaxed) == nullptr) {
                b->meta.store(detail::setByte(b->meta.load(std::memory_order_relaxed), tag, idx),
                              std::memory_order_relaxed);
                b->entries[idx].store(e, std::memory_order_relaxed);
                return;
            }
        }
        bucket* next = b->next.load(std::memory_order_relaxed);
        if (!next) {
            auto* nb = new bucket();
            nb->meta.store(detail::setByte(0, tag, 0), std::memory_order_relaxed);
            nb->entries[0].store(e, std::memory_order_relaxed);
            b->next.store(nb, std::memory_order_relaxed);
            return;
        }
        b = next;
    }
}

}  // namespace core::xsync

#include "core/engine/common/xsync/map_extra.h"
