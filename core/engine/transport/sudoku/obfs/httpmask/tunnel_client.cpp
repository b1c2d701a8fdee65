// The tunnel client: a small HTTP/1.1 client with idle connections, the session request, the
// stream and poll connections (a pull task and a push task around two byte pipes), and the dial
// entry point of every mode.

#include <algorithm>
#include <charconv>
#include <deque>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/transport/http2/http2.h"
#include "core/engine/transport/sudoku/obfs/httpmask/tunnel_internal.h"

namespace core::sudoku::httpmask {

using Clock = std::chrono::steady_clock;

void setHeader(headerList& h, std::string_view name, std::string value) {
    const std::string lname = lowerText(name);
    std::erase_if(h, [&](const auto& kv) { return lowerText(kv.first) == lname; });
    h.emplace_back(std::string(name), std::move(value));
}

void applyTunnelHeaders(headerList& h, std::string_view host, std::string_view mode) {
    const std::string browser = randomBrowserHeaders();
    std::string_view rest = browser;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos)
            setHeader(h, line.substr(0, colon), std::string(trimText(line.substr(colon + 1))));
    }
    setHeader(h, "Cache-Control", "no-cache");
    setHeader(h, "Pragma", "no-cache");
    setHeader(h, "Connection", "keep-alive");
    setHeader(h, "Host", std::string(host));
    setHeader(h, "X-Sudoku-Tunnel", std::string(mode));
    setHeader(h, "X-Sudoku-Version", "1");
}

Task<Result<net::ConnPtr>> dialTunnelConn(runtime::ContextPtr ctx, const DialFunc& dial,
                                          const httpDialTarget& target, bool tls, std::vector<std::string> alpn) {
    if (!dial) co_return errors::New("httpmask: DialContext is nil");
    Result<net::ConnPtr> raw = co_await dial(ctx, "tcp", target.dialAddr);
    if (!raw) co_return raw.Err();
    if (!tls) co_return raw;
    auto cfg = std::make_shared<stdtls::Config>();
    cfg->ServerName = target.serverName;
    cfg->NextProtos = std::move(alpn);
    ca::Option opt;
    opt.TLSConfig = cfg;
    Result<std::shared_ptr<stdtls::Config>> full = ca::GetTLSConfig(opt);
    if (!full) {
        (void)(*raw)->Close();
        co_return full.Err();
    }
    stdtls::ConnPtr c = stdtls::Client(*raw, *full);
    auto [hctx, cancel] = runtime::WithTimeout(ctx ? ctx : runtime::Context::Background(), std::chrono::seconds(10));
    Error e = co_await c->Handshake(hctx);
    cancel();
    if (e) {
        (void)c->Close();
        co_return e;
    }
    co_return net::ConnPtr(c);
}

bool isRetryableHTTPTransportError(const Error& e) {
    if (!e) return false;
    if (errors::Is(e, runtime::ErrCanceled) || errors::Is(e, runtime::ErrDeadlineExceeded)) return false;
    if (errors::Is(e, errors::ErrEOF) || errors::Is(e, errors::ErrUnexpectedEOF)) return true;
    const std::string m = lowerText(e.Message());
    for (const char* s : {"server closed idle connection", "connection reset", "broken pipe", "connection aborted",
                          "closed pipe", "use of closed network connection", "timeout", "timed out"}) {
        if (m.find(s) != std::string::npos) return true;
    }
    return errors::Is(e, errors::ErrClosedPipe) || errors::Is(e, net::ErrClosed) ||
           errors::Is(e, net::ErrDeadlineExceeded);
}

namespace {
std::atomic<size_t> controlsInFlight{0};  // close requests sent from a connection's Close
}  // namespace

size_t SessionControlsInFlight() { return controlsInFlight.load(); }

bool isDialError(const Error& e) {
    const std::string m = e ? lowerText(e.Message()) : "";
    return m.find("connection refused") != std::string::npos || m.find("dial") != std::string::npos ||
           m.find("connect") != std::string::npos;
}

namespace {

// ---- the HTTP/1.1 client ----

class httpClient;

// One answer's body; done with it, the connection goes back to the client when it can serve again.
class httpBody {
  public:
    httpBody(std::shared_ptr<httpClient> client, net::ConnPtr c, std::unique_ptr<bufReader> r, bodyReader b,
             bool keepAlive, runtime::CancelRegistration reg)
        : client_(std::move(client)), c_(std::move(c)), r_(std::move(r)), b_(std::move(b)),
          keepAlive_(keepAlive), reg_(std::move(reg)) {}
    // An answer on an HTTP/2 stream: the stream is the body.
    httpBody(http2::StreamPtr s, runtime::CancelRegistration reg)
        : b_(nullptr, bodyReader::Kind::ToEOF, 0), keepAlive_(false), reg_(std::move(reg)), h2_(std::move(s)) {}
    ~httpBody() { Close(); }
    Task<net::IoResult> Read(std::span<uint8_t> p) { return h2_ ? h2_->Read(p) : b_.Read(p); }
    std::string Trailer(std::string_view name) const {
        if (h2_) return std::string(http2::Get(h2_->ResponseTrailers(), lowerText(name)));
        auto it = b_.Trailers().find(lowerText(name));
        return it == b_.Trailers().end() ? "" : it->second;
    }
    void Close();

