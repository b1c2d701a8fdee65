// The client's HTTP transports: HTTP/1.1 over connections of its own (one request at a time on
// each, idle ones kept for the next request), HTTP/2 with prior knowledge over one connection
// shared by all requests, and HTTP/3 over one QUIC connection shared likewise.

#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/http3/http3.h"
#include "core/engine/common/net/bufio.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/gun/gun.h"
#include "core/engine/transport/http2/http2.h"
#include "core/engine/transport/xhttp/internal.h"
#include "core/engine/transport/xhttp/xhttp.h"

namespace core::xhttp {

namespace {

using internal::bytesOf;

std::string statusText(int status) {
    const std::string text = internal::StatusText(status);
    return std::to_string(status) + (text.empty() ? "" : " " + text);
}

using internal::lower;

// Ending ctx closes the exchange (and so aborts the request).
template <class X>
void bindContext(const runtime::ContextPtr& ctx, const std::shared_ptr<X>& x) {
    if (!ctx || !ctx->CanEnd()) return;
    x->reg = ctx->OnCancel([w = std::weak_ptr<X>(x)] {
        if (auto s = w.lock()) (void)s->Close();
    });
}

// An exchange on one stream of a multiplexed connection: everything but the answer's head is the
// stream's own.
template <class S>
class muxExchange : public Exchange {
  public:
    explicit muxExchange(std::shared_ptr<S> s) : s_(std::move(s)) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override { return s_->Read(p); }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override { return s_->Write(p); }
    Error CloseWrite() override { return s_->CloseWrite(); }
    Error Close() override { return s_->Close(); }
    net::AddrPtr LocalAddr() const override { return s_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return s_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return s_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return s_->SetWriteDeadline(t); }
    runtime::Loop* Home() const override { return s_->Home(); }
    Task<Error> WaitReadable() override { return s_->WaitReadable(); }
    net::IoResult TryRead(std::span<uint8_t> p) override { return s_->TryRead(p); }

    runtime::CancelRegistration reg;

  protected:
    std::shared_ptr<S> s_;
};

// The request's fields for HTTP/2 and HTTP/3: lower-case names without the connection's own, and
// the length of a fixed body.
std::vector<std::pair<std::string, std::string>> muxFields(const Request& req) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : req.Header.Entries()) {
        std::string n = lower(name);
        if (n == "host" || n == "connection" || n == "transfer-encoding") continue;
        out.emplace_back(std::move(n), value);
    }
    if (!req.HasBody && (req.Method != "GET" || !req.Body.empty()))
        out.emplace_back("content-length", std::to_string(req.Body.size()));
    return out;
}

// ---- HTTP/2

class h2Exchange final : public muxExchange<http2::Stream> {
  public:
    using muxExchange::muxExchange;
    Task<Result<Response>> WaitResponse() override {
        Result<http2::Response> r = co_await s_->WaitResponse();
        if (!r) co_return r.Err();
        Response out;
        out.Status = r->status;
        out.StatusText = statusText(r->status);
        for (const http2::Field& f : r->headers) out.Header.Add(CanonicalHeaderKey(f.name), f.value);
        co_return out;
    }
};

class h2Transport final : public RoundTripper {
  public:
    h2Transport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS, std::chrono::seconds ping) {
        auto dial = [dialRaw = std::move(dialRaw), wrapTLS = std::move(wrapTLS)](
                        runtime::ContextPtr ctx, std::string, std::string) -> Task<Result<net::ConnPtr>> {
            Result<net::ConnPtr> raw = co_await dialRaw(ctx);
            if (!raw) co_return raw.Err();
            Result<net::ConnPtr> wrapped = co_await wrapTLS(ctx, *raw, true);
            if (!wrapped) (void)(*raw)->Close();
            co_return wrapped;
        };
        conn_ = gun::NewTransport(std::move(dial), nullptr, gun::Config{"", "", "", int(ping.count())});
    }
    ~h2Transport() override { (void)conn_->Close(); }

    Task<Result<ExchangePtr>> Open(runtime::ContextPtr ctx, Request req) override {
        if (ctx && ctx->Err()) co_return ctx->Err();
        Result<http2::ClientConnPtr> c = co_await conn_->Connection();
        if (!c) co_return c.Err();
        http2::Request h{
            req.Method, "https", req.Host, req.Path + (req.RawQuery.empty() ? "" : "?" + req.RawQuery), {}};
        for (auto& [name, value] : muxFields(req)) h.headers.push_back({std::move(name), std::move(value)});
        Result<http2::StreamPtr> s = co_await (*c)->Open(std::move(h));
        if (!s) co_return s.Err();
        auto x = std::make_shared<h2Exchange>(*s);
        bindContext(ctx, x);
        if (!req.Body.empty()) {
            net::IoResult w = co_await x->Write(req.Body);
            if (w.err) {
                (void)x->Close();
                co_return w.err;
            }
        }
        if (!req.HasBody) (void)x->CloseWrite();
        co_return ExchangePtr(x);
    }
    void CloseIdleConnections() override { (void)conn_->Close(); }

  private:
    gun::TransportPtr conn_;
};

