#pragma once

// Immutable collections for records, the bounded ring behind the log, request and traffic buffers,
// and small list, set and map operations.
//
// `List`, `Map` and `Set` hold their elements behind one shared, never-changed buffer: copying one
// copies a pointer, so records that share a collection share it, and there is no way to change
// one in place. They compare deeply (maps and sets whatever the order of their entries). `Map` and
// `Set` keep insertion order, which their JSON forms write.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace app::common {

template <class T>
class List {
  public:
    using value_type = T;
    using const_iterator = typename std::vector<T>::const_iterator;

    List() = default;
    List(std::initializer_list<T> items) : rep_(std::make_shared<const std::vector<T>>(items)) {}
    explicit List(std::vector<T> items) : rep_(std::make_shared<const std::vector<T>>(std::move(items))) {}
    template <class It>
    List(It first, It last) : rep_(std::make_shared<const std::vector<T>>(first, last)) {}

    std::size_t size() const { return rep_ ? rep_->size() : 0; }
    bool empty() const { return size() == 0; }
    const T& operator[](std::size_t i) const { return (*rep_)[i]; }
    const T& front() const { return rep_->front(); }
    const T& back() const { return rep_->back(); }
    const_iterator begin() const { return items().begin(); }
    const_iterator end() const { return items().end(); }
    const std::vector<T>& items() const { return rep_ ? *rep_ : Empty(); }
    // True when both hold the very same buffer.
    bool sameAs(const List& o) const { return rep_ == o.rep_ || (empty() && o.empty()); }

    friend bool operator==(const List& a, const List& b) { return a.sameAs(b) || a.items() == b.items(); }

  private:
    static const std::vector<T>& Empty() {
        static const std::vector<T> empty;
        return empty;
    }
    std::shared_ptr<const std::vector<T>> rep_;
};

namespace detail {

// Maps and sets with text keys index their keys once they grow, so look-ups and comparisons of
// the large ones (the core's proxies answer) stay linear.
inline constexpr std::size_t kIndexFrom = 16;

template <class K>
struct KeyIndex {
    static constexpr bool kEnabled = std::is_same_v<K, std::string>;
    std::unordered_map<std::string, std::size_t> map;
};

template <class K, class Entry, class KeyOf>
std::optional<std::size_t> FindKey(const std::vector<Entry>& entries, const KeyIndex<K>& index, const K& key,
                                   KeyOf keyOf) {
    if constexpr (KeyIndex<K>::kEnabled) {
        if (entries.size() >= kIndexFrom) {
            auto it = index.map.find(key);
            if (it == index.map.end()) return std::nullopt;
            return it->second;
        }
    }
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (keyOf(entries[i]) == key) return i;
    return std::nullopt;
}

}  // namespace detail

template <class K, class V>
class Map {
  public:
    using Entry = std::pair<K, V>;
    using const_iterator = typename std::vector<Entry>::const_iterator;

    Map() = default;
    Map(std::initializer_list<Entry> entries) : Map(std::vector<Entry>(entries)) {}
    // A later entry with a key seen before replaces that entry's value in its place.
    explicit Map(std::vector<Entry> entries) {
        auto rep = std::make_shared<Rep>();
        rep->entries.reserve(entries.size());
        for (auto& e : entries) {
            if (auto at = detail::FindKey(rep->entries, rep->index, e.first, KeyOf)) {
                rep->entries[*at].second = std::move(e.second);
                continue;
            }
            if constexpr (detail::KeyIndex<K>::kEnabled) rep->index.map.emplace(e.first, rep->entries.size());
            rep->entries.push_back(std::move(e));
        }
        rep_ = std::move(rep);
    }

    std::size_t size() const { return rep_ ? rep_->entries.size() : 0; }
    bool empty() const { return size() == 0; }
    const_iterator begin() const { return entries().begin(); }
    const_iterator end() const { return entries().end(); }
    const std::vector<Entry>& entries() const { return rep_ ? rep_->entries : Empty(); }
    const V* find(const K& key) const {
        if (!rep_) return nullptr;
        auto at = detail::FindKey(rep_->entries, rep_->index, key, KeyOf);
        return at ? &rep_->entries[*at].second : nullptr;
    }
    bool contains(const K& key) const { return find(key) != nullptr; }
    bool sameAs(const Map& o) const { return rep_ == o.rep_ || (empty() && o.empty()); }

