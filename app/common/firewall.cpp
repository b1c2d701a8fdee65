/*
 * Tells the two kinds of firewall token apart, digs a token out of a pasted link, and decides
 * whether two addresses share a /24 range. Everything about a ZelkToken goes through moskTokenOf:
 * when it finds a token the value counts as mosk and that token is the secret, otherwise the value
 * is zelk and is its own secret. Nothing is cached, so kind, secret and label each parse the text
 * again.
 */
#include "app/common/firewall.h"

#include <QString>
#include <QUrl>

#include <vector>

#include "app/common/strings.h"

namespace app::common {

namespace {

bool HasWhiteSpace(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (whiteSpaceAt(s, i)) return true;
    return false;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A query component with "+" as a blank and percent escapes; nothing when an escape is malformed
// or the bytes are not UTF-8.
std::optional<std::string> DecodeQueryComponent(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            // Two characters must follow the percent sign; "%4" at the end of the text is
            // malformed.
            if (i + 2 >= s.size()) return std::nullopt;
            const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // "%41" gives 4 * 16 + 1 = 65, the letter "A".
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    // Checked once the whole text is decoded, because one character may span several escapes, as
    // in "%C3%A9".
    if (!isValidUtf8(out)) return std::nullopt;
    return out;
}

// The first n characters (code points) of a UTF-8 text.
std::string Prefix(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(s.substr(0, i));
}

}  // namespace

bool isZelkToken(std::string_view text) {
    if (!text.starts_with(kZelkTokenPrefix) || text.size() == kZelkTokenPrefix.size()) return false;
    const auto rest = text.substr(kZelkTokenPrefix.size());
    if (HasWhiteSpace(rest)) return false;
    // "、" is three bytes in UTF-8, so it is searched as a sequence; in the set above, each of its
    // bytes would match alone.
    return rest.find_first_of(",|;@") == std::string_view::npos &&
           rest.find("\xE3\x80\x81") == std::string_view::npos;
}

std::optional<std::string> moskTokenOf(std::string_view text) {
    if (HasWhiteSpace(text)) return std::nullopt;
    if (text.starts_with(kMoskTokenPrefix)) return std::string(text);
    const QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QUrl::StrictMode);
    if (!url.isValid() || !url.hasQuery()) return std::nullopt;
    // Split while still encoded, so that an escaped "&" or "=" stays inside its value.
    const QByteArray query = url.query(QUrl::FullyEncoded).toUtf8();
    std::optional<std::string> token;
    for (auto pair :
         splitAll(std::string_view(query.constData(), static_cast<std::size_t>(query.size())), '&')) {
        const auto eq = pair.find('=');
        auto key = DecodeQueryComponent(pair.substr(0, eq));
        auto value =
            DecodeQueryComponent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        // One malformed pair rejects the whole link, even when another pair holds a good token.
        if (!key || !value) return std::nullopt;
        // A key given twice keeps its last value.
        if (*key == "token") token = std::move(*value);
    }
    if (!token || token->empty()) return std::nullopt;
    return token;
}

bool isMoskLink(std::string_view text) { return moskTokenOf(text).has_value(); }

enums::ZelkTokenKind ZelkToken::kind() const {
    return moskTokenOf(value_) ? enums::ZelkTokenKind::mosk : enums::ZelkTokenKind::zelk;
}

std::string ZelkToken::secret() const { return moskTokenOf(value_).value_or(value_); }

std::string ZelkToken::label() const { return Prefix(secret(), 12) + "\xE2\x80\xA6"; }

bool sameC24(std::string_view a, const std::optional<std::string>& b) {
    if (!b || a.empty() || b->empty()) return false;
    if (a == *b) return true;
    if (!a.ends_with("/24") && !b->ends_with("/24")) return false;
    auto strip = [](std::string_view s) {
        std::string out(s);
        for (auto at = out.find("/24"); at != std::string::npos; at = out.find("/24")) out.erase(at, 3);
        return out;
    };
    const std::string x = strip(a), y = strip(*b);
    const auto px = splitAll(x, '.'), py = splitAll(y, '.');
    if (px.size() != 4 || py.size() != 4) return false;
    return px[0] == py[0] && px[1] == py[1] && px[2] == py[2];
}

}  // namespace app::common
