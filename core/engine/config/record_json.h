/*
 * Turns a value into ordered JSON by choosing a branch on its type at compile time. For a record,
 * toJson passes a jsonVisitor to Visit, and the visitor calls toJson again on the fields it is
 * given, so nesting is handled by recursion. isEmpty decides which fields marked omitEmpty are
 * dropped.
 */
#pragma once

// The JSON form of the configuration records, from their Visit tables. Included by .cpp files
// only: it brings in nlohmann json.

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine/config/raw_config.h"

namespace core::config::detail {

// The function type is only a probe for whether Visit accepts a visitor; the expression is never
// evaluated.
template <class T>
concept Visitable = requires(T& t) {
    t.Visit(std::declval<int (&)(std::string_view, int&)>());
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
// Matches string-keyed maps only, as the keys become JSON object names.
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

// ---- JSON --------------------------------------------------------------------------------------

template <class T>
nlohmann::ordered_json toJson(const T& v);

// An optional that holds a value counts as empty only if that value is an empty list or map: a
// plain false is empty, an optional holding false is not.
template <class T>
bool isEmpty(const T& v) {
    if constexpr (IsOptional<T>::value) {
        if (!v) return true;
        if constexpr (IsVector<typename T::value_type>::value || IsMap<typename T::value_type>::value) {
            return v->empty();
        } else {
            return false;
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        return !v;
    } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
        return v == T{};
    } else if constexpr (std::is_same_v<T, std::string>) {
        return v.empty();
    } else {
        return false;
    }
}

// Keys come out in the order Visit names them, since ordered_json keeps insertion order.
struct jsonVisitor {
    nlohmann::ordered_json& out;
    template <class T>
    void operator()(std::string_view key, const T& field, bool omitEmpty = false) {
        if (omitEmpty && isEmpty(field)) return;
        out[std::string(key)] = toJson(field);
    }
};

template <class T>
nlohmann::ordered_json toJson(const T& v) {
    if constexpr (IsOptional<T>::value) {
        if (!v) return nullptr;
        if constexpr (std::is_same_v<typename T::value_type, orderedmap::OrderedMap>) {
            // The ordered map writes its own JSON text, which is parsed back into a tree with its
            // key order kept. A failed write gives null.
            auto text = v->MarshalJSON();
            return text ? nlohmann::ordered_json::parse(*text) : nlohmann::ordered_json();
        } else {
            return toJson(*v);
        }
    } else if constexpr (IsVector<T>::value) {
        // Starting from array() makes an empty list come out as [] and not null.
        auto arr = nlohmann::ordered_json::array();
        for (const auto& e : v) arr.push_back(toJson(e));
        return arr;
    } else if constexpr (IsMap<T>::value) {
        auto obj = nlohmann::ordered_json::object();
        for (const auto& [k, e] : v) obj[k] = toJson(e);
        return obj;
    } else if constexpr (std::is_same_v<T, yaml::Value>) {
        return yaml::ToJson(v);
    } else if constexpr (std::is_same_v<T, yaml::Mapping>) {
        return yaml::ToJson(yaml::Value(v));
    } else if constexpr (Visitable<T>) {
        auto obj = nlohmann::ordered_json::object();
        jsonVisitor visitor{obj};
        // The cast lets Visit run on a const record; jsonVisitor takes fields by const reference,
        // so it writes nothing back.
        const_cast<T&>(v).Visit(visitor);
        return obj;
    } else if constexpr (std::is_same_v<T, netip::Prefix> || std::is_same_v<T, netip::Addr>) {
        return v.String();
    } else if constexpr (std::is_same_v<T, log::LogLevel>) {
        // The types named here and just below are tested ahead of the general enum branch, so they
        // get their own text form.
        return log::String(v);
    } else if constexpr (std::is_same_v<T, TunnelMode> || std::is_same_v<T, FindProcessMode>) {
        return std::string(String(v));
    } else if constexpr (std::is_enum_v<T>) {
        return constant::MarshalText(v);
    } else {
        return v;
    }
}

}  // namespace core::config::detail
