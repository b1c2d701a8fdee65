#pragma once

// Setting the system clock, as SetSystemTime does on Windows: a UTC date and time to the
// millisecond. The process needs the right to change the clock. Tests never call it.

#include <cstdint>
#include <system_error>

namespace platform::systime {

struct SystemTime {
    uint16_t year = 0;
    uint16_t month = 0;      // 1 to 12
    uint16_t dayOfWeek = 0;  // ignored, as Windows ignores it
    uint16_t day = 0;
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint16_t milliseconds = 0;
};

// A zero code on success, the system's error otherwise.
std::error_code SetSystemTime(const SystemTime& utc);

}  // namespace platform::systime
