// The Mekya client: HTTP sessions of batched POST requests, each carrying one mKCP session.

#include <array>
#include <atomic>
#include <map>
#include <shared_mutex>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/deadline/deadline.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/tls/tls.h"
#include "core/engine/transport/mekya/internal.h"
#include "core/engine/transport/xhttp/xhttp.h"

namespace core::mekya {

using internal::PacketQueue;
using internal::Stop;

namespace {

constexpr size_t kQueue = 256;
constexpr int kALPNAttempts = 5;
constexpr int kMinPollingMs = 10;
constexpr auto kParked = std::chrono::seconds(60);

struct target {
    std::string authority, address, path, rawQuery;
};

// The parts of a normalised URL that requests use; the address gets port 443 when it has none.
target targetOf(const std::string& url) {
    target t;
    std::string_view rest = std::string_view(url).substr(url.find("://") + 3);
    const size_t end = rest.find_first_of("/?#");
    t.authority = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    const size_t q = rest.find('?');
    t.path = std::string(rest.substr(0, q));
    // As any HTTP client does: a URL without a path asks for the root (HTTP/2 refuses an empty :path).
    if (t.path.empty()) t.path = "/";
    if (q != std::string_view::npos) t.rawQuery = std::string(rest.substr(q + 1));
    std::string host = t.authority.substr(t.authority.rfind('@') == std::string::npos ? 0 : t.authority.rfind('@') + 1);
    const size_t bracket = host.rfind(']');
    const size_t colon = host.rfind(':');
    const bool hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
    t.address = hasPort ? host : host + ":443";
    return t;
}

// A connection dialled for one protocol that came back with the other, kept for the transport
// that speaks it.
struct parkedConn {
    net::ConnPtr conn;
    std::mutex mu;  // guards claimed
    bool claimed = false;
    runtime::CancelFunc stopTimer;

    // Whether this call took it (the first of claim and close).
    bool claim() {
        std::lock_guard lock(mu);
        if (claimed) return false;
        claimed = true;
        stopTimer();
        return true;
    }
    void close() {
        if (claim()) (void)conn->Close();
    }
};

std::string negotiated(const net::ConnPtr& c, bool& isTLS) {
    std::optional<stdtls::ConnectionState> st = stdtls::FindConnectionState(c);
    stdtls::ConnectionState s = st ? *st : tls::GetTLSConnectionState(c);
    isTLS = s.HandshakeComplete;
    return s.NegotiatedProtocol;
}

}  // namespace

// Sends each request through HTTP/1.1 or HTTP/2, whichever the server's ALPN answer chose.
class alpnAwareRoundTripper final : public std::enable_shared_from_this<alpnAwareRoundTripper> {
  public:
    alpnAwareRoundTripper(DialFunc dial, std::string address) : dial_(std::move(dial)), address_(std::move(address)) {}

    void Start(int poolSize) {
        auto identity = [](runtime::ContextPtr, net::ConnPtr c, bool) -> Task<Result<net::ConnPtr>> { co_return c; };
        auto hookFor = [weak = weak_from_this()](bool h2) -> xhttp::DialRawFunc {
            return [weak, h2](runtime::ContextPtr ctx) -> Task<Result<net::ConnPtr>> {
                std::shared_ptr<alpnAwareRoundTripper> self = weak.lock();
                if (!self) co_return net::ErrClosed;
                co_return co_await self->dialOrGetTLSWithExpectedALPN(std::move(ctx), h2);
            };
        };
        h1_ = xhttp::NewTransport(hookFor(false), identity, nullptr, {"http/1.1"}, std::chrono::seconds(0));
        for (int i = 0; i < std::max(poolSize, 1); ++i)
            h2_.push_back(xhttp::NewTransport(hookFor(true), identity, nullptr, {"h2"}, std::chrono::seconds(0)));
    }

    Task<Result<xhttp::ExchangePtr>> RoundTrip(runtime::ContextPtr ctx, xhttp::Request req) {
        for (int i = 0; i < kALPNAttempts; ++i) {
            xhttp::RoundTripperPtr t;
            {
                std::lock_guard lock(mu_);
                auto it = connectWithH1_.find(address_);
                if (it != connectWithH1_.end() && it->second) {
                    t = h1_;
                } else {
                    t = h2_[next_];
                    next_ = (next_ + 1) % h2_.size();
                }
            }
            Result<xhttp::ExchangePtr> x = co_await t->Open(ctx, req);
            if (x || !errors::Is(x.Err(), ErrIncorrectALPN)) co_return x;
        }
        co_return ErrIncorrectALPN;
    }

