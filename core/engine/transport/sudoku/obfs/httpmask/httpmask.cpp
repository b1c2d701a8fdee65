// The legacy HTTP mask header and the path-root helpers.

#include "core/engine/transport/sudoku/obfs/httpmask/httpmask.h"

#include <array>
#include <cctype>
#include <mutex>
#include <random>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/await.h"

namespace core::sudoku::httpmask {

namespace {

constexpr std::array<std::string_view, 8> userAgents = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 "
    "Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Safari/605.1.15",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.2 "
    "Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Mobile "
    "Safari/537.36",
};
constexpr std::array<std::string_view, 4> acceptValues = {
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
    "application/json, text/plain, */*", "application/octet-stream", "*/*"};
constexpr std::array<std::string_view, 5> acceptLanguages = {
    "en-US,en;q=0.9", "en-GB,en;q=0.9", "zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7",
    "ja-JP,ja;q=0.9,en-US;q=0.8,en;q=0.7", "de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7"};
constexpr std::array<std::string_view, 3> acceptEncodings = {"gzip, deflate, br", "gzip, deflate",
                                                             "br, gzip, deflate"};
constexpr std::array<std::string_view, 3> contentTypes = {"application/octet-stream",
                                                          "application/x-protobuf", "application/json"};

// maskRandPool: clock-seeded generators handed to one caller at a time.
std::mutex poolMu;
std::vector<std::unique_ptr<std::mt19937_64>> randPool;

std::unique_ptr<std::mt19937_64> takeRand() {
    std::lock_guard lock(poolMu);
    if (!randPool.empty()) {
        auto r = std::move(randPool.back());
        randPool.pop_back();
        return r;
    }
    return std::make_unique<std::mt19937_64>(
        uint64_t(std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1)));
}
void giveRand(std::unique_ptr<std::mt19937_64> r) {
    std::lock_guard lock(poolMu);
    if (randPool.size() < 64) randPool.push_back(std::move(r));
}

template <class T>
std::string_view pick(std::mt19937_64& g, const T& list) {
    return list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(g)];
}

