#pragma once

// Go's fmt package for the core's texts: Sprintf, Sprint, Sprintln and Errorf with Go's verbs, flags
// and inline error marks. Arguments are captured as type-erased `Arg`s that point at the caller's
// values, so the formatting code is compiled once, in format.cpp, not in every caller.
//
// How C++ types print (Go's name for the type, used in error marks and %T, in parentheses):
//   - bool (bool); float (float32), double (float64); int (int), unsigned (uint), other integers by
//     width (int8 .. int64, uint8 .. uint64).
//   - char, unsigned char (uint8_t) and std::byte are Go's byte (uint8): %v and %d print the
//     number, %c and %q the character. signed char (int8_t) is int8; char32_t is Go's rune (int32).
//   - std::string, std::string_view, const char* and string literals (string).
//   - core::Error prints its Message(); a nil Error is Go's nil error: "<nil>" for %v,
//     "%!s(<nil>)" for %s. Types with a `Message() const` member print the same way.
//   - Types with a `String() const` member, or with a `String(value)` function found by argument-
//     dependent lookup, are Go Stringers: %v %s %q %x %X print the text. An enum Stringer prints its
//     number for the numeric verbs, like a Go integer type with a String method.
//   - std::chrono durations are Go's time.Duration: "1.5s" for %v and %s, nanoseconds for %d.
//   - Raw and smart pointers print their address (%p, %v; nil is "<nil>" for %v and "0x0" for %p);
//     nullptr is Go's untyped nil.
//   - std::optional prints its value, or "<nil>" when it is empty.
//   - Contiguous containers (std::vector, std::span, std::array) print as Go slices "[a b c]"; with
//     byte elements they behave like Go's []byte (%s, %q, %x and %X treat them as text).
//   - Maps print as Go maps, "map[k:v k2:v2]", sorted by key.
// %#v (Go syntax) is supported for scalars and strings only; composite values print as for %v.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace core::gofmt {

class Arg;

namespace detail {

enum class Kind : uint8_t {
    kNil,       // nullptr, Go's untyped nil
    kBool,      // b
    kInt,       // i
    kUint,      // u
    kFloat,     // f, bits 32 or 64
    kString,    // s
    kBytes,     // s (the bytes)
    kError,     // obj: const Error*
    kMessage,   // obj with ops->text: a type with Message()
    kStringer,  // obj with ops->text; hasInt with i for enums
    kDuration,  // i nanoseconds
    kPointer,   // u address
    kSlice,     // obj with ops->len/at
    kMap,       // obj with ops->each
    kNone,      // an empty optional
};

using EachFn = void (*)(void* ctx, const Arg& key, const Arg& value);

// Per-type operations of the values that Arg cannot hold inline. One constant instance per type.
struct Ops {
    std::string (*typeName)();
    std::string (*text)(const void* obj);
    size_t (*len)(const void* obj);
    Arg (*at)(const void* obj, size_t i);
    void (*each)(const void* obj, EachFn fn, void* ctx);
    uintptr_t (*address)(const void* obj);
};

std::string Demangle(const char* name);

// Blocks ordinary lookup of `String` so that HasStringFree finds only functions beside the type.
void String() = delete;

}  // namespace detail

// One captured argument. It points at the caller's value and lives only as long as the call.
class Arg {
  public:
    template <class T>
    Arg(const T& v);  // NOLINT: implicit so that Arg lists build from any value

    detail::Kind kind = detail::Kind::kNil;
    uint8_t bits = 64;                 // float size; for kInt/kUint the Go type's width
    bool hasInt = false;               // kStringer, kDuration: i holds the number under the text
    const char* scalarName = nullptr;  // Go type name of scalars
    const detail::Ops* ops = nullptr;  // composite and named types
    union {
        bool b;
        int64_t i;
        uint64_t u;
        double f;
        struct {
            const char* data;
            size_t size;
        } s;
    };
    const void* obj = nullptr;

    // Go's name for the argument's type ("int", "string", "[]int", "time.Duration").
    std::string TypeName() const;
};

