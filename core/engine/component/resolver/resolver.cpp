/*
 * Keeps the process-wide resolver state and answers address lookups and relayed DNS messages from
 * it. An address lookup consults the hosts table before a resolver, and turns to the system
 * resolver when the given one is not usable; the Resolve functions pick one address at random from
 * the list found. Resolvers, enhancer, service and hosts table can be swapped while lookups run,
 * since each reader holds its own shared pointer. RelayDnsConn serves a stream by passing one
 * message after another to relayDnsPacket.
 */
#include "core/engine/component/resolver/resolver.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

#include "core/engine/common/atomic/atomic.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/start.h"
#include "core/engine/log/log.h"

namespace core::resolver {

const Error ErrIPNotFound = errors::Sentinel("couldn't find ip");
const Error ErrIPVersion = errors::Sentinel("ip version error");
const Error ErrIPv6Disabled = errors::Sentinel("ipv6 disabled");

namespace {

const Error errNoSystemResolver = errors::Sentinel("no system resolver");

// Only these six spellings count as true; an unset variable, "yes" or "tRUE" gives false.
bool envTrue(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return false;
    std::string_view s(v);
    return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

struct Slots {
    atomic::SharedCell<Resolver> defaultResolver;
    atomic::SharedCell<Resolver> proxyServerHost;
    atomic::SharedCell<Resolver> directHost;
    atomic::SharedCell<Enhancer> enhancer;
    atomic::SharedCell<Service> service;
    // Starts as an empty table, and SetDefaultHosts puts an empty one in place of null, so
    // DefaultHosts never gives null and its callers need no check.
    atomic::SharedCell<const Hosts> hosts{std::make_shared<const Hosts>()};
    // On from the start: IPv6 lookups give ErrIPv6Disabled until SetDisableIPv6(false) is called.
    std::atomic<bool> disableIPv6{true};
    std::atomic<bool> useSystemHosts{false};
    std::atomic<bool> enableIP4P{false};
    // Read once, when the slots are first used; changing the environment variable later has no
    // effect.
    const bool disableSystemHosts = envTrue("DISABLE_SYSTEM_HOSTS");

    std::mutex systemMu;  // guards system and makeSystem
    ResolverPtr system;
    ResolverPtr (*makeSystem)() = nullptr;

    std::mutex blacklistMu;  // guards blacklist
    std::set<std::string, std::less<>> blacklist;
};

Slots& slots() {
    static Slots* s = new Slots();  // outlives every task that may still read it at exit
    return *s;
}

// Invalid() giving true is what lets a resolver be used here. With null or false the callers turn
// to the system resolver.
bool usable(const ResolverPtr& r) { return r && r->Invalid(); }

// v must not be empty, as size() - 1 would wrap round and the index would run past the end. The
// generator is per thread, so no lock is needed.
template <class T>
T pickRandom(const std::vector<T>& v) {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(gen)];
}

// The hosts table's addresses for host, when it has an address entry.
std::optional<Addrs> hostsLookup(const std::string& host) {
    auto table = DefaultHosts();
    auto [value, found] = table->Search(host, false);
    if (!found || !value) return std::nullopt;
    return std::move(value->IPs);
}

Addrs onlyFamily(const Addrs& ips, bool v4) {
    Addrs out;
    for (const auto& ip : ips) {
        if (ip.Unmap().Is4() == v4) out.push_back(ip);
    }
    return out;
}

// family is 4 or 6 for one kind of address; another value, 0 in this code, asks for both.
Task<Result<Addrs>> systemLookup(ContextPtr ctx, std::string host, int family) {
    ResolverPtr sys = SystemResolver();
    if (!sys) co_return errNoSystemResolver;
    if (family == 4) co_return co_await sys->LookupIPv4(std::move(ctx), std::move(host));
    if (family == 6) co_return co_await sys->LookupIPv6(std::move(ctx), std::move(host));
    co_return co_await sys->LookupIP(std::move(ctx), std::move(host));
}

// Takes the pointer by value, so the coroutine's frame keeps the resolver alive even if its slot
// is replaced before the task runs.
Task<void> clearCacheOf(ResolverPtr r) {
    r->ClearCache();
    co_return;
}
Task<void> resetConnectionOf(ResolverPtr r) {
    r->ResetConnection();
    co_return;
}

// The text names the host, as in "couldn't find ip: example.com", and the sentinel is wrapped so
// that callers can still recognise it.
Error notFound(const std::string& host) {
    return errors::Wrap(ErrIPNotFound.Message() + ": " + host, ErrIPNotFound);
}

}  // namespace

ResolverPtr DefaultResolver() { return slots().defaultResolver.Load(); }
void SetDefaultResolver(ResolverPtr r) { slots().defaultResolver.Exchange(std::move(r)); }
ResolverPtr ProxyServerHostResolver() { return slots().proxyServerHost.Load(); }
void SetProxyServerHostResolver(ResolverPtr r) { slots().proxyServerHost.Exchange(std::move(r)); }
ResolverPtr DirectHostResolver() { return slots().directHost.Load(); }
void SetDirectHostResolver(ResolverPtr r) { slots().directHost.Exchange(std::move(r)); }
// Built on first use. The factory runs with systemMu held, so it must not call back into the
// functions here that take this lock. If it gives null, the next call tries again.
ResolverPtr SystemResolver() {
    Slots& s = slots();
    std::lock_guard lock(s.systemMu);
    if (!s.system && s.makeSystem) s.system = s.makeSystem();
    return s.system;
}
// After null is set, the next SystemResolver call builds a new one if a factory is registered.
void SetSystemResolver(ResolverPtr r) {
    Slots& s = slots();
    std::lock_guard lock(s.systemMu);
    s.system = std::move(r);
}
// Only stores the factory; a system resolver that already exists stays in place.
void RegisterSystemResolver(ResolverPtr (*make)()) {
    Slots& s = slots();
    std::lock_guard lock(s.systemMu);
    s.makeSystem = make;
}
EnhancerPtr DefaultEnhancer() { return slots().enhancer.Load(); }
void SetDefaultEnhancer(EnhancerPtr e) { slots().enhancer.Exchange(std::move(e)); }
ServicePtr DefaultService() { return slots().service.Load(); }
void SetDefaultService(ServicePtr s) { slots().service.Exchange(std::move(s)); }
std::shared_ptr<const Hosts> DefaultHosts() { return slots().hosts.Load(); }
void SetDefaultHosts(std::shared_ptr<const Hosts> hosts) {
    slots().hosts.Exchange(hosts ? std::move(hosts) : std::make_shared<const Hosts>());
}
bool DisableIPv6() { return slots().disableIPv6.load(std::memory_order_relaxed); }
void SetDisableIPv6(bool disable) { slots().disableIPv6.store(disable); }
bool DisableSystemHosts() { return slots().disableSystemHosts; }
bool UseSystemHosts() { return slots().useSystemHosts.load(std::memory_order_relaxed); }
void SetUseSystemHosts(bool use) { slots().useSystemHosts.store(use); }
bool EnableIP4P() { return slots().enableIP4P.load(std::memory_order_relaxed); }
void SetEnableIP4P(bool enable) { slots().enableIP4P.store(enable); }

Task<Result<Addrs>> LookupIPv4WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
    if (auto ips = hostsLookup(host)) {
        Addrs v4 = onlyFamily(*ips, true);
        if (!v4.empty()) co_return v4;
    }
    if (auto ip = netip::ParseAddr(host)) {
        netip::Addr plain = ip->Unmap();
        if (plain.Is4()) co_return Addrs{plain};
        co_return ErrIPVersion;
    }
    if (usable(r)) co_return co_await r->LookupIPv4(std::move(ctx), std::move(host));
    co_return co_await systemLookup(std::move(ctx), std::move(host), 4);
}

