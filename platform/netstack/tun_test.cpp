// The stack on a real TUN device inside a network namespace of the test's own: the kernel's curl,
// iperf3 and sockets talk through it to servers on the namespace's loopback.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iostream>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/net/socket.h"
#include "core/engine/common/runtime/task.h"
#include "platform/netstack/netstack.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/netns/netns.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"

namespace platform::netstack {
namespace {

namespace net = core::net;
using core::runtime::Task;
using namespace std::chrono_literals;

// Both addresses lie in the prefixes that SetUp routes to zvt0, while zvt0 itself gets other
// addresses. The kernel therefore sends packets for them into the device, and the stack at its
// other end answers.
constexpr const char* kRouted4 = "10.99.0.5";
constexpr const char* kRouted6 = "fd99::5";

// Echoes on port 7; every other port goes to the same port on the namespace's 127.0.0.1.
class LoopbackHandler final : public Handler {
  public:
    // The handler hands the connection to a spawned coroutine and returns at once, so a slow peer
    // does not hold up the caller.
    void NewConnection(net::ConnPtr conn, AddrPort, AddrPort destination) override {
        if (destination.Port() == 7) {
            core::runtime::Spawn(Echo(std::move(conn)));
        } else {
            core::runtime::Spawn(Forward(std::move(conn), destination.Port()));
        }
    }
    void NewPacketConnection(net::PacketConnPtr flow, AddrPort, AddrPort destination) override {
        if (destination.Port() == 7) {
            core::runtime::Spawn(EchoUdp(std::move(flow)));
        } else {
            core::runtime::Spawn(ForwardUdp(std::move(flow), destination));
        }
    }

  private:
    // The coroutines here are static and take their pointers by value. The coroutine frame then
    // owns its references, and the handler's lifetime does not matter to it.
    static Task<void> Echo(net::ConnPtr c) {
        std::vector<uint8_t> buf(32768);
        for (;;) {
            auto r = co_await c->Read(buf);
            // A read of no bytes ends the loop, be it the end of the stream or a failure. Bytes
            // that arrive together with an error are still echoed first.
            if (r.n == 0) break;
            auto w = co_await c->Write({buf.data(), r.n});
            if (w.err) break;
        }
        (void)c->Close();
    }
    static Task<void> Forward(net::ConnPtr c, uint16_t port) {
        auto up = co_await net::DialTCP(core::runtime::Context::Background(), tests::Loopback(port));
        if (!up) {
            (void)c->Close();
            co_return;
        }
        co_await net::Relay(c, *up);
    }
    // Replies go to the address that ReadFrom gave with the datagram. The loop tests the error and
    // not the length, because an empty datagram is valid and does not mean the end, unlike in
    // Echo.
    static Task<void> EchoUdp(net::PacketConnPtr flow) {
        std::vector<uint8_t> buf(65536);
        for (;;) {
            auto r = co_await flow->ReadFrom(buf);
            if (r.err) break;
            auto w = co_await flow->WriteTo({buf.data(), r.n}, r.addr);
            if (w.err) break;
        }
    }
    static Task<void> Back(net::PacketConnPtr sock, net::PacketConnPtr flow, net::AddrPtr from) {
        std::vector<uint8_t> buf(65536);
        for (;;) {
            auto r = co_await sock->ReadFrom(buf);
            if (r.err) break;
            if ((co_await flow->WriteTo({buf.data(), r.n}, from)).err) break;
        }
        (void)flow->Close();
    }
    static Task<void> ForwardUdp(net::PacketConnPtr flow, AddrPort destination) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // The port stays zero, so bind lets the kernel choose a free one. With a socket of its own
        // per flow, whatever arrives on it belongs to that flow and needs no lookup.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            if (fd >= 0) ::close(fd);
            (void)flow->Close();
            co_return;
        }
        // From here the descriptor is reached through sock, which is why the end of the function
        // closes sock and does not call ::close.
        auto sock = net::NewUDPConn(fd);
        auto target = net::UDPAddr(tests::Loopback(destination.Port()));
        // The reply half gets its own references to sock and flow, and both halves then run side
        // by side until one of them fails to read or write.
        auto back = Back(sock, flow, net::UDPAddr(destination));
        core::runtime::Spawn(std::move(back));
        std::vector<uint8_t> buf(65536);
        for (;;) {
            auto r = co_await flow->ReadFrom(buf);
            if (r.err) break;
            if ((co_await sock->WriteTo({buf.data(), r.n}, target)).err) break;
        }
        (void)sock->Close();
    }
};

