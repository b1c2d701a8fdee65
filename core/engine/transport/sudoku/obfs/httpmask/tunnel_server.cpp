// The tunnel server: each accepted stream is a tunnel request (served here), a plain Sudoku stream
// (handed back with every byte read replayed) or something to refuse.

#include <algorithm>
#include <charconv>


#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/transport/sudoku/obfs/httpmask/tunnel_internal.h"

namespace core::sudoku::httpmask {

using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMaxHeader = 32768;

const char* reasonPhrase(int code) {
    switch (code) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 410: return "Gone";
        case 413: return "Request Entity Too Large";
        case 500: return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default: return "";
    }
}

Task<Error> writeSimpleHTTPResponse(net::Conn& c, int code, std::string_view message) {
    std::string body(message);
    while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.pop_back();
    if (message.empty()) body = reasonPhrase(code);
    const std::string out = "HTTP/1.1 " + std::to_string(code) + " " + reasonPhrase(code) +
                            "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
    net::IoResult w = co_await c.Write(bytesOf(out));
    co_return w.err;
}

Task<Error> writeTokenHTTPResponseWithEarlyData(net::Conn& c, std::string_view token, ByteView early) {
    std::string body = "token=" + std::string(token);
    while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.pop_back();
    if (!early.empty()) body += "\ned=" + encodeRawURL(early);
    const std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\nPragma: "
        "no-cache\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    net::IoResult w = co_await c.Write(bytesOf(out));
    co_return w.err;
}

constexpr std::string_view kDownloadHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\nTrailer: "
    "X-Sudoku-Stream-EOF\r\nCache-Control: no-store\r\nPragma: no-cache\r\nConnection: keep-alive\r\n"
    "X-Accel-Buffering: no\r\n\r\n";
constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\nCache-Control: "
    "no-store\r\nPragma: no-cache\r\nConnection: keep-alive\r\nX-Accel-Buffering: no\r\n\r\n";

std::string newSessionToken() {
    uint8_t b[16];
    crypto::RandomBytes(b);
    return encodeRawURL(b);
}

bool isAllowedBasePath(std::string_view p) {
    return std::find(maskPaths.begin(), maskPaths.end(), p) != maskPaths.end();
}

// Reads the request head line by line into req.
Task<Error> readHTTPHeader(TunnelServer::request& req);

// The single-request stream: the request body one way, a chunked answer the other.
class bodyConn final : public obfs::wrapConn {
  public:
    bodyConn(net::ConnPtr c, std::shared_ptr<TunnelServer::request> req, bodyReader body)
        : wrapConn(std::move(c)), req_(std::move(req)), body_(std::move(body)) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override { return body_.Read(p); }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        if (ended_) co_return net::IoResult{0, errors::ErrClosedPipe};
        if (Error e = co_await writeChunk(*conn_, p); e) co_return net::IoResult{0, e};
        co_return net::IoResult{p.size(), Error()};
    }
    Error CloseWrite() override {
        if (ended_.exchange(true)) return Error();
        // The terminating chunk goes out from a task of its own; the half-close follows it.
        runtime::Spawn([](net::ConnPtr c) -> Task<void> {
            (void)co_await c->Write(bytesOf("0\r\n\r\n"));
            if (c->CloseWrite()) (void)c->Close();
        }(conn_));
        return Error();
    }
    Error Close() override {
        if (!ended_.exchange(true)) {
            runtime::Spawn([](net::ConnPtr c) -> Task<void> {
                (void)co_await c->Write(bytesOf("0\r\n\r\n"));
                (void)c->Close();
            }(conn_));
            return Error();
        }
        return conn_->Close();
    }

  private:
    std::shared_ptr<TunnelServer::request> req_;  // owns the reader the body reads through
    bodyReader body_;
    std::atomic<bool> ended_{false};
};

}  // namespace

