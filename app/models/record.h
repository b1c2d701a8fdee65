#pragma once

// The shape every record of the app shares, generated from one field list per record.
//
// A record declares its fields once, as a list macro named ZV_FIELDS_<Record>, one
// F(type, name, "json-key", default, codec) per field in declaration order, and opens its body
// with ZV_RECORD_BODY (and ZV_RECORD_JSON when it has a JSON form); the list's lines end in
// backslashes:
//
//   #define ZV_FIELDS_Tun(F)
//       F(bool, enable, "enable", false, Plain)
//       F(std::string, device, "device", "ZelkVarnel", Plain)
//   struct Tun {
//       ZV_RECORD_BODY(Tun)
//       ZV_RECORD_JSON(Tun)
//       static Tun safeFormJson(const Json* json);   // members of its own
//   };
//
// and the record's .cpp file instantiates the generated code with ZV_RECORD_IMPL(Tun) and
// ZV_RECORD_JSON_IMPL(Tun) (record_json.h). The body gives:
//   - the fields, public, with their defaults (a field without a default is value-initialised);
//   - `copyWith(Changes)`: a copy with changes. `Changes` has one `Change<T>` per field, built with
//     designated initialisers: `tun.copyWith({.enable = true})`. A nullable field is cleared with
//     `std::nullopt`; a record-valued field also takes the nested record's Changes, which copies
//     only inside it: `patch.copyWith({.dns = Dns::Changes{.ipv6 = true}})`;
//   - `==` (field by field in order, stopping at the first difference), `hash()` agreeing with it
//     and `toString()` ("Tun(enable: false, device: ZelkVarnel, ...)");
//   - with ZV_RECORD_JSON: `toJson()` and `fromJson(json)` by the field's codec (record_json.h).
//
// Records are values: copying one copies its fields, and its collections (List, Map, Set) share
// one buffer that nothing changes, so a copy costs the same whatever their sizes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/common/collections.h"
#include "app/common/date_time.h"
#include "app/common/json.h"
#include "app/enum/enums.h"

namespace app::models {

// The enumerations belong to the records' vocabulary.
using namespace ::app::enums;
using common::DateTime;
using common::FixedList;
using common::Json;
using common::List;
using common::Map;
using common::Set;
using Duration = std::chrono::microseconds;
using StrList = List<std::string>;
using StrSet = Set<std::string>;
using StrMap = Map<std::string, std::string>;
using IntList = List<std::int64_t>;

// Untyped data: any JSON value exactly as it was received. Compared and hashed deeply, objects
// whatever the order of their keys.
class Untyped {
  public:
    Untyped();
    explicit Untyped(Json value);
    const Json& json() const { return *value_; }
    friend bool operator==(const Untyped& a, const Untyped& b);

  private:
    std::shared_ptr<const Json> value_;
};

// A function held by a record (a page builder, a button's action); compared by identity.
template <class Sig>
class Callback {
  public:
    Callback() = default;
    template <class F>
    requires(std::is_constructible_v<std::function<Sig>, F> && !std::is_same_v<std::decay_t<F>, Callback>)
        Callback(F f)
        : fn_(std::make_shared<const std::function<Sig>>(std::move(f))) {}
    template <class... A>
    auto operator()(A&&... args) const {
        return (*fn_)(std::forward<A>(args)...);
    }
    explicit operator bool() const { return fn_ && *fn_; }
    const void* identity() const { return fn_.get(); }
    friend bool operator==(const Callback& a, const Callback& b) { return a.fn_ == b.fn_; }

