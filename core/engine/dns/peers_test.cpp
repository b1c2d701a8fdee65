// The resolver and the DNS server against real peers: dnsmasq and unbound as upstreams, kdig and
// dig as clients, microsocks for a nameserver reached through a proxy.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/resolver/hosts/hosts.h"
#include "core/engine/component/trie/domain.h"
#include "core/engine/dns/clients.h"
#include "core/engine/dns/resolver.h"
#include "core/engine/dns/server.h"
#include "core/engine/dns/test_env.h"
#include "core/engine/transport/socks5/socks5.h"
#include "tests/support/dns/dns_peers.h"
#include "tests/support/eventually.h"

namespace core::dns {
namespace {

using runtime::RunSync;
using testenv::Query;
using testenv::Server;

using testenv::Bg;

std::string Show(const Result<Addrs>& r) {
    if (!r) return r.Err().Message();
    std::string out;
    for (const auto& ip : *r) out += (out.empty() ? "" : " ") + ip.String();
    return out;
}

std::string Lookup4(const ResolverPtr& r, const std::string& host) {
    return Show(RunSync([&]() -> Task<Result<Addrs>> { co_return co_await r->LookupIPv4(Bg(), host); }));
}

class Suffix final : public constant::DomainMatcher {
  public:
    explicit Suffix(std::string pattern) { (void)t_.Insert(pattern, trie::Empty{}); }
    bool MatchDomain(std::string_view host) const override { return t_.Search(host) != nullptr; }

  private:
    trie::DomainTrie<trie::Empty> t_;
};

class InPrefix final : public constant::IpMatcher {
  public:
    explicit InPrefix(const char* p) : p_(*netip::ParsePrefix(p)) {}
    bool MatchIp(const netip::Addr& ip) const override { return p_.Contains(ip); }

  private:
    netip::Prefix p_;
};

// Counts the exchanges that reach the wrapped client.
class Counting final : public dnsClient {
  public:
    explicit Counting(dnsClientPtr c) : c_(std::move(c)) {}
    std::string Address() const override { return c_->Address(); }
    Task<Result<Msg>> ExchangeContext(ContextPtr ctx, const Msg& m) override {
        calls++;
        co_return co_await c_->ExchangeContext(std::move(ctx), m);
    }
    void ResetConnection() override {}
    std::atomic<int> calls{0};

  private:
    dnsClientPtr c_;
};

class Peers : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = tests::dns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    }
    void TearDown() override { runtime::Shutdown(); }
};

TEST_F(Peers, PolicyRoutesByDomain) {
    auto a =
        tests::dns::Dnsmasq::Start({"--address=/policy.example/10.0.0.1", "--address=/plain.example/10.0.0.2",
                                    "--address=/matched.example/10.0.0.3"});
    auto b = tests::dns::Dnsmasq::Start(
        {"--address=/policy.example/10.9.9.1", "--address=/matched.example/10.9.9.3",
         "--address=/plain.example/10.9.9.2", "--txt-record=x.policy.example,from-b"});
    auto c = tests::dns::Dnsmasq::Start({"--address=/matched.example/10.8.8.3"});
    ASSERT_TRUE(a && b && c);
    Config cfg;
    cfg.NameServer = {Server(a->Addr())};
    // trie(+.policy.example), matcher(+.matched.example), trie(+.example): the matcher comes first for
    // the names it matches although the later trie covers them too.
    cfg.NameServerPolicy = {{"+.policy.example", nullptr, {Server(b->Addr())}},
                            {"", std::make_shared<Suffix>("+.matched.example"), {Server(c->Addr())}},
                            {"+.example", nullptr, {Server(b->Addr())}},
                            {"bad..pattern", nullptr, {Server(c->Addr())}}};
    auto [main, proxy, direct] = NewResolver(cfg);
    EXPECT_EQ(proxy, nullptr);
    EXPECT_EQ(direct, nullptr);
    ASSERT_EQ(main->policy.size(), 3u);
    EXPECT_EQ(Lookup4(main, "www.policy.example"), "10.9.9.1");
    EXPECT_EQ(Lookup4(main, "www.matched.example"), "10.8.8.3");
    EXPECT_EQ(Lookup4(main, "plain.example"), "10.9.9.2");  // the last trie covers it
    EXPECT_EQ(Lookup4(main, "plain.test"), "all DNS requests failed, first error: server failure: REFUSED");
    // A TXT question follows the policy too.
    Msg txt = Query("x.policy.example.", dnsmsg::TypeTXT);
    Result<Msg> r =
        RunSync([&]() -> Task<Result<Msg>> { co_return co_await main->ExchangeContext(Bg(), txt); });
    ASSERT_TRUE(r) << r.Err().Message();
    ASSERT_EQ(r->Answer.size(), 1u);
    EXPECT_EQ(r->Answer[0].Data, (std::vector<uint8_t>{6, 'f', 'r', 'o', 'm', '-', 'b'}));
}

