/*
 * Answers DNS questions from the cache or from nameservers and builds the resolvers that do so.
 * ExchangeContext looks in the cache first; a miss goes through exchangeWithoutCache into a single
 * flight, whose flightBody asks the chosen clients and stores the answer. Address lookups build a
 * query, pass it through the same path and extract the addresses. Work that can outlive its caller
 * holds shared pointers to the resolver and the message and runs under its own context where it
 * must finish. NewResolver wires up the resolvers, which share clients but have separate caches.
 */
#include "core/engine/dns/resolver.h"

#include <atomic>
#include <ctime>

#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/start.h"
#include "core/engine/dns/clients.h"
#include "core/engine/log/log.h"

namespace core::dns {

namespace {

const Error errResolverNoQuestion = errors::Sentinel("should have one question at least");
const Error errNoECH = errors::Sentinel("no ECH config found in DNS records");

constexpr int kMaxAttempts = 3;
constexpr auto kDefaultIPv6Timeout = std::chrono::milliseconds(100);

std::string localTime(Time t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Tells a wait that ran out or was cancelled from an answer that failed; ExchangeContext starts a
// background refresh only for the former.
bool endedContext(const Error& err) {
    return errors::Is(err, runtime::ErrDeadlineExceeded) || errors::Is(err, runtime::ErrCanceled);
}

// What a task started by asyncExchange delivers.
struct asyncResult {
    runtime::Signal done;
    Result<Msg> msg;
};

// The parameters are taken by value because the coroutine runs detached: they keep the message and
// the client list alive until the batch ends. The result is stored before Fire, which is what
// releases the reader.
Task<void> runBatch(ContextPtr ctx, std::vector<dnsClientPtr> clients, std::shared_ptr<const Msg> m,
                    std::shared_ptr<asyncResult> out) {
    BatchResult r = co_await batchExchange(std::move(ctx), std::move(clients), *m);
    out->msg = std::move(r.msg);
    out->done.Fire();
}

std::shared_ptr<asyncResult> asyncExchange(ContextPtr ctx, const std::vector<dnsClientPtr>& clients,
                                           std::shared_ptr<const Msg> m) {
    auto out = std::make_shared<asyncResult>();
    runtime::Start(runBatch(std::move(ctx), clients, std::move(m), out));
    return out;
}

// The IPv6 half of a dual lookup: the list when it succeeded.
struct v6Lookup {
    runtime::Signal done;
    std::optional<Addrs> ips;
};

}  // namespace

// A pattern that matches but has no clients counts as no match, so matchPolicy goes on to the next
// policy.
const std::vector<dnsClientPtr>* domainTriePolicy::Match(std::string_view domain) const {
    const auto* node = trie_.Search(domain);
    if (!node || node->Data().empty()) return nullptr;
    return &node->Data();
}

const std::vector<dnsClientPtr>* domainMatcherPolicy::Match(std::string_view domain) const {
    if (dnsClients.empty() || !matcher->MatchDomain(domain)) return nullptr;
    return &dnsClients;
}

void Resolver::ClearCache() { cache->Clear(); }

// Serves a cached answer even when it has expired, and otherwise asks the nameservers. The refresh
// is started in the background, so the caller does not wait for it.
Task<Result<Msg>> Resolver::ExchangeContext(ContextPtr ctx, const Msg& m) {
    if (m.Question.empty()) co_return errResolverNoQuestion;
    const dnsmsg::Question& q = m.Question[0];
    auto [cached, expire, found] = getMsgFromCache(*cache, q.Name, q.Qtype, q.Qclass);
    bool refreshDue = false;
    Result<Msg> out;
    if (found) {
        Time now = std::chrono::system_clock::now();
        // A stale answer goes out with a TTL of 1, so that clients ask again soon and can get the
        // refreshed one.
        if (expire < now) {
            setMsgTTL(cached, 1);
            refreshDue = true;
        } else {
            // The cast drops the fraction: an entry with 2.9 s left is served with 2, and one with
            // 0.4 s left with 0.
            auto left = std::chrono::duration_cast<std::chrono::seconds>(expire - now).count();
            updateMsgTTL(cached, static_cast<uint32_t>(left));
        }
        if (log::detail::Wanted(log::LogLevel::kDebug)) {
            log::Debugln("[DNS] cache hit %s --> %s, expire at %s", msgToDomain(m), msgToLogString(cached),
                         localTime(expire));
        }
        out = std::move(cached);
    } else {
        out = co_await exchangeWithoutCache(ctx, m);
        // If the wait ended before an answer came, the question is asked again in the background,
        // so that a later caller may find it in the cache.
        if (!out && endedContext(out.Err())) refreshDue = true;
    }
    // The message is copied because the refresh can outlive the caller's reference m.
    if (refreshDue) runtime::Start(shared_from_this()->refresh(std::make_shared<const Msg>(m)));
    co_return out;
}

// Null sends the caller back to the ordinary path. At debug level that is every call, since
// ExchangeContext has to log the hit. The value left is written only when an answer is returned.
std::shared_ptr<const PackedAnswer> Resolver::FreshPacked(const std::string& key, uint32_t& left) {
    if (log::detail::Wanted(log::LogLevel::kDebug)) return nullptr;
    auto [packed, expire, found] = cache->GetPacked(key);
    if (!found || !packed) return nullptr;
    Time now = std::chrono::system_clock::now();
    if (expire < now) return nullptr;
    left = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(expire - now).count());
    return packed;
}

// The result is dropped on purpose: flightBody has already put a good answer into the cache. The
// background context frees the refresh from the caller's deadline, and self keeps the resolver
// alive across the wait.
Task<void> Resolver::refresh(std::shared_ptr<const Msg> m) {
    auto self = shared_from_this();
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), resolver::DNSTimeout);
    Result<Msg> ignored = co_await exchangeWithoutCache(ctx, *m);
    cancel();
}

