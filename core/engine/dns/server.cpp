#include "core/engine/dns/server.h"

#include <sys/socket.h>

#include <algorithm>

#include "core/engine/common/atomic/atomic.h"
#include "core/engine/common/net/dialer.h"
#include "core/engine/common/net/extended.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/rawconn.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/log/log.h"

namespace core::dns {

namespace {

const Error errNoQuestion = errors::Sentinel("at least one question is required");

constexpr uint32_t kHostsTTL = 10;
constexpr uint16_t kServerUDPSize = 1232;

std::string trimDots(std::string name) {
    while (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

Time expireIn(uint32_t seconds) { return std::chrono::system_clock::now() + std::chrono::seconds(seconds); }

dnsmsg::RRHeader header(const dnsmsg::Question& q, uint16_t type, uint32_t ttl) {
    return {q.Name, type, dnsmsg::ClassINET, ttl};
}

Task<Result<Msg>> hostsStep(const std::shared_ptr<MappingCache>& mapping, const handler& next,
                            DNSContextPtr ctx, const Msg& r) {
    const dnsmsg::Question& q = r.Question[0];
    if (!isIPRequest(q)) co_return co_await next(std::move(ctx), r);
    std::string_view host = q.Name;
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    auto hosts = resolver::DefaultHosts();
    bool aliasForm = q.Qtype != dnsmsg::TypeA && q.Qtype != dnsmsg::TypeAAAA;
    auto [value, found] = hosts->Search(host, aliasForm);
    if (found) {
        Msg msg = r;
        if (q.Qtype == dnsmsg::TypeA || q.Qtype == dnsmsg::TypeAAAA) {
            bool want4 = q.Qtype == dnsmsg::TypeA;
            for (const auto& ip : value->IPs) {
                if (ip.Is4() != want4) continue;
                msg.Answer.push_back(want4 ? dnsmsg::NewA(header(q, dnsmsg::TypeA, kHostsTTL), ip)
                                           : dnsmsg::NewAAAA(header(q, dnsmsg::TypeAAAA, kHostsTTL), ip));
                if (mapping) mapping->SetWithExpire(ip, std::string(host), expireIn(kHostsTTL));
            }
        } else if (auto cname =
                       dnsmsg::NewCNAME(header(q, dnsmsg::TypeCNAME, kHostsTTL), value->Domain + ".")) {
            msg.Answer.insert(msg.Answer.begin(), std::move(*cname));
        }
        ctx->SetType(context::kDNSTypeHost);
        msg.SetRcode(r, dnsmsg::RcodeSuccess);
        msg.Authoritative = true;
        msg.RecursionAvailable = true;
        co_return msg;
    }
    if (value && value->IsDomain) {
        Msg alias = r;
        alias.Question[0].Name = value->Domain + ".";
        Result<Msg> res = co_await next(std::move(ctx), alias);
        if (res) {
            res->Id = r.Id;
            res->Question = r.Question;
            if (auto cname = dnsmsg::NewCNAME(header(q, dnsmsg::TypeCNAME, kHostsTTL), value->Domain + ".")) {
                res->Answer.insert(res->Answer.begin(), std::move(*cname));
            }
        }
        co_return res;
    }
    co_return co_await next(std::move(ctx), r);
}

// A pool in the cache file commits its new mappings to disk: that waits on the blocking pool.
Task<netip::Addr> lookupOnDisk(fakeip::Pool& pool, const std::string& host) {
    auto lookup = [&pool, &host] { return pool.Lookup(host); };
    co_return co_await runtime::Blocking(lookup);
}

Task<Result<Msg>> fakeIPStep(const std::shared_ptr<const fakeip::Skipper>& skipper,
                             const fakeip::PoolPtr& pool, const fakeip::PoolPtr& pool6, uint32_t ttl,
                             const handler& next, DNSContextPtr ctx, const Msg& r) {
    const dnsmsg::Question& q = r.Question[0];
    std::string host = trimDots(q.Name);
    if (skipper && skipper->ShouldSkipped(host)) co_return co_await next(std::move(ctx), r);
    fakeip::Pool* fake = nullptr;
    switch (q.Qtype) {
        case dnsmsg::TypeA:
            if (!pool) co_return handleMsgWithEmptyAnswer(r);
            fake = pool.get();
            break;
        case dnsmsg::TypeAAAA:
            if (!pool6) co_return handleMsgWithEmptyAnswer(r);
            fake = pool6.get();
            break;
        case dnsmsg::TypeSVCB:
        case dnsmsg::TypeHTTPS:
            co_return handleMsgWithEmptyAnswer(r);
        default:
            co_return co_await next(std::move(ctx), r);
    }
    netip::Addr ip;
    if (fake->Persistent()) ip = co_await lookupOnDisk(*fake, host);
    else ip = fake->Lookup(host);
    dnsmsg::RR rr = q.Qtype == dnsmsg::TypeA ? dnsmsg::NewA(header(q, dnsmsg::TypeA, ttl), ip)
                                             : dnsmsg::NewAAAA(header(q, dnsmsg::TypeAAAA, ttl), ip);
    Msg msg = r;
    msg.Answer.assign(1, std::move(rr));
    ctx->SetType(context::kDNSTypeFakeIP);
    setMsgTTL(msg, ttl);
    msg.SetRcode(r, dnsmsg::RcodeSuccess);
    msg.Authoritative = true;
    msg.RecursionAvailable = true;
    co_return msg;
}

Task<Result<Msg>> mappingStep(const std::shared_ptr<MappingCache>& mapping, const handler& next,
                              DNSContextPtr ctx, const Msg& r) {
    const dnsmsg::Question& q = r.Question[0];
    if (!isIPRequest(q)) co_return co_await next(std::move(ctx), r);
    Result<Msg> res = co_await next(std::move(ctx), r);
    if (!res) co_return res.Err();
    std::string host = trimDots(q.Name);
    for (const auto& rr : res->Answer) {
        if (rr.Hdr.Rrtype != dnsmsg::TypeA && rr.Hdr.Rrtype != dnsmsg::TypeAAAA) continue;
        netip::Addr ip = dnsmsg::RRAddr(rr);
        if (!ip.IsValid() || !ip.IsGlobalUnicast()) continue;
        mapping->SetWithExpire(ip.Unmap(), host, expireIn(std::max<uint32_t>(rr.Hdr.Ttl, 1)));
    }
    co_return res;
}

Task<Result<Msg>> resolverStep(const resolver::ResolverPtr& resolver, bool ipv6, DNSContextPtr ctx,
                               const Msg& r) {
    ctx->SetType(context::kDNSTypeRaw);
    const dnsmsg::Question& q = r.Question[0];
    if (!ipv6 && q.Qtype == dnsmsg::TypeAAAA) co_return handleMsgWithEmptyAnswer(r);
    Result<Msg> res = co_await resolver->ExchangeContext(ctx->Context(), r);
    if (!res) {
        log::Debugln("[DNS Server] Exchange %s failed: %v", q.String(), res.Err());
        co_return res;
    }
    res->SetRcode(r, res->Rcode);
    res->Authoritative = true;
    co_return res;
}

}  // namespace

handler withHosts(std::shared_ptr<MappingCache> mapping, handler next) {
    return [mapping = std::move(mapping), next = std::move(next)](DNSContextPtr ctx, const Msg& r) {
        return hostsStep(mapping, next, std::move(ctx), r);
    };
}

handler withFakeIP(std::shared_ptr<const fakeip::Skipper> skipper, fakeip::PoolPtr pool,
                   fakeip::PoolPtr pool6, uint32_t ttl, handler next) {
    return [skipper = std::move(skipper), pool = std::move(pool), pool6 = std::move(pool6), ttl,
            next = std::move(next)](DNSContextPtr ctx, const Msg& r) {
        return fakeIPStep(skipper, pool, pool6, ttl, next, std::move(ctx), r);
    };
}

handler withMapping(std::shared_ptr<MappingCache> mapping, handler next) {
    return [mapping = std::move(mapping), next = std::move(next)](DNSContextPtr ctx, const Msg& r) {
        return mappingStep(mapping, next, std::move(ctx), r);
    };
}

handler withResolver(resolver::ResolverPtr r, bool ipv6) {
    return [r = std::move(r), ipv6](DNSContextPtr ctx, const Msg& m) {
        return resolverStep(r, ipv6, std::move(ctx), m);
    };
}

handler newHandler(resolver::ResolverPtr r, const ResolverEnhancerPtr& e) {
    std::vector<middleware> steps;
    if (e->useHosts)
        steps.push_back([m = e->mapping](handler next) { return withHosts(m, std::move(next)); });
    if (e->mode == constant::DNSMode::FakeIP) {
        steps.push_back([e](handler next) {
            return withFakeIP(e->fakeIPSkipper, e->fakeIPPool, e->fakeIPPool6, e->fakeIPTTL, std::move(next));
        });
    }
    if (e->mode != constant::DNSMode::Normal) {
        steps.push_back([m = e->mapping](handler next) { return withMapping(m, std::move(next)); });
    }
    handler h = withResolver(std::move(r), e->ipv6);
    for (size_t i = steps.size(); i-- > 0;) h = steps[i](std::move(h));
    return h;
}

Task<Result<Msg>> Service::ServeMsg(ContextPtr ctx, const Msg& m) {
    if (m.Question.empty()) co_return errNoQuestion;
    DNSContextPtr dctx = context::NewDNSContext(std::move(ctx));
    Result<Msg> res = co_await handler_(dctx, m);
    if (!res) co_return res;
    if (const dnsmsg::RR* opt = m.IsEdns0(); opt && !res->IsEdns0())
        res->SetEdns0(kServerUDPSize, dnsmsg::OPTDo(*opt));
    co_return res;
}

namespace {

// A plain query as the cache-hit path reads it from the datagram.
struct plainQuery {
    uint16_t id = 0;
    uint16_t flags = 0;
    std::span<const uint8_t> question;  // its name's labels, type and class
    uint16_t qtype = 0, qclass = 0;
    bool edns = false;
    uint16_t udpSize = 0;
    bool dnssecOK = false;
};

// The label bytes that a name's text form holds as they are.
bool plainLabelByte(uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Reads a standard query with one question and nothing after it but an OPT record, its name
// (text form into name) in plain labels only; false for anything else, which Unpack reads.
bool readPlainQuery(std::span<const uint8_t> b, plainQuery& q, std::string& name) {
    auto get16 = [&](size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); };
    if (b.size() < dnsmsg::HeaderSize) return false;
    q.id = get16(0);
    q.flags = get16(2);
    if (q.flags & 0xf800) return false;  // a response, or not a standard query
    uint16_t ar = get16(10);
    if (get16(4) != 1 || get16(6) != 0 || get16(8) != 0 || ar > 1) return false;
    name.clear();
    size_t off = dnsmsg::HeaderSize;
    for (;;) {
        if (off >= b.size()) return false;
        uint8_t n = b[off];
        if (n == 0) break;
        if (n > 63 || off + 1 + n >= b.size() || off + 1 + n > dnsmsg::HeaderSize + 254) return false;
        for (size_t i = off + 1; i <= off + n; i++) {
            if (!plainLabelByte(b[i])) return false;
            name += static_cast<char>(b[i]);
        }
        name += '.';
        off += 1 + n;
    }
    if (name.empty()) name = ".";
    off++;
    if (off + 4 > b.size()) return false;
    q.qtype = get16(off);
    q.qclass = get16(off + 2);
    off += 4;
    q.question = b.subspan(dnsmsg::HeaderSize, off - dnsmsg::HeaderSize);
    q.edns = ar == 1;
    if (q.edns) {
        // The root name, type OPT, the payload size, the TTL's flags, the options' length.
        if (off + 11 > b.size() || b[off] != 0 || get16(off + 1) != dnsmsg::TypeOPT) return false;
        q.udpSize = get16(off + 3);
        q.dnssecOK = b[off + 7] & 0x80;
        off += 11 + get16(off + 9);
    }
    return off == b.size();
}

}  // namespace

bool Service::CachedReply(std::span<const uint8_t> query, std::vector<uint8_t>& reply) const {
    if (!cached_ || !cached_->resolver) return false;
    thread_local std::string name, key;
    plainQuery q;
    if (!readPlainQuery(query, q, name)) return false;
    if (!cached_->ipv6 && q.qtype == dnsmsg::TypeAAAA) return false;
    dnsmsg::Question question{std::string(), q.qtype, q.qclass};
    if (cached_->useHosts && isIPRequest(question)) {
        std::string_view host = name;
        while (!host.empty() && host.back() == '.') host.remove_suffix(1);
        bool aliasForm = q.qtype != dnsmsg::TypeA && q.qtype != dnsmsg::TypeAAAA;
        if (resolver::DefaultHosts()->Search(host, aliasForm).first) return false;
    }
    cacheKeyTo(key, name, q.qtype, q.qclass);
    uint32_t left = 0;
    auto packed = cached_->resolver->FreshPacked(key, left);
    if (!packed) return false;
    // The entry's question as the reply carries it: the query's, byte for byte.
    std::span<const uint8_t> stored(packed->wire);
    stored = stored.subspan(dnsmsg::HeaderSize, packed->questionEnd - dnsmsg::HeaderSize);
    if (!std::ranges::equal(stored, q.question)) return false;
    size_t limit = dnsmsg::MinMsgSize;
    if (q.edns) limit = std::max<size_t>(q.udpSize, limit);
    if (packed->ReplySize(q.edns) > limit) return false;
    packed->Reply(reply, q.id, q.flags, left, q.edns, kServerUDPSize, q.dnssecOK);
    return true;
}

resolver::ServicePtr NewService(resolver::ResolverPtr r, const ResolverEnhancerPtr& enhancer) {
    std::optional<CachedPath> cached;
    if (enhancer->mode == constant::DNSMode::Normal) {
        ResolverPtr main = std::dynamic_pointer_cast<Resolver>(r);
        if (auto* all = dynamic_cast<Resolvers*>(r.get())) main = all->Resolver;
        if (main) cached = CachedPath{std::move(main), enhancer->useHosts, enhancer->ipv6};
    }
    return std::make_shared<Service>(newHandler(std::move(r), enhancer), std::move(cached));
}

namespace {

class plainListenConfig final : public constant::InboundListenConfig {
  public:
    Result<net::ListenerPtr> Listen(ContextPtr, const std::string&, const std::string& address) override {
        auto ap = netip::ParseAddrPort(address);
        if (!ap) return ap.Err();
        return net::ListenTCP(*ap);
    }
    Result<net::PacketConnPtr> ListenPacket(ContextPtr, const std::string& network,
                                            const std::string& address) override {
        return net::ListenConfig().ListenPacket(network, address);
    }
};

// What the library servers accept (a plain query with one question), as a header check.
enum class Accept { kAccept, kIgnore, kReject, kRejectNotImplemented };
Accept acceptMsg(std::span<const uint8_t> b) {
    if (b.size() < dnsmsg::HeaderSize) return Accept::kIgnore;
    if (b[2] & 0x80) return Accept::kIgnore;  // a response
    int opcode = (b[2] >> 3) & 0xf;
    if (opcode != dnsmsg::OpcodeQuery && opcode != 4) return Accept::kRejectNotImplemented;
    auto count = [&](size_t at) { return b[at] << 8 | b[at + 1]; };
    if (count(4) != 1 || count(6) > 1 || count(8) > 1 || count(10) > 2) return Accept::kReject;
    return Accept::kAccept;
}

// The header-only reply to a refused or malformed request.
Msg formatError(std::span<const uint8_t> b, bool notImplemented) {
    Msg m;
    m.Id = *dnsmsg::PeekId(b);
    m.Response = true;
    m.RecursionDesired = b[2] & 0x01;
    m.CheckingDisabled = b[3] & 0x10;
    m.Opcode = notImplemented ? (b[2] >> 3) & 0xf : dnsmsg::OpcodeQuery;
    m.Rcode = notImplemented ? dnsmsg::RcodeNotImplemented : dnsmsg::RcodeFormatError;
    return m;
}

// The listeners alive (see detail::LiveServers).
std::atomic<size_t> liveServers{0};

// One reader of the UDP socket, on a loop of its own: replies waiting for one batched write and
// those being written (kept with their room for the next write). Only its loop touches it.
struct UDPReader {
    net::PacketConnPtr pc;
    std::vector<std::vector<uint8_t>> pending, sending;
    // Written replies' buffers, packed into again: no allocation for each reply.
    std::vector<std::vector<uint8_t>> spare;
    std::vector<netip::AddrPort> pendingTo, sendingTo;
    std::vector<net::Datagram> out;
    std::vector<size_t> outFirst;  // the first sending reply of each datagram in out
    std::vector<uint8_t> joined;   // runs of replies that go as one datagram of segments
    bool noGSO = false;            // a write of segments failed: replies go one by one
    bool flushing = false;
    // While the reader serves what one read brought, replies wait for the end of it: one batched
    // write for them all instead of one write for each reply answered at once.
    bool holding = false;
};

// One DNS listener: the service it uses now and its sockets. Where the listen configuration shares
// the UDP port (SO_REUSEPORT), a few loops each read a socket of their own on it.
struct Server : std::enable_shared_from_this<Server> {
    Server() { liveServers++; }
    ~Server() { liveServers--; }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    atomic::SharedCell<resolver::Service> service;

    std::mutex mu;  // guards the sockets, the connections and closed
    net::PacketConnPtr udp;
    std::vector<net::PacketConnPtr> udpMore;  // the other readers' sockets on the same address
    net::ListenerPtr tcp;
    std::set<net::ConnPtr> tcpConns;
    bool closed = false;
    std::string udpAddr, tcpAddr;
    runtime::Event udpReady, tcpReady;
    // The UDP sockets still to be bound (or failed) before udpReady: the listener says it listens
    // once every reader's socket is in place.
    std::atomic<size_t> udpBinding{1};
    void UDPBound() {
        if (udpBinding.fetch_sub(1) == 1) udpReady.Fire();
    }

    std::atomic<size_t> udpInflight{0};  // the queries in service, over all readers
    std::atomic<size_t> udpDropped{0};
    std::atomic<size_t> tcpCount{0};

    void Shutdown() {
        net::PacketConnPtr u;
        std::vector<net::PacketConnPtr> more;
        net::ListenerPtr t;
        std::set<net::ConnPtr> conns;
        {
            std::lock_guard lock(mu);
            closed = true;
            u = std::move(udp);
            more = std::move(udpMore);
            t = std::move(tcp);
            conns = std::move(tcpConns);
        }
        if (t) t->Close();
        if (u) u->Close();
        for (const auto& m : more) m->Close();
        for (const auto& c : conns) c->Close();
    }
};

// Bounds on what a flood of queries can hold: datagrams beyond detail::kMaxUDPInflight in service
// are dropped, connections beyond this many closed at once.
using detail::kMaxUDPInflight;
constexpr size_t kMaxTCPConns = 1024;
constexpr size_t kUDPBatch = 32;
constexpr size_t kUDPSlot = 4096;
// Loops reading the UDP address at most.
constexpr size_t kUDPReaders = 4;
// The most replies, and bytes, that go as one datagram of segments.
constexpr size_t kGSOSegments = 64;
constexpr size_t kGSOBytes = 60000;
constexpr auto kTCPIdleTimeout = std::chrono::seconds(8);

// The running listener; none while stopped, so that nothing of a loop outlives the loops.
struct Current {
    std::mutex mu;  // guards both
    std::shared_ptr<Server> server;
    std::string addr;
};
Current& current() {
    static Current* c = new Current();
    return *c;
}

// The reply to one query: the service's answer, or a server failure.
Task<Msg> serveDNS(std::shared_ptr<resolver::Service> service, const Msg& query) {
    Result<Msg> r = errNoQuestion;
    if (service) r = co_await service->ServeMsg(runtime::Context::Background(), query);
    if (!r) {
        Msg fail;
        fail.SetRcode(query, dnsmsg::RcodeServerFailure);
        co_return fail;
    }
    co_return std::move(*r);
}

// Lays the sending replies from the first out for one batched write. With segments, each run of
// replies to one address of one size (the last may be shorter) goes as one datagram that the
// kernel cuts into them: one trip through the stack for the run instead of one for each reply.
void layOut(UDPReader& u, size_t first, bool segments) {
    auto& bufs = u.sending;
    const auto& to = u.sendingTo;
    u.out.clear();
    u.outFirst.clear();
    u.joined.clear();
    size_t total = 0;
    for (size_t i = first; i < bufs.size(); i++) total += bufs[i].size();
    u.joined.reserve(total);  // no reallocation under the spans below
    for (size_t i = first; i < bufs.size();) {
        size_t seg = bufs[i].size(), end = i + 1, bytes = seg;
        // Segments beyond the path's MTU fail the write: no larger than what we offer to receive.
        while (segments && seg <= kServerUDPSize && end < bufs.size() && end - i < kGSOSegments &&
               to[end] == to[i] && bufs[end].size() <= seg && bytes + bufs[end].size() <= kGSOBytes) {
            bytes += bufs[end].size();
            if (bufs[end++].size() < seg) break;
        }
        u.outFirst.push_back(i);
        if (end == i + 1) {
            u.out.push_back({bufs[i], seg, to[i], 0});
            i = end;
            continue;
        }
        size_t at = u.joined.size();
        for (; i < end; i++) u.joined.insert(u.joined.end(), bufs[i].begin(), bufs[i].end());
        std::span<uint8_t> run = std::span<uint8_t>(u.joined).subspan(at, bytes);
        u.out.push_back({run, bytes, to[u.outFirst.back()], static_cast<uint16_t>(seg)});
    }
}

Task<void> flushUDP(std::shared_ptr<Server> s, std::shared_ptr<UDPReader> u) {
    const net::PacketConnPtr& pc = u->pc;
    auto* batch = dynamic_cast<net::BatchPacketConn*>(pc.get());
    while (!u->pending.empty()) {
        std::swap(u->pending, u->sending);
        std::swap(u->pendingTo, u->sendingTo);
        auto& bufs = u->sending;
        const auto& to = u->sendingTo;
        if (batch) {
            bool segments = !u->noGSO && batch->GSO();
            layOut(*u, 0, segments);
            net::IoResult r = co_await batch->WriteBatch(u->out);
            // Other write errors are ignored; one where segments went out sends the rest again
            // one by one, and segments no more (a device that cannot take them fails the write).
            if (r.err && segments && r.n < u->out.size()) {
                u->noGSO = true;
                layOut(*u, u->outFirst[r.n], false);
                r = co_await batch->WriteBatch(u->out);
            }
        } else {
            for (size_t i = 0; i < bufs.size(); i++) {
                net::IoResult r = co_await pc->WriteTo(bufs[i], net::UDPAddr(to[i]));
                (void)r;
            }
        }
        for (auto& b : u->sending) {
            if (u->spare.size() >= kUDPBatch * 2) break;
            if (b.capacity() <= kUDPSlot) u->spare.push_back(std::move(b));
        }
        u->sending.clear();
        u->sendingTo.clear();
    }
    u->flushing = false;
}

// A reply as it goes out over UDP: cut to the query's EDNS payload size (512 without EDNS) and
// compressed; a header-only reply to a refused request goes as it is.
bool packUDP(Msg& reply, const Msg* query, std::vector<uint8_t>& packed) {
    if (query) {
        size_t size = dnsmsg::MinMsgSize;
        if (const dnsmsg::RR* opt = query->IsEdns0()) size = std::max<size_t>(dnsmsg::OPTUDPSize(*opt), size);
        reply.Compress = true;
        // Most replies fit whole: one packing then does.
        if (!reply.Pack(packed) && packed.size() <= size) return true;
        reply.Truncate(size);
        reply.Compress = true;
    }
    return !reply.Pack(packed);
}

std::optional<std::vector<uint8_t>> packUDP(Msg& reply, const Msg* query) {
    std::vector<uint8_t> packed;
    if (!packUDP(reply, query, packed)) return std::nullopt;
    return packed;
}

// What the listener makes of one datagram: nothing (a response, a short header), a reply of its
// own (a refused or malformed request), or a query for the service.
struct Prepared {
    std::optional<Msg> reply;
    std::optional<Msg> query;
};
Prepared prepare(std::span<const uint8_t> b) {
    Accept a = acceptMsg(b);
    if (a == Accept::kIgnore) return {};
    if (a != Accept::kAccept) return {formatError(b, a == Accept::kRejectNotImplemented), std::nullopt};
    Msg query;
    if (query.Unpack(b)) return {formatError(b, false), std::nullopt};
    return {std::nullopt, std::move(query)};
}

void startFlush(const std::shared_ptr<Server>& s, const std::shared_ptr<UDPReader>& u) {
    if (u->flushing || u->holding || u->pending.empty()) return;
    u->flushing = true;
    runtime::Spawn(flushUDP(s, u));
}

std::vector<uint8_t> takeSpare(UDPReader& u) {
    std::vector<uint8_t> b;
    if (!u.spare.empty()) {
        b = std::move(u.spare.back());
        u.spare.pop_back();
    }
    return b;
}

void queueUDP(const std::shared_ptr<Server>& s, const std::shared_ptr<UDPReader>& u, Msg& reply,
              const Msg* query, netip::AddrPort peer) {
    std::vector<uint8_t> packed = takeSpare(*u);
    if (!packUDP(reply, query, packed)) {
        if (packed.capacity() <= kUDPSlot) u->spare.push_back(std::move(packed));
        return;
    }
    u->pending.push_back(std::move(packed));
    u->pendingTo.push_back(peer);
    startFlush(s, u);
}

// A fresh cache hit answered in the read loop: no task, no message parsed or packed.
bool queueCachedUDP(const Service& service, UDPReader& u, std::span<const uint8_t> b, netip::AddrPort peer) {
    std::vector<uint8_t> reply = takeSpare(u);
    if (!service.CachedReply(b, reply)) {
        if (reply.capacity() > 0) u.spare.push_back(std::move(reply));
        return false;
    }
    u.pending.push_back(std::move(reply));
    u.pendingTo.push_back(peer);
    return true;
}

Task<void> handleUDP(std::shared_ptr<Server> s, std::shared_ptr<UDPReader> u, Msg query,
                     netip::AddrPort peer) {
    Msg reply = co_await serveDNS(s->service.Load(), query);
    queueUDP(s, u, reply, &query, peer);
    s->udpInflight.fetch_sub(1, std::memory_order_relaxed);
}

Task<void> serveUDP(std::shared_ptr<Server> s, net::PacketConnPtr pc) {
    auto u = std::make_shared<UDPReader>();
    u->pc = pc;
    auto* batch = dynamic_cast<net::BatchPacketConn*>(pc.get());
    std::vector<uint8_t> storage(kUDPBatch * kUDPSlot);
    std::vector<net::Datagram> slots(batch ? kUDPBatch : 1);
    for (;;) {
        for (size_t i = 0; i < slots.size(); i++)
            slots[i].buffer = std::span<uint8_t>(storage).subspan(i * kUDPSlot, kUDPSlot);
        size_t n = 0;
        if (batch) {
            net::IoResult r = co_await batch->ReadBatch(slots);
            if (r.err) break;
            n = r.n;
        } else {
            net::ReadFromResult r = co_await pc->ReadFrom(slots[0].buffer);
            if (r.err) break;
            if (auto ap = r.addr ? r.addr->AddrPort() : std::nullopt) slots[0].addr = *ap;
            slots[0].n = r.n;
            n = 1;
        }
        u->holding = true;
        std::shared_ptr<resolver::Service> service = s->service.Load();
        const auto* cached = dynamic_cast<const Service*>(service.get());
        for (size_t i = 0; i < n; i++) {
            std::span<const uint8_t> b = slots[i].buffer.first(slots[i].n);
            if (cached && queueCachedUDP(*cached, *u, b, slots[i].addr)) continue;
            Prepared p = prepare(b);
            if (p.reply) queueUDP(s, u, *p.reply, nullptr, slots[i].addr);
            if (!p.query) continue;
            if (s->udpInflight.fetch_add(1, std::memory_order_relaxed) >= kMaxUDPInflight) {
                s->udpInflight.fetch_sub(1, std::memory_order_relaxed);
                s->udpDropped.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            runtime::Spawn(handleUDP(s, u, std::move(*p.query), slots[i].addr));
        }
        u->holding = false;
        startFlush(s, u);
    }
}

Task<void> serveTCPConn(std::shared_ptr<Server> s, net::ConnPtr conn) {
    struct Count {
        Server& s;
        ~Count() { s.tcpCount--; }
    } count{*s};
    if (s->tcpCount++ >= kMaxTCPConns) {
        conn->Close();
        co_return;
    }
    {
        std::lock_guard lock(s->mu);
        if (s->closed) {
            conn->Close();
            co_return;
        }
        s->tcpConns.insert(conn);
    }
    std::vector<uint8_t> buf;
    std::vector<uint8_t> out;
    for (;;) {
        conn->SetReadDeadline(std::chrono::steady_clock::now() + kTCPIdleTimeout);
        uint8_t prefix[2];
        net::IoResult r = co_await net::ReadFull(*conn, prefix);
        if (r.err) break;
        size_t n = static_cast<size_t>(prefix[0]) << 8 | prefix[1];
        buf.resize(n);
        r = co_await net::ReadFull(*conn, buf);
        if (r.err) break;
        Prepared p = prepare(buf);
        if (!p.reply && !p.query) continue;
        Msg reply;
        if (p.reply) {
            reply = std::move(*p.reply);
        } else {
            reply = co_await serveDNS(s->service.Load(), *p.query);
            reply.Compress = true;
        }
        if (reply.Pack(out)) break;
        out.insert(out.begin(), {static_cast<uint8_t>(out.size() >> 8), static_cast<uint8_t>(out.size())});
        net::IoResult w = co_await conn->Write(out);
        if (w.err) break;
    }
    conn->Close();
    std::lock_guard lock(s->mu);
    s->tcpConns.erase(conn);
}

// Another reader of the listener's address, on this loop: a socket of its own in the port's group.
Task<void> serveMoreUDP(std::shared_ptr<Server> s, std::shared_ptr<constant::InboundListenConfig> config,
                        std::string addr) {
    Result<net::PacketConnPtr> pc = config->ListenPacket(runtime::Context::Background(), "udp", addr);
    if (!pc) {
        log::Debugln("[DNS Server] another UDP reader at %s: %s", addr, pc.Err().Message());
        s->UDPBound();
        co_return;
    }
    {
        std::lock_guard lock(s->mu);
        if (s->closed) {
            (*pc)->Close();
            s->UDPBound();
            co_return;
        }
        s->udpMore.push_back(*pc);
    }
    s->UDPBound();
    co_await serveUDP(s, *pc);
}

// A socket bound with SO_REUSEPORT shares its address with more of its kind: the kernel spreads
// the clients over them, so each reads on a loop of its own.
bool sharesPort(const net::PacketConnPtr& pc) {
    auto* raw = dynamic_cast<net::RawConn*>(pc.get());
    if (!raw) return false;
    int on = 0;
    Error err = raw->Control([&](net::RawSocket fd) {
        socklen_t len = sizeof on;
        if (::getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, &len) != 0) on = 0;
    });
    return !err && on != 0;
}

void startMoreUDP(const std::shared_ptr<Server>& s, const std::shared_ptr<constant::InboundListenConfig>& config,
                  const std::string& addr, const net::PacketConnPtr& pc) {
    runtime::Loop* here = runtime::CurrentLoop();
    const size_t loops = runtime::LoopCount();
    if (!here || loops < 2 || !sharesPort(pc)) return;
    const size_t first = runtime::LoopIndex(*here);
    const size_t more = std::min(loops, kUDPReaders) - 1;
    s->udpBinding.fetch_add(more);
    for (size_t i = 1; i <= more; i++)
        runtime::SpawnOn(runtime::LoopAt((first + i) % loops), serveMoreUDP(s, config, addr));
}

Task<void> listenUDP(std::shared_ptr<Server> s, std::shared_ptr<constant::InboundListenConfig> config,
                     std::string addr) {
    Result<net::PacketConnPtr> pc = config->ListenPacket(runtime::Context::Background(), "udp", addr);
    if (!pc) {
        log::Errorln("Start DNS server(UDP) error: %s", pc.Err().Message());
        s->udpReady.Fire();
        co_return;
    }
    if (auto* raw = dynamic_cast<net::RawConn*>(pc->get())) {
        Error setErr;
        Error err = raw->Control(
            [&](net::RawSocket fd) { setErr = net::SetsockoptInt(fd, SOL_SOCKET, SO_REUSEADDR, 1); });
        if (!err) err = setErr;
        if (err) log::Warnln("Failed to Reuse UDP Address: %s", err.Message());
    }
    std::string local = (*pc)->LocalAddr()->String();
    log::Infoln("DNS server(UDP) listening at: %s", local);
    {
        std::lock_guard lock(s->mu);
        if (s->closed) {
            (*pc)->Close();
            s->udpReady.Fire();
            co_return;
        }
        s->udp = *pc;
        s->udpAddr = local;
    }
    startMoreUDP(s, config, addr, *pc);
    s->UDPBound();
    co_await serveUDP(s, *pc);
}

Task<void> listenTCP(std::shared_ptr<Server> s, std::shared_ptr<constant::InboundListenConfig> config,
                     std::string addr) {
    Result<net::ListenerPtr> l = config->Listen(runtime::Context::Background(), "tcp", addr);
    if (!l) {
        log::Errorln("Start DNS server(TCP) error: %s", l.Err().Message());
        s->tcpReady.Fire();
        co_return;
    }
    std::string local = (*l)->Addr()->String();
    log::Infoln("DNS server(TCP) listening at: %s", local);
    {
        std::lock_guard lock(s->mu);
        if (s->closed) {
            (*l)->Close();
            s->tcpReady.Fire();
            co_return;
        }
        s->tcp = *l;
        s->tcpAddr = local;
    }
    s->tcpReady.Fire();
    net::ConnHandler handle = [s](net::ConnPtr c) { return serveTCPConn(s, std::move(c)); };
    Error ended = co_await net::Serve(*l, std::move(handle));
    (void)ended;
}

}  // namespace

std::shared_ptr<constant::InboundListenConfig> NewInboundListenConfig() {
    return std::make_shared<plainListenConfig>();
}

void ReCreateServer(const std::string& addr, std::shared_ptr<constant::InboundListenConfig> config,
                    resolver::ServicePtr service) {
    Current& cur = current();
    std::lock_guard lock(cur.mu);
    if (cur.server && addr == cur.addr && service) {
        cur.server->service.Exchange(std::move(service));
        return;
    }
    if (cur.server) {
        cur.server->Shutdown();
        cur.server->service.Exchange(nullptr);
        cur.server = nullptr;
    }
    cur.addr.clear();
    if (addr.empty() || !config || !service) return;
    auto hp = netip::SplitHostPort(addr);
    if (!hp) {
        log::Errorln("Start DNS server error: %s", hp.Err().Message());
        return;
    }
    if (hp->port.empty() || hp->port == "0") return;
    cur.addr = addr;
    auto s = std::make_shared<Server>();
    s->service.Exchange(std::move(service));
    cur.server = s;
    runtime::SpawnOn(runtime::NextLoop(), listenUDP(s, config, addr));
    runtime::SpawnOn(runtime::NextLoop(), listenTCP(s, config, addr));
}

namespace detail {
Task<std::optional<std::vector<uint8_t>>> ReplyToDatagram(resolver::ServicePtr service,
                                                          std::span<const uint8_t> b) {
    Prepared p = prepare(b);
    if (p.reply) co_return packUDP(*p.reply, nullptr);
    if (!p.query) co_return std::nullopt;
    Msg reply = co_await serveDNS(std::move(service), *p.query);
    co_return packUDP(reply, &*p.query);
}

std::optional<std::vector<uint8_t>> CachedReply(const resolver::ServicePtr& service,
                                                std::span<const uint8_t> b) {
    const auto* cached = dynamic_cast<const Service*>(service.get());
    std::vector<uint8_t> reply;
    if (!cached || !cached->CachedReply(b, reply)) return std::nullopt;
    return reply;
}

size_t LiveServers() { return liveServers.load(); }

size_t DroppedDatagrams() {
    std::lock_guard lock(current().mu);
    return current().server ? current().server->udpDropped.load(std::memory_order_relaxed) : 0;
}
}  // namespace detail

Task<std::vector<std::string>> WaitServerListening() {
    std::shared_ptr<Server> s;
    {
        std::lock_guard lock(current().mu);
        s = current().server;
    }
    if (!s) co_return std::vector<std::string>{};
    Error e1 = co_await s->udpReady.Wait();
    Error e2 = co_await s->tcpReady.Wait();
    std::vector<std::string> out;
    std::lock_guard lock(s->mu);
    if (!s->udpAddr.empty()) out.push_back(s->udpAddr);
    if (!s->tcpAddr.empty()) out.push_back(s->tcpAddr);
    co_return out;
}

}  // namespace core::dns