namespace {

Task<Error> readHTTPHeader(TunnelServer::request& req) {
    bool first = true;
    for (;;) {
        Result<std::string> line = co_await readLine(req.r, req.r.size);
        if (!line) {
            // What was read of an unfinished line stays in the reader and is replayed from there.
            co_return line.Err();
        }
        if (req.recorded.size() + line->size() > kMaxHeader) {
            req.r.off -= line->size();
            co_return errors::New("http header too large");
        }
        req.recorded.insert(req.recorded.end(), line->begin(), line->end());
        std::string text = *line;
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
        if (first) {
            first = false;
            const size_t a = text.find(' ');
            const size_t b = a == std::string::npos ? a : text.find(' ', a + 1);
            if (a == std::string::npos || b == std::string::npos) co_return errors::New("invalid request line");
            req.method = text.substr(0, a);
            req.target = text.substr(a + 1, b - a - 1);
            req.proto = text.substr(b + 1);
            req.head.first = text;
            continue;
        }
        if (text.empty()) co_return Error();
        const size_t colon = text.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = lowerText(trimText(std::string_view(text).substr(0, colon)));
        if (name.empty()) continue;
        req.head.header.emplace(name, std::string(trimText(std::string_view(text).substr(colon + 1))));
    }
}

std::string tokenValue(const TunnelServer::request& req) {
    std::string v = req.head.get("authorization");
    if (trimText(v).empty()) v = queryGet(req.rawQuery, "auth");
    return v;
}

}  // namespace

