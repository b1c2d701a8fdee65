/*
 * Converts strings, runes and numbers to Go's text forms and parses such text back. Formatting is
 * done by Append functions that add to a caller's string, and the public functions wrap them
 * around a fresh one. Floats are split into sign, exponent and mantissa; two formats print those
 * directly, while the others take decimal digits from std::to_chars, hold them in a Decimal and
 * lay them out with FmtE or FmtF. Signed parsing reuses the unsigned parser and then applies sign
 * and limits. ParseFloat checks the grammar itself and hands a cleaned copy to std::from_chars.
 */
#include "core/engine/common/gofmt/strconv.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/engine/common/gofmt/internal.h"

namespace core::gofmt {

// SyntaxError and RangeError wrap these two in a NumError. The extern declarations in the header
// give the const objects external linkage.
const Error ErrRange = errors::Sentinel("value out of range");
const Error ErrSyntax = errors::Sentinel("invalid syntax");

// The input goes through Quote, so a newline or an invalid byte in it appears as an escape and
// cannot garble the message.
std::string NumError::Message() const {
    return "strconv." + Func + ": parsing " + Quote(Num) + ": " + Err.Message();
}

namespace internal {

// Decodes the first rune of s and sets width to the bytes it takes. Malformed or cut-off input
// gives kRuneError with width 1, so a caller can step one byte and try again; a correctly encoded
// U+FFFD has width 3, which tells the two apart. Empty input gives width 0, so a loop must test
// for the end first.
char32_t DecodeRune(std::string_view s, size_t* width) {
    if (s.empty()) {
        *width = 0;
        return kRuneError;
    }
    const auto b0 = static_cast<uint8_t>(s[0]);
    if (b0 < 0x80) {
        *width = 1;
        return b0;
    }
    size_t need;
    char32_t r;
    uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte, narrowed against overlongs and surrogates
    // 0xC0 and 0xC1 could only start overlong forms, and continuation bytes cannot lead, so these
    // reach the error branch.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        r = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        r = b0 & 0x0F;
        // After 0xE0 a second byte below 0xA0 would encode a value under 0x800, which fits in two
        // bytes. After 0xED one above 0x9F would give a surrogate.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        r = b0 & 0x07;
        // Likewise F0 8F would stay under 0x10000, and F4 90 would pass U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        *width = 1;
        return kRuneError;
    }
    *width = 1;
    // Width stays 1 through the failures below and is raised only once the last byte has passed.
    if (s.size() < need + 1) return kRuneError;
    const auto b1 = static_cast<uint8_t>(s[1]);
    if (b1 < lo || b1 > hi) return kRuneError;
    // Each continuation byte adds six bits: for E2 82 AC, r goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b1 & 0x3F);
    for (size_t i = 2; i <= need; ++i) {
        const auto b = static_cast<uint8_t>(s[i]);
        if (b < 0x80 || b > 0xBF) return kRuneError;
        r = (r << 6) | (b & 0x3F);
    }
    *width = need + 1;
    return r;
}

// UTF-8 must not encode surrogates, so they are excluded along with values above kMaxRune.
bool ValidRune(char32_t r) { return r < 0xD800 || (r > 0xDFFF && r <= kMaxRune); }

// Appends r as UTF-8, with invalid values replaced first so that the bytes added are well formed.
// 0x20AC takes the three-byte branch and gives E2 82 AC.
void AppendRune(std::string& dst, char32_t r) {
    if (!ValidRune(r)) r = kRuneError;
    if (r < 0x80) {
        dst += static_cast<char>(r);
    } else if (r < 0x800) {
        dst += static_cast<char>(0xC0 | (r >> 6));
        dst += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        dst += static_cast<char>(0xE0 | (r >> 12));
        dst += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        dst += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        dst += static_cast<char>(0xF0 | (r >> 18));
        dst += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        dst += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        dst += static_cast<char>(0x80 | (r & 0x3F));
    }
}

// Each undecodable byte counts as one rune, since DecodeRune then reports width 1. The view passed
// to it is never empty, so i always advances.
size_t RuneCount(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++n) {
        if (static_cast<uint8_t>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t w;
        DecodeRune(s.substr(i), &w);
        i += w;
    }
    return n;
}

namespace {

// Writes one rune as it stands inside a Go literal. The quote and the backslash are tested first
// because both are printable and would otherwise go out bare. Only the active quote is escaped, so
// an apostrophe passes through a double-quoted string.
void AppendEscapedRune(std::string& dst, char32_t r, char quote, bool asciiOnly) {
    if (r == static_cast<char32_t>(quote) || r == '\\') {
        dst += '\\';
        AppendRune(dst, r);
        return;
    }
    if (asciiOnly) {
        if (r < 0x80 && IsPrint(r)) {
            dst += static_cast<char>(r);
            return;
        }
    } else if (IsPrint(r)) {
        AppendRune(dst, r);
        return;
    }
    switch (r) {
        case '\a':
            dst += "\\a";
            return;
        case '\b':
            dst += "\\b";
            return;
        case '\f':
            dst += "\\f";
            return;
        case '\n':
            dst += "\\n";
            return;
        case '\r':
            dst += "\\r";
            return;
        case '\t':
            dst += "\\t";
            return;
        case '\v':
            dst += "\\v";
            return;
        default:
            break;
    }
    if (r < ' ' || r == 0x7F) {
        dst += "\\x";
        dst += kLowerHex[(r >> 4) & 0xF];
        dst += kLowerHex[r & 0xF];
        return;
    }
    if (!ValidRune(r)) r = kRuneError;
    // Four hex digits reach U+FFFF; larger runes take the eight-digit form, as in \U0001f600.
    if (r < 0x10000) {
        dst += "\\u";
        for (int s = 12; s >= 0; s -= 4) dst += kLowerHex[(r >> s) & 0xF];
    } else {
        dst += "\\U";
        for (int s = 28; s >= 0; s -= 4) dst += kLowerHex[(r >> s) & 0xF];
    }
}

}  // namespace

void AppendQuotedWith(std::string& dst, std::string_view s, char quote, bool asciiOnly) {
    dst += quote;
    for (size_t i = 0; i < s.size();) {
        char32_t r = static_cast<uint8_t>(s[i]);
        size_t width = 1;
        if (r >= 0x80) r = DecodeRune(s.substr(i), &width);
        // Both conditions are needed: width 1 marks a byte that did not decode, written as \xff
        // with its raw value, while an encoded U+FFFD has width 3 and is treated as an ordinary
        // rune.
        if (width == 1 && r == kRuneError) {
            dst += "\\x";
            dst += kLowerHex[static_cast<uint8_t>(s[i]) >> 4];
            dst += kLowerHex[static_cast<uint8_t>(s[i]) & 0xF];
        } else {
            AppendEscapedRune(dst, r, quote, asciiOnly);
        }
        i += width;
    }
    dst += quote;
}

void AppendQuotedRuneWith(std::string& dst, char32_t r, char quote, bool asciiOnly) {
    // A lone rune has no raw byte to show, so an invalid value such as 0xD800 is replaced instead
    // of getting the \x form used for strings.
    if (!ValidRune(r)) r = kRuneError;
    dst += quote;
    AppendEscapedRune(dst, r, quote, asciiOnly);
    dst += quote;
}

// Fills buf from the end backwards, lowest digit first. v is the magnitude and negative only adds
// the sign, which lets a caller pass 2^63 for INT64_MIN.
void AppendUint(std::string& dst, uint64_t v, int base, bool negative) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    if (base < 2 || base > 36) throw std::invalid_argument("strconv: illegal AppendInt/FormatInt base");
    // Base 2 needs up to 64 digits, plus one place for the sign.
    char buf[65];
    size_t i = sizeof buf;
    // The body runs once even for v = 0, which gives "0".
    do {
        buf[--i] = kDigits[v % static_cast<unsigned>(base)];
        v /= static_cast<unsigned>(base);
    } while (v != 0);
    if (negative) buf[--i] = '-';
    dst.append(buf + i, sizeof buf - i);
}

