// The one Beast translation unit of the core's HTTP requests. Beast runs over any net::Conn (a
// pipe into the tunnel, a socket, a standard TLS stream) through a small stream adapter.

#include "core/engine/component/http/http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/gofmt/strconv.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/http/addr.h"
#include "core/engine/listener/inner/inner.h"

namespace core::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace std::string_view_literals;

namespace {

// Ten redirects are followed, so at most eleven requests go out; an eleventh redirect answer is an
// error. The text of that error repeats the number and has to change with it.
constexpr int kMaxRedirects = 10;
// Limits the handshake alone. Dialing and reading the response are bounded here by the caller's
// context.
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);

std::mutex uaMu;  // guards ua
std::string ua;

// A net::Conn as a Beast stream. A failure of the connection is kept to be reported as it is.
class ConnStream {
  public:
    using executor_type = asio::any_io_executor;
    ConnStream(net::ConnPtr conn, executor_type ex) : conn_(std::move(conn)), ex_(std::move(ex)) {}
    executor_type get_executor() { return ex_; }
    const net::ConnPtr& Conn() const { return conn_; }
    // Empty after a plain end of stream, which is not kept. It reads through err_, so it must not
    // be called on a stream that has been moved from.
    const Error& Failure() const { return *err_; }

    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler) {
        return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
            [this](auto h, const Buffers& bufs) {
                // Serves the first buffer of the sequence only. A short read is allowed by the
                // stream contract, and Beast calls again for the rest.
                asio::mutable_buffer b = *asio::buffer_sequence_begin(bufs);
                Launch(conn_->Read({static_cast<uint8_t*>(b.data()), b.size()}), std::move(h));
            },
            handler, buffers);
    }

    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
            [this](auto h, const Buffers& bufs) {
                // Likewise one buffer per call: async_write repeats until the whole message is
                // out.
                asio::const_buffer b = *asio::buffer_sequence_begin(bufs);
                Launch(conn_->Write({static_cast<const uint8_t*>(b.data()), b.size()}), std::move(h));
            },
            handler, buffers);
    }

  private:
    // Runs a connection operation as a coroutine and turns its outcome into the error code and
    // byte count that Beast expects. The real error goes into the shared slot, since an error code
    // cannot carry it.
    template <class Handler>
    void Launch(Task<net::IoResult> op, Handler h) {
        asio::co_spawn(ex_, std::move(op),
                       [h = std::move(h), err = err_](std::exception_ptr e, net::IoResult r) mutable {
                           beast::error_code ec;
                           if (e) {
                               *err = errors::New("http: connection failed");
                               ec = asio::error::connection_aborted;
                           } else if (errors::Is(r.err, errors::ErrEOF)) {
                               // Passed on as a plain end, without storing it: the parser decides
                               // whether the message was complete at that point.
                               ec = asio::error::eof;
                           } else if (r.err) {
                               *err = r.err;
                               ec = asio::error::connection_aborted;
                           }
                           std::move(h)(ec, r.n);
                       });
    }

    net::ConnPtr conn_;
    executor_type ex_;
    // Shared, so that a handler still running and the stream, even after its move into a body, see
    // the same slot.
    std::shared_ptr<Error> err_ = std::make_shared<Error>();
};

// host is kept without the brackets of an IPv6 literal, port is empty when the URL names none, and
// target holds path and query, starting with a slash.
struct URL {
    std::string scheme, user, password, host, port, target;
    bool hasUser = false;
    // The form for the Host header: a port appears only if the URL had one. A colon in host can
    // only mean IPv6, so ::1 with port 8080 gives [::1]:8080.
    std::string Authority() const {
        bool v6 = host.find(':') != std::string::npos;
        std::string h = v6 ? "[" + host + "]" : host;
        return port.empty() ? h : h + ":" + port;
    }
    // Unlike Authority, fills in the scheme's default port: https with host ::1 and no port gives
    // [::1]:443.
    std::string DialAddress() const {
        std::string p = port.empty() ? (scheme == "https" ? "443" : "80") : port;
        bool v6 = host.find(':') != std::string::npos;
        return (v6 ? "[" + host + "]" : host) + ":" + p;
    }
    std::string String() const { return scheme + "://" + Authority() + target; }
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes percent escapes: p%40q becomes p@q. A plus sign stays as it is. An escape cut short or
// with a non-hex digit is an error, which quotes up to three characters from the percent sign.
Result<std::string> Unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        if (i + 2 >= s.size() || HexDigit(s[i + 1]) < 0 || HexDigit(s[i + 2]) < 0)
            return errors::New("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
        out.push_back(static_cast<char>(HexDigit(s[i + 1]) << 4 | HexDigit(s[i + 2])));
        i += 2;
    }
    return out;
}