TEST_F(Peers, FallbackFilterPicksTheFallbackAnswer) {
    auto mainPeer = tests::dns::Dnsmasq::Start({"--address=/poisoned.example/10.0.0.1",
                                                "--address=/clean.example/192.0.2.1",
                                                "--address=/only.example/192.0.2.2"});
    auto fb = tests::dns::Dnsmasq::Start({"--address=/poisoned.example/198.51.100.1",
                                          "--address=/only.example/198.51.100.2",
                                          "--address=/clean.example/198.51.100.3"});
    ASSERT_TRUE(mainPeer && fb);
    for (bool lazy : {false, true}) {
        Config cfg;
        cfg.NameServer = {Server(mainPeer->Addr())};
        cfg.Fallback = {Server(fb->Addr())};
        cfg.FallbackIPFilter = {std::make_shared<InPrefix>("10.0.0.0/8")};
        cfg.FallbackDomainFilter = {std::make_shared<Suffix>("+.only.example")};
        cfg.FallbackLazyQuery = lazy;
        auto [main, proxy, direct] = NewResolver(cfg);
        EXPECT_EQ(Lookup4(main, "poisoned.example"), "198.51.100.1") << lazy;
        EXPECT_EQ(Lookup4(main, "clean.example"), "192.0.2.1") << lazy;
        EXPECT_EQ(Lookup4(main, "only.example"), "198.51.100.2") << lazy;
    }
}

TEST_F(Peers, IdenticalQuestionsShareOneExchangeAndCacheAges) {
    auto peer = tests::dns::Dnsmasq::Start({"--address=/shared.example/10.0.0.7", "--local-ttl=300"});
    ASSERT_TRUE(peer);
    auto counting = std::make_shared<Counting>(transform({Server(peer->Addr())}, nullptr)[0]);
    ResolverPtr r = NewResolverFromClient(counting);
    std::vector<std::string> got = RunSync([&]() -> Task<std::vector<std::string>> {
        struct Slot {
            runtime::Signal done;
            std::string text;
        };
        std::vector<std::shared_ptr<Slot>> slots;
        for (int i = 0; i < 16; i++) {
            auto s = std::make_shared<Slot>();
            slots.push_back(s);
            auto one = [](ResolverPtr r, std::shared_ptr<Slot> s) -> Task<void> {
                Result<Addrs> a = co_await r->LookupIPv4(Bg(), "shared.example");
                s->text = Show(a);
                s->done.Fire();
            };
            runtime::Spawn(one(r, s));
        }
        std::vector<std::string> out;
        for (auto& s : slots) {
            co_await s->done.Wait();
            out.push_back(s->text);
        }
        co_return out;
    });
    for (const auto& g : got) EXPECT_EQ(g, "10.0.0.7");
    EXPECT_EQ(counting->calls, 1);
    // The cached answer comes back with the time left as its TTL...
    Msg q = Query("shared.example.", dnsmsg::TypeA);
    auto [stored, expire, found] = getMsgFromCache(*r->cache, "shared.example.", dnsmsg::TypeA, 1);
    ASSERT_TRUE(found);
    const auto set = std::chrono::system_clock::now();
    r->cache->SetWithExpire(cacheKey("shared.example.", 1, 1), stored, set + std::chrono::seconds(40));
    Result<Msg> hit = RunSync([&]() -> Task<Result<Msg>> { co_return co_await r->ExchangeContext(Bg(), q); });
    // A loaded machine may take seconds between the store and the answer: those are gone from the TTL,
    // and one more, as the cache keeps its expiry in whole seconds.
    const int64_t waited =
        std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now() - set).count();
    ASSERT_TRUE(hit && !hit->Answer.empty());
    EXPECT_GE(int64_t(hit->Answer[0].Hdr.Ttl), 40 - std::max<int64_t>(waited, 1) - 1);
    EXPECT_LE(hit->Answer[0].Hdr.Ttl, 40u);
    // ...and once expired with TTL 1, while a refresh replaces the entry.
    r->cache->SetWithExpire(cacheKey("shared.example.", 1, 1), stored,
                            std::chrono::system_clock::now() - std::chrono::seconds(5));
    hit = RunSync([&]() -> Task<Result<Msg>> { co_return co_await r->ExchangeContext(Bg(), q); });
    ASSERT_TRUE(hit && !hit->Answer.empty());
    EXPECT_EQ(hit->Answer[0].Hdr.Ttl, 1u);
    EXPECT_TRUE(tests::Eventually([&] {
        auto [m, e, f] = getMsgFromCache(*r->cache, "shared.example.", dnsmsg::TypeA, 1);
        return f && e > std::chrono::system_clock::now();
    }));
    EXPECT_EQ(counting->calls, 2);
}

