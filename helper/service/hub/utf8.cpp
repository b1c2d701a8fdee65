#include "helper/service/hub/utf8.h"

#include <cstdint>

namespace helper::hub {

namespace {

// The length of the well-formed sequence at text[i], or 0; *prefix gets the length of its longest
// well-formed prefix when it is not (at least 1), which is what one U+FFFD replaces.
size_t SequenceAt(std::string_view text, size_t i, size_t* prefix) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    *prefix = 1;
    if (c < 0x80) return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    for (size_t k = 1; k < len; ++k) {
        if (i + k >= text.size()) return 0;
        unsigned char cc = byte(i + k);
        bool ok = k == 1 ? (cc >= lo && cc <= hi) : (cc & 0xC0) == 0x80;
        if (!ok) return 0;
        *prefix = k + 1;
    }
    return len;
}

}  // namespace

bool ValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        size_t prefix;
        size_t n = SequenceAt(text, i, &prefix);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string LossyUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t prefix;
        size_t n = SequenceAt(text, i, &prefix);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += prefix;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace helper::hub