// The work done once for all callers that ask the same question at the same time. A failed
// exchange is returned inside flightResult and not as the task's error, so waiters can see the
// attempt number with it.
Task<Result<Resolver::flightResult>> Resolver::flightBody(std::shared_ptr<const Msg> m,
                                                          std::shared_ptr<std::atomic<int>> attempts) {
    auto self = shared_from_this();
    // Its own context: the result goes to every waiter, whoever gave up first.
    auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), resolver::DNSTimeout);
    const dnsmsg::Question& q = m->Question[0];
    flightResult out;
    bool cacheable = true;
    // Address questions go through ipExchange, which may use the fallback servers; other types use
    // the policy's clients or main and never the fallback. Only this second path can mark an
    // answer as not cacheable.
    if (isIPRequest(q)) {
        out.msg = co_await ipExchange(ctx, *m);
    } else {
        const std::vector<dnsClientPtr>* clients = matchPolicy(*m);
        BatchResult b = co_await batchExchange(ctx, clients ? *clients : main, *m);
        out.msg = std::move(b.msg);
        cacheable = b.cacheable;
    }
    if (!out.msg) {
        // fetch_add returns the old value, so the first failure carries attempt 0 and a failed
        // repetition with the same counter carries 1.
        out.attempt = attempts->fetch_add(1);
    } else if (cacheable) {
        putMsgToCache(*cache, q.Name, q.Qtype, q.Qclass, *out.msg);
    }
    cancel();
    co_return out;
}

// Starts another flight after a failure that no other caller shared, so that several waiters do
// not each start one. The returned channel is ignored: the present caller still gets its error,
// and a successful repetition shows up through the cache.
void Resolver::repeatUnlessShared(const singleflight::Result<flightResult>& r, const std::string& key,
                                  std::shared_ptr<const Msg> m, std::shared_ptr<std::atomic<int>> attempts) {
    if (r.Val.msg || r.Shared || r.Val.attempt >= kMaxAttempts) return;
    auto self = shared_from_this();
    (void)group.DoChan(key, [self, m, attempts] { return self->flightBody(m, attempts); });
}

// Takes over the wait for a caller whose context has ended. Receive has no context here, so it
// lasts until the flight delivers, and the parameters are owned copies because the caller has
// already returned.
Task<void> Resolver::awaitAndRepeat(std::shared_ptr<singleflight::ResultChan<flightResult>> ch,
                                    std::string key, std::shared_ptr<const Msg> m,
                                    std::shared_ptr<std::atomic<int>> attempts) {
    auto self = shared_from_this();
    singleflight::Result<flightResult> r = co_await ch->Receive();
    repeatUnlessShared(r, key, std::move(m), std::move(attempts));
}