namespace {

// A decimal d.ddd x 10^dp with the digits' trailing zeros dropped; nd == 0 means zero.
struct Decimal {
    // Significant digits only, without sign, point or leading zeros; empty for zero.
    std::string d;
    // Position of the point, counted from the front of d: "12345" with dp = 3 reads 123.45, and
    // "5" with dp = -1 reads 0.05.
    int dp = 0;
    int nd() const { return static_cast<int>(d.size()); }
};

// Dropping trailing zeros leaves dp alone because it counts from the front: "100" with dp = 3
// becomes "1" with dp = 3, still 100. Zero gets a single form, an empty d with dp = 0.
void Trim(Decimal& dec) {
    while (!dec.d.empty() && dec.d.back() == '0') dec.d.pop_back();
    if (dec.d.empty()) dec.dp = 0;
}

// Digits of to_chars' scientific output "d.ddde-05".
Decimal FromScientific(std::string_view text) {
    // The text must contain an 'e'. "1.25e-05" gives the digits 125 and exponent -5, so dp becomes
    // -4.
    Decimal dec;
    size_t e = text.find('e');
    for (char c : text.substr(0, e)) {
        if (c != '.') dec.d += c;
    }
    int exp = 0;
    // from_chars takes a minus sign but not a plus, so a '+' is stepped over.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exp);
    dec.dp = exp + 1;
    if (dec.d.find_first_not_of('0') == std::string::npos) dec.d.clear();
    Trim(dec);
    return dec;
}

// Digits of to_chars' fixed output "123.4500".
Decimal FromFixed(std::string_view text) {
    Decimal dec;
    size_t point = text.find('.');
    dec.dp = static_cast<int>(point == std::string_view::npos ? text.size() : point);
    for (char c : text) {
        if (c != '.') dec.d += c;
    }
    size_t lead = 0;
    while (lead < dec.d.size() && dec.d[lead] == '0') ++lead;
    // Each leading zero removed moves the point one place: "0.0012" starts with digits 00012 and
    // dp = 1, then loses three zeros and ends as "12" with dp = -2.
    dec.d.erase(0, lead);
    dec.dp -= static_cast<int>(lead);
    Trim(dec);
    return dec;
}

// Gets the digits of a finite, non-negative v. The type matters for the shortest form: 0.1 as a
// float needs one digit, but the same value widened to double would need 0.10000000149011612. For
// 'f', prec counts places after the point; for the other formats, digits counts significant
// digits.
template <class F>
Decimal Digits(F v, bool shortest, char fmt, int prec, int digits) {
    // The longest text is a fixed double with 309 digits before the point, the point itself and
    // prec places, so 420 extra characters are enough.
    std::string buf(static_cast<size_t>(std::max(prec, digits)) + 420, '\0');
    char* first = buf.data();
    char* last = buf.data() + buf.size();
    if (shortest) {
        auto r = std::to_chars(first, last, v, std::chars_format::scientific);
        return FromScientific(std::string_view(first, r.ptr - first));
    }
    if (fmt == 'f') {
        auto r = std::to_chars(first, last, v, std::chars_format::fixed, prec);
        return FromFixed(std::string_view(first, r.ptr - first));
    }
    // Scientific precision counts places after the first digit, hence digits - 1: three digits of
    // 1234 come from "1.23e+03".
    auto r = std::to_chars(first, last, v, std::chars_format::scientific, digits - 1);
    return FromScientific(std::string_view(first, r.ptr - first));
}

// Writes one digit, prec places and an exponent of at least two digits, adding zeros where d runs
// out: "15" with dp = 1 and prec = 3 gives 1.500e+00.
void FmtE(std::string& dst, bool neg, const Decimal& d, int prec, char fmt) {
    if (neg) dst += '-';
    dst += d.nd() != 0 ? d.d[0] : '0';
    if (prec > 0) {
        dst += '.';
        int i = 1;
        int m = std::min(d.nd(), prec + 1);
        if (i < m) {
            dst.append(d.d, static_cast<size_t>(i), static_cast<size_t>(m - i));
            i = m;
        }
        for (; i <= prec; ++i) dst += '0';
    }
    dst += fmt;
    // The point in Decimal lies before the first digit, so the exponent is one less than dp. Zero
    // is handled apart because dp - 1 would print as -1.
    int exp = d.nd() == 0 ? 0 : d.dp - 1;
    dst += exp < 0 ? '-' : '+';
    exp = std::abs(exp);
    if (exp < 10) {
        dst += '0';
        dst += static_cast<char>('0' + exp);
    } else if (exp < 100) {
        dst += static_cast<char>('0' + exp / 10);
        dst += static_cast<char>('0' + exp % 10);
    } else {
        dst += static_cast<char>('0' + exp / 100);
        dst += static_cast<char>('0' + exp / 10 % 10);
        dst += static_cast<char>('0' + exp % 10);
    }
}

// Writes the digits up to dp, padded with zeros: "12" with dp = 4 gives 1200. When dp is zero or
// less, the integer part is a single 0.
void FmtF(std::string& dst, bool neg, const Decimal& d, int prec) {
    if (neg) dst += '-';
    if (d.dp > 0) {
        int m = std::min(d.nd(), d.dp);
        dst.append(d.d, 0, static_cast<size_t>(m));
        for (; m < d.dp; ++m) dst += '0';
    } else {
        dst += '0';
    }
    if (prec > 0) {
        dst += '.';
        for (int i = 1; i <= prec; ++i) {
            // Index in d of the i-th place after the point. A negative j is a zero before the
            // first digit, so "5" with dp = -1 and prec = 2 gives 0.05.
            int j = d.dp + i - 1;
            dst += (0 <= j && j < d.nd()) ? d.d[static_cast<size_t>(j)] : '0';
        }
    }
}

// %b: -ddddp±ddd, the mantissa and binary exponent as integers.
void FmtB(std::string& dst, bool neg, uint64_t mant, int exp, int mantbits) {
    if (neg) dst += '-';
    AppendUint(dst, mant, 10, false);
    dst += 'p';
    // Rescales the exponent so that mant reads as an integer: 1.0 has mant 2^52 and exponent 0,
    // and prints as 4503599627370496p-52.
    exp -= mantbits;
    // AppendUint writes the minus, so only the plus is added here.
    if (exp >= 0) dst += '+';
    AppendUint(dst, static_cast<uint64_t>(std::abs(exp)), 10, exp < 0);
}

// %x: -0x1.yyyyp±dd.
void FmtX(std::string& dst, int prec, char fmt, bool neg, uint64_t mant, int exp, int mantbits) {
    // Zero would otherwise print the lowest exponent, which AppendFloat gives to a zero exponent
    // field.
    if (mant == 0) exp = 0;
    // Puts the leading bit at bit 60, with the fraction below it in whole hex digits. Denormals
    // lack that bit, so the loop shifts them up and lowers exp to match.
    mant <<= 60 - mantbits;
    while (mant != 0 && (mant & (uint64_t(1) << 60)) == 0) {
        mant <<= 1;
        --exp;
    }
    if (prec >= 0 && prec < 15) {
        unsigned shift = static_cast<unsigned>(prec * 4);
        uint64_t extra = (mant << shift) & ((uint64_t(1) << 60) - 1);
        mant >>= 60 - shift;
        // Rounds half to even. extra is the part cut off, and an exact half rounds up only when
        // the kept value is odd. For 1.5 at prec = 0, mant is 1 and extra is exactly 2^59, so mant
        // becomes 2.
        if ((extra | (mant & 1)) > (uint64_t(1) << 59)) ++mant;
        mant <<= 60 - shift;
        // A carry into bit 61 would make the leading digit 2, so the value is halved and exp
        // raised: 1.5 at prec = 0 ends as 0x1p+01.
        if (mant & (uint64_t(1) << 61)) {
            mant >>= 1;
            ++exp;
        }
    }
    const char* hex = fmt == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    if (neg) dst += '-';
    dst += '0';
    dst += fmt;
    dst += static_cast<char>('0' + ((mant >> 60) & 1));
    // Pushes the leading digit out of the word and leaves the first fraction digit in the top four
    // bits. With a negative prec the loop stops once mant is zero, which drops trailing zeros.
    mant <<= 4;
    if (prec < 0 && mant != 0) {
        dst += '.';
        while (mant != 0) {
            dst += hex[(mant >> 60) & 15];
            mant <<= 4;
        }
    } else if (prec > 0) {
        dst += '.';
        for (int i = 0; i < prec; ++i) {
            dst += hex[(mant >> 60) & 15];
            mant <<= 4;
        }
    }
    dst += fmt == 'X' ? 'P' : 'p';
    dst += exp < 0 ? '-' : '+';
    exp = std::abs(exp);
    if (exp < 100) {
        dst += static_cast<char>('0' + exp / 10);
        dst += static_cast<char>('0' + exp % 10);
    } else if (exp < 1000) {
        dst += static_cast<char>('0' + exp / 100);
        dst += static_cast<char>('0' + exp / 10 % 10);
        dst += static_cast<char>('0' + exp % 10);
    } else {
        dst += static_cast<char>('0' + exp / 1000);
        dst += static_cast<char>('0' + exp / 100 % 10);
        dst += static_cast<char>('0' + exp / 10 % 10);
        dst += static_cast<char>('0' + exp % 10);
    }
}

}  // namespace

