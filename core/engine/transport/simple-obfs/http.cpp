#include <time.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string_view>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/simple-obfs/obfs.h"

namespace core::obfs {

namespace {

const Error ErrInvalidHost = errors::Sentinel("net/url: invalid host");

// The server's version text, drawn once per process.
struct Version {
    int a, b;
    Version() {
        std::random_device rd;
        a = int(rd() % 11);
        b = int(rd() % 12);
    }
};
const Version& ServerVersion() {
    static const Version v;
    return v;
}

int RandomInt(int n) {
    thread_local std::mt19937 gen{std::random_device{}()};
    return std::uniform_int_distribution<int>(0, n - 1)(gen);
}

std::string RandomKey() {
    uint8_t key[16];
    crypto::RandomBytes(key);
    return base64::Encode(base64::Encoding::kURL, {reinterpret_cast<const char*>(key), sizeof key});
}

bool ValidHost(std::string_view host) {
    for (unsigned char c : host) {
        if (c <= ' ' || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') return false;
    }
    return true;
}

constexpr size_t kResponseBuffer = 32768;
constexpr size_t kMaxRequestHead = 8192;
// The first request's body is held whole before it is answered; more than this is refused.
constexpr size_t kMaxRequestBody = 65536;

size_t CopyLeft(pool::Bytes& left, size_t& start, size_t end, std::span<uint8_t> p) {
    size_t n = std::min(end - start, p.size());
    std::memcpy(p.data(), left.data() + start, n);
    start += n;
    if (start == end) {
        (void)pool::Put(std::move(left));
        left = pool::Bytes();
    }
    return n;
}

}  // namespace

Task<Error> ObfsConn::ReadBuffer(buf::Buffer& buffer) {
    net::IoResult r = co_await Read(buffer.FreeBytes());
    buffer.Extend(r.n);
    co_return r.err;
}

Task<Error> ObfsConn::WriteBuffer(buf::Buffer& buffer) {
    net::IoResult w = co_await Write(buffer.Bytes());
    co_return w.err;
}

HTTPObfs::~HTTPObfs() {
    if (left_.capacity()) (void)pool::Put(std::move(left_));
}

Task<net::IoResult> HTTPObfs::Write(std::span<const uint8_t> p) {
    if (!firstRequest_) co_return co_await inner_->Write(p);
    if (!ValidHost(host_)) co_return net::IoResult{0, ErrInvalidHost};
    std::string head = "GET / HTTP/1.1\r\nHost: ";
    head += port_ == "80" ? host_ : host_ + ":" + port_;
    head += "\r\nUser-Agent: curl/7." + std::to_string(RandomInt(54)) + "." + std::to_string(RandomInt(2));
    head += "\r\nContent-Length: " + std::to_string(p.size());
    head += "\r\nConnection: Upgrade\r\nSec-Websocket-Key: " + RandomKey() + "\r\nUpgrade: websocket\r\n\r\n";
    std::vector<uint8_t> req(head.begin(), head.end());
    req.insert(req.end(), p.begin(), p.end());
    net::IoResult w = co_await inner_->Write(req);
    firstRequest_ = false;
    co_return net::IoResult{p.size(), w.err};
}

Task<net::IoResult> HTTPObfs::Read(std::span<uint8_t> p) {
    if (left_.capacity()) co_return net::IoResult{CopyLeft(left_, leftStart_, leftEnd_, p), Error()};
    if (!firstResponse_) co_return co_await inner_->Read(p);
    pool::Bytes b = pool::Get(kResponseBuffer);
    net::IoResult r = co_await inner_->Read(b.span());
    if (r.err && r.n == 0) {
        (void)pool::Put(std::move(b));
        co_return r;
    }
    std::string_view got(reinterpret_cast<const char*>(b.data()), r.n);
    size_t end = got.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        (void)pool::Put(std::move(b));
        co_return net::IoResult{0, errors::ErrEOF};
    }
    firstResponse_ = false;
    left_ = std::move(b);
    leftStart_ = end + 4;
    leftEnd_ = r.n;
    if (leftStart_ == leftEnd_) {
        (void)pool::Put(std::move(left_));
        left_ = pool::Bytes();
        co_return net::IoResult{};
    }
    co_return net::IoResult{CopyLeft(left_, leftStart_, leftEnd_, p), Error()};
}

Task<Error> HTTPObfs::WaitReadable() {
    if (left_.capacity()) co_return Error();
    // During the first exchange TryRead declines and the caller reads once, waiting.
    co_return co_await inner_->WaitReadable();
}

net::IoResult HTTPObfs::TryRead(std::span<uint8_t> p) {
    if (left_.capacity()) return {CopyLeft(left_, leftStart_, leftEnd_, p), Error()};
    if (firstResponse_) return {0, net::ErrUnsupported};
    return inner_->TryRead(p);
}

HTTPObfsServer::~HTTPObfsServer() {
    if (left_.capacity()) (void)pool::Put(std::move(left_));
}

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

// What the server reads of the first request: the head is parsed, the body (as long as
// Content-Length says) is kept with whatever followed it.
struct RequestHead {
    bool complete = false;  // the head's end is there
    bool ok = false;        // parsed
    bool accept = false;    // GET with "Connection: Upgrade"
    size_t headLen = 0, bodyLen = 0;
};

RequestHead ParseRequestHead(std::string_view data) {
    RequestHead h;
    size_t end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) return h;
    h.complete = true;
    h.headLen = end + 4;
    std::string_view head = data.substr(0, end);
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1 || line.substr(sp2 + 1).substr(0, 5) != "HTTP/") return h;
    std::string_view method = line.substr(0, sp1);
    bool connectionSeen = false, upgrade = false;
    size_t bodyLen = 0;
    while (eol != std::string_view::npos) {
        head.remove_prefix(eol + 2);
        eol = head.find("\r\n");
        std::string_view field = head.substr(0, eol);
        size_t colon = field.find(':');
        if (colon == std::string_view::npos || colon == 0) return h;
        std::string_view name = field.substr(0, colon), value = Trim(field.substr(colon + 1));
        if (EqualFold(name, "Connection") && !connectionSeen) {
            connectionSeen = true;
            upgrade = value == "Upgrade";
        } else if (EqualFold(name, "Content-Length")) {
            if (value.empty() || value.size() > 9) return h;
            bodyLen = 0;
            for (char c : value) {
                if (c < '0' || c > '9') return h;
                bodyLen = bodyLen * 10 + size_t(c - '0');
            }
        }
    }
    h.ok = true;
    h.accept = method == "GET" && upgrade;
    h.bodyLen = bodyLen;
    return h;
}

