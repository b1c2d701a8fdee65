/*
 * Checks the IP range set from adding prefixes through merging, lookup and splitting to the
 * serialised form and its refusals. Merged builds a ready set from literals, and Prefixes and Bin
 * turn a set into values that are easy to compare. The serialisation tests write a set with Bin,
 * read it back and compare ranges, while the bad-input tests patch single bytes or swap blocks of
 * a good image at offsets fixed by the format.
 */
#include "core/engine/component/cidr/ipcidr_set.h"

#include <gtest/gtest.h>

namespace core::cidr {
namespace {

// Dereferences the parse result unchecked, so the literal must be a valid address.
netip::Addr A(std::string_view s) { return *netip::ParseAddr(s); }

// Merges before returning, so the set is ready for lookups.
IpCidrSet Merged(std::initializer_list<std::string_view> prefixes) {
    IpCidrSet s;
    for (auto p : prefixes) EXPECT_FALSE(s.AddIpCidrForString(p)) << p;
    EXPECT_FALSE(s.Merge());
    return s;
}

std::vector<std::string> Prefixes(const IpCidrSet& s) {
    std::vector<std::string> out;
    s.Foreach([&](const netip::Prefix& p) {
        out.push_back(p.String());
        return true;
    });
    return out;
}

std::string Bin(const IpCidrSet& s) {
    std::string out;
    io::StringWriter w(out);
    EXPECT_FALSE(s.WriteBin(w));
    return out;
}

TEST(IpCidrSet, Merge) {
    struct Case {
        std::vector<std::string_view> in;
        std::vector<IPRange> want;
    };
    // In order: touching ranges, a nested range, both families with IPv4 listed first, host bits
    // cleared from the prefix, a range ending at the last IPv4 address, and a gap of one address
    // that must stay open.
    const Case cases[] = {
        {{"10.0.0.0/24", "10.0.1.0/24"}, {{A("10.0.0.0"), A("10.0.1.255")}}},
        {{"10.1.0.0/16", "10.0.0.0/8"}, {{A("10.0.0.0"), A("10.255.255.255")}}},
        {{"::/0", "10.0.0.0/8"},
         {{A("10.0.0.0"), A("10.255.255.255")}, {A("::"), A("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")}}},
        {{"10.1.2.3/8"}, {{A("10.0.0.0"), A("10.255.255.255")}}},
        {{"0.0.0.0/0", "255.255.255.255/32"}, {{A("0.0.0.0"), A("255.255.255.255")}}},
        {{"10.0.0.0/32", "10.0.0.2/32"}, {{A("10.0.0.0"), A("10.0.0.0")}, {A("10.0.0.2"), A("10.0.0.2")}}},
    };
    for (const auto& c : cases) {
        IpCidrSet s;
        for (auto p : c.in) ASSERT_FALSE(s.AddIpCidrForString(p));
        ASSERT_FALSE(s.Merge());
        EXPECT_EQ(s.Ranges(), c.want) << c.in[0];
    }
}

TEST(IpCidrSet, Contains) {
    auto s = Merged({"10.0.0.0/8", "2001:db8::/32"});
    EXPECT_TRUE(s.IsContain(A("10.20.30.40")));
    EXPECT_FALSE(s.IsContain(A("::ffff:10.20.30.40")));
    EXPECT_FALSE(s.IsContain(A("11.0.0.0")));
    EXPECT_TRUE(s.IsContain(A("2001:db8::1%eth0")));
    // A default address belongs to neither family.
    EXPECT_FALSE(s.IsContain(netip::Addr()));
    EXPECT_TRUE(s.IsContainForString("10.0.0.1"));
    EXPECT_FALSE(s.IsContainForString("b.c"));
    EXPECT_TRUE(s.MatchIp(A("10.0.0.1")));
    EXPECT_FALSE(IpCidrSet().MatchIp(A("10.0.0.1")));
    EXPECT_TRUE(s.ToIPSet().Contains(A("10.0.0.1")));

    // Each add below must fail without leaving a range behind, which the final IsEmpty confirms.
    IpCidrSet bad;
    EXPECT_FALSE(bad.AddIpCidrForString("10.0.0.1").IsNil());
    EXPECT_FALSE(bad.AddIpCidrForString("10.0.0.0/33").IsNil());
    EXPECT_FALSE(bad.AddIpCidrForString("fe80::1%eth0/64").IsNil());
    EXPECT_EQ(bad.AddIpCidr(netip::Prefix(A("10.0.0.0"), 40)).Message(),
              "not valid ipcidr range: invalid Prefix");
    EXPECT_TRUE(bad.IsEmpty());
}

TEST(IpCidrSet, Foreach) {
    IpCidrSet s;
    ASSERT_FALSE(s.AddIpCidrForString("10.0.0.0/24"));
    ASSERT_FALSE(s.AddIpCidrForString("10.0.1.0/24"));
    ASSERT_FALSE(s.Merge());
    EXPECT_EQ(Prefixes(s), std::vector<std::string>{"10.0.0.0/23"});
    // The two addresses touch and merge into one range, yet .1 is odd and cannot start a /31, so
    // two prefixes come out.
    EXPECT_EQ(Prefixes(Merged({"10.0.0.1/32", "10.0.0.2/32"})),
              (std::vector<std::string>{"10.0.0.1/32", "10.0.0.2/32"}));
    EXPECT_EQ(Prefixes(Merged({"0.0.0.0/0", "::/0"})), (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
    EXPECT_EQ(Prefixes(Merged({"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/30", "10.0.0.8/32"})),
              (std::vector<std::string>{"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/30", "10.0.0.8/32"}));
    // The callback counts and returns false through the comma operator; a count of 2 would mean
    // the second range was still visited.
    int calls = 0;
    Merged({"10.0.0.1/32", "10.0.0.3/32"}).Foreach([&](const netip::Prefix&) { return ++calls, false; });
    EXPECT_EQ(calls, 1);
}

TEST(IpCidrSet, SerialisedForm) {
    auto s = Merged({"10.0.0.0/8"});
    // One version byte, eight count bytes and two 16-byte addresses make 41. The length is passed
    // explicitly because the zero bytes would otherwise end the string.
    const std::string want(
        "\x01"
        "\0\0\0\0\0\0\0\x01"
        "\0\0\0\0\0\0\0\0\0\0\xff\xff\x0a\0\0\0"
        "\0\0\0\0\0\0\0\0\0\0\xff\xff\x0a\xff\xff\xff",
        41);
    EXPECT_EQ(Bin(s), want);

    auto mixed = Merged({"10.0.0.0/8", "192.168.0.0/16", "2001:db8::/32"});
    std::string bin = Bin(mixed);
    io::BytesReader r(bin);
    auto back = ReadIpCidrSet(r);
    ASSERT_TRUE(back.Ok()) << back.Err().Message();
    EXPECT_EQ((*back)->Ranges(), mixed.Ranges());
    EXPECT_TRUE((*back)->IsContain(A("10.1.1.1")));  // IPv4 comes back as IPv4

    // An IPv4-mapped prefix is IPv6 when added, but the file form cannot tell the two apart.
    std::string mapped = Bin(Merged({"::ffff:1.2.3.4/128"}));
    io::BytesReader mr(mapped);
    auto m = ReadIpCidrSet(mr);
    ASSERT_TRUE(m.Ok());
    EXPECT_TRUE((*m)->IsContain(A("1.2.3.4")));

    // Ranges whose ends fall on both sides of the IPv4-mapped block come back as IPv6 ranges.
    for (const char* prefix : {"::/80", "::fffe:0:0/95"}) {
        auto six = Merged({prefix});
        std::string sixBin = Bin(six);
        io::BytesReader sr(sixBin);
        auto sixBack = ReadIpCidrSet(sr);
        ASSERT_TRUE(sixBack.Ok()) << prefix << ": " << sixBack.Err().Message();
        EXPECT_EQ((*sixBack)->Ranges(), six.Ranges()) << prefix;
    }
}

TEST(IpCidrSet, BadInput) {
    auto read = [](std::string_view b) {
        io::BytesReader r(b);
        return ReadIpCidrSet(r).Err();
    };
    EXPECT_EQ(read(Bin(IpCidrSet())).Message(), "length is invalid");  // the empty set is refused
    std::string good = Bin(Merged({"10.0.0.0/8", "2001:db8::/32"}));
    EXPECT_EQ(read("\x02" + good.substr(1)).Message(), "version is invalid");
    // Tries each length short of the whole image, so cuts fall inside the version, the count and
    // the addresses.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        Error err = read(good.substr(0, cut));
        EXPECT_TRUE(errors::Is(err, errors::ErrEOF) || errors::Is(err, errors::ErrUnexpectedEOF)) << cut;
    }
    std::string huge = good;
    // Byte 1 is the top byte of the big-endian count; 0x7f keeps the count positive, while 0x80
    // below sets its sign bit.
    huge[1] = '\x7f';  // an absurd count runs out of data without allocating it
    EXPECT_TRUE(errors::Is(read(huge), errors::ErrUnexpectedEOF));
    std::string negative = good;
    negative[1] = '\x80';
    EXPECT_EQ(read(negative).Message(), "length is invalid");

    // A backwards range is refused; ranges out of order are merged.
    std::string backwards = good;
    std::swap_ranges(backwards.begin() + 9, backwards.begin() + 25, backwards.begin() + 25);
    EXPECT_EQ(read(backwards).Message(), "ipcidr range is invalid");
    std::string unsorted = Bin(Merged({"10.0.0.0/24", "10.0.2.0/24"}));
    std::swap_ranges(unsorted.begin() + 9, unsorted.begin() + 41, unsorted.begin() + 41);
    io::BytesReader ur(unsorted);
    auto fixed = ReadIpCidrSet(ur);
    ASSERT_TRUE(fixed.Ok());
    EXPECT_TRUE((*fixed)->IsContain(A("10.0.0.5")));
    EXPECT_TRUE((*fixed)->IsContain(A("10.0.2.5")));
    EXPECT_FALSE((*fixed)->IsContain(A("10.0.1.5")));
}

}  // namespace
}  // namespace core::cidr