bool parseTarget(std::string_view target, std::string* path, std::string* query) {
    if (target.empty()) return false;
    if (target.starts_with("http://") || target.starts_with("https://")) {
        const size_t slash = target.find('/', target.find("://") + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    if (!target.starts_with("/")) return false;
    const size_t q = target.find('?');
    *path = std::string(target.substr(0, q));
    *query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
    return true;
}

std::shared_ptr<TunnelServer> TunnelServer::New(Options o) {
    auto s = std::shared_ptr<TunnelServer>(new TunnelServer());
    o.mode = normalizeTunnelMode(o.mode);
    o.pathRoot = normalizePathRoot(o.pathRoot);
    if (o.pullReadTimeout.count() <= 0) o.pullReadTimeout = std::chrono::seconds(10);
    if (o.sessionTTL.count() <= 0) o.sessionTTL = std::chrono::seconds(120);
    s->auth_ = newTunnelAuth(o.authKey, o.skew);
    s->o_ = std::move(o);
    return s;
}

size_t TunnelServer::Sessions() const {
    std::lock_guard lock(mu_);
    return sessions_.size();
}

Task<HandleOutcome> TunnelServer::refuse(net::ConnPtr conn, request& req, int code, std::string_view msg) {
    if (o_.passThroughOnReject) {
        co_return HandleOutcome{HandleResult::HandlePassThrough,
                                std::make_shared<PreBufferedConn>(conn, req.replay(), true), Error()};
    }
    (void)co_await writeSimpleHTTPResponse(*conn, code, msg);
    (void)conn->Close();
    co_return HandleOutcome{HandleResult::HandleDone, nullptr, Error()};
}

Task<HandleOutcome> TunnelServer::HandleConn(net::ConnPtr conn) {
    if (!conn) co_return HandleOutcome{HandleResult::HandleDone, nullptr, errors::New("nil conn")};
    auto req = std::make_shared<request>();
    req->r.conn = conn.get();
    req->r.size = 4096;
    (void)conn->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
    Error first = co_await req->r.Fill(4);
    if (Error e = first) {
        (void)conn->SetReadDeadline(net::Deadline{});
        if (req->r.Buffered() == 0) co_return HandleOutcome{HandleResult::HandleDone, nullptr, e};
        co_return HandleOutcome{HandleResult::HandlePassThrough,
                                std::make_shared<PreBufferedConn>(conn, req->r.Drain()), Error()};
    }
    if (!LooksLikeHTTPRequestStart({req->r.buf.data() + req->r.off, 4})) {
        (void)conn->SetReadDeadline(net::Deadline{});
        co_return HandleOutcome{HandleResult::HandlePassThrough,
                                std::make_shared<PreBufferedConn>(conn, req->r.Drain()), Error()};
    }
    Error herr = co_await readHTTPHeader(*req);
    (void)conn->SetReadDeadline(net::Deadline{});
    if (herr) {
        co_return HandleOutcome{HandleResult::HandlePassThrough,
                                std::make_shared<PreBufferedConn>(conn, req->replay()), Error()};
    }
    const bool targetOK = parseTarget(req->target, &req->path, &req->rawQuery);
    std::string kind = lowerText(trimText(req->head.get("x-sudoku-tunnel")));
    if (kind.empty() && auth_ && targetOK) {
        auto [rest, ok] = stripPathRoot(o_.pathRoot, req->path);
        if (ok && isAllowedBasePath(rest)) {
            const std::string v = tokenValue(*req);
            for (const char* k : {"stream", "poll"}) {
                if (auth_->verifyValue(v, k, req->method, rest, tunnelNow())) {
                    kind = k;
                    break;
                }
            }
        }
    }
    if (kind.empty()) {
        co_return HandleOutcome{HandleResult::HandlePassThrough,
                                std::make_shared<PreBufferedConn>(conn, req->replay()), Error()};
    }
    const std::string& mode = o_.mode;
    if (kind == "ws" && (mode == "ws" || mode == "auto")) co_return co_await handleWS(conn, *req);
    if ((kind == "poll" && (mode == "poll" || mode == "auto")) ||
        (kind == "stream" && (mode == "stream" || mode == "auto"))) {
        co_return co_await handleSession(conn, *req, kind);
    }
    if (o_.passThroughOnReject) {
        co_return HandleOutcome{HandleResult::HandlePassThrough,
                                std::make_shared<PreBufferedConn>(conn, req->replay(), true), Error()};
    }
    (void)co_await writeSimpleHTTPResponse(*conn, 404, "not found");
    (void)conn->Close();
    co_return HandleOutcome{HandleResult::HandleDone, nullptr, Error()};
}

Task<HandleOutcome> TunnelServer::handleSession(net::ConnPtr conn, request& req, std::string kind) {
    if (req.path.empty() && !parseTarget(req.target, &req.path, &req.rawQuery))
        co_return co_await refuse(conn, req, 400, "bad request");
    auto [path, ok] = stripPathRoot(o_.pathRoot, req.path);
    if (!ok || !isAllowedBasePath(path)) co_return co_await refuse(conn, req, 404, "not found");
    if (!verifyTunnelValue(auth_, tokenValue(req), kind, req.method, path, tunnelNow()))
        co_return co_await refuse(conn, req, 404, "not found");
    const std::string token = queryGet(req.rawQuery, "token");
    const bool close = queryGet(req.rawQuery, "close") == "1";
    const bool fin = queryGet(req.rawQuery, "fin") == "1";
    const std::string method = lowerText(req.method);
    if (method == "get") {
        if (token.empty() && path == "/session") {
            Result<Bytes> early = parseEarlyDataQuery(req.rawQuery);
            if (!early) co_return co_await refuse(conn, req, 400, "bad request");
            co_return co_await sessionAuthorize(conn, req, std::move(*early));
        }
        if (!token.empty() && path == "/stream") {
            if (o_.passThroughOnReject && !sessionHas(token))
                co_return co_await refuse(conn, req, 404, "not found");
            co_return co_await pull(conn, kind, token);
        }
        co_return co_await refuse(conn, req, 400, "bad request");
    }
    if (method == "post" && !token.empty() && path == "/api/v1/upload") {
        if (close || fin) {
            if (close) {
                sessionClose(token);
            } else {
                sessionHalfClose(token, true);
            }
            (void)co_await writeSimpleHTTPResponse(*conn, 200, "");
            (void)conn->Close();
            co_return HandleOutcome{HandleResult::HandleDone, nullptr, Error()};
        }
        if (o_.passThroughOnReject && !sessionHas(token)) co_return co_await refuse(conn, req, 404, "not found");
        co_return co_await push(conn, req, kind, token);
    }
    if (method == "post" && kind == "stream") {
        if (net::IoResult w = co_await conn->Write(bytesOf(kStreamHead)); w.err) {
            (void)conn->Close();
            co_return HandleOutcome{HandleResult::HandleDone, nullptr, w.err};
        }
        // The body reader reads through the request's buffer, so the connection keeps it.
        auto held = std::make_shared<request>(std::move(req));
        held->r.conn = conn.get();
        Result<bodyReader> body = newBodyReader(&held->r, held->head);
        if (!body) {
            (void)conn->Close();
            co_return HandleOutcome{HandleResult::HandleDone, nullptr, body.Err()};
        }
        co_return HandleOutcome{HandleResult::HandleStartTunnel,
                                std::make_shared<bodyConn>(conn, held, std::move(*body)), Error()};
    }
    co_return co_await refuse(conn, req, 400, "bad request");
}

Task<HandleOutcome> TunnelServer::sessionAuthorize(net::ConnPtr conn, request& req, Bytes early) {
    const std::string token = newSessionToken();
    auto [a, b] = newHalfPipe();
    net::ConnPtr tunnelEnd = a;
    Bytes response;
    if (!early.empty() && o_.earlyHandshake && o_.earlyHandshake->Prepare) {
        Result<PreparedServerEarlyHandshake> p = co_await o_.earlyHandshake->Prepare(std::move(early));
        if (!p) {
            (void)a->Close();
            (void)b->Close();
            if (o_.passThroughOnReject) {
                co_return HandleOutcome{HandleResult::HandlePassThrough,
                                        std::make_shared<PreBufferedConn>(conn, Bytes(), true), Error()};
            }
            (void)co_await writeSimpleHTTPResponse(*conn, 404, "not found");
            (void)conn->Close();
            co_return HandleOutcome{HandleResult::HandleDone, nullptr, Error()};
        }
        response = std::move(p->ResponsePayload);
        if (p->WrapConn) {
            Result<net::ConnPtr> w = p->WrapConn(a);
            if (!w) {
                (void)a->Close();
                (void)b->Close();
                (void)co_await writeSimpleHTTPResponse(*conn, 500, "internal error");
                (void)conn->Close();
                co_return HandleOutcome{HandleResult::HandleDone, nullptr, Error()};
            }
            if (*w) tunnelEnd = newEarlyHandshakeConn(*w, p->UserHash);
        }
    }
    std::shared_ptr<halfPipeConn> evicted;
    netip::Addr source;
    if (net::AddrPtr remote = conn->RemoteAddr())
        if (std::optional<netip::AddrPort> ap = remote->AddrPort()) source = ap->Address().Unmap();
    bool refused = false;
    {
        std::lock_guard lock(mu_);
        auto counted = unanswered_.find(source);
        if (counted != unanswered_.end() && counted->second >= kMaxUnansweredTunnelSessionsPerSource) {
            refused = true;
        } else {
            if (sessions_.size() >= kMaxTunnelSessions) {
                // Room for the new one: the session idle longest goes, one never answered if any.
                auto oldest =
                    std::min_element(sessions_.begin(), sessions_.end(), [](const auto& x, const auto& y) {
                        if (x.second.unanswered != y.second.unanswered) return x.second.unanswered;
                        return x.second.lastActive < y.second.lastActive;
                    });
                evicted = oldest->second.conn;
                uncountLocked(oldest->second);
                sessions_.erase(oldest);
            }
            sessions_[token] = tunnelSession{b, Clock::now(), false, false, source, true};
            ++unanswered_[source];
        }
    }
    if (refused) {
        (void)a->Close();
        (void)b->Close();
        (void)co_await writeSimpleHTTPResponse(*conn, 503, "too many sessions");
        (void)conn->Close();
        co_return HandleOutcome{HandleResult::HandleDone, nullptr, Error()};
    }
    if (evicted) (void)evicted->Close();
    reapLater(token);
    (void)co_await writeTokenHTTPResponseWithEarlyData(*conn, token, response);
    (void)conn->Close();
    (void)req;
    co_return HandleOutcome{HandleResult::HandleStartTunnel, tunnelEnd, Error()};
}

std::shared_ptr<halfPipeConn> TunnelServer::sessionGet(const std::string& token) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return nullptr;
    it->second.lastActive = Clock::now();
    return it->second.conn;
}

bool TunnelServer::sessionHas(const std::string& token) {
    std::lock_guard lock(mu_);
    return sessions_.contains(token);
}

void TunnelServer::sessionClose(const std::string& token) {
    std::shared_ptr<halfPipeConn> c;
    {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(token);
        if (it == sessions_.end()) return;
        c = it->second.conn;
        uncountLocked(it->second);
        sessions_.erase(it);
    }
    (void)c->Close();
}

void TunnelServer::uncountLocked(tunnelSession& s) {
    if (!std::exchange(s.unanswered, false)) return;
    auto it = unanswered_.find(s.source);
    if (it != unanswered_.end() && --it->second == 0) unanswered_.erase(it);
}

void TunnelServer::sessionAnswered(const std::string& token) {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(token); it != sessions_.end()) uncountLocked(it->second);
}

