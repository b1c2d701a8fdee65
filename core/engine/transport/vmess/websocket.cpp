#include "core/engine/transport/vmess/websocket.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstring>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/component/tls/tls.h"
#include "core/engine/log/log.h"

namespace core::vmess {

namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxFramePayload = 32 * 1024;  // what one write frame carries at most
constexpr const char* kUserAgent = "Go-http-client/1.1";

bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Line breaks inside a header would start a header of their own.
bool safeHeaderText(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> queryUnescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += char(hi << 4 | lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string queryEscape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

// An `ed` query value moves into the early-data settings; the rest of the query is re-encoded.
void takeEarlyDataParameter(WebsocketConfig& cfg) {
    const size_t q = cfg.Path.find('?');
    if (q == std::string::npos) return;
    std::string_view query = std::string_view(cfg.Path).substr(q + 1);
    std::map<std::string, std::vector<std::string>> values;
    while (!query.empty()) {
        std::string_view part = query.substr(0, query.find('&'));
        query.remove_prefix(std::min(query.size(), part.size() + 1));
        if (part.empty()) continue;
        size_t eq = part.find('=');
        auto k = queryUnescape(part.substr(0, eq));
        auto v = queryUnescape(eq == std::string_view::npos ? "" : part.substr(eq + 1));
        if (!k || !v) return;
        values[*k].push_back(*v);
    }
    auto ed = values.find("ed");
    if (ed == values.end() || ed->second.empty() || ed->second[0].empty()) return;
    // A decimal integer with an optional sign, within 64 bits; a negative one asks for no early
    // data but still leaves the query.
    std::string_view text = ed->second[0];
    const bool negative = text[0] == '-';
    if (text[0] == '+' || text[0] == '-') text.remove_prefix(1);
    if (text.empty()) return;
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || n > (uint64_t(INT64_MAX) + (negative ? 1 : 0) - uint64_t(c - '0')) / 10)
            return;
        n = n * 10 + uint64_t(c - '0');
    }
    cfg.MaxEarlyData = negative ? (n == 0 ? 0 : -1) : int(std::min<uint64_t>(n, INT_MAX));
    cfg.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
    values.erase(ed);
    std::string rest;
    for (const auto& [k, vs] : values) {
        for (const std::string& v : vs) {
            if (!rest.empty()) rest += '&';
            rest += queryEscape(k) + "=" + queryEscape(v);
        }
    }
    cfg.Path = cfg.Path.substr(0, q) + (rest.empty() ? "" : "?" + rest);
}

// Reads a head up to its empty line; the bytes after it stay in the buffer.
Task<Result<std::vector<std::string>>> readHead(net::BufferedConn& conn) {
    std::vector<std::string> lines;
    std::string line;
    size_t total = 0;
    for (;;) {
        Result<uint8_t> b = co_await conn.ReadByte();
        if (!b) co_return b.Err();
        if (++total > kMaxHead) co_return errors::New("http: header too large");
        if (*b != '\n') {
            line += char(*b);
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) co_return lines;
        lines.push_back(std::move(line));
        line.clear();
    }
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

void parseHeaderLines(const std::vector<std::string>& lines, HeaderList& out) {
    for (size_t i = 1; i < lines.size(); ++i) {
        size_t colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        out.emplace_back(std::string(trim(std::string_view(lines[i]).substr(0, colon))),
                         std::string(trim(std::string_view(lines[i]).substr(colon + 1))));
    }
}

std::string headerValue(const HeaderList& h, std::string_view name) {
    for (const auto& [k, v] : h) {
        if (equalFold(k, name)) return v;
    }
    return {};
}

// The framed stream. One reader and one writer; the reader's answers to pings and closes share
// the writer's lock.
class websocketConn final : public net::Conn, public std::enable_shared_from_this<websocketConn> {
  public:
    websocketConn(net::ConnPtr conn, bool client) : conn_(std::move(conn)), client_(client) {}

    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;
    Error Close() override;
    Error CloseWrite() override;
    net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
    net::ConnPtr Upstream() const override { return conn_; }
    runtime::Loop* Home() const override { return conn_->Home(); }

  private:
    Task<Error> writeFrame(uint8_t opcode, std::span<const uint8_t> payload);
    static Task<void> sendNormalClose(std::shared_ptr<websocketConn> self);
    Task<Error> control(uint8_t opcode, std::span<uint8_t> payload);

    net::ConnPtr conn_;
    bool client_;
    runtime::AsyncMutex writeMu_;
    bool closeSent_ = false;  // guarded by writeMu_: a close frame ends the stream, it goes once
    // Reader state, touched by the one reader only.
    uint64_t remaining_ = 0;
    bool masked_ = false, inMessage_ = false, current_ = false;
    uint8_t mask_[4] = {};
    uint64_t maskPos_ = 0;
    uint8_t head_[14] = {};  // the frame header read so far
    size_t headLen_ = 0;
};

Error wsError(std::string_view what) { return gofmt::Errorf("websocket error: %s", std::string(what)); }

Task<Error> websocketConn::writeFrame(uint8_t opcode, std::span<const uint8_t> payload) {
    pool::Bytes b = pool::Get(int64_t(kWebsocketHeadroom + payload.size()));
    uint8_t* h = b.data();
    size_t n = 0;
    h[n++] = uint8_t(0x80 | opcode);
    const uint8_t maskBit = client_ ? 0x80 : 0;
    if (payload.size() <= 125) {
        h[n++] = uint8_t(maskBit | payload.size());
    } else if (payload.size() <= 0xFFFF) {
        h[n++] = uint8_t(maskBit | 126);
        h[n++] = uint8_t(payload.size() >> 8);
        h[n++] = uint8_t(payload.size());
    } else {
        h[n++] = uint8_t(maskBit | 127);
        for (int i = 7; i >= 0; --i) h[n++] = uint8_t(uint64_t(payload.size()) >> (8 * i));
    }
    uint32_t key = 0;
    if (client_) {
        crypto::RandomBytes({reinterpret_cast<uint8_t*>(&key), sizeof key});
        for (int i = 0; i < 4; ++i) h[n++] = uint8_t(key >> (8 * i));
    }
    if (!payload.empty()) std::memcpy(h + n, payload.data(), payload.size());
    if (client_) net::MaskWebSocket(key, {h + n, payload.size()});
    n += payload.size();
    runtime::AsyncLockGuard lock = co_await runtime::Acquire(writeMu_);
    if (opcode == 0x8) {
        if (closeSent_) {
            (void)pool::Put(std::move(b));
            co_return Error();
        }
        closeSent_ = true;
    }
    net::IoResult r = co_await conn_->Write({h, n});
    (void)pool::Put(std::move(b));
    co_return r.err;
}

Task<net::IoResult> websocketConn::Write(std::span<const uint8_t> p) {
    size_t sent = 0;
    do {
        std::span<const uint8_t> part = p.subspan(sent, std::min(p.size() - sent, kMaxFramePayload));
        Error err = co_await writeFrame(0x2, part);
        if (err) co_return net::IoResult{sent, err};
        sent += part.size();
    } while (sent < p.size());
    co_return net::IoResult{sent, Error()};
}

Task<Error> websocketConn::control(uint8_t opcode, std::span<uint8_t> payload) {
    switch (opcode) {
        case 0x9:
            co_return co_await writeFrame(0xA, payload);
        case 0xA:
            co_return Error();
        case 0x8:
            (void)co_await writeFrame(0x8, payload.first(std::min<size_t>(payload.size(), 2)));
            co_return net::ErrClosed;
        default:
            co_return wsError("unknown control opcode");
    }
}

// Once a read has bytes to hand out it takes only what the stream below already holds: a peer that
// sends small frames then costs one read here and one write downstream per batch, not per frame.
Task<net::IoResult> websocketConn::Read(std::span<uint8_t> p) {
    size_t filled = 0;
    for (;;) {
        const bool more = filled > 0;
        if (remaining_ > 0) {
            const size_t want = size_t(std::min<uint64_t>(remaining_, p.size() - filled));
            if (want == 0) co_return net::IoResult{filled, Error()};
            std::span<uint8_t> into = p.subspan(filled, want);
            net::IoResult r;
            if (more) r = conn_->TryRead(into);
            else r = co_await conn_->Read(into);
            if (more && r.err && r.n == 0) co_return net::IoResult{filled, Error()};  // nothing there yet
            if (masked_) {
                // Word-wise, with the key turned to where this read starts in the mask.
                uint32_t key = 0;
                for (size_t j = 0; j < 4; ++j) key |= uint32_t(mask_[(maskPos_ + j) & 3]) << (8 * j);
                net::MaskWebSocket(key, into.first(r.n));
                maskPos_ += r.n;
            }
            remaining_ -= r.n;
            if (current_) filled += r.n;  // a discarded payload is overwritten by what follows
            if (r.err) {
                if (errors::Is(r.err, errors::ErrEOF)) r.err = errors::ErrUnexpectedEOF;
                co_return net::IoResult{filled, r.err};
            }
            continue;
        }
        // The frame header, gathered in head_ across reads: 2 bytes, then its length and mask.
        size_t need = 2;
        if (headLen_ >= 2)
            need += ((head_[1] & 0x7f) == 126   ? 2
                     : (head_[1] & 0x7f) == 127 ? 8
                                                : 0) +
                    (head_[1] & 0x80 ? 4 : 0);
        if (headLen_ < need) {
            std::span<uint8_t> into(head_ + headLen_, need - headLen_);
            if (more) {
                net::IoResult r = conn_->TryRead(into);
                if (r.n == 0) co_return net::IoResult{filled, Error()};  // the rest when it comes
                headLen_ += r.n;
            } else {
                net::IoResult r = co_await net::ReadFull(*conn_, into);
                if (r.err) {
                    if (headLen_ > 0 && errors::Is(r.err, errors::ErrEOF)) r.err = errors::ErrUnexpectedEOF;
                    co_return net::IoResult{0, r.err};
                }
                headLen_ += into.size();
            }
            continue;
        }
        const bool fin = head_[0] & 0x80;
        const uint8_t opcode = head_[0] & 0x0f;
        const bool masked = head_[1] & 0x80;
        uint64_t len = head_[1] & 0x7f;
        size_t at = 2;
        if (len >= 126) {
            const size_t extLen = len == 126 ? 2 : 8;
            len = 0;
            for (size_t i = 0; i < extLen; ++i) len = len << 8 | head_[at++];
            if (len >> 63) co_return net::IoResult{filled, wsError("frame length out of range")};
        }
        if (opcode & 0x8) {
            // Control frames are short and never fragmented; one waits for the next read, which may
            // block for its payload.
            if (!fin || len > 125) co_return net::IoResult{filled, wsError("invalid control frame")};
            if (more) co_return net::IoResult{filled, Error()};
            uint8_t payload[125];
            if (net::IoResult r = co_await net::ReadFull(*conn_, {payload, size_t(len)}); r.err)
                co_return net::IoResult{0, errors::ErrUnexpectedEOF};
            if (masked) {
                for (size_t i = 0; i < len; ++i) payload[i] ^= head_[at + (i & 3)];
            }
            headLen_ = 0;
            Error err = co_await control(opcode, {payload, size_t(len)});
            if (err) co_return net::IoResult{0, err};
            continue;
        }
        masked_ = masked;
        if (masked) std::memcpy(mask_, head_ + at, 4);
        maskPos_ = 0;
        headLen_ = 0;
        current_ = (opcode & 0x3) != 0 || (opcode == 0 && inMessage_);
        if (current_) inMessage_ = !fin;
        remaining_ = len;
    }
}

Task<void> sendCloseFrame(net::ConnPtr conn, runtime::AsyncMutex* locked, std::array<uint8_t, 8> frame,
                          size_t n, std::shared_ptr<const void> keep) {
    (void)co_await conn->Write({frame.data(), n});
    locked->Unlock();
    (void)conn->Close();
}

Task<void> websocketConn::sendNormalClose(std::shared_ptr<websocketConn> self) {
    const uint8_t normal[2] = {0x03, 0xE8};
    (void)co_await self->writeFrame(0x8, normal);
}

// Ending our direction is a close frame: a bare end of the stream beneath is an abnormal closure
// to the peer.
Error websocketConn::CloseWrite() {
    runtime::Loop* home = conn_->Home();
    auto task = sendNormalClose(shared_from_this());
    if (home) {
        runtime::SpawnOn(*home, std::move(task));
    } else {
        runtime::Spawn(std::move(task));
    }
    return Error();
}

Error websocketConn::Close() {
    (void)conn_->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    // A writer in the middle of a frame cannot be interleaved with: then the stream just goes.
    if (!writeMu_.TryLock()) return conn_->Close(), Error();
    if (closeSent_) {
        writeMu_.Unlock();
        return conn_->Close();
    }
    closeSent_ = true;
    std::array<uint8_t, 8> frame{0x88, uint8_t(client_ ? 0x82 : 0x02)};
    size_t n = 2;
    uint32_t key = 0;
    if (client_) {
        crypto::RandomBytes({reinterpret_cast<uint8_t*>(&key), sizeof key});
        for (int i = 0; i < 4; ++i) frame[n++] = uint8_t(key >> (8 * i));
    }
    frame[n] = 0x03;
    frame[n + 1] = 0xE8;
    if (client_) net::MaskWebSocket(key, {frame.data() + n, 2});
    n += 2;
    runtime::Loop* home = conn_->Home();
    auto task = sendCloseFrame(conn_, &writeMu_, frame, n, shared_from_this());
    if (home) {
        runtime::SpawnOn(*home, std::move(task));
    } else {
        runtime::Spawn(std::move(task));
    }
    return Error();
}

// The HTTP upgrade mode with fast open: the answer is checked by the first read.
class answerCheckedConn final : public net::Conn {
  public:
    explicit answerCheckedConn(net::BufferedConnPtr conn) : conn_(std::move(conn)) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override { return conn_->Write(p); }
    Error Close() override { return conn_->Close(); }
    net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
    net::ConnPtr Upstream() const override { return conn_; }
    runtime::Loop* Home() const override { return conn_->Home(); }

  private:
    net::BufferedConnPtr conn_;
    bool checked_ = false;
};

Task<Error> readAnswer(net::BufferedConn& conn, HeaderList* headers) {
    Result<std::vector<std::string>> head = co_await readHead(conn);
    if (!head) co_return head.Err();
    if (head->empty()) co_return errors::New("malformed HTTP response");
    const std::string& line = (*head)[0];
    size_t sp = line.find(' ');
    if (sp == std::string::npos || !line.starts_with("HTTP/"))
        co_return gofmt::Errorf("malformed HTTP response %q", line);
    const std::string status(trim(std::string_view(line).substr(sp + 1)));
    HeaderList h;
    parseHeaderLines(*head, h);
    if (!status.starts_with("101") || !equalFold(headerValue(h, "Connection"), "upgrade") ||
        !equalFold(headerValue(h, "Upgrade"), "websocket"))
        co_return gofmt::Errorf("unexpected status: %s", status);
    if (headers) *headers = std::move(h);
    co_return Error();
}

Task<net::IoResult> answerCheckedConn::Read(std::span<uint8_t> p) {
    if (!checked_) {
        checked_ = true;
        Error err = co_await readAnswer(*conn_, nullptr);
        if (err) co_return net::IoResult{0, err};
    }
    co_return co_await conn_->Read(p);
}

Task<Result<net::ConnPtr>> secure(runtime::ContextPtr ctx, net::ConnPtr conn, const WebsocketConfig& cfg) {
    auto config =
        cfg.TLSConfig ? std::make_shared<stdtls::Config>(*cfg.TLSConfig) : std::make_shared<stdtls::Config>();
    if (!cfg.TLSConfig) config->NextProtos = {"http/1.1"};
    if (config->ServerName.empty() && !config->InsecureSkipVerify) config->ServerName = cfg.Host;
    auto [id, found] = tls::GetFingerprint(cfg.ClientFingerprint);
    if (found || cfg.ECHConfig) {
        tls::Config u = tls::UConfig(*config);
        if (cfg.ECHConfig) {
            if (Error err = co_await ech::ClientHandleImitating(cfg.ECHConfig, ctx, u)) co_return err;
        }
        tls::TLSConnPtr c = found ? tls::UClient(std::move(conn), std::move(u), id)
                                  : tls::Client(std::move(conn), std::move(u));
        if (found) {
            if (Error err = tls::BuildWebsocketHandshakeState(*c)) co_return err;
        }
        if (Error err = co_await c->Handshake(std::move(ctx))) co_return err;
        co_return net::ConnPtr(std::move(c));
    }
    stdtls::ConnPtr c = stdtls::Client(std::move(conn), std::move(config));
    if (Error err = co_await c->Handshake(std::move(ctx))) co_return err;
    co_return net::ConnPtr(std::move(c));
}

Task<Result<net::ConnPtr>> handshake(runtime::ContextPtr ctx, net::ConnPtr conn, const WebsocketConfig& cfg,
                                     std::string earlyData) {
    std::string target = cfg.Path;
    if (!safeHeaderText(target) || target.find(' ') != std::string::npos)
        co_return gofmt::Errorf("parse url %s error: %w", cfg.Path, errors::New("invalid character in path"));
    if (target.empty() || target[0] != '/') target = "/" + target;
    if (cfg.TLS) {
        Result<net::ConnPtr> secured = co_await secure(ctx, conn, cfg);
        if (!secured) co_return secured.Err();
        conn = std::move(*secured);
    }
    std::string host = cfg.Host;
    HeaderList headers;
    bool userAgent = false;
    for (const auto& [name, values] : cfg.Headers) {
        if (!safeHeaderText(name)) continue;
        if (equalFold(name, "Host")) {
            if (!values.empty()) host = values[0];
            continue;
        }
        if (equalFold(name, "User-Agent")) userAgent = true;
        // The upgrade sets these itself, and the early data's header when it has one.
        if (equalFold(name, "Connection") || equalFold(name, "Upgrade") ||
            (!cfg.V2rayHttpUpgrade &&
             (equalFold(name, "Sec-WebSocket-Key") || equalFold(name, "Sec-WebSocket-Version"))) ||
            (!earlyData.empty() && !cfg.EarlyDataHeaderName.empty() &&
             equalFold(name, cfg.EarlyDataHeaderName)))
            continue;
        for (const std::string& v : values) {
            if (safeHeaderText(v)) headers.emplace_back(name, v);
        }
    }
    if (!safeHeaderText(host)) co_return errors::New("invalid Host header");
    std::string key;
    if (!cfg.V2rayHttpUpgrade) {
        uint8_t raw[16];
        crypto::RandomBytes(raw);
        key = base64::Encode(base64::Encoding::kStd,
                             std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
        headers.emplace_back("Sec-WebSocket-Version", "13");
        headers.emplace_back("Sec-WebSocket-Key", key);
    }
    if (!earlyData.empty()) {
        if (cfg.EarlyDataHeaderName.empty()) {
            const size_t q = target.find('?');
            target.insert(q == std::string::npos ? target.size() : q, earlyData);
        } else {
            headers.emplace_back(cfg.EarlyDataHeaderName, earlyData);
        }
    }
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    if (!userAgent) request += std::string("User-Agent: ") + kUserAgent + "\r\n";
    request += "Connection: Upgrade\r\nUpgrade: websocket\r\n";
    for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
    request += "\r\n";

    net::ContextDoneFunc done;
    if (ctx && ctx->CanEnd()) done = net::SetupContextForConn(ctx, conn);
    Error err =
        (co_await conn->Write({reinterpret_cast<const uint8_t*>(request.data()), request.size()})).err;
    net::BufferedConnPtr buffered = net::NewBufferedConn(conn);
    if (!err && cfg.V2rayHttpUpgrade && cfg.V2rayHttpUpgradeFastOpen) {
        if (done) co_await done(&err);
        if (err) co_return err;
        co_return net::ConnPtr(std::make_shared<answerCheckedConn>(std::move(buffered)));
    }
    HeaderList answer;
    if (!err) err = co_await readAnswer(*buffered, &answer);
    if (done) co_await done(&err);
    if (err) co_return err;
    if (cfg.V2rayHttpUpgrade) co_return net::ConnPtr(std::move(buffered));
    if (log::CurrentLevel() == log::LogLevel::kDebug) {
        std::string accept = headerValue(answer, "Sec-Websocket-Accept");
        if (accept.size() != 28)
            co_return gofmt::Errorf("unexpected Sec-Websocket-Accept length: %d", accept.size());
        if (accept != net::GetWebSocketSecAccept(key))
            co_return errors::New("unexpected Sec-Websocket-Accept");
    }
    co_return net::ConnPtr(net::NewDeadlineConn(std::make_shared<websocketConn>(std::move(buffered), true)));
}

// The client stream whose first write opens it, carrying its first bytes in the request.
class earlyDataConn final : public net::Conn {
  public:
    earlyDataConn(net::ConnPtr conn, WebsocketConfig cfg, runtime::Loop* home)
        : conn_(std::move(conn)),
          cfg_(std::move(cfg)),
          dialed_(home ? runtime::Signal(*home) : runtime::Signal()) {
        std::tie(ctx_, cancel_) = runtime::WithCancel(runtime::Context::Background());
    }
    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        co_await dialed_.Wait();
        if (!ws_) co_return net::IoResult{0, errors::ErrClosedPipe};
        co_return co_await ws_->Read(p);
    }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;
    Error Close() override {
        closed_ = true;
        cancel_();
        dialed_.Fire();
        return ws_ ? ws_->Close() : conn_->Close();
    }
    net::AddrPtr LocalAddr() const override { return ws_ ? ws_->LocalAddr() : conn_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return ws_ ? ws_->RemoteAddr() : conn_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return ws_ ? ws_->SetReadDeadline(t) : Error(); }
    Error SetWriteDeadline(net::Deadline t) override { return ws_ ? ws_->SetWriteDeadline(t) : Error(); }
    net::ConnPtr Upstream() const override { return ws_ ? ws_ : conn_; }
    runtime::Loop* Home() const override { return conn_->Home(); }

  private:
    net::ConnPtr conn_;
    WebsocketConfig cfg_;
    runtime::Signal dialed_;
    runtime::ContextPtr ctx_;
    runtime::CancelFunc cancel_;
    runtime::AsyncMutex dialMu_;
    net::ConnPtr ws_;  // set once, by the first write, before dialed_ fires
    std::atomic<bool> closed_{false};
};

Task<net::IoResult> earlyDataConn::Write(std::span<const uint8_t> p) {
    if (!ws_) {
        runtime::AsyncLockGuard lock = co_await runtime::Acquire(dialMu_);
        if (!ws_) {
            if (closed_) co_return net::IoResult{0, errors::ErrClosedPipe};
            const size_t n = std::min(p.size(), size_t(cfg_.MaxEarlyData));
            std::string early = base64::Encode(base64::Encoding::kRawURL,
                                               std::string_view(reinterpret_cast<const char*>(p.data()), n));
            Result<net::ConnPtr> ws = co_await handshake(ctx_, conn_, cfg_, std::move(early));
            if (!ws) {
                (void)Close();
                co_return net::IoResult{0, gofmt::Errorf("failed to dial WebSocket: %w", ws.Err())};
            }
            ws_ = std::move(*ws);
            dialed_.Fire();
            if (n == p.size()) co_return net::IoResult{p.size(), Error()};
            net::IoResult r = co_await ws_->Write(p.subspan(n));
            co_return net::IoResult{n + r.n, r.err};
        }
    }
    if (closed_) co_return net::IoResult{0, errors::ErrClosedPipe};
    co_return co_await ws_->Write(p);
}

// Early data of a request: standard or URL-safe base64, padded or not.
std::vector<uint8_t> decodeEd(std::string text) {
    std::string t;
    for (char c : text) {
        if (c == '+')
            t += '-';
        else if (c == '/')
            t += '_';
        else if (c != '=')
            t += c;
    }
    base64::Decoded d = base64::Decode(base64::Encoding::kRawURL, t);
    if (d.err) return {};
    return std::vector<uint8_t>(d.bytes.begin(), d.bytes.end());
}

}  // namespace

Task<Result<net::ConnPtr>> StreamWebsocketConn(runtime::ContextPtr ctx, net::ConnPtr conn,
                                               WebsocketConfig& cfg) {
    takeEarlyDataParameter(cfg);
    if (cfg.MaxEarlyData <= 0) co_return co_await handshake(std::move(ctx), std::move(conn), cfg, "");
    runtime::Loop* home = conn->Home();
    if (!home) home = runtime::CurrentLoop();
    co_return net::ConnPtr(net::NewDeadlineConn(std::make_shared<earlyDataConn>(std::move(conn), cfg, home)));
}

std::string HTTPRequest::Get(std::string_view name) const { return headerValue(Header, name); }

bool HTTPRequest::Has(std::string_view name) const {
    return std::any_of(Header.begin(), Header.end(), [&](const auto& h) { return equalFold(h.first, name); });
}

Task<Result<HTTPRequest>> ReadRequest(net::BufferedConn& conn) {
    Result<std::vector<std::string>> head = co_await readHead(conn);
    if (!head) co_return head.Err();
    if (head->empty()) co_return errors::New("malformed HTTP request");
    const std::string& line = (*head)[0];
    size_t a = line.find(' '), b = line.rfind(' ');
    if (a == std::string::npos || a == b || !std::string_view(line).substr(b + 1).starts_with("HTTP/1."))
        co_return gofmt::Errorf("malformed HTTP request %q", line);
    HTTPRequest req{.Method = line.substr(0, a), .Target = line.substr(a + 1, b - a - 1), .Header = {}};
    parseHeaderLines(*head, req.Header);
    co_return req;
}

Task<Error> WriteResponse(net::Conn& conn, std::string_view status, std::string_view body) {
    std::string out = gofmt::Sprintf(
        "HTTP/1.1 %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n"
        "Connection: close\r\n\r\n",
        std::string(status), body.size());
    out += body;
    co_return (co_await conn.Write({reinterpret_cast<const uint8_t*>(out.data()), out.size()})).err;
}

bool IsWebSocketUpgrade(const HTTPRequest& req) { return req.Get("Upgrade") == "websocket"; }

bool IsV2rayHttpUpdate(const HTTPRequest& req) {
    return IsWebSocketUpgrade(req) && !req.Has("Sec-WebSocket-Key");
}

Task<Result<net::ConnPtr>> StreamUpgradedWebsocketConn(net::BufferedConnPtr conn, const HTTPRequest& req) {
    const bool raw = IsV2rayHttpUpdate(req);
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n";
    if (!raw)
        answer +=
            "Sec-Websocket-Accept: " + net::GetWebSocketSecAccept(req.Get("Sec-WebSocket-Key")) + "\r\n";
    answer += "\r\n";
    if (Error err =
            (co_await conn->Write({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()})).err)
        co_return gofmt::Errorf("flush response: %w", err);
    std::string protocol = req.Get("Sec-WebSocket-Protocol");
    std::vector<uint8_t> early = protocol.empty() ? std::vector<uint8_t>() : decodeEd(protocol);
    if (raw) {
        if (!early.empty()) conn->PrependData(early);
        co_return net::ConnPtr(std::move(conn));
    }
    net::ConnPtr framed = net::NewDeadlineConn(std::make_shared<websocketConn>(std::move(conn), false));
    if (!early.empty())
        framed = std::make_shared<net::CachedConn>(net::NewExtendedConn(framed), std::move(early));
    co_return framed;
}

std::string CanonicalHeaderKey(std::string key) {
    bool upper = true;
    for (char& c : key) {
        c = char(upper ? std::toupper(static_cast<unsigned char>(c))
                       : std::tolower(static_cast<unsigned char>(c)));
        upper = c == '-';
    }
    return key;
}

}  // namespace core::vmess
