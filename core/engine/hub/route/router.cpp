// The request router, the answer conventions, the bearer-secret guard, cross-origin answers, and
// the routes of the server itself: greeting, version, debug and the static UI.

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/gofmt/marshal_json.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/config/raw_config.h"
#include "core/engine/hub/route/internal.h"

namespace core::route {

namespace {

// Carries an HTTP request from the first checks to its handler. Router::Serve refuses unwanted
// Host and Origin values, answers a preflight or adds cross-origin headers, matches the path
// against the route table, checks the bearer secret, and hands params and wildcard to the handler
// inside the Request. Handlers answer through the render functions, which turn a failed encoding
// into a 500. router() fills the table, and since the first route that fits path and method wins,
// the order of registration matters.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Header names and JSON keys are compared with this. The cast to unsigned char matters because
// tolower is undefined for negative char values, which bytes above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

// "content-type" -> "Content-Type"
std::string canonicalHeader(std::string_view s) {
    std::string out(s);
    bool up = true;
    for (char& c : out) {
        c = up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
               : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The next letter is raised only after a dash, so "x-my-header" becomes "X-My-Header".
        // headerAllowed compares exact strings and relies on this form.
        up = c == '-';
    }
    return out;
}

// Patterns and request paths both go through this split, so their segments line up one to one.
// Empty segments are kept: "/" gives one empty segment, "/ui" gives "ui", and "/ui/" gives "ui"
// and "". A trailing slash therefore makes a different path.
std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> out;
    size_t start = 1;
    if (path.empty() || path[0] != '/') start = 0;
    // The bound is inclusive so that a path ending in a slash still yields its last empty segment.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        out.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

int unhex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes percent escapes and fails as a whole on a malformed one, rather than returning
// half-decoded text. "a%2Fb" gives "a/b", while "%4" and "%zz" give nullopt. A plus sign means a
// space in query strings but stands for itself in paths, hence the flag.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Both hex digits must lie inside the string: for "%41" i is 0 and 2 is below the size
            // 3, but "%4" stops here.
            if (i + 2 >= s.size()) return std::nullopt;
            int h = unhex(s[i + 1]), l = unhex(s[i + 2]);
            if (h < 0 || l < 0) return std::nullopt;
            out.push_back(static_cast<char>(h * 16 + l));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// ---- cross-origin ----

bool originAllowed(const Cors& cors, std::string_view origin) {
    // An empty list means no restriction, and allOrigins follows the same rule; the two must stay
    // in step.
    if (cors.AllowOrigins.empty()) return true;
    std::string o = asciiLower(origin);
    for (const std::string& entry : cors.AllowOrigins) {
        if (entry == "*") return true;
        std::string e = asciiLower(entry);
        size_t star = e.find('*');
        if (star == std::string::npos) {
            if (e == o) return true;
            continue;
        }
        std::string prefix = e.substr(0, star), suffix = e.substr(star + 1);
        // The length test keeps prefix and suffix from sharing characters: for "ab*ba" the origin
        // "aba" starts and ends correctly but has 3 characters where 4 are needed.
        if (o.size() >= prefix.size() + suffix.size() && o.compare(0, prefix.size(), prefix) == 0 &&
            o.compare(o.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    }
    return false;
}

bool allOrigins(const Cors& cors) {
    if (cors.AllowOrigins.empty()) return true;
    return std::find(cors.AllowOrigins.begin(), cors.AllowOrigins.end(), "*") != cors.AllowOrigins.end();
}

bool methodAllowed(std::string_view m) {
    static const char* const kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    std::string u = upper(m);
    for (const char* k : kMethods) {
        if (u == k) return true;
    }
    return false;
}

// Expects the spelling made by canonicalHeader; "content-type" as sent would not match.
bool headerAllowed(const std::string& canonical) {
    return canonical == "Content-Type" || canonical == "Authorization" || canonical == "Origin";
}

// True when the request was a preflight and has been answered.
Task<bool> applyCors(const Cors& cors, Request& r, ResponseWriter& w) {
    std::string origin = r.Header("Origin");
    // An OPTIONS request is a preflight only if it also names an origin and a requested method.
    // Otherwise it goes on to the routes like other requests.
    if (r.method == "OPTIONS" && r.HasHeader("Origin") &&
        !r.Header("Access-Control-Request-Method").empty()) {
        // Set before the verdict, so refusals carry it too and a cache does not reuse an answer
        // for a different origin, method or header list.
        w.AddHeader("Vary", "Origin");
        w.AddHeader("Vary", "Access-Control-Request-Method");
        w.AddHeader("Vary", "Access-Control-Request-Headers");
        std::string method = upper(r.Header("Access-Control-Request-Method"));
        std::vector<std::string> requested;
        std::stringstream hs(r.Header("Access-Control-Request-Headers"));
        for (std::string h; std::getline(hs, h, ',');) {
            std::string t = trim(h);
            if (!t.empty()) requested.push_back(canonicalHeader(t));
        }
        // One unlisted header is enough to refuse the whole preflight. With no requested headers,
        // all_of is true for the empty list.
        bool ok = originAllowed(cors, origin) && methodAllowed(method) &&
                  std::all_of(requested.begin(), requested.end(), headerAllowed);
        // A refused preflight still gets status 200; the browser sees the refusal in the missing
        // Access-Control-Allow-Origin header.
        if (ok) {
            w.SetHeader("Access-Control-Allow-Origin", allOrigins(cors) ? "*" : origin);
            w.SetHeader("Access-Control-Allow-Methods", method);
            if (!requested.empty()) {
                std::string joined;
                for (const auto& h : requested) {
                    if (!joined.empty()) joined += ", ";
                    joined += h;
                }
                w.SetHeader("Access-Control-Allow-Headers", joined);
            }
            if (cors.AllowPrivateNetwork && r.Header("Access-Control-Request-Private-Network") == "true")
                w.SetHeader("Access-Control-Allow-Private-Network", "true");
            // Seconds: a browser may reuse this verdict for five minutes before it asks again.
            w.SetHeader("Access-Control-Max-Age", "300");
        }
        (void)co_await w.Reply(200, "");
        co_return true;
    }
    w.AddHeader("Vary", "Origin");
    // The header is placed on the writer before routing, so later error answers such as 401 or 404
    // are readable by the calling page too. A request from an origin not on the list is not
    // stopped here; it just lacks the header.
    if (!origin.empty() && originAllowed(cors, origin) && methodAllowed(r.method))
        w.SetHeader("Access-Control-Allow-Origin", allOrigins(cors) ? "*" : origin);
    co_return false;
}

// ---- the server's own routes ----

Task<void> hello(Request&, ResponseWriter& w) {
    {
        json answer = json{{"hello", "korvan"}};
        co_await renderJSON(w, 200, answer);
    }
}

Task<void> version(Request&, ResponseWriter& w) {
    {
        json answer = json{{"halvect", true}, {"version", std::string(config::kCoreVersion)}};
        co_await renderJSON(w, 200, answer);
    }
}

std::string contentTypeOf(const std::string& path) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".ico", "image/vnd.microsoft.icon"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webmanifest", "application/manifest+json"},
        {".map", "application/json"},
    };
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    // The dot must come after the last slash, so a dot in a folder name is not taken for an
    // extension: "a.d/readme" falls through to the default type, while "app.min.JS" is looked up
    // as ".js".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        std::string ext = asciiLower(path.substr(dot));
        for (const auto& [e, t] : kTypes) {
            if (ext == e) return t;
        }
    }
    return "application/octet-stream";
}

// The static UI: the path after /ui names a file below the folder; ".." never climbs out.
Task<void> serveUI(Request& r, ResponseWriter& w) {
    std::string folder = UIPath();
    // Decoding comes before the split, so an escaped "%2e%2e" or "%2F" is seen below as the dots
    // or slash it stands for.
    std::optional<std::string> rel = pathUnescape(r.wildcard);
    if (folder.empty() || !rel) {
        co_await renderText(w, 404, "404 page not found\n");
        co_return;
    }
    std::vector<std::string> clean;
    for (const std::string& seg : splitPath("/" + *rel)) {
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // At the top there is nothing left to drop, so the step is ignored: "../../x" leaves
            // just "x", and "a/../b" leaves "b".
            if (!clean.empty()) clean.pop_back();
            continue;
        }
        clean.push_back(seg);
    }
    std::string file = folder;
    for (const auto& seg : clean) file += "/" + seg;
    // Runs through runtime::Blocking because it touches the disk. It owns a copy of the file name
    // and reports each failure as nullopt, which becomes the 404 below.
    auto read = [file]() -> std::optional<std::pair<std::string, std::string>> {
        struct stat st {};
        std::string path = file;
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        // A folder is answered with its index.html; "/ui/" leaves no segments and so takes this
        // way with the UI folder itself.
        if (S_ISDIR(st.st_mode)) {
            path += "/index.html";
            if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        }
        if (!S_ISREG(st.st_mode)) return std::nullopt;
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The final path goes back with the data, since the content type must come from
        // "index.html" and not from the folder name asked for.
        return std::make_pair(path, std::move(data));
    };
    auto found = co_await runtime::Blocking(std::move(read));
    if (!found) {
        co_await renderText(w, 404, "404 page not found\n");
        co_return;
    }
    w.SetHeader("Content-Type", contentTypeOf(found->first));
    // Serve lets HEAD requests use GET routes, so the body is withheld here.
    const std::string_view body = r.method == "HEAD" ? std::string_view() : std::string_view(found->second);
    (void)co_await w.Reply(200, body);
}

}  // namespace

