// Tunnel tokens, early bytes in URLs and answers, the user an early handshake identified, and the
// tunnel's addressing rules.

#include <algorithm>
#include <cstring>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/sudoku/obfs/httpmask/tunnel_internal.h"

namespace core::sudoku::httpmask {

std::function<int64_t()> tunnelNow = [] {
    return int64_t(std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count());
};

tunnelAuthPtr newTunnelAuth(std::string_view key, std::chrono::seconds skew) {
    const std::string_view k = trimText(key);
    if (k.empty()) return nullptr;
    auto a = std::make_shared<tunnelAuth>();
    const std::string material = "sudoku-httpmask-auth-v1:" + std::string(k);
    const crypto::Bytes d = crypto::Digest(crypto::Hash::SHA256, bytesOf(material));
    std::copy_n(d.begin(), 32, a->key.begin());
    a->skew = skew.count() > 0 ? skew : std::chrono::seconds(60);
    return a;
}

namespace {

std::string signedMethod(std::string_view method) {
    std::string m(trimText(method));
    for (char& c : m) c = char(std::toupper(uint8_t(c)));
    return m.empty() ? "GET" : m;
}

void putTime(uint8_t* out, int64_t t) {
    for (int i = 7; i >= 0; --i) {
        out[i] = uint8_t(uint64_t(t) & 0xff);
        t = int64_t(uint64_t(t) >> 8);
    }
}

}  // namespace

std::array<uint8_t, 16> tunnelAuth::sign(std::string_view mode, std::string_view method,
                                         std::string_view path, int64_t t) const {
    std::string msg(mode);
    msg += '\0';
    msg += signedMethod(method);
    msg += '\0';
    msg += trimText(path);
    msg += '\0';
    uint8_t ts[8];
    putTime(ts, t);
    msg.append(reinterpret_cast<const char*>(ts), 8);
    const crypto::Bytes mac = crypto::Hmac(crypto::Hash::SHA256, key, bytesOf(msg));
    std::array<uint8_t, 16> out{};
    std::copy_n(mac.begin(), 16, out.begin());
    return out;
}

std::string tunnelAuth::token(std::string_view mode, std::string_view method, std::string_view path,
                              int64_t now) const {
    uint8_t raw[24];
    putTime(raw, now);
    const std::array<uint8_t, 16> sig = sign(mode, method, path, now);
    std::memcpy(raw + 8, sig.data(), 16);
    return encodeRawURL(ByteView(raw, 24));
}

bool tunnelAuth::verifyValue(std::string_view value, std::string_view mode, std::string_view method,
                             std::string_view path, int64_t now) const {
    std::string_view v = trimText(value);
    if (v.empty()) return false;
    if (v.size() > 7 && lowerText(v.substr(0, 7)) == "bearer ") {
        v = trimText(v.substr(7));
        if (v.empty()) return false;
    }
    Result<Bytes> raw = decodeRawURL(v);
    if (!raw || raw->size() != 24) return false;
    int64_t t = 0;
    for (int i = 0; i < 8; ++i) t = int64_t(uint64_t(t) << 8 | (*raw)[size_t(i)]);
    const int64_t diff = now > t ? now - t : t - now;
    if (diff < 0 || diff > skew.count()) return false;
    const std::array<uint8_t, 16> want = sign(mode, method, path, t);
    return crypto::ConstantTimeEqual(want, ByteView(raw->data() + 8, 16));
}

bool verifyTunnelValue(const tunnelAuthPtr& a, std::string_view value, std::string_view mode,
                       std::string_view method, std::string_view path, int64_t now) {
    return !a || a->verifyValue(value, mode, method, path, now);
}

// ---- queries ----

namespace {

std::string queryEscape(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : s) {
        if (std::isalnum(uint8_t(c)) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[uint8_t(c) >> 4];
            out += hex[uint8_t(c) & 15];
        }
    }
    return out;
}

std::string queryUnescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(uint8_t(s[i + 1])) &&
                   std::isxdigit(uint8_t(s[i + 2]))) {
            out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!raw.empty()) {
        const size_t amp = raw.find('&');
        std::string_view part = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
        if (part.empty()) continue;
        const size_t eq = part.find('=');
        out.emplace_back(queryUnescape(part.substr(0, eq)),
                         eq == std::string_view::npos ? "" : queryUnescape(part.substr(eq + 1)));
    }
    return out;
}