// Joins the flight for the same name, type and class, or starts one. The question must be present:
// ExchangeContext checks that before either path leads here.
Task<Result<Msg>> Resolver::exchangeWithoutCache(ContextPtr ctx, const Msg& m) {
    // The flight can run on after this caller leaves, so it gets its own copy of the message.
    auto shared = std::make_shared<const Msg>(m);
    auto attempts = std::make_shared<std::atomic<int>>(0);
    const dnsmsg::Question& q = m.Question[0];
    std::string key = cacheKey(q.Name, q.Qtype, q.Qclass);
    auto self = shared_from_this();
    auto ch = group.DoChan(key, [self, shared, attempts] { return self->flightBody(shared, attempts); });
    singleflight::Result<flightResult> r = co_await ch->Receive(ctx);
    if (r.Err) {
        // The caller's context ended first: the result is still awaited for a repetition.
        runtime::Start(awaitAndRepeat(std::move(ch), std::move(key), std::move(shared), std::move(attempts)));
        co_return r.Err;
    }
    repeatUnlessShared(r, key, shared, attempts);
    if (!r.Val.msg) co_return r.Val.msg.Err();
    co_return std::move(*r.Val.msg);
}

// Picks the servers for an address question in a fixed order: a matching policy wins, then a
// domain reserved for the fallback, then main alone if there is no fallback. Otherwise main's
// answer is judged by its addresses.
Task<Result<Msg>> Resolver::ipExchange(ContextPtr ctx, const Msg& m) {
    if (const std::vector<dnsClientPtr>* clients = matchPolicy(m)) {
        BatchResult b = co_await batchExchange(ctx, *clients, m);
        co_return std::move(b.msg);
    }
    if (shouldOnlyQueryFallback(m)) {
        BatchResult b = co_await batchExchange(ctx, fallback, m);
        co_return std::move(b.msg);
    }
    if (fallback.empty()) {
        BatchResult b = co_await batchExchange(ctx, main, m);
        co_return std::move(b.msg);
    }
    auto shared = std::make_shared<const Msg>(m);
    auto mainResult = asyncExchange(ctx, main, shared);
    std::shared_ptr<asyncResult> fallbackResult;
    // Without lazy mode both groups are asked at once, so a rejected main answer costs little
    // extra time. In lazy mode the fallback is asked only after main has failed or been rejected.
    if (!fallbackLazyQuery) fallbackResult = asyncExchange(ctx, fallback, shared);
    co_await mainResult->done.Wait();
    if (mainResult->msg) {
        std::vector<netip::Addr> ips = msgToIP(*mainResult->msg);
        // A main reply without addresses is rejected too. With addresses, one match is enough: if
        // the filter matches the second of three, the whole reply is discarded.
        bool toFallback = ips.empty();
        for (const auto& ip : ips) {
            if (shouldIPFallback(ip)) {
                toFallback = true;
                break;
            }
        }
        if (!toFallback) co_return std::move(mainResult->msg);
    }
    if (!fallbackResult) fallbackResult = asyncExchange(ctx, fallback, shared);
    co_await fallbackResult->done.Wait();
    // From here the fallback's result is final, even if it is an error and main had replied.
    co_return std::move(fallbackResult->msg);
}

// The first policy that matches wins, so their order matters. The returned pointer refers to the
// policy's own list and must not outlive that policy. Null means the caller uses its default
// servers.
const std::vector<dnsClientPtr>* Resolver::matchPolicy(const Msg& m) const {
    if (policy.empty()) return nullptr;
    std::string domain = msgToDomain(m);
    if (domain.empty()) return nullptr;
    for (const auto& p : policy) {
        if (const auto* clients = p->Match(domain)) return clients;
    }
    return nullptr;
}

// When this is true, main is not asked about the domain at all. Without fallback servers the
// domain filters have no effect.
bool Resolver::shouldOnlyQueryFallback(const Msg& m) const {
    if (fallback.empty() || fallbackDomainFilters.empty()) return false;
    std::string domain = msgToDomain(m);
    if (domain.empty()) return false;
    for (const auto& f : fallbackDomainFilters) {
        if (f->MatchDomain(domain)) return true;
    }
    return false;
}

