#pragma once

// encoding/json's text forms: its string escaping and its number form of floats. MarshalJSON of a
// whole document is in marshal_json.h.

#include <charconv>
#include <string>
#include <string_view>

namespace core::gofmt {

// A JSON string as encoding/json writes it: quotes, backslashes and control characters escaped
// (\n \r \t \b \f, others \u00XX), "<" ">" "&" as \u003c \u003e \u0026, U+2028 and U+2029 as
// \u2028 \u2029, and each invalid UTF-8 byte replaced by \ufffd.
std::string JSONString(std::string_view s);
void AppendJSONString(std::string& dst, std::string_view s);

// A JSON number as encoding/json writes a float: the shortest text that reads back, in %f form
// unless the magnitude is below 1e-6 or at least 1e21, where it is %e with a short exponent
// ("1e-7", "1e+21"). bitSize is 32 or 64. JSON has no NaN or infinities; for them this gives
// FormatFloat's text ("NaN", "+Inf"), and MarshalJSON fails instead.
std::string JSONFloat(double v, int bitSize = 64);
void AppendJSONFloat(std::string& dst, double v, int bitSize = 64);

// A JSON integer, as encoding/json writes one.
template <class Int>
void AppendJSONInt(std::string& dst, Int v) {
    char digits[24];
    dst.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

}  // namespace core::gofmt
