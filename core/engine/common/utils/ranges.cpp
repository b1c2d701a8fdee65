#include "core/engine/common/utils/ranges.h"

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/utils/strings.h"

namespace core::utils {

const Error ErrIntRanges = errors::Sentinel("intRanges error");

namespace detail {

namespace {

bool ParseNumber(std::string_view s, uint64_t max, uint64_t& out) {
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

std::string_view TrimBrackets(std::string_view s) {
    constexpr std::string_view kCut = "[ ]";
    size_t b = s.find_first_not_of(kCut);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(kCut) - b + 1);
}

// Reads the pieces of a list; blank ones are skipped.
template <class Texts>
Result<std::vector<RawRange>> ParsePieces(const Texts& texts, uint64_t max) {
    std::vector<RawRange> out;
    for (std::string_view t : texts) {
        if (TrimSpace(t).empty()) continue;
        auto r = ParseUnsignedRange(t, max);
        if (!r) return r.Err();
        out.push_back(*r);
    }
    return out;
}

}  // namespace

Result<RawRange> ParseUnsignedRange(std::string_view text, uint64_t max) {
    text = TrimSpace(text);
    if (text.empty()) return RawRange{0, 0};
    auto fail = [&] { return gofmt::Errorf("invalid range: %s", text); };
    size_t dash = text.find('-');
    uint64_t a = 0, b = 0;
    if (!ParseNumber(TrimBrackets(text.substr(0, dash)), max, a)) return fail();
    if (dash == std::string_view::npos) return RawRange{a, a};
    std::string_view second = text.substr(dash + 1);
    if (second.find('-') != std::string_view::npos) return fail();
    if (!ParseNumber(TrimBrackets(second), max, b)) return fail();
    return a <= b ? RawRange{a, b} : RawRange{b, a};
}

Result<std::vector<RawRange>> ParseUnsignedRanges(std::string_view text, uint64_t max) {
    text = TrimSpace(text);
    if (text.empty() || text == "*") return std::vector<RawRange>{};
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ',' || text[i] == '/') {
            pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (pieces.size() > kMaxIntRanges) {
        return gofmt::Errorf("%w, too many ranges to use, maximum support %d ranges", ErrIntRanges,
                             kMaxIntRanges);
    }
    return ParsePieces(pieces, max);
}

Result<std::vector<RawRange>> ParseUnsignedRangesFromList(std::span<const std::string> texts, uint64_t max) {
    return ParsePieces(texts, max);
}

}  // namespace detail

}  // namespace core::utils
