// Fixed-target forwards: a TCP connection to nginx and datagrams to an echo, both through the
// stand-in tunnel, with the special proxy in their metadata; targets refused at construction.

#include "core/engine/listener/tunnel/tunnel.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/engine/adapter/inbound/listen.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/listener/http/testing.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/shadowsocks_peers.h"

namespace core::tunnellistener {
namespace {

using tests::support::DirectTunnel;

uint16_t PortOf(const std::string& address) {
    return uint16_t(std::stoi(address.substr(address.rfind(':') + 1)));
}

TEST(FixedTunnel, ForwardsTcpToTheTarget) {
    auto& origin = tests::support::PageOrigin::Shared();
    if (!origin.nginx) GTEST_SKIP() << "nginx missing";
    auto tunnel = std::make_shared<DirectTunnel>();
    // Port 0 leaves the choice of port to the kernel. RawAddress() keeps the text as configured,
    // while Address() has the bound port, so curl below must be pointed at Address(). The target
    // is given by name so that the metadata check can tell whether the name survives.
    Result<ListenerPtr> l = New("127.0.0.1:0", "localhost:" + std::to_string(origin.nginx->Port()),
                                "my-group", inbound::NewListenConfig(), tunnel, {inbound::WithInName("fwd")});
    ASSERT_TRUE(l) << l.Err().Message();
    EXPECT_EQ((*l)->RawAddress(), "127.0.0.1:0");
    // This blocks the test thread until curl exits. Curl's own limit of 30 seconds is shorter than
    // the 60 allowed here, so a stalled transfer ends with curl's message in r.err.
    tests::ProgramResult r = tests::RunProgram(
        {"/usr/bin/curl", "-sS", "--max-time", "30", "http://" + (*l)->Address() + "/page.bin"},
        std::chrono::seconds(60));
    // A plain comparison keeps the whole page out of the failure output; only curl's error text is
    // printed.
    EXPECT_TRUE(r.out == origin.page) << r.err;
    std::vector<constant::MetadataFields> seen = tunnel->Seen();
    // This has to stop the test on failure, because seen[0] is read right after.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Type, constant::Type::Tunnel);
    // The tunnel gets the configured name itself, not an address it was resolved to.
    EXPECT_EQ(seen[0].Host, "localhost");
    EXPECT_EQ(seen[0].SpecialProxy, "my-group");
    EXPECT_EQ(seen[0].InName, "fwd");
    // The inbound port is the one really bound, not the configured 0.
    EXPECT_EQ(seen[0].InPort, PortOf((*l)->Address()));
    EXPECT_FALSE((*l)->Close());
}

TEST(FixedTunnel, ForwardsDatagramsAndAnswersWithThePayloadOnly) {
    tests::support::UdpEcho echo;
    auto tunnel = std::make_shared<DirectTunnel>();
    // The caller's addition runs after the inbound's own special proxy.
    Result<PacketConnPtr> pc =
        NewUDP("127.0.0.1:0", "127.0.0.1:" + std::to_string(echo.Port()), "ignored",
               inbound::NewListenConfig(), tunnel, {inbound::WithSpecialProxy("caller")});
    ASSERT_TRUE(pc) << pc.Err().Message();
    // RunSync returns only when the coroutine has finished, so capturing pc by reference is fine.
    // The client's 20 second read deadline turns a lost datagram into an error in e.err instead of
    // a hang.
    tests::support::Exchanged e = runtime::RunSync([&]() -> runtime::Task<tests::support::Exchanged> {
        net::PacketConnPtr client = *net::ListenUDP(tests::Loopback(0));
        (void)client->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
        tests::support::Exchanged got = co_await tests::support::Exchange(
            *client, net::UDPAddr(*netip::ParseAddrPort((*pc)->Address())), "hello target");
        (void)client->Close();
        co_return got;
    });
    EXPECT_EQ(e.err, "");
    EXPECT_EQ(e.data, "hello target");
    // The answer has to come from the forward's own address, since the client never learned of the
    // echo behind it.
    EXPECT_EQ(e.from, (*pc)->Address());
    std::vector<constant::MetadataFields> seen = tunnel->Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].NetWork, constant::NetWork::UDP);
    // NewUDP was given "ignored" as its proxy, so "caller" here shows that the later addition
    // overwrote it.
    EXPECT_EQ(seen[0].SpecialProxy, "caller");
    EXPECT_EQ(seen[0].InName, "");
    EXPECT_EQ(seen[0].DstPort, echo.Port());
    EXPECT_FALSE((*pc)->Close());
}

// The sockets bound to a UDP port, as the kernel lists them.
size_t SocketsOnUDPPort(uint16_t port) {
    std::ifstream f("/proc/net/udp");
    char want[8];
    // The kernel prints ports as four upper-case hex digits: 8080 becomes ":1F90". Those five
    // characters and the terminating zero fit in want.
    std::snprintf(want, sizeof want, ":%04X", port);
    size_t n = 0;
    for (std::string line; std::getline(f, line);) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        // Only the local address column is compared, by its last five characters, so
        // "0100007F:1F90" counts for port 8080. A socket merely connected to that port shows it in
        // the remote column and is not counted, and the heading line can't match.
        if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) ++n;
    }
    return n;
}