// CR and LF would start a new line of the request, NUL ends it early for some servers.
bool HasLineBreakOrNul(std::string_view s) { return s.find_first_of("\r\n\0"sv) != std::string_view::npos; }

Result<URL> ParseURL(std::string_view raw) {
    auto fail = [&](const std::string& why) {
        return errors::New("parse " + gofmt::Quote(raw) + ": " + why);
    };
    if (HasLineBreakOrNul(raw)) return fail("net/url: invalid control character in URL");
    URL u;
    size_t colon = raw.find("://");
    if (colon == std::string_view::npos || colon == 0) return fail("missing protocol scheme");
    for (char c : raw.substr(0, colon))
        u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    std::string_view rest = raw.substr(colon + 3);
    // The fragment is dropped first, as it is not sent to a server; a slash or @ inside it can
    // then not disturb the steps below.
    rest = rest.substr(0, rest.find('#'));
    size_t slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    std::string_view target = slash == std::string_view::npos ? "" : rest.substr(slash);
    // The last @ ends the user info, so an unescaped one inside a password still leaves the right
    // host.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view info = authority.substr(0, at);
        authority = authority.substr(at + 1);
        // Split at the colon before unescaping, so that an escaped colon stays part of the user
        // name or password.
        size_t c = info.find(':');
        auto user = Unescape(info.substr(0, c));
        if (!user) return fail(user.Err().Message());
        u.user = *user;
        if (c != std::string_view::npos) {
            auto pass = Unescape(info.substr(c + 1));
            if (!pass) return fail(pass.Err().Message());
            u.password = *pass;
        }
        u.hasUser = true;
    }
    // Brackets must be handled before the search for a port, because the colons of an IPv6 address
    // would be taken for the port separator.
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return fail("missing ']' in host");
        u.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail("invalid port \"" + std::string(after) + "\" after host");
            u.port = std::string(after.substr(1));
        }
    } else {
        size_t c = authority.rfind(':');
        u.host = std::string(authority.substr(0, c));
        if (c != std::string_view::npos) u.port = std::string(authority.substr(c + 1));
    }
    if (!std::all_of(u.port.begin(), u.port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail("invalid port \":" + u.port + "\" after host");
    u.target =
        target.empty() ? "/" : (target.front() == '?' ? "/" + std::string(target) : std::string(target));
    return u;
}

// Where a Location header leads from the URL of the request that got it.
Result<URL> Resolve(const URL& base, std::string_view location) {
    if (HasLineBreakOrNul(location))
        return errors::New("parse " + gofmt::Quote(location) + ": net/url: invalid control character in URL");
    if (location.find("://") != std::string_view::npos) return ParseURL(location);
    if (location.rfind("//", 0) == 0) return ParseURL(base.scheme + ":" + std::string(location));
    // A location without a host keeps scheme, host and port of the base. The user info is cleared
    // here, while HttpRequest carries the Authorization header from hop to hop by itself.
    URL u = base;
    u.user.clear();
    u.password.clear();
    u.hasUser = false;
    if (!location.empty() && location.front() == '/') {
        u.target = std::string(location);
    } else {
        // The query goes first, since it may contain slashes: base /a/b?x=/1 with location c gives
        // /a/c.
        std::string dir = base.target.substr(0, base.target.find('?'));
        dir = dir.substr(0, dir.rfind('/') + 1);
        u.target = dir + std::string(location);
    }
    return u;
}

// Tries the inner tunnel first. The proxy name matters to the tunnel alone; the direct dial does
// not use it. url and specialProxy are references, so the caller has to keep them alive until the
// task ends.
Task<Result<net::ConnPtr>> Connect(runtime::ContextPtr ctx, const URL& url, const std::string& specialProxy) {
    const std::string address = url.DialAddress();
    auto inner = inner::HandleTcp(inner::Tunnel(), address, specialProxy);
    if (inner) co_return *inner;
    // The tunnel cannot take it (not running yet, or an address it cannot parse): dial directly.
    co_return co_await dialer::DialContext(std::move(ctx), "tcp", address);
}

// The body of one response, read through the parser as the caller asks.
class BeastBody final : public Body {
  public:
    BeastBody(runtime::ContextPtr ctx, ConnStream stream, beast::flat_buffer buffer,
              runtime::CancelRegistration reg)
        : ctx_(std::move(ctx)), stream_(std::move(stream)), buffer_(std::move(buffer)), reg_(std::move(reg)) {
        parser_.body_limit(boost::none);  // the caller sets limits of its own
    }
    ~BeastBody() override { Close(); }

    bhttp::response_parser<bhttp::buffer_body>& Parser() { return parser_; }
    ConnStream& Stream() { return stream_; }
    beast::flat_buffer& Buffer() { return buffer_; }
    void SetDone() { done_ = true; }

    // Yields data as soon as some has arrived, without waiting for p to fill. An error may come
    // together with the last bytes, so the count has to be used before the error is looked at.
    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        if (closed_) co_return net::IoResult{0, errors::New("http: read on closed response body")};
        if (done_ || parser_.is_done()) co_return net::IoResult{0, errors::ErrEOF};
        // With no room the parser would report a full buffer and zero bytes each time, and the
        // loop below would not end.
        if (p.empty()) co_return net::IoResult{};
        for (;;) {
            auto& b = parser_.get().body();
            // The parser writes straight into the caller's memory, so its pointer and size are set
            // anew for each step.
            b.data = p.data();
            b.size = p.size();
            auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser_,
                                                           asio::as_tuple(asio::use_awaitable));
            // The parser lowers size by what it stored: p of 4096 with 3096 left means 1000 bytes.
            const size_t got = p.size() - parser_.get().body().size;
            // Says that p is full, which is a normal result here.
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) {
                done_ = true;
                Error err = stream_.Failure();
                if (!err) {
                    // The connection ended inside the message, for example after 6 of 10 announced
                    // bytes. A body that runs until the close is completed by the parser and does
                    // not come here.
                    err = ec == bhttp::error::partial_message || ec == asio::error::eof
                              ? errors::ErrUnexpectedEOF
                              : errors::New("http: " + ec.message());
                }
                // The caller's context ended the body: say so.
                if (Error c = ctx_->Err(); c && !errors::Is(err, c)) err = errors::Join({c, err});
                co_return net::IoResult{got, err};
            }
            if (parser_.is_done()) done_ = true;
            // Data goes out before the end is told: if the last bytes also finish the message, the
            // next Read returns EOF.
            if (got) co_return net::IoResult{got, Error()};
            if (done_) co_return net::IoResult{0, errors::ErrEOF};
        }
    }

    // Repeated calls do nothing, so the destructor can follow an explicit Close. An unfinished
    // body is not drained, as the connection is not used again.
    void Close() override {
        if (closed_) return;
        closed_ = true;
        stream_.Conn()->Close();
        reg_.Stop();
    }

  private:
    runtime::ContextPtr ctx_;
    ConnStream stream_;
    beast::flat_buffer buffer_;
    runtime::CancelRegistration reg_;
    bhttp::response_parser<bhttp::buffer_body> parser_;
    bool done_ = false, closed_ = false;
};