// ---- HTTP/3

class h3Exchange final : public muxExchange<http3::RequestStream> {
  public:
    using muxExchange::muxExchange;
    Task<Result<Response>> WaitResponse() override {
        Result<http3::Response> r = co_await s_->WaitResponse(nullptr);
        if (!r) co_return r.Err();
        Response out;
        out.Status = r->StatusCode;
        out.StatusText = statusText(r->StatusCode);
        for (const http3::Header& f : r->Header) out.Header.Add(CanonicalHeaderKey(f.Name), f.Value);
        co_return out;
    }
};

// Every request goes on the one QUIC connection while it lives; the next request after its end
// dials a new one.
class h3Transport final : public RoundTripper {
  public:
    h3Transport(DialQUICFunc dial, std::chrono::seconds keepAlive) : dial_(std::move(dial)) {
        // The server opens no request streams towards a client.
        config_.maxIncomingStreams = 0;
        config_.keepAlivePeriod = KeepAlivePeriods(keepAlive).first;
        config_.maxIdleTimeout = std::chrono::seconds(300);
    }
    ~h3Transport() override { CloseIdleConnections(); }

    Task<Result<ExchangePtr>> Open(runtime::ContextPtr ctx, Request req) override {
        if (ctx && ctx->Err()) co_return ctx->Err();
        Result<http3::ClientConnPtr> c = co_await connection(ctx);
        if (!c) co_return c.Err();
        http3::Request h;
        h.Method = req.Method;
        h.Authority = req.Host;
        h.Path = req.Path + (req.RawQuery.empty() ? "" : "?" + req.RawQuery);
        for (auto& [name, value] : muxFields(req)) h.Header.push_back({std::move(name), std::move(value)});
        h.Body.assign(req.Body.begin(), req.Body.end());
        Result<http3::RequestStreamPtr> s = co_await (*c)->OpenRequest(ctx, std::move(h), req.HasBody);
        if (!s) co_return s.Err();
        auto x = std::make_shared<h3Exchange>(*s);
        bindContext(ctx, x);
        co_return ExchangePtr(x);
    }

    void CloseIdleConnections() override {
        http3::ClientConnPtr c;
        {
            std::lock_guard lock(mu_);
            c = std::move(client_);
        }
        if (!c) return;
        c->Close();
        (void)c->Connection()->CloseWithError(kH3NoError, "");
    }

  private:
    static constexpr uint64_t kH3NoError = 0x100;

    // The live connection, or a new one; one dial at a time, the others wait for it.
    Task<Result<http3::ClientConnPtr>> connection(runtime::ContextPtr ctx) {
        for (;;) {
            std::optional<runtime::Signal> wait;
            http3::ClientConnPtr live;
            bool mine = false;
            {
                std::lock_guard lock(mu_);
                if (client_ && !client_->Connection()->CloseError()) {
                    live = client_;
                } else if (dialing_) {
                    wait = *dialing_;
                } else {
                    dialing_.emplace();
                    mine = true;
                }
            }
            if (live) co_return live;
            if (!mine) {
                if (Error err = co_await wait->Wait(ctx)) co_return err;
                continue;
            }
            Result<http3::ClientConnPtr> made = co_await dialOnce(ctx);
            runtime::Signal done;
            {
                std::lock_guard lock(mu_);
                done = *dialing_;
                dialing_.reset();
                if (made) client_ = *made;
            }
            done.Fire();
            co_return made;
        }
    }

