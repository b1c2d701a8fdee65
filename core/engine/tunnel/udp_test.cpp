#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include <sys/socket.h>

#include "core/engine/common/net/rawconn.h"
#include "core/engine/component/nat/nat.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/tunnel/statistic/statistic.h"
#include "core/engine/tunnel/testing.h"

namespace core::tunnel {
namespace {

using namespace testing_support;

struct reply {
    std::string data;
    std::string from;
};

// What an inbound hands the tunnel: one datagram from a client endpoint, with its reply path.
struct clientSide {
    std::mutex mu;  // guards replies and drops
    std::vector<reply> replies;
    int drops = 0;

    std::vector<reply> Replies() {
        std::lock_guard lock(mu);
        return replies;
    }
    int Drops() {
        std::lock_guard lock(mu);
        return drops;
    }
};

// Carried in a datagram of its own, or in a stream (`in` then set: the inbound's address).
class testPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
  public:
    testPacket(std::shared_ptr<clientSide> side, std::string data, netip::AddrPort from,
               std::optional<netip::AddrPort> in = std::nullopt)
        : side_(std::move(side)), data_(std::move(data)), from_(from), in_(in) {}
    std::span<const uint8_t> Data() const override { return Bytes(data_); }
    void Drop() override {
        std::lock_guard lock(side_->mu);
        ++side_->drops;
    }
    net::AddrPtr LocalAddr() const override { return in_ ? net::TCPAddr(from_) : net::UDPAddr(from_); }
    net::AddrPtr InAddr() const override { return in_ ? net::TCPAddr(*in_) : nullptr; }
    Task<net::IoResult> WriteBack(std::span<const uint8_t> b, net::AddrPtr addr) override {
        std::lock_guard lock(side_->mu);
        side_->replies.push_back({std::string(b.begin(), b.end()), addr ? addr->String() : "<nil>"});
        co_return net::IoResult{b.size(), {}};
    }

