/*
 * Turns HTTP/1 heads into structured requests and responses and edits their header fields for
 * proxying. ReadHead collects bytes from a buffered connection up to the blank line, and its
 * result is meant for the two parsers, which share the line splitter, the field parser and the
 * framing check. Field names are stored in canonical form, and look-ups canonicalise only the name
 * asked for. Body framing and the close decision are worked out while parsing and kept beside the
 * header, so dropping hop-by-hop fields later does not lose them.
 */
#include "core/engine/listener/http/message.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>

namespace core::httplistener {

// Covers both limits: ReadHead returns it for too many bytes without an end, parseFields for too
// many lines. Syntax failures use the other sentinel, so a caller can tell them apart.
const Error ErrHeadTooLarge = errors::Sentinel("http: request header too large");
const Error ErrMalformed = errors::Sentinel("http: malformed message");

namespace {

// ASCII only and independent of the locale; bytes outside A to Z pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A table rather than a search per byte: every header name of every request goes through it.
constexpr std::array<bool, 256> kTokenChars = [] {
    // Control bytes, space, DEL and bytes from 128 up stay false. The second loop then takes the
    // separators out of the printable range.
    std::array<bool, 256> t{};
    for (int c = 33; c < 127; ++c) t[size_t(c)] = true;
    for (char c : std::string_view("\"(),/:;<=>?@[\\]{}")) t[static_cast<unsigned char>(c)] = false;
    return t;
}();

// The parameter is unsigned so that a byte such as 0xE9 indexes entry 233; as a signed char it
// could become a negative index.
bool isTokenChar(unsigned char c) { return kTokenChars[c]; }

// Strips spaces and tabs only. The result views the caller's storage, so it must not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Splits the head into lines (CRLF or LF); the empty line that ends it is not included.
std::vector<std::string_view> lines(std::string_view head) {
    // The views point into head, which has to stay alive and unchanged while they are used.
    std::vector<std::string_view> out;
    out.reserve(size_t(std::count(head.begin(), head.end(), '\n')) + 1);  // one allocation per head
    while (!head.empty()) {
        size_t nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        out.push_back(line);
        // A last line without a newline is still kept; this also stops nl + 1 from wrapping to 0
        // and looping forever.
        if (nl == std::string_view::npos) break;
        head.remove_prefix(nl + 1);
    }
    return out;
}

// Takes exactly eight characters, and the size test comes first because the digits are read by
// index. Any minor digit passes but the major must be 1, so "HTTP/2.0" fails.
bool parseVersion(std::string_view v, int& major, int& minor) {
    if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
    if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
    major = v[5] - '0';
    minor = v[7] - '0';
    return major == 1;
}

// Header lines after the first; obsolete line folding and bytes that break a header are refused.
Error parseFields(const std::vector<std::string_view>& ls, Header& header) {
    // Needs at least the start line in ls: with an empty vector the subtraction would wrap. Both
    // parsers refuse an empty head before calling.
    if (ls.size() - 1 > kMaxHeaderCount) return ErrHeadTooLarge;
    for (size_t i = 1; i < ls.size(); ++i) {
        std::string_view l = ls[i];
        size_t colon = l.find(':');
        if (colon == 0 || colon == std::string_view::npos) return ErrMalformed;
        std::string_view name = l.substr(0, colon);
        for (unsigned char c : name) {
            // This also refuses a space before the colon, as in "Host : a", and a folded line,
            // since that starts with a space or tab.
            if (!isTokenChar(c)) return ErrMalformed;
        }
        std::string_view value = trim(l.substr(colon + 1));
        for (unsigned char c : value) {
            // Tabs inside a value and bytes from 128 up are let through. A stray CR is refused
            // here, because lines() strips just one at the end of a line.
            if ((c < 32 && c != '\t') || c == 127) return ErrMalformed;
        }
        header.Add(CanonicalHeaderKey(name), std::string(value));
    }
    return {};
}

// The body framing the headers state; a bad or conflicting length is malformed.
Error framing(const Header& header, bool& chunked, int64_t& length) {
    std::vector<std::string> te = header.Values("Transfer-Encoding");
    if (!te.empty()) {
        // Only a single field holding just "chunked" is accepted, in any letter case; "gzip,
        // chunked" is malformed.
        if (te.size() != 1 || !equalFold(trim(te[0]), "chunked")) return ErrMalformed;
        chunked = true;
        length = -1;
        return {};
    }
    std::vector<std::string> cl = header.Values("Content-Length");
    // With neither header present both outputs keep the caller's values, and each parser decides
    // what that means.
    if (cl.empty()) return {};
    std::string_view first = trim(cl[0]);
    for (const std::string& v : cl) {
        // Repeated lengths are tolerated when their trimmed text is identical: "5" and "5" pass,
        // "5" and "05" do not.
        if (trim(v) != first) return ErrMalformed;
    }
    int64_t n = 0;
    auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), n);
    // The whole value must be consumed: for "5, 5" the conversion stops at the comma and the value
    // is refused. Overflow shows up in ec.
    if (ec != std::errc() || end != first.data() + first.size() || n < 0 || first.empty())
        return ErrMalformed;
    length = n;
    return {};
}

