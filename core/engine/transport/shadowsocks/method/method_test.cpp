// Our client and our service for every method of the three editions, TCP both ways (the request at
// once and with the first data) and UDP; the 2022 checks (time window, salt replay, packet replay,
// users); refused requests that reveal nothing.

#include "core/engine/transport/shadowsocks/method/method.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback/loopback.h"

namespace core::ssmethod {
namespace {

using runtime::RunSync;

// Byte i is seed + 5 * i modulo 256, so seed 1 gives 1, 6, 11. Neighbouring bytes differ, and a
// short shift in the data shows in a comparison.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 5);
    return v;
}

// The 2022 methods check the size of the decoded bytes, so n has to be the method's key size, not
// the length of the text returned.
std::string Key(size_t n, char fill) {
    std::string k(n, fill);
    return base64::Encode(base64::Encoding::kStd, k);
}

// Echoes streams and datagrams; records what it saw.
class EchoHandler final : public ServiceHandler {
  public:
    Task<void> NewConnection(net::ConnPtr conn, socks5::Addr destination, net::AddrPtr,
                             std::string user) override {
        {
            // Recorded before the first read, so a request counts even if no data follows; the
            // lock is released before the first co_await.
            std::lock_guard lock(mu);
            targets.push_back(destination.String());
            users.push_back(user);
        }
        std::vector<uint8_t> b(70000);
        for (;;) {
            net::IoResult r = co_await conn->Read(b);
            // A read may bring bytes together with an error, so they are echoed before the error
            // ends the loop.
            if (r.n) (void)co_await conn->Write(std::span(b).first(r.n));
            if (r.err) break;
        }
        (void)conn->Close();
    }
    void NewPacket(buf::Buffer payload, socks5::Addr destination, net::AddrPtr, std::string user,
                   PacketReplierPtr reply) override {
        {
            std::lock_guard lock(mu);
            targets.push_back(destination.String());
            users.push_back(user);
        }
        // The reply is sent by a task that can outlive this call, so the payload is copied into a
        // vector which that task owns.
        std::vector<uint8_t> data(payload.Bytes().begin(), payload.Bytes().end());
        // The lambda is a temporary that is gone while its coroutine may still be suspended.
        // Parameters are kept in the coroutine frame; captures would dangle.
        runtime::Spawn(
            [](PacketReplierPtr reply, std::vector<uint8_t> data, socks5::Addr from) -> Task<void> {
                (void)co_await reply->WriteBack(data, from);
            }(std::move(reply), std::move(data), std::move(destination)));
    }
    size_t Count() {
        std::lock_guard lock(mu);
        return targets.size();
    }
    std::vector<std::string> Users() {
        std::lock_guard lock(mu);
        return users;
    }
    std::string FirstTarget() {
        std::lock_guard lock(mu);
        return targets.empty() ? "" : targets.front();
    }
    std::mutex mu;  // guards the lists
    std::vector<std::string> targets, users;
};

struct Server {
    std::shared_ptr<EchoHandler> handler = std::make_shared<EchoHandler>();
    ServicePtr service;
    std::atomic<int> refused{0};
    std::unique_ptr<tests::LoopbackServer> tcp;
    net::PacketConnPtr udp;
    runtime::Event udpDone;