// ---- requests ----

std::string Request::Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return {};
}

bool Request::HasHeader(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return true;
    }
    return false;
}

// Returns the first value that decodes. "a" without an equals sign gives an empty string, a
// missing key gives nullopt, and in "a=%zz&a=1" the malformed pair is passed over and "1" is
// returned.
std::optional<std::string> Request::Query(std::string_view name) const {
    std::string_view q = rawQuery;
    while (!q.empty()) {
        size_t amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        auto key = unescape(pair.substr(0, eq), true);
        if (!key || *key != name) continue;
        if (eq == std::string_view::npos) return std::string();
        auto value = unescape(pair.substr(eq + 1), true);
        if (value) return value;
    }
    return std::nullopt;
}

std::optional<std::string> pathUnescape(std::string_view s) { return unescape(s, false); }

// Route parameters are stored as they stand in the path, so a handler gets the decoded name here.
// A malformed escape gives the raw text back, and an unknown parameter gives "".
std::string getEscapeParam(const Request& r, const std::string& name) {
    auto it = r.params.find(name);
    if (it == r.params.end()) return {};
    auto decoded = pathUnescape(it->second);
    return decoded ? *decoded : it->second;
}

// ---- answers ----

Error encodeLine(std::string& buf, const json& v) {
    // Cleared first, so after a failed encoding the buffer is empty and holds no earlier text.
    buf.clear();
    Result<std::string> text = gofmt::MarshalJSON(v);
    if (!text) return text.Err();
    buf = std::move(*text);
    buf.push_back('\n');
    return Error();
}

