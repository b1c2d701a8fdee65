#pragma once

// Cells that many tasks read and write without a lock. Every operation is sequentially consistent
// and never waits. Cells are members of other records or process-wide; they are never copied.
//
// Bool, Int64 and TypedValue also have JSON and YAML forms: MarshalJSON/UnmarshalJSON and
// MarshalYAML/UnmarshalYAML over the YAML value model, and to_json so that nlohmann encodes a
// record holding them as plain values. TypedValue's JSON and YAML writers are templates over heavy
// headers; they live in typed_value_json.h and typed_value_yaml.h, which their users include.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/engine/common/errors/errors.h"

namespace core::yaml {
class Value;
}  // namespace core::yaml

namespace core::atomic {

class Bool {
  public:
    Bool() = default;
    explicit Bool(bool v) : v_(v) {}
    Bool(const Bool&) = delete;
    Bool& operator=(const Bool&) = delete;

    bool Load() const { return v_.load(); }
    void Store(bool v) { v_.store(v); }
    bool Swap(bool v) { return v_.exchange(v); }
    bool CompareAndSwap(bool oldValue, bool newValue) {
        return v_.compare_exchange_strong(oldValue, newValue);
    }
    std::string String() const { return Load() ? "true" : "false"; }

    std::string MarshalJSON() const { return String(); }
    // A JSON boolean, or null for false; anything else fails and leaves the cell unchanged.
    Error UnmarshalJSON(std::string_view json);
    yaml::Value MarshalYAML() const;
    // A YAML boolean (also the YAML 1.1 words yes, on, y and their opposites), or null for false;
    // anything else fails and leaves the cell unchanged.
    Error UnmarshalYAML(const yaml::Value& value);

  private:
    std::atomic<bool> v_{false};
};

class Int32 {
  public:
    Int32() = default;
    explicit Int32(int32_t v) : v_(v) {}
    Int32(const Int32&) = delete;
    Int32& operator=(const Int32&) = delete;

    int32_t Load() const { return v_.load(); }
    void Store(int32_t v) { v_.store(v); }
    bool CompareAndSwap(int32_t oldValue, int32_t newValue) {
        return v_.compare_exchange_strong(oldValue, newValue);
    }

  private:
    std::atomic<int32_t> v_{0};
};

class Int64 {
  public:
    Int64() = default;
    explicit Int64(int64_t v) : v_(v) {}
    Int64(const Int64&) = delete;
    Int64& operator=(const Int64&) = delete;

    int64_t Load() const { return v_.load(); }
    void Store(int64_t v) { v_.store(v); }
    int64_t Swap(int64_t v) { return v_.exchange(v); }
    bool CompareAndSwap(int64_t oldValue, int64_t newValue) {
        return v_.compare_exchange_strong(oldValue, newValue);
    }
    // The new value; wraps around like the machine's addition.
    int64_t Add(int64_t delta) {
        return static_cast<int64_t>(static_cast<uint64_t>(v_.fetch_add(delta)) +
                                    static_cast<uint64_t>(delta));
    }
    // The old value; the cell then holds the bitwise result.
    int64_t And(int64_t mask) { return v_.fetch_and(mask); }
    int64_t Or(int64_t mask) { return v_.fetch_or(mask); }
    std::string String() const { return std::to_string(Load()); }

    std::string MarshalJSON() const { return String(); }
    // A JSON integer that fits 64 bits, or null for 0; anything else fails and leaves the cell
    // unchanged.
    Error UnmarshalJSON(std::string_view json);
    yaml::Value MarshalYAML() const;
    // The same for a YAML integer.
    Error UnmarshalYAML(const yaml::Value& value);

  private:
    std::atomic<int64_t> v_{0};
};

// A cell for an enumeration whose values fit 32 bits.
template <class T>
requires std::is_enum_v<T>
class Int32Enum {
  public:
    Int32Enum() = default;
    explicit Int32Enum(T v) : v_(static_cast<int32_t>(v)) {}
    Int32Enum(const Int32Enum&) = delete;
    Int32Enum& operator=(const Int32Enum&) = delete;

    T Load() const { return static_cast<T>(v_.load()); }
    void Store(T v) { v_.store(static_cast<int32_t>(v)); }

  private:
    std::atomic<int32_t> v_{0};
};

namespace detail {

template <class T>
struct IsSharedPtr : std::false_type {};
template <class U>
struct IsSharedPtr<std::shared_ptr<U>> : std::true_type {};

// A shared pointer that is loaded and replaced atomically. The pointer is copied under a spin flag
// held for a reference-count increment and nothing else; boxes are released outside it.
// (std::atomic<std::shared_ptr> of this toolchain releases its internal lock with relaxed order,
// which is a data race by the memory model.)
template <class T, class Ptr = std::shared_ptr<const T>>
class BoxCell {
  public:
    using Box = Ptr;

