#pragma once

// The runner's log: "[RUNNER] " lines on standard error.

#include <string_view>

namespace runner {

void Log(std::string_view line);

}  // namespace runner
