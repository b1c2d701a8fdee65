#pragma once

// LruCache: a thread-safe least-recently-used cache with optional per-entry expiry in whole seconds
// of Unix time. An entry whose expiry equals the present second has expired. With stale return on,
// nothing is removed for age and lookups report the stored expiry, leaving the decision to the
// caller.
//
// One mutex guards the whole cache for the whole of each operation; the maker of GetOrStore, the
// function of Compute and the eviction hook run under it and must not call back into the same cache.
// Operations never wait for anything but that lock, so they are safe on the runtime's threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/engine/common/maphash/maphash.h"

namespace core::lru {

using Time = std::chrono::system_clock::time_point;

// The settings an option changes; they are fixed once New returns.
struct Settings {
    int64_t maxAge = 0;   // seconds; 0 or less: entries never expire
    int64_t maxSize = 0;  // 0 or less: no limit
    bool updateAgeOnGet = false;
    bool staleReturn = false;
    std::function<int64_t()> now;  // whole Unix seconds; the wall clock unless a test sets it
};

using Option = std::function<void(Settings&)>;

inline Option WithAge(int64_t seconds) {
    return [seconds](Settings& s) { s.maxAge = seconds; };
}
inline Option WithSize(int64_t count) {
    return [count](Settings& s) { s.maxSize = count; };
}
inline Option WithStale(bool stale) {
    return [stale](Settings& s) { s.staleReturn = stale; };
}
inline Option WithUpdateAgeOnGet() {
    return [](Settings& s) { s.updateAgeOnGet = true; };
}

int64_t UnixNow();
// Whole Unix seconds of a point in time, the fraction dropped.
int64_t UnixSeconds(Time t);
inline Time FromUnix(int64_t seconds) { return Time(std::chrono::seconds(seconds)); }

namespace detail {
// For tests: a clock other than the wall clock.
inline Option WithNow(std::function<int64_t()> now) {
    return [now = std::move(now)](Settings& s) { s.now = now; };
}
}  // namespace detail

template <class K, class V, class Hash = maphash::Hash<K>>
class LruCache {
  public:
    using EvictCallback = std::function<void(const K&, const V&)>;

    explicit LruCache(Settings settings) : s_(std::move(settings)) {
        if (!s_.now) s_.now = UnixNow;
    }
    LruCache(const LruCache&) = delete;
    LruCache& operator=(const LruCache&) = delete;

    std::pair<V, bool> Get(const K& key) {
        std::lock_guard lock(mu_);
        if (entry* e = get(key)) return {e->value, true};
        return {V{}, false};
    }

    // The expiry is the Unix epoch for an entry stored without an age; Time::min() when absent.
    std::tuple<V, Time, bool> GetWithExpire(const K& key) {
        std::lock_guard lock(mu_);
        if (entry* e = get(key)) return {e->value, FromUnix(e->expires), true};
        return {V{}, Time::min(), false};
    }

    // Whether the key is held, expired or not; recency is left alone.
    bool Exist(const K& key) {
        std::lock_guard lock(mu_);
        return cache_.count(key) != 0;
    }

    void Set(const K& key, V value) {
        std::lock_guard lock(mu_);
        set(key, std::move(value));
    }

    void SetWithExpire(const K& key, V value, Time expires) {
        std::lock_guard lock(mu_);
        setWithExpire(key, std::move(value), UnixSeconds(expires));
    }

    // The cached value and true; else maker() is stored as by Set and returned with false.
    template <class F>
    std::pair<V, bool> GetOrStore(const K& key, F&& maker) {
        std::lock_guard lock(mu_);
        if (entry* e = get(key)) return {e->value, true};
        V value = maker();
        set(key, value);
        return {std::move(value), false};
    }

    // fn(old value, loaded) gives (new value, delete). Delete removes a found entry and gives
    // (zero, false); otherwise the new value is stored as by Set and given with true.
    template <class F>
    std::pair<V, bool> Compute(const K& key, F&& fn) {
        std::lock_guard lock(mu_);
        entry* e = get(key);
        auto [value, del] = e ? fn(static_cast<const V&>(e->value), true) : fn(V{}, false);
        if (del) {
            if (e) erase(key);
            return {V{}, false};
        }
        set(key, value);
        return {std::move(value), true};
    }

