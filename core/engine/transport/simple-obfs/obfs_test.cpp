// Both disguises between our client and server over real connections, the exact record sizes, and
// the server's refusals.

#include "core/engine/transport/simple-obfs/obfs.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/common/runtime/task.h"
#include "tests/support/loopback/loopback.h"

namespace core::obfs {
namespace {

using runtime::RunSync;

std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 3);
    return v;
}

std::span<const uint8_t> AsBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

runtime::Task<std::string> ReadString(net::Conn& c, size_t n) {
    std::string s(n, '\0');
    net::IoResult r = co_await net::ReadFull(c, {reinterpret_cast<uint8_t*>(s.data()), n});
    s.resize(r.n);
    co_return s;
}

TEST(Obfs, BothModesBothWays) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "http");
        tests::ConnPair p = tests::ConnectPair();
        net::ConnPtr client =
            tls ? NewTLSObfs(p.client, "www.example.com") : NewHTTPObfs(p.client, "h", "80");
        net::ConnPtr server = tls ? NewTLSObfsServer(p.server) : NewHTTPObfsServer(p.server);
        RunSync([&]() -> runtime::Task<void> {
            std::vector<uint8_t> a = Bytes(20000), b = Bytes(50000, 5), c = Bytes(30, 9);
            EXPECT_FALSE((co_await client->Write(a)).err);
            EXPECT_FALSE((co_await client->Write(c)).err);
            std::vector<uint8_t> got(a.size()), gotC(c.size());
            EXPECT_FALSE((co_await net::ReadFull(*server, got)).err);
            EXPECT_EQ(got, a);
            EXPECT_FALSE((co_await net::ReadFull(*server, gotC)).err);
            EXPECT_EQ(gotC, c);
            EXPECT_FALSE((co_await server->Write(b)).err);
            std::vector<uint8_t> back(b.size());
            EXPECT_FALSE((co_await net::ReadFull(*client, back)).err);
            EXPECT_EQ(back, b);
        });
    }
}

TEST(Obfs, TlsRecordSizes) {
    EXPECT_EQ(MakeClientHelloMsg(Bytes(100), "example.com").size(), 328u);
    std::vector<uint8_t> hello = MakeClientHelloMsg(Bytes(100), "example.com");
    EXPECT_EQ(hello[3] << 8 | hello[4], 323);
    std::vector<uint8_t> greeting = MakeServerHello(Bytes(10));
    EXPECT_EQ(greeting.size(), 117u);
    EXPECT_EQ(greeting[79] << 8 | greeting[80], 0);

    tests::ConnPair p = tests::ConnectPair();
    net::ConnPtr client = NewTLSObfs(p.client, "example.com");
    RunSync([&]() -> runtime::Task<void> {
        EXPECT_FALSE((co_await client->Write(Bytes(20000))).err);
        std::vector<uint8_t> first(217 + 16384 + 11), record(5);
        EXPECT_FALSE((co_await net::ReadFull(*p.server, first)).err);
        EXPECT_EQ(first[140] << 8 | first[141], 16384);
        EXPECT_FALSE((co_await net::ReadFull(*p.server, record)).err);
        EXPECT_EQ(record, (std::vector<uint8_t>{0x17, 3, 3, 3616 >> 8, 3616 & 0xff}));
    });
}

TEST(Obfs, HttpRequestForms) {
    for (auto [port, host] : {std::pair{"80", "Host: h\r\n"}, std::pair{"443", "Host: h:443\r\n"}}) {
        tests::ConnPair p = tests::ConnectPair();
        net::ConnPtr client = NewHTTPObfs(p.client, "h", port);
        RunSync([&]() -> runtime::Task<void> {
            EXPECT_FALSE((co_await client->Write({})).err);
            (void)p.client->CloseWrite();
            std::string req = co_await ReadString(*p.server, 4096);
            EXPECT_EQ(req.substr(0, 16), "GET / HTTP/1.1\r\n");
            EXPECT_NE(req.find(host), std::string::npos);
            EXPECT_NE(req.find("\r\nContent-Length: 0\r\n"), std::string::npos);
            EXPECT_NE(req.find("\r\nSec-Websocket-Key: "), std::string::npos);
            EXPECT_EQ(req.substr(req.size() - 4), "\r\n\r\n");
        });
    }
}

TEST(Obfs, HttpServerBodyInSmallReadsAndRefusals) {
    struct Case {
        std::string request;
        bool accepted;
    };
    std::string body(100, 'b');
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nContent-Length: 100\r\n\r\n" + body + "after",
         true},
        {"POST / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nContent-Length: 100\r\n\r\n" + body, false},
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: upgrade\r\nContent-Length: 100\r\n\r\n" + body, false},
        {"garbage\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        tests::ConnPair p = tests::ConnectPair();
        net::ConnPtr server = NewHTTPObfsServer(p.server);
        RunSync([&]() -> runtime::Task<void> {
            EXPECT_FALSE((co_await p.client->Write(AsBytes(c.request))).err);
            (void)p.client->CloseWrite();
            std::vector<uint8_t> small(10);
            net::IoResult r = co_await server->Read(small);
            if (!c.accepted) {
                EXPECT_TRUE(errors::Is(r.err, errors::ErrEOF)) << c.request;
                co_return;
            }
            EXPECT_EQ(r.n, 10u);
            std::string rest = co_await ReadString(*server, 95);
            std::string want(90, 'b');
            want += "after";
            EXPECT_EQ(rest, want);
        });
    }
}

}  // namespace
}  // namespace core::obfs
