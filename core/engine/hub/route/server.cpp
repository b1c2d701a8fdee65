// The control API's HTTP/1.1 server over the core's own connections, and the four transports with
// their slots. The one translation unit of the package that compiles Beast (its request parser).
//
// Every listener is reachable by local programs, so the server bounds what a caller can hold: a
// request's head and body have size limits, a started request must arrive whole within a time
// limit, a stalled reader loses its connection at the write time limit, and the open connections
// (streams included) are capped process-wide.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/engine/adapter/inbound/listen.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/ech/ech.h"
#include "core/engine/component/tls/tls.h"
#include "core/engine/constant/path.h"
#include "core/engine/hub/route/internal.h"
#include "core/engine/log/log.h"
#include "core/engine/ntp/ntp.h"
#include "core/engine/transport/http2/http2.h"

namespace core::route {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// Given to the parser of each HTTP/1.1 request; a longer head is answered 431 and its connection
// ends.
constexpr size_t kHeaderLimit = 16 * 1024;
// Configuration documents come in PUT /configs; the storage route has its own 1 MiB rule.
constexpr size_t kBodyLimit = 32 * 1024 * 1024;
// One read takes at most this much, for HTTP/1.1 requests and HTTP/2 bodies alike.
constexpr size_t kReadChunk = 16 * 1024;
// Between requests a connection may wait this long; once a request has begun it must arrive whole
// within kRequestTimeout.
constexpr auto kIdleTimeout = std::chrono::minutes(5);
// An absolute deadline, not a gap between reads: later bytes do not extend it.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// Restarted by each writeAll call, so it bounds one write and not a whole answer. A stream may run
// for hours as long as each piece goes out within it.
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// The upper bound; connectionLimit lowers it when the process may open few descriptors.
constexpr size_t kMaxConnections = 4096;
// Descriptors left out of the connection count for the rest of the process.
constexpr size_t kReservedDescriptors = 256;

// Worked out once, at the first connection, so a later change of the descriptor limit has no
// effect. A soft limit of 65536 gives 4096, 1024 gives 768, 512 gives 256, and 20 gives 10, which
// is raised to 16.
size_t connectionLimit() {
    static const size_t limit = [] {
        size_t n = kMaxConnections;
        rlimit fds{};
        // When the limit cannot be read or is infinite, kMaxConnections stands as it is.
        if (::getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur != RLIM_INFINITY) {
            // Testing against twice the reserve keeps the unsigned subtraction from wrapping on
            // small limits, and the two branches meet without a jump: 513 gives 257, 512 gives
            // 256.
            size_t usable = fds.rlim_cur > kReservedDescriptors * 2 ? fds.rlim_cur - kReservedDescriptors
                                                                    : fds.rlim_cur / 2;
            n = std::min(n, std::max<size_t>(usable, 16));
        }
        return n;
    }();
    return limit;
}

// Counts the slots held by the connections of all servers, including those of a closed server
// whose coroutines have not ended yet.
std::atomic<size_t> openConnections{0};

// Holds one place in openConnections for its own lifetime. Check taken after construction, and
// keep the object a plain local: a copy would give the same place back twice.
struct ConnectionSlot {
    bool taken = false;
    ConnectionSlot() {
        size_t n = openConnections.load();
        // A failed exchange loads the current count into n, so the limit is tested again before
        // the next try. A plain increment after the test could let two threads pass the limit
        // together.
        while (n < connectionLimit()) {
            if (openConnections.compare_exchange_weak(n, n + 1)) {
                taken = true;
                return;
            }
        }
    }
    ~ConnectionSlot() {
        // A refused slot added nothing, so subtracting here regardless would lower the count of
        // others and could wrap it below zero.
        if (taken) openConnections.fetch_sub(1);
    }
};

// A running server of one transport: its listener and the connections it still owns.
struct Server {
    net::ListenerPtr listener;
    RouterPtr router;
    stdtls::ConfigPtr tls;  // the TLS transport's settings; null elsewhere
    // With ech-key, the TLS transport's settings instead: only the stack's own TLS 1.3 server
    // opens Encrypted Client Hello.
    std::shared_ptr<const tls::ServerConfig> echTls;
    std::mutex mu;  // guards conns and closed
    // Keyed by the raw pointer for Untrack; the weak reference lets Close reach a connection
    // without the map keeping it alive.
    std::map<net::Conn*, std::weak_ptr<net::Conn>> conns;
    bool closed = false;

