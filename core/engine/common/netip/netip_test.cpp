/*
 * Checks the address, prefix and host:port parsers by feeding them text and comparing results,
 * mostly after formatting them back to text. Tables of cases cover the round trips and rejections,
 * and single expectations cover classification, ordering and hashing. Results are dereferenced
 * directly where the input is expected to parse. IPv6 zone names are entered in a table that the
 * whole process shares, so the test that fills it runs in a child process.
 */
#include "core/engine/common/netip/netip.h"

#include <cstdlib>
#include <iostream>
#include <unordered_set>

#include <gtest/gtest.h>

namespace core::netip {
namespace {

// The two columns differ where the input is not in canonical form: hex digits come out in lower
// case, and the longest run of zero groups shrinks to a double colon.
TEST(Netip, ParseAndFormatRoundTrip) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"1.2.3.4", "1.2.3.4"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"10.0.100.9", "10.0.100.9"},
        {"::", "::"},
        {"::1", "::1"},
        {"2001:DB8::1", "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of two equal runs
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"1::", "1::"},
        {"0:0:0:0:0:0:0:0", "::"},
    };
    for (const auto& c : cases) {
        auto a = ParseAddr(c.in);
        ASSERT_TRUE(a.Ok()) << c.in << ": " << a.Err().Message();
        EXPECT_EQ(a->String(), c.out) << c.in;
        // Parsing the formatted text again shows that formatting loses nothing, the zone of
        // fe80::1%eth0 included.
        auto again = ParseAddr(a->String());
        ASSERT_TRUE(again.Ok());
        EXPECT_EQ(*again, *a);
    }
}

TEST(Netip, RejectsMalformed) {
    // Among the broken rules are an octet above 255, a leading zero in an octet, a second double
    // colon, nine groups, five hex digits in a group and an empty zone. Ports and brackets belong
    // to ParseAddrPort, so ParseAddr refuses them.
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "1.2.3.256", "01.2.3.4", "1..2.3", "::1::",
                            "1:2:3:4:5:6:7:8:9", "12345::", "fe80::1%", "abc", "1.2.3.4:80", "[::1]"}) {
        EXPECT_FALSE(ParseAddr(bad).Ok()) << bad;
    }
    EXPECT_EQ(ParseAddr("1.2.3").Err().Message(), "ParseAddr(\"1.2.3\"): IPv4 address too short");
}

TEST(Netip, UnmapAndClassify) {
    auto mapped = *ParseAddr("::ffff:10.0.0.1");
    EXPECT_TRUE(mapped.Is6());
    EXPECT_TRUE(mapped.Is4In6());
    // Equality here needs the address family to change too, since a mapped address and its plain
    // IPv4 form do not compare as the same family.
    EXPECT_EQ(mapped.Unmap(), *ParseAddr("10.0.0.1"));
    EXPECT_TRUE(mapped.Unmap().Is4());
    EXPECT_TRUE(ParseAddr("127.0.0.9")->IsLoopback());
    EXPECT_TRUE(ParseAddr("::1")->IsLoopback());
    EXPECT_TRUE(ParseAddr("192.168.1.1")->IsPrivate());
    EXPECT_TRUE(ParseAddr("fd00::1")->IsPrivate());
    EXPECT_FALSE(ParseAddr("8.8.8.8")->IsPrivate());
    // A default-constructed Addr holds no address, and it still has to format without failing.
    EXPECT_EQ(Addr().String(), "invalid IP");
    // The increment carries into the next octet. From the last IPv4 address there is nowhere to
    // go, so Next gives an invalid address instead of wrapping to 0.0.0.0.
    EXPECT_EQ(ParseAddr("1.2.3.255")->Next().String(), "1.2.4.0");
    EXPECT_FALSE(ParseAddr("255.255.255.255")->Next().IsValid());
    // IPv4 sorts before IPv6 whatever the bytes are: :: is all zeros and still comes after
    // 9.9.9.9.
    EXPECT_LT(*ParseAddr("9.9.9.9"), *ParseAddr("::"));
}

TEST(Netip, AddrPortAndPrefix) {
    EXPECT_EQ(ParseAddrPort("[::1]:53")->String(), "[::1]:53");
    for (const char* ap : {"1.2.3.4:80", "0.0.0.0:0", "255.255.255.255:65535", "10.20.30.40:5"}) {
        EXPECT_EQ(ParseAddrPort(ap)->String(), ap);
    }
    // A mapped address stays IPv6 here, so its text needs the brackets that set the port apart
    // from the colons.
    EXPECT_EQ(AddrPort(*ParseAddr("::ffff:1.2.3.4"), 7).String(), "[::ffff:1.2.3.4]:7");
    EXPECT_EQ(ParseAddrPort("1.2.3.4:80")->Port(), 80);
    // One above 65535, the largest value a 16-bit port can hold.
    EXPECT_FALSE(ParseAddrPort("1.2.3.4:65536").Ok());
    EXPECT_FALSE(ParseAddrPort("::1:80").Ok());
    auto p = *ParsePrefix("10.1.2.3/8");
    EXPECT_TRUE(p.Contains(*ParseAddr("10.200.0.1")));
    EXPECT_FALSE(p.Contains(*ParseAddr("11.0.0.1")));
    EXPECT_FALSE(p.Contains(*ParseAddr("::ffff:10.0.0.1")));  // families never mix
    EXPECT_EQ(p.Masked().String(), "10.0.0.0/8");
    EXPECT_EQ(ParsePrefix("2001:db8::/32")->Masked().String(), "2001:db8::/32");
    // A length of 0 leaves no bits to compare, so an unrelated IPv4 address matches.
    EXPECT_TRUE(ParsePrefix("0.0.0.0/0")->Contains(*ParseAddr("1.1.1.1")));
    // An IPv4 address has 32 bits, so 33 is out of range; the next case has no length at all.
    EXPECT_FALSE(ParsePrefix("1.2.3.4/33").Ok());
    EXPECT_FALSE(ParsePrefix("1.2.3.4").Ok());
}

