// The dialer on real sockets between two network namespaces: the family race over links with added
// delay, serial and concurrent dialing, interface binding and the options each socket gets.

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/dialer/test_resolver.h"
#include "core/engine/component/iface/iface.h"
#include "core/engine/component/keepalive/keepalive.h"
#include "tests/support/netns/netns.h"

#ifndef IPPROTO_MPTCP
// Older system headers lack the name. 262 is the Linux protocol number of multipath TCP, and
// SocketOptions needs it both to probe the kernel and to compare what SO_PROTOCOL reports.
#define IPPROTO_MPTCP 262
#endif

namespace core::dialer {
namespace {

using namespace std::chrono_literals;
using runtime::RunSync;
using Clock = std::chrono::steady_clock;
namespace ns = tests::netns;

// Owns the two namespaces and the stay in the client one. A test adds its links and starts its
// servers first, then calls Enter, then dials; a listener opened after Enter belongs to the client
// side.
class DialerNetns : public ::testing::Test {
  protected:
    // Where namespaces cannot be made, the test is skipped and topo_ stays null. GTEST_SKIP
    // returns from this function alone, so a derived SetUp has to check IsSkipped before it
    // touches topo_. TearDown still runs after a skip and copes with the null pointers.
    void SetUp() override {
        if (std::string why = ns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
        topo_ = std::make_unique<ns::Topology>();
    }

    // From here on the runtime's threads, and so every socket the dialer opens, live in the client
    // namespace.
    void Enter() {
        // On Linux a thread belongs to one network namespace and a new thread inherits its
        // creator's. Threads started earlier would keep opening sockets in the old namespace, so
        // the runtime has to stop before the switch.
        runtime::Shutdown();
        enter_ = std::make_unique<ns::ScopedEnter>(topo_->Client());
        // Interface lists read before the switch describe another namespace, and the links made
        // for this test would not be found in them.
        iface::FlushCache();
        // The IPv6 switch is process-wide, and an earlier test may have left it on.
        resolver::SetDisableIPv6(false);
    }

    // Undoes Enter in reverse: the runtime stops while still inside the client namespace, then
    // this thread leaves it, and the topology goes last, when nothing uses it any more. The
    // settings in between are process-wide and would otherwise reach the next test.
    void TearDown() override {
        runtime::Shutdown();
        enter_.reset();
        iface::FlushCache();
        SetTcpConcurrent(false);
        GlobalInterfaceName.Store("");
        GlobalInterfaceFinder.Store(nullptr);
        GlobalRoutingMark.store(0);
        // An empty value brings back the initial 15 s that the first row of SocketOptions expects.
        keepalive::SetKeepAliveIdle({});
        keepalive::SetKeepAliveInterval({});
        keepalive::SetDisableKeepAlive(false);
        topo_.reset();
    }

    // RunSync blocks until the task has finished, so the lambda may refer to the parameters of
    // this function without copying them.
    Result<net::ConnPtr> Dial(std::string network, std::string address, std::vector<Option> opts) {
        return RunSync([&]() -> Task<Result<net::ConnPtr>> {
            co_return co_await DialContext(runtime::Context::Background(), network, address, opts);
        });
    }

    // Dials a name that resolves to ips.
    Result<net::ConnPtr> DialVia(std::string network, std::vector<std::string> ips, uint16_t port,
                                 std::vector<Option> extra = {}) {
        // The resolver comes first and the extra options after it. Options are applied in order,
        // so an extra one can override what is set here.
        std::vector<Option> opts = {WithResolver(std::make_shared<FixedResolver>(ips))};
        opts.insert(opts.end(), extra.begin(), extra.end());
        return Dial(network, "server.test:" + std::to_string(port), opts);
    }

    std::unique_ptr<ns::Topology> topo_;
    // Declared after topo_ and so destroyed before it: the thread has to leave the namespace
    // before the topology is taken down.
    std::unique_ptr<ns::ScopedEnter> enter_;
};

// A failed dial yields its error text, so that a comparison with the expected address prints the
// reason.
std::string Remote(const Result<net::ConnPtr>& c) {
    return c ? (*c)->RemoteAddr()->String() : c.Err().Message();
}

// An int socket option of a connection's socket; negative when it cannot be read.
template <class C>
int SockInt(C& c, int level, int opt) {
    // The negative values tell the failures apart: -1 when the callback never ran, -2 without a
    // raw socket, -3 when getsockopt failed and -4 when Control did. None of them can be mistaken
    // for an expected option value, as those compared are zero or more.
    int value = -1;
    auto* raw = dynamic_cast<net::RawConn*>(&c);
    if (!raw) return -2;
    Error err = raw->Control([&](net::RawSocket fd) {
        socklen_t len = sizeof(value);
        if (::getsockopt(fd, level, opt, &value, &len) != 0) value = -3;
    });
    return err ? -4 : value;
}

// The device a socket is bound to. For an unbound socket the kernel returns length zero and the
// zeroed buffer reads as "", which is what the loopback test compares with.
std::string BoundDevice(net::Conn& c) {
    char name[IFNAMSIZ + 1] = {};
    auto* raw = dynamic_cast<net::RawConn*>(&c);
    if (!raw) return "no raw socket";
    Error err = raw->Control([&](net::RawSocket fd) {
        socklen_t len = IFNAMSIZ;
        if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0)
            std::strcpy(name, "getsockopt failed");
    });
    return err ? err.Message() : std::string(name);
}

// Three links: one plain, one whose answers come 100 ms late, one 600 ms late, each with both
// families. Which address of which family wins, and which losers are closed unused. The fallback
// tick falls at 300 ms: a case decided before it leaves 200 ms of slack, one decided at it 300 ms.
TEST_F(DialerNetns, FamilyRaceOverDelayedLinks) {
    // The first list holds the client's addresses, the second the server's, followed by the delay.
    // Each link has its own subnets, so the client address seen by the server tells both the link
    // and the family of an attempt.
    topo_->AddLink({{"10.201.1.1/24", "fd01:1::1/64"}, {"10.201.1.2/24", "fd01:1::2/64"}, 0ms});
    topo_->AddLink({{"10.201.2.1/24", "fd01:2::1/64"}, {"10.201.2.2/24", "fd01:2::2/64"}, 100ms});
    topo_->AddLink({{"10.201.3.1/24", "fd01:3::1/64"}, {"10.201.3.2/24", "fd01:3::2/64"}, 600ms});
    // Started before Enter and given the server namespace, so the listener is up before the first
    // dial.
    ns::TCPServer server(topo_->Server());
    Enter();

    // The winner is named by its server address, because the returned connection can be asked for
    // it. The losers never reach the test, so they are named by the client address the server saw.
    // Time has a lower bound only: a busy machine may be slow, but it cannot make a delayed answer
    // early.
    struct Case {
        const char* name;
        bool concurrent;
        std::string network;
        std::vector<std::string> ips;
        std::vector<Option> extra;
        std::string winner;               // remote address of the connection returned
        std::vector<std::string> losers;  // client addresses of connections the dialer closed itself
        std::chrono::milliseconds atLeast;
    };
    const std::string port = std::to_string(server.Port());
    // The lower bounds lie 10 ms under the expected moment. In the first row IPv4 connects at
    // about 0 ms and is held until IPv6 answers at 100 ms, hence 90 ms. In the second IPv6 needs
    // 600 ms, so the held IPv4 is returned at the 300 ms tick, hence 290 ms. The serial row waits
    // out the 600 ms link, hence 590 ms. In the last row the held IPv6 gives way to the IPv4
    // address that answers after 100 ms.
    const Case cases[] = {
        {"prefer IPv6 arriving before the first tick",
         false,
         "tcp",
         {"10.201.1.2", "fd01:2::2"},
         {WithPreferIPv6()},
         "[fd01:2::2]:" + port,
         {"10.201.1.1"},
         90ms},
        {"prefer IPv6 still pending at the first tick",
         false,
         "tcp",
         {"10.201.1.2", "fd01:3::2"},
         {WithPreferIPv6()},
         "10.201.1.2:" + port,
         {"fd01:3::1"},
         290ms},
        {"no preference: the first success",
         false,
         "tcp",
         {"10.201.3.2", "fd01:1::2"},
         {},
         "[fd01:1::2]:" + port,
         {"10.201.3.1"},
         0ms},
        {"serial: the list order, even when a later address is faster",
         false,
         "tcp4",
         {"10.201.3.2", "10.201.1.2"},
         {},
         "10.201.3.2:" + port,
         {},
         590ms},
        {"concurrent: every address at once",
         true,
         "tcp4",
         {"10.201.3.2", "10.201.1.2"},
         {},
         "10.201.1.2:" + port,
         {"10.201.3.1"},
         0ms},
        {"concurrent with a preference: families race, addresses at once",
         true,
         "tcp",
         {"10.201.3.2", "10.201.2.2", "fd01:1::2"},
         {WithPreferIPv4()},
         "10.201.2.2:" + port,
         {"fd01:1::1", "10.201.3.1"},
         90ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Process-wide, so it is set for each row, including back to false.
        SetTcpConcurrent(c.concurrent);
        // The server's list grows over all rows. Searching from this index on keeps closes of
        // earlier rows, which come from the same client addresses, out of the checks.
        size_t closedBefore = server.Closed().size();
        auto start = Clock::now();
        Result<net::ConnPtr> conn = DialVia(c.network, c.ips, server.Port(), c.extra);
        auto took = Clock::now() - start;
        ASSERT_TRUE(conn.Ok()) << conn.Err().Message();
        EXPECT_EQ(Remote(conn), c.winner);
        EXPECT_GE(took, c.atLeast);
        // The losers reached the server and were closed by the dialer while the winner stays open.
        std::string winnerPeer = (*conn)->LocalAddr()->AddrPort()->Address().String();
        // A loser may still be connecting when the dial returns: in the second row the winner is
        // returned at 300 ms and the loser connects at about 600 ms. The check therefore waits
        // instead of looking once.
        for (const std::string& loser : c.losers) {
            bool closed = server.WaitFor(
                [&] {
                    auto closed = server.Closed();
                    return std::find(closed.begin() + closedBefore, closed.end(), loser) != closed.end();
                },
                10s);
            EXPECT_TRUE(closed) << loser << " was not closed";
        }
        auto closed = server.Closed();
        EXPECT_EQ(std::find(closed.begin() + closedBefore, closed.end(), winnerPeer), closed.end());
        EXPECT_EQ(closed.size(), closedBefore + c.losers.size());
        (void)(*conn)->Close();
        // Every connection of this case is closed before the next one starts.
        EXPECT_TRUE(server.WaitFor(
            [&] {
                // Waits until the winner is the last one closed and no accepted connection is
                // open, which makes the next closedBefore exact. The first row ends at 0 + 1 + 1 =
                // 2, the second at 2 + 1 + 1 = 4. A straggler would otherwise be counted for the
                // wrong row.
                auto closed = server.Closed();
                return closed.size() == closedBefore + c.losers.size() + 1 && closed.back() == winnerPeer &&
                       server.Accepted().size() == closed.size();
            },
            10s));
    }
}

// A connect whose answer is late ends with the dial's context.
TEST_F(DialerNetns, ContextEndsAPendingConnect) {
    topo_->AddLink({{"10.201.1.1/24"}, {"10.201.1.2/24"}, 3000ms});
    ns::TCPServer server(topo_->Server());
    Enter();
    // The link delays the answer past the deadline: only the context can end this dial with an error.
    Result<net::ConnPtr> conn = RunSync([&]() -> Task<Result<net::ConnPtr>> {
        // The timeout starts inside the task, so the time needed to start the runtime does not use
        // up part of the 200 ms.
        auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), 200ms);
        co_return co_await DialContext(ctx, "tcp", "10.201.1.2:" + std::to_string(server.Port()));
    });
    ASSERT_FALSE(conn.Ok());
    // The check searches the error chain and not the text, so wrapping by the dialer does not
    // matter.
    EXPECT_TRUE(errors::Is(conn.Err(), runtime::ErrDeadlineExceeded)) << conn.Err().Message();
}

// Two links reach the server's address 10.201.9.1; the route via link A is preferred, binding to
// link B makes the server see B's address.
class DialerBind : public DialerNetns {
  protected:
    void SetUp() override {
        DialerNetns::SetUp();
        // The base SetUp returns normally after a skip. Without this check the next line would use
        // a null topo_.
        if (IsSkipped()) return;
        a_ = topo_->AddLink({{"10.201.1.1/24", "fd01:1::1/64"}, {"10.201.1.2/24", "fd01:1::2/64"}, 0ms});
        b_ = topo_->AddLink({{"10.201.2.1/24", "fd01:2::1/64"}, {"10.201.2.2/24", "fd01:2::2/64"}, 0ms});
        // The address sits on the server's loopback device and belongs to neither link's subnet,
        // so it can be reached over both links and the client's routes decide.
        topo_->Server().Ip({"addr", "add", "10.201.9.1/32", "dev", "lo"});
        // Without nodad the IPv6 address would first go through duplicate address detection and be
        // unusable for a moment.
        topo_->Server().Ip({"-6", "addr", "add", "fd01:9::1/128", "dev", "lo", "nodad"});
        auto& client = topo_->Client();
        // The lower metric wins, so an unbound socket takes link A with 10 rather than link B with
        // 20. A socket bound to link B's device considers only routes over that device, so the
        // second route has to exist for it to reach the server at all.
        client.Ip({"route", "add", "10.201.9.0/24", "via", "10.201.1.2", "dev", a_, "metric", "10"});
        client.Ip({"route", "add", "10.201.9.0/24", "via", "10.201.2.2", "dev", b_, "metric", "20"});
        client.Ip({"-6", "route", "add", "fd01:9::/64", "via", "fd01:1::2", "dev", a_, "metric", "10"});
        client.Ip({"-6", "route", "add", "fd01:9::/64", "via", "fd01:2::2", "dev", b_, "metric", "20"});
    }