  private:
    std::shared_ptr<httpClient> client_;
    net::ConnPtr c_;
    std::unique_ptr<bufReader> r_;
    bodyReader b_;
    bool keepAlive_;
    runtime::CancelRegistration reg_;
    http2::StreamPtr h2_;
};

struct httpResponse {
    int status = 0;
    std::string statusText;  // "200 OK"
    httpHead head;
    std::shared_ptr<httpBody> body;
};

class httpClient : public std::enable_shared_from_this<httpClient> {
  public:
    httpClient(DialFunc dial, httpDialTarget target, size_t maxIdle = 32)
        : target_(std::move(target)), maxIdle_(maxIdle),
          dialer_(std::make_shared<preconnectDialer>(
              target_, std::move(dial), std::make_shared<preparedConnPool>(&processPreconnectLimiter()))) {}
    const httpDialTarget& target() const { return target_; }
    const std::shared_ptr<preconnectDialer>& dialer() const { return dialer_; }
    std::string headerHost() const { return canonicalHeaderHost(target_.urlHost, target_.scheme); }

    // body must outlive the call (the caller awaits it).
    Task<Result<httpResponse>> Do(runtime::ContextPtr ctx, std::string method, std::string pathQuery,
                                  headerList headers, ByteView body, std::string contentType);
    // Whether requests now go over one HTTP/2 connection (the server picked "h2").
    bool usingHTTP2() {
        std::lock_guard lock(mu_);
        return h2_ && h2_->Usable();
    }
    void putIdle(net::ConnPtr c) {
        std::lock_guard lock(mu_);
        if (idle_.size() < maxIdle_) idle_.push_back({std::move(c), Clock::now()});
    }
    void CloseIdleConnections() {
        std::deque<idleConn> idle;
        http2::ClientConnPtr h2;
        {
            std::lock_guard lock(mu_);
            idle.swap(idle_);
            // An HTTP/2 connection with streams in flight is not idle; one that ended is dropped.
            if (h2_ && !h2_->Usable()) h2.swap(h2_);
        }
        for (auto& i : idle) (void)i.c->Close();
        if (h2) h2->Close();
    }

  private:
    struct idleConn {
        net::ConnPtr c;
        Clock::time_point since;
    };
    net::ConnPtr takeIdle() {
        std::lock_guard lock(mu_);
        while (!idle_.empty()) {
            idleConn i = std::move(idle_.back());
            idle_.pop_back();
            if (Clock::now() - i.since < std::chrono::seconds(30)) return i.c;
            (void)i.c->Close();
        }
        return nullptr;
    }

    Task<Result<httpResponse>> doHTTP2(runtime::ContextPtr ctx, http2::ClientConnPtr h2, const std::string& method,
                                       const std::string& pathQuery, const headerList& headers, ByteView body,
                                       const std::string& contentType);
    http2::ClientConnPtr sharedHTTP2() {
        std::lock_guard lock(mu_);
        return h2_ && h2_->Usable() ? h2_ : nullptr;
    }
    // The first usable HTTP/2 connection is shared by every request; a later one is closed.
    http2::ClientConnPtr adoptHTTP2(net::ConnPtr c) {
        std::lock_guard lock(mu_);
        if (h2_ && h2_->Usable()) {
            (void)c->Close();
            return h2_;
        }
        if (h2_) h2_->Close();
        h2_ = http2::NewClientConn(std::move(c));
        return h2_;
    }

