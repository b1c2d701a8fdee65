#include "core/engine/common/net/relay.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/loopback/loopback.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/context/context.h"
#include "core/engine/log/log.h"
#include "core/engine/tunnel/internal.h"
#include "core/engine/tunnel/statistic/statistic.h"

namespace core::tunnel {

namespace {

constexpr auto kEarlyReadWait = std::chrono::milliseconds(200);
constexpr auto kTCPDialTimeout = std::chrono::seconds(5);

std::string upperNetwork(constant::NetWork n) {
    std::string s(constant::String(n));
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

std::string ipText(const netip::Addr& a) { return a.IsValid() ? a.String() : std::string("invalid IP"); }

// The peek lock and the early reader of one connection: the early reader waits up to 200 ms for
// the client's first bytes so that a dial that must send them along finds them.
struct earlyData {
    runtime::AsyncMutex peekMu;
    int64_t peekLen = 0;
};

Task<void> earlyRead(std::shared_ptr<earlyData> early, net::BufferedConnPtr conn) {
    (void)conn->SetReadDeadline(runtime::Clock::now() + kEarlyReadWait);
    (void)co_await conn->Peek(1);
    (void)conn->SetReadDeadline(net::Deadline{});
    early->peekMu.Unlock();
}

bool chainHasReject(const constant::Conn& c) {
    for (const std::string& name : c.Chains()) {
        if (name == "REJECT") return true;
    }
    return false;
}

// Sends what the client has sent so far to an outbound that needs it for its handshake.
Task<Error> sendEarlyData(earlyData& early, const net::BufferedConnPtr& conn, const constant::ConnPtr& out) {
    co_await early.peekMu.Lock();
    const auto n = static_cast<int64_t>(conn->Buffered());
    net::PeekResult p = co_await conn->Peek(n);  // no I/O: only what is buffered; marks the stream peeked
    net::IoResult w = co_await out->Write(p.data);
    if (w.err) {
        early.peekMu.Unlock();
        co_return w.err;
    }
    early.peekLen = n;
    if (n > 0) (void)co_await conn->Discard(n);
    early.peekMu.Unlock();
    co_return Error();
}

}  // namespace

bool shouldStopRetry(const Error& err) {
    return errors::Is(err, resolver::ErrIPNotFound) || errors::Is(err, resolver::ErrIPVersion) ||
           errors::Is(err, resolver::ErrIPv6Disabled) || errors::Is(err, loopback::ErrReject);
}

std::string metadataLiteral(const constant::Metadata& m) {
    return gofmt::Sprintf(
        "&constant.Metadata{NetWork:%s, Type:%s, SrcIP:%s, DstIP:%s, SrcGeoIP:%d, DstGeoIP:%d, SrcIPASN:%q, "
        "DstIPASN:%q, SrcPort:%d, DstPort:%d, InIP:%s, InPort:%d, InName:%q, InUser:%q, RematchName:%q, "
        "Host:%q, DNSMode:%s, Uid:%d, Process:%q, ProcessPath:%q, SpecialProxy:%q, SpecialRules:%q, "
        "RemoteDst:%q, DSCP:%d, SniffHost:%q}",
        std::string(constant::String(m.NetWork)), std::string(constant::String(m.Type)), ipText(m.SrcIP),
        ipText(m.DstIP), m.SrcGeoIP ? m.SrcGeoIP->size() : 0, m.DstGeoIP ? m.DstGeoIP->size() : 0, m.SrcIPASN,
        m.DstIPASN, m.SrcPort, m.DstPort, ipText(m.InIP), m.InPort, m.InName, m.InUser, m.RematchName, m.Host,
        std::string(constant::String(m.DNSMode)), m.Uid, m.Process, m.ProcessPath, m.SpecialProxy,
        m.SpecialRules, m.RemoteDst, m.DSCP, m.SniffHost);
}

void logMetadata(const constant::Metadata& metadata, const constant::RulePtr& rule,
                 const constant::Connection& conn) {
    if (!log::detail::Wanted(log::LogLevel::kInfo)) return;
    std::string net = upperNetwork(metadata.NetWork);
    std::string src = metadata.SourceDetail();
    std::string dst = metadata.RemoteAddress();
    if (!metadata.SpecialProxy.empty()) {
        log::Infoln("[%s] %s --> %s using %s", net, src, dst, conn.Chains().String());
    } else if (rule) {
        std::string type(constant::String(rule->RuleType()));
        std::string payload = rule->Payload();
        std::string what = payload.empty() ? type : gofmt::Sprintf("%s(%s)", type, payload);
        log::Infoln("[%s] %s --> %s match %s using %s", net, src, dst, what, conn.Chains().String());
    } else if (Mode() == TunnelMode::Global) {
        log::Infoln("[%s] %s --> %s using GLOBAL", net, src, dst);
    } else if (Mode() == TunnelMode::Direct) {
        log::Infoln("[%s] %s --> %s using DIRECT", net, src, dst);
    } else {
        log::Infoln("[%s] %s --> %s doesn't match any rule using %s", net, src, dst, conn.Chains().String());
    }
}

void logMetadataErr(const constant::Metadata& metadata, const constant::RulePtr& rule,
                    const constant::ProxyAdapter& proxy, const Error& err) {
    if (!log::detail::Wanted(log::LogLevel::kWarning)) return;
    std::string net = upperNetwork(metadata.NetWork);
    if (rule) {
        log::Warnln("[%s] dial %s (match %s/%s) %s --> %s error: %s", net, proxy.Name(),
                    std::string(constant::String(rule->RuleType())), rule->Payload(), metadata.SourceDetail(),
                    metadata.RemoteAddress(), err.Message());
    } else {
        log::Warnln("[%s] dial %s %s --> %s error: %s", net, proxy.Name(), metadata.SourceDetail(),
                    metadata.RemoteAddress(), err.Message());
    }
}

namespace {

// Everything from the metadata's checks to the tracked outbound: the choice, the retry's closures,
// the dial context and the sniffer's state live in this frame, which is gone before the relay
// starts, so an idle connection keeps only what the relay needs. Null when the connection is not
// to be relayed. Without conn the inbound speaks to the outbound itself: nothing is sniffed, and
// its own first write is the early data.
Task<constant::ConnPtr> dialTracked(const net::BufferedConnPtr& conn, const constant::MetadataPtr& metadata,
                                    const std::shared_ptr<earlyData>& early) {
    if (!metadata->Valid()) {
        log::Warnln("[Metadata] not valid: %s", metadataLiteral(*metadata));
        co_return nullptr;
    }
    fixMetadata(*metadata);
    Error preErr = preHandleMetadata(*metadata);
    if (preErr) log::Debugln("[Metadata PreHandle] error: %s", preErr.Message());

    if (conn) conn->ResetPeeked();
    if (sniffer::DispatcherPtr sniffer = activeSniffer(); sniffer && conn) {
        if (co_await sniffer->TCPSniff(conn, metadata)) preErr = Error();
    }
    if (preErr) {
        log::Debugln("[Metadata PreHandle] failed to sniff a domain for connection %s --> %s, give up",
                     metadata->SourceDetail(), metadata->RemoteAddress());
        co_return nullptr;
    }

    if (conn && !conn->Peeked()) {
        (void)early->peekMu.TryLock();
        runtime::Spawn(earlyRead(early, conn));
    }

    Choice choice = co_await resolveMetadata(metadata);
    if (choice.err) {
        log::Warnln("[Metadata] parse failed: %s", choice.err.Message());
        co_return nullptr;
    }

    constant::MetadataPtr dialMetadata = metadata;
    if (!metadata->Host.empty()) {
        if (std::shared_ptr<const resolver::Hosts> hosts = resolver::DefaultHosts()) {
            auto [value, ok] = hosts->Search(metadata->Host, false);
            if (ok && value) {
                Result<netip::Addr> ip = value->RandIP();
                resolver::EnhancerPtr e = resolver::DefaultEnhancer();
                if (ip && !(e && e->IsFakeIP(*ip))) {
                    metadata->DstIP = *ip;
                    metadata->DNSMode = constant::DNSMode::Hosts;
                    if (ip->IsValid()) {
                        dialMetadata = metadata->Clone();
                        dialMetadata->Host.clear();
                    }
                }
            }
        }
    }

    auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), kTCPDialTimeout);
    constant::ProxyPtr proxy = choice.proxy;
    std::function<Task<Result<constant::ConnPtr>>(runtime::ContextPtr)> attempt =
        [proxy, dialMetadata, early, conn](runtime::ContextPtr actx) -> Task<Result<constant::ConnPtr>> {
        Result<constant::ConnPtr> c = co_await proxy->DialContext(std::move(actx), dialMetadata);
        if (!c) co_return c;
        if (conn && net::NeedHandshake(*c)) {
            Error err = co_await sendEarlyData(*early, conn, *c);
            if (err) {
                (void)(*c)->Close();
                if (chainHasReject(**c)) co_return c;
                co_return err;
            }
        }
        co_return c;
    };
    constant::RulePtr rule = choice.rule;
    std::function<void(const Error&)> report = [metadata, rule, proxy](const Error& err) {
        logMetadataErr(*metadata, rule, *proxy, err);
    };
    Result<constant::ConnPtr> remote = co_await retry<constant::ConnPtr>(ctx, attempt, report);
    cancel();
    if (!remote) co_return nullptr;

