#include "core/engine/common/pool/pool.h"
#include "core/engine/common/pool/thread_cache.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <malloc.h>

namespace core::pool {

const Error ErrIncorrectBufferSize = errors::Sentinel("allocator Put() incorrect buffer size");

Bytes Bytes::Make(size_t len, size_t cap) {
    if (len > cap) throw std::out_of_range("pool.Bytes: len beyond capacity");
    if (cap == 0) return Bytes();
    // Not value-initialised: a buffer's pages stay untouched until data arrives.
    return Bytes(std::unique_ptr<uint8_t[]>(new uint8_t[cap]), len, cap);
}

void Bytes::resize(size_t len) {
    if (len > cap_) throw std::out_of_range("pool.Bytes: len beyond capacity");
    len_ = len;
}

namespace {

using Storage = std::unique_ptr<uint8_t[]>;

constexpr size_t ClassSize(int k) { return kMinClass << k; }

// Idle buffers a thread keeps for itself, and the bound of each shared list: about 128 KiB per
// class and thread, 2 MiB per class in the shared lists. Idle connections hold no buffer, so these
// serve only the connections moving data at one time.
constexpr size_t LocalLimit(int k) { return std::clamp<size_t>((128 << 10) / ClassSize(k), 2, 64); }
constexpr size_t SharedLimit(int k) { return std::clamp<size_t>((2 << 20) / ClassSize(k), 8, 1024); }

struct SharedList {
    std::mutex mu;  // guards items
    std::vector<Storage> items;
};

}  // namespace

class DefaultAllocator final : public Allocator {
  public:
    explicit DefaultAllocator(bool threadCache) : threadCache_(threadCache) {
        for (int k = 0; k < kClasses; ++k) lists_[k].items.reserve(SharedLimit(k));
    }

    Bytes Get(int64_t size) override {
        if (size < 0) throw std::out_of_range("alloc.Get: len out of range");
        if (size == 0) return Bytes();
        auto s = static_cast<size_t>(size);
        if (s > kMaxClass) return Bytes::Make(s, s);
        int k = ClassIndex(s);
        Storage data = threadCache_ ? TakeLocal(k) : TakeShared(k);
        if (!data) data.reset(new uint8_t[ClassSize(k)]);
        return Bytes(std::move(data), s, ClassSize(k));
    }

    Error Put(Bytes buf) override {
        size_t c = buf.capacity();
        if (c == 0 || c > kMaxClass) return {};
        if (!std::has_single_bit(c)) return ErrIncorrectBufferSize;
        if (c < kMinClass) return {};
        int k = std::bit_width(c) - 1 - 6;
        Storage data = std::move(buf.data_);
        buf.len_ = buf.cap_ = 0;
        if (threadCache_) {
            PutLocal(k, std::move(data));
        } else {
            PutShared(k, std::move(data));
        }
        return {};
    }

    // Frees every buffer of the shared lists.
    void DropShared() {
        for (auto& l : lists_) {
            std::vector<Storage> items;
            {
                std::lock_guard lock(l.mu);
                items.swap(l.items);
                l.items.reserve(items.capacity());
            }
        }
    }

    // Buffers a thread still holds when it ends go to the shared lists.
    void Drain(std::array<std::vector<Storage>, kClasses>& local) {
        for (int k = 0; k < kClasses; ++k) {
            for (auto& d : local[k]) PutShared(k, std::move(d));
            local[k].clear();
        }
    }

  private:
    static int ClassIndex(size_t s) {
        if (s <= kMinClass) return 0;
        int msb = std::bit_width(s) - 1;
        int log = std::has_single_bit(s) ? msb : msb + 1;
        return log - 6;
    }

    Storage TakeShared(int k) {
        SharedList& l = lists_[k];
        std::lock_guard lock(l.mu);
        if (l.items.empty()) return nullptr;
        Storage d = std::move(l.items.back());
        l.items.pop_back();
        return d;
    }

    void PutShared(int k, Storage d) {
        SharedList& l = lists_[k];
        std::lock_guard lock(l.mu);
        if (l.items.size() < SharedLimit(k)) l.items.push_back(std::move(d));
    }

    Storage TakeLocal(int k);
    void PutLocal(int k, Storage d);

