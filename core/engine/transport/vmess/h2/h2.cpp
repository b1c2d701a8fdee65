#include "core/engine/transport/vmess/h2/h2.h"

#include <mutex>
#include <random>

#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/http2/http2.h"

namespace core::vmess {

const Error ErrHostsEmpty = errors::Sentinel("hosts is empty");

namespace {

size_t pick(size_t n) {
    thread_local std::minstd_rand rng(std::random_device{}());
    return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

// One PUT request over an HTTP/2 client connection, opened by the first read or write (the other
// waits for it); a failed open leaves none, so the next call tries again.
class h2Conn final : public net::Conn, public std::enable_shared_from_this<h2Conn> {
  public:
    h2Conn(net::ConnPtr conn, H2Config cfg)
        : conn_(std::move(conn)), client_(http2::NewClientConn(conn_)), cfg_(std::move(cfg)) {}
    ~h2Conn() override { client_->Close(); }

    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        http2::StreamPtr s = co_await establish();
        if (!s) co_return net::IoResult{0, lastErr()};
        co_return co_await s->Read(p);
    }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        http2::StreamPtr s = co_await establish();
        if (!s) co_return net::IoResult{0, lastErr()};
        co_return co_await s->Write(p);
    }
    Error Close() override {
        if (http2::StreamPtr s = current()) (void)s->Close();
        client_->Close();
        return conn_->Close();
    }
    Error CloseWrite() override {
        if (http2::StreamPtr s = current()) return s->CloseWrite();
        return Error();
    }
    net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
    // The socket below carries the session's frames, so deadlines go to the request's stream.
    Error SetReadDeadline(net::Deadline t) override {
        std::lock_guard lock(mu_);
        readDeadline_ = t;
        return stream_ ? stream_->SetReadDeadline(t) : Error();
    }
    Error SetWriteDeadline(net::Deadline t) override {
        std::lock_guard lock(mu_);
        writeDeadline_ = t;
        return stream_ ? stream_->SetWriteDeadline(t) : Error();
    }
    Task<Error> WaitReadable() override {
        http2::StreamPtr s = co_await establish();
        if (!s) co_return lastErr();
        co_return co_await s->WaitReadable();
    }
    net::IoResult TryRead(std::span<uint8_t> p) override {
        http2::StreamPtr s = current();
        if (!s) return {0, net::ErrWouldBlock};
        return s->TryRead(p);
    }
    runtime::Loop* Home() const override { return conn_->Home(); }

  private:
    http2::StreamPtr current() const {
        std::lock_guard lock(mu_);
        return stream_;
    }
    Error lastErr() const {
        std::lock_guard lock(mu_);
        return openErr_ ? openErr_ : net::ErrClosed;
    }

    Task<http2::StreamPtr> establish() {
        std::optional<runtime::Signal> wait;
        {
            std::lock_guard lock(mu_);
            if (stream_) co_return stream_;
            if (opening_) {
                wait.emplace();
                waiters_.push_back(*wait);
            } else {
                opening_ = true;
            }
        }
        if (wait) {
            co_await wait->Wait();
            co_return current();
        }
        auto self = shared_from_this();
        Result<http2::StreamPtr> s = co_await open();
        std::vector<runtime::Signal> waiters;
        std::lock_guard lock(mu_);
        opening_ = false;
        waiters.swap(waiters_);
        if (s) {
            stream_ = *s;
            openErr_ = Error();
            if (readDeadline_ != net::Deadline{}) (void)stream_->SetReadDeadline(readDeadline_);
            if (writeDeadline_ != net::Deadline{}) (void)stream_->SetWriteDeadline(writeDeadline_);
        } else {
            openErr_ = s.Err();
        }
        for (runtime::Signal& w : waiters) w.Fire();
        co_return stream_;
    }

    Task<Result<http2::StreamPtr>> open() {
        if (cfg_.Hosts.empty()) co_return ErrHostsEmpty;
        const std::string& host = cfg_.Hosts[pick(cfg_.Hosts.size())];
        http2::Request req{
            "PUT", "https", host, cfg_.Path.empty() ? "/" : cfg_.Path, {{"accept-encoding", "identity"}}};
        Result<http2::StreamPtr> s = co_await client_->Open(std::move(req));
        if (!s) co_return s.Err();
        Result<http2::Response> r = co_await (*s)->WaitResponse();
        if (!r) {
            (void)(*s)->Close();
            co_return r.Err();
        }
        co_return *s;
    }

    net::ConnPtr conn_;
    http2::ClientConnPtr client_;
    const H2Config cfg_;
    mutable std::mutex mu_;  // guards the fields below; never held across a wait
    http2::StreamPtr stream_;
    bool opening_ = false;
    Error openErr_;
    std::vector<runtime::Signal> waiters_;
    net::Deadline readDeadline_{}, writeDeadline_{};
};

}  // namespace

Task<Result<net::ConnPtr>> StreamH2Conn(runtime::ContextPtr ctx, net::ConnPtr conn, H2Config cfg) {
    if (ctx && ctx->Err()) co_return ctx->Err();
    co_return net::ConnPtr(std::make_shared<h2Conn>(std::move(conn), std::move(cfg)));
}

Task<Error> ServeH2Conn(net::ConnPtr conn, H2Config cfg, StreamHandler handle) {
    http2::Handler h = [cfg = std::move(cfg), handle = std::move(handle)](http2::StreamPtr s) -> Task<void> {
        const http2::Request& req = s->Req();
        std::string host = req.authority.substr(0, req.authority.rfind(':'));
        if (req.authority.starts_with('[')) host = req.authority.substr(0, req.authority.find(']') + 1);
        const bool hostOK = cfg.Hosts.empty() ||
                            std::find(cfg.Hosts.begin(), cfg.Hosts.end(), host) != cfg.Hosts.end() ||
                            std::find(cfg.Hosts.begin(), cfg.Hosts.end(), req.authority) != cfg.Hosts.end();
        const std::string want = cfg.Path.empty() ? "/" : cfg.Path;
        if (!hostOK || req.path.substr(0, req.path.find('?')) != want) {
            if (!s->Respond(404, {{"content-length", "0"}})) (void)s->CloseWrite();
            co_return;
        }
        if (s->Respond(200, {})) co_return;
        co_await handle(s);
    };
    co_return co_await http2::ServeConn(std::move(conn), std::move(h));
}

}  // namespace core::vmess