    Task<Result<http3::ClientConnPtr>> dialOnce(runtime::ContextPtr ctx) {
        Result<quic::ConnectionPtr> q = co_await dial_(ctx, config_);
        if (!q) co_return q.Err();
        Result<http3::ClientConnPtr> h = co_await http3::NewClientConn(*q);
        if (!h) (void)(*q)->CloseWithError(kH3NoError, "");
        co_return h;
    }

    DialQUICFunc dial_;
    quic::Config config_;
    std::mutex mu_;  // guards client_ and dialing_; never held across I/O
    http3::ClientConnPtr client_;
    std::optional<runtime::Signal> dialing_;
};

// ---- HTTP/1.1

class h1Transport;

class h1Exchange final : public Exchange, public std::enable_shared_from_this<h1Exchange> {
  public:
    h1Exchange(std::weak_ptr<h1Transport> t, net::BufferedConnPtr c, bool chunked)
        : t_(std::move(t)), c_(std::move(c)), chunkedBody_(chunked), bodyDone_(!chunked) {}

    Task<Result<Response>> WaitResponse() override;
    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        if (!chunkedBody_ || bodyDone_) co_return net::IoResult{0, net::ErrClosed};
        if (p.empty()) co_return net::IoResult{};
        net::IoResult w = co_await internal::WriteChunk(*c_, p);
        if (w.err) co_return net::IoResult{0, w.err};
        co_return net::IoResult{p.size(), Error()};
    }
    Error CloseWrite() override {
        if (!chunkedBody_ || bodyDone_) return Error();
        bodyDone_ = true;
        runtime::Spawn([](std::shared_ptr<h1Exchange> self) -> Task<void> {
            (void)co_await self->c_->Write(bytesOf("0\r\n\r\n"));
        }(shared_from_this()));
        return Error();
    }
    Error Close() override {
        if (closed_.exchange(true)) return Error();
        if (!pooled_) return c_->Close();
        return Error();
    }
    net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
    runtime::Loop* Home() const override { return c_->Home(); }

    runtime::CancelRegistration reg;

  private:
    Task<Result<std::string>> line();
    void finished();

    std::weak_ptr<h1Transport> t_;
    net::BufferedConnPtr c_;
    const bool chunkedBody_;
    bool bodyDone_;
    std::atomic<bool> closed_{false};
    bool pooled_ = false;
    std::optional<Response> resp_;
    Error respErr_;
    // The answer's framing: chunked, a length, or up to the end of the connection.
    bool chunked_ = false, toEOF_ = false, keepAlive_ = true;
    int64_t left_ = 0;  // of the length, or of the current chunk
    bool ended_ = false;
};

