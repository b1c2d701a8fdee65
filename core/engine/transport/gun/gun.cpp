#include "core/engine/transport/gun/gun.h"

#include <cstring>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/tls/tls.h"

namespace core::gun {

const Error ErrInvalidLength = errors::Sentinel("invalid length");

namespace {

constexpr size_t kPrefix = 6;          // flag, length, field tag
constexpr size_t kMaxHeader = 6 + 10;  // and the longest varint
constexpr auto kConnectBudget = std::chrono::seconds(5);
const std::string kDefaultUserAgent = "grpc-go/1.36.0";

}  // namespace

std::string ServiceNameToPath(std::string_view serviceName) {
    if (serviceName.starts_with('/')) return std::string(serviceName);
    return "/" + std::string(serviceName) + "/Tun";
}

size_t UVarintLen(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

size_t PutHeader(std::span<uint8_t> out, uint64_t n) {
    const size_t v = UVarintLen(n);
    const uint64_t rest = 1 + v + n;
    out[0] = 0;
    out[1] = uint8_t(rest >> 24);
    out[2] = uint8_t(rest >> 16);
    out[3] = uint8_t(rest >> 8);
    out[4] = uint8_t(rest);
    out[5] = 0x0A;
    size_t i = kPrefix;
    while (n >= 0x80) {
        out[i++] = uint8_t(n | 0x80);
        n >>= 7;
    }
    out[i++] = uint8_t(n);
    return i;
}

Task<net::IoResult> MessageReader::Read(net::Conn& body, std::span<uint8_t> p) {
    while (remain_ == 0) {
        uint8_t prefix[kPrefix];
        net::IoResult r = co_await net::ReadFull(body, prefix);
        if (r.err) {
            if (errors::Is(r.err, errors::ErrUnexpectedEOF)) r.err = errors::ErrEOF;
            co_return net::IoResult{0, r.err};
        }
        uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            uint8_t b = 0;
            if (shift > 63) co_return net::IoResult{0, ErrInvalidLength};
            const net::IoResult one = co_await net::ReadFull(body, std::span<uint8_t>(&b, 1));
            if (one.err) co_return net::IoResult{0, ErrInvalidLength};
            v |= uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) break;
        }
        remain_ = v;
    }
    if (p.empty()) co_return net::IoResult{};
    net::IoResult r = co_await body.Read(p.first(std::min<uint64_t>(p.size(), remain_)));
    remain_ -= r.n;
    co_return r;
}

namespace {

// One call's stream, client or server side. The client's stream arrives from the background
// task that dials and opens the request; reads and writes wait for it.
class gunConn final : public net::Conn, public std::enable_shared_from_this<gunConn> {
  public:
    explicit gunConn(bool server) : server_(server) {}