    // False once the server is closed, and the caller must then close the connection itself.
    // Because closed is tested under the lock that Close takes, a connection is either in the map
    // that Close empties or refused here.
    bool Track(const net::ConnPtr& c) {
        std::lock_guard lock(mu);
        if (closed) return false;
        conns.emplace(c.get(), c);
        return true;
    }
    // The pointer serves as a key and is not dereferenced. Erasing one that is no longer there, as
    // after Close, changes nothing.
    void Untrack(const net::Conn* c) {
        std::lock_guard lock(mu);
        conns.erase(const_cast<net::Conn*>(c));
    }
    // Ends the server for good: new connections are refused by Track, then the listener and the
    // tracked connections are closed. A second call finds the map empty.
    void Close() {
        std::map<net::Conn*, std::weak_ptr<net::Conn>> open;
        {
            std::lock_guard lock(mu);
            closed = true;
            // The connections are moved out so that they are closed without holding mu, which a
            // coroutine ending at that moment needs for its Untrack.
            open.swap(conns);
        }
        if (listener) (void)listener->Close();
        for (auto& [raw, weak] : open) {
            if (auto c = weak.lock()) (void)c->Close();
        }
    }
};
using ServerPtr = std::shared_ptr<Server>;

// Path and query from the target.
void splitTarget(Request& r) {
    // "/configs?force=true" gives the path "/configs" and the query "force=true". Without a
    // question mark q is npos, so substr takes the whole target and rawQuery stays empty.
    size_t q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
    // An absolute-form target names the scheme and host before the path.
    if (r.path.rfind("http://", 0) == 0 || r.path.rfind("https://", 0) == 0) {
        size_t slash = r.path.find('/', r.path.find("//") + 2);
        r.path = slash == std::string::npos ? "/" : r.path.substr(slash);
    }
}

// Header fields are copied in their order, repeated ones included, while the body is moved out, so
// msg must not be used for its body afterwards.
Request toRequest(http::request<http::string_body>& msg) {
    Request r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    r.version = msg.version();
    splitTarget(r);
    for (const auto& field : msg) {
        r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    r.body = std::move(msg.body());
    return r;
}

// The bytes of data must stay alive until the returned task has finished, as the span does not own
// them. For an HTTP/2 answer conn is the stream itself, so the deadline applies to that stream.
Task<Error> writeAll(net::Conn& conn, std::span<const uint8_t> data) {
    (void)conn.SetWriteDeadline(std::chrono::steady_clock::now() + kWriteTimeout);
    net::IoResult res = co_await conn.Write(data);
    co_return res.err;
}

// Used while no complete request exists and so no ResponseWriter either. The head announces
// Connection: close, so the caller must end the connection after it; a failed write is ignored for
// that reason.
Task<void> plainFailure(net::Conn& conn, int status, std::string_view text) {
    std::string out = gofmt::Sprintf(
        "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\nContent-Length: %d\r\n\r\n%s",
        status, std::string(http::obsolete_reason(static_cast<http::status>(status))), text.size(),
        std::string(text));
    (void)co_await writeAll(conn, {reinterpret_cast<const uint8_t*>(out.data()), out.size()});
}

// Runs the router over one answer; a handler that throws answers 500 with the text when it has
// not answered yet. False when it threw.
Task<bool> route(const ServerPtr& srv, Request& req, ResponseWriter& w) {
    // co_await is not allowed inside a catch block, so the text is kept here and the 500 is sent
    // after it.
    std::optional<std::string> panic;
    try {
        co_await srv->router->Serve(req, w);
    } catch (const std::exception& e) {
        panic = e.what();
    }
    // Once an answer has begun its status is already sent, and a hijacked connection belongs to
    // the handler; a 500 would land in the middle of their bytes.
    if (panic && !w.answered() && !w.hijacked()) co_await renderText(w, 500, *panic);
    co_return !panic;
}

// One request of an HTTP/2 connection: its body bounded as on HTTP/1.1 and in by the same time.
Task<void> serveStream(ServerPtr srv, http2::StreamPtr stream) {
    // The stream owns this head, so the reference holds as long as the stream parameter does.
    const http2::Request& head = stream->Req();
    Request req;
    req.method = head.method;
    req.target = head.path;
    // Versions are written as ten times the number: 10, 11 and here 20, which matches the version
    // the writer gets for a stream.
    req.version = 20;
    splitTarget(req);
    // The authority takes the place of the Host field, so code that looks for Host in the headers
    // finds it for both protocols.
    if (!head.authority.empty()) req.headers.emplace_back("Host", head.authority);
    for (const auto& f : head.headers) req.headers.emplace_back(f.name, f.value);
    ResponseWriter w(stream);
    (void)stream->SetReadDeadline(std::chrono::steady_clock::now() + kRequestTimeout);
    std::vector<uint8_t> chunk(kReadChunk);
    for (;;) {
        net::IoResult res = co_await stream->Read(chunk);
        // The bytes are added before the error is looked at, so data that comes together with the
        // end of the body is not lost.
        req.body.append(reinterpret_cast<const char*>(chunk.data()), res.n);
        // Tested after each piece, so the body held can pass the limit by at most one chunk of 16
        // KiB.
        if (req.body.size() > kBodyLimit) {
            w.SetHeader("Content-Type", "text/plain; charset=utf-8");
            (void)co_await w.Reply(413, "request body too large");
            co_return;
        }
        if (errors::Is(res.err, errors::ErrEOF)) break;
        // A reset or a passed deadline leaves no whole request, so the coroutine ends without
        // running the router.
        if (res.err) co_return;
    }
    chunk = {};
    (void)stream->SetReadDeadline({});
    (void)co_await route(srv, req, w);
    // A handler that returned without writing anything still gives its caller an empty 200.
    if (!w.answered()) co_await renderText(w, 200, "");
}

Task<void> serveH2(ServerPtr srv, net::ConnPtr conn) {
    // The lambda is not a coroutine itself; it calls one whose frame holds its own copy of srv.
    // Captures of a coroutine lambda would have to outlive each of its suspensions.
    http2::Handler handle = [srv](http2::StreamPtr stream) { return serveStream(srv, std::move(stream)); };
    (void)co_await http2::ServeConn(conn, std::move(handle));
}

// The server side's handshake within its time: the secured connection and whether it speaks h2,
// or no connection (closed) when the handshake failed.
template <class SecuredPtr>
Task<std::pair<net::ConnPtr, bool>> handshake(SecuredPtr tlsConn) {
    // A template because the two TLS stacks have different connection types with the same methods;
    // the result is the common connection type.
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), kHandshakeTimeout);
    Error err = co_await tlsConn->Handshake(ctx);
    cancel();
    if (err) {
        (void)tlsConn->Close();
        co_return std::pair<net::ConnPtr, bool>{};
    }
    // Read before tlsConn is moved into the result.
    const bool h2 = tlsConn->State().NegotiatedProtocol == "h2";
    co_return std::pair<net::ConnPtr, bool>{std::move(tlsConn), h2};
}

