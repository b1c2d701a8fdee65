/*
 * Turns record fields into bound SQL values, reads them back from result rows and gives their JSON
 * form, with one specialization per field type. The specializations build on each other: booleans
 * and times read through the integer codec, enumerations, maps, lists and sets through the string
 * codec, and the optional form wraps a plain one. Null and type errors are therefore raised at the
 * bottom, with the column name passed down for the message. SameField stands apart and decides
 * whether two field values count as equal.
 */
#pragma once

// How each field type is stored in its column and read back; included by the package's .cpp
// files only (it brings in nlohmann json).

#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "app/database/schema.h"
#include "app/database/tables.h"
#include "app/enum/errors.h"
#include "app/models/record.h"

namespace app::database {

// Being noreturn, these let the read functions end in a throw without a return value after it.
[[noreturn]] void ThrowNull(std::string_view column);
[[noreturn]] void ThrowType(std::string_view column, std::string_view wanted);

// Left undefined, so a field type without a specialization fails to compile instead of getting a
// default mapping.
template <class T>
struct Codec;

template <>
struct Codec<std::int64_t> {
    static constexpr std::string_view kSqlType = "INTEGER";
    // kConverted is true for enumerations, maps, lists, sets and the subscription record, but
    // false for DateTime although its column holds seconds.
    static constexpr bool kNullable = false, kConverted = false;
    static SqlValue toSql(std::int64_t v) { return v; }
    static std::int64_t read(const Row& r, int i, std::string_view column) {
        const SqlValue v = r.at(i);
        if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
        // A number stored as a real is accepted and cut toward zero: 3.9 reads as 3 and -3.9 as
        // -3.
        if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
        if (IsNull(v)) ThrowNull(column);
        ThrowType(column, "an integer");
    }
    static Json json(std::int64_t v) { return v; }
};

template <>
struct Codec<bool> {
    static constexpr std::string_view kSqlType = "INTEGER";
    static constexpr bool kNullable = false, kConverted = false;
    static SqlValue toSql(bool v) { return std::int64_t{v ? 1 : 0}; }
    static bool read(const Row& r, int i, std::string_view column) {
        // Any non-zero integer reads as true, so a stored 2 becomes true and would be written back
        // as 1.
        return Codec<std::int64_t>::read(r, i, column) != 0;
    }
    static Json json(bool v) { return v; }
};

template <>
struct Codec<std::string> {
    static constexpr std::string_view kSqlType = "TEXT";
    static constexpr bool kNullable = false, kConverted = false;
    static SqlValue toSql(const std::string& v) { return v; }
    static std::string read(const Row& r, int i, std::string_view column) {
        // Null is refused with the column name; unlike the integer codec, no check of the stored
        // type is made here.
        if (r.isNull(i)) ThrowNull(column);
        return r.text(i);
    }
    static Json json(const std::string& v) { return v; }
};

// Whole seconds in the file, a local time on reading.
template <>
struct Codec<DateTime> {
    static constexpr std::string_view kSqlType = "INTEGER";
    static constexpr bool kNullable = false, kConverted = false;
    // The division drops the fraction: 1999 ms is stored as 1 and reads back as exactly one
    // second.
    static SqlValue toSql(const DateTime& v) { return std::int64_t{v.millisecondsSinceEpoch() / 1000}; }
    static DateTime read(const Row& r, int i, std::string_view column) {
        return DateTime::fromMicros(Codec<std::int64_t>::read(r, i, column) * 1000000, false);
    }
    // JSON carries milliseconds while the column carries seconds, so the two numbers can't be
    // swapped.
    static Json json(const DateTime& v) { return v.millisecondsSinceEpoch(); }
};

// Enumerations by their identifier names.
template <enums::Enumeration E>
struct Codec<E> {
    static constexpr std::string_view kSqlType = "TEXT";
    static constexpr bool kNullable = false, kConverted = true;
    static SqlValue toSql(E v) { return std::string(enums::NameOf(v)); }
    static E read(const Row& r, int i, std::string_view column) {
        const std::string name = Codec<std::string>::read(r, i, column);
        // A stored name with no matching enumerator throws, so renaming an enumerator makes rows
        // written under its old name unreadable.
        if (auto v = enums::FromName<E>(name)) return *v;
        throw enums::FormatError("\"" + name + "\" is not a value of " + std::string(E::kEnumName) +
                                 " (column " + std::string(column) + ")");
    }
    static Json json(E v) { return std::string(enums::NameOf(v)); }
};

template <>
struct Codec<StrMap> {
    static constexpr std::string_view kSqlType = "TEXT";
    static constexpr bool kNullable = false, kConverted = true;
    static SqlValue toSql(const StrMap& v) { return StringMapConverter::toSql(v); }
    static StrMap read(const Row& r, int i, std::string_view column) {
        return StringMapConverter::fromSql(Codec<std::string>::read(r, i, column));
    }
    static Json json(const StrMap& v) {
        // Starting from an object makes an empty map come out as {} and not as null.
        Json j = Json::object();
        for (const auto& [k, x] : v) j[k] = x;
        return j;
    }
};

// Shared by the list and the set codec, which differ in their converter; JSON elements follow the
// container's iteration order.
template <class Items, class Converter>
struct ListCodec {
    static constexpr std::string_view kSqlType = "TEXT";
    static constexpr bool kNullable = false, kConverted = true;
    static SqlValue toSql(const Items& v) { return Converter::toSql(v); }
    static Items read(const Row& r, int i, std::string_view column) {
        return Converter::fromSql(Codec<std::string>::read(r, i, column));
    }
    static Json json(const Items& v) {
        Json j = Json::array();
        for (const auto& x : v) j.push_back(x);
        return j;
    }
};
template <>
struct Codec<StrList> : ListCodec<StrList, StringListConverter> {};
template <>
struct Codec<StrSet> : ListCodec<StrSet, StringSetConverter> {};

// NULL is none; the subscription record's converter takes NULL itself.
template <class T>
struct Codec<std::optional<T>> {
    static constexpr std::string_view kSqlType = Codec<T>::kSqlType;
    static constexpr bool kNullable = true, kConverted = Codec<T>::kConverted;
    // The test is for presence, not content: an optional holding false is stored as 0, and an
    // empty one as NULL.
    static SqlValue toSql(const std::optional<T>& v) { return v ? Codec<T>::toSql(*v) : SqlValue{}; }
    static std::optional<T> read(const Row& r, int i, std::string_view column) {
        // Must come before the delegation, because the inner codecs throw on null.
        if (r.isNull(i)) return std::nullopt;
        return Codec<T>::read(r, i, column);
    }
    static Json json(const std::optional<T>& v) { return v ? Codec<T>::json(*v) : Json(nullptr); }
};

// More specific than the optional template above, which would need a codec for the bare record.
// Here the converter decides what NULL becomes.
template <>
struct Codec<std::optional<SubscriptionInfo>> {
    static constexpr std::string_view kSqlType = "TEXT";
    static constexpr bool kNullable = true, kConverted = true;
    static SqlValue toSql(const std::optional<SubscriptionInfo>& v) {
        auto text = SubscriptionInfoConverter::toSql(v);
        return text ? SqlValue(std::move(*text)) : SqlValue{};
    }
    static std::optional<SubscriptionInfo> read(const Row& r, int i, std::string_view column) {
        return SubscriptionInfoConverter::fromSql(r.isNull(i) ? std::nullopt
                                                              : std::optional<std::string>(r.text(i)));
    }
    static Json json(const std::optional<SubscriptionInfo>& v) { return v ? v->toJson() : Json(nullptr); }
};

template <class T>
struct IsBoolColumn : std::is_same<T, bool> {};
// Booleans and integers share the INTEGER column type, so a column's SQL type can't tell them
// apart; this trait can.
template <>
struct IsBoolColumn<std::optional<bool>> : std::true_type {};

// Row records compare collections by identity: two reads of one stored row hold two collections.
template <class T>
bool SameField(const T& a, const T& b) {
    if constexpr (std::is_same_v<T, StrMap>) {
        // Addresses are compared, so equal contents held in separate storage count as different.
        return &a.entries() == &b.entries();
    } else if constexpr (std::is_same_v<T, StrSet> || std::is_same_v<T, StrList>) {
        return &a.items() == &b.items();
    } else if constexpr (models::IsOptional<T>::value) {
        // With a side empty, the two are equal if both are; otherwise the contents go through
        // SameField again, which keeps the identity rule for optional collections.
        if (!a || !b) return !a && !b;
        return SameField(*a, *b);
    } else {
        return models::Equal(a, b);
    }
}

}  // namespace app::database