    void Ready(http2::StreamPtr s, Error err) {
        std::vector<runtime::Signal> waiters;
        bool closeIt = false;
        {
            std::lock_guard lock(mu_);
            stream_ = std::move(s);
            initErr_ = err;
            ready_ = true;
            waiters.swap(waiters_);
            closeIt = closed_ && stream_;
            if (stream_ && readDeadline_ != net::Deadline{}) (void)stream_->SetReadDeadline(readDeadline_);
            if (stream_ && writeDeadline_ != net::Deadline{}) (void)stream_->SetWriteDeadline(writeDeadline_);
        }
        if (closeIt) (void)stream_->Close();
        for (runtime::Signal& w : waiters) w.Fire();
    }
    void SetOnClose(std::function<void()> f) { onClose_ = std::move(f); }
    // The handler returned: the response must not be written any more.
    void HandlerDone() {
        std::lock_guard lock(mu_);
        handlerDone_ = true;
    }

    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        http2::StreamPtr s = co_await stream();
        if (!s) co_return net::IoResult{0, initErr()};
        net::IoResult r = co_await reader_.Read(*s, p);
        if (server_ && r.err && !errors::Is(r.err, errors::ErrEOF) && !errors::Is(r.err, ErrInvalidLength))
            r.err = errors::Wrap(gofmt::Sprintf("h2: %s", r.err.Message()), r.err);
        co_return r;
    }

    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        http2::StreamPtr s = co_await stream();
        if (!s) co_return net::IoResult{0, initErr()};
        if (handlerFinished()) co_return net::IoResult{0, net::ErrClosed};
        pool::Bytes b = pool::Get(kMaxHeader + p.size());
        const size_t h = PutHeader(b.span(), p.size());
        if (!p.empty()) std::memcpy(b.span().data() + h, p.data(), p.size());
        net::IoResult w = co_await s->Write(b.span().first(h + p.size()));
        (void)pool::Put(std::move(b));
        if (w.err) {
            if (Error e = initErr()) w.err = e;
            co_return net::IoResult{w.n > h ? w.n - h : 0, w.err};
        }
        co_return net::IoResult{p.size(), Error()};
    }

    Error Close() override {
        http2::StreamPtr s;
        std::function<void()> onClose;
        {
            std::lock_guard lock(mu_);
            if (closed_) return Error();
            closed_ = true;
            s = stream_;
            onClose = std::move(onClose_);
        }
        Error err = s ? s->Close() : Error();
        if (onClose) onClose();
        return err;
    }
    Error CloseWrite() override {
        http2::StreamPtr s = current();
        if (!s || handlerFinished()) return Error();
        return s->CloseWrite();
    }
    net::AddrPtr LocalAddr() const override {
        http2::StreamPtr s = current();
        return s ? s->LocalAddr() : nullptr;
    }
    net::AddrPtr RemoteAddr() const override {
        http2::StreamPtr s = current();
        return s ? s->RemoteAddr() : nullptr;
    }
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
    runtime::Loop* Home() const override {
        http2::StreamPtr s = current();
        return s ? s->Home() : nullptr;
    }

  private:
    http2::StreamPtr current() const {
        std::lock_guard lock(mu_);
        return stream_;
    }
    Error initErr() const {
        std::lock_guard lock(mu_);
        if (initErr_) return initErr_;
        return closed_ ? net::ErrClosed : Error();
    }
    bool handlerFinished() const {
        std::lock_guard lock(mu_);
        return handlerDone_;
    }
    Task<http2::StreamPtr> stream() {
        std::optional<runtime::Signal> wait;
        {
            std::lock_guard lock(mu_);
            if (ready_) co_return closed_ ? nullptr : stream_;
            wait.emplace();
            waiters_.push_back(*wait);
        }
        co_await wait->Wait();
        std::lock_guard lock(mu_);
        co_return closed_ ? nullptr : stream_;
    }

    const bool server_;
    MessageReader reader_;   // the one reader's
    mutable std::mutex mu_;  // guards the fields below; never held across a wait
    http2::StreamPtr stream_;
    Error initErr_;
    bool ready_ = false;
    bool closed_ = false;
    bool handlerDone_ = false;
    std::vector<runtime::Signal> waiters_;
    std::function<void()> onClose_;
    net::Deadline readDeadline_{}, writeDeadline_{};
};

Task<void> openCall(TransportPtr t, std::shared_ptr<gunConn> c, http2::Request req) {
    Result<http2::ClientConnPtr> h = co_await t->Connection();
    if (!h) {
        c->Ready(nullptr, h.Err());
        co_return;
    }
    Result<http2::StreamPtr> s = co_await (*h)->Open(std::move(req));
    if (!s) {
        c->Ready(nullptr, s.Err());
        co_return;
    }
    c->Ready(*s, Error());
}

}  // namespace

// ---- Transport

std::shared_ptr<Transport> NewTransport(DialFunc dial, std::shared_ptr<const vmess::TLSConfig> tls,
                                        Config config) {
    auto t = std::shared_ptr<Transport>(new Transport());
    t->dial_ = std::move(dial);
    t->tls_ = std::move(tls);
    t->path_ = ServiceNameToPath(config.ServiceName.empty() ? "GunService" : config.ServiceName);
    t->config_ = std::move(config);
    return t;
}

net::ConnPtr Transport::Dial() {
    auto c = std::make_shared<gunConn>(false);
    count_.fetch_add(1);
    c->SetOnClose([weak = std::weak_ptr<Transport>(shared_from_this())] {
        if (auto t = weak.lock()) t->count_.fetch_sub(1);
    });
    http2::Request req{"POST",
                       "https",
                       config_.Host,
                       path_,
                       {{"content-type", "application/grpc"},
                        {"user-agent", config_.UserAgent.empty() ? kDefaultUserAgent : config_.UserAgent}}};
    runtime::Spawn(openCall(shared_from_this(), c, std::move(req)));
    return c;
}

Error Transport::Close() {
    if (closed_.exchange(true)) return Error();
    http2::ClientConnPtr conn;
    {
        std::lock_guard lock(mu_);
        conn = std::move(conn_);
    }
    if (conn) conn->Close();
    return Error();
}

Task<Result<http2::ClientConnPtr>> Transport::Connection() {
    auto self = shared_from_this();
    for (;;) {
        std::optional<runtime::Signal> wait;
        {
            std::lock_guard lock(mu_);
            if (closed_.load()) co_return net::ErrClosed;
            if (conn_ && conn_->Usable()) co_return conn_;
            if (connecting_) {
                wait.emplace();
                waiters_.push_back([w = *wait] { w.Fire(); });
            } else {
                connecting_ = true;
            }
        }
        if (wait) {
            co_await wait->Wait();
            std::lock_guard lock(mu_);
            if (conn_ && conn_->Usable()) co_return conn_;
            if (lastErr_) co_return lastErr_;
            continue;
        }
        Result<http2::ClientConnPtr> made = co_await connect();
        std::vector<std::function<void()>> waiters;
        {
            std::lock_guard lock(mu_);
            connecting_ = false;
            waiters.swap(waiters_);
            if (made) {
                if (closed_.load()) {
                    (*made)->Close();
                    made = net::ErrClosed;
                } else {
                    conn_ = *made;
                }
            }
            lastErr_ = made ? Error() : made.Err();
        }
        for (auto& w : waiters) w();
        co_return made;
    }
}

