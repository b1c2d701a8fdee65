#pragma once

// Glob matching of a whole text: "*" takes any run of bytes (dots included), "?" exactly one byte,
// every other byte itself. Bytes are compared exactly.

#include <string_view>

namespace core::wildcard {

// The front checks every glob rule applies (empty pattern, "*", equal texts), then the walk.
bool Match(std::string_view pattern, std::string_view value);

}  // namespace core::wildcard
