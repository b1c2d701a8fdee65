#pragma once

// A point in time with microsecond precision, marked as UTC or as local time, with the ISO 8601
// text form the app writes into JSON and reads back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app::common {

struct DateTime {
    // Microseconds since 1970-01-01 00:00:00 UTC.
    std::int64_t micros = 0;
    bool utc = false;

    // The current time, local.
    static DateTime now();
    static DateTime fromMicros(std::int64_t micros, bool utc = false) { return {micros, utc}; }

    // Calendar fields in the time's own zone.
    struct Fields {
        int year, month, day, hour, minute, second, microsecond;
    };
    Fields fields() const;
    std::int64_t millisecondsSinceEpoch() const;

    // "2024-05-01T12:30:00.123" with three more digits when the microseconds are not zero, then
    // "Z" for a UTC time; a local time carries no offset.
    std::string toIso8601() const;
    // A date, an optional time after "T" or a blank, an optional fraction (digits past the sixth
    // are ignored) and an optional "Z" or numeric offset; a time with a zone becomes UTC, one
    // without is local. Nothing for any other text.
    static std::optional<DateTime> parse(std::string_view text);

    friend bool operator==(const DateTime&, const DateTime&) = default;
};

}  // namespace app::common
