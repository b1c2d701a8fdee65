#include "platform/systime/systime.h"

#include <time.h>

#include "platform/common/expected.h"

namespace platform::systime {

std::error_code SetSystemTime(const SystemTime& utc) {
    tm t{};
    t.tm_year = utc.year - 1900;
    t.tm_mon = utc.month - 1;
    t.tm_mday = utc.day;
    t.tm_hour = utc.hour;
    t.tm_min = utc.minute;
    t.tm_sec = utc.second;
    timespec ts{timegm(&t), static_cast<long>(utc.milliseconds) * 1000000};
    if (clock_settime(CLOCK_REALTIME, &ts) != 0) return common::LastError();
    return {};
}

}  // namespace platform::systime