// One accepted connection from start to end: take a slot, do the handshake where the transport has
// TLS, register with the server, then serve requests in turn. As slot is a local of the coroutine,
// the place stays taken until a long-lived stream has ended too.
Task<void> serveConn(ServerPtr srv, net::ConnPtr conn) {
    ConnectionSlot slot;
    // Over the limit the connection is closed without an answer, before any TLS work is spent on
    // it.
    if (!slot.taken) {
        (void)conn->Close();
        co_return;
    }
    bool h2 = false;
    if (srv->tls || srv->echTls) {
        std::pair<net::ConnPtr, bool> secured;
        if (srv->tls) {
            stdtls::ConnPtr tlsConn = stdtls::Server(conn, srv->tls);
            secured = co_await handshake(std::move(tlsConn));
        } else {
            tls::TLSConnPtr tlsConn = tls::Server(conn, srv->echTls);
            secured = co_await handshake(std::move(tlsConn));
        }
        // handshake has already closed the connection when it returns none.
        if (!secured.first) co_return;
        // From here conn is the secured connection. Track and Untrack use its pointer as key, so
        // both must come after this change.
        conn = std::move(secured.first);
        h2 = secured.second;
    }
    // Connections still in their handshake are not in the map. If the server was closed meanwhile,
    // this refusal is what ends them.
    if (!srv->Track(conn)) {
        (void)conn->Close();
        co_return;
    }
    // Set only by a TLS handshake that chose "h2"; the plain transports go on to the HTTP/1.1
    // loop.
    if (h2) {
        co_await serveH2(srv, conn);
        srv->Untrack(conn.get());
        (void)conn->Close();
        co_return;
    }
    std::string pending;  // bytes read past the end of the last request
    std::vector<uint8_t> chunk;
    bool hijacked = false;
    for (;;) {
        // A parser reads a single message, so each request gets a new one. Bytes of a following
        // request that came in early wait in pending.
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyLimit);
        // Lets one put go on from the head into the body; otherwise it would stop after the head.
        parser.eager(true);
        bool continued = false;
        bool failed = false;
        (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + kIdleTimeout);
        for (;;) {
            if (!pending.empty()) {
                beast::error_code ec;
                // put may use only part of pending. A head cut off midway gives need_more, its
                // bytes stay in pending, and they are offered again together with the next read.
                size_t used = parser.put(boost::asio::buffer(pending), ec);
                pending.erase(0, used);
                if (!ec && parser.is_done()) break;
                if (ec == http::error::body_limit) {
                    co_await plainFailure(*conn, 413, "request body too large");
                    failed = true;
                    break;
                }
                if (ec == http::error::header_limit) {
                    co_await plainFailure(*conn, 431, "request header too large");
                    failed = true;
                    break;
                }
                // need_more is no failure, just a wish for more bytes; what remains is a syntax
                // error that leaves no way to find the next request.
                if (ec && ec != http::error::need_more) {
                    co_await plainFailure(*conn, 400, "malformed request");
                    failed = true;
                    break;
                }
                // Progress without an end: offer the rest of pending again before waiting on the
                // socket. The test for used keeps the loop from spinning when the parser took
                // nothing.
                if (!ec && used > 0) continue;
            }
            // Reached only while the request is incomplete, so a client whose whole body has
            // already arrived gets no 100. The flag makes this check run once per request,
            // whatever the head says.
            if (parser.is_header_done() && !continued) {
                continued = true;
                auto& head = parser.get();
                // HTTP/1.0 has no interim answers, so such a client gets none even when it asks.
                if (asciiLower(head[http::field::expect]) == "100-continue" && head.version() >= 11) {
                    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                    Error cerr = co_await writeAll(
                        *conn, {reinterpret_cast<const uint8_t*>(kContinue.data()), kContinue.size()});
                    if (cerr) {
                        failed = true;
                        break;
                    }
                }
            }
            if (pending.empty() && !parser.got_some()) {
                // An idle connection holds no read buffer while it waits.
                Error werr = co_await conn->WaitReadable();
                // A connection that cannot wait for readiness goes on to the plain Read below,
                // which does the waiting instead. Other errors, the idle deadline among them, end
                // the connection.
                if (werr && !errors::Is(werr, net::ErrUnsupported)) {
                    failed = true;
                    break;
                }
            }
            chunk.resize(kReadChunk);
            net::IoResult res = co_await conn->Read(chunk);
            // The peer has closed, the deadline has passed or the read failed; a half request gets
            // no answer. Bytes that come with an error are still parsed.
            if (res.n == 0 || (res.err && res.n == 0)) {
                failed = true;
                break;
            }
            // True just for the read that brings the first bytes of a request, so the deadline is
            // set once. The test must come before the append below, which makes pending non-empty.
            if (!parser.got_some() && pending.empty())
                (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + kRequestTimeout);
            pending.append(reinterpret_cast<const char*>(chunk.data()), res.n);
            chunk.clear();
            chunk.shrink_to_fit();
        }
        if (failed) break;
        (void)conn->SetReadDeadline({});
        http::request<http::string_body> msg = parser.release();
        // True by default for HTTP/1.1 unless the client sent Connection: close; HTTP/1.0 must ask
        // for it with keep-alive.
        bool keepAlive = msg.keep_alive();
        Request req = toRequest(msg);
        ResponseWriter w(conn, req.version, keepAlive);
        // raw is only a map key for Untrack, so the callback needs no reference of its own to the
        // connection.
        w.OnHijack([srv, raw = conn.get()] { srv->Untrack(raw); });
        // A handler that threw may have left part of an answer on the wire, so the next request
        // cannot follow on this connection.
        if (!co_await route(srv, req, w)) keepAlive = false;
        if (w.hijacked()) {
            hijacked = true;
            break;
        }
        if (!w.answered()) co_await renderText(w, 200, "");
        // keepAlive carries the client's wish and a throw; the writer adds what happened while
        // answering, such as a failed write or a stream.
        if (!keepAlive || !w.keepAlive()) break;
    }
    // A hijacked connection has left the map already. The close that follows applies to it as
    // well, so a handler that hijacks must be done with the connection before it returns.
    if (!hijacked) srv->Untrack(conn.get());
    (void)conn->Close();
}

