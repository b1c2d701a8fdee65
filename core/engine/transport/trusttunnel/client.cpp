// The client: one HTTP/2 or HTTP/3 transport, streams opened as CONNECT requests in the background,
// the health check, and the pool that spreads streams over clients.

#include <cstring>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/quic/core_tls.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/transport/trusttunnel/conn.h"
#include "core/engine/transport/tuic/common/dial.h"
#include "core/engine/transport/xhttp/xhttp.h"

namespace core::trusttunnel {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kHealthInterval = std::chrono::seconds(7);
constexpr auto kResponseHeadTimeout = std::chrono::seconds(5);
// However the limits are set, the pool stops growing here and shares out what it has.
constexpr size_t kMaxClients = 64;

std::string tcpUserAgent() {
    return std::string(kOSName) + " " + std::string(kCoreName) + "/" + std::string(kCoreVersion);
}

// Cancels the stream unless the response head came first; a dial that hangs fails the stream too.
Task<void> headWatchdog(std::weak_ptr<httpConn> w, runtime::Signal answered, runtime::CancelFunc cancel) {
    auto [ctx, stop] = runtime::WithTimeout(runtime::Context::Background(), kResponseHeadTimeout);
    if (Error late = co_await answered.Wait(ctx)) {
        cancel();
        if (auto c = w.lock()) c->setup(nullptr, late);
    }
    stop();
}

xhttp::Request connectRequest(std::string authority, std::string userAgent, const std::string& auth) {
    xhttp::Request req;
    req.Method = "CONNECT";
    req.Host = std::move(authority);
    req.Path.clear();
    req.HasBody = true;
    req.Header.Set("User-Agent", std::move(userAgent));
    req.Header.Set("Proxy-Authorization", auth);
    return req;
}

}  // namespace

// ---- stream connection

httpConn::httpConn(std::shared_ptr<Client> client) : client_(std::move(client)) {}

httpConn::~httpConn() { (void)Close(); }

void httpConn::opened(xhttp::ExchangePtr x) {
    bool stored = false;
    {
        std::lock_guard lock(mu_);
        if (!err_) {
            local_ = x->LocalAddr();
            remote_ = x->RemoteAddr();
            x_ = x;
            stored = true;
        }
    }
    if (!stored) (void)x->Close();  // closed meanwhile
    if (stored && closeWrite_.load()) (void)x->CloseWrite();
    openedSig_.Fire();
}

void httpConn::setup(xhttp::ExchangePtr body, Error err) {
    bool release = false;
    {
        std::lock_guard lock(mu_);
        if (!created_) {
            created_ = true;
            hasBody_ = body && !err;
            if (err) err_ = std::move(err);
        }
        release = body && err_;
    }
    openedSig_.Fire();
    createdSig_.Fire();
    if (release) (void)body->Close();
}

Task<Error> httpConn::waitCreated() {
    co_await createdSig_.Wait();
    std::lock_guard lock(mu_);
    co_return hasBody_ ? Error() : err_;
}

Task<net::IoResult> httpConn::Read(std::span<uint8_t> p) {
    Error err = co_await waitCreated();
    if (err) co_return net::IoResult{0, err};
    xhttp::ExchangePtr x;
    {
        std::lock_guard lock(mu_);
        x = x_;
    }
    if (!x) co_return net::IoResult{0, net::ErrClosed};
    co_return co_await x->Read(p);
}

Task<net::IoResult> httpConn::Write(std::span<const uint8_t> p) {
    co_await openedSig_.Wait();
    xhttp::ExchangePtr x;
    {
        std::lock_guard lock(mu_);
        if (err_) co_return net::IoResult{0, err_};
        x = x_;
    }
    if (!x) co_return net::IoResult{0, net::ErrClosed};
    co_return co_await x->Write(p);
}

Task<net::IoResult> httpConn::ReadFull(std::span<uint8_t> p) {
    size_t got = 0;
    while (got < p.size()) {
        net::IoResult r = co_await Read(p.subspan(got));
        got += r.n;
        if (r.err) {
            if (errors::Is(r.err, errors::ErrEOF) && got > 0) r.err = errors::ErrUnexpectedEOF;
            co_return net::IoResult{got, r.err};
        }
    }
    co_return net::IoResult{got, {}};
}

