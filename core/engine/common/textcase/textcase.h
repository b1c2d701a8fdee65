#pragma once

// Unicode case mapping of UTF-8 texts, one code point at a time (simple case mapping), as Go's
// strings.ToLower, strings.ToUpper and strings.EqualFold do it. Texts of ASCII only take a fast path
// and come back byte for byte when nothing changes; elsewhere a byte that is not valid UTF-8 becomes
// U+FFFD.

#include <string>
#include <string_view>

namespace core::textcase {

std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);

// Equality under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

// Go's unicode.IsSpace for one code point.
bool IsSpace(char32_t r);

// Decodes the first and the last code point of a non-empty text; U+FFFD for an invalid sequence.
char32_t FirstRune(std::string_view text);
char32_t LastRune(std::string_view text);

}  // namespace core::textcase