    void Close() {
        std::map<std::pair<std::string, bool>, std::shared_ptr<parkedConn>> parked;
        {
            std::lock_guard lock(mu_);
            closed_ = true;
            parked.swap(parked_);
        }
        for (auto& [key, p] : parked) p->close();
        h1_->CloseIdleConnections();
        for (auto& t : h2_) t->CloseIdleConnections();
    }

    // Tests: connections parked now.
    size_t Parked() const {
        std::lock_guard lock(mu_);
        return parked_.size();
    }

  private:
    Task<Result<net::ConnPtr>> dialOrGetTLSWithExpectedALPN(runtime::ContextPtr ctx, bool h2) {
        {
            std::lock_guard lock(mu_);
            if (closed_) co_return net::ErrClosed;
            auto mark = connectWithH1_.find(address_);
            if ((mark != connectWithH1_.end() && mark->second) == h2) co_return ErrIncorrectALPN;
            if (auto it = parked_.find({address_, h2}); it != parked_.end()) {
                std::shared_ptr<parkedConn> p = std::move(it->second);
                parked_.erase(it);
                if (p->claim()) co_return p->conn;
            }
        }
        Result<net::ConnPtr> c = co_await dial_(std::move(ctx));
        if (!c) co_return c.Err();
        bool isTLS = false;
        const bool gotH2 = negotiated(*c, isTLS) == "h2";
        if (!isTLS || gotH2 == h2) co_return c;
        auto p = std::make_shared<parkedConn>();
        p->conn = *c;
        std::shared_ptr<parkedConn> replaced;
        {
            std::lock_guard lock(mu_);
            if (closed_) {
                (void)(*c)->Close();
                co_return net::ErrClosed;
            }
            auto [timer, stop] = runtime::WithCancel(runtime::Context::Background());
            p->stopTimer = stop;
            runtime::Spawn([](std::weak_ptr<parkedConn> weak, runtime::ContextPtr timer) -> Task<void> {
                if (co_await runtime::Sleep(timer, kParked)) co_return;
                if (std::shared_ptr<parkedConn> p = weak.lock()) p->close();
            }(p, timer));
            std::shared_ptr<parkedConn>& slot = parked_[{address_, gotH2}];
            replaced = std::exchange(slot, p);
            connectWithH1_[address_] = !gotH2;
        }
        if (replaced) replaced->close();
        co_return ErrIncorrectALPN;
    }

    DialFunc dial_;
    const std::string address_;
    xhttp::RoundTripperPtr h1_;
    std::vector<xhttp::RoundTripperPtr> h2_;
    mutable std::mutex mu_;  // guards the tables, closed_ and next_; never held across I/O
    std::map<std::string, bool> connectWithH1_;
    std::map<std::pair<std::string, bool>, std::shared_ptr<parkedConn>> parked_;
    bool closed_ = false;
    size_t next_ = 0;
};

struct Client::Impl {
    runtime::ContextPtr ctx;
    runtime::CancelFunc cancel;
    Config config;
    target where;
    std::shared_ptr<alpnAwareRoundTripper> rt;
    std::atomic<bool> closed{false};
};

namespace {

// One HTTP session, seen by mKCP as its connected datagram socket.
class requestClientSession final : public net::Conn, public std::enable_shared_from_this<requestClientSession> {
  public:
    requestClientSession(std::shared_ptr<Client::Impl> client, std::array<uint8_t, 16> id)
        : client_(std::move(client)), id_(base64::Encode(base64::Encoding::kRawURL, std::string_view(reinterpret_cast<const char*>(id.data()), id.size()))) {
        std::tie(ctx_, cancel_) = runtime::WithCancel(client_->ctx);
        const Config& c = client_->config;
        // A zero interval would send requests back to back without pause.
        pollingInterval_ = std::chrono::milliseconds(std::max(c.PollingIntervalInitial, kMinPollingMs));
        maxWriteDelay_ = std::chrono::milliseconds(std::max(c.MaxWriteDelay, 0));
        maxRequestSize_ = c.MaxRequestSize;
    }