    // The interface names as AddLink returned them; the tests use these instead of spelling out a
    // name.
    std::string a_, b_;
};

// Answers with the same interface whatever the destination, so a test can tell that the finder was
// asked: the peer address changes from link A's to link B's.
class NamedFinder final : public InterfaceFinder {
  public:
    explicit NamedFinder(std::string name) : name_(std::move(name)) {}
    std::string FindInterfaceName(const netip::Addr&) override { return name_; }

  private:
    std::string name_;
};

TEST_F(DialerBind, TCPLeavesThroughTheBoundInterface) {
    ns::TCPServer server(topo_->Server());
    Enter();
    const std::string v4 = "10.201.9.1:" + std::to_string(server.Port());
    const std::string v6 = "[fd01:9::1]:" + std::to_string(server.Port());
    struct Case {
        const char* name;
        std::string address;
        std::vector<Option> opts;
        std::function<void()> setup;
        std::string peer;
    };
    // Two ways of binding are covered: to the device itself and, with WithFallbackBind, to the
    // address of the interface. The process-wide rows carry no option and work through setup. The
    // row with both shows the order of precedence: link B is set for the process, the dial asks
    // for link A, and the peer is 10.201.1.1.
    const Case cases[] = {
        {"routing table", v4, {}, nullptr, "10.201.1.1"},
        {"bound to the device", v4, {WithInterface(b_)}, nullptr, "10.201.2.1"},
        {"bound to the device, IPv6", v6, {WithInterface(b_)}, nullptr, "fd01:2::1"},
        {"bound to the interface's address",
         v4,
         {WithInterface(b_), WithFallbackBind(true)},
         nullptr,
         "10.201.2.1"},
        {"bound to the interface's address, IPv6",
         v6,
         {WithInterface(b_), WithFallbackBind(true)},
         nullptr,
         "fd01:2::1"},
        {"process-wide interface", v4, {}, [this] { GlobalInterfaceName.Store(b_); }, "10.201.2.1"},
        {"own interface over the process-wide one",
         v4,
         {WithInterface(a_)},
         [this] { GlobalInterfaceName.Store(b_); },
         "10.201.1.1"},
        {"interface finder",
         v4,
         {},
         [this] { GlobalInterfaceFinder.Store(std::make_shared<NamedFinder>(b_)); },
         "10.201.2.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before setup runs, so that the interface one row stores does not decide the
        // next.
        GlobalInterfaceName.Store("");
        GlobalInterfaceFinder.Store(nullptr);
        if (c.setup) c.setup();
        size_t before = server.Accepted().size();
        Result<net::ConnPtr> conn = Dial("tcp", c.address, c.opts);
        ASSERT_TRUE(conn.Ok()) << conn.Err().Message();
        // The client's connect can return before the server has recorded the connection. Waiting
        // for exactly one more entry makes back() the connection of this row.
        ASSERT_TRUE(server.WaitFor([&] { return server.Accepted().size() == before + 1; }, 10s));
        EXPECT_EQ(server.Accepted().back(), c.peer);
        // Two options mean an interface plus address binding. The client's own local address must
        // then be the interface's address too.
        if (c.opts.size() == 2) {
            EXPECT_EQ((*conn)->LocalAddr()->AddrPort()->Address().String(), c.peer);
        }
        // One option means device binding. The row that binds to link A is left out by its peer
        // address, since its device is a_ and not b_.
        if (c.opts.size() == 1 && c.peer != "10.201.1.1") {
            EXPECT_EQ(BoundDevice(**conn), b_);
        }
        (void)(*conn)->Close();
    }
    // The last row left a finder behind. With both cleared, the errors below can come only from
    // the option given.
    GlobalInterfaceName.Store("");
    GlobalInterfaceFinder.Store(nullptr);

    // An unknown interface fails before any attempt.
    size_t before = server.Accepted().size();
    Result<net::ConnPtr> missing = Dial("tcp", v4, {WithInterface("zvmissing0")});
    EXPECT_EQ(missing.Err().Message(), "interface not found");
    missing = Dial("tcp", v4, {WithInterface("zvmissing0"), WithFallbackBind(true)});
    EXPECT_EQ(missing.Err().Message(), "interface not found");
    EXPECT_EQ(server.Accepted().size(), before);
}

// Loopback traffic keeps its own routing: a socket bound to a device could not reach 127.0.0.1.
TEST_F(DialerBind, LoopbackDestinationsAreNotBound) {
    Enter();
    // Opened after Enter, because every namespace has a loopback of its own. Port 0 lets the
    // kernel choose a free one.
    auto ln = net::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(ln.Ok());
    Result<net::ConnPtr> conn = Dial("tcp", (*ln)->Addr()->String(), {WithInterface(b_)});
    ASSERT_TRUE(conn.Ok()) << conn.Err().Message();
    EXPECT_EQ(BoundDevice(**conn), "");
    (void)(*conn)->Close();
    (void)(*ln)->Close();
}

// UDP has no handshake, so the server learns the client's address from a datagram. Each row
// therefore sends one and compares the sender.
TEST_F(DialerBind, UDPLeavesThroughTheBoundInterface) {
    ns::UDPServer server(topo_->Server());
    Enter();
    // Passed to ListenPacket as well as to WriteTo: the socket is set up with its destination in
    // view, as the loopback part further down depends on.
    netip::AddrPort remote(*netip::ParseAddr("10.201.9.1"), server.Port());
    struct Case {
        const char* name;
        std::vector<Option> opts;
        std::string peer;
        bool localIsInterfaceAddress;
    };
    const Case cases[] = {
        {"routing table", {}, "10.201.1.1", false},
        {"bound to the device", {WithInterface(b_)}, "10.201.2.1", false},
        {"bound to the interface's address", {WithInterface(b_), WithFallbackBind(true)}, "10.201.2.1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<net::PacketConnPtr> pc = RunSync([&]() -> Task<Result<net::PacketConnPtr>> {
            co_return co_await ListenPacket(runtime::Context::Background(), "udp", "", remote, c.opts);
        });
        ASSERT_TRUE(pc.Ok()) << pc.Err().Message();
        if (c.localIsInterfaceAddress) {
            EXPECT_EQ((*pc)->LocalAddr()->AddrPort()->Address().String(), c.peer);
        }
        std::string hello = "hello";
        net::IoResult w = RunSync([&]() -> Task<net::IoResult> {
            co_return co_await (*pc)->WriteTo({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()},
                                              net::UDPAddr(remote));
        });
        ASSERT_TRUE(w.err.IsNil()) << w.err.Message();
        // The limit turns a lost datagram into a failed assertion instead of a hang.
        auto got = server.Receive(3s);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->peer, c.peer);
        EXPECT_EQ(got->data, "hello");
        (void)(*pc)->Close();
    }

