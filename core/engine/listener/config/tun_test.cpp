#include "core/engine/listener/config/tun.h"

#include <gtest/gtest.h>

namespace core::listenerconfig {
namespace {

netip::Prefix P(const char* text) { return *netip::ParsePrefix(text); }

TEST(TunRecord, SortMakesListsOfTheSameEntriesEqual) {
    Tun a, b;
    a.DNSHijack = std::vector<std::string>{"b:53", "a:53"};
    b.DNSHijack = std::vector<std::string>{"a:53", "b:53"};
    a.IncludeUID = std::vector<uint32_t>{20, 3};
    b.IncludeUID = std::vector<uint32_t>{3, 20};
    a.RouteAddress = std::vector<netip::Prefix>{P("fd00::/8"), P("10.0.0.0/16"), P("10.0.0.0/8"), P("1.0.0.0/16")};
    b.RouteAddress = std::vector<netip::Prefix>{P("10.0.0.0/8"), P("1.0.0.0/16"), P("10.0.0.0/16"), P("fd00::/8")};
    EXPECT_FALSE(a.Equal(b));
    a.Sort();
    b.Sort();
    EXPECT_TRUE(a.Equal(b));
    EXPECT_EQ((*a.RouteAddress)[0].String(), "10.0.0.0/8");
    EXPECT_EQ((*a.RouteAddress)[1].String(), "1.0.0.0/16");
    EXPECT_EQ((*a.RouteAddress)[3].String(), "fd00::/8");
}

TEST(TunRecord, EqualityLeavesOutThePortExclusionsOnly) {
    Tun base;
    base.Enable = true;
    struct Case {
        const char* what;
        void (*change)(Tun&);
        bool equal;
    } cases[] = {
        {"exclude-dst-port", [](Tun& t) { t.ExcludeDstPort = std::vector<uint16_t>{80}; }, true},
        {"exclude-src-port-range", [](Tun& t) { t.ExcludeSrcPortRange = std::vector<std::string>{"1:2"}; }, true},
        {"enable", [](Tun& t) { t.Enable = false; }, false},
        {"loopback order",
         [](Tun& t) { t.LoopbackAddress = std::vector<netip::Addr>{*netip::ParseAddr("10.7.0.2")}; }, false},
        {"mtu", [](Tun& t) { t.MTU = 1400; }, false},
        {"stack", [](Tun& t) { t.Stack = constant::TUNStack::System; }, false},
        {"empty list", [](Tun& t) { t.RouteAddress = std::vector<netip::Prefix>{}; }, true},
    };
    for (const Case& c : cases) {
        Tun changed = base;
        c.change(changed);
        EXPECT_EQ(base.Equal(changed), c.equal) << c.what;
        EXPECT_EQ(changed.Equal(base), c.equal) << c.what;
    }
    Tun x = base, y = base;
    x.LoopbackAddress = std::vector<netip::Addr>{*netip::ParseAddr("10.7.0.2"), *netip::ParseAddr("10.7.0.3")};
    y.LoopbackAddress = std::vector<netip::Addr>{*netip::ParseAddr("10.7.0.3"), *netip::ParseAddr("10.7.0.2")};
    x.Sort();
    y.Sort();
    EXPECT_FALSE(x.Equal(y));  // the loopback list keeps its order
}

}  // namespace
}  // namespace core::listenerconfig
