#include "core/engine/rules/provider/warn.h"

#include <fmt/format.h>

namespace core::rules::provider::detail {

void Warn(std::string_view message) { fmt::print(stderr, "level=warning msg=\"{}\"\n", message); }

}  // namespace core::rules::provider::detail
