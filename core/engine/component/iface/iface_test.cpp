#include "core/engine/component/iface/iface.h"

#include <net/if.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/support/netns/netns.h"

namespace core::iface {
namespace {

netip::Prefix P(const char* s) { return *netip::ParsePrefix(s); }
netip::Addr A(const char* s) { return s ? *netip::ParseAddr(s) : netip::Addr(); }

std::string Picked(const Result<netip::Prefix>& r) { return r ? r->String() : r.Err().Message(); }

TEST(Iface, PickAddress) {
    Interface ifc;
    ifc.Addresses = {P("fe80::1/64"), P("169.254.1.1/16"), P("10.0.0.1/24"), P("2001:db8::1/64"),
                     P("192.168.1.1/24")};
    Interface linkLocalOnly;
    linkLocalOnly.Addresses = {P("fe80::1/64")};
    struct Case {
        const Interface* ifc;
        bool v4;
        const char* destination;
        const char* want;
    };
    const Case cases[] = {
        {&ifc, true, nullptr, "10.0.0.1/24"},            // no destination: first non-link-local
        {&ifc, true, "192.168.1.77", "192.168.1.1/24"},  // the prefix that contains it
        {&ifc, true, "169.254.3.3", "169.254.1.1/16"},   // a link-local prefix too
        {&ifc, true, "8.8.8.8", "10.0.0.1/24"},          // outside every prefix: the fallback
        {&ifc, false, nullptr, "2001:db8::1/64"},
        {&ifc, false, "fe80::99", "fe80::1/64"},
        {&ifc, false, "2001:db8::5", "2001:db8::1/64"},
        {&linkLocalOnly, false, "2001:db8::5", "addr not found"},
        {&linkLocalOnly, false, "fe80::2", "fe80::1/64"},
        {&linkLocalOnly, true, nullptr, "addr not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination ? c.destination : "none");
        auto got = c.v4 ? c.ifc->PickIPv4Addr(A(c.destination)) : c.ifc->PickIPv6Addr(A(c.destination));
        EXPECT_EQ(Picked(got), c.want);
    }
}

// The table as the system reports it, in a namespace with one interface up and one down.
class IfaceNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string why = tests::netns::Unsupported(); !why.empty()) GTEST_SKIP() << why;
        topo_ = std::make_unique<tests::netns::Topology>();
        auto& c = topo_->Client();
        c.Ip({"link", "add", "zvup", "type", "veth", "peer", "name", "zvpeer"});
        c.Ip({"addr", "add", "10.201.5.1/24", "dev", "zvup"});
        c.Ip({"-6", "addr", "add", "fd01:5::1/64", "dev", "zvup", "nodad"});
        c.Ip({"addr", "add", "10.201.6.1/24", "dev", "zvpeer"});
        c.Ip({"link", "set", "zvup", "up"});
        enter_ = std::make_unique<tests::netns::ScopedEnter>(c);
        FlushCache();
    }
    void TearDown() override {
        enter_.reset();
        FlushCache();
        topo_.reset();
    }
    std::unique_ptr<tests::netns::Topology> topo_;
    std::unique_ptr<tests::netns::ScopedEnter> enter_;
};

TEST_F(IfaceNetns, UpAndDownInterfaces) {
    auto all = Interfaces();
    ASSERT_TRUE(all.Ok()) << all.Err().Message();
    for (const char* name : {"lo", "zvup", "zvpeer"}) EXPECT_EQ((*all)->count(name), 1u) << name;

    auto up = ResolveInterface("zvup");
    ASSERT_TRUE(up.Ok());
    EXPECT_EQ((*up)->Index, static_cast<int64_t>(if_nametoindex("zvup")));
    EXPECT_EQ((*up)->MTU, 1500);
    EXPECT_EQ((*up)->HardwareAddr.size(), 6u);
    EXPECT_TRUE((*up)->Flags & FlagUp);
    EXPECT_TRUE((*up)->Flags & FlagBroadcast);
    EXPECT_FALSE((*up)->Flags & FlagLoopback);
    const auto& addrs = (*up)->Addresses;
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), P("10.201.5.1/24")), addrs.end());
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), P("fd01:5::1/64")), addrs.end());
    auto lo = ResolveInterface("lo");
    ASSERT_TRUE(lo.Ok());
    EXPECT_TRUE((*lo)->Flags & FlagLoopback);
    EXPECT_TRUE((*lo)->HardwareAddr.empty());

    // A down interface is found by name only.
    auto down = ResolveInterface("zvpeer");
    ASSERT_TRUE(down.Ok());
    EXPECT_FALSE((*down)->Flags & FlagUp);
    EXPECT_EQ(ResolveInterfaceByAddr(A("10.201.6.1")).Err().Message(), "interface not found");
    EXPECT_FALSE(*IsLocalIp(A("10.201.6.1")));

    EXPECT_EQ(ResolveInterface("zvnone").Err().Message(), "interface not found");
    EXPECT_EQ(ResolveInterface(std::string(4096, 'x')).Err().Message(), "interface not found");
    EXPECT_EQ(ResolveInterface("").Err().Message(), "interface not found");
}

TEST_F(IfaceNetns, LookupsByAddress) {
    struct Case {
        const char* addr;
        const char* iface;  // nullptr: not found
        bool local;
    };
    const Case cases[] = {
        {"10.201.5.1", "zvup", true},    // owned exactly
        {"10.201.5.77", "zvup", false},  // inside its prefix
        {"fd01:5::9", "zvup", false},   {"127.0.0.1", "lo", true},
        {"127.9.9.9", "lo", false},     {"::ffff:10.201.5.1", nullptr, false},  // no unmapping
        {"10.201.7.1", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr);
        auto ifc = ResolveInterfaceByAddr(A(c.addr));
        if (c.iface) {
            ASSERT_TRUE(ifc.Ok()) << ifc.Err().Message();
            EXPECT_EQ((*ifc)->Name, c.iface);
        } else {
            EXPECT_EQ(ifc.Err().Message(), "interface not found");
        }
        auto local = IsLocalIp(A(c.addr));
        ASSERT_TRUE(local.Ok());
        EXPECT_EQ(*local, c.local);
    }
}

// Look-ups reuse the table for 20 s; FlushCache makes the next one read the system.
TEST_F(IfaceNetns, TableIsCachedUntilFlushed) {
    ASSERT_TRUE(ResolveInterface("zvup").Ok());
    topo_->Client().Ip({"link", "add", "zvnew", "type", "veth", "peer", "name", "zvnewpeer"});
    EXPECT_EQ(ResolveInterface("zvnew").Err().Message(), "interface not found");
    auto before = ResolveInterface("zvup");
    FlushCache();
    EXPECT_TRUE(ResolveInterface("zvnew").Ok());
    auto after = ResolveInterface("zvup");
    ASSERT_TRUE(before.Ok() && after.Ok());
    EXPECT_NE(before->get(), after->get()) << "a refresh builds new records";
    EXPECT_EQ(ResolveInterface("zvup")->get(), after->get()) << "records are shared, not copied";
}

}  // namespace
}  // namespace core::iface