// Builds the namespace, the device and the stack for a single test. The order matters: stop the
// loops, enter the namespace, open and address the device, then attach the stack. TearDown undoes
// this in reverse.
class NetstackTun : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip or a failed assertion leaves SetUp early, and gtest still runs TearDown, so
        // TearDown has to cope with members that were not set yet.
        if (std::string why = tests::netns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
        if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
        // The process id in the name keeps test processes that run at the same time from sharing a
        // namespace.
        ns_ = std::make_unique<tests::netns::Namespace>("zvt-" + std::to_string(::getpid()) + "-stack");
        // The runtime's loops start again inside the namespace, so the handler's dials stay there.
        core::runtime::Shutdown();
        // On Linux a network namespace belongs to a thread, and new threads inherit it from their
        // creator. Loop threads that were already running would have stayed outside.
        enter_ = std::make_unique<tests::netns::ScopedEnter>(*ns_);
        // Opened after entering the namespace, so that zvt0 is created inside it and the ip
        // commands below can find it.
        auto fd = OpenTun("zvt0");
        ASSERT_TRUE(fd.Ok()) << fd.Err().Message();
        fd_ = *fd;
        // The MTU must agree with the one given to the stack below. The long transmit queue gives
        // bursts from the kernel room to wait until the stack reads them.
        ns_->Ip({"link", "set", "zvt0", "mtu", "9000", "txqueuelen", "4096", "up"});
        ns_->Ip({"addr", "add", "10.77.0.1/24", "dev", "zvt0"});
        // nodad skips duplicate address detection, during which the address would not yet be
        // usable.
        ns_->Ip({"-6", "addr", "add", "fd77::1/64", "dev", "zvt0", "nodad"});
        ns_->Ip({"route", "add", "10.99.0.0/16", "dev", "zvt0"});
        ns_->Ip({"-6", "route", "add", "fd99::/64", "dev", "zvt0"});
        stack_ = core::runtime::RunSync([this]() -> Task<StackPtr> {
            Options o;
            o.mtu = 9000;
            auto s = NewStack(std::move(o), std::make_shared<LoopbackHandler>());
            // gtest's ASSERT macros expand to a plain return, which a coroutine does not allow.
            // Failures come out as a null pointer instead and are asserted after RunSync.
            if (!s) co_return nullptr;
            // AttachDevice returns an error that tests true on failure. The descriptor stays with
            // the fixture, and TearDown closes it.
            if ((*s)->AttachDevice(fd_)) co_return nullptr;
            co_return *s;
        });
        ASSERT_TRUE(stack_);
    }
    // The stack is closed on its loop first, then its device is closed, then the loops stop, and
    // only then does the thread leave the namespace and drop it. A loop left running would carry
    // the old namespace into the next test.
    void TearDown() override {
        if (stack_) {
            auto s = stack_;
            core::runtime::RunSync([s]() -> Task<void> {
                s->Close();
                co_return;
            });
        }
        stack_.reset();
        if (fd_ >= 0) ::close(fd_);
        if (enter_) {
            core::runtime::Shutdown();
            enter_.reset();
        }
        ns_.reset();
    }
    // Datagrams the kernel in the namespace and the stack counted as dropped: full socket buffers,
    // the device's queue and its queueing discipline, the stack's bound on queued datagrams.
    struct Drops {
        // The counters only grow, so one snapshot says little. The difference of two gives the
        // drops in between.
        uint64_t socket = 0, device = 0, qdisc = 0, stack = 0;
        uint64_t Sum() const { return socket + device + qdisc + stack; }
        // The fields are unsigned, so the right-hand side must be the earlier snapshot or the
        // result wraps around.
        Drops operator-(const Drops& o) const {
            return {socket - o.socket, device - o.device, qdisc - o.qdisc, stack - o.stack};
        }
    };
    Drops CountedDrops() {
        Drops d;
        // Two "Udp:" lines, names then values.
        std::istringstream snmp(InNs({"/bin/cat", "/proc/net/snmp"}, 10s).out);
        // The columns are found by name and not by position, since the set of UDP counters differs
        // between kernels.
        std::vector<std::string> names, values;
        for (std::string line; std::getline(snmp, line);) {
            // The colon is part of the match, so the "UdpLite:" lines are passed over.
            if (!line.starts_with("Udp:")) continue;
            std::istringstream words(line.substr(4));
            // The first matching line fills names. Once names holds something, the next matching
            // line goes to values, and equal indexes then belong together.
            std::vector<std::string>& into = names.empty() ? names : values;
            for (std::string w; words >> w;) into.push_back(w);
        }
        for (size_t i = 0; i < names.size() && i < values.size(); ++i)
            if (names[i] == "RcvbufErrors" || names[i] == "SndbufErrors") d.socket += std::stoull(values[i]);
        // The leading zero makes empty output parse as 0, where stoull would otherwise throw. "17"
        // becomes "017", which is still 17 in base ten.
        d.device = std::stoull("0" + InNs({"/bin/cat", "/sys/class/net/zvt0/statistics/tx_dropped"}, 10s).out);
        const std::string tc = InNs({"/usr/sbin/tc", "-s", "qdisc", "show", "dev", "zvt0"}, 10s).out;
        // "dropped " is eight characters long, so at + 8 is the first digit, and stoull stops at
        // the comma: "dropped 12, overlimits" gives 12. The loop adds up every queueing discipline
        // that tc lists.
        for (size_t at = tc.find("dropped "); at != std::string::npos; at = tc.find("dropped ", at + 1))
            d.qdisc += std::stoull(tc.substr(at + 8));
        auto s = stack_;  // made on the first loop, where its counters are read
        d.stack = core::runtime::RunSync([s]() -> Task<uint64_t> { co_return s->Counters().udpDropped; });
        return d;
    }
    // A program run inside the namespace whatever thread the spawner uses.
    tests::ProgramResult InNs(std::vector<std::string> args, std::chrono::seconds timeout) {
        std::vector<std::string> full{"/usr/sbin/ip", "netns", "exec", ns_->Name()};
        full.insert(full.end(), args.begin(), args.end());
        return tests::RunProgram(full, timeout);
    }

    std::unique_ptr<tests::netns::Namespace> ns_;
    // While this is held the test's own thread is in the namespace, so sockets that a test opens
    // directly belong there too.
    std::unique_ptr<tests::netns::ScopedEnter> enter_;
    // Negative means that no device was opened and there is nothing to close.
    int fd_ = -1;
    StackPtr stack_;
};