namespace detail {

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSmartPtr : std::false_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
concept HasStringMember = requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasStringFree = requires(const T& t) {
    { String(t) } -> std::convertible_to<std::string>;
};
template <class T>
concept HasMessage = requires(const T& t) {
    { t.Message() } -> std::convertible_to<std::string>;
};
template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;
template <class T>
concept MapLike = requires(const T& t) {
    typename T::key_type;
    typename T::mapped_type;
    t.begin();
    t.end();
};
template <class T>
concept SliceLike = requires(const T& t) {
    typename T::value_type;
    t.data();
    t.size();
};
template <class E>
constexpr bool kIsByte =
    std::is_same_v<E, char> || std::is_same_v<E, unsigned char> || std::is_same_v<E, std::byte>;

template <class T>
std::string TypeNameOf();

template <class T>
std::string TextOf(const void* obj) {
    const T& v = *static_cast<const T*>(obj);
    if constexpr (HasMessage<T>) {
        return std::string(v.Message());
    } else if constexpr (HasStringMember<T>) {
        return std::string(v.String());
    } else {
        return std::string(String(v));
    }
}

template <class T>
size_t LenOf(const void* obj) {
    return static_cast<const T*>(obj)->size();
}
template <class T>
Arg AtOf(const void* obj, size_t i) {
    return Arg(static_cast<const T*>(obj)->data()[i]);
}
template <class T>
uintptr_t AddressOf(const void* obj) {
    if constexpr (SliceLike<T>) {
        return reinterpret_cast<uintptr_t>(static_cast<const T*>(obj)->data());
    } else {
        return reinterpret_cast<uintptr_t>(obj);
    }
}

template <class M>
constexpr bool kSortedByLess = [] {
    if constexpr (requires { typename M::key_compare; }) {
        return std::is_same_v<typename M::key_compare, std::less<typename M::key_type>> ||
               std::is_same_v<typename M::key_compare, std::less<>>;
    } else {
        return false;
    }
}();

template <class M>
void EachOf(const void* obj, EachFn fn, void* ctx) {
    const M& m = *static_cast<const M*>(obj);
    if constexpr (kSortedByLess<M>) {
        for (const auto& [k, v] : m) fn(ctx, Arg(k), Arg(v));
    } else {
        // Go prints maps sorted by key whatever the container's own order.
        std::vector<const typename M::value_type*> items;
        items.reserve(m.size());
        for (const auto& kv : m) items.push_back(&kv);
        for (size_t i = 1; i < items.size(); ++i) {  // insertion sort keeps <algorithm> out
            for (size_t j = i; j > 0 && items[j]->first < items[j - 1]->first; --j)
                std::swap(items[j], items[j - 1]);
        }
        for (const auto* kv : items) fn(ctx, Arg(kv->first), Arg(kv->second));
    }
}

template <class T>
inline constexpr Ops kOps = {
    &TypeNameOf<T>,
    [] {
        if constexpr (HasMessage<T> || HasStringMember<T> || HasStringFree<T>)
            return &TextOf<T>;
        else
            return static_cast<std::string (*)(const void*)>(nullptr);
    }(),
    [] {
        if constexpr (SliceLike<T>)
            return &LenOf<T>;
        else
            return static_cast<size_t (*)(const void*)>(nullptr);
    }(),
    [] {
        if constexpr (SliceLike<T>)
            return &AtOf<T>;
        else
            return static_cast<Arg (*)(const void*, size_t)>(nullptr);
    }(),
    [] {
        if constexpr (MapLike<T>)
            return &EachOf<T>;
        else
            return static_cast<void (*)(const void*, EachFn, void*)>(nullptr);
    }(),
    &AddressOf<T>,
};

template <class T>
constexpr const char* ScalarName() {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, bool>)
        return "bool";
    else if constexpr (std::is_same_v<U, float>)
        return "float32";
    else if constexpr (std::is_floating_point_v<U>)
        return "float64";
    else if constexpr (kIsByte<U>)
        return "uint8";
    else if constexpr (std::is_same_v<U, char32_t>)
        return "int32";
    else if constexpr (std::is_same_v<U, int>)
        return "int";
    else if constexpr (std::is_same_v<U, unsigned>)
        return "uint";
    else if constexpr (std::is_signed_v<U>) {
        if constexpr (sizeof(U) == 1)
            return "int8";
        else if constexpr (sizeof(U) == 2)
            return "int16";
        else if constexpr (sizeof(U) == 4)
            return "int32";
        else
            return "int64";
    } else {
        if constexpr (sizeof(U) == 2)
            return "uint16";
        else if constexpr (sizeof(U) == 4)
            return "uint32";
        else
            return "uint64";
    }
}

template <class T>
std::string TypeNameOf() {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, Error>) {
        return "*errors.errorString";
    } else if constexpr (StringLike<U>) {
        return "string";
    } else if constexpr (std::is_arithmetic_v<U> || std::is_same_v<U, std::byte>) {
        return ScalarName<U>();
    } else if constexpr (IsDuration<U>::value) {
        return "time.Duration";
    } else if constexpr (std::is_pointer_v<U>) {
        return "*" + TypeNameOf<std::remove_pointer_t<U>>();
    } else if constexpr (IsSmartPtr<U>::value) {
        return "*" + TypeNameOf<typename U::element_type>();
    } else if constexpr (IsOptional<U>::value) {
        return "*" + TypeNameOf<typename U::value_type>();
    } else if constexpr (MapLike<U>) {
        return "map[" + TypeNameOf<typename U::key_type>() + "]" + TypeNameOf<typename U::mapped_type>();
    } else if constexpr (SliceLike<U>) {
        return "[]" + TypeNameOf<typename U::value_type>();
    } else {
        return Demangle(typeid(U).name());
    }
}

}  // namespace detail

