/*
 * Drives the process-wide tunnel through changes of state and checks what callers see afterwards:
 * whether sniffing counts as on, when the combined proxy map is rebuilt, how a proxy is found by
 * name, and what becomes of a connection to a fake address that has lost its name. Scripted
 * classes play the provider, the sniffer and the fake-address lookup. The last test also replaces
 * the resolver's global enhancer and hosts, and sets both back to null at its end.
 */
#include "core/engine/common/net/bufio.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/tunnel/testing.h"

namespace core::tunnel {
namespace {

using namespace testing_support;

// Serves a fixed proxy list. Its update and health-check calls do nothing, so a change shows to
// the tunnel through Version() alone.
class fakeProvider final : public constant::provider::ProxyProvider {
  public:
    fakeProvider(std::string name, std::vector<constant::ProxyPtr> proxies)
        : name_(std::move(name)), proxies_(std::move(proxies)) {}
    Task<Error> Initial() override { co_return Error(); }
    std::string Name() const override { return name_; }
    constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
    Task<Error> Update() override { co_return Error(); }
    constant::provider::VehicleType VehicleType() const override {
        return constant::provider::VehicleType::Inline;
    }
    size_t Count() const override { return proxies_.size(); }
    Task<void> HealthCheck() override { co_return; }
    std::string HealthCheckURL() const override { return ""; }
    std::vector<constant::ProxyPtr> Proxies() const override { return proxies_; }
    void RegisterHealthCheckTask(std::string, utils::IntRanges<uint16_t>, std::string, unsigned) override {}
    void Touch() override {}
    uint32_t Version() const override { return version.load(); }
    // Raised by hand to pose as a provider whose content changed; Proxies() goes on returning the
    // same list.
    std::atomic<uint32_t> version{1};