    void Delete(const K& key) {
        std::lock_guard lock(mu_);
        erase(key);
    }

    // Empties the cache without running the hook; the settings stay.
    void Clear() {
        std::lock_guard lock(mu_);
        lru_.clear();
        cache_.clear();
    }

    // Makes target hold this cache's entry records, in the same recency order. The records are shared
    // afterwards: an in-place change through either cache shows in both. target keeps its settings,
    // and its size limit is not applied to the copy. Locks this cache, then target.
    void CloneTo(LruCache& target) {
        std::lock_guard lock(mu_);
        std::lock_guard targetLock(target.mu_);
        target.lru_.clear();
        target.cache_.clear();
        for (const auto& e : lru_) {
            target.lru_.push_back(e);
            target.cache_.emplace(e->key, std::prev(target.lru_.end()));
        }
    }

    // The eviction hook; no option sets it.
    void SetEvictCallback(EvictCallback onEvict) {
        std::lock_guard lock(mu_);
        onEvict_ = std::move(onEvict);
    }

  private:
    struct entry {
        K key;
        V value;
        int64_t expires = 0;
    };
    using List = std::list<std::shared_ptr<entry>>;  // front: least recently used

    bool expired(const entry& e, int64_t now) const { return now >= e.expires; }

    entry* get(const K& key) {
        auto it = cache_.find(key);
        if (it == cache_.end()) return nullptr;
        auto node = it->second;
        entry* e = node->get();
        if (!s_.staleReturn && s_.maxAge > 0 && expired(*e, s_.now())) {
            deleteElement(node);
            maybeDeleteOldest();
            return nullptr;
        }
        if (std::next(node) != lru_.end()) lru_.splice(lru_.end(), lru_, node);
        if (s_.maxAge > 0 && s_.updateAgeOnGet) e->expires = s_.now() + s_.maxAge;
        return e;
    }

    void set(const K& key, V value) {
        int64_t expires = s_.maxAge > 0 ? s_.now() + s_.maxAge : 0;
        setWithExpire(key, std::move(value), expires);
    }

    void setWithExpire(const K& key, V value, int64_t expires) {
        auto it = cache_.find(key);
        if (it != cache_.end()) {
            auto node = it->second;
            lru_.splice(lru_.end(), lru_, node);
            (*node)->value = std::move(value);
            (*node)->expires = expires;
        } else {
            lru_.push_back(std::make_shared<entry>(entry{key, std::move(value), expires}));
            cache_.emplace(key, std::prev(lru_.end()));
            if (s_.maxSize > 0 && static_cast<int64_t>(lru_.size()) > s_.maxSize) deleteElement(lru_.begin());
        }
        maybeDeleteOldest();
    }

    void erase(const K& key) {
        auto it = cache_.find(key);
        if (it != cache_.end()) deleteElement(it->second);
    }

    void maybeDeleteOldest() {
        if (s_.staleReturn || s_.maxAge <= 0) return;
        int64_t now = s_.now();
        while (!lru_.empty() && expired(*lru_.front(), now)) deleteElement(lru_.begin());
    }

    void deleteElement(typename List::iterator node) {
        std::shared_ptr<entry> e = *node;
        lru_.erase(node);
        cache_.erase(e->key);
        if (onEvict_) onEvict_(e->key, e->value);
    }

    Settings s_;
    std::mutex mu_;  // guards everything below and the entries
    std::unordered_map<K, typename List::iterator, Hash> cache_;
    List lru_;
    EvictCallback onEvict_;
};

// A new empty cache with the options applied in order (a later option for the same field wins).
template <class K, class V, class Hash = maphash::Hash<K>>
std::shared_ptr<LruCache<K, V, Hash>> New(std::initializer_list<Option> options = {}) {
    Settings s;
    for (const Option& o : options) o(s);
    return std::make_shared<LruCache<K, V, Hash>>(std::move(s));
}

}  // namespace core::lru