TEST(Netip, SplitAndJoinHostPort) {
    struct Case {
        const char* in;
        const char* host;
        const char* port;
        const char* err;
    } cases[] = {
        {"example.com:443", "example.com", "443", nullptr},
        {"[::1]:53", "::1", "53", nullptr},
        {":80", "", "80", nullptr},
        {"h", nullptr, nullptr, "address h: missing port in address"},
        {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
        {"[::1", nullptr, nullptr, "address [::1: missing ']' in address"},
        {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
        {"a]:80", nullptr, nullptr, "address a]:80: unexpected ']' in address"},
    };
    for (const auto& c : cases) {
        auto r = SplitHostPort(c.in);
        // Failing rows carry null for host and port, so those columns may be compared in the other
        // branch alone.
        if (c.err) {
            ASSERT_FALSE(r.Ok()) << c.in;
            EXPECT_EQ(r.Err().Message(), c.err);
        } else {
            ASSERT_TRUE(r.Ok()) << c.in << r.Err().Message();
            EXPECT_EQ(r->host, c.host);
            EXPECT_EQ(r->port, c.port);
        }
    }
    // A host containing colons gets brackets, which SplitHostPort takes off again; a plain name is
    // joined as it is.
    EXPECT_EQ(JoinHostPort("::1", "53"), "[::1]:53");
    EXPECT_EQ(JoinHostPort("h", "1"), "h:1");
}

TEST(Netip, ZonesCompareAndHashByText) {
    // Ids are handed out in order of first use; order must still follow the text.
    Addr b = *ParseAddr("fe80::1%zone-b");
    Addr a = *ParseAddr("fe80::1%zone-a");
    Addr none = *ParseAddr("fe80::1");
    EXPECT_LT(a, b);
    EXPECT_LT(none, a);                   // the empty zone sorts first
    EXPECT_LT(b, *ParseAddr("fe80::2"));  // bytes before zones
    Addr copy = b;
    EXPECT_EQ(copy, b);
    EXPECT_EQ(copy.Zone(), "zone-b");
    // Building the address from raw bytes and a zone name must give the same value as parsing the
    // text.
    EXPECT_EQ(Addr::From16(b.As16(), "zone-b"), b);
    EXPECT_EQ(b.WithZone("zone-a"), a);
    EXPECT_EQ(b.WithZone(""), none);
    EXPECT_EQ(b.WithZone("").Zone(), "");
    EXPECT_EQ(ParseAddr("1.2.3.4")->WithZone("x").Zone(), "");  // IPv4 has no zone
    EXPECT_EQ(AddrPort(b, 53).String(), "[fe80::1%zone-b]:53");
    // The address decides before the port: zone-a with port 53 sorts ahead of zone-b with port 1.
    EXPECT_LT(AddrPort(a, 53), AddrPort(b, 1));
    EXPECT_TRUE(ParseAddr("::1%lo")->IsLoopback());
    EXPECT_EQ(*ParseAddr("::1%lo"), ParseAddr("::1")->WithZone("lo"));
    std::unordered_set<Addr> set{a, b, none, copy};
    EXPECT_EQ(set.size(), 3u);
    // Equal keys must hash equally or unordered containers would miss them; the set above relies
    // on this to fold copy into b.
    EXPECT_EQ(std::hash<AddrPort>()(AddrPort(copy, 1)), std::hash<AddrPort>()(AddrPort(b, 1)));
}

// The child reports through its exit code and the line on stderr, since its memory, including any
// recorded test failure, is not seen by the parent.
TEST(Netip, ParsedZonesCannotFillTheTable) {
    // In a child process, so that the zones entered here stay out of the other tests.
    EXPECT_EXIT(
        {
            int parsed = 0;
            // Zones that earlier tests entered count too, so the limit shows as at most 4096.
            for (; parsed < 100000; ++parsed) {
                // Each name is new, so each success adds a zone, and parsed counts the successes
                // before the first refusal. The bound of 100000 ends the loop even if no limit
                // applies.
                if (!ParseAddr("fe80::1%z" + std::to_string(parsed)).Ok()) break;
            }
            auto refused = ParseAddr("fe80::1%one-more");
            bool ok =
                parsed > 4000 && parsed <= 4096 && !refused.Ok() &&
                refused.Err().Message() == "ParseAddr(\"fe80::1%one-more\"): too many distinct IPv6 zones" &&
                ParseAddr("fe80::1%z0").Ok() &&                   // known zones still parse
                Addr::From16({}, "eth-new").Zone() == "eth-new";  // interface zones still enter
            std::cerr << "parsed " << parsed << (ok ? "" : " then failed") << std::endl;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "parsed [0-9]+\n");
}

}  // namespace
}  // namespace core::netip
