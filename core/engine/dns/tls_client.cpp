/*
 * Sends each DNS query over a TLS stream, on an idle connection if there is one and otherwise on a
 * newly dialed one. The caller packs the query and waits, while a separate task runs the exchange
 * and then pools or closes the connection. The two share only a delivery object, and the pool is
 * shared by all exchanges of the client under a mutex that is never held across a suspension.
 */
#include "core/engine/dns/tls_client.h"

#include <optional>
#include <vector>

#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/dns/exchange.h"

namespace core::dns {

// What the exchange task hands to the caller that waits for it.
struct dnsOverTLS::delivery {
    runtime::Signal done;
    std::optional<Result<Msg>> result;  // set before done fires
};

// Takes no lock: a running exchange holds a shared_ptr to the client, so none can be using the
// pool here.
dnsOverTLS::~dnsOverTLS() {
    while (connections.Len() > 0) connections.PopFront()->Close();
}

std::string dnsOverTLS::Address() const { return "tls://" + netip::JoinHostPort(host, port); }

int64_t dnsOverTLS::IdleConnections() {
    std::lock_guard lock(access);
    return connections.Len();
}

Task<void> dnsOverTLS::run(std::shared_ptr<dnsOverTLS> self, ContextPtr ctx, std::vector<uint8_t> query,
                           uint16_t id, size_t udpSize, std::shared_ptr<delivery> d) {
    // The result must be stored before the signal fires, because the waiting caller reads it
    // without a lock.
    d->result = co_await self->exchange(std::move(ctx), std::move(query), id, udpSize);
    d->done.Fire();
}

Task<Result<Msg>> dnsOverTLS::ExchangeContext(ContextPtr ctx, const Msg& m) {
    if (ctx->Done()) co_return ctx->Err();
    std::vector<uint8_t> query;
    if (Error err = m.Pack(query)) co_return err;
    // Shared by both sides, so the task can still store its result after the caller has given up.
    // The task gets the packed bytes, id and size by value, as m is the caller's and may be gone
    // by then.
    auto d = std::make_shared<delivery>();
    // The task owns the client and its connection until the exchange ends (at most 5 s), so a
    // caller that stops waiting loses no pooled connection.
    runtime::Spawn(run(shared_from_this(), ctx, std::move(query), m.Id, exchangeUDPSize(m), d));
    if (Error err = co_await d->done.Wait(ctx)) co_return err;
    co_return std::move(*d->result);
}

Task<Result<Msg>> dnsOverTLS::exchange(ContextPtr ctx, std::vector<uint8_t> query, uint16_t id,
                                       size_t udpSize) {
    // Each failed pass on a pooled connection uses that connection up. With three dead ones in the
    // pool and no other query running, the first three passes fail and the fourth dials; a failure
    // on a fresh connection ends the loop.
    for (;;) {
        if (ctx->Done()) co_return ctx->Err();
        net::ConnPtr conn;
        if (!disableReuse) {
            std::lock_guard lock(access);
            if (connections.Len() > 0) conn = connections.PopBack();
        }
        bool pooled = conn != nullptr;
        if (!pooled) {
            Result<net::ConnPtr> fresh = co_await dial(ctx);
            if (!fresh) co_return fresh.Err();
            conn = std::move(*fresh);
        }
        Exchanged x = co_await exchangeOn(*conn, query, id, false, udpSize);
        if (!x.err) {
            // putBack is the only place that fills the pool, so with reuse disabled it stays
            // empty.
            if (disableReuse) {
                conn->Close();
            } else {
                putBack(std::move(conn));
            }
            co_return std::move(*x.msg);
        }
        conn->Close();
        // A pooled connection may have been closed by the server meanwhile: try the next one, then
        // a fresh one.
        if (!pooled) co_return x.err;
    }
}

Task<Result<net::ConnPtr>> dnsOverTLS::dial(ContextPtr ctx) {
    Result<net::ConnPtr> tcp = co_await dialer->DialContext(ctx, "tcp", netip::JoinHostPort(host, port));
    if (!tcp) co_return tcp.Err();
    auto cfg = std::make_shared<stdtls::Config>();
    // The same host is dialed and set as the TLS server name.
    cfg->ServerName = host;
    cfg->InsecureSkipVerify = skipCertVerify;
    ca::Option opt;
    opt.TLSConfig = cfg;
    opt.NameCertVerify = nameCertVerify;
    Result<std::shared_ptr<stdtls::Config>> full = ca::GetTLSConfig(std::move(opt));
    // No TLS connection has taken over the TCP stream yet, so it has to be closed directly.
    if (!full) {
        (*tcp)->Close();
        co_return full.Err();
    }
    stdtls::ConnPtr tls = stdtls::Client(*tcp, *full);
    if (Error err = co_await tls->Handshake(ctx)) {
        tls->Close();
        co_return err;
    }
    co_return net::ConnPtr(std::move(tls));
}

// Keeps the pool within kMaxIdle: with 8 idle connections, a ninth pushes out the one at the
// front, which has been idle longest. It is closed only after the lock is released, so other
// queries do not wait for that.
void dnsOverTLS::putBack(net::ConnPtr conn) {
    net::ConnPtr oldest;
    {
        std::lock_guard lock(access);
        if (connections.Len() >= kMaxIdle) oldest = connections.PopFront();
        connections.PushBack(std::move(conn));
    }
    if (oldest) oldest->Close();
}

void dnsOverTLS::ResetConnection() {
    if (disableReuse) return;
    // The pool is emptied under the lock and the connections are closed outside it. One that is
    // carrying a query is not in the pool, so it is left alone and can return to it afterwards.
    std::vector<net::ConnPtr> idle;
    {
        std::lock_guard lock(access);
        while (connections.Len() > 0) idle.push_back(connections.PopFront());
    }
    for (const net::ConnPtr& c : idle) c->Close();
}

Error dnsOverTLS::Close() {
    ResetConnection();
    return {};
}

std::shared_ptr<dnsOverTLS> newDoTClient(const std::string& addr, resolver::ResolverPtr r,
                                         const std::map<std::string, std::string>& params,
                                         constant::ProxyAdapterPtr adapter, const std::string& proxyName) {
    std::string host, port;
    if (auto hp = netip::SplitHostPort(addr)) {
        host = hp->host;
        port = hp->port;
    }
    // A missing key reads as an empty string, which leaves both switches off and the certificate
    // name empty.
    auto param = [&](const char* key) {
        auto it = params.find(key);
        return it == params.end() ? std::string() : it->second;
    };
    return std::make_shared<dnsOverTLS>(
        std::move(host), std::move(port), NewDNSDialer(std::move(r), std::move(adapter), proxyName),
        param("skip-cert-verify") == "true", param("name-cert-verify"), param("disable-reuse") == "true");
}

namespace {


}  // namespace

}  // namespace core::dns