// The parts of a request that survive from one redirect to the next; HttpRequest edits them
// between exchanges.
struct Prepared {
    std::string method;
    Header header;
    std::optional<std::string> body;
};

// One exchange on a fresh connection: the response with its header read.
Task<Result<ResponsePtr>> RoundTrip(runtime::ContextPtr ctx, const URL& url, const Prepared& req,
                                    const option& opt, const std::shared_ptr<stdtls::Config>& tlsConfig) {
    if (url.scheme != "http" && url.scheme != "https")
        co_return errors::New("unsupported protocol scheme \"" + url.scheme + "\"");
    if (url.host.empty()) co_return errors::New("http: no Host in request URL");
    auto dialed = co_await Connect(ctx, url, opt.specialProxy);
    if (!dialed) co_return dialed.Err();
    net::ConnPtr conn = *dialed;
    // Told before any TLS is set up, so the hook sees the dialed connection itself.
    if (const detail::GotConn* gotConn = detail::GotConnOf(ctx)) (*gotConn)(*conn);
    // Cancelling closes the connection, which ends a pending read or write. The weak pointer keeps
    // the registration from holding the connection open.
    std::weak_ptr<net::Conn> weak = conn;
    runtime::CancelRegistration reg = ctx->OnCancel([weak] {
        if (auto c = weak.lock()) c->Close();
    });
    if (url.scheme == "https") {
        // A copy, because the server name is filled in per host: after a redirect, a shared config
        // would still carry the name of the first one.
        auto cfg = std::make_shared<stdtls::Config>(*tlsConfig);
        if (cfg->ServerName.empty()) cfg->ServerName = url.host;
        // The code below speaks HTTP/1.1, so no other protocol may be negotiated.
        cfg->NextProtos = {"http/1.1"};
        auto tlsConn = stdtls::Client(conn, cfg);
        auto [hctx, cancel] = runtime::WithTimeout(ctx, kTLSHandshakeTimeout);
        Error err = co_await tlsConn->Handshake(hctx);
        cancel();
        if (err) {
            conn->Close();
            co_return err;
        }
        conn = tlsConn;
    }
    ConnStream stream(conn, co_await asio::this_coro::executor);
    bhttp::request<bhttp::string_body> r;
    r.method_string(req.method);
    r.target(url.target);
    r.version(11);
    // Host comes from the URL; a Host among the caller's headers is skipped below, so there is one
    // such line.
    r.set(bhttp::field::host, url.Authority());
    for (const auto& [name, values] : req.header) {
        if (name == "Host") continue;
        // insert adds a line per value, where set would keep just the last.
        for (const auto& v : values) r.insert(name, v);
    }
    if (req.body) {
        r.body() = *req.body;
        // Derives the length field from the body, so it has to run after the body is set and the
        // caller's headers are in.
        r.prepare_payload();
    }
    auto [wec, wn] = co_await bhttp::async_write(stream, r, asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec) {
        conn->Close();
        Error err = stream.Failure();
        co_return err ? err : errors::New("http: " + wec.message());
    }
    // Stream, buffer and parser move into the body before the header is read: the same read may
    // already bring the first body bytes, and they must be there for Read.
    auto body = std::make_shared<BeastBody>(ctx, std::move(stream), beast::flat_buffer(), std::move(reg));
    // A HEAD response can announce a length but has no body; without this the parser would wait
    // for one.
    if (req.method == "HEAD") body->Parser().skip(true);
    auto [rec, rn] = co_await bhttp::async_read_header(body->Stream(), body->Buffer(), body->Parser(),
                                                       asio::as_tuple(asio::use_awaitable));
    (void)rn;
    if (rec) {
        // The connection's own error says most, then the context's; the parser's code is used when
        // both are empty.
        Error err = body->Stream().Failure();
        if (!err && ctx->Err()) err = ctx->Err();
        body->Close();
        if (!err)
            err = rec == bhttp::error::end_of_stream || rec == bhttp::error::partial_message ||
                          rec == asio::error::eof
                      ? errors::ErrUnexpectedEOF
                      : errors::New("http: malformed response: " + rec.message());
        co_return err;
    }
    auto resp = std::make_shared<Response>();
    const auto& msg = body->Parser().get();
    resp->StatusCode = static_cast<int>(msg.result_int());
    std::string reason(msg.reason());
    resp->Status = std::to_string(resp->StatusCode) + (reason.empty() ? "" : " " + reason);
    for (const auto& f : msg)
        resp->Header[CanonicalHeaderKey(std::string_view(f.name_string().data(), f.name_string().size()))]
            .emplace_back(f.value());
    if (auto len = body->Parser().content_length()) resp->ContentLength = static_cast<int64_t>(*len);
    // True when nothing follows the header, as with HEAD or a length of 0; the first Read then
    // returns EOF without touching the connection.
    if (body->Parser().is_done()) body->SetDone();
    resp->Body = std::move(body);
    co_return resp;
}

