#include "core/engine/listener/inner/inner.h"

#include <gtest/gtest.h>

#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/constant/metadata.h"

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