    httpDialTarget target_;
    size_t maxIdle_;
    std::shared_ptr<preconnectDialer> dialer_;
    std::mutex mu_;  // guards idle_ and h2_
    std::deque<idleConn> idle_;
    http2::ClientConnPtr h2_;
};

// What carries one request: closed when the request's context ends, and a failure then reads as
// that end.
struct requestCarrier {
    runtime::ContextPtr ctx;
    net::ConnPtr c;
    runtime::CancelRegistration reg;
    requestCarrier(runtime::ContextPtr x, net::ConnPtr conn) : ctx(std::move(x)), c(std::move(conn)) {
        if (ctx && ctx->CanEnd()) reg = ctx->OnCancel([c = c] { (void)c->Close(); });
    }
    Error fail(Error e) {
        (void)c->Close();
        if (ctx && ctx->Err()) return ctx->Err();
        return e;
    }
};

std::string statusReason(int code) {
    switch (code) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 410: return "Gone";
        case 413: return "Request Entity Too Large";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

// Headers HTTP/2 forbids (connection-specific) or carries as pseudo-headers.
bool notForHTTP2(std::string_view lname) {
    return lname == "host" || lname == "connection" || lname == "keep-alive" || lname == "proxy-connection" ||
           lname == "transfer-encoding" || lname == "upgrade" || lname == "content-length";
}

Task<Result<httpResponse>> httpClient::doHTTP2(runtime::ContextPtr ctx, http2::ClientConnPtr h2,
                                               const std::string& method, const std::string& pathQuery,
                                               const headerList& headers, ByteView body,
                                               const std::string& contentType) {
    http2::Request req;
    req.method = method;
    req.scheme = target_.scheme;
    req.path = pathQuery;
    req.authority = headerHost();
    for (const auto& [k, v] : headers) {
        std::string lname = lowerText(k);
        if (lname == "host") {
            req.authority = v;
            continue;
        }
        if (notForHTTP2(lname)) continue;
        req.headers.push_back({std::move(lname), v});
    }
    if (!contentType.empty()) req.headers.push_back({"content-type", contentType});
    if (method != "GET" || !body.empty()) req.headers.push_back({"content-length", std::to_string(body.size())});
    Result<http2::StreamPtr> st = co_await h2->Open(std::move(req));
    if (!st) co_return st.Err();
    http2::StreamPtr s = *st;
    requestCarrier guard(ctx, s);
    auto fail = [&](Error e) { return guard.fail(std::move(e)); };
    if (!body.empty()) {
        net::IoResult w = co_await s->Write(body);
        if (w.err) co_return fail(w.err);
    }
    if (Error e = s->CloseWrite(); e) co_return fail(e);
    Result<http2::Response> r = co_await s->WaitResponse();
    if (!r) co_return fail(r.Err());
    httpResponse resp;
    resp.status = r->status;
    const std::string reason = statusReason(r->status);
    resp.statusText = std::to_string(r->status) + (reason.empty() ? "" : " " + reason);
    resp.head.first = "HTTP/2.0 " + resp.statusText;
    for (const http2::Field& f : r->headers) resp.head.header.emplace(f.name, f.value);
    resp.body = std::make_shared<httpBody>(s, std::move(guard.reg));
    co_return resp;
}

void httpBody::Close() {
    if (h2_) {
        reg_ = runtime::CancelRegistration();
        (void)h2_->Close();  // resets the stream when its answer is not complete
        h2_.reset();
        return;
    }
    if (!c_) return;
    reg_ = runtime::CancelRegistration();
    if (keepAlive_ && b_.Ended() && r_->Buffered() == 0 && client_) {
        client_->putIdle(std::move(c_));
    } else {
        (void)c_->Close();
    }
    c_.reset();
}

Task<Result<httpResponse>> httpClient::Do(runtime::ContextPtr ctx, std::string method, std::string pathQuery,
                                          headerList headers, ByteView body, std::string contentType) {
    if (ctx && ctx->Err()) co_return ctx->Err();
    if (http2::ClientConnPtr h2 = sharedHTTP2())
        co_return co_await doHTTP2(ctx, h2, method, pathQuery, headers, body, contentType);
    std::string head = method + " " + pathQuery + " HTTP/1.1\r\n";
    bool hostDone = false;
    for (auto& [k, v] : headers) {
        if (lowerText(k) == "host") {
            if (hostDone) continue;
            hostDone = true;
        }
        if (lowerText(k) == "content-length" || lowerText(k) == "transfer-encoding") continue;
        head += k + ": " + v + "\r\n";
    }
    if (!hostDone) head += "Host: " + headerHost() + "\r\n";
    if (!contentType.empty()) head += "Content-Type: " + contentType + "\r\n";
    if (method != "GET" || !body.empty()) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "\r\n";
    Bytes out;
    out.reserve(head.size() + body.size());
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), body.begin(), body.end());
    // A reused connection the server has since closed gets one fresh try.
    for (int attempt = 0; attempt < 2; ++attempt) {
        net::ConnPtr c = attempt == 0 ? takeIdle() : nullptr;
        const bool reused = c != nullptr;
        if (!c) {
            Result<net::ConnPtr> d = co_await dialer_->dial(ctx);
            if (!d) co_return d.Err();
            c = *d;
            if (auto t = std::dynamic_pointer_cast<stdtls::Conn>(c); t && t->State().NegotiatedProtocol == "h2")
                co_return co_await doHTTP2(ctx, adoptHTTP2(c), method, pathQuery, headers, body, contentType);
        }
        requestCarrier guard(ctx, c);
        auto fail = [&](Error e) { return guard.fail(std::move(e)); };
        net::IoResult w = co_await c->Write(out);
        if (w.err) {
            Error e = fail(w.err);
            if (reused && !(ctx && ctx->Err())) continue;
            co_return e;
        }
        auto r = std::make_unique<bufReader>();
        r->conn = c.get();
        r->size = 32768;
        httpResponse resp;
        Error herr;
        for (bool first = true;;) {
            Result<std::string> line = co_await readLine(*r, 16384);
            if (!line) {
                herr = first && errors::Is(line.Err(), errors::ErrEOF) ? errors::ErrEOF : line.Err();
                break;
            }
            std::string t = *line;
            while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.pop_back();
            if (first) {
                first = false;
                resp.head.first = t;
                continue;
            }
            if (t.empty()) {
                const size_t sp = resp.head.first.find(' ');
                if (!resp.head.first.starts_with("HTTP/1.") || sp == std::string::npos ||
                    std::from_chars(resp.head.first.data() + sp + 1,
                                    resp.head.first.data() + resp.head.first.size(), resp.status)
                            .ec != std::errc()) {
                    herr = gofmt::Errorf("malformed HTTP response %q", resp.head.first);
                    break;
                }
                resp.statusText = resp.head.first.substr(sp + 1);
                if (resp.status >= 100 && resp.status < 200) {
                    first = true;
                    resp.head.header.clear();
                    continue;
                }
                break;
            }
            if (r->off > 65536) {
                herr = errors::New("http: header too large");
                break;
            }
            const size_t colon = t.find(':');
            if (colon == std::string::npos) continue;
            resp.head.header.emplace(lowerText(trimText(std::string_view(t).substr(0, colon))),
                                     std::string(trimText(std::string_view(t).substr(colon + 1))));
        }
        if (herr) {
            Error e = fail(herr);
            if (reused && errors::Is(herr, errors::ErrEOF) && !(ctx && ctx->Err())) continue;
            co_return errors::Is(e, errors::ErrEOF) ? errors::ErrUnexpectedEOF : e;
        }
        Result<bodyReader> b = newBodyReader(r.get(), resp.head);
        if (!b) co_return fail(b.Err());
        const bool keepAlive = lowerText(resp.head.get("connection")) != "close" &&
                               lowerText(resp.head.get("transfer-encoding")).find("chunked") != std::string::npos
                                   ? true
                                   : (lowerText(resp.head.get("connection")) != "close" &&
                                      !trimText(resp.head.get("content-length")).empty());
        resp.body = std::make_shared<httpBody>(shared_from_this(), c, std::move(r), std::move(*b), keepAlive,
                                               std::move(guard.reg));
        co_return resp;
    }
    co_return errors::ErrUnexpectedEOF;
}

