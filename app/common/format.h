#pragma once

// Date, duration and number texts shared by the screens and the records.

#include <cstdint>
#include <optional>
#include <string>

#include "app/common/date_time.h"

namespace app::common {

// "2024-05-01 12:30:05": year, month and day, a blank, hours (0 to 23), minutes, seconds, in the
// time's own zone.
std::string showFull(const DateTime& t);
// "2024-05-01".
std::string show(const DateTime& t);

// A duration in milliseconds as "HH:MM:SS" (hours at least two digits, "999:59:59" at most);
// "00:00:00" for none.
std::string getTimeText(std::optional<std::int64_t> milliseconds);
// The number after a "0", cut to its last two characters.
std::string getDateStringLast2(std::int64_t n);

// The number with one decimal, then trailing zeros and a trailing point removed (1.0 -> "1").
std::string fixed(double n);

// Lengths scaled by the interface's text scale t: n * ((t - 1) * 0.5 + 1), and the same never
// larger than n.
double ap(double n, double textScale);
double mAp(double n, double textScale);

}  // namespace app::common
