// The settings, ranges, request decoration and metadata, padding and browser headers that the
// client and the server share.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <random>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/utils/hex.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/transport/xhttp/xhttp.h"

namespace core::xhttp {

namespace {

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(uint8_t(a[i])) != std::tolower(uint8_t(b[i]))) return false;
    }
    return true;
}

std::mt19937_64& rng() {
    thread_local std::mt19937_64 g([] {
        uint64_t seed = 0;
        crypto::RandomBytes({reinterpret_cast<uint8_t*>(&seed), sizeof seed});
        return seed;
    }());
    return g;
}

Result<int64_t> parseInt(std::string_view s) {
    std::string_view digits = s;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    int64_t v = 0;
    const char* end = digits.data() + digits.size();
    auto [p, ec] = std::from_chars(digits.data(), end, v);
    if (digits.empty() || digits.starts_with('+') || ec == std::errc::invalid_argument || p != end)
        return gofmt::Errorf("strconv.ParseInt: parsing %q: invalid syntax", std::string(s));
    if (ec == std::errc::result_out_of_range)
        return gofmt::Errorf("strconv.ParseInt: parsing %q: value out of range", std::string(s));
    return v;
}

Result<Range> normalized(std::string_view text, std::string_view def, std::string_view key, bool positive) {
    Result<Range> r = ParseRange(text, def);
    if (!r) return gofmt::Errorf("invalid %s: %w", std::string(key), r.Err());
    if (positive && r->Max <= 0)
        return gofmt::Errorf("invalid %s: must be greater than zero", std::string(key));
    return r;
}

bool isTokenChar(uint8_t c) {
    return c > 0x20 && c < 0x7f &&
           std::string_view("\"(),/:;<=>?@[\\]{}").find(char(c)) == std::string_view::npos;
}