TEST_F(NetstackTun, CurlFetches256MiBIntactOverBothFamilies) {
    tests::support::TempDir root;
    {
        // The inner block ends before nginx starts, so both files are flushed and closed when they
        // are served and hashed.
        std::ofstream f(root.Path() / "big.bin", std::ios::binary);
        // 256 MiB of a pattern that does not repeat within a segment.
        std::string chunk = tests::PatternBody(1 << 20);
        for (int i = 0; i < 256; ++i) {
            // Overwriting the first byte makes the 256 chunks differ from one another, with values
            // 0 to 255. A chunk that was lost, repeated or swapped then changes the hash.
            chunk[0] = char(i);
            f.write(chunk.data(), std::streamsize(chunk.size()));
        }
        std::ofstream small(root.Path() / "small.txt");
        small << "through the stack\n";
    }
    auto nginx = tests::support::Nginx::Start(root.Path());
    ASSERT_TRUE(nginx.Ok()) << nginx.Err().Message();
    uint16_t port = (*nginx)->Port();
    // The reference hash is read straight from the disk and does not pass through the stack.
    auto want = tests::RunProgram({"/usr/bin/sha256sum", (root.Path() / "big.bin").string()}, 120s);
    ASSERT_EQ(want.exitCode, 0);
    std::string url = "http://" + std::string(kRouted4) + ":" + std::to_string(port) + "/big.bin";
    // The pipe's exit status is that of sha256sum, so a transfer that was cut short shows up in
    // the hash comparison. curl's limit of 400 s lies below the runner's 420 s, which lets curl
    // report its own timeout.
    auto got = InNs({"/bin/sh", "-c", "curl -sS --fail --max-time 400 " + url + " | sha256sum"}, 420s);
    ASSERT_EQ(got.exitCode, 0) << got.err;
    // A SHA-256 hash is 64 hex digits. What follows is the input's name, which differs between the
    // file and the pipe.
    EXPECT_EQ(got.out.substr(0, 64), want.out.substr(0, 64));

    // IPv6 is used between curl and the stack. The handler's Forward dials the same loopback
    // address for both families, so one nginx serves both.
    auto six = InNs({"/usr/bin/curl", "-sS", "--fail", "--max-time", "30",
                     "http://[" + std::string(kRouted6) + "]:" + std::to_string(port) + "/small.txt"},
                    40s);
    EXPECT_EQ(six.exitCode, 0) << six.err;
    EXPECT_EQ(six.out, "through the stack\n");
}

