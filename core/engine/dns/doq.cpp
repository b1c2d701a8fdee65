// The DoQ nameserver client. Queries go out with id 0 (RFC 9250 asks for it) and come back with the
// caller's id; a query that fails on a connection the client already had is tried again, at most
// twice, on a new one when the failure says the old one is merely gone.

#include "core/engine/dns/doq.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/quic/core_tls.h"
#include "core/engine/common/quic/quic.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/dns/dialer.h"
#include "core/engine/log/log.h"

namespace core::dns {

namespace {

constexpr size_t kMaxDoQMessage = 65535;
// RFC 9250 section 4.3: DOQ_NO_ERROR and DOQ_INTERNAL_ERROR.
constexpr uint64_t kNoError = 0;
constexpr uint64_t kInternalError = 1;

class dnsOverQUIC final : public dnsClient {
  public:
    dnsOverQUIC(std::string addr, std::shared_ptr<DNSDialer> dialer, bool skipCertVerify,
                std::string nameCertVerify)
        : addr(std::move(addr)),
          dialer(std::move(dialer)),
          skipCertVerify(skipCertVerify),
          nameCertVerify(std::move(nameCertVerify)) {
        quicConfig.keepAlivePeriod = std::chrono::seconds(20);
    }
    // A client that is dropped closes its connection.
    ~dnsOverQUIC() override { (void)Close(); }

    std::string Address() const override { return addr; }
    Task<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& m) override;
    void ResetConnection() override { closeConnWithError(Error(), nullptr); }

    Error Close() {
        quic::ConnectionPtr c;
        {
            std::lock_guard lock(connMu);
            c = std::move(conn);
        }
        if (!c) return Error();
        return c->CloseWithError(kNoError, "");
    }

  private:
    bool hasConnection() {
        std::lock_guard lock(connMu);
        return conn != nullptr;
    }
    // One send; used is the connection it went on (none when it got that far).
    Task<Result<Msg>> exchangeQUIC(ContextPtr ctx, const Msg& m, quic::ConnectionPtr& used);
    struct Exchanged {
        bool opened = false;  // a stream was had; body: its answer or why not
        Result<std::vector<uint8_t>> body;
    };
    // Opens a stream on cn and exchanges frame over it.
    static Task<Exchanged> exchangeVia(ContextPtr ctx, quic::ConnectionPtr cn, std::vector<uint8_t> frame,
                                       std::string addr);
    // Writes the query and reads the answer's bytes.
    static Task<Result<std::vector<uint8_t>>> exchangeOn(quic::StreamPtr stream, std::vector<uint8_t> frame,
                                                         std::string addr);
    Task<Result<quic::ConnectionPtr>> getConnection(ContextPtr ctx, bool useCached);
    Task<Result<quic::ConnectionPtr>> openConnection(ContextPtr ctx);
    // Closes used (code 1 with an error, 0 without) and forgets it when it is the shared one; with
    // used null, the shared connection.
    void closeConnWithError(const Error& err, const quic::ConnectionPtr& used);