    void Start() { runtime::Spawn(keepRunning(shared_from_this())); }

    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        Result<std::vector<uint8_t>> got =
            co_await readerChan_.Pop(internal::Stops(ctx_, {}, readDeadline_.Wait(), net::ErrDeadlineExceeded));
        if (!got) co_return net::IoResult{0, got.Err()};
        const size_t n = std::min(p.size(), got->size());
        std::copy_n(got->begin(), n, p.begin());
        co_return net::IoResult{n, Error()};
    }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        std::vector<uint8_t> copy(p.begin(), p.end());
        if (writerChan_.TryPush(copy)) co_return net::IoResult{p.size(), Error()};
        Error err = co_await writerChan_.Push(std::move(copy),
                                              internal::Stops(ctx_, {}, writeDeadline_.Wait(), net::ErrDeadlineExceeded));
        co_return net::IoResult{err ? 0 : p.size(), err};
    }
    Error Close() override {
        cancel_();
        return Error();
    }
    net::AddrPtr LocalAddr() const override {
        std::shared_lock lock(addrMu_);
        return local_ ? local_ : net::TCPAddr({});
    }
    net::AddrPtr RemoteAddr() const override {
        std::shared_lock lock(addrMu_);
        return remote_ ? remote_ : net::TCPAddr({});
    }
    bool HasAddrs() const {
        std::shared_lock lock(addrMu_);
        return bool(remote_);
    }
    Error SetReadDeadline(net::Deadline t) override {
        readDeadline_.Set(t);
        return Error();
    }
    Error SetWriteDeadline(net::Deadline t) override {
        writeDeadline_.Set(t);
        return Error();
    }

  private:
    static Task<void> keepRunning(std::shared_ptr<requestClientSession> self) {
        while (!self->ctx_->Err()) co_await self->runOnce();
    }

    bool fits(const std::vector<uint8_t>& body, size_t n) const {
        return maxRequestSize_ <= 0 || body.size() + n + 2 <= size_t(maxRequestSize_);
    }

    Task<void> runOnce() {
        std::vector<uint8_t> body;
        auto [timer, stopTimer] = runtime::WithTimeout(ctx_, pollingInterval_);
        bool added = false;
        if (nextWrite_) {
            std::tie(timer, stopTimer) = runtime::WithTimeout(ctx_, maxWriteDelay_);
            if (!fits(body, nextWrite_->size())) {
                // Longer than any body may be: it can never go, so it goes nowhere.
                nextWrite_.reset();
                co_return;
            }
            (void)AppendBundle(body, *nextWrite_);
            nextWrite_.reset();
            added = true;
        }
        for (;;) {
            Result<std::vector<uint8_t>> p = co_await writerChan_.Pop(internal::Stops(ctx_, {}, timer, kTimerFired));
            if (!p) {
                stopTimer();
                if (ctx_->Err()) co_return;
                break;  // the timer: send what there is, or poll
            }
            if (p->size() > 0xFFFF) continue;
            if (!added) {
                stopTimer();
                std::tie(timer, stopTimer) = runtime::WithTimeout(ctx_, maxWriteDelay_);
                added = true;
            }
            if (!fits(body, p->size())) {
                nextWrite_ = std::move(*p);
                stopTimer();
                break;
            }
            (void)AppendBundle(body, *p);
        }
        runtime::Spawn(roundTrip(shared_from_this(), std::move(body)));
    }

    static Task<void> roundTrip(std::shared_ptr<requestClientSession> self, std::vector<uint8_t> body) {
        xhttp::Request req;
        req.Method = "POST";
        req.Host = self->client_->where.authority;
        req.Path = self->client_->where.path;
        req.RawQuery = self->client_->where.rawQuery;
        req.Header.Set("X-Session-ID", self->id_);
        req.Body = std::move(body);
        Result<xhttp::ExchangePtr> x = co_await self->client_->rt->RoundTrip(self->ctx_, std::move(req));
        if (!x) co_return;
        {
            std::unique_lock lock(self->addrMu_);
            self->local_ = (*x)->LocalAddr();
            self->remote_ = (*x)->RemoteAddr();
        }
        if (co_await (*x)->WaitResponse()) {
            std::vector<uint8_t> buf(32 * 1024), pending;
            for (;;) {
                net::IoResult r = co_await (*x)->Read(buf);
                pending.insert(pending.end(), buf.begin(), buf.begin() + r.n);
                size_t used = 0;
                bool stop = false;
                while (pending.size() - used >= 2) {
                    const size_t n = size_t(pending[used]) << 8 | pending[used + 1];
                    if (pending.size() - used - 2 < n) break;
                    std::vector<uint8_t> packet(pending.begin() + used + 2, pending.begin() + used + 2 + n);
                    used += 2 + n;
                    if (co_await self->readerChan_.Push(std::move(packet), internal::Stops(self->ctx_))) {
                        stop = true;
                        break;
                    }
                }
                pending.erase(pending.begin(), pending.begin() + used);
                if (stop || r.err) break;
            }
        }
        (void)(*x)->Close();
    }

