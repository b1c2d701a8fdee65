// The server: a TLS 1.3 server whose hello check and ServerHello random carry the authenticator.
// A client that fails the check before the server wrote anything is relayed to the real site with
// every byte it sent.

#include <cstring>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/bufio.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/reality.h"
#include "core/engine/transport/jls/internal.h"

namespace core::jls {

const Error ErrRelayedToFallback = errors::Sentinel("jls: connection relayed to fallback");

namespace {

const Error ErrClientNotAuthenticated = errors::Sentinel("jls: client failed authentication");

// Keeps every byte read, and whether anything was written, until the handshake has ended.
class handshakeRecorderConn final : public net::Conn {
  public:
    explicit handshakeRecorderConn(net::ConnPtr conn) : conn_(std::move(conn)) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        auto r = co_await conn_->Read(p);
        if (recording_) buffer_.insert(buffer_.end(), p.begin(), p.begin() + static_cast<long>(r.n));
        co_return r;
    }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        auto r = co_await conn_->Write(p);
        if (recording_ && r.n) wrote_ = true;
        co_return r;
    }
    Error Close() override { return conn_->Close(); }
    Error CloseWrite() override { return conn_->CloseWrite(); }
    net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
    Error SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
    Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
    net::ConnPtr Upstream() const override { return conn_; }
    // Once recording has ended, the stream's reads may wait and drain without holding a buffer.
    Task<Error> WaitReadable() override {
        if (recording_) co_return net::ErrUnsupported;
        co_return co_await conn_->WaitReadable();
    }
    net::IoResult TryRead(std::span<uint8_t> p) override {
        if (recording_) return net::IoResult{0, net::ErrUnsupported};
        return conn_->TryRead(p);
    }
    // Copy loops must not read past the recorder while it records.
    bool ReaderReplaceable() const override { return !recording_; }
    bool WriterReplaceable() const override { return !recording_; }

    // Ends recording and hands over what was read.
    Bytes stop() {
        recording_ = false;
        return std::move(buffer_);
    }
    bool wrote() const { return wrote_; }

  private:
    net::ConnPtr conn_;
    Bytes buffer_;
    bool recording_ = true;
    bool wrote_ = false;
};

class rateLimitedConn final : public net::Conn {
  public:
    rateLimitedConn(net::ConnPtr conn, uint64_t rateBps)
        : conn_(std::move(conn)), readLimiter_(rateBps), writeLimiter_(rateBps), burst_(BurstOf(rateBps)) {
        std::tie(ctx_, cancel_) = runtime::WithCancel(runtime::Context::Background());
    }
    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        auto r = co_await conn_->Read(p.first(std::min(p.size(), burst_)));
        if (r.n) {
            if (Error err = co_await wait(readLimiter_, r.n); err && !r.err) r.err = err;
        }
        co_return r;
    }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        size_t done = 0;
        while (done < p.size()) {
            const size_t n = std::min(burst_, p.size() - done);
            Error waited = co_await wait(writeLimiter_, n);
            if (waited) co_return net::IoResult{done, waited};
            auto w = co_await conn_->Write(p.subspan(done, n));
            done += w.n;
            if (w.err) co_return net::IoResult{done, w.err};
            if (w.n < n) co_return net::IoResult{done, errors::ErrShortWrite};
        }
        co_return net::IoResult{done, Error()};
    }
    Error Close() override {
        cancel_();
        return conn_->Close();
    }
    Error CloseWrite() override {
        Error err = conn_->CloseWrite();
        return errors::Is(err, net::ErrUnsupported) ? Close() : err;
    }
    net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
    Error SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
    Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
    net::ConnPtr Upstream() const override { return conn_; }

  private:
    Task<Error> wait(BitRateLimiter& limiter, size_t n) {
        auto delay = limiter.Reserve(BitRateLimiter::Clock::now(), n);
        if (delay <= BitRateLimiter::Clock::duration::zero()) co_return Error();
        co_return co_await runtime::Sleep(ctx_, delay);
    }

    net::ConnPtr conn_;
    runtime::ContextPtr ctx_;
    runtime::CancelFunc cancel_;
    BitRateLimiter readLimiter_, writeLimiter_;
    size_t burst_;
};

Task<Result<net::ConnPtr>> relayFallback(runtime::ContextPtr ctx, net::ConnPtr conn, Bytes recorded,
                                         const ServerConfig& config) {
    Result<net::ConnPtr> dest = co_await config.DialContext(ctx, "tcp", config.Dest);
    if (!dest) co_return dest.Err();
    net::ConnPtr client = net::NewCachedConn(std::move(conn), std::move(recorded));
    net::ConnPtr site = NewRateLimitedConn(std::move(*dest), config.RateLimit);
    Error err = co_await net::RelayContext(std::move(ctx), std::move(client), std::move(site));
    co_return err ? err : ErrRelayedToFallback;
}

}  // namespace

size_t BurstOf(uint64_t rateBps) { return static_cast<size_t>(std::clamp<uint64_t>(rateBps / 800, 1, 65536)); }