TEST_F(Peers, TruncatedUDPAnswerIsRetriedOverTCP) {
    std::vector<std::string> data;
    for (int i = 1; i <= 60; i++) data.push_back("big.example. 60 IN A 10.1.0." + std::to_string(i));
    data.push_back("small.example. 60 IN A 10.2.0.1");
    auto peer = tests::dns::Unbound::Start(data);
    ASSERT_TRUE(peer);
    for (const char* net : {"", "tcp"}) {
        ResolverPtr r = NewResolverFromClient(transform({Server(peer->Addr(), net)}, nullptr)[0]);
        Result<Addrs> got =
            RunSync([&]() -> Task<Result<Addrs>> { co_return co_await r->LookupIPv4(Bg(), "big.example"); });
        ASSERT_TRUE(got) << got.Err().Message();
        EXPECT_EQ(got->size(), 60u) << net;
        EXPECT_EQ(Lookup4(r, "small.example"), "10.2.0.1");
    }
}

TEST_F(Peers, RCodeAnswersWithoutTrafficAndIsCachedOnlyForAddresses) {
    Config cfg;
    cfg.NameServer = {Server("127.0.0.1:1")};  // never reached
    cfg.NameServerPolicy = {{"+.blocked.example", nullptr, {Server("server_failure", "rcode")}}};
    auto [main, proxy, direct] = NewResolver(cfg);
    for (uint16_t t : {dnsmsg::TypeA, dnsmsg::TypeTXT}) {
        Msg q = Query("x.blocked.example.", t);
        Result<Msg> r =
            RunSync([&]() -> Task<Result<Msg>> { co_return co_await main->ExchangeContext(Bg(), q); });
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Rcode, dnsmsg::RcodeServerFailure);
        bool cached = std::get<2>(getMsgFromCache(*main->cache, "x.blocked.example.", t, 1));
        EXPECT_EQ(cached, t == dnsmsg::TypeA);
    }
}