Error httpConn::CloseWrite() {
    closeWrite_ = true;
    xhttp::ExchangePtr x;
    {
        std::lock_guard lock(mu_);
        x = x_;
    }
    return x ? x->CloseWrite() : Error();
}

Error httpConn::Close() {
    xhttp::ExchangePtr x;
    runtime::CancelFunc cancel;
    {
        std::lock_guard lock(mu_);
        if (closed_) return {};
        closed_ = true;
        created_ = true;
        hasBody_ = false;
        if (!err_) err_ = net::ErrClosed;
        x = std::move(x_);
        cancel = std::move(cancel_);
    }
    openedSig_.Fire();
    createdSig_.Fire();
    stopTimer();
    Error err;
    if (x) err = x->Close();
    if (cancel) cancel();
    if (client_) client_->streamClosed();
    return err;
}

void httpConn::setCancel(runtime::CancelFunc cancel) {
    std::lock_guard lock(mu_);
    cancel_ = std::move(cancel);
}

net::AddrPtr httpConn::LocalAddr() const {
    std::lock_guard lock(mu_);
    return local_ ? local_ : net::TCPAddr({});
}

net::AddrPtr httpConn::RemoteAddr() const {
    std::lock_guard lock(mu_);
    return remote_ ? remote_ : net::TCPAddr({});
}

void httpConn::stopTimer() {
    std::optional<runtime::Signal> stop;
    {
        std::lock_guard lock(mu_);
        stop.swap(timerStop_);
    }
    if (stop) stop->Fire();
}

Error httpConn::SetDeadline(net::Deadline t) {
    stopTimer();
    if (t == net::Deadline{}) return {};
    runtime::Signal stop;
    {
        std::lock_guard lock(mu_);
        if (closed_) return {};
        timerStop_ = stop;
    }
    // Passing the deadline closes the whole connection.
    runtime::Spawn([](std::weak_ptr<httpConn> w, runtime::Signal stop, net::Deadline t) -> Task<void> {
        auto [ctx, cancel] = runtime::WithDeadline(runtime::Context::Background(), t);
        Error passed = co_await stop.Wait(ctx);
        cancel();
        if (!passed) co_return;
        if (auto c = w.lock()) (void)c->Close();
    }(weak_from_this(), stop, t));
    return {};
}

namespace {

// The stream of a TCP destination.
class tcpConn final : public net::Conn {
  public:
    explicit tcpConn(std::shared_ptr<httpConn> c) : c_(std::move(c)) {}
    ~tcpConn() override { (void)c_->Close(); }
    Task<net::IoResult> Read(std::span<uint8_t> p) override { return c_->Read(p); }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override { return c_->Write(p); }
    Error Close() override { return c_->Close(); }
    Error CloseWrite() override { return c_->CloseWrite(); }
    net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
    Error SetDeadline(net::Deadline t) override { return c_->SetDeadline(t); }
    Error SetReadDeadline(net::Deadline t) override { return c_->SetDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return c_->SetDeadline(t); }

  private:
    std::shared_ptr<httpConn> c_;
};

}  // namespace

// ---- client

Result<std::shared_ptr<Client>> NewClient(ContextPtr ctx, ClientOptions options) {
    if (!ctx) ctx = runtime::Context::Background();
    std::shared_ptr<Client> c(new Client());
    c->auth_ = buildAuth(options.Username, options.Password);
    const std::string need = options.QUIC ? "h3" : "h2";
    std::vector<std::string>& alpn =
        options.TLSConfig.NextProtos ? *options.TLSConfig.NextProtos : options.TLSConfig.NextProtos.emplace();
    if (alpn.empty()) alpn.push_back(need);
    if (std::find(alpn.begin(), alpn.end(), need) == alpn.end()) return errors::New("require alpn " + need);
    if (options.QUIC) {
        if (options.TLSConfig.ECH) return errors::New("trusttunnel: ECH is not available over QUIC");
        Result<std::shared_ptr<stdtls::Config>> std = options.TLSConfig.ToStdConfig();
        if (!std) return std.Err();
        Result<quic::TlsConfig> tls = quic::ClientTlsFromCore(*std);
        if (!tls) return tls.Err();
        tls->alpn = alpn;
        tls->sessionCache = std::make_shared<quic::SessionCache>();
        c->quicTLS_ = std::make_shared<const quic::TlsConfig>(std::move(*tls));
    }
    auto [child, cancel] = runtime::WithCancel(std::move(ctx));
    c->ctx_ = std::move(child);
    c->cancel_ = std::move(cancel);
    c->options_ = std::move(options);
    c->roundTripper_ = c->newTransport();
    return c;
}