class h1Transport final : public RoundTripper, public std::enable_shared_from_this<h1Transport> {
  public:
    h1Transport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS)
        : dialRaw_(std::move(dialRaw)), wrapTLS_(std::move(wrapTLS)) {}
    ~h1Transport() override { CloseIdleConnections(); }

    Task<Result<ExchangePtr>> Open(runtime::ContextPtr ctx, Request req) override {
        if (ctx && ctx->Err()) co_return ctx->Err();
        net::BufferedConnPtr c;
        {
            std::lock_guard lock(mu_);
            if (!idle_.empty()) {
                c = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        if (!c) {
            Result<net::ConnPtr> raw = co_await dialRaw_(ctx);
            if (!raw) co_return raw.Err();
            Result<net::ConnPtr> wrapped = co_await wrapTLS_(ctx, *raw, false);
            if (!wrapped) {
                (void)(*raw)->Close();
                co_return wrapped.Err();
            }
            c = net::NewBufferedConn(*wrapped);
        }
        std::string head = req.Method + " " + (req.Path.empty() ? "/" : req.Path) +
                           (req.RawQuery.empty() ? "" : "?" + req.RawQuery) +
                           " HTTP/1.1\r\nHost: " + req.Host + "\r\n";
        for (const auto& [name, value] : req.Header.Entries()) {
            if (lower(name) == "host" || lower(name) == "content-length" ||
                lower(name) == "transfer-encoding")
                continue;
            head += name + ": " + value + "\r\n";
        }
        if (req.HasBody)
            head += "Transfer-Encoding: chunked\r\n";
        else if (req.Method != "GET" || !req.Body.empty())
            head += "Content-Length: " + std::to_string(req.Body.size()) + "\r\n";
        head += "\r\n";
        if (!req.HasBody) head.append(req.Body.begin(), req.Body.end());
        auto x = std::make_shared<h1Exchange>(weak_from_this(), c, req.HasBody);
        bindContext(ctx, x);
        net::IoResult w = co_await c->Write(bytesOf(head));
        if (w.err) {
            (void)x->Close();
            co_return w.err;
        }
        co_return ExchangePtr(x);
    }

    void CloseIdleConnections() override {
        std::vector<net::BufferedConnPtr> idle;
        {
            std::lock_guard lock(mu_);
            idle.swap(idle_);
        }
        for (auto& c : idle) (void)c->Close();
    }

    void putIdle(net::BufferedConnPtr c) {
        std::lock_guard lock(mu_);
        idle_.push_back(std::move(c));
    }

  private:
    DialRawFunc dialRaw_;
    WrapTLSFunc wrapTLS_;
    std::mutex mu_;  // guards idle_
    std::vector<net::BufferedConnPtr> idle_;
};

Task<Result<std::string>> h1Exchange::line() { return internal::ReadLine(*c_, 16384); }

Task<Result<Response>> h1Exchange::WaitResponse() {
    if (resp_) co_return *resp_;
    if (respErr_) co_return respErr_;
    Response r;
    for (;;) {
        Result<std::string> status = co_await line();
        if (!status) {
            respErr_ = errors::Is(status.Err(), errors::ErrEOF) ? errors::ErrUnexpectedEOF : status.Err();
            co_return respErr_;
        }
        size_t sp = status->find(' ');
        int code = 0;
        if (!status->starts_with("HTTP/1.") || sp == std::string::npos ||
            std::from_chars(status->data() + sp + 1, status->data() + status->size(), code).ec !=
                std::errc()) {
            respErr_ = gofmt::Errorf("malformed HTTP response %q", *status);
            co_return respErr_;
        }
        r = Response{code, status->substr(sp + 1), {}};
        size_t total = 0;
        for (;;) {
            Result<std::string> l = co_await line();
            if (!l) {
                respErr_ = l.Err();
                co_return respErr_;
            }
            if (l->empty()) break;
            if ((total += l->size()) > 65536) {
                respErr_ = errors::New("http: header too large");
                co_return respErr_;
            }
            size_t colon = l->find(':');
            if (colon == std::string::npos) continue;
            std::string v = l->substr(colon + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
            r.Header.Add(CanonicalHeaderKey(l->substr(0, colon)), v);
        }
        if (code >= 200 || code < 100) break;
    }
    if (lower(r.Header.Get("Transfer-Encoding")).find("chunked") != std::string::npos) {
        chunked_ = true;
    } else if (r.Header.Has("Content-Length")) {
        std::string v = r.Header.Get("Content-Length");
        if (std::from_chars(v.data(), v.data() + v.size(), left_).ec != std::errc() || left_ < 0) {
            respErr_ = gofmt::Errorf("bad Content-Length %q", v);
            co_return respErr_;
        }
    } else if (r.Status != 204 && r.Status != 304) {
        toEOF_ = true;
    }
    keepAlive_ = lower(r.Header.Get("Connection")) != "close" && !toEOF_;
    ended_ = !chunked_ && !toEOF_ && left_ == 0;
    resp_ = r;
    if (ended_) finished();
    co_return r;
}

Task<net::IoResult> h1Exchange::Read(std::span<uint8_t> p) {
    if (!resp_) {
        Result<Response> r = co_await WaitResponse();
        if (!r) co_return net::IoResult{0, r.Err()};
    }
    if (ended_) co_return net::IoResult{0, errors::ErrEOF};
    if (toEOF_) co_return co_await c_->Read(p);
    if (chunked_ && left_ == 0) {
        Result<int64_t> size = co_await internal::ReadChunkSize(*c_);
        if (!size) co_return net::IoResult{0, size.Err()};
        left_ = *size;
        if (left_ == 0) {
            ended_ = true;
            finished();
            co_return net::IoResult{0, errors::ErrEOF};
        }
    }
    net::IoResult r = co_await c_->Read(p.first(std::min<size_t>(p.size(), size_t(left_))));
    left_ -= int64_t(r.n);
    if (r.err && errors::Is(r.err, errors::ErrEOF)) r.err = errors::ErrUnexpectedEOF;
    if (chunked_ && left_ == 0 && !r.err) {
        Result<std::string> crlf = co_await line();
        if (!crlf) r.err = errors::ErrUnexpectedEOF;
    } else if (!chunked_ && left_ == 0 && !r.err) {
        ended_ = true;
        finished();
    }
    co_return r;
}

// The answer is read to its end: a connection whose request is complete too serves the next one.
void h1Exchange::finished() {
    // A streamed body's last chunk may still be on its way: such a connection is not reused.
    if (!keepAlive_ || chunkedBody_ || closed_.load() || c_->Buffered() != 0) return;
    auto t = t_.lock();
    if (!t) return;
    pooled_ = true;
    t->putIdle(c_);
}

class refusing final : public RoundTripper {
  public:
    explicit refusing(Error err) : err_(std::move(err)) {}
    Task<Result<ExchangePtr>> Open(runtime::ContextPtr, Request) override { co_return err_; }
    void CloseIdleConnections() override {}

  private:
    Error err_;
};

}  // namespace

namespace internal {

Task<Result<std::string>> ReadLine(net::BufferedConn& c, size_t max) {
    std::string s;
    for (;;) {
        Result<uint8_t> b = co_await c.ReadByte();
        if (!b) co_return b.Err();
        if (*b == '\n') break;
        s += char(*b);
        if (s.size() > max) co_return errors::New("http: line too long");
    }
    if (!s.empty() && s.back() == '\r') s.pop_back();
    co_return s;
}

Task<Result<int64_t>> ReadChunkSize(net::BufferedConn& c) {
    Result<std::string> line = co_await ReadLine(c, 4096);
    if (!line) co_return errors::ErrUnexpectedEOF;
    std::string_view hex = *line;
    hex = hex.substr(0, hex.find(';'));
    int64_t n = 0;
    auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), n, 16);
    if (hex.empty() || ec != std::errc() || end != hex.data() + hex.size() || n < 0)
        co_return errors::New("malformed chunked encoding");
    if (n > 0) co_return n;
    for (;;) {  // trailers up to the blank line
        Result<std::string> t = co_await ReadLine(c, 4096);
        if (!t) co_return errors::ErrUnexpectedEOF;
        if (t->empty()) break;
    }
    co_return int64_t(0);
}

