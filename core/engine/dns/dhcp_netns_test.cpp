// DHCP-learned nameservers: dnsmasq serves DHCP (and DNS) on one end of a veth link in a network
// namespace; the client learns the DNS servers of the offer on the other end.

#include <gtest/gtest.h>

#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/engine/common/runtime/task.h"
#include "core/engine/component/dhcp/dhcp.h"
#include "core/engine/component/iface/iface.h"
#include "core/engine/dns/clients.h"
#include "core/engine/dns/test_env.h"
#include "tests/support/dns/dns_peers.h"
#include "tests/support/eventually.h"
#include "tests/support/netns/netns.h"

namespace core::dns {
namespace {

using runtime::RunSync;
namespace ns = tests::netns;

// Probes with a blocking TCP connect from the calling thread's network namespace; true means the
// handshake completed, so something listens there.
bool Accepts(const char* ip, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    ::close(fd);
    return ok;
}

// Each test gets its own veth link with dnsmasq on the server end, while the test thread itself
// sits in the client namespace. The members depend on each other, so SetUp and TearDown must keep
// their order.
class DHCP : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without the needed namespace support or dnsmasq the tests are skipped, which leaves the
        // pointers null; TearDown still runs and copes with that.
        if (std::string why = ns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
        if (std::string why = tests::dns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
        topo = std::make_unique<ns::Topology>();
        clientIface = topo->AddLink({{"10.203.1.2/24"}, {"10.203.1.1/24"}});
        std::string serverIface = clientIface;
        // AddLink returns the client end's name; the server end's differs only in its last 'c',
        // which becomes an 's'.
        serverIface[serverIface.rfind('c')] = 's';
        // Two DNS servers in the offer, both dnsmasq itself (the second address on the link).
        topo->Server().Ip({"addr", "add", "10.203.1.3/24", "dev", serverIface});
        // Option 6 carries the DNS servers of the offer, in this order. The address rule gives
        // dhcp.example a fixed answer, and no-ping spares the probe of an address before it is
        // offered.
        server = tests::dns::Dnsmasq::Start(
            {"--interface=" + serverIface, "--listen-address=10.203.1.3",
             "--dhcp-range=10.203.1.50,10.203.1.60,1h", "--dhcp-option=6,10.203.1.1,10.203.1.3",
             "--address=/dhcp.example/10.5.5.5", "--dhcp-leasefile=/dev/null", "--no-ping"},
            "10.203.1.1", 53, {"ip", "netns", "exec", topo->Server().Name()});
        ASSERT_TRUE(server);
        ASSERT_TRUE(WaitServer(53)) << "dnsmasq did not start";
        // On Linux a network namespace belongs to a thread and is inherited by threads created
        // from it. Runtime threads already running would stay in the old one, so the runtime is
        // stopped before the switch.
        runtime::Shutdown();
        enter = std::make_unique<ns::ScopedEnter>(topo->Client());
        // Drops interface data gathered in the namespace just left.
        iface::FlushCache();
    }
    // dnsmasq serves DHCP once its DNS listener accepts.
    bool WaitServer(uint16_t port) {
        bool up = false;
        topo->Client().Run([&] {
            // Tries up to 5000 times with a pause of 1 ms, so about five seconds at least before
            // it gives up and returns false.
            for (int i = 0; i < 5000 && !(up = Accepts("10.203.1.1", port)); i++) ::usleep(1000);
        });
        return up;
    }
    void TearDown() override {
        // Undone from the inside out: the runtime stops first, then the thread leaves the
        // namespace, and dnsmasq ends before the topology it runs in is removed.
        runtime::Shutdown();
        enter.reset();
        iface::FlushCache();
        server.reset();
        topo.reset();
    }
    std::unique_ptr<ns::Topology> topo;
    std::string clientIface;
    std::unique_ptr<tests::dns::Dnsmasq> server;
    std::unique_ptr<ns::ScopedEnter> enter;
};

// Runs one direct DHCP exchange, then two queries at once through a fresh client, and counts the
// discovers in the dnsmasq log to show that the two queries caused a single one.
TEST_F(DHCP, LearnedServersAnswerAndConcurrentQueriesShareOneExchange) {
    Result<std::vector<netip::Addr>> learned = RunSync([&]() -> Task<Result<std::vector<netip::Addr>>> {
        auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), std::chrono::seconds(30));
        co_return co_await dhcp::ResolveDNSFromDHCP(ctx, clientIface);
    });
    ASSERT_TRUE(learned) << learned.Err().Message();
    ASSERT_EQ(learned->size(), 2u);
    EXPECT_EQ((*learned)[0].String(), "10.203.1.1");