bool IsToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
    // A name that is not a valid token is returned unchanged, so the later check sees it as the
    // caller wrote it.
    if (!IsToken(name)) return std::string(name);
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                    : std::tolower(static_cast<unsigned char>(c)));
        // A letter after a hyphen starts a new word: x-forwarded-FOR becomes X-Forwarded-For.
        upper = c == '-';
    }
    return out;
}

Option WithSpecialProxy(std::string name) {
    return [name = std::move(name)](option& o) { o.specialProxy = name; };
}
Option WithCAOption(ca::Option caOption) {
    return [caOption = std::move(caOption)](option& o) { o.caOption = caOption; };
}

void SetUA(std::string value) {
    std::lock_guard lock(uaMu);
    ua = std::move(value);
}
// Returns a copy made under the lock, so the caller can use it while another thread sets a new
// value.
std::string UA() {
    std::lock_guard lock(uaMu);
    return ua;
}

// Follows redirects, one fresh connection per request, until a response is final. Method, URL and
// headers are checked before the first connection. The arguments are taken by value, because the
// coroutine may run on after the caller's variables are gone.
Task<Result<ResponsePtr>> HttpRequest(runtime::ContextPtr ctx, std::string url, std::string method,
                                      Header header, std::optional<std::string> body,
                                      std::vector<Option> options) {
    if (!ctx) ctx = runtime::Context::Background();
    option opt;
    for (const auto& o : options) o(opt);
    Prepared req;
    req.method = std::move(method);
    for (char& c : req.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (req.method.empty()) req.method = "GET";
    if (!IsToken(req.method)) co_return errors::New("net/http: invalid method \"" + req.method + "\"");
    auto parsed = ParseURL(url);
    if (!parsed) co_return parsed.Err();
    URL u = std::move(*parsed);
    // Names that differ only in case are merged under one key, so the lookups and erasures below
    // find them.
    for (auto& [name, values] : header) {
        auto& into = req.header[CanonicalHeaderKey(name)];
        into.insert(into.end(), values.begin(), values.end());
    }
    auto uaIt = req.header.find("User-Agent");
    // A non-empty first value from the caller wins, then the process-wide one. If both are
    // missing, the header is left out.
    if (uaIt == req.header.end() || uaIt->second.empty() || uaIt->second.front().empty()) {
        std::string processUA = UA();
        if (processUA.empty()) {
            req.header.erase("User-Agent");
        } else {
            req.header["User-Agent"] = {processUA};
        }
    }
    for (const auto& [name, values] : req.header) {
        if (HasLineBreakOrNul(name))
            co_return errors::New("net/http: invalid header field name " + gofmt::Quote(name));
        for (const auto& v : values) {
            if (HasLineBreakOrNul(v))
                co_return errors::New("net/http: invalid header field value for " + gofmt::Quote(name));
        }
    }
    // User info in the URL replaces an Authorization header of the caller.
    if (u.hasUser)
        req.header["Authorization"] = {"Basic " +
                                       base64::Encode(base64::Encoding::kStd, u.user + ":" + u.password)};
    req.body = std::move(body);
    // Fetched once for all hops and even for a plain http URL, so a bad CA option fails before
    // anything is sent.
    auto tlsConfig = ca::GetTLSConfig(opt.caOption);
    if (!tlsConfig) co_return tlsConfig.Err();
    for (int redirects = 0;; ++redirects) {
        auto resp = co_await RoundTrip(ctx, u, req, opt, *tlsConfig);
        if (!resp) {
            Error err = resp.Err();
            // A cancelled request often shows up as a closed connection; joining the context's
            // error lets the caller recognize the cause.
            if (ctx->Err() && !errors::Is(err, ctx->Err())) err = errors::Join({ctx->Err(), err});
            co_return err;
        }
        const ResponsePtr& r = *resp;
        auto loc = r->Header.find("Location");
        // A redirect code without a Location value is handed to the caller as an ordinary
        // response.
        if (!IsRedirect(r->StatusCode) || loc == r->Header.end() || loc->second.empty()) co_return r;
        r->Body->Close();
        if (redirects >= kMaxRedirects) co_return errors::New("stopped after 10 redirects");
        // Relative to the URL just requested, not to the first one.
        auto next = Resolve(u, loc->second.front());
        if (!next) co_return next.Err();
        // Credentials stay with the host they were given for.
        if (next->host != u.host) req.header.erase("Authorization");
        // 307 and 308 repeat method and body. After the other codes a POST goes on as a GET
        // without body, so its content type has to go as well.
        if (r->StatusCode != 307 && r->StatusCode != 308) {
            if (req.method != "HEAD") req.method = "GET";
            req.body.reset();
            req.header.erase("Content-Type");
        }
        u = std::move(*next);
    }
}

}  // namespace core::http
