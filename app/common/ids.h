#pragma once

// Ids of new rows, random ids and texts.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace app::common {

// 64-bit ids: milliseconds since 2024-01-01 00:00:00 UTC from bit 22, the machine number 1 in bits
// 12 to 21, a sequence within the millisecond in bits 0 to 11. One generator serves the whole
// process (under a lock), so ids are unique and rising across the UI thread and the workers.
class Snowflake {
  public:
    static constexpr std::int64_t kEpochMillis = 1704067200000;
    using Clock = std::function<std::int64_t()>;  // microseconds since the Unix epoch

    explicit Snowflake(Clock clock = {});
    // Throws ArgumentError when the clock reads earlier than the last id's millisecond.
    std::int64_t id();

  private:
    std::int64_t nowMillis() const;
    Clock clock_;
    std::mutex mutex_;  // guards the two fields below
    std::int64_t lastMillis_ = -1;
    std::int64_t sequence_ = 0;
};

Snowflake& snowflake();

// The given id, or a new one.
std::int64_t buildId(std::optional<std::int64_t> id);

// A random version-4 UUID text (general-purpose randomness).
std::string uuidV4();
// The current time in microseconds followed by 8 random lower-case letters; names temporary files.
std::string uniqueId();
// n characters of [a-zA-Z0-9] from a cryptographically secure source.
std::string generateRandomSecret(std::size_t n);
// 20 to 200 characters, each a letter or digit or a CJK ideograph, for filler texts.
std::string generateRandomString();
// n bytes from a cryptographically secure source.
std::string secureRandomBytes(std::size_t n);

}  // namespace app::common