Task<void> renderJSON(ResponseWriter& w, int status, const json& v) {
    std::string buf;
    // Encoding finishes before anything is sent, which leaves the status free to become 500 on
    // failure.
    if (Error err = encodeLine(buf, v)) {
        co_await renderText(w, 500, err.Message());
        co_return;
    }
    w.SetHeader("Content-Type", "application/json");
    (void)co_await w.Reply(status, buf);
}

Task<void> renderJSONOffLoop(ResponseWriter& w, std::function<Result<json>()> build) {
    // Building and encoding run as one blocking job. Whatever build captures must stay valid until
    // that job ends, and an error from either step travels on as the Result and is answered with
    // 500.
    auto work = [build = std::move(build)]() -> Result<std::string> {
        Result<json> v = build();
        if (!v) return v.Err();
        std::string buf;
        if (Error err = encodeLine(buf, *v)) return err;
        return buf;
    };
    co_await renderJSONTextOffLoop(w, std::move(work));
}

Task<void> renderJSONTextOffLoop(ResponseWriter& w, std::function<Result<std::string>()> encode) {
    Result<std::string> text = co_await runtime::Blocking(std::move(encode));
    if (!text) {
        co_await renderText(w, 500, text.Err().Message());
        co_return;
    }
    w.SetHeader("Content-Type", "application/json");
    (void)co_await w.Reply(200, *text);
}