// Reads at most max bytes of a body and closes it.
Task<Result<std::string>> readSmallBody(httpResponse& resp, size_t max) {
    std::string out;
    Bytes buf(4096);
    while (out.size() < max) {
        net::IoResult r = co_await resp.body->Read(std::span<uint8_t>(buf.data(), std::min(buf.size(), max - out.size())));
        out.append(reinterpret_cast<const char*>(buf.data()), r.n);
        if (r.err) {
            if (errors::Is(r.err, errors::ErrEOF)) break;
            resp.body->Close();
            co_return r.err;
        }
    }
    resp.body->Close();
    co_return out;
}

// ---- the session ----

struct sessionDialInfo {
    std::shared_ptr<httpClient> client;
    std::string mode, multiplex;
    std::string pushURL, pullURL, finURL, closeURL;
    std::string headerHost;
    tunnelAuthPtr auth;
};

void authorize(headerList& h, std::string& pathQuery, const tunnelAuthPtr& auth, std::string_view mode,
               std::string_view method, std::string_view path) {
    if (!auth) return;
    const std::string tok = auth->token(mode, method, path, tunnelNow());
    if (tok.empty()) return;
    setHeader(h, "Authorization", "Bearer " + tok);
    const size_t q = pathQuery.find('?');
    const std::string base = pathQuery.substr(0, q);
    const std::string raw = q == std::string::npos ? "" : pathQuery.substr(q + 1);
    pathQuery = base + "?" + querySet(raw, "auth", tok);
}

Task<Result<sessionDialInfo>> dialSession(runtime::ContextPtr ctx, std::shared_ptr<httpClient> client,
                                          std::string mode, const TunnelDialOptions& opts) {
    if (!client) co_return errors::New("nil http client");
    sessionDialInfo info;
    info.client = client;
    info.mode = mode;
    info.multiplex = opts.Multiplex;
    info.headerHost = client->headerHost();
    info.auth = newTunnelAuth(opts.AuthKey, std::chrono::seconds(0));
    std::string pathQuery = joinPathRoot(opts.PathRoot, "/session");
    if (opts.EarlyHandshake && !opts.EarlyHandshake->RequestPayload.empty())
        pathQuery += "?" + querySet("", "ed", encodeRawURL(opts.EarlyHandshake->RequestPayload));
    // The burst of carriers for the requests that follow; stopped when the session fails.
    std::function<void()> stopBurst =
        client->dialer()->preconnect(ctx, sessionPreconnectCount(opts.Multiplex));
    struct stopOnFailure {
        std::function<void()>& stop;
        bool ok = false;
        ~stopOnFailure() {
            if (!ok && stop) stop();
        }
    } guard{stopBurst};
    for (int i = 0; i < 3; ++i) {
        headerList h;
        applyTunnelHeaders(h, info.headerHost, mode);
        std::string pq = pathQuery;
        authorize(h, pq, info.auth, mode, "GET", "/session");
        Result<httpResponse> resp = co_await client->Do(ctx, "GET", pq, h, {}, "");
        Error retryErr;
        if (!resp) {
            if (i >= 2 || !(isDialError(resp.Err()) || isRetryableHTTPTransportError(resp.Err()))) co_return resp.Err();
            retryErr = resp.Err();
        }
        std::string body;
        if (!retryErr) {
            Result<std::string> b = co_await readSmallBody(*resp, 4096);
            if (!b) {
                if (i >= 2 || !isRetryableHTTPTransportError(b.Err())) co_return b.Err();
                retryErr = b.Err();
            } else {
                body = std::move(*b);
            }
        }
        if (!retryErr && resp->status != 200) {
            retryErr = gofmt::Errorf("%s authorize bad status: %s (%s)", mode, resp->statusText,
                                     std::string(trimText(body)));
            if (i >= 2 || resp->status < 500) co_return retryErr;
        }
        if (retryErr) {
            client->CloseIdleConnections();
            Error slept = co_await runtime::Sleep(ctx, std::chrono::milliseconds(25));
            if (slept) co_return retryErr;
            continue;
        }
        Result<authorizeResponse> a = parseAuthorizeResponse(body);
        if (!a) co_return gofmt::Errorf("%s authorize failed: %q", mode, std::string(trimText(body)));
        if (a->token.empty()) co_return gofmt::Errorf("%s authorize empty token", mode);
        if (opts.EarlyHandshake && opts.EarlyHandshake->HandleResponse && !a->earlyPayload.empty()) {
            Error he = co_await opts.EarlyHandshake->HandleResponse(std::move(a->earlyPayload));
            if (he) co_return he;
        }
        const std::string tq = "?" + querySet("", "token", a->token);
        info.pushURL = joinPathRoot(opts.PathRoot, "/api/v1/upload") + tq;
        info.pullURL = joinPathRoot(opts.PathRoot, "/stream") + tq;
        info.finURL = info.pushURL + "&fin=1";
        info.closeURL = info.pushURL + "&close=1";
        guard.ok = true;
        co_return info;
    }
    co_return errors::New("unreachable");
}

Task<Error> sendSessionControl(std::shared_ptr<httpClient> client, std::string pathQuery, std::string headerHost,
                               std::string mode, tunnelAuthPtr auth) {
    if (!client) co_return errors::New("session control client is nil");
    if (pathQuery.empty() || headerHost.empty()) co_return errors::New("session control endpoint is empty");
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), std::chrono::seconds(5));
    Error last;
    for (int i = 0; i < 3; ++i) {
        headerList h;
        applyTunnelHeaders(h, headerHost, mode);
        std::string pq = pathQuery;
        authorize(h, pq, auth, mode, "POST", "/api/v1/upload");
        Result<httpResponse> resp = co_await client->Do(ctx, "POST", pq, h, {}, "");
        if (!resp) {
            last = resp.Err();
            if (!ctx->Err() && (isDialError(last) || isRetryableHTTPTransportError(last))) continue;
            break;
        }
        (void)co_await readSmallBody(*resp, 4096);
        if (resp->status == 200 || (i > 0 && (resp->status == 403 || resp->status == 404 || resp->status == 410))) {
            last = Error();
            break;
        }
        last = gofmt::Errorf("session control bad status: %s", resp->statusText);
        break;
    }
    cancel();
    co_return last;
}

