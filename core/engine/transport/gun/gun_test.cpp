// The gun transport: its wire format and message reader, the client's choice of connection, and
// our client against our server over loopback, plain and in TLS, many streams on one HTTP/2
// connection.

#include "core/engine/transport/gun/gun.h"

#include <gtest/gtest.h>

#include <array>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/component/ca/ca.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/replay_conn.h"
#include "tests/support/tls_peers.h"

namespace core::gun {
namespace {

using runtime::RunSync;

std::span<const uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string message(const std::string& payload) {
    std::vector<uint8_t> h(16);
    size_t n = PutHeader(h, payload.size());
    return std::string(h.begin(), h.begin() + long(n)) + payload;
}

TEST(GunWire, PathsHeadersAndTheReader) {
    EXPECT_EQ(ServiceNameToPath("abc"), "/abc/Tun");
    EXPECT_EQ(ServiceNameToPath("/x/y"), "/x/y");
    EXPECT_EQ(ServiceNameToPath("GunService"), "/GunService/Tun");
    std::vector<uint8_t> h(16);
    ASSERT_EQ(PutHeader(h, 127), 7u);
    EXPECT_EQ((std::vector<uint8_t>(h.begin(), h.begin() + 7)),
              (std::vector<uint8_t>{0, 0, 0, 0, 129, 0x0A, 0x7F}));
    ASSERT_EQ(PutHeader(h, 128), 8u);
    EXPECT_EQ((std::vector<uint8_t>(h.begin(), h.begin() + 8)),
              (std::vector<uint8_t>{0, 0, 0, 0, 131, 0x0A, 0x80, 0x01}));
    EXPECT_EQ(UVarintLen(0), 1u);
    EXPECT_EQ(UVarintLen(~uint64_t(0)), 10u);

    struct Case {
        const char* name;
        std::string wire;
        std::string want;
        Error end;
    } cases[] = {
        {"three messages, one empty", message("abc") + message("") + message(std::string(300, 'x')),
         "abc" + std::string(300, 'x'), errors::ErrEOF},
        {"end inside a prefix", message("ab") + std::string("\0\0\0", 3), "ab", errors::ErrEOF},
        {"varint without end", message("ab") + std::string("\0\0\0\0\0\x0a\xff\xff", 8), "ab",
         ErrInvalidLength},
        {"varint past 64 bits", std::string("\0\0\0\0\0\x0a", 6) + std::string(11, '\xff'), "",
         ErrInvalidLength},
    };
    for (const Case& c : cases) {
        RunSync([&]() -> runtime::Task<void> {
            tests::support::ReplayConn body(bytesOf(c.wire));
            MessageReader reader;
            std::string got;
            std::array<uint8_t, 100> b;
            for (;;) {
                net::IoResult r = co_await reader.Read(body, b);
                got.append(reinterpret_cast<char*>(b.data()), r.n);
                if (r.err) {
                    EXPECT_TRUE(errors::Is(r.err, c.end)) << c.name << ": " << r.err.Message();
                    break;
                }
            }
            EXPECT_EQ(got, c.want) << c.name;
        });
    }
}

TEST(GunClient, ChoosesTransportsByLoad) {
    auto failing = [](runtime::ContextPtr, std::string, std::string) -> runtime::Task<Result<net::ConnPtr>> {
        co_return errors::New("no dial in this test");
    };
    int made = 0;
    auto maker = [&] {
        ++made;
        return NewTransport(failing, nullptr, {});
    };
    auto shared = NewClient(maker, 0, 0, 0);
    std::vector<net::ConnPtr> conns;
    for (int i = 0; i < 3; ++i) conns.push_back(shared->Dial());
    EXPECT_EQ(shared->Transports(), 1u) << "no limits share one connection";

    made = 0;
    auto two = NewClient(maker, 2, 0, 0);
    net::ConnPtr a = two->Dial();
    net::ConnPtr b = two->Dial();
    EXPECT_EQ(two->Transports(), 2u);
    net::ConnPtr c = two->Dial();
    EXPECT_EQ(two->Transports(), 2u) << "a third stream reuses the less loaded one";
    (void)b->Close();
    (void)c->Close();  // c went to the first transport on the tie: the first now has a, the second none
    net::ConnPtr d = two->Dial();
    EXPECT_EQ(made, 2);
    for (auto& x : {a, d}) (void)x->Close();
    for (auto& x : conns) (void)x->Close();
    EXPECT_FALSE(shared->Close());
    EXPECT_FALSE(two->Close());
}

runtime::Task<void> echoStream(net::ConnPtr c) {
    std::vector<uint8_t> b(50000);
    for (;;) {
        net::IoResult r = co_await c->Read(b);
        if (r.n > 0 && (co_await c->Write(std::span<const uint8_t>(b).first(r.n))).err) co_return;
        if (r.err) {
            (void)c->CloseWrite();
            co_return;
        }
    }
}

// An HTTP/2 server with the gun handler for "svc", plain or in TLS; counts connections.
struct GunServer {
    net::ListenerPtr listener;
    uint16_t port = 0;
    std::shared_ptr<std::atomic<int>> accepted = std::make_shared<std::atomic<int>>(0);
    GunServer(std::shared_ptr<stdtls::Config> tls) {
        listener = *net::ListenTCP(tests::Loopback(0));
        port = listener->Addr()->AddrPort()->Port();
        http2::Handler h = NewServerHandler("svc", echoStream);
        auto count = accepted;
        net::ConnHandler onConn = [tls, h, count](net::ConnPtr raw) { return serve(raw, tls, h, count); };
        runtime::Spawn([](net::ListenerPtr l, net::ConnHandler h) -> runtime::Task<void> {
            (void)co_await net::Serve(l, h);
        }(listener, onConn));
    }
    ~GunServer() { (void)listener->Close(); }
    static runtime::Task<void> serve(net::ConnPtr raw, std::shared_ptr<stdtls::Config> tls, http2::Handler h,
                                     std::shared_ptr<std::atomic<int>> count) {
        count->fetch_add(1);
        net::ConnPtr c = tls ? stdtls::Server(raw, tls) : raw;
        (void)co_await http2::ServeConn(c, h);
    }
};

DialFunc dialTo(uint16_t port) {
    return [port](runtime::ContextPtr ctx, std::string, std::string) {
        return net::DialTCP(ctx, tests::Loopback(port));
    };
}

runtime::Task<std::string> readAll(net::Conn& c, Error* end) {
    std::string out;
    std::vector<uint8_t> b(30000);
    for (;;) {
        net::IoResult r = co_await c.Read(b);
        out.append(reinterpret_cast<const char*>(b.data()), r.n);
        if (r.err) {
            *end = r.err;
            co_return out;
        }
    }
}

TEST(GunTransport, OurClientAndServerManyStreamsOneConnection) {
    Result<tests::support::TestPki> pki = tests::support::MakeTestPki("ec", {"DNS:gun.test"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    auto serverTLS = std::make_shared<stdtls::Config>();
    serverTLS->Certificates.push_back(*stdtls::X509KeyPair(pki->certPem, pki->keyPem));
    serverTLS->NextProtos = {"h2"};
    auto clientTLS = std::make_shared<vmess::TLSConfig>();
    clientTLS->Host = "gun.test";
    clientTLS->SkipCertVerify = true;
    clientTLS->NextProtos = std::vector<std::string>{"h2"};
    // The first TLS dial builds the process's trusted roots inside the transport's connect budget
    // of 5 s, which a sanitizer on a loaded machine can use up; built here, they cost it nothing.
    (void)ca::GetCertPool();
    for (bool tls : {false, true}) {
        GunServer server(tls ? serverTLS : nullptr);
        auto client = NewClient(
            [&] {
                return NewTransport(dialTo(server.port), tls ? clientTLS : nullptr,
                                    {"svc", "", "gun.test", 0});
            },
            0, 0, 0);
        RunSync([&]() -> runtime::Task<void> {
            constexpr int kStreams = 16;
            int done = 0;
            runtime::Signal all;
            for (int i = 0; i < kStreams; ++i) {
                net::ConnPtr c = client->Dial();
                runtime::Spawn([](net::ConnPtr c, std::string body) -> runtime::Task<void> {
                    EXPECT_FALSE((co_await c->Write(bytesOf(body))).err);
                    EXPECT_FALSE(c->CloseWrite());
                }(c, tests::PatternBody(size_t(i) * 70001 + 1)));
                runtime::Spawn(
                    [](net::ConnPtr c, size_t want, int* done, runtime::Signal all) -> runtime::Task<void> {
                        Error end;
                        std::string back = co_await readAll(*c, &end);
                        EXPECT_TRUE(errors::Is(end, errors::ErrEOF)) << end.Message();
                        EXPECT_TRUE(back == tests::PatternBody(want)) << back.size() << " of " << want;
                        (void)c->Close();
                        if (++*done == kStreams) all.Fire();
                    }(c, size_t(i) * 70001 + 1, &done, all));
            }
            co_await all.Wait();
        });
        EXPECT_EQ(server.accepted->load(), 1) << (tls ? "TLS" : "plain");
        EXPECT_FALSE(client->Close());
        // A stream of a closed client fails.
        RunSync([&]() -> runtime::Task<void> {
            net::ConnPtr late = client->Dial();
            std::array<uint8_t, 8> b;
            (void)client->Close();
            net::IoResult r = co_await late->Read(b);
            EXPECT_TRUE(r.err);
            EXPECT_FALSE(late->Close());
            EXPECT_FALSE(late->Close());
        });
    }

    // A server that negotiates no application protocol.
    auto http1 = std::make_shared<stdtls::Config>(*serverTLS);
    http1->NextProtos.clear();
    GunServer server(http1);
    auto t = NewTransport(dialTo(server.port), clientTLS, {"svc", "", "gun.test", 0});
    RunSync([&]() -> runtime::Task<void> {
        net::ConnPtr c = t->Dial();
        std::array<uint8_t, 8> b;
        net::IoResult r = co_await c->Read(b);
        EXPECT_EQ(r.err.Message(), "http2: unexpected ALPN protocol , want h2");
        (void)c->Close();
    });
}

// Requests that are no gun call go to the fallback; a content type with a suffix is one.
TEST(GunServer, RoutesRequests) {
    GunServer server(nullptr);
    RunSync([&]() -> runtime::Task<void> {
        Result<net::ConnPtr> raw =
            co_await net::DialTCP(runtime::Context::Background(), tests::Loopback(server.port));
        EXPECT_TRUE(raw);
        if (!raw) co_return;
        http2::ClientConnPtr h = http2::NewClientConn(*raw);
        struct Case {
            std::string method, path, type;
            int status;
        };
        const std::vector<Case> cases = {
            {"POST", "/svc/Tun", "application/grpc+proto", 200},
            {"GET", "/svc/Tun", "application/grpc", 404},
            {"POST", "/other/Tun", "application/grpc", 404},
            {"POST", "/svc/Tun", "text/plain", 404},
        };
        for (const Case& c : cases) {
            http2::Request req{c.method, "https", "gun.test", c.path, {{"content-type", c.type}}};
            Result<http2::StreamPtr> s = co_await h->Open(std::move(req));
            EXPECT_TRUE(s);
            if (!s) co_return;
            Result<http2::Response> r = co_await (*s)->WaitResponse();
            EXPECT_TRUE(r) << c.path;
            if (r) {
                EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << " " << c.type;
            }
            (void)(*s)->Close();
        }
        h->Close();
    });
}

}  // namespace
}  // namespace core::gun

namespace core::gun {
namespace {

// A stock gRPC client (python3-grpcio) calls the gun service through a stub made here: the
// message is one protobuf bytes field, written and read by hand.
constexpr const char* kGrpcClient = R"(
import sys, grpc
def varint(n):
    out = b''
    while n >= 0x80:
        out += bytes([(n & 0x7f) | 0x80]); n >>= 7
    return out + bytes([n])
def encode(b): return b'\x0a' + varint(len(b)) + b
def decode(m):
    assert m[0] == 0x0a
    n, shift, i = 0, 0, 1
    while True:
        c = m[i]; i += 1; n |= (c & 0x7f) << shift; shift += 7
        if c < 0x80: break
    return m[i:i + n]
chunks = [bytes([i % 251]) * (1000 * i + 1) for i in range(40)]
with grpc.insecure_channel('127.0.0.1:' + sys.argv[1]) as ch:
    tun = ch.stream_stream('/svc/Tun', request_serializer=encode, response_deserializer=decode)
    got = b''.join(tun(iter(chunks), timeout=60))
print('match' if got == b''.join(chunks) else 'mismatch %d of %d' % (len(got), len(b''.join(chunks))))
)";

TEST(GunServer, StockGrpcClient) {
    if (tests::RunProgram({"/usr/bin/python3", "-c", "import grpc"}, std::chrono::seconds(60)).exitCode != 0)
        GTEST_SKIP() << "python3-grpcio is not installed";
    GunServer server(nullptr);
    tests::ProgramResult r = tests::RunProgram(
        {"/usr/bin/python3", "-c", kGrpcClient, std::to_string(server.port)}, std::chrono::seconds(120));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "match\n") << r.err;
}

}  // namespace
}  // namespace core::gun
