/*
 * Checks the dialers against a fake proxy that keeps the metadata record it was given, so that
 * each test can dial and then look at what reached the adapter. The Dial and Listen helpers run
 * the coroutine calls to their end on the test's thread of control. The fixture clears the
 * process-wide trackers after each test, because the tests install callbacks that refer to their
 * own local counters. Covered are stream and UDP dials, the lookup by name in a changing table,
 * and destination records.
 */
#include "core/engine/component/proxydialer/proxydialer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/engine/common/runtime/task.h"
#include "tests/support/stubs/stub_conn.h"

namespace core::proxydialer {
namespace {

using runtime::RunSync;
using tests::stubs::StubConn;
using tests::stubs::StubPacketConn;

// An adapter that records the metadata of each call and hands out stub connections.
class FakeProxy final : public constant::Proxy {
  public:
    explicit FakeProxy(std::string name) : name_(std::move(name)) {}

    Task<Result<constant::ConnPtr>> DialContext(ContextPtr, constant::MetadataPtr m) override {
        // Stored before the error check, so a failed dial leaves its record behind as well. The
        // pointer is shared with the dialer, which makes later changes to the record visible to
        // the test.
        last = m;
        if (dialErr) co_return dialErr;
        co_return constant::ConnPtr(std::make_shared<StubConn>());
    }
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr, constant::MetadataPtr m) override {
        last = m;
        // Each call makes a new stub, so the close count and last target seen through packet
        // belong to the latest call alone.
        packet = std::make_shared<StubPacketConn>();
        // Copied when the stub is made: a test has to set resolveErr before the dial that should
        // fail.
        packet->resolveErr = resolveErr;
        packet->resolved = *netip::ParseAddr("198.51.100.7");
        co_return constant::PacketConnPtr(packet);
    }
    std::string Addr() const override { return ""; }
    Error Close() override { return {}; }
    bool IsL3Protocol(const constant::Metadata&) const override { return false; }
    Result<nlohmann::ordered_json> MarshalJSON() const override { return nlohmann::ordered_json::object(); }
    std::string Name() const override { return name_; }
    constant::ProxyInfo ProxyInfo() const override { return {}; }
    bool SupportUDP() const override { return true; }
    bool SupportUOT() const override { return false; }
    constant::AdapterType Type() const override { return constant::AdapterType::Direct; }
    constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
    constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
    bool AliveForTestUrl(const std::string&) const override { return true; }
    std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
    std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
    uint16_t LastDelayForTestUrl(const std::string&) const override { return 0; }
    Task<Result<uint16_t>> URLTest(ContextPtr, std::string, utils::IntRanges<uint16_t>) override {
        co_return 0;
    }

    constant::MetadataPtr last;
    std::shared_ptr<StubPacketConn> packet;
    Error dialErr;
    Error resolveErr;

