/*
 * Maps, compares and classifies UTF-8 text with ICU's per-code-point functions. Next decodes one
 * code point and moves the position, Append encodes one, and Map joins the two around a mapping
 * function. Nothing here keeps state between calls.
 */
#include "core/engine/common/textcase/textcase.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace core::textcase {

namespace {

constexpr UChar32 kRuneError = 0xfffd;

bool IsAscii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Needs pos to be inside text. It moves pos forward by at least one byte, which is what ends the
// loops of its callers.
UChar32 Next(std::string_view text, size_t& pos) {
    UChar32 c;
    int32_t i = static_cast<int32_t>(pos);
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    // An invalid sequence consumes one byte, as Go's decoder does.
    if (c < 0) {
        pos += 1;
        return kRuneError;
    }
    pos = static_cast<size_t>(i);
    return c;
}

void Append(std::string& out, UChar32 c) {
    char buf[U8_MAX_LENGTH];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, U8_MAX_LENGTH, c, error);
    if (error) {
        // Drops whatever the failed append left behind before U+FFFD is written in its place.
        n = 0;
        U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), n, kRuneError);
    }
    out.append(buf, static_cast<size_t>(n));
}

// Takes two mappings so that plain ASCII text needs neither decoding nor ICU.
template <class AsciiMap, class RuneMap>
std::string Map(std::string_view text, AsciiMap ascii, RuneMap rune) {
    std::string out;
    out.reserve(text.size());
    if (IsAscii(text)) {
        for (char c : text) out += ascii(c);
        return out;
    }
    for (size_t pos = 0; pos < text.size();) Append(out, rune(Next(text, pos)));
    return out;
}

}  // namespace

std::string ToLower(std::string_view text) {
    return Map(
        text, [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; },
        [](UChar32 c) { return u_tolower(c); });
}

std::string ToUpper(std::string_view text) {
    return Map(
        text, [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; },
        [](UChar32 c) { return u_toupper(c); });
}

bool EqualFold(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        UChar32 ra = Next(a, i), rb = Next(b, j);
        // Equal code points skip the folding lookup.
        if (ra == rb) continue;
        if (u_foldCase(ra, U_FOLD_CASE_DEFAULT) != u_foldCase(rb, U_FOLD_CASE_DEFAULT)) return false;
    }
    // Both texts must be used up; otherwise "chrome" would equal "chrome.exe".
    return i == a.size() && j == b.size();
}

bool IsSpace(char32_t r) {
    if (r < 0x100) {
        return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xa0;
    }
    // The range test comes first, so larger values never reach the signed cast.
    return r <= 0x10ffff && u_isUWhiteSpace(static_cast<UChar32>(r));
}

char32_t FirstRune(std::string_view text) {
    if (text.empty()) return kRuneError;
    size_t pos = 0;
    return static_cast<char32_t>(Next(text, pos));
}

char32_t LastRune(std::string_view text) {
    if (text.empty()) return kRuneError;
    // A code point is at most four bytes; start at the last lead byte within reach.
    size_t start = text.size() - 1;
    for (size_t back = 0; back < 4 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80;
         ++back) {
        --start;
    }
    size_t pos = start;
    UChar32 c = Next(text, pos);
    // The decoded sequence must end exactly at the end of the text. For "b\xa4" the search steps
    // back to "b", which ends one byte early, so the result is U+FFFD.
    return pos == text.size() ? static_cast<char32_t>(c) : static_cast<char32_t>(kRuneError);
}

}  // namespace core::textcase
