// Bad input from both sides: an upstream that answers with broken messages, clients that send
// broken queries to the DNS listener, and a flood of queries that the listener must bound.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/engine/common/net/dialer.h"
#include "core/engine/common/net/rawconn.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/dns/clients.h"
#include "core/engine/dns/resolver.h"
#include "core/engine/dns/server.h"
#include "core/engine/dns/test_env.h"
#include "tests/support/eventually.h"
#include "tests/support/peer.h"

namespace core::dns {
namespace {

using Bytes = std::vector<uint8_t>;
using runtime::RunSync;
using testenv::Query;
using testenv::Server;

// A plain socket of its own, bound to 127.0.0.1 (port 0 for any), closed with the object.
class Socket {
  public:
    Socket(int type, uint16_t port = 0) : fd_(::socket(AF_INET, type, 0)) {
        sockaddr_in sa = Loopback(port);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        // Only a guard against a hang: every wait below ends on the reply it waits for.
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int Fd() const { return fd_; }
    bool Bound() const { return bound_; }
    uint16_t Port() const {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        return ntohs(sa.sin_port);
    }
    static sockaddr_in Loopback(uint16_t port) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sa;
    }

  private:
    int fd_;
    bool bound_ = false;
};

// An upstream on one port for UDP and TCP that answers each query with the bytes reply makes of
// it; over TCP the reply goes as it is (its own length prefix, right or wrong) and the
// connection ends.
class Scripted {
  public:
    using Reply = std::function<Bytes(const Bytes& query, bool tcp)>;
    Scripted() {
        // The UDP port's number may already be taken for TCP by another program: try another.
        for (int attempt = 0; attempt < 20; ++attempt) {
            udp_ = std::make_unique<Socket>(SOCK_DGRAM);
            tcp_ = std::make_unique<Socket>(SOCK_STREAM, udp_->Port());
            if (udp_->Bound() && tcp_->Bound()) break;
        }
        EXPECT_TRUE(udp_->Bound() && tcp_->Bound());
        ::listen(tcp_->Fd(), 16);
        EXPECT_EQ(::pipe(stop_), 0);
        thread_ = std::thread([this] { Run(); });
    }
    ~Scripted() {
        ::write(stop_[1], "x", 1);
        thread_.join();
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    std::string Addr() const { return "127.0.0.1:" + std::to_string(udp_->Port()); }
    void Set(Reply r) {
        std::lock_guard lock(mu_);
        reply_ = std::move(r);
    }

  private:
    Bytes Make(const Bytes& query, bool tcp) {
        std::lock_guard lock(mu_);
        return reply_ ? reply_(query, tcp) : Bytes{};
    }
    void Run() {
        for (;;) {
            pollfd fds[3] = {{udp_->Fd(), POLLIN, 0}, {tcp_->Fd(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0 || fds[2].revents) return;
            if (fds[0].revents) {
                Bytes b(4096);
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n =
                    ::recvfrom(udp_->Fd(), b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0) continue;
                b.resize(static_cast<size_t>(n));
                Bytes out = Make(b, false);
                ::sendto(udp_->Fd(), out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
            if (fds[1].revents) {
                int c = ::accept(tcp_->Fd(), nullptr, nullptr);
                if (c < 0) continue;
                uint8_t prefix[2];
                if (::recv(c, prefix, 2, MSG_WAITALL) == 2) {
                    Bytes b(static_cast<size_t>(prefix[0] << 8 | prefix[1]));
                    if (::recv(c, b.data(), b.size(), MSG_WAITALL) == static_cast<ssize_t>(b.size())) {
                        Bytes out = Make(b, true);
                        ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
                    }
                }
                ::close(c);
            }
        }
    }
    std::unique_ptr<Socket> udp_;
    std::unique_ptr<Socket> tcp_;
    int stop_[2] = {-1, -1};
    std::mutex mu_;  // guards reply_
    Reply reply_;
    std::thread thread_;
};

Bytes Packed(Msg m) {
    Bytes b;
    EXPECT_FALSE(m.Pack(b));
    return b;
}

Bytes Framed(Bytes body, std::optional<uint16_t> length = std::nullopt) {
    uint16_t n = length.value_or(static_cast<uint16_t>(body.size()));
    body.insert(body.begin(), {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    return body;
}

// A response header with the query's id and the given counts.
Bytes Header(const Bytes& query, uint16_t qd, uint16_t an) {
    return {query[0], query[1], 0x81, 0x80, 0, uint8_t(qd), uint8_t(an >> 8), uint8_t(an), 0, 0, 0, 0};
}
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using testenv::Bg;

Result<Addrs> Lookup(const std::string& addr, const std::string& net) {
    ResolverPtr r = NewResolverFromClient(transform({Server(addr, net)}, nullptr)[0]);
    return RunSync([&]() -> Task<Result<Addrs>> { co_return co_await r->LookupIPv4(Bg(), "x.example"); });
}

class Hostile : public ::testing::Test {
  protected:
    void TearDown() override {
        ReCreateServer("", nullptr, nullptr);
        EXPECT_TRUE(tests::Eventually([] { return detail::LiveServers() == 0; }));
        runtime::Shutdown();
    }
};

TEST_F(Hostile, BrokenUpstreamAnswersFailTheExchange) {
    Scripted up;
    // The answers, made from the query; over TCP each goes with its right length prefix.
    struct Case {
        const char* what;
        std::function<Bytes(const Bytes&)> body;
    };
    const Bytes a4 = {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 9};
    const Case cases[] = {
        {"a short header",
         [](const Bytes& q) {
             return Bytes{q[0], q[1], 0x81};
         }},
        {"an answer named by a pointer to itself",
         [&](const Bytes& q) {
             return Cat(Header(q, 0, 1), Cat({0xc0, 12}, a4));
         }},
        {"a pointer loop through two names",
         [&](const Bytes& q) {
             return Cat(Header(q, 0, 1), Cat({1, 'a', 0xc0, 16, 0xc0, 12}, a4));
         }},
        {"huge counts and no records", [](const Bytes& q) { return Header(q, 0xff, 0xffff); }},
        {"a record cut short",
         [&](const Bytes& q) {
             return Cat(Header(q, 0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 200, 1});
         }},
        {"an address of three bytes",
         [&](const Bytes& q) {
             return Cat(Header(q, 0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 3, 10, 0, 0});
         }},
    };
    for (const char* net : {"udp", "tcp"}) {
        for (const Case& c : cases) {
            up.Set([&](const Bytes& q, bool tcp) { return tcp ? Framed(c.body(q)) : c.body(q); });
            Result<Addrs> r = Lookup(up.Addr(), net);
            ASSERT_FALSE(r) << c.what << " over " << net;
            EXPECT_EQ(r.Err().Message().rfind("all DNS requests failed", 0), 0u) << r.Err().Message();
        }
    }
    // Over TCP a length prefix that promises more than comes, or nothing at all.
    for (std::optional<uint16_t> length : {std::optional<uint16_t>(65535), std::optional<uint16_t>(0)}) {
        up.Set([&](const Bytes& q, bool) { return Framed(Header(q, 0, 1), length); });
        EXPECT_FALSE(Lookup(up.Addr(), "tcp")) << *length;
    }
    // A sound answer after all that works.
    up.Set([&](const Bytes& q, bool tcp) {
        Msg in, out;
        EXPECT_FALSE(in.Unpack(q));
        out.SetRcode(in, dnsmsg::RcodeSuccess);
        out.Answer.push_back(testenv::A(in.Question[0].Name, "10.0.0.9", 60));
        Bytes body = Packed(out);
        return tcp ? Framed(body) : body;
    });
    for (const char* net : {"udp", "tcp"}) {
        Result<Addrs> r = Lookup(up.Addr(), net);
        ASSERT_TRUE(r) << r.Err().Message();
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ((*r)[0].String(), "10.0.0.9");
    }
}

// A service that holds every query until it is released.
class Holding final : public resolver::Service {
  public:
    Task<Result<Msg>> ServeMsg(ContextPtr, const Msg& m) override {
        calls++;
        Error err = co_await release.Wait();
        (void)err;
        done++;
        Msg reply;
        reply.SetRcode(m, dnsmsg::RcodeSuccess);
        co_return reply;
    }
    std::atomic<size_t> calls{0}, done{0};
    runtime::Event release;
};

class Client {
  public:
    explicit Client(uint16_t port) : sock_(SOCK_DGRAM), to_(Socket::Loopback(port)) {}
    void Send(const Bytes& b) {
        ::sendto(sock_.Fd(), b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    }
    // The next datagram that comes; empty when none comes in time.
    Bytes Recv(int flags = 0) {
        Bytes b(4096);
        ssize_t n = ::recv(sock_.Fd(), b.data(), b.size(), flags);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }

  private:
    Socket sock_;
    sockaddr_in to_;
};

uint16_t StartListener(resolver::ServicePtr service) {
    uint16_t port = tests::support::FreePort();
    ReCreateServer("127.0.0.1:" + std::to_string(port), NewInboundListenConfig(), std::move(service));
    EXPECT_EQ(RunSync(WaitServerListening()).size(), 2u);
    return port;
}

TEST_F(Hostile, BrokenQueriesGetAnErrorOrNothing) {
    auto r = NewResolverFromClient(*newRCodeClient("success"));
    auto enhancer = NewEnhancer(true, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 0, false);
    uint16_t port = StartListener(NewService(std::make_shared<Resolvers>(r, nullptr, nullptr), enhancer));
    Bytes good = Packed(Query("x.example.", dnsmsg::TypeA));
    const Bytes hdr = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* what;
        Bytes query;
        int rcode;  // -1: no reply
    };
    const Case cases[] = {
        {"a short header", {0x12, 0x34, 0x01}, -1},
        {"a response", Cat({0x12, 0x34, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0}, {0, 0, 1, 0, 1}), -1},
        {"another opcode", Cat({0x12, 0x34, 0x11, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}, {0, 0, 1, 0, 1}),
         dnsmsg::RcodeNotImplemented},
        {"two questions",
         Cat({0x12, 0x34, 0x01, 0x00, 0, 2, 0, 0, 0, 0, 0, 0}, {0, 0, 1, 0, 1, 0, 0, 1, 0, 1}),
         dnsmsg::RcodeFormatError},
        {"huge counts",
         {0x12, 0x34, 0x01, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
         dnsmsg::RcodeFormatError},
        {"a question named by a pointer to itself", Cat(hdr, {0xc0, 12, 0, 1, 0, 1}),
         dnsmsg::RcodeFormatError},
        {"a label past the end", Cat(hdr, {9, 'a', 'b'}), dnsmsg::RcodeFormatError},
        {"no question type", Cat(hdr, {1, 'a', 0}), dnsmsg::RcodeFormatError},
    };
    Client udp(port);
    for (const Case& c : cases) {
        udp.Send(c.query);
        // A query that works follows; a reply to the broken one would come first.
        udp.Send(good);
        Msg m;
        if (c.rcode >= 0) {
            ASSERT_FALSE(m.Unpack(udp.Recv())) << c.what;
            EXPECT_EQ(m.Id, 0x1234) << c.what;
            EXPECT_EQ(m.Rcode, c.rcode) << c.what;
        }
        ASSERT_FALSE(m.Unpack(udp.Recv())) << c.what;
        EXPECT_EQ(m.Id, *dnsmsg::PeekId(good)) << c.what;
        EXPECT_EQ(m.Rcode, dnsmsg::RcodeSuccess) << c.what;
    }
    // Over TCP the same rules hold per frame; a frame that never completes ends the connection.
    Socket tcp(SOCK_STREAM);
    sockaddr_in to = Socket::Loopback(port);
    ASSERT_EQ(::connect(tcp.Fd(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    Bytes frames = Cat(Framed(cases[0].query), Framed(cases[3].query));
    frames = Cat(frames, Cat(Framed(good), Framed({1, 2, 3}, 65535)));
    ASSERT_EQ(::send(tcp.Fd(), frames.data(), frames.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frames.size()));
    ::shutdown(tcp.Fd(), SHUT_WR);
    Bytes got;
    for (uint8_t b[512];;) {
        ssize_t n = ::recv(tcp.Fd(), b, sizeof b, 0);
        if (n <= 0) break;
        got.insert(got.end(), b, b + n);
    }
    std::vector<int> rcodes;
    for (size_t at = 0; at + 2 <= got.size();) {
        size_t n = got[at] << 8 | got[at + 1];
        ASSERT_LE(at + 2 + n, got.size());
        Msg m;
        ASSERT_FALSE(m.Unpack(std::span<const uint8_t>(got).subspan(at + 2, n)));
        rcodes.push_back(m.Rcode);
        at += 2 + n;
    }
    EXPECT_EQ(rcodes, (std::vector<int>{dnsmsg::RcodeFormatError, dnsmsg::RcodeSuccess}));
}

// Listens as the core's own configuration does: the UDP port shared (SO_REUSEPORT).
class SharedPortConfig final : public constant::InboundListenConfig {
  public:
    Result<net::ListenerPtr> Listen(ContextPtr, const std::string&, const std::string& address) override {
        return net::ListenConfig().Listen("tcp", address);
    }
    Result<net::PacketConnPtr> ListenPacket(ContextPtr, const std::string& network,
                                            const std::string& address) override {
        net::ListenConfig lc;
        lc.Control = [](const std::string&, const std::string&, net::RawSocket fd) {
            return net::SetsockoptInt(fd, SOL_SOCKET, SO_REUSEPORT, 1);
        };
        return lc.ListenPacket(network, address);
    }
};

// True when a socket without any sharing option can take the UDP port: none of ours holds it.
bool PortFree(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = Socket::Loopback(port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

TEST_F(Hostile, ASharedPortIsServedByEveryReaderAndFreedWhole) {
    auto r = NewResolverFromClient(*newRCodeClient("success"));
    auto enhancer = NewEnhancer(true, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 0, false);
    uint16_t port = tests::support::FreePort();
    ReCreateServer("127.0.0.1:" + std::to_string(port), std::make_shared<SharedPortConfig>(),
                   NewService(std::make_shared<Resolvers>(r, nullptr, nullptr), enhancer));
    ASSERT_EQ(RunSync(WaitServerListening()).size(), 2u);
    // Clients on many ports: the kernel spreads them over the readers' sockets, and each reader
    // answers from its own socket on the same address. Plain sockets, so no two share a port.
    struct Plain {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ~Plain() { ::close(fd); }
    };
    std::vector<Plain> clients(64);
    const sockaddr_in to = Socket::Loopback(port);
    for (const Plain& c : clients) {
        timeval tv{10, 0};  // only a guard against a hang
        ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    for (int round = 0; round < 3; round++) {
        for (size_t i = 0; i < clients.size(); i++) {
            Msg q = Query("n" + std::to_string(i) + ".example.", dnsmsg::TypeA);
            q.Id = static_cast<uint16_t>(round * 100 + i);
            Bytes b = Packed(q);
            ::sendto(clients[i].fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        for (size_t i = 0; i < clients.size(); i++) {
            Bytes b(4096);
            ssize_t n = ::recv(clients[i].fd, b.data(), b.size(), 0);
            b.resize(n > 0 ? static_cast<size_t>(n) : 0);
            Msg m;
            ASSERT_FALSE(m.Unpack(b)) << "round " << round << " client " << i;
            EXPECT_EQ(m.Id, round * 100 + i);
            EXPECT_EQ(m.Rcode, dnsmsg::RcodeSuccess);
        }
    }
    ReCreateServer("", nullptr, nullptr);
    EXPECT_TRUE(tests::Eventually([] { return detail::LiveServers() == 0; }));
    // Every reader's socket is closed with the listener.
    EXPECT_TRUE(tests::Eventually([&] { return PortFree(port); }));
}

// One client's burst of cache hits: the replies of one size in a row leave as one write of
// segments, and each still comes back a datagram of its own, whole, to its own query.
TEST_F(Hostile, ABurstOfCacheHitsComesBackReplyByReply) {
    auto r = NewResolverFromClient(*newRCodeClient("refused"));
    auto enhancer = NewEnhancer(true, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 0, false);
    const int names = 120;
    auto name = [](int i) { return "b" + std::to_string(i) + ".example."; };
    auto addr = [](int i) { return "10.0." + std::to_string(i / 100) + "." + std::to_string(i % 100); };
    for (int i = 0; i < names; i++) {
        Msg m;
        m.Response = true;
        m.Question = {{name(i), dnsmsg::TypeA, dnsmsg::ClassINET}};
        m.Answer = {testenv::A(name(i), addr(i).c_str(), 300)};
        putMsgToCache(*r->cache, name(i), dnsmsg::TypeA, dnsmsg::ClassINET, m);
    }
    uint16_t port = StartListener(NewService(std::make_shared<Resolvers>(r, nullptr, nullptr), enhancer));
    Client udp(port);
    // Names of one, two and three digits, and every seventh with EDNS: runs of sizes that end.
    for (int i = 0; i < names; i++) {
        Msg q = Query(name(i), dnsmsg::TypeA);
        q.Id = static_cast<uint16_t>(i);
        if (i % 7 == 0) q.SetEdns0(1232, false);
        udp.Send(Packed(q));
    }
    std::vector<bool> seen(names);
    for (int k = 0; k < names; k++) {
        Msg m;
        ASSERT_FALSE(m.Unpack(udp.Recv())) << k;
        ASSERT_LT(m.Id, names);
        EXPECT_FALSE(seen[m.Id]) << m.Id;
        seen[m.Id] = true;
        ASSERT_EQ(m.Question.size(), 1u);
        EXPECT_EQ(m.Question[0].Name, name(m.Id));
        EXPECT_EQ(m.IsEdns0() != nullptr, m.Id % 7 == 0) << m.Id;
        ASSERT_EQ(msgToIP(m).size(), 1u);
        EXPECT_EQ(msgToIP(m)[0].String(), addr(m.Id));
    }
}

TEST_F(Hostile, AFloodOfQueriesIsBounded) {
    auto service = std::make_shared<Holding>();
    uint16_t port = StartListener(service);
    Client udp(port);
    size_t sent = 0;
    auto sendSome = [&](size_t n) {
        for (size_t i = 0; i < n; i++, sent++) {
            Msg q = Query("q" + std::to_string(sent) + ".example.", dnsmsg::TypeA);
            q.Id = static_cast<uint16_t>(sent);
            udp.Send(Packed(q));
        }
        // Small steps, so that the socket's buffer keeps every one until the listener reads it.
        return tests::Eventually([&] { return service->calls + detail::DroppedDatagrams() == sent; });
    };
    while (sent < detail::kMaxUDPInflight + 256) ASSERT_TRUE(sendSome(64)) << sent;
    EXPECT_EQ(service->calls, detail::kMaxUDPInflight);
    EXPECT_EQ(detail::DroppedDatagrams(), 256u);
    // Once the held queries end, new ones are served again (from another socket, which the held
    // queries' replies do not fill). A probe that comes while the last of them still leave is
    // dropped, and sent again.
    service->release.Fire();
    ASSERT_TRUE(tests::Eventually([&] { return service->done == detail::kMaxUDPInflight; }));
    Client other(port);
    Msg probe = Query("probe.example.", dnsmsg::TypeA);
    probe.Id = 0xbeef;
    for (size_t dropped = detail::DroppedDatagrams();; dropped++) {
        other.Send(Packed(probe));
        ASSERT_TRUE(tests::Eventually([&] {
            return service->calls > detail::kMaxUDPInflight || detail::DroppedDatagrams() > dropped;
        }));
        if (service->calls > detail::kMaxUDPInflight) break;
    }
    Bytes reply = other.Recv();
    ASSERT_GE(reply.size(), 2u);
    EXPECT_EQ(*dnsmsg::PeekId(reply), 0xbeef);
}

}  // namespace
}  // namespace core::dns