    Server(const std::string& method, const std::string& password, std::vector<ServiceUser> users = {},
           Clock now = nullptr) {
        Result<ServicePtr> s = NewService(method, password, std::move(users), std::move(now), handler);
        // A constructor cannot use gtest's ASSERT macros, which return, so a service that cannot
        // be built ends the test by an exception.
        if (!s) throw std::runtime_error(s.Err().Message());
        service = *s;
        tcp = std::make_unique<tests::LoopbackServer>(
            [this](net::ConnPtr c, tests::LoopbackServer&) -> Task<void> {
                Error err = co_await service->NewConnection(c, c->RemoteAddr());
                if (err) refused++;
            });
        udp = *net::ListenUDP(tests::Loopback(0));
        // Takes self as a parameter for the same reason as the echo task. A refused datagram does
        // not end the loop, as the result of NewPacket is dropped; a read error does, and then
        // udpDone fires.
        runtime::Spawn([](Server* self) -> Task<void> {
            net::EnhancePacketConnPtr pc = net::NewEnhancePacketConn(self->udp);
            for (;;) {
                net::WaitReadFromResult r = co_await pc->WaitReadFrom();
                if (r.err) break;
                (void)self->service->NewPacket(self->udp, std::move(r.buffer), r.addr);
            }
            self->udpDone.Fire();
        }(this));
    }
    ~Server() {
        (void)udp->Close();
        // Closing the socket ends the receive loop, and the wait keeps this object alive until
        // that loop has stopped using self.
        udpDone.WaitBlocking();
    }
    netip::AddrPort TcpAddr() const { return tests::Loopback(tcp->Port()); }
};

struct Case {
    std::string method, password;
};

// The names before the 2022 group get plain password text. The 2022 ones need base64 of exactly
// the method's key size: 16 bytes for the two AES-128 methods, 32 for the rest.
std::vector<Case> Cases() {
    std::vector<Case> cases = {{"none", ""}};
    for (const char* m :
         {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
          "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305", "aes-128-ccm", "aes-192-ccm", "aes-256-ccm",
          "aes-128-gcm-siv", "aes-256-gcm-siv", "aegis-128l", "aegis-256", "deoxys-ii-256-128", "lea-128-gcm",
          "lea-192-gcm", "lea-256-gcm"}) {
        cases.push_back({m, "secret"});
    }
    cases.push_back({"2022-blake3-aes-128-gcm", Key(16, 'k')});
    cases.push_back({"2022-blake3-aes-256-gcm", Key(32, 'k')});
    cases.push_back({"2022-blake3-aes-128-ccm", Key(16, 'c')});
    cases.push_back({"2022-blake3-aes-256-ccm", Key(32, 'c')});
    cases.push_back({"2022-blake3-chacha20-poly1305", Key(32, 'x')});
    cases.push_back({"2022-blake3-chacha8-poly1305", Key(32, 'y')});
    return cases;
}

Task<net::ConnPtr> Dial(netip::AddrPort ap) {
    co_return *co_await net::DialTCP(runtime::Context::Background(), ap);
}

// A stream through the method, both ways, with the request sent at once or with the data.
Task<void> RoundTrip(const Method& m, netip::AddrPort server, bool early, size_t size) {
    net::ConnPtr raw = co_await Dial(server);
    socks5::Addr target = socks5::ParseAddr("example.com:443");
    net::ConnPtr c;
    // With early set, the request waits for the first Write and travels with its data; otherwise
    // DialConn sends it alone, which in the 2022 methods is the padded form.
    if (early) {
        c = m.DialEarlyConn(raw, target);
    } else {
        Result<net::ConnPtr> d = co_await m.DialConn(raw, target);
        EXPECT_TRUE(d) << d.Err().Message();
        c = *d;
    }
    std::vector<uint8_t> msg = Bytes(size, uint8_t(size)), got(size);
    EXPECT_FALSE((co_await c->Write(msg)).err);
    EXPECT_FALSE((co_await net::ReadFull(*c, got)).err);
    EXPECT_EQ(got, msg);
    (void)c->Close();
}

TEST(Method, EveryMethodTcpAndUdp) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.method);
        Server server(c.method, c.password);
        Result<MethodPtr> m = CreateMethod(c.method, {c.password, nullptr});
        ASSERT_TRUE(m) << m.Err().Message();
        RunSync([&]() -> Task<void> {
            co_await RoundTrip(**m, server.TcpAddr(), true, 100);
            // 200000 is more than a two-byte length field can hold, so the 2022 streams have to
            // split the message over several chunks in both directions.
            co_await RoundTrip(**m, server.TcpAddr(), false, 200000);
            net::PacketConnPtr sock = *net::ListenUDP(tests::Loopback(0));
            net::EnhancePacketConnPtr pc =
                (*m)->DialPacketConn(net::NewEnhancePacketConn(sock), server.udp->LocalAddr());
            // A host name, so the test also shows that the name crosses the wire as text. The echo
            // handler answers from the destination it was given, so the client must see this name
            // as the sender, not the server's address.
            auto target = std::make_shared<net::SocksAddr>(std::string("dns.test"), uint16_t(53));
            std::vector<uint8_t> q = Bytes(300, 7);
            EXPECT_FALSE((co_await pc->WriteTo(q, target)).err);
            std::vector<uint8_t> got(1000);
            net::ReadFromResult r = co_await pc->ReadFrom(got);
            EXPECT_FALSE(r.err) << r.err.Message();
            got.resize(r.n);
            EXPECT_EQ(got, q);
            EXPECT_EQ(r.addr ? r.addr->String() : "", "dns.test:53");
            (void)pc->Close();
        });
        EXPECT_EQ(server.handler->FirstTarget(), "example.com:443");
    }
}

