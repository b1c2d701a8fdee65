#pragma once

// Seeded 64-bit hashing of keys for the core's hash tables. A seed is fixed per table, so two tables
// (or one table before and after a clear) order the same keys differently.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace core::maphash {

// A fresh random seed; never 0.
uint64_t MakeSeed();

// Accumulates the parts of one key. Types other than texts and integers feed their parts through an
// `AppendHash(maphash::Hasher&, const T&)` function found by argument-dependent lookup (an address
// and port writes its 16 address bytes, its zone and its port).
class Hasher {
  public:
    explicit Hasher(uint64_t seed) : state_(seed ^ kInit) {}

    void Write(const void* data, size_t len);
    void WriteString(std::string_view s) { Write(s.data(), s.size()); }
    void WriteU64(uint64_t v) { state_ = Mix(state_ ^ v ^ kWord, kMul1); }
    uint64_t Sum64() const { return Mix(state_ ^ kFinal, kMul2); }

    // The two halves of the 128-bit product folded together.
    static uint64_t Mix(uint64_t a, uint64_t b) {
        unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
        return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
    }

  private:
    static constexpr uint64_t kInit = 0x243f6a8885a308d3ull;
    static constexpr uint64_t kWord = 0x13198a2e03707344ull;
    static constexpr uint64_t kFinal = 0xa4093822299f31d0ull;
    static constexpr uint64_t kMul1 = 0x9e3779b97f4a7c15ull;
    static constexpr uint64_t kMul2 = 0xd6e8feb86659fd93ull;
    uint64_t state_;
};

namespace detail {
template <class T>
concept HasAppendHash = requires(Hasher& h, const T& v) {
    AppendHash(h, v);
};
template <class T>
concept StdHashable = requires(const T& v) {
    std::hash<T>{}(v);
};
}  // namespace detail

// The seeded hash of a key of any comparable type: equal keys give equal hashes under one seed.
template <class K>
uint64_t Comparable(uint64_t seed, const K& key) {
    Hasher h(seed);
    if constexpr (std::is_convertible_v<const K&, std::string_view>) {
        h.WriteString(std::string_view(key));
    } else if constexpr (std::is_integral_v<K> || std::is_enum_v<K>) {
        h.WriteU64(static_cast<uint64_t>(key));
    } else if constexpr (std::is_pointer_v<K>) {
        h.WriteU64(reinterpret_cast<uintptr_t>(key));
    } else if constexpr (detail::HasAppendHash<K>) {
        AppendHash(h, key);
    } else if constexpr (std::is_empty_v<K>) {
        // Every value of an empty type is the same key.
    } else {
        static_assert(detail::StdHashable<K>,
                      "key type needs AppendHash(maphash::Hasher&, const K&) or std::hash");
        h.WriteU64(static_cast<uint64_t>(std::hash<K>{}(key)));
    }
    return h.Sum64();
}

// A hash functor for standard containers, seeded once per process.
uint64_t ProcessSeed();
template <class K>
struct Hash {
    size_t operator()(const K& key) const { return static_cast<size_t>(Comparable(ProcessSeed(), key)); }
};

}  // namespace core::maphash