Task<net::IoResult> HTTPObfsServer::Read(std::span<uint8_t> p) {
    if (left_.capacity()) co_return net::IoResult{CopyLeft(left_, leftStart_, leftEnd_, p), Error()};
    if (refused_) co_return net::IoResult{0, errors::ErrEOF};
    if (!firstRequest_) co_return co_await inner_->Read(p);
    pool::Bytes b = pool::Get(kMaxRequestHead + kMaxRequestBody);
    size_t have = 0;
    RequestHead h;
    for (;;) {
        h = ParseRequestHead({reinterpret_cast<const char*>(b.data()), have});
        if (h.complete || have >= kMaxRequestHead) break;
        net::IoResult r = co_await inner_->Read(b.span().subspan(have, kMaxRequestHead - have));
        have += r.n;
        if (r.err && !(h = ParseRequestHead({reinterpret_cast<const char*>(b.data()), have})).complete) {
            (void)pool::Put(std::move(b));
            co_return net::IoResult{0, errors::Is(r.err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : r.err};
        }
    }
    if (!h.ok || !h.accept || h.bodyLen > kMaxRequestBody) {
        (void)pool::Put(std::move(b));
        refused_ = true;
        co_return net::IoResult{0, errors::ErrEOF};
    }
    while (have < h.headLen + h.bodyLen) {
        net::IoResult r = co_await inner_->Read(b.span().subspan(have));
        have += r.n;
        if (r.err && have < h.headLen + h.bodyLen) {
            (void)pool::Put(std::move(b));
            co_return net::IoResult{0, errors::Is(r.err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : r.err};
        }
    }
    firstRequest_ = false;
    left_ = std::move(b);
    leftStart_ = h.headLen;
    leftEnd_ = have;
    if (leftStart_ == leftEnd_) {
        (void)pool::Put(std::move(left_));
        left_ = pool::Bytes();
        co_return net::IoResult{};
    }
    co_return net::IoResult{CopyLeft(left_, leftStart_, leftEnd_, p), Error()};
}

Task<Error> HTTPObfsServer::WaitReadable() {
    if (left_.capacity() || refused_) co_return Error();
    co_return co_await inner_->WaitReadable();
}

net::IoResult HTTPObfsServer::TryRead(std::span<uint8_t> p) {
    if (left_.capacity()) return {CopyLeft(left_, leftStart_, leftEnd_, p), Error()};
    if (refused_) return {0, errors::ErrEOF};
    if (firstRequest_) return {0, net::ErrUnsupported};
    return inner_->TryRead(p);
}

Task<net::IoResult> HTTPObfsServer::Write(std::span<const uint8_t> p) {
    if (!firstResponse_) co_return co_await inner_->Write(p);
    char date[64];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %Z", &tm);
    const Version& v = ServerVersion();
    std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1." + std::to_string(v.a) + "." +
        std::to_string(v.b) + "\r\nDate: " + date +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + RandomKey() + "\r\n\r\n";
    // The response and the first data leave in one write.
    std::vector<uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), p.begin(), p.end());
    net::IoResult w = co_await inner_->Write(out);
    if (w.err && w.n < head.size()) co_return net::IoResult{0, w.err};
    firstResponse_ = false;
    co_return net::IoResult{w.n - head.size(), w.err};
}

net::ConnPtr NewHTTPObfs(net::ConnPtr conn, std::string host, std::string port) {
    return std::make_shared<HTTPObfs>(std::move(conn), std::move(host), std::move(port));
}

net::ConnPtr NewHTTPObfsServer(net::ConnPtr conn) {
    return std::make_shared<HTTPObfsServer>(std::move(conn));
}

}  // namespace core::obfs
