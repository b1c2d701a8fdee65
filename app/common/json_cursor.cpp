/*
 * Reads JSON text in place with one pointer that only moves forward, throwing NotPlain at the
 * first byte outside the accepted form. Callers drive it token by token: after taking an opening
 * brace or bracket they loop on nextKey or nextElement and must read or skip exactly one value per
 * round, since the next round expects a comma or the closer. skip follows the same protocol to
 * check and pass over whole values. A throw leaves the pointer where the fault was met and the
 * output text partly filled, so neither can be used to resume.
 */
#include "app/common/json_cursor.h"

namespace app::common {

namespace {

// Gives -1 for a byte that is no hex digit, so callers must test the sign before shifting the
// value in.
int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Continuation(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return c >= lo && c <= hi; }

// The lead byte's high bits tell the length and each following byte carries six bits: 0x20AC
// becomes E2 82 AC. Surrogates are not checked here; readString has already refused or joined
// them.
void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// One byte decides: a value starting with 'n' that is not null throws instead of returning false,
// while any other value is left untouched for the caller to read.
bool JsonCursor::consumeNull() {
    if (peek() != 'n') return false;
    literal("null");
    return true;
}

// Does not skip white space, so callers peek first. The length is tested before the view is built,
// which keeps a text cut off mid-word from being read past its end. What follows the word is left
// to the next token: "nullx" passes here and fails at the following expect.
void JsonCursor::literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
        throw NotPlain();
    p_ += word.size();
}

// The caller sets `first` to true before the loop and leaves it alone afterwards; it decides
// whether a comma is due before the key.
bool JsonCursor::nextKey(std::string& key, bool& first) {
    if (first) {
        first = false;
        if (consume('}')) return false;
    } else {
        if (consume('}')) return false;
        expect(',');
    }
    // Reached after a comma as well, so {"a":1,} is refused: the closing brace is only taken
    // before a comma, never after one.
    if (peek() != '"') throw NotPlain();
    readString(key);
    expect(':');
    return true;
}

// After a comma it returns true without looking further. A trailing comma, as in [1,], is
// therefore caught by the caller's read of the element, which finds the bracket instead of a
// value.
bool JsonCursor::nextElement(bool& first) {
    if (first) {
        first = false;
        return !consume(']');
    }
    if (consume(']')) return false;
    expect(',');
    return true;
}

// The accepted bytes are those of RFC 8259 with well-formed UTF-8 (RFC 3629), as ParseJson takes.
void JsonCursor::readString(std::string& out) {
    expect('"');
    out.clear();
    // Start of the bytes accepted but not yet copied. Unescaped stretches, multi-byte characters
    // included, are appended in one go when an escape or the closing quote ends them.
    const char* run = p_;
    for (;;) {
        if (p_ >= end_) throw NotPlain();
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            out.append(run, p_);
            ++p_;
            return;
        }
        if (c < 0x20) throw NotPlain();
        if (c < 0x80 && c != '\\') {
            ++p_;
            continue;
        }
        if (c == '\\') {
            out.append(run, p_);
            // Both the backslash and the byte after it must be there before p_[1] is read.
            if (end_ - p_ < 2) throw NotPlain();
            const char e = p_[1];
            p_ += 2;
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    // Reads the four hex digits of one UTF-16 unit and steps over them; "00e9"
                    // gives 0xE9.
                    auto unit = [this]() -> std::uint32_t {
                        if (end_ - p_ < 4) throw NotPlain();
                        std::uint32_t v = 0;
                        for (int i = 0; i < 4; ++i) {
                            const int h = Hex(p_[i]);
                            if (h < 0) throw NotPlain();
                            v = v << 4 | static_cast<std::uint32_t>(h);
                        }
                        p_ += 4;
                        return v;
                    };
                    std::uint32_t cp = unit();
                    // A low half may only come second, directly after a high half, so one met here
                    // stands alone and has no character.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) throw NotPlain();
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') throw NotPlain();
                        p_ += 2;
                        const std::uint32_t low = unit();
                        if (low < 0xDC00 || low > 0xDFFF) throw NotPlain();
                        // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) +
                        // 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    AppendUtf8(out, cp);
                    break;
                }
                default:
                    throw NotPlain();
            }
            // The escape's decoded form is already in `out`, so the next stretch starts behind its
            // source bytes.
            run = p_;
            continue;
        }
        // A multi-byte sequence, checked byte by byte against the well-formed ranges.
        const auto* u = reinterpret_cast<const unsigned char*>(p_);
        const std::ptrdiff_t left = end_ - p_;
        // Stays 0 for lead bytes outside the three ranges: stray continuation bytes, C0 and C1
        // (overlong forms) and F5 upwards. The length test comes first in each condition, so a
        // sequence cut off at the end is never read past it.
        int n = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            n = left >= 2 && Continuation(u[1]) ? 2 : 0;
        } else if (c >= 0xE0 && c <= 0xEF) {
            // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F
            // would encode a surrogate.
            const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
            n = left >= 3 && Continuation(u[1], lo, hi) && Continuation(u[2]) ? 3 : 0;
        } else if (c >= 0xF0 && c <= 0xF4) {
            // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
            // U+10FFFF, the last code point.
            const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
            n = left >= 4 && Continuation(u[1], lo, hi) && Continuation(u[2]) && Continuation(u[3]) ? 4 : 0;
        }
        if (n == 0) throw NotPlain();
        p_ += n;
    }
}

// Accepts up to 18 digits, so the value stays below 10^18 and negating it cannot overflow.
std::int64_t JsonCursor::readInt() {
    skipSpace();
    const bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    std::int64_t v = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        // Longer integers, and the range checks they need, are ParseJson's; checked before the
        // digit goes in, as a 19th one can take the value past 64 bits.
        if (p_ - digits == 18) throw NotPlain();
        v = v * 10 + (*p_ - '0');
        ++p_;
    }
    const auto count = p_ - digits;
    // Refuses a lone minus sign and leading zeros: "0" and "-0" pass, "007" does not.
    if (count == 0 || (count > 1 && *digits == '0')) throw NotPlain();
    // The integer part of 1.5 must not be returned as 1 with the rest left over.
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) throw NotPlain();
    return negative ? -v : v;
}

// `depth` counts the containers already open around this value. Starting from 0, kMaxDepth nested
// containers pass and one more throws, which also bounds the recursion.
void JsonCursor::skip(int depth) {
    const char c = peek();
    switch (c) {
        case '"': {
            // Checked as a text is; the bytes are not kept beyond the scratch buffer.
            thread_local std::string scratch;
            readString(scratch);
            return;
        }
        case '{': {
            if (depth >= kMaxDepth) throw NotPlain();
            ++p_;
            bool first = true;
            // All nesting levels share this buffer and overwrite each other's key. That works
            // because the key is only checked, never used after nextKey returns.
            thread_local std::string key;
            while (nextKey(key, first)) skip(depth + 1);
            return;
        }
        case '[': {
            if (depth >= kMaxDepth) throw NotPlain();
            ++p_;
            bool first = true;
            while (nextElement(first)) skip(depth + 1);
            return;
        }
        case 't':
            literal("true");
            return;
        case 'f':
            literal("false");
            return;
        case 'n':
            literal("null");
            return;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                // Called for its checks, so a skipped fraction or long integer throws just as a
                // read one would.
                readInt();
                return;
            }
            // Also reached at the end of the text, where peek gives 0: a missing value is an
            // error.
            throw NotPlain();
    }
}

}  // namespace app::common
