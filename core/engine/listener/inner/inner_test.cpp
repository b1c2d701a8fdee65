#include "core/engine/listener/inner/inner.h"

#include <gtest/gtest.h>

#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/constant/metadata.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace core::inner {
namespace {

using runtime::Task;

// Echoes what it reads and keeps the metadata it was given.
class EchoTunnel final : public constant::Tunnel {
  public:
    Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr metadata) override {
        got = std::move(metadata);
        uint8_t buf[256];
        for (;;) {
            net::IoResult r = co_await conn->Read(buf);
            if (r.n) {
                net::IoResult w = co_await conn->Write({buf, r.n});
                if (w.err) break;
            }
            if (r.err) break;
        }
        conn->Close();
    }
    void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
    constant::NatTable& NatTable() override { std::abort(); }
    constant::MetadataPtr got;
};

TEST(HandleTcp, HandsThePipesFarEndToTheTunnel) {
    auto tunnel = std::make_shared<EchoTunnel>();
    const struct {
        const char* address;
        const char* proxy;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"example.test:8080", "", "example.test", 8080},
        {"127.0.0.1:443", "my-proxy", "", 443},
    };
    for (const auto& c : cases) {
        runtime::RunSync([&]() -> Task<void> {
            auto conn = HandleTcp(tunnel, c.address, c.proxy);
            EXPECT_TRUE(conn) << conn.Err().Message();
            if (!conn) co_return;
            const uint8_t ping[] = {'p', 'i', 'n', 'g'};
            net::IoResult w = co_await (*conn)->Write(ping);
            EXPECT_FALSE(w.err);
            uint8_t back[4];
            net::IoResult r = co_await (*conn)->Read(back);
            EXPECT_EQ(r.n, 4u);
            (*conn)->Close();
        });
        ASSERT_TRUE(tunnel->got);
        EXPECT_EQ(tunnel->got->Type, constant::Type::Inner);
        EXPECT_EQ(tunnel->got->Process, "korvan");
        EXPECT_EQ(tunnel->got->SpecialProxy, c.proxy);
        EXPECT_EQ(tunnel->got->Host, c.host);
        EXPECT_EQ(tunnel->got->DstPort, c.port);
        tunnel->got = nullptr;
    }
}

TEST(HandleTcp, RefusesWithoutTunnelOrAddress) {
    auto none = HandleTcp(nullptr, "example.test:80", "");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.Err().Message(), "tunnel uninitialized");
    EXPECT_FALSE(HandleTcp(std::make_shared<EchoTunnel>(), "no port here", ""));
}

}  // namespace
}  // namespace core::inner

namespace core::inner {
namespace {

// Answers every datagram with `replies` copies of its payload repeated `grow` times, and keeps
// the metadata and packets it was given.
class ReplyTunnel final : public constant::Tunnel {
  public:
    Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr) override {
        (void)conn->Close();
        co_return;
    }
    void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr m) override {
        std::string body(packet->Data().begin(), packet->Data().end());
        packet->Drop();
        std::string reply;
        for (int i = 0; i < grow; ++i) reply += body;
        {
            std::lock_guard lock(mu);
            seen.push_back(m->Snapshot());
            keys.push_back(packet->LocalAddr()->String());
        }
        // Replies come from the tunnel's workers, never from the sender's task.
        runtime::Spawn([](constant::UDPPacketPtr p, std::string r, int n,
                          std::shared_ptr<runtime::Event> done) -> Task<void> {
            auto from = net::UDPAddr(*netip::ParseAddrPort("192.0.2.1:53"));
            for (int i = 0; i < n; ++i) {
                net::IoResult w =
                    co_await p->WriteBack({reinterpret_cast<const uint8_t*>(r.data()), r.size()}, from);
                EXPECT_FALSE(w.err) << w.err.Message();
                EXPECT_EQ(w.n, r.size());
            }
            done->Fire();
        }(packet, reply, replies, written));
    }
    constant::NatTable& NatTable() override { std::abort(); }

    int replies = 1, grow = 1;
    std::shared_ptr<runtime::Event> written = std::make_shared<runtime::Event>();
    std::mutex mu;  // guards seen and keys
    std::vector<constant::MetadataFields> seen;
    std::vector<std::string> keys;
};

// Strings by value: callers pass temporaries that must outlive the first suspension.
Task<net::IoResult> Send(net::PacketConn& pc, std::string to, std::string msg) {
    co_return co_await pc.WriteTo({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()},
                                  std::make_shared<net::SocksAddr>(to, 53));
}

