// The delay test: the destination of a test URL, a small HTTP/1.1 HEAD client over the one
// connection that the adapter dialled, and Proxy::URLTest around them.

#include "core/engine/adapter/health.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include "core/engine/adapter/adapter.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/log/log.h"

namespace core::adapter {

namespace detail {

namespace {

// The cast to unsigned char matters here and in EqualFold: std::tolower is undefined for negative
// values other than EOF, which a plain char above 127 may become.
std::string Lower(const std::string& s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Makes an owned copy of a URL part, since views from the parser point into the string it was
// given.
template <class View>
std::string Str(const View& v) {
    return std::string(v.data(), v.size());
}

bool EqualFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The carriage return goes from the end only, which lets callers split at '\n' and still accept
// lines ending in "\r\n".
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Whether a comma-separated header value holds the token.
bool HasToken(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        size_t comma = value.find(',');
        // For the last element comma is npos, and substr then takes all that is left. With
        // "keep-alive, Close" and the token "close", the first element differs and the second
        // matches after trimming, case ignored.
        if (EqualFold(Trim(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// The end of the head in buffered bytes (the position after its empty line), or npos.
size_t HeadEnd(std::string_view b) {
    // Lines may end in "\r\n" or a bare "\n", and the earlier empty line wins. For "HTTP/1.1 200
    // OK\r\n\r\n" the match is at 15 and the head ends at 19.
    size_t crlf = b.find("\r\n\r\n");
    size_t lf = b.find("\n\n");
    if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
    if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf)) return crlf + 4;
    return lf + 2;
}

struct ResponseHead {
    int status = 0;
    bool keepAlive = true;  // the server leaves the connection open after it
};

// Takes a whole head including its empty line. Of the headers only Connection is looked at; lines
// without a colon are passed over rather than refused.
Result<ResponseHead> ParseHead(std::string_view head) {
    size_t eol = head.find('\n');
    std::string_view statusLine = Trim(head.substr(0, eol));
    auto malformed = [&] { return gofmt::Errorf("malformed HTTP response %q", std::string(statusLine)); };
    size_t sp = statusLine.find(' ');
    if (sp == std::string_view::npos) return malformed();
    std::string_view proto = statusLine.substr(0, sp);
    if (proto != "HTTP/1.1" && proto != "HTTP/1.0") return malformed();
    // In "HTTP/1.1 200 OK" the space is at 8, the code at 9 to 11, and position 12 must be a space
    // or the end, so "2000" is refused. The size is tested before the digits are indexed below.
    std::string_view code = statusLine.substr(sp + 1, 3);
    if (code.size() != 3 ||
        !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (statusLine.size() > sp + 4 && statusLine[sp + 4] != ' '))
        return gofmt::Errorf("malformed HTTP status code %q", std::string(statusLine.substr(sp + 1)));
    ResponseHead r;
    r.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    // Gathered over the whole head, since the Connection header may occur more than once.
    bool close = false, keepAlive = false;
    std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
    while (!rest.empty()) {
        size_t next = rest.find('\n');
        std::string_view line = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || !EqualFold(Trim(line.substr(0, colon)), "Connection"))
            continue;
        close = close || HasToken(line.substr(colon + 1), "close");
        keepAlive = keepAlive || HasToken(line.substr(colon + 1), "keep-alive");
    }
    // "close" wins over everything. Otherwise HTTP/1.1 stays open by default, and HTTP/1.0 only
    // when the server says "keep-alive".
    r.keepAlive = !close && (proto == "HTTP/1.1" || keepAlive);
    return r;
}

}  // namespace

Result<TestURL> ParseTestURL(const std::string& rawURL) {
    // The result refers to rawURL's characters, so each part is copied into TestURL. A reference
    // may also be relative, in which case the scheme is empty and metadataOf has to judge it.
    auto parsed = boost::urls::parse_uri_reference(rawURL);
    if (!parsed) return gofmt::Errorf("parse %q: %s", rawURL, parsed.error().message());
    const boost::urls::url_view& u = *parsed;
    TestURL t;
    t.raw = rawURL;
    t.scheme = Lower(Str(u.scheme()));
    t.host = Str(u.host_address());
    t.port = Str(u.port());
    t.authority = Str(u.encoded_host_and_port());
    t.target = Str(u.encoded_target());
    if (t.target.empty() || t.target.front() != '/') t.target.insert(0, "/");
    return t;
}

struct HeadClient::Impl {
    TestURL url;
    net::ConnPtr raw;   // the dialled connection
    net::ConnPtr conn;  // what requests go over: raw, or the TLS layer on it once it is up
    std::shared_ptr<stdtls::Config> tlsConfig;
    bool reusable = true;  // false once the server said it closes
    std::string pending;   // bytes read past the last response head

    Task<Result<int>> Exchange(constant::ContextPtr ctx);
    Task<Error> Handshake(constant::ContextPtr ctx);
};

HeadClient::HeadClient(TestURL url, net::ConnPtr conn, std::shared_ptr<stdtls::Config> tlsConfig)
    : impl_(std::make_unique<Impl>()) {
    impl_->url = std::move(url);
    // Both pointers start out equal; Exchange takes conn == raw to mean that no TLS layer is up
    // yet.
    impl_->raw = conn;
    impl_->conn = std::move(conn);
    impl_->tlsConfig = std::move(tlsConfig);
}

// measure relies on this to release the dialled connection on every return after the client is
// made.
HeadClient::~HeadClient() { Close(); }

void HeadClient::Close() {
    // The TLS layer goes first, while the connection below it is still open.
    if (impl_->conn != impl_->raw) (void)impl_->conn->Close();
    (void)impl_->raw->Close();
}

Task<Error> HeadClient::Impl::Handshake(constant::ContextPtr ctx) {
    // Works on a copy, as the name and protocol set below concern this connection alone and the
    // given config is shared.
    auto cfg = std::make_shared<stdtls::Config>(*tlsConfig);
    if (cfg->ServerName.empty()) cfg->ServerName = url.host;
    // Offering nothing else keeps a server from choosing HTTP/2, which this client cannot speak.
    cfg->NextProtos = {"http/1.1"};
    auto tlsConn = stdtls::Client(raw, cfg);
    // Derived from the request's context, so the handshake ends at its own limit or at the
    // request's, whichever comes first.
    auto timed = runtime::WithTimeout(ctx, kTLSHandshakeTimeout);
    Error err = co_await tlsConn->Handshake(timed.first);
    // Read before the cancel below, which ends the context too.
    const bool timedOut = errors::Is(timed.first->Err(), runtime::ErrDeadlineExceeded) && !ctx->Err();
    timed.second();
    if (err) co_return timedOut ? errors::New("net/http: TLS handshake timeout") : err;
    // Replaced only after success. From here on requests are encrypted, and a second one does not
    // shake hands again.
    conn = std::move(tlsConn);
    co_return Error();
}

Task<Result<int>> HeadClient::Impl::Exchange(constant::ContextPtr ctx) {
    // The test's client dials nothing itself: once the server has closed, no request can go.
    if (!reusable) co_return net::ErrClosed;
    if (url.scheme == "https" && conn == raw) {
        Error err = co_await Handshake(ctx);
        if (err) co_return err;
    }
    // A response to HEAD has no body, so the next response begins right after the head and nothing
    // has to be skipped between requests.
    const std::string request = "HEAD " + url.target + " HTTP/1.1\r\nHost: " + url.authority + "\r\n\r\n";
    net::IoResult w =
        co_await conn->Write({reinterpret_cast<const uint8_t*>(request.data()), request.size()});
    if (w.err) co_return w.err;
    std::array<uint8_t, 4096> chunk;
    for (;;) {
        // Looks at the buffer before reading: the bytes behind an interim answer may already hold
        // the final head, and a read would then wait for data that never comes.
        size_t end = HeadEnd(pending);
        if (end == std::string::npos) {
            // Tested before each read, so pending can pass the limit by less than one chunk.
            if (pending.size() >= kMaxResponseHead)
                co_return gofmt::Errorf("http: server response headers exceeded %d bytes; aborted",
                                        static_cast<int64_t>(kMaxResponseHead));
            net::IoResult r = co_await conn->Read(chunk);
            // Bytes can arrive together with an error, so they are kept first; the EOF test below
            // depends on whether anything came at all.
            pending.append(reinterpret_cast<const char*>(chunk.data()), r.n);
            if (r.err) {
                reusable = false;
                // A server that closes without a byte gives plain EOF; one that stops inside a
                // head gives the unexpected kind.
                if (errors::Is(r.err, errors::ErrEOF) && !pending.empty()) co_return errors::ErrUnexpectedEOF;
                co_return r.err;
            }
            continue;
        }
        auto head = ParseHead(std::string_view(pending).substr(0, end));
        // Only after parsing, because ParseHead was reading a view of these bytes. What follows
        // the head stays for the next round.
        pending.erase(0, end);
        if (!head) {
            reusable = false;
            co_return head.Err();
        }
        reusable = head->keepAlive;
        // Interim answers are followed by the real one.
        if (head->status >= 100 && head->status < 200 && head->status != 101) {
            // An interim head says nothing about the connection's end, so its Connection header
            // does not count. 101 is not skipped and is returned as the answer.
            reusable = true;
            continue;
        }
        co_return head->status;
    }
}

Task<Result<int>> HeadClient::Head(constant::ContextPtr ctx) {
    auto timed = runtime::WithTimeout(ctx, kRequestTimeout);
    const constant::ContextPtr reqCtx = timed.first;
    // Ending the request closes the connection, which ends whatever read or write waits.
    runtime::CancelRegistration reg = reqCtx->OnCancel([raw = impl_->raw] { (void)raw->Close(); });
    Result<int> r = co_await impl_->Exchange(reqCtx);
    // Must come before the cancel below, which would otherwise run the callback and close a
    // connection that a second Head still needs.
    reg.Stop();
    const bool timedOut = errors::Is(reqCtx->Err(), runtime::ErrDeadlineExceeded);
    timed.second();
    if (r) co_return r;
    // After a failure the position in the stream is unknown, so a later Head fails with
    // net::ErrClosed instead of reading a stale answer.
    impl_->reusable = false;
    // Asked first, since the caller's end also ends the derived context: a caller's own deadline
    // is then not reported as the client's timeout.
    if (Error callerErr = ctx->Err()) co_return gofmt::Errorf("Head %q: %w", impl_->url.raw, callerErr);
    if (timedOut)
        co_return gofmt::Errorf("Head %q: %w (Client.Timeout exceeded while awaiting headers)",
                                impl_->url.raw, runtime::ErrDeadlineExceeded);
    co_return gofmt::Errorf("Head %q: %w", impl_->url.raw, r.Err());
}

}  // namespace detail

namespace {

Result<constant::MetadataPtr> metadataOf(const detail::TestURL& u) {
    std::string port = u.port;
    if (port.empty()) {
        if (u.scheme == "https") {
            port = "443";
        } else if (u.scheme == "http") {
            port = "80";
        } else {
            return gofmt::Errorf("%s scheme not Support", u.raw);
        }
    }
    auto m = std::make_shared<constant::Metadata>();
    // Only an IPv6 address has a colon in the host; its brackets were removed in parsing and are
    // needed again, so "::1" with port 80 becomes "[::1]:80".
    const bool v6 = u.host.find(':') != std::string::npos;
    if (Error err = m->SetRemoteAddress((v6 ? "[" + u.host + "]" : u.host) + ":" + port)) return err;
    return m;
}

}  // namespace

Result<constant::MetadataPtr> urlToMetadata(const std::string& rawURL) {
    auto u = detail::ParseTestURL(rawURL);
    if (!u) return u.Err();
    return metadataOf(*u);
}

// Steps up to the measured delay; satisfied tells whether the status was one expected.
Task<Result<uint16_t>> Proxy::measure(ContextPtr ctx, std::string url, utils::IntRanges<uint16_t> expected,
                                      bool unified, bool* satisfied) {
    auto parsed = detail::ParseTestURL(url);
    if (!parsed) co_return parsed.Err();
    auto metadata = metadataOf(*parsed);
    if (!metadata) co_return metadata.Err();
    // Starts after the URL is understood and before the dial, so the delay covers dial, handshake
    // and answer.
    auto start = std::chrono::steady_clock::now();
    auto dialed = co_await adapter_->DialContext(ctx, *metadata);
    if (!dialed) co_return dialed.Err();
    auto tlsConfig = ca::GetTLSConfig(ca::Option{});
    if (!tlsConfig) {
        (void)(*dialed)->Close();
        co_return tlsConfig.Err();
    }
    detail::HeadClient client(std::move(*parsed), *dialed, *tlsConfig);
    Result<int> status = co_await client.Head(ctx);
    if (!status) co_return status.Err();
    // A second request over the open connection replaces both status and start, leaving dial and
    // handshake out of the delay. If it fails, the test still succeeds with the first status, and
    // start stays at the time before the dial.
    if (unified) {
        auto again = std::chrono::steady_clock::now();
        Result<int> second = co_await client.Head(ctx);
        if (second) {
            status = second;
            start = again;
        } else if (url.rfind("http://", 0) == 0) {
            log::Errorln("%s failed to get the second response from %s: %v", Name(), url, second.Err());
            log::Warnln(
                "It is recommended to use HTTPS for provider.health-check.url and group.url to ensure better "
                "reliability. Due to some proxy providers hijacking test addresses and not being compatible "
                "with repeated HEAD requests, using HTTP may result in failed tests.");
        }
    }
    *satisfied = expected.Check(static_cast<uint16_t>(*status));
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Every reader takes a delay of 0 for a failed test, so an answer within the first millisecond
    // (a local node, DIRECT) counts as 1 ms; one past the 16-bit range stays at its top rather
    // than wrapping to a small delay.
    co_return static_cast<uint16_t>(std::clamp<int64_t>(elapsed.count(), 1, UINT16_MAX));
}

Task<Result<uint16_t>> Proxy::URLTest(ContextPtr ctx, std::string url, utils::IntRanges<uint16_t> expected) {
    if (!ctx) ctx = runtime::Context::Background();
    // Read once, so that a change of the setting cannot alter a test under way.
    const bool unified = UnifiedDelaySwitch.load();
    bool satisfied = false;
    // url is passed as a copy because record needs it afterwards. On an error satisfied keeps its
    // false.
    Result<uint16_t> delay = co_await measure(ctx, url, std::move(expected), unified, &satisfied);
    record(url, delay ? *delay : 0, delay.Ok(), satisfied);
    co_return delay;
}

}  // namespace core::adapter
