#pragma once

// The app's JSON value: key order is kept, as stored settings and the core's documents have it.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace app::common {

using Json = nlohmann::ordered_json;

// Nesting deeper than this is refused when text is parsed: stored and received documents are
// shallow, and every walk over a value (equality, hashing, writing) recurses.
inline constexpr int kMaxJsonDepth = 256;

// Parses JSON text. Throws FormatError for malformed text, invalid UTF-8, numbers beyond the
// range of a double and nesting deeper than `maxDepth`.
Json ParseJson(std::string_view text, int maxDepth = kMaxJsonDepth);

// The kind of a JSON value as failure texts name it ("string", "number", "object", ...).
std::string_view JsonKind(const Json& v);

}  // namespace app::common
