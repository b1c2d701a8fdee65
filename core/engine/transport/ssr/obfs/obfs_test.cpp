// The obfuscations' bytes on a loopback pair, the far end played by the test.

#include "core/engine/transport/ssr/obfs/obfs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/ssr/tools/tools.h"
#include "tests/support/loopback/loopback.h"

namespace core::ssr::obfs {
namespace {

using Bytes = std::vector<uint8_t>;
using runtime::Task;

Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 13 + 5);
    return b;
}

std::string text(std::span<const uint8_t> b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Reads from c until done says the bytes are complete.
Task<std::string> readUntil(net::Conn& c, std::function<bool(const std::string&)> done) {
    std::string got;
    uint8_t buf[65536];
    while (!done(got)) {
        net::IoResult r = co_await c.Read(buf);
        got.append(reinterpret_cast<char*>(buf), r.n);
        if (r.err) break;
    }
    co_return got;
}

Base baseOf(std::string host, int port, Bytes key = {}) {
    Base b;
    b.Host = std::move(host);
    b.Port = port;
    b.Key = std::move(key);
    return b;
}

// A whole random head: its last 4 bytes complement the CRC-32 of the rest.
bool wholeHead(const std::string& got) {
    const auto* b = reinterpret_cast<const uint8_t*>(got.data());
    return got.size() >= 8 && ~tools::CRC32(std::span(b, got.size() - 4)) == tools::LE32(b + got.size() - 4);
}

net::ConnPtr wrap(const std::string& name, const Base& base, net::ConnPtr c) {
    Result<Picked> p = PickObfs(name, base);
    EXPECT_TRUE(p) << p.Err().Message();
    return (*p).obfs->StreamConn(std::move(c));
}

TEST(SSRObfs, Registry) {
    struct Case {
        const char* name;
        int overhead;
    } cases[] = {{"plain", 0},       {"http_simple", 0},        {"http_post", 0},
                 {"random_head", 0}, {"tls1.2_ticket_auth", 5}, {"tls1.2_ticket_fastauth", 5}};
    for (const Case& c : cases) {
        Result<Picked> p = PickObfs(c.name, {});
        ASSERT_TRUE(p) << c.name;
        EXPECT_EQ(p->overhead, c.overhead) << c.name;
    }
    EXPECT_EQ(PickObfs("Plain", {}).Err().Message(), "Obfs Plain not supported");
    EXPECT_EQ(UserAgents().size(), 250u);
    for (const std::string& ua : UserAgents()) EXPECT_NE(ua.find(" Chrome/"), std::string::npos) << ua;
}

TEST(SSRObfs, HttpRequests) {
    const std::string head = "GET /";
    struct Case {
        std::string name;
        int port;
        std::string param;
        size_t size;
        std::string wantHost;  // the Host header's value, or several joined by "|"
        std::string custom;    // the header block that replaces the browser's
    } cases[] = {
        {"http_simple", 8080, "", 100, "127.0.0.1:8080", ""},
        {"http_post", 80, "", 200, "127.0.0.1", ""},
        {"http_simple", 80, "a.example,b.example#X-One: 1\nX-Two: 2", 10, "a.example|b.example",
         "X-One: 1\r\nX-Two: 2"},
        {"http_simple", 80, "a.example,b.example#X-One: 1\\nX-Two: 2", 10, "a.example|b.example",
         "X-One: 1\r\nX-Two: 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.param);
        tests::ConnPair pair = tests::ConnectPair();
        net::ConnPtr client = wrap(
            c.name, {.Host = "127.0.0.1", .Port = c.port, .Key = Bytes(16), .IVSize = 16, .Param = c.param},
            pair.client);
        const Bytes data = pattern(c.size);
        std::string req = runtime::RunSync([&]() -> Task<std::string> {
            EXPECT_FALSE((co_await client->Write(data)).err);
            co_return co_await readUntil(*pair.server, [&](const std::string& got) {
                size_t end = got.find("\r\n\r\n");
                if (end == std::string::npos) return false;
                size_t encoded = got.find(' ', 5) - 5;
                return got.size() - end - 4 == c.size - encoded / 3;
            });
        }());
        const std::string method = c.name == "http_post" ? "POST /" : "GET /";
        ASSERT_EQ(req.substr(0, method.size()), method);
        const size_t space = req.find(' ', method.size());
        const size_t encoded = (space - method.size()) / 3;
        if (c.size == 100) {
            EXPECT_EQ(encoded, 100u);  // 100 - 16 - 30 is not above 64
        }
        if (c.size == 200) {
            EXPECT_GE(encoded, 46u);
            EXPECT_LE(encoded, 110u);
        }
        std::string expectPath;
        for (size_t i = 0; i < encoded; i++) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02x", data[i]);
            expectPath += hex;
        }
        EXPECT_EQ(req.substr(method.size(), space - method.size()), expectPath);
        const size_t hostAt = req.find("\r\nHost: ") + 8;
        const std::string host = req.substr(hostAt, req.find("\r\n", hostAt) - hostAt);
        EXPECT_NE(("|" + c.wantHost + "|").find("|" + host + "|"), std::string::npos) << host;
        const size_t end = req.find("\r\n\r\n");
        if (!c.custom.empty()) {
            EXPECT_EQ(req.substr(req.find("\r\n", hostAt) + 2, end - req.find("\r\n", hostAt) - 2), c.custom);
        } else {
            EXPECT_NE(req.find("\r\nUser-Agent: Mozilla/5.0 ("), std::string::npos);
            EXPECT_EQ(req.find("Content-Type: multipart/form-data; boundary=") != std::string::npos,
                      c.name == "http_post");
        }
        EXPECT_EQ(req.substr(end + 4), text(std::span(data).subspan(encoded)));
        (void)client->Close();
        (void)pair.server->Close();
    }
}

TEST(SSRObfs, HttpResponse) {
    tests::ConnPair pair = tests::ConnectPair();
    net::ConnPtr client = wrap("http_simple", baseOf("h", 80), pair.client);
    runtime::RunSync([&]() -> Task<void> {
        const std::string reply = "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nabc";
        EXPECT_FALSE((co_await pair.server->Write(
                          std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size())))
                         .err);
        uint8_t buf[64];
        net::IoResult r = co_await client->Read(buf);
        EXPECT_EQ(text(std::span(buf, r.n)), "abc");
        const std::string later = "raw";
        EXPECT_FALSE(
            (co_await pair.server->Write(std::span(reinterpret_cast<const uint8_t*>(later.data()), 3))).err);
        r = co_await client->Read(buf);
        EXPECT_EQ(text(std::span(buf, r.n)), "raw");
    }());
    // A first answer without the end of its head ends the stream.
    tests::ConnPair cut = tests::ConnectPair();
    net::ConnPtr c2 = wrap("http_post", baseOf("h", 80), cut.client);
    runtime::RunSync([&]() -> Task<void> {
        const std::string reply = "HTTP/1.1 200 OK\r\n";
        (void)co_await cut.server->Write(
            std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
        uint8_t buf[64];
        net::IoResult r = co_await c2->Read(buf);
        EXPECT_EQ(r.n, 0u);
        EXPECT_TRUE(errors::Is(r.err, errors::ErrEOF));
    }());
}

TEST(SSRObfs, RandomHead) {
    for (int i = 0; i < 200; i++) {
        Bytes head = RandomHead();
        ASSERT_GE(head.size(), 8u);
        ASSERT_LE(head.size(), 103u);
        EXPECT_EQ(~tools::CRC32(std::span(head).first(head.size() - 4)), tools::LE32(&head[head.size() - 4]));
    }
    // The data waits until the server was heard from; a read that fails still lets it go.
    for (bool failRead : {false, true}) {
        SCOPED_TRACE(failRead ? "failed read" : "answer");
        tests::ConnPair pair = tests::ConnectPair();
        net::ConnPtr client = wrap("random_head", {}, pair.client);
        runtime::RunSync([&]() -> Task<void> {
            const Bytes data = pattern(50);
            EXPECT_FALSE((co_await client->Write(data)).err);
            std::string head = co_await readUntil(*pair.server, wholeHead);
            EXPECT_LE(head.size(), 103u);
            if (failRead) {
                (void)pair.server->CloseWrite();
            } else {
                const Bytes answer = RandomHead();
                (void)co_await pair.server->Write(answer);
            }
            runtime::Spawn([](net::ConnPtr c) -> Task<void> {
                uint8_t buf[64];
                (void)co_await c->Read(buf);
            }(client));
            std::string held =
                co_await readUntil(*pair.server, [](const std::string& got) { return got.size() >= 50; });
            EXPECT_EQ(held, text(data));
            (void)client->Close();
        }());
    }
}

// The server's answer as the test server writes it: a random with its HMAC at 11 to 42, and the
// HMAC of everything before the last 10 bytes.
Bytes serverHello(const Bytes& key, std::span<const uint8_t> clientID, size_t size) {
    Bytes b = {0x16, 0x03, 0x03, 0x00, 0x5b, 0x02, 0x00, 0x00, 0x57, 0x03, 0x03};
    tools::AppendRandBytes(b, 22);
    Bytes mac = TicketHMAC(key, clientID, std::span(b).subspan(11, 22));
    b.insert(b.end(), mac.begin(), mac.end());
    b.resize(size - 10, 0x20);
    mac = TicketHMAC(key, clientID, b);
    b.insert(b.end(), mac.begin(), mac.end());
    return b;
}

struct TicketPeer {
    tests::ConnPair pair = tests::ConnectPair();
    net::ConnPtr client;
    Bytes key = Bytes(16, 0x11);
    Bytes hello;  // the ClientHello as the server read it
};

Task<void> handshake(TicketPeer& p, const Bytes& data, Bytes answer = {}) {
    EXPECT_FALSE((co_await p.client->Write(data)).err);
    std::string got = co_await readUntil(*p.pair.server, [](const std::string& g) {
        return g.size() >= 5 && g.size() >= 5 + (size_t(uint8_t(g[3])) << 8 | uint8_t(g[4]));
    });
    p.hello.assign(got.begin(), got.end());
    if (answer.empty()) answer = serverHello(p.key, std::span(p.hello).subspan(44, 32), 100);
    (void)co_await p.pair.server->Write(answer);
}

TEST(SSRObfs, TicketHandshakeAndRecords) {
    TicketPeer p;
    p.client = wrap("tls1.2_ticket_auth", baseOf("127.0.0.1", 443, p.key), p.pair.client);
    runtime::RunSync([&]() -> Task<void> {
        const Bytes first = pattern(30);
        co_await handshake(p, first);
        // An IPv4 server without a parameter names no host.
        const Bytes& h = p.hello;
        EXPECT_EQ(h[0], 0x16);
        EXPECT_EQ(h[43], 0x20);
        const size_t ext = 5 + 4 + 2 + 32 + 1 + 32 + 2 + 28 + 2 + 2;
        EXPECT_EQ(Bytes(h.begin() + ext + 5, h.begin() + ext + 9 + 5),
                  (Bytes{0x00, 0x00, 0x00, 0x05, 0x00, 0x03, 0x00, 0x00, 0x00}));
        EXPECT_EQ(TicketHMAC(p.key, std::span(h).subspan(44, 32), std::span(h).subspan(11, 22)),
                  Bytes(h.begin() + 33, h.begin() + 43));

        // The read finishes the handshake: the finish, then the held record.
        runtime::Spawn([](net::ConnPtr c) -> Task<void> {
            uint8_t buf[8192];
            (void)co_await c->Read(buf);
        }(p.client));
        std::string fin =
            co_await readUntil(*p.pair.server, [](const std::string& g) { return g.size() >= 43 + 35; });
        EXPECT_EQ(fin.substr(0, 11),
                  text(Bytes{0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20}));
        EXPECT_EQ(fin.substr(43, 5), text(Bytes{0x17, 0x03, 0x03, 0x00, 30}));
        EXPECT_EQ(fin.substr(48), text(first));

        // 5000 bytes: records cut while more than 2048 remained, each at most 4195.
        const Bytes big = pattern(5000);
        EXPECT_FALSE((co_await p.client->Write(big)).err);
        std::string recs = co_await readUntil(*p.pair.server, [](const std::string& g) {
            size_t at = 0, n = 0;
            while (g.size() - at >= 5) {
                size_t len = size_t(uint8_t(g[at + 3])) << 8 | uint8_t(g[at + 4]);
                if (g.size() - at < 5 + len) return false;
                n += len;
                at += 5 + len;
            }
            return at == g.size() && n == 5000;
        });
        size_t at = 0, remaining = 5000;
        std::string joined;
        while (at < recs.size()) {
            size_t len = size_t(uint8_t(recs[at + 3])) << 8 | uint8_t(recs[at + 4]);
            EXPECT_LE(len, 4195u);
            if (remaining <= 2048) {
                EXPECT_EQ(len, remaining);
            }
            joined += recs.substr(at + 5, len);
            remaining -= len;
            at += 5 + len;
        }
        EXPECT_EQ(joined, text(big));
        const Bytes small = pattern(2048);
        EXPECT_FALSE((co_await p.client->Write(small)).err);
        std::string one =
            co_await readUntil(*p.pair.server, [](const std::string& g) { return g.size() >= 2053; });
        EXPECT_EQ(one.substr(0, 5), text(Bytes{0x17, 0x03, 0x03, 0x08, 0x00}));
        (void)p.client->Close();
    }());
}

// Past the handshake a reader can wait and then take records without waiting: a record in two
// pieces is not there after the first and comes out whole after the second.
TEST(SSRObfs, TicketRecordsWithoutWaiting) {
    TicketPeer p;
    p.client = wrap("tls1.2_ticket_auth", baseOf("h.example", 443, p.key), p.pair.client);
    runtime::RunSync([&]() -> Task<void> {
        co_await handshake(p, pattern(3));
        uint8_t buf[64];
        EXPECT_TRUE(errors::Is(p.client->TryRead(buf).err, net::ErrUnsupported));  // the handshake is on
        runtime::Spawn([](net::ConnPtr server) -> Task<void> {
            (void)co_await readUntil(*server, [](const std::string& g) { return g.size() >= 43 + 5 + 3; });
            const Bytes record = {0x17, 0x03, 0x03, 0x00, 0x02, 'a', 'b'};
            (void)co_await server->Write(record);
        }(p.pair.server));
        net::IoResult r = co_await p.client->Read(buf);
        EXPECT_EQ(text(std::span(buf, r.n)), "ab");

        const Bytes head = {0x17, 0x03, 0x03, 0x00, 0x05, 'h', 'e'}, rest = {'l', 'l', 'o'};
        EXPECT_FALSE((co_await p.pair.server->Write(head)).err);
        EXPECT_FALSE(co_await p.client->WaitReadable());
        EXPECT_TRUE(errors::Is(p.client->TryRead(buf).err, net::ErrWouldBlock));
        EXPECT_FALSE((co_await p.pair.server->Write(rest)).err);
        std::string got;
        while (got.size() < 5) {
            EXPECT_FALSE(co_await p.client->WaitReadable());
            r = p.client->TryRead(buf);
            got.append(reinterpret_cast<char*>(buf), r.n);
            if (r.err && !errors::Is(r.err, net::ErrWouldBlock)) break;
        }
        EXPECT_EQ(got, "hello");
        (void)p.client->Close();
    }());
}

TEST(SSRObfs, TicketReaderFailures) {
    struct Case {
        const char* name;
        std::function<Bytes(const Bytes& key, std::span<const uint8_t> id)> answer;
        Bytes records;  // sent after a good answer
        std::string err;
    } cases[] = {
        {"short",
         [](const Bytes&, std::span<const uint8_t>) { return Bytes(75, 0x16); },
         {},
         "tls1.2_ticket_auth too short data"},
        {"hmac",
         [](const Bytes& k, std::span<const uint8_t> id) {
             Bytes b = serverHello(k, id, 100);
             b[20] ^= 1;
             return b;
         },
         {},
         "tls1.2_ticket_auth hmac verifying failed"},
        {"magic", nullptr, {0x17, 0x03, 0x01, 0x00, 0x01, 'x'}, "tls1.2_ticket_auth incorrect magic number"},
        {"split record", nullptr, {0x17, 0x03, 0x03, 0x00, 0x04, 'a', 'b'}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TicketPeer p;
        p.client = wrap("tls1.2_ticket_auth", baseOf("h.example", 443, p.key), p.pair.client);
        runtime::RunSync([&]() -> Task<void> {
            EXPECT_FALSE((co_await p.client->Write(pattern(10))).err);
            std::string got = co_await readUntil(*p.pair.server, [](const std::string& g) {
                return g.size() >= 5 && g.size() >= 5 + (size_t(uint8_t(g[3])) << 8 | uint8_t(g[4]));
            });
            std::span<const uint8_t> id(reinterpret_cast<const uint8_t*>(got.data()) + 44, 32);
            Bytes answer = c.answer ? c.answer(p.key, id) : serverHello(p.key, id, 90);
            // The client's read runs beside the server's side: it sends the finish itself.
            auto done = std::make_shared<runtime::Event>();
            auto result = std::make_shared<std::pair<std::string, std::string>>();
            runtime::Spawn([](net::ConnPtr c, std::shared_ptr<runtime::Event> done,
                              std::shared_ptr<std::pair<std::string, std::string>> result) -> Task<void> {
                uint8_t buf[64];
                net::IoResult r = co_await c->Read(buf);
                result->first = text(std::span(buf, r.n));
                result->second = r.err ? r.err.Message() : "";
                done->Fire();
            }(p.client, done, result));
            (void)co_await p.pair.server->Write(answer);
            if (!c.records.empty()) {
                (void)co_await readUntil(*p.pair.server,
                                         [](const std::string& g) { return g.size() >= 43 + 15; });
                (void)co_await p.pair.server->Write(c.records);
                if (c.err.empty()) {
                    const Bytes rest = {'c', 'd'};
                    (void)co_await p.pair.server->Write(rest);
                }
            }
            (void)co_await done->Wait();
            if (c.err.empty()) {
                EXPECT_EQ(result->second, "");
                EXPECT_EQ(result->first, "abcd");
            } else {
                EXPECT_EQ(result->first, "");
                EXPECT_EQ(result->second, c.err);
            }
            (void)p.client->Close();
        }());
    }
}

// Data written before the server answered is held up to a bound; a writer past it waits for the
// answer, and everything arrives in order after it.
TEST(SSRObfs, HeldDataIsBounded) {
    for (const char* name : {"random_head", "tls1.2_ticket_auth"}) {
        SCOPED_TRACE(name);
        TicketPeer p;
        p.client = wrap(name, baseOf("h.example", 443, p.key), p.pair.client);
        const bool tls = std::string_view(name) != "random_head";
        runtime::RunSync([&]() -> Task<void> {
            const Bytes first = pattern(10), big = pattern(100000);
            EXPECT_FALSE((co_await p.client->Write(first)).err);
            std::string opening = co_await readUntil(*p.pair.server, [&](const std::string& g) {
                if (!tls) return wholeHead(g);
                return g.size() >= 5 && g.size() >= 5 + (size_t(uint8_t(g[3])) << 8 | uint8_t(g[4]));
            });
            auto written = std::make_shared<runtime::Event>();
            runtime::Spawn([](net::ConnPtr c, Bytes big, std::shared_ptr<runtime::Event> done) -> Task<void> {
                EXPECT_FALSE((co_await c->Write(big)).err);
                done->Fire();
            }(p.client, big, written));
            Bytes answer =
                tls ? serverHello(p.key, std::span(reinterpret_cast<const uint8_t*>(opening.data()) + 44, 32),
                                  90)
                    : RandomHead();
            (void)co_await p.pair.server->Write(answer);
            runtime::Spawn([](net::ConnPtr c) -> Task<void> {
                uint8_t buf[64];
                (void)co_await c->Read(buf);
            }(p.client));
            // The payload both writes carried, past the finish and record headers with TLS.
            std::string payload;
            const size_t skip = tls ? 43 : 0;
            std::string got;
            uint8_t buf[65536];
            while (payload.size() < 100010) {
                net::IoResult r = co_await p.pair.server->Read(buf);
                if (r.err) break;
                got.append(reinterpret_cast<char*>(buf), r.n);
                if (!tls) {
                    payload = got;
                    continue;
                }
                payload.clear();
                for (size_t at = skip; got.size() - at >= 5;) {
                    size_t len = size_t(uint8_t(got[at + 3])) << 8 | uint8_t(got[at + 4]);
                    if (got.size() - at < 5 + len) break;
                    payload += got.substr(at + 5, len);
                    at += 5 + len;
                }
            }
            (void)co_await written->Wait();
            EXPECT_TRUE(payload == text(first) + text(big)) << payload.size();
            (void)p.client->Close();
        }());
    }
}

TEST(SSRObfs, TicketClientIDPerProxy) {
    auto idOf = [](const Picked& picked) {
        TicketPeer p;
        p.client = picked.obfs->StreamConn(p.pair.client);
        return runtime::RunSync([&]() -> Task<Bytes> {
            (void)co_await p.client->Write(pattern(4));
            std::string got =
                co_await readUntil(*p.pair.server, [](const std::string& g) { return g.size() >= 76; });
            (void)p.client->Close();
            co_return Bytes(got.begin() + 44, got.begin() + 76);
        }());
    };
    Picked one = *PickObfs("tls1.2_ticket_auth", baseOf("a", 443));
    Picked two = *PickObfs("tls1.2_ticket_auth", baseOf("a", 443));
    EXPECT_EQ(idOf(one), idOf(one));
    EXPECT_NE(idOf(one), idOf(two));
}

}  // namespace
}  // namespace core::ssr::obfs