// Searches every field of that name as a comma-separated list, ignoring case, so "keep-alive,
// Upgrade" contains "upgrade". Only whole elements match.
bool hasToken(const Header& header, std::string_view name, std::string_view token) {
    for (const std::string& v : header.Values(name)) {
        std::string_view rest = v;
        while (!rest.empty()) {
            size_t comma = rest.find(',');
            if (equalFold(trim(rest.substr(0, comma)), token)) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

}  // namespace

// Upper-cases the first letter and each letter after a hyphen, and lower-cases the rest:
// "x-forwarded-FOR" becomes "X-Forwarded-For". A name with a non-token byte is returned untouched.
// isKeyOf repeats these rules and must change together with them.
std::string CanonicalHeaderKey(std::string_view name) {
    std::string out(name);
    for (unsigned char c : name) {
        if (!isTokenChar(c)) return out;
    }
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

namespace {

// Whether key is CanonicalHeaderKey(name), without building that: every request's look-ups and
// removals of hop-by-hop headers come here, and a longer name would cost an allocation each.
bool isKeyOf(std::string_view key, std::string_view name) {
    if (key.size() != name.size()) return false;
    for (unsigned char c : name) {
        if (!isTokenChar(c)) return key == name;
    }
    bool upper = true;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (key[i] != c) return false;
        upper = c == '-';
    }
    return true;
}

}  // namespace

// Returns the first match. An absent field and an empty one both give an empty string; Has tells
// them apart.
std::string Header::Get(std::string_view name) const {
    for (const auto& [k, v] : fields_) {
        if (isKeyOf(k, name)) return v;
    }
    return {};
}

bool Header::Has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](const auto& f) { return isKeyOf(f.first, name); });
}

std::vector<std::string> Header::Values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : fields_) {
        if (isKeyOf(k, name)) out.push_back(v);
    }
    return out;
}

// Stores the name as given. It must already be canonical, as parseFields makes it, or look-ups and
// Del will miss it: a stored "host" is not found by asking for "host".
void Header::Add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

// Replaces every field of that name by one, which moves to the end of the list.
void Header::Set(std::string name, std::string value) {
    std::string key = CanonicalHeaderKey(name);
    Del(key);
    fields_.emplace_back(std::move(key), std::move(value));
}

void Header::Del(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return isKeyOf(f.first, name); });
}