  private:
    std::shared_ptr<const std::function<Sig>> fn_;
};

template <class T>
concept Record = requires(const T& r) {
    T::kRecordName;
    { r.hash() } -> std::convertible_to<std::size_t>;
    { r.toString() } -> std::convertible_to<std::string>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

struct NoChanges {};
template <class T>
struct NestedChanges {
    using type = NoChanges;
};
template <Record T>
struct NestedChanges<T> {
    using type = typename T::Changes;
};

// One field's part in a copy: keep (the default), a new value, or for a record-valued field the
// changes to apply inside it.
template <class T>
class Change {
  public:
    Change() = default;
    template <class U>
    requires std::is_constructible_v<T, U&&> Change(U&& value)
        : value_(std::in_place, std::forward<U>(value)) {}
    Change(const typename NestedChanges<T>::type& nested) requires Record<T>
        : nested_(std::make_shared<const typename NestedChanges<T>::type>(nested)) {}

    void applyTo(T& field) const {
        if (value_) {
            field = *value_;
        } else if constexpr (Record<T>) {
            if (nested_) field = field.copyWith(*nested_);
        }
    }

  private:
    std::optional<T> value_;
    std::shared_ptr<const typename NestedChanges<T>::type> nested_;
};

// ---- Field equality, hashing and text forms ----

namespace detail {

inline std::size_t Mix(std::size_t h, std::size_t v) {
    return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

bool JsonEqual(const Json& a, const Json& b);
std::size_t JsonHash(const Json& v);
std::string JsonText(const Json& v);
std::string RealText(double v);
std::string DurationText(Duration d);

}  // namespace detail

template <class T>
bool Equal(const T& a, const T& b);
template <class T>
std::size_t HashOf(const T& v);
template <class T>
std::string TextOf(const T& v);
template <class T>
std::string TextOfCollection(const List<T>& l);
template <class T>
std::string TextOfCollection(const Set<T>& l);
template <class K, class V>
std::string TextOfCollection(const Map<K, V>& m);
template <class T>
std::string TextOfCollection(const FixedList<T>& f);
template <class Sig>
std::string TextOfCollection(const Callback<Sig>&);

template <class T>
bool Equal(const T& a, const T& b) {
    if constexpr (std::is_same_v<T, double>) {
        return a == b || std::memcmp(&a, &b, sizeof a) == 0;
    } else if constexpr (IsOptional<T>::value) {
        if (!a || !b) return !a && !b;
        return Equal(*a, *b);
    } else {
        return a == b;
    }
}

template <class T>
struct Hasher;

template <class T>
std::size_t HashOf(const T& v) {
    if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T>) {
        return std::hash<T>{}(v);
    } else if constexpr (std::is_same_v<T, double>) {
        const double n = v == 0 ? 0.0 : v;  // 0.0 and -0.0 are equal
        std::uint64_t bits;
        std::memcpy(&bits, &n, sizeof bits);
        return std::hash<std::uint64_t>{}(bits);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return std::hash<std::string>{}(v);
    } else if constexpr (enums::Enumeration<T>) {
        return std::hash<std::size_t>{}(enums::IndexOf(v)) ^ std::hash<std::string_view>{}(T::kEnumName);
    } else if constexpr (Record<T>) {
        return v.hash();
    } else if constexpr (IsOptional<T>::value) {
        return v ? detail::Mix(1, HashOf(*v)) : 0x5bd1e995u;
    } else if constexpr (requires {
                             { v.hash() } -> std::convertible_to<std::size_t>;
                         }) {
        return v.hash();
    } else {
        return Hasher<T>{}(v);
    }
}

template <class T>
struct Hasher<List<T>> {
    std::size_t operator()(const List<T>& l) const {
        std::size_t h = 0x4c495354;
        for (const auto& x : l) h = detail::Mix(h, HashOf(x));
        return h;
    }
};
// Maps and sets hash whatever the order of their entries.
template <class T>
struct Hasher<Set<T>> {
    std::size_t operator()(const Set<T>& s) const {
        std::size_t h = 0x534554;
        for (const auto& x : s) h += detail::Mix(0, HashOf(x));
        return h;
    }
};
template <class K, class V>
struct Hasher<Map<K, V>> {
    std::size_t operator()(const Map<K, V>& m) const {
        std::size_t h = 0x4d4150;
        for (const auto& [k, x] : m) h += detail::Mix(HashOf(k), HashOf(x));
        return h;
    }
};
template <>
struct Hasher<Untyped> {
    std::size_t operator()(const Untyped& u) const { return detail::JsonHash(u.json()); }
};
template <>
struct Hasher<DateTime> {
    std::size_t operator()(const DateTime& t) const { return detail::Mix(HashOf(t.micros), t.utc); }
};
template <>
struct Hasher<Duration> {
    std::size_t operator()(const Duration& d) const { return HashOf(static_cast<std::int64_t>(d.count())); }
};
template <class Sig>
struct Hasher<Callback<Sig>> {
    std::size_t operator()(const Callback<Sig>& c) const { return std::hash<const void*>{}(c.identity()); }
};
template <class T>
struct Hasher<FixedList<T>> {
    std::size_t operator()(const FixedList<T>& f) const {
        return detail::Mix(std::hash<const void*>{}(f.identity()), HashOf(f.version()));
    }
};

template <class T>
std::string TextOf(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(v);
    } else if constexpr (std::is_same_v<T, double>) {
        return detail::RealText(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return v;
    } else if constexpr (enums::Enumeration<T>) {
        return enums::TextOf(v);
    } else if constexpr (Record<T>) {
        return v.toString();
    } else if constexpr (IsOptional<T>::value) {
        return v ? ::app::models::TextOf(*v) : "null";
    } else if constexpr (std::is_same_v<T, Untyped>) {
        return detail::JsonText(v.json());
    } else if constexpr (std::is_same_v<T, DateTime>) {
        return v.toIso8601();
    } else if constexpr (std::is_same_v<T, Duration>) {
        return detail::DurationText(v);
    } else if constexpr (requires {
                             { v.toString() } -> std::convertible_to<std::string>;
                         }) {
        return v.toString();
    } else {
        return TextOfCollection(v);
    }
}

template <class T>
std::string TextOfCollection(const List<T>& l) {
    std::string s = "[";
    for (std::size_t i = 0; i < l.size(); ++i) s += (i ? ", " : "") + ::app::models::TextOf(l[i]);
    return s + "]";
}
template <class T>
std::string TextOfCollection(const Set<T>& l) {
    std::string s = "{";
    bool first = true;
    for (const auto& x : l) {
        s += (first ? "" : ", ") + ::app::models::TextOf(x);
        first = false;
    }
    return s + "}";
}
template <class K, class V>
std::string TextOfCollection(const Map<K, V>& m) {
    std::string s = "{";
    bool first = true;
    for (const auto& [k, x] : m) {
        s += (first ? "" : ", ") + ::app::models::TextOf(k) + ": " + ::app::models::TextOf(x);
        first = false;
    }
    return s + "}";
}
template <class T>
std::string TextOfCollection(const FixedList<T>& f) {
    return TextOfCollection(f.list());
}
template <class Sig>
std::string TextOfCollection(const Callback<Sig>&) {
    return "Closure";
}

// ---- The generated parts ----

#define ZV_RECORD_MEMBER(T, n, k, d, c) T n = d;
#define ZV_RECORD_CHANGE(T, n, k, d, c) ::app::models::Change<T> n = {};

#define ZV_RECORD_BODY(R)                                                               \
    ZV_FIELDS_##R(ZV_RECORD_MEMBER) struct Changes { ZV_FIELDS_##R(ZV_RECORD_CHANGE) }; \
    static constexpr std::string_view kRecordName = #R;                                 \
    R copyWith(const Changes& changes) const;                                           \
    std::size_t hash() const;                                                           \
    std::string toString() const;                                                       \
    friend bool operator==(const R& a, const R& b);

#define ZV_RECORD_JSON(R)               \
    ::app::common::Json toJson() const; \
    static R fromJson(const ::app::common::Json& json);

// A record whose reader prepares the object first: the generated field reader is `fromJsonFields`
// and the record writes `fromJson` itself.
#define ZV_RECORD_JSON_CUSTOM(R)                        \
    ::app::common::Json toJson() const;                 \
    static R fromJson(const ::app::common::Json& json); \
    static R fromJsonFields(const ::app::common::Json& json);

#define ZV_RECORD_JSON_WRITER(R) ::app::common::Json toJson() const;

#define ZV_RECORD_APPLY(T, n, k, d, c) zv_changes.n.applyTo(zv_r.n);
#define ZV_RECORD_EQUAL(T, n, k, d, c) &&::app::models::Equal(a.n, b.n)
#define ZV_RECORD_HASH(T, n, k, d, c) zv_h = ::app::models::detail::Mix(zv_h, ::app::models::HashOf(n));
#define ZV_RECORD_TEXT(T, n, k, d, c) \
    zv_s += zv_first ? "" : ", ";     \
    zv_first = false;                 \
    zv_s += #n ": ";                  \
    zv_s += ::app::models::TextOf(n);

// ZV_RECORD_IMPL_NO_TEXT leaves toString to the record, for records that hide a field in it.
#define ZV_RECORD_IMPL_NO_TEXT(R)                                                                         \
    R R::copyWith(const Changes& zv_changes) const {                                                      \
        R zv_r = *this;                                                                                   \
        ZV_FIELDS_##R(ZV_RECORD_APPLY) return zv_r;                                                       \
    }                                                                                                     \
    bool operator==(const R& a, const R& b) { return &a == &b || (true ZV_FIELDS_##R(ZV_RECORD_EQUAL)); } \
    std::size_t R::hash() const {                                                                         \
        std::size_t zv_h = std::hash<std::string_view>{}(kRecordName);                                    \
        ZV_FIELDS_##R(ZV_RECORD_HASH) return zv_h;                                                        \
    }

#define ZV_RECORD_IMPL(R)                          \
    ZV_RECORD_IMPL_NO_TEXT(R)                      \
    std::string R::toString() const {              \
        std::string zv_s(kRecordName);             \
        zv_s += '(';                               \
        [[maybe_unused]] bool zv_first = true;     \
        ZV_FIELDS_##R(ZV_RECORD_TEXT) zv_s += ')'; \
        return zv_s;                               \
    }

// The name of a type argument in the text forms of generic records.
template <class T>
std::string TypeNameOf() {
    if constexpr (Record<T>) {
        return std::string(T::kRecordName);
    } else if constexpr (enums::Enumeration<T>) {
        return std::string(T::kEnumName);
    } else if constexpr (std::is_same_v<T, bool>) {
        return "bool";
    } else if constexpr (std::is_integral_v<T>) {
        return "int";
    } else if constexpr (std::is_same_v<T, double>) {
        return "double";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "String";
    } else if constexpr (IsOptional<T>::value) {
        return TypeNameOf<typename T::value_type>() + "?";
    } else if constexpr (requires { typename T::value_type; }) {
        return "List<" + TypeNameOf<typename T::value_type>() + ">";
    } else {
        return "Object";
    }
}

}  // namespace app::models

template <app::models::Record R>
struct std::hash<R> {
    std::size_t operator()(const R& r) const { return r.hash(); }
};
