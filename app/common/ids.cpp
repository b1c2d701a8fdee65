/*
 * Makes time-ordered 64-bit row ids and several kinds of random text. Row ids come from one shared
 * Snowflake, which combines the millisecond with a counter under a lock. Secrets and random bytes
 * draw on the system generator; UUIDs, unique names and filler texts use the faster global one,
 * which is not meant for secrets.
 */
#include "app/common/ids.h"

#include <QRandomGenerator>

#include <chrono>

#include "app/enum/errors.h"

namespace app::common {

namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Writes at most three bytes, so c must be below 0x10000. U+4E00 becomes E4 B8 80.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::int64_t SystemMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Snowflake::Snowflake(Clock clock) : clock_(std::move(clock)) {}

std::int64_t Snowflake::nowMillis() const { return (clock_ ? clock_() : SystemMicros()) / 1000; }

std::int64_t Snowflake::id() {
    std::lock_guard lock(mutex_);
    std::int64_t now = nowMillis();
    // Going on could repeat ids already given. The state is left unchanged, so calls succeed again
    // once the clock has caught up.
    if (now < lastMillis_) {
        throw enums::ArgumentError("Clock moved backwards. Refusing to generate id for " +
                                   std::to_string(lastMillis_ - now) + " milliseconds");
    }
    if (now == lastMillis_) {
        sequence_ = (sequence_ + 1) & 0xFFF;
        // All 4096 numbers of this millisecond are used up, so wait for the next one with the lock
        // held. An injected clock must move on for this to end.
        if (sequence_ == 0) {
            while (now <= lastMillis_) now = nowMillis();
        }
    } else {
        sequence_ = 0;
    }
    lastMillis_ = now;
    // One millisecond after the epoch with sequence 0 gives 4194304 + 4096 = 4198400.
    return ((now - kEpochMillis) << 22) | 0x1000 | sequence_;
}

Snowflake& snowflake() {
    static Snowflake generator;
    return generator;
}

// A given 0 is kept; only an absent id is replaced.
std::int64_t buildId(std::optional<std::int64_t> id) { return id ? *id : snowflake().id(); }

std::string uuidV4() {
    std::uint8_t b[16];
    for (auto& x : b) x = static_cast<std::uint8_t>(QRandomGenerator::global()->bounded(256));
    // The version digit becomes 4, and below the top two bits of byte 8 become 10, so that digit
    // is 8, 9, a or b.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += hex[b[i] >> 4];
        s += hex[b[i] & 0xF];
    }
    return s;
}

std::string uniqueId() {
    std::string s = std::to_string(SystemMicros());
    for (int i = 0; i < 8; ++i) s += static_cast<char>('a' + QRandomGenerator::global()->bounded(26));
    return s;
}

std::string generateRandomSecret(std::size_t n) {
    std::string s;
    s.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        s += kAlphabet[QRandomGenerator::system()->bounded(static_cast<quint32>(kAlphabet.size()))];
    return s;
}

std::string generateRandomString() {
    auto* rng = QRandomGenerator::global();
    // bounded(181) gives 0 to 180. The length counts characters; an ideograph takes three bytes.
    const int length = 20 + rng->bounded(181);
    std::string s;
    for (int i = 0; i < length; ++i) {
        if (rng->bounded(2) == 0) {
            s += kAlphabet[rng->bounded(static_cast<quint32>(kAlphabet.size()))];
        } else {
            AppendUtf8(s, static_cast<char32_t>(0x4E00 + rng->bounded(20902)));
        }
    }
    return s;
}

std::string secureRandomBytes(std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(QRandomGenerator::system()->bounded(256));
    return s;
}

}  // namespace app::common