  private:
    std::string name_;
};

// Derives from the base tunnel directly, so the cast to proxydialer's Tunnel fails and the by-name
// dialer must report the type.
class BareTunnel : public constant::Tunnel {
  public:
    Task<void> HandleTCPConn(net::ConnPtr, constant::MetadataPtr) override { co_return; }
    void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
    // The return type is a reference and there is no table to refer to; a dialer that asked for
    // one would end the test run.
    constant::NatTable& NatTable() override { std::abort(); }
};

class FakeTunnel final : public Tunnel {
  public:
    Task<void> HandleTCPConn(net::ConnPtr, constant::MetadataPtr) override { co_return; }
    void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
    constant::NatTable& NatTable() override { std::abort(); }
    std::map<std::string, constant::ProxyPtr> Proxies() override { return proxies; }
    // Public so that a test can add and remove proxies between two dials of the same dialer.
    std::map<std::string, constant::ProxyPtr> proxies;
};

// The lambda captures by reference, which holds because RunSync gives the result only once the
// coroutine has finished and the arguments outlive that call.
Result<net::ConnPtr> Dial(constant::Dialer& d, std::string network, std::string address) {
    return RunSync([&]() -> Task<Result<net::ConnPtr>> {
        co_return co_await d.DialContext(runtime::Context::Background(), network, address);
    });
}

Result<net::PacketConnPtr> Listen(constant::Dialer& d, std::string network, netip::AddrPort remote) {
    return RunSync([&]() -> Task<Result<net::PacketConnPtr>> {
        co_return co_await d.ListenPacket(runtime::Context::Background(), network, "", remote);
    });
}

class ProxyDialer : public ::testing::Test {
  protected:
    // The trackers capture counters on the stack of the test body, which are gone by now, so they
    // must not remain installed for the next test.
    void TearDown() override {
        SetTrackers(nullptr, nullptr);
        runtime::Shutdown();
    }
};

TEST_F(ProxyDialer, DialsTheAdapterAsInnerTraffic) {
    auto proxy = std::make_shared<FakeProxy>("up");
    int tracked = 0;
    SetTrackers(
        [&](constant::ConnPtr c, constant::MetadataPtr) {
            ++tracked;
            return c;
        },
        nullptr);
    auto plain = New(proxy, false);
    Result<net::ConnPtr> c = Dial(*plain, "tcp", "example.com:443");
    ASSERT_TRUE(c.Ok());
    // An assertion that stops the test, since the lines below dereference last.
    ASSERT_TRUE(proxy->last);
    EXPECT_EQ(proxy->last->Type, constant::Type::Inner);
    EXPECT_EQ(proxy->last->Host, "example.com");
    EXPECT_EQ(proxy->last->DstPort, 443);
    // A tracker is installed, but a dialer made without statistic does not call it.
    EXPECT_EQ(tracked, 0);
    auto counted = New(proxy, true);
    // A bracketed literal ends up in DstIP, where the name of the dial before went into Host.
    ASSERT_TRUE(Dial(*counted, "tcp", "[2001:db8::1]:80").Ok());
    EXPECT_EQ(proxy->last->DstIP.String(), "2001:db8::1");
    EXPECT_EQ(tracked, 1);

    // The missing port is found while the address is parsed, before the adapter is called; the
    // adapter's own error further down comes through with its text unchanged.
    EXPECT_EQ(Dial(*plain, "tcp", "no-port").Err().Message(), "address no-port: missing port in address");
    proxy->dialErr = errors::New("upstream down");
    EXPECT_EQ(Dial(*plain, "tcp", "example.com:443").Err().Message(), "upstream down");
}

TEST_F(ProxyDialer, UDPThroughTheAdapter) {
    auto proxy = std::make_shared<FakeProxy>("up");
    auto d = New(proxy, false);
    // A host name is resolved through the proxy; the connection then writes to that one address.
    Result<net::ConnPtr> c = Dial(*d, "udp", "dns.example:53");
    ASSERT_TRUE(c.Ok()) << c.Err().Message();
    EXPECT_EQ(proxy->last->NetWork, constant::NetWork::UDP);
    EXPECT_EQ((*c)->RemoteAddr()->String(), "198.51.100.7:53");
    // Declared outside the coroutine because Write gets only a view of these bytes.
    std::string q = "q";
    RunSync([&]() -> Task<void> {
        net::IoResult w = co_await (*c)->Write({reinterpret_cast<const uint8_t*>(q.data()), q.size()});
        EXPECT_TRUE(w.err.IsNil());
    });
    EXPECT_EQ(proxy->packet->lastTo, "198.51.100.7:53");

    // A failed resolution closes the packet connection.
    proxy->resolveErr = errors::New("can't resolve ip: no answer");
    c = Dial(*d, "udp", "dns.example:53");
    EXPECT_EQ(c.Err().Message(), "can't resolve ip: no answer");
    // packet is now the stub of the second dial, so the count of 1 is that of the failed
    // resolution.
    EXPECT_EQ(proxy->packet->closes.load(), 1);

    // resolveErr is still set here. ListenPacket succeeds all the same, since it receives an
    // address and resolves nothing.
    Result<net::PacketConnPtr> pc = Listen(*d, "udp", *netip::ParseAddrPort("192.0.2.1:123"));
    ASSERT_TRUE(pc.Ok());
    EXPECT_EQ(proxy->last->Type, constant::Type::Inner);
    EXPECT_EQ(proxy->last->RemoteAddress(), "192.0.2.1:123");
    EXPECT_EQ(Listen(*d, "tcp", {}).Err().Message(), "proxyDialer only support udp network, but got: tcp");
}

TEST_F(ProxyDialer, ByNameFollowsTheProxyTable) {
    auto tunnel = std::make_shared<FakeTunnel>();
    auto d = NewByName("relay", tunnel);
    // The table is still empty: making the dialer succeeded, and the missing name shows up only at
    // the dial.
    EXPECT_EQ(Dial(*d, "tcp", "example.com:443").Err().Message(), "proxyName[relay] not found");
    EXPECT_EQ(Listen(*d, "udp", {}).Err().Message(), "proxyName[relay] not found");

    auto proxy = std::make_shared<FakeProxy>("relay");
    tunnel->proxies["relay"] = proxy;
    int tracked = 0;
    SetTrackers(
        [&](constant::ConnPtr c, constant::MetadataPtr) {
            ++tracked;
            return c;
        },
        [&](constant::PacketConnPtr c, constant::MetadataPtr) {
            ++tracked;
            return c;
        });
    ASSERT_TRUE(Dial(*d, "tcp", "example.com:443").Ok());
    ASSERT_TRUE(Listen(*d, "udp", *netip::ParseAddrPort("192.0.2.1:123")).Ok());
    // One count comes from the stream dial and one from the packet connection, each through its
    // own callback.
    EXPECT_EQ(tracked, 2) << "connections through a named proxy are listed";

    // The same dialer loses the proxy again, which shows that it keeps no proxy from an earlier
    // call.
    tunnel->proxies.clear();
    EXPECT_EQ(Dial(*d, "tcp", "example.com:443").Err().Message(), "proxyName[relay] not found");

    auto bare = NewByName("relay", std::make_shared<BareTunnel>());
    std::string msg = Dial(*bare, "tcp", "example.com:443").Err().Message();
    // rfind from position 0 tests for a prefix. The type name after the "*" carries its namespace,
    // so the class name is searched for separately.
    EXPECT_EQ(msg.rfind("tunnel is invalid, must be proxydialer.Tunnel, but got: *", 0), 0u) << msg;
    EXPECT_NE(msg.find("BareTunnel"), std::string::npos) << msg;
    EXPECT_EQ(Dial(*NewByName("relay", nullptr), "tcp", "example.com:443").Err().Message(),
              "tunnel is invalid, must be proxydialer.Tunnel, but got: <nil>");
}

TEST_F(ProxyDialer, DestinationRecords) {
    auto proxy = std::make_shared<FakeProxy>("up");
    auto d = NewDestinationDialer(New(proxy, false));
    // EXPECT is used inside the coroutine because a failed ASSERT does a plain return, which a
    // coroutine does not allow.
    RunSync([&]() -> Task<void> {
        auto ctx = runtime::Context::Background();
        Result<net::ConnPtr> c = co_await d->DialContext(ctx, "tcp", net::SocksAddr("example.com", 443));
        EXPECT_TRUE(c.Ok());
        EXPECT_EQ(proxy->last->RemoteAddress(), "example.com:443");
        c = co_await d->DialContext(ctx, "tcp", net::SocksAddr(*netip::ParseAddr("2001:db8::1"), 80));
        // The IPv6 address gets its brackets when it is joined with the port: 2001:db8::1 and 80
        // give "[2001:db8::1]:80".
        EXPECT_EQ(proxy->last->RemoteAddress(), "[2001:db8::1]:80");
        Result<net::PacketConnPtr> pc =
            co_await d->ListenPacket(ctx, net::SocksAddr(*netip::ParseAddr("192.0.2.1"), 53));
        EXPECT_TRUE(pc.Ok());
        EXPECT_EQ(proxy->last->RemoteAddress(), "192.0.2.1:53");
        EXPECT_EQ(proxy->last->NetWork, constant::NetWork::UDP);
    });
}

}  // namespace
}  // namespace core::proxydialer
