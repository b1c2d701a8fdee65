/*
 * Builds fixed-layout texts for dates, durations and numbers, and scales lengths by half of the
 * text scale's distance from 1.
 */
#include "app/common/format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace app::common {

std::string showFull(const DateTime& t) {
    const DateTime::Fields f = t.fields();
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour, f.minute,
                  f.second);
    // Four year digits, five two-digit fields and five separators make 19 characters; show relies
    // on the date being the first 10.
    return std::string(buf).substr(0, 19);
}

std::string show(const DateTime& t) { return showFull(t).substr(0, 10); }

std::string getDateStringLast2(std::int64_t n) {
    std::string s = "0" + std::to_string(n);
    return s.substr(s.size() - 2);
}

// 3723000 ms is 3723 s: 1 hour, 62.05 minutes modulo 60 gives 2, and 3 seconds remain, so
// "01:02:03".
std::string getTimeText(std::optional<std::int64_t> milliseconds) {
    if (!milliseconds) return "00:00:00";
    const double s = static_cast<double>(*milliseconds) / 1000;
    const auto hours = static_cast<std::int64_t>(std::floor(s / 3600));
    if (hours > 999) return "999:59:59";
    const auto minutes = static_cast<std::int64_t>(std::floor(std::fmod(s / 60, 60)));
    const auto seconds = static_cast<std::int64_t>(std::floor(std::fmod(s, 60)));
    std::string h = std::to_string(hours);
    if (h.size() < 2) h.insert(0, 2 - h.size(), '0');
    return h + ":" + getDateStringLast2(minutes) + ":" + getDateStringLast2(seconds);
}

std::string fixed(double n) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.1f", n);
    std::string s = buf;
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        // The point stops the loop above, so 100.0 becomes "100" and keeps its own zeros.
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    return s;
}

double ap(double n, double textScale) { return n * ((textScale - 1) * 0.5 + 1); }

// At scale 1.4 the factor is 1.2, so ap turns 10 into 12 while mAp stays at 10; at 0.8 both give
// 9.
double mAp(double n, double textScale) { return n * std::min((textScale - 1) * 0.5 + 1, 1.0); }

}  // namespace app::common
