#pragma once

// A past moment relative to now, in the largest whole unit ("Just now", "2 minutes ago", …).

#include <cstdint>
#include <string>

namespace app::views {

std::string RelativeTimeText(std::int64_t thenMicros, std::int64_t nowMicros);

}  // namespace app::views