BitRateLimiter::Clock::duration BitRateLimiter::Reserve(Clock::time_point now, size_t n) {
    std::lock_guard lock(mu_);
    const Clock::time_point start = std::max(next_, now);
    next_ = start + std::chrono::nanoseconds(uint64_t{n} * 8'000'000'000ULL / rateBps_);
    return start - now;
}

net::ConnPtr NewRateLimitedConn(net::ConnPtr conn, uint64_t rateBps) {
    if (rateBps == 0) return conn;
    return std::make_shared<rateLimitedConn>(std::move(conn), rateBps);
}

Result<ServerConfigPtr> NewServerConfig(std::string serverName, std::string dest, std::vector<User> users,
                                        uint64_t rateLimit, DialFunc dial,
                                        std::optional<std::vector<std::string>> alpn) {
    if (dest.empty()) return errors::New("jls: dest is required");
    Result<netip::HostPort> hostPort = netip::SplitHostPort(dest);
    if (!hostPort) return gofmt::Errorf("jls: invalid dest address: %w", hostPort.Err());
    if (users.empty()) return errors::New("jls: at least one user is required");
    for (const User& u : users) {
        if (u.Name.empty()) return errors::New("jls: username is required");
        if (u.Password.empty()) return errors::New("jls: password is required");
    }
    if (!dial) return errors::New("jls: dial context is required");
    Result<ca::KeyPair> pair = ca::NewRandomTLSKeyPair("p256");
    if (!pair) return gofmt::Errorf("jls: generate TLS certificate: %w", pair.Err());
    Result<stdtls::Certificate> cert = stdtls::X509KeyPair(pair->CertificatePEM, pair->PrivateKeyPEM);
    if (!cert) return gofmt::Errorf("jls: parse TLS certificate: %w", cert.Err());
    auto tlsConfig = std::make_shared<tls::ServerConfig>();
    tlsConfig->Certificates = {std::move(*cert)};
    tlsConfig->NextProtos = alpn ? *alpn : std::vector<std::string>{"h2", "http/1.1"};
    tlsConfig->Time = [] { return tls::Now(); };
    auto c = std::make_shared<ServerConfig>();
    c->TLSConfig = std::move(tlsConfig);
    c->Users = std::move(users);
    c->ServerName = serverName.empty() ? hostPort->host : std::move(serverName);
    c->Dest = std::move(dest);
    c->RateLimit = rateLimit;
    c->DialContext = std::move(dial);
    return ServerConfigPtr(std::move(c));
}

Task<Result<net::ConnPtr>> Server(runtime::ContextPtr ctx, net::ConnPtr conn, ServerConfigPtr config) {
    if (!config || !config->TLSConfig) co_return errors::New("jls: nil server config");
    // The hooks of this connection: the user whose key opened the client's random answers.
    auto settings = std::make_shared<tls::ServerConfig>(*config->TLSConfig);
    BindServerHooks(*settings, config->Users);
    auto recorder = std::make_shared<handshakeRecorderConn>(conn);
    tls::TLSConnPtr tlsConn = tls::Server(recorder, std::move(settings));
    (void)conn->SetDeadline(std::chrono::steady_clock::now() + config->HandshakeTimeout);
    Error err = co_await tlsConn->Handshake(ctx);
    (void)conn->SetDeadline(net::Deadline{});
    Bytes recorded = recorder->stop();
    if (err) {
        // The client has seen our bytes: handing it to the site now would show two servers. One
        // that ran out of time is dropped, not given a second, unlimited life at the site.
        if (recorder->wrote() || errors::Is(err, net::ErrDeadlineExceeded)) co_return err;
        co_return co_await relayFallback(std::move(ctx), std::move(conn), std::move(recorded), *config);
    }
    if (tlsConn->State().JLS != tls::JLSStatus::Authenticated) co_return ErrAuthenticationFailed;
    co_return net::ConnPtr(std::move(tlsConn));
}

void BindServerHooks(tls::ServerConfig& cfg, std::vector<User> users) {
    auto all = std::make_shared<const std::vector<User>>(std::move(users));
    auto chosen = std::make_shared<const User*>(nullptr);
    cfg.VerifyClientHello = [all, chosen](const tls::ClientHelloMsg& hello,
                                          tls::ConnectionState& state) -> Error {
        // A resumed hello's random was made before its binder, which covers it.
        Result<Bytes> auth = AuthData(tls::HelloWithZeroBinders(hello), 1);
        if (!auth) return auth.Err();
        for (const User& u : *all) {
            if (CheckFakeRandom(u, hello.Random, *auth)) {
                *chosen = &u;
                state.JLS = tls::JLSStatus::Authenticated;
                state.JLSUser = u.Name;
                return Error();
            }
        }
        state.JLS = tls::JLSStatus::Rejected;
        return ErrClientNotAuthenticated;
    };
    cfg.ServerRandomGenerator = [all, chosen](ByteView serverHello, std::span<uint8_t> random,
                                              const tls::ConnectionState&) -> Error {
        if (!*chosen) return ErrClientNotAuthenticated;
        Result<Bytes> auth = AuthData(serverHello, 2);
        if (!auth) return auth.Err();
        Result<std::array<uint8_t, 32>> fake = BuildFakeRandom(**chosen, random.first(16), *auth);
        if (!fake) return fake.Err();
        std::memcpy(random.data(), fake->data(), 32);
        return Error();
    };
}

std::pair<std::string, bool> UserFromConn(const net::ConnPtr& conn) {
    for (net::ConnPtr c = conn; c; c = c->Upstream()) {
        auto* t = dynamic_cast<const tls::Conn*>(c.get());
        if (!t) continue;
        tls::ConnectionState st = t->State();
        if (st.JLS == tls::JLSStatus::None) continue;
        if (st.JLS == tls::JLSStatus::Authenticated && !st.JLSUser.empty()) return {st.JLSUser, true};
        return {"", false};
    }
    return {"", false};
}

}  // namespace core::jls
