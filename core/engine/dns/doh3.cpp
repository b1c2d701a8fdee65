// DNS over HTTPS on HTTP/3: the transport that keeps one QUIC connection with HTTP/3 on it (redialled
// when it has ended) and the race of a QUIC against a TLS handshake that decides whether a client
// uses it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/http3/http3.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/quic/core_tls.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/dns/doh_http.h"
#include "core/engine/log/log.h"

namespace core::dns {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTLSProbeLimit = std::chrono::seconds(10);

// A QUIC connection to resolved over a socket of the dialer; the connection owns the socket.
Task<Result<quic::ConnectionPtr>> dialQuic(ContextPtr ctx, const std::shared_ptr<DNSDialer>& dialer,
                                           const std::string& resolved, const quic::TlsConfig& tls,
                                           const quic::Config& config) {
    Result<netip::AddrPort> ap = netip::ParseAddrPort(resolved);
    if (!ap) co_return ap.Err();
    Result<net::PacketConnPtr> pc = co_await dialer->ListenPacket(ctx, "udp", resolved);
    if (!pc) co_return pc.Err();
    Result<quic::ConnectionPtr> c = co_await quic::Dial(ctx, *pc, net::UDPAddr(*ap), tls, config, true);
    if (!c) {
        (void)(*pc)->Close();
        co_return c.Err();
    }
    co_return *c;
}

// The QUIC side of the core's TLS settings: their checks, the URL's host as the name, ALPN "h3".
Result<quic::TlsConfig> quicTLS(const std::shared_ptr<const stdtls::Config>& tls,
                                std::shared_ptr<quic::SessionCache> sessions) {
    Result<quic::TlsConfig> q = quic::ClientTlsFromCore(tls);
    if (!q) return q.Err();
    q->alpn = {"h3"};
    q->sessionCache = std::move(sessions);
    return q;
}

class http3Transport final : public roundTripper, public std::enable_shared_from_this<http3Transport> {
  public:
    http3Transport(http3Settings settings, quic::TlsConfig tls) : s_(std::move(settings)), tls_(std::move(tls)) {
        config_.keepAlivePeriod = s_.keepAlive;
    }
    ~http3Transport() override { Close(); }

    Task<Result<httpResponse>> RoundTrip(ContextPtr ctx, const httpRequest& req) override {
        auto self = shared_from_this();
        std::shared_ptr<session> sess;
        {
            std::lock_guard lock(mu_);
            if (closed_) co_return net::ErrClosed;
            if (cur_ && !cur_->conn->CloseError()) sess = cur_;
        }
        if (!sess) {
            // No open connection to send on: open one.
            Result<std::shared_ptr<session>> fresh = co_await dial(ctx);
            if (!fresh) co_return fresh.Err();
            sess = *fresh;
        }
        // The exchange itself runs on the session's loop: one hop there and back.
        http3::Request r;
        // A "GET_0RTT" request is a GET that may go in early data, as every request on a connection
        // still in its handshake does.
        r.Method = "GET";
        r.Scheme = "https";
        r.Authority = req.url.Host();
        r.Path = req.url.RequestURI();
        r.Header.push_back({"accept", "application/dns-message"});
        sess->inflight.fetch_add(1);
        Result<http3::Response> resp = co_await sess->h3->RoundTrip(ctx, std::move(r));
        sess->inflight.fetch_sub(1);
        if (!resp) {
            if (errors::Is(resp.Err(), http3::ErrBodyTooLarge)) co_return errors::Make<bodyError>(resp.Err());
            co_return resp.Err();
        }
        httpResponse out;
        out.status = resp->StatusCode;
        out.body.assign(resp->Body.begin(), resp->Body.end());
        co_return out;
    }

    void CloseIdleConnections() override {
        std::shared_ptr<session> idle;
        {
            std::lock_guard lock(mu_);
            if (cur_ && cur_->inflight.load() == 0) idle = std::move(cur_);
        }
        if (idle) idle->end();
    }

    void Close() override {
        std::shared_ptr<session> last;
        {
            std::lock_guard lock(mu_);
            closed_ = true;
            last = std::move(cur_);
        }
        if (last) last->end();
    }

    bool HTTP3() const override { return true; }

  private:
    struct session {
        quic::ConnectionPtr conn;
        http3::ClientConnPtr h3;
        std::atomic<int> inflight{0};
        void end() {
            h3->Close();
            (void)conn->CloseWithError(0, "");
        }
    };

    Task<Result<std::shared_ptr<session>>> dial(ContextPtr ctx) {
        runtime::AsyncLockGuard dialing = co_await runtime::Acquire(dialMu_);
        {
            std::lock_guard lock(mu_);
            if (closed_) co_return net::ErrClosed;
            // Another request opened one while this waited.
            if (cur_ && !cur_->conn->CloseError()) co_return cur_;
        }
        runtime::Loop* home = runtime::CurrentLoop();
        if (!home) home = &runtime::NextLoop();
        Result<std::shared_ptr<session>> sess = co_await boost::asio::co_spawn(
            runtime::LoopExecutor(*home), open(ctx), boost::asio::use_awaitable);
        if (!sess) co_return sess.Err();
        std::shared_ptr<session> old;
        {
            std::lock_guard lock(mu_);
            if (closed_) {
                (*sess)->end();
                co_return net::ErrClosed;
            }
            old = std::exchange(cur_, *sess);
        }
        if (old) old->end();
        co_return *sess;
    }