    friend bool operator==(const Map& a, const Map& b) {
        if (a.sameAs(b)) return true;
        if (a.size() != b.size()) return false;
        for (const auto& [k, v] : a) {
            const V* w = b.find(k);
            if (!w || !(*w == v)) return false;
        }
        return true;
    }

  private:
    struct Rep {
        std::vector<Entry> entries;
        detail::KeyIndex<K> index;
    };
    static const K& KeyOf(const Entry& e) { return e.first; }
    static const std::vector<Entry>& Empty() {
        static const std::vector<Entry> empty;
        return empty;
    }
    std::shared_ptr<const Rep> rep_;
};

template <class T>
class Set {
  public:
    using value_type = T;
    using const_iterator = typename std::vector<T>::const_iterator;

    Set() = default;
    Set(std::initializer_list<T> items) : Set(std::vector<T>(items)) {}
    // Duplicates collapse onto their first occurrence.
    explicit Set(std::vector<T> items) {
        auto rep = std::make_shared<Rep>();
        rep->items.reserve(items.size());
        for (auto& v : items) {
            if (detail::FindKey(rep->items, rep->index, v, KeyOf)) continue;
            if constexpr (detail::KeyIndex<T>::kEnabled) rep->index.map.emplace(v, rep->items.size());
            rep->items.push_back(std::move(v));
        }
        rep_ = std::move(rep);
    }
    template <class It>
    Set(It first, It last) : Set(std::vector<T>(first, last)) {}

    std::size_t size() const { return rep_ ? rep_->items.size() : 0; }
    bool empty() const { return size() == 0; }
    const_iterator begin() const { return items().begin(); }
    const_iterator end() const { return items().end(); }
    const std::vector<T>& items() const { return rep_ ? rep_->items : Empty(); }
    bool contains(const T& v) const {
        return rep_ && detail::FindKey(rep_->items, rep_->index, v, KeyOf).has_value();
    }
    std::size_t count(const T& v) const { return contains(v) ? 1 : 0; }
    bool sameAs(const Set& o) const { return rep_ == o.rep_ || (empty() && o.empty()); }

    friend bool operator==(const Set& a, const Set& b) {
        if (a.sameAs(b)) return true;
        if (a.size() != b.size()) return false;
        for (const auto& v : a)
            if (!b.contains(v)) return false;
        return true;
    }

  private:
    struct Rep {
        std::vector<T> items;
        detail::KeyIndex<T> index;
    };
    static const T& KeyOf(const T& v) { return v; }
    static const std::vector<T>& Empty() {
        static const std::vector<T> empty;
        return empty;
    }
    std::shared_ptr<const Rep> rep_;
};

// The latest items, at most `maxLength` of them. `append` returns a new object over the same
// queue with the version raised, so state holders that compare buffers see a change without a
// copy of the items; an older object sees later additions, so only the newest one is used.
// UI thread only.
template <class T>
class FixedList {
  public:
    explicit FixedList(std::size_t maxLength) : rep_(std::make_shared<Rep>()) { rep_->maxLength = maxLength; }

    std::size_t maxLength() const { return rep_->maxLength; }
    std::int64_t version() const { return version_; }
    std::size_t size() const { return rep_->items.size(); }

    void add(T item) const {
        if (rep_->items.size() >= rep_->maxLength && !rep_->items.empty()) rep_->items.pop_front();
        if (rep_->maxLength > 0) rep_->items.push_back(std::move(item));
        rep_->cached.reset();
    }
    FixedList append(T item) const {
        add(std::move(item));
        FixedList next = *this;
        ++next.version_;
        return next;
    }
    // The items, oldest first; built on first use after a change.
    const List<T>& list() const {
        if (!rep_->cached) rep_->cached = List<T>(rep_->items.begin(), rep_->items.end());
        return *rep_->cached;
    }
    const T& operator[](std::size_t i) const { return rep_->items[i]; }
    std::optional<T> lastOrNull() const {
        if (rep_->items.empty()) return std::nullopt;
        return rep_->items.back();
    }
    // Keeps the version.
    void clear() const {
        rep_->items.clear();
        rep_->cached.reset();
    }
    // A separate buffer with the same items and capacity, version 0.
    FixedList copyWith() const {
        FixedList copy(rep_->maxLength);
        copy.rep_->items = rep_->items;
        return copy;
    }
    const void* identity() const { return rep_.get(); }