    // Towards a loopback remote no interface is used, even a process-wide one.
    GlobalInterfaceName.Store(b_);
    // This socket and the one under test both live in the client namespace and share its loopback.
    auto local = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(local.Ok());
    netip::AddrPort loopback = *(*local)->LocalAddr()->AddrPort();
    Result<net::PacketConnPtr> pc = RunSync([&]() -> Task<Result<net::PacketConnPtr>> {
        std::vector<Option> opts = {WithAddrReuse(true)};
        co_return co_await ListenPacket(runtime::Context::Background(), "udp", "", loopback, opts);
    });
    ASSERT_TRUE(pc.Ok()) << pc.Err().Message();
    // WithAddrReuse has to reach the socket even though interface binding is passed over for this
    // destination.
    EXPECT_EQ(SockInt(**pc, SOL_SOCKET, SO_REUSEADDR), 1);
    // Returns either the payload or the text of the first error, so one comparison checks the
    // whole exchange and shows what went wrong.
    std::string text = RunSync([&]() -> Task<std::string> {
        std::string ping = "ping";
        net::IoResult w = co_await (*pc)->WriteTo(
            {reinterpret_cast<const uint8_t*>(ping.data()), ping.size()}, net::UDPAddr(loopback));
        if (w.err) co_return w.err.Message();
        std::vector<uint8_t> buf(16);
        (void)(*local)->SetReadDeadline(Clock::now() + 3s);
        net::ReadFromResult r = co_await (*local)->ReadFrom(buf);
        if (r.err) co_return r.err.Message();
        co_return std::string(buf.begin(), buf.begin() + r.n);
    });
    EXPECT_EQ(text, "ping");
    (void)(*pc)->Close();
    (void)(*local)->Close();