bool Resolver::shouldIPFallback(const netip::Addr& ip) const {
    for (const auto& f : fallbackIPFilters) {
        if (f->MatchIp(ip)) return true;
    }
    return false;
}

// An address given as the host is answered without a query. Unmap comes first, so an IPv4-mapped
// IPv6 literal satisfies an A lookup and gives ErrIPVersion for AAAA.
Task<Result<Addrs>> Resolver::lookupIP(ContextPtr ctx, std::string host, uint16_t qtype) {
    if (auto ip = netip::ParseAddr(host)) {
        netip::Addr plain = ip->Unmap();
        if ((qtype == dnsmsg::TypeAAAA && plain.Is6()) || (qtype == dnsmsg::TypeA && plain.Is4())) {
            co_return Addrs{plain};
        }
        co_return resolver::ErrIPVersion;
    }
    Msg query;
    query.SetQuestion(dnsmsg::Fqdn(host), qtype);
    Result<Msg> r = co_await ExchangeContext(std::move(ctx), query);
    if (!r) co_return r.Err();
    Addrs ips = msgToIP(*r);
    // A reply can succeed and yet hold no address; callers get an error instead of an empty list.
    if (ips.empty()) co_return resolver::ErrIPNotFound;
    co_return ips;
}

Task<Result<Addrs>> Resolver::LookupIPv4(ContextPtr ctx, std::string host) {
    return lookupIP(std::move(ctx), std::move(host), dnsmsg::TypeA);
}

Task<Result<Addrs>> Resolver::LookupIPv6(ContextPtr ctx, std::string host) {
    return lookupIP(std::move(ctx), std::move(host), dnsmsg::TypeAAAA);
}

namespace {

// Holds the resolver through self, since lookupIPBoth may return before this ends. Fire also runs
// after a failure; otherwise a waiter without a time limit would hang.
Task<void> lookupV6(std::shared_ptr<Resolver> self, ContextPtr ctx, std::string host,
                    std::shared_ptr<v6Lookup> out) {
    Result<Addrs> r = co_await self->LookupIPv6(std::move(ctx), std::move(host));
    if (r) out->ips = std::move(*r);
    out->done.Fire();
}

}  // namespace

// Runs both families side by side: IPv6 starts in the background while this coroutine awaits IPv4.
Task<Result<Addrs>> Resolver::lookupIPBoth(ContextPtr ctx, std::string host, bool primaryIPv4) {
    auto v6 = std::make_shared<v6Lookup>();
    runtime::Start(lookupV6(shared_from_this(), ctx, host, v6));
    Result<Addrs> v4 = co_await LookupIPv4(ctx, host);
    if (primaryIPv4) {
        if (v4) co_return v4;
        co_await v6->done.Wait();
        if (v6->ips) co_return std::move(*v6->ips);
        // When both families fail, the caller gets ErrIPNotFound whatever the individual errors
        // were.
        co_return resolver::ErrIPNotFound;
    }
    // The grace period starts once IPv4 has finished, and 0 means the default. If IPv4 took 40 ms,
    // IPv6 has had about 140 ms in all by the time the default 100 ms run out. The wait also ends
    // with the caller's context.
    auto [wait, cancel] =
        runtime::WithTimeout(ctx, ipv6Timeout.count() > 0 ? ipv6Timeout : kDefaultIPv6Timeout);
    Error waited = co_await v6->done.Wait(wait);
    cancel();
    if (waited) co_return v4 ? std::move(*v4) : Addrs{};
    if (!v6->ips) {
        if (!v4) co_return resolver::ErrIPNotFound;
        co_return std::move(*v4);
    }
    // IPv4 addresses come before IPv6 ones; if IPv4 failed, the list holds IPv6 alone.
    Addrs out = v4 ? std::move(*v4) : Addrs{};
    out.insert(out.end(), v6->ips->begin(), v6->ips->end());
    co_return out;
}

Task<Result<Addrs>> Resolver::LookupIP(ContextPtr ctx, std::string host) {
    return lookupIPBoth(std::move(ctx), std::move(host), false);
}

