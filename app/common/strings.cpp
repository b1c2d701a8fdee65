/*
 * Works on UTF-8 text byte by byte and leaves hashing, base64 and URL parsing to Qt. One table, in
 * whiteSpaceAt, decides what counts as white space; trim is built on it, and isBlank and
 * takeFirstValid on trim, so a change there reaches them all. The functions keep no state and
 * return fresh strings, except splitAll, whose pieces point into its input. Malformed input is
 * answered with false or nullopt, while getOverwriteLabel throws.
 */
#include "app/common/strings.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QUrl>

#include <charconv>
#include <limits>

#include "app/common/log.h"
#include "app/enum/errors.h"

namespace app::common {

namespace {

// Both conversions pass the length along, so NUL bytes inside the data survive.
QByteArray Bytes(std::string_view s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }
std::string Std(const QByteArray& b) {
    return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

}  // namespace

// The white space that trimming removes: ASCII blanks and controls, NEL, NBSP and the Unicode
// space separators, line and paragraph separators and the BOM.
std::size_t whiteSpaceAt(std::string_view s, std::size_t i) {
    // The index must be below s.size(), as the byte is read unchecked.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    auto rest = s.substr(i);
    static constexpr std::string_view kWide[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\xEF\xBB\xBF"};
    // No entry is the start of another, so their order is free. A sequence cut off by the end of
    // the view does not match.
    for (auto w : kWide)
        if (rest.starts_with(w)) return w.size();
    return 0;
}

namespace {

bool EndsWithSpace(std::string_view s, std::size_t end, std::size_t& width) {
    // Seen from the end, the width of the last character is unknown, so 1, 2 and 3 bytes are
    // tried, 3 being the longest in the table. After "a", the bytes E2 80 83 match only at width
    // 3.
    for (std::size_t w = 1; w <= 3 && w <= end; ++w) {
        if (whiteSpaceAt(s.substr(0, end), end - w) == w) {
            width = w;
            return true;
        }
    }
    return false;
}

}  // namespace

std::string trim(std::string_view text) {
    // The front goes first; for an all-blank text b reaches e and the second loop has nothing left
    // to do.
    std::size_t b = 0, e = text.size(), w = 0;
    while (b < e && (w = whiteSpaceAt(text.substr(0, e), b)) > 0) b += w;
    while (e > b && EndsWithSpace(text, e, w)) e -= w;
    return std::string(text.substr(b, e - b));
}

bool isBlank(std::string_view text) { return trim(text).empty(); }

std::vector<std::string_view> splitAll(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    while (true) {
        const auto at = s.find(sep, from);
        // "a,,b" split at ',' gives "a", "" and "b", and a trailing separator adds a last empty
        // piece. The pieces are views, so the caller must keep the text alive.
        parts.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return parts;
        from = at + 1;
    }
}

bool isValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        char32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The lead byte needs n more bytes: E2 82 at the end has 2 left where more than 2 are
        // required.
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms (C0 80 decodes to 0, below 0x80), surrogates (ED A0 80 gives
        // D800) and values past the Unicode range.
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

std::string toMd5(std::string_view text) {
    return Std(QCryptographicHash::hash(Bytes(text), QCryptographicHash::Md5).toHex());
}

bool isUrl(std::string_view text) {
    const QUrl url(QString::fromUtf8(Bytes(text)), QUrl::StrictMode);
    if (!url.isValid()) return false;
    const QString scheme = url.scheme();
    return (scheme == "http" || scheme == "https" || scheme == "ftp") && !url.host().isEmpty();
}

bool isSvg(std::string_view text) { return text.ends_with(".svg"); }

std::optional<std::string> getBase64(std::string_view text) {
    const auto at = text.find("base64,");
    if (at == std::string_view::npos) return std::nullopt;
    auto payload = text.substr(at + 7);
    // Without a line break the search yields npos and the whole rest is kept.
    payload = payload.substr(0, payload.find_first_of("\r\n"));
    if (payload.empty()) return std::nullopt;
    // Without the abort option Qt would skip invalid characters and return a result anyway.
    auto decoded = QByteArray::fromBase64Encoding(Bytes(payload), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        commonPrint.log("invalid base64 data Invalid base64 input", enums::LogLevel::debug);
        return std::nullopt;
    }
    return Std(*decoded);
}

std::string takeFirstValid(const std::optional<std::string>& text,
                           const std::vector<std::optional<std::string>>& alternatives) {
    if (text && !isBlank(*text)) return trim(*text);
    for (const auto& alt : alternatives)
        if (alt && !isBlank(*alt)) return trim(*alt);
    return {};
}

std::string getOverwriteLabel(std::string_view label) {
    if (label.ends_with(')')) {
        std::size_t open = label.size() - 1;
        while (open > 0 && label[open - 1] >= '0' && label[open - 1] <= '9') --open;
        // For "Name(12)" open stops at 5, just after the bracket, so digits is "12" and the result
        // "Name(13)". Empty brackets fail the middle test, and "Name()" becomes "Name()(1)".
        if (open > 0 && open < label.size() - 1 && label[open - 1] == '(') {
            const auto digits = label.substr(open, label.size() - 1 - open);
            std::int64_t n = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            // The largest 64-bit value parses but is refused too, because n + 1 would overflow.
            if (ec != std::errc() || n == std::numeric_limits<std::int64_t>::max())
                throw enums::FormatError("Invalid number in label: " + std::string(digits));
            return std::string(label.substr(0, open - 1)) + "(" + std::to_string(n + 1) + ")";
        }
    }
    return std::string(label) + "(1)";
}

std::string base64UrlEncode(std::string_view bytes) {
    return Std(Bytes(bytes).toBase64(QByteArray::Base64UrlEncoding));
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
    // The alphabet must match base64UrlEncode: under the standard one, '-' and '_' are invalid
    // characters.
    auto decoded = QByteArray::fromBase64Encoding(
        Bytes(text), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return Std(*decoded);
}

}  // namespace app::common
