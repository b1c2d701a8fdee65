/*
 * Tests the database rules against small databases written into a test home. The fixture sets up a
 * country database and resets the shared mode and caches; the tests then build rules through the
 * New functions and match hand-made metadata. Besides the match result they check what is left in
 * the metadata, since later rules depend on it. The cases cover local ranges, both GEOIP modes,
 * source and destination sides, site lists and ASN texts.
 */
#include "core/engine/rules/common/geodata.h"

#include <gtest/gtest.h>

#include "core/engine/component/geodata/init.h"
#include "core/engine/component/mmdb/mmdb.h"
#include "core/engine/constant/path.h"
#include "tests/support/eventually.h"
#include "tests/support/geodata_writers.h"
#include "tests/support/home.h"
#include "tests/support/log_lines.h"

namespace core::rules::common {
namespace {

using constant::Metadata;
using constant::RuleMatchHelper;
using tests::support::MmdbValue;
using tests::support::MmdbWriter;

// Dereferences the parse result unchecked, so pass it literals that are known to parse.
netip::Addr IPOf(std::string_view s) { return *netip::ParseAddr(s); }

// Metadata with a destination and no host, so a rule has nothing to resolve.
Metadata Dst(std::string_view ip) {
    Metadata m;
    m.DstIP = IPOf(ip);
    return m;
}

std::string countryDb(const char* code12, const char* code203) {
    MmdbWriter w("GeoLite2-Country");
    auto rec = [](const char* c) {
        return MmdbValue::M({{"country", MmdbValue::M({{"iso_code", MmdbValue::Str(c)}})}});
    };
    // The brace list keeps all four bytes; a C string literal would end at the first zero.
    w.Insert(std::string{1, 2, 0, 0}, 16, rec(code12));
    // The cast is needed because 203 does not fit a signed char, and braces refuse a narrowing
    // conversion.
    w.Insert(std::string{char(203), 0, 113, 0}, 24, rec(code203));
    return w.Build();
}

class GeodataRules : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = tests::support::TestHome();
        tests::support::WriteFile(home_ / "Country.mmdb", countryDb("CN", "US"));
        // The reload has to follow the write, so that the look-ups see this test's file.
        mmdb::ReloadIP();
        geodata::SetGeodataMode(false);
        // Mode and caches are shared by the whole process; clearing them keeps a matcher loaded by
        // an earlier test from answering here.
        geodata::ClearGeoIPCache();
        geodata::ClearGeoSiteCache();
    }
    void TearDown() override { geodata::SetGeodataMode(false); }
    std::filesystem::path home_;
};

// Uses no fixture: a lan rule must be built and must answer with no database prepared.
TEST(GeodataLan, MatchesLocalRangesWithoutADatabase) {
    auto r = NewGEOIP("LAN", "DIRECT", false, false);
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ((*r)->Payload(), "lan");
    EXPECT_EQ((*r)->GetRecodeSize(), 0);
    for (const char* ip :
         {"192.168.1.1", "10.1.2.3", "172.16.0.1", "127.0.0.1", "::1", "fe80::1", "224.0.0.1", "0.0.0.0",
          "::", "fc00::1", "ff02::1", "169.254.1.1", "::ffff:192.168.1.1"}) {
        SCOPED_TRACE(ip);
        Metadata m = Dst(ip);
        EXPECT_TRUE((*r)->Match(m, {}).matched);
        EXPECT_TRUE((*r)->MatchIp(IPOf(ip)));
        // The filter reports foreign answers, so for local addresses it is false where the rule
        // itself is true.
        EXPECT_FALSE((*r)->DnsFallbackFilter()->MatchIp(IPOf(ip)));
    }
    for (const char* ip : {"203.0.113.5", "2001:db8::1", "::ffff:0.0.0.0", "8.8.8.8"}) {
        SCOPED_TRACE(ip);
        Metadata m = Dst(ip);
        EXPECT_FALSE((*r)->Match(m, {}).matched);
        EXPECT_TRUE((*r)->DnsFallbackFilter()->MatchIp(IPOf(ip)));
    }
    // With neither an address nor a resolver, the rule cannot match.
    Metadata none;
    EXPECT_FALSE((*r)->Match(none, {}).matched);
}