// Appends v in the given format. NaN and infinities return early, so the digit code below sees
// only finite values. An unknown fmt ends as '%' and the letter.
void AppendFloat(std::string& dst, double v, char fmt, int prec, int bitSize) {
    int mantbits, expbits, bias;
    uint64_t bits;
    if (bitSize == 32) {
        bits = std::bit_cast<uint32_t>(static_cast<float>(v));
        mantbits = 23;
        expbits = 8;
        bias = -127;
    } else if (bitSize == 64) {
        bits = std::bit_cast<uint64_t>(v);
        mantbits = 52;
        expbits = 11;
        bias = -1023;
    } else {
        throw std::invalid_argument("strconv: illegal AppendFloat/FormatFloat bitSize");
    }
    bool neg = (bits >> (expbits + mantbits)) != 0;
    int exp = static_cast<int>(bits >> mantbits) & ((1 << expbits) - 1);
    uint64_t mant = bits & ((uint64_t(1) << mantbits) - 1);
    if (exp == (1 << expbits) - 1) {
        dst += mant != 0 ? "NaN" : neg ? "-Inf" : "+Inf";
        return;
    }
    // A zero exponent field means zero or a denormal: there is no implicit leading 1, and the
    // exponent is that of field value 1. Other values get the implicit bit added.
    if (exp == 0) {
        ++exp;  // denormal
    } else {
        mant |= uint64_t(1) << mantbits;
    }
    exp += bias;
    if (fmt == 'b') return FmtB(dst, neg, mant, exp, mantbits);
    if (fmt == 'x' || fmt == 'X') return FmtX(dst, prec, fmt, neg, mant, exp, mantbits);

    bool shortest = prec < 0;
    int digits = 0;
    // For 'e', prec counts places after the first digit, so one more digit is needed. For 'g' it
    // counts significant digits, and 0 is taken as 1.
    if (!shortest && fmt != 'f') {
        digits = prec;
        switch (fmt) {
            case 'e':
            case 'E':
                digits++;
                break;
            case 'g':
            case 'G':
                if (prec == 0) prec = 1;
                digits = prec;
                break;
            default:
                digits = 1;
        }
    }
    // The sign is already in neg, so only the magnitude is converted and -0 brings no minus into
    // the digits.
    double mag = std::fabs(v);
    Decimal d = bitSize == 32 ? Digits(static_cast<float>(mag), shortest, fmt, prec, digits)
                              : Digits(mag, shortest, fmt, prec, digits);
    // Turns the number of digits found into the precision each layout expects: 0.00123 has three
    // digits and dp = -2, so 'f' needs 5 places.
    if (shortest) {
        switch (fmt) {
            case 'e':
            case 'E':
                prec = std::max(d.nd() - 1, 0);
                break;
            case 'f':
                prec = std::max(d.nd() - d.dp, 0);
                break;
            case 'g':
            case 'G':
                prec = d.nd();
                break;
            default:
                break;
        }
    }
    switch (fmt) {
        case 'e':
        case 'E':
            return FmtE(dst, neg, d, prec, fmt);
        case 'f':
            return FmtF(dst, neg, d, prec);
        case 'g':
        case 'G': {
            int eprec = prec;
            if (eprec > d.nd() && d.nd() >= d.dp) eprec = d.nd();
            // The shortest form switches to %e from the same exponent as a precision of 6 would.
            if (shortest) eprec = 6;
            int exp10 = d.dp - 1;
            // In the shortest form 123456 has exp10 = 5 and stays plain, while 1234567 has 6 and
            // prints as 1.234567e+06.
            if (exp10 < -4 || exp10 >= eprec) {
                if (prec > d.nd()) prec = d.nd();
                // The letter arithmetic keeps the case, 'g' to 'e' and 'G' to 'E'. FmtE counts
                // places after the first digit, hence prec - 1.
                return FmtE(dst, neg, d, prec - 1, static_cast<char>(fmt + 'e' - 'g'));
            }
            // Keeps %g from adding trailing zeros: 1.5 at precision 17 has two digits and dp = 1,
            // which leaves one place.
            if (prec > d.dp) prec = d.nd();
            return FmtF(dst, neg, d, std::max(prec - d.dp, 0));
        }
        default:
            dst += '%';
            dst += fmt;
    }
}

}  // namespace internal