TEST(HandleUdp, DatagramsGoToTheTunnelAsInnerOnes) {
    auto tunnel = std::make_shared<ReplyTunnel>();
    auto a = HandleUdp(tunnel, "udp", "dns.example:53", "my-proxy");
    auto b = HandleUdp(tunnel, "udp4", "1.1.1.1:53", "");
    ASSERT_TRUE(a && b);
    const std::string la = a->first->LocalAddr()->String(), lb = b->first->LocalAddr()->String();
    ASSERT_EQ(la.rfind("inner-udp-", 0), 0u) << la;
    EXPECT_EQ(std::stoull(lb.substr(10)), std::stoull(la.substr(10)) + 1);
    EXPECT_EQ(a->second->String(), "dns.example:53");
    EXPECT_EQ(b->first->LocalAddr()->Network(), "udp4");

    std::string got = runtime::RunSync([&]() -> Task<std::string> {
        (void)co_await Send(*a->first, "dns.example", "query");
        std::vector<uint8_t> buf(64);
        net::ReadFromResult r = co_await a->first->ReadFrom(buf);
        if (r.err) co_return r.err.Message();
        EXPECT_EQ(r.addr->String(), "192.0.2.1:53");
        co_return std::string(buf.begin(), buf.begin() + r.n);
    });
    EXPECT_EQ(got, "query");
    (void)runtime::RunSync([&]() { return Send(*b->first, "dns.example", "q2"); });
    std::lock_guard lock(tunnel->mu);
    ASSERT_EQ(tunnel->seen.size(), 2u);
    const constant::MetadataFields& m = tunnel->seen[0];
    EXPECT_EQ(m.NetWork, constant::NetWork::UDP);
    EXPECT_EQ(m.Type, constant::Type::Inner);
    EXPECT_EQ(m.Process, "korvan");
    EXPECT_EQ(m.SpecialProxy, "my-proxy");
    EXPECT_EQ(m.Host, "dns.example");
    EXPECT_EQ(m.DstPort, 53);
    EXPECT_FALSE(m.SrcIP.IsValid());
    EXPECT_EQ(tunnel->seen[1].SpecialProxy, "");
    EXPECT_EQ(tunnel->keys[0], la);
    EXPECT_EQ(tunnel->keys[1], lb);
    (void)a->first->Close();
    (void)b->first->Close();
}

TEST(HandleUdp, RefusesBadArguments) {
    auto tunnel = std::make_shared<ReplyTunnel>();
    struct {
        const constant::TunnelPtr t;
        const char *network, *target, *err;
    } cases[] = {
        {nullptr, "udp", "a:1", "tunnel uninitialized"},
        {tunnel, "tcp", "a:1", "unsupported network tcp"},
        {tunnel, "udp6", "no-port", "invalid target address no-port"},
    };
    for (const auto& c : cases) {
        auto r = HandleUdp(c.t, c.network, c.target, "");
        ASSERT_FALSE(r) << c.network << " " << c.target;
        EXPECT_EQ(r.Err().Message(), c.err);
    }
    auto ok = HandleUdp(tunnel, "udp", "a:1", "");
    ASSERT_TRUE(ok);
    net::AddrPtr none;
    EXPECT_EQ(runtime::RunSync([&]() { return ok->first->WriteTo({}, none); }).err.Message(),
              "missing target address");
}

TEST(HandleUdp, ShortBuffersFullQueuesDeadlinesAndClose) {
    auto tunnel = std::make_shared<ReplyTunnel>();
    tunnel->replies = 129;
    tunnel->grow = 3;
    auto c = HandleUdp(tunnel, "udp", "a:1", "");
    ASSERT_TRUE(c);
    net::PacketConnPtr pc = c->first;
    (void)runtime::RunSync([&]() { return Send(*pc, "a", "abcd"); });
    tunnel->written->WaitBlocking();
    runtime::RunSync([&]() -> Task<void> {
        uint8_t small[5];
        net::ReadFromResult r = co_await pc->ReadFrom(small);
        EXPECT_EQ(r.n, 5u);
        EXPECT_EQ(r.err.Message(), "short buffer");
        EXPECT_EQ(std::string(small, small + 5), "abcda");
        std::vector<uint8_t> big(64);
        int read = 1;
        for (; read < 200; ++read) {
            (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
            r = co_await pc->ReadFrom(big);
            if (r.err) break;
            EXPECT_EQ(r.n, 12u);
        }
        EXPECT_EQ(read, 128) << "the 129th reply should have been dropped";
        EXPECT_TRUE(errors::IsTimeout(r.err)) << r.err.Message();
        (void)pc->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
        r = co_await pc->ReadFrom(big);
        EXPECT_TRUE(errors::IsTimeout(r.err)) << r.err.Message();
        (void)pc->SetReadDeadline(net::Deadline{});
    });
    EXPECT_FALSE(pc->Close());
    EXPECT_FALSE(pc->Close());
    runtime::RunSync([&]() -> Task<void> {
        std::vector<uint8_t> big(64);
        net::ReadFromResult r = co_await pc->ReadFrom(big);
        EXPECT_TRUE(errors::Is(r.err, net::ErrClosed)) << r.err.Message();
        net::IoResult w = co_await Send(*pc, "a", "late");
        EXPECT_TRUE(errors::Is(w.err, net::ErrClosed)) << w.err.Message();
    });
}

TEST(HandleUdp, CloseWakesAWaitingReader) {
    auto c = HandleUdp(std::make_shared<ReplyTunnel>(), "udp", "a:1", "");
    ASSERT_TRUE(c);
    net::PacketConnPtr pc = c->first;
    runtime::RunSync([&]() -> Task<void> {
        runtime::Spawn([](net::PacketConnPtr p) -> Task<void> {
            co_await runtime::Yield();
            (void)p->Close();
        }(pc));
        std::vector<uint8_t> big(64);
        net::ReadFromResult r = co_await pc->ReadFrom(big);
        EXPECT_TRUE(errors::Is(r.err, net::ErrClosed)) << r.err.Message();
    });
}

}  // namespace
}  // namespace core::inner
