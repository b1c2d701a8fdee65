/*
 * Converts between a count of microseconds, calendar fields and ISO 8601 text. UTC times go
 * through the two day-number functions here, while local times go through localtime_r and mktime
 * and so depend on the process's time zone. Divisions of times round down, which keeps the parts
 * split off a time before 1970 in their usual non-negative ranges. Parsing reads the text with a
 * small cursor, then checks the ranges, and only then computes seconds.
 */
#include "app/common/date_time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace app::common {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
// The range of representable times: 100,000,000 days either side of the epoch.
constexpr std::int64_t kMaxMicros = 8'640'000'000'000'000'000;

// Rounds down where the built-in division rounds toward zero: FloorDiv(-1, 1000) is -1, not 0. b
// must not be zero.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
    // The year is counted from March, so a leap day falls at its end and January and February
    // belong to the year before. 1970-01-01 becomes year 1969 with era 4, yoe 369 and doy 306, so
    // doe is 135080 and 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    const std::int64_t era = FloorDiv(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = FloorDiv(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. The last term matters on the final day of a
    // 400-year era: doe 146096 gives 146096 - 100 + 4 - 1 = 145999 and so year 399, where 146000
    // would give 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

class Scanner {
  public:
    explicit Scanner(std::string_view s) : s_(s) {}
    bool done() const { return i_ == s_.size(); }
    bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
    bool take(char c) {
        if (!peek(c)) return false;
        ++i_;
        return true;
    }
    bool isDigit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
    // Exactly n digits.
    bool digits(int n, int& out) {
        out = 0;
        for (int k = 0; k < n; ++k) {
            // Digits read before a failure stay consumed, so the caller has to give up on the
            // text.
            if (!isDigit()) return false;
            out = out * 10 + (s_[i_++] - '0');
        }
        return true;
    }
    std::size_t pos() const { return i_; }
    char at(std::size_t i) const { return s_[i]; }

  private:
    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

DateTime DateTime::now() {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return {us.count(), false};
}

std::int64_t DateTime::millisecondsSinceEpoch() const { return FloorDiv(micros, 1000); }

DateTime::Fields DateTime::fields() const {
    // Rounding down keeps the remainder within 0 to 999999: micros -1 is second -1 with
    // microsecond 999999.
    const std::int64_t secs = FloorDiv(micros, kMicrosPerSecond);
    Fields f{};
    f.microsecond = static_cast<int>(micros - secs * kMicrosPerSecond);
    if (utc) {
        const std::int64_t days = FloorDiv(secs, 86400);
        const std::int64_t rest = secs - days * 86400;
        CivilFromDays(days, f.year, f.month, f.day);
        f.hour = static_cast<int>(rest / 3600);
        f.minute = static_cast<int>(rest / 60 % 60);
        f.second = static_cast<int>(rest % 60);
        return f;
    }
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    localtime_r(&t, &tm);
    f.year = tm.tm_year + 1900;
    f.month = tm.tm_mon + 1;
    f.day = tm.tm_mday;
    f.hour = tm.tm_hour;
    f.minute = tm.tm_min;
    f.second = tm.tm_sec;
    return f;
}

std::string DateTime::toIso8601() const {
    const Fields f = fields();
    char year[16];
    if (f.year >= 0 && f.year <= 9999) {
        std::snprintf(year, sizeof year, "%04d", f.year);
    } else {
        // Years outside 0 to 9999 get a sign and six digits, such as +010000 or -000005. Six are
        // enough, as 64 bits of microseconds reach about 292,000 years either way.
        std::snprintf(year, sizeof year, "%c%06d", f.year < 0 ? '-' : '+', f.year < 0 ? -f.year : f.year);
    }
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%s-%02d-%02dT%02d:%02d:%02d.%03d", year, f.month, f.day, f.hour,
                          f.minute, f.second, f.microsecond / 1000);
    if (f.microsecond % 1000 != 0) n += std::snprintf(buf + n, sizeof buf - n, "%03d", f.microsecond % 1000);
    std::string out(buf, static_cast<std::size_t>(n));
    if (utc) out += 'Z';
    return out;
}

std::optional<DateTime> DateTime::parse(std::string_view text) {
    Scanner sc(text);
    int sign = 1;
    if (sc.take('-')) {
        sign = -1;
    } else {
        sc.take('+');
    }
    int year = 0, yearDigits = 0;
    while (sc.isDigit() && yearDigits < 6) {
        int d;
        sc.digits(1, d);
        year = year * 10 + d;
        ++yearDigits;
    }
    if (yearDigits < 4) return std::nullopt;
    year *= sign;
    int month, day, hour = 0, minute = 0, second = 0, micro = 0;
    sc.take('-');
    if (!sc.digits(2, month)) return std::nullopt;
    sc.take('-');
    if (!sc.digits(2, day)) return std::nullopt;
    bool zoned = false;
    int offsetMinutes = 0;
    if (sc.take('T') || sc.take(' ')) {
        if (!sc.digits(2, hour)) return std::nullopt;
        sc.take(':');
        if (sc.isDigit()) {
            if (!sc.digits(2, minute)) return std::nullopt;
            sc.take(':');
            if (sc.isDigit()) {
                if (!sc.digits(2, second)) return std::nullopt;
                if (sc.take('.') || sc.take(',')) {
                    if (!sc.isDigit()) return std::nullopt;
                    int taken = 0;
                    while (sc.isDigit()) {
                        int d;
                        sc.digits(1, d);
                        if (taken < 6) micro = micro * 10 + d;
                        ++taken;
                    }
                    // Scales a short fraction up to microseconds: ".5" is read as 5 and becomes
                    // 500000.
                    for (; taken < 6; ++taken) micro *= 10;
                }
            }
        }
        sc.take(' ');
        if (sc.take('Z') || sc.take('z')) {
            zoned = true;
        } else if (sc.peek('+') || sc.peek('-')) {
            const int offSign = sc.take('-') ? -1 : (sc.take('+'), 1);
            int oh, om = 0;
            if (!sc.digits(2, oh)) return std::nullopt;
            sc.take(':');
            if (sc.isDigit() && !sc.digits(2, om)) return std::nullopt;
            zoned = true;
            // Minutes ahead of UTC, subtracted below: 12:00+02:00 gives 120 and ends as 10:00 UTC.
            offsetMinutes = offSign * (oh * 60 + om);
        }
    }
    if (!sc.done()) return std::nullopt;
    // Day 31 passes in each month, and hour 24 passes too. The arithmetic below carries the excess
    // over, so 2024-02-30 becomes 2024-03-01.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 59)
        return std::nullopt;

    std::int64_t secs;
    if (zoned) {
        secs =
            DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offsetMinutes * 60;
    } else {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        // A negative value leaves it to mktime to find out whether daylight saving time applies.
        tm.tm_isdst = -1;
        secs = static_cast<std::int64_t>(std::mktime(&tm));
    }
    // Has to come before the multiplication: year 999999 is about 3.1e13 seconds, which times a
    // million would overflow 64 bits.
    if (secs > kMaxMicros / kMicrosPerSecond || secs < -kMaxMicros / kMicrosPerSecond) return std::nullopt;
    return DateTime{secs * kMicrosPerSecond + micro, zoned};
}

}  // namespace app::common