Task<Result<Addrs>> LookupIPv6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
    // Checked ahead of the hosts table and the literal, so with IPv6 off even those are refused.
    if (DisableIPv6()) co_return ErrIPv6Disabled;
    if (auto ips = hostsLookup(host)) {
        Addrs v6 = onlyFamily(*ips, false);
        if (!v6.empty()) co_return v6;
    }
    if (auto ip = netip::ParseAddr(host)) {
        netip::Addr plain = ip->Unmap();
        if (!plain.Is6()) co_return ErrIPVersion;
        co_return Addrs{plain};
    }
    if (usable(r)) co_return co_await r->LookupIPv6(std::move(ctx), std::move(host));
    co_return co_await systemLookup(std::move(ctx), std::move(host), 6);
}

// Hosts table addresses are returned as they are, in both families. After that a usable resolver
// gets the host text even when it is a literal, and DisableIPv6 narrows the question to IPv4.
Task<Result<Addrs>> LookupIPWithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
    if (auto ips = hostsLookup(host)) co_return std::move(*ips);
    if (usable(r)) {
        if (DisableIPv6()) co_return co_await r->LookupIPv4(std::move(ctx), std::move(host));
        co_return co_await r->LookupIP(std::move(ctx), std::move(host));
    }
    // r is not usable at this point, so this call ends with an IPv4 literal, ErrIPVersion for an
    // IPv6 literal, or the system resolver's IPv4 lookup.
    if (DisableIPv6())
        co_return co_await LookupIPv4WithResolver(std::move(ctx), std::move(host), std::move(r));
    if (auto ip = netip::ParseAddr(host)) co_return Addrs{ip->Unmap()};
    co_return co_await systemLookup(std::move(ctx), std::move(host), 0);
}

