#pragma once

// JSON forms of records: the value rules every reader and writer shares, the field codecs that a
// field list names, and the macros that generate a record's toJson and fromJson. Included only by
// the records' .cpp files.
//
// Writing: every field under its key, in declaration order, absent values as null; numbers,
// booleans and texts as such; enumerations by wire name; nested records as objects; lists and
// sets as arrays; maps with text keys as objects; date-times as ISO 8601 text; durations as
// integer microseconds; untyped data unchanged.
//
// Reading: an absent key and a JSON null are alike (the field keeps its default). Integers take
// any number, truncated toward zero and held to the 64-bit range; a value of the wrong kind, an
// unknown enumeration name or a bad date-time fails with FormatError. Unknown keys are ignored.
//
// Codecs: Plain (the rules above), Required (absent fails), UnknownAs<v> (an unknown enumeration
// text reads as v), AnyUnknownAs<v> (anything but a known name reads as v), AbsentAs<n> (absent
// reads as n), Safe<fn> (a nested group read by its tolerant reader fn(const Json*)).

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/common/log.h"
#include "app/enum/errors.h"
#include "app/models/record.h"

namespace app::models {

[[noreturn]] void WrongKind(std::string_view key, std::string_view expected, const Json& got);
void RequireObject(const Json& json, std::string_view what);

// The value under `key`, or null when the key is absent or holds JSON null.
inline const Json* Lookup(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::int64_t ReadInt(const Json& v, std::string_view key);
double ReadReal(const Json& v, std::string_view key);

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<List<T>> : std::true_type {};
template <class T>
struct IsSet : std::false_type {};
template <class T>
struct IsSet<Set<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V>
struct IsMap<Map<std::string, V>> : std::true_type {};

template <class T>
T Decode(const Json& v, std::string_view key);

template <class T>
std::vector<T> DecodeArray(const Json& v, std::string_view key) {
    if (!v.is_array()) WrongKind(key, "array", v);
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(Decode<T>(e, key));
    return out;
}

template <class T>
T Decode(const Json& v, std::string_view key) {
    if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) WrongKind(key, "bool", v);
        return v.get<bool>();
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return ReadInt(v, key);
    } else if constexpr (std::is_same_v<T, double>) {
        return ReadReal(v, key);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) WrongKind(key, "string", v);
        return v.get_ref<const std::string&>();
    } else if constexpr (enums::Enumeration<T>) {
        if (!v.is_string()) WrongKind(key, "string", v);
        const auto& text = v.get_ref<const std::string&>();
        if (auto e = enums::FromWire<T>(text)) return *e;
        throw enums::FormatError(enums::UnsupportedValueMessage<T>(text));
    } else if constexpr (IsOptional<T>::value) {
        if (v.is_null()) return std::nullopt;
        return Decode<typename T::value_type>(v, key);
    } else if constexpr (IsList<T>::value) {
        return T(DecodeArray<typename T::value_type>(v, key));
    } else if constexpr (IsSet<T>::value) {
        return T(DecodeArray<typename T::value_type>(v, key));
    } else if constexpr (IsMap<T>::value) {
        if (!v.is_object()) WrongKind(key, "object", v);
        std::vector<typename T::Entry> entries;
        entries.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it)
            entries.emplace_back(
                it.key(),
                Decode<std::decay_t<decltype(std::declval<typename T::Entry>().second)>>(it.value(), key));
        return T(std::move(entries));
    } else if constexpr (Record<T>) {
        if (!v.is_object()) WrongKind(key, "object", v);
        return T::fromJson(v);
    } else if constexpr (std::is_same_v<T, Untyped>) {
        return Untyped(v);
    } else if constexpr (std::is_same_v<T, DateTime>) {
        if (!v.is_string()) WrongKind(key, "string", v);
        if (auto t = DateTime::parse(v.get_ref<const std::string&>())) return *t;
        throw enums::FormatError(std::string(key) + ": invalid date-time: " + v.get<std::string>());
    } else if constexpr (std::is_same_v<T, Duration>) {
        return Duration(ReadInt(v, key));
    } else {
        static_assert(sizeof(T) == 0, "no JSON form for this field type");
    }
}