// ---- the stream and poll connections ----

class httpStatusError final : public errors::ErrorNode {
  public:
    httpStatusError(int code, std::string status) : code_(code), status_(std::move(status)) {}
    std::string Message() const override { return status_.empty() ? "bad status" : "bad status: " + status_; }
    int Code() const { return code_; }

  private:
    int code_;
    std::string status_;
};

// Everything the tasks of one tunnel connection share; the connection the caller holds closes it.
struct splitState : std::enable_shared_from_this<splitState> {
    bool poll = false;
    sessionDialInfo info;
    runtime::ContextPtr life;
    runtime::CancelFunc cancel;
    std::shared_ptr<preparedConnPool> spare;  // multiplex "on": the pool a spare carrier waits in
    bytePipe rx{1 << 20}, tx{1 << 19};
    std::atomic<int64_t> pushDeadline{0};

    std::mutex mu;  // guards closed, closeErr, writeErr, the readiness flags
    bool closed = false, readEOF = false;
    Error closeErr, writeErr;
    bool pullReady = false, pushReady = false;
    runtime::Event readyOrClosed, writeDone;

    const char* modeName() const { return poll ? "poll" : "stream"; }

    Error closedErr() {
        std::lock_guard lock(mu);
        return closeErr ? closeErr : errors::ErrClosedPipe;
    }
    bool isClosed() {
        std::lock_guard lock(mu);
        return closed;
    }
    void markReady(bool pull) {
        bool both = false;
        {
            std::lock_guard lock(mu);
            (pull ? pullReady : pushReady) = true;
            both = pullReady && pushReady;
        }
        if (both) readyOrClosed.Fire();
    }
    void markReadEOF() {
        {
            std::lock_guard lock(mu);
            readEOF = true;
        }
        rx.CloseWrite();
    }
    void completeWrite(Error e) {
        {
            std::lock_guard lock(mu);
            if (!writeErr) writeErr = e;
        }
        writeDone.Fire();
    }
    void closeWithError(Error e) {
        bool first = false;
        {
            std::lock_guard lock(mu);
            if (!closed) {
                closed = true;
                closeErr = e ? e : errors::ErrClosedPipe;
                first = true;
            }
        }
        if (first) {
            cancel();
            rx.CloseWrite();
            tx.CloseRead();
            readyOrClosed.Fire();
        }
        // The close request goes on every call.
        controlsInFlight.fetch_add(1);
        runtime::Spawn([](sessionDialInfo info) -> Task<void> {
            (void)co_await sendSessionControl(info.client, info.closeURL, info.headerHost, info.mode, info.auth);
            controlsInFlight.fetch_sub(1);
        }(info));
    }

    Task<Error> waitReady(runtime::ContextPtr ctx) {
        if (Error e = co_await readyOrClosed.Wait(ctx); e) co_return e;
        {
            std::lock_guard lock(mu);
            if (!(pullReady && pushReady)) co_return closeErr ? closeErr : errors::ErrClosedPipe;
        }
        if (!spare) co_return Error();
        // One spare carrier for the multiplexed session; the connection's close ends the wait.
        auto [wctx, cancel] = runtime::WithCancel(ctx ? ctx : runtime::Context::Background());
        runtime::CancelRegistration onClose = life->OnCancel(cancel);
        Error e = co_await spare->waitReady(wctx, 1);
        cancel();
        if (e && life->Err()) co_return closedErr();
        co_return e;
    }

    Task<Error> uploadStep(const Bytes& body) {
        if (body.empty()) co_return Error();
        headerList h;
        applyTunnelHeaders(h, info.headerHost, modeName());
        std::string pq = info.pushURL;
        authorize(h, pq, info.auth, modeName(), "POST", "/api/v1/upload");
        auto [ctx, c] = runtime::WithTimeout(life, std::chrono::seconds(20));
        Result<httpResponse> resp = co_await info.client->Do(ctx, "POST", pq, h, body,
                                                             poll ? "text/plain" : "application/octet-stream");
        if (!resp) {
            c();
            co_return resp.Err();
        }
        (void)co_await readSmallBody(*resp, 4096);
        c();
        if (resp->status != 200) co_return errors::Make<httpStatusError>(resp->status, resp->statusText);
        markReady(false);
        co_return Error();
    }

    Task<Error> flush(Bytes& raw) {
        if (raw.empty()) co_return Error();
        // Stream mode sends the buffer itself, which keeps its room for the next batch.
        Bytes lines;
        if (poll) {
            for (size_t at = 0; at < raw.size(); at += 16384) {
                const std::string line = encodeStd(ByteView(raw.data() + at, std::min<size_t>(16384, raw.size() - at)));
                lines.insert(lines.end(), line.begin(), line.end());
                lines.push_back('\n');
            }
        }
        const Bytes& body = poll ? lines : raw;
        auto backoff = std::chrono::milliseconds(10);
        for (int i = 0;; ++i) {
            Error e = co_await uploadStep(body);
            if (!e) break;
            const httpStatusError* s = errors::As<httpStatusError>(e);
            const bool retry = (s && (s->Code() == 408 || s->Code() == 429 || s->Code() >= 500)) || isDialError(e);
            if (!retry || i >= 12) co_return e;
            info.client->CloseIdleConnections();
            Error slept = co_await runtime::Sleep(life, backoff);
            if (slept) co_return poll ? closedErr() : errors::ErrClosedPipe;
            backoff = std::min(backoff * 2, std::chrono::milliseconds(250));
        }
        raw.clear();
        co_return Error();
    }

