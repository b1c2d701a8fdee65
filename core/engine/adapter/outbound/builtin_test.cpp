#include "core/engine/adapter/outbound/builtin.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/engine/adapter/outbound/testing.h"
#include "core/engine/common/dnsmsg/dnsmsg.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "tests/support/shadowsocks_peers.h"

namespace core::adapter::outbound {
namespace {

using runtime::RunSync;
using testing_support::Echo;
using testing_support::Meta;

using testing_support::Bytes;

TEST(Builtin, InstancesAndTheirJson) {
    struct Case {
        ProxyAdapterPtr adapter;
        std::string name, type;
        bool zeroId;
    };
    // zeroId is true for the two pass outbounds, whose id is fixed at all zeros; the other four
    // must report something else.
    const Case cases[] = {
        {NewDirect(), "DIRECT", "Direct", false}, {NewCompatible(), "COMPATIBLE", "Compatible", false},
        {NewReject(), "REJECT", "Reject", false}, {NewRejectDrop(), "REJECT-DROP", "RejectDrop", false},
        {NewPass(), "PASS", "Pass", true},        {NewPassRule(), "PASS-RULE", "PassRule", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.adapter->Name(), c.name);
        EXPECT_TRUE(c.adapter->SupportUDP()) << c.name;
        EXPECT_FALSE(c.adapter->SupportUOT()) << c.name;
        EXPECT_EQ(c.adapter->Addr(), "");
        Result<nlohmann::ordered_json> j = c.adapter->MarshalJSON();
        ASSERT_TRUE(j.Ok());
        std::vector<std::string> keys;
        for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
        // An ordered_json iterates in insertion order, so this pins the order of the keys as well
        // as the set: type, then id, and nothing after them.
        EXPECT_EQ(keys, (std::vector<std::string>{"type", "id"})) << c.name;
        EXPECT_EQ((*j)["type"], c.type);
        const std::string id = (*j)["id"];
        // Comparing two booleans catches both mistakes: a pass outbound with a generated id, and
        // another outbound with the zero one.
        EXPECT_EQ(id == "00000000-0000-0000-0000-000000000000", c.zeroId) << c.name << " " << id;
    }
    EXPECT_TRUE(NewDirect()->IsL3Protocol(constant::Metadata()));
    // Name and type agree between the two instances, so the difference must come from the id,
    // which is made anew per instance.
    EXPECT_NE(NewDirect()->MarshalJSON()->dump(), NewDirect()->MarshalJSON()->dump());
}

TEST(Builtin, DirectFromAMappingKeepsItsSettingsButNoDialerProxy) {
    DirectOption o;
    o.Name = "home";
    o.ProviderName = "pd";
    o.RoutingMark = 9;
    o.DialerProxy = "elsewhere";
    auto d = NewDirectWithOption(o);
    EXPECT_EQ(d->Name(), "home");
    EXPECT_EQ(d->ProxyInfo().ProviderName, "pd");
    EXPECT_EQ(d->ProxyInfo().RoutingMark, 9);
    // The name, provider and routing mark survive, but "elsewhere" must be gone: a direct outbound
    // that kept it would be sent through another outbound.
    EXPECT_EQ(d->ProxyInfo().DialerProxy, "");
    EXPECT_EQ(d->BaseDialer(), nullptr);
}

TEST(Builtin, DirectCarriesBytesAndRefusesItsOwnConnections) {
    tests::LoopbackServer echo(Echo);
    auto direct = NewDirect();
    RunSync([&]() -> Task<void> {
        Result<constant::ConnPtr> c =
            co_await direct->DialContext(runtime::Context::Background(), Meta("", "127.0.0.1", echo.Port()));
        // The ASSERT macros contain a plain return, which a coroutine does not allow. Inside these
        // lambdas a fatal check is therefore an EXPECT followed by a co_return.
        EXPECT_TRUE(c.Ok()) << c.Err().Message();
        if (!c) co_return;
        constant::Conn& conn = **c;
        EXPECT_EQ(conn.Chains(), constant::Chain{"DIRECT"});
        EXPECT_EQ(conn.RemoteDestination(), "127.0.0.1");
        std::string payload = tests::PatternBody(100000);
        std::string got(payload.size(), '\0');
        EXPECT_FALSE((co_await conn.Write(Bytes(payload))).err);
        // A stream may return the 100000 bytes in pieces of any size, so one Read would not do;
        // ReadFull goes on until got is full.
        net::IoResult r =
            co_await net::ReadFull(conn, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
        EXPECT_FALSE(r.err);
        EXPECT_TRUE(got == payload);

        // A connection that comes from the socket just opened, as an inbound on the address it
        // dialled would see it, is the core talking to itself.
        auto loop = Meta("", "127.0.0.1", echo.Port());
        std::optional<netip::AddrPort> local = conn.LocalAddr()->AddrPort();
        loop->SrcIP = local->Address();
        loop->SrcPort = local->Port();
        loop->InIP = conn.RemoteAddr()->AddrPort()->Address();
        loop->InPort = conn.RemoteAddr()->AddrPort()->Port();
        Result<constant::ConnPtr> refused =
            co_await direct->DialContext(runtime::Context::Background(), loop);
        // The detector can be switched off for the whole run, and then the same dial has to
        // succeed, so both outcomes are covered.
        if (loopback::DisableLoopbackDetector()) {
            EXPECT_TRUE(refused.Ok());
        } else {
            EXPECT_EQ(refused.Err().Message(),
                      "reject loopback connection to: 127.0.0.1:" + std::to_string(echo.Port()));
        }
        conn.Close();
    });
}

TEST(Builtin, DirectDatagramsReachTheirDestination) {
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the chosen port is
    // read back from the local address below.
    Result<net::PacketConnPtr> server = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(server.Ok());
    const uint16_t port = (*server)->LocalAddr()->AddrPort()->Port();
    RunSync([&]() -> Task<void> {
        auto m = Meta("", "127.0.0.1", port);
        m->NetWork = constant::NetWork::UDP;
        // The temporary outbound lives until the end of the full expression, so it is still there
        // while the call is suspended.
        Result<constant::PacketConnPtr> pc =
            co_await NewDirect()->ListenPacketContext(runtime::Context::Background(), m);
        EXPECT_TRUE(pc.Ok()) << pc.Err().Message();
        if (!pc) co_return;
        std::string hello = "one datagram";
        EXPECT_FALSE((co_await (*pc)->WriteTo(Bytes(hello), m->UDPAddr())).err);
        uint8_t buf[64];
        tests::support::StrayDatagrams strays;
        net::ReadFromResult got =
            co_await tests::support::ReadFromPeer(**server, buf, (*pc)->LocalAddr(), strays);
        EXPECT_EQ(std::string(buf, buf + got.n), hello) << strays.Describe();
        // The reply goes to the address the server saw, which shows that the outbound's socket can
        // be reached from there.
        EXPECT_FALSE((co_await (*server)->WriteTo(std::span(buf, got.n), got.addr)).err);
        net::ReadFromResult back =
            co_await tests::support::ReadFromPeer(**pc, buf, (*server)->LocalAddr(), strays);
        EXPECT_EQ(std::string(buf, buf + back.n), hello) << strays.Describe();
        // A failed read may leave no address, so a null one is compared as an empty string instead
        // of being dereferenced.
        EXPECT_EQ(back.addr ? back.addr->String() : "", "127.0.0.1:" + std::to_string(port));
        EXPECT_EQ((*pc)->Chains(), constant::Chain{"DIRECT"});
        (*pc)->Close();
    });
    (*server)->Close();
}

TEST(Builtin, RejectAnswersLocally) {
    RunSync([&]() -> Task<void> {
        // Both are instances of Reject, so they share this behaviour; they differ in name and
        // identity.
        for (auto reject : {NewReject(), NewPass()}) {
            Result<constant::ConnPtr> c =
                co_await reject->DialContext(runtime::Context::Background(), Meta("example.test", "", 80));
            EXPECT_TRUE(c.Ok());
            uint8_t buf[16];
            EXPECT_TRUE(errors::Is((co_await (*c)->Read(buf)).err, errors::ErrEOF));
            net::IoResult w = co_await (*c)->Write(buf);
            // A stream write fails with EOF and reports no bytes taken, unlike the datagram write
            // below, which claims full success.
            EXPECT_EQ(w.n, 0u);
            EXPECT_TRUE(errors::Is(w.err, errors::ErrEOF));
            EXPECT_FALSE((*c)->Close());

            auto m = Meta("example.test", "", 53);
            Result<constant::PacketConnPtr> p =
                co_await reject->ListenPacketContext(runtime::Context::Background(), m);
            EXPECT_TRUE(p.Ok());
            // The destination had a host but no IP. Listening fills in the unspecified address in
            // the caller's own metadata, so later code has a valid IP to work with.
            EXPECT_EQ(m->DstIP.String(), "0.0.0.0");
            auto to = net::UDPAddr(netip::AddrPort(netip::Addr::IPv4Unspecified(), 53));
            // The 12 bytes are reported as sent although they go nowhere, and the following read
            // ends at once instead of waiting for a reply.
            EXPECT_EQ((co_await (*p)->WriteTo(std::span(buf, 12), to)).n, 12u);
            EXPECT_TRUE(errors::Is((co_await (*p)->ReadFrom(buf)).err, errors::ErrEOF));
            EXPECT_EQ((*p)->Chains(), constant::Chain{reject->Name()});
        }
    });
}

TEST(Builtin, RematchWritesWhatItWasGiven) {
    RematchOption none;
    none.Name = "again";
    Result<std::shared_ptr<Rematch>> bad = NewRematch(none);
    // Neither target is present, which would leave nothing to change before matching again, so
    // construction itself fails.
    EXPECT_EQ(bad.Err().Message(),
              "rematch again requires at least one of target-rematch-name or target-sub-rule");

    RematchOption sub = none;
    // An empty string still counts as a target: it passes the check above and later clears the
    // sub-rule. Testing for empty instead of absent would break this.
    sub.TargetSubRule = "";
    sub.ProviderName = "pd";
    Result<std::shared_ptr<Rematch>> r = NewRematch(sub);
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ((*r)->ProxyInfo().ProviderName, "pd");
    RunSync([&]() -> Task<void> {
        auto m = Meta("example.test", "", 80);
        m->SpecialRules = "old";
        m->RematchName = "kept";
        Result<constant::ConnPtr> c = co_await (*r)->DialContext(runtime::Context::Background(), m);
        EXPECT_TRUE(c.Ok());
        EXPECT_EQ(m->SpecialRules, "");  // present but empty is set
        // The option had no rematch name, so the old value stays: an absent target leaves its
        // field alone.
        EXPECT_EQ(m->RematchName, "kept");
        RematchOption named = none;
        named.TargetRematchName = "next";
        auto udp = Meta("example.test", "", 53);
        Result<constant::PacketConnPtr> p =
            co_await (*NewRematch(named))->ListenPacketContext(runtime::Context::Background(), udp);
        EXPECT_TRUE(p.Ok());
        EXPECT_EQ(udp->RematchName, "next");
        // Rematch leaves the destination unresolved, unlike Reject and Dns, which fill in an
        // address when they listen.
        EXPECT_FALSE(udp->DstIP.IsValid());
    });
}

// Answers every question with one A record.
class OneAnswer final : public resolver::Service {
  public:
    // Needs a question in the message, since the first one names the record. The reply's Id is
    // left unset, so the ids checked below have to be put in by the relay between this service and
    // the client.
    Task<Result<dnsmsg::Msg>> ServeMsg(ContextPtr, const dnsmsg::Msg& m) override {
        dnsmsg::Msg r;
        r.Answer.push_back(dnsmsg::NewA({m.Question[0].Name, dnsmsg::TypeA, dnsmsg::ClassINET, 60},
                                        netip::Addr::From4({192, 0, 2, 1})));
        co_return r;
    }
};

// A query of exactly size bytes: the rest is an additional TXT record.
std::vector<uint8_t> Query(const std::string& name, uint16_t id, size_t size = 0) {
    // With size 0, or one no larger than the plain query, the plain query is returned. A larger
    // size must leave at least 11 bytes for the extra record's fixed part.
    dnsmsg::Msg q;
    q.SetQuestion(name, dnsmsg::TypeA);
    q.Id = id;
    std::vector<uint8_t> packed = *q.Pack();
    if (size > packed.size()) {
        // The fixed part is 1 + 2 + 2 + 4 + 2 = 11 bytes. The plain query for big.example. takes
        // 12 + 13 + 4 = 29, so a size of 2049 leaves 2009 bytes of text data.
        size_t room = size - packed.size() - 11;  // root name, type, class, TTL, length
        std::vector<uint8_t> data;
        while (room > 0) {
            // TXT data is a run of strings, each with a length byte and at most 255 characters.
            // 2009 bytes become seven strings of 256 bytes with their length byte and a last one
            // of 217.
            size_t n = std::min<size_t>(room - 1, 255);
            data.push_back(uint8_t(n));
            data.insert(data.end(), n, 'x');
            room -= n + 1;
        }
        q.Extra.push_back(dnsmsg::RR{{".", dnsmsg::TypeTXT, dnsmsg::ClassINET, 0}, data});
        packed = *q.Pack();
    }
    return packed;
}

// Runs detached from the test body, so it takes its arguments by value and keeps them in its own
// frame. The signal fires even after a failed write, as EXPECT does not return, so the waiter
// cannot hang.
Task<void> WriteAll(constant::ConnPtr c, std::vector<uint8_t> data, runtime::Signal done) {
    EXPECT_FALSE((co_await c->Write(data)).err);
    done.Fire();
}

class DnsOutbound : public testing::Test {
  protected:
    // The service is global state; TearDown resets it so that the stub does not reach other tests.
    void SetUp() override { resolver::SetDefaultService(std::make_shared<OneAnswer>()); }
    void TearDown() override { resolver::SetDefaultService(nullptr); }
    // DnsOption is an aggregate with a base, so the inner braces initialise BasicOption and the
    // string is the name.
    std::shared_ptr<Dns> dns_ = NewDnsWithOption(DnsOption{{}, "dns-out"});
};

TEST_F(DnsOutbound, StreamAnswersEachFramedQueryInOrder) {
    RunSync([&]() -> Task<void> {
        Result<constant::ConnPtr> c =
            co_await dns_->DialContext(runtime::Context::Background(), Meta("", "127.0.0.2", 53));
        EXPECT_TRUE(c.Ok());
        if (!c) co_return;
        std::vector<uint8_t> framed;
        for (uint16_t id : {11, 12, 13}) {
            std::vector<uint8_t> q = Query("q" + std::to_string(id) + ".example.", id);
            // The length prefix is two bytes, high byte first: a 29-byte query is preceded by 0
            // and 29.
            framed.push_back(uint8_t(q.size() >> 8));
            framed.push_back(uint8_t(q.size()));
            framed.insert(framed.end(), q.begin(), q.end());
        }
        // The in-memory pair hands a write over only as the other side reads: write meanwhile.
        runtime::Signal written;
        runtime::Spawn(WriteAll(*c, std::move(framed), written));
        for (uint16_t id : {11, 12, 13}) {
            uint8_t head[2];
            EXPECT_FALSE((co_await net::ReadFull(**c, head)).err);
            // The shift binds tighter than the or, so this is high byte times 256 plus low byte.
            std::vector<uint8_t> body(size_t(head[0]) << 8 | head[1]);
            EXPECT_FALSE((co_await net::ReadFull(**c, body)).err);
            dnsmsg::Msg answer;
            EXPECT_FALSE(answer.Unpack(body));
            EXPECT_EQ(answer.Id, id);
            EXPECT_EQ(answer.Answer.size(), 1u);
        }
        // Closing earlier could fail a write still under way in the other task.
        co_await written.Wait();
        (*c)->Close();
    });
}

TEST_F(DnsOutbound, PacketsUpTo2048BytesAreAnswered) {
    RunSync([&]() -> Task<void> {
        auto m = Meta("", "", 53);
        Result<constant::PacketConnPtr> p =
            co_await dns_->ListenPacketContext(runtime::Context::Background(), m);
        EXPECT_TRUE(p.Ok());
        if (!p) co_return;
        EXPECT_EQ(m->DstIP.String(), "127.0.0.2");
        constant::PacketConn& pc = **p;
        auto to = net::UDPAddr(netip::AddrPort(netip::Addr::From4({127, 0, 0, 2}), 53));
        std::vector<uint8_t> tooBig = Query("big.example.", 1, 2049);
        std::vector<uint8_t> limit = Query("limit.example.", 2, 2048);
        EXPECT_EQ(tooBig.size(), 2049u);
        EXPECT_EQ(limit.size(), 2048u);
        EXPECT_EQ((co_await pc.WriteTo(tooBig, to)).n, 2049u);  // swallowed
        EXPECT_EQ((co_await pc.WriteTo(limit, to)).n, 2048u);
        uint8_t buf[2048];
        // The first answer to arrive carries id 2, so the 2049-byte query, though reported as
        // written, produced none.
        net::ReadFromResult r = co_await pc.ReadFrom(buf);
        EXPECT_FALSE(r.err);
        dnsmsg::Msg answer;
        EXPECT_FALSE(answer.Unpack(std::span(buf, r.n)));
        EXPECT_EQ(answer.Id, 2);
        EXPECT_EQ(r.addr ? r.addr->String() : "", "127.0.0.2:53");

        // A short buffer gets the first bytes; the rest of that answer is gone.
        EXPECT_FALSE((co_await pc.WriteTo(Query("a.example.", 3), to)).err);
        EXPECT_FALSE((co_await pc.WriteTo(Query("b.example.", 4), to)).err);
        uint8_t two[2];
        r = co_await pc.ReadFrom(two);
        EXPECT_EQ(r.n, 2u);
        r = co_await pc.ReadFrom(buf);
        EXPECT_FALSE(answer.Unpack(std::span(buf, r.n)));
        // The queries are answered on separate tasks, so either answer may come first. The first
        // two bytes of a DNS message are its id: whichever of 3 and 4 the short read got, the next
        // read must give the other, and the sum is 7.
        EXPECT_EQ(uint16_t(two[0] << 8 | two[1]) + answer.Id, 3 + 4);

        EXPECT_FALSE(pc.Close());
        // Close cancels the connection's context, which fails writes, and closes the answer queue,
        // which fails reads.
        EXPECT_TRUE(errors::Is((co_await pc.WriteTo(limit, to)).err, net::ErrClosed));
        EXPECT_TRUE(errors::Is((co_await pc.ReadFrom(buf)).err, net::ErrClosed));
    });
}

}  // namespace
}  // namespace core::adapter::outbound