    // Link B is still stored as the process-wide interface. The unknown name in the option must
    // lead to an error and not to a silent use of link B.
    Result<net::PacketConnPtr> missing = RunSync([&]() -> Task<Result<net::PacketConnPtr>> {
        std::vector<Option> opts = {WithInterface("zvmissing0")};
        co_return co_await ListenPacket(runtime::Context::Background(), "udp", "", remote, opts);
    });
    EXPECT_EQ(missing.Err().Message(), "interface not found");
}

// Keep-alive, routing mark and multipath as the sockets carry them.
TEST_F(DialerNetns, SocketOptions) {
    topo_->AddLink({{"10.201.1.1/24"}, {"10.201.1.2/24"}, 0ms});
    ns::TCPServer server(topo_->Server());
    Enter();
    const std::string address = "10.201.1.2:" + std::to_string(server.Port());
    // A value of -1 for idle, interval or count leaves that option unchecked. keepAlive and mark
    // are compared in all rows.
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::vector<Option> opts;
        int keepAlive, idle, interval, count, mark;
    };
    const Case cases[] = {
        {"initial settings: probes after 15 s, every 15 s, 9 of them", nullptr, {}, 1, 15, 15, 9, 0},
        {"configured idle and interval",
         [] {
             keepalive::SetKeepAliveIdle(7s);
             keepalive::SetKeepAliveInterval(3s);
         },
         {},
         1,
         7,
         3,
         9,
         0},
        {"keep-alive off whatever the times say",
         [] { keepalive::SetDisableKeepAlive(true); },
         {},
         0,
         -1,
         -1,
         -1,
         0},
        {"own routing mark", nullptr, {WithRoutingMark(42)}, 1, -1, -1, -1, 42},
        {"process-wide routing mark", [] { GlobalRoutingMark.store(43); }, {}, 1, -1, -1, -1, 43},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Back to the initial state before setup. Without it the third row's switch would stay on
        // and the routing mark rows, which expect keep-alive 1, would fail.
        keepalive::SetKeepAliveIdle({});
        keepalive::SetKeepAliveInterval({});
        keepalive::SetDisableKeepAlive(false);
        GlobalRoutingMark.store(0);
        if (c.setup) c.setup();
        Result<net::ConnPtr> conn = Dial("tcp", address, c.opts);
        ASSERT_TRUE(conn.Ok()) << conn.Err().Message();
        net::Conn& s = **conn;
        EXPECT_EQ(SockInt(s, SOL_SOCKET, SO_KEEPALIVE), c.keepAlive);
        if (c.idle >= 0) {
            EXPECT_EQ(SockInt(s, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
        }
        if (c.interval >= 0) {
            EXPECT_EQ(SockInt(s, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
        }
        if (c.count >= 0) {
            EXPECT_EQ(SockInt(s, IPPROTO_TCP, TCP_KEEPCNT), c.count);
        }
        // A fresh socket carries mark 0, so the rows without a mark also show that none is set
        // unasked.
        EXPECT_EQ(SockInt(s, SOL_SOCKET, SO_MARK), c.mark);
        EXPECT_EQ(SockInt(s, SOL_SOCKET, SO_PROTOCOL), IPPROTO_TCP);
        (void)s.Close();
    }

    // Multipath where the kernel has it, plain TCP where it has not; the connection works either way.
    int probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_MPTCP);
    bool haveMptcp = probe >= 0;
    if (probe >= 0) ::close(probe);
    Result<net::ConnPtr> conn = Dial("tcp", address, {WithMPTCP(true)});
    ASSERT_TRUE(conn.Ok()) << conn.Err().Message();
    EXPECT_EQ(SockInt(**conn, SOL_SOCKET, SO_PROTOCOL), haveMptcp ? IPPROTO_MPTCP : IPPROTO_TCP);
    (void)(*conn)->Close();
}

}  // namespace
}  // namespace core::dialer
