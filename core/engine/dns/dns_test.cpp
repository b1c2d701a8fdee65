/*
 * Exercises the DNS building blocks, from TTL and cache rules through client wrappers and batches
 * to resolver lookups and enhancer modes. Stub clients stand in for real servers: they return
 * fixed records, fail on demand or hold an answer back, and the tests compare results and call
 * counts. Coroutines are driven to their end with RunSync, so plain locals may be captured by
 * reference. Tests that change process-wide state, such as the default hosts or the system DNS
 * blacklist, must put it back before they end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/dns/clients.h"
#include "core/engine/dns/enhancer.h"
#include "core/engine/dns/resolver.h"
#include "core/engine/dns/server.h"
#include "core/engine/dns/test_env.h"

namespace core::dns {
namespace {

using runtime::RunSync;
using testenv::A;
using testenv::Query;

using testenv::Bg;

// Runs one batch to its end; the references captured by the coroutine hold because RunSync returns
// only after it has finished.
BatchResult Batch(std::vector<dnsClientPtr> clients, const Msg& q) {
    return RunSync([&]() -> Task<BatchResult> { co_return co_await batchExchange(Bg(), clients, q); });
}

// The smallest TTL of a section becomes the target and the others keep their distance to it: 300
// and 600 with target 100 both drop by 200, to 100 and 400.
TEST(TTL, UpdateShiftsEachSectionByItsMinimum) {
    struct Case {
        std::vector<uint32_t> ttls;
        uint32_t to;
        std::vector<uint32_t> want;
    };
    // In the second row a drop of 300 would leave the first record at 0, but it comes out as 1,
    // while 600 becomes 300.
    const Case cases[] = {
        {{300, 600}, 100, {100, 400}},
        {{300, 600}, 0, {1, 300}},
        {{600}, 100, {100}},
        {{5, 10}, 50, {5, 10}},  // never grows
        {{}, 10, {}},
    };
    for (const Case& c : cases) {
        std::vector<dnsmsg::RR> rrs;
        for (uint32_t t : c.ttls) rrs.push_back(A("x.example.", "10.0.0.1", t));
        updateTTL(rrs, c.to);
        std::vector<uint32_t> got;
        for (const auto& rr : rrs) got.push_back(rr.Hdr.Ttl);
        EXPECT_EQ(got, c.want);
    }
}

// Shows what the cache takes in and for how long: ACME challenge TXT answers are refused, failures
// are kept briefly, and a message without records is not kept.
TEST(Cache, EntryRules) {
    auto cache = newLRUCache(16);
    Msg ok;
    ok.Answer.push_back(A("x.example.", "10.0.0.1", 30));
    // Adds an OPT record so the test can see it removed on the way into the cache.
    ok.SetEdns0(4096, false);
    putMsgToCache(*cache, "_acme-challenge.x.example.", dnsmsg::TypeTXT, 1, ok);
    EXPECT_FALSE(std::get<2>(getMsgFromCache(*cache, "_acme-challenge.x.example.", dnsmsg::TypeTXT, 1)));
    // The same name with type A is stored, so the exception depends on the type as well as the
    // name.
    putMsgToCache(*cache, "_acme-challenge.x.example.", dnsmsg::TypeA, 1, ok);
    auto [stored, expire, found] = getMsgFromCache(*cache, "_acme-challenge.x.example.", dnsmsg::TypeA, 1);
    ASSERT_TRUE(found);
    EXPECT_EQ(stored.IsEdns0(), nullptr);  // the OPT record stays out of the cache
    // The cast cuts off fractions and some time has passed since the put, so a TTL of 30 may read
    // as slightly less.
    auto left =
        std::chrono::duration_cast<std::chrono::seconds>(expire - std::chrono::system_clock::now()).count();
    EXPECT_GE(left, 28);
    EXPECT_LE(left, 30);
    // A failure carries no record to take a TTL from, so its lifetime comes from the cache rule,
    // at most 5 s.
    Msg fail;
    fail.Rcode = dnsmsg::RcodeServerFailure;
    putMsgToCache(*cache, "f.example.", dnsmsg::TypeA, 1, fail);
    auto [f, fexp, ffound] = getMsgFromCache(*cache, "f.example.", dnsmsg::TypeA, 1);
    ASSERT_TRUE(ffound);
    EXPECT_LE(
        std::chrono::duration_cast<std::chrono::seconds>(fexp - std::chrono::system_clock::now()).count(), 5);
    // A successful reply without records offers no TTL either, and here nothing is stored.
    Msg empty;
    putMsgToCache(*cache, "e.example.", dnsmsg::TypeA, 1, empty);
    EXPECT_FALSE(std::get<2>(getMsgFromCache(*cache, "e.example.", dnsmsg::TypeA, 1)));
}

// A client that answers with fixed records and counts its calls.
class FixedClient final : public dnsClient {
  public:
    explicit FixedClient(std::vector<dnsmsg::RR> answer, int rcode = 0)
        : answer_(std::move(answer)), rcode_(rcode) {}
    std::string Address() const override { return "fixed://"; }
    // Counts and records the request before the failure check, so failed calls show up in calls
    // and last too.
    Task<Result<Msg>> ExchangeContext(ContextPtr, const Msg& m) override {
        calls++;
        last = m;
        if (fail) co_return errors::New("refused by test");
        Msg r;
        r.SetRcode(m, rcode_);
        r.Answer = answer_;
        co_return r;
    }
    void ResetConnection() override { resets++; }
    // Atomic because an exchange may run on a runtime thread while the test reads the counters.
    std::atomic<int> calls{0}, resets{0};
    Msg last;
    // Set it before the exchange starts; it is a plain bool, as last is a plain message to be read
    // after the exchange ends.
    bool fail = false;

  private:
    std::vector<dnsmsg::RR> answer_;
    int rcode_;
};

// The listener's cache-hit path against the reply the service serves for the same datagram: where
// the path answers, its bytes are the served ones (id, flags, the question as asked, TTLs aged,
// EDNS); where the reply needs more than a fresh entry (truncation, hosts, a stale entry, another
// letter case in the entry), the path leaves it to the service.
TEST(CachedReply, AnswersAsTheServiceDoes) {
    auto hosts = std::make_shared<resolver::Hosts>();
    // Insert returns an Error, so a false value means success.
    ASSERT_FALSE(hosts->Insert("hosted.example", *resolver::NewHostValue({"192.0.2.77"})));
    auto before = resolver::DefaultHosts();
    resolver::SetDefaultHosts(hosts);
    // Puts the former default hosts back on every way out, including the early return of a failed
    // ASSERT.
    struct Restore {
        std::shared_ptr<const resolver::Hosts> hosts;
        ~Restore() { resolver::SetDefaultHosts(hosts); }
    } restore{before};
    // Behind the cache stands a client that answers REFUSED, so a miss still gets a served reply
    // without any network.
    auto r = NewResolverFromClient(*newRCodeClient("refused"));
    // The leading false turns IPv6 off, which the AAAA row below depends on.
    auto enhancer = NewEnhancer(false, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 0, true);
    resolver::ServicePtr service = NewService(std::make_shared<Resolvers>(r, nullptr, nullptr), enhancer);

    // Expiry on a whole second (the cache keeps whole seconds), 100 s and a part ahead.
    auto now = std::chrono::system_clock::now();
    Time expire = std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::seconds(100);
    // Writes straight into the resolver's cache, which lets a row choose the expiry and lets the
    // key and the stored question differ in letter case.
    auto store = [&](const std::string& key, const std::string& asked, Msg m, Time at) {
        m.Response = true;
        m.RecursionAvailable = true;
        m.Question = {{asked, dnsmsg::TypeA, dnsmsg::ClassINET}};
        r->cache->SetWithExpire(cacheKey(key, dnsmsg::TypeA, dnsmsg::ClassINET), m, at);
    };
    Msg two;
    two.Answer = {A("two.example.", "10.0.0.1", 300), A("two.example.", "10.0.0.2", 600)};
    two.Extra = {A("glue.example.", "10.0.0.3", 50)};  // its own minimum: 50 is below what is left
    store("two.example.", "two.example.", two, expire);
    Msg nx;
    nx.Rcode = dnsmsg::RcodeNameError;
    std::vector<uint8_t> soa = *dnsmsg::NameToWire("ns.nx.example.");
    std::vector<uint8_t> mbox = *dnsmsg::NameToWire("host.nx.example.");
    soa.insert(soa.end(), mbox.begin(), mbox.end());
    // SOA data is two names followed by five 32-bit numbers, so 20 more bytes are appended, each
    // set to 1.
    soa.resize(soa.size() + 20, 1);
    nx.Ns = {{{"nx.example.", dnsmsg::TypeSOA, dnsmsg::ClassINET, 900}, soa}};
    store("nx.example.", "nx.example.", nx, expire);
    Msg mixed;
    mixed.Answer = {A("MiXeD.example.", "10.0.0.4", 300)};
    store("MiXeD.example.", "MiXeD.example.", mixed, expire);
    Msg lowered;
    lowered.Answer = {A("lowered.example.", "10.0.0.5", 300)};
    // The lookup under "LoWeReD.example." finds this entry, but its question is spelled in lower
    // case, so the reply cannot echo the question as asked.
    store("LoWeReD.example.", "lowered.example.", lowered, expire);
    Msg big;
    // Too big for 512 bytes but not for 4096: a record takes 16 bytes with a compressed name and
    // 27 without, so 40 of them come to 640 or 1080 bytes.
    for (int i = 0; i < 40; i++) big.Answer.push_back(A("big.example.", "10.0.1.1", 300));
    store("big.example.", "big.example.", big, expire);
    Msg old;
    old.Answer = {A("old.example.", "10.0.0.6", 300)};
    // Expired ten seconds ago, yet still in the cache, so the fast path has to notice the expiry
    // itself.
    store("old.example.", "old.example.", old, now - std::chrono::seconds(10));
    Msg hosted;
    hosted.Answer = {A("hosted.example.", "10.0.0.7", 300)};
    store("hosted.example.", "hosted.example.", hosted, expire);

    struct Case {
        const char* what;
        std::string name;
        uint16_t qtype;
        int edns;  // the payload size; 0 for none
        bool dnssecOK, rd, cd, cookie;
        // True where CachedReply must answer by itself; false where it must return nothing
        // although the service still replies.
        bool fast;
    };
    const uint16_t a = dnsmsg::TypeA;
    const Case cases[] = {
        {"plain", "two.example.", a, 0, false, true, false, false, true},
        {"no recursion, checking disabled", "two.example.", a, 0, false, false, true, false, true},
        {"EDNS", "two.example.", a, 1232, false, true, false, false, true},
        {"EDNS with DO and a cookie", "two.example.", a, 4096, true, true, false, true, true},
        {"negative answer", "nx.example.", a, 0, false, true, false, false, true},
        {"letter case as asked", "MiXeD.example.", a, 0, false, true, false, false, true},
        {"another letter case: another entry", "mixed.example.", a, 0, false, true, false, false, false},
        {"entry asked in another case", "LoWeReD.example.", a, 0, false, true, false, false, false},
        {"truncated without EDNS", "big.example.", a, 0, false, true, false, false, false},
        {"truncated at 512", "big.example.", a, 512, false, true, false, false, false},
        {"whole at 4096", "big.example.", a, 4096, false, true, false, false, true},
        {"stale entry", "old.example.", a, 0, false, true, false, false, false},
        {"hosts first", "hosted.example.", a, 0, false, true, false, false, false},
        {"AAAA with IPv6 off", "two.example.", dnsmsg::TypeAAAA, 0, false, true, false, false, false},
        {"miss", "none.example.", a, 0, false, true, false, false, false},
    };
    // Each query gets its own id, so a reply carrying an id from an earlier row would not match.
    uint16_t id = 0x4000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Msg q = Query(c.name, c.qtype);
        q.Id = id++;
        q.RecursionDesired = c.rd;
        q.CheckingDisabled = c.cd;
        if (c.edns) {
            q.SetEdns0(static_cast<uint16_t>(c.edns), c.dnssecOK);
            // Option code 10 is the DNS cookie, here with just the 8-byte client part.
            if (c.cookie) dnsmsg::SetOPTOptions(*q.IsEdns0(), {{10, {1, 2, 3, 4, 5, 6, 7, 8}}});
        }
        std::vector<uint8_t> b = *q.Pack();
        // The fast path goes first, so an entry the service might store for this very query cannot
        // turn a miss into a hit.
        auto fast = detail::CachedReply(service, b);
        auto served = RunSync(detail::ReplyToDatagram(service, b));
        ASSERT_TRUE(served);
        if (!c.fast) {
            // The served reply was still required above, so declining the fast path never leaves
            // the query unanswered.
            EXPECT_FALSE(fast);
            continue;
        }
        ASSERT_TRUE(fast);
        // One second can turn between the two: then the one after it agrees.
        if (*fast != *served) fast = detail::CachedReply(service, b);
        EXPECT_EQ(*fast, *served);
    }

    // The TTLs aged by what is left, each section by its own minimum, and the reply parses.
    Msg got;
    // Unpack returns an Error, so false means the bytes parsed as a message.
    ASSERT_FALSE(got.Unpack(*detail::CachedReply(service, *Query("two.example.", dnsmsg::TypeA).Pack())));
    ASSERT_EQ(got.Answer.size(), 2u);
    // The expiry was set 100 s past the next whole second, so 100 are left, or 99 if a second has
    // turned since.
    EXPECT_GE(got.Answer[0].Hdr.Ttl, 99u);
    EXPECT_LE(got.Answer[0].Hdr.Ttl, 100u);
    // The answers were stored with 300 and 600; the minimum becomes the time left and the gap of
    // 300 stays, as in 100 and 400.
    EXPECT_EQ(got.Answer[1].Hdr.Ttl, got.Answer[0].Hdr.Ttl + 300);
    ASSERT_EQ(got.Extra.size(), 1u);
    EXPECT_EQ(got.Extra[0].Hdr.Ttl, 50u);
}

TEST(Wrappers, DisableTypes) {
    // Returns both families whatever is asked, so the A query below can show that records of a
    // disabled type are removed from answers too.
    auto base = std::make_shared<FixedClient>(std::vector<dnsmsg::RR>{
        A("x.example.", "10.0.0.1", 60), testenv::AAAA("x.example.", "2001:db8::1", 60)});
    // "x" is not a number and 70000 does not fit a 16-bit type, and neither may upset the other
    // settings. disable-ipv4 is "1" rather than "true", so A queries still go out.
    dnsClientPtr c = rewrapClient(base, {{"disable-ipv6", "true"},
                                         {"disable-qtype-65", "true"},
                                         {"disable-qtype-x", "true"},
                                         {"disable-qtype-70000", "true"},
                                         {"disable-qtype-1000", "true"},
                                         {"disable-ipv4", "1"}});
    Msg aaaa = Query("x.example.", dnsmsg::TypeAAAA);
    Result<Msg> r =
        RunSync([&]() -> Task<Result<Msg>> { co_return co_await c->ExchangeContext(Bg(), aaaa); });
    ASSERT_TRUE(r);
    // The wrapper answers a disabled type itself; the base client is never asked.
    EXPECT_EQ(base->calls, 0);
    EXPECT_TRUE(r->Authoritative && r->RecursionAvailable && r->Response);
    EXPECT_EQ(r->Id, aaaa.Id);
    EXPECT_TRUE(r->Answer.empty());
    // HTTPS is type 65, which the numeric parameter disables.
    Msg https = Query("x.example.", dnsmsg::TypeHTTPS);
    r = RunSync([&]() -> Task<Result<Msg>> { co_return co_await c->ExchangeContext(Bg(), https); });
    EXPECT_EQ(base->calls, 0);
    Msg a = Query("x.example.", dnsmsg::TypeA);
    r = RunSync([&]() -> Task<Result<Msg>> { co_return co_await c->ExchangeContext(Bg(), a); });
    ASSERT_TRUE(r);
    EXPECT_EQ(base->calls, 1);
    // The base returned an A and an AAAA record; only the A record is left.
    ASSERT_EQ(r->Answer.size(), 1u);
    EXPECT_EQ(r->Answer[0].Hdr.Rrtype, dnsmsg::TypeA);
    // Rewrapping an already wrapped client starts again from the base.
    dnsClientPtr plain = rewrapClient(c, {});
    EXPECT_EQ(plain, base);
}

TEST(Wrappers, ClientSubnet) {
    auto base = std::make_shared<FixedClient>(std::vector<dnsmsg::RR>{});
    struct Case {
        std::map<std::string, std::string> params;
        bool wrapped;
        std::vector<uint8_t> option;  // family, source, scope, address bytes
    };
    const Case cases[] = {
        {{{"ecs", "192.0.2.7"}}, true, {0, 1, 32, 0, 192, 0, 2, 7}},
        {{{"ecs", "2001:db8::/32"}}, true, {0, 2, 32, 0, 0x20, 0x01, 0x0d, 0xb8}},
        {{{"ecs", "not-an-address"}}, false, {}},
        {{}, false, {}},
    };
    for (const Case& c : cases) {
        dnsClientPtr w = wrapClientWithEdns0Subnet(base, c.params);
        // Without a usable "ecs" value the client comes back unwrapped, as the same pointer.
        EXPECT_EQ(w != base, c.wrapped);
        if (!c.wrapped) continue;
        Msg q = Query("x.example.", dnsmsg::TypeA);
        Result<Msg> r =
            RunSync([&]() -> Task<Result<Msg>> { co_return co_await w->ExchangeContext(Bg(), q); });
        ASSERT_TRUE(r);
        EXPECT_EQ(q.IsEdns0(), nullptr);  // the caller's request is left alone
        // last holds the request as the base client received it, after the wrapper added its
        // option.
        const dnsmsg::RR* opt = base->last.IsEdns0();
        ASSERT_NE(opt, nullptr);
        auto opts = dnsmsg::OPTOptions(*opt);
        ASSERT_TRUE(opts && opts->size() == 1);
        EXPECT_EQ((*opts)[0].Data, c.option);
    }
    // An option already there stays unless overriding.
    Msg withECS = Query("x.example.", dnsmsg::TypeA);
    withECS.SetEdns0(1232, false);
    dnsmsg::SetOPTOptions(*withECS.IsEdns0(),
                          {dnsmsg::NewSubnetOption(*netip::ParseAddr("10.1.0.0"), 16, 0)});
    // Works on a copy, so the overriding call below starts from the same message with its /16
    // option.
    Msg keep = withECS;
    // False reports that the option already present was kept: still 10.1 with a prefix of 16.
    EXPECT_FALSE(setEdns0Subnet(keep, *netip::ParsePrefix("192.0.2.0/24"), false));
    EXPECT_EQ(dnsmsg::OPTOptions(*keep.IsEdns0())->at(0).Data, (std::vector<uint8_t>{0, 1, 16, 0, 10, 1}));
    // With overriding on, the new subnet replaces the old one, and a /24 needs three address
    // bytes.
    EXPECT_TRUE(setEdns0Subnet(withECS, *netip::ParsePrefix("192.0.2.0/24"), true));
    EXPECT_EQ(dnsmsg::OPTOptions(*withECS.IsEdns0())->at(0).Data,
              (std::vector<uint8_t>{0, 1, 24, 0, 192, 0, 2}));
}

TEST(Batch, RCodeFirstAndAllFailed) {
    auto slow = std::make_shared<FixedClient>(std::vector<dnsmsg::RR>{});
    dnsClientPtr rc = *newRCodeClient("name_error");
    Msg q = Query("x.example.", dnsmsg::TypeA);
    // Despite its name, slow has no delay; what matters is that the rcode client settles the batch
    // and the other is never called.
    BatchResult r = Batch({rc, slow}, q);
    ASSERT_TRUE(r.msg);
    EXPECT_EQ(r.msg->Rcode, dnsmsg::RcodeNameError);
    EXPECT_EQ(r.msg->Question, q.Question);
    // The fixed code is an answer made up locally, so it must not be kept in the cache.
    EXPECT_FALSE(r.cacheable);
    EXPECT_EQ(slow->calls, 0);
    EXPECT_EQ(rc->Address(), "rcode://name_error");
    auto bogus = newRCodeClient("bogus");
    ASSERT_FALSE(bogus);
    EXPECT_EQ(bogus.Err().Message(), "unsupported RCode type: bogus");

    // A transport error and a SERVFAIL reply both count as failures, and the first one's text is
    // appended to the general error.
    auto down = std::make_shared<FixedClient>(std::vector<dnsmsg::RR>{});
    down->fail = true;
    auto servfail = std::make_shared<FixedClient>(std::vector<dnsmsg::RR>{}, dnsmsg::RcodeServerFailure);
    r = Batch({down}, q);
    EXPECT_EQ(r.msg.Err().Message(), "all DNS requests failed, first error: refused by test");
    // The detailed error still wraps ErrAllFailed, so callers can test for it without comparing
    // texts.
    EXPECT_TRUE(errors::Is(r.msg.Err(), ErrAllFailed));
    r = Batch({servfail}, q);
    EXPECT_EQ(r.msg.Err().Message(), "all DNS requests failed, first error: server failure: SERVFAIL");
    // With no clients there is no first error, so only the general text remains.
    r = Batch({}, q);
    EXPECT_EQ(r.msg.Err().Message(), "all DNS requests failed");
}

// Checks that each nameserver entry yields one client, in order, and how each client names itself.
TEST(Transform, ClientKindsAndAddresses) {
    auto ns = [](std::string net, std::string addr) {
        NameServer n;
        n.Net = std::move(net);
        n.Addr = std::move(addr);
        return n;
    };
    auto cs = transform({ns("", "127.0.0.1:53"), ns("udp", "[::1]:53"), ns("tcp", "127.0.0.1:5353"),
                         ns("rcode", "refused"), ns("tailscale", "ts"), ns("quic", "127.0.0.1:853")},
                        nullptr);
    ASSERT_EQ(cs.size(), 6u);
    // An empty Net gives a UDP client.
    EXPECT_EQ(cs[0]->Address(), "udp://127.0.0.1:53");
    EXPECT_EQ(cs[1]->Address(), "udp://[::1]:53");
    EXPECT_EQ(cs[2]->Address(), "tcp://127.0.0.1:5353");
    EXPECT_EQ(cs[3]->Address(), "rcode://refused");
    EXPECT_EQ(cs[4]->Address(), "tailscale://ts");
    // The quic entry reports the bare address without a scheme, unlike the others here.
    EXPECT_EQ(cs[5]->Address(), "127.0.0.1:853");
}

TEST(Tailscale, RegistrationsUndoOnlyThemselves) {
    dnsClientPtr ts = newTailscaleClient("node");
    Msg q = Query("x.example.", dnsmsg::TypeA);
    // Makes a new exchange on every call, so each check sees the registrations as they are at that
    // moment.
    auto ask = [&] {
        return RunSync([&]() -> Task<Result<Msg>> { co_return co_await ts->ExchangeContext(Bg(), q); });
    };
    // A client can be made before anything is registered under its name; the lookup happens when
    // it is asked.
    EXPECT_EQ(ask().Err().Message(), "proxy \"node\" does not provide Tailscale DNS");
    auto first = RegisterTailscaleDnsClient("node", std::make_shared<FixedClient>(std::vector<dnsmsg::RR>{}));
    // Replaces the first registration under the same name.
    auto second = RegisterTailscaleDnsClient("node", *newRCodeClient("refused"));
    // The first undo comes too late to matter: the name now belongs to the second registration,
    // which must survive.
    first();
    ASSERT_TRUE(ask());
    EXPECT_EQ(ask()->Rcode, dnsmsg::RcodeRefused);
    // Undoing twice must do no harm; after it the name has no client and queries fail again.
    second();
    second();
    EXPECT_FALSE(ask());
}

TEST(Equality, NameServers) {
    NameServer a;
    a.Addr = "127.0.0.1:53";
    a.Params = {{"ecs", "10.0.0.0/8"}, {"skip-cert-verify", "true"}};
    // Starts as a full copy, so each later difference is due to the one parameter changed.
    NameServer b = a;
    EXPECT_TRUE(a.Equal(b));
    b.Params["ecs"] = "10.1.0.0/16";
    EXPECT_FALSE(a.Equal(b));
    // "ecs" only alters the queries, so entries that differ in it alone can share a transport; the
    // certificate setting concerns the connection and separates them.
    EXPECT_TRUE(a.transportEqual(b));
    b.Params["skip-cert-verify"] = "false";
    EXPECT_FALSE(a.transportEqual(b));
}

TEST(Messages, Readers) {
    Msg m = Query("Site.Example.", dnsmsg::TypeA);
    m.Answer = {A("Site.Example.", "10.0.0.1", 5), testenv::AAAA("Site.Example.", "::ffff:10.0.0.2", 5),
                testenv::AAAA("Site.Example.", "2001:db8::3", 5)};
    // The final dot is dropped and the letter case stays as asked.
    EXPECT_EQ(msgToDomain(m), "Site.Example");
    // An IPv4-mapped AAAA address is logged in its plain IPv4 form.
    EXPECT_EQ(msgToLogString(m), "[10.0.0.1 10.0.0.2 2001:db8::3] A");
    Msg none;
    // A message without a question gives empty strings rather than an error.
    EXPECT_EQ(msgToDomain(none), "");
    EXPECT_EQ(msgToQtype(none).second, "");
    // An HTTPS answer with alpn and an IPv4 hint.
    Msg h = Query("svc.example.", dnsmsg::TypeHTTPS);
    // The data reads as priority 1, an empty target name, key 1 (alpn) with 6 bytes holding "h2"
    // and "h3", each after its length, then key 4 (ipv4hint) with the 4 bytes of 10.0.0.1.
    h.Answer.push_back({{"svc.example.", dnsmsg::TypeHTTPS, 1, 60},
                        {0, 1, 0, 0, 1, 0, 6, 2, 'h', '2', 2, 'h', '3', 0, 4, 0, 4, 10, 0, 0, 1}});
    // The log form lists the alpn values but only names the hint, without its address.
    EXPECT_EQ(msgToLogString(h), "[alpn:h2,h3;ipv4hint] HTTPS");
    // Builds an empty reply from the message: the question is kept and the answers are dropped.
    Msg e = handleMsgWithEmptyAnswer(h);
    EXPECT_TRUE(e.Authoritative && e.RecursionAvailable && e.Answer.empty());
    EXPECT_EQ(e.Question, h.Question);
}

TEST(SystemClient, FallsBackToTheDefaultServersOnlyWhenTheSystemHasNone) {
    // An empty server list, so the system offers nothing for the first two clients.
    testenv::ScopedResolvConf conf({});
    auto sc = newSystemClient();
    sc->defaultNS = {*newRCodeClient("refused"), *newRCodeClient("name_error")};
    EXPECT_EQ(sc->Address(), "system[defaultNS](rcode://refused,rcode://name_error)");
    // Has neither system servers nor defaults, so the exchange fails as an empty batch does.
    auto bare = newSystemClient();
    Msg q = Query("x.example.", dnsmsg::TypeA);
    Result<Msg> r =
        RunSync([&]() -> Task<Result<Msg>> { co_return co_await bare->ExchangeContext(Bg(), q); });
    EXPECT_EQ(r.Err().Message(), "all DNS requests failed");
    // Nothing listens on the listed servers' port: the exchange fails fast, the table is filled.
    testenv::ScopedResolvConf listed({"127.0.0.1", "127.0.0.2", "not-an-address"});
    auto fresh = newSystemClient();
    // The server table is filled by the first exchange, not when the client is made.
    EXPECT_EQ(fresh->Address(), "system()");
    (void)RunSync([&]() -> Task<Result<Msg>> { co_return co_await fresh->ExchangeContext(Bg(), q); });
    // The two valid addresses are taken in order, and the entry that does not parse is passed
    // over.
    EXPECT_EQ(fresh->Address(),
              "system(udp://127.0.0.1:" + listed.Port() + ",udp://127.0.0.2:" + listed.Port() + ")");
    // A blacklisted server is not taken in.
    resolver::AddSystemDnsBlacklist({"127.0.0.1"});
    // A new client is needed because fresh has already taken in the listed servers.
    auto other = newSystemClient();
    (void)RunSync([&]() -> Task<Result<Msg>> { co_return co_await other->ExchangeContext(Bg(), q); });
    EXPECT_EQ(other->Address(), "system(udp://127.0.0.2:" + listed.Port() + ")");
    // The blacklist is shared by the whole process; leaving the entry would affect later tests.
    resolver::RemoveSystemDnsBlacklist({"127.0.0.1"});
}

}  // namespace
}  // namespace core::dns

namespace core::dns {
namespace {

using testenv::Server;

// Builds resolvers from one config and compares pointers to see which clients and policies are
// shared between the groups.
TEST(NewResolver, SharesClientsAndBuildsTheGroup) {
    Config cfg;
    NameServer plain = Server("127.0.0.1:1053");
    NameServer withECS = plain;
    // The only difference from plain, so the two entries need separate clients over one transport.
    withECS.Params = {{"ecs", "10.0.0.0/8"}};
    cfg.NameServer = {plain, withECS};
    cfg.Fallback = {plain};
    cfg.DirectNameServer = {Server("127.0.0.1:2053")};
    cfg.DirectFollowPolicy = true;
    cfg.NameServerPolicy = {{"+.p.example", nullptr, {Server("refused", "rcode")}}};
    auto [main, proxy, direct] = NewResolver(cfg);
    ASSERT_EQ(main->main.size(), 2u);
    EXPECT_EQ(main->fallback[0], main->main[0]);  // equal entries share one client
    EXPECT_NE(main->main[1], main->main[0]);
    EXPECT_EQ(main->main[1]->Unwrap(), main->main[0]);  // differing only in "ecs": one transport
    // The config lists no servers for the proxy resolver, so none is made.
    EXPECT_EQ(proxy, nullptr);
    ASSERT_NE(direct, nullptr);
    // DirectFollowPolicy makes the direct resolver use the main one's policy object itself.
    EXPECT_EQ(direct->policy, main->policy);
    // Invalid returns true for a resolver that has nameservers; the empty config and the missing
    // main resolver below give false.
    EXPECT_TRUE(main->Invalid());
    // Even a null client leaves the resolver with an entry to ask.
    EXPECT_FALSE(NewResolverFromClient(nullptr)->main.empty());
    // A code name no rcode client has: the nameserver answers every question with that error.
    Config unknown;
    unknown.NameServer = {Server("bogus", "rcode")};
    auto [bogus, p1, d1] = NewResolver(unknown);
    ASSERT_EQ(bogus->main.size(), 1u);
    auto answer = runtime::RunSync(
        bogus->main[0]->ExchangeContext(runtime::Context::Background(), Query("x.example.", dnsmsg::TypeA)));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.Err().Message(), "unsupported RCode type: bogus");
    auto [empty, p2, d2] = NewResolver(Config{});
    EXPECT_FALSE(empty->Invalid());
    EXPECT_FALSE(Resolvers(nullptr, nullptr, nullptr).Invalid());
}

TEST(NewResolver, CacheKinds) {
    Config cfg;
    // Stores 5000 distinct keys and counts how many can still be read, which gives the cache's
    // capacity.
    auto sizeOf = [](const Config& c) {
        dnsCachePtr cache = c.newCache();
        Msg m;
        m.Answer.push_back(testenv::A("x.", "10.0.0.1", 60));
        for (int i = 0; i < 5000; i++)
            cache->SetWithExpire(std::to_string(i), m, std::chrono::system_clock::now());
        int kept = 0;
        // The entries expire at the moment they are stored but still count, since the cache hands
        // out expired entries along with their expiry.
        for (int i = 0; i < 5000; i++) kept += std::get<2>(cache->GetWithExpire(std::to_string(i)));
        return kept;
    };
    // Without a configured size the cache holds 4096 entries.
    EXPECT_EQ(sizeOf(cfg), 4096);
    cfg.CacheMaxSize = 10;
    EXPECT_EQ(sizeOf(cfg), 10);
    cfg.CacheAlgorithm = "ARC";  // not "arc": the LRU cache
    EXPECT_EQ(sizeOf(cfg), 10);
}

// Answers A at once and AAAA after the test lets it.
class SlowV6 final : public dnsClient {
  public:
    std::string Address() const override { return "slow://"; }
    Task<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& m) override {
        Msg r;
        r.SetReply(m);
        if (m.Question[0].Qtype == dnsmsg::TypeAAAA) {
            // Parks the AAAA query until the test fires the event or the context ends; firing
            // before the lookup lets it pass at once.
            Error err = co_await release.Wait(ctx);
            if (err) co_return err;
            // Checked after the wait, so a failing IPv6 answer can be held back as well.
            if (v6Fails) co_return errors::New("no v6");
            r.Answer.push_back(testenv::AAAA(m.Question[0].Name, "2001:db8::9", 60));
        } else {
            if (v4Fails) co_return errors::New("no v4");
            r.Answer.push_back(testenv::A(m.Question[0].Name, "10.0.0.9", 60));
        }
        co_return r;
    }
    void ResetConnection() override {}
    runtime::Event release;
    bool v4Fails = false, v6Fails = false;
};

// A lookup asks for both families but waits only ipv6Timeout for the slower one. LookupIP joins
// what it got, IPv4 first, while the primary form uses IPv6 only if IPv4 fails.
TEST(Resolver, LookupIPWaitsBrieflyForIPv6) {
    struct Case {
        bool release, v4Fails, v6Fails, primary;
        const char* want;
    };
    const Case cases[] = {
        {false, false, false, false, "10.0.0.9"},  // the wait ends first
        {true, false, false, false, "10.0.0.9 2001:db8::9"},
        {true, true, false, false, "2001:db8::9"},
        {true, true, true, false, "couldn't find ip"},
        {true, false, true, false, "10.0.0.9"},
        {false, false, false, true, "10.0.0.9"},
        {true, true, false, true, "2001:db8::9"},
        {true, true, true, true, "couldn't find ip"},
    };
    for (const Case& c : cases) {
        auto slow = std::make_shared<SlowV6>();
        slow->v4Fails = c.v4Fails;
        slow->v6Fails = c.v6Fails;
        if (c.release) slow->release.Fire();
        ResolverPtr r = NewResolverFromClient(slow);
        // Unreleased rows give up on IPv6 after 1 ms. Released rows get 60 s, so a slow machine
        // cannot cut off an IPv6 answer that is on its way.
        r->ipv6Timeout = std::chrono::milliseconds(c.release ? 60000 : 1);
        std::string got = RunSync([&]() -> Task<std::string> {
            Result<Addrs> a;
            if (c.primary) {
                a = co_await r->LookupIPPrimaryIPv4(Bg(), "dual.example");
            } else {
                a = co_await r->LookupIP(Bg(), "dual.example");
            }
            if (!a) co_return a.Err().Message();
            std::string out;
            for (const auto& ip : *a) out += (out.empty() ? "" : " ") + ip.String();
            co_return out;
        });
        EXPECT_EQ(got, c.want) << c.release << c.v4Fails << c.v6Fails << c.primary;
        // Lets an AAAA query still parked from an unreleased row finish before the next row.
        slow->release.Fire();
    }
    auto r = NewResolverFromClient(std::make_shared<SlowV6>());
    std::string v6of4 = RunSync([&]() -> Task<std::string> {
        // An IPv4 literal cannot satisfy an IPv6 lookup. The event is never fired on this client,
        // so the error does not come from an answer.
        Result<Addrs> a = co_await r->LookupIPv6(Bg(), "10.0.0.1");
        co_return a.Err().Message();
    });
    EXPECT_EQ(v6of4, "ip version error");
    // A message without a question is turned down with an error before its first question could be
    // read.
    Msg none;
    Result<Msg> e =
        RunSync([&]() -> Task<Result<Msg>> { co_return co_await r->ExchangeContext(Bg(), none); });
    EXPECT_EQ(e.Err().Message(), "should have one question at least");
}

TEST(Resolver, ResolveECH) {
    std::vector<uint8_t> ech = {0, 4, 0xfe, 0x0d, 0, 0};
    // The data reads as priority 1, an empty target name and key 5 (ech) with a length of 6, which
    // must match the bytes appended next.
    dnsmsg::RR https{{"ech.example.", dnsmsg::TypeHTTPS, 1, 60}, {0, 1, 0, 0, 5, 0, 6}};
    https.Data.insert(https.Data.end(), ech.begin(), ech.end());
    auto withECH = std::make_shared<FixedClient>(std::vector<dnsmsg::RR>{https});
    auto r = NewResolverFromClient(withECH);
    Result<std::vector<uint8_t>> got = RunSync([&]() -> Task<Result<std::vector<uint8_t>>> {
        co_return co_await r->ResolveECH(Bg(), "ech.example");
    });
    ASSERT_TRUE(got);
    // The config comes back byte for byte, without the key and length in front.
    EXPECT_EQ(*got, ech);
    // A reply that succeeds but has no records must still end in an error, so a caller does not
    // take an empty config for a real one.
    auto r2 = NewResolverFromClient(std::make_shared<FixedClient>(std::vector<dnsmsg::RR>{}));
    got = RunSync([&]() -> Task<Result<std::vector<uint8_t>>> {
        co_return co_await r2->ResolveECH(Bg(), "ech.example");
    });
    EXPECT_EQ(got.Err().Message(), "no ECH config found in DNS records");
}

TEST(Enhancer, Modes) {
    netip::Addr fake = *netip::ParseAddr("198.18.0.2");
    // A pool is passed in, yet in normal mode neither mapping nor fake IPs are active, so the
    // address is not recognised.
    auto normal =
        NewEnhancer(true, constant::DNSMode::Normal, *fakeip::New(*netip::ParsePrefix("198.18.0.1/16"), 10),
                    nullptr, nullptr, 5, false);
    EXPECT_FALSE(normal->MappingEnabled() || normal->FakeIPEnabled() || normal->IsFakeIP(fake));
    EXPECT_FALSE(normal->FindHostByIP(fake).second);
    EXPECT_FALSE(normal->FlushFakeIP());

    auto pool = *fakeip::New(*netip::ParsePrefix("198.18.0.1/16"), 10);
    auto pool6 = *fakeip::New(*netip::ParsePrefix("fc00::/64"), 10);
    auto fake4 = NewEnhancer(false, constant::DNSMode::FakeIP, pool, pool6, nullptr, 0, false);
    // A fake-IP TTL of 0 is raised to 1.
    EXPECT_EQ(fake4->fakeIPTTL, 1u);
    EXPECT_EQ(fake4->fakeIPPool6, nullptr);  // IPv6 off drops the IPv6 pool
    // The pool's own gateway and its broadcast address lie inside the prefix but are not fake IPs;
    // the latter has its own check.
    EXPECT_FALSE(fake4->IsFakeIP(*netip::ParseAddr("198.18.0.1")));
    EXPECT_FALSE(fake4->IsFakeIP(*netip::ParseAddr("198.18.255.255")));
    EXPECT_TRUE(fake4->IsFakeIP(fake));
    EXPECT_TRUE(fake4->IsFakeBroadcastIP(*netip::ParseAddr("198.18.255.255")));
    EXPECT_FALSE(fake4->IsFakeIP(*netip::ParseAddr("fc00::5")));
    netip::Addr handed = pool->Lookup("h.example");
    EXPECT_TRUE(fake4->IsExistFakeIP(handed));
    // In range but not handed out. The test relies on the pool giving "h.example" some other
    // address than 198.18.0.2.
    EXPECT_FALSE(fake4->IsExistFakeIP(fake));
    EXPECT_EQ(fake4->FindHostByIP(handed).first, "h.example");

    auto redir = NewEnhancer(true, constant::DNSMode::RedirHost, nullptr, nullptr, nullptr, 5, false);
    netip::Addr real = *netip::ParseAddr("203.0.113.9");
    redir->InsertHostByIP(real, "real.example");
    EXPECT_EQ(redir->FindHostByIP(real).first, "real.example");
    for (int i = 0; i < 4096; i++)
        redir->InsertHostByIP(netip::Addr::From4({10, 1, uint8_t(i >> 8), uint8_t(i)}), "x");
    EXPECT_FALSE(redir->FindHostByIP(real).second);

    auto hostsMode = NewEnhancer(true, constant::DNSMode::Hosts, nullptr, nullptr, nullptr, 5, false);
    EXPECT_FALSE(hostsMode->MappingEnabled());
    // The mapping exists in hosts mode even though it is reported as disabled.
    ASSERT_NE(hostsMode->mapping, nullptr);

    // A reload keeps the mapping and the pools' memory mappings.
    auto next =
        NewEnhancer(false, constant::DNSMode::FakeIP, *fakeip::New(*netip::ParsePrefix("198.18.0.1/16"), 10),
                    nullptr, nullptr, 5, false);
    // Inserted before PatchFrom, so it belongs to the state that is carried over.
    fake4->InsertHostByIP(real, "kept.example");
    next->PatchFrom(*fake4);
    // The new enhancer came with an unused pool of its own, so it can know this address only from
    // the old one.
    EXPECT_EQ(next->FindHostByIP(handed).first, "h.example");
    EXPECT_EQ(next->FindHostByIP(real).first, "kept.example");
}

}  // namespace
}  // namespace core::dns
