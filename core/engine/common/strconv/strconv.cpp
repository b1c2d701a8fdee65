/*
 * Converts texts to integers and reals and back by Go's rules of syntax, range and wording.
 * Integers go through one unsigned core that reports failures as flags; the public functions add
 * the sign rules and turn the flags into a NumError holding the caller's full text. Reals are
 * checked against the accepted grammar and rewritten as a plain text, which the C library
 * converts. Formatting takes the shortest digits from to_chars and lays them out in Go's style.
 */
#include "core/engine/common/strconv/strconv.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace core::strconv {
namespace {

// Setting the bit 0x20 also changes non-letters: '_' becomes 0x7f. The result is fit for comparing
// with a lower-case letter, where no non-letter can match falsely, but not for rewriting text.
char Lower(char c) { return static_cast<char>(c | 0x20); }

Error SyntaxError(const char* func, std::string_view s) {
    return Error(std::make_shared<NumError>(func, std::string(s), NumError::Reason::kSyntax));
}
Error RangeError(const char* func, std::string_view s) {
    return Error(std::make_shared<NumError>(func, std::string(s), NumError::Reason::kRange));
}

// Underscores may only separate digits, or follow a base prefix.
bool UnderscoreOK(std::string_view s) {
    // Holds the class of the previous character: '^' at the start, '0' for a digit or a base
    // prefix, '_' for an underscore, '!' for anything else. An underscore passes only after '0',
    // so "0x_1" is accepted and "_1" is not.
    char saw = '^';
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = Lower(s[1]) == 'x';
    }
    for (; i < s.size(); i++) {
        char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

// The outcome stays in flags because the core does not know which public function the error must
// name. On a range failure `value` is the largest value of the bit size.
struct UintParse {
    std::uint64_t value = 0;
    bool syntax = false;
    bool range = false;
};

// Reads from left to right and stops at the first character that settles the outcome, so an
// overflow hides what follows it: with 8 bits "256x" is a range failure, not a syntax one. A sign
// is not accepted here; ParseInt strips it first.
UintParse ParseUintCore(std::string_view s, int base, int bitSize) {
    UintParse out;
    if (s.empty()) {
        out.syntax = true;
        return out;
    }
    const bool base0 = base == 0;
    // The underscore check at the end needs the base prefix, which is cut from `s` below.
    const std::string_view s0 = s;
    if (base == 0) {
        base = 10;
        if (s[0] == '0') {
            // At least one character must follow the prefix. A bare "0x" falls to the octal
            // branch, where 'x' counts as digit 33 and fails as syntax.
            if (s.size() >= 3 && Lower(s[1]) == 'b') {
                base = 2;
                s.remove_prefix(2);
            } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
                base = 8;
                s.remove_prefix(2);
            } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
                base = 16;
                s.remove_prefix(2);
            } else {
                base = 8;
                s.remove_prefix(1);
            }
        }
    } else if (base < 2 || base > 36) {
        out.syntax = true;
        return out;
    }
    if (bitSize <= 0 || bitSize > 64) bitSize = 64;
    // The smallest n whose product with the base no longer fits 64 bits: 1844674407370955162 for
    // base 10.
    const std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / base + 1;
    const std::uint64_t maxVal =
        bitSize == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bitSize) - 1;
    bool underscores = false;
    std::uint64_t n = 0;
    for (char c : s) {
        int d;
        if (c == '_' && base0) {
            underscores = true;
            continue;
        } else if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
            d = Lower(c) - 'a' + 10;
        } else {
            out.syntax = true;
            return out;
        }
        if (d >= base) {
            out.syntax = true;
            return out;
        }
        if (n >= cutoff) {
            out.value = maxVal;
            out.range = true;
            return out;
        }
        n *= static_cast<std::uint64_t>(base);
        std::uint64_t n1 = n + static_cast<std::uint64_t>(d);
        // The product fits, but adding the digit can still wrap: "18446744073709551616" reaches
        // 18446744073709551610, and adding 6 gives 0, which is below n. The second test catches
        // values too large for a narrower bit size.
        if (n1 < n || n1 > maxVal) {
            out.value = maxVal;
            out.range = true;
            return out;
        }
        n = n1;
    }
    if (underscores && !UnderscoreOK(s0)) {
        out.syntax = true;
        return out;
    }
    out.value = n;
    return out;
}

std::size_t CommonPrefixIgnoreCase(std::string_view s, std::string_view prefix) {
    std::size_t n = 0;
    while (n < s.size() && n < prefix.size() && Lower(s[n]) == prefix[n]) n++;
    return n;
}

