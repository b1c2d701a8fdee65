// The DoH nameserver client: one HTTP client made on first use and replaced when queries fail,
// queries sent with id 0 (so that answers cache well along the way) and answered with the caller's
// id.

#include "core/engine/dns/doh.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/dns/doh_http.h"
#include "core/engine/dns/doq.h"
#include "core/engine/log/log.h"

namespace core::dns {

namespace {

using Clock = std::chrono::steady_clock;

// Kept as a raw tick count because an atomic holds an integer, not a duration; exchangeHTTPS loads
// it anew for each request.
std::atomic<Clock::rep> requestTimeout{Clock::duration(std::chrono::seconds(5)).count()};
constexpr auto kClientWaitLimit = std::chrono::seconds(30);

bool has(const std::vector<std::string>& versions, std::string_view v) {
    return std::find(versions.begin(), versions.end(), v) != versions.end();
}

bool shouldRetry(const Error& err) { return errors::IsTimeout(err) || isQUICRetryError(err); }

// Failures that come from a context ending. ExchangeContext keeps the current client after these.
// A deadline matches whether it was the caller's or the limit of one request.
bool isCanceled(const Error& err) {
    return errors::Is(err, runtime::ErrCanceled) || errors::Is(err, runtime::ErrDeadlineExceeded);
}

// Queries share one client. Lock order is createMu, then clientMu; clientMu is held just to read
// or swap the pointer and not across a co_await, since it would block a thread of the loop.
class dnsOverHTTPS final : public dnsClient {
  public:
    // A parse failure is stored in url rather than reported here; createTransport returns it, so
    // it surfaces on each query. Address() then gives the text as configured.
    dnsOverHTTPS(std::string urlString, std::shared_ptr<DNSDialer> dialer, std::vector<std::string> versions,
                 bool skipCertVerify, std::string nameCertVerify)
        : url(parseDoHURL(urlString)),
          httpVersions(std::move(versions)),
          dialer(std::move(dialer)),
          addr(url ? url->String() : urlString),
          skipCertVerify(skipCertVerify),
          nameCertVerify(std::move(nameCertVerify)) {}
    // A client that is dropped closes its connections.
    ~dnsOverHTTPS() override { (void)Close(); }

    std::string Address() const override { return addr; }
    Task<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& m) override;

    // The pointer is moved out under the lock and closed after it, so closing does not hold up
    // other queries. The next getClient finds null and makes a new client.
    void ResetConnection() override {
        roundTripperPtr c;
        {
            std::lock_guard lock(clientMu);
            c = std::move(client);
        }
        if (c) closeClient(*c);
    }

    Error Close() {
        roundTripperPtr c;
        {
            std::lock_guard lock(clientMu);
            c = std::move(client);
        }
        if (c) c->Close();
        return Error();
    }

  private:
    // existed tells ExchangeContext that the client served earlier queries, so a failure may come
    // from a stale connection and is worth retrying.
    struct gotClient {
        roundTripperPtr client;
        bool existed = false;
    };
    Task<Result<gotClient>> getClient(ContextPtr ctx);
    Task<Result<roundTripperPtr>> resetClient(ContextPtr ctx, Error reason);
    Task<Result<roundTripperPtr>> createClient(ContextPtr ctx);
    Task<Result<roundTripperPtr>> createTransport(ContextPtr ctx);
    Task<Result<roundTripperPtr>> createTransportH3(ContextPtr ctx, std::shared_ptr<const stdtls::Config> tls);
    Task<Result<Msg>> exchangeHTTPS(ContextPtr ctx, roundTripperPtr c, const Msg& m);
    // An HTTP/3 transport holds its connection open, so it is closed, not only its idle ones.
    static void closeClient(roundTripper& c) {
        c.CloseIdleConnections();
        if (c.HTTP3()) c.Close();
    }
    std::shared_ptr<quic::SessionCache> sessionCache() {
        std::lock_guard lock(quicConfigGuard);
        return sessions;
    }