    Task<void> pushLoop() {
        const size_t threshold = poll ? 65536 : 262144;
        Bytes pending;
        Bytes tmp;  // taken once data is there: an idle tunnel holds no buffer
        Error upErr;
        for (;;) {
            pushDeadline = pending.empty() ? 0 : pushDeadline.load();
            // An empty read waits for data (or the end, or the deadline) and takes nothing.
            net::IoResult r = co_await tx.Read({}, &pushDeadline);
            if (!r.err) {
                if (tmp.empty()) tmp.resize(65536);
                r = co_await tx.Read(tmp, &pushDeadline);
            }
            if (r.n > 0) {
                if (pending.empty()) pushDeadline = deadlineValue(Clock::now() + std::chrono::milliseconds(5));
                if (pending.size() + r.n > threshold) {
                    if (Error e = co_await flush(pending)) {
                        upErr = gofmt::Errorf("%s push flush failed: %w", modeName(), e);
                        closeWithError(upErr);
                        break;
                    }
                    pushDeadline = deadlineValue(Clock::now() + std::chrono::milliseconds(5));
                }
                pending.insert(pending.end(), tmp.begin(), tmp.begin() + long(r.n));
                if (pending.size() >= threshold) {
                    if (Error e = co_await flush(pending)) {
                        upErr = gofmt::Errorf("%s push flush failed: %w", modeName(), e);
                        closeWithError(upErr);
                        break;
                    }
                }
                continue;
            }
            if (errors::Is(r.err, net::ErrDeadlineExceeded)) {
                if (Error e = co_await flush(pending)) {
                    upErr = gofmt::Errorf("%s push flush failed: %w", modeName(), e);
                    closeWithError(upErr);
                    break;
                }
                // A batch the timer sent was not full: the writer may be idle, and an idle tunnel
                // holds no buffer.
                Bytes().swap(pending);
                Bytes().swap(tmp);
                continue;
            }
            if (errors::Is(r.err, errors::ErrEOF)) {  // CloseWrite: the rest, then FIN
                if (Error e = co_await flush(pending)) {
                    upErr = gofmt::Errorf("%s push flush failed: %w", modeName(), e);
                    closeWithError(upErr);
                    break;
                }
                if (Error e = co_await sendSessionControl(info.client, info.finURL, info.headerHost, modeName(),
                                                          info.auth)) {
                    upErr = gofmt::Errorf("%s FIN failed: %w", modeName(), e);
                    closeWithError(upErr);
                }
                break;
            }
            upErr = closedErr();
            break;
        }
        completeWrite(upErr);
    }