template <class T>
Arg::Arg(const T& v) : u(0) {
    using namespace detail;
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, Error>) {
        kind = Kind::kError;
        obj = &v;
    } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
        kind = Kind::kNil;
    } else if constexpr (StringLike<U>) {
        std::string_view sv;
        if constexpr (std::is_pointer_v<U>) {
            if (v) sv = v;
        } else {
            sv = v;
        }
        kind = Kind::kString;
        s.data = sv.data();
        s.size = sv.size();
    } else if constexpr (std::is_same_v<U, bool>) {
        kind = Kind::kBool;
        b = v;
        scalarName = "bool";
    } else if constexpr (std::is_floating_point_v<U>) {
        kind = Kind::kFloat;
        f = static_cast<double>(v);
        bits = sizeof(U) == 4 ? 32 : 64;
        scalarName = ScalarName<U>();
    } else if constexpr (kIsByte<U>) {
        kind = Kind::kUint;
        u = static_cast<unsigned char>(v);
        bits = 8;
        scalarName = "uint8";
    } else if constexpr (std::is_integral_v<U>) {
        if constexpr (std::is_signed_v<U>) {
            kind = Kind::kInt;
            i = v;
        } else {
            kind = Kind::kUint;
            u = v;
        }
        bits = sizeof(U) * 8;
        scalarName = ScalarName<U>();
    } else if constexpr (IsDuration<U>::value) {
        kind = Kind::kDuration;
        hasInt = true;
        i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
    } else if constexpr (HasMessage<U>) {
        kind = Kind::kMessage;
        obj = &v;
        ops = &kOps<U>;
    } else if constexpr (HasStringMember<U> || HasStringFree<U>) {
        kind = Kind::kStringer;
        obj = &v;
        ops = &kOps<U>;
        if constexpr (std::is_enum_v<U>) {
            hasInt = true;
            i = static_cast<int64_t>(v);
        }
    } else if constexpr (std::is_enum_v<U>) {
        *this = Arg(static_cast<std::underlying_type_t<U>>(v));
    } else if constexpr (std::is_pointer_v<U> || IsSmartPtr<U>::value) {
        kind = Kind::kPointer;
        if constexpr (std::is_pointer_v<U>) {
            u = reinterpret_cast<uintptr_t>(v);
        } else {
            u = reinterpret_cast<uintptr_t>(v.get());
        }
        ops = &kOps<U>;
    } else if constexpr (IsOptional<U>::value) {
        if (v) {
            *this = Arg(*v);
        } else {
            kind = Kind::kNone;
            ops = &kOps<U>;
        }
    } else if constexpr (MapLike<U>) {
        kind = Kind::kMap;
        obj = &v;
        ops = &kOps<U>;
    } else if constexpr (SliceLike<U>) {
        if constexpr (kIsByte<std::remove_cv_t<typename U::value_type>>) {
            kind = Kind::kBytes;
            s.data = reinterpret_cast<const char*>(v.data());
            s.size = v.size();
        } else {
            kind = Kind::kSlice;
        }
        obj = &v;
        ops = &kOps<U>;
    } else {
        static_assert(sizeof(U) == 0, "gofmt: this type has no Go text form");
    }
}

namespace detail {
std::string Format(std::string_view format, std::span<const Arg> args);
Error FormatError(std::string_view format, std::span<const Arg> args);
std::string Print(std::span<const Arg> args);
std::string Println(std::span<const Arg> args);
}  // namespace detail

// fmt.Sprintf.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
    const std::array<Arg, sizeof...(A)> list{Arg(args)...};
    return detail::Format(format, list);
}

// fmt.Errorf: %w prints the error's text and the result wraps it; several %w wrap them all.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
    const std::array<Arg, sizeof...(A)> list{Arg(args)...};
    return detail::FormatError(format, list);
}

// fmt.Sprint: a blank between operands when neither is a string.
template <class... A>
std::string Sprint(const A&... args) {
    const std::array<Arg, sizeof...(A)> list{Arg(args)...};
    return detail::Print(list);
}

// fmt.Sprintln: blanks between all operands and a final line break.
template <class... A>
std::string Sprintln(const A&... args) {
    const std::array<Arg, sizeof...(A)> list{Arg(args)...};
    return detail::Println(list);
}

}  // namespace core::gofmt