    static inline const Error kTimerFired = errors::Sentinel("mekya: timer");

    std::shared_ptr<Client::Impl> client_;
    const std::string id_;
    runtime::ContextPtr ctx_;
    runtime::CancelFunc cancel_;
    std::chrono::milliseconds pollingInterval_{}, maxWriteDelay_{};
    int maxRequestSize_ = 0;
    PacketQueue writerChan_{kQueue}, readerChan_{kQueue};
    std::optional<std::vector<uint8_t>> nextWrite_;  // the request loop's own
    deadline::PipeDeadline readDeadline_, writeDeadline_;
    mutable std::shared_mutex addrMu_;  // guards local_ and remote_
    net::AddrPtr local_, remote_;
};

// What Dial returns: the mKCP session, with the HTTP session's addresses.
class clientConn final : public net::Conn {
  public:
    clientConn(net::ConnPtr kcp, std::shared_ptr<requestClientSession> http)
        : kcp_(std::move(kcp)), http_(std::move(http)) {}
    ~clientConn() override { (void)Close(); }

    Task<net::IoResult> Read(std::span<uint8_t> p) override { return kcp_->Read(p); }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override { return kcp_->Write(p); }
    Error Close() override {
        if (closed_.exchange(true)) return Error();
        (void)http_->Close();
        return kcp_->Close();
    }
    net::AddrPtr LocalAddr() const override { return http_->HasAddrs() ? http_->LocalAddr() : kcp_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override {
        return http_->HasAddrs() ? http_->RemoteAddr() : kcp_->RemoteAddr();
    }
    Error SetDeadline(net::Deadline t) override { return kcp_->SetDeadline(t); }
    Error SetReadDeadline(net::Deadline t) override { return kcp_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return kcp_->SetWriteDeadline(t); }
    Error CloseWrite() override { return kcp_->CloseWrite(); }
    Task<Error> WaitReadable() override { return kcp_->WaitReadable(); }
    net::IoResult TryRead(std::span<uint8_t> p) override { return kcp_->TryRead(p); }
    runtime::Loop* Home() const override { return kcp_->Home(); }

  private:
    net::ConnPtr kcp_;
    std::shared_ptr<requestClientSession> http_;
    std::atomic<bool> closed_{false};
};

}  // namespace

Result<ClientPtr> NewClient(runtime::ContextPtr ctx, DialFunc dial, Config config) {
    Result<std::string> url = NormalizeURL(config.URL);
    if (!url) return url.Err();
    auto impl = std::make_shared<Client::Impl>();
    std::tie(impl->ctx, impl->cancel) = runtime::WithCancel(ctx ? ctx : runtime::Context::Background());
    config.URL = *url;
    impl->where = targetOf(*url);
    impl->rt = std::make_shared<alpnAwareRoundTripper>(std::move(dial), impl->where.address);
    impl->rt->Start(config.H2PoolSize);
    impl->config = std::move(config);
    auto c = std::shared_ptr<Client>(new Client());
    c->impl_ = std::move(impl);
    return c;
}

Client::~Client() { (void)Close(); }

Error Client::Close() {
    if (!impl_ || impl_->closed.exchange(true)) return Error();
    impl_->cancel();
    impl_->rt->Close();
    return Error();
}

Task<Result<net::ConnPtr>> Client::Dial(runtime::ContextPtr ctx) {
    if (Error err = impl_->ctx->Err()) co_return err;
    if (ctx && ctx->Err()) co_return ctx->Err();
    std::array<uint8_t, 16> id{};
    crypto::RandomBytes(id);
    auto session = std::make_shared<requestClientSession>(impl_, id);
    session->Start();
    Result<net::ConnPtr> kcp = mkcp::Dial(ctx ? ctx : runtime::Context::Background(), session, impl_->config.KCP);
    if (!kcp) {
        (void)session->Close();
        co_return kcp.Err();
    }
    co_return net::ConnPtr(std::make_shared<clientConn>(std::move(*kcp), std::move(session)));
}

namespace internal {

Result<net::ConnPtr> DialHTTPSession(Client& c) {
    if (Error err = c.impl_->ctx->Err()) return err;
    std::array<uint8_t, 16> id{};
    crypto::RandomBytes(id);
    auto session = std::make_shared<requestClientSession>(c.impl_, id);
    session->Start();
    return net::ConnPtr(session);
}

}  // namespace internal

}  // namespace core::mekya
