#pragma once

// The JSON form of TypedValue, kept out of atomic.h so that only its users pay for nlohmann.

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/engine/common/atomic/atomic.h"
#include "core/engine/common/gofmt/marshal_json.h"

namespace core::atomic {

namespace detail {

template <class T>
nlohmann::json ToJSON(const T& v) {
    if constexpr (IsSharedPtr<T>::value) {
        if (!v) return nullptr;
        return nlohmann::json(*v);
    } else {
        return nlohmann::json(v);
    }
}

// Decodes json into out; nlohmann's parse and type errors become the returned error.
template <class T>
Error FromJSON(std::string_view json, T& out) {
    nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
    if (j.is_discarded()) return errors::New("invalid JSON: " + std::string(json));
    try {
        if constexpr (IsSharedPtr<T>::value) {
            using Element = std::remove_const_t<typename T::element_type>;
            out = j.is_null() ? T{} : std::make_shared<Element>(j.template get<Element>());
        } else {
            out = j.template get<T>();
        }
    } catch (const nlohmann::json::exception& e) {
        return errors::New(e.what());
    }
    return {};
}

}  // namespace detail

template <class T>
Result<std::string> TypedValue<T>::MarshalJSON() const {
    return gofmt::MarshalJSON(detail::ToJSON(Load()));
}

template <class T>
Error TypedValue<T>::UnmarshalJSON(std::string_view json) {
    T fresh{};
    if (Error err = detail::FromJSON(json, fresh)) return err;
    Store(std::move(fresh));
    return {};
}

template <class Json, class T>
void to_json(Json& j, const TypedValue<T>& v) {
    j = detail::ToJSON(v.Load());
}

}  // namespace core::atomic
