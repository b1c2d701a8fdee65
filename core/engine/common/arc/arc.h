#pragma once

// ARC: a thread-safe cache with adaptive replacement between recency (t1) and frequency (t2), with
// ghost lists (b1, b2) that remember recently demoted keys. Every entry carries an expiry in whole
// Unix seconds that the cache stores and reports but never acts on: the caller judges staleness.
//
// One mutex guards the cache for the whole of each operation; lookups change the lists, so they take
// it exclusively too. No caller code runs inside. Operations never wait for anything but that lock.

#include <algorithm>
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

namespace core::arc {

using Time = std::chrono::system_clock::time_point;

struct Settings {
    int64_t c = 0;  // capacity: entries that may hold a value
};
using Option = std::function<void(Settings&)>;

inline Option WithSize(int64_t count) {
    return [count](Settings& s) { s.c = count; };
}

template <class K, class V, class Hash = maphash::Hash<K>>
class ARC {
  public:
    explicit ARC(Settings s) : c_(s.c) {}
    ARC(const ARC&) = delete;
    ARC& operator=(const ARC&) = delete;

    // Found only for an entry that holds a value. A lookup is a request of the algorithm: it can
    // change the lists even when it reports absent (a ghost moves to t2).
    std::pair<V, bool> Get(const K& key) {
        std::lock_guard lock(mutex_);
        entry* e = get(key);
        if (!e || e->ghost) return {V{}, false};
        return {e->value, true};
    }

    // The expiry is the Unix epoch for an entry stored by Set; Time::min() when absent.
    std::tuple<V, Time, bool> GetWithExpire(const K& key) {
        std::lock_guard lock(mutex_);
        entry* e = get(key);
        if (!e || e->ghost) return {V{}, Time::min(), false};
        return {e->value, Time(std::chrono::seconds(e->expires)), true};
    }

    void Set(const K& key, V value) {
        std::lock_guard lock(mutex_);
        setWithExpire(key, std::move(value), 0);
    }

    void SetWithExpire(const K& key, V value, Time expires) {
        std::lock_guard lock(mutex_);
        setWithExpire(key, std::move(value),
                      std::chrono::floor<std::chrono::seconds>(expires.time_since_epoch()).count());
    }

    // Empties every list; the capacity stays.
    void Clear() {
        std::lock_guard lock(mutex_);
        clear();
    }

    // Entries that hold a value.
    int64_t Len() {
        std::lock_guard lock(mutex_);
        return len_;
    }

    // For tests: the keys of one list, most recent first, and the adaptive target.
    enum ListId : int { kT1 = 0, kB1 = 1, kT2 = 2, kB2 = 3, kNone = -1 };
    std::list<K> Keys(ListId id) {
        std::lock_guard lock(mutex_);
        std::list<K> out;
        for (entry* e : lists_[id]) out.push_back(e->key);
        return out;
    }
    int64_t P() {
        std::lock_guard lock(mutex_);
        return p_;
    }

  private:
    struct entry {
        K key;
        V value;
        int ll = kNone;  // the list that holds the entry
        typename std::list<entry*>::iterator el;
        bool ghost = false;
        int64_t expires = 0;
    };

    int64_t size(int id) const { return static_cast<int64_t>(lists_[id].size()); }

    void clear() {
        p_ = 0;
        for (auto& l : lists_) l.clear();
        len_ = 0;
        cache_.clear();
    }

    entry* get(const K& key) {
        auto it = cache_.find(key);
        if (it == cache_.end()) return nullptr;
        entry* e = it->second.get();
        req(e);
        return e;
    }

    void setWithExpire(const K& key, V value, int64_t expires) {
        auto it = cache_.find(key);
        if (it != cache_.end()) {
            entry* e = it->second.get();
            if (e->ghost) len_++;
            e->value = std::move(value);
            e->ghost = false;
            e->expires = expires;
            req(e);
            return;
        }
        len_++;
        auto e = std::make_unique<entry>();
        e->key = key;
        e->value = std::move(value);
        e->expires = expires;
        req(e.get());
        cache_.emplace(key, std::move(e));
    }

    void req(entry* x) {
        switch (x->ll) {
            case kT1:
            case kT2:
                setMRU(x, kT2);
                return;
            case kB1: {
                int64_t delta = size(kB2) > size(kB1) ? size(kB2) / size(kB1) : 1;
                p_ = std::min(p_ + delta, c_);
                replace(x);
                setMRU(x, kT2);
                return;
            }
            case kB2: {
                int64_t delta = size(kB1) > size(kB2) ? size(kB1) / size(kB2) : 1;
                p_ = std::max<int64_t>(p_ - delta, 0);
                replace(x);
                setMRU(x, kT2);
                return;
            }
            default:
                break;
        }
        int64_t l1 = size(kT1) + size(kB1);
        if (l1 == c_) {
            if (size(kT1) < c_) {
                delLRU(kB1);
                replace(x);
            } else {
                delLRU(kT1);
            }
        } else if (l1 < c_) {
            int64_t total = size(kT1) + size(kT2) + size(kB1) + size(kB2);
            if (total >= c_) {
                if (total == 2 * c_) delLRU(kB2);
                replace(x);
            }
        }
        setMRU(x, kT1);
    }

    // Demotes the back of t1 or of t2 to its ghost list.
    void replace(entry* x) {
        int from = kT2, to = kB2;
        if (size(kT1) > 0 && (size(kT1) > p_ || (x->ll == kB2 && size(kT1) == p_))) {
            from = kT1;
            to = kB1;
        }
        if (lists_[from].empty()) return;
        entry* old = lists_[from].back();
        if (!old->ghost) len_--;
        old->value = V{};
        old->ghost = true;
        setMRU(old, to);
    }

    // Forgets the back of a list entirely.
    void delLRU(int id) {
        if (lists_[id].empty()) return;
        entry* e = lists_[id].back();
        lists_[id].pop_back();
        if (!e->ghost) len_--;
        cache_.erase(e->key);
    }

    void setMRU(entry* e, int id) {
        auto& to = lists_[id];
        if (e->ll != kNone) {
            to.splice(to.begin(), lists_[e->ll], e->el);
        } else {
            to.push_front(e);
        }
        e->ll = id;
        e->el = to.begin();
    }

    int64_t p_ = 0;  // target length of t1
    int64_t c_;
    std::list<entry*> lists_[4];  // t1, b1, t2, b2; front: most recently used
    std::mutex mutex_;            // guards everything
    int64_t len_ = 0;
    std::unordered_map<K, std::unique_ptr<entry>, Hash> cache_;
};

// A new cache with the options applied in order.
template <class K, class V, class Hash = maphash::Hash<K>>
std::shared_ptr<ARC<K, V, Hash>> New(std::initializer_list<Option> options = {}) {
    Settings s;
    for (const Option& o : options) o(s);
    return std::make_shared<ARC<K, V, Hash>>(s);
}

}  // namespace core::arc