Result<Request> ParseRequestHead(std::string_view head) {
    std::vector<std::string_view> ls = lines(head);
    if (ls.empty()) return ErrMalformed;
    std::string_view first = ls[0];
    size_t s1 = first.find(' ');
    size_t s2 = s1 == std::string_view::npos ? s1 : first.find(' ', s1 + 1);
    // The line must hold exactly two spaces, so doubled spaces or a missing version are refused.
    if (s2 == std::string_view::npos || first.find(' ', s2 + 1) != std::string_view::npos)
        return ErrMalformed;
    Request r;
    r.method = std::string(first.substr(0, s1));
    r.target = std::string(first.substr(s1 + 1, s2 - s1 - 1));
    if (r.method.empty() || r.target.empty()) return ErrMalformed;
    for (unsigned char c : r.method) {
        if (!isTokenChar(c)) return ErrMalformed;
    }
    for (unsigned char c : r.target) {
        if (c <= 32 || c >= 127) return ErrMalformed;
    }
    if (!parseVersion(first.substr(s2 + 1), r.major, r.minor)) return ErrMalformed;
    if (Error err = parseFields(ls, r.header)) return err;

    std::string_view t = r.target;
    if (r.method == "CONNECT") {
        // Authority form; a URL in its place is read the way the target names it.
        if (size_t p = t.find("://"); p != std::string_view::npos && t[0] != '/') t.remove_prefix(p + 3);
        r.url.host = std::string(t.substr(0, t.find('/')));
    } else if (t[0] == '/' || t == "*") {
        r.url.path = std::string(t);
    } else {
        size_t p = t.find("://");
        if (p == std::string_view::npos) return ErrMalformed;
        for (char c : t.substr(0, p)) r.url.scheme.push_back(lower(c));
        std::string_view rest = t.substr(p + 3);
        size_t slash = rest.find_first_of("/?#");
        // Cutting the authority off first keeps an '@' in the path or query from being taken for
        // user information.
        std::string_view authority = rest.substr(0, slash);
        // User information has no place in a proxied URL's host.
        if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        r.url.host = std::string(authority);
        std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
        if (size_t hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
        r.url.path = path.empty() || path[0] != '/' ? "/" + std::string(path) : std::string(path);
    }
    r.host = r.header.Get("Host");
    if (r.host.empty()) r.host = r.url.host;
    if (Error err = framing(r.header, r.chunked, r.contentLength)) return err;
    // A request without framing headers has no body. ParseResponseHead makes no such adjustment,
    // so its length stays as Response initialised it.
    if (!r.chunked && r.contentLength < 0) r.contentLength = 0;
    // HTTP/1.0 closes unless keep-alive is asked for; later minors stay open unless close is
    // stated.
    r.close = r.minor == 0 ? !hasToken(r.header, "Connection", "keep-alive")
                           : hasToken(r.header, "Connection", "close");
    return r;
}

Result<Response> ParseResponseHead(std::string_view head) {
    std::vector<std::string_view> ls = lines(head);
    if (ls.empty()) return ErrMalformed;
    std::string_view first = ls[0];
    // Twelve characters are the shortest valid line, "HTTP/1.1 200"; this check makes the fixed
    // offsets below valid. The reason phrase is optional.
    if (first.size() < 12 || first[8] != ' ') return ErrMalformed;
    Response r;
    if (!parseVersion(first.substr(0, 8), r.major, r.minor)) return ErrMalformed;
    std::string_view code = first.substr(9, 3);
    for (char c : code) {
        if (c < '0' || c > '9') return ErrMalformed;
    }
    r.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    if (r.status < 100) return ErrMalformed;
    if (first.size() > 12) {
        if (first[12] != ' ') return ErrMalformed;
        r.reason = std::string(first.substr(13));
    }
    if (Error err = parseFields(ls, r.header)) return err;
    if (Error err = framing(r.header, r.chunked, r.contentLength)) return err;
    if (r.minor == 0) {
        r.close = !hasToken(r.header, "Connection", "keep-alive");
    } else {
        r.close = hasToken(r.header, "Connection", "close");
    }
    return r;
}

// The coroutine holds conn by reference, so the connection must outlive the task. Bytes after the
// head stay in the reader for the body.
Task<Result<std::string>> ReadHead(net::BufferedConn& conn) {
    const net::BufReaderPtr& r = conn.Reader();
    if (!r) co_return net::ErrReaderDropped;
    size_t scanned = 0;
    for (;;) {
        std::span<uint8_t> b = r->BufferedBytes();
        std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
        // Empty lines before a request line are skipped, as clients may send them after a body.
        while (scanned == 0 && !text.empty() && (text[0] == '\r' || text[0] == '\n')) {
            r->Consume(1);
            b = r->BufferedBytes();
            text = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
        }
        // Resumes just before the bytes already searched, so a head arriving in small pieces is
        // not rescanned from its start each time.
        size_t from = scanned > 3 ? scanned - 3 : 0;
        size_t end = std::string_view::npos;
        for (size_t i = from; i < text.size(); ++i) {
            if (text[i] != '\n') continue;
            if (i >= 1 && text[i - 1] == '\n') {
                end = i + 1;
                break;
            }
            if (i >= 2 && text[i - 1] == '\r' && text[i - 2] == '\n') {
                end = i + 1;
                break;
            }
        }
        if (end != std::string_view::npos) {
            // Copied before Consume, because text is only a view of the reader's buffer.
            std::string head(text.substr(0, end));
            r->Consume(end);
            co_return head;
        }
        scanned = text.size();
        if (text.size() >= kMaxHeadBytes) co_return ErrHeadTooLarge;
        // A full buffer has no room for the extra byte peeked next, so it doubles, up to the head
        // limit.
        if (text.size() >= r->Size()) r->Grow(std::min(r->Size() * 2, kMaxHeadBytes));
        // Asking for one byte more than is buffered means the bytes already searched cannot
        // satisfy the call.
        net::PeekResult p = co_await r->Peek(int64_t(text.size() + 1));
        // An error that came with new bytes is held back for one more pass, since those bytes may
        // complete the head.
        if (p.err && p.data.size() <= text.size()) co_return p.err;
    }
}

std::string_view StatusText(int code) {
    switch (code) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 413:
            return "Request Entity Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            // Unlisted codes give an empty text, which the caller must be ready for.
            return "";
    }
}

// Looks at Connection alone, so it has to be asked before removeHopByHopHeaders deletes that
// field.
bool isUpgradeRequest(const Header& header) { return hasToken(header, "Connection", "Upgrade"); }

void removeProxyHeaders(Header& header) {
    header.Del("Proxy-Connection");
    header.Del("Proxy-Authenticate");
    header.Del("Proxy-Authorization");
}

void removeHopByHopHeaders(Header& header) {
    removeProxyHeaders(header);
    header.Del("TE");
    header.Del("Trailers");
    header.Del("Transfer-Encoding");
    header.Del("Upgrade");
    // Get returns a copy, so the names listed in it can still be walked after the field itself is
    // deleted. With "close, X-Foo", X-Foo is removed too.
    std::string connections = header.Get("Connection");
    header.Del("Connection");
    std::string_view rest = connections;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view name = trim(rest.substr(0, comma));
        if (!name.empty()) header.Del(name);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace core::httplistener
