// The multiplex client and server on a handshaken connection, and the shared-session dialer.

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/transport/sudoku/multiplex/multiplex.h"
#include "core/engine/transport/sudoku/sudoku.h"

namespace core::sudoku {

Task<Result<std::shared_ptr<MultiplexClient>>> StartMultiplexClient(runtime::ContextPtr ctx, net::ConnPtr conn) {
    if (!conn) co_return errors::New("nil conn");
    if (Error e = co_await WriteKIPMessage(conn.get(), KIPTypeStartMux, {})) {
        co_return gofmt::Errorf("write mux start failed: %w", e);
    }
    Error ready = co_await httpmask::WaitHTTPMaskReady(conn, ctx);
    if (ready) co_return gofmt::Errorf("warm mux tunnel failed: %w", ready);
    Result<multiplex::SessionPtr> s = multiplex::NewClientSession(conn);
    if (!s) co_return gofmt::Errorf("start multiplex session failed: %w", s.Err());
    co_return std::make_shared<MultiplexClient>(*s);
}

Task<Result<net::ConnPtr>> MultiplexClient::Dial(runtime::ContextPtr ctx, std::string_view target) {
    if (!sess_ || sess_->IsClosed()) co_return errors::New("multiplex session is closed");
    if (trimSpace(target).empty()) co_return errors::New("target address cannot be empty");
    Result<Bytes> addr = EncodeAddress(target);
    if (!addr) co_return gofmt::Errorf("encode target address failed: %w", addr.Err());
    if (ctx && ctx->Err()) co_return ctx->Err();
    co_return co_await sess_->OpenStream(*addr);
}

void MultiplexClient::Close() {
    if (sess_) (void)sess_->Close();
}

bool MultiplexClient::IsClosed() const { return !sess_ || sess_->IsClosed(); }

Task<void> MultiplexClient::Done() const {
    if (!sess_) co_return;
    co_await sess_->Wait();
}

Result<std::shared_ptr<MultiplexServer>> AcceptMultiplexServer(net::ConnPtr conn) {
    if (!conn) return errors::New("nil conn");
    Result<multiplex::SessionPtr> s = multiplex::NewServerSession(std::move(conn));
    if (!s) return s.Err();
    return std::make_shared<MultiplexServer>(*s);
}

Task<Result<MultiplexServer::Stream>> MultiplexServer::AcceptTCP() {
    if (!sess_) co_return errors::New("nil session");
    Result<multiplex::Accepted> a = co_await sess_->AcceptStream();
    if (!a) co_return a.Err();
    ByteView in(a->payload);
    Result<std::string> target = DecodeAddress(in);
    if (!target) {
        (void)a->stream->Close();
        co_return target.Err();
    }
    co_return Stream{a->stream, *target};
}

void MultiplexServer::Close() {
    if (sess_) (void)sess_->Close();
}

MultiplexDialer::MultiplexDialer(BaseDialer base) : dialBase_(std::move(base)) {}

MultiplexDialer::~MultiplexDialer() { (void)Close(); }

Result<std::shared_ptr<MultiplexDialer>> NewMultiplexDialer(MultiplexDialer::BaseDialer base) {
    if (!base) return errors::New("nil multiplex base dialer");
    return std::make_shared<MultiplexDialer>(std::move(base));
}

Task<Result<std::shared_ptr<MultiplexClient>>> MultiplexDialer::getOrCreateClient(runtime::ContextPtr ctx) {
    auto current = [this]() -> Result<std::shared_ptr<MultiplexClient>> {
        std::lock_guard lock(mu_);
        if (closed_) return net::ErrClosed;
        if (client_ && !client_->IsClosed()) return client_;
        return std::shared_ptr<MultiplexClient>();
    };
    if (Result<std::shared_ptr<MultiplexClient>> c = current(); !c || *c) co_return c;
    // Concurrent first dials wait here and then find the session the first one made.
    runtime::AsyncLockGuard guard = co_await runtime::Acquire(createMu_);
    if (Result<std::shared_ptr<MultiplexClient>> c = current(); !c || *c) co_return c;
    // A creation of its own that Close can cancel, so Close never waits for a hanging dial.
    auto [cctx, cancel] = runtime::WithCancel(ctx ? ctx : runtime::Context::Background());
    {
        std::lock_guard lock(mu_);
        if (closed_) {
            cancel();
            co_return net::ErrClosed;
        }
        createStop_ = cancel;
    }
    Result<std::shared_ptr<MultiplexClient>> client = co_await createClient(cctx);
    cancel();
    std::lock_guard lock(mu_);
    createStop_ = runtime::CancelFunc();
    if (closed_) {
        if (client) (*client)->Close();
        co_return net::ErrClosed;
    }
    if (!client) co_return client.Err();
    client_ = *client;
    ++created_;
    co_return client;
}

Task<Result<std::shared_ptr<MultiplexClient>>> MultiplexDialer::createClient(runtime::ContextPtr ctx) {
    Result<net::ConnPtr> conn = co_await dialBase_(ctx);
    if (!conn) co_return conn.Err();
    net::ConnPtr c = *conn;
    runtime::CancelRegistration reg = ctx->OnCancel([c] { (void)c->Close(); });
    Result<std::shared_ptr<MultiplexClient>> client = co_await StartMultiplexClient(ctx, c);
    reg.Stop();
    if (!client) {
        (void)c->Close();
        co_return client.Err();
    }
    if (ctx->Err()) {
        (*client)->Close();
        co_return ctx->Err();
    }
    co_return client;
}

Task<bool> waitMultiplexRetry(runtime::ContextPtr ctx, std::chrono::milliseconds d) {
    Error e = co_await runtime::Sleep(ctx, d);
    co_return !e;
}

void MultiplexDialer::startMaintaining() {
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    {
        std::lock_guard lock(mu_);
        if (closed_ || maintaining_) {
            cancel();
            return;
        }
        maintaining_ = true;
        maintainStop_ = cancel;
    }
    // The task holds the dialer only while it works, so dropping the dialer still closes it.
    runtime::Spawn([](std::weak_ptr<MultiplexDialer> weak, runtime::ContextPtr ctx) -> Task<void> {
        std::shared_ptr<MultiplexDialer> self = weak.lock();
        if (!self) co_return;
        co_await self->Maintain(ctx);
    }(weak_from_this(), ctx));
}

Task<void> MultiplexDialer::Maintain(runtime::ContextPtr ctx) {
    auto backoff = std::chrono::milliseconds(250);
    for (;;) {
        Result<std::shared_ptr<MultiplexClient>> c = co_await getOrCreateClient(ctx);
        if (!c) {
            if (ctx->Err() || errors::Is(c.Err(), net::ErrClosed)) co_return;
            const bool waited = co_await waitMultiplexRetry(ctx, backoff);
            if (!waited) co_return;
            backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
            continue;
        }
        backoff = std::chrono::milliseconds(250);
        // Until the session ends or maintenance stops.
        auto ended = std::make_shared<runtime::Event>();
        runtime::CancelRegistration reg = ctx->OnCancel([ended] { ended->Fire(); });
        runtime::Spawn([](std::shared_ptr<MultiplexClient> c, std::shared_ptr<runtime::Event> e) -> Task<void> {
            co_await c->Done();
            e->Fire();
        }(*c, ended));
        (void)co_await ended->Wait();
        reg.Stop();
        if (ctx->Err()) co_return;
        discardClient(*c);
        const bool waited = co_await waitMultiplexRetry(ctx, std::chrono::milliseconds(250));
        if (!waited) co_return;
    }
}

void MultiplexDialer::discardClient(const std::shared_ptr<MultiplexClient>& c) {
    std::lock_guard lock(mu_);
    if (client_ == c) client_.reset();
}

Task<Result<net::ConnPtr>> MultiplexDialer::Dial(runtime::ContextPtr ctx, std::string target) {
    if (!ctx) ctx = runtime::Context::Background();
    Error last;
    for (int attempt = 0; attempt < 2; ++attempt) {
        Result<std::shared_ptr<MultiplexClient>> c = co_await getOrCreateClient(ctx);
        if (!c) co_return c.Err();
        Result<net::ConnPtr> s = co_await (*c)->Dial(ctx, target);
        if (s) {
            startMaintaining();
            co_return s;
        }
        if (!(*c)->IsClosed()) co_return s.Err();
        discardClient(*c);
        last = s.Err();
    }
    co_return gofmt::Errorf("multiplex open stream failed: %w", last);
}

Error MultiplexDialer::Close() {
    std::shared_ptr<MultiplexClient> c;
    runtime::CancelFunc create, maintain;
    {
        std::lock_guard lock(mu_);
        if (closed_) return Error();
        closed_ = true;
        c = std::move(client_);
        create = createStop_;
        maintain = maintainStop_;
    }
    if (maintain) maintain();
    if (create) create();
    if (c) c->Close();
    return Error();
}

}  // namespace core::sudoku