Client::~Client() {
    closed_ = true;
    if (roundTripper_) roundTripper_->CloseIdleConnections();
    if (cancel_) cancel_();
}

std::shared_ptr<xhttp::RoundTripper> Client::newTransport() {
    // The transport's own hooks dial the server whatever address it names.
    const ClientOptions& o = options_;
    xhttp::DialRawFunc dialRaw = [dialer = o.Dialer, server = o.Server](ContextPtr ctx) {
        return dialer->DialContext(std::move(ctx), "tcp", server);
    };
    auto tls = std::make_shared<const vmess::TLSConfig>(o.TLSConfig);
    xhttp::WrapTLSFunc wrapTLS = [tls](ContextPtr ctx, net::ConnPtr conn, bool) {
        return vmess::StreamTLSConn(std::move(ctx), std::move(conn), *tls);
    };
    xhttp::DialQUICFunc dialQUIC;
    if (o.QUIC) {
        dialQUIC = [dialer = o.Dialer, dialOptions = o.DialOptions, server = o.Server, quicTLS = quicTLS_,
                    cc = o.QUICCongestionControl, cwnd = o.QUICCwnd, bbr = o.QUICBBRProfile](
                       ContextPtr ctx, const quic::Config& given) -> Task<Result<quic::ConnectionPtr>> {
            quic::Config config = given;
            config.maxIdleTimeout = std::chrono::seconds(74);
            config.initialStreamReceiveWindow = 131072;
            config.disablePathMTUDiscovery = false;
            (void)tuic_common::SetCongestionController(config, cc, cwnd, bbr);
            std::vector<dialer::Option> opts = dialOptions ? dialOptions() : std::vector<dialer::Option>{};
            Result<tuic_common::QuicDialResult> r = co_await tuic_common::DialQuic(
                std::move(ctx), server, std::move(opts), *dialer, *quicTLS, config, {.Early = true});
            if (!r) co_return r.Err();
            co_return r->conn;
        };
    }
    return xhttp::NewTransport(std::move(dialRaw), std::move(wrapTLS), std::move(dialQUIC),
                               {o.QUIC ? "h3" : "h2"}, std::chrono::seconds(-1));
}

std::shared_ptr<xhttp::RoundTripper> Client::transport() {
    std::lock_guard lock(mu_);
    return roundTripper_;
}

void Client::resetHealthCheckTimer() { nextCheck_.store(Clock::now() + kHealthInterval); }

void Client::streamClosed() {
    if (count_.fetch_sub(1) != 1) return;
    idleSince_.store(Clock::now());
    // The health check keeps the connection busy; without it an idle connection is let go.
    if (options_.HealthCheck || closed_ || idleLoop_.exchange(true)) return;
    runtime::Spawn(loopIdle(weak_from_this()));
}

Task<void> Client::loopIdle(std::weak_ptr<Client> weak) {
    for (;;) {
        ContextPtr ctx;
        Clock::time_point until;
        {
            auto self = weak.lock();
            if (!self || self->closed_) co_return;
            ctx = self->ctx_;
            until = self->idleSince_.load() + kIdleTimeout;
        }
        auto [wait, stop] = runtime::WithDeadline(ctx, until);
        (void)co_await runtime::Signal().Wait(wait);
        stop();
        if (ctx->Err()) co_return;
        auto self = weak.lock();
        if (!self || self->closed_) co_return;
        std::shared_ptr<xhttp::RoundTripper> old;
        {
            // Under the lock: a stream counted before this check takes the transport after it.
            std::lock_guard lock(self->mu_);
            if (self->count_.load() > 0) {
                // Busy again: the next stream to close starts the wait anew.
                self->idleLoop_ = false;
                co_return;
            }
            if (Clock::now() < self->idleSince_.load() + kIdleTimeout) continue;
            old = std::exchange(self->roundTripper_, self->newTransport());
            self->idleLoop_ = false;
        }
        old->CloseIdleConnections();
        co_return;
    }
}

