/*
 * Sends a packed DNS query over UDP or TCP and returns the reply that carries its id. newClient
 * picks the transport, client::ExchangeContext packs and dials, and exchangeOn writes and reads on
 * the open connection. ConnGuard ties the caller's context to the current connection, so a
 * cancellation ends a pending read by closing it.
 */
#include <mutex>

#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/dns/clients.h"
#include "core/engine/dns/exchange.h"
#include "core/engine/log/log.h"

namespace core::dns {

namespace {

constexpr auto kExchangeTimeout = std::chrono::seconds(5);
constexpr size_t kDefaultUDPSize = 4096;

}  // namespace

// The query's OPT record sets the UDP receive buffer: an advertised 1232 gives 1232 bytes, while
// no OPT record, or a size below MinMsgSize, gives 4096.
size_t exchangeUDPSize(const Msg& m) {
    if (const dnsmsg::RR* opt = m.IsEdns0(); opt && dnsmsg::OPTUDPSize(*opt) >= dnsmsg::MinMsgSize) {
        return dnsmsg::OPTUDPSize(*opt);
    }
    return kDefaultUDPSize;
}

Task<Exchanged> exchangeOn(net::Conn& conn, std::span<const uint8_t> query, uint16_t id, bool udp,
                           size_t udpSize) {
    // The deadline is absolute and covers the write and every read, so stray datagrams cannot
    // prolong the wait. The TCP retry calls this function again and gets a fresh five seconds.
    conn.SetDeadline(std::chrono::steady_clock::now() + kExchangeTimeout);
    Exchanged out;
    if (udp) {
        net::IoResult w = co_await conn.Write(query);
        if (w.err) co_return Exchanged{std::nullopt, w.err};
        pool::Bytes buf = pool::Get(static_cast<int64_t>(udpSize));
        for (;;) {
            net::IoResult r = co_await conn.Read(buf.span());
            if (r.err) {
                out.err = r.err;
                break;
            }
            Msg m;
            Error err = m.Unpack(buf.span().first(r.n));
            // A datagram with another id is dropped and the loop reads on, but one that fails to
            // unpack ends the exchange. Its message is kept beside the error, so the caller can
            // still test Truncated.
            if (err || m.Id == id) {
                out = Exchanged{std::move(m), err};
                break;
            }
        }
        (void)pool::Put(std::move(buf));
        co_return out;
    }
    // Over TCP a big-endian two-byte length precedes the message: 300 bytes are sent as 1 and 44,
    // and a reply length is read back as 1 << 8 | 44.
    std::vector<uint8_t> framed(query.size() + 2);
    framed[0] = static_cast<uint8_t>(query.size() >> 8);
    framed[1] = static_cast<uint8_t>(query.size());
    std::copy(query.begin(), query.end(), framed.begin() + 2);
    net::IoResult w = co_await conn.Write(framed);
    if (w.err) co_return Exchanged{std::nullopt, w.err};
    uint8_t prefix[2];
    net::IoResult r = co_await net::ReadFull(conn, prefix);
    if (r.err) co_return Exchanged{std::nullopt, r.err};
    size_t n = static_cast<size_t>(prefix[0]) << 8 | prefix[1];
    std::vector<uint8_t> body(n);
    r = co_await net::ReadFull(conn, body);
    if (r.err) co_return Exchanged{std::nullopt, r.err};
    Msg m;
    Error err = m.Unpack(body);
    if (!err && m.Id != id) err = ErrIdMismatch;
    co_return Exchanged{std::move(m), err};
}

namespace {

// The connection the caller's context closes when it ends first.
struct ConnGuard {
    std::mutex mu;  // guards conn
    net::ConnPtr conn;
    void Set(net::ConnPtr c) {
        std::lock_guard lock(mu);
        conn = std::move(c);
    }
    void Close() {
        net::ConnPtr c;
        {
            std::lock_guard lock(mu);
            // The pointer is copied under the lock and closed after its release, so the mutex is
            // not held during the connection's own Close.
            c = conn;
        }
        if (c) c->Close();
    }
};

}  // namespace

std::string client::Address() const { return schema + "://" + netip::JoinHostPort(host, port); }

Task<Result<Msg>> client::ExchangeContext(ContextPtr ctx, const Msg& m) {
    std::string addr = netip::JoinHostPort(host, port);
    std::vector<uint8_t> query;
    if (Error err = m.Pack(query)) co_return err;
    size_t udpSize = exchangeUDPSize(m);
    Result<net::ConnPtr> conn = co_await dialer->DialContext(ctx, schema, addr);
    if (!conn) co_return conn.Err();
    // The exchange keeps its own 5 s limit; the caller's context only ends the caller's wait, by
    // closing the connection the exchange runs on.
    auto guard = std::make_shared<ConnGuard>();
    guard->Set(*conn);
    runtime::CancelRegistration reg = ctx->OnCancel([guard] { guard->Close(); });
    Exchanged x = co_await exchangeOn(**conn, query, m.Id, schema == "udp", udpSize);
    (*conn)->Close();
    if (x.msg && x.msg->Truncated && schema == "udp" && !ctx->Done()) {
        log::Debugln("[DNS] Truncated reply from %s:%s for %s over UDP, retrying over TCP", host, port,
                     m.Question.empty() ? std::string() : m.Question[0].String());
        Result<net::ConnPtr> tcp = co_await dialer->DialContext(ctx, "tcp", addr);
        if (!tcp) co_return tcp.Err();
        guard->Set(*tcp);
        // The context may have ended during the TCP dial, when the callback could reach only the
        // UDP connection. Testing after Set covers that; a later end finds the new connection in
        // the guard.
        if (ctx->Done()) (*tcp)->Close();
        x = co_await exchangeOn(**tcp, query, m.Id, false, udpSize);
        (*tcp)->Close();
    }
    reg.Stop();
    // The context's error comes first, because closing the connection makes the exchange fail with
    // an I/O error that would hide the cause.
    if (ctx->Done()) co_return ctx->Err();
    if (x.err) co_return x.err;
    co_return std::move(*x.msg);
}

dnsClientPtr newClient(const std::string& addr, resolver::ResolverPtr r, const std::string& network,
                       const std::map<std::string, std::string>&, constant::ProxyAdapterPtr adapter,
                       const std::string& proxyName) {
    std::string host, port;
    if (auto hp = netip::SplitHostPort(addr)) {
        host = hp->host;
        port = hp->port;
    }
    // Only the prefix counts: "tcp" and "tcp4" both give tcp, anything else gives udp.
    std::string schema = network.rfind("tcp", 0) == 0 ? "tcp" : "udp";
    return std::make_shared<client>(std::move(host), std::move(port),
                                    NewDNSDialer(std::move(r), std::move(adapter), proxyName),
                                    std::move(schema));
}

}  // namespace core::dns