  private:
    std::string name_;
    std::vector<constant::ProxyPtr> proxies_;
};

using State = TunnelTest;

TEST_F(State, SniffingNeedsAnEnabledSniffer) {
    // This test has installed no sniffer yet, so asking for sniffing has no effect.
    SetSniffing(true);
    EXPECT_FALSE(IsSniffing());
    UpdateSniffer(std::make_shared<testSniffer>(false));
    SetSniffing(true);
    EXPECT_FALSE(IsSniffing());
    UpdateSniffer(std::make_shared<testSniffer>(true));
    // No SetSniffing call stands between the install and this check: putting in an enabled sniffer
    // is enough to turn sniffing on.
    EXPECT_TRUE(IsSniffing());
    SetSniffing(false);
    EXPECT_FALSE(IsSniffing());
    SetSniffing(true);
    EXPECT_TRUE(IsSniffing());
    // Taking the sniffer away turns sniffing off, although the last request was SetSniffing(true).
    UpdateSniffer(nullptr);
    EXPECT_FALSE(IsSniffing());
}

TEST_F(State, AllProxiesIsCachedUntilAProviderChanges) {
    // The two proxies share a name but are different objects, so the lookup below tells which of
    // them the map kept.
    auto mine = Wrap(std::make_shared<failingAdapter>("shared-name", errors::New("config")));
    auto theirs = Wrap(std::make_shared<failingAdapter>("shared-name", errors::New("provider")));
    auto p = std::make_shared<fakeProvider>("p", std::vector<constant::ProxyPtr>{theirs});
    auto providers = std::make_shared<std::map<std::string, constant::provider::ProxyProviderPtr>>();
    (*providers)["p"] = p;
    UpdateProxies(MakeProxies({mine}), providers);

    ProxyMap first = AllProxies();
    EXPECT_EQ(AllProxies(), first);
    // On a name clash the provider's proxy wins over the configured one.
    EXPECT_EQ(first->at("shared-name"), theirs);
    EXPECT_EQ(first->count("DIRECT"), 1u);
    // Only the version moves, from 1 to 2, while the proxies stay the same. So second differing
    // from first means a rebuilt map and not different content.
    p->version.store(2);
    ProxyMap second = AllProxies();
    EXPECT_NE(second, first);
    EXPECT_EQ(AllProxies(), second);
    InvalidateAllProxies();
    EXPECT_NE(AllProxies(), second);
    ProxyMap third = AllProxies();
    // The same providers go back in; the call to UpdateProxies is by itself enough to drop the
    // cached map.
    UpdateProxies(MakeProxies(), ProvidersSnapshot());
    EXPECT_NE(AllProxies(), third);
    EXPECT_EQ(ProvidersSnapshot(), Providers());
}

// `dialer-proxy` finds its proxy by name through the tunnel every proxy is built with.
TEST_F(State, ADialerProxyNameIsFoundThroughTheTunnel) {
    auto upstream = std::make_shared<failingAdapter>("upstream", errors::New("upstream reached"));
    UpdateProxies(MakeProxies({Wrap(upstream)}), nullptr);
    // RunSync blocks until the task has finished, so the inner coroutine may use name by
    // reference. The result is "connected" or the text of the dial error.
    const auto dial = [](const std::string& name) {
        return runtime::RunSync([&]() -> Task<std::string> {
            constant::DialerPtr d = proxydialer::NewByName(name, DefaultTunnel());
            Result<net::ConnPtr> c =
                co_await d->DialContext(runtime::Context::Background(), "tcp", "127.0.0.1:9");
            co_return c ? std::string("connected") : c.Err().Message();
        });
    };
    const std::string through = dial("upstream");
    EXPECT_NE(through.find("upstream reached"), std::string::npos) << through;
    // One attempt on the adapter shows that the dial went through the named proxy and was not
    // repeated.
    EXPECT_EQ(upstream->attempts.load(), 1);
    // An unknown name still yields a dialer here; the failure comes out as the error of its
    // DialContext.
    EXPECT_EQ(dial("missing"), "proxyName[missing] not found");
}

TEST_F(State, ASniffedNameRescuesALostFakeAddress) {
    // Claims that any address exists as a fake one but finds no name for it, which is the state of
    // a mapping that was lost.
    class lostFake final : public resolver::Enhancer {
      public:
        bool FakeIPEnabled() const override { return true; }
        std::pair<std::string, bool> FindHostByIP(const netip::Addr&) const override { return {"", false}; }
        Error FlushFakeIP() override { return {}; }
        void InsertHostByIP(const netip::Addr&, const std::string&) override {}
        bool IsExistFakeIP(const netip::Addr&) const override { return true; }
        bool IsFakeBroadcastIP(const netip::Addr&) const override { return false; }
        bool IsFakeIP(const netip::Addr& ip) const override { return ip.String().rfind("198.18.", 0) == 0; }
        bool MappingEnabled() const override { return true; }
        void StoreFakePoolState() override {}
    };
    resolver::SetDefaultEnhancer(std::make_shared<lostFake>());
    auto hosts = std::make_shared<resolver::Hosts>();
    // Insert returns an error object, so false means success. The entry sends the sniffed name to
    // loopback, where the echo server listens.
    ASSERT_FALSE(hosts->Insert("sniffed.test", *resolver::NewHostValue({"127.0.0.1"})));
    resolver::SetDefaultHosts(hosts);
    tests::LoopbackServer echo(EchoHandler);

    // Sniffing off: given up after the two lines.
    Handled off = HandleOverLoopback(Meta("", "198.18.0.9", echo.Port()));
    EXPECT_EQ(ReadAll(off.client), "");
    // The handler runs apart from this thread, so the log lines are counted after it has reported
    // its end.
    ASSERT_TRUE(tests::Eventually([&] { return off.done->load(); }));
    EXPECT_EQ(logs.Count("[Metadata PreHandle] error: fake DNS record 198.18.0.9 missing"), 1);
    EXPECT_EQ(logs.Count("failed to sniff a domain for connection 127.0.0.1:4000 --> 198.18.0.9:"), 1);

    // Sniffing on: the sniffed name is dialled through its hosts entry, and the client's bytes,
    // read ahead by the sniffer, still arrive once.
    auto sniffer = std::make_shared<testSniffer>(true);
    UpdateSniffer(sniffer);
    tests::ConnPair pair = tests::ConnectPair();
    runtime::RunSync([&]() -> Task<void> { (void)co_await pair.client->Write(Bytes("sniff me")); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The task outlives this statement, so the lambda captures nothing and takes its state as
    // parameters, which are copied into the coroutine frame; captures would die with the temporary
    // lambda.
    runtime::Spawn(
        [](net::ConnPtr s, constant::MetadataPtr m, std::shared_ptr<std::atomic<bool>> d) -> Task<void> {
            co_await DefaultTunnel()->HandleTCPConn(std::move(s), std::move(m));
            d->store(true);
        }(pair.server, Meta("", "198.18.0.9", echo.Port()), done));
    std::string got = runtime::RunSync([&]() -> Task<std::string> {
        std::string out;
        uint8_t buf[64];
        // One read may bring fewer than the 8 bytes of "sniff me", so reading goes on until they
        // are there or an error comes. Bytes that arrive with an error are kept.
        while (out.size() < 8) {
            net::IoResult r = co_await pair.client->Read(buf);
            out.append(reinterpret_cast<char*>(buf), r.n);
            if (r.err) break;
        }
        co_return out;
    });
    EXPECT_EQ(got, "sniff me");
    (void)pair.client->Close();
    ASSERT_TRUE(tests::Eventually([&] { return done->load(); }));
    EXPECT_EQ(sniffer->sniffs.load(), 1);
    EXPECT_EQ(logs.Count("--> sniffed.test:" + std::to_string(echo.Port()) +
                         " doesn't match any rule using DIRECT"),
              1)
        << logs.All();
    // Both are global to the process and would otherwise reach the tests that run after this one.
    resolver::SetDefaultEnhancer(nullptr);
    resolver::SetDefaultHosts(nullptr);
}

}  // namespace
}  // namespace core::tunnel
