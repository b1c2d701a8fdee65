#include "core/engine/listener/http/http.h"

#include <algorithm>
#include <optional>

#include "core/engine/adapter/inbound/listen.h"
#include "core/engine/common/base64/base64.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/bufio.h"
#include "core/engine/common/net/deadline/deadline.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/listener/http/message.h"
#include "core/engine/log/flood.h"
#include "core/engine/log/log.h"

namespace core::httplistener {

namespace {

using Clock = std::chrono::steady_clock;
using AdditionsPtr = std::shared_ptr<std::vector<Addition>>;

constexpr size_t kMaxIdleUpstreams = 100;
constexpr auto kIdleUpstreamLimit = std::chrono::seconds(90);
constexpr auto kUpstreamTLSHandshake = std::chrono::seconds(10);
constexpr auto kUpstreamDrain = std::chrono::seconds(5);
constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kCopyBuffer = 32 * 1024;

const Error errNotDialled = errors::Sentinel("the tunnel dialled no upstream connection");

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::string lowerCase(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

Task<Error> writeText(net::Conn& c, std::string_view text) {
    net::IoResult w = co_await c.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    co_return w.err;
}

// An answer the proxy makes itself: no body.
struct LocalAnswer {
    int status = 0;
    Header header;
};

std::string parseBasicProxyAuthorization(const Request& req) {
    std::string v = req.header.Get("Proxy-Authorization");
    if (v.size() <= 5) return {};
    if (v.size() < 6 || lowerCase(v.substr(0, 6)) != "basic ") return {};
    return v.substr(6);
}

Result<std::pair<std::string, std::string>> decodeBasicProxyAuthorization(std::string_view credential) {
    base64::Decoded d = base64::Decode(base64::Encoding::kStd, credential);
    if (d.err) return d.err;
    size_t colon = d.bytes.find(':');
    if (colon == std::string::npos) return errors::New("invalid login");
    return std::pair{d.bytes.substr(0, colon), d.bytes.substr(colon + 1)};
}

// No answer and the user when the request passes; else the 407 or 403 to send.
std::pair<std::optional<LocalAnswer>, std::string> authenticate(const Request& req,
                                                                const auth::AuthenticatorPtr& a,
                                                                const std::string& remote,
                                                                const std::string& local) {
    std::string credential = parseBasicProxyAuthorization(req);
    if (credential.empty() && a) {
        LocalAnswer ans{407, {}};
        ans.header.Set("Proxy-Authenticate", "Basic");
        return {ans, ""};
    }
    auto decoded = decodeBasicProxyAuthorization(credential);
    std::string user = decoded ? decoded->first : std::string();
    if (!a || (decoded && a->Verify(decoded->first, decoded->second))) {
        log::Debugln("Auth success from %s -> %s", remote, user);
        return {std::nullopt, user};
    }
    // A client that guesses passwords makes one of these per request.
    static log::FloodGate gate;
    log::Flooded(gate, local, log::LogLevel::kInfo, "Auth failed from %s", remote);
    return {LocalAnswer{403, {}}, ""};
}

bool isIPv6Literal(std::string_view host) { return host.find(':') != std::string_view::npos; }

void removeExtraHTTPHostPort(Request& req) {
    std::string host = req.host.empty() ? req.url.host : req.host;
    auto split = netip::SplitHostPort(host);
    if (split && split->port == "80") {
        host = isIPv6Literal(split->host) ? "[" + split->host + "]" : split->host;
    }
    req.host = host;
    req.url.host = host;
}

// host:port of an authority, with the scheme's port when it names none.
std::string canonicalAddr(const std::string& authority, const std::string& scheme) {
    if (netip::SplitHostPort(authority)) return authority;
    std::string port = scheme == "https" ? "443" : "80";
    std::string host = authority;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return netip::JoinHostPort(host, port);
}

std::string headText(int major, int minor, int status, std::string_view reason, const Header& header) {
    std::string out = gofmt::Sprintf("HTTP/%d.%d %03d %s\r\n", major, minor, status, std::string(reason));
    for (const auto& [k, v] : header.Fields()) {
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// Reads one line (CRLF or LF) of at most max bytes; the line without its ending.
Task<Result<std::string>> readLine(net::BufferedConn& c, size_t max) {
    const net::BufReaderPtr& r = c.Reader();
    if (!r) co_return net::ErrReaderDropped;
    for (;;) {
        std::span<uint8_t> b = r->BufferedBytes();
        std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
        size_t nl = text.find('\n');
        if (nl != std::string_view::npos) {
            if (nl > max) co_return ErrMalformed;
            std::string line(text.substr(0, nl));
            if (!line.empty() && line.back() == '\r') line.pop_back();
            r->Consume(nl + 1);
            co_return line;
        }
        if (text.size() > max) co_return ErrMalformed;
        if (text.size() >= r->Size()) r->Grow(r->Size() * 2);
        net::PeekResult p = co_await r->Peek(int64_t(text.size() + 1));
        if (p.err && p.data.size() <= text.size()) co_return p.err;
    }
}

// Copies exactly n bytes (or to the end when n < 0) through one buffer.
Task<Error> copyBody(net::Conn& src, net::Conn& dst, int64_t n, std::vector<uint8_t>& buf) {
    if (n == 0) co_return Error();
    if (buf.empty()) buf.resize(kCopyBuffer);
    while (n != 0) {
        size_t want = n < 0 ? buf.size() : size_t(std::min<int64_t>(n, int64_t(buf.size())));
        net::IoResult r = co_await src.Read(std::span(buf).first(want));
        if (r.n > 0) {
            net::IoResult w = co_await dst.Write(std::span(buf).first(r.n));
            if (w.err) co_return w.err;
            if (n > 0) n -= int64_t(r.n);
        }
        if (r.err) {
            if (n < 0 && errors::Is(r.err, errors::ErrEOF)) co_return Error();
            co_return errors::Is(r.err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : r.err;
        }
    }
    co_return Error();
}

// Re-frames a chunked body from src to dst (or, without frame, sends its data alone); trailers are
// dropped.
Task<Error> copyChunked(net::BufferedConn& src, net::Conn& dst, std::vector<uint8_t>& buf,
                        bool frame = true) {
    for (;;) {
        Result<std::string> line = co_await readLine(src, kMaxChunkLine);
        if (!line) co_return line.Err();
        std::string_view sizeText = *line;
        if (size_t semi = sizeText.find(';'); semi != std::string_view::npos)
            sizeText = sizeText.substr(0, semi);
        sizeText = trimSpace(sizeText);
        uint64_t size = 0;
        if (sizeText.empty() || sizeText.size() > 15) co_return ErrMalformed;
        for (char c : sizeText) {
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) co_return ErrMalformed;
            size = size * 16 + uint64_t(d);
        }
        if (size == 0) {
            for (size_t lines = 0;; ++lines) {
                Result<std::string> trailer = co_await readLine(src, kMaxChunkLine);
                if (!trailer) co_return trailer.Err();
                if (trailer->empty()) break;
                if (lines > kMaxHeaderCount) co_return ErrHeadTooLarge;
            }
            if (!frame) co_return Error();
            co_return co_await writeText(dst, "0\r\n\r\n");
        }
        if (frame) {
            if (Error err = co_await writeText(dst, gofmt::Sprintf("%x\r\n", size))) co_return err;
        }
        if (Error err = co_await copyBody(src, dst, int64_t(size), buf)) co_return err;
        Result<std::string> end = co_await readLine(src, 2);
        if (!end) co_return end.Err();
        if (!end->empty()) co_return ErrMalformed;
        if (frame) {
            if (Error err = co_await writeText(dst, "\r\n")) co_return err;
        }
    }
}

// One upstream connection of the forwarding client: the tunnel's tracked outbound (or, where the
// tunnel relays instead, the near end of a pipe it serves), possibly with TLS on top.
struct upstream {
    net::ConnPtr conn;
    net::BufferedConnPtr reader;
    std::string key;
    Clock::time_point idleSince;
};
using upstreamPtr = std::unique_ptr<upstream>;

// Ends an upstream connection whose exchanges are complete the way a relay ends one: its sending
// side (unless the server ends the connection itself, which then keeps the TIME_WAIT), what the
// server still sends up to its end, then the connection. A transport below that carries one request
// after another on a connection of its own (Snell's reuse) keeps that connection only when both
// ends finished so. Closed at once where there is no half-close.
Task<void> drainAndClose(net::ConnPtr c, bool serverCloses) {
    if (!serverCloses && c->CloseWrite()) {
        (void)c->Close();
        co_return;
    }
    (void)c->SetReadDeadline(Clock::now() + kUpstreamDrain);
    uint8_t rest[512];
    for (;;) {
        net::IoResult r = co_await c->Read(rest);
        if (r.err) break;
    }
    (void)c->Close();
}

void release(upstreamPtr u, bool serverCloses = false) {
    runtime::Spawn(drainAndClose(std::move(u->conn), serverCloses));
}

class forwardingClient {
  public:
    forwardingClient(net::ConnPtr client, constant::TunnelPtr tunnel, AdditionsPtr additions)
        : client_(std::move(client)), tunnel_(std::move(tunnel)), additions_(std::move(additions)) {}
    ~forwardingClient() { CloseIdleConnections(); }

    void CloseIdleConnections() {
        for (upstreamPtr& u : idle_) release(std::move(u));
        idle_.clear();
    }

    // A pooled connection for the key that has not idled too long, else none.
    upstreamPtr Take(const std::string& key) {
        Clock::time_point now = Clock::now();
        std::erase_if(idle_, [&](upstreamPtr& u) {
            if (now - u->idleSince < kIdleUpstreamLimit) return false;
            release(std::move(u));
            return true;
        });
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
            if ((*it)->key != key) continue;
            upstreamPtr u = std::move(*it);
            idle_.erase(std::next(it).base());
            if (!u->reader) u->reader = net::NewBufferedConn(u->conn);
            return u;
        }
        return nullptr;
    }

    void Put(upstreamPtr u) {
        if (idle_.size() >= kMaxIdleUpstreams) {
            release(std::move(idle_.front()));
            idle_.erase(idle_.begin());
        }
        u->idleSince = Clock::now();
        // A pooled connection waits without a read buffer; Take gives it a fresh one.
        if (u->reader && u->reader->Buffered() == 0) u->reader.reset();
        idle_.push_back(std::move(u));
    }

    // A new connection through the tunnel for the scheme and authority.
    Task<Result<upstreamPtr>> Dial(const std::string& scheme, const std::string& authority) {
        std::string addr = canonicalAddr(authority, scheme);
        socks5::Addr target = socks5::ParseAddr(addr);
        if (target.Empty()) co_return socks5::ErrAddressNotSupported;
        // The request goes out on the tunnel's tracked outbound itself, with no pipe and relay
        // between: two copies and their wake-ups fewer per request.
        auto [unused, metadata] = inbound::NewHTTP(target, client_, nullptr, *additions_);
        net::ConnPtr c = co_await tunnel_->DialTCPConn(std::move(metadata));
        if (!c) co_return errNotDialled;
        if (scheme == "https") {
            std::string host = netip::SplitHostPort(addr) ? netip::SplitHostPort(addr)->host : addr;
            ca::Option opt;
            opt.TLSConfig = std::make_shared<stdtls::Config>();
            opt.TLSConfig->ServerName = host;
            opt.TLSConfig->NextProtos = {"http/1.1"};
            Result<std::shared_ptr<stdtls::Config>> cfg = ca::GetTLSConfig(std::move(opt));
            if (!cfg) {
                (void)c->Close();
                co_return cfg.Err();
            }
            stdtls::ConnPtr tls = stdtls::Client(c, *cfg);
            (void)tls->SetDeadline(Clock::now() + kUpstreamTLSHandshake);
            if (Error err = co_await tls->Handshake()) {
                (void)tls->Close();
                co_return err;
            }
            (void)tls->SetDeadline({});
            c = tls;
        }
        auto u = std::make_unique<upstream>();
        u->conn = c;
        u->reader = net::NewBufferedConn(c);
        u->key = scheme + "://" + addr;
        co_return u;
    }

  private:
    net::ConnPtr client_;
    constant::TunnelPtr tunnel_;
    AdditionsPtr additions_;
    std::vector<upstreamPtr> idle_;
};

// Watches the client while a plain request is forwarded: a client that goes away ends the upstream
// exchange. It waits without a buffer and takes the next request's first byte, which the request
// loop puts back; the next request is read only once it is done. Once the exchange is over there is
// nothing left to end: a readable client is left to the request loop, which reads the request whole,
// and a client gone by then (also the one the loop closes after a close answer) leaves the upstream to
// its release, which may still read the server's end and give a pooled transport back.
struct watcher {
    runtime::Signal done;
    std::atomic<bool> clientGone{false};
    bool exchangeDone = false;  // on the client's loop, as the watcher
    bool hasByte = false;
    uint8_t firstByte = 0;
    net::ConnPtr upstreamConn;
};

Task<void> watchClient(net::ConnPtr client, std::shared_ptr<watcher> w) {
    for (;;) {
        Error err = co_await client->WaitReadable();
        if (errors::Is(err, net::ErrUnsupported)) break;
        if (!err && w->exchangeDone) break;
        net::IoResult r = err ? net::IoResult{0, err} : client->TryRead(std::span(&w->firstByte, 1));
        if (errors::Is(r.err, net::ErrWouldBlock)) continue;
        if (r.n == 1) {
            w->hasByte = true;
        } else {
            w->clientGone.store(true);
            if (!w->exchangeDone && w->upstreamConn) (void)w->upstreamConn->Close();
        }
        break;
    }
    w->done.Fire();
}

// close asks the server to end the connection after its answer, so that it closes first and the
// closed connection's wait state stays on its side.
std::string requestHeadText(const Request& req, bool close = false) {
    std::string out = req.method + " " + req.url.path + " HTTP/1.1\r\nHost: " + req.host + "\r\n";
    if (close) out += "Connection: close\r\n";
    for (const auto& [k, v] : req.header.Fields()) {
        if (k == "Host") continue;
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    if (req.chunked) out += "Transfer-Encoding: chunked\r\n";
    out += "\r\n";
    return out;
}

struct exchangeResult {
    bool keepOpen = false;
    bool failed = false;  // nothing was written to the client: answer 502
};

// Sends the request upstream and streams the answer to the client.
Task<exchangeResult> forward(Request& req, const net::BufferedConnPtr& bc, const net::ConnPtr& base,
                             forwardingClient& client, bool keepAlive,
                             std::shared_ptr<watcher>& pendingWatch) {
    std::string key = req.url.scheme + "://" + canonicalAddr(req.url.host, req.url.scheme);
    if (req.chunked) req.header.Del("Content-Length");
    std::vector<uint8_t> buf;
    bool bodyless = !req.chunked && req.contentLength == 0;
    // A request the server may have acted on before it closed goes again only when that is harmless.
    bool idempotent =
        req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS" || req.method == "TRACE";
    auto w = std::make_shared<watcher>();
    upstreamPtr up;
    Response resp;
    for (bool retried = false;; retried = true) {
        up = retried ? nullptr : client.Take(key);
        bool reused = up != nullptr;
        if (!up) {
            Result<upstreamPtr> dialed = co_await client.Dial(req.url.scheme, req.url.host);
            if (!dialed) co_return exchangeResult{false, true};
            up = std::move(*dialed);
        }
        w->upstreamConn = up->conn;
        // A pooled connection that the upstream closed meanwhile fails before any answer: a
        // request without a body that did not reach it is sent once more on a fresh one, and so
        // is an idempotent one that got no answer.
        bool again = reused && bodyless;
        // The client's connection, and the pool with it, ends after this answer: nothing could
        // reuse the upstream one.
        Error err = co_await writeText(*up->conn, requestHeadText(req, !keepAlive));
        if (!err && req.chunked) err = co_await copyChunked(*bc, *up->conn, buf);
        if (!err && req.contentLength > 0) err = co_await copyBody(*bc, *up->conn, req.contentLength, buf);
        if (err) {
            (void)up->conn->Close();
            if (again) continue;
            co_return exchangeResult{false, true};
        }
        // A client that already sent more is still there.
        if (!pendingWatch && !w->done.Fired() && bc->Buffered() == 0) {
            runtime::Spawn(watchClient(base, w));
            pendingWatch = w;
        }
        bool first = true;
        Error headErr;
        for (;;) {
            Result<std::string> head = co_await ReadHead(*up->reader);
            Result<Response> parsed = head ? ParseResponseHead(*head) : Result<Response>(head.Err());
            if (!parsed) {
                headErr = parsed.Err();
                break;
            }
            first = false;
            resp = std::move(*parsed);
            // Interim answers other than a protocol switch are not passed on.
            if (resp.status / 100 != 1 || resp.status == 101) break;
        }
        if (!headErr) break;
        (void)up->conn->Close();
        if (again && idempotent && first && up->reader->Buffered() == 0 && !w->clientGone.load()) continue;
        co_return exchangeResult{false, true};
    }
    bool hasBody = req.method != "HEAD" && bodyAllowed(resp.status);
    int64_t length = hasBody ? resp.contentLength : 0;
    bool untilEOF = hasBody && !resp.chunked && resp.contentLength < 0;

    bool closeConn = resp.close;
    if (!keepAlive) {
        closeConn = true;
    } else if (length > 0) {
        closeConn = false;
    }
    if (untilEOF) closeConn = true;  // the end of the stream is the only end the client can see
    // An HTTP/1.0 client knows no chunked coding: it gets the data alone, ended by the close.
    bool unchunk = resp.chunked && hasBody && req.major == 1 && req.minor == 0;
    if (unchunk) closeConn = true;

    removeHopByHopHeaders(resp.header);
    if (resp.chunked && hasBody) {
        resp.header.Del("Content-Length");
        if (!unchunk) resp.header.Set("Transfer-Encoding", "chunked");
    }
    if (closeConn) {
        resp.header.Set("Connection", "close");
    } else {
        resp.header.Set("Proxy-Connection", "keep-alive");
        resp.header.Set("Connection", "keep-alive");
        resp.header.Set("Keep-Alive", "timeout=4");
    }
    std::string reason = resp.reason.empty() ? std::string(StatusText(resp.status)) : resp.reason;
    std::string head = headText(resp.major, resp.minor, resp.status, reason, resp.header);
    // The part of a sized body that came with the head goes out with it: one write (and one
    // segment) for the client instead of two, and no copy buffer for a body that fits.
    int64_t withHead = 0;
    if (hasBody && !resp.chunked && length > 0 && up->reader->Reader()) {
        std::span<uint8_t> held = up->reader->Reader()->BufferedBytes();
        size_t n = std::min(held.size(), size_t(length));
        head.append(reinterpret_cast<const char*>(held.data()), n);
        up->reader->Reader()->Consume(n);
        withHead = int64_t(n);
    }
    if (Error e = co_await writeText(*bc, head)) {
        (void)up->conn->Close();
        co_return exchangeResult{false, false};
    }
    Error bodyErr;
    if (hasBody) {
        if (resp.chunked) {
            bodyErr = co_await copyChunked(*up->reader, *bc, buf, !unchunk);
        } else {
            bodyErr = co_await copyBody(*up->reader, *bc, length < 0 ? length : length - withHead, buf);
        }
    }
    bool reusable = !bodyErr && !resp.close && !untilEOF && !w->clientGone.load();
    if (reusable) {
        client.Put(std::move(up));
    } else if (!bodyErr && !w->clientGone.load()) {
        release(std::move(up), true);  // the exchange is whole: the server ends the connection
    } else {
        (void)up->conn->Close();
    }
    co_return exchangeResult{!bodyErr && !closeConn, false};
}

Task<Error> writeLocal(net::Conn& c, const Request& req, LocalAnswer ans, bool closeConn) {
    if (closeConn) {
        ans.header.Set("Connection", "close");
    } else {
        ans.header.Set("Proxy-Connection", "keep-alive");
        ans.header.Set("Connection", "keep-alive");
        ans.header.Set("Keep-Alive", "timeout=4");
    }
    if (bodyAllowed(ans.status)) ans.header.Set("Content-Length", "0");
    co_return co_await writeText(
        c, headText(req.major, req.minor, ans.status, StatusText(ans.status), ans.header));
}

Task<void> handleUpgrade(net::ConnPtr client, Request req, constant::TunnelPtr tunnel,
                         AdditionsPtr additions) {
    removeProxyHeaders(req.header);
    removeExtraHTTPHostPort(req);
    std::string addr = req.host;
    if (!netip::SplitHostPort(addr)) {
        std::string host = addr;
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        addr = netip::JoinHostPort(host, "80");
    }
    socks5::Addr target = socks5::ParseAddr(addr);
    if (target.Empty()) {
        (void)client->Close();
        co_return;
    }
    auto [nearEnd, farEnd] = deadline::Pipe();
    auto [conn, metadata] = inbound::NewHTTP(target, client, farEnd, *additions);
    runtime::Spawn(tunnel->HandleTCPConn(std::move(conn), std::move(metadata)));
    net::BufferedConnPtr up = net::NewBufferedConn(nearEnd);
    req.chunked = false;
    Error err = co_await writeText(*up, requestHeadText(req));
    Result<Response> resp = ErrMalformed;
    if (!err) {
        Result<std::string> head = co_await ReadHead(*up);
        resp = head ? ParseResponseHead(*head) : Result<Response>(head.Err());
    }
    if (!err && resp) {
        removeProxyHeaders(resp->header);
        std::string reason = resp->reason.empty() ? std::string(StatusText(resp->status)) : resp->reason;
        err = co_await writeText(*client,
                                 headText(resp->major, resp->minor, resp->status, reason, resp->header));
        if (!err && resp->status == 101) {
            co_await net::Relay(up, client);
            co_return;
        }
    }
    (void)up->Close();
    (void)client->Close();
}

}  // namespace

Task<void> HandleConn(net::ConnPtr conn, constant::TunnelPtr tunnel, listenerauth::AuthStorePtr store,
                      std::vector<Addition> additions) {
    auto adds = std::make_shared<std::vector<Addition>>(std::move(additions));
    adds->push_back(inbound::Placeholder());
    net::BufferedConnPtr bc = net::NewBufferedConn(conn);
    // The stream below the read buffer: between requests the connection waits on it, so an idle
    // client holds no buffer.
    net::ConnPtr base = bc->Upstream() ? bc->Upstream() : net::ConnPtr(bc);
    forwardingClient client(conn, tunnel, adds);
    auth::AuthenticatorPtr authenticator = store ? store->Authenticator() : nullptr;
    bool trusted = !authenticator;
    std::string lastUser;
    std::string remote = conn->RemoteAddr() ? conn->RemoteAddr()->String() : std::string();
    std::string local = conn->LocalAddr() ? conn->LocalAddr()->String() : std::string();
    std::shared_ptr<watcher> pendingWatch;
    bool first = true;

    for (;;) {
        // The first request's deadline was set when the connection was accepted.
        if (!first) (void)base->SetReadDeadline(Clock::now() + HandshakeTimeout());
        first = false;
        if (pendingWatch) {
            co_await pendingWatch->done.Wait();
            std::shared_ptr<watcher> w = std::exchange(pendingWatch, nullptr);
            if (w->clientGone.load()) break;
            if (w->hasByte) {
                bc = net::NewBufferedConn(base);
                bc->PrependData(std::span(&w->firstByte, 1));
            }
        }
        if (!bc) {
            Error err = co_await base->WaitReadable();
            if (err && !errors::Is(err, net::ErrUnsupported)) break;
            bc = net::NewBufferedConn(base);
        }
        Result<std::string> head = co_await ReadHead(*bc);
        if (!head) {
            if (errors::Is(head.Err(), ErrHeadTooLarge)) {
                (void)co_await writeText(*bc,
                                         "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                         "Connection: close\r\nContent-Length: 0\r\n\r\n");
            }
            break;
        }
        (void)base->SetReadDeadline({});
        Result<Request> parsed = ParseRequestHead(*head);
        if (!parsed) break;
        Request& req = *parsed;

        // A client that ends its connection itself (it said close, or it speaks HTTP/1.0 without
        // keep-alive) may read the answer to the end of the stream: it is closed after the answer.
        bool keepAlive =
            lowerCase(trimSpace(req.header.Get("Proxy-Connection"))) == "keep-alive" && !req.close;
        auto [answer, user] = authenticate(req, authenticator, remote, local);
        bool serve = !answer || (trusted && answer->status == 407);
        if (!answer) trusted = true;
        adds->back() = inbound::WithInUser(user);

        bool keepOpen = true;
        if (serve) {
            // Nothing buffered behind the request: the stream itself goes on, so the relay can
            // splice it.
            net::ConnPtr handOff = bc->Buffered() == 0 ? base : net::ConnPtr(bc);
            if (req.method == "CONNECT") {
                std::string ok = gofmt::Sprintf("HTTP/%d.%d %03d %s\r\n\r\n", req.major, req.minor, 200,
                                                std::string("Connection established"));
                if (co_await writeText(*bc, ok)) break;
                // The relay reads the stream itself: the drained read buffer is not kept for the
                // connection's life.
                if (handOff == base) (void)bc->ReadCached();
                auto [c, metadata] = inbound::NewHTTPS(req.url.host, handOff, *adds);
                co_await tunnel->HandleTCPConn(std::move(c), std::move(metadata));
                co_return;
            }
            if (isUpgradeRequest(req.header)) {
                co_await handleUpgrade(handOff, std::move(req), tunnel, adds);
                co_return;
            }
            if (user != lastUser) {
                client.CloseIdleConnections();
                lastUser = user;
            }
            removeHopByHopHeaders(req.header);
            removeExtraHTTPHostPort(req);
            if (req.url.scheme.empty() || req.url.host.empty()) {
                keepOpen = keepAlive;
                LocalAnswer bad{400, {}};
                if (co_await writeLocal(*bc, req, std::move(bad), !keepOpen)) break;
            } else {
                exchangeResult r = co_await forward(req, bc, base, client, keepAlive, pendingWatch);
                if (pendingWatch) pendingWatch->exchangeDone = true;
                if (r.failed) {
                    keepOpen = keepAlive && !req.chunked && req.contentLength == 0;
                    LocalAnswer gateway{502, {}};
                    if (co_await writeLocal(*bc, req, std::move(gateway), !keepOpen)) break;
                } else {
                    keepOpen = r.keepOpen;
                }
            }
        } else {
            keepOpen = keepAlive;
            if (co_await writeLocal(*bc, req, std::move(*answer), !keepOpen)) break;
            // The refused request's body is not for anyone: skip it so the next request is read.
            if (keepOpen && req.chunked) keepOpen = false;
            if (keepOpen && req.contentLength > 0) {
                net::IoResult d = co_await bc->Discard(req.contentLength);
                if (d.err) break;
            }
        }
        if (!keepOpen) break;
        // Drained: the buffer goes (also the one of a buffered connection handed in, which the
        // caller still holds), and the next request waits on the stream without one.
        if (bc->Buffered() == 0) {
            (void)bc->ReadCached();
            bc.reset();
        }
    }
    (void)base->Close();
    client.CloseIdleConnections();
}

Result<ListenerPtr> New(const std::string& addr, constant::TunnelPtr tunnel,
                        std::vector<Addition> additions) {
    return NewWithConfig(inbound::NewListenConfig(), std::move(tunnel), std::move(additions),
                         DefaultAuthServer(addr));
}

listenerconfig::AuthServer DefaultAuthServer(const std::string& addr) {
    listenerconfig::AuthServer config;
    config.Enable = true;
    config.Listen = addr;
    config.AuthStore = listenerauth::Default();
    return config;
}

Result<ListenerPtr> ServeAuthServer(constant::InboundListenConfig& lc, constant::TunnelPtr tunnel,
                                    std::vector<Addition> additions, const listenerconfig::AuthServer& config,
                                    const std::string& defaultName, ServeFn serve) {
    bool isDefault = additions.empty();
    if (isDefault) additions = DefaultAdditions(defaultName);
    Result<net::ListenerPtr> socket = ListenAuthServer(lc, tunnel, config);
    if (!socket) return socket.Err();
    listenerauth::AuthStorePtr store = config.AuthStore ? config.AuthStore : listenerauth::Nil();
    bool admission = isDefault || store == listenerauth::Default();
    ConnHandler handle = [tunnel, additions, serve = std::move(serve)](net::ConnPtr conn,
                                                                       listenerauth::AuthStorePtr chosen) {
        return serve(std::move(conn), tunnel, std::move(chosen), additions);
    };
    return StartListener(std::move(*socket), config.Listen, admission, store, std::move(handle));
}

Result<ListenerPtr> NewWithConfig(std::shared_ptr<constant::InboundListenConfig> lc,
                                  constant::TunnelPtr tunnel, std::vector<Addition> additions,
                                  listenerconfig::AuthServer config) {
    return ServeAuthServer(*lc, std::move(tunnel), std::move(additions), config, "DEFAULT-HTTP", HandleConn);
}

}  // namespace core::httplistener