TEST_F(GeodataRules, MaxMindModeLooksEachSideUpOnce) {
    auto cn = NewGEOIP("CN", "X", false, false);
    ASSERT_TRUE(cn.Ok()) << cn.Err().Message();
    EXPECT_EQ((*cn)->Payload(), "cn");
    EXPECT_EQ((*cn)->RuleType(), constant::RuleType::GeoIP);
    EXPECT_EQ((*cn)->GetIPMatcher().Err().Message(), "not geodata mode");
    auto us = NewGEOIP("us", "Y", false, false);
    ASSERT_TRUE(us.Ok());

    Metadata m = Dst("1.2.3.4");
    EXPECT_TRUE((*cn)->Match(m, {}).matched);
    ASSERT_TRUE(m.DstGeoIP);
    // The code is stored in lower case although the database was written with "CN".
    EXPECT_EQ(*m.DstGeoIP, std::vector<std::string>{"cn"});
    // The database now says otherwise; the connection keeps the answer it has.
    tests::support::WriteFile(home_ / "Country.mmdb", countryDb("US", "US"));
    mmdb::ReloadIP();
    // The new database says US, but this connection already holds "cn", so the us rule misses. The
    // fresh connection below has no list yet, is looked up and matches.
    EXPECT_FALSE((*us)->Match(m, {}).matched);
    Metadata fresh = Dst("1.2.3.4");
    EXPECT_TRUE((*us)->Match(fresh, {}).matched);

    // A miss is stored as an empty list and not looked up again.
    Metadata miss = Dst("8.8.8.8");
    EXPECT_FALSE((*cn)->Match(miss, {}).matched);
    // Non-null and empty is the state that stops a second look-up.
    ASSERT_TRUE(miss.DstGeoIP);
    EXPECT_TRUE(miss.DstGeoIP->empty());

    // DNS fallback view: local and in-country answers are trusted, others are not.
    tests::support::WriteFile(home_ / "Country.mmdb", countryDb("CN", "US"));
    mmdb::ReloadIP();
    auto filter = (*cn)->DnsFallbackFilter();
    EXPECT_FALSE(filter->MatchIp(IPOf("192.168.0.1")));
    EXPECT_FALSE(filter->MatchIp(IPOf("1.2.3.4")));
    EXPECT_TRUE(filter->MatchIp(IPOf("203.0.113.7")));
    EXPECT_TRUE((*cn)->MatchIp(IPOf("1.2.3.4")));
    EXPECT_FALSE((*cn)->MatchIp(netip::Addr()));
}

TEST_F(GeodataRules, ResolutionAndTheSourceSide) {
    auto cn = NewGEOIP("cn", "X", false, false);
    auto noResolve = NewGEOIP("cn", "X", false, true);
    auto src = NewGEOIP("cn", "X", true, true);
    ASSERT_TRUE(cn.Ok() && noResolve.Ok() && src.Ok());

    int resolved = 0;
    Metadata m;
    // The host is set and the destination is not, so matching needs ResolveIP.
    m.Host = "example.cn";
    RuleMatchHelper h;
    // The callback writes into the same metadata that is being matched; RuleAddress reads the
    // destination after the call returns.
    h.ResolveIP = [&] {
        ++resolved;
        m.DstIP = IPOf("1.2.9.9");
    };
    // Has to run before the resolving rule: once that has filled DstIP, the no-resolve rule would
    // match too.
    EXPECT_FALSE((*noResolve)->Match(m, h).matched);
    EXPECT_EQ(resolved, 0);
    EXPECT_TRUE((*cn)->Match(m, h).matched);
    EXPECT_EQ(resolved, 1);

    // The two sides lie in different countries, so a match proves that the source was tested.
    Metadata s = Dst("203.0.113.1");
    s.SrcIP = IPOf("1.2.0.1");
    EXPECT_TRUE((*src)->Match(s, h).matched);
    EXPECT_EQ((*src)->RuleType(), constant::RuleType::SrcGeoIP);
    ASSERT_TRUE(s.SrcGeoIP);
    EXPECT_EQ(*s.SrcGeoIP, std::vector<std::string>{"cn"});
    // The destination list stays null: looking up one side must not mark the other as done.
    EXPECT_FALSE(s.DstGeoIP);
    EXPECT_EQ(resolved, 1);
}