    friend bool operator==(const FixedList& a, const FixedList& b) {
        return a.rep_ == b.rep_ && a.version_ == b.version_;
    }

  private:
    struct Rep {
        std::size_t maxLength = 0;
        std::deque<T> items;
        std::optional<List<T>> cached;
    };
    std::shared_ptr<Rep> rep_;
    std::int64_t version_ = 0;
};

// ---- Small operations on plain containers ----

namespace detail {
// A stored "none": an empty optional or a null pointer.
template <class V>
bool IsNone(const V& v) {
    if constexpr (requires { v.has_value(); }) {
        return !v.has_value();
    } else if constexpr (requires { v == nullptr; }) {
        return v == nullptr;
    } else {
        return false;
    }
}
}  // namespace detail

// The stored value for `key`, made by `creator` and stored first when there is none (no entry, or
// an entry holding none).
template <class MapT, class Creator>
auto& updateCacheValue(MapT& map, const typename MapT::key_type& key, Creator&& creator) {
    auto it = map.find(key);
    if (it == map.end()) {
        it = map.emplace(key, creator()).first;
    } else if (detail::IsNone(it->second)) {
        it->second = creator();
    }
    return it->second;
}

// A copy with the first element passing `test` replaced by `item`, or `item` put in front.
template <class T, class Test>
std::vector<T> copyAndPut(const std::vector<T>& list, T item, Test&& test) {
    std::vector<T> out = list;
    auto it = std::find_if(out.begin(), out.end(), test);
    if (it != out.end()) {
        *it = std::move(item);
    } else {
        out.insert(out.begin(), std::move(item));
    }
    return out;
}

// A copy with the element at `oldIndex` moved to `newIndex`, counted after its removal.
template <class T>
std::vector<T> copyAndReorder(const std::vector<T>& list, std::size_t oldIndex, std::size_t newIndex) {
    std::vector<T> out = list;
    T item = std::move(out[oldIndex]);
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(oldIndex));
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(std::min(newIndex, out.size())), std::move(item));
    return out;
}

template <class SetT>
void addOrRemove(SetT& set, const typename SetT::value_type& value) {
    if (!set.erase(value)) set.insert(value);
}

template <class T>
std::vector<T> separated(const std::vector<T>& items, const T& separator) {
    std::vector<T> out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(separator);
        out.push_back(items[i]);
    }
    return out;
}

template <class T>
std::vector<std::vector<T>> chunks(const std::vector<T>& items, std::size_t size) {
    std::vector<std::vector<T>> out;
    for (std::size_t i = 0; i < items.size(); i += size)
        out.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(i),
                         items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), i + size)));
    return out;
}

// Exactly `count` elements: the items up to `count`, then `filler(position)` for the rest.
template <class T, class Filler>
std::vector<T> fill(const std::vector<T>& items, std::size_t count, Filler&& filler) {
    std::vector<T> out(items.begin(),
                       items.begin() + static_cast<std::ptrdiff_t>(std::min(count, items.size())));
    for (std::size_t i = out.size(); i < count; ++i) out.push_back(filler(i));
    return out;
}

// What a paused view of a bounded buffer shows when a fresh snapshot arrives: the entries that
// dropped off the buffer's head stay on top, and the list is cut to `maxLength`. `same` tells
// whether two entries are the same entry.
template <class T, class Same>
List<T> retainTrimmedHead(const List<T>& previous, const List<T>& incoming, std::size_t maxLength,
                          Same&& same) {
    if (previous.empty() || incoming.empty()) return incoming;
    std::size_t at = 0;
    while (at < previous.size() && !same(previous[at], incoming[0])) ++at;
    if (at == 0) return incoming;
    std::vector<T> out(previous.begin(), previous.begin() + static_cast<std::ptrdiff_t>(at));
    for (const T& v : incoming) {
        if (out.size() >= maxLength) break;
        out.push_back(v);
    }
    if (out.size() > maxLength) out.resize(maxLength);
    return List<T>(std::move(out));
}
template <class T>
List<T> retainTrimmedHead(const List<T>& previous, const List<T>& incoming, std::size_t maxLength) {
    return retainTrimmedHead(previous, incoming, maxLength, [](const T& a, const T& b) { return a == b; });
}

}  // namespace app::common