    Task<void> pullLoop() {
        auto backoff = std::chrono::milliseconds(10);
        int retries = 0, emptyPulls = 0;
        Bytes buf(32768);
        Bytes line;
        while (!isClosed()) {
            const Clock::time_point start = Clock::now();
            headerList h;
            applyTunnelHeaders(h, info.headerHost, modeName());
            std::string pq = info.pullURL;
            authorize(h, pq, info.auth, modeName(), "GET", "/stream");
            runtime::ContextPtr rctx = life;
            runtime::CancelFunc rcancel;
            if (poll) std::tie(rctx, rcancel) = runtime::WithTimeout(life, std::chrono::seconds(30));
            auto release = [&] {
                if (rcancel) rcancel();
            };
            Result<httpResponse> resp = co_await info.client->Do(rctx, "GET", pq, h, {}, "");
            if (!resp) {
                release();
                if ((isDialError(resp.Err()) || isRetryableHTTPTransportError(resp.Err())) && retries < 12 &&
                    !life->Err()) {
                    info.client->CloseIdleConnections();
                    if (co_await runtime::Sleep(life, backoff)) co_return;
                    backoff = std::min(backoff * 2, std::chrono::milliseconds(250));
                    ++retries;
                    continue;
                }
                closeWithError(gofmt::Errorf("%s pull request failed: %w", modeName(), resp.Err()));
                co_return;
            }
            if (resp->status == 408 || resp->status == 429 || resp->status >= 500) {
                (void)co_await readSmallBody(*resp, 4096);
                release();
                info.client->CloseIdleConnections();
                if (co_await runtime::Sleep(life, std::chrono::milliseconds(10))) co_return;
                backoff = std::chrono::milliseconds(20);
                retries = 1;
                continue;
            }
            if (resp->status != 200) {
                resp->body->Close();
                release();
                bool wc = tx.WriteClosed();
                if (wc && (resp->status == 403 || resp->status == 410)) {
                    closeWithError(errors::ErrEOF);
                } else {
                    closeWithError(gofmt::Errorf("%s pull bad status: %s", modeName(), resp->statusText));
                }
                co_return;
            }
            markReady(true);
            const bool declared = lowerText(resp->head.get("trailer")).find("x-sudoku-stream-eof") != std::string::npos;
            bool gotData = false;
            Clock::time_point lastData{};
            Error readErr;
            line.clear();
            for (;;) {
                net::IoResult r = co_await resp->body->Read(buf);
                if (r.n > 0) {
                    if (!poll) {
                        net::IoResult w = co_await rx.Write(ByteView(buf.data(), r.n), nullptr);
                        if (w.err) {
                            resp->body->Close();
                            release();
                            co_return;
                        }
                        gotData = true;
                        lastData = Clock::now();
                    } else {
                        line.insert(line.end(), buf.begin(), buf.begin() + long(r.n));
                        size_t at = 0;
                        for (;;) {
                            auto nl = std::find(line.begin() + long(at), line.end(), uint8_t('\n'));
                            if (nl == line.end()) break;
                            std::string_view text(reinterpret_cast<const char*>(line.data()) + at,
                                                  size_t(nl - line.begin()) - at);
                            at = size_t(nl - line.begin()) + 1;
                            if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
                            if (text.empty()) continue;
                            Result<Bytes> piece = decodeStd(text);
                            if (!piece) {
                                resp->body->Close();
                                release();
                                closeWithError(gofmt::Errorf("poll pull decode failed: %w", piece.Err()));
                                co_return;
                            }
                            if (piece->empty()) continue;
                            if ((co_await rx.Write(*piece, nullptr)).err) {
                                resp->body->Close();
                                release();
                                co_return;
                            }
                            gotData = true;
                            lastData = Clock::now();
                        }
                        line.erase(line.begin(), line.begin() + long(at));
                        if (line.size() > 65536) {
                            resp->body->Close();
                            release();
                            closeWithError(errors::New("poll pull scan failed: bufio.Scanner: token too long"));
                            co_return;
                        }
                    }
                }
                if (r.err) {
                    readErr = r.err;
                    break;
                }
            }
            const std::string eofTrailer = resp->body->Trailer("x-sudoku-stream-eof");
            resp->body->Close();
            release();
            const bool clean = errors::Is(readErr, errors::ErrEOF);
            if (clean && trimText(eofTrailer) == "1") {
                markReadEOF();
                co_return;
            }
            if (!clean && !errors::Is(readErr, errors::ErrUnexpectedEOF) && !isRetryableHTTPTransportError(readErr)) {
                if (isClosed()) co_return;
                closeWithError(gofmt::Errorf("%s pull %s failed: %w", modeName(), poll ? "scan" : "read", readErr));
                co_return;
            }
            if (poll && !clean) {
                backoff = std::chrono::milliseconds(10);
                retries = 0;
                continue;
            }
            // Without the trailer (an intermediary may drop it), a half-closed side infers the end.
            if (tx.WriteClosed() && !declared) {
                const Clock::time_point now = Clock::now();
                if (gotData) {
                    if (now - lastData <= std::chrono::seconds(1)) {
                        closeWithError(errors::ErrEOF);
                        co_return;
                    }
                    emptyPulls = 0;
                } else if (now - start > std::chrono::seconds(1)) {
                    emptyPulls = 0;
                } else if (++emptyPulls >= 2) {
                    closeWithError(errors::ErrEOF);
                    co_return;
                }
            } else {
                emptyPulls = 0;
            }
            if (!gotData && !poll) {
                if (co_await runtime::Sleep(life, std::chrono::milliseconds(25))) co_return;
            }
            backoff = std::chrono::milliseconds(10);
            retries = 0;
        }
    }
};

// The caller's face of a tunnel connection.
class splitConn final : public net::Conn {
  public:
    explicit splitConn(std::shared_ptr<splitState> s) : s_(std::move(s)) {}
    ~splitConn() override { s_->closeWithError(errors::ErrClosedPipe); }
    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        net::IoResult r = co_await s_->rx.Read(p, nullptr);
        if (r.err && errors::Is(r.err, errors::ErrEOF)) {
            std::lock_guard lock(s_->mu);
            if (s_->closed && !s_->readEOF && s_->closeErr && !errors::Is(s_->closeErr, errors::ErrEOF))
                r.err = s_->closeErr;
        }
        co_return r;
    }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        if (p.empty()) co_return net::IoResult{};
        if (s_->isClosed()) co_return net::IoResult{0, s_->closedErr()};
        net::IoResult w = co_await s_->tx.Write(p, nullptr);
        if (w.err) co_return net::IoResult{0, s_->isClosed() ? s_->closedErr() : errors::ErrClosedPipe};
        co_return w;
    }
    Error CloseWrite() override {
        s_->tx.CloseWrite();
        return Error();
    }
    Error Close() override {
        s_->closeWithError(errors::ErrClosedPipe);
        return Error();
    }
    net::AddrPtr LocalAddr() const override { return nullptr; }
    net::AddrPtr RemoteAddr() const override { return nullptr; }
    Error SetReadDeadline(net::Deadline) override { return Error(); }
    Error SetWriteDeadline(net::Deadline) override { return Error(); }
    const std::shared_ptr<splitState>& state() const { return s_; }

  private:
    std::shared_ptr<splitState> s_;
};

Task<Error> waitSplit(std::weak_ptr<splitState> weak, runtime::ContextPtr ctx) {
    std::shared_ptr<splitState> st = weak.lock();
    if (!st) co_return errors::ErrClosedPipe;
    co_return co_await st->waitReady(ctx);
}

