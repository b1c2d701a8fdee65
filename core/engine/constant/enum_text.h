#pragma once

// Shared by the kinds' text functions: the name of a dense value, and case-folded look-ups.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/textcase/textcase.h"

namespace core::constant::detail {

// names[v], or fallback for a value outside the table.
template <class E>
std::string_view NameOf(std::span<const std::string_view> names, E value, std::string_view fallback) {
    auto i = static_cast<int64_t>(value);
    if (i < 0 || static_cast<size_t>(i) >= names.size()) return fallback;
    return names[static_cast<size_t>(i)];
}

template <class E>
struct Key {
    std::string_view key;
    E value;
};
// The value whose key equals text, or nullopt.
template <class E, size_t N>
std::optional<E> Find(const Key<E> (&table)[N], std::string_view text) {
    for (const auto& k : table) {
        if (k.key == text) return k.value;
    }
    return std::nullopt;
}

// The value whose lower-cased name equals the lower-cased text, or nullopt. The text is lowered
// rune by rune as configuration readers always have, so a non-ASCII letter can stand for an ASCII one
// (the Kelvin sign for k).
template <class E>
std::optional<E> FindFolded(std::span<const std::string_view> names, std::string_view text) {
    std::string lowered = textcase::ToLower(text);
    for (size_t i = 0; i < names.size(); ++i) {
        if (textcase::ToLower(names[i]) == lowered) return static_cast<E>(i);
    }
    return std::nullopt;
}

// Sets out to the value named by text without regard to case; a miss is the error `miss` and changes
// nothing.
template <class E>
Error UnmarshalFolded(std::span<const std::string_view> names, std::string_view text, E& out,
                      const char* miss) {
    auto found = FindFolded<E>(names, text);
    if (!found) return errors::New(miss);
    out = *found;
    return {};
}

}  // namespace core::constant::detail