void TunnelServer::sessionHalfClose(const std::string& token, bool uplink) {
    std::shared_ptr<halfPipeConn> halfClose;
    {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(token);
        if (it == sessions_.end()) return;
        tunnelSession& s = it->second;
        s.lastActive = Clock::now();
        if (uplink) {
            if (!s.uplinkClosed) {
                s.uplinkClosed = true;
                halfClose = s.conn;
            }
        } else {
            s.downlinkClosed = true;
        }
        if (s.uplinkClosed && s.downlinkClosed) {
            uncountLocked(s);
            sessions_.erase(it);
        }
    }
    if (halfClose) (void)halfClose->CloseWrite();
}

void TunnelServer::reapLater(std::string token) {
    runtime::Spawn([](std::weak_ptr<TunnelServer> weak, std::string token,
                      std::chrono::milliseconds ttl) -> Task<void> {
        Clock::duration wait = ttl;
        for (;;) {
            co_await runtime::Sleep(wait);
            std::shared_ptr<TunnelServer> self = weak.lock();
            if (!self) co_return;
            std::shared_ptr<halfPipeConn> c;
            {
                std::lock_guard lock(self->mu_);
                auto it = self->sessions_.find(token);
                if (it == self->sessions_.end()) co_return;
                const Clock::duration idle = Clock::now() - it->second.lastActive;
                if (idle >= ttl) {
                    c = it->second.conn;
                    self->uncountLocked(it->second);
                    self->sessions_.erase(it);
                } else {
                    wait = std::max<Clock::duration>(ttl - idle, std::chrono::milliseconds(50));
                }
            }
            if (c) {
                (void)c->Close();
                co_return;
            }
        }
    }(weak_from_this(), std::move(token), o_.sessionTTL));
}