Task<Result<netip::Addr>> ResolveIPv4WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
    // host is copied, not moved, because the not-found error below still needs it.
    Result<Addrs> ips = co_await LookupIPv4WithResolver(std::move(ctx), host, std::move(r));
    if (!ips) co_return ips.Err();
    if (ips->empty()) co_return notFound(host);
    co_return pickRandom(*ips);
}

Task<Result<netip::Addr>> ResolveIPv6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
    Result<Addrs> ips = co_await LookupIPv6WithResolver(std::move(ctx), host, std::move(r));
    if (!ips) co_return ips.Err();
    if (ips->empty()) co_return notFound(host);
    co_return pickRandom(*ips);
}

namespace {

Task<Result<netip::Addr>> resolvePreferring(ContextPtr ctx, std::string host, ResolverPtr r, bool v4First) {
    Result<Addrs> ips = co_await LookupIPWithResolver(std::move(ctx), host, std::move(r));
    if (!ips) co_return ips.Err();
    if (ips->empty()) co_return notFound(host);
    // The list is not empty and each address goes into one of the two, so at least one has an
    // entry and pickRandom below gets a filled list.
    Addrs v4 = onlyFamily(*ips, true), v6 = onlyFamily(*ips, false);
    const Addrs& first = v4First ? v4 : v6;
    co_return pickRandom(first.empty() ? (v4First ? v6 : v4) : first);
}

}  // namespace

Task<Result<netip::Addr>> ResolveIPWithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
    return resolvePreferring(std::move(ctx), std::move(host), std::move(r), true);
}

Task<Result<netip::Addr>> ResolveIPPrefer6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
    return resolvePreferring(std::move(ctx), std::move(host), std::move(r), false);
}

// Neither the hosts table nor literals are looked at here; the question goes straight to the
// resolver.
Task<Result<std::vector<uint8_t>>> ResolveECHWithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
    if (!usable(r)) r = SystemResolver();
    if (!r) co_return errNoSystemResolver;
    co_return co_await r->ResolveECH(std::move(ctx), std::move(host));
}

// Each resolver is cleared in a task of its own, and the caller does not wait for them. Asking for
// the system resolver can create it.
void ClearCache() {
    if (ResolverPtr r = DefaultResolver()) runtime::Start(clearCacheOf(std::move(r)));
    if (ResolverPtr sys = SystemResolver()) runtime::Start(clearCacheOf(std::move(sys)));
}

void ResetConnection() {
    if (ResolverPtr r = DefaultResolver()) runtime::Start(resetConnectionOf(std::move(r)));
    if (ResolverPtr sys = SystemResolver()) runtime::Start(resetConnectionOf(std::move(sys)));
}

std::pair<std::string, bool> FindHostByIP(const netip::Addr& ip) {
    if (EnhancerPtr e = DefaultEnhancer()) return e->FindHostByIP(ip);
    return {"", false};
}

// m is held by reference across the await, so the caller must keep it alive until the task ends,
// as relayDnsPacket does with its local msg.
Task<Result<dnsmsg::Msg>> ServeMsg(ContextPtr ctx, const dnsmsg::Msg& m) {
    ServicePtr s = DefaultService();
    if (!s) co_return ErrIPNotFound;
    co_return co_await s->ServeMsg(std::move(ctx), m);
}

// A packet that cannot be unpacked gives an error and no reply, while a failed service call still
// gives a reply, with the server failure code. The reply goes into target if it fits, else into
// the result's own storage; Bytes points at whichever was used. Both spans must outlive the task.
Task<Result<PacketReply>> relayDnsPacket(ContextPtr ctx, std::span<const uint8_t> packet,
                                         std::span<uint8_t> target, int maxSize) {
    dnsmsg::Msg msg;
    if (Error err = msg.Unpack(packet)) co_return err;
    Result<dnsmsg::Msg> served = co_await ServeMsg(std::move(ctx), msg);
    dnsmsg::Msg reply;
    if (!served) {
        reply.SetRcode(msg, dnsmsg::RcodeServerFailure);
    } else {
        reply = std::move(*served);
        reply.SetRcode(msg, reply.Rcode);
        // Zero or less means no truncation, as for a stream. Otherwise the smaller limit wins:
        // maxSize 4096 and an EDNS0 size of 1232 cut the reply to 1232 bytes; without EDNS0 the
        // size is MinMsgSize.
        if (maxSize > 0) {
            size_t size = dnsmsg::MinMsgSize;
            if (const dnsmsg::RR* opt = msg.IsEdns0()) size = dnsmsg::OPTUDPSize(*opt);
            reply.Truncate(std::min<size_t>(static_cast<size_t>(maxSize), size));
        }
        reply.Compress = true;
    }
    // Packed into scratch memory of the thread and copied: nothing suspends in between.
    thread_local std::vector<uint8_t> scratch;
    if (Error err = reply.Pack(scratch)) co_return err;
    PacketReply out;
    if (!scratch.empty() && scratch.size() <= target.size()) {
        // target is written only now, after the request was unpacked and the reply packed, so it
        // may overlap the packet's memory. RelayDnsConn relies on this.
        std::memcpy(target.data(), scratch.data(), scratch.size());
        out.Bytes = target.first(scratch.size());
    } else {
        out.storage = scratch;
        out.Bytes = out.storage;
    }
    co_return out;
}

