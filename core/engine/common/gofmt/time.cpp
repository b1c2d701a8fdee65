/*
 * Converts durations and RFC 3339 time stamps to text and back, in the forms and with the error
 * messages of Go's time package. Durations are written backwards into a buffer on the stack,
 * starting from the unit, while time stamps are built front to back after the instant has been
 * shifted by the zone's offset. Both parsers cut a string_view from the front and return an error
 * at the first element that does not fit, keeping the untouched input for the message. Nothing is
 * stored between calls.
 */
#include "core/engine/common/gofmt/time.h"

#include <time.h>

#include <limits>

#include "core/engine/common/gofmt/internal.h"

namespace core::gofmt {

namespace {

// The time package's own quoting, which differs from strconv.Quote: non-ASCII and control bytes
// become \x escapes.
std::string TimeQuote(std::string_view s) {
    std::string out = "\"";
    // The index advances by whole characters, since width is 1 for ASCII and is set by DecodeRune
    // for the rest.
    for (size_t i = 0; i < s.size();) {
        size_t width = 1;
        char32_t c = static_cast<uint8_t>(s[i]);
        if (c >= 0x80) c = internal::DecodeRune(s.substr(i), &width);
        if (c >= 0x80 || c < ' ') {
            // Every byte of the character gets its own escape, so "µ" (C2 B5) becomes \xc2\xb5.
            for (size_t j = 0; j < width; ++j) {
                out += "\\x";
                out += internal::kLowerHex[static_cast<uint8_t>(s[i + j]) >> 4];
                out += internal::kLowerHex[static_cast<uint8_t>(s[i + j]) & 0xF];
            }
        } else {
            if (c == '"' || c == '\\') out += '\\';
            out += static_cast<char>(c);
        }
        i += width;
    }
    out += '"';
    return out;
}

// The fraction v/10^prec as ".123" written backwards into buf ending at w, trailing zeros (and the
// point) dropped; returns the new start and v/10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t* v, int prec) {
    // Stays false over the low zeros and turns true at the first digit that is not zero, so zeros
    // further left are kept.
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        uint64_t digit = *v % 10;
        // For 1500000000 and prec 9, eight zeros are skipped, '5' is written, and *v is left at 1
        // for the caller to print as the whole part, giving "1.5".
        print = print || digit != 0;
        if (print) buf[--w] = static_cast<char>('0' + digit);
        *v /= 10;
    }
    if (print) buf[--w] = '.';
    return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
    // The loop below writes nothing for zero, so zero needs its own digit.
    if (v == 0) {
        buf[--w] = '0';
    } else {
        while (v > 0) {
            buf[--w] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
    }
    return w;
}

constexpr int64_t kNanosecond = 1;
constexpr int64_t kMicrosecond = 1000 * kNanosecond;
constexpr int64_t kMillisecond = 1000 * kMicrosecond;
constexpr int64_t kSecond = 1000 * kMillisecond;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;

// Takes the text as the caller passed it, because ParseDuration has by then cut off the sign and
// any parts already read.
Error InvalidDuration(std::string_view orig) {
    return errors::New("time: invalid duration " + TimeQuote(orig));
}

// How Format writes the fraction: not at all, with exactly nine digits, or with trailing zeros
// dropped.
enum class Frac { kNone, kNine, kTrimmed };

// Writes the last two decimal digits of v, which must not be negative, or the characters would
// fall below '0'.
void AppendTwo(std::string& out, int v) {
    out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
}

// Splits the instant into seconds and nanoseconds, moves the seconds by the zone's offset, and
// reads the calendar fields off the shifted value as if it were UTC.
std::string Format(TimePoint t, Zone zone, Frac frac) {
    using namespace std::chrono;
    const int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    int64_t sec = ns / 1000000000;
    int64_t nsec = ns % 1000000000;
    // Division truncates towards zero, so instants before 1970 leave a negative remainder. For -1
    // ns, sec 0 and nsec -1 become sec -1 and nsec 999999999.
    if (nsec < 0) {
        nsec += 1000000000;
        sec -= 1;
    }
    // Asked with the UTC seconds, before any shift, because a local zone's offset can change with
    // the date.
    const int offset = zone.OffsetAt(sec);
    const int64_t local = sec + offset;
    int64_t days = local / 86400;
    int64_t secOfDay = local % 86400;
    // The same correction for days: a local value of -3600 gives day -1 and second 82800, that is
    // 1969-12-31 at 23:00.
    if (secOfDay < 0) {
        secOfDay += 86400;
        days -= 1;
    }
    const year_month_day ymd{sys_days{std::chrono::days{days}}};
    std::string out;
    out.reserve(40);
    int year = static_cast<int>(ymd.year());
    // The sign is written first so that the padding counts digits only: year -5 would be "-0005".
    if (year < 0) {
        out += '-';
        year = -year;
    }
    std::string y = std::to_string(year);
    if (y.size() < 4) out.append(4 - y.size(), '0');
    out += y;
    out += '-';
    AppendTwo(out, static_cast<int>(static_cast<unsigned>(ymd.month())));
    out += '-';
    AppendTwo(out, static_cast<int>(static_cast<unsigned>(ymd.day())));
    out += 'T';
    AppendTwo(out, static_cast<int>(secOfDay / 3600));
    out += ':';
    AppendTwo(out, static_cast<int>(secOfDay / 60 % 60));
    out += ':';
    AppendTwo(out, static_cast<int>(secOfDay % 60));
    if (frac == Frac::kNine) {
        out += '.';
        std::string digits = std::to_string(nsec);
        // The zeros go in front because nsec is a count, not a fraction: 5000000 has seven digits
        // and becomes "005000000".
        out.append(9 - digits.size(), '0');
        out += digits;
    } else if (frac == Frac::kTrimmed && nsec != 0) {
        // Needs at most ten bytes, the point and nine digits.
        char buf[16];
        uint64_t v = static_cast<uint64_t>(nsec);
        size_t w = FmtFrac(buf, sizeof buf, &v, 9);
        out.append(buf + w, sizeof buf - w);
    }
    // Decided by the offset at this instant, so a fixed zone of zero or a local zone then level
    // with UTC also gets "Z".
    if (offset == 0) {
        out += 'Z';
    } else {
        // The layout has no place for seconds of offset, so they are dropped. The sign is taken
        // off before splitting, since / and % would otherwise both give negative parts: -19800 is
        // -330 minutes and prints as "-05:30".
        int minutes = offset / 60;
        if (minutes < 0) {
            out += '-';
            minutes = -minutes;
        } else {
            out += '+';
        }
        AppendTwo(out, minutes / 60);
        out += ':';
        AppendTwo(out, minutes % 60);
    }
    return out;
}

// Only quoted in error messages. ParseRFC3339 has its steps written out and does not read this
// layout.
constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";

// valueElem is all the text left from the failing element on, not just the characters that were
// tried.
Error ParseError(std::string_view value, std::string_view layoutElem, std::string_view valueElem) {
    return errors::New("parsing time " + TimeQuote(value) + " as " + TimeQuote(kRFC3339) + ": cannot parse " +
                       TimeQuote(valueElem) + " as " + TimeQuote(layoutElem));
}
// The message is joined directly to the quoted value, so it must bring its own ": ".
Error ParseErrorMessage(std::string_view value, std::string_view message) {
    return errors::New("parsing time " + TimeQuote(value) + std::string(message));
}

// The bounds check comes first, so callers may ask about positions past the end.
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// getnum: one or two digits; with fixed, exactly two.
bool GetNum(std::string_view* s, bool fixed, int* out) {
    // On failure neither *s nor *out has been changed.
    if (!IsDigit(*s, 0)) return false;
    if (!IsDigit(*s, 1)) {
        if (fixed) return false;
        *out = (*s)[0] - '0';
        s->remove_prefix(1);
        return true;
    }
    *out = ((*s)[0] - '0') * 10 + ((*s)[1] - '0');
    s->remove_prefix(2);
    return true;
}

// A mismatch leaves the text in place, so the caller can quote it in the error.
bool Skip(std::string_view* value, char c) {
    if (value->empty() || (*value)[0] != c) return false;
    value->remove_prefix(1);
    return true;
}

// Leap years are handled by the calendar types, so February 2024 gives 29. The month must already
// be known to lie in 1 to 12.
int DaysIn(int month, int year) {
    using namespace std::chrono;
    return static_cast<int>(static_cast<unsigned>(
        year_month_day_last(std::chrono::year(year), month_day_last(std::chrono::month(month))).day()));
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
    // The longest text, for the smallest int64, is "-2562047h47m16.854775808s" with 25 characters.
    char buf[32];
    size_t w = sizeof buf;
    const int64_t n = d.count();
    uint64_t u = static_cast<uint64_t>(n);
    const bool neg = n < 0;
    // Negating as unsigned also works for the smallest int64, whose magnitude of 2^63 does not fit
    // a signed value.
    if (neg) u = 0 - u;
    if (u < static_cast<uint64_t>(kSecond)) {
        // Under a second, smaller units: "1.2ms".
        int prec = 0;
        buf[--w] = 's';
        // Reserves the byte before the 's' for the unit's prefix, or for the digit when the
        // duration is zero.
        --w;
        if (u == 0) {
            buf[w] = '0';
            return std::string(buf + w, sizeof buf - w);
        } else if (u < static_cast<uint64_t>(kMicrosecond)) {
            buf[w] = 'n';
        } else if (u < static_cast<uint64_t>(kMillisecond)) {
            prec = 3;
            --w;  // "µ" is two bytes
            buf[w] = '\xC2';
            buf[w + 1] = '\xB5';
        } else {
            prec = 6;
            buf[w] = 'm';
        }
        // FmtFrac leaves the whole part in u for FmtInt. With prec 6, 1200000 gives ".2" and then
        // 1, so "1.2ms".
        w = FmtFrac(buf, w, &u, prec);
        w = FmtInt(buf, w, u);
    } else {
        buf[--w] = 's';
        w = FmtFrac(buf, w, &u, 9);
        // After the fraction u counts whole seconds. For an hour and a half that is 5400: "0s" is
        // written, then 90 minutes give "30m" and the 1 left gives "1h", so the text is "1h30m0s".
        // Smaller units are kept even when zero.
        w = FmtInt(buf, w, u % 60);  // whole seconds
        u /= 60;
        if (u > 0) {
            buf[--w] = 'm';
            w = FmtInt(buf, w, u % 60);
            u /= 60;
            // Hours are the largest unit: days differ in length.
            if (u > 0) {
                buf[--w] = 'h';
                w = FmtInt(buf, w, u);
            }
        }
    }
    if (neg) buf[--w] = '-';
    return std::string(buf + w, sizeof buf - w);
}

// Adds up number and unit pairs as an unsigned magnitude in nanoseconds and applies the sign at
// the end. Units may come in any order and may repeat.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
    const std::string_view orig = s;
    // 2^63, the magnitude of the smallest int64 and one more than the largest, so it is allowed
    // for negative durations only.
    constexpr uint64_t kLimit = uint64_t(1) << 63;
    uint64_t d = 0;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Zero is the one number accepted without a unit, and since the sign is already gone "-0" and
    // "+0" pass too.
    if (s == "0") return std::chrono::nanoseconds(0);
    if (s.empty()) return InvalidDuration(orig);
    while (!s.empty()) {
        uint64_t v = 0, f = 0;
        double scale = 1;
        if (!(s[0] == '.' || ('0' <= s[0] && s[0] <= '9'))) return InvalidDuration(orig);
        // The integer part.
        size_t i = 0;
        for (; i < s.size() && '0' <= s[i] && s[i] <= '9'; ++i) {
            // Tested before multiplying, so that v * 10 plus a digit cannot wrap around.
            if (v > kLimit / 10) return InvalidDuration(orig);
            v = v * 10 + static_cast<uint64_t>(s[i] - '0');
            if (v > kLimit) return InvalidDuration(orig);
        }
        const bool pre = i > 0;
        s.remove_prefix(i);
        // The fraction, whose precision simply stops growing on overflow.
        bool post = false;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            size_t j = 0;
            bool overflow = false;
            for (; j < s.size() && '0' <= s[j] && s[j] <= '9'; ++j) {
                // Further digits are still consumed, so that the unit is found after them, but no
                // longer change f or scale.
                if (overflow) continue;
                if (f > (kLimit - 1) / 10) {
                    overflow = true;
                    continue;
                }
                uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
                if (y > kLimit) {
                    overflow = true;
                    continue;
                }
                f = y;
                // Keeps f / scale equal to the fraction read so far: ".25" gives f 25 and scale
                // 100.
                scale *= 10;
            }
            post = j > 0;
            s.remove_prefix(j);
        }
        if (!pre && !post) return InvalidDuration(orig);  // no digits, as in ".s"
        size_t k = 0;
        // A unit runs up to the next digit or point. In "1h-5m" it is therefore "h-", which is
        // reported as unknown.
        for (; k < s.size(); ++k) {
            if (s[k] == '.' || ('0' <= s[k] && s[k] <= '9')) break;
        }
        if (k == 0) return errors::New("time: missing unit in duration " + TimeQuote(orig));
        const std::string_view u = s.substr(0, k);
        s.remove_prefix(k);
        uint64_t unit;
        if (u == "ns") {
            unit = kNanosecond;
        } else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") {
            // The micro sign U+00B5 (C2 B5) and the Greek letter mu U+03BC (CE BC) look alike, and
            // both are accepted.
            unit = kMicrosecond;
        } else if (u == "ms") {
            unit = kMillisecond;
        } else if (u == "s") {
            unit = kSecond;
        } else if (u == "m") {
            unit = kMinute;
        } else if (u == "h") {
            unit = kHour;
        } else {
            return errors::New("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig));
        }
        // Dividing the limit avoids the overflow that testing the product would come too late to
        // see.
        if (v > kLimit / unit) return InvalidDuration(orig);
        v *= unit;
        if (f > 0) {
            // float64 keeps fractions of an hour exact to the nanosecond.
            v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
            if (v > kLimit) return InvalidDuration(orig);
        }
        d += v;
        if (d > kLimit) return InvalidDuration(orig);
    }
    // A magnitude of exactly 2^63 becomes the smallest int64 here, while the positive case below
    // has to refuse it.
    if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
    if (d > kLimit - 1) return InvalidDuration(orig);
    return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

