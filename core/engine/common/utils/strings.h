#pragma once

// Small text helpers shared across the core.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace core::yaml {
class Value;
}  // namespace core::yaml

namespace core::utils {

// The text without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view text);

// A rate text in bytes per second: a bare integer counts as megabits per second, otherwise
// digits, optional white space, an optional K, M, G or T, then "Bps" (bytes) or "bps" (bits). 0 when
// the text is empty, malformed, negative or too large for 64 bits.
uint64_t StringToBps(std::string_view text);

// A configuration value that is one text or a list: a text gives itself; a list gives each element's
// text (texts unchanged, integers in decimal, booleans as true or false, reals as Go prints them).
// Anything else, a list holding null or a nested list or mapping included, is
// "value format error, must be string or array".
Result<std::vector<std::string>> ToStringSlice(const yaml::Value& value);

// The text with its code points in reverse order; each byte that is not valid UTF-8 becomes U+FFFD.
std::string Reverse(std::string_view text);

// Views of a text as bytes and of bytes as a text, without copying. The viewed storage must
// outlive the view and must not change while it is in use.
inline std::span<const uint8_t> ImmutableBytesFromString(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
inline std::string_view StringFromImmutableBytes(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace core::utils