    std::mutex clientMu;  // guards client
    roundTripperPtr client;
    // Held while a client is made (which may include the race of the handshakes), so that queries
    // arriving meanwhile wait for it.
    runtime::AsyncMutex createMu;
    std::mutex quicConfigGuard;  // guards sessions
    // Resumption tickets for 0-RTT; replaced by an empty one when the server refuses early data.
    std::shared_ptr<quic::SessionCache> sessions = std::make_shared<quic::SessionCache>();
    // Must stay declared before addr: members are initialised in declaration order, and the
    // constructor reads url to build addr.
    const Result<dohURL> url;
    const std::vector<std::string> httpVersions;
    const std::shared_ptr<DNSDialer> dialer;
    const std::string addr;
    const bool skipCertVerify;
    const std::string nameCertVerify;
};

Task<Result<Msg>> dnsOverHTTPS::ExchangeContext(ContextPtr ctx, const Msg& m) {
    // The query goes out with id 0; the caller's id is put back on the reply.
    Msg q = m;
    const uint16_t id = q.Id;
    q.Id = 0;
    Result<gotClient> got = co_await getClient(ctx);
    if (!got) co_return gofmt::Errorf("failed to init http client: %w", got.Err());
    roundTripperPtr c = got->client;
    Result<Msg> reply = co_await exchangeHTTPS(ctx, c, q);
    // A reused client gets up to two retries, each on a new client, so three exchanges in all; at
    // 5 s each, timeouts alone can take 15 s. A client made for this query gets none.
    for (int retries = 0; got->existed && !reply && shouldRetry(reply.Err()) && retries < 2; ++retries) {
        Result<roundTripperPtr> fresh = co_await resetClient(ctx, reply.Err());
        if (!fresh) co_return gofmt::Errorf("failed to reset http client: %w", fresh.Err());
        c = *fresh;
        reply = co_await exchangeHTTPS(ctx, c, q);
    }
    // Covers what the loop does not retry as well: after a status 503 the query fails at once, yet
    // the client is replaced.
    if (!reply && !isCanceled(reply.Err())) {
        // The next query gets a new client.
        Result<roundTripperPtr> fresh = co_await resetClient(ctx, reply.Err());
        // The query's error is wrapped with %w so callers can still match it; a failed reset is
        // just printed. That failure leaves client null, and the next query tries again.
        co_return gofmt::Errorf("%w (resErr:%v)", reply.Err(), fresh ? Error() : fresh.Err());
    }
    if (reply) reply->Id = id;
    co_return reply;
}

Task<Result<dnsOverHTTPS::gotClient>> dnsOverHTTPS::getClient(ContextPtr ctx) {
    {
        std::lock_guard lock(clientMu);
        if (client) co_return gotClient{client, true};
    }
    Clock::time_point start = Clock::now();
    runtime::AsyncLockGuard creating = co_await runtime::Acquire(createMu);
    {
        // Looks again because a query that held createMu before this one may have made the client;
        // without this, each waiter would build its own and replace the last.
        std::lock_guard lock(clientMu);
        if (client) co_return gotClient{client, true};
    }
    Clock::duration waited = Clock::now() - start;
    // Reached when the earlier holders left no client. A query that waited 31 s behind failed
    // attempts gives up here, while one that finds a client above uses it however long it waited.
    if (waited > kClientWaitLimit) co_return gofmt::Errorf("timeout exceeded: %s", waited);
    log::Debugln("creating a new http client");
    Result<roundTripperPtr> c = co_await createClient(ctx);
    {
        std::lock_guard lock(clientMu);
        client = c ? *c : nullptr;
    }
    if (!c) co_return c.Err();
    co_return gotClient{*c, false};
}

// createMu is held from start to end, so queries that find client null meanwhile wait in getClient
// for the replacement instead of building another.
Task<Result<roundTripperPtr>> dnsOverHTTPS::resetClient(ContextPtr ctx, Error reason) {
    runtime::AsyncLockGuard creating = co_await runtime::Acquire(createMu);
    // The cache has to be swapped before createClient, which hands the current one to the new
    // HTTP/3 transport. After other errors the tickets are kept and the new connection can resume.
    if (errors::Is(reason, quic::ErrEarlyDataRejected)) {
        std::lock_guard lock(quicConfigGuard);
        sessions = std::make_shared<quic::SessionCache>();
    }
    roundTripperPtr old;
    {
        std::lock_guard lock(clientMu);
        old = std::move(client);
    }
    if (old) closeClient(*old);
    log::Debugln("re-creating the http client due to %v", reason);
    Result<roundTripperPtr> c = co_await createClient(ctx);
    {
        std::lock_guard lock(clientMu);
        client = c ? *c : nullptr;
    }
    co_return c;
}

Task<Result<roundTripperPtr>> dnsOverHTTPS::createClient(ContextPtr ctx) {
    Result<roundTripperPtr> t = co_await createTransport(ctx);
    if (!t) co_return gofmt::Errorf("[%s] initializing http transport: %w", addr, t.Err());
    co_return t;
}

Task<Result<roundTripperPtr>> dnsOverHTTPS::createTransport(ContextPtr ctx) {
    if (!url) co_return url.Err();
    // Returns before the version list is looked at, so "h3" has no effect on an "http" URL.
    if (url->scheme == "http") co_return roundTripperPtr(std::make_shared<httpTransport>(dialer, *url, nullptr));
    auto cfg = std::make_shared<stdtls::Config>();
    cfg->InsecureSkipVerify = skipCertVerify;
    cfg->MinVersion = stdtls::VersionTLS12;
    cfg->SessionTicketsDisabled = false;
    ca::Option opt;
    opt.TLSConfig = cfg;
    opt.NameCertVerify = nameCertVerify;
    Result<std::shared_ptr<stdtls::Config>> done = ca::GetTLSConfig(std::move(opt));
    if (!done) co_return done.Err();
    cfg = *done;
    cfg->NextProtos = httpVersions;
    // The URL's host is a fallback; a name already set by ca::GetTLSConfig stays.
    if (cfg->ServerName.empty()) cfg->ServerName = url->host;
    Error h3Err;
    // A failed or lost race is not an error yet: control falls through to TLS with the same cfg.
    if (has(httpVersions, "h3")) {
        Result<roundTripperPtr> h3 = co_await createTransportH3(ctx, cfg);
        if (h3) {
            log::Debugln("[%s] using HTTP/3 for this upstream: QUIC was faster", addr);
            co_return h3;
        }
        h3Err = h3.Err();
    }
    log::Debugln("[%s] using HTTP/2 for this upstream: %v", addr, h3Err);
    // With {"h3"} alone there is nothing to fall back to. The HTTP/3 error itself goes to the
    // debug log above, not to the caller.
    if (!has(httpVersions, "http/1.1") && !has(httpVersions, "h2"))
        co_return errors::New("HTTP1/1 and HTTP2 are not supported by this upstream");
    co_return roundTripperPtr(std::make_shared<httpTransport>(dialer, *url, std::move(cfg)));
}

Task<Result<roundTripperPtr>> dnsOverHTTPS::createTransportH3(ContextPtr ctx,
                                                              std::shared_ptr<const stdtls::Config> tls) {
    if (!has(httpVersions, "h3")) co_return errors::New("HTTP3 support is not enabled");
    // For {"h3"} this is true and probeH3 just resolves the address; for {"http/1.1", "h2", "h3"}
    // it is false and the handshakes race.
    const bool h3Only = !has(httpVersions, "http/1.1") && !has(httpVersions, "h2");
    Result<std::string> resolved = co_await probeH3(ctx, dialer, *url, tls, h3Only);
    if (!resolved) co_return resolved.Err();
    http3Settings s;
    s.dialer = dialer;
    s.resolved = *resolved;
    s.tls = std::move(tls);
    s.sessions = sessionCache();
    // No connection is opened here; the transport dials on its first RoundTrip, so with HTTP/3
    // only, a failed handshake shows up in the exchange rather than in creation.
    co_return newHTTP3Transport(std::move(s));
}

// One attempt, without retries. Holding c by value keeps the transport object alive if another
// query replaces the client meanwhile.
Task<Result<Msg>> dnsOverHTTPS::exchangeHTTPS(ContextPtr ctx, roundTripperPtr c, const Msg& m) {
    // The packed bytes go into the URL as unpadded base64: a 29-byte query becomes 39 characters.
    std::vector<uint8_t> packed;
    if (Error err = m.Pack(packed)) co_return gofmt::Errorf("packing message: %w", err);
    httpRequest req{c->HTTP3() ? "GET_0RTT" : "GET", *url};
    // Only the "dns" parameter goes: any query part of the configured URL is dropped.
    req.url.rawQuery = gofmt::Sprintf(
        "dns=%s",
        base64::Encode(base64::Encoding::kRawURL,
                       std::string_view(reinterpret_cast<const char*>(packed.data()), packed.size())));
    const std::string target = req.url.String();
    auto [rctx, cancel] = runtime::WithTimeout(ctx, Clock::duration(requestTimeout.load()));
    Result<httpResponse> resp = co_await c->RoundTrip(rctx, req);
    // A transport stopped by the time limit may report some other error, so the context's error
    // takes its place for shouldRetry and isCanceled to recognise. This must precede cancel(),
    // after which Done() would hold for unrelated failures too.
    if (!resp && rctx->Done() && !errors::Is(resp.Err(), rctx->Err())) resp = rctx->Err();
    cancel();
    if (!resp) {
        if (const auto* b = errors::As<bodyError>(resp.Err()))
            co_return gofmt::Errorf("reading %s: %w", target, b->Cause());
        co_return gofmt::Errorf("requesting %s: %w", target, resp.Err());
    }
    if (resp->status != 200)
        co_return gofmt::Errorf("expected status %d, got %d from %s", 200, resp->status, target);
    Msg reply;
    if (Error err = reply.Unpack(resp->body)) {
        std::string body(resp->body.begin(), resp->body.end());
        co_return gofmt::Errorf("unpacking response from %s: body is %s: %w", target, body, err);
    }
    // Relies on ExchangeContext having zeroed the id; a message sent with another id would have
    // its matching reply refused here.
    if (reply.Id != 0) co_return ErrIdMismatch;
    co_return reply;
}


}  // namespace

// Nothing is dialled or reported here. "h3" set to exactly "true" replaces the whole list,
// whatever preferH3 says; other values such as "1" count as unset.
dnsClientPtr newDoHClient(const std::string& urlString, resolver::ResolverPtr r, bool preferH3,
                          const std::map<std::string, std::string>& params,
                          constant::ProxyAdapterPtr proxyAdapter, const std::string& proxyName) {
    std::vector<std::string> versions = {"http/1.1", "h2"};
    if (preferH3) versions.push_back("h3");
    auto param = [&](const std::string& key) {
        auto it = params.find(key);
        return it == params.end() ? std::string() : it->second;
    };
    if (param("h3") == "true") versions = {"h3"};
    return std::make_shared<dnsOverHTTPS>(
        urlString, NewDNSDialer(std::move(r), std::move(proxyAdapter), proxyName), std::move(versions),
        param("skip-cert-verify") == "true", param("name-cert-verify"));
}

// Applies to requests started afterwards; those under way keep the limit they loaded.
void detail::SetDoHRequestTimeout(std::chrono::steady_clock::duration d) { requestTimeout.store(d.count()); }

}  // namespace core::dns