Task<HandleOutcome> TunnelServer::push(net::ConnPtr conn, request& req, std::string kind, const std::string& token) {
    auto done = [&](int code, std::string_view msg) -> Task<HandleOutcome> {
        (void)co_await writeSimpleHTTPResponse(*conn, code, msg);
        (void)conn->Close();
        co_return HandleOutcome{HandleResult::HandleDone, nullptr, Error()};
    };
    std::shared_ptr<halfPipeConn> b = sessionGet(token);
    if (!b) co_return co_await done(403, "forbidden");
    Result<bodyReader> body = newBodyReader(&req.r, req.head);
    if (!body) co_return co_await done(400, "bad request");
    const size_t limit = kind == "stream" ? kMaxBodyBytes + 1 : kMaxBodyBytes;
    Bytes data;
    // Room for a declared length at once (one byte more shows the end) up to a full client batch,
    // so that a bare header never makes the server hold more; beyond that grown by doubling.
    size_t first = 65536;
    if (const std::string cl(trimText(req.head.get("content-length"))); !cl.empty() && cl.size() < 12) {
        size_t n = 0;
        if (std::from_chars(cl.data(), cl.data() + cl.size(), n).ec == std::errc())
            first = std::min<size_t>(n + 1, 262144 + 1);
    }
    data.resize(std::min<size_t>(limit, std::max<size_t>(first, 1)));
    size_t got = 0;
    for (;;) {
        if (got == data.size()) {
            if (data.size() >= limit) break;
            data.resize(std::min(limit, data.size() * 2));
        }
        net::IoResult r = co_await body->Read({data.data() + got, data.size() - got});
        got += r.n;
        if (r.err) {
            if (errors::Is(r.err, errors::ErrEOF)) break;
            co_return co_await done(400, "bad request");
        }
    }
    data.resize(got);
    if (kind == "stream" && data.size() > kMaxBodyBytes) co_return co_await done(413, "too large");
    auto write = [&](ByteView p) -> Task<bool> {
        (void)b->SetWriteDeadline(Clock::now() + std::chrono::seconds(30));
        net::IoResult w = co_await b->Write(p);
        (void)b->SetWriteDeadline(net::Deadline{});
        co_return !w.err;
    };
    if (kind == "stream") {
        if (!data.empty() && !co_await write(data)) {
            sessionClose(token);
            co_return co_await done(410, "gone");
        }
        co_return co_await done(200, "");
    }
    std::string_view rest(reinterpret_cast<const char*>(data.data()), data.size());
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        const std::string_view line = trimText(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.empty()) continue;
        Result<Bytes> piece = decodeStd(line);
        if (!piece) co_return co_await done(400, "bad request");
        if (piece->empty()) continue;
        if (!co_await write(*piece)) {
            sessionClose(token);
            co_return co_await done(410, "gone");
        }
    }
    co_return co_await done(200, "");
}