std::string queryGet(std::string_view raw, std::string_view key) {
    for (auto& [k, v] : parseQuery(raw)) {
        if (k == key) return v;
    }
    return "";
}

std::string querySet(std::string_view raw, std::string_view key, std::string_view value) {
    std::vector<std::pair<std::string, std::string>> q = parseQuery(raw);
    std::erase_if(q, [&](const auto& kv) { return kv.first == key; });
    q.emplace_back(std::string(key), std::string(value));
    std::stable_sort(q.begin(), q.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (auto& [k, v] : q) {
        if (!out.empty()) out += '&';
        out += queryEscape(k) + "=" + queryEscape(v);
    }
    return out;
}

Result<std::string> setEarlyDataQuery(std::string_view url, ByteView b) {
    if (b.empty()) return std::string(url);
    const size_t q = url.find('?');
    const std::string_view base = url.substr(0, q);
    if (base.find("://") == std::string_view::npos && !base.starts_with("/"))
        return gofmt::Errorf("parse %q: invalid URL", std::string(url));
    const std::string_view raw = q == std::string_view::npos ? std::string_view() : url.substr(q + 1);
    return std::string(base) + "?" + querySet(raw, "ed", encodeRawURL(b));
}

Result<Bytes> parseEarlyDataQuery(std::string_view rawQuery) {
    for (auto& [k, v] : parseQuery(rawQuery)) {
        if (k != "ed") continue;
        const std::string_view t = trimText(v);
        if (t.empty()) return Bytes();
        return decodeRawURL(t);
    }
    return Bytes();
}

namespace {

bool isTunnelTokenByte(char c) { return std::isalnum(uint8_t(c)) || c == '-' || c == '_'; }

}  // namespace

Result<authorizeResponse> parseAuthorizeResponse(std::string_view body) {
    const std::string_view text = trimText(body);
    const size_t at = text.find("token=");
    if (at == std::string_view::npos) return errors::New("missing token");
    size_t end = at + 6;
    while (end < text.size() && isTunnelTokenByte(text[end])) ++end;
    authorizeResponse out;
    out.token = std::string(text.substr(at + 6, end - at - 6));
    if (out.token.empty()) return errors::New("empty token");
    std::string_view rest = text;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        const std::string_view line = trimText(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.starts_with("ed=")) continue;
        const std::string_view v = trimText(line.substr(3));
        if (!v.empty()) {
            Result<Bytes> b = decodeRawURL(v);
            if (!b) return gofmt::Errorf("decode early authorize payload failed: %w", b.Err());
            out.earlyPayload = std::move(*b);
        }
        break;
    }
    return out;
}

// ---- the early handshake's connection ----

namespace {

class earlyHandshakeConn final : public obfs::wrapConn {
  public:
    earlyHandshakeConn(net::ConnPtr c, std::string userHash)
        : wrapConn(std::move(c)), userHash_(std::move(userHash)) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override { return conn_->Read(p); }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override { return conn_->Write(p); }
    const std::string& HTTPMaskEarlyHandshakeUserHash() const { return userHash_; }

  private:
    std::string userHash_;
};

}  // namespace

net::ConnPtr newEarlyHandshakeConn(net::ConnPtr c, std::string userHash) {
    return std::make_shared<earlyHandshakeConn>(std::move(c), std::move(userHash));
}

bool EarlyHandshakeUserHash(const net::ConnPtr& conn, std::string* userHash) {
    auto* e = dynamic_cast<earlyHandshakeConn*>(conn.get());
    if (!e) {
        if (userHash) userHash->clear();
        return false;
    }
    if (userHash) *userHash = e->HTTPMaskEarlyHandshakeUserHash();
    return true;
}

