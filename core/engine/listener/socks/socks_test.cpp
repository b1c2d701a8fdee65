// The SOCKS port and its UDP relay: SOCKS4a user ids, a TLS hello on the port, and DNS queries to
// a local dnsmasq through UDP ASSOCIATE, with and without users.

#include "core/engine/listener/socks/socks.h"

#include <gtest/gtest.h>

#include "core/engine/adapter/inbound/listen.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/listener/http/testing.h"
#include "core/engine/transport/socks5/socks5.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/eventually.h"
#include "tests/support/dns/dns_peers.h"
#include "tests/support/shadowsocks_peers.h"

namespace core::sockslistener {
namespace {

using httplistener::testing::Curl;
using httplistener::testing::CurlResult;
using httplistener::testing::OpenLan;
using httplistener::testing::PortOf;
using httplistener::testing::RawClient;
using runtime::RunSync;
using tests::support::DirectTunnel;

// One SOCKS port under test: a TCP listener and a UDP relay on the same port number, both feeding
// one DirectTunnel whose counters the tests read. The TCP side binds first to learn a free port. A
// failure on either side throws, so no test body runs with a null listener.
struct Server {
    std::shared_ptr<DirectTunnel> tunnel = std::make_shared<DirectTunnel>();
    ListenerPtr tcp;
    UDPListenerPtr udp;
    uint16_t port = 0;
    explicit Server(listenerauth::AuthStorePtr store = listenerauth::Default()) {
        listenerconfig::AuthServer config;
        config.Enable = true;
        config.Listen = "127.0.0.1:0";
        config.AuthStore = store;
        Result<ListenerPtr> l = NewWithConfig(inbound::NewListenConfig(), tunnel, {}, config);
        if (!l) throw std::runtime_error(l.Err().Message());
        tcp = *l;
        port = PortOf(tcp->Address());
        config.Listen = "127.0.0.1:" + std::to_string(port);
        Result<UDPListenerPtr> u = NewUDPWithConfig(inbound::NewListenConfig(), tunnel, {}, config);
        if (!u) throw std::runtime_error(u.Err().Message());
        udp = *u;
    }
    ~Server() {
        (void)tcp->Close();
        (void)udp->Close();
    }
};

// A DNS query for a.example, type A.
std::string Query(uint16_t id) {
    // The 12-byte DNS header: the id high byte first (3 becomes 00 03), flags 01 00 for recursion
    // desired, one question, and no other records.
    std::string q{char(id >> 8), char(id & 0xff), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    // The length is explicit because the name ends in a zero byte: 1 + 1 + 1 + 7 + 1 = 11. The
    // literal is split because 'a' and 'e' are hex digits and would be swallowed by the escape
    // before them.
    q += std::string(
        "\x01"
        "a"
        "\x07"
        "example"
        "\x00",
        11);
    // Type 1 (A) and class 1 (IN), again with a length since the first byte is zero.
    q += std::string("\x00\x01\x00\x01", 4);
    return q;
}

// Puts the SOCKS5 UDP header before the payload: two reserved bytes and fragment number 0, which
// means a whole datagram, then the target address in SOCKS form.
std::string Datagram(const socks5::Addr& to, const std::string& payload) {
    std::string out(3, '\0');
    out.append(reinterpret_cast<const char*>(to.Bytes().data()), to.Size());
    return out + payload;
}

struct Answer {
    std::string from;     // the source address in the SOCKS5 header
    std::string payload;  // the DNS answer
    std::string err;
};

// An exchange that failed and a reply with a malformed header both end up in err, so a test checks
// that one field first. The payload is copied out, as the decoded packet is read from a view of
// e.data.
Answer Decode(const tests::support::Exchanged& e) {
    if (!e.err.empty()) return {"", "", e.err};
    auto b = std::span(reinterpret_cast<const uint8_t*>(e.data.data()), e.data.size());
    socks5::UDPPacket p = socks5::DecodeUDPPacket(b);
    if (p.err) return {"", "", p.err.Message()};
    return {p.addr.String(), std::string(p.payload.begin(), p.payload.end()), ""};
}

// Asks over an association of its own when user is given (or when associate is set).
runtime::Task<Answer> Ask(uint16_t port, bool associate, std::optional<socks5::SocksUser> user,
                          uint16_t dnsPort, uint16_t id) {
    // Declared outside the branch so that the control connection stays open through the exchange:
    // a SOCKS5 association ends with the TCP connection that asked for it.
    net::ConnPtr control;
    netip::AddrPort relay = tests::Loopback(port);
    if (associate) {
        Result<net::ConnPtr> c = co_await net::DialTCP(runtime::Context::Background(), tests::Loopback(port));
        if (!c) co_return Answer{"", "", c.Err().Message()};
        control = *c;
        // The zero address says that the client does not yet know where its datagrams will come
        // from; its UDP socket is opened only further down.
        Result<socks5::Addr> bound = co_await socks5::ClientHandshake(
            *control, socks5::ParseAddr("0.0.0.0:0"), socks5::CmdUDPAssociate, user);
        if (!bound) co_return Answer{"", "", bound.Err().Message()};
        // With an association, datagrams go to the address the server's reply names and no longer
        // to the port that was dialled.
        relay = *netip::ParseAddrPort(bound->String());
    }
    // A fresh port for each call, so a late reply to an earlier query cannot be taken for this
    // one's. The deadline below bounds the wait when a datagram is dropped.
    net::PacketConnPtr pc = *net::ListenUDP(tests::Loopback(0));
    (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    tests::support::Exchanged e = co_await tests::support::Exchange(
        *pc, net::UDPAddr(relay),
        Datagram(socks5::ParseAddr("127.0.0.1:" + std::to_string(dnsPort)), Query(id)));
    (void)pc->Close();
    if (control) (void)control->Close();
    co_return Decode(e);
}

class Socks : public testing::Test {
  protected:
    // Built anew for each test and destroyed after the test body's own Server.
    OpenLan lan_;
};

TEST_F(Socks, TlsHelloIsClosedAtOnce) {
    Server server;
    RawClient c(server.port);
    ASSERT_TRUE(c.Connected());
    // The first byte, 0x16, marks a TLS handshake record. It is neither 4 nor 5, so no SOCKS
    // version can be picked from it.
    c.Send(std::string("\x16\x03\x01\x00\x31\x01\x00\x00\x2d\x03\x03", 11) + std::string(45, '\0'));
    EXPECT_TRUE(c.ClosedByPeer());
    EXPECT_EQ(server.tunnel->streams.load(), 0);
}

TEST_F(Socks, Socks4UserIdIsCheckedWithAnEmptyPassword) {
    auto& origin = tests::support::PageOrigin::Shared();
    if (!origin.nginx) GTEST_SKIP() << "nginx missing";
    // SOCKS4 has a user id but no password field, so a user can only match with an empty password
    // in the store.
    Server server(listenerauth::NewAuthStore(tests::StaticUsers({{"alice", ""}})));
    std::string url = "http://localhost:" + std::to_string(origin.nginx->Port()) + "/page.bin";
    std::string proxy = "127.0.0.1:" + std::to_string(server.port);
    CurlResult ok = Curl({"--socks4a", proxy, "--proxy-user", "alice:", url});
    EXPECT_TRUE(ok.body == origin.page) << ok.err;
    EXPECT_EQ(server.tunnel->Seen().back().InUser, "alice");
    // SOCKS4a requests are reported as Socks4 too; there is no type of their own in what the
    // tunnel sees.
    EXPECT_EQ(server.tunnel->Seen().back().Type, constant::Type::Socks4);
    EXPECT_NE(Curl({"--socks4a", proxy, "--proxy-user", "bob:", url}).exitCode, 0);
    // Still one after bob's attempt: the refused request never became a stream in the tunnel.
    EXPECT_EQ(server.tunnel->streams.load(), 1);
}

TEST_F(Socks, UdpAssociateCarriesDnsToDnsmasq) {
    if (std::string why = tests::dns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    auto dns = tests::dns::Dnsmasq::Start({"--address=/a.example/10.0.0.1"});
    ASSERT_TRUE(dns);
    Server server;
    // Through an association, and from a sender without one: a relay without users serves every
    // sender the LAN lists admit.
    for (bool associate : {true, false}) {
        SCOPED_TRACE(associate);
        Answer a = RunSync(Ask(server.port, associate, std::nullopt, dns->Port(), 0x4242));
        ASSERT_EQ(a.err, "");
        // The reply's SOCKS5 header names the server that answered, not the relay that passed the
        // answer on.
        EXPECT_EQ(a.from, dns->Addr());
        // A DNS header is 12 bytes; the id compared next is its first two.
        ASSERT_GE(a.payload.size(), 12u);
        EXPECT_EQ(a.payload.substr(0, 2), "\x42\x42");
        EXPECT_NE(a.payload.find(std::string("\x0a\x00\x00\x01", 4)), std::string::npos);
    }
    for (const constant::MetadataFields& m : server.tunnel->Seen()) {
        EXPECT_EQ(m.NetWork, constant::NetWork::UDP);
        EXPECT_EQ(m.Type, constant::Type::Socks5);
        // No additions were passed to the listener, so its default name is expected.
        EXPECT_EQ(m.InName, "DEFAULT-SOCKS");
        EXPECT_EQ(m.InPort, server.port);
    }
}

TEST_F(Socks, WithUsersOnlyAuthenticatedAssociationsAreRelayed) {
    if (std::string why = tests::dns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    auto dns = tests::dns::Dnsmasq::Start({"--address=/a.example/10.0.0.1"});
    ASSERT_TRUE(dns);
    auto store = listenerauth::NewAuthStore(tests::StaticUsers({{"alice", "s3cret"}}));
    // The two relays share the user store but not their associations, so authenticating at one
    // must not open the other.
    Server server(store), other(store);
    // A datagram to a relay on which no association is ever opened is dropped, whenever it is read.
    {
        net::PacketConnPtr pc = *net::ListenUDP(tests::Loopback(0));
        std::string d = Datagram(socks5::ParseAddr(dns->Addr()), Query(1));
        // Waits only for the send. The datagram goes out first and its count is checked last,
        // which leaves the other relay the time of both Ask calls to read it.
        RunSync([&]() -> runtime::Task<void> {
            (void)co_await pc->WriteTo(std::span(reinterpret_cast<const uint8_t*>(d.data()), d.size()),
                                       net::UDPAddr(tests::Loopback(other.port)));
        });
        (void)pc->Close();
    }
    // The wrong password fails in the handshake, so Ask returns before it sends a datagram.
    Answer wrong = RunSync(Ask(server.port, true, socks5::SocksUser{"alice", "nope"}, dns->Port(), 2));
    EXPECT_NE(wrong.err, "");
    Answer a = RunSync(Ask(server.port, true, socks5::SocksUser{"alice", "s3cret"}, dns->Port(), 3));
    ASSERT_EQ(a.err, "");
    // A plain literal would end at its leading zero byte and compare as empty, hence the length.
    EXPECT_EQ(a.payload.substr(0, 2), std::string("\x00\x03", 2));
    // Exactly one: the query with id 3.
    EXPECT_EQ(server.tunnel->packets.load(), 1);
    EXPECT_EQ(other.tunnel->packets.load(), 0);
}

TEST(SocksUDP, ClosedRelayFreesItsPort) {
    auto tunnel = std::make_shared<DirectTunnel>();
    Result<UDPListenerPtr> u = NewUDP("127.0.0.1:0", tunnel, {});
    ASSERT_TRUE(u) << u.Err().Message();
    // Address gives the port that was really bound, while RawAddress keeps the configured text
    // with its port 0.
    std::string addr = (*u)->Address();
    EXPECT_EQ((*u)->RawAddress(), "127.0.0.1:0");
    EXPECT_FALSE((*u)->Close());
    // The socket is closed on its loop, a moment after the call.
    EXPECT_TRUE(tests::Eventually([&] {
        // Each try binds the very address just given up; one that succeeds is closed again so the
        // test leaves no relay behind.
        Result<UDPListenerPtr> again = NewUDP(addr, tunnel, {});
        if (again) (void)(*again)->Close();
        return bool(again);
    }));
}

}  // namespace
}  // namespace core::sockslistener