// Go's float syntax; on success fills `clean` with a text strtod reads the same way.
bool FloatSyntax(std::string_view s, std::string* clean, bool* special, double* specialValue) {
    *special = false;
    if (s.empty()) return false;
    {
        double sign = 1;
        std::string_view t = s;
        bool hadSign = false;
        if (t[0] == '+' || t[0] == '-') {
            sign = t[0] == '-' ? -1 : 1;
            t.remove_prefix(1);
            hadSign = true;
        }
        if (!t.empty() && Lower(t[0]) == 'i') {
            std::size_t n = CommonPrefixIgnoreCase(t, "infinity");
            // A match of four to seven letters is an unfinished "infinity". "infin" matches 5, is
            // cut to 3 and then fails the comparison with its size, 5.
            if (3 < n && n < 8) n = 3;
            if ((n == 3 || n == 8) && n == t.size()) {
                *special = true;
                *specialValue = sign * std::numeric_limits<double>::infinity();
                return true;
            }
            return false;
        }
        // NaN takes no sign: "+nan" passes by this branch and fails later, as the scan finds no
        // digit.
        if (!hadSign && !t.empty() && Lower(t[0]) == 'n') {
            if (t.size() == 3 && CommonPrefixIgnoreCase(t, "nan") == 3) {
                *special = true;
                *specialValue = std::numeric_limits<double>::quiet_NaN();
                return true;
            }
            return false;
        }
    }
    std::size_t i = 0;
    clean->clear();
    if (s[0] == '+' || s[0] == '-') {
        clean->push_back(s[0]);
        i++;
    }
    bool hex = false;
    // Without a character after "0x" the '0' is read as a decimal digit, and the left-over 'x'
    // fails the end-of-text check.
    if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
        hex = true;
        clean->append("0x");
        i += 2;
    }
    bool underscores = false, sawDot = false, sawDigits = false;
    for (; i < s.size(); i++) {
        char c = s[i];
        // Underscores are kept out of `clean` because strtod would stop at them: "1_0.5" becomes
        // "10.5".
        if (c == '_') {
            underscores = true;
            continue;
        }
        if (c == '.') {
            if (sawDot) break;
            sawDot = true;
            clean->push_back(c);
            continue;
        }
        if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
            sawDigits = true;
            clean->push_back(c);
            continue;
        }
        break;
    }
    if (!sawDigits) return false;
    const std::size_t mantissaEnd = i;
    bool sawExp = false;
    // In a hexadecimal real 'e' is a digit and was consumed above, so 'p' marks the exponent:
    // "0x1.8p1" is 1.5 times 2.
    if (i < s.size() && Lower(s[i]) == (hex ? 'p' : 'e')) {
        clean->push_back(hex ? 'p' : 'e');
        i++;
        if (i >= s.size()) return false;
        if (s[i] == '+' || s[i] == '-') clean->push_back(s[i++]);
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
        for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); i++) {
            if (s[i] == '_') {
                underscores = true;
                continue;
            }
            clean->push_back(s[i]);
        }
        sawExp = true;
    }
    if (hex && !sawExp) return false;
    if (i != s.size()) return false;
    if (underscores && !UnderscoreOK(s.substr(0, mantissaEnd))) return false;
    return true;
}

}  // namespace

std::string NumError::Message() const {
    return "strconv." + func_ + ": parsing " + Quote(num_) + ": " +
           (reason_ == Reason::kSyntax ? "invalid syntax" : "value out of range");
}

Result<std::uint64_t> ParseUint(std::string_view s, int base, int bitSize) {
    UintParse p = ParseUintCore(s, base, bitSize);
    if (p.syntax) return SyntaxError("ParseUint", s);
    if (p.range) return RangeError("ParseUint", s);
    return p.value;
}

// Strips one sign, has the core read the magnitude and checks that against the signed range. A
// second sign, as in "--1", reaches the core and is a syntax error there.
Result<std::int64_t> ParseInt(std::string_view s, int base, int bitSize) {
    if (s.empty()) return SyntaxError("ParseInt", s);
    std::string_view body = s;
    bool neg = false;
    if (body[0] == '+') {
        body.remove_prefix(1);
    } else if (body[0] == '-') {
        neg = true;
        body.remove_prefix(1);
    }
    UintParse p = ParseUintCore(body, base, bitSize);
    if (p.syntax) return SyntaxError("ParseInt", s);
    // The core corrected its own copy of bitSize. Without the same step here, bitSize 0 would make
    // the shift count below negative.
    if (bitSize <= 0 || bitSize > 64) bitSize = 64;
    const std::uint64_t cutoff = std::uint64_t{1} << (bitSize - 1);
    // The negative side reaches one further: with 8 bits the cutoff is 128, so "128" fails and
    // "-128" passes.
    if (p.range || (!neg && p.value >= cutoff) || (neg && p.value > cutoff)) return RangeError("ParseInt", s);
    std::int64_t n = static_cast<std::int64_t>(p.value);
    // Negating as unsigned avoids signed overflow at the smallest value, where 2^63 has no
    // positive signed counterpart.
    if (neg) n = static_cast<std::int64_t>(std::uint64_t{0} - p.value);
    return n;
}