// Several clients at once: each answer reaches its own client from the forward's address, whichever
// of the forward's sockets took the client's datagrams; a port another socket holds, a forward's
// included, is refused; and closing frees the port of every socket.
TEST(FixedTunnel, DatagramsOfManyClientsComeBackAndThePortIsItsOwn) {
    tests::support::UdpEcho echo;
    auto tunnel = std::make_shared<DirectTunnel>();
    Result<PacketConnPtr> pc = NewUDP("127.0.0.1:0", "127.0.0.1:" + std::to_string(echo.Port()), "",
                                      inbound::NewListenConfig(), tunnel, {});
    ASSERT_TRUE(pc) << pc.Err().Message();
    const std::string addr = (*pc)->Address();
    const uint16_t port = PortOf(addr);
    // With a single loop there may be just one socket, so several are demanded only when there are
    // several loops.
    if (runtime::LoopCount() > 1) {
        EXPECT_GT(SocketsOnUDPPort(port), 1u);
    }
    constexpr int kClients = 24;
    std::vector<tests::support::Exchanged> got =
        runtime::RunSync([&]() -> runtime::Task<std::vector<tests::support::Exchanged>> {
            std::vector<net::PacketConnPtr> clients;
            // All clients are bound before the first exchange, which gives 24 different source
            // ports alive together. The exchanges then run one after another.
            for (int i = 0; i < kClients; i++) clients.push_back(*net::ListenUDP(tests::Loopback(0)));
            std::vector<tests::support::Exchanged> out;
            for (int i = 0; i < kClients; i++) {
                out.push_back(co_await tests::support::Exchange(
                    *clients[i], net::UDPAddr(*netip::ParseAddrPort(addr)), "client " + std::to_string(i)));
            }
            for (auto& c : clients) (void)c->Close();
            co_return out;
        });
    for (int i = 0; i < kClients; i++) {
        EXPECT_EQ(got[i].err, "") << i;
        // The index in the payload exposes an answer delivered to the wrong client.
        EXPECT_EQ(got[i].data, "client " + std::to_string(i));
        EXPECT_EQ(got[i].from, addr);
    }
    EXPECT_EQ(tunnel->Seen().size(), size_t(kClients));

    Result<PacketConnPtr> again =
        NewUDP(addr, "127.0.0.1:" + std::to_string(echo.Port()), "", inbound::NewListenConfig(), tunnel, {});
    ASSERT_FALSE(again);
    EXPECT_NE(again.Err().Message().find("address already in use"), std::string::npos)
        << again.Err().Message();
    // This port is held by an ordinary socket, not by a forward, so the second refusal doesn't
    // depend on how forwards open theirs.
    Result<net::PacketConnPtr> plain = net::ListenUDP(tests::Loopback(0));
    ASSERT_TRUE(plain);
    const std::string held = (*plain)->LocalAddr()->String();
    Result<PacketConnPtr> taken =
        NewUDP(held, "127.0.0.1:" + std::to_string(echo.Port()), "", inbound::NewListenConfig(), tunnel, {});
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.Err().Message().find("address already in use"), std::string::npos)
        << taken.Err().Message();
    (void)(*plain)->Close();

    EXPECT_FALSE((*pc)->Close());
    // The count reaches 0 only when each of the forward's sockets is gone, so one left open on
    // another loop would fail this.
    EXPECT_TRUE(tests::Eventually([&] { return SocketsOnUDPPort(port) == 0; }));
}

TEST(FixedTunnel, TargetWithoutPortIsRefusedAndThePortFreed) {
    auto tunnel = std::make_shared<DirectTunnel>();
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp);
        // A concrete port is needed instead of 0, because the probe below has to bind the very
        // same one again.
        std::string addr = "127.0.0.1:" + std::to_string(httplistener::testing::SyncFreePort());
        // The two calls return different result types; taking Err() from each gives the
        // conditional one common type.
        Error err = udp ? NewUDP(addr, "example.com", "", inbound::NewListenConfig(), tunnel, {}).Err()
                        : New(addr, "example.com", "", inbound::NewListenConfig(), tunnel, {}).Err();
        EXPECT_EQ(err.Message(), "invalid target address example.com");
        // The socket is closed on its loop, a moment after the call.
        EXPECT_TRUE(tests::Eventually([&] {
            auto ap = *netip::ParseAddrPort(addr);
            if (udp) {
                // A successful bind proves that the port is free. The probe closes its own socket
                // at once, and the result still tests true afterwards.
                Result<net::PacketConnPtr> again = net::ListenUDP(ap);
                if (again) (void)(*again)->Close();
                return bool(again);
            }
            Result<net::ListenerPtr> again = net::ListenTCP(ap);
            if (again) (void)(*again)->Close();
            return bool(again);
        }));
    }
}

}  // namespace
}  // namespace core::tunnellistener
