#pragma once

// Closed ranges of unsigned integers and lists of them, read from texts such as 80, 1000-2000 or
// 80,443/8000-9000 (ports, status codes, DSCP values, seconds).

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace core::utils {

template <class T>
concept UnsignedElement = std::unsigned_integral<T> && !std::same_as<T, bool> && !std::same_as<T, char8_t> &&
                          !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

// The one value that the too-many-ranges error wraps, so callers can test for it with errors::Is.
extern const Error ErrIntRanges;  // "intRanges error"

// The most pieces a list text may have.
inline constexpr size_t kMaxIntRanges = 28;

template <UnsignedElement T>
class Range {
  public:
    constexpr Range() = default;
    constexpr Range(T start, T end) : start_(start), end_(end) {}

    constexpr T Start() const { return start_; }
    constexpr T End() const { return end_; }
    constexpr bool Contains(T v) const { return start_ <= v && v <= end_; }
    constexpr bool LeftContains(T v) const { return start_ <= v && v < end_; }
    constexpr bool RightContains(T v) const { return start_ < v && v <= end_; }
    // "80" for a single value, else "1000-2000".
    std::string String() const {
        if (start_ == end_) return std::to_string(start_);
        return std::to_string(start_) + "-" + std::to_string(end_);
    }

    friend bool operator==(const Range&, const Range&) = default;

  private:
    T start_{};
    T end_{};
};

// The range from the smaller of a and b to the larger.
template <UnsignedElement T>
constexpr Range<T> NewRange(T a, T b) {
    return a <= b ? Range<T>(a, b) : Range<T>(b, a);
}

// A list of ranges in the order of its text. The empty list matches every value.
template <UnsignedElement T>
class IntRanges {
  public:
    using value_type = utils::Range<T>;

    IntRanges() = default;
    explicit IntRanges(std::vector<value_type> ranges) : ranges_(std::move(ranges)) {}
    IntRanges(std::initializer_list<value_type> ranges) : ranges_(ranges) {}

    bool Check(T v) const {
        if (ranges_.empty()) return true;
        for (const auto& r : ranges_) {
            if (r.Contains(v)) return true;
        }
        return false;
    }

    // Calls visit with every value, ranges in list order and values ascending, until it returns false.
    template <class F>
    void Range(F&& visit) const {
        for (const auto& r : ranges_) {
            for (T v = r.Start();; ++v) {
                if (!visit(v)) return;
                if (v == r.End()) break;
            }
        }
    }

    // "*" for the empty list, else the ranges joined by "/".
    std::string String() const {
        if (ranges_.empty()) return "*";
        std::string out;
        for (size_t i = 0; i < ranges_.size(); ++i) {
            if (i) out += '/';
            out += ranges_[i].String();
        }
        return out;
    }

    // Sorts the list in place and joins ranges that overlap or touch; returns the list itself.
    IntRanges& Merge() {
        if (ranges_.empty()) return *this;
        std::sort(ranges_.begin(), ranges_.end(),
                  [](const value_type& a, const value_type& b) { return a.Start() < b.Start(); });
        size_t kept = 0;
        for (size_t i = 1; i < ranges_.size(); ++i) {
            value_type& last = ranges_[kept];
            const value_type r = ranges_[i];
            if (last.End() != std::numeric_limits<T>::max() && last.End() + 1 < r.Start()) {
                ranges_[++kept] = r;
            } else if (r.End() > last.End()) {
                last = value_type(last.Start(), r.End());
            }
        }
        ranges_.resize(kept + 1);
        return *this;
    }

    bool empty() const { return ranges_.empty(); }
    size_t size() const { return ranges_.size(); }
    const value_type& operator[](size_t i) const { return ranges_[i]; }
    auto begin() const { return ranges_.begin(); }
    auto end() const { return ranges_.end(); }

    friend bool operator==(const IntRanges&, const IntRanges&) = default;

  private:
    std::vector<value_type> ranges_;
};

namespace detail {
using RawRange = std::pair<uint64_t, uint64_t>;
Result<RawRange> ParseUnsignedRange(std::string_view text, uint64_t max);
Result<std::vector<RawRange>> ParseUnsignedRanges(std::string_view text, uint64_t max);
Result<std::vector<RawRange>> ParseUnsignedRangesFromList(std::span<const std::string> texts, uint64_t max);

template <UnsignedElement T>
IntRanges<T> ToIntRanges(const std::vector<RawRange>& raw) {
    std::vector<Range<T>> out;
    out.reserve(raw.size());
    for (auto [a, b] : raw) out.emplace_back(static_cast<T>(a), static_cast<T>(b));
    return IntRanges<T>(std::move(out));
}
}  // namespace detail

// One range: "" gives 0-0; "30" gives 30-30; "30-10" and "[10-30]" give 10-30. A bad number, a
// number beyond T or a second "-" is "invalid range: %s" naming the trimmed text.
template <UnsignedElement T>
Result<Range<T>> NewUnsignedRange(std::string_view text) {
    auto r = detail::ParseUnsignedRange(text, std::numeric_limits<T>::max());
    if (!r) return r.Err();
    return Range<T>(static_cast<T>(r->first), static_cast<T>(r->second));
}

// A list text: "", blanks or "*" give the empty list; "," and "/" separate up to 28 pieces. Blank
// pieces are skipped.
template <UnsignedElement T>
Result<IntRanges<T>> NewUnsignedRanges(std::string_view text) {
    auto r = detail::ParseUnsignedRanges(text, std::numeric_limits<T>::max());
    if (!r) return r.Err();
    return detail::ToIntRanges<T>(*r);
}

// One range per text, any number of them; blank texts are skipped and "*" is no range.
template <UnsignedElement T>
Result<IntRanges<T>> NewUnsignedRangesFromList(std::span<const std::string> texts) {
    auto r = detail::ParseUnsignedRangesFromList(texts, std::numeric_limits<T>::max());
    if (!r) return r.Err();
    return detail::ToIntRanges<T>(*r);
}

}  // namespace core::utils
