// The Hysteria 2 outbound's settings: the hop intervals, ports, rates and sizes it works out from a
// mapping, and what it refuses. (Its traffic runs between two cores in the end-to-end tests.)

#include "core/engine/adapter/outbound/hysteria2.h"

#include <gtest/gtest.h>

#include "core/engine/common/quic/quic.h"

namespace core::adapter::outbound {
namespace {

// The smallest option set used as a valid base, so each test changes just what it is about.
Hysteria2Option Minimal() {
    Hysteria2Option o;
    o.Name = "h";
    o.Server = "hy2.example";
    o.Port = 443;
    o.Password = "p";
    return o;
}

// Runs construction only and reads the derived values back through the accessors; nothing is
// dialled.
TEST(Hysteria2Outbound, HopIntervalsPortsAndRates) {
    using std::chrono::seconds;
    struct Case {
        const char* ports;
        const char* interval;
        // Bounds in seconds as they should be after defaults and clamping, not as written in the
        // interval text.
        int64_t lo, hi;
        size_t count;
    };
    // The rows cover an unset interval (30), one below the floor (3 becomes 5), a zero start (0-60
    // becomes 30 to 60) and a reversed range (20-10 becomes 10 to 20). The last list counts 443,
    // 8443, 9000 and 9001.
    const Case cases[] = {
        {"", "", 0, 0, 0},  // no list: no hopping at all
        {"", "10-20", 0, 0, 0},
        {"5000-5002", "", 30, 30, 3},
        {"5000-5002", "3", 5, 5, 3},
        {"5000-5002", "10-20", 10, 20, 3},
        {"5000-5002", "0-60", 30, 60, 3},
        {"443,8443/9000-9001", "20-10", 10, 20, 4},
    };
    for (const Case& c : cases) {
        // Names the failing row, since the checks below are shared by all of them.
        SCOPED_TRACE(std::string(c.ports) + " / " + c.interval);
        Hysteria2Option o = Minimal();
        o.Ports = c.ports;
        o.HopInterval = c.interval;
        auto h = NewHysteria2(o);
        // The fatal form is needed: the lines after it dereference the result.
        ASSERT_TRUE(h) << h.Err().Message();
        EXPECT_EQ((*h)->ServerPorts().size(), c.count);
        EXPECT_EQ((*h)->HopIntervalMin(), seconds(c.lo));
        EXPECT_EQ((*h)->HopIntervalMax(), seconds(c.hi));
    }
    Hysteria2Option o = Minimal();
    // Without a single port the list must supply the address. The reversed range comes out
    // ascending, so its lowest port is dialled first.
    o.Port = 0;
    o.Ports = "5000-4998";
    auto listed = NewHysteria2(o);
    ASSERT_TRUE(listed) << listed.Err().Message();
    EXPECT_EQ((*listed)->ServerPorts(), (std::vector<uint16_t>{4998, 4999, 5000}));
    EXPECT_EQ((*listed)->Addr(), "hy2.example:4998");

    o = Minimal();
    o.Up = "100 Mbps";
    o.Down = "not a rate";
    auto rates = NewHysteria2(o);
    ASSERT_TRUE(rates) << rates.Err().Message();
    // 100 Mbps is 100,000,000 bits, or 12,500,000 bytes, each second.
    EXPECT_EQ((*rates)->SendBps(), 12500000u);
    // An unreadable rate counts as unset and does not make construction fail.
    EXPECT_EQ((*rates)->ReceiveBps(), 0u);
    EXPECT_EQ((*rates)->UdpMTU(), 1197);
    EXPECT_TRUE((*rates)->QuicConfig().enableDatagrams);
    EXPECT_EQ((*rates)->QuicConfig().congestion, quic::Congestion::Bbr);
    EXPECT_TRUE((*rates)->SupportUDP());
    EXPECT_EQ((*rates)->Type(), constant::AdapterType::Hysteria2);

    o = Minimal();
    // An IPv6 literal has colons of its own, so the address must gain brackets before the port is
    // added.
    o.Server = "::1";
    o.UdpMTU = 1300;
    auto v6 = NewHysteria2(o);
    ASSERT_TRUE(v6) << v6.Err().Message();
    EXPECT_EQ((*v6)->Addr(), "[::1]:443");
    EXPECT_EQ((*v6)->UdpMTU(), 1300);
}

// An empty stun leaves the server list empty instead of holding one empty entry, which lets a case
// reach the missing STUN server error.
Hysteria2RealmOption Realm(std::string url, std::string id, std::string stun) {
    Hysteria2RealmOption r;
    r.Enable = true;
    r.ServerURL = std::move(url);
    r.RealmID = std::move(id);
    if (!stun.empty()) r.STUNServers = {std::move(stun)};
    return r;
}

TEST(Hysteria2Outbound, Refusals) {
    struct Case {
        // Applied to a fresh minimal option set, so the expected error comes from this edit alone.
        std::function<void(Hysteria2Option&)> set;
        std::string want;
    };
    const Case cases[] = {
        {[](Hysteria2Option& o) { o.Obfs = "salamander"; }, "missing obfs password"},
        {[](Hysteria2Option& o) { o.Obfs = "gecko"; }, "missing obfs password"},
        {[](Hysteria2Option& o) {
             // The password is given so that the earlier password check passes and the spelling of
             // the type is what fails.
             o.Obfs = "Salamander";
             o.ObfsPassword = "secret";
         },
         "unknown obfs type: Salamander"},
        {[](Hysteria2Option& o) {
             o.Obfs = "Gecko";
             o.ObfsPassword = "secret";
         },
         "unknown obfs type: Gecko"},
        {[](Hysteria2Option& o) {
             o.Obfs = "gecko";
             o.ObfsPassword = "secret";
             // The maximum stays unset, yet this minimum alone is enough to be refused.
             o.ObfsMinPacketSize = 1300;
         },
         "gecko: invalid packet size range"},
        {[](Hysteria2Option& o) {
             o.Obfs = "gecko";
             o.ObfsPassword = "secret";
             o.ObfsMaxPacketSize = 2049;
         },
         "gecko: invalid packet size range"},
        {[](Hysteria2Option& o) {
             o.Obfs = "gecko";
             o.ObfsPassword = "secret";
             o.ObfsMinPacketSize = -1;
         },
         "gecko: invalid packet size range"},
        {[](Hysteria2Option& o) { o.Port = 0; }, "invalid port"},
        {[](Hysteria2Option& o) {
             // "*" parses without an error but adds no port, so the refusal comes from the later
             // port check.
             o.Port = 0;
             o.Ports = "*";
         },
         "invalid port"},
        {[](Hysteria2Option& o) { o.Ports = "a-b-c"; }, "invalid range: a-b-c"},
        {[](Hysteria2Option& o) {
             // A port list is needed here, because the interval is not parsed without one.
             o.Ports = "5000";
             o.HopInterval = "x";
         },
         "invalid range: x"},
        // The realm settings' errors, in the order they are checked; then the TLS settings' own.
        {[](Hysteria2Option& o) { o.RealmOpts = Realm("", "r", "127.0.0.1:3478"); }, "control server URL is required"},
        {[](Hysteria2Option& o) { o.RealmOpts = Realm("http://127.0.0.1:1", "", "127.0.0.1:3478"); },
         "realm ID is required"},
        {[](Hysteria2Option& o) { o.RealmOpts = Realm("http://127.0.0.1:1", "r", ""); },
         "at least one STUN server is required"},
        {[](Hysteria2Option& o) {
             // The required realm values are all filled in, so checking gets as far as the
             // fingerprint, where "z" is not a hex digit.
             o.RealmOpts = Realm("https://127.0.0.1:1", "r", "127.0.0.1:3478");
             o.RealmOpts.Fingerprint = "zz";
         },
         "fingerprint string decode error: encoding/hex: invalid byte: U+007A 'z'"},
    };
    for (const Case& c : cases) {
        Hysteria2Option o = Minimal();
        c.set(o);
        auto h = NewHysteria2(o);
        ASSERT_FALSE(h) << c.want;
        // The whole text is compared, so rewording an error message breaks this test.
        EXPECT_EQ(h.Err().Message(), c.want);
    }
}

}  // namespace
}  // namespace core::adapter::outbound