    dnsClientPtr c = transform({testenv::Server(clientIface, "dhcp")}, nullptr)[0];
    // Nothing has been asked yet, so the client knows no servers.
    EXPECT_EQ(c->Address(), "");
    std::vector<std::string> answers = RunSync([&]() -> Task<std::vector<std::string>> {
        struct Slot {
            runtime::Signal done;
            std::string text;
        };
        // Captures nothing and takes its client and slot by value, so the coroutine frame owns
        // what it uses after the call returns.
        auto one = [](dnsClientPtr c, std::shared_ptr<Slot> s) -> Task<void> {
            Msg q = testenv::Query("dhcp.example.", dnsmsg::TypeA);
            Result<Msg> r = co_await c->ExchangeContext(runtime::Context::Background(), q);
            s->text =
                r ? (r->Answer.empty() ? "none" : dnsmsg::RRAddr(r->Answer[0]).String()) : r.Err().Message();
            s->done.Fire();
        };
        std::vector<std::shared_ptr<Slot>> slots = {std::make_shared<Slot>(), std::make_shared<Slot>()};
        // Both queries are started before either is awaited, so the second can meet the refresh
        // the first one began.
        for (auto& s : slots) runtime::Spawn(one(c, s));
        std::vector<std::string> out;
        for (auto& s : slots) {
            co_await s->done.Wait();
            out.push_back(s->text);
        }
        co_return out;
    });
    EXPECT_EQ(answers, (std::vector<std::string>{"10.5.5.5", "10.5.5.5"}));
    // The servers appear in the order of the offer, each with port 53.
    EXPECT_EQ(c->Address(), "udp://10.203.1.1:53,udp://10.203.1.3:53");
    // One discover of the direct exchange above, one of the client for both queries.
    auto discovers = [&] {
        // Reads the log afresh on each call and counts the hits; searching on from at + 1 steps
        // past the last one.
        std::ifstream f(server->Log());
        std::string log((std::istreambuf_iterator<char>(f)), {});
        size_t n = 0;
        for (size_t at = log.find("DHCPDISCOVER"); at != std::string::npos;
             at = log.find("DHCPDISCOVER", at + 1))
            n++;
        return n;
    };
    // The log may lag behind the exchange, so the test first waits for two entries; the exact
    // check after it then rules out a third.
    EXPECT_TRUE(tests::Eventually([&] { return discovers() >= 2; }));
    EXPECT_EQ(discovers(), 2u);

    // An interface that does not exist, and one without IPv4.
    dnsClientPtr none = transform({testenv::Server("zv-missing0", "dhcp")}, nullptr)[0];
    // The interface lookup fails before any DHCP packet is sent, and its error reaches the caller
    // unchanged.
    Msg q = testenv::Query("dhcp.example.", dnsmsg::TypeA);
    Result<Msg> r = RunSync([&]() -> Task<Result<Msg>> {
        co_return co_await none->ExchangeContext(runtime::Context::Background(), q);
    });
    EXPECT_EQ(r.Err().Message(), "interface not found");
    dnsClientPtr lo = transform({testenv::Server("lo", "dhcp")}, nullptr)[0];
    // With its addresses flushed, lo still exists but has no IPv4 address to pick. The cache is
    // dropped so that the change is seen.
    topo->Client().Ip({"addr", "flush", "dev", "lo"});
    iface::FlushCache();
    r = RunSync([&]() -> Task<Result<Msg>> {
        co_return co_await lo->ExchangeContext(runtime::Context::Background(), q);
    });
    EXPECT_EQ(r.Err().Message(), "addr not found");
}

TEST_F(DHCP, OfferWithoutDNSOption) {
    // The fixture's server would answer on the same link with its DNS option, so it has to go
    // first.
    server.reset();
    std::string serverIface = clientIface;
    serverIface[serverIface.rfind('c')] = 's';
    // Option 6 without a value makes dnsmasq leave the DNS servers out of its offer. No fixed port
    // is passed, so the wait below asks for the one in use.
    auto bare =
        tests::dns::Dnsmasq::Start({"--interface=" + serverIface, "--dhcp-range=10.203.1.50,10.203.1.60,1h",
                                    "--dhcp-option=6", "--dhcp-leasefile=/dev/null", "--no-ping"},
                                   "10.203.1.1", 0, {"ip", "netns", "exec", topo->Server().Name()});
    ASSERT_TRUE(bare);
    ASSERT_TRUE(WaitServer(bare->Port()));
    Result<std::vector<netip::Addr>> got = RunSync([&]() -> Task<Result<std::vector<netip::Addr>>> {
        auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), std::chrono::seconds(30));
        co_return co_await dhcp::ResolveDNSFromDHCP(ctx, clientIface);
    });
    // The streamed part is evaluated only when the check fails, and then adds the server's log to
    // the message.
    EXPECT_EQ(got.Err(), dhcp::ErrNotFoundDNSOpt) << got.Err().Message() << [&] {
        std::ifstream f(bare->Log());
        return std::string(std::istreambuf_iterator<char>(f), {});
    }();
}

}  // namespace
}  // namespace core::dns