Task<net::IoResult> WriteChunk(net::Conn& c, std::span<const uint8_t> p) {
    // One write per chunk: its size line, the bytes and the line end.
    pool::Bytes b = pool::Get(int64_t(p.size() + 24));
    char head[24];
    char* end = std::to_chars(head, head + 16, p.size(), 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    const size_t h = size_t(end - head);
    std::memcpy(b.span().data(), head, h);
    std::memcpy(b.span().data() + h, p.data(), p.size());
    std::memcpy(b.span().data() + h + p.size(), "\r\n", 2);
    net::IoResult w = co_await c.Write(b.span().first(h + p.size() + 2));
    (void)pool::Put(std::move(b));
    co_return w;
}

}  // namespace internal

RoundTripperPtr NewRefusingTransport(Error err) { return std::make_shared<refusing>(std::move(err)); }

TransportKind KindOfALPN(const std::vector<std::string>& alpn) {
    if (alpn.size() == 1 && alpn[0] == "h3") return TransportKind::HTTP3;
    if (alpn.size() == 1 && alpn[0] == "http/1.1") return TransportKind::HTTP1;
    return TransportKind::HTTP2;
}

std::pair<std::chrono::seconds, std::chrono::seconds> KeepAlivePeriods(std::chrono::seconds keepAlive) {
    if (keepAlive < std::chrono::seconds(0)) return {std::chrono::seconds(0), std::chrono::seconds(0)};
    if (keepAlive == std::chrono::seconds(0)) return {std::chrono::seconds(10), std::chrono::seconds(45)};
    return {keepAlive, keepAlive};
}

RoundTripperPtr NewTransport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS, DialQUICFunc dialQUIC,
                             std::vector<std::string> alpn, std::chrono::seconds keepAlive) {
    switch (KindOfALPN(alpn)) {
        case TransportKind::HTTP3:
            return std::make_shared<h3Transport>(std::move(dialQUIC), keepAlive);
        case TransportKind::HTTP1:
            return std::make_shared<h1Transport>(std::move(dialRaw), std::move(wrapTLS));
        case TransportKind::HTTP2:
            break;
    }
    return std::make_shared<h2Transport>(std::move(dialRaw), std::move(wrapTLS),
                                         KeepAlivePeriods(keepAlive).second);
}

}  // namespace core::xhttp