    bool threadCache_;
    std::array<SharedList, kClasses> lists_;
};

namespace {

// The process-wide allocator is never destroyed, so threads that end late can still hand their
// buffers back.
DefaultAllocator& Shared() {
    static auto* a = new DefaultAllocator(true);
    return *a;
}

// Set once the thread's cache is destroyed. Objects destroyed after it as the thread ends (other
// thread-locals, statics at exit) still take and put buffers: those go to the shared lists. A bool
// has no destructor, so it stays readable until the thread is gone.
thread_local bool localCacheGone = false;

struct LocalCache {
    std::array<std::vector<Storage>, kClasses> lists;
    ~LocalCache() {
        localCacheGone = true;
        Shared().Drain(lists);
    }
};

// Null once the thread's cache is gone.
LocalCache* Local() {
    if (localCacheGone) return nullptr;
    thread_local LocalCache cache;
    return &cache;
}

}  // namespace

Storage DefaultAllocator::TakeLocal(int k) {
    LocalCache* cache = Local();
    if (!cache) return TakeShared(k);
    auto& l = cache->lists[k];
    if (l.empty()) {
        // Refill half a local list at once, so a thread that only takes (a reader whose buffers
        // are put back by another thread) pays for the shared lock once per batch.
        SharedList& s = lists_[k];
        std::lock_guard lock(s.mu);
        size_t n = std::min(s.items.size(), LocalLimit(k) / 2);
        for (size_t i = 0; i < n; ++i) {
            l.push_back(std::move(s.items.back()));
            s.items.pop_back();
        }
        if (l.empty()) return nullptr;
    }
    Storage d = std::move(l.back());
    l.pop_back();
    return d;
}

void DefaultAllocator::PutLocal(int k, Storage d) {
    LocalCache* cache = Local();
    if (!cache) return PutShared(k, std::move(d));
    auto& l = cache->lists[k];
    if (l.size() >= LocalLimit(k)) {
        SharedList& s = lists_[k];
        std::lock_guard lock(s.mu);
        size_t keep = LocalLimit(k) / 2;
        while (l.size() > keep) {
            if (s.items.size() < SharedLimit(k)) s.items.push_back(std::move(l.back()));
            l.pop_back();
        }
    }
    l.push_back(std::move(d));
}

std::unique_ptr<Allocator> NewAllocator() { return std::make_unique<DefaultAllocator>(false); }

Bytes Get(int64_t size) { return Shared().Get(size); }
Error Put(Bytes buf) { return Shared().Put(std::move(buf)); }

namespace {

// The C library keeps up to seven freed blocks of each size up to about 1 KiB per thread. After a
// burst of closes they are scattered through the heap, each pinning a page that no trim can return,
// and a thread's own free only puts a block back into its own cache. So each thread takes its cached
// blocks out, and one short-lived thread frees them all: what its cache cannot hold goes to the
// heap, and its cache follows when it ends, so the trim after it can merge and return the pages.
// The loops' caches are left empty rather than refilled with fresh blocks, which would cost each
// thread some 60 pages of its own.
struct TakenBlocks {
    std::mutex mu;  // guards blocks
    std::vector<void*> blocks;
};

TakenBlocks& Taken() {
    static auto* t = new TakenBlocks;
    return *t;
}

void takeMallocThreadCache() {
#if defined(__GLIBC__)
    constexpr size_t kPerSize = 7;     // the library's count per size
    constexpr size_t kSmallest = 24;   // the request of its first size, 16 bytes apart
    constexpr size_t kLargest = 1032;  // the request of its last size
    std::array<void*, kPerSize*((kLargest - kSmallest) / 16 + 1)> taken;
    size_t n = 0;
    for (size_t size = kSmallest; size <= kLargest; size += 16) {
        for (size_t i = 0; i < kPerSize; ++i) taken[n++] = std::malloc(size);
    }
    TakenBlocks& t = Taken();
    std::lock_guard lock(t.mu);
    t.blocks.insert(t.blocks.end(), taken.begin(), taken.begin() + n);
#endif
}

void freeTakenBlocks() {
    std::vector<void*> blocks;
    {
        TakenBlocks& t = Taken();
        std::lock_guard lock(t.mu);
        blocks.swap(t.blocks);
    }
    if (blocks.empty()) return;
    auto freeAll = [&blocks] {
        for (void* p : blocks) std::free(p);
    };
    try {
        std::thread(freeAll).join();
    } catch (const std::system_error&) {
        freeAll();  // no thread to be had: this thread keeps a set in its cache, the rest still go
    }
}

}  // namespace

void ReleaseThreadCache() {
    if (LocalCache* cache = Local()) {
        for (auto& l : cache->lists) l.clear();
    }
    takeMallocThreadCache();
}

void MergeFreeMemory() {
    // Merges the heap's fast lists, so the blocks the threads take out of their caches after it do
    // not come from fast lists that would then refill the caches.
    malloc_trim(0);
}

void ReleaseIdleMemory() {
    Shared().DropShared();
    ReleaseThreadCache();
    freeTakenBlocks();
    // Hands the free pages inside the heap back to the system, not only those at its top.
    malloc_trim(0);
}

std::span<const uint8_t> ByteBuffer::Next(size_t n) {
    n = std::min(n, Len());
    std::span<const uint8_t> out{data_.data() + off_, n};
    off_ += n;
    return out;
}

namespace {
struct BufferPool {
    std::mutex mu;  // guards items
    std::vector<std::unique_ptr<ByteBuffer>> items;
};
BufferPool& Buffers() {
    static auto* p = new BufferPool;
    return *p;
}
}  // namespace

std::unique_ptr<ByteBuffer> GetBuffer() {
    BufferPool& p = Buffers();
    {
        std::lock_guard lock(p.mu);
        if (!p.items.empty()) {
            auto b = std::move(p.items.back());
            p.items.pop_back();
            return b;
        }
    }
    return std::make_unique<ByteBuffer>();
}

void PutBuffer(std::unique_ptr<ByteBuffer> b) {
    if (!b) return;
    b->Reset();
    BufferPool& p = Buffers();
    std::lock_guard lock(p.mu);
    if (p.items.size() < 256) p.items.push_back(std::move(b));
}

}  // namespace core::pool