TEST_F(GeodataRules, GeodataModeAndGeoSite) {
    using tests::support::DatList;
    std::string v4{1, 2, 0, 0};
    tests::support::WriteFile(home_ / "GeoIP.dat", DatList({tests::support::GeoIPEntry("cn", {{v4, 16}})}));
    tests::support::WriteFile(
        home_ / "GeoSite.dat",
        DatList({tests::support::GeoSiteEntry("cn", {{2, "example.cn", {}}, {3, "a.b", {}}})}));
    (void)constant::Path().GeoIP();
    (void)constant::Path().GeoSite();
    // The mode must be set before the rules are built, because NewGEOIP loads its matcher just in
    // this mode.
    geodata::SetGeodataMode(true);
    // Created before the rules, so that the lines logged while they are built are counted.
    tests::support::LogLines log;

    auto cn = NewGEOIP("cn", "X", false, true);
    ASSERT_TRUE(cn.Ok()) << cn.Err().Message();
    EXPECT_EQ(log.Count("Finished initial GeoIP rule cn => X, records: 1"), 1);
    EXPECT_EQ((*cn)->GetRecodeSize(), 1);
    Metadata m = Dst("1.2.3.4");
    EXPECT_TRUE((*cn)->Match(m, {}).matched);
    ASSERT_TRUE(m.DstGeoIP);
    EXPECT_EQ(*m.DstGeoIP, std::vector<std::string>{"cn"});
    // A side that already holds the code matches without the matcher.
    Metadata known = Dst("9.9.9.9");
    known.DstGeoIP = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"cn"});
    EXPECT_TRUE((*cn)->Match(known, {}).matched);
    Metadata other = Dst("9.9.9.9");
    EXPECT_FALSE((*cn)->Match(other, {}).matched);
    EXPECT_TRUE((*cn)->DnsFallbackFilter()->MatchIp(IPOf("9.9.9.9")));
    EXPECT_FALSE((*cn)->DnsFallbackFilter()->MatchIp(IPOf("1.2.3.4")));
    EXPECT_TRUE((*cn)->GetIPMatcher().Ok());
    // rfind with position 0 gives 0 exactly when the message starts with the prefix; the rest of
    // the text is left open.
    EXPECT_EQ(NewGEOIP("!", "X", false, false).Err().Message().rfind("[GeoIP] ", 0), 0u);

    auto site = NewGEOSITE("cn", "Y");
    ASSERT_TRUE(site.Ok()) << site.Err().Message();
    EXPECT_EQ((*site)->RuleType(), constant::RuleType::GeoSite);
    EXPECT_EQ((*site)->GetRecodeSize(), 2);
    EXPECT_EQ(log.Count("Finished initial GeoSite rule cn => Y, records: 2"), 1);
    Metadata h;
    h.Host = "www.example.cn";
    EXPECT_TRUE((*site)->Match(h, {}).matched);
    h.SniffHost = "other.org";  // the sniffed host comes first
    EXPECT_FALSE((*site)->Match(h, {}).matched);
    // An address with no host gives a site rule nothing to test.
    Metadata empty = Dst("1.2.3.4");
    EXPECT_FALSE((*site)->Match(empty, {}).matched);
    EXPECT_TRUE((*site)->MatchDomain("a.b"));
    EXPECT_EQ(NewGEOSITE("@x", "Y").Err().Message(), "load GeoSite data error, empty listname in rule: @x");

    // After an update the caches are dropped; the rules go on answering while they refill.
    geodata::ClearGeoSiteCache();
    geodata::ClearGeoIPCache();
    // With the cache just cleared, the rule can still answer from the matcher it was built with.
    EXPECT_TRUE((*site)->MatchDomain("example.cn"));
    Metadata again = Dst("1.2.3.4");
    EXPECT_TRUE((*cn)->Match(again, {}).matched);
    // The refill does not finish within the calls above, so the test polls for it instead of
    // checking once.
    EXPECT_TRUE(tests::Eventually([] { return geodata::CachedGeoSiteMatcher("cn") != nullptr; }));
    EXPECT_TRUE(tests::Eventually([] { return geodata::CachedGeoIPMatcher("cn") != nullptr; }));
}

TEST_F(GeodataRules, IpAsn) {
    MmdbWriter w("GeoLite2-ASN");
    w.Insert(std::string{1, 2, 0, 0}, 16,
             MmdbValue::M({{"autonomous_system_number", MmdbValue::U32(64512)},
                           {"autonomous_system_organization", MmdbValue::Str("Example Net")}}));
    tests::support::WriteFile(home_ / "ASN.mmdb", w.Build());
    (void)constant::Path().ASN();
    mmdb::ReloadASN();
    // Does not resolve and tests the destination; the source rule further down differs in its
    // third argument.
    auto r = NewIPASN("64512", "X", false, true);
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    EXPECT_EQ((*r)->RuleType(), constant::RuleType::IPASN);
    EXPECT_EQ((*r)->GetASN(), "64512");
    Metadata m = Dst("1.2.3.4");
    EXPECT_TRUE((*r)->Match(m, {}).matched);
    EXPECT_EQ(m.DstIPASN, "64512 Example Net");
    Metadata miss = Dst("8.8.8.8");
    EXPECT_FALSE((*r)->Match(miss, {}).matched);
    // A miss still writes the text: number "0", the space, and an empty organisation.
    EXPECT_EQ(miss.DstIPASN, "0 ");

    auto src = NewIPASN("64512", "X", true, true);
    ASSERT_TRUE(src.Ok());
    // The destination has no ASN entry, so the match must come from the source address.
    Metadata s = Dst("8.8.8.8");
    s.SrcIP = IPOf("1.2.3.4");
    EXPECT_TRUE((*src)->Match(s, {}).matched);
    EXPECT_EQ(s.SrcIPASN, "64512 Example Net");
    EXPECT_EQ((*src)->RuleType(), constant::RuleType::SrcIPASN);

    // The ipinfo type finds nothing as an empty number: a lone space.
    MmdbWriter info("ipinfo generic_asn_free.mmdb");
    // The number is stored as "AS64512" here, yet the rule for "64512" matches below, so the
    // look-up returns it without the prefix.
    info.Insert(std::string{1, 2, 0, 0}, 16, MmdbValue::M({{"asn", MmdbValue::Str("AS64512")}}));
    tests::support::WriteFile(home_ / "ASN.mmdb", info.Build());
    mmdb::ReloadASN();
    Metadata lone = Dst("8.8.8.8");
    EXPECT_FALSE((*r)->Match(lone, {}).matched);
    EXPECT_EQ(lone.DstIPASN, " ");
    // The rule was built before this reload and still sees the new database, because it fetches
    // the instance at each match.
    Metadata hit = Dst("1.2.3.4");
    EXPECT_TRUE((*r)->Match(hit, {}).matched);
}

}  // namespace
}  // namespace core::rules::common