TEST(Method, UnknownAndUnbuiltMethods) {
    // Names are matched exactly, so upper case makes a known method unknown, and the error must
    // repeat the name as it was given.
    for (const char* m : {"aez-384", "ascon128", "ascon128a", "rabbit128-poly1305", "AES-128-GCM", "bogus"}) {
        EXPECT_EQ(CreateMethod(m, {"x", nullptr}).Err().Message(), std::string("unknown method: ") + m);
    }
    // A 32-byte key for a 16-byte method, then text that does not decode: both fail when the
    // method is created, before there is a connection.
    EXPECT_FALSE(CreateMethod("2022-blake3-aes-128-gcm", {Key(32, 'a'), nullptr}));
    EXPECT_FALSE(CreateMethod("2022-blake3-aes-128-gcm", {"not base64!", nullptr}));
}

// Bytes a client writes for one request, taken off the wire.
std::vector<uint8_t> CaptureRequest(const Method& m, std::span<const uint8_t> data) {
    tests::ConnPair p = tests::ConnectPair();
    return RunSync([&]() -> Task<std::vector<uint8_t>> {
        // The early connection sends request and data with one Write, to a peer with no service
        // behind it. Closing the client end lets the read loop finish.
        net::ConnPtr c = m.DialEarlyConn(p.client, socks5::ParseAddr("1.2.3.4:80"));
        EXPECT_FALSE((co_await c->Write(data)).err);
        (void)p.client->Close();
        std::vector<uint8_t> all, b(4096);
        for (;;) {
            net::IoResult r = co_await p.server->Read(b);
            all.insert(all.end(), b.begin(), b.begin() + r.n);
            if (r.err) break;
        }
        co_return all;
    });
}

// Sends bytes as a client would, half-closes, and reads to the end: what a prober sees.
std::vector<uint8_t> Probe(netip::AddrPort server, std::span<const uint8_t> bytes) {
    return RunSync([&]() -> Task<std::vector<uint8_t>> {
        // The half-close tells the server that no more bytes come while the read side stays open
        // for an answer. An empty result means that the connection ended without one.
        net::ConnPtr c = co_await Dial(server);
        EXPECT_FALSE((co_await c->Write(bytes)).err);
        (void)c->CloseWrite();
        std::vector<uint8_t> all, b(4096);
        for (;;) {
            net::IoResult r = co_await c->Read(b);
            all.insert(all.end(), b.begin(), b.begin() + r.n);
            if (r.err) break;
        }
        co_return all;
    });
}

TEST(Method, RefusedRequestsLookAlike) {
    // Wrong password, a flipped byte, a replayed salt, a clock outside the window: each is read to
    // the client's end without a byte of answer, and nothing reaches the handler.
    for (const Case& c : {Case{"aes-256-gcm", "secret"}, Case{"2022-blake3-aes-256-gcm", Key(32, 'k')},
                          Case{"2022-blake3-chacha20-poly1305", Key(32, 'x')}}) {
        SCOPED_TRACE(c.method);
        Server server(c.method, c.password);
        MethodPtr good = *CreateMethod(c.method, {c.password, nullptr});
        bool is2022 = c.method.starts_with("2022");
        MethodPtr wrong = *CreateMethod(c.method, {is2022 ? Key(32, 'w') : "wrong", nullptr});
        std::vector<uint8_t> data = Bytes(50);
        std::vector<uint8_t> valid = CaptureRequest(*good, data);
        std::vector<uint8_t> tampered = valid;
        // In the 2022 cases the request has 134 bytes: salt 32, fixed chunk 27, variable chunk 7 +
        // 2 + 50 + 16. Byte 67 lies in the variable chunk, so the fixed chunk still opens.
        tampered[tampered.size() / 2] ^= 0x20;
        std::vector<std::vector<uint8_t>> probes = {CaptureRequest(*wrong, data), tampered, Bytes(3, 9),
                                                    Bytes(2000, 4)};
        // The tampered copy has the same salt as the valid request. Sent first, it would put that
        // salt in the pool and the valid one would be refused, so the echo is fetched before the
        // probe loop.
        if (is2022) {
            // The valid request once (answered: the echo), then again (a replay).
            EXPECT_EQ(Probe(server.TcpAddr(), valid).empty(), false);
            probes.push_back(valid);
            // Its clock runs 31 seconds behind, so the request is sealed correctly and fails on
            // its timestamp alone.
            MethodPtr late =
                *CreateMethod(c.method, {c.password, [] { return int64_t(time(nullptr)) - 31; }});
            probes.push_back(CaptureRequest(*late, data));
        }
        // Taken after the echo has arrived, by when the handler has recorded the valid request.
        size_t before = server.handler->Count();
        for (size_t i = 0; i < probes.size(); ++i)
            EXPECT_TRUE(Probe(server.TcpAddr(), probes[i]).empty()) << i;
        EXPECT_EQ(server.handler->Count(), before);
        // The server counts a refusal after the client has seen the end.
        EXPECT_TRUE(tests::Eventually([&] { return server.refused.load() == int(probes.size()); }))
            << server.refused.load();
    }
}

