#pragma once

#include <array>
#include <string_view>

namespace core::convert::detail {

extern const std::array<std::string_view, 20> kHostSuffixes;
extern const std::array<std::string_view, 250> kUserAgents;

}  // namespace core::convert::detail
