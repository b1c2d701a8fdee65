#include "core/engine/common/utils/strings.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/yaml/yaml.h"

namespace core::utils {

namespace {

// UTF-8 encodings of the white space outside ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

template <class F>
size_t MatchWideSpace(F&& matches) {
    for (auto s : kWideSpaces) {
        if (matches(s)) return s.size();
    }
    return 0;
}

// Decodes one code point as a strict UTF-8 decoder does: overlong forms, surrogates and values above
// U+10FFFF are invalid, and an invalid or truncated sequence consumes a single byte.
char32_t DecodeRune(std::string_view s, size_t& pos) {
    constexpr char32_t kError = 0xfffd;
    auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = at(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    size_t need;
    unsigned char lo = 0x80, hi = 0xbf;
    char32_t cp;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        need = 1;
        cp = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        need = 2;
        cp = b0 & 0x0f;
        if (b0 == 0xe0) lo = 0xa0;
        if (b0 == 0xed) hi = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xf0) lo = 0x90;
        if (b0 == 0xf4) hi = 0x8f;
    } else {
        ++pos;
        return kError;
    }
    if (pos + need >= s.size()) {
        ++pos;
        return kError;
    }
    for (size_t i = 1; i <= need; ++i) {
        unsigned char b = at(pos + i);
        unsigned char bl = i == 1 ? lo : 0x80, bh = i == 1 ? hi : 0xbf;
        if (b < bl || b > bh) {
            ++pos;
            return kError;
        }
        cp = cp << 6 | (b & 0x3f);
    }
    pos += need + 1;
    return cp;
}

void EncodeRune(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Reads a run of ASCII digits as an unsigned number; false when it does not fit 64 bits.
bool ParseDigits(std::string_view digits, uint64_t& out) {
    uint64_t v = 0;
    for (char c : digits) {
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

uint64_t Scale(uint64_t n, uint64_t factor, bool bits) {
    if (factor != 0 && n > std::numeric_limits<uint64_t>::max() / factor) return 0;
    uint64_t product = n * factor;
    return bits ? product / 8 : product;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
    for (;;) {
        if (text.empty()) return text;
        if (IsAsciiSpace(text.front())) {
            text.remove_prefix(1);
            continue;
        }
        // Every wider space starts and ends with a byte above ASCII.
        if (static_cast<unsigned char>(text.front()) < 0x80) break;
        size_t n = MatchWideSpace([&](std::string_view s) { return text.starts_with(s); });
        if (n == 0) break;
        text.remove_prefix(n);
    }
    for (;;) {
        if (text.empty()) return text;
        if (IsAsciiSpace(text.back())) {
            text.remove_suffix(1);
            continue;
        }
        if (static_cast<unsigned char>(text.back()) < 0x80) break;
        size_t n = MatchWideSpace([&](std::string_view s) { return text.ends_with(s); });
        if (n == 0) break;
        text.remove_suffix(n);
    }
    return text;
}

uint64_t StringToBps(std::string_view text) {
    if (text.empty()) return 0;

    // A bare integer (sign allowed) is a count of megabits per second; negative counts and counts
    // beyond a signed 64-bit number are unusable.
    {
        std::string_view digits = text;
        bool negative = false;
        if (digits.front() == '+' || digits.front() == '-') {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        if (!digits.empty() && std::all_of(digits.begin(), digits.end(), IsDigit)) {
            uint64_t n = 0;
            if (!ParseDigits(digits, n) || n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return 0;
            return negative ? 0 : Scale(n, 1000000, true);
        }
    }

    // ^(\d+)\s*([KMGT]?)([Bb])ps$
    size_t i = 0;
    while (i < text.size() && IsDigit(text[i])) ++i;
    if (i == 0) return 0;
    std::string_view digits = text.substr(0, i);
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    while (i < text.size() && isSpace(text[i])) ++i;
    uint64_t factor = 1;
    if (i < text.size()) {
        switch (text[i]) {
            case 'K':
                factor = 1000ULL, ++i;
                break;
            case 'M':
                factor = 1000000ULL, ++i;
                break;
            case 'G':
                factor = 1000000000ULL, ++i;
                break;
            case 'T':
                factor = 1000000000000ULL, ++i;
                break;
            default:
                break;
        }
    }
    std::string_view rest = text.substr(i);
    if (rest != "Bps" && rest != "bps") return 0;
    uint64_t n = 0;
    if (!ParseDigits(digits, n)) return 0;
    return Scale(n, factor, rest.front() == 'b');
}

Result<std::vector<std::string>> ToStringSlice(const yaml::Value& value) {
    auto formatError = [] { return errors::New("value format error, must be string or array"); };
    if (value.IsString()) return std::vector<std::string>{value.AsString()};
    if (!value.IsSequence()) return formatError();
    std::vector<std::string> out;
    out.reserve(value.Size());
    for (const yaml::Value& v : value.AsSequence()) {
        switch (v.GetKind()) {
            case yaml::Kind::kString:
                out.push_back(v.AsString());
                break;
            case yaml::Kind::kInt:
                out.push_back(std::to_string(v.AsInt()));
                break;
            case yaml::Kind::kUint:
                out.push_back(std::to_string(v.AsUint()));
                break;
            case yaml::Kind::kBool:
                out.push_back(v.AsBool() ? "true" : "false");
                break;
            case yaml::Kind::kFloat:
                out.push_back(gofmt::Sprint(v.AsFloat()));
                break;
            default:
                return formatError();
        }
    }
    return out;
}

std::string Reverse(std::string_view text) {
    std::vector<char32_t> runes;
    runes.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) runes.push_back(DecodeRune(text, pos));
    std::string out;
    out.reserve(text.size());
    for (auto it = runes.rbegin(); it != runes.rend(); ++it) EncodeRune(out, *it);
    return out;
}

}  // namespace core::utils
