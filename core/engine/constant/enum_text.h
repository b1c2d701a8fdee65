#pragma once

// Shared by the kinds' text functions: the name of a dense value, and case-folded look-ups.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"

namespace core::constant::detail {

// names[v], or fallback for a value outside the table.
template <class E>
std::string_view NameOf(std::span<const std::string_view> names, E value, std::string_view fallback) {
    auto i = static_cast<int64_t>(value);
    if (i < 0 || static_cast<size_t>(i) >= names.size()) return fallback;
    return names[static_cast<size_t>(i)];
}

// Configuration words are ASCII, so ASCII folding is all the case-blind look-ups need.
inline std::string ToLowerASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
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

// The value whose name equals text without regard to ASCII case, or nullopt.
template <class E>
std::optional<E> FindFolded(std::span<const std::string_view> names, std::string_view text) {
    std::string folded = ToLowerASCII(text);
    for (size_t i = 0; i < names.size(); ++i) {
        if (ToLowerASCII(names[i]) == folded) return static_cast<E>(i);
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