    // On home, where the connection and its HTTP/3 session then live.
    Task<Result<std::shared_ptr<session>>> open(ContextPtr ctx) {
        Result<quic::ConnectionPtr> c = co_await dialQuic(ctx, s_.dialer, s_.resolved, tls_, config_);
        if (!c) co_return c.Err();
        http3::Limits limits;
        limits.maxHeaderBytes = kMaxResponseHeader;
        limits.maxBodyBytes = kMaxResponseBody;
        Result<http3::ClientConnPtr> h3 = co_await http3::NewClientConn(*c, limits);
        if (!h3) {
            (void)(*c)->CloseWithError(0, "");
            co_return h3.Err();
        }
        auto sess = std::make_shared<session>();
        sess->conn = *c;
        sess->h3 = *h3;
        co_return sess;
    }

    const http3Settings s_;
    const quic::TlsConfig tls_;
    quic::Config config_;
    std::mutex mu_;  // guards closed_ and cur_
    bool closed_ = false;
    std::shared_ptr<session> cur_;
    runtime::AsyncMutex dialMu_;  // held while a connection is opened
};

// What the first probe of the race to finish says.
struct raceState {
    runtime::Signal done;
    std::atomic<bool> taken{false};
    bool fromQUIC = false;
    Error err;
    // The first report wins; later ones are dropped.
    void report(bool quicProbe, Error e) {
        if (taken.exchange(true)) return;
        fromQUIC = quicProbe;
        err = std::move(e);
        done.Fire();
    }
};

Task<void> quicProbe(ContextPtr ctx, std::shared_ptr<DNSDialer> dialer, std::string resolved, std::string addr,
                     quic::TlsConfig tls, std::shared_ptr<raceState> race) {
    const Clock::time_point start = Clock::now();
    // Without a session to resume, the dial returns once the handshake is done.
    const quic::Config config;
    Result<quic::ConnectionPtr> c = co_await dialQuic(ctx, dialer, resolved, tls, config);
    if (!c) {
        race->report(true, gofmt::Errorf("opening QUIC connection to %s: %w", addr, c.Err()));
        co_return;
    }
    (void)(*c)->CloseWithError(0, "");
    race->report(true, Error());
    log::Debugln("elapsed on establishing a QUIC connection: %s", Clock::now() - start);
}

Task<void> tlsProbe(ContextPtr ctx, std::shared_ptr<DNSDialer> dialer, std::string address,
                    std::shared_ptr<const stdtls::Config> tls, std::shared_ptr<raceState> race) {
    const Clock::time_point start = Clock::now();
    auto [tctx, cancel] = runtime::WithTimeout(ctx, kTLSProbeLimit);
    Error err;
    Result<net::ConnPtr> c = co_await dialer->DialContext(tctx, "tcp", address);
    if (!c) {
        err = c.Err();
    } else {
        stdtls::ConnPtr t = stdtls::Client(*c, tls);
        err = co_await t->Handshake(tctx);
        t->Close();
    }
    cancel();
    if (err) {
        race->report(false, gofmt::Errorf("opening TLS connection: %w", err));
        co_return;
    }
    race->report(false, Error());
    log::Debugln("elapsed on establishing a TLS connection: %s", Clock::now() - start);
}

}  // namespace

Result<roundTripperPtr> newHTTP3Transport(http3Settings settings) {
    Result<quic::TlsConfig> tls = quicTLS(settings.tls, settings.sessions);
    if (!tls) return tls.Err();
    return roundTripperPtr(std::make_shared<http3Transport>(std::move(settings), std::move(*tls)));
}

Task<Result<std::string>> probeH3(ContextPtr ctx, const std::shared_ptr<DNSDialer>& dialer, const dohURL& url,
                                  std::shared_ptr<const stdtls::Config> tls, bool h3Only) {
    Result<net::ConnPtr> udp = co_await dialer->DialContext(ctx, "udp", url.DialAddress());
    if (!udp) co_return gofmt::Errorf("failed to dial: %w", udp.Err());
    const std::string resolved = (*udp)->RemoteAddr()->String();
    (void)(*udp)->Close();
    if (h3Only) co_return resolved;

    // The probes keep no sessions: each measures a full handshake.
    auto probeTLS = std::make_shared<stdtls::Config>(*tls);
    probeTLS->ClientSessionCache = nullptr;
    Result<quic::TlsConfig> qtls = quicTLS(tls, nullptr);
    if (!qtls) co_return qtls.Err();

    auto race = std::make_shared<raceState>();
    runtime::Spawn(quicProbe(ctx, dialer, resolved, url.String(), std::move(*qtls), race));
    runtime::Spawn(tlsProbe(ctx, dialer, url.DialAddress(), probeTLS, race));
    co_await race->done.Wait();
    if (race->fromQUIC) {
        if (race->err) co_return race->err;
        co_return resolved;
    }
    if (race->err) {
        log::Debugln("probing TLS: %v", race->err);
        co_return resolved;
    }
    co_return errors::New("TLS was faster than QUIC, prefer it");
}

}  // namespace core::dns
