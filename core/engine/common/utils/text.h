#pragma once

// The text protocol of configuration values.
//
// A type that can be filled from configuration text, or written as text, offers two free functions
// in its own namespace, found by argument-dependent lookup:
//
//     core::Error UnmarshalText(T& out, std::string_view text);  // nil on success
//     std::string MarshalText(const T& value);                   // enumerations take it by value
//
// They are free functions, not members, so that plain enumerations take part like classes do. A
// failing UnmarshalText leaves `out` unchanged unless its type documents otherwise. The option
// decoder and the configuration readers detect them with the concepts below.

#include <concepts>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"

namespace core::utils {

template <class T>
concept TextUnmarshaler = requires(T& out, std::string_view text) {
    { UnmarshalText(out, text) } -> std::same_as<Error>;
};

template <class T>
concept TextMarshaler = requires(const T& value) {
    { MarshalText(value) } -> std::convertible_to<std::string>;
};

}  // namespace core::utils
