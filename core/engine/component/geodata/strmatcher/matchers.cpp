/*
 * Provides the single-pattern matchers and the two hash functions behind the mph group. New turns
 * a type and a pattern into a shared matcher that owns its pattern; comparisons are bytewise, so
 * any case folding is up to the caller or the regex. RollingHash picks a bucket and
 * memhashFallback, with that bucket's seed, picks the slot, so building and lookup must use the
 * same functions.
 */
#include <cstring>
#include <stdexcept>

#include <re2/re2.h>

#include "core/engine/component/geodata/strmatcher/strmatcher.h"

namespace core::geodata::strmatcher {

namespace {

class fullMatcher final : public Matcher {
  public:
    explicit fullMatcher(std::string_view p) : pattern_(p) {}
    bool Match(std::string_view s) const override { return s == pattern_; }
    std::string String() const override { return "full:" + pattern_; }

  private:
    std::string pattern_;
};

class substrMatcher final : public Matcher {
  public:
    explicit substrMatcher(std::string_view p) : pattern_(p) {}
    // An empty pattern is found in every string.
    bool Match(std::string_view s) const override { return s.find(pattern_) != std::string_view::npos; }
    std::string String() const override { return "keyword:" + pattern_; }

  private:
    std::string pattern_;
};

class domainMatcher final : public Matcher {
  public:
    explicit domainMatcher(std::string_view p) : pattern_(p) {}
    bool Match(std::string_view s) const override {
        // The size test comes first so that the unsigned subtraction cannot wrap.
        if (s.size() < pattern_.size() || s.substr(s.size() - pattern_.size()) != pattern_) return false;
        // For "example.com", the host "a.example.com" has '.' at index 13 - 11 - 1 = 1 and
        // matches; "badexample.com" has 'd' at index 2 and does not.
        return s.size() == pattern_.size() || s[s.size() - pattern_.size() - 1] == '.';
    }
    std::string String() const override { return "domain:" + pattern_; }

  private:
    std::string pattern_;
};

class regexMatcher final : public Matcher {
  public:
    explicit regexMatcher(std::unique_ptr<re2::RE2> re) : pattern(std::move(re)) {}
    bool Match(std::string_view s) const override {
        // The search is unanchored: a pattern meant for the whole host needs its own ^ and $.
        return re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *pattern);
    }
    std::string String() const override { return "regexp:" + pattern->pattern(); }

  private:
    std::unique_ptr<re2::RE2> pattern;
};

// All four are odd, so multiplying by one modulo 2^64 maps different inputs to different results.
constexpr uint64_t M1 = 0xEA38EC9079F01541ull;
constexpr uint64_t M2 = 0x2723A30D96DA1399ull;
constexpr uint64_t M3 = 0x83CF8EADF876D2D7ull;
constexpr uint64_t M4 = 0xDBCFC27B643DF693ull;

// memcpy allows unaligned p; the 64-bit return type lets tail shift the value left by 32.
inline uint64_t r4(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t r8(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline uint64_t rotl31(uint64_t x) { return (x << 31) | (x >> 33); }
inline uint64_t step(uint64_t h, uint64_t v, uint64_t a, uint64_t b) { return rotl31((h ^ v) * a) * b; }

// Hashes the last 0 to 32 bytes with reads that overlap instead of passing the end. For n = 5 the
// two 4-byte reads cover bytes 0-3 and 1-4; for n = 17 the 8-byte reads start at 0, 8, 1 and 9.
// With n = 0, p is not touched.
inline uint64_t tail(uint64_t h, const uint8_t* p, uint64_t n) {
    if (n == 0) return h;
    if (n < 4) {
        uint64_t v = uint64_t(p[0]) | uint64_t(p[n / 2]) << 8 | uint64_t(p[n - 1]) << 16;
        return step(h, v, M1, M2);
    }
    if (n <= 8) return step(h, r4(p) | r4(p + n - 4) << 32, M1, M2);
    if (n <= 16) {
        h = step(h, r8(p), M1, M2);
        return step(h, r8(p + n - 8), M1, M2);
    }
    h = step(h, r8(p), M1, M2);
    h = step(h, r8(p + 8), M1, M2);
    h = step(h, r8(p + n - 16), M1, M2);
    return step(h, r8(p + n - 8), M1, M2);
}

}  // namespace

Result<MatcherPtr> New(Type t, std::string_view pattern) {
    switch (t) {
        case Type::Full:
            return MatcherPtr(std::make_shared<fullMatcher>(pattern));
        case Type::Substr:
            return MatcherPtr(std::make_shared<substrMatcher>(pattern));
        case Type::Domain:
            return MatcherPtr(std::make_shared<domainMatcher>(pattern));
        case Type::Regex: {
            re2::RE2::Options o;
            o.set_log_errors(false);
            auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
            // RE2 reports a bad pattern through ok() rather than by throwing, so it must be
            // checked before the matcher is built.
            if (!re->ok()) return errors::New("error parsing regexp: " + re->error());
            return MatcherPtr(std::make_shared<regexMatcher>(std::move(re)));
        }
    }
    throw std::logic_error("Unknown type");
}

// Runs from the last byte to the first, so the hash of a suffix is an intermediate value of the
// hash of the whole string. MphMatcherGroup::Match relies on this to test suffixes in one pass.
uint32_t RollingHash(std::string_view s) {
    uint32_t h = 0;
    for (size_t i = s.size(); i-- > 0;) h = h * 16777619u + static_cast<uint8_t>(s[i]);
    return h;
}

uint64_t memhashFallback(const void* data, uint64_t seed, uint64_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t h = seed + n;
    if (n <= 32) {
        h = tail(h, p, n);
    } else {
        uint64_t s1 = h, s2 = seed, s3 = seed, s4 = seed;
        // Four lanes take 8 bytes each per round; 70 bytes make two rounds and leave 6 for tail.
        while (n >= 32) {
            s1 = step(s1, r8(p), M1, M2);
            s2 = step(s2, r8(p + 8), M2, M3);
            s3 = step(s3, r8(p + 16), M3, M4);
            s4 = step(s4, r8(p + 24), M4, M1);
            p += 32;
            n -= 32;
        }
        h = tail(s1 ^ s2 ^ s3 ^ s4, p, n);
    }
    // Mixes high bits into the low ones, which matter most because callers mask the result down to
    // a table index.
    h ^= h >> 29;
    h *= M3;
    h ^= h >> 32;
    return h;
}

}  // namespace core::geodata::strmatcher
