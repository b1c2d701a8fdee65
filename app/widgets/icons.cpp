/*
 * Turns icon source texts into something drawable and splits texts into plain and emoji runs. A
 * source goes through resolveTargetIcon, which takes the bytes of a data URL from the shared cache
 * and passes them to decodeRasterIcon, or hands the text on as a URL. Text is handled separately:
 * spanOf walks code points, asks element for the length of an emoji at each position and cuts the
 * original string there, and emojiRichText wraps the emoji runs in font markup.
 */
#include "app/widgets/icons.h"

#include <QBuffer>
#include <QImageReader>

#include <unicode/uchar.h>

#include "app/common/log.h"
#include "app/common/strings.h"

namespace app::widgets {

// order_ and index_ hold the same keys at all times. List iterators survive a splice, so a hit
// moves its item to the end without touching the index.
std::optional<std::string> DataUrlIconCache::get(const std::string& src) {
    if (auto it = index_.find(src); it != index_.end()) {
        order_.splice(order_.end(), order_, it->second);  // used again: the newest
        return it->second->second;
    }
    while (order_.size() >= kCapacity) {
        // The index entry goes first because its key is read from the front item, which the next
        // line destroys.
        index_.erase(order_.front().first);
        order_.pop_front();
    }
    std::optional<std::string> bytes = common::getBase64(src);
    order_.emplace_back(src, std::move(bytes));
    index_.emplace(src, std::prev(order_.end()));
    return order_.back().second;
}

void DataUrlIconCache::clear() {
    order_.clear();
    index_.clear();
}

DataUrlIconCache& dataUrlIconCache() {
    static DataUrlIconCache cache;
    return cache;
}

QImage decodeRasterIcon(const std::string& bytes) {
    // Exactly 8 MiB still passes; one byte more is refused.
    if (bytes.size() > kMaxIconBytes) {
        common::commonPrint.log("icon data too large: " + std::to_string(bytes.size()) + " bytes",
                                enums::LogLevel::debug);
        return {};
    }
    // Wraps the bytes without copying them, so the string must outlive the reader; it does, as the
    // image is read before returning.
    QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Decoded bytes are drawn as raster images only.
    if (reader.format() == "svg" || reader.format() == "svgz") {
        common::commonPrint.log("icon data is not a raster image", enums::LogLevel::debug);
        return {};
    }
    QImage image = reader.read();
    if (image.isNull())
        common::commonPrint.log("undecodable icon data: " + reader.errorString().toStdString(),
                                enums::LogLevel::debug);
    return image;
}

TargetIconSource resolveTargetIcon(const QString& src) {
    TargetIconSource out;
    if (src.isEmpty()) return out;
    const std::string text = src.toStdString();
    if (src.startsWith(QStringLiteral("data:"))) {
        // An undecodable payload falls through to the URL case below, whereas a payload that
        // decodes but is no usable image ends as a placeholder.
        if (auto bytes = dataUrlIconCache().get(text)) {
            out.image = decodeRasterIcon(*bytes);
            out.kind = out.image.isNull() ? TargetIconSource::Kind::placeholder : TargetIconSource::Kind::image;
            return out;
        }
    }
    out.kind = TargetIconSource::Kind::url;
    out.url = src;
    return out;
}

// --- Emoji runs ----------------------------------------------------------------------------------

namespace {

constexpr char32_t kZwj = 0x200D, kVs16 = 0xFE0F, kKeycap = 0x20E3;

bool has(char32_t c, UProperty p) { return u_hasBinaryProperty(static_cast<UChar32>(c), p); }
bool isRegional(char32_t c) { return has(c, UCHAR_REGIONAL_INDICATOR); }
bool isKeycapBase(char32_t c) { return (c >= '0' && c <= '9') || c == '#' || c == '*'; }
bool isTag(char32_t c) { return c >= 0xE0020 && c <= 0xE007F; }

// Code points of the text with their UTF-16 offsets; a lone surrogate stays a code point of its
// own that no emoji property holds.
struct Cps {
    std::vector<char32_t> cp;
    std::vector<qsizetype> at;  // offset of each code point, plus the end
};
// The offsets have one entry more than the code points: "a😀" gives two code points and offsets 0,
// 1, 3. A range may therefore end at n.
Cps codePoints(const QString& s) {
    Cps out;
    for (qsizetype i = 0; i < s.size();) {
        out.at.push_back(i);
        const QChar c = s[i];
        if (c.isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
            out.cp.push_back(QChar::surrogateToUcs4(c, s[i + 1]));
            i += 2;
        } else {
            out.cp.push_back(c.unicode());
            ++i;
        }
    }
    out.at.push_back(s.size());
    return out;
}

// The length in code points of one emoji element (no joiners) at i, 0 when there is none.
std::size_t element(const std::vector<char32_t>& cp, std::size_t i) {
    const std::size_t n = cp.size();
    if (i >= n) return 0;
    const char32_t c = cp[i];
    // Must precede the general test: digits, # and * carry the Unicode Emoji property themselves,
    // so "1" with a variation selector but no keycap would otherwise match.
    if (isKeycapBase(c)) {
        std::size_t j = i + 1;
        if (j < n && cp[j] == kVs16) ++j;
        return j < n && cp[j] == kKeycap ? j + 1 - i : 0;
    }
    // Flags are pairs, so of three indicators in a row the first two match and the third stays
    // plain.
    if (isRegional(c)) return i + 1 < n && isRegional(cp[i + 1]) ? 2 : 0;
    const bool presentation = has(c, UCHAR_EMOJI_PRESENTATION);
    // A character such as © is text by default and counts only with U+FE0F behind it.
    const bool textDefault = has(c, UCHAR_EMOJI) && i + 1 < n && cp[i + 1] == kVs16;
    const bool modified = has(c, UCHAR_EMOJI_MODIFIER_BASE) && i + 1 < n && has(cp[i + 1], UCHAR_EMOJI_MODIFIER);
    if (!presentation && !textDefault && !modified) return 0;
    std::size_t j = i + 1;
    if (j < n && cp[j] == kVs16) ++j;
    if (j < n && has(cp[j], UCHAR_EMOJI_MODIFIER)) ++j;
    while (j < n && isTag(cp[j])) ++j;  // subdivision flags
    return j - i;
}

}  // namespace

std::vector<TextSpan> spanOf(const QString& text) {
    std::vector<TextSpan> out;
    const Cps cps = codePoints(text);
    const std::size_t n = cps.cp.size();
    // Both are code point indices; plainFrom marks the start of plain text not yet emitted.
    std::size_t plainFrom = 0, i = 0;
    auto piece = [&](std::size_t from, std::size_t to) {
        return text.mid(cps.at[from], cps.at[to] - cps.at[from]);
    };
    while (i < n) {
        std::size_t len = element(cps.cp, i);
        if (len == 0) {
            ++i;
            continue;
        }
        std::size_t end = i + len;
        // Joiner sequences: each further element after a zero-width joiner belongs to the match.
        while (end + 1 < n && cps.cp[end] == kZwj) {
            const std::size_t next = element(cps.cp, end + 1);
            // A joiner with no element after it is left out of the match and becomes plain text.
            if (next == 0) break;
            end += 1 + next;
        }
        if (i > plainFrom) out.push_back({piece(plainFrom, i), false});
        out.push_back({piece(i, end), true});
        i = plainFrom = end;
    }
    if (plainFrom < n) out.push_back({piece(plainFrom, n), false});
    return out;
}

QString emojiRichText(const QString& text) {
    QString out;
    for (const TextSpan& s : spanOf(text)) {
        // Escaped before wrapping, so markup in the text shows literally and only the font tags
        // added here take effect.
        const QString escaped = s.text.toHtmlEscaped();
        out += s.emoji ? QStringLiteral("<font face=\"Twemoji\">") + escaped + QStringLiteral("</font>") : escaped;
    }
    return out;
}

}  // namespace app::widgets