int Zone::OffsetAt(int64_t unixSeconds) const {
    if (!local_) return offset_;
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm {};
    // If the system cannot convert the time, the offset is 0 and Format writes the stamp as UTC.
    if (!localtime_r(&t, &tm)) return 0;
    return static_cast<int>(tm.tm_gmtoff);
}

std::string FormatRFC3339Nine(TimePoint t, Zone zone) { return Format(t, zone, Frac::kNine); }
std::string FormatRFC3339Nano(TimePoint t, Zone zone) { return Format(t, zone, Frac::kTrimmed); }
std::string FormatRFC3339(TimePoint t, Zone zone) { return Format(t, zone, Frac::kNone); }

TimePoint Time::ToTimePoint() const {
    using namespace std::chrono;
    // One second less than the largest whole count, 9223372035, so that adding up to 999999999
    // nanoseconds still fits in int64.
    constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
    if (UnixSeconds > kMaxSec) return TimePoint::max();
    if (UnixSeconds < -kMaxSec) return TimePoint::min();
    return TimePoint(duration_cast<TimePoint::duration>(nanoseconds(UnixSeconds * 1000000000 + Nanosecond)));
}

Result<Time> ParseRFC3339(std::string_view s) {
    std::string_view value = s;
    std::string_view hold;
    int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0, nsec = 0;

    // The layout's elements one by one, with Go's messages for the first that fails.
    hold = value;
    if (value.size() < 4 || !IsDigit(value, 0)) return ParseError(s, "2006", hold);
    for (char c : value.substr(0, 4)) {
        if (c < '0' || c > '9') return ParseError(s, "2006", hold);
        year = year * 10 + (c - '0');
    }
    value.remove_prefix(4);
    if (!Skip(&value, '-')) return ParseError(s, "-", value);
    hold = value;
    if (!GetNum(&value, true, &month)) return ParseError(s, "01", hold);
    if (month <= 0 || month > 12) return ParseErrorMessage(s, ": month out of range");
    if (!Skip(&value, '-')) return ParseError(s, "-", value);
    hold = value;
    if (!GetNum(&value, true, &day)) return ParseError(s, "02", hold);
    if (!Skip(&value, 'T')) return ParseError(s, "T", value);
    hold = value;
    // The hour may have a single digit, so "7:04:05" is read, unlike the other fields, which need
    // their full width.
    if (!GetNum(&value, false, &hour)) return ParseError(s, "15", hold);
    if (hour >= 24) return ParseErrorMessage(s, ": hour out of range");
    if (!Skip(&value, ':')) return ParseError(s, ":", value);
    hold = value;
    if (!GetNum(&value, true, &min)) return ParseError(s, "04", hold);
    if (min >= 60) return ParseErrorMessage(s, ": minute out of range");
    if (!Skip(&value, ':')) return ParseError(s, ":", value);
    hold = value;
    if (!GetNum(&value, true, &sec)) return ParseError(s, "05", hold);
    // A leap second, written as 60, is refused.
    if (sec >= 60) return ParseErrorMessage(s, ": second out of range");
    // A fraction that the layout does not name is still read; digits past nine are dropped.
    if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigit(value, 1)) {
        size_t n = 2;
        while (n < value.size() && IsDigit(value, n)) ++n;
        // Position 0 is the point, so ten characters hold nine digits.
        size_t used = n > 10 ? 10 : n;
        for (size_t i = 1; i < used; ++i) nsec = nsec * 10 + (value[i] - '0');
        // Scales a short fraction up to nanoseconds: ".5" reads 5 and multiplies by ten eight
        // times, giving 500000000.
        for (size_t i = used; i < 10; ++i) nsec *= 10;
        value.remove_prefix(n);
    }
    hold = value;
    int offset = 0;
    if (!value.empty() && value[0] == 'Z') {
        value.remove_prefix(1);
    } else {
        // A numeric zone takes six characters, sign, two digits, colon and two digits, as in
        // "+05:30".
        if (value.size() < 6 || value[3] != ':') return ParseError(s, "Z07:00", hold);
        std::string_view hh = value.substr(1, 2), mm = value.substr(4, 2);
        const char sign = value[0];
        value.remove_prefix(6);
        int hr = 0, mi = 0;
        if (!GetNum(&hh, true, &hr) || !GetNum(&mm, true, &mi)) return ParseError(s, "Z07:00", hold);
        if (hr > 24) return ParseErrorMessage(s, ": time zone offset hour out of range");
        if (mi > 60) return ParseErrorMessage(s, ": time zone offset minute out of range");
        // "+05:30" gives (5*60 + 30) * 60 = 19800 seconds.
        offset = (hr * 60 + mi) * 60;
        if (sign == '-') {
            offset = -offset;
        } else if (sign != '+') {
            return ParseError(s, "Z07:00", hold);
        }
    }
    if (!value.empty()) return ParseErrorMessage(s, ": extra text: " + TimeQuote(value));
    // The day is checked last because its limit depends on month and year, so a malformed later
    // element or extra text is reported before a day out of range.
    if (day < 1 || day > DaysIn(month, year)) return ParseErrorMessage(s, ": day out of range");

    using namespace std::chrono;
    const sys_days date{std::chrono::year(year) / std::chrono::month(static_cast<unsigned>(month)) /
                        std::chrono::day(static_cast<unsigned>(day))};
    Time t;
    // The text gives local time, so the offset is subtracted to reach UTC:
    // 1970-01-01T01:00:00+01:00 is 3600 - 3600 = 0.
    t.UnixSeconds = date.time_since_epoch().count() * 86400 + hour * 3600 + min * 60 + sec - offset;
    t.Nanosecond = nsec;
    // Kept separately, since UnixSeconds no longer shows which zone the text was written in.
    t.Offset = offset;
    return t;
}

}  // namespace core::gofmt