    BoxCell() = default;
    explicit BoxCell(Box box) : box_(std::move(box)) {}

    Box Load() const {
        Lock();
        Box b = box_;
        Unlock();
        return b;
    }
    Box Exchange(Box next) {
        Lock();
        box_.swap(next);
        Unlock();
        return next;
    }
    // Replaces the box only while it still is expected.
    bool CompareExchange(const Box& expected, Box next) {
        Lock();
        const bool same = box_ == expected;
        if (same) box_.swap(next);
        Unlock();
        return same;
    }

  private:
    void Lock() const {
        for (int spins = 0; busy_.test_and_set(std::memory_order_acquire); ++spins) {
            if (spins >= 64) std::this_thread::yield();
        }
    }
    void Unlock() const { busy_.clear(std::memory_order_release); }

    mutable std::atomic_flag busy_ = ATOMIC_FLAG_INIT;  // guards box_
    Box box_;
};

}  // namespace detail

// A shared pointer to a T that callers may change, loaded and replaced atomically: what
// std::atomic<std::shared_ptr<T>> is meant to be (Load, Exchange).
template <class T>
using SharedCell = detail::BoxCell<T, std::shared_ptr<T>>;

// Either nothing or one value of T, replaced whole. Each store makes an immutable box; readers copy
// the value out of the box they loaded, so values wider than a word are never seen half-written.
// An empty cell reads as T's zero value but LoadOk tells it apart.
template <class T>
class TypedValue {
  public:
    TypedValue() = default;
    explicit TypedValue(T v) : box_(std::make_shared<const T>(std::move(v))) {}
    TypedValue(const TypedValue&) = delete;
    TypedValue& operator=(const TypedValue&) = delete;

    T Load() const { return LoadOk().first; }
    std::pair<T, bool> LoadOk() const {
        auto box = box_.Load();
        if (!box) return {T{}, false};
        return {*box, true};
    }
    void Store(T v) { box_.Exchange(std::make_shared<const T>(std::move(v))); }
    T Swap(T v) {
        auto old = box_.Exchange(std::make_shared<const T>(std::move(v)));
        return old ? *old : T{};
    }
    // Compares values, not boxes: an empty cell equals T's zero value.
    bool CompareAndSwap(const T& oldValue, T newValue) {
        auto next = std::make_shared<const T>(std::move(newValue));
        for (;;) {
            auto cur = box_.Load();
            const bool equal = cur ? *cur == oldValue : T{} == oldValue;
            if (!equal) return false;
            if (box_.CompareExchange(cur, next)) return true;
        }
    }

    // The JSON form of Load(), as encoding/json writes it; for a shared_ptr T the held object's
    // form, or null. Defined in typed_value_json.h.
    Result<std::string> MarshalJSON() const;
    // Decodes into a fresh T and stores it; a decoding error leaves the cell unchanged. Defined in
    // typed_value_json.h.
    Error UnmarshalJSON(std::string_view json);
    // The plain value of Load() (for a shared_ptr T the held object, or null). Defined in
    // typed_value_yaml.h.
    yaml::Value MarshalYAML() const;
    // decode(T&) -> Error fills a fresh T (the option decoder's Decode, for instance); on success it
    // is stored, on failure the cell is unchanged.
    template <class Decode>
    Error UnmarshalYAML(Decode&& decode) {
        T fresh{};
        if (Error err = std::forward<Decode>(decode)(fresh)) return err;
        Store(std::move(fresh));
        return {};
    }

  private:
    detail::BoxCell<T> box_;
};

inline Bool NewBool(bool v) { return Bool(v); }
inline Int32 NewInt32(int32_t v) { return Int32(v); }
inline Int64 NewInt64(int64_t v) { return Int64(v); }
template <class T>
Int32Enum<T> NewInt32Enum(T v) {
    return Int32Enum<T>(v);
}
// A cell that holds v from the start, so LoadOk reports true even for T's zero value.
template <class T>
TypedValue<T> NewTypedValue(T v) {
    return TypedValue<T>(std::move(v));
}

// nlohmann encodes the cells as their plain values.
template <class Json>
void to_json(Json& j, const Bool& v) {
    j = v.Load();
}
template <class Json>
void to_json(Json& j, const Int64& v) {
    j = v.Load();
}
}  // namespace core::atomic