int fromHex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && fromHex(s[i + 1]) >= 0 && fromHex(s[i + 2]) >= 0) {
            out += char(fromHex(s[i + 1]) * 16 + fromHex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string escapeQuery(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Sets key in the raw query and re-encodes it with its keys sorted.
std::string setQuery(std::string_view rawQuery, const std::string& key, const std::string& value) {
    std::multimap<std::string, std::string> params;
    size_t start = 0;
    while (start <= rawQuery.size() && !rawQuery.empty()) {
        size_t amp = rawQuery.find('&', start);
        std::string_view part = rawQuery.substr(start, amp == std::string_view::npos ? amp : amp - start);
        if (!part.empty()) {
            size_t eq = part.find('=');
            std::string k = unescape(part.substr(0, eq));
            if (k != key)
                params.emplace(k, eq == std::string_view::npos ? "" : unescape(part.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    params.emplace(key, value);
    std::string out;
    for (const auto& [k, v] : params) {
        if (!out.empty()) out += '&';
        out += escapeQuery(k) + "=" + escapeQuery(v);
    }
    return out;
}

// The query of a URL text, or none when the text is no URL (control characters, a bad escape).
std::optional<std::string> urlQuery(std::string_view url) {
    for (size_t i = 0; i < url.size(); ++i) {
        uint8_t c = uint8_t(url[i]);
        if (c < 0x20 || c == 0x7f) return std::nullopt;
        if (c == '%' && (i + 2 >= url.size() || fromHex(url[i + 1]) < 0 || fromHex(url[i + 2]) < 0))
            return std::nullopt;
    }
    size_t hash = url.find('#');
    if (hash != std::string_view::npos) url = url.substr(0, hash);
    size_t q = url.find('?');
    return q == std::string_view::npos ? std::string() : std::string(url.substr(q + 1));
}

void placeMeta(const std::string& placement, const std::string& key, Request& r, const std::string& value,
               Header& out) {
    if (value.empty()) return;
    if (placement == "path") {
        if (!r.Path.ends_with('/')) r.Path += '/';
        r.Path += value;
    } else if (placement == "query") {
        r.RawQuery = setQuery(r.RawQuery, key, value);
    } else if (placement == "cookie") {
        std::string cookie = out.Get("Cookie");
        out.Set("Cookie", cookie.empty() ? key + "=" + value : cookie + "; " + key + "=" + value);
    } else if (placement == "header") {
        out.Set(CanonicalHeaderKey(key), value);
    }
}

}  // namespace

// ---- ranges

int64_t Range::Rand() const {
    if (Min >= Max) return Min;
    return std::uniform_int_distribution<int64_t>(Min, Max)(rng());
}

Result<Range> ParseRange(std::string_view text, std::string_view defaultText) {
    std::string_view given = text;
    if (trimBlanks(text).empty()) given = defaultText;
    std::string_view s = trimBlanks(given);
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        size_t dash = s.find('-', start);
        parts.push_back(s.substr(start, dash == std::string_view::npos ? dash : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (parts.size() == 1) {
        Result<int64_t> n = parseInt(trimBlanks(parts[0]));
        if (!n) return n.Err();
        return Range{*n, *n};
    }
    if (parts.size() != 2) return gofmt::Errorf("invalid range: %s", std::string(given));
    Result<int64_t> a = parseInt(trimBlanks(parts[0]));
    if (!a) return a.Err();
    Result<int64_t> b = parseInt(trimBlanks(parts[1]));
    if (!b) return b.Err();
    // A span of the largest signed value cannot be drawn from uniformly.
    if (*a < 0 || *b < *a || *b - *a == std::numeric_limits<int64_t>::max())
        return gofmt::Errorf("invalid range: %s", std::string(given));
    return Range{*a, *b};
}

// ---- headers

std::string CanonicalHeaderKey(std::string_view name) {
    for (uint8_t c : name) {
        if (!isTokenChar(c)) return std::string(name);
    }
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        c = upper ? char(std::toupper(uint8_t(c))) : char(std::tolower(uint8_t(c)));
        upper = c == '-';
    }
    return out;
}

std::string Header::Get(std::string_view name) const {
    for (const Entry& e : entries_) {
        if (equalFold(e.first, name)) return e.second;
    }
    return "";
}

bool Header::Has(std::string_view name) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return equalFold(e.first, name); });
}

void Header::Set(std::string name, std::string value) {
    Del(name);
    entries_.emplace_back(std::move(name), std::move(value));
}

void Header::Add(std::string name, std::string value) {
    entries_.emplace_back(std::move(name), std::move(value));
}

void Header::Del(std::string_view name) {
    std::erase_if(entries_, [&](const Entry& e) { return equalFold(e.first, name); });
}

std::string QueryGet(std::string_view rawQuery, std::string_view key) {
    for (size_t start = 0; start <= rawQuery.size();) {
        size_t amp = rawQuery.find('&', start);
        std::string_view part = rawQuery.substr(start, amp == std::string_view::npos ? amp : amp - start);
        size_t eq = part.find('=');
        if (!part.empty() && unescape(part.substr(0, eq)) == key)
            return eq == std::string_view::npos ? "" : unescape(part.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return "";
}

std::optional<std::string> CookieGet(const Header& h, std::string_view name) {
    for (const Header::Entry& e : h.Entries()) {
        if (!equalFold(e.first, "Cookie")) continue;
        std::string_view s = e.second;
        for (size_t start = 0; start <= s.size();) {
            size_t semi = s.find(';', start);
            std::string_view part =
                trimBlanks(s.substr(start, semi == std::string_view::npos ? semi : semi - start));
            size_t eq = part.find('=');
            if (eq != std::string_view::npos && part.substr(0, eq) == name) {
                std::string_view v = part.substr(eq + 1);
                if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
                return std::string(v);
            }
            if (semi == std::string_view::npos) break;
            start = semi + 1;
        }
    }
    return std::nullopt;
}

// ---- settings

std::string Config::NormalizedMode() const { return Mode.empty() ? "auto" : Mode; }

std::string Config::EffectiveMode(bool reality) const {
    std::string m = NormalizedMode();
    if (m != "auto") return m;
    if (!reality) return "packet-up";
    return DownloadConfig ? "stream-up" : "stream-one";
}

std::string Config::NormalizedPath() const {
    std::string p = Path.empty() ? "/" : Path;
    if (!p.starts_with('/')) p = "/" + p;
    if ((GetNormalizedSessionPlacement() == "path" || GetNormalizedSeqPlacement() == "path") &&
        !p.ends_with('/'))
        p += '/';
    return p;
}

std::string Config::GetNormalizedUplinkHTTPMethod() const {
    return UplinkHTTPMethod.empty() ? "POST" : UplinkHTTPMethod;
}
std::string Config::GetNormalizedSessionPlacement() const {
    return SessionPlacement.empty() ? "path" : SessionPlacement;
}
std::string Config::GetNormalizedSeqPlacement() const { return SeqPlacement.empty() ? "path" : SeqPlacement; }
std::string Config::GetNormalizedUplinkDataPlacement() const {
    return UplinkDataPlacement.empty() ? "body" : UplinkDataPlacement;
}

std::string Config::GetNormalizedSessionKey() const {
    if (!SessionKey.empty()) return SessionKey;
    std::string p = GetNormalizedSessionPlacement();
    if (p == "query" || p == "cookie") return "x_session";
    if (p == "header") return "X-Session";
    return "";
}

std::string Config::GetNormalizedSeqKey() const {
    if (!SeqKey.empty()) return SeqKey;
    std::string p = GetNormalizedSeqPlacement();
    if (p == "query" || p == "cookie") return "x_seq";
    if (p == "header") return "X-Seq";
    return "";
}

Result<Range> Config::GetNormalizedXPaddingBytes() const {
    return normalized(XPaddingBytes, "100-1000", "x-padding-bytes", false);
}
Result<Range> Config::GetNormalizedScStreamUpServerSecs() const {
    return normalized(ScStreamUpServerSecs, "20-80", "sc-stream-up-server-secs", false);
}
Result<Range> Config::GetNormalizedScMaxBufferedPosts() const {
    return normalized(ScMaxBufferedPosts, "30", "sc-max-buffered-posts", true);
}
Result<Range> Config::GetNormalizedScMaxEachPostBytes() const {
    return normalized(ScMaxEachPostBytes, "1000000", "sc-max-each-post-bytes", true);
}
Result<Range> Config::GetNormalizedScMinPostsIntervalMs() const {
    return normalized(ScMinPostsIntervalMs, "30", "sc-min-posts-interval-ms", true);
}

Result<Range> Config::GetNormalizedUplinkChunkSize() const {
    Result<Range> r = normalized(UplinkChunkSize, "0", "uplink-chunk-size", false);
    if (!r) return r;
    if (r->Max != 0) return Range{std::max<int64_t>(r->Min, 64), std::max<int64_t>(r->Max, 64)};
    std::string p = GetNormalizedUplinkDataPlacement();
    if (p == "cookie") return Range{2048, 3072};
    if (p == "header") return Range{3072, 4096};
    return GetNormalizedScMaxEachPostBytes();
}

Result<ManagerRanges> ResolveManagerConfig(const ReuseConfig* c) {
    if (!c) return ManagerRanges{};
    Result<Range> a = normalized(c->MaxConcurrency, "0", "max-concurrency", false);
    if (!a) return a.Err();
    Result<Range> b = normalized(c->MaxConnections, "0", "max-connections", false);
    if (!b) return b.Err();
    return ManagerRanges{*a, *b};
}

Result<EntryRanges> ResolveEntryConfig(const ReuseConfig* c) {
    if (!c) return EntryRanges{};
    Result<Range> a = normalized(c->CMaxReuseTimes, "0", "c-max-reuse-times", false);
    if (!a) return a.Err();
    Result<Range> b = normalized(c->HMaxRequestTimes, "0", "h-max-request-times", false);
    if (!b) return b.Err();
    Result<Range> d = normalized(c->HMaxReusableSecs, "0", "h-max-reusable-secs", false);
    if (!d) return d.Err();
    return EntryRanges{*a, *b, *d};
}

// ---- session ids

Result<SessionIDGenerator> GetGenerateSessionID(const Config& c) {
    if (c.SessionTable.empty()) {
        return SessionIDGenerator([] {
            uint8_t b[16];
            crypto::RandomBytes(b);
            return utils::EncodeHex(b);
        });
    }
    if (c.SessionTable == "uuid") return SessionIDGenerator([] { return utils::NewUUIDV4().String(); });
    static const std::map<std::string, std::string, std::less<>> kTables = {
        {"ALPHABET", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
        {"Alphabet", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
        {"BASE36", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
        {"Base62", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
        {"HEX", "0123456789ABCDEF"},
        {"alphabet", "abcdefghijklmnopqrstuvwxyz"},
        {"base36", "0123456789abcdefghijklmnopqrstuvwxyz"},
        {"hex", "0123456789abcdef"},
        {"number", "0123456789"},
    };
    auto named = kTables.find(c.SessionTable);
    std::string alphabet = named != kTables.end() ? named->second : c.SessionTable;
    Result<Range> length = ParseRange(c.SessionLength, "16-32");
    if (!length) return gofmt::Errorf("invalid session-length: %w", length.Err());
    // The number of distinct ids, counted up to the 2^31 the check needs.
    constexpr uint64_t kEnough = uint64_t(1) << 31;
    const uint64_t a = alphabet.size();
    uint64_t room = 0;
    if (length->Min <= 0) {
        room = uint64_t(std::min<int64_t>(length->Max, 0) - length->Min + 1);  // a^l is 1 for l <= 0
        if (room > kEnough) room = kEnough;
    }
    if (a == 1) {
        if (length->Max >= 1) room += uint64_t(length->Max - std::max<int64_t>(length->Min, 1) + 1);
    } else {
        for (int64_t l = std::max<int64_t>(length->Min, 1); l <= length->Max && room < kEnough; ++l) {
            uint64_t term = 1;
            for (int64_t i = 0; i < l && term < kEnough; ++i) term *= a;
            room += term;
        }
    }
    if (room < kEnough) return errors::New("session-table or session-length is too small");
    if (length->Min <= 0) return errors::New("session-length must be greater than 0");
    if (std::any_of(alphabet.begin(), alphabet.end(), [](char ch) { return uint8_t(ch) >= 0x80; }))
        return errors::New("session-table must contain only ASCII characters");
    return SessionIDGenerator([alphabet, r = *length] {
        const int64_t n = r.Rand();
        std::string id(size_t(n), '\0');
        std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
        for (char& ch : id) ch = alphabet[pick(rng())];
        return id;
    });
}

// ---- requests

std::string Request::URL() const {
    std::string u = "https://" + Host + Path;
    if (!RawQuery.empty()) u += "?" + RawQuery;
    return u;
}

Header GetRequestHeader(const Config& c) {
    Header h;
    for (const auto& [name, value] : c.Headers) h.Set(CanonicalHeaderKey(name), value);
    TryDefaultHeadersWith(h, "fetch");
    return h;
}

namespace {

// Chunks of the payload's Base64 text, each sized by a draw from chunk.
template <class F>
void forChunks(std::span<const uint8_t> payload, const Range& chunk, F&& f) {
    const std::string text =
        base64::Encode(base64::Encoding::kRawURL,
                       std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    size_t i = 0;
    for (size_t off = 0; off < text.size(); ++i) {
        const size_t n = size_t(std::max<int64_t>(chunk.Rand(), 1));
        f(i, std::string_view(text).substr(off, n));
        off += n;
    }
}

}  // namespace

Header GetRequestHeaderWithPayload(const Config& c, std::span<const uint8_t> payload, const Range& chunk) {
    Header h = GetRequestHeader(c);
    forChunks(payload, chunk, [&](size_t i, std::string_view part) {
        h.Set(CanonicalHeaderKey(c.UplinkDataKey + "-" + std::to_string(i)), std::string(part));
    });
    return h;
}

void AddRequestCookiesWithPayload(const Config& c, Header& h, std::span<const uint8_t> payload,
                                  const Range& chunk) {
    forChunks(payload, chunk, [&](size_t i, std::string_view part) {
        std::string cookie = h.Get("Cookie");
        std::string kv = c.UplinkDataKey + "_" + std::to_string(i) + "=" + std::string(part);
        h.Set("Cookie", cookie.empty() ? kv : cookie + "; " + kv);
    });
}

void ApplyMetaToRequest(const Config& c, Request& r, const std::string& sessionID, const std::string& seq) {
    placeMeta(c.GetNormalizedSessionPlacement(), c.GetNormalizedSessionKey(), r, sessionID, r.Header);
    placeMeta(c.GetNormalizedSeqPlacement(), c.GetNormalizedSeqKey(), r, seq, r.Header);
}

namespace {

Error applyPadding(const Config& c, Request& r) {
    Result<Range> padding = c.GetNormalizedXPaddingBytes();
    if (!padding) return padding.Err();
    XPaddingConfig x;
    x.Length = padding->Rand();
    if (c.XPaddingObfsMode) {
        x.Placement = {c.XPaddingPlacement, c.XPaddingKey, c.XPaddingHeader, r.URL()};
        x.Method = c.XPaddingMethod;
    } else {
        x.Placement = {"queryInHeader", "x_padding", "Referer", r.URL()};
        x.Method = "repeat-x";
    }
    ApplyXPaddingToRequest(r, x);
    return Error();
}

}  // namespace

Error FillStreamRequest(const Config& c, Request& r, const std::string& sessionID) {
    r.Header = GetRequestHeader(c);
    if (Error err = applyPadding(c, r)) return err;
    ApplyMetaToRequest(c, r, sessionID, "");
    if (r.HasBody && !c.NoGRPCHeader) r.Header.Set("Content-Type", "application/grpc");
    return Error();
}

Error FillDownloadRequest(const Config& c, Request& r, const std::string& sessionID) {
    return FillStreamRequest(c, r, sessionID);
}

Error FillPacketRequest(const Config& c, Request& r, const std::string& sessionID, const std::string& seq,
                        std::vector<uint8_t> payload) {
    const std::string placement = c.GetNormalizedUplinkDataPlacement();
    r.HasBody = false;
    if (placement == "body" || placement == "auto") {
        r.Header = GetRequestHeader(c);
        r.Body = std::move(payload);
    } else if (placement == "cookie" || placement == "header") {
        Result<Range> chunk = c.GetNormalizedUplinkChunkSize();
        if (!chunk) return chunk.Err();
        r.Body.clear();
        if (placement == "cookie") {
            r.Header = GetRequestHeader(c);
            AddRequestCookiesWithPayload(c, r.Header, payload, *chunk);
        } else {
            r.Header = GetRequestHeaderWithPayload(c, payload, *chunk);
        }
    } else {
        r.Body.clear();
    }
    if (Error err = applyPadding(c, r)) return err;
    ApplyMetaToRequest(c, r, sessionID, seq);
    return Error();
}

Meta ExtractMetaFromRequest(const Config& c, const ServerRequest& r, std::string_view normalizedPath) {
    const std::string sp = c.GetNormalizedSessionPlacement(), qp = c.GetNormalizedSeqPlacement();
    const std::string sk = c.GetNormalizedSessionKey(), qk = c.GetNormalizedSeqKey();
    std::vector<std::string_view> parts;
    if (sp == "path" || qp == "path") {
        std::string_view rest =
            std::string_view(r.Path).substr(std::min(normalizedPath.size(), r.Path.size()));
        for (size_t start = 0;;) {
            size_t slash = rest.find('/', start);
            parts.push_back(rest.substr(start, slash == std::string_view::npos ? slash : slash - start));
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
    }
    auto byPlacement = [&](const std::string& placement, const std::string& key) -> std::string {
        if (placement == "query") return QueryGet(r.RawQuery, key);
        if (placement == "cookie") {
            if (key.empty()) return "";
            return CookieGet(r.Header, key).value_or("");
        }
        if (placement == "header") return r.Header.Get(key);
        return "";
    };
    Meta m;
    size_t next = 0;
    if (sp == "path") {
        m.SessionID = std::string(parts[0]);
        next = 1;
    } else {
        m.SessionID = byPlacement(sp, sk);
    }
    if (qp == "path") {
        m.Seq = next < parts.size() ? std::string(parts[next]) : "";
    } else {
        m.Seq = byPlacement(qp, qk);
    }
    return m;
}

void WriteResponseHeader(const Config& c, Header& response, std::string_view method, const Header& request) {
    std::string origin = request.Get("Origin");
    response.Set("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
    if (c.GetNormalizedSessionPlacement() == "cookie" || c.GetNormalizedSeqPlacement() == "cookie" ||
        c.XPaddingPlacement == "cookie" || c.GetNormalizedUplinkDataPlacement() == "cookie")
        response.Set("Access-Control-Allow-Credentials", "true");
    if (method == "OPTIONS") {
        std::string m = request.Get("Access-Control-Request-Method");
        std::string h = request.Get("Access-Control-Request-Headers");
        response.Set("Access-Control-Allow-Methods", m.empty() ? "*" : m);
        response.Set("Access-Control-Allow-Headers", h.empty() ? "*" : h);
    }
}

// ---- padding

const uint8_t kHuffmanCodeLengths[256] = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 30, 28, 28, 28,
    28, 28, 28, 28, 28, 28, 6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,  5,  5,  5,  6,
    6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10, 13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,
    7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,  15, 5,  6,  5,  6,  5,  6,  6,
    6,  5,  7,  7,  6,  6,  6,  5,  6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28, 20, 22,
    20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23, 24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23,
    22, 23, 23, 24, 22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23, 21, 21, 22, 21, 23, 22,
    23, 23, 20, 22, 22, 22, 23, 22, 22, 23, 26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27, 20, 24, 20, 21, 22, 21, 21, 23, 22, 22,
    25, 25, 24, 24, 26, 23, 26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,
};

size_t HuffmanEncodedLength(std::string_view s) {
    size_t bits = 0;
    for (uint8_t c : s) bits += kHuffmanCodeLengths[c];
    return (bits + 7) / 8;
}

namespace {

std::string tokenish(int64_t n) {
    static constexpr std::string_view kBase62 =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const int64_t k = std::max<int64_t>(1, int64_t(std::ceil(double(n) / 0.8)));
    std::string s;
    s.reserve(size_t(k) + 16);
    uint8_t block[256];
    while (int64_t(s.size()) < k) {
        crypto::RandomBytes(block);
        for (uint8_t b : block) {
            if (b < 248 && int64_t(s.size()) < k) s += kBase62[b % 62];
        }
    }
    bool x = true;
    for (int round = 0; round < 150; ++round) {
        const int64_t l = int64_t(HuffmanEncodedLength(s));
        if (std::abs(l - n) <= 2) break;
        if (l < n) {
            s += x ? 'X' : 'Z';
            x = !x;
        } else {
            if (s.size() < 2) break;
            s.pop_back();
        }
    }
    return s;
}

}  // namespace

std::string GeneratePadding(std::string_view method, int64_t length) {
    if (length <= 0) return "";
    if (method == "tokenish") {
        std::string t = tokenish(length);
        if (!t.empty()) return t;
    }
    return std::string(size_t(length), 'X');
}

void ApplyXPaddingToRequest(Request& r, const XPaddingConfig& c) {
    const XPaddingPlacement& p = c.Placement;
    if (p.Placement == "header") {
        r.Header.Set(CanonicalHeaderKey(p.Header), GeneratePadding(c.Method, c.Length));
    } else if (p.Placement == "queryInHeader") {
        std::string url = p.RawURL;
        if (!urlQuery(url)) return;
        size_t cut = url.find_first_of("?#");
        if (cut != std::string::npos) url.resize(cut);
        r.Header.Set(CanonicalHeaderKey(p.Header),
                     url + "?" + p.Key + "=" + GeneratePadding(c.Method, c.Length));
    } else if (p.Placement == "query") {
        std::string padding = GeneratePadding(c.Method, c.Length);
        if (!p.Key.empty() && !padding.empty()) r.RawQuery = setQuery(r.RawQuery, p.Key, padding);
    } else if (p.Placement == "cookie") {
        std::string padding = GeneratePadding(c.Method, c.Length);
        if (p.Key.empty() || padding.empty()) return;
        std::string cookie = r.Header.Get("Cookie");
        std::string kv = p.Key + "=" + padding;
        r.Header.Set("Cookie", cookie.empty() ? kv : cookie + "; " + kv);
    }
}

void ApplyXPaddingToResponse(Header& response, const XPaddingConfig& c) {
    const XPaddingPlacement& p = c.Placement;
    if (p.Placement == "header") {
        response.Set(CanonicalHeaderKey(p.Header), GeneratePadding(c.Method, c.Length));
    } else if (p.Placement == "queryInHeader") {
        std::string url = p.RawURL;
        size_t cut = url.find_first_of("?#");
        if (cut != std::string::npos) url.resize(cut);
        response.Set(CanonicalHeaderKey(p.Header),
                     url + "?" + p.Key + "=" + GeneratePadding(c.Method, c.Length));
    } else if (p.Placement == "cookie") {
        std::string padding = GeneratePadding(c.Method, c.Length);
        if (!p.Key.empty() && !padding.empty())
            response.Add("Set-Cookie", p.Key + "=" + padding + "; Path=/");
    }
}

std::string ExtractXPaddingFromRequest(const Config& c, const ServerRequest& r, bool obfsMode) {
    if (!obfsMode) {
        if (!r.Header.Has("Referer")) return QueryGet(r.RawQuery, "x_padding");
        if (std::optional<std::string> q = urlQuery(r.Header.Get("Referer")))
            return QueryGet(*q, "x_padding");
    }
    if (!c.XPaddingKey.empty()) {
        std::optional<std::string> v = CookieGet(r.Header, c.XPaddingKey);
        if (v && !v->empty()) return *v;
    }
    if (!c.XPaddingHeader.empty()) {
        std::string v = r.Header.Get(c.XPaddingHeader);
        if (!v.empty() || r.Header.Has(c.XPaddingHeader)) {
            if (c.XPaddingPlacement == "header") return v;
            std::optional<std::string> q = urlQuery(v);
            return q ? QueryGet(*q, c.XPaddingKey) : "";
        }
    }
    if (!c.XPaddingKey.empty()) return QueryGet(r.RawQuery, c.XPaddingKey);
    return "";
}

bool IsPaddingValid(const Config& c, std::string_view padding, int64_t min, int64_t max,
                    std::string_view method) {
    if (padding.empty()) return false;
    if (max <= 0) {
        if (Result<Range> r = c.GetNormalizedXPaddingBytes()) {
            min = r->Min;
            max = r->Max;
        }
    }
    if (method == "tokenish") {
        const int64_t l = int64_t(HuffmanEncodedLength(padding));
        return l >= std::max<int64_t>(0, min - 2) && l <= max + 2;
    }
    return int64_t(padding.size()) >= min && int64_t(padding.size()) <= max;
}

// ---- browser headers

int64_t DaysSince(int64_t nowUnix, int y, int m, int d) {
    // Days from the civil date to 1970-01-01 (Howard Hinnant's algorithm).
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t dateUnix = (era * 146097 + doe - 719468) * 86400;
    return nowUnix / 86400 - dateUnix / 86400;
}

int ChromeVersion(int64_t nowUnix, double r) {
    return int(144 + (DaysSince(nowUnix, 2026, 1, 13) - int64_t(std::floor(r * r * 105)) - 35) / 35);
}

int FirefoxVersion(int64_t nowUnix, double r) {
    return int(128 + (DaysSince(nowUnix, 2024, 7, 29) - int64_t(std::floor(r * r * 50)) - 25) / 30);
}

std::string CurlVersion(int64_t nowUnix, double r) {
    return "8." +
           std::to_string((DaysSince(nowUnix, 2023, 3, 20) - int64_t(std::floor(r * r * 165)) - 60) / 57) +
           ".0";
}

std::string SafariVersion(int64_t nowUnix, double r) {
    static constexpr int kMinor[25] = {0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3,
                                       4, 4, 4, 5, 5, 5, 5, 5, 6, 6, 6, 6};
    std::time_t t = std::time_t(nowUnix);
    std::tm tm{};
    gmtime_r(&t, &tm);
    int y = tm.tm_year + 1900;
    const int64_t offset = int64_t(std::floor(r * r * r * 75)) * 86400;
    auto start = [&](int year) { return (-DaysSince(0, year, 9, 23)) * 86400 + offset; };
    int64_t s = start(y);
    if (nowUnix < s) {
        --y;
        s = start(y);
    }
    const int64_t step = std::min<int64_t>((nowUnix - s) / 1296000, 24);
    return std::to_string(y - 1999) + "." + std::to_string(kMinor[step]);
}

std::string getGreasedChUa(int version, std::string_view profile) {
    static constexpr char kGrease[] = {' ', '(', ':', '-', '.', '/', ')', ';', '=', '?', '_'};
    static constexpr const char* kGreaseVersions[] = {"8", "99", "24"};
    static constexpr int kOrders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    auto entry = [](std::string_view brand, std::string_view v) {
        return "\"" + std::string(brand) + "\";v=\"" + std::string(v) + "\"";
    };
    const std::string v = std::to_string(version);
    std::string entries[3] = {
        entry(std::string("Not") + kGrease[version % 11] + "A" + kGrease[(version + 1) % 11] + "Brand",
              kGreaseVersions[version % 3]),
        entry("Chromium", v),
        entry(profile == "edge" ? "Microsoft Edge" : "Google Chrome", v),
    };
    std::string placed[3];
    for (int i = 0; i < 3; ++i) placed[kOrders[version % 6][i]] = entries[i];
    return placed[0] + ", " + placed[1] + ", " + placed[2];
}

namespace {

// Drawn once per process, on the day it started.
struct Browsers {
    std::string chromeUA, chromeChUa, edgeUA, edgeChUa, firefoxUA, safariUA, curlUA;
    Browsers() {
        const int64_t now = int64_t(std::time(nullptr));
        std::uniform_real_distribution<double> u(0.0, 1.0);
        const int chrome = ChromeVersion(now, u(rng()));
        const std::string firefox = std::to_string(FirefoxVersion(now, u(rng())));
        chromeUA =
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
            std::to_string(chrome) + ".0.0.0 Safari/537.36";
        chromeChUa = getGreasedChUa(chrome, "chrome");
        edgeUA = chromeUA + "Edg/" + std::to_string(chrome) + ".0.0.0";
        edgeChUa = getGreasedChUa(chrome, "edge");
        firefoxUA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:" + firefox +
                    ".0) Gecko/20100101 Firefox/" + firefox + ".0";
        safariUA =
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
            "Version/" +
            SafariVersion(now, u(rng())) + " Safari/605.1.15";
        curlUA = "curl/" + CurlVersion(now, u(rng()));
    }
};

const Browsers& browsers() {
    static const Browsers b;
    return b;
}

void ifAbsent(Header& h, const char* name, const char* value) {
    if (h.Get(name).empty()) h.Set(name, value);
}

}  // namespace

void TryDefaultHeadersWith(Header& h, std::string_view kind) {
    std::string profile = "chrome";
    if (h.Has("User-Agent")) {
        profile = h.Get("User-Agent");
        if (profile != "curl" && profile != "edge" && profile != "firefox" && profile != "safari" &&
            profile != "chrome" && profile != kPlainProfile)
            return;
    }
    const Browsers& b = browsers();
    if (profile == "chrome" || profile == "edge") {
        const bool edge = profile == "edge";
        h.Set("Sec-CH-UA", edge ? b.edgeChUa : b.chromeChUa);
        h.Set("Sec-CH-UA-Mobile", "?0");
        h.Set("Sec-CH-UA-Platform", "\"Windows\"");
        h.Set("DNT", "1");
        h.Set("User-Agent", edge ? b.edgeUA : b.chromeUA);
        h.Set("Accept-Language", "en-US,en;q=0.9");
    } else if (profile == "firefox") {
        h.Set("User-Agent", b.firefoxUA);
        h.Set("DNT", "1");
        h.Set("Accept-Language", "en-US,en;q=0.5");
    } else if (profile == "safari") {
        h.Set("User-Agent", b.safariUA);
        h.Set("Accept-Language", "en-US,en;q=0.9");
    } else if (profile == "curl") {
        h.Set("User-Agent", b.curlUA);
        return;
    } else {
        h.Del("User-Agent");
        return;
    }
    if (kind != "fetch") return;
    h.Set("Sec-Fetch-Mode", "cors");
    h.Set("Sec-Fetch-Dest", "empty");
    h.Set("Sec-Fetch-Site", "same-origin");
    ifAbsent(h, "Priority", profile == "firefox" ? "u=4" : profile == "safari" ? "u=3, i" : "u=1, i");
    ifAbsent(h, "Cache-Control", "no-cache");
    ifAbsent(h, "Pragma", "no-cache");
    ifAbsent(h, "Accept", "*/*");
}

}  // namespace core::xhttp
