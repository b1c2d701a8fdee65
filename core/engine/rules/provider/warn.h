#pragma once

#include <string_view>

namespace core::rules::provider::detail {

// Logs a skipped payload line at warning level.
void Warn(std::string_view message);

}  // namespace core::rules::provider::detail
