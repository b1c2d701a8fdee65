#pragma once

// Pieces shared by the package's .cpp files: Go's UTF-8 decoding and its quoting and float
// layout, appending to a string. Not for use outside this package.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace core::gofmt::internal {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;
inline constexpr char kLowerHex[] = "0123456789abcdef";

// utf8.DecodeRuneInString: the first rune of s and its width; (kRuneError, 1) for an invalid or
// truncated encoding, (kRuneError, 0) for an empty s.
char32_t DecodeRune(std::string_view s, size_t* width);
// utf8.AppendRune: invalid runes (surrogates, beyond kMaxRune) append U+FFFD.
void AppendRune(std::string& dst, char32_t r);
bool ValidRune(char32_t r);
size_t RuneCount(std::string_view s);

// strconv's quoting: s in the given quote character with Go's escapes.
void AppendQuotedWith(std::string& dst, std::string_view s, char quote, bool asciiOnly);
void AppendQuotedRuneWith(std::string& dst, char32_t r, char quote, bool asciiOnly);

// strconv.AppendFloat.
void AppendFloat(std::string& dst, double v, char fmt, int prec, int bitSize);

// strconv.AppendInt/AppendUint in base 2 to 36.
void AppendUint(std::string& dst, uint64_t v, int base, bool negative);

}  // namespace core::gofmt::internal