std::shared_ptr<httpConn> Client::roundTrip(std::string authority, std::string userAgent) {
    auto self = shared_from_this();
    std::call_once(startOnce_, [&] {
        if (!options_.HealthCheck) return;
        resetHealthCheckTimer();
        runtime::Spawn(loopHealthCheck(weak_from_this()));
    });
    auto c = std::make_shared<httpConn>(self);
    count_.fetch_add(1);
    // The stream lives under the client's context, not the caller's.
    auto [ctx, cancel] = runtime::WithCancel(ctx_);
    c->setCancel(cancel);
    runtime::Spawn(
        openStream(self, c, std::move(ctx), std::move(cancel), std::move(authority), std::move(userAgent)));
    return c;
}

Task<void> Client::openStream(std::shared_ptr<Client> self, std::shared_ptr<httpConn> c, ContextPtr ctx,
                              runtime::CancelFunc cancel, std::string authority, std::string userAgent) {
    runtime::Signal answered;
    runtime::Spawn(headWatchdog(c, answered, cancel));
    Result<xhttp::ExchangePtr> x = co_await self->transport()->Open(
        ctx, connectRequest(std::move(authority), std::move(userAgent), self->auth_));
    if (!x) {
        answered.Fire();
        c->setup(nullptr, x.Err());
        co_return;
    }
    c->opened(*x);
    Result<xhttp::Response> resp = co_await (*x)->WaitResponse();
    answered.Fire();
    if (!resp) {
        (void)(*x)->Close();
        c->setup(nullptr, ctx->Err() ? ctx->Err() : resp.Err());
        co_return;
    }
    if (resp->Status != 200) {
        (void)(*x)->Close();
        c->setup(nullptr, gofmt::Errorf("unexpected status code: %d", resp->Status));
        co_return;
    }
    self->resetHealthCheckTimer();
    c->setup(*x, {});
}

net::ConnPtr Client::Dial(ContextPtr, const std::string& address) {
    return std::make_shared<tcpConn>(roundTrip(address, tcpUserAgent()));
}

std::shared_ptr<ClientPacketConn> Client::ListenPacket(ContextPtr) {
    return std::make_shared<ClientPacketConn>(
        roundTrip(std::string(kUDPHost), std::string(kOSName) + " " + std::string(kUDPHost)));
}

std::shared_ptr<IcmpConn> Client::ListenICMP(ContextPtr) {
    return std::make_shared<IcmpConn>(
        roundTrip(std::string(kICMPHost), std::string(kOSName) + " " + std::string(kICMPHost)));
}

Task<Error> Client::HealthCheck(ContextPtr ctx) {
    if (!ctx) ctx = ctx_;
    Result<xhttp::ExchangePtr> x =
        co_await transport()->Open(ctx, connectRequest(std::string(kCheckHost), std::string(kOSName), auth_));
    Error err;
    if (!x) {
        err = x.Err();
    } else {
        (void)(*x)->CloseWrite();
        Result<xhttp::Response> resp = co_await (*x)->WaitResponse();
        if (!resp) {
            err = resp.Err();
        } else if (resp->Status != 200) {
            err = gofmt::Errorf("unexpected status code: %d", resp->Status);
        }
        (void)(*x)->Close();
    }
    if (options_.HealthCheck) resetHealthCheckTimer();
    co_return err;
}

