/*
 * Picks a unit by the age in whole seconds and passes the truncated count to the localized
 * message.
 */
#include "app/views/common/relative_time.h"

#include <algorithm>

#include "app_localizations.h"

namespace app::views {

std::string RelativeTimeText(std::int64_t thenMicros, std::int64_t nowMicros) {
    const auto& t = l10n::currentAppLocalizations();
    // A moment in the future counts as age 0.
    const std::int64_t s = std::max<std::int64_t>(0, (nowMicros - thenMicros) / 1'000'000);
    if (s < 60) return t.justNow();
    if (s < 3600) return t.minutesAgo(static_cast<double>(s / 60));
    if (s < 86400) return t.hoursAgo(static_cast<double>(s / 3600));
    if (s < 30 * 86400) return t.daysAgo(static_cast<double>(s / 86400));
    // Months are 30 days: 59 days give 1, 364 days give 12.
    if (s < 365 * 86400) return t.monthsAgo(static_cast<double>(s / (30 * 86400)));
    return t.yearsAgo(static_cast<double>(s / (365 * 86400)));
}

}  // namespace app::views