template <class T>
Json Encode(const T& v) {
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, double> ||
                  std::is_same_v<T, std::string>) {
        return Json(v);
    } else if constexpr (enums::Enumeration<T>) {
        return Json(std::string(enums::WireOf(v)));
    } else if constexpr (IsOptional<T>::value) {
        return v ? Encode(*v) : Json();
    } else if constexpr (IsList<T>::value || IsSet<T>::value) {
        Json a = Json::array();
        for (const auto& e : v) a.push_back(Encode(e));
        return a;
    } else if constexpr (IsMap<T>::value) {
        Json o = Json::object();
        for (const auto& [k, e] : v) o[k] = Encode(e);
        return o;
    } else if constexpr (Record<T>) {
        return v.toJson();
    } else if constexpr (std::is_same_v<T, Untyped>) {
        return v.json();
    } else if constexpr (std::is_same_v<T, DateTime>) {
        return Json(v.toIso8601());
    } else if constexpr (std::is_same_v<T, Duration>) {
        return Json(static_cast<std::int64_t>(v.count()));
    } else {
        static_assert(sizeof(T) == 0, "no JSON form for this field type");
    }
}

// ---- Field codecs ----

struct Plain {
    template <class T>
    static void read(T& out, const Json* v, std::string_view key) {
        if (v) out = Decode<T>(*v, key);
    }
    template <class T>
    static Json write(const T& v) {
        return Encode(v);
    }
};

struct Required : Plain {
    template <class T>
    static void read(T& out, const Json* v, std::string_view key) {
        if (!v) {
            if constexpr (enums::Enumeration<T>) throw enums::FormatError(enums::MissingValueMessage<T>());
            throw enums::FormatError("missing required key \"" + std::string(key) + "\"");
        }
        out = Decode<T>(*v, key);
    }
};

template <auto Fallback>
struct UnknownAs : Plain {
    template <class T>
    static void read(T& out, const Json* v, std::string_view key) {
        if (!v) return;
        if (!v->is_string()) WrongKind(key, "string", *v);
        out = enums::FromWire<T>(v->get_ref<const std::string&>()).value_or(T(Fallback));
    }
};

template <auto Fallback>
struct AnyUnknownAs : Plain {
    template <class T>
    static void read(T& out, const Json* v, std::string_view) {
        std::optional<T> e;
        if (v && v->is_string()) e = enums::FromWire<T>(v->get_ref<const std::string&>());
        out = e.value_or(T(Fallback));
    }
};

template <auto N>
struct AbsentAs : Plain {
    template <class T>
    static void read(T& out, const Json* v, std::string_view key) {
        out = v ? Decode<T>(*v, key) : T(N);
    }
};

// A group of the wrong JSON kind is damage like any other inside it: the tolerant reader falls back
// for that group alone instead of failing the whole record.
template <auto Fn>
struct Safe : Plain {
    template <class T>
    static void read(T& out, const Json* v, std::string_view) {
        out = Fn(v);
    }
};

// The tolerant reader of a stored group: absent gives the fallback at once; a failing `read`
// logs "Discarded damaged <label> ..." and gives the fallback.
template <class T, class Read>
T ReadTolerant(const Json* json, std::string_view label, const T& fallback, Read&& read) {
    if (!json) return fallback;
    return common::decodeOrRestoreDefault(
        label, [&] { return read(*json); }, [&] { return fallback; });
}

// ---- Generated readers and writers ----

#define ZV_JSON_WRITE_FIELD(T, n, k, d, c) zv_j[k] = c::write(n);
#define ZV_JSON_READ_FIELD(T, n, k, d, c) c::read(zv_r.n, ::app::models::Lookup(zv_json, k), k);

#define ZV_RECORD_JSON_WRITER_IMPL(R)                             \
    ::app::common::Json R::toJson() const {                       \
        ::app::common::Json zv_j = ::app::common::Json::object(); \
        ZV_FIELDS_##R(ZV_JSON_WRITE_FIELD) return zv_j;           \
    }

#define ZV_RECORD_JSON_READER_IMPL(R, name)            \
    R R::name(const ::app::common::Json& zv_json) {    \
        ::app::models::RequireObject(zv_json, #R);     \
        R zv_r;                                        \
        ZV_FIELDS_##R(ZV_JSON_READ_FIELD) return zv_r; \
    }

#define ZV_RECORD_JSON_IMPL(R)    \
    ZV_RECORD_JSON_WRITER_IMPL(R) \
    ZV_RECORD_JSON_READER_IMPL(R, fromJson)

#define ZV_RECORD_JSON_CUSTOM_IMPL(R) \
    ZV_RECORD_JSON_WRITER_IMPL(R)     \
    ZV_RECORD_JSON_READER_IMPL(R, fromJsonFields)

}  // namespace app::models