bool segmentChars(std::string_view s) {
    for (char c : s) {
        if (!std::isalnum(uint8_t(c)) && c != '-' && c != '_') return false;
    }
    return true;
}

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && std::isspace(uint8_t(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(uint8_t(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace

const std::vector<std::string_view> maskPaths = {
    "/api/v1/upload", "/data/sync",    "/uploads/raw", "/api/report", "/feed/update",
    "/v2/events",     "/v1/telemetry", "/session",     "/stream",     "/ws"};

std::string randomRequestHeader(std::string_view host, std::string_view pathRoot) {
    auto g = takeRand();
    std::string out;
    out.reserve(1024);
    const std::string path = joinPathRoot(pathRoot, pick(*g, maskPaths));
    const std::string_view contentType = pick(*g, contentTypes);
    const int kind = std::uniform_int_distribution<int>(0, 9)(*g);
    auto line = [&](std::string_view a, std::string_view b = {}) {
        out.append(a);
        out.append(b);
        out.append("\r\n");
    };
    auto common = [&] {
        line("Host: ", host);
        line("User-Agent: ", pick(*g, userAgents));
        line("Accept: ", pick(*g, acceptValues));
        line("Accept-Language: ", pick(*g, acceptLanguages));
        line("Accept-Encoding: ", pick(*g, acceptEncodings));
        line("Connection: keep-alive");
        line("Cache-Control: no-cache");
        line("Pragma: no-cache");
    };
    if (kind >= 2) {
        line("POST " + path + " HTTP/1.1");
        common();
        line("Content-Type: ", contentType);
        line("Content-Length: ", std::to_string(4096 + std::uniform_int_distribution<int>(0, 10481664)(*g)));
        if (std::uniform_int_distribution<int>(0, 1)(*g) == 0) line("X-Requested-With: XMLHttpRequest");
        if (std::uniform_int_distribution<int>(0, 2)(*g) == 0)
            line("Referer: https://" + trimPortForHost(host) + "/");
        line("");
    } else {
        uint8_t key[16];
        for (uint8_t& b : key) b = uint8_t(std::uniform_int_distribution<int>(0, 255)(*g));
        static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string k;
        for (int i = 0; i < 16; i += 3) {
            const uint32_t v = uint32_t(key[i]) << 16 | (i + 1 < 16 ? uint32_t(key[i + 1]) << 8 : 0) |
                               (i + 2 < 16 ? key[i + 2] : 0);
            k += kB64[v >> 18 & 63];
            k += kB64[v >> 12 & 63];
            k += i + 1 < 16 ? kB64[v >> 6 & 63] : '=';
            k += i + 2 < 16 ? kB64[v & 63] : '=';
        }
        line("GET " + path + " HTTP/1.1");
        common();
        line("Upgrade: websocket");
        line("Connection: Upgrade");
        line("Sec-WebSocket-Version: 13");
        line("Sec-WebSocket-Key: ", k);
        line("Origin: https://" + trimPortForHost(host));
        line("");
    }
    giveRand(std::move(g));
    return out;
}

std::string randomBrowserHeaders() {
    auto g = takeRand();
    std::string out = "User-Agent: " + std::string(pick(*g, userAgents)) + "\nAccept: " +
                      std::string(pick(*g, acceptValues)) + "\nAccept-Language: " +
                      std::string(pick(*g, acceptLanguages)) + "\nAccept-Encoding: " +
                      std::string(pick(*g, acceptEncodings));
    giveRand(std::move(g));
    return out;
}

Task<Error> WriteRandomRequestHeaderWithPathRoot(net::Conn& w, std::string_view host,
                                                 std::string_view pathRoot) {
    const std::string h = randomRequestHeader(host, pathRoot);
    net::IoResult r = co_await w.Write({reinterpret_cast<const uint8_t*>(h.data()), h.size()});
    co_return r.err;
}

bool LooksLikeHTTPRequestStart(std::span<const uint8_t> head) {
    if (head.size() < 4) return false;
    const std::string_view s(reinterpret_cast<const char*>(head.data()), 4);
    for (std::string_view m : {"GET ", "POST", "HEAD", "PUT ", "OPTI", "PATC", "DELE"}) {
        if (s == m) return true;
    }
    return false;
}

Task<Error> bufReader::Fill(size_t n) {
    if (off > 0 && off == buf.size()) {
        buf.clear();
        off = 0;
    }
    while (Buffered() < n) {
        const size_t have = buf.size();
        const size_t want = std::max(n - Buffered(), std::min<size_t>(size - Buffered(), 4096));
        buf.resize(have + want);
        net::IoResult r = co_await conn->Read({buf.data() + have, want});
        buf.resize(have + r.n);
        if (r.err) co_return r.err;
        if (r.n == 0) co_return errors::ErrNoProgress;
    }
    co_return Error();
}

std::vector<uint8_t> bufReader::Drain() {
    std::vector<uint8_t> out(buf.begin() + long(off), buf.end());
    buf.clear();
    off = 0;
    return out;
}

Task<ConsumeResult> ConsumeHeader(bufReader& r) {
    ConsumeResult res;
    bool first = true;
    for (;;) {
        // One line, up to and including its line feed, no longer than the reader's buffer.
        size_t scanned = 0;
        size_t end = std::string::npos;
        for (;;) {
            const uint8_t* start = r.buf.data() + r.off;
            for (; scanned < r.Buffered(); ++scanned) {
                if (start[scanned] == '\n') {
                    end = scanned + 1;
                    break;
                }
            }
            if (end != std::string::npos) break;
            if (r.Buffered() >= r.size) {
                res.consumed.insert(res.consumed.end(), start, start + r.Buffered());
                r.Drain();
                res.err = errors::New("bufio: buffer full");
                co_return res;
            }
            if (Error e = co_await r.Fill(r.Buffered() + 1)) {
                res.consumed.insert(res.consumed.end(), r.buf.begin() + long(r.off), r.buf.end());
                r.Drain();
                res.err = e;
                co_return res;
            }
        }
        const std::string_view lineText(reinterpret_cast<const char*>(r.buf.data() + r.off), end);
        res.consumed.insert(res.consumed.end(), lineText.begin(), lineText.end());
        r.off += end;
        if (first) {
            first = false;
            bool ok = false;
            for (std::string_view m : {"POST ", "GET ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH "}) {
                if (lineText.substr(0, m.size()) == m) ok = true;
            }
            if (!ok) {
                res.err = gofmt::Errorf("invalid method or garbage: %s", std::string(trimSpace(lineText)));
                co_return res;
            }
            continue;
        }
        if (lineText == "\r\n" || lineText == "\n") co_return res;
        if (res.consumed.size() > kMaxHeaderBytes) {
            res.err = errors::New("http header too large");
            co_return res;
        }
    }
}

std::string normalizePathRoot(std::string_view root) {
    std::string_view s = trimSpace(root);
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (s.empty() || !segmentChars(s)) return "";
    return "/" + std::string(s);
}

std::string joinPathRoot(std::string_view root, std::string_view path) {
    const std::string r = normalizePathRoot(root);
    if (r.empty()) return std::string(path);
    if (path.empty()) return r;
    if (path.front() != '/') return r + "/" + std::string(path);
    return r + std::string(path);
}

std::pair<std::string, bool> stripPathRoot(std::string_view root, std::string_view path) {
    const std::string r = normalizePathRoot(root);
    if (r.empty()) return {std::string(path), true};
    if (path.size() > r.size() && path.substr(0, r.size()) == r && path[r.size()] == '/') {
        return {std::string(path.substr(r.size())), true};
    }
    return {"", false};
}

std::string trimPortForHost(std::string_view host) {
    if (host.empty()) return "";
    Result<netip::HostPort> hp = netip::SplitHostPort(host);
    if (hp && !hp->host.empty()) return hp->host;
    return std::string(host);
}

}  // namespace core::sudoku::httpmask