// ---- slots and transports ----

enum Transport { kTCP = 0, kTLS = 1, kUnix = 2, kPipe = 3 };

// Indexed by Transport. server and address are set together by serve and cleared together by
// recreate; both stay empty when the transport has no address configured or its start failed.
struct Slot {
    std::mutex mu;  // held for a whole re-creation of this transport
    ServerPtr server;
    uint64_t applied = 0;  // the generation last applied
    std::string address;   // actual listening address while running
};

// generation rises by one per ReCreateServer call and is compared with each slot's applied number
// to tell late tasks from current ones.
struct SlotState {
    Slot slots[4];
    std::atomic<uint64_t> generation{0};
    std::mutex uiMu;  // guards uiPath
    std::string uiPath;
};

// Never deleted, so tasks on other threads that still run at process exit find the slots and their
// locks in place.
SlotState& slotState() {
    static auto* s = new SlotState();
    return *s;
}

// The coroutine's own srv keeps the server alive after its slot has dropped it.
Task<void> serveLoop(ServerPtr srv, std::string errLine) {
    net::ConnHandler handle = [srv](net::ConnPtr c) { return serveConn(srv, std::move(c)); };
    Error err = co_await net::Serve(srv->listener, std::move(handle));
    // ErrClosed is the ordinary end after Server::Close and is not logged. An empty errLine
    // silences the other errors too.
    if (err && !errors::Is(err, net::ErrClosed) && !errLine.empty()) log::Errorln(errLine, err);
}

// The names a plain-HTTP server answers to: the configured host and the one it listens on.
void limitHosts(Router& r, const std::string& configured, const net::Listener& listener) {
    r.hosts.emplace();
    for (const std::string& authority : {configured, listener.Addr() ? listener.Addr()->String() : ""}) {
        std::string host = hostOfAuthority(authority);
        Result<netip::Addr> ip = netip::ParseAddr(host);
        if (host.empty() || (ip && ip->IsUnspecified())) {
            r.anyAddress = true;
        } else {
            r.hosts->push_back(host);
        }
    }
}

