// The socket layer's dial and listen settings on loopback sockets.

#include "core/engine/common/net/dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "tests/support/ports.h"

namespace core::net {
namespace {

using namespace std::chrono_literals;
using runtime::RunSync;

int SockInt(RawConn* raw, int level, int opt) {
    int value = -1;
    if (!raw) return -2;
    Error err = raw->Control([&](RawSocket fd) {
        socklen_t len = sizeof(value);
        if (::getsockopt(fd, level, opt, &value, &len) != 0) value = -3;
    });
    return err ? -4 : value;
}

struct Seen {
    std::string network, address;
};

class SocketLayer : public ::testing::Test {
  protected:
    void TearDown() override { runtime::Shutdown(); }
};

TEST_F(SocketLayer, DialRunsTheControlHookWithTheFamilyNetwork) {
    auto ln = ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(ln.Ok());
    std::string address = (*ln)->Addr()->String();
    Dialer d;
    Seen seen;
    d.Control = [&](const std::string& network, const std::string& addr, RawSocket) {
        seen = {network, addr};
        return Error();
    };
    Result<ConnPtr> c = RunSync([&]() -> Task<Result<ConnPtr>> {
        co_return co_await d.DialContext(runtime::Context::Background(), "tcp", address);
    });
    ASSERT_TRUE(c.Ok()) << c.Err().Message();
    EXPECT_EQ(seen.network, "tcp4");
    EXPECT_EQ(seen.address, address);
    (void)(*c)->Close();

    // The hook's error aborts the dial.
    d.Control = [](const std::string&, const std::string&, RawSocket) { return errors::New("vetoed"); };
    c = RunSync([&]() -> Task<Result<ConnPtr>> {
        co_return co_await d.DialContext(runtime::Context::Background(), "tcp", address);
    });
    EXPECT_EQ(c.Err().Message(), "dial tcp " + address + ": vetoed");
    (void)(*ln)->Close();
}

TEST_F(SocketLayer, DialErrors) {
    auto dial = [](std::string network, std::string address) {
        return RunSync([&]() -> Task<Result<ConnPtr>> {
            Dialer d;
            co_return co_await d.DialContext(runtime::Context::Background(), network, address);
        });
    };
    EXPECT_EQ(dial("tcp6", "127.0.0.1:9").Err().Message(),
              "dial tcp6 127.0.0.1:9: no suitable address found");
    EXPECT_EQ(dial("sctp", "127.0.0.1:9").Err().Message(), "dial sctp: unknown network sctp");
    tests::support::RefusedPort closed;
    ASSERT_NE(closed.Port(), 0);
    const uint16_t port = closed.Port();
    std::string refused = dial("tcp", "127.0.0.1:" + std::to_string(port)).Err().Message();
    EXPECT_EQ(refused.rfind("dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection re", 0), 0u)
        << refused;
}

TEST_F(SocketLayer, KeepAliveSettings) {
    auto ln = ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(ln.Ok());
    std::string address = (*ln)->Addr()->String();
    struct Case {
        const char* name;
        std::chrono::nanoseconds keepAlive;
        KeepAliveConfig cfg;
        int on, idle, interval, count;
    };
    const Case cases[] = {
        {"zero period: 15 s", 0ns, {}, 1, 15, 15, -1},
        {"classic period", 20s, {}, 1, 20, 20, -1},
        {"negative period: off", -1ns, {}, 0, -1, -1, -1},
        {"config with defaults", -1ns, {true, 0ns, 0ns, 0}, 1, 15, 15, 9},
        {"config", 0ns, {true, 7s, 1500ms, 4}, 1, 7, 2, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dialer d;
        d.KeepAlive = c.keepAlive;
        d.KeepAliveConfig = c.cfg;
        Result<ConnPtr> conn = RunSync([&]() -> Task<Result<ConnPtr>> {
            co_return co_await d.DialContext(runtime::Context::Background(), "tcp", address);
        });
        ASSERT_TRUE(conn.Ok());
        auto* raw = dynamic_cast<RawConn*>(conn->get());
        EXPECT_EQ(SockInt(raw, SOL_SOCKET, SO_KEEPALIVE), c.on);
        if (c.idle >= 0) {
            EXPECT_EQ(SockInt(raw, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
        }
        if (c.interval >= 0) {
            EXPECT_EQ(SockInt(raw, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
        }
        if (c.count >= 0) {
            EXPECT_EQ(SockInt(raw, IPPROTO_TCP, TCP_KEEPCNT), c.count);
        }
        (void)(*conn)->Close();
    }
    (void)(*ln)->Close();
}

TEST_F(SocketLayer, DialUDPGivesAConnectedSocket) {
    auto server = ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(server.Ok());
    std::string address = (*server)->LocalAddr()->String();
    RunSync([&]() -> Task<void> {
        Dialer d;
        Result<ConnPtr> c = co_await d.DialContext(runtime::Context::Background(), "udp", address);
        EXPECT_TRUE(c.Ok());
        if (!c) co_return;
        EXPECT_EQ((*c)->RemoteAddr()->String(), address);
        std::string ping = "ping";
        IoResult w = co_await (*c)->Write({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()});
        EXPECT_TRUE(w.err.IsNil());
        std::vector<uint8_t> buf(16);
        ReadFromResult got = co_await (*server)->ReadFrom(buf);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + got.n), "ping");
        EXPECT_EQ(got.addr->String(), (*c)->LocalAddr()->String());
        std::string pong = "pong";
        IoResult back = co_await (*server)->WriteTo(
            {reinterpret_cast<const uint8_t*>(pong.data()), pong.size()}, got.addr);
        EXPECT_TRUE(back.err.IsNil());
        IoResult r = co_await (*c)->Read(buf);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "pong");
        (void)(*c)->Close();
    });
    (void)(*server)->Close();
}

TEST_F(SocketLayer, ListenPacketAddressesAndHook) {
    struct Case {
        const char* network;
        const char* address;
        const char* hookNetwork;
        const char* hookAddress;
        const char* localPrefix;
    };
    const Case cases[] = {
        {"udp", "", "udp6", ":0", "[::]:"},  // both families on one IPv6 socket
        {"udp", ":0", "udp6", ":0", "[::]:"},
        {"udp", "0.0.0.0:0", "udp6", "0.0.0.0:0", "[::]:"},
        {"udp4", "", "udp4", ":0", "0.0.0.0:"},
        {"udp", "127.0.0.1:0", "udp4", "127.0.0.1:0", "127.0.0.1:"},
        {"udp6", "[::1]:0", "udp6", "[::1]:0", "[::1]:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.network) + " " + c.address);
        ListenConfig lc;
        Seen seen;
        lc.Control = [&](const std::string& network, const std::string& addr, RawSocket) {
            seen = {network, addr};
            return Error();
        };
        auto pc = lc.ListenPacket(c.network, c.address);
        ASSERT_TRUE(pc.Ok()) << pc.Err().Message();
        EXPECT_EQ(seen.network, c.hookNetwork);
        EXPECT_EQ(seen.address, c.hookAddress);
        EXPECT_EQ((*pc)->LocalAddr()->String().rfind(c.localPrefix, 0), 0u) << (*pc)->LocalAddr()->String();
        (void)(*pc)->Close();
    }
    ListenConfig vetoed;
    vetoed.Control = [](const std::string&, const std::string&, RawSocket) { return errors::New("vetoed"); };
    EXPECT_EQ(vetoed.ListenPacket("udp4", "").Err().Message(), "listen udp4 :0: vetoed");
    EXPECT_EQ(ListenConfig{}.ListenPacket("tcp", "").Err().Message(), "listen tcp: unknown network tcp");
    EXPECT_EQ(ListenConfig{}.ListenPacket("udp", "127.0.0.1:99999").Err().Message(),
              "listen udp: invalid port 99999");
}

TEST(ChainControl, RunsInOrderAndStopsAtTheFirstError) {
    std::string trace;
    ControlFunc a = [&](const std::string&, const std::string&, RawSocket) {
        trace += "a";
        return Error();
    };
    ControlFunc fail = [&](const std::string&, const std::string&, RawSocket) {
        trace += "f";
        return errors::New("stop");
    };
    ControlFunc b = [&](const std::string&, const std::string&, RawSocket) {
        trace += "b";
        return Error();
    };
    EXPECT_TRUE(ChainControl(ChainControl(a, nullptr), b)("tcp4", "", 0).IsNil());
    EXPECT_EQ(ChainControl(ChainControl(nullptr, fail), b)("tcp4", "", 0).Message(), "stop");
    EXPECT_EQ(trace, "abf");
}

}  // namespace
}  // namespace core::net
