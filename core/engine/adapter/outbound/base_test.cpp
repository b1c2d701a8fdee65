#include "core/engine/adapter/outbound/base.h"

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/engine/adapter/outbound/autoclose.h"
#include "core/engine/adapter/outbound/builtin.h"
#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/adapter/outbound/testing.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/yaml/yaml.h"
#include "core/engine/component/dialer/test_resolver.h"
#include "tests/support/proxies/proxy_table.h"
#include "tests/support/stubs/stub_conn.h"

namespace core::adapter::outbound {
namespace {

using runtime::RunSync;
using testing_support::Echo;
using testing_support::Meta;

TEST(SocksAddr, SerializesEachAddressType) {
    struct Case {
        constant::MetadataPtr m;
        std::vector<uint8_t> want;
    };
    std::vector<uint8_t> named = {3, 12};
    for (char c : std::string("example.test")) named.push_back(uint8_t(c));
    named.insert(named.end(), {0x01, 0xBB});
    std::vector<uint8_t> mapped = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0, 80};
    const Case cases[] = {
        {Meta("example.test", "10.0.0.1", 443), named},  // a host wins over a known IP
        {Meta("", "10.0.0.1", 53), {1, 10, 0, 0, 1, 0x00, 0x35}},
        {Meta("", "", 8080), {3, 0, 0x1f, 0x90}},
        {Meta("", "::ffff:10.0.0.1", 80), mapped},  // a mapped address stays IPv6
        {Meta("", "2001:db8::1", 1), {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(serializesSocksAddr(*c.m), c.want) << c.m->String();
}

TEST(BasicOption, IpVersionAndDialOptions) {
    structure::Decoder d = structure::NewDecoder({.TagKey = "proxy", .WeakTyping = true});
    struct Case {
        const char* text;
        constant::DNSPrefer want;
    };
    for (Case c :
         {Case{"IPV6", constant::DNSPrefer::IPv6}, Case{"ipv4-prefer", constant::DNSPrefer::IPv4Prefer},
          Case{"whatever", constant::DNSPrefer::Dual}}) {
        BasicOption o;
        ASSERT_FALSE(d.Decode(yaml::Mapping{{"ip-version", c.text}}, &o));
        EXPECT_EQ(o.IPVersion, c.want) << c.text;
    }

    EXPECT_TRUE(Base(BaseSettings{}).DialOptions().empty());
    Base full(BaseSettings{.TFO = true,
                           .MPTCP = true,
                           .Interface = "eth9",
                           .RoutingMark = 7,
                           .Prefer = constant::DNSPrefer::IPv6});
    std::vector<dialer::Option> opts = full.DialOptions();
    EXPECT_EQ(opts.size(), 5u);
    dialer::option applied = dialer::applyOptions(opts);
    EXPECT_EQ(applied.interfaceName, "eth9");
    EXPECT_EQ(applied.routingMark, 7);
    EXPECT_EQ(applied.network, 6);
    EXPECT_TRUE(applied.tfo);
    EXPECT_TRUE(applied.mpTcp);
    Base prefer4(BaseSettings{.Prefer = constant::DNSPrefer::IPv4Prefer});
    EXPECT_EQ(dialer::applyOptions(prefer4.DialOptions()).prefer, 4);
}

TEST(Base, IdentityJsonAndDefaults) {
    Base a = NewBase({.Name = "a", .Type = AdapterType::Direct});
    Base b = NewBase({.Name = "b", .Type = AdapterType::Direct});
    EXPECT_NE(a.Id(), b.Id());
    EXPECT_EQ(a.Id().size(), 36u);
    EXPECT_EQ(a.Id()[14], '4');  // version 4
    Base zero(BaseSettings{.Name = "z", .Type = AdapterType::Pass});
    EXPECT_EQ(zero.Id(), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(zero.MarshalJSON()->dump(), R"({"type":"Pass","id":"00000000-0000-0000-0000-000000000000"})");

    RunSync([&]() -> Task<void> {
        Result<constant::ConnPtr> c =
            co_await zero.DialContext(runtime::Context::Background(), Meta("x", "", 1));
        EXPECT_TRUE(errors::Is(c.Err(), ErrNoSupport));
        Result<constant::PacketConnPtr> p =
            co_await zero.ListenPacketContext(runtime::Context::Background(), Meta("x", "", 1));
        EXPECT_EQ(p.Err().Message(), "no support");
    });
    constant::ProxyInfo info =
        Base(BaseSettings{.ProviderName = "pd", .XUDP = true, .RoutingMark = 3}).ProxyInfo();
    EXPECT_EQ(info.ProviderName, "pd");
    EXPECT_TRUE(info.XUDP);
    EXPECT_EQ(info.RoutingMark, 3);
    EXPECT_FALSE(info.SMUX);
    EXPECT_EQ(info.DialerProxy, "");
}

class WithResolver : public testing::Test {
  protected:
    void SetUp() override {
        fixed_ =
            std::make_shared<dialer::FixedResolver>(std::vector<std::string>{"192.0.2.9", "2001:db8::9"});
        resolver::SetDefaultResolver(fixed_);
        resolver::SetDisableIPv6(false);
    }
    void TearDown() override {
        resolver::SetDefaultResolver(nullptr);
        resolver::SetDisableIPv6(true);
    }
    std::shared_ptr<dialer::FixedResolver> fixed_;
};

TEST_F(WithResolver, ResolveUDPOnlyFillsAMissingAddress) {
    Base dual(BaseSettings{});
    Base six(BaseSettings{.Prefer = constant::DNSPrefer::IPv6});
    RunSync([&]() -> Task<void> {
        auto kept = Meta("example.test", "198.51.100.1", 53);
        EXPECT_FALSE(co_await dual.ResolveUDP(runtime::Context::Background(), kept));
        EXPECT_EQ(kept->DstIP.String(), "198.51.100.1");
        auto m = Meta("example.test", "", 53);
        EXPECT_FALSE(co_await dual.ResolveUDP(runtime::Context::Background(), m));
        EXPECT_EQ(m->DstIP.String(), "192.0.2.9");
        auto m6 = Meta("example.test", "", 53);
        EXPECT_FALSE(co_await six.ResolveUDP(runtime::Context::Background(), m6));
        EXPECT_EQ(m6->DstIP.String(), "2001:db8::9");
        resolver::SetDefaultResolver(std::make_shared<dialer::FixedResolver>(std::vector<std::string>{}));
        auto none = Meta("example.test", "", 53);
        Error err = co_await dual.ResolveUDP(runtime::Context::Background(), none);
        EXPECT_TRUE(err.Message().starts_with("can't resolve ip: ")) << err.Message();
        EXPECT_FALSE(none->DstIP.IsValid());
    });
}

TEST_F(WithResolver, ResolveUDPAddrSplitsResolvesAndChecksThePort) {
    resolver::SetProxyServerHostResolver(fixed_);
    RunSync([&]() -> Task<void> {
        Result<net::AddrPtr> a = co_await resolveUDPAddr(runtime::Context::Background(), "udp",
                                                         "server.test:8443", constant::DNSPrefer::Dual);
        EXPECT_EQ(a ? (*a)->String() : a.Err().Message(), "192.0.2.9:8443");
        for (const char* bad : {"server.test", "server.test:70000", "server.test:http"}) {
            Result<net::AddrPtr> r = co_await resolveUDPAddr(runtime::Context::Background(), "udp", bad,
                                                             constant::DNSPrefer::Dual);
            EXPECT_FALSE(r.Ok()) << bad;
        }
    });
    resolver::SetProxyServerHostResolver(nullptr);
}

TEST(ProxiedConn, ChainsAndRemoteDestination) {
    auto adapter =
        std::make_shared<Base>(BaseSettings{.Name = "leaf", .Addr = "server.test:443", .ProviderName = "pd"});
    Base group(BaseSettings{.Name = "group"});
    auto remote = net::TCPAddr(*netip::ParseAddrPort("203.0.113.5:80"));
    constant::ConnPtr withRemote =
        NewConn(std::make_shared<tests::stubs::StubConn>(nullptr, remote), *adapter);
    withRemote->AppendToChains(group);
    EXPECT_EQ(withRemote->Chains(), (constant::Chain{"leaf", "group"}));
    EXPECT_EQ(withRemote->ProviderChains(), (constant::Chain{"pd", ""}));
    EXPECT_EQ(withRemote->RemoteDestination(), "203.0.113.5");
    EXPECT_TRUE(withRemote->ReaderReplaceable());
    EXPECT_EQ(NewConn(std::make_shared<tests::stubs::StubConn>(), *adapter)->RemoteDestination(),
              "server.test");
    EXPECT_EQ(NewConn(std::make_shared<tests::stubs::StubConn>(), group)->RemoteDestination(), "");

    // Every packet connection has a local address of its own over the real one.
    auto local = net::UDPAddr(*netip::ParseAddrPort("127.0.0.1:5000"));
    constant::PacketConnPtr p1 =
        NewPacketConn(std::make_shared<tests::stubs::StubPacketConn>(local), adapter);
    constant::PacketConnPtr p2 =
        NewPacketConn(std::make_shared<tests::stubs::StubPacketConn>(local), adapter);
    EXPECT_NE(p1->LocalAddr()->String(), p2->LocalAddr()->String());
    EXPECT_EQ(p1->LocalAddr()->Network(), "leaf");
    EXPECT_EQ(p1->LocalAddr()->AddrPort()->String(), "127.0.0.1:5000");
    EXPECT_EQ(p1->RemoteDestination(), "server.test");
    EXPECT_EQ(p1->Chains(), constant::Chain{"leaf"});
}

// Counts closes, and dials stub connections.
class Counted final : public Base {
  public:
    Counted() : Base(BaseSettings{.Name = "counted"}) {}
    Task<Result<constant::ConnPtr>> DialContext(ContextPtr, MetadataPtr) override {
        co_return NewConn(std::make_shared<tests::stubs::StubConn>(), *this);
    }
    Error Close() override {
        closes++;
        return errors::New("closed once");
    }
    std::atomic<int> closes{0};
};

TEST(AutoClose, ClosesOnceAfterTheLastConnection) {
    auto inner = std::make_shared<Counted>();
    {
        auto wrapper = std::make_shared<autoCloseProxyAdapter>(inner);
        Error first = wrapper->Close();
        Error second = wrapper->Close();
        EXPECT_EQ(first.Message(), "closed once");
        EXPECT_TRUE(errors::Is(second, first));
    }
    EXPECT_EQ(inner->closes, 1);

    auto inner2 = std::make_shared<Counted>();
    auto wrapper = std::make_shared<autoCloseProxyAdapter>(inner2);
    Result<constant::ConnPtr> c = RunSync([&]() -> Task<Result<constant::ConnPtr>> {
        co_return co_await wrapper->DialContext(runtime::Context::Background(), Meta("x", "", 1));
    });
    ASSERT_TRUE(c.Ok());
    wrapper.reset();  // the configuration let go; the connection still holds it
    EXPECT_EQ(inner2->closes, 0);
    c = errors::New("dropped");
    EXPECT_EQ(inner2->closes, 1);
}

TEST(DialerProxy, DialsThroughTheNamedProxy) {
    tests::LoopbackServer echo(Echo);
    auto table = std::make_shared<tests::support::ProxyTable>();
    table->Put(NewDirect());
    BasicOption o;
    o.DialerProxy = "DIRECT";
    o.Interface = "no-such-if0";  // not applied through a dialer proxy
    o.TunnelForAPI = table;
    constant::DialerPtr d = o.NewDialer(Base(BaseSettings{.Interface = o.Interface}).DialOptions());
    BasicOption missing = o;
    missing.DialerProxy = "nope";
    constant::DialerPtr lost = missing.NewDialer({});
    RunSync([&]() -> Task<void> {
        Result<net::ConnPtr> c = co_await d->DialContext(runtime::Context::Background(), "tcp",
                                                         "127.0.0.1:" + std::to_string(echo.Port()));
        EXPECT_TRUE(c.Ok()) << c.Err().Message();
        if (!c) co_return;
        auto* proxied = dynamic_cast<constant::Conn*>(c->get());
        EXPECT_TRUE(proxied && proxied->Chains() == constant::Chain{"DIRECT"});
        std::string hello = "through the front proxy";
        EXPECT_FALSE(
            (co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())))
                .err);
        std::string got(hello.size(), '\0');
        net::IoResult r =
            co_await net::ReadFull(**c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
        EXPECT_FALSE(r.err);
        EXPECT_EQ(got, hello);
        (*c)->Close();
        Result<net::ConnPtr> none =
            co_await lost->DialContext(runtime::Context::Background(), "tcp", "127.0.0.1:1");
        EXPECT_EQ(none.Err().Message(), "proxyName[nope] not found");
    });
}

}  // namespace
}  // namespace core::adapter::outbound
