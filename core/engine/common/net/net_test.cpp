#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"

namespace core::net {
namespace {

using namespace std::chrono_literals;
using runtime::RunSync;

netip::AddrPort Loopback(uint16_t port = 0) { return netip::AddrPort(*netip::ParseAddr("127.0.0.1"), port); }

std::span<const uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Pair {
    ConnPtr client, server;
};

Pair Connect() {
    return RunSync([]() -> Task<Pair> {
        auto ln = ListenTCP(Loopback());
        EXPECT_TRUE(ln.Ok());
        auto port = (*ln)->Addr()->AddrPort()->Port();
        auto client = co_await DialTCP(runtime::Context::Background(), Loopback(port));
        EXPECT_TRUE(client.Ok()) << client.Err().Message();
        auto server = co_await (*ln)->Accept();
        EXPECT_TRUE(server.Ok());
        co_return Pair{*client, *server};
    });
}

TEST(Net, TcpRoundTripAndHalfClose) {
    auto [c, s] = Connect();
    EXPECT_EQ(c->RemoteAddr()->String(), s->LocalAddr()->String());
    RunSync([&]() -> Task<void> {
        auto w = co_await c->Write(Bytes("hello"));
        EXPECT_EQ(w.n, 5u);
        EXPECT_TRUE(c->CloseWrite().IsNil());
        std::string got;
        uint8_t buf[3];
        for (;;) {
            auto r = co_await s->Read(buf);
            got.append(reinterpret_cast<char*>(buf), r.n);
            if (r.err) {
                EXPECT_TRUE(errors::Is(r.err, errors::ErrEOF));
                break;
            }
        }
        EXPECT_EQ(got, "hello");
        // The other direction still works after the half-close.
        auto w2 = co_await s->Write(Bytes("back"));
        EXPECT_TRUE(w2.err.IsNil());
        uint8_t four[4];
        auto r = co_await ReadFull(*c, four);
        EXPECT_TRUE(r.err.IsNil());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(four), 4), "back");
    });
}

TEST(Net, ReadDeadlineTimesOutWithoutLosingBytes) {
    auto [c, s] = Connect();
    RunSync([&]() -> Task<void> {
        EXPECT_TRUE(s->SetReadDeadline(std::chrono::steady_clock::now() + 30ms).IsNil());
        uint8_t buf[8];
        auto r = co_await s->Read(buf);
        EXPECT_TRUE(errors::Is(r.err, ErrDeadlineExceeded));
        EXPECT_TRUE(errors::IsTimeout(r.err));
        EXPECT_NE(r.err.Message().find("i/o timeout"), std::string::npos);
        // Later reads fail at once until the deadline is moved.
        EXPECT_TRUE(errors::IsTimeout((co_await s->Read(buf)).err));
        EXPECT_TRUE(s->SetReadDeadline({}).IsNil());
        co_await c->Write(Bytes("abc"));
        r = co_await s->Read(buf);
        EXPECT_TRUE(r.err.IsNil());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "abc");
    });
}

TEST(Net, WriteDeadlineDoesNotDisturbPendingRead) {
    auto [c, s] = Connect();
    RunSync([&]() -> Task<void> {
        // A write deadline that passes cancels the socket's operations; the pending read on the
        // same connection must carry on and still get its bytes.
        auto ex = co_await boost::asio::this_coro::executor;
        std::promise<std::string> got;
        runtime::Spawn(ex, [](ConnPtr s, std::promise<std::string>& got) -> Task<void> {
            uint8_t buf[8];
            auto r = co_await s->Read(buf);
            got.set_value(r.err ? "error: " + r.err.Message()
                                : std::string(reinterpret_cast<char*>(buf), r.n));
        }(s, got));
        co_await runtime::Sleep(10ms);
        EXPECT_TRUE(s->SetWriteDeadline(std::chrono::steady_clock::now() + 5ms).IsNil());
        co_await runtime::Sleep(30ms);
        co_await c->Write(Bytes("xy"));
        co_await runtime::Blocking([&] { EXPECT_EQ(got.get_future().get(), "xy"); });
    });
}

TEST(Net, CloseEndsPendingRead) {
    auto [c, s] = Connect();
    std::thread closer([s = s] {
        std::this_thread::sleep_for(30ms);
        s->Close();
    });
    auto r = RunSync([&]() -> Task<IoResult> {
        uint8_t buf[8];
        co_return co_await s->Read(buf);
    });
    closer.join();
    EXPECT_TRUE(errors::Is(r.err, ErrClosed));
    EXPECT_NE(r.err.Message().find("read tcp 127.0.0.1:"), std::string::npos) << r.err.Message();
    EXPECT_TRUE(errors::Is(s->Close(), ErrClosed));
}

TEST(Net, DialRefusedAndCancelled) {
    auto ln = ListenTCP(Loopback());
    ASSERT_TRUE(ln.Ok());
    auto port = (*ln)->Addr()->AddrPort()->Port();
    (*ln)->Close();
    auto r = RunSync([&]() -> Task<Result<ConnPtr>> {
        co_return co_await DialTCP(runtime::Context::Background(), Loopback(port));
    });
    ASSERT_FALSE(r.Ok());
    // Usually "connection refused"; a reused port can also answer with a reset.
    EXPECT_EQ(r.Err().Message().rfind("dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection re", 0), 0u)
        << r.Err().Message();
    EXPECT_NE(errors::As<errors::SysError>(r.Err()), nullptr);
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    cancel();
    r = RunSync([&]() -> Task<Result<ConnPtr>> { co_return co_await DialTCP(ctx, Loopback(port)); });
    EXPECT_TRUE(errors::Is(r.Err(), runtime::ErrCanceled));
}

TEST(Net, UdpRoundTrip) {
    RunSync([]() -> Task<void> {
        auto a = ListenUDP(Loopback());
        auto b = ListenUDP(Loopback());
        EXPECT_TRUE(a.Ok() && b.Ok());
        auto w = co_await (*a)->WriteTo(Bytes("ping"), (*b)->LocalAddr());
        EXPECT_TRUE(w.err.IsNil());
        uint8_t buf[16];
        auto r = co_await (*b)->ReadFrom(buf);
        EXPECT_TRUE(r.err.IsNil());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "ping");
        EXPECT_EQ(r.addr->String(), (*a)->LocalAddr()->String());
        (*b)->SetReadDeadline(std::chrono::steady_clock::now() + 10ms);
        EXPECT_TRUE(errors::IsTimeout((co_await (*b)->ReadFrom(buf)).err));
        auto bad = co_await (*a)->WriteTo(Bytes("x"), std::make_shared<SocksAddr>("example.com", 53));
        EXPECT_FALSE(bad.err.IsNil());
    });
}

TEST(Net, AddressTexts) {
    EXPECT_EQ(TCPAddr(netip::AddrPort(*netip::ParseAddr("::1"), 80))->String(), "[::1]:80");
    EXPECT_EQ(SocksAddr("example.com", 443).String(), "example.com:443");
    EXPECT_EQ(SocksAddr(*netip::ParseAddr("fe80::1%eth0"), 1).String(), "[fe80::1%eth0]:1");
    EXPECT_EQ(*SocksAddr("h", 1).AddrString(), "h");
    EXPECT_FALSE(SocksAddr(*netip::ParseAddr("1.1.1.1"), 1).AddrString().has_value());
}

}  // namespace
}  // namespace core::net
