/*
 * Converts between bytes and base64 text in groups of three bytes and four characters. Encode
 * reserves the exact space for padded output and leaves the work to Append, which adds to the
 * caller's string. Decode walks the text once with a reverse table built from the same alphabets,
 * and returns the bytes gathered so far together with any error.
 */
#include "core/engine/common/base64/base64.h"

#include <array>

namespace core::base64 {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Reverse lookup from character to 6-bit value. 0xff cannot clash with the values 0 to 63, so it
// marks everything outside the alphabet, including "=" and line breaks.
struct Table {
    std::array<std::uint8_t, 256> map{};
    explicit Table(const char* alphabet) {
        map.fill(0xff);
        for (int i = 0; i < 64; i++)
            map[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
};

const Table& TableOf(Encoding e) {
    static const Table kStd(kStdAlphabet), kURL(kURLAlphabet);
    return e == Encoding::kStd || e == Encoding::kRawStd ? kStd : kURL;
}

bool Padded(Encoding e) { return e == Encoding::kStd || e == Encoding::kURL; }

Error Corrupt(std::size_t offset) {
    return errors::Make<CorruptInputError>(static_cast<std::int64_t>(offset));
}

bool IsBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string CorruptInputError::Message() const {
    return "illegal base64 data at input byte " + std::to_string(offset_);
}

Decoded Decode(Encoding encoding, std::string_view src) {
    const auto& map = TableOf(encoding).map;
    const bool padded = Padded(encoding);
    Decoded out;
    // Rounds up to a whole extra group, so it is enough for unpadded text: 7 characters reserve 6
    // bytes and need 5.
    out.bytes.reserve(src.size() / 4 * 3 + 3);
    std::size_t si = 0;
    while (si < src.size()) {
        std::uint8_t dbuf[4] = {0, 0, 0, 0};
        int dlen = 4;
        Error err;
        for (int j = 0; j < 4; j++) {
            if (si == src.size()) {
                if (j == 0) return out;
                // One character carries only 6 bits, too few for a byte, and a padded encoding
                // accepts no short group. For "aGVsbG8" under kStd, si is 7 and j is 3, giving
                // offset 4.
                if (j == 1 || padded) {
                    out.err = Corrupt(si - static_cast<std::size_t>(j));
                    return out;
                }
                dlen = j;
                break;
            }
            const char in = src[si++];
            const std::uint8_t v = map[static_cast<unsigned char>(in)];
            if (v != 0xff) {
                dbuf[j] = v;
                continue;
            }
            if (IsBreak(in)) {
                // Cancels the loop's increment, so a line break takes no slot in the group.
                j--;
                continue;
            }
            if (!padded || in != '=') {
                out.err = Corrupt(si - 1);
                return out;
            }
            // A group needs two characters before padding; "a===" fails at offset 1.
            if (j < 2) {
                out.err = Corrupt(si - 1);
                return out;
            }
            // After two characters a second "=" must follow, possibly behind line breaks.
            if (j == 2) {
                while (si < src.size() && IsBreak(src[si])) si++;
                if (si == src.size()) {
                    out.err = Corrupt(src.size());
                    return out;
                }
                if (src[si] != '=') {
                    out.err = Corrupt(si - 1);
                    return out;
                }
                si++;
            }
            while (si < src.size() && IsBreak(src[si])) si++;
            // Text after the padding is an error, but it is held back until this group's bytes are
            // appended: "aGVsbG8=x" yields "hello" and offset 8.
            if (si < src.size()) err = Corrupt(si);
            dlen = j;
            break;
        }
        const std::uint32_t val = std::uint32_t{dbuf[0]} << 18 | std::uint32_t{dbuf[1]} << 12 |
                                  std::uint32_t{dbuf[2]} << 6 | std::uint32_t{dbuf[3]};
        const char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8),
                               static_cast<char>(val)};
        // 2, 3 or 4 characters give 1, 2 or 3 bytes; slots left at zero affect only the bytes cut
        // off here.
        out.bytes.append(bytes, static_cast<std::size_t>(dlen - 1));
        if (err) {
            out.err = err;
            return out;
        }
    }
    return out;
}

std::string Encode(Encoding encoding, std::string_view src) {
    std::string out;
    out.reserve((src.size() + 2) / 3 * 4);
    Append(encoding, src, out);
    return out;
}

void Append(Encoding encoding, std::string_view src, std::string& out) {
    const char* alphabet =
        encoding == Encoding::kStd || encoding == Encoding::kRawStd ? kStdAlphabet : kURLAlphabet;
    std::size_t i = 0;
    // Written as i + 3 because src.size() - 3 would wrap around for inputs shorter than three
    // bytes.
    for (; i + 3 <= src.size(); i += 3) {
        std::uint32_t v = std::uint32_t{static_cast<unsigned char>(src[i])} << 16 |
                          std::uint32_t{static_cast<unsigned char>(src[i + 1])} << 8 |
                          std::uint32_t{static_cast<unsigned char>(src[i + 2])};
        for (int sh = 18; sh >= 0; sh -= 6) out.push_back(alphabet[(v >> sh) & 63]);
    }
    const std::size_t rest = src.size() - i;
    if (rest > 0) {
        // The missing low bytes count as zero. For "a" (0x61) the indexes are 24 and 16, which
        // gives "YQ" and then "==" if padded.
        std::uint32_t v = std::uint32_t{static_cast<unsigned char>(src[i])} << 16;
        if (rest == 2) v |= std::uint32_t{static_cast<unsigned char>(src[i + 1])} << 8;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
        if (Padded(encoding)) out.append(rest == 2 ? "=" : "==");
    }
}

}  // namespace core::base64