Task<HandleOutcome> TunnelServer::pull(net::ConnPtr conn, std::string kind, const std::string& token) {
    std::shared_ptr<halfPipeConn> b = sessionGet(token);
    if (!b) {
        (void)co_await writeSimpleHTTPResponse(*conn, 403, "forbidden");
        (void)conn->Close();
        co_return HandleOutcome{HandleResult::HandleDone, nullptr, Error()};
    }
    if (net::IoResult w = co_await conn->Write(bytesOf(kDownloadHead)); w.err) {
        (void)conn->Close();
        co_return HandleOutcome{HandleResult::HandleDone, nullptr, w.err};
    }
    const bool poll = kind == "poll";
    Bytes buf(32768);
    bool eofTrailer = false, answered = false;
    for (;;) {
        (void)b->SetReadDeadline(Clock::now() + o_.pullReadTimeout);
        net::IoResult r = co_await b->Read(buf);
        if (r.n > 0) {
            // The server behind the tunnel answers only a peer it has accepted.
            if (!std::exchange(answered, true)) sessionAnswered(token);
            Error we;
            if (poll) {
                std::string line = encodeStd(ByteView(buf.data(), r.n));
                line += '\n';
                we = co_await writeChunk(*conn, bytesOf(line));
            } else {
                we = co_await writeChunk(*conn, ByteView(buf.data(), r.n));
            }
            if (we) {
                sessionClose(token);
                break;
            }
        }
        if (!r.err) continue;
        if (errors::Is(r.err, net::ErrDeadlineExceeded)) {
            if (poll) (void)co_await writeChunk(*conn, bytesOf("\n"));
        } else if (errors::Is(r.err, errors::ErrEOF)) {
            sessionHalfClose(token, false);
            eofTrailer = true;
        } else {
            sessionClose(token);
        }
        break;
    }
    (void)b->SetReadDeadline(net::Deadline{});
    const std::string tail = eofTrailer ? "0\r\nX-Sudoku-Stream-EOF: 1\r\n\r\n" : "0\r\n\r\n";
    (void)co_await conn->Write(bytesOf(tail));
    (void)conn->Close();
    co_return HandleOutcome{HandleResult::HandleDone, nullptr, Error()};
}

}  // namespace core::sudoku::httpmask
