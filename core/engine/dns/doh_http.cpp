// The transport of DNS over HTTPS: URLs, HTTP/1.1 requests with their response reader, and the
// connections kept for reuse (one HTTP/2 session shared by all queries, or up to two idle HTTP/1.1
// connections).

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/dns/doh_http.h"

namespace core::dns {

using Clock = std::chrono::steady_clock;

namespace {

// Bounds both an unused HTTP/1.1 connection's age here and the idle time handed to an HTTP/2
// session.
constexpr auto kIdleConnTimeout = std::chrono::seconds(300);
constexpr auto kPingAfter = std::chrono::seconds(30);
constexpr size_t kMaxIdleConns = 2;
constexpr size_t kReadChunk = 16 * 1024;
// The first try plus two retries. With at most two kept HTTP/1.1 connections, two stale ones can
// fail in turn and a try is still left for a fresh dial.
constexpr int kMaxTries = 3;

const Error errTransportClosed = errors::Sentinel("http: transport closed");
// Used for the header block, and for trailers too, which have the same limit.
const Error errHeaderTooLarge = errors::Sentinel(
    gofmt::Sprintf("http: server response header exceeded %d bytes", static_cast<int>(kMaxResponseHeader)));
const Error errBodyTooLarge = errors::Sentinel(
    gofmt::Sprintf("http: response body larger than %d bytes", static_cast<int>(kMaxResponseBody)));

Error malformed(std::string_view what) {
    return errors::New("http: malformed response: " + std::string(what));
}

std::string lower(std::string_view s) {
    // tolower needs a value that fits unsigned char, so the cast keeps bytes above 0x7f, negative
    // in a signed char, from being undefined behaviour.
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Returns a view into the caller's buffer, so it must not outlive it. A trailing carriage return
// goes too, which lets lines be passed with their CR still on; a line feed stays.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool allDigits(std::string_view s) {
    // Empty input is refused here, so callers need no separate check before converting the number.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the start of a status line (or a stray line break) can still become "HTTP/1.x ...".
bool statusLinePrefix(std::string_view s) {
    if (s == "\r" || s == "\n" || s == "\r\n") return true;
    constexpr std::string_view kStart = "HTTP/1.";
    // Compares only as many bytes as both have: "HTT" may still grow into a status line, "HTX"
    // cannot. A server of another protocol is thus refused at once instead of being buffered until
    // a line feed comes.
    size_t n = std::min(s.size(), kStart.size());
    return s.substr(0, n) == kStart.substr(0, n);
}

}  // namespace

// --- URLs ---

std::string dohURL::Host() const {
    // host is stored without brackets, and a colon in it can only mean IPv6: "::1" with port
    // "8443" gives "[::1]:8443".
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return port.empty() ? h : h + ":" + port;
}

std::string dohURL::DialAddress() const {
    // The bare host goes in, not Host(), since JoinHostPort adds the brackets itself. An explicit
    // port wins; otherwise "http" gives 80 and any other scheme 443.
    return netip::JoinHostPort(host, !port.empty() ? port : scheme == "http" ? "80" : "443");
}

std::string dohURL::String() const {
    std::string s = scheme + "://" + Host() + path;
    if (!rawQuery.empty()) s += "?" + rawQuery;
    return s;
}

std::string dohURL::RequestURI() const {
    // A request line needs a target, so an empty path becomes "/"; with the query "a=b" the result
    // is "/?a=b".
    std::string s = path.empty() ? "/" : path;
    if (!rawQuery.empty()) s += "?" + rawQuery;
    return s;
}

Result<dohURL> parseDoHURL(std::string_view raw) {
    auto fail = [&](const std::string& why) {
        return errors::New(gofmt::Sprintf("parse %q: %s", std::string(raw), why));
    };
    // roundTrip1 pastes the host, path and query into the request head as they are, so a CR or LF
    // let through here would start a new header line.
    for (char c : raw) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return fail("invalid control character in URL");
    }
    dohURL u;
    size_t sep = raw.find("://");
    if (sep == std::string_view::npos || sep == 0) return fail("missing protocol scheme");
    u.scheme = lower(raw.substr(0, sep));
    std::string_view rest = raw.substr(sep + 3);
    // The fragment is cut first, then the query, then the path, so that a '?', '/', ':' or '@' in
    // a later part is not taken for a delimiter of an earlier one. "h:8443/q?x=1#f" leaves host
    // "h", port "8443", path "/q" and query "x=1".
    rest = rest.substr(0, rest.find('#'));
    size_t q = rest.find('?');
    if (q != std::string_view::npos) {
        u.rawQuery = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
    // User information is not sent anywhere, so it is not kept (nor shown in the address).
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // The last colon starts a port unless it lies inside brackets: in "[::1]:853" it follows the
    // ']', in "[::1]" it does not. A '[' never closed also counts as having no port and fails in
    // the branch below.
    size_t colon = authority.rfind(':');
    bool hasPort =
        colon != std::string_view::npos && (authority.front() != '[' || authority.find(']') < colon);
    if (hasPort) {
        Result<netip::HostPort> hp = netip::SplitHostPort(authority);
        if (!hp) return fail(hp.Err().Message());
        u.host = hp->host;
        u.port = hp->port;
    } else if (!authority.empty() && authority.front() == '[') {
        if (authority.back() != ']') return fail("missing ']' in host");
        u.host = std::string(authority.substr(1, authority.size() - 2));
    } else {
        u.host = std::string(authority);
    }
    // An empty port passes and means the scheme's default, which DialAddress fills in.
    if (!u.port.empty() && !allDigits(u.port))
        return fail(gofmt::Sprintf("invalid port %q after host", ":" + u.port));
    return u;
}

// --- the HTTP/1.1 response reader ---

Result<size_t> http1ResponseReader::Feed(std::span<const uint8_t> p) {
    // A state machine that can stop after any byte: an unfinished line waits in line_ and an
    // unfinished body in remaining_, so the result does not depend on how the input was cut. Each
    // pass consumes input or returns, and the loop ends at kDone, leaving later bytes uncounted
    // for the caller to notice.
    size_t used = 0;
    auto rest = [&] { return p.subspan(used); };
    // Appends to line_ up to and including the next line feed; true once the line is whole.
    auto takeLine = [&](size_t limit) -> Result<bool> {
        auto r = rest();
        auto lf = std::find(r.begin(), r.end(), uint8_t('\n'));
        size_t n = static_cast<size_t>(lf - r.begin()) + (lf != r.end() ? 1 : 0);
        // Checked before appending, so line_ never grows past the limit, even when one call brings
        // a huge line.
        if (line_.size() + n > limit) return errHeaderTooLarge;
        line_.append(reinterpret_cast<const char*>(r.data()), n);
        used += n;
        return lf != r.end();
    };
    while (used < p.size() && state_ != State::kDone) {
        started_ = true;
        switch (state_) {
            case State::kHeader: {
                // The block ends with an empty line; lines are taken one by one to find it.
                for (;;) {
                    // line_ keeps the whole block until the empty line, so this limit covers all
                    // header lines together, not each one.
                    Result<bool> whole = takeLine(kMaxResponseHeader);
                    if (!whole) return whole.Err();
                    // Whatever is not an HTTP/1.x response shows in its first bytes.
                    if (lineStart_ == 0 && !statusLinePrefix(line_))
                        return malformed("not an HTTP/1.x response");
                    if (!*whole) return used;
                    // Only the line just completed is tested, since line_ also holds those before
                    // it.
                    std::string_view last = std::string_view(line_).substr(lineStart_);
                    bool empty = last == "\n" || last == "\r\n";
                    if (empty && lineStart_ == 0) {  // stray line breaks before the status line
                        line_.clear();
                        continue;
                    }
                    lineStart_ = line_.size();
                    if (empty) break;
                }
                if (Error err = parseHeader()) return err;
                // After an informational response parseHeader leaves the state at kHeader, so the
                // buffer must be empty for the next status line, which the outer loop reads from
                // the same input.
                line_.clear();
                lineStart_ = 0;
                break;
            }
            case State::kBody:
            case State::kChunkData:
            case State::kToEof: {
                // remaining_ is above zero on entry, because zero lengths and zero chunks move to
                // other states; n is therefore at least 1. Without a declared length everything at
                // hand is body.
                size_t n = static_cast<size_t>(
                    std::min<uint64_t>(rest().size(), state_ == State::kToEof ? rest().size() : remaining_));
                if (Error err = appendBody(rest().first(n))) return err;
                used += n;
                if (state_ != State::kToEof) remaining_ -= n;
                if (state_ == State::kBody && remaining_ == 0) state_ = State::kDone;
                if (state_ == State::kChunkData && remaining_ == 0) state_ = State::kChunkDataEnd;
                break;
            }
            case State::kChunkSize: {
                // Chunk extensions count against these 1024 bytes and are dropped.
                Result<bool> whole = takeLine(1024);
                if (!whole) return malformed("chunk size line too long");
                if (!*whole) return used;
                // Cuts at the ';' if there is one, then at the line feed: "1a;x=1\r\n" gives "1a",
                // a chunk of 26 bytes.
                std::string_view line = trim(std::string_view(line_).substr(0, line_.find(';')));
                line = trim(line.substr(0, line.find('\n')));
                uint64_t size = 0;
                auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
                // The number must fill the whole field. "0x10" stops at the 'x' and fails, and a
                // value beyond 64 bits sets ec.
                if (line.empty() || ec != std::errc() || end != line.data() + line.size())
                    return malformed("invalid chunk size");
                line_.clear();
                // Refuses an oversized chunk before any of its data is read: "ffff" passes,
                // "10000" (65536) does not. The sum over chunks is checked in appendBody.
                if (size > kMaxResponseBody) return errBodyTooLarge;
                remaining_ = size;
                state_ = size == 0 ? State::kTrailer : State::kChunkData;
                break;
            }
            case State::kChunkDataEnd: {
                // Two bytes are enough for CR LF. Anything longer trips the limit, so data running
                // past its declared chunk size is reported here.
                Result<bool> whole = takeLine(2);
                if (!whole) return malformed("missing line break after chunk");
                if (!*whole) return used;
                if (line_ != "\r\n" && line_ != "\n") return malformed("missing line break after chunk");
                line_.clear();
                state_ = State::kChunkSize;
                break;
            }
            case State::kTrailer: {
                Result<bool> whole = takeLine(kMaxResponseHeader);
                if (!whole) return whole.Err();
                if (!*whole) return used;
                // Trailer fields count against the header limit and are not kept.
                bool empty = line_ == "\r\n" || line_ == "\n";
                // Unlike the header block, trailer lines are cleared one by one, so their total
                // needs its own counter.
                trailerBytes_ += line_.size();
                line_.clear();
                if (trailerBytes_ > kMaxResponseHeader) return errHeaderTooLarge;
                if (empty) state_ = State::kDone;
                break;
            }
            case State::kDone:
                break;
        }
    }
    return used;
}

Error http1ResponseReader::parseHeader() {
    // Feed calls this once line_ ends with an empty line, so at least one line feed is present.
    // The views below point into line_, which Feed clears only afterwards.
    std::string_view block = line_;
    size_t eol = block.find('\n');
    std::string_view status = trim(block.substr(0, eol));
    block.remove_prefix(eol + 1);
    // "HTTP/1.1 200 OK"
    if (status.size() < 12 || status.substr(0, 5) != "HTTP/" || status[8] != ' ')
        return malformed(gofmt::Sprintf("bad status line %q", std::string(status.substr(0, 64))));
    // Fixed columns: version at 5 to 7, a space at 8, the code at 9 to 11, then a space if a
    // reason follows. "HTTP/1.1 200" with no reason is exactly 12 bytes and is accepted.
    std::string_view version = status.substr(5, 3);
    if (version != "1.1" && version != "1.0") return malformed("unsupported HTTP version");
    std::string_view code = status.substr(9, 3);
    if (!allDigits(code) || (status.size() > 12 && status[12] != ' '))
        return malformed(gofmt::Sprintf("bad status line %q", std::string(status.substr(0, 64))));
    std::from_chars(code.data(), code.data() + 3, status_);
    if (status_ < 100) return malformed("bad status code");
    bool http10 = version == "1.0";
    bool closeAsked = false, keepAliveAsked = false, chunked = false;
    std::optional<uint64_t> length;
    while (!block.empty()) {
        eol = block.find('\n');
        std::string_view line = block.substr(0, eol);
        block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return malformed("bad header line");
        std::string name = lower(line.substr(0, colon));
        if (name.back() == ' ' || name.back() == '\t') return malformed("bad header name");
        std::string value = lower(trim(line.substr(colon + 1)));
        if (name == "content-length") {
            // Eighteen digits always fit 64 bits, so stoull below cannot throw.
            if (!allDigits(value) || value.size() > 18) return malformed("bad Content-Length");
            uint64_t n = std::stoull(value);
            // Repeated fields are accepted only if they agree, as two lengths would leave the end
            // of the body undecided.
            if (length && *length != n) return malformed("conflicting Content-Length");
            length = n;
        } else if (name == "transfer-encoding") {
            // Only the last coding may be chunked; any other coding is one this client never asked for.
            if (value != "chunked" && value != "identity") return malformed("unsupported transfer coding");
            chunked = value == "chunked";
        } else if (name == "connection") {
            if (value.find("close") != std::string::npos) closeAsked = true;
            if (value.find("keep-alive") != std::string::npos) keepAliveAsked = true;
        }
    }
    // HTTP/1.1 connections persist unless "close" is given, HTTP/1.0 ones only on "keep-alive";
    // "close" wins when both appear.
    keepAlive_ = http10 ? keepAliveAsked && !closeAsked : !closeAsked;
    if (status_ >= 100 && status_ < 200) {
        if (status_ == 101) return malformed("unexpected protocol switch");
        // Bounds a server that sends 1xx responses without end: the eighth is still skipped, the
        // ninth fails.
        if (++informational_ > kMaxInformational) return malformed("too many informational responses");
        status_ = 0;
        state_ = State::kHeader;  // the final response follows
        return Error();
    }
    // These statuses have no body whatever their fields say; waiting for a declared length would
    // hang. Next, chunked coding goes before Content-Length.
    if (status_ == 204 || status_ == 304) {
        state_ = State::kDone;
    } else if (chunked) {
        state_ = State::kChunkSize;
    } else if (length) {
        if (*length > kMaxResponseBody) return errBodyTooLarge;
        remaining_ = *length;
        state_ = *length == 0 ? State::kDone : State::kBody;
    } else {
        state_ = State::kToEof;
        // The body ends only when the connection does, so nothing is left to reuse.
        keepAlive_ = false;
    }
    return Error();
}

Error http1ResponseReader::appendBody(std::span<const uint8_t> p) {
    // The only check on a body's running total: two chunks of 40000 bytes each pass the chunk
    // limit but fail here at 80000.
    if (body_.size() + p.size() > kMaxResponseBody) return errBodyTooLarge;
    body_.insert(body_.end(), p.begin(), p.end());
    return Error();
}

Error http1ResponseReader::Eof() {
    if (state_ == State::kDone) return Error();
    if (state_ == State::kToEof) {
        state_ = State::kDone;
        return Error();
    }
    // Covers a connection that ended before the first byte as well as one cut within a header, a
    // counted body or a chunk.
    return errors::ErrUnexpectedEOF;
}

// --- the transport ---

struct httpTransport::picked {
    http2ConnPtr h2;
    net::ConnPtr h1;
    bool reused = false;
    Error err;
};

httpTransport::httpTransport(std::shared_ptr<DNSDialer> dialer, dohURL url,
                             std::shared_ptr<const stdtls::Config> tls)
    : dialer_(std::move(dialer)), url_(std::move(url)), tls_(std::move(tls)) {
    // Derived from the background context, not from a request's, so the janitor outlives the query
    // that started it.
    auto [life, end] = runtime::WithCancel(runtime::Context::Background());
    life_ = std::move(life);
    endLife_ = end;
}

httpTransport::~httpTransport() { Close(); }

httpTransport::picked httpTransport::pick() {
    // The lock is held only to take a connection out; testing and closing happen outside it, and a
    // useless one leads to another round.
    for (;;) {
        idleConn c;
        {
            std::lock_guard lock(mu_);
            if (closed_) return picked{nullptr, nullptr, false, errTransportClosed};
            if (h2_ && h2_->Usable()) return picked{h2_, nullptr, false, Error()};
            // Drops an ended session so that the next dial can take its place. Requests still on
            // it hold their own reference.
            h2_.reset();
            if (idle_.empty()) return picked{};
            // The most recently returned connection is taken, being the least likely to have
            // expired.
            c = std::move(idle_.back());
            idle_.pop_back();
        }
        // The janitor may not have woken yet, so the age is checked here too.
        if (Clock::now() - c.since >= kIdleConnTimeout) {
            c.conn->Close();
            continue;
        }
        // A server that closed the idle connection (or wrote to it) has made it useless. Only the
        // connection's own loop may look without a read in flight.
        if (runtime::Loop* home = c.conn->Home(); home && runtime::OnLoop(*home)) {
            uint8_t probe;
            // Only "would block" shows a quiet, open connection. A byte read belongs to no
            // request, and end of stream or an error means it is gone.
            net::IoResult r = c.conn->TryRead({&probe, 1});
            if (!errors::Is(r.err, net::ErrWouldBlock)) {
                c.conn->Close();
                continue;
            }
        }
        return picked{nullptr, std::move(c.conn), true, Error()};
    }
}

Task<Result<std::pair<net::ConnPtr, std::string>>> httpTransport::dial(ContextPtr ctx) {
    Result<net::ConnPtr> c = co_await dialer_->DialContext(ctx, "tcp", url_.DialAddress());
    if (!c) co_return c.Err();
    // Without TLS there is no ALPN, so plain connections always speak HTTP/1.1.
    if (!tls_) co_return std::pair<net::ConnPtr, std::string>(*c, "http/1.1");
    stdtls::ConnPtr t = stdtls::Client(*c, tls_);
    if (Error err = co_await t->Handshake(ctx)) {
        t->Close();
        co_return err;
    }
    std::string proto = t->State().NegotiatedProtocol;
    co_return std::pair<net::ConnPtr, std::string>(net::ConnPtr(t), std::move(proto));
}

// req is a reference held across suspensions, so the caller must keep it alive until the task
// ends. Each try takes a kept connection or dials, and only a result marked retry leads to
// another.
Task<Result<httpResponse>> httpTransport::RoundTrip(ContextPtr ctx, const httpRequest& req) {
    auto self = shared_from_this();  // connections in use outlive a reset of the client
    Error last = errTransportClosed;
    for (int attempt = 0; attempt < kMaxTries; ++attempt) {
        picked p = pick();
        if (p.err) co_return p.err;
        if (!p.h2 && !p.h1) {
            auto dialed = co_await dial(ctx);
            if (!dialed) co_return dialed.Err();
            auto [conn, proto] = std::move(*dialed);
            // Any other answer, including an empty one from a server without ALPN, is handled as
            // HTTP/1.1.
            if (proto == "h2") {
                http2ConnPtr s = newHTTP2Conn(conn, kPingAfter, kIdleConnTimeout);
                std::lock_guard lock(mu_);
                // Close may have run while the dial was suspended; storing the session now would
                // leave it open with nobody to close it.
                if (closed_) {
                    s->Close();
                    co_return errTransportClosed;
                }
                // Another query got there first: share its session.
                if (h2_ && h2_->Usable()) {
                    s->Close();
                    p.h2 = h2_;
                } else {
                    h2_ = s;
                    p.h2 = std::move(s);
                }
            } else {
                p.h1 = std::move(conn);
            }
        }
        roundTripResult r;
        if (p.h2) {
            r = co_await p.h2->RoundTrip(ctx, req);
        } else {
            r = co_await roundTrip1(ctx, std::move(p.h1), req, p.reused);
        }
        // A finished context stops the retries, since a new try would only fail again.
        if (!r.retry || ctx->Done()) co_return std::move(r.response);
        last = r.response.Err();
    }
    co_return last;
}

Task<roundTripResult> httpTransport::roundTrip1(ContextPtr ctx, net::ConnPtr conn, const httpRequest& req,
                                                bool reused) {
    std::string head = req.method + " " + req.url.RequestURI() + " HTTP/1.1\r\nHost: " + req.url.Host() +
                       "\r\nAccept: application/dns-message\r\n\r\n";
    // The context's end closes the connection, which ends the write or read in flight.
    std::weak_ptr<net::Conn> weak = conn;
    // The callback holds a weak reference, so the registration does not keep a finished connection
    // alive.
    runtime::CancelRegistration reg = ctx->OnCancel([weak] {
        if (auto c = weak.lock()) c->Close();
    });
    net::IoResult w = co_await conn->Write({reinterpret_cast<const uint8_t*>(head.data()), head.size()});
    if (w.err) {
        conn->Close();
        if (ctx->Done()) co_return roundTripResult{ctx->Err(), false};
        co_return roundTripResult{w.err, reused};
    }
    http1ResponseReader rd;
    Error err;
    bool extra = false;
    pool::Bytes buf = pool::Get(kReadChunk);
    while (!rd.Done()) {
        net::IoResult r = co_await conn->Read(buf.span());
        // Bytes are fed before the error is looked at, because one read can bring both; a response
        // completed by those bytes counts as a success.
        if (r.n > 0) {
            Result<size_t> used = rd.Feed(buf.span().first(r.n));
            if (!used) {
                err = used.Err();
                break;
            }
            // Bytes left after the end of the response mean the stream is out of step, and the
            // next request would read them as its answer.
            extra = *used < r.n;
        }
        if (rd.Done()) break;
        if (r.err) {
            err = errors::Is(r.err, errors::ErrEOF) ? rd.Eof() : r.err;
            break;
        }
    }
    (void)pool::Put(std::move(buf));
    bool canceled = !reg.Stop();
    // Cancelling closes the connection, so the read fails with some network error; the context's
    // own error replaces it. This also discards a response that completed just as the context
    // ended.
    if (ctx->Done()) err = ctx->Err();
    if (err) {
        conn->Close();
        // Marks failures that came after the final header, so the client can tell a broken body
        // from a failed request.
        if (rd.HeaderDone() && !ctx->Done()) err = errors::Make<bodyError>(err);
        // A kept connection that the server had closed: the request never reached it.
        co_return roundTripResult{err, reused && !rd.Started() && !ctx->Done()};
    }
    // canceled is tested as well because the callback may already have closed this connection, or
    // be about to.
    if (rd.KeepAlive() && !extra && !canceled) {
        putIdle(std::move(conn));
    } else {
        conn->Close();
    }
    co_return roundTripResult{httpResponse{rd.Status(), std::move(rd.Body())}, false};
}

void httpTransport::putIdle(net::ConnPtr conn) {
    bool startJanitor = false;
    {
        std::lock_guard lock(mu_);
        // Also how a busy connection ends after Close: closed_ is set, so it is not kept and is
        // closed below.
        if (!closed_ && idle_.size() < kMaxIdleConns) {
            idle_.push_back(idleConn{std::move(conn), Clock::now()});
            // Read and set under the lock, so two connections returned at once start one janitor
            // between them.
            startJanitor = !janitorRunning_;
            janitorRunning_ = true;
        }
    }
    // Empty if the connection was moved into idle_; otherwise it was not kept and ends here.
    if (conn) conn->Close();
    if (startJanitor) runtime::Spawn(janitor(weak_from_this(), life_));
}

// Closes idle connections once they have waited kIdleConnTimeout; ends when none is left.
Task<void> httpTransport::janitor(std::weak_ptr<httpTransport> weak, ContextPtr life) {
    for (;;) {
        Clock::time_point next;
        std::vector<net::ConnPtr> expired;
        {
            // The strong reference lives only in this block. Held through the sleep, it would keep
            // an abandoned transport alive for minutes.
            auto self = weak.lock();
            if (!self) co_return;
            // Declared after self so that it unlocks first: if self is the last reference, the
            // destructor's Close takes the same mutex.
            std::lock_guard lock(self->mu_);
            Clock::time_point now = Clock::now();
            auto& idle = self->idle_;
            for (auto it = idle.begin(); it != idle.end();) {
                if (now - it->since >= kIdleConnTimeout) {
                    expired.push_back(std::move(it->conn));
                    it = idle.erase(it);
                } else {
                    ++it;
                }
            }
            if (idle.empty()) {
                // Cleared under the lock that saw the list empty, so a connection added afterwards
                // starts a new janitor.
                self->janitorRunning_ = false;
            } else {
                // Sleeps until the oldest entry expires: if it was stored at 10 s, the next look
                // is at 310 s. Should it be reused meanwhile, that look just computes a new time.
                next = idle.front().since;
                for (const auto& c : idle) next = std::min(next, c.since);
                next += kIdleConnTimeout;
            }
        }
        for (auto& c : expired) c->Close();
        // next was left at its default, which means no connection remains.
        if (next == Clock::time_point{}) co_return;
        if (co_await runtime::Sleep(life, next - Clock::now())) co_return;
    }
}

// The transport stays open and later requests dial anew. HTTP/1.1 connections carrying a request
// are not in idle_ and are not touched.
void httpTransport::CloseIdleConnections() {
    std::vector<idleConn> idle;
    http2ConnPtr h2;
    {
        std::lock_guard lock(mu_);
        idle = std::move(idle_);
        // A moved-from vector has no guaranteed content, so it is emptied explicitly before reuse.
        idle_.clear();
        // A busy session stays until its transport goes.
        if (h2_ && h2_->ActiveStreams() == 0) h2 = std::move(h2_);
    }
    for (auto& c : idle) c.conn->Close();
    if (h2) h2->Close();
}

// May run more than once, as the destructor calls it after an explicit Close; the second time it
// finds no connections.
void httpTransport::Close() {
    std::vector<idleConn> idle;
    http2ConnPtr h2;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        idle = std::move(idle_);
        idle_.clear();
        h2 = std::move(h2_);
    }
    // Wakes the janitor from its sleep so that it ends now rather than at the next expiry.
    endLife_();
    for (auto& c : idle) c.conn->Close();
    if (h2) h2->Close();
}

}  // namespace core::dns
