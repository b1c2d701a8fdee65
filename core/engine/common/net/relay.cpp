#include "core/engine/common/net/relay.h"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/net/extended.h"
#include "core/engine/common/runtime/chan.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"

namespace core::net {

namespace asio = boost::asio;

namespace {

// Large enough that a loopback copy moves a socket's worth of data per read.
constexpr size_t kCopyBufferSize = 65536;
constexpr int kMaxChain = 64;
constexpr int kMaxEmptyReads = 100;
const Error ErrNoProgress = errors::New("multiple Read calls return no data or error");

void CloseQuietly(const ConnPtr& c) {
    if (c) (void)c->Close();
}

}  // namespace

Task<CopyResult> Copy(ConnPtr dst, ConnPtr src) {
    CopyResult res;
    ConnPtr d = UnwrapWriter(dst);
    ConnPtr s = src;
    for (int i = 0; i < kMaxChain; ++i) {
        if (auto* cached = dynamic_cast<CachedReader*>(s.get())) {
            for (;;) {
                buf::Buffer b = cached->ReadCached();
                if (b.IsNull()) break;
                if (b.IsEmpty()) continue;
                IoResult w = co_await d->Write(b.Bytes());
                res.n += static_cast<int64_t>(w.n);
                if (w.err) {
                    res.err = w.err;
                    co_return res;
                }
            }
        }
        if (!s->ReaderReplaceable()) break;
        ConnPtr up = s->Upstream();
        if (!up) break;
        s = std::move(up);
    }

    ExtendedConnPtr es = NewExtendedConn(s);
    ExtendedConnPtr ed = NewExtendedConn(d);
    buf::Buffer b = buf::Buffer::NewSize(kCopyBufferSize);
    int empty = 0;
    for (;;) {
        b.Reset();
        Error rerr = co_await es->ReadBuffer(b);
        if (!b.IsEmpty()) {
            empty = 0;
            Error werr = co_await ed->WriteBuffer(b);
            if (werr) {
                res.err = werr;
                co_return res;
            }
            res.n += static_cast<int64_t>(b.Len());
        } else if (!rerr && ++empty >= kMaxEmptyReads) {
            rerr = ErrNoProgress;
        }
        if (rerr) {
            if (!errors::Is(rerr, errors::ErrEOF)) res.err = rerr;
            co_return res;
        }
    }
}

namespace {

// One direction of a relay: a clean end half-closes the destination, a failure closes it.
Task<void> CopyDirection(ConnPtr dst, ConnPtr src) {
    CopyResult r = co_await Copy(dst, src);
    if (r.err) {
        CloseQuietly(dst);
    } else {
        HalfClose(dst);
    }
}

Task<void> CopyBack(ConnPtr left, ConnPtr right, std::shared_ptr<runtime::Event> done) {
    try {
        co_await CopyDirection(left, right);
    } catch (...) {
        CloseQuietly(left);
        done->Fire();
        throw;
    }
    done->Fire();
}

}  // namespace

Task<void> Relay(ConnPtr left, ConnPtr right) {
    auto done = std::make_shared<runtime::Event>();
    auto ex = co_await asio::this_coro::executor;
    runtime::Spawn(ex, CopyBack(left, right, done));
    try {
        co_await CopyDirection(right, left);
        Error ignored = co_await done->Wait();
    } catch (...) {
        CloseQuietly(left);
        CloseQuietly(right);
        throw;
    }
    CloseQuietly(left);
    CloseQuietly(right);
}

Task<Error> RelayContext(runtime::ContextPtr ctx, ConnPtr left, ConnPtr right) {
    if (!ctx) ctx = runtime::Context::Background();
    auto closed = std::make_shared<runtime::Event>();
    runtime::CancelRegistration reg = ctx->OnCancel([left, right, closed] {
        CloseQuietly(left);
        CloseQuietly(right);
        closed->Fire();
    });
    co_await Relay(left, right);
    if (reg.Stop()) co_return Error();
    // Nothing was registered: the context can never end.
    if (!ctx->Err()) co_return Error();
    Error ignored = co_await closed->Wait();
    co_return ctx->Err();
}

namespace {

Task<void> ContextDone(runtime::ContextPtr ctx, std::shared_ptr<runtime::CancelRegistration> reg,
                       std::shared_ptr<runtime::Event> closed, Error* err) {
    if (reg->Stop()) co_return;
    Error ctxErr = ctx->Err();
    if (!ctxErr) co_return;
    Error ignored = co_await closed->Wait();
    if (err) *err = ctxErr;
}

}  // namespace

ContextDoneFunc SetupContextForConn(runtime::ContextPtr ctx, ConnPtr conn) {
    if (!ctx) ctx = runtime::Context::Background();
    auto closed = std::make_shared<runtime::Event>();
    auto reg = std::make_shared<runtime::CancelRegistration>(ctx->OnCancel([conn, closed] {
        CloseQuietly(conn);
        closed->Fire();
    }));
    return [ctx, reg, closed](Error* err) { return ContextDone(ctx, reg, closed, err); };
}

namespace {

class HandleContextListener final : public Listener,
                                    public std::enable_shared_from_this<HandleContextListener> {
  public:
    HandleContextListener(runtime::ContextPtr ctx, ListenerPtr inner, HandleFunc handle,
                          std::function<void(const std::string&)> panicLog)
        : inner_(std::move(inner)),
          conns_(runtime::GetExecutor(), 0),
          handle_(std::move(handle)),
          panicLog_(std::move(panicLog)) {
        std::tie(ctx_, cancel_) = runtime::WithCancel(ctx ? std::move(ctx) : runtime::Context::Background());
    }

    Task<Result<ConnPtr>> Accept() override {
        bool start = false;
        {
            std::lock_guard lock(mu_);
            start = !started_;
            started_ = true;
        }
        if (start) runtime::Spawn(runtime::GetExecutor(), Loop(shared_from_this()));
        auto [ec, conn] = co_await conns_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            std::lock_guard lock(mu_);
            co_return err_;
        }
        co_return conn;
    }

