// The WebSocket client against our server side over loopback (framed, with early data in either
// place, and the HTTP upgrade mode), the request and frames checked on the wire, and what a peer
// may send that ends the stream.

#include "core/engine/transport/vmess/websocket.h"

#include <gtest/gtest.h>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/textcase/textcase.h"
#include "tests/support/loopback/loopback.h"

namespace core::vmess {
namespace {

using runtime::RunSync;

std::span<const uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

runtime::Task<std::string> ReadN(net::Conn& c, size_t n) {
    std::string out(n, '\0');
    net::IoResult r = co_await net::ReadFull(c, {reinterpret_cast<uint8_t*>(out.data()), n});
    out.resize(r.n);
    co_return out;
}

struct Upgraded {
    HTTPRequest req;
    net::ConnPtr conn;
    std::string err;
};

runtime::Task<Upgraded> ServerSide(net::ConnPtr raw) {
    net::BufferedConnPtr b = net::NewBufferedConn(raw);
    Result<HTTPRequest> req = co_await ReadRequest(*b);
    if (!req) co_return Upgraded{{}, nullptr, req.Err().Message()};
    Result<net::ConnPtr> c = co_await StreamUpgradedWebsocketConn(b, *req);
    if (!c) co_return Upgraded{*req, nullptr, c.Err().Message()};
    co_return Upgraded{*req, *c, ""};
}

TEST(Websocket, BothSidesWithAndWithoutEarlyData) {
    struct Case {
        const char* name;
        WebsocketConfig cfg;
        std::string wantTarget;   // what the server saw requested (early data aside)
        std::string earlyHeader;  // where the early data must be, if in a header
        bool earlyInPath = false;
    };
    std::string first = tests::PatternBody(3000);
    auto make = [](std::string path, std::function<void(WebsocketConfig&)> more = {}) {
        WebsocketConfig c;
        c.Host = "ws.test";
        c.Port = "80";
        c.Path = std::move(path);
        c.Headers = {{"X-Test", {"a", "b"}}};
        if (more) more(c);
        return c;
    };
    const Case cases[] = {
        {"plain", make("/ws?x=1"), "/ws?x=1", ""},
        {"ed in the query", make("/ws?ed=2048"), "/ws", "Sec-WebSocket-Protocol"},
        {"ed that is no number", make("/ws?ed=abc"), "/ws?ed=abc", ""},
        {"negative ed", make("/ws?ed=-1&x=2"), "/ws?x=2", ""},
        {"ed beyond 64 bits", make("/ws?ed=99999999999999999999"), "/ws?ed=99999999999999999999", ""},
        {"user headers that the upgrade sets",
         make("/ws?ed=2048",
              [](WebsocketConfig& c) {
                  c.Headers["connection"] = {"keep-alive"};
                  c.Headers["Upgrade"] = {"h2c"};
                  c.Headers["Sec-WebSocket-Key"] = {"bm90IGEga2V5"};
                  c.Headers["sec-websocket-version"] = {"8"};
                  c.Headers["Sec-WebSocket-Protocol"] = {"chat"};
              }),
         "/ws", "Sec-WebSocket-Protocol"},
        {"early data in the path", make("/ws", [](WebsocketConfig& c) { c.MaxEarlyData = 100; }), "", "",
         true},
        {"early data in a named header",
         make("ws",
              [](WebsocketConfig& c) {
                  c.MaxEarlyData = 5000;
                  c.EarlyDataHeaderName = "X-Early";
              }),
         "/ws", "X-Early"},
        {"HTTP upgrade", make("/up", [](WebsocketConfig& c) { c.V2rayHttpUpgrade = true; }), "/up", ""},
        {"HTTP upgrade, fast open",
         make("/up",
              [](WebsocketConfig& c) {
                  c.V2rayHttpUpgrade = true;
                  c.V2rayHttpUpgradeFastOpen = true;
              }),
         "/up", ""},
        {"Host header", make("/", [](WebsocketConfig& c) { c.Headers["Host"] = {"front.test"}; }), "/", ""},
    };
    for (const Case& c : cases) {
        tests::ConnPair p = tests::ConnectPair();
        WebsocketConfig cfg = c.cfg;
        RunSync([&]() -> runtime::Task<void> {
            Upgraded s;
            runtime::Signal served;
            runtime::Spawn([](net::ConnPtr raw, Upgraded* out, runtime::Signal done) -> runtime::Task<void> {
                *out = co_await ServerSide(raw);
                done.Fire();
            }(p.server, &s, served));
            Result<net::ConnPtr> client =
                co_await StreamWebsocketConn(runtime::Context::Background(), p.client, cfg);
            EXPECT_TRUE(client) << c.name << ": " << client.Err().Message();
            if (!client) co_return;
            EXPECT_FALSE((co_await (*client)->Write(Bytes(first))).err) << c.name;
            co_await served.Wait();
            EXPECT_EQ(s.err, "") << c.name;
            if (!s.conn) co_return;
            const HTTPRequest& req = s.req;
            EXPECT_EQ(req.Get("Host"), c.name == std::string("Host header") ? "front.test" : "ws.test")
                << c.name;
            EXPECT_EQ(req.Get("X-Test"), "a");
            EXPECT_EQ(req.Get("Connection"), "Upgrade") << c.name;
            EXPECT_EQ(req.Get("Upgrade"), "websocket") << c.name;
            for (std::string_view name : {"Connection", "Upgrade", "Sec-WebSocket-Key",
                                          "Sec-WebSocket-Version", "Sec-WebSocket-Protocol"}) {
                size_t seen = 0;
                for (const auto& [k, v] : req.Header) seen += textcase::EqualFold(k, name);
                EXPECT_LE(seen, 1u) << c.name << ": " << name;
            }
            if (!cfg.V2rayHttpUpgrade) EXPECT_NE(req.Get("Sec-WebSocket-Key"), "bm90IGEga2V5") << c.name;
            size_t early = 0;
            if (!c.earlyHeader.empty()) {
                std::string text = req.Get(c.earlyHeader);
                auto d = base64::Decode(base64::Encoding::kRawURL, text);
                early = d.bytes.size();
                EXPECT_EQ(std::string(d.bytes.begin(), d.bytes.end()), first.substr(0, early)) << c.name;
                EXPECT_EQ(early, std::min<size_t>(first.size(), cfg.MaxEarlyData)) << c.name;
                EXPECT_EQ(req.Target, c.wantTarget) << c.name;
            } else if (c.earlyInPath) {
                EXPECT_EQ(req.Target, "/ws" + base64::Encode(base64::Encoding::kRawURL, first.substr(0, 100)))
                    << c.name;
            } else {
                EXPECT_EQ(req.Target, c.wantTarget) << c.name;
            }
            EXPECT_EQ(req.Has("Sec-WebSocket-Key"), !cfg.V2rayHttpUpgrade) << c.name;
            // Early bytes in Sec-WebSocket-Protocol reach the reader first; elsewhere they are not
            // the server's to decode.
            const size_t skip = c.earlyInPath ? 100 : c.earlyHeader == "X-Early" ? early : 0;
            EXPECT_EQ(co_await ReadN(*s.conn, first.size() - skip), first.substr(skip)) << c.name;
            // Back the other way, across frame-length classes.
            for (size_t n : {1u, 125u, 126u, 65535u, 70000u}) {
                std::string msg = tests::PatternBody(n);
                EXPECT_FALSE((co_await s.conn->Write(Bytes(msg))).err);
                EXPECT_TRUE(co_await ReadN(**client, n) == msg) << c.name << " " << n;
            }
            // Ending the server's direction is a close frame, not a bare end of the stream beneath.
            net::HalfClose(s.conn);
            uint8_t rest[8];
            net::IoResult r = co_await (*client)->Read(rest);
            EXPECT_EQ(r.err.Message(), cfg.V2rayHttpUpgrade ? "EOF" : "use of closed network connection")
                << c.name;
            (void)(*client)->Close();
            (void)s.conn->Close();
        });
    }
}

// Frames as the client sends them, and an answer that is no upgrade.
TEST(Websocket, OnTheWire) {
    tests::ConnPair p = tests::ConnectPair();
    WebsocketConfig cfg;
    cfg.Host = "ws.test";
    cfg.Path = "/";
    RunSync([&]() -> runtime::Task<void> {
        runtime::Spawn([](net::ConnPtr raw) -> runtime::Task<void> {
            net::BufferedConnPtr b = net::NewBufferedConn(raw);
            Result<HTTPRequest> req = co_await ReadRequest(*b);
            // Letter case of the answer's values does not matter.
            std::string answer =
                "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n\r\n";
            (void)co_await b->Write(Bytes(answer));
            std::string frame = co_await ReadN(*b, 2 + 2 + 4 + 126);
            // Echo the header bytes back as a frame of their own from the server.
            std::string back = "\x82\x04" + frame.substr(0, 4);
            (void)co_await b->Write(Bytes(back));
        }(p.server));
        Result<net::ConnPtr> c = co_await StreamWebsocketConn(runtime::Context::Background(), p.client, cfg);
        EXPECT_TRUE(c) << c.Err().Message();
        if (!c) co_return;
        EXPECT_FALSE((co_await (*c)->Write(Bytes(std::string(126, 'x')))).err);
        EXPECT_EQ(co_await ReadN(**c, 4), std::string("\x82\xfe\x00\x7e", 4));
        (void)(*c)->Close();
    });
    tests::ConnPair q = tests::ConnectPair();
    RunSync([&]() -> runtime::Task<void> {
        runtime::Spawn([](net::ConnPtr raw) -> runtime::Task<void> {
            net::BufferedConnPtr b = net::NewBufferedConn(raw);
            (void)co_await ReadRequest(*b);
            (void)co_await WriteResponse(*b, "200 OK", "hello");
        }(q.server));
        Result<net::ConnPtr> c = co_await StreamWebsocketConn(runtime::Context::Background(), q.client, cfg);
        EXPECT_FALSE(c);
        if (!c) {
            EXPECT_EQ(c.Err().Message(), "unexpected status: 200 OK");
        }
    });
    (void)q.client->Close();
}

// Frames a client may send to the server side: each bad one ends the stream with an error.
TEST(Websocket, BadFramesEndTheStream) {
    struct Case {
        const char* name;
        std::string frames;
        std::string want;  // the read's error; the bytes before it are "ok"
    };
    auto masked = [](uint8_t b0, std::string payload) {
        std::string f;
        f += char(b0);
        f += char(0x80 | payload.size());
        f += std::string("\0\0\0\0", 4);  // a zero mask leaves the payload as it is
        return f + payload;
    };
    const Case cases[] = {
        {"length out of range", masked(0x82, "ok") + std::string("\x82\x7f\x80\0\0\0\0\0\0\0", 10),
         "websocket error: frame length out of range"},
        {"fragmented ping", masked(0x82, "ok") + masked(0x09, "p"), "websocket error: invalid control frame"},
        {"long ping", masked(0x82, "ok") + std::string("\x89\x7e\x00\x7e", 4) + std::string(126, 'p'),
         "websocket error: invalid control frame"},
        {"close", masked(0x82, "ok") + masked(0x88, "\x03\xe8"), "use of closed network connection"},
        {"cut short", masked(0x82, "ok") + std::string("\x82\xfe\x00", 3), "unexpected EOF"},
        // A continuation outside a message is skipped; an unmasked frame and a ping are served.
        {"skipped and served",
         masked(0x82, "o") + masked(0x00, "zz") + std::string("\x82\x01k", 3) + masked(0x89, "hi"), "EOF"},
    };
    for (const Case& c : cases) {
        tests::ConnPair p = tests::ConnectPair();
        RunSync([&]() -> runtime::Task<void> {
            std::string request =
                "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
            (void)co_await p.client->Write(Bytes(request + c.frames));
            (void)p.client->CloseWrite();
            Upgraded s = co_await ServerSide(p.server);
            EXPECT_EQ(s.err, "");
            if (!s.conn) co_return;
            std::string got;
            Error err;
            for (;;) {
                uint8_t b[64];
                net::IoResult r = co_await s.conn->Read(b);
                got.append(reinterpret_cast<char*>(b), r.n);
                if (r.err) {
                    err = r.err;
                    break;
                }
            }
            EXPECT_EQ(got, "ok") << c.name;
            EXPECT_EQ(err.Message(), c.want) << c.name;
            (void)s.conn->Close();
            // The accept value and what the server sent back (a pong, a close) are on the wire.
            std::string back = co_await ReadN(*p.client, 4096);
            EXPECT_NE(back.find("Sec-Websocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
            if (c.want == "EOF") {
                EXPECT_NE(back.find("\x8a\x02hi"), std::string::npos) << c.name;
            }
        });
        (void)p.client->Close();
    }
}

// Small frames that are already there come out of one read: a peer that sends them would
// otherwise cost a read and a write downstream per frame.
TEST(Websocket, OneReadTakesTheFramesAlreadyThere) {
    tests::ConnPair p = tests::ConnectPair();
    RunSync([&]() -> runtime::Task<void> {
        std::string frames, want;
        for (int i = 0; i < 20; ++i) {
            std::string payload(100, char('a' + i));
            frames += "\x82";
            frames += char(0x80 | payload.size());
            frames += std::string("\0\0\0\0", 4);
            frames += payload;
            want += payload;
        }
        frames +=
            std::string("\x89\x80\0\0\0\0", 6) + std::string("\x82\x81\0\0\0\0z", 7);  // a ping, then more
        std::string request =
            "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        (void)co_await p.client->Write(Bytes(request + frames));
        Upgraded s = co_await ServerSide(p.server);
        EXPECT_EQ(s.err, "");
        if (!s.conn) co_return;
        std::vector<uint8_t> b(8192);
        net::IoResult r = co_await s.conn->Read(b);
        EXPECT_FALSE(r.err);
        // Up to the ping, which waits for the next read.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), r.n), want);
        r = co_await s.conn->Read(b);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), r.n), "z");
        (void)s.conn->Close();
    });
    (void)p.client->Close();
}

}  // namespace
}  // namespace core::vmess