// Opens count kernel sockets to the echo port at once, then has each echo its own message.
void ThousandEchoes(const char* routed, int family, int count) {
    // One descriptor per client socket is needed, plus some for the rest of the process. For 1000
    // connections a soft limit under 1512 is raised to 2024, or to the hard limit if that is
    // lower.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < rlim_t(count) + 512) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, rlim_t(count) + 1024);
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(7);
        ::inet_pton(AF_INET, routed, &a->sin_addr);
        len = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(7);
        ::inet_pton(AF_INET6, routed, &a->sin6_addr);
        len = sizeof(sockaddr_in6);
    }
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        // Non-blocking, so connect returns with EINPROGRESS and the handshakes overlap instead of
        // running one after another.
        int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        int r = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
    }
    // All connected, and all open together, before any data moves.
    for (int fd : fds) {
        // POLLOUT fires when a connect has finished, whether it worked or not. SO_ERROR below
        // tells the two apart.
        pollfd p{fd, POLLOUT, 0};
        ASSERT_EQ(::poll(&p, 1, 60000), 1);
        int err = 0;
        socklen_t el = sizeof(err);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
        ASSERT_EQ(err, 0) << std::strerror(err);
    }
    for (int i = 0; i < count; ++i) {
        // The index in the text makes the messages distinct, so bytes delivered to the wrong
        // connection are noticed.
        std::string msg = "connection " + std::to_string(i) + " of " + std::to_string(count);
        ASSERT_EQ(::send(fds[i], msg.data(), msg.size(), MSG_NOSIGNAL), ssize_t(msg.size()));
    }
    for (int i = 0; i < count; ++i) {
        std::string msg = "connection " + std::to_string(i) + " of " + std::to_string(count);
        std::string got;
        // TCP keeps no message boundaries, so the echo may come in pieces. The loop gathers them
        // until the full length is there, and surplus bytes would fail the comparison below.
        while (got.size() < msg.size()) {
            pollfd p{fds[i], POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 60000), 1) << "connection " << i;
            char buf[256];
            ssize_t n = ::recv(fds[i], buf, sizeof(buf), 0);
            ASSERT_GT(n, 0) << "connection " << i;
            got.append(buf, size_t(n));
        }
        EXPECT_EQ(got, msg);
    }
    // Closing the client end makes the handler's Echo read zero bytes and close its side, which
    // the caller relies on when it waits for an empty table.
    for (int fd : fds) ::close(fd);
}

TEST_F(NetstackTun, ThousandConcurrentConnections) {
    ThousandEchoes(kRouted4, AF_INET, 1000);
    ThousandEchoes(kRouted6, AF_INET6, 100);
    // Every one of them closes cleanly and leaves the table.
    auto s = stack_;
    bool drained = false;
    // At most 600 rounds with pauses of 50 ms, about 30 seconds. The count is read on the stack's
    // loop, not from this thread.
    for (int i = 0; i < 600 && !drained; ++i) {
        drained = core::runtime::RunSync([s]() -> Task<bool> { co_return s->ConnectionCount() == 0; });
        if (!drained) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(drained);
}

TEST_F(NetstackTun, UdpDatagramsComeBackIntact) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // With a receive timeout a lost datagram makes recv fail after 30 seconds, and the test does
    // not hang.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7);
    ::inet_pton(AF_INET, kRouted4, &to.sin_addr);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    std::string pattern = tests::PatternBody(9000);
    // In windows of 16, so no socket buffer on the way can overflow.
    int bad = 0;
    // base runs from 0 to 992, which makes 63 windows and 1008 datagrams.
    for (int base = 0; base < 1000; base += 16) {
        for (int i = base; i < base + 16; ++i) {
            // The length and the start offset both follow from i: for i = 500 that is 4 + 18500 %
            // 8000 = 2504 bytes from offset 500. The largest length is 8003, which with its
            // headers still fits the MTU of 9000 and avoids fragments.
            size_t n = 4 + size_t(i * 37) % 8000;
            std::string d = pattern.substr(size_t(i) % 1000, n);
            // The first four bytes carry the index, which is why no datagram is shorter than four.
            std::memcpy(d.data(), &i, 4);
            ASSERT_EQ(::send(fd, d.data(), d.size(), 0), ssize_t(d.size()));
        }
        for (int i = base; i < base + 16; ++i) {
            char buf[9000];
            ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            ASSERT_GE(n, 4) << "datagram " << i;
            int id;
            // The expected contents are rebuilt from the index found in the datagram, not from the
            // loop counter, so a change of order within a window is no failure.
            std::memcpy(&id, buf, 4);
            size_t want = 4 + size_t(id * 37) % 8000;
            std::string d = pattern.substr(size_t(id) % 1000, want);
            std::memcpy(d.data(), &id, 4);
            if (std::string(buf, size_t(n)) != d) ++bad;
        }
    }
    ::close(fd);
    EXPECT_EQ(bad, 0);
}