    std::mutex connMu;  // guards conn and quicConfig
    quic::ConnectionPtr conn;
    quic::Config quicConfig;
    // Held while a connection is opened, so that queries that found none share the one opened.
    runtime::AsyncMutex openMu;
    const std::string addr;
    const std::shared_ptr<DNSDialer> dialer;
    const bool skipCertVerify;
    const std::string nameCertVerify;
};

Task<Result<Msg>> dnsOverQUIC::ExchangeContext(ContextPtr ctx, const Msg& m) {
    Msg q = m;
    const uint16_t id = q.Id;
    q.Id = 0;
    const bool had = hasConnection();
    quic::ConnectionPtr used;
    Result<Msg> reply = co_await exchangeQUIC(ctx, q, used);
    for (int retries = 0; had && !reply && isQUICRetryError(reply.Err()) && !ctx->Done() && retries < 2;
         ++retries) {
        log::Debugln("re-creating the QUIC connection and retrying due to %v", reply.Err());
        closeConnWithError(reply.Err(), used);
        used.reset();
        reply = co_await exchangeQUIC(ctx, q, used);
    }
    if (!reply) {
        if (used) closeConnWithError(reply.Err(), used);
        co_return reply.Err();
    }
    reply->Id = id;
    co_return reply;
}

Task<Result<Msg>> dnsOverQUIC::exchangeQUIC(ContextPtr ctx, const Msg& m, quic::ConnectionPtr& used) {
    std::vector<uint8_t> packed;
    if (Error err = m.Pack(packed)) co_return gofmt::Errorf("failed to pack DNS message for DoQ: %w", err);
    if (packed.size() > kMaxDoQMessage)
        co_return gofmt::Errorf("DNS message is too large: %d > %d", packed.size(), kMaxDoQMessage);
    std::vector<uint8_t> frame(2 + packed.size());
    frame[0] = uint8_t(packed.size() >> 8);
    frame[1] = uint8_t(packed.size());
    std::copy(packed.begin(), packed.end(), frame.begin() + 2);

    Result<quic::ConnectionPtr> c = co_await getConnection(ctx, true);
    if (!c) co_return c.Err();
    used = *c;
    Exchanged got = co_await exchangeVia(ctx, used, frame, addr);
    if (!got.opened) {
        // No stream on the shared connection: once more on a new one.
        Result<quic::ConnectionPtr> fresh = co_await getConnection(ctx, false);
        if (!fresh) co_return fresh.Err();
        used = *fresh;
        got = co_await exchangeVia(ctx, used, std::move(frame), addr);
    }
    if (!got.body) co_return got.body.Err();
    Msg reply;
    if (Error err = reply.Unpack(*got.body))
        co_return gofmt::Errorf("unpacking response from %s: %w", addr, err);
    co_return reply;
}

Task<dnsOverQUIC::Exchanged> dnsOverQUIC::exchangeVia(ContextPtr ctx, quic::ConnectionPtr cn,
                                                      std::vector<uint8_t> frame, std::string addr) {
    // Opening the stream, writing and reading each run on the connection's loop: one hop there for
    // all of them.
    if (runtime::Loop* home = cn->Home(); home && !runtime::OnLoop(*home)) {
        co_return co_await boost::asio::co_spawn(
            runtime::LoopExecutor(*home),
            exchangeVia(std::move(ctx), std::move(cn), std::move(frame), std::move(addr)),
            boost::asio::use_awaitable);
    }
    auto [sctx, cancel] = runtime::WithCancel(ctx);
    Result<quic::StreamPtr> s = co_await cn->OpenStreamSync(sctx);
    cancel();
    if (!s) co_return Exchanged{false, s.Err()};
    quic::StreamPtr stream = *s;
    // A caller who stops waiting ends the stream's reads and writes at once.
    runtime::CancelRegistration onEnd =
        ctx->OnCancel([stream] { (void)stream->SetDeadline(std::chrono::steady_clock::now()); });
    Result<std::vector<uint8_t>> body = co_await exchangeOn(stream, std::move(frame), std::move(addr));
    co_return Exchanged{true, std::move(body)};
}

Task<Result<std::vector<uint8_t>>> dnsOverQUIC::exchangeOn(quic::StreamPtr stream, std::vector<uint8_t> frame,
                                                           std::string addr) {
    net::IoResult w = co_await stream->WriteAndCloseWrite(frame);
    if (w.err) co_return gofmt::Errorf("failed to write to a QUIC stream: %w", w.err);
    Result<std::vector<uint8_t>> body = co_await readDoQAnswer(*stream, addr);
    if (body) stream->CancelRead(kNoError);  // nothing more is wanted from this stream
    co_return body;
}

Task<Result<quic::ConnectionPtr>> dnsOverQUIC::getConnection(ContextPtr ctx, bool useCached) {
    quic::ConnectionPtr old;
    {
        std::lock_guard lock(connMu);
        old = conn;
    }
    if (old && useCached) co_return old;
    if (old) (void)old->CloseWithError(kNoError, "");
    runtime::AsyncLockGuard opening = co_await runtime::Acquire(openMu);
    {
        // Another query opened one while this waited.
        std::lock_guard lock(connMu);
        if (useCached && conn) co_return conn;
    }
    Result<quic::ConnectionPtr> fresh = co_await openConnection(ctx);
    if (!fresh) co_return fresh.Err();
    quic::ConnectionPtr displaced;
    {
        std::lock_guard lock(connMu);
        if (conn != old) displaced = conn;
        conn = *fresh;
    }
    // A connection nobody shares any more would live on through its keep-alives.
    if (displaced) (void)displaced->CloseWithError(kNoError, "");
    co_return *fresh;
}

Task<Result<quic::ConnectionPtr>> dnsOverQUIC::openConnection(ContextPtr ctx) {
    Result<net::ConnPtr> probe = co_await dialer->DialContext(ctx, "udp", addr);
    if (!probe) co_return gofmt::Errorf("failed to open a QUIC connection: %w", probe.Err());
    const std::string resolved = (*probe)->RemoteAddr()->String();
    (void)(*probe)->Close();
    Result<netip::HostPort> split = netip::SplitHostPort(resolved);
    if (!split) co_return split.Err();
    Result<netip::Addr> dstIP = netip::ParseAddr(split->host);
    if (!dstIP) co_return dstIP.Err();
    // A port that does not convert counts as 0.
    uint16_t portNum = 0;
    if (!split->port.empty() && split->port.size() <= 5 &&
        split->port.find_first_not_of("0123456789") == std::string::npos && std::stoul(split->port) <= 65535)
        portNum = uint16_t(std::stoul(split->port));
    const netip::AddrPort dst(*dstIP, portNum);

    Result<net::PacketConnPtr> pc = co_await dialer->ListenPacket(ctx, "udp", resolved);
    if (!pc) co_return pc.Err();

    Result<netip::HostPort> own = netip::SplitHostPort(addr);
    if (!own) {
        (void)(*pc)->Close();
        co_return own.Err();
    }
    auto cfg = std::make_shared<stdtls::Config>();
    cfg->ServerName = own->host;
    cfg->InsecureSkipVerify = skipCertVerify;
    cfg->NextProtos = {"doq"};
    cfg->SessionTicketsDisabled = false;
    ca::Option opt;
    opt.TLSConfig = cfg;
    opt.NameCertVerify = nameCertVerify;
    Result<std::shared_ptr<stdtls::Config>> done = ca::GetTLSConfig(std::move(opt));
    if (!done) {
        (void)(*pc)->Close();
        co_return done.Err();
    }
    Result<quic::TlsConfig> tls = quic::ClientTlsFromCore(*done);
    if (!tls) {
        (void)(*pc)->Close();
        co_return tls.Err();
    }
    tls->alpn = {"doq"};
    quic::Config qc;
    {
        std::lock_guard lock(connMu);
        qc = quicConfig;
    }
    Result<quic::ConnectionPtr> c = co_await quic::Dial(ctx, *pc, net::UDPAddr(dst), *tls, qc, false);
    if (!c) {
        (void)(*pc)->Close();
        co_return gofmt::Errorf("opening quic connection to %s: %w", addr, c.Err());
    }
    co_return *c;
}

void dnsOverQUIC::closeConnWithError(const Error& err, const quic::ConnectionPtr& used) {
    quic::ConnectionPtr c;
    {
        std::lock_guard lock(connMu);
        if (!used || conn == used) {
            c = std::move(conn);
            conn.reset();
        } else {
            c = used;
        }
    }
    if (!c) return;
    const uint64_t code = err ? kInternalError : kNoError;
    if (Error closeErr = c->CloseWithError(code, "")) log::Errorln("failed to close the conn: %v", closeErr);
}

}  // namespace