Task<Result<Addrs>> Resolver::LookupIPPrimaryIPv4(ContextPtr ctx, std::string host) {
    return lookupIPBoth(std::move(ctx), std::move(host), true);
}

// Returns the first ECH parameter in answer order. Records of other types, such as a CNAME ahead
// of the HTTPS record, and records that do not parse are skipped and do not fail the lookup.
Task<Result<std::vector<uint8_t>>> Resolver::ResolveECH(ContextPtr ctx, std::string host) {
    Msg query;
    query.SetQuestion(dnsmsg::Fqdn(host), dnsmsg::TypeHTTPS);
    Result<Msg> r = co_await ExchangeContext(std::move(ctx), query);
    if (!r) co_return r.Err();
    for (const auto& rr : r->Answer) {
        if (rr.Hdr.Rrtype != dnsmsg::TypeHTTPS) continue;
        auto svcb = dnsmsg::ParseSVCB(rr);
        if (!svcb) continue;
        for (const auto& p : svcb->Params) {
            if (p.Key == dnsmsg::SVCBECHConfig)
                co_return std::vector<uint8_t>(p.Value.begin(), p.Value.end());
        }
    }
    co_return errNoECH;
}

void Resolver::ResetConnection() {
    for (const auto& c : main) c->ResetConnection();
    for (const auto& c : fallback) c->ResetConnection();
    // The recursion stops after one step with resolvers from NewResolver, whose default resolver
    // has no default of its own.
    if (defaultResolver) defaultResolver->ResetConnection();
}

void Resolvers::ClearCache() {
    // The proxy and direct resolvers are null when they have no nameservers configured, hence the
    // test.
    for (const auto& r : {Resolver, ProxyResolver, DirectResolver}) {
        if (r) r->ClearCache();
    }
}

void Resolvers::ResetConnection() {
    for (const auto& r : {Resolver, ProxyResolver, DirectResolver}) {
        if (r) r->ResetConnection();
    }
}

Task<Result<Msg>> Resolvers::ExchangeContext(ContextPtr ctx, const Msg& m) {
    // Resolver names the member here, not the class. The forwarding calls do not test it, so the
    // main resolver must be set.
    co_return co_await Resolver->ExchangeContext(std::move(ctx), m);
}
Task<Result<Addrs>> Resolvers::LookupIP(ContextPtr ctx, std::string host) {
    return Resolver->LookupIP(std::move(ctx), std::move(host));
}
Task<Result<Addrs>> Resolvers::LookupIPv4(ContextPtr ctx, std::string host) {
    return Resolver->LookupIPv4(std::move(ctx), std::move(host));
}
Task<Result<Addrs>> Resolvers::LookupIPv6(ContextPtr ctx, std::string host) {
    return Resolver->LookupIPv6(std::move(ctx), std::move(host));
}
Task<Result<std::vector<uint8_t>>> Resolvers::ResolveECH(ContextPtr ctx, std::string host) {
    return Resolver->ResolveECH(std::move(ctx), std::move(host));
}

// Only the exact name "arc" selects the ARC cache; any other value, including an empty one, gives
// LRU.
dnsCachePtr Config::newCache() const {
    int64_t size = CacheMaxSize == 0 ? 4096 : CacheMaxSize;
    if (CacheAlgorithm == "arc") return newARCCache(size);
    return newLRUCache(size);
}

namespace {

// Clients shared across the lists of one NewResolver call.
class clientMaker {
  public:
    explicit clientMaker(resolver::ResolverPtr r) : r_(std::move(r)) {}
    // Returns one client per server, in the same order. An equal entry reuses its client, one that
    // differs only outside the transport is rewrapped around the existing client with its own
    // parameters, and the rest get a new client.
    std::vector<dnsClientPtr> make(const std::vector<NameServer>& servers) {
        std::vector<dnsClientPtr> out;
        for (const NameServer& ns : servers) {
            dnsClientPtr c;
            dnsClientPtr transport;
            for (const auto& [entry, client] : table_) {
                if (entry.Equal(ns)) {
                    c = client;
                    break;
                }
                // The first transport match is remembered but the scan goes on, because an exact
                // match further down the table takes precedence.
                if (!transport && entry.transportEqual(ns)) transport = client;
            }
            if (!c) {
                c = transport ? rewrapClient(transport, ns.Params) : transform({ns}, r_)[0];
                table_.emplace_back(ns, c);
            }
            out.push_back(std::move(c));
        }
        return out;
    }