Task<void> renderError(ResponseWriter& w, int status, std::string_view message) {
    {
        json answer = json{{"message", std::string(message)}};
        co_await renderJSON(w, status, answer);
    }
}

Task<void> renderText(ResponseWriter& w, int status, std::string_view text) {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    (void)co_await w.Reply(status, text);
}

Task<void> renderNoContent(ResponseWriter& w) { (void)co_await w.Reply(204, ""); }

Result<json> decodeBody(const Request& r) {
    // With exceptions switched off, the parser marks bad input as discarded. An empty body is bad
    // input too, while any valid JSON passes, including null or an array.
    json v = json::parse(r.body, nullptr, false);
    if (v.is_discarded()) return errors::New("invalid JSON body");
    return v;
}

// An exact key beats one that differs only in case: with "Mode" and "mode" both present, asking
// for "mode" finds the second. The pointer leads into obj, so it is good only while obj lives
// unchanged.
const json* lookupKey(const json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto exact = obj.find(std::string(key));
    if (exact != obj.end()) return &*exact;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (iequals(it.key(), key)) return &it.value();
    }
    return nullptr;
}

// ---- guard ----

// The digests are compared, so neither the time nor an early return tells the secret's length.
bool safeEqual(std::string_view a, std::string_view b) {
    unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
    ::SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
    return CRYPTO_memcmp(da, db, sizeof(da)) == 0;
}

// ---- request origin ----