// Takes over a listener that is already listening; the caller holds slot.mu. At most one of tls
// and echTls may be set, and with neither the server speaks plain HTTP. A null serveError means
// that the end of the loop is not logged.
void serve(Slot& slot, net::ListenerPtr listener, const Config& cfg, stdtls::ConfigPtr tls,
           const char* serveError, const std::string* plainAddr = nullptr,
           std::shared_ptr<const tls::ServerConfig> echTls = nullptr) {
    auto srv = std::make_shared<Server>();
    srv->listener = listener;
    auto r = router(cfg.IsDebug, cfg.Secret, cfg.DohServer, cfg.Cors);
    if (plainAddr) limitHosts(*r, *plainAddr, *listener);
    srv->router = std::move(r);
    srv->tls = std::move(tls);
    srv->echTls = std::move(echTls);
    slot.server = srv;
    slot.address = listener->Addr() ? listener->Addr()->String() : "";
    // Spawned last, because connections read the router and TLS settings without a lock; they must
    // be complete before the first one is accepted.
    runtime::Spawn(serveLoop(srv, serveError ? serveError : ""));
}

Result<net::ListenerPtr> listenUnix(const std::string& addr) {
    std::string path = constant::Path().Resolve(addr);
    std::string dir = path.substr(0, path.rfind('/'));
    struct stat st {};
    if (!dir.empty() && ::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
        // mkdir -p with mode 0755
        for (size_t pos = 1; pos <= dir.size(); ++pos) {
            // Makes each parent in turn: "/run/a/b" gives "/run", "/run/a" and, at pos == size,
            // "/run/a/b". Starting at 1 skips the leading slash, and EEXIST lets the existing
            // parents pass.
            if (pos != dir.size() && dir[pos] != '/') continue;
            std::string part = dir.substr(0, pos);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return errors::FromErrno(errno);
        }
    }
    // A socket file left by an earlier run is replaced; any other kind of file stays and the bind
    // fails on it.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The equal case is refused too, since the zeroed sockaddr must keep a final NUL: a 108-byte
    // sun_path takes a path of 107 bytes.
    if (path.size() >= sizeof(sa.sun_path)) return gofmt::Errorf("listen unix %s: path too long", path);
    std::memcpy(sa.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errors::FromErrno(errno);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 128) != 0) {
        // Saved first, as close may overwrite errno.
        int e = errno;
        ::close(fd);
        return gofmt::Errorf("listen unix %s: %w", path, errors::FromErrno(e));
    }
    ::chmod(path.c_str(), 0666);
    // fd is handed to the listener here; before this point a failure has to close it in this
    // function.
    return net::NewUnixListener(fd, path);
}

