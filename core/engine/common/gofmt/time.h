#pragma once

// Go's time texts: time.Duration's String and ParseDuration, and RFC 3339 time stamps.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"

namespace core::gofmt {

using TimePoint = std::chrono::system_clock::time_point;

// time.Duration.String: "1.5s", "24h0m0s", "1m30s", "500ms", "1µs", "0s", "-2ns".
std::string FormatDuration(std::chrono::nanoseconds d);

// time.ParseDuration: signed sequences of decimal numbers with units ("300ms", "-1.5h", "2h45m");
// units "ns", "us" ("µs", "μs"), "ms", "s", "m", "h". Errors carry Go's texts
// (`time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "x" in duration "1x"`).
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// The zone an RFC 3339 time stamp is written in: UTC, a fixed offset, or the machine's local zone.
class Zone {
  public:
    static Zone UTC() { return Zone(false, 0); }
    static Zone Fixed(int offsetSeconds) { return Zone(false, offsetSeconds); }
    static Zone Local() { return Zone(true, 0); }
    // Seconds east of UTC at the instant unixSeconds.
    int OffsetAt(int64_t unixSeconds) const;

  private:
    Zone(bool local, int offset) : local_(local), offset_(offset) {}
    bool local_;
    int offset_;
};

// "2006-01-02T15:04:05.000000000Z07:00": always nine fractional digits, trailing zeros kept; "Z"
// for a zero offset.
std::string FormatRFC3339Nine(TimePoint t, Zone zone = Zone::UTC());
// time.RFC3339Nano, "2006-01-02T15:04:05.999999999Z07:00": trailing zeros of the fraction dropped,
// and the point with them when the fraction is zero.
std::string FormatRFC3339Nano(TimePoint t, Zone zone = Zone::UTC());
// time.RFC3339, "2006-01-02T15:04:05Z07:00": whole seconds.
std::string FormatRFC3339(TimePoint t, Zone zone = Zone::UTC());

// An instant read from an RFC 3339 text. Years 0 to 9999 are valid, beyond the range of
// TimePoint (about 1678 to 2262), so the instant is kept as Unix seconds and nanoseconds.
struct Time {
    int64_t UnixSeconds = 0;
    int32_t Nanosecond = 0;  // 0 to 999999999
    int32_t Offset = 0;      // the text's zone, seconds east of UTC
    // The instant as a TimePoint, saturated at the clock's range.
    TimePoint ToTimePoint() const;
};

// time.Parse(time.RFC3339, s): a fraction of the second is accepted, as in Go. Errors carry Go's
// texts (`parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`).
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace core::gofmt