Task<Result<net::ConnPtr>> dialSplit(runtime::ContextPtr ctx, std::shared_ptr<httpClient> client, bool poll,
                                     const TunnelDialOptions& opts) {
    Result<sessionDialInfo> info = co_await dialSession(ctx, client, poll ? "poll" : "stream", opts);
    if (!info) co_return info.Err();
    auto s = std::make_shared<splitState>();
    s->poll = poll;
    s->info = std::move(*info);
    std::tie(s->life, s->cancel) = runtime::WithCancel(runtime::Context::Background());
    auto conn = std::make_shared<splitConn>(s);
    runtime::Spawn([](std::shared_ptr<splitState> s) -> Task<void> { co_await s->pullLoop(); }(s));
    runtime::Spawn([](std::shared_ptr<splitState> s) -> Task<void> { co_await s->pushLoop(); }(s));
    if (lowerText(trimText(opts.Multiplex)) == "on") {
        std::shared_ptr<preconnectDialer> dialer = s->info.client->dialer();
        s->spare = dialer->pool();
        runtime::Spawn([](std::shared_ptr<preconnectDialer> d, runtime::ContextPtr life) -> Task<void> {
            co_await d->maintainPreconnect(life, 1);
        }(dialer, s->life));
    }
    Result<net::ConnPtr> up = co_await applyEarlyHandshakeOrUpgrade(conn, opts);
    if (!up) {
        s->closeWithError(errors::ErrClosedPipe);
        co_return up.Err();
    }
    std::weak_ptr<splitState> weak = s;
    co_return net::ConnPtr(
        std::make_shared<readyTunnelConn>(*up, [weak](runtime::ContextPtr c) { return waitSplit(weak, c); }));
}

// Where the HTTP client of an attempt comes from: made afresh, or a reused one.
using clientSource = std::function<Result<std::shared_ptr<httpClient>>()>;

Task<Result<net::ConnPtr>> dialKind(runtime::ContextPtr ctx, const clientSource& source, bool poll,
                                    const TunnelDialOptions& opts) {
    Result<std::shared_ptr<httpClient>> c = source();
    if (!c) co_return c.Err();
    co_return co_await dialSplit(ctx, *c, poll, opts);
}

// "stream", "poll", or "auto": stream within 3 s, then poll with the caller's time.
Task<Result<net::ConnPtr>> dialSessionKinds(runtime::ContextPtr ctx, std::string mode, clientSource source,
                                            const TunnelDialOptions& opts) {
    if (mode == "poll") co_return co_await dialKind(ctx, source, true, opts);
    if (mode == "stream") co_return co_await dialKind(ctx, source, false, opts);
    auto [sctx, cancel] = runtime::WithTimeout(ctx, std::chrono::seconds(3));
    Result<net::ConnPtr> s = co_await dialKind(sctx, source, false, opts);
    cancel();
    if (s) co_return s;
    Result<net::ConnPtr> p = co_await dialKind(ctx, source, true, opts);
    if (p) co_return p;
    co_return gofmt::Errorf("auto tunnel failed: stream: %v; poll: %w", s.Err(), p.Err());
}

}  // namespace

Task<Error> readyTunnelConn::waitHTTPMaskReady(runtime::ContextPtr ctx) {
    if (!wait_) co_return Error();
    co_return co_await wait_(ctx);
}

Task<Error> WaitHTTPMaskReady(const net::ConnPtr& conn, runtime::ContextPtr ctx) {
    for (net::Conn* c = conn.get(); c; c = c->Upstream().get()) {
        if (auto* r = dynamic_cast<readyTunnelConn*>(c)) co_return co_await r->waitHTTPMaskReady(ctx);
    }
    co_return Error();
}

struct TunnelClient::Impl {
    std::shared_ptr<httpClient> client;
};

Result<std::shared_ptr<TunnelClient>> NewTunnelClient(std::string serverAddress, bool tls,
                                                      std::string hostOverride, DialFunc dial, int maxIdle) {
    if (!dial) return errors::New("httpmask: DialContext is nil");
    Result<httpDialTarget> target = normalizeHTTPDialTarget(serverAddress, tls, hostOverride);
    if (!target) return target.Err();
    auto impl = std::make_shared<TunnelClient::Impl>();
    impl->client = std::make_shared<httpClient>(std::move(dial), *target, size_t(maxIdle > 0 ? maxIdle : 32));
    return std::make_shared<TunnelClient>(std::move(impl));
}

void TunnelClient::CloseIdleConnections() {
    if (!impl_ || !impl_->client) return;
    impl_->client->CloseIdleConnections();
    // For good: later dials go without preconnects.
    impl_->client->dialer()->close();
}

Task<Result<net::ConnPtr>> TunnelClient::DialTunnel(runtime::ContextPtr ctx, TunnelDialOptions opts) {
    if (!impl_ || !impl_->client) co_return errors::New("nil tunnel client");
    if (!ctx) ctx = runtime::Context::Background();
    const std::string mode = normalizeTunnelMode(opts.Mode);
    if (mode == "legacy") co_return errors::New("legacy mode does not use http tunnel");
    if (mode == "ws") co_return errors::New("ws mode does not support TunnelClient reuse");
    std::shared_ptr<httpClient> client = impl_->client;
    clientSource reuse = [client]() -> Result<std::shared_ptr<httpClient>> { return client; };
    co_return co_await dialSessionKinds(ctx, mode, reuse, opts);
}

Task<Result<net::ConnPtr>> DialTunnel(runtime::ContextPtr ctx, std::string serverAddress, TunnelDialOptions opts) {
    if (!ctx) ctx = runtime::Context::Background();
    const std::string mode = normalizeTunnelMode(opts.Mode);
    if (mode == "legacy") co_return errors::New("legacy mode does not use http tunnel");
    if (mode == "ws") co_return co_await dialWS(ctx, serverAddress, opts);
    // Every attempt makes its own client.
    clientSource fresh = [serverAddress, &opts]() -> Result<std::shared_ptr<httpClient>> {
        if (!opts.DialContext) return errors::New("httpmask: DialContext is nil");
        Result<httpDialTarget> target = normalizeHTTPDialTarget(serverAddress, opts.TLSEnabled, opts.HostOverride);
        if (!target) return target.Err();
        return std::make_shared<httpClient>(opts.DialContext, *target);
    };
    co_return co_await dialSessionKinds(ctx, mode, fresh, opts);
}

}  // namespace core::sudoku::httpmask