  private:
    std::shared_ptr<clientSide> side_;
    std::string data_;
    netip::AddrPort from_;
    std::optional<netip::AddrPort> in_;
};

// Answers every datagram with the same bytes.
struct udpEcho {
    net::PacketConnPtr pc;
    udpEcho() {
        pc = *net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
        runtime::Spawn([](net::PacketConnPtr c) -> Task<void> {
            std::vector<uint8_t> buf(2048);
            for (;;) {
                net::ReadFromResult r = co_await c->ReadFrom(buf);
                if (r.err) co_return;
                (void)co_await c->WriteTo(std::span(buf).first(r.n), r.addr);
            }
        }(pc));
    }
    ~udpEcho() { (void)pc->Close(); }
    uint16_t Port() const { return pc->LocalAddr()->AddrPort()->Port(); }
};

constant::MetadataPtr UDPMeta(std::string host, std::string ip, uint16_t port) {
    auto m = Meta(std::move(host), std::move(ip), port);
    m->NetWork = constant::NetWork::UDP;
    return m;
}

netip::AddrPort Client(uint16_t port) { return netip::AddrPort(*netip::ParseAddr("127.0.0.1"), port); }

nat::Table& Nat() { return static_cast<nat::Table&>(NatTable()); }

// Whether the client endpoint has a flow.
bool HasFlow(netip::AddrPort client) {
    return NatTable().GetOrCreateLockForLocalConn(client.String(), "probe").first != nullptr;
}

class UDPRoad : public TunnelTest {
  protected:
    void TearDown() override {
        // Flows of a test end with it (under the test's short time-out), so the next starts from
        // an empty table.
        EXPECT_TRUE(tests::Eventually([] { return Nat().Size() == 0; }));
        SetUDPTimeoutForTest(std::chrono::seconds(60));
        SetUDPRoomWaitForTest(std::chrono::milliseconds(10));
        resolver::SetDefaultEnhancer(nullptr);
        resolver::SetDefaultHosts(nullptr);
        TunnelTest::TearDown();
    }
};

TEST_F(UDPRoad, WorkersFollowTheProcessorsButAreAtLeastFour) {
    for (auto [cpus, want] : {std::pair{1, 4}, std::pair{2, 4}, std::pair{4, 4}, std::pair{16, 16}}) {
        EXPECT_EQ(udpWorkerCount(cpus), static_cast<size_t>(want)) << cpus;
    }
}

// A flow's silence time-out in these tests: short, for the ends they wait for, and still longer than
// a loaded machine takes for a reply (a flow that ends first loses it).
constexpr auto kShortSilence = std::chrono::seconds(5);

TEST_F(UDPRoad, AFlowCarriesRepliesAndEndsAfterItsSilence) {
    SetUDPTimeoutForTest(kShortSilence);
    udpEcho echo;
    auto side = std::make_shared<clientSide>();
    netip::AddrPort client = Client(50001);
    DefaultTunnel()->HandleUDPPacket(std::make_shared<testPacket>(side, "one", client),
                                     UDPMeta("", "127.0.0.1", echo.Port()));
    DefaultTunnel()->HandleUDPPacket(std::make_shared<testPacket>(side, "two", client),
                                     UDPMeta("", "127.0.0.1", echo.Port()));
    ASSERT_TRUE(tests::Eventually([&] { return side->Replies().size() == 2; }));
    std::vector<reply> got = side->Replies();
    EXPECT_EQ(got[0].data, "one");
    EXPECT_EQ(got[1].data, "two");
    EXPECT_EQ(got[0].from, "127.0.0.1:" + std::to_string(echo.Port()));
    EXPECT_EQ(logs.Count("[UDP] 127.0.0.1:4000 --> 127.0.0.1:" + std::to_string(echo.Port()) +
                         " doesn't match any rule using DIRECT"),
              1);
    // One flow, tracked, until the silence ends it with its NAT entry.
    int udpTrackers = 0;
    statistic::DefaultManager().Range([&](const statistic::TrackerPtr& t) {
        udpTrackers += t->Info()->Metadata->NetWork == constant::NetWork::UDP;
        return true;
    });
    EXPECT_EQ(udpTrackers, 1);
    ASSERT_TRUE(tests::Eventually([] { return Nat().Size() == 0; }));
    EXPECT_TRUE(tests::Eventually([&] { return side->Drops() == 2; }));

    // The next datagram opens a new flow.
    DefaultTunnel()->HandleUDPPacket(std::make_shared<testPacket>(side, "three", client),
                                     UDPMeta("", "127.0.0.1", echo.Port()));
    ASSERT_TRUE(tests::Eventually([&] { return side->Replies().size() == 3; }));
    EXPECT_EQ(logs.Count("doesn't match any rule using DIRECT"), 2);
}

// A stream's port number can be a datagram socket's too, and the flow whose outbound stream
// comes back to this core's own inbound holds it: the stream's datagrams are another client's,
// never put back into the flow that sent them.
TEST_F(UDPRoad, AStreamFromTheSamePortAsADatagramSocketIsAnotherClient) {
    SetUDPTimeoutForTest(kShortSilence);
    udpEcho echo;
    auto datagrams = std::make_shared<clientSide>(), stream = std::make_shared<clientSide>();
    DefaultTunnel()->HandleUDPPacket(std::make_shared<testPacket>(datagrams, "one", Client(50003)),
                                     UDPMeta("", "127.0.0.1", echo.Port()));
    ASSERT_TRUE(tests::Eventually([&] { return datagrams->Replies().size() == 1; }));
    DefaultTunnel()->HandleUDPPacket(
        std::make_shared<testPacket>(stream, "two", Client(50003), Client(7890)),
        UDPMeta("", "127.0.0.1", echo.Port()));
    ASSERT_TRUE(tests::Eventually([&] { return stream->Replies().size() == 1; }))
        << "datagram replies " << datagrams->Replies().size() << ", drops " << datagrams->Drops() << " and "
        << stream->Drops() << "; " << logs.All();
    EXPECT_EQ(stream->Replies()[0].data, "two");
    EXPECT_EQ(datagrams->Replies().size(), 1u);
    EXPECT_EQ(logs.Count("doesn't match any rule using DIRECT"), 2) << logs.All();
}

TEST_F(UDPRoad, SuspendedOrInvalidDatagramsAreDroppedWithoutAFlow) {
    auto side = std::make_shared<clientSide>();
    OnSuspend();
    DefaultTunnel()->HandleUDPPacket(std::make_shared<testPacket>(side, "x", Client(50002)),
                                     UDPMeta("", "127.0.0.1", 9));
    ASSERT_TRUE(tests::Eventually([&] { return side->Drops() == 1; }));
    EXPECT_FALSE(HasFlow(Client(50002)));
    OnRunning();
    DefaultTunnel()->HandleUDPPacket(std::make_shared<testPacket>(side, "x", Client(50002)),
                                     UDPMeta("", "", 9));
    ASSERT_TRUE(tests::Eventually([&] { return side->Drops() == 2; }));
    EXPECT_FALSE(HasFlow(Client(50002)));
    EXPECT_EQ(logs.Count("[Metadata] not valid:"), 1) << logs.All();
}

class fakeOnlyEnhancer final : public resolver::Enhancer {
  public:
    bool FakeIPEnabled() const override { return true; }
    std::pair<std::string, bool> FindHostByIP(const netip::Addr& ip) const override {
        if (ip.String() == "198.18.0.5") return {"echo.test", true};
        return {"", false};
    }
    Error FlushFakeIP() override { return {}; }
    void InsertHostByIP(const netip::Addr&, const std::string&) override {}
    bool IsExistFakeIP(const netip::Addr& ip) const override { return IsFakeIP(ip); }
    bool IsFakeBroadcastIP(const netip::Addr&) const override { return false; }
    bool IsFakeIP(const netip::Addr& ip) const override { return ip.String().rfind("198.18.", 0) == 0; }
    bool MappingEnabled() const override { return true; }
    void StoreFakePoolState() override {}
};

TEST_F(UDPRoad, RepliesFromTheRealTargetComeFromTheFakeAddress) {
    udpEcho echo;
    resolver::SetDefaultEnhancer(std::make_shared<fakeOnlyEnhancer>());
    auto hosts = std::make_shared<resolver::Hosts>();
    ASSERT_FALSE(hosts->Insert("echo.test", *resolver::NewHostValue({"127.0.0.1"})));
    resolver::SetDefaultHosts(hosts);
    SetUDPTimeoutForTest(kShortSilence);
    auto side = std::make_shared<clientSide>();
    DefaultTunnel()->HandleUDPPacket(std::make_shared<testPacket>(side, "fake", Client(50003)),
                                     UDPMeta("", "198.18.0.5", echo.Port()));
    ASSERT_TRUE(tests::Eventually([&] { return side->Replies().size() == 1; })) << logs.All();
    EXPECT_EQ(side->Replies()[0].from, "198.18.0.5:" + std::to_string(echo.Port()));

    // A fake address whose name is lost never opens a flow.
    DefaultTunnel()->HandleUDPPacket(std::make_shared<testPacket>(side, "lost", Client(50004)),
                                     UDPMeta("", "198.18.0.6", echo.Port()));
    EXPECT_TRUE(tests::Eventually([&] { return logs.Count("fake DNS record 198.18.0.6 missing") == 1; }));
}

// A listener's burst larger than the flow's queue, sent in batches, comes whole and in
// order: the listener waits for room instead of the queues dropping.
TEST_F(UDPRoad, AForwardedBurstWaitsForRoomAndArrivesWhole) {
    SetUDPTimeoutForTest(kShortSilence);  // the flow outlives the checks below
    SetUDPRoomWaitForTest(std::chrono::hours(1));   // a slow machine's pause is no stall here
    udpEcho echo;
    (void)dynamic_cast<net::RawConn&>(*echo.pc).Control(
        [](net::RawSocket fd) { (void)net::SetsockoptInt(fd, SOL_SOCKET, SO_RCVBUF, 1 << 20); });
    auto side = std::make_shared<clientSide>();
    netip::AddrPort client = Client(50005);
    auto forward = [](std::shared_ptr<clientSide> side, netip::AddrPort client, uint16_t port, int from,
                      int to) -> Task<void> {
        for (int i = from; i < to; ++i) {
            co_await DefaultTunnel()->ForwardUDPPacket(
                std::make_shared<testPacket>(side, std::to_string(i), client),
                UDPMeta("", "127.0.0.1", port));
        }
    };
    // The flow is open before the burst, so no datagram waits for its dial.
    runtime::RunSync(forward(side, client, echo.Port(), 0, 1));
    ASSERT_TRUE(tests::Eventually([&] { return side->Replies().size() == 1; }));
    const uint64_t dropped = DroppedUDPPackets();
    constexpr int kBurst = 300;
    runtime::RunSync(forward(side, client, echo.Port(), 1, kBurst));
    ASSERT_TRUE(tests::Eventually([&] { return side->Replies().size() == kBurst; }))
        << side->Replies().size() << " replies, " << DroppedUDPPackets() - dropped << " dropped";
    std::vector<reply> got = side->Replies();
    int64_t bytes = 0;
    for (int i = 0; i < kBurst; ++i) {
        EXPECT_EQ(got[i].data, std::to_string(i));
        bytes += static_cast<int64_t>(got[i].data.size());
    }
    EXPECT_EQ(DroppedUDPPackets(), dropped);
    // The flow's batched writes are counted like single ones.
    int64_t uploaded = -1;
    statistic::DefaultManager().Range([&](const statistic::TrackerPtr& t) {
        if (t->Info()->Metadata->NetWork == constant::NetWork::UDP) uploaded = t->Info()->UploadTotal.load();
        return true;
    });
    EXPECT_EQ(uploaded, bytes);
}

// What a test listener makes a datagram's metadata from: its destination's port, and a count of
// the records made.
struct intakeTarget {
    uint16_t port;
    std::atomic<int>* made;
};

constant::MetadataPtr MakeIntakeMeta(const void* context, const constant::UDPPacketPtr& packet) {
    auto* target = static_cast<const intakeTarget*>(context);
    target->made->fetch_add(1);
    constant::MetadataPtr m = UDPMeta("", "127.0.0.1", target->port);
    netip::AddrPort from = *packet->LocalAddr()->AddrPort();
    m->SrcIP = from.Address();
    m->SrcPort = from.Port();
    return m;
}

// One round of a listener's datagrams: each client sends to each destination in turn.
Task<void> ForwardRound(std::vector<std::shared_ptr<clientSide>> sides, std::vector<uint16_t> ports,
                        std::atomic<int>* made, int round) {
    static const int listener = 0;
    for (size_t c = 0; c < sides.size(); ++c) {
        for (size_t d = 0; d < ports.size(); ++d) {
            const intakeTarget target{ports[d], made};
            const uint8_t destination[2] = {uint8_t(ports[d] >> 8), uint8_t(ports[d])};
            const constant::UDPIntake intake{&listener, destination, MakeIntakeMeta, &target};
            std::string data = std::to_string(c) + "/" + std::to_string(d) + "/" + std::to_string(round);
            co_await DefaultTunnel()->ForwardUDPIntake(
                std::make_shared<testPacket>(sides[c], std::move(data), Client(uint16_t(51000 + c))), intake);
        }
    }
}

// A listener's datagrams of many clients to two destinations: a flow's later datagrams carry its
// first one's metadata, yet each reaches its own destination and each reply its own client, each
// flow's record names its own client, and a flow that ended is opened anew by the next datagram.
TEST_F(UDPRoad, ListenerDatagramsOfManyClientsKeepTheirAddresses) {
    SetUDPTimeoutForTest(kShortSilence);
    udpEcho echoes[2];
    const std::vector<uint16_t> ports = {echoes[0].Port(), echoes[1].Port()};
    constexpr int kClients = 8, kRounds = 4;
    std::vector<std::shared_ptr<clientSide>> sides;
    for (int c = 0; c < kClients; ++c) sides.push_back(std::make_shared<clientSide>());
    std::atomic<int> made{0};
    auto check = [&](int rounds) {
        for (int c = 0; c < kClients; ++c) {
            SCOPED_TRACE(c);
            ASSERT_TRUE(tests::Eventually([&] { return sides[c]->Replies().size() == size_t(2 * rounds); }))
                << sides[c]->Replies().size() << " replies; " << logs.All();
            for (const reply& r : sides[c]->Replies()) {
                const int client = std::stoi(r.data), to = r.data[r.data.find('/') + 1] - '0';
                EXPECT_EQ(client, c) << r.data;
                EXPECT_EQ(r.from, "127.0.0.1:" + std::to_string(ports[to])) << r.data;
            }
        }
    };
    for (int round = 0; round < kRounds; ++round) runtime::RunSync(ForwardRound(sides, ports, &made, round));
    check(kRounds);
    EXPECT_LT(made.load(), 2 * kClients * kRounds);  // later datagrams to the first destination made none
    std::set<uint16_t> sources, want;
    for (int c = 0; c < kClients; ++c) want.insert(uint16_t(51000 + c));
    statistic::DefaultManager().Range([&](const statistic::TrackerPtr& t) {
        const constant::MetadataFields m = t->Info()->Metadata->Snapshot();
        if (m.NetWork == constant::NetWork::UDP) sources.insert(m.SrcPort);
        return true;
    });
    EXPECT_EQ(sources, want);
    EXPECT_EQ(logs.Count("doesn't match any rule using DIRECT"), kClients);

    ASSERT_TRUE(tests::Eventually([] { return Nat().Size() == 0; }));
    runtime::RunSync(ForwardRound(sides, ports, &made, kRounds));
    check(kRounds + 1);
    EXPECT_EQ(logs.Count("doesn't match any rule using DIRECT"), 2 * kClients) << logs.All();
}

// A full sender gives room once its datagrams are taken; one that stays full is given up on, and
// after that at once while it stays full.
TEST(PacketSender, ListenersWaitForRoomUntilTheFlowStalls) {
    auto side = std::make_shared<clientSide>();
    constant::PacketSenderPtr s = newPacketSender();
    EXPECT_TRUE(runtime::RunSync(awaitSenderRoom(s, std::chrono::milliseconds(1))));
    for (int i = 0; i < 128; ++i) {
        s->Send(constant::NewPacketAdapter(std::make_shared<testPacket>(side, "q", Client(1)),
                                           UDPMeta("", "10.0.0.1", 1)));
    }
    EXPECT_TRUE(senderFull(*s));
    EXPECT_FALSE(runtime::RunSync(awaitSenderRoom(s, std::chrono::milliseconds(1))));
    EXPECT_FALSE(runtime::RunSync(awaitSenderRoom(s, std::chrono::hours(1))));  // stalled: no second wait
    EXPECT_EQ(side->Drops(), 0);
    s->Close();
    EXPECT_EQ(side->Drops(), 128);
    EXPECT_FALSE(senderFull(*s));
    EXPECT_TRUE(runtime::RunSync(awaitSenderRoom(s, std::chrono::hours(1))));
}

TEST(PacketSender, QueueBoundsMappingsAndClose) {
    auto side = std::make_shared<clientSide>();
    constant::PacketSenderPtr s = newPacketSender();
    for (int i = 0; i < 129; ++i) {
        s->Send(constant::NewPacketAdapter(std::make_shared<testPacket>(side, "q", Client(1)),
                                           UDPMeta("", "10.0.0.1", 1)));
    }
    EXPECT_EQ(side->Drops(), 1);
    s->Close();
    EXPECT_EQ(side->Drops(), 129);
    s->Send(constant::NewPacketAdapter(std::make_shared<testPacket>(side, "late", Client(1)),
                                       UDPMeta("", "10.0.0.1", 1)));
    EXPECT_EQ(side->Drops(), 130);

    constant::PacketSenderPtr m = newPacketSender();
    auto origin = UDPMeta("", "198.18.0.1", 53);
    m->AddMapping(*origin, *UDPMeta("", "192.0.2.1", 53));
    m->AddMapping(*origin, *UDPMeta("", "192.0.2.2", 53));
    m->AddMapping(*UDPMeta("", "198.18.0.2", 53), *UDPMeta("", "192.0.2.3", 53));
    EXPECT_EQ(m->RestoreReadFrom(*netip::ParseAddr("192.0.2.1")).String(), "198.18.0.1");
    EXPECT_EQ(m->RestoreReadFrom(*netip::ParseAddr("192.0.2.2")).String(), "198.18.0.1");
    EXPECT_EQ(m->RestoreReadFrom(*netip::ParseAddr("192.0.2.3")).String(), "198.18.0.2");
    EXPECT_EQ(m->RestoreReadFrom(*netip::ParseAddr("192.0.2.9")).String(), "192.0.2.9");
    m->Close();
}

}  // namespace
}  // namespace core::tunnel
