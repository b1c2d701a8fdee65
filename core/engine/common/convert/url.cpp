#include "core/engine/common/convert/url.h"

#include <algorithm>
#include <cctype>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>

namespace core::convert::detail {
namespace {

enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int Unhex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

bool ShouldEscape(unsigned char c, Mode mode) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
    if (mode == Mode::kHost || mode == Mode::kZone) {
        switch (c) {
            case '!':
            case '$':
            case '&':
            case '\'':
            case '(':
            case ')':
            case '*':
            case '+':
            case ',':
            case ';':
            case '=':
            case ':':
            case '[':
            case ']':
            case '<':
            case '>':
            case '"':
                return false;
        }
    }
    switch (c) {
        case '-':
        case '_':
        case '.':
        case '~':
            return false;
        case '$':
        case '&':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '=':
        case '?':
        case '@':
            switch (mode) {
                case Mode::kPath:
                    return c == '?';
                case Mode::kPathSegment:
                    return c == '/' || c == ';' || c == ',' || c == '?';
                case Mode::kUserPassword:
                    return c == '@' || c == '/' || c == '?' || c == ':';
                case Mode::kQueryComponent:
                    return true;
                case Mode::kFragment:
                    return false;
                default:
                    break;
            }
    }
    if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
    return true;
}

std::optional<std::string> Unescape(std::string_view s, Mode mode) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
            if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return std::nullopt;
            if (mode == Mode::kZone) {
                const auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
                if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) return std::nullopt;
            }
            i += 3;
            continue;
        }
        if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode))
            return std::nullopt;
        i++;
    }
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%') {
            out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
            i += 2;
        } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
            out.push_back(' ');
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The characters each mode leaves alone, for Boost.URL's encoder.
const boost::urls::grammar::lut_chars& Keep(Mode mode) {
    static const boost::urls::grammar::lut_chars kUnreserved(
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~");
    static const boost::urls::grammar::lut_chars kUser =
        kUnreserved + boost::urls::grammar::lut_chars("$&+,;=");
    static const boost::urls::grammar::lut_chars kPath =
        kUnreserved + boost::urls::grammar::lut_chars("$&+,/:;=@");
    static const boost::urls::grammar::lut_chars kFragment =
        kUnreserved + boost::urls::grammar::lut_chars("$&+,/:;=?@!()*");
    static const boost::urls::grammar::lut_chars kHost =
        kUnreserved + boost::urls::grammar::lut_chars("!$&'()*+,;=:[]<>\"");
    switch (mode) {
        case Mode::kUserPassword:
            return kUser;
        case Mode::kPath:
            return kPath;
        case Mode::kFragment:
            return kFragment;
        case Mode::kHost:
            return kHost;
        default:
            return kUnreserved;
    }
}

std::string Escape(std::string_view s, Mode mode) {
    boost::urls::encoding_opts opts;
    opts.space_as_plus = mode == Mode::kQueryComponent;
    return boost::urls::encode(s, Keep(mode), opts);
}

// The raw path is a valid escaping of itself in path mode.
bool ValidEncodedPath(std::string_view s) {
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '!':
            case '$':
            case '&':
            case '\'':
            case '(':
            case ')':
            case '*':
            case '+':
            case ',':
            case ';':
            case '=':
            case ':':
            case '@':
            case '[':
            case ']':
            case '%':
                continue;
            default:
                if (ShouldEscape(c, Mode::kPath)) return false;
        }
    }
    return true;
}

bool ValidOptionalPort(std::string_view port) {
    if (port.empty()) return true;
    if (port[0] != ':') return false;
    for (char c : port.substr(1)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool ValidUserinfo(std::string_view s) {
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
        switch (c) {
            case '-':
            case '.':
            case '_':
            case ':':
            case '~':
            case '!':
            case '$':
            case '&':
            case '\'':
            case '(':
            case ')':
            case '*':
            case '+':
            case ',':
            case ';':
            case '=':
            case '%':
            case '@':
                continue;
            default:
                return false;
        }
    }
    return true;
}

std::optional<std::string> ParseHost(std::string_view host) {
    if (!host.empty() && host[0] == '[') {
        std::size_t i = host.rfind(']');
        if (i == std::string_view::npos) return std::nullopt;
        if (!ValidOptionalPort(host.substr(i + 1))) return std::nullopt;
        std::size_t zone = host.substr(0, i).find("%25");
        if (zone != std::string_view::npos) {
            auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
            auto h2 = Unescape(host.substr(zone, i - zone), Mode::kZone);
            auto h3 = Unescape(host.substr(i), Mode::kHost);
            if (!h1 || !h2 || !h3) return std::nullopt;
            return *h1 + *h2 + *h3;
        }
    } else if (std::size_t i = host.rfind(':'); i != std::string_view::npos) {
        if (!ValidOptionalPort(host.substr(i))) return std::nullopt;
    }
    return Unescape(host, Mode::kHost);
}

Result<Values> ParseQuery(std::string_view query, bool strict) {
    Values out;
    Error first;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.find(';') != std::string_view::npos) {
            if (!first) first = errors::New("invalid semicolon separator in query");
            continue;
        }
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        auto key = Unescape(pair.substr(0, eq), Mode::kQueryComponent);
        auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                              Mode::kQueryComponent);
        if (!key || !value) {
            if (!first) first = errors::New("invalid URL escape");
            continue;
        }
        out[*key].push_back(std::move(*value));
    }
    if (strict && first) return first;
    return out;
}

}  // namespace