// An outbound that reaches its destinations through a SOCKS5 server.
class Socks5Adapter final : public constant::ProxyAdapter {
  public:
    explicit Socks5Adapter(netip::AddrPort server) : server_(server) {}
    std::string Addr() const override { return server_.String(); }
    Error Close() override { return {}; }
    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, constant::MetadataPtr m) override {
        dialed++;
        Result<net::ConnPtr> c = co_await net::DialTCP(ctx, server_);
        if (!c) co_return c.Err();
        Result<socks5::Addr> bound = co_await socks5::ClientHandshake(
            **c, socks5::ParseAddr(m->RemoteAddress()), socks5::CmdConnect, std::nullopt);
        if (!bound) co_return bound.Err();
        co_return std::make_shared<Wrapped>(*c);
    }
    bool IsL3Protocol(const constant::Metadata&) const override { return false; }
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr, constant::MetadataPtr) override {
        co_return errors::New("no UDP");
    }
    Result<nlohmann::ordered_json> MarshalJSON() const override { return errors::New("none"); }
    std::string Name() const override { return "socks"; }
    constant::ProxyInfo ProxyInfo() const override { return {}; }
    bool SupportUDP() const override { return false; }
    bool SupportUOT() const override { return false; }
    constant::AdapterType Type() const override { return constant::AdapterType::Socks5; }
    constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
    std::atomic<int> dialed{0};

  private:
    // The proxied stream as the adapter's connection type.
    class Wrapped final : public constant::Conn {
      public:
        explicit Wrapped(net::ConnPtr c) : c_(std::move(c)) {}
        Task<net::IoResult> Read(std::span<uint8_t> p) override { co_return co_await c_->Read(p); }
        Task<net::IoResult> Write(std::span<const uint8_t> p) override { co_return co_await c_->Write(p); }
        Error Close() override { return c_->Close(); }
        net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
        net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
        Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
        Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
        Task<Error> ReadBuffer(buf::Buffer&) override { co_return net::ErrUnsupported; }
        Task<Error> WriteBuffer(buf::Buffer&) override { co_return net::ErrUnsupported; }
        constant::Chain Chains() const override { return {}; }
        void AppendToChains(const constant::ProxyAdapter&) override {}
        constant::Chain ProviderChains() const override { return {}; }
        std::string RemoteDestination() const override { return ""; }

      private:
        net::ConnPtr c_;
    };
    netip::AddrPort server_;
};

TEST_F(Peers, NameserverThroughASocks5Proxy) {
    std::string microsocks = tests::support::FindProgram("microsocks");
    if (microsocks.empty()) GTEST_SKIP() << "microsocks is not installed";
    auto peer = tests::dns::Dnsmasq::Start({"--address=/proxied.example/10.3.0.1"});
    ASSERT_TRUE(peer);
    uint16_t port = tests::support::FreePort();
    auto proxy = tests::support::Process::Start({microsocks, "-i", "127.0.0.1", "-p", std::to_string(port)});
    ASSERT_TRUE(proxy && tests::support::WaitForPort(port));
    auto adapter = std::make_shared<Socks5Adapter>(netip::AddrPort(*netip::ParseAddr("127.0.0.1"), port));
    NameServer ns = Server(peer->Addr(), "tcp");
    ns.ProxyAdapter = adapter;
    ResolverPtr r = NewResolverFromClient(transform({ns}, nullptr)[0]);
    EXPECT_EQ(Lookup4(r, "proxied.example"), "10.3.0.1");
    EXPECT_EQ(adapter->dialed, 1);
    // A UDP nameserver through an adapter without UDP is refused with the adapter's name.
    NameServer udp = Server(peer->Addr());
    udp.ProxyAdapter = adapter;
    ResolverPtr ru = NewResolverFromClient(transform({udp}, nullptr)[0]);
    EXPECT_EQ(Lookup4(ru, "proxied.example"),
              "all DNS requests failed, first error: proxy adapter [socks] UDP is not supported");
}