namespace {

struct Range {
    char32_t lo, hi;
};
// IsPrint runs a binary search over these inclusive ranges, so they must be sorted by lo and must
// not overlap.
constexpr Range kPrintable[] = {
#include "core/engine/common/gofmt/unicode_print_table.inc"
};

Error SyntaxError(std::string_view fn, std::string_view s) {
    return errors::Make<NumError>(std::string(fn), std::string(s), ErrSyntax);
}
Error RangeError(std::string_view fn, std::string_view s) {
    return errors::Make<NumError>(std::string(fn), std::string(s), ErrRange);
}

// Sets the ASCII case bit without checking for a letter, so '_' changes too. Range tests on the
// result still hold, since only A-Z and a-z land in a-z.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only separate digits (and follow a base prefix), as in Go literals.
bool UnderscoreOK(std::string_view s) {
    // Class of the previous character: '^' at the start, '0' for a digit or base prefix, '_' for
    // an underscore, '!' for anything else.
    char saw = '^';
    size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = Lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        if (('0' <= s[i] && s[i] <= '9') || (hex && 'a' <= Lower(s[i]) && Lower(s[i]) <= 'f')) {
            saw = '0';
            continue;
        }
        if (s[i] == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        // An underscore before a point or exponent letter separates nothing, so 1_.5 fails here; a
        // trailing one, as in 1_, fails at the final return.
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

// Shared by ParseUint and ParseIntAs; fn is the name shown in errors. ranged becomes true only on
// overflow, which lets ParseIntAs tell it from other failures. Scanning stops at the first
// problem, so a number that overflows before a bad character reports the range error.
Result<uint64_t> ParseUintAs(std::string_view fn, std::string_view s, int base, int bitSize, bool* ranged) {
    *ranged = false;
    if (s.empty()) return SyntaxError(fn, s);
    const bool base0 = base == 0;
    const std::string_view s0 = s;
    if (2 <= base && base <= 36) {
    } else if (base == 0) {
        base = 10;
        // A prefix needs at least one character after it. "0x" alone is therefore read as octal
        // and fails on the x, while a lone "0" leaves nothing to scan and returns 0.
        if (s[0] == '0') {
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
    } else {
        return errors::Make<NumError>(std::string(fn), std::string(s0),
                                      errors::New("invalid base " + std::to_string(base)));
    }
    if (bitSize == 0) {
        bitSize = 64;
    } else if (bitSize < 0 || bitSize > 64) {
        return errors::Make<NumError>(std::string(fn), std::string(s0),
                                      errors::New("invalid bit size " + std::to_string(bitSize)));
    }
    // The smallest n for which n * base no longer fits in 64 bits. For base 10 it is
    // 1844674407370955162.
    const uint64_t cutoff = UINT64_MAX / static_cast<uint64_t>(base) + 1;
    const uint64_t maxVal = bitSize == 64 ? UINT64_MAX : (uint64_t(1) << bitSize) - 1;
    bool underscores = false;
    uint64_t n = 0;
    for (char c : s) {
        int d;
        // Only base 0 allows underscores; with a fixed base they fall to the syntax error below.
        // Their placement is judged after the loop, on s0, because the check needs the prefix.
        if (c == '_' && base0) {
            underscores = true;
            continue;
        } else if ('0' <= c && c <= '9') {
            d = c - '0';
        } else if ('a' <= Lower(c) && Lower(c) <= 'z') {
            d = Lower(c) - 'a' + 10;
        } else {
            return SyntaxError(fn, s0);
        }
        if (d >= base) return SyntaxError(fn, s0);
        if (n >= cutoff) {
            *ranged = true;
            return RangeError(fn, s0);
        }
        n *= static_cast<uint64_t>(base);
        uint64_t n1 = n + static_cast<uint64_t>(d);
        // A sum that wraps past 2^64 shows as n1 < n, and maxVal limits narrower sizes: "300" at
        // bitSize 8 fails because 300 > 255.
        if (n1 < n || n1 > maxVal) {
            *ranged = true;
            return RangeError(fn, s0);
        }
        n = n1;
    }
    if (underscores && !UnderscoreOK(s0)) return SyntaxError(fn, s0);
    return n;
}

Result<int64_t> ParseIntAs(std::string_view fn, std::string_view s, int base, int bitSize) {
    if (s.empty()) return SyntaxError(fn, s);
    const std::string_view s0 = s;
    bool neg = false;
    if (s[0] == '+') {
        s.remove_prefix(1);
    } else if (s[0] == '-') {
        neg = true;
        s.remove_prefix(1);
    }
    bool ranged;
    auto un = ParseUintAs(fn, s, base, bitSize, &ranged);
    // Rebuilds the error around s0 because ParseUintAs saw the input without its sign. Its
    // failures are all NumErrors, which the use of ne relies on. Overflow is not returned here: it
    // goes on as UINT64_MAX, which is over the limit for either sign.
    if (!un.Ok() && !ranged) {
        const auto* ne = errors::As<NumError>(un.Err());
        return errors::Make<NumError>(std::string(fn), std::string(s0), ne->Err);
    }
    if (bitSize == 0) bitSize = 64;
    // The negative side reaches one further: at bitSize 8 the cutoff is 128, so -128 passes and
    // 128 fails.
    const uint64_t cutoff = uint64_t(1) << (bitSize - 1);
    const uint64_t v = un.Ok() ? *un : UINT64_MAX;
    if (!neg && v >= cutoff) return RangeError(fn, s0);
    if (neg && v > cutoff) return RangeError(fn, s0);
    // Subtracting as unsigned also covers v = 2^63, where negating an int64_t would overflow.
    return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Only s is folded, so word must be given in lower-case letters.
bool HasPrefixFold(std::string_view s, std::string_view word) {
    if (s.size() < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        if (Lower(s[i]) != word[i]) return false;
    }
    return true;
}

}  // namespace

// Runes up to 0xFF are answered without the table. The no-break space 0xA0 and the soft hyphen
// 0xAD count as not printable.
bool IsPrint(char32_t r) {
    if (r <= 0xFF) {
        if (0x20 <= r && r < 0x7F) return true;
        if (0xA1 <= r && r <= 0xFF) return r != 0xAD;
        return false;
    }
    const Range* end = std::end(kPrintable);
    // Finds the first range that starts after r; only the one before it can contain r.
    const Range* it = std::upper_bound(std::begin(kPrintable), end, r,
                                       [](char32_t v, const Range& rg) { return v < rg.lo; });
    return it != std::begin(kPrintable) && r <= (it - 1)->hi;
}

std::string Quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    internal::AppendQuotedWith(out, s, '"', false);
    return out;
}

std::string QuoteToASCII(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    internal::AppendQuotedWith(out, s, '"', true);
    return out;
}

std::string QuoteRune(char32_t r) {
    std::string out;
    internal::AppendQuotedRuneWith(out, r, '\'', false);
    return out;
}

std::string QuoteRuneToASCII(char32_t r) {
    std::string out;
    internal::AppendQuotedRuneWith(out, r, '\'', true);
    return out;
}

// A backquoted Go literal has no escapes, so text that would need one is refused: a backquote,
// DEL, control characters other than tab, and bytes that do not decode.
bool CanBackquote(std::string_view s) {
    while (!s.empty()) {
        size_t w;
        char32_t r = internal::DecodeRune(s, &w);
        s.remove_prefix(w);
        if (w > 1) {
            if (r == 0xFEFF) return false;  // an invisible byte-order mark
            continue;
        }
        // w is 1 here, so this is an invalid byte; an encoded U+FFFD was accepted by the branch
        // above.
        if (r == internal::kRuneError) return false;
        if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
    }
    return true;
}

std::string FormatFloat(double v, char fmt, int prec, int bitSize) {
    std::string out;
    internal::AppendFloat(out, v, fmt, prec, bitSize);
    return out;
}

std::string FormatInt(int64_t v, int base) {
    std::string out;
    // Negating as unsigned gives the right magnitude even for INT64_MIN, where -v would overflow.
    internal::AppendUint(out, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v), base, v < 0);
    return out;
}

std::string FormatUint(uint64_t v, int base) {
    std::string out;
    internal::AppendUint(out, v, base, false);
    return out;
}

std::string Itoa(int64_t v) { return FormatInt(v, 10); }

Result<int64_t> ParseInt(std::string_view s, int base, int bitSize) {
    return ParseIntAs("ParseInt", s, base, bitSize);
}

Result<uint64_t> ParseUint(std::string_view s, int base, int bitSize) {
    bool ranged;
    return ParseUintAs("ParseUint", s, base, bitSize, &ranged);
}

// Bit size 0 means 64, and errors name Atoi rather than ParseInt.
Result<int64_t> Atoi(std::string_view s) { return ParseIntAs("Atoi", s, 10, 0); }

// Only these exact spellings count, so "tRUE" is a syntax error.
Result<bool> ParseBool(std::string_view s) {
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
    return SyntaxError("ParseBool", s);
}

Result<double> ParseFloat(std::string_view s, int bitSize) {
    constexpr std::string_view fn = "ParseFloat";
    if (s.empty()) return SyntaxError(fn, s);
    size_t i = 0;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        i = 1;
    }
    // Infinities take a sign; NaN does not.
    std::string_view rest = s.substr(i);
    // The size test turns the prefix match into a full match. "infx" goes on to the digit scan and
    // fails for lack of digits.
    if (HasPrefixFold(rest, "infinity") && rest.size() == 8) return neg ? -HUGE_VAL : HUGE_VAL;
    if (HasPrefixFold(rest, "inf") && rest.size() == 3) return neg ? -HUGE_VAL : HUGE_VAL;
    if (i == 0 && HasPrefixFold(rest, "nan") && rest.size() == 3) return std::nan("");

    // Check Go's literal grammar and collect the digits without underscores for from_chars.
    bool hex = false;
    // The prefix is left out of clean because from_chars does not accept it in hex format. Hex
    // also makes 'e' a digit, which is why the exponent letter becomes 'p'.
    if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
        hex = true;
        i += 2;
    }
    std::string clean;
    bool underscores = false, sawDigits = false, sawDot = false, sawNonzero = false;
    long lead = 0;  // digits between the first significant digit and the point (negative: zeros after it)
    for (; i < s.size(); ++i) {
        char c = s[i];
        bool digit = ('0' <= c && c <= '9') || (hex && 'a' <= Lower(c) && Lower(c) <= 'f');
        if (c == '_') {
            underscores = true;
            continue;
        }
        if (c == '.') {
            if (sawDot) break;
            sawDot = true;
            clean += c;
            continue;
        }
        if (!digit) break;
        sawDigits = true;
        if (c != '0') sawNonzero = true;
        // "123.4" ends with lead = 3 and "0.001" with lead = -2, so together with the exponent it
        // gives the rough size of the number.
        if (sawNonzero && !sawDot) ++lead;
        if (!sawNonzero && sawDot) --lead;
        clean += c;
    }
    if (!sawDigits) return SyntaxError(fn, s);
    long exp = 0;
    const char expChar = hex ? 'p' : 'e';
    if (i < s.size() && Lower(s[i]) == expChar) {
        clean += expChar;
        ++i;
        if (i >= s.size()) return SyntaxError(fn, s);
        bool eneg = false;
        if (s[i] == '+' || s[i] == '-') {
            eneg = s[i] == '-';
            clean += s[i];
            ++i;
        }
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return SyntaxError(fn, s);
        for (; i < s.size() && (('0' <= s[i] && s[i] <= '9') || s[i] == '_'); ++i) {
            if (s[i] == '_') {
                underscores = true;
                continue;
            }
            clean += s[i];
            // Stops growing at six digits so that a very long exponent cannot overflow; clean
            // still receives every digit.
            if (exp < 100000) exp = exp * 10 + (s[i] - '0');
        }
        if (eneg) exp = -exp;
    } else if (hex) {
        return SyntaxError(fn, s);  // a hexadecimal mantissa needs a 'p' exponent
    }
    if (i != s.size()) return SyntaxError(fn, s);
    if (underscores && !UnderscoreOK(s.substr(0, i))) return SyntaxError(fn, s);
    // Returned before the conversion, so zero keeps its sign and "0e999" is simply 0.
    if (!sawNonzero) return neg ? -0.0 : 0.0;

    const auto format = hex ? std::chars_format::hex : std::chars_format::general;
    const char* first = clean.data();
    const char* last = clean.data() + clean.size();
    double out = 0;
    std::errc ec;
    // Parsing straight to float rounds once; going through double could round twice and end on a
    // neighbouring value.
    if (bitSize == 32) {
        float f = 0;
        ec = std::from_chars(first, last, f, format).ec;
        out = f;
    } else {
        ec = std::from_chars(first, last, out, format).ec;
    }
    if (ec == std::errc::result_out_of_range) {
        // Underflow rounds to zero silently, as in Go; overflow is a range error.
        long mag = hex ? lead * 4 + exp : lead + exp;
        // from_chars reports both directions with the same code, so the size decides: "1e-400"
        // gives 1 - 400 = -399 and returns zero, "1e400" gives 401 and fails. A hex digit counts
        // as four binary places.
        if (mag <= 0) return neg ? -0.0 : 0.0;
        return RangeError(fn, s);
    }
    if (ec != std::errc()) return SyntaxError(fn, s);
    // clean holds no sign for the number itself, so it is applied here.
    return neg ? -out : out;
}

}  // namespace core::gofmt