Task<Result<net::ConnPtr>> applyEarlyHandshakeOrUpgrade(net::ConnPtr conn, const TunnelDialOptions& opts) {
    const ClientEarlyHandshakePtr& eh = opts.EarlyHandshake;
    if (eh && eh->WrapConn && (!eh->Ready || eh->Ready())) {
        Result<net::ConnPtr> w = eh->WrapConn(conn);
        if (!w) co_return w.Err();
        co_return *w ? *w : conn;
    }
    if (opts.Upgrade) {
        Result<net::ConnPtr> u = co_await opts.Upgrade(conn);
        if (!u) co_return u.Err();
        co_return *u ? *u : conn;
    }
    co_return conn;
}

// ---- addressing ----

std::string normalizeTunnelMode(std::string_view mode) {
    const std::string m = lowerText(trimText(mode));
    if (m == "stream" || m == "poll" || m == "auto" || m == "ws") return m;
    return "legacy";
}

namespace {

std::string joinHostPort(std::string_view host, std::string_view port) {
    if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
    return std::string(host) + ":" + std::string(port);
}

// Host override rules both dial targets share.
httpDialTarget withOverride(std::string scheme, const std::string& host, std::string port,
                            std::string_view hostOverride) {
    std::string urlName = host;
    const std::string_view ov = trimText(hostOverride);
    if (!ov.empty()) {
        Result<netip::HostPort> hp = netip::SplitHostPort(ov);
        if (hp) {
            if (!hp->host.empty()) urlName = hp->host;
            if (!hp->port.empty()) port = hp->port;
        } else {
            urlName = std::string(ov);
        }
    }
    httpDialTarget t;
    t.scheme = std::move(scheme);
    t.urlHost = joinHostPort(urlName, port);
    t.dialAddr = joinHostPort(host, port);
    t.serverName = trimPortForHost(urlName);
    return t;
}

}  // namespace

Result<httpDialTarget> normalizeHTTPDialTarget(std::string_view serverAddress, bool tls,
                                               std::string_view hostOverride) {
    Result<netip::HostPort> hp = netip::SplitHostPort(serverAddress);
    if (!hp) return gofmt::Errorf("invalid server address %q: %w", std::string(serverAddress), hp.Err());
    return withOverride(tls ? "https" : "http", hp->host, hp->port, hostOverride);
}

Result<httpDialTarget> normalizeWSDialTarget(std::string_view serverAddress, bool tls,
                                             std::string_view hostOverride) {
    std::string_view addr = trimText(serverAddress);
    std::string scheme = tls ? "wss" : "ws";
    std::string hostText(addr);
    if (const size_t sep = addr.find("://"); sep != std::string_view::npos) {
        const std::string s = lowerText(trimText(addr.substr(0, sep)));
        if (s == "ws" || s == "wss") {
            scheme = s;
            std::string_view rest = addr.substr(sep + 3);
            hostText = std::string(rest.substr(0, rest.find_first_of("/?#")));
        }
    }
    std::string host, port;
    Result<netip::HostPort> hp = netip::SplitHostPort(hostText);
    if (hp) {
        host = hp->host;
        port = hp->port;
    } else if (hostText.find(':') != std::string::npos) {
        return gofmt::Errorf("invalid server address %q: %w", std::string(serverAddress), hp.Err());
    } else {
        host = hostText;
        port = scheme == "wss" ? "443" : "80";
    }
    return withOverride(scheme, host, port, hostOverride);
}

std::string canonicalHeaderHost(std::string_view urlHost, std::string_view scheme) {
    Result<netip::HostPort> hp = netip::SplitHostPort(urlHost);
    if (hp) {
        const bool dflt = ((scheme == "http" || scheme == "ws") && hp->port == "80") ||
                          ((scheme == "https" || scheme == "wss") && hp->port == "443");
        if (dflt) return hp->host.find(':') != std::string::npos ? "[" + hp->host + "]" : hp->host;
    }
    return std::string(urlHost);
}

}  // namespace core::sudoku::httpmask
