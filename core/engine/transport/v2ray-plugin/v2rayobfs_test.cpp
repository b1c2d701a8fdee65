// The multiplex framing on the wire against our WebSocket server side, and the frames a server may
// send back.

#include "core/engine/transport/v2ray-plugin/v2rayobfs.h"

#include <gtest/gtest.h>

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/vmess/websocket.h"
#include "tests/support/loopback/loopback.h"

namespace core::v2rayobfs {
namespace {

using runtime::RunSync;

std::span<const uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A WebSocket upgraded by our server side on the far end of the pair.
runtime::Task<net::ConnPtr> Upgrade(net::ConnPtr raw) {
    net::BufferedConnPtr b = net::NewBufferedConn(raw);
    Result<vmess::HTTPRequest> req = co_await vmess::ReadRequest(*b);
    if (!req) co_return nullptr;
    Result<net::ConnPtr> ws = co_await vmess::StreamUpgradedWebsocketConn(b, *req);
    co_return ws ? *ws : nullptr;
}

TEST(V2rayObfs, MuxFramesBothWays) {
    tests::ConnPair p = tests::ConnectPair();
    RunSync([&]() -> runtime::Task<void> {
        net::ConnPtr server;
        runtime::Spawn([](net::ConnPtr raw, net::ConnPtr* out) -> runtime::Task<void> {
            *out = co_await Upgrade(raw);
        }(p.server, &server));
        Option o;
        o.Host = "obfs.test";
        o.Path = "/";
        o.Headers = {{"x-a", "b"}};
        o.Mux = true;
        Result<net::ConnPtr> c = co_await NewV2rayObfs(runtime::Context::Background(), p.client, o);
        EXPECT_TRUE(c) << c.Err().Message();
        if (!c) co_return;
        EXPECT_FALSE((co_await (*c)->Write(Bytes("hello"))).err);
        EXPECT_TRUE(server);
        if (!server) co_return;
        // One message: the new session, then the data frame.
        uint8_t got[64];
        net::IoResult r = co_await server->Read(got);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(got), r.n),
                  std::string("\x00\x0c\x00\x00\x01\x00\x01\x00\x00\x01\x7f\x00\x00\x01"
                              "\x00\x04\x00\x00\x02\x01\x00\x05hello",
                              27));
        // A keep-alive is skipped, a 300-byte frame comes in pieces, then a metadata length too big.
        std::string back = std::string("\x00\x04\x00\x00\x04\x00", 6) +
                           std::string("\x00\x04\x00\x00\x02\x01\x01\x2c", 8) + tests::PatternBody(300) +
                           std::string("\x02\x01", 2);
        EXPECT_FALSE((co_await server->Write(Bytes(back))).err);
        std::string data;
        while (data.size() < 300) {
            uint8_t b[100];
            net::IoResult rr = co_await (*c)->Read(b);
            EXPECT_FALSE(rr.err);
            if (rr.err) co_return;
            EXPECT_LE(rr.n, 100u);
            data.append(reinterpret_cast<char*>(b), rr.n);
        }
        EXPECT_EQ(data, tests::PatternBody(300));
        uint8_t last[100];
        EXPECT_TRUE(errors::Is((co_await (*c)->Read(last)).err, ErrInvalidMetalen));
        // Closing sends the end frame.
        (void)(*c)->Close();
        r = co_await server->Read(got);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(got), r.n), std::string("\x00\x04\x00\x00\x03\x00", 6));
        (void)server->Close();
    });
}

}  // namespace
}  // namespace core::v2rayobfs