Task<Result<http2::ClientConnPtr>> Transport::connect() {
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), kConnectBudget);
    Result<net::ConnPtr> conn = co_await dial_(ctx, "tcp", "");
    if (!conn) {
        cancel();
        co_return conn.Err();
    }
    net::ConnPtr c = *conn;
    if (tls_) {
        Result<net::ConnPtr> secured = co_await vmess::StreamTLSConn(ctx, c, *tls_);
        if (!secured) {
            cancel();
            (void)c->Close();
            co_return secured.Err();
        }
        c = *secured;
        if (!tls_->ShadowTLS && !tls_->Restls && !tls_->Reality && !tls_->TLSMirror) {
            std::optional<stdtls::ConnectionState> st = stdtls::FindConnectionState(c);
            const std::string alpn =
                st ? st->NegotiatedProtocol : tls::GetTLSConnectionState(c).NegotiatedProtocol;
            if (alpn != "h2") {
                cancel();
                (void)c->Close();
                co_return gofmt::Errorf("http2: unexpected ALPN protocol %s, want %s", alpn, "h2");
            }
        }
    }
    cancel();
    http2::ClientOptions options;
    options.pingInterval = std::chrono::seconds(config_.PingInterval);
    co_return http2::NewClientConn(c, options);
}

// ---- Client

std::shared_ptr<Client> NewClient(Client::Maker maker, int maxConnections, int minStreams, int maxStreams) {
    auto c = std::shared_ptr<Client>(new Client());
    if (maxConnections == 0 && minStreams == 0 && maxStreams == 0) maxConnections = 1;
    c->maxConnections_ = maxConnections;
    c->minStreams_ = minStreams;
    c->maxStreams_ = maxStreams;
    c->maker_ = std::move(maker);
    return c;
}

net::ConnPtr Client::Dial() {
    TransportPtr chosen;
    {
        std::lock_guard lock(mu_);
        TransportPtr least;
        for (const TransportPtr& t : transports_) {
            if (!least || t->Count() < least->Count()) least = t;
        }
        auto fresh = [&] {
            transports_.push_back(maker_());
            return transports_.back();
        };
        if (!least) {
            chosen = fresh();
        } else if (least->Count() == 0) {
            chosen = least;
        } else if (maxConnections_ > 0) {
            chosen =
                int(transports_.size()) >= maxConnections_ || least->Count() < minStreams_ ? least : fresh();
        } else {
            chosen = maxStreams_ > 0 && least->Count() < maxStreams_ ? least : fresh();
        }
    }
    return chosen->Dial();
}

Error Client::Close() {
    std::vector<TransportPtr> all;
    {
        std::lock_guard lock(mu_);
        all.swap(transports_);
    }
    std::vector<Error> errs;
    for (const TransportPtr& t : all) {
        if (Error e = t->Close()) errs.push_back(e);
    }
    return errors::Join(errs);
}

size_t Client::Transports() const {
    std::lock_guard lock(mu_);
    return transports_.size();
}

// ---- server

http2::Handler NewServerHandler(std::string serviceName, StreamHandler handler, http2::Handler fallback) {
    std::string path = ServiceNameToPath(serviceName);
    if (!fallback) {
        fallback = [](http2::StreamPtr s) -> Task<void> {
            if (!s->Respond(404, {{"content-type", "text/plain; charset=utf-8"}})) {
                const std::string body = "404 page not found\n";
                (void)co_await s->Write({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
            }
        };
    }
    return [path = std::move(path), handler = std::move(handler),
            fallback = std::move(fallback)](http2::StreamPtr s) -> Task<void> {
        const http2::Request& req = s->Req();
        if (req.path != path || req.method != "POST" ||
            !http2::Get(req.headers, "content-type").starts_with("application/grpc")) {
            co_await fallback(std::move(s));
            co_return;
        }
        // A stock gRPC client wants a status at the end; gun clients ignore it.
        s->SetTrailers({{"grpc-status", "0"}});
        if (s->Respond(200, {{"content-type", "application/grpc"}, {"te", "trailers"}})) co_return;
        auto c = std::make_shared<gunConn>(true);
        c->Ready(s, Error());
        co_await handler(c);
        c->HandlerDone();
    };
}

}  // namespace core::gun