    // Neighbouring domain entries are gathered into one trie, and a matcher entry closes it, which
    // keeps the configured order between the groups. Domain a, domain b, a matcher and domain c
    // become three policies: a trie of a and b, the matcher, and a trie of c.
    std::vector<dnsPolicyPtr> policies(const std::vector<Policy>& entries) {
        std::vector<dnsPolicyPtr> out;
        std::optional<trie::DomainTrie<std::vector<dnsClientPtr>>> open;
        auto close = [&] {
            // With no trie open this does nothing, so two matchers in a row, or an empty list, add
            // no empty policy.
            if (!open) return;
            open->Optimize();
            out.push_back(std::make_shared<domainTriePolicy>(std::move(*open)));
            // The trie has been moved from, so the slot is emptied and the next domain entry
            // starts a new one.
            open.reset();
        };
        for (const Policy& p : entries) {
            if (p.Matcher) {
                std::vector<dnsClientPtr> clients = make(p.NameServers);
                close();
                out.push_back(std::make_shared<domainMatcherPolicy>(p.Matcher, std::move(clients)));
                continue;
            }
            if (!open) open.emplace();
            (void)open->Insert(p.Domain, make(p.NameServers));
        }
        close();
        return out;
    }

  private:
    resolver::ResolverPtr r_;
    // Grows with each make call, so a later list finds the clients created for earlier ones.
    std::vector<std::pair<NameServer, dnsClientPtr>> table_;
};

// Gives each resolver a cache of its own; the nameservers are left for the caller to fill in.
ResolverPtr newResolverWith(const Config& c) {
    auto r = std::make_shared<Resolver>();
    r->cache = c.newCache();
    r->ipv6Timeout = std::chrono::milliseconds(c.IPv6Timeout);
    return r;
}

}  // namespace

// The default resolver comes first because the maker passes it to the clients it creates; its own
// clients get no resolver. One maker serves all the lists, so a server named under both main and
// direct is a single client.
std::tuple<ResolverPtr, ResolverPtr, ResolverPtr> NewResolver(const Config& config) {
    ResolverPtr defaultResolver = newResolverWith(config);
    defaultResolver->main = transform(config.DefaultNameserver, nullptr);

    clientMaker maker(defaultResolver);
    ResolverPtr main = newResolverWith(config);
    main->main = maker.make(config.NameServer);
    main->policy = maker.policies(config.NameServerPolicy);
    main->defaultResolver = defaultResolver;

    ResolverPtr proxy, direct;
    if (!config.ProxyServerNameserver.empty()) {
        proxy = newResolverWith(config);
        proxy->main = maker.make(config.ProxyServerNameserver);
        proxy->policy = maker.policies(config.ProxyServerPolicy);
    }
    if (!config.DirectNameServer.empty()) {
        direct = newResolverWith(config);
        direct->main = maker.make(config.DirectNameServer);
        // Copies the list of shared policies, so main's policy must be built before this point.
        if (config.DirectFollowPolicy) direct->policy = main->policy;
    }
    // The filters are taken over only together with fallback servers, as they have nothing to
    // choose between otherwise.
    if (!config.Fallback.empty()) {
        main->fallback = maker.make(config.Fallback);
        main->fallbackIPFilters = config.FallbackIPFilter;
        main->fallbackDomainFilters = config.FallbackDomainFilter;
        main->fallbackLazyQuery = config.FallbackLazyQuery;
    }
    return {main, proxy, direct};
}

// An empty Config gives the default cache size and leaves out policies and fallback, so every
// question goes to this one client.
ResolverPtr NewResolverFromClient(dnsClientPtr client) {
    ResolverPtr r = newResolverWith(Config{});
    r->main = {std::move(client)};
    return r;
}

namespace {

// The system resolver: made on first use of the facade's slot.
const bool systemResolverRegistered = (resolver::RegisterSystemResolver(newSystemResolver), true);

}  // namespace

}  // namespace core::dns
