// The multiplex framing on the wire against our WebSocket server side, the frames a server may
// send back, and our server side of the framing.

#include "core/engine/transport/v2ray-plugin/v2rayobfs.h"

#include <gtest/gtest.h>

#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/mux/mux.h"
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

runtime::Task<std::string> ReadAll(net::Conn& c) {
    std::string got;
    for (;;) {
        uint8_t b[256];
        net::IoResult r = co_await c.Read(b);
        got.append(reinterpret_cast<char*>(b), r.n);
        if (r.err) co_return got;
    }
}

// Our client against our server side: the session's bytes both ways, each side's end frame ends
// the other's reads, and the client's close ends the serving.
TEST(V2rayObfs, ServeMuxAgainstOurClient) {
    tests::ConnPair p = tests::ConnectPair();
    RunSync([&]() -> runtime::Task<void> {
        runtime::Event served;
        Error serveErr = errors::New("not done");
        std::string seen;
        runtime::Spawn(
            [](net::ConnPtr raw, Error* out, std::string* seen, runtime::Event* done) -> runtime::Task<void> {
                net::ConnPtr ws = co_await Upgrade(raw);
                if (ws) {
                    auto handler = [seen](net::ConnPtr s) -> runtime::Task<void> {
                        uint8_t b[64];
                        net::IoResult r = co_await s->Read(b);
                        seen->assign(reinterpret_cast<char*>(b), r.n);
                        (void)co_await s->Write(Bytes("re:" + *seen + std::string(40000, 'z')));
                        (void)s->CloseWrite();
                        *seen += "|" + std::to_string((co_await ReadAll(*s)).size());
                    };
                    *out = co_await ServeMux(ws, handler);
                }
                done->Fire();
            }(p.server, &serveErr, &seen, &served));
        Option o;
        o.Host = "obfs.test";
        o.Path = "/m";
        o.Mux = true;
        Result<net::ConnPtr> c = co_await NewV2rayObfs(runtime::Context::Background(), p.client, o);
        EXPECT_TRUE(c) << c.Err().Message();
        if (!c) co_return;
        EXPECT_FALSE((co_await (*c)->Write(Bytes("hello"))).err);
        // 40003 bytes come in two data frames, then the session's end frame ends the stream.
        std::string back = co_await ReadAll(**c);
        EXPECT_EQ(back, "re:hello" + std::string(40000, 'z'));
        (void)(*c)->Close();
        co_await served.Wait();
        EXPECT_EQ(seen, "hello|0");
        EXPECT_FALSE(serveErr) << serveErr.Message();
    });
}

// Several sessions on one connection (as the plugin's own client opens them), a datagram session
// refused with an end frame, and a metadata length past the limit ending the connection.
TEST(V2rayObfs, ServeMuxSessionsAndBadFrames) {
    tests::ConnPair p = tests::ConnectPair();
    RunSync([&]() -> runtime::Task<void> {
        runtime::Event served;
        Error serveErr;
        runtime::Spawn([](net::ConnPtr raw, Error* out, runtime::Event* done) -> runtime::Task<void> {
            *out = co_await ServeMux(raw, [](net::ConnPtr s) -> runtime::Task<void> {
                std::string got = co_await ReadAll(*s);
                (void)co_await s->Write(Bytes("<" + got + ">"));
            });
            done->Fire();
        }(p.server, &serveErr, &served));
        const std::string frames =
            std::string("\x00\x0c\x00\x05\x01\x00\x01\x00\x50\x01\x7f\x00\x00\x01", 14) +  // new 5, TCP
            std::string(
                "\x00\x0c\x00\x06\x01\x01\x01\x00\x50\x01\x7f\x00\x00\x01\x00\x02"
                "b1",
                18) +                                                                      // new 6 with data
            std::string("\x00\x0c\x00\x07\x01\x00\x02\x00\x35\x01\x7f\x00\x00\x01", 14) +  // new 7, UDP
            std::string("\x00\x04\x00\x00\x04\x00", 6) +                                   // keep-alive
            std::string(
                "\x00\x04\x00\x05\x02\x01\x00\x02"
                "a1",
                10) +
            std::string("\x00\x04\x00\x06\x03\x00", 6) + std::string("\x00\x04\x00\x05\x03\x00", 6);
        EXPECT_FALSE((co_await p.client->Write(Bytes(frames))).err);
        std::string want[] = {std::string("\x00\x04\x00\x07\x03\x02", 6),
                              std::string("\x00\x04\x00\x06\x02\x01\x00\x04<b1>", 12),
                              std::string("\x00\x04\x00\x05\x02\x01\x00\x04<a1>", 12)};
        // Both sessions answer and end; the serving ends with the client's close.
        std::string got;
        while (got.find("<a1>") == std::string::npos || got.find("<b1>") == std::string::npos ||
               got.find(std::string("\x00\x04\x00\x07\x03\x02", 6)) == std::string::npos) {
            uint8_t b[128];
            net::IoResult r = co_await p.client->Read(b);
            got.append(reinterpret_cast<char*>(b), r.n);
            if (r.err) break;
        }
        (void)p.client->Close();
        for (const std::string& w : want)
            EXPECT_NE(got.find(w), std::string::npos) << testing::PrintToString(got);
        co_await served.Wait();
        EXPECT_FALSE(serveErr) << serveErr.Message();
    });
    tests::ConnPair q = tests::ConnectPair();
    RunSync([&]() -> runtime::Task<void> {
        (void)co_await q.client->Write(Bytes(std::string("\x02\x01", 2) + std::string(513, 'x')));
        Error err = co_await ServeMux(q.server, [](net::ConnPtr) -> runtime::Task<void> { co_return; });
        EXPECT_TRUE(errors::Is(err, mux::ErrProtocol)) << err.Message();
    });
    (void)q.client->Close();
}

}  // namespace
}  // namespace core::v2rayobfs
