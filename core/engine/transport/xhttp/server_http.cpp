// The server's HTTP layers under the handler: full-duplex HTTP/1.1 (the request body stays
// readable after the answer has started) and HTTP/2 streams.

#include <charconv>
#include <cstring>

#include "core/engine/common/net/bufio.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/http2/http2.h"
#include "core/engine/transport/vmess/websocket.h"
#include "core/engine/transport/xhttp/internal.h"
#include "core/engine/transport/xhttp/xhttp.h"

namespace core::xhttp {

namespace {

using internal::bytesOf;

using internal::lower;

void splitTarget(std::string_view target, ServerRequest& r) {
    size_t q = target.find('?');
    r.Path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.RawQuery = std::string(target.substr(q + 1));
}

class h1ServerExchange final : public ServerExchange, public std::enable_shared_from_this<h1ServerExchange> {
  public:
    h1ServerExchange(net::BufferedConnPtr c, ServerRequest req, bool chunked, int64_t length,
                     runtime::ContextPtr done, runtime::CancelFunc cancel)
        : c_(std::move(c)),
          req_(std::move(req)),
          chunkedIn_(chunked),
          left_(length),
          done_(std::move(done)),
          cancel_(std::move(cancel)) {
        bodyDone_ = !chunked && length == 0;
    }

    const ServerRequest& Req() const override { return req_; }

    Task<net::IoResult> ReadBody(std::span<uint8_t> p) override {
        if (bodyDone_ || bodyClosed_) co_return net::IoResult{0, errors::ErrEOF};
        if (chunkedIn_ && left_ == 0) {
            Result<std::string> size = co_await line();
            if (!size) co_return net::IoResult{0, errors::ErrUnexpectedEOF};
            std::string_view hex = *size;
            hex = hex.substr(0, hex.find(';'));
            if (std::from_chars(hex.data(), hex.data() + hex.size(), left_, 16).ec != std::errc() ||
                left_ < 0) {
                broken_ = true;
                co_return net::IoResult{0, errors::New("malformed chunked encoding")};
            }
            if (left_ == 0) {
                for (;;) {
                    Result<std::string> t = co_await line();
                    if (!t) co_return net::IoResult{0, errors::ErrUnexpectedEOF};
                    if (t->empty()) break;
                }
                bodyDone_ = true;
                co_return net::IoResult{0, errors::ErrEOF};
            }
        }
        net::IoResult r = co_await c_->Read(p.first(std::min<size_t>(p.size(), size_t(left_))));
        left_ -= int64_t(r.n);
        if (r.err) {
            broken_ = true;
            cancel_();
            if (errors::Is(r.err, errors::ErrEOF)) r.err = errors::ErrUnexpectedEOF;
            co_return r;
        }
        if (left_ == 0) {
            if (chunkedIn_) {
                if (!(co_await line())) r.err = errors::ErrUnexpectedEOF;
            } else {
                bodyDone_ = true;
            }
        }
        co_return r;
    }

    Error CloseBody() override {
        bodyClosed_ = true;
        return Error();
    }

    Error WriteHeader(int status, const Header& h) override {
        if (wroteHeader_) return errors::New("http: superfluous response.WriteHeader call");
        wroteHeader_ = true;
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + internal::StatusText(status) + "\r\n";
        chunkedOut_ = !h.Has("Content-Length");
        for (const auto& [name, value] : h.Entries()) head += name + ": " + value + "\r\n";
        if (chunkedOut_) head += "Transfer-Encoding: chunked\r\n";
        head += "\r\n";
        pendingHead_ = std::move(head);
        // Sent at once, so that the client sees the answer before any body.
        runtime::Spawn([](std::shared_ptr<h1ServerExchange> self) -> Task<void> {
            (void)co_await self->flushHead();
        }(shared_from_this()));
        return Error();
    }

    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        Error headErr = co_await flushHead();
        if (headErr) co_return net::IoResult{0, headErr};
        if (p.empty()) co_return net::IoResult{};
        if (!chunkedOut_) {
            net::IoResult w = co_await c_->Write(p);
            if (w.err) cancel_();
            co_return w;
        }
        net::IoResult w = co_await internal::WriteChunk(*c_, p);
        if (w.err) {
            cancel_();
            co_return net::IoResult{0, w.err};
        }
        co_return net::IoResult{p.size(), Error()};
    }

    // The client has gone when its connection ends; with the body read, a peek at the connection
    // tells. A byte that comes is the next request's and stays buffered for it.
    runtime::ContextPtr Done() const override {
        if (bodyDone_ && !watching_.exchange(true)) {
            runtime::Spawn([](std::shared_ptr<const h1ServerExchange> self) -> Task<void> {
                net::PeekResult r = co_await self->c_->Peek(1);
                if (r.data.empty()) {
                    self->watchFailed_ = true;
                    self->cancel_();
                }
                self->watchEnded_.Fire();
            }(shared_from_this()));
        }
        return done_;
    }

    // Before the next request: waits out the peek (the connection's only reader) until the next
    // request's first byte, the end or the deadline; whether the connection serves on.
    Task<bool> EndWatch(net::Deadline next) {
        if (!watching_) co_return true;
        if (!watchEnded_.Fired()) {
            (void)c_->SetReadDeadline(next);
            co_await watchEnded_.Wait();
        }
        co_return !watchFailed_;
    }
    net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }

    // After the handler: the end of a chunked answer; whether the connection serves another request.
    Task<bool> Finish() {
        if (!wroteHeader_) (void)WriteHeader(200, Header{});
        if (Error err = co_await flushHead()) co_return false;
        if (chunkedOut_ && (co_await c_->Write(bytesOf("0\r\n\r\n"))).err) co_return false;
        co_return bodyDone_ && !broken_ && !done_->Err() &&
            lower(req_.Header.Get("Connection")) != "close";
    }

  private:
    // The head goes before any body byte, whichever task gets here first.
    Task<Error> flushHead() {
        if (headSent_.Fired()) co_return headErr_;
        if (headInFlight_) {
            co_await headSent_.Wait();
            co_return headErr_;
        }
        if (pendingHead_.empty()) co_return headErr_;
        headInFlight_ = true;
        std::string head = std::move(pendingHead_);
        pendingHead_.clear();
        net::IoResult w = co_await c_->Write(bytesOf(head));
        if (w.err) {
            headErr_ = w.err;
            cancel_();
        }
        headSent_.Fire();
        co_return headErr_;
    }

    Task<Result<std::string>> line() { return internal::ReadLine(*c_, 4096); }

    net::BufferedConnPtr c_;
    ServerRequest req_;
    const bool chunkedIn_;
    int64_t left_;
    runtime::ContextPtr done_;
    runtime::CancelFunc cancel_;
    bool bodyDone_ = false, bodyClosed_ = false, broken_ = false;
    bool wroteHeader_ = false, chunkedOut_ = false;
    std::string pendingHead_;
    bool headInFlight_ = false;
    runtime::Signal headSent_;
    Error headErr_;
    mutable std::atomic<bool> watching_{false};
    mutable std::atomic<bool> watchFailed_{false};
    runtime::Signal watchEnded_;
};

class h2ServerExchange final : public ServerExchange {
  public:
    h2ServerExchange(http2::StreamPtr s, runtime::ContextPtr done)
        : s_(std::move(s)), done_(std::move(done)) {
        const http2::Request& r = s_->Req();
        req_.Method = r.method;
        req_.Host = r.authority;
        splitTarget(r.path, req_);
        for (const http2::Field& f : r.headers) {
            if (f.name == "host" && req_.Host.empty()) req_.Host = f.value;
            req_.Header.Add(CanonicalHeaderKey(f.name), f.value);
        }
        const std::string cl(http2::Get(r.headers, "content-length"));
        int64_t n = -1;
        if (!cl.empty() && std::from_chars(cl.data(), cl.data() + cl.size(), n).ec == std::errc())
            req_.ContentLength = n;
    }
    const ServerRequest& Req() const override { return req_; }
    Task<net::IoResult> ReadBody(std::span<uint8_t> p) override { return s_->Read(p); }
    Task<Error> WaitBodyReadable() override { return s_->WaitReadable(); }
    net::IoResult TryReadBody(std::span<uint8_t> p) override { return s_->TryRead(p); }
    Error CloseBody() override { return Error(); }
    Error WriteHeader(int status, const Header& h) override {
        http2::Fields f;
        for (const auto& [name, value] : h.Entries()) f.push_back({lower(name), value});
        return s_->Respond(status, std::move(f));
    }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override { return s_->Write(p); }
    runtime::ContextPtr Done() const override { return done_; }
    net::AddrPtr LocalAddr() const override { return s_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return s_->RemoteAddr(); }

  private:
    http2::StreamPtr s_;
    runtime::ContextPtr done_;
    ServerRequest req_;
};

}  // namespace

std::shared_ptr<ServerExchange> NewHTTP2Exchange(http2::StreamPtr s, runtime::ContextPtr done) {
    return std::make_shared<h2ServerExchange>(std::move(s), std::move(done));
}

Task<void> ServeHTTP1(net::ConnPtr conn, ExchangeHandler handler, Takeover takeover, std::chrono::seconds headWait) {
    net::BufferedConnPtr b = net::NewBufferedConn(conn);
    for (;;) {
        (void)b->SetReadDeadline(std::chrono::steady_clock::now() + headWait);
        Result<vmess::HTTPRequest> head = co_await vmess::ReadRequest(*b);
        (void)b->SetReadDeadline(net::Deadline{});
        if (!head) break;
        if (takeover && co_await takeover(*head, b)) co_return;
        ServerRequest req;
        req.Method = head->Method;
        splitTarget(head->Target, req);
        req.Host = head->Get("Host");
        for (const auto& [name, value] : head->Header) req.Header.Add(CanonicalHeaderKey(name), value);
        const bool chunked = lower(head->Get("Transfer-Encoding")).find("chunked") != std::string::npos;
        int64_t length = 0;
        if (!chunked && head->Has("Content-Length")) {
            std::string v = head->Get("Content-Length");
            if (std::from_chars(v.data(), v.data() + v.size(), length).ec != std::errc() || length < 0) {
                (void)co_await vmess::WriteResponse(*b, "400 Bad Request", "bad Content-Length\n");
                break;
            }
            req.ContentLength = length;
        }
        auto [done, cancel] = runtime::WithCancel(runtime::Context::Background());
        auto x = std::make_shared<h1ServerExchange>(b, std::move(req), chunked, length, done, cancel);
        co_await handler(x);
        const bool again = co_await x->Finish();
        cancel();
        if (!again || !(co_await x->EndWatch(std::chrono::steady_clock::now() + headWait))) break;
    }
    (void)b->Close();
}

}  // namespace core::xhttp