// The syntax check comes first because strtod accepts more, such as leading blanks. The infinity
// words return before the conversion, so an infinite result below means overflow. Underflow is no
// error: "1e-400" gives 0.
Result<double> ParseFloat(std::string_view s, int bitSize) {
    std::string clean;
    bool special = false;
    double specialValue = 0;
    if (!FloatSyntax(s, &clean, &special, &specialValue)) return SyntaxError("ParseFloat", s);
    if (special) return specialValue;
    errno = 0;
    char* end = nullptr;
    if (bitSize == 32) {
        // Converting straight to float rounds once; going through double could round twice.
        float f = std::strtof(clean.c_str(), &end);
        if (std::isinf(f)) return RangeError("ParseFloat", s);
        return static_cast<double>(f);
    }
    double d = std::strtod(clean.c_str(), &end);
    if (std::isinf(d)) return RangeError("ParseFloat", s);
    return d;
}

// Splits the scientific text into sign, digits and exponent, then lays them out again: -2.25 gives
// the digits "225" and a `dp` of 1. A format other than 'e', 'E' and 'f' is treated as 'g'.
std::string FormatFloat(double v, char fmt, int bitSize) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // Shortest digits and decimal exponent from to_chars' scientific form "d.ddde±xx".
    char buf[64];
    // A double needs at most 24 characters here, as in "-1.7976931348623157e+308", so the buffer
    // suffices. Narrowing to float first is what makes 0.1f come out as "1e-01".
    std::to_chars_result r =
        bitSize == 32
            ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
            : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    bool neg = false;
    if (!sci.empty() && sci[0] == '-') {
        neg = true;
        sci.remove_prefix(1);
    }
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
    // Go keeps the digits of zero as "0".
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int nd = static_cast<int>(digits.size());
    const int dp = exp + 1;  // position of the decimal point

    auto fmtE = [&](char expChar) {
        std::string out = neg ? "-" : "";
        out.push_back(digits[0]);
        if (nd > 1) {
            out.push_back('.');
            out.append(digits, 1, std::string::npos);
        }
        out.push_back(expChar);
        int x = digits == "0" ? 0 : dp - 1;
        out.push_back(x < 0 ? '-' : '+');
        if (x < 0) x = -x;
        if (x < 10) out.push_back('0');
        out += std::to_string(x);
        return out;
    };
    auto fmtF = [&]() {
        std::string out = neg ? "-" : "";
        if (dp > 0) {
            for (int i = 0; i < dp; i++) out.push_back(i < nd ? digits[i] : '0');
        } else {
            out.push_back('0');
        }
        if (nd > dp) {
            out.push_back('.');
            // A negative i stands for a zero between the point and the first digit: 0.001 has the
            // digits "1" and `dp` -2, so i runs through -2, -1 and 0 and writes "001".
            for (int i = dp; i < nd; i++) out.push_back(i < 0 ? '0' : digits[i]);
        }
        return out;
    };
    switch (fmt) {
        case 'e':
        case 'E':
            return fmtE(fmt);
        case 'f':
            return fmtF();
        default: {
            int x = digits == "0" ? 0 : dp - 1;
            // Plain form covers exponents -4 to 5: 123456 has x 5 and stays as it is, 1000000 has
            // x 6 and becomes "1e+06".
            if (x < -4 || x >= 6) return fmtE('e');
            return fmtF();
        }
    }
}

std::string Quote(std::string_view s) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\v':
                    out += "\\v";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '"':
                    out += "\\\"";
                    break;
                default:
                    if (c < 0x20 || c == 0x7f) {
                        out += "\\x";
                        out.push_back(kHex[c >> 4]);
                        out.push_back(kHex[c & 15]);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            i++;
            continue;
        }
        // Decode one UTF-8 sequence; invalid bytes are written as \x escapes.
        int len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
        std::uint32_t r = len == 4 ? c & 7 : len == 3 ? c & 15 : c & 31;
        bool ok = len > 0 && i + len <= s.size();
        for (int k = 1; ok && k < len; k++) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) ok = false;
            r = (r << 6) | (cc & 0x3f);
        }
        if (ok) {
            static const std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            // Refuses overlong forms, values past the end of Unicode and surrogates. The bytes C0
            // 80 decode to 0, below the 0x80 that two bytes must reach, and come out as \xc0\x80.
            if (r < kMin[len] || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) ok = false;
        }
        if (!ok) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
            // Steps over the lead byte alone, so the bytes after it are examined afresh and valid
            // text among them is kept.
            i++;
            continue;
        }
        const bool printable = r >= 0xa0 && r != 0xad && r != 0x2028 && r != 0x2029 && r != 0xfeff;
        if (printable) {
            out.append(s.substr(i, len));
        } else if (r < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
        } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
        }
        i += len;
    }
    out.push_back('"');
    return out;
}

}  // namespace core::strconv