    Error Close() override {
        cancel_();
        {
            std::lock_guard lock(mu_);
            if (!started_) {
                started_ = true;
                err_ = ErrClosed;
                conns_.close();
            }
        }
        Error err = inner_->Close();
        runtime::Spawn(runtime::GetExecutor(), Drain(shared_from_this()));
        return err;
    }

    AddrPtr Addr() const override { return inner_->Addr(); }

  private:
    static Task<void> Loop(std::shared_ptr<HandleContextListener> self) {
        for (;;) {
            Result<ConnPtr> c = co_await self->inner_->Accept();
            if (!c) {
                std::lock_guard lock(self->mu_);
                self->err_ = c.Err();
                self->conns_.close();
                co_return;
            }
            runtime::Spawn(runtime::GetExecutor(), Handshake(self, *c));
        }
    }

    static Task<void> Handshake(std::shared_ptr<HandleContextListener> self, ConnPtr raw) {
        try {
            Result<ConnPtr> done = co_await self->handle_(self->ctx_, raw);
            if (!done) {
                CloseQuietly(raw);
                co_return;
            }
            ConnPtr conn = *done;
            auto [ec] = co_await self->conns_.async_send(boost::system::error_code(), conn,
                                                         asio::as_tuple(asio::use_awaitable));
            // Nobody is left to accept it.
            if (ec) CloseQuietly(conn);
        } catch (const std::exception& e) {
            self->Panic(e.what());
        } catch (...) {
            self->Panic("unknown exception");
        }
    }

    static Task<void> Drain(std::shared_ptr<HandleContextListener> self) {
        for (;;) {
            auto [ec, conn] = co_await self->conns_.async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            try {
                CloseQuietly(conn);
            } catch (const std::exception& e) {
                self->Panic(e.what());
            }
        }
    }

    void Panic(const std::string& what) {
        if (panicLog_) panicLog_(what);
    }

    ListenerPtr inner_;
    runtime::ContextPtr ctx_;
    runtime::CancelFunc cancel_;
    runtime::Chan<ConnPtr> conns_;  // unbuffered: a finished handshake waits for its Accept
    HandleFunc handle_;
    std::function<void(const std::string&)> panicLog_;
    std::mutex mu_;  // guards started_, err_
    bool started_ = false;
    Error err_;
};

}  // namespace

ListenerPtr NewHandleContextListener(runtime::ContextPtr ctx, ListenerPtr listener, HandleFunc handle,
                                     std::function<void(const std::string&)> panicLog) {
    return std::make_shared<HandleContextListener>(std::move(ctx), std::move(listener), std::move(handle),
                                                   std::move(panicLog));
}

}  // namespace core::net