Task<Result<std::vector<uint8_t>>> readDoQAnswer(net::Conn& stream, const std::string& addr) {
    uint8_t lenBuf[2];
    net::IoResult r = co_await net::ReadFull(stream, lenBuf);
    if (r.err) co_return gofmt::Errorf("reading response length from %s: %w", addr, r.err);
    const size_t n = size_t(lenBuf[0]) << 8 | lenBuf[1];
    if (n == 0) co_return gofmt::Errorf("received empty response from %s", addr);
    std::vector<uint8_t> body(n);
    r = co_await net::ReadFull(stream, body);
    if (r.err) co_return gofmt::Errorf("reading response from %s: %w", addr, r.err);
    co_return body;
}

bool isQUICRetryError(const Error& err) {
    if (!err) return false;
    if (const auto* a = errors::As<quic::ApplicationError>(err); a && a->ErrorCode == 0) return true;
    if (const auto* t = errors::As<quic::TransportError>(err); t && t->ErrorCode == 0) return true;
    return errors::Is(err, quic::ErrIdleTimeout) || errors::Is(err, quic::ErrEarlyDataRejected);
}

dnsClientPtr newDoQ(const std::string& addr, resolver::ResolverPtr r,
                    const std::map<std::string, std::string>& params, constant::ProxyAdapterPtr proxyAdapter,
                    const std::string& proxyName) {
    auto param = [&](const std::string& key) {
        auto it = params.find(key);
        return it == params.end() ? std::string() : it->second;
    };
    return std::make_shared<dnsOverQUIC>(addr, NewDNSDialer(std::move(r), std::move(proxyAdapter), proxyName),
                                         param("skip-cert-verify") == "true", param("name-cert-verify"));
}

}  // namespace core::dns