TEST(Method, Users2022) {
    std::string serverKey = Key(16, 's'), alice = Key(16, 'a'), bob = Key(16, 'b');
    Server server("2022-blake3-aes-128-gcm", serverKey, {{"alice", alice}, {"bob", bob}});
    RunSync([&]() -> Task<void> {
        for (const std::string& user : {alice, bob}) {
            // The server key comes first and the user key last, so the client writes one identity
            // header that the service matches to a user.
            MethodPtr m = *CreateMethod("2022-blake3-aes-128-gcm", {serverKey + ":" + user, nullptr});
            co_await RoundTrip(*m, server.TcpAddr(), true, 1000);
            net::PacketConnPtr sock = *net::ListenUDP(tests::Loopback(0));
            net::EnhancePacketConnPtr pc =
                m->DialPacketConn(net::NewEnhancePacketConn(sock), server.udp->LocalAddr());
            std::vector<uint8_t> q = Bytes(10), got(100);
            EXPECT_FALSE((co_await pc->WriteTo(q, net::UDPAddr(tests::Loopback(53)))).err);
            net::ReadFromResult r = co_await pc->ReadFrom(got);
            EXPECT_EQ(r.n, q.size());
            (void)pc->Close();
        }
    });
    // The server key is right here, so the identity header decrypts, but to the hash of a key that
    // no configured user has.
    MethodPtr stranger = *CreateMethod("2022-blake3-aes-128-gcm", {serverKey + ":" + Key(16, 'z'), nullptr});
    std::vector<uint8_t> req = CaptureRequest(*stranger, Bytes(10));
    EXPECT_TRUE(Probe(server.TcpAddr(), req).empty());
    // Two entries per user, the stream and then the datagram; the stranger adds none.
    EXPECT_EQ(server.handler->Users(), (std::vector<std::string>{"alice", "alice", "bob", "bob"}));
}

TEST(Method, ReplayedDatagramIsDropped) {
    std::string key = Key(32, 'r');
    std::atomic<int> seen{0};
    struct Counting final : ServiceHandler {
        // A class local to a function cannot use that function's local variables, so the counter
        // is reached through a pointer set after construction.
        std::atomic<int>* seen;
        Task<void> NewConnection(net::ConnPtr, socks5::Addr, net::AddrPtr, std::string) override {
            co_return;
        }
        void NewPacket(buf::Buffer, socks5::Addr, net::AddrPtr, std::string, PacketReplierPtr) override {
            ++*seen;
        }
    };
    auto handler = std::make_shared<Counting>();
    handler->seen = &seen;
    // One method with the AES flag and one without, since the replay check has to hold for both
    // kinds.
    for (const char* method : {"2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"}) {
        seen = 0;
        ServicePtr service = *NewService(method, key, {}, nullptr, handler);
        MethodPtr m = *CreateMethod(method, {key, nullptr});
        net::PacketConnPtr serverSock = *net::ListenUDP(tests::Loopback(0));
        net::PacketConnPtr clientSock = *net::ListenUDP(tests::Loopback(0));
        RunSync([&]() -> Task<void> {
            net::EnhancePacketConnPtr pc =
                m->DialPacketConn(net::NewEnhancePacketConn(clientSock), serverSock->LocalAddr());
            EXPECT_FALSE((co_await pc->WriteTo(Bytes(20), net::UDPAddr(tests::Loopback(53)))).err);
            std::vector<uint8_t> d(2000);
            net::ReadFromResult r = co_await serverSock->ReadFrom(d);
            d.resize(r.n);
            // NewPacket takes its buffer by value and the datagram must arrive twice unchanged, so
            // two copies are made before the first call.
            buf::Buffer a = buf::Buffer::NewSize(d.size()), b = buf::Buffer::NewSize(d.size());
            a.Write(d);
            b.Write(d);
            EXPECT_FALSE(service->NewPacket(serverSock, std::move(a), r.addr));
            EXPECT_TRUE(errors::Is(service->NewPacket(serverSock, std::move(b), r.addr), ErrPacketReplayed));
        });
        // Read right after the calls, so the test counts on the handler being called before
        // NewPacket returns.
        EXPECT_EQ(seen.load(), 1);
        (void)serverSock->Close();
        (void)clientSock->Close();
    }
}

}  // namespace
}  // namespace core::ssmethod