TEST_F(NetstackTun, Iperf3UdpAtAFixedRate) {
    std::string iperf = tests::support::FindProgram("iperf3");
    if (iperf.empty()) GTEST_SKIP() << "needs iperf3";
    // iperf3 uses this port number twice: for its TCP control connection, which passes through
    // Forward, and for the UDP data, which passes through ForwardUdp.
    uint16_t port = tests::support::FreePort();
    auto server = tests::support::Process::Start({"/usr/sbin/ip", "netns", "exec", ns_->Name(), iperf, "-s",
                                                  "-B", "127.0.0.1", "-p", std::to_string(port)});
    ASSERT_TRUE(server.Ok());
    ASSERT_TRUE(tests::support::WaitForPort(port, 10s));
    // Taken after the server is up and just before the client starts, so earlier drops are not
    // credited to this run.
    const Drops before = CountedDrops();
    auto r = InNs(
        {iperf, "-c", kRouted4, "-p", std::to_string(port), "-u", "-b", "20M", "-l", "1400", "-t", "2", "-J"},
        60s);
    const Drops drops = CountedDrops() - before;
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The server's count of what arrived. A starved receiver loses datagrams to full buffers, as
    // many as the load makes it; each must be one a buffer or the stack's bound counted, some must
    // come through, and none out of its sequence.
    nlohmann::json got = nlohmann::json::parse(r.out, nullptr, false);
    // Exceptions are switched off in parse, so malformed output arrives as a discarded value and
    // not as a throw.
    ASSERT_FALSE(got.is_discarded()) << r.out;
    // On a mutable value operator[] creates missing keys as null, so a report without these keys
    // gets as far as the next assertion and fails there.
    nlohmann::json& sum = got["end"]["sum"];
    ASSERT_TRUE(sum.contains("lost_packets") && sum.contains("packets")) << r.out;
    const auto lost = sum["lost_packets"].get<uint64_t>(), total = sum["packets"].get<uint64_t>();
    // Strictly less, so a run that sent nothing fails as well.
    EXPECT_LT(lost, total) << r.out;
    // An upper bound and not an equality, because the counters cover all UDP traffic in the
    // namespace and everything that left through the device.
    EXPECT_LE(lost, drops.Sum()) << "dropped by socket buffers " << drops.socket << ", the device " << drops.device
                                 << ", its queueing " << drops.qdisc << ", the stack " << drops.stack << "\n"
                                 << r.out;
    for (nlohmann::json& stream : got["end"]["streams"]) EXPECT_EQ(stream["udp"]["out_of_order"], 0) << r.out;
}

TEST_F(NetstackTun, DialsTheKernelThroughTheDevice) {
    tests::netns::TCPServer server(*ns_);
    auto s = stack_;
    uint16_t port = server.Port();
    // The coroutine returns the error text, and an empty string means success.
    auto err = core::runtime::RunSync([s, port]() -> Task<std::string> {
        auto c = co_await s->DialTCP(nullptr, AddrPort(core::netip::ParseAddr(kRouted4).Value(), 0),
                                     AddrPort(core::netip::ParseAddr("10.77.0.1").Value(), port));
        if (!c) co_return c.Err().Message();
        std::string msg = "outward";
        auto w = co_await (*c)->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
        (void)(*c)->Close();
        co_return w.err ? w.err.Message() : std::string();
    });
    EXPECT_EQ(err, "");
    // The server sees a close once the stack's end of stream has crossed the device, so this
    // covers the teardown as well as the handshake.
    EXPECT_TRUE(server.WaitFor([&] { return !server.Closed().empty(); }, 30s));
    auto accepted = server.Accepted();
    ASSERT_EQ(accepted.size(), 1u);
    // The kernel must see the source address passed to DialTCP, not one belonging to the
    // namespace.
    EXPECT_EQ(accepted[0], kRouted4);
}

}  // namespace
}  // namespace platform::netstack