Task<void> Client::loopHealthCheck(std::weak_ptr<Client> weak) {
    for (;;) {
        ContextPtr ctx;
        Clock::time_point next;
        {
            auto self = weak.lock();
            if (!self || self->closed_) co_return;
            ctx = self->ctx_;
            next = self->nextCheck_.load();
        }
        // Parked on a signal nobody fires: the wait ends at the check's time or with the client.
        auto [until, stop] = runtime::WithDeadline(ctx, next);
        (void)co_await runtime::Signal().Wait(until);
        stop();
        if (ctx->Err()) co_return;
        auto self = weak.lock();
        if (!self || self->closed_) co_return;
        if (Clock::now() < self->nextCheck_.load()) continue;  // a stream opened meanwhile
        auto [checkCtx, cancel] = runtime::WithTimeout(ctx, kHealthInterval);
        (void)co_await self->HealthCheck(checkCtx);
        cancel();
    }
}

Error Client::Close() {
    closed_ = true;
    transport()->CloseIdleConnections();
    if (cancel_) cancel_();
    return {};
}

void Client::ResetConnections() {
    std::shared_ptr<xhttp::RoundTripper> fresh = newTransport(), old;
    {
        std::lock_guard lock(mu_);
        old = std::exchange(roundTripper_, std::move(fresh));
    }
    old->CloseIdleConnections();
    resetHealthCheckTimer();
}

// ---- pool

Result<std::shared_ptr<PoolClient>> NewPoolClient(ContextPtr ctx, ClientOptions options) {
    std::shared_ptr<PoolClient> p(new PoolClient());
    p->maxConnections_ = options.MaxConnections;
    p->minStreams_ = options.MinStreams;
    p->maxStreams_ = options.MaxStreams;
    if (p->maxConnections_ == 0 && p->minStreams_ == 0 && p->maxStreams_ == 0) {
        p->maxConnections_ = 8;
        p->minStreams_ = 5;
    }
    p->ctx_ = ctx ? std::move(ctx) : runtime::Context::Background();
    p->options_ = std::move(options);
    std::lock_guard lock(p->mu_);
    Result<ClientPtr> first = p->newTransportLocked();
    if (!first) return first.Err();
    return p;
}

Result<ClientPtr> PoolClient::newTransportLocked() {
    Result<ClientPtr> c = NewClient(ctx_, options_);
    if (!c) return c.Err();
    clients_.push_back(*c);
    return c;
}

Result<ClientPtr> PoolClient::getClient() {
    std::lock_guard lock(mu_);
    ClientPtr best;
    int64_t least = 0;
    for (const ClientPtr& c : clients_) {
        const int64_t n = c->Count();
        if (!best || n < least) {
            best = c;
            least = n;
        }
    }
    if (!best) return newTransportLocked();
    if (least == 0 || clients_.size() >= kMaxClients) return best;
    if (maxConnections_ > 0) {
        if (clients_.size() >= size_t(maxConnections_) || least < minStreams_) return best;
        return newTransportLocked();
    }
    if (maxStreams_ > 0 && least < maxStreams_) return best;
    return newTransportLocked();
}

size_t PoolClient::Clients() const {
    std::lock_guard lock(mu_);
    return clients_.size();
}

Task<Result<net::ConnPtr>> PoolClient::Dial(ContextPtr ctx, const std::string& address) {
    Result<ClientPtr> c = getClient();
    if (!c) co_return c.Err();
    co_return (*c)->Dial(std::move(ctx), address);
}

Task<Result<std::shared_ptr<ClientPacketConn>>> PoolClient::ListenPacket(ContextPtr ctx) {
    Result<ClientPtr> c = getClient();
    if (!c) co_return c.Err();
    co_return (*c)->ListenPacket(std::move(ctx));
}

Task<Result<std::shared_ptr<IcmpConn>>> PoolClient::ListenICMP(ContextPtr ctx) {
    Result<ClientPtr> c = getClient();
    if (!c) co_return c.Err();
    co_return (*c)->ListenICMP(std::move(ctx));
}

Error PoolClient::Close() {
    std::vector<ClientPtr> clients;
    {
        std::lock_guard lock(mu_);
        clients.swap(clients_);
    }
    std::vector<Error> errs;
    for (const ClientPtr& c : clients) {
        if (Error err = c->Close()) errs.push_back(err);
    }
    return errors::Join(errs);
}

}  // namespace core::trusttunnel