// The DNS listener with fake IP, hosts and the resolver behind it, queried with kdig and dig.
class Listener : public Peers {
  protected:
    void SetUp() override {
        Peers::SetUp();
        if (IsSkipped()) return;
        std::vector<std::string> opts = {"--address=/real.example/10.0.0.5",
                                         "--address=/aaaa.example/10.0.0.6",
                                         "--address=/aaaa.example/2001:db8::6"};
        for (int i = 1; i <= 60; i++)
            opts.push_back("--host-record=big.real.example,10.4.0." + std::to_string(i));
        upstream = tests::dns::Dnsmasq::Start(opts);
        ASSERT_TRUE(upstream);
        port = std::to_string(tests::support::FreePort());
        std::ofstream(dir.Path() / "hosts") << "10.7.7.7 sys.example\n";
        hosts::detail::SetPath((dir.Path() / "hosts").string());
        auto table = std::make_shared<resolver::Hosts>();
        (void)table->Insert("hosts.example",
                            *resolver::NewHostValue({"10.1.2.3", "10.1.2.4", "2001:db8::1"}));
        (void)table->Insert("alias.example", *resolver::NewHostValue({"real.example"}));
        resolver::SetDefaultHosts(table);
        resolver::SetUseSystemHosts(true);
    }
    void TearDown() override {
        ReCreateServer("", nullptr, nullptr);
        EXPECT_TRUE(tests::Eventually([] { return detail::LiveServers() == 0; }));
        resolver::SetDefaultHosts(nullptr);
        resolver::SetUseSystemHosts(false);
        hosts::detail::SetPath("/etc/hosts");
        Peers::TearDown();
    }
    void Start(constant::DNSMode mode, bool ipv6) {
        Config cfg;
        cfg.NameServer = {Server(upstream->Addr())};
        auto [main, proxy, direct] = NewResolver(cfg);
        auto skipper = std::make_shared<fakeip::Skipper>();
        skipper->Host.push_back(std::make_shared<Suffix>("+.real.example"));
        auto pool = *fakeip::New(*netip::ParsePrefix("198.18.0.1/16"), 1000);
        auto pool6 = *fakeip::New(*netip::ParsePrefix("fc00::/64"), 1000);
        enhancer = NewEnhancer(ipv6, mode, pool, pool6, skipper, 7, true);
        // The port was free for TCP when picked; another test may hold it for UDP, or take it before
        // the bind: then the server moves to another port.
        for (int attempt = 1;; ++attempt) {
            ReCreateServer("127.0.0.1:" + port, NewInboundListenConfig(),
                           NewService(std::make_shared<Resolvers>(main, nullptr, nullptr), enhancer));
            std::vector<std::string> addrs = RunSync(WaitServerListening());
            if (addrs.size() == 2u) break;
            ASSERT_LT(attempt, 3) << "the server never took both sockets";
            port = std::to_string(tests::support::FreePort());
        }
    }
    std::string Ask(std::vector<std::string> args) {
        args.insert(args.begin(), {"@127.0.0.1", "-p", port, "+timeout=5", "+retry=0"});
        return tests::dns::Kdig(args);
    }
    std::unique_ptr<tests::dns::Dnsmasq> upstream;
    tests::support::TempDir dir;
    std::string port;
    ResolverEnhancerPtr enhancer;
};

TEST_F(Listener, FakeIPInOrderAndTheFilterGetsRealAnswers) {
    Start(constant::DNSMode::FakeIP, false);
    EXPECT_EQ(Ask({"first.example", "A", "+short"}), "198.18.0.4\n");
    EXPECT_EQ(Ask({"second.example", "A", "+short"}), "198.18.0.5\n");
    EXPECT_EQ(Ask({"FIRST.Example", "A", "+short"}), "198.18.0.4\n");
    EXPECT_EQ(Ask({"x.real.example", "A", "+short"}), "10.0.0.5\n");
    std::string full = Ask({"third.example", "A"});
    EXPECT_NE(full.find("\t7\tIN\tA\t198.18.0.6"), std::string::npos) << full;  // the fake-IP TTL
    EXPECT_NE(full.find(" aa "), std::string::npos) << full;
    for (const char* t : {"HTTPS", "SVCB", "AAAA"}) {
        std::string out = Ask({"first.example", t});
        EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << t << out;
        EXPECT_NE(out.find("ANSWER: 0"), std::string::npos) << t << out;
    }
    EXPECT_EQ(enhancer->FindHostByIP(*netip::ParseAddr("198.18.0.5")).first, "second.example");
    EXPECT_TRUE(enhancer->IsFakeIP(*netip::ParseAddr("198.18.0.2")));
}