// A closed listener frees its address at once, but another transport's old server on this address
// (addresses swapped between transports) closes on its own thread; its port is ours, so the listen
// is tried again for a moment. Runs on the blocking pool.
Result<net::ListenerPtr> listenTCP(const std::string& addr, int64_t mark) {
    auto lc = inbound::NewListenConfig(mark);
    for (int attempt = 0;; ++attempt) {
        Result<net::ListenerPtr> l = lc->Listen(runtime::Context::Background(), "tcp", addr);
        // Only an address in use is tried again, at most 100 times with 20 ms between, so about
        // two seconds plus the listens themselves. Other errors come back at once.
        if (l || attempt >= 100 || l.Err().Message().find("address already in use") == std::string::npos)
            return l;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void startTCP(Slot& slot, const Config& cfg) {
    if (cfg.Addr.empty()) return;
    Result<net::ListenerPtr> l = listenTCP(cfg.Addr, cfg.RoutingMark);
    if (!l) {
        log::Errorln("External controller listen error: %s", l.Err());
        return;
    }
    log::Infoln("RESTful API listening at: %s", (*l)->Addr()->String());
    // Passing the configured address makes serve fill the router's host list; the other transports
    // leave it out.
    serve(slot, *l, cfg, nullptr, nullptr, &cfg.Addr);
}

// The stack's own server with the same certificate, protocols and clock, and the ECH keys. It
// asks for no client certificate, so a policy that wants one is refused (before the listen)
// rather than dropped.
Result<std::shared_ptr<const tls::ServerConfig>> echServerConfig(const Config& cfg,
                                                                 const std::string& certificate,
                                                                 const std::string& privateKey,
                                                                 const stdtls::Config& standard) {
    // Captured by value in GetCertificate below, because this local is gone once the settings are
    // in use.
    Result<ca::KeyPairLoader> loader = ca::NewTLSKeyPairLoader(certificate, privateKey);
    if (!loader) return loader.Err();
    auto config = std::make_shared<tls::ServerConfig>();
    // The certificate is asked for at each call and not stored in the settings, so a loader error
    // fails that one handshake and not the server.
    config->GetCertificate = [loader = *loader](const tls::ClientHelloInfo&) -> Result<tls::Certificate> {
        Result<stdtls::CertificatePtr> pair = loader();
        if (!pair) return pair.Err();
        return **pair;
    };
    // Copied from the standard settings, so startTLS must fill in its protocols before it calls
    // this function.
    config->NextProtos = standard.NextProtos;
    config->Time = [] { return ntp::Now(); };
    // Done while the settings can still be changed; after the return they are shared as const.
    if (Error err = ech::LoadECHKey(cfg.EchKey, *config)) return err;
    return std::shared_ptr<const tls::ServerConfig>(std::move(config));
}

// The settings are checked before the listen where possible. After the listen, a failure must
// close the listener here, since no Server owns it until serve runs.
void startTLS(Slot& slot, const Config& cfg) {
    if (cfg.TLSAddr.empty()) return;
    // Without a configured pair the server makes a random one, as the key-pair loader does.
    std::string certificate = cfg.Certificate, privateKey = cfg.PrivateKey;
    // Only when both are empty. With one of the two given, the pair goes on unchanged and is
    // reported below as incomplete.
    if (certificate.empty() && privateKey.empty()) {
        Result<ca::KeyPair> pair = ca::NewRandomTLSKeyPair("rsa");
        if (!pair) {
            log::Errorln("External controller tls listen error: %s", pair.Err());
            return;
        }
        // Kept as text so that the standard and the ECH settings are built from the same pair; a
        // random pair made separately in each would give two certificates.
        certificate = pair->CertificatePEM;
        privateKey = pair->PrivateKeyPEM;
    }
    Result<std::shared_ptr<stdtls::Config>> tls =
        ca::NewServerTLSConfig({certificate, privateKey, cfg.ClientAuthType, cfg.ClientAuthCert});
    // Two ways to fail: an error, or a success that holds a null config, which is reported as a
    // missing half of the pair.
    if (!tls || !*tls) {
        log::Errorln("External controller tls listen error: %s",
                     tls ? errors::New("certificate and private-key must be given together") : tls.Err());
        return;
    }
    // Known before the listen, so that a server that cannot keep its settings never says it listens.
    if (!cfg.EchKey.empty() && (*tls)->ClientAuth != stdtls::ClientAuthType::NoClientCert) {
        log::Errorln("External controller tls serve error: %s",
                     errors::New("ech-key cannot be combined with client-auth-type or client-auth-cert"));
        return;
    }
    Result<net::ListenerPtr> l = listenTCP(cfg.TLSAddr, cfg.RoutingMark);
    if (!l) {
        log::Errorln("External controller tls listen error: %s", l.Err());
        return;
    }
    log::Infoln("RESTful API tls listening at: %s", (*l)->Addr()->String());
    (*tls)->Time = [] { return ntp::Now(); };
    (*tls)->NextProtos = {"h2", "http/1.1"};
    if (!cfg.EchKey.empty()) {
        Result<std::shared_ptr<const tls::ServerConfig>> ech =
            echServerConfig(cfg, certificate, privateKey, **tls);
        if (!ech) {
            log::Errorln("External controller tls serve error: %s", ech.Err());
            (void)(*l)->Close();
            return;
        }
        // tls stays null and echTls is set, which makes serveConn choose the stack that handles
        // ECH.
        serve(slot, *l, cfg, nullptr, "External controller tls serve error: %s", nullptr, std::move(*ech));
        return;
    }
    serve(slot, *l, cfg, std::move(*tls), "External controller tls serve error: %s");
}

void startUnix(Slot& slot, const Config& cfg) {
    if (cfg.UnixAddr.empty()) return;
    Result<net::ListenerPtr> l = listenUnix(cfg.UnixAddr);
    if (!l) {
        log::Errorln("External controller unix listen error: %s", l.Err());
        return;
    }
    log::Infoln("RESTful API unix listening at: %s", (*l)->Addr()->String());
    serve(slot, *l, cfg, nullptr, "External controller unix serve error: %s");
}

void startPipe(Slot& slot, const Config& cfg) {
    if (cfg.PipeAddr.empty()) return;
    constexpr std::string_view kPrefix = R"(\\.\pipe\)";
    // The prefix is 9 characters long. A name made of the prefix alone passes this test and is
    // left to the listen.
    if (cfg.PipeAddr.size() < 9 || cfg.PipeAddr.compare(0, kPrefix.size(), kPrefix) != 0) {
        log::Errorln("External controller pipe listen error: windows namedpipe must start with \"%s\"",
                     std::string(kPrefix));
        return;
    }
    Result<net::ListenerPtr> l = inbound::ListenNamedPipe(cfg.PipeAddr);
    if (!l) {
        log::Errorln("External controller pipe listen error: %s", l.Err());
        return;
    }
    log::Infoln("RESTful API pipe listening at: %s", cfg.PipeAddr);
    serve(slot, *l, cfg, nullptr, "External controller pipe serve error: %s");
}

// Runs on the blocking pool. The slot stays locked through close, listen and serve, so two tasks
// for one transport cannot overlap, and a slow listen holds up that transport only.
void recreate(int transport, uint64_t generation, const Config& cfg) {
    Slot& slot = slotState().slots[transport];
    std::lock_guard lock(slot.mu);
    // A later call that already ran wins; this one is stale.
    if (generation < slot.applied) return;
    // Set before the start, so a transport that is unconfigured or fails to listen still counts as
    // applied.
    slot.applied = generation;
    if (slot.server) {
        // The old listener goes first, as the new configuration often names the same address.
        slot.server->Close();
        slot.server.reset();
        slot.address.clear();
    }
    switch (transport) {
        case kTCP:
            startTCP(slot, cfg);
            break;
        case kTLS:
            startTLS(slot, cfg);
            break;
        case kUnix:
            startUnix(slot, cfg);
            break;
        case kPipe:
            startPipe(slot, cfg);
            break;
    }
}

}  // namespace

// Returns before any transport has changed; ReCreationSettled tells when the tasks are through.
// The four tasks share one copy of cfg, so the caller's may go away at once.
void ReCreateServer(const Config& cfg) {
    // Pool tasks may run in any order. If the task of generation 6 runs before that of 5, the slot
    // has applied 6 and the task of 5 returns without touching the server.
    uint64_t generation = ++slotState().generation;
    auto shared = std::make_shared<const Config>(cfg);
    for (int t = kTCP; t <= kPipe; ++t) {
        boost::asio::post(runtime::BlockingPool(),
                          [t, generation, shared] { recreate(t, generation, *shared); });
    }
}

// Waits for a transport that is being re-created, as its lock is held throughout. The slots are
// read one after another, so the result is not a snapshot of a single moment.
Addresses ListeningAddresses() {
    Addresses a;
    // The order must match the Transport values, which index both arrays.
    std::string* out[4] = {&a.TCP, &a.TLS, &a.Unix, &a.Pipe};
    for (int t = kTCP; t <= kPipe; ++t) {
        Slot& slot = slotState().slots[t];
        std::lock_guard lock(slot.mu);
        *out[t] = slot.address;
    }
    return a;
}

// True means that each transport has handled the latest call, not that it listens. Before the
// first call all numbers are 0 and the answer is true. A call that comes in during the loop can
// make applied newer than latest, which also gives false.
bool ReCreationSettled() {
    uint64_t latest = slotState().generation.load();
    for (Slot& slot : slotState().slots) {
        std::lock_guard lock(slot.mu);
        if (slot.applied != latest) return false;
    }
    return true;
}

// An empty folder leaves the earlier one in force, so the path cannot be cleared through this
// function.
void SetUIPath(std::string folder) {
    if (folder.empty()) return;
    std::lock_guard lock(slotState().uiMu);
    slotState().uiPath = std::move(folder);
}

// Returns a copy made under the lock, so a later SetUIPath does not affect it.
std::string UIPath() {
    std::lock_guard lock(slotState().uiMu);
    return slotState().uiPath;
}

// ---- the answer writer ----

ResponseWriter::ResponseWriter(std::shared_ptr<http2::Stream> stream)
    : conn_(stream), h2_(std::move(stream)), version_(20), keepAlive_(true) {}

// The head of an HTTP/2 answer: the header names in lower case, and none of the fields that only
// HTTP/1 connections carry.
Error ResponseWriter::respondH2(int status, std::optional<size_t> length) {
    http2::Fields fields;
    for (const auto& [n, v] : headers_) {
        std::string name = asciiLower(n);
        if (name == "connection" || name == "keep-alive" || name == "transfer-encoding" ||
            name == "upgrade" || name == "content-length")
            continue;
        fields.push_back({std::move(name), v});
    }
    // The handler's own content-length was dropped above, so the field can only come from the real
    // body size. A stream passes no length and gets no such field.
    if (length) fields.push_back({"content-length", std::to_string(*length)});
    return h2_->Respond(status, std::move(fields));
}

// Names match without regard to case. The first match keeps its place and spelling and gets the
// new value; further ones added by AddHeader stay. Call it before the answer starts, as the head
// is built then.
void ResponseWriter::SetHeader(std::string name, std::string value) {
    std::string key = asciiLower(name);
    for (auto& [n, v] : headers_) {
        if (asciiLower(n) == key) {
            v = std::move(value);
            return;
        }
    }
    headers_.emplace_back(std::move(name), std::move(value));
}

// Does not look for an existing field, so a name can appear several times.
void ResponseWriter::AddHeader(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
}

bool ResponseWriter::HasHeader(std::string_view name) const {
    std::string key = asciiLower(name);
    for (const auto& [n, v] : headers_) {
        if (asciiLower(n) == key) return true;
    }
    return false;
}

// Builds the head without its closing blank line, so that Reply can still add Content-Length. It
// may also clear keepAlive_, which the caller loop reads later.
std::string ResponseWriter::head(int status, bool stream) {
    std::string out = gofmt::Sprintf("HTTP/1.%d %d %s\r\n", version_ >= 11 ? 1 : 0, status,
                                     std::string(http::obsolete_reason(static_cast<http::status>(status))));
    for (const auto& [n, v] : headers_) {
        out += n;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    if (stream && version_ >= 11) out += "Transfer-Encoding: chunked\r\n";
    // HTTP/1.0 knows no chunks, so the end of a stream is shown by closing the connection. This
    // must come before the Connection line is chosen below.
    if (stream && version_ < 11) keepAlive_ = false;
    if (!keepAlive_)
        out += "Connection: close\r\n";
    else if (version_ < 11)
        out += "Connection: keep-alive\r\n";
    // An HTTP/1.1 answer that keeps the connection has no Connection line, since that is the
    // protocol's default.
    return out;
}

// Sends a whole answer, once. The answered mark is set before the first write, so an answer that
// failed midway cannot be followed by a second one.
Task<Error> ResponseWriter::Reply(int status, std::string_view body) {
    if (answered_ || hijacked_) co_return errors::New("answer already written");
    answered_ = true;
    // These statuses have no body in HTTP; one passed in is dropped, and no length is announced.
    bool noBody = status == 204 || status == 304 || (status >= 100 && status < 200);
    if (h2_) {
        if (Error err = respondH2(status, noBody ? std::nullopt : std::optional<size_t>(body.size())))
            co_return err;
        if (noBody || body.empty()) co_return Error();
        co_return co_await writeAll(*conn_, {reinterpret_cast<const uint8_t*>(body.data()), body.size()});
    }
    std::string out = head(status, false);
    if (!noBody) out += gofmt::Sprintf("Content-Length: %d\r\n", body.size());
    out += "\r\n";
    if (!noBody) out.append(body);
    Error err = co_await writeAll(*conn_, {reinterpret_cast<const uint8_t*>(out.data()), out.size()});
    // Part of the answer may be on the wire, so the next one would be misread on this connection.
    if (err) keepAlive_ = false;
    co_return err;
}

Task<Error> ResponseWriter::StartStream(int status) {
    if (answered_ || hijacked_) co_return errors::New("answer already written");
    answered_ = true;
    streaming_ = true;
    if (h2_) co_return respondH2(status, std::nullopt);
    // Cleared before head() runs so that the head says Connection: close; the connection ends with
    // its stream.
    keepAlive_ = false;
    std::string out = head(status, true);
    out += "\r\n";
    co_return co_await writeAll(*conn_, {reinterpret_cast<const uint8_t*>(out.data()), out.size()});
}

Task<Error> ResponseWriter::Write(std::span<const uint8_t> data) {
    if (!streaming_) co_return errors::New("not a stream");
    // A chunk of size zero marks the end of a chunked body, so empty data must not reach the code
    // below.
    if (data.empty()) co_return Error();
    // HTTP/2 has its own framing and HTTP/1.0 has none, so the bytes go out as they are.
    if (version_ < 11 || h2_) co_return co_await writeAll(*conn_, data);
    char hdr[24];
    // The size is in hex: 300 bytes give "12c" and a line end. The longest case is 16 digits, two
    // line-end bytes and the NUL, 19 in all, so 24 is enough.
    int n = std::snprintf(hdr, sizeof(hdr), "%zx\r\n", data.size());
    // A chunk takes three writes, so two Write calls on one answer must not overlap or their
    // pieces would mix.
    Error err = co_await writeAll(*conn_, {reinterpret_cast<const uint8_t*>(hdr), size_t(n)});
    if (err) co_return err;
    err = co_await writeAll(*conn_, data);
    if (err) co_return err;
    co_return co_await writeAll(*conn_, {reinterpret_cast<const uint8_t*>("\r\n"), 2});
}

// Adds no framing and does not test whether an answer has begun; the caller is responsible for
// what the peer sees.
Task<Error> ResponseWriter::WriteRaw(std::span<const uint8_t> data) {
    if (h2_) co_return errors::New("raw bytes on an HTTP/2 stream");
    co_return co_await writeAll(*conn_, data);
}

// Gives the handler the bare connection, or null when an answer has begun, the connection was
// taken before or the request came over HTTP/2. Afterwards Reply and StartStream refuse, and the
// server writes no answer of its own.
net::ConnPtr ResponseWriter::Hijack() {
    // An HTTP/2 stream shares its connection with the others.
    if (answered_ || hijacked_ || h2_) return nullptr;
    hijacked_ = true;
    keepAlive_ = false;
    // The server forgets the connection, so closing the server does not end the stream.
    if (onHijack_) onHijack_();
    return conn_;
}

}  // namespace core::route