std::string hostOfAuthority(std::string_view authority) {
    // Strips port, brackets and trailing dots: "[::1]:9090" gives "::1" and "LOCALHOST.:80" gives
    // "localhost". A colon marks a port only if it is the sole one, so a bare "::1" stays whole.
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
        host = host.substr(0, colon);
    }
    std::string out = asciiLower(host);
    while (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

bool isLoopbackHost(std::string_view host) {
    constexpr std::string_view kLocal = "localhost", kBelow = ".localhost";
    if (host == kLocal) return true;
    if (host.size() > kBelow.size() && host.substr(host.size() - kBelow.size()) == kBelow) return true;
    Result<netip::Addr> ip = netip::ParseAddr(host);
    return ip && ip->Unmap().IsLoopback();
}

namespace {

// A page whose own DNS name resolves to this server still sends that name in Host, and is turned
// away here. The check is off when no host list is set, and a request without Host passes. Literal
// addresses need anyAddress unless they are loopback or listed.
bool hostAllowed(const Router& router, const Request& r) {
    if (!router.hosts || !r.HasHeader("Host")) return true;
    std::string host = hostOfAuthority(r.Header("Host"));
    if (isLoopbackHost(host)) return true;
    if (std::find(router.hosts->begin(), router.hosts->end(), host) != router.hosts->end()) return true;
    return router.anyAddress && static_cast<bool>(netip::ParseAddr(host));
}

// Without a secret, a page of another site may drive the API only from this machine's own names:
// any web page the user opens could otherwise send it requests.
bool originAllowedWithoutSecret(const Request& r) {
    if (!r.HasHeader("Origin")) return true;
    std::string origin = r.Header("Origin");
    size_t scheme = origin.find("://");
    if (scheme == std::string::npos) return false;  // "null" and other opaque origins
    std::string_view authority = std::string_view(origin).substr(scheme + 3);
    authority = authority.substr(0, authority.find('/'));
    if (isLoopbackHost(hostOfAuthority(authority))) return true;
    return r.HasHeader("Host") && iequals(authority, r.Header("Host"));  // same origin
}

}  // namespace

// Callers skip this when no secret is set.
bool authenticate(const Request& r, const std::string& secret) {
    if (r.Header("Upgrade") == "websocket") {
        // Browser scripts cannot set an Authorization header on a WebSocket, so the token may come
        // in the query. A non-empty token decides alone; the header is not tried after a wrong
        // one.
        std::string token = r.QueryValue("token");
        if (!token.empty()) return safeEqual(token, secret);
    }
    std::string header = r.Header("Authorization");
    size_t space = header.find(' ');
    if (space == std::string::npos) return false;
    // The scheme is matched with exact case, and everything after the first space is the token: in
    // "Bearer abc" the space is at 6 and the token starts at 7.
    return header.compare(0, space, "Bearer") == 0 &&
           safeEqual(std::string_view(header).substr(space + 1), secret);
}

// ---- router ----

void Router::Handle(std::string method, std::string_view pattern, bool guarded, Handler h) {
    // An empty method accepts any method. Serve tries routes in the order they are added here, so
    // a narrow pattern must precede a wildcard that also covers it.
    routes_.push_back(Route{std::move(method), splitPath(pattern), guarded, std::move(h)});
}

Task<void> Router::Serve(Request& r, ResponseWriter& w) const {
    if (!hostAllowed(*this, r)) {
        co_await renderError(w, 403, "Host not allowed");
        co_return;
    }
    if (secret.empty() && !originAllowedWithoutSecret(r)) {
        co_await renderError(w, 403, "Cross-origin requests need a secret");
        co_return;
    }
    // Preflights are answered before the secret is checked because browsers send them without the
    // Authorization header; demanding it would block cross-origin clients that do know the secret.
    bool preflight = co_await applyCors(cors, r, w);
    if (preflight) co_return;
    std::vector<std::string> segs = splitPath(r.path);
    const Route* match = nullptr;
    bool pathMatched = false;
    bool guardedPath = false;
    std::map<std::string, std::string> params;
    std::string wildcard;
    for (const Route& route : routes_) {
        // Collected afresh for each route, so a pattern that fails halfway leaves no parameters
        // behind for the next one.
        std::map<std::string, std::string> p;
        std::string rest;
        bool ok = true;
        size_t i = 0;
        for (; i < route.segments.size(); ++i) {
            const std::string& pat = route.segments[i];
            if (pat == "*") {
                for (size_t j = i; j < segs.size(); ++j) {
                    if (j > i) rest += "/";
                    rest += segs[j];
                }
                i = segs.size();
                break;
            }
            if (i >= segs.size()) {
                ok = false;
                break;
            }
            if (pat.size() > 2 && pat.front() == '{' && pat.back() == '}') {
                // A parameter never matches an empty segment, so "/x/" does not fit "/x/{name}".
                if (segs[i].empty()) {
                    ok = false;
                    break;
                }
                p[pat.substr(1, pat.size() - 2)] = segs[i];
            } else if (pat != segs[i]) {
                ok = false;
                break;
            }
        }
        // Both sides must be used up: the pattern "/version" stops at 1 segment, so "/version/x"
        // with 2 is rejected.
        if (!ok || i != segs.size()) continue;
        pathMatched = true;
        // Remembered even if the method turns out wrong, so that the 405 below is also held back
        // from callers without the secret.
        guardedPath = guardedPath || route.guarded;
        // The search goes on after a wrong method, since a later route may serve the same path
        // with the right one.
        if (!route.method.empty() && route.method != r.method &&
            !(route.method == "GET" && r.method == "HEAD")) {
            continue;
        }
        match = &route;
        params = std::move(p);
        wildcard = std::move(rest);
        break;
    }
    if (!match) {
        for (const auto& prefix : guardedPrefixes_) {
            // Guards whole segments: "/rules" covers "/rules" and "/rules/x" but not "/rulesets".
            if (r.path == prefix || r.path.rfind(prefix + "/", 0) == 0) guardedPath = true;
        }
        // Under a guarded path the 401 comes before 404 or 405, so a caller without the secret
        // does not learn which routes exist.
        if (guardedPath && !secret.empty() && !authenticate(r, secret)) {
            co_await renderError(w, 401, ErrUnauthorized);
            co_return;
        }
        if (pathMatched) {
            (void)co_await w.Reply(405, "");
        } else {
            co_await renderText(w, 404, "404 page not found\n");
        }
        co_return;
    }
    if (match->guarded && !secret.empty() && !authenticate(r, secret)) {
        co_await renderError(w, 401, ErrUnauthorized);
        co_return;
    }
    // Handlers read these from the request, so they must be in place before the call.
    r.params = std::move(params);
    r.wildcard = std::move(wildcard);
    co_await match->handler(r, w);
}

std::shared_ptr<Router> router(bool isDebug, const std::string& secret, const std::string& dohServer,
                               const Cors& cors) {
    auto r = std::make_shared<Router>();
    r->secret = secret;
    r->cors = cors;
    r->Handle("GET", "/", true, hello);
    r->Handle("GET", "/version", true, version);
    addStreamRoutes(*r);
    addConfigRoutes(*r);
    addProxyRoutes(*r);
    addProviderRoutes(*r);
    addConnectionRoutes(*r);
    addStorageRoutes(*r);
    // These prefixes matter for requests that match no route; matched routes rely on their own
    // guarded flag.
    for (const char* prefix :
         {"/configs", "/proxies", "/group", "/rules", "/connections", "/providers/proxies",
          "/providers/rules", "/cache", "/dns", "/storage", "/restart", "/upgrade"}) {
        r->GuardPrefix(prefix);
    }
    if (isDebug) {
        r->GuardPrefix("/debug");
        r->Handle("PUT", "/debug/gc", true, [](Request&, ResponseWriter& w) -> Task<void> {
            // Hands freed heap back to the system.
            ::malloc_trim(0);
            (void)co_await w.Reply(200, "");
        });
        r->Handle("GET", "/debug/vars", true, [](Request&, ResponseWriter& w) -> Task<void> {
            // Figures come from the C allocator, in bytes: heap obtained without mmap, the parts
            // of it in use and free, and memory in mmapped blocks.
            struct mallinfo2 mi = ::mallinfo2();
            json answer = json{{"memstats", json{{"arena", mi.arena},
                                                 {"inuse", mi.uordblks},
                                                 {"free", mi.fordblks},
                                                 {"mmap", mi.hblkhd}}}};
            co_await renderJSON(w, 200, answer);
        });
    }
    // Looked up once to decide whether the routes exist; serveUI asks for the folder again on each
    // request.
    if (!UIPath().empty()) {
        r->Handle("GET", "/ui", false, [](Request&, ResponseWriter& w) -> Task<void> {
            // The trailing slash makes relative links in the page resolve below "/ui/" instead of
            // "/". This route must stay ahead of the wildcard, which would also match "/ui".
            w.SetHeader("Location", "/ui/");
            (void)co_await w.Reply(307, "");
        });
        r->Handle("GET", "/ui/*", false, serveUI);
    }
    // Only a value starting with a slash is a path on this server; with any other value no route
    // is added. Both routes take any method and need no secret.
    if (!dohServer.empty() && dohServer[0] == '/') {
        Handler doh = dohHandler();
        r->Handle("", dohServer, false, doh);
        std::string below = dohServer;
        if (below.back() != '/') below += "/";
        r->Handle("", below + "*", false, doh);
    }
    return r;
}

}  // namespace core::route