TEST_F(Listener, HostsEntriesAndTheSystemHostsFile) {
    Start(constant::DNSMode::Normal, true);
    std::string out = Ask({"hosts.example", "A"});
    EXPECT_NE(out.find("\t10\tIN\tA\t10.1.2.3"), std::string::npos) << out;
    EXPECT_NE(out.find("\t10\tIN\tA\t10.1.2.4"), std::string::npos) << out;
    EXPECT_NE(out.find(" aa "), std::string::npos) << out;
    EXPECT_EQ(Ask({"hosts.example", "AAAA", "+short"}), "2001:db8::1\n");
    EXPECT_EQ(Ask({"alias.example", "A", "+short"}), "real.example.\n10.0.0.5\n");
    EXPECT_EQ(Ask({"sys.example", "A", "+short"}), "10.7.7.7\n");
    std::string mx = Ask({"hosts.example", "MX"});
    EXPECT_EQ(mx.find("10.1.2.3"), std::string::npos) << mx;  // MX passes to the resolver
}

TEST_F(Listener, IPv6OffAnswersAAAAEmpty) {
    Start(constant::DNSMode::Normal, false);
    std::string out = Ask({"aaaa.example", "AAAA"});
    EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
    EXPECT_NE(out.find("ANSWER: 0"), std::string::npos) << out;
    EXPECT_EQ(Ask({"aaaa.example", "A", "+short"}), "10.0.0.6\n");
}

TEST_F(Listener, EDNSAndTruncation) {
    Start(constant::DNSMode::Normal, true);
    // Without EDNS the UDP reply is cut to 512 bytes with TC; over TCP it is whole.
    std::string udp =
        tests::dns::Dig({"@127.0.0.1", "-p", port, "+noedns", "+ignore", "+notcp", "big.real.example", "A"});
    EXPECT_NE(udp.find(" tc "), std::string::npos) << udp;
    EXPECT_NE(udp.find("MSG SIZE  rcvd: "), std::string::npos);
    std::regex size("MSG SIZE  rcvd: (\\d+)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(udp, m, size));
    EXPECT_LE(std::stoi(m[1]), 512);
    std::string tcp = tests::dns::Dig({"@127.0.0.1", "-p", port, "+tcp", "big.real.example", "A", "+short"});
    EXPECT_EQ(std::count(tcp.begin(), tcp.end(), '\n'), 60) << tcp;
    // A query with EDNS gets an OPT record back: the query's own where the answer is a copy of it
    // (hosts), else one of 1232 bytes with DO copied (a cached answer has none of its own).
    std::string edns = Ask({"hosts.example", "A", "+dnssec", "+bufsize=1400"});
    EXPECT_NE(edns.find("Version: 0; flags: do; UDP size: 1400 B"), std::string::npos) << edns;
    (void)Ask({"x.real.example", "A", "+dnssec", "+bufsize=1400"});
    edns = Ask({"x.real.example", "A", "+dnssec", "+bufsize=1400"});
    EXPECT_NE(edns.find("Version: 0; flags: do; UDP size: 1232 B"), std::string::npos) << edns;
    EXPECT_EQ(Ask({"x.real.example", "A", "+noedns"}).find("EDNS"), std::string::npos);
    std::string big = Ask({"big.real.example", "A", "+bufsize=1400", "+notcp", "+ignore"});
    EXPECT_EQ(big.find(" tc "), std::string::npos) << big;  // 60 records fit in 1400 bytes compressed
}

TEST_F(Listener, SameAddressSwapsOnlyTheService) {
    Start(constant::DNSMode::FakeIP, false);
    EXPECT_EQ(Ask({"swap.example", "A", "+short"}), "198.18.0.4\n");
    Config cfg;
    cfg.NameServer = {Server(upstream->Addr())};
    auto [main, proxy, direct] = NewResolver(cfg);
    auto normal = NewEnhancer(true, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 0, false);
    ReCreateServer("127.0.0.1:" + port, NewInboundListenConfig(),
                   NewService(std::make_shared<Resolvers>(main, nullptr, nullptr), normal));
    EXPECT_EQ(Ask({"x.real.example", "A", "+short"}), "10.0.0.5\n");
    EXPECT_EQ(Ask({"swap.example", "A", "+short"}), "");
    ReCreateServer("127.0.0.1:0", NewInboundListenConfig(), NewService(main, normal));
    EXPECT_TRUE(RunSync(WaitServerListening()).empty());
}

}  // namespace
}  // namespace core::dns
