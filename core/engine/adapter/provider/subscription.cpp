/*
 * Turns a header of semicolon-separated name=value fields into four 64-bit figures.
 * NewSubscriptionInfo normalises the whole text, then walks it field by field and hands each value
 * to parseValue, whose failure costs only that field. Values of unknown names are parsed as well,
 * so a bad one is logged too.
 */
#include "core/engine/adapter/provider/subscription.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/log/log.h"

namespace core::adapter::provider {

Result<int64_t> parseValue(std::string_view text) {
    const std::string s(text);
    auto fail = [&] { return gofmt::Errorf("failed to parse value '%s'", s); };
    // strtoll and strtod skip leading blanks and accept hex and "inf"; the header's numbers are
    // plain decimals.
    if (s.empty() ||
        !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '+' || s[0] == '-' || s[0] == '.'))
        return fail();
    for (char c : s) {
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' || c == 'e' ||
              c == 'E'))
            return fail();
    }
    char* end = nullptr;
    errno = 0;
    // The integer reading comes first because a double is exact only up to 53 bits:
    // 9007199254740993 would come back as 9007199254740992. An overflow sets errno and falls
    // through to the real reading.
    long long i = std::strtoll(s.c_str(), &end, 10);
    if (errno == 0 && end == s.c_str() + s.size()) return static_cast<int64_t>(i);
    errno = 0;
    double f = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(f)) return fail();
    // Truncated toward zero; beyond the 64-bit range the conversion saturates.
    if (f >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (f <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(f);
}

SubscriptionInfo NewSubscriptionInfo(std::string_view header) {
    std::string text;
    text.reserve(header.size());
    for (char c : header) {
        // Spaces go even inside a value, so "Total = 1 0" is read as "total=10".
        if (c == ' ') continue;
        text += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    SubscriptionInfo info;
    std::string_view rest = text;
    for (;;) {
        size_t cut = rest.find(';');
        std::string_view part = rest.substr(0, cut);
        if (size_t eq = part.find('='); eq != std::string_view::npos) {
            std::string_view name = part.substr(0, eq);
            auto value = parseValue(part.substr(eq + 1));
            if (!value) {
                log::Warnln("[Provider] get subscription-userinfo: %s", value.Err().Message());
            } else if (name == "upload") {
                // A repeated name overwrites, so the last value that parses wins.
                info.Upload = *value;
            } else if (name == "download") {
                info.Download = *value;
            } else if (name == "total") {
                info.Total = *value;
            } else if (name == "expire") {
                info.Expire = *value;
            }
        }
        // The last field has no semicolon; substr has already taken the whole rest for it.
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return info;
}

}  // namespace core::adapter::provider
