#include "core/engine/tunnel/dns_dialer.h"
#include <unistd.h>

#include "core/engine/listener/inner/inner.h"
#include "core/engine/rules/provider/rule_set.h"
#include "core/engine/tunnel/statistic/statistic.h"
#include "core/engine/tunnel/testing.h"

namespace core::tunnel {
namespace {

using namespace testing_support;

class DNSDialing : public TunnelTest {
  protected:
    std::string EchoOver(const std::string& proxyName, const std::string& network,
                         const std::string& address) {
        auto d = NewDNSDialer(nullptr, nullptr, proxyName);
        return runtime::RunSync([&]() -> Task<std::string> {
            Result<net::ConnPtr> c =
                co_await d->DialContext(runtime::Context::Background(), network, address);
            if (!c) co_return "dial error: " + c.Err().Message();
            tracked = statistic::DefaultManager().Count();
            (void)co_await (*c)->Write(Bytes("query"));
            uint8_t buf[64];
            net::IoResult r = co_await (*c)->Read(buf);
            (void)(*c)->Close();
            co_return std::string(reinterpret_cast<char*>(buf), r.n);
        });
    }
    int64_t tracked = 0;
};

TEST_F(DNSDialing, NamedProxiesAndRulesAreTrackedButNotCounted) {
    tests::LoopbackServer echo(EchoHandler);
    std::string address = "127.0.0.1:" + std::to_string(echo.Port());
    UpdateRules(Rules({"IP-CIDR,127.0.0.0/8,DIRECT"}), nullptr, nullptr);
    auto totals = statistic::DefaultManager().Total();
    int64_t before = statistic::DefaultManager().Count();

    EXPECT_EQ(EchoOver("DIRECT", "tcp", address), "query");
    EXPECT_EQ(tracked, before + 1);
    EXPECT_EQ(logs.Count("[TCP] korvan --> " + address + " using DIRECT"), 1) << logs.All();

    EXPECT_EQ(EchoOver("RULES", "tcp4", address), "query");
    EXPECT_EQ(tracked, before + 1);
    EXPECT_EQ(logs.Count("[TCP] korvan --> " + address + " match IPCIDR(127.0.0.0/8) using DIRECT"), 1);

    // A name that is no proxy binds the direct dial to that interface, untracked and unlogged
    // (binding a socket to a device takes root).
    if (geteuid() == 0) {
        EXPECT_EQ(EchoOver("lo", "tcp", address), "query");
        EXPECT_EQ(tracked, before);
    }
    EXPECT_EQ(logs.Count("korvan --> "), 2);
    EXPECT_EQ(statistic::DefaultManager().Total(), totals);
    EXPECT_TRUE(tests::Eventually([&] { return statistic::DefaultManager().Count() == before; }));
}

TEST_F(DNSDialing, DatagramsThroughAProxyAndUDPChecks) {
    net::PacketConnPtr server = *net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
    runtime::Spawn([](net::PacketConnPtr c) -> Task<void> {
        std::vector<uint8_t> buf(512);
        for (;;) {
            net::ReadFromResult r = co_await c->ReadFrom(buf);
            if (r.err) co_return;
            (void)co_await c->WriteTo(std::span(buf).first(r.n), r.addr);
        }
    }(server));
    std::string address = "127.0.0.1:" + std::to_string(server->LocalAddr()->AddrPort()->Port());
    EXPECT_EQ(EchoOver("DIRECT", "udp", address), "query");
    EXPECT_EQ(logs.Count("[UDP] korvan --> " + address + " using DIRECT"), 1) << logs.All();

    auto tcpOnly = Wrap(std::make_shared<failingAdapter>("tcp-only", errors::New("unused")));
    UpdateProxies(MakeProxies({tcpOnly}), nullptr);
    EXPECT_EQ(EchoOver("tcp-only", "udp", address),
              "dial error: proxy adapter [tcp-only] UDP is not supported");
    auto d = NewDNSDialer(nullptr, nullptr, "tcp-only");
    Result<net::PacketConnPtr> pc = runtime::RunSync([&]() -> Task<Result<net::PacketConnPtr>> {
        co_return co_await d->ListenPacket(runtime::Context::Background(), "udp", address);
    });
    ASSERT_FALSE(pc);
    EXPECT_EQ(pc.Err().Message(), "proxy adapter [tcp-only] UDP is not supported");
    EXPECT_EQ(EchoOver("", "udp", "no-port").rfind("dial error: ", 0), 0u);
    (void)server->Close();
}

TEST_F(DNSDialing, InstallHandsTheDialerToTheDNSClients) {
    Install();
    std::shared_ptr<dns::DNSDialer> d = dns::NewDNSDialer(nullptr, nullptr, "RULES");
    EXPECT_NE(std::dynamic_pointer_cast<DNSDialer>(d), nullptr);
    EXPECT_EQ(inner::Tunnel(), DefaultTunnel());
    dns::SetDNSDialerMaker(nullptr);
    inner::SetTunnel(nullptr);
    rules::provider::SetTunnel(nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<DNSDialer>(dns::NewDNSDialer(nullptr, nullptr, "RULES")), nullptr);
}

}  // namespace
}  // namespace core::tunnel