// Reads messages that each follow a two-byte length and answers them in order until a read fails,
// a length is too large, or an error occurs. A failed read, such as the peer closing, and a too
// large length end the loop with an empty error; failures in relaying or writing are returned. The
// connection is closed on leaving the loop.
Task<Error> RelayDnsConn(ContextPtr ctx, net::ConnPtr conn, std::chrono::nanoseconds readTimeout) {
    constexpr size_t kMaxMsg = 16384;
    pool::Bytes buf = pool::Get(kMaxMsg);
    Error result;
    for (;;) {
        // Set anew for each message, so the limit covers the wait for a request and the reading of
        // it, not the whole connection. Zero or less sets no deadline.
        if (readTimeout.count() > 0) {
            conn->SetReadDeadline(
                std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(readTimeout));
        }
        net::IoResult r = co_await net::ReadFull(*conn, buf.span().first(2));
        if (r.err) break;
        // High byte first: 0x01 0x2c is a message of 300 bytes.
        size_t length = static_cast<size_t>(buf[0]) << 8 | buf[1];
        if (length > kMaxMsg) break;
        r = co_await net::ReadFull(*conn, buf.span().first(length));
        if (r.err) break;
        // The timeout covers this one message; cancel() ends it as soon as the reply is there.
        auto [msgCtx, cancel] = runtime::WithTimeout(ctx, DNSTimeout);
        // The target starts two bytes into the buffer, which leaves room for the length in front
        // of the reply and 16382 bytes for the reply itself.
        Result<PacketReply> reply =
            co_await relayDnsPacket(msgCtx, buf.span().first(length), buf.span().subspan(2), 0);
        cancel();
        if (!reply) {
            result = reply.Err();
            break;
        }
        size_t n = reply->Bytes.size();
        // Tells whether the reply was packed in place. If so, the length goes into the two free
        // bytes before it, and one write sends both.
        if (reply->Bytes.data() == buf.data() + 2) {
            buf[0] = static_cast<uint8_t>(n >> 8);
            buf[1] = static_cast<uint8_t>(n);
            net::IoResult w = co_await conn->Write(buf.span().first(n + 2));
            if (w.err) {
                result = w.err;
                break;
            }
            continue;
        }
        // The reply did not go into buf, so length and message are joined in a second buffer to
        // leave in a single write too.
        pool::Bytes out = pool::Get(static_cast<int64_t>(n + 2));
        out[0] = static_cast<uint8_t>(n >> 8);
        out[1] = static_cast<uint8_t>(n);
        std::memcpy(out.data() + 2, reply->Bytes.data(), n);
        net::IoResult w = co_await conn->Write(out.span());
        (void)pool::Put(std::move(out));
        if (w.err) {
            result = w.err;
            break;
        }
    }
    (void)pool::Put(std::move(buf));
    conn->Close();
    co_return result;
}

std::pair<netip::Addr, std::string> LookupIP4P(const netip::Addr& addr, std::string port) {
    if (EnableIP4P() && addr.Is6()) {
        auto b = addr.As16();
        if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) {
            netip::Addr v4 = netip::Addr::From4({b[12], b[13], b[14], b[15]});
            uint16_t p = static_cast<uint16_t>(b[10] << 8 | b[11]);
            std::string newPort = std::to_string(p);
            log::Debugln("Convert IP4P address %s to %s", addr.String(),
                         netip::JoinHostPort(v4.String(), newPort));
            return {v4, newPort};
        }
    }
    return {addr, std::move(port)};
}

// The set holds each text once, so a single removal drops an address that was added twice.
void AddSystemDnsBlacklist(const std::vector<std::string>& addrs) {
    Slots& s = slots();
    std::lock_guard lock(s.blacklistMu);
    for (const auto& a : addrs) s.blacklist.insert(a);
}

void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs) {
    Slots& s = slots();
    std::lock_guard lock(s.blacklistMu);
    for (const auto& a : addrs) s.blacklist.erase(a);
}

bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs) {
    Slots& s = slots();
    std::lock_guard lock(s.blacklistMu);
    for (const auto& a : addrs) {
        if (s.blacklist.count(a)) return true;
    }
    return false;
}

}  // namespace core::resolver
