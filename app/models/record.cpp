/*
 * Holds the non-template helpers behind the records: number readers for JSON input, and deep
 * comparison, hashing and text for field values. The readers either return a value or throw a
 * FormatError naming the key. Comparison and hashing have to change together, because equal values
 * must hash alike for hashed containers to find them.
 */
#include "app/models/record.h"

#include <charconv>
#include <cstdio>

#include "app/models/record_json.h"

namespace app::models {

// Even the default form allocates a value, a JSON null, so json() has something to dereference.
Untyped::Untyped() : value_(std::make_shared<const Json>()) {}
Untyped::Untyped(Json value) : value_(std::make_shared<const Json>(std::move(value))) {}

bool operator==(const Untyped& a, const Untyped& b) {
    // Copies share one pointer, so comparing them normally costs no deep walk.
    return a.value_ == b.value_ || detail::JsonEqual(*a.value_, *b.value_);
}

// Never returns normally; ReadInt relies on this and ends with the call instead of a return.
void WrongKind(std::string_view key, std::string_view expected, const Json& got) {
    throw enums::FormatError(std::string(key) + ": expected " + std::string(expected) + ", got " +
                             std::string(common::JsonKind(got)));
}

void RequireObject(const Json& json, std::string_view what) {
    if (!json.is_object()) WrongKind(what, "object", json);
}

std::int64_t ReadInt(const Json& v, std::string_view key) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // Must come before the integer test, which is also true for unsigned numbers; a value above
    // 2^63 - 1 would then wrap to a negative one instead of being held at the maximum.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        // Truncated toward zero; numbers beyond the 64-bit range are held at its ends.
        const double d = std::trunc(v.get<double>());
        // NaN fails both range comparisons below and would reach the cast, which is undefined for
        // it.
        if (std::isnan(d)) return 0;
        // As a double this literal rounds up to 2^63, so ">=" stops that value too; the next
        // double below it fits the cast.
        if (d >= 9223372036854775807.0) return kMax;
        if (d <= -9223372036854775808.0) return kMin;
        return static_cast<std::int64_t>(d);
    }
    WrongKind(key, "number", v);
}

double ReadReal(const Json& v, std::string_view key) {
    // Integers are accepted as well, though beyond 2^53 the conversion may round them.
    if (!v.is_number()) WrongKind(key, "number", v);
    return v.get<double>();
}

namespace detail {

bool JsonEqual(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        // Keys are unique within an object, so equal sizes plus finding each key of one side in
        // the other prove the key sets equal, whatever their order.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !JsonEqual(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!JsonEqual(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

std::size_t JsonHash(const Json& v) {
    switch (v.type()) {
        case Json::value_t::object: {
            std::size_t h = 0x6f626a;
            // Entries are added up, so key order does not affect the result. Arrays chain Mix
            // instead, which makes [1,2] and [2,1] differ in the steps taken.
            for (auto it = v.begin(); it != v.end(); ++it)
                h += Mix(std::hash<std::string>{}(it.key()), JsonHash(it.value()));
            return h;
        }
        case Json::value_t::array: {
            std::size_t h = 0x617272;
            for (const auto& e : v) h = Mix(h, JsonHash(e));
            return h;
        }
        // Large integers that round to the same double share a hash; that is only a collision,
        // since equality still compares them as integers.
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            // Equal numbers of different kinds (1 and 1.0) hash alike.
            return HashOf(v.get<double>());
        case Json::value_t::string:
            return std::hash<std::string>{}(v.get_ref<const std::string&>());
        case Json::value_t::boolean:
            return v.get<bool>() ? 0x74 : 0x66;
        default:
            return 0x6e;
    }
}

// The replace handler puts a substitution character in place of invalid UTF-8, where the default
// handler would throw. An indent of -1 keeps the text on one line.
std::string JsonText(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string RealText(double v) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, end);
    // Marks whole numbers as real: 5 prints as "5.0". A point, an exponent or the letters of "inf"
    // and "nan" leave the text as it is, so "1e+30" gets no suffix.
    if (s.find_first_of(".eni") == std::string::npos) s += ".0";
    return s;
}

std::string DurationText(Duration d) {
    std::int64_t us = d.count();
    const bool negative = us < 0;
    // Negating the lowest 64-bit value directly would overflow, so 1 is added before the negation
    // and again afterwards: -1 gives 0, then 1.
    const std::uint64_t u =
        negative ? static_cast<std::uint64_t>(-(us + 1)) + 1 : static_cast<std::uint64_t>(us);
    char buf[64];
    // Hours are not wrapped at 24. For example, 3723000004 microseconds print as "1:02:03.000004"
    // and 25 hours as "25:00:00.000000".
    std::snprintf(buf, sizeof buf, "%s%llu:%02llu:%02llu.%06llu", negative ? "-" : "",
                  static_cast<unsigned long long>(u / 3600000000ULL),
                  static_cast<unsigned long long>(u / 60000000ULL % 60),
                  static_cast<unsigned long long>(u / 1000000ULL % 60),
                  static_cast<unsigned long long>(u % 1000000ULL));
    return buf;
}

}  // namespace detail

}  // namespace app::models