    logMetadata(*metadata, rule, **remote);
    co_return statistic::NewTCPTracker(*remote, statistic::DefaultManager(), metadata, rule,
                                       early ? early->peekLen : 0, 0, true);
}

// Everything before the relay: the pair to relay, or none once the connection has been closed.
// The relay awaits it in its own frame, so this one is gone before the relay starts.
Task<net::RelayPair> openTCPConn(constant::ConnContextPtr connCtx) {
    net::BufferedConnPtr conn = connCtx->Conn();
    constant::MetadataPtr metadata = connCtx->Metadata();
    connCtx.reset();
    if (!isHandle(metadata->Type)) {
        (void)conn->Close();
        co_return std::nullopt;
    }

    // On every way out but the hand-over to the relay (which closes both when it ends), the
    // inbound and (once it exists) the tracker close here.
    constant::ConnPtr tracker;
    auto early = std::make_shared<earlyData>();
    struct closer {
        net::BufferedConnPtr& conn;
        constant::ConnPtr& tracker;
        bool keep = false;
        ~closer() {
            if (keep) return;
            (void)conn->Close();
            if (tracker) (void)tracker->Close();
        }
    } closeAll{conn, tracker};

    tracker = co_await dialTracked(conn, metadata, early);
    if (!tracker) co_return std::nullopt;
    // The tracker holds the metadata from here on.
    metadata.reset();

    // Force the early reader out. Once the lock is ours it has ended and nothing else peeks, so
    // the relay does not keep the lock's state.
    (void)conn->SetReadDeadline(runtime::Clock::now());
    co_await early->peekMu.Lock();
    early->peekMu.Unlock();
    early.reset();
    (void)conn->SetReadDeadline(net::Deadline{});

    closeAll.keep = true;
    co_return std::make_pair(net::ConnPtr(conn), tracker);
}

}  // namespace

// A sniffer reads what the client sends, which only the pipe's relay shows it.
Task<net::ConnPtr> TunnelValue::DialTCPConn(constant::MetadataPtr metadata) {
    if (activeSniffer()) co_return co_await constant::Tunnel::DialTCPConn(std::move(metadata));
    if (!isHandle(metadata->Type)) co_return nullptr;
    constant::ConnPtr tracker = co_await dialTracked(nullptr, metadata, nullptr);
    co_return tracker;
}

// The relay's frame is the only one of this handler that an idle connection keeps.
Task<void> TunnelValue::HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr metadata) {
    return net::RelayOpened(
        openTCPConn(context::NewConnContext(std::move(conn), std::move(metadata))));
}

}  // namespace core::tunnel