std::string Get(const Values& values, std::string_view key) {
    auto it = values.find(std::string(key));
    return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string EncodeQuery(const Values& values) {
    std::string out;
    for (const auto& [k, vs] : values) {
        const std::string key = Escape(k, Mode::kQueryComponent);
        for (const std::string& v : vs) {
            if (!out.empty()) out.push_back('&');
            out += key;
            out.push_back('=');
            out += Escape(v, Mode::kQueryComponent);
        }
    }
    return out;
}

Values ParseQueryLenient(std::string_view query) { return *ParseQuery(query, false); }
Result<Values> ParseQueryStrict(std::string_view query) { return ParseQuery(query, true); }

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

std::string Url::Hostname() const {
    std::string_view h = host;
    std::size_t colon = h.rfind(':');
    if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) h = h.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return std::string(h);
}

std::string Url::Port() const {
    std::string_view h = host;
    std::size_t colon = h.rfind(':');
    if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon)))
        return std::string(h.substr(colon + 1));
    return {};
}

Values Url::Query() const { return ParseQueryLenient(rawQuery); }

std::string Url::EscapedPath() const {
    if (!rawPath.empty() && ValidEncodedPath(rawPath)) {
        auto p = Unescape(rawPath, Mode::kPath);
        if (p && *p == path) return rawPath;
    }
    if (path == "*") return "*";
    return Escape(path, Mode::kPath);
}

std::string Url::UserinfoText() const {
    if (!hasUser) return {};
    std::string out = Escape(username, Mode::kUserPassword);
    if (hasPassword) out += ":" + Escape(password, Mode::kUserPassword);
    return out;
}

std::string Url::String() const {
    std::string out;
    if (!scheme.empty()) out += scheme + ":";
    if (!opaque.empty()) {
        out += opaque;
    } else {
        if (!scheme.empty() || !host.empty() || hasUser) {
            if (!host.empty() || !path.empty() || hasUser) out += "//";
            if (hasUser) out += UserinfoText() + "@";
            if (!host.empty()) out += Escape(host, Mode::kHost);
        }
        std::string p = EscapedPath();
        if (!p.empty() && p[0] != '/' && !host.empty()) out.push_back('/');
        if (out.empty()) {
            std::string_view segment = std::string_view(p).substr(0, p.find('/'));
            if (segment.find(':') != std::string_view::npos) out += "./";
        }
        out += p;
    }
    if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
    if (!fragment.empty()) out += "#" + Escape(fragment, Mode::kFragment);
    return out;
}

Result<Url> ParseUrl(std::string_view raw) {
    static const Error kInvalid = errors::New("invalid URL");
    std::size_t hash = raw.find('#');
    std::string_view rest = raw.substr(0, hash);
    std::string_view frag = hash == std::string_view::npos ? std::string_view() : raw.substr(hash + 1);
    for (char c : rest) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return errors::New("net/url: invalid control character in URL");
    }
    Url u;
    // Scheme.
    for (std::size_t i = 0; i < rest.size(); i++) {
        char c = rest[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            if (i == 0) break;
            continue;
        }
        if (c == ':') {
            if (i == 0) return errors::New("missing protocol scheme");
            u.scheme = std::string(rest.substr(0, i));
            for (char& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            rest.remove_prefix(i + 1);
        }
        break;
    }
    if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
        u.forceQuery = true;
        rest.remove_suffix(1);
    } else if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
        u.rawQuery = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (rest.empty() || rest[0] != '/') {
        if (!u.scheme.empty()) {
            u.opaque = std::string(rest);
            rest = {};
        } else {
            std::string_view segment = rest.substr(0, rest.find('/'));
            if (segment.find(':') != std::string_view::npos) return kInvalid;
        }
    }
    if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
            rest = authority.substr(slash);
            authority = authority.substr(0, slash);
        }
        std::size_t at = authority.rfind('@');
        auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
        if (!host) return kInvalid;
        u.host = std::move(*host);
        if (at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            if (!ValidUserinfo(userinfo)) return errors::New("net/url: invalid userinfo");
            u.hasUser = true;
            std::size_t colon = userinfo.find(':');
            auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
            if (!name) return kInvalid;
            u.username = std::move(*name);
            if (colon != std::string_view::npos) {
                auto pass = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
                if (!pass) return kInvalid;
                u.hasPassword = true;
                u.password = std::move(*pass);
            }
        }
    }
    auto path = Unescape(rest, Mode::kPath);
    if (!path) return kInvalid;
    u.path = std::move(*path);
    if (Escape(u.path, Mode::kPath) != rest) u.rawPath = std::string(rest);
    if (!frag.empty()) {
        auto f = Unescape(frag, Mode::kFragment);
        if (!f) return kInvalid;
        u.fragment = std::move(*f);
    }
    return u;
}

}  // namespace core::convert::detail
