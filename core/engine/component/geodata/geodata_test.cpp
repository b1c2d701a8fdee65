/*
 * Runs both loaders, the wire decoder, the matcher building and the Init functions against small
 * .dat and .mmdb files the tests write themselves. The GeodataFiles fixture supplies a home
 * directory and empty caches, and GeoSiteMatchers adds a choice of loader and matcher on top.
 * Whether a result came from a cache is read from the number of "Load GeoSite rule" log lines.
 * Settings and verified marks are process-wide, so they outlast a test that does not put them
 * back.
 */
#include "core/engine/component/geodata/geodata.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/engine/component/geodata/init.h"
#include "core/engine/component/geodata/memconservative/memconservative.h"
#include "core/engine/component/mmdb/mmdb.h"
#include "core/engine/constant/path.h"
#include "tests/support/geodata_writers.h"
#include "tests/support/home.h"
#include "tests/support/log_lines.h"
#include "tests/support/nginx.h"

namespace core::geodata {
namespace {

using tests::support::DatCidr;
using tests::support::DatDomain;
using tests::support::DatList;
using tests::support::GeoIPEntry;
using tests::support::GeoSiteEntry;

// The span borrows the bytes of s. A temporary argument lives to the end of the full expression,
// which is long enough for a call such as LoadSiteByBytes(bytesOf(siteFile()), "Cn").
std::span<const uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Raw address bytes, not text: v4(1, 0, 0, 0) is 01 00 00 00. The initializer list keeps the zero
// bytes, where a C string would end at the first one.
std::string v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return std::string{char(a), char(b), char(c), char(d)};
}

// A GeoSite list with a cn list whose domains carry attributes, a second list, and a later
// duplicate of cn that must never be the one found.
std::string siteFile() {
    // The leading numbers are domain types, and the matcher tests show their effect: 2 takes a
    // name and its subdomains, 3 the exact name, 0 a substring and 1 a regular expression.
    return DatList({
        GeoSiteEntry("ads", {{2, "ads.example", {}}}),
        GeoSiteEntry("cn", {{2, "example.cn", {"cn"}},
                            {3, "full.example.com", {}},
                            {0, "keyword", {"ads", "cn"}},
                            {1, "^re[0-9]+\\.example$", {"!cn"}}}),
        GeoSiteEntry("CN", {{2, "never.example", {}}}),
    });
}

std::vector<std::string> values(const DomainList& l) {
    std::vector<std::string> out;
    for (const auto& d : *l) out.push_back(d.Value);
    return out;
}

class GeodataFiles : public ::testing::Test {
  protected:
    // The caches are process-wide and their keys hold neither the home directory nor the loader,
    // so without the clearing a test could be served the lists of the test before it.
    void SetUp() override {
        home_ = tests::support::TestHome();
        ClearGeoSiteCache();
        ClearGeoIPCache();
    }
    void write(const std::string& name, const std::string& content) {
        tests::support::WriteFile(home_ / name, content);
    }
    std::filesystem::path home_;
};

TEST_F(GeodataFiles, BothLoadersFindListsWithoutCaseAndAgreeWithBytes) {
    write("sites.dat", siteFile());
    for (const char* name : {"standard", "memconservative"}) {
        SCOPED_TRACE(name);
        auto loader = GetGeoDataLoader(name);
        ASSERT_TRUE(loader.Ok());
        auto cn = (*loader)->LoadSiteByPath("sites.dat", "cn");
        ASSERT_TRUE(cn.Ok()) << cn.Err().Message();
        EXPECT_EQ(values(*cn), (std::vector<std::string>{"example.cn", "full.example.com", "keyword",
                                                         "^re[0-9]+\\.example$"}));
        EXPECT_EQ((**cn)[0].Attribute[0].Key, "cn");
        EXPECT_TRUE((**cn)[0].Attribute[0].GetBoolValue());
        auto ads = (*loader)->LoadSiteByPath("sites.dat", "ADS");
        ASSERT_TRUE(ads.Ok());
        EXPECT_EQ(values(*ads), std::vector<std::string>{"ads.example"});
    }
    auto standard = *GetGeoDataLoader("standard");
    auto fromBytes = standard->LoadSiteByBytes(bytesOf(siteFile()), "Cn");
    ASSERT_TRUE(fromBytes.Ok());
    EXPECT_EQ(values(*fromBytes)[0], "example.cn");

    auto memc = *GetGeoDataLoader("memconservative");
    EXPECT_EQ(memc->LoadSiteByBytes(bytesOf(siteFile()), "cn").Err().Message(),
              "memConservative do not support LoadSiteByBytes");
    EXPECT_EQ(memc->LoadIPByBytes({}, "cn").Err().Message(), "memConservative do not support LoadIPByBytes");
    EXPECT_EQ(GetGeoDataLoader("fast").Err().Message(), "unable to locate GeoData loader fast");
}

TEST_F(GeodataFiles, NotFoundAndMissingFileTexts) {
    write("sites.dat", siteFile());
    auto standard = *GetGeoDataLoader("standard");
    auto memc = *GetGeoDataLoader("memconservative");
    // The loaders word the same miss differently: standard returns the bare text, while
    // memconservative names the file and puts its decode error in front.
    EXPECT_EQ(standard->LoadSiteByPath("sites.dat", "us").Err().Message(), "list us not found");
    EXPECT_EQ(memc->LoadSiteByPath("sites.dat", "us").Err().Message(),
              "failed to decode geodata file: sites.dat, base error: list us not found in sites.dat");
    // The outer message repeats the relative name the caller gave, while the open error inside it
    // carries the full path, so both forms are needed.
    const std::string full = (home_ / "none.dat").string();
    EXPECT_EQ(memc->LoadSiteByPath("none.dat", "cn").Err().Message(),
              "failed to decode geodata file: none.dat, base error: failed to open file: " + full +
                  ", base error: open " + full + ": no such file or directory");
    EXPECT_EQ(standard->LoadSiteByPath("none.dat", "cn").Err().Message(),
              "failed to open file: none.dat, base error: open " + full + ": no such file or directory");

    write("ips.dat", DatList({GeoIPEntry("cn", {{v4(1, 0, 0, 0), 8}})}));
    EXPECT_EQ(standard->LoadIPByPath("ips.dat", "us").Err().Message(), "country us not found");
    EXPECT_EQ(memc->LoadIPByPath("ips.dat", "us").Err().Message(),
              "failed to decode geodata file: ips.dat, base error: country code us not found in ips.dat");
    auto cn = memc->LoadIPByPath("ips.dat", "CN");
    ASSERT_TRUE(cn.Ok());
    ASSERT_EQ((*cn)->size(), 1u);
    EXPECT_EQ((**cn)[0].Prefix, 8u);
}

TEST_F(GeodataFiles, ScannerFallsBackOnlyForFilesItCannotScan) {
    tests::support::LogLines log;
    // The first entry has no code, so its first field is not the code: the scan gives up and the
    // whole-file decode still finds the list.
    write("nocode.dat",
          DatList({GeoSiteEntry("", {{2, "x.example", {}}}), GeoSiteEntry("cn", {{2, "a.cn", {}}})}));
    auto memc = *GetGeoDataLoader("memconservative");
    auto cn = memc->LoadSiteByPath("nocode.dat", "cn");
    ASSERT_TRUE(cn.Ok()) << cn.Err().Message();
    EXPECT_EQ(values(*cn), std::vector<std::string>{"a.cn"});
    EXPECT_EQ(
        log.Count("failed to decode geosite file: nocode.dat, fallback to the original ReadFile method"), 1);

    const std::string file = siteFile();
    // Cut inside the skipped "ads" entry: the scan ends with the code not found, no fall-back.
    write("cut_skipped.dat", file.substr(0, 8));
    EXPECT_EQ(
        memc->LoadSiteByPath("cut_skipped.dat", "cn").Err().Message(),
        "failed to decode geodata file: cut_skipped.dat, base error: list cn not found in cut_skipped.dat");
    // Cut inside the wanted entry: a short read, then the whole-file decode reports the decoder.
    write("cut_wanted.dat", file.substr(0, file.size() - 30));
    auto cut = memc->LoadSiteByPath("cut_wanted.dat", "cn");
    ASSERT_FALSE(cut.Ok());
    EXPECT_NE(cut.Err().Message().find("proto: cannot parse invalid wire-format data"), std::string::npos)
        << cut.Err().Message();
    EXPECT_EQ(log.Count("failed to decode geosite file: cut_wanted.dat"), 1);
}

TEST(GeodataDecoder, BadInputIsBoundedAndReported) {
    using router::UnmarshalGeoSiteList;
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string hugeLen = "\x0a";
    tests::support::PutVarint(hugeLen, uint64_t{1} << 62);
    // Read from the outside in: an entry of 4 bytes holds a domain of 2 bytes, and those 2 bytes
    // are a value tag and a length of 5 with nothing left to fill it.
    const std::string hugeNested = "\x0a\x04\x12\x02\x12\x05";  // a value claims more than its domain holds
    std::string overlong = "\x0a";
    overlong += std::string(11, '\xff');
    // A tag is the field number times 8 plus the wire type: 0x0b is field 1 as a group start, 0x02
    // is field 0 with a length, and 0x08 is field 1 as a varint where an entry needs a length. The
    // field-zero case passes its size because a plain literal would end at the zero byte.
    const std::vector<Case> cases = {
        {"truncated varint", "\x0a\x80"},
        {"absurd length", hugeLen},
        {"length beyond a nested message", hugeNested},
        {"overlong varint", overlong},
        {"group wire type", "\x0b"},
        {"field number zero", std::string("\x02\x00", 2)},
        {"entry of the wrong wire type", "\x08\x01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = UnmarshalGeoSiteList(bytesOf(c.bytes));
        ASSERT_FALSE(r.Ok());
        EXPECT_NE(r.Err().Message().find("proto: cannot parse invalid wire-format data"), std::string::npos);
    }
    // Unknown fields of every wire type are skipped.
    std::string unknown =
        std::string("\x10\x05", 2) + "\x19" + std::string(8, 'a') + "\x25" + std::string(4, 'b');
    // The bytes before this entry are field 2 as a varint (0x10), field 3 as 8 fixed bytes (0x19)
    // and field 4 as 4 fixed bytes (0x25). Each must be skipped by its exact width for this tag to
    // be found.
    tests::support::PutBytesField(unknown, 1, GeoSiteEntry("cn", {{2, "a.cn", {}}}));
    auto ok = UnmarshalGeoSiteList(bytesOf(unknown));
    ASSERT_TRUE(ok.Ok()) << ok.Err().Message();
    EXPECT_EQ(ok->Entry.at(0).Domain.at(0).Value, "a.cn");
    // A type outside the enum survives as its number.
    std::string odd = GeoSiteEntry("cn", {{7, "a.cn", {}}});
    auto site = router::UnmarshalGeoSite(bytesOf(odd));
    ASSERT_TRUE(site.Ok());
    EXPECT_EQ(String(site->Domain.at(0).Type), "7");
}

TEST_F(GeodataFiles, ScannerRefusesAbsurdLengthsWithoutAllocatingOrLooping) {
    auto memc = *GetGeoDataLoader("memconservative");
    // An entry that claims 2^60 bytes, a code longer than its entry (which would move the scan
    // backwards for ever), and a varint that never ends.
    std::string huge = "\x0a";
    tests::support::PutVarint(huge, uint64_t{1} << 60);
    // The literal is split because a hex escape takes in all hex digits that follow: written
    // together, \x02cn would be read as \x2c and then n.
    huge +=
        "\x0a\x02"
        "cn";
    // The entry claims 1 byte, yet the code inside it claims 5. The rest of the entry, its length
    // less what the code took, would come out negative, and skipping by it would step back.
    std::string backwards =
        "\x0a\x01\x0a\x05"
        "us" +
        std::string(8, 'x');
    std::string endless = "\x0a" + std::string(12, '\x80');
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"huge.dat", huge}, {"backwards.dat", backwards}, {"endless.dat", endless}}) {
        SCOPED_TRACE(name);
        write(name, bytes);
        auto r = memc->LoadSiteByPath(name, "cn");
        ASSERT_FALSE(r.Ok());
        EXPECT_EQ(r.Err().Message().rfind("failed to decode geodata file: " + name, 0), 0u)
            << r.Err().Message();
    }
}

// ---- matcher loading ----

class GeoSiteMatchers : public GeodataFiles,
                        public ::testing::WithParamInterface<std::tuple<const char*, const char*>> {
  protected:
    // The base SetUp has to run first, since it makes the home directory that write uses and
    // empties the caches. Cached matchers do not record which loader or matcher kind built them,
    // so each parameter pair must start without them.
    void SetUp() override {
        GeodataFiles::SetUp();
        write("GeoSite.dat", siteFile());
        (void)constant::Path().GeoSite();
        SetLoader(std::get<0>(GetParam()));
        SetSiteMatcher(std::get<1>(GetParam()));
    }
    // Puts back the defaults of the settings struct, as later tests in the process share it.
    void TearDown() override {
        SetLoader("memconservative");
        SetSiteMatcher("succinct");
    }
};

TEST_P(GeoSiteMatchers, AttributesNegationAndNames) {
    tests::support::LogLines log;
    auto all = LoadGeoSiteMatcher("CN");
    ASSERT_TRUE(all.Ok()) << all.Err().Message();
    // Four, not five: the list is the first cn entry alone, without the domain of the later CN
    // duplicate.
    EXPECT_EQ((*all)->Count(), 4);
    EXPECT_TRUE((*all)->ApplyDomain("www.example.cn"));
    EXPECT_TRUE((*all)->ApplyDomain("full.example.com"));
    EXPECT_FALSE((*all)->ApplyDomain("a.full.example.com"));
    EXPECT_TRUE((*all)->ApplyDomain("has-keyword-inside.org"));
    EXPECT_TRUE((*all)->ApplyDomain("re42.example"));
    EXPECT_FALSE((*all)->ApplyDomain("never.example"));
    EXPECT_EQ(log.Count("Load GeoSite rule: cn"), 1);

    auto cnAttr = LoadGeoSiteMatcher("cn@cn");
    ASSERT_TRUE(cnAttr.Ok());
    EXPECT_EQ((*cnAttr)->Count(), 2);
    EXPECT_TRUE((*cnAttr)->ApplyDomain("example.cn"));
    EXPECT_TRUE((*cnAttr)->ApplyDomain("keyword.net"));
    EXPECT_FALSE((*cnAttr)->ApplyDomain("full.example.com"));
    EXPECT_EQ(log.Count("Load GeoSite rule: cn@cn"), 1);

    auto notCn = LoadGeoSiteMatcher("cn@!cn");
    ASSERT_TRUE(notCn.Ok());
    // Only a '!' at the very start of a code negates. Here "!cn" is an attribute key like any
    // other, and the regular expression is the one domain that carries it.
    EXPECT_EQ((*notCn)->Count(), 1);
    EXPECT_TRUE((*notCn)->ApplyDomain("re7.example"));
    EXPECT_FALSE((*notCn)->ApplyDomain("example.cn"));
    EXPECT_EQ(log.Count("Load GeoSite rule: cn@!cn"), 1);

    // Trimmed, lower-cased, empty parts dropped, repeats kept; one list load serves every name.
    auto twice = LoadGeoSiteMatcher(" Cn @ads@@ Ads ");
    ASSERT_TRUE(twice.Ok());
    // The keyword domain is the only one tagged ads, and asking for the same attribute twice does
    // not change that.
    EXPECT_EQ((*twice)->Count(), 1);
    EXPECT_EQ(log.Count("Load GeoSite rule: cn@ads,ads"), 1);

    // Negation is outside the cache: no new load.
    auto neg = LoadGeoSiteMatcher("!cn");
    ASSERT_TRUE(neg.Ok());
    EXPECT_FALSE((*neg)->ApplyDomain("www.example.cn"));
    EXPECT_TRUE((*neg)->ApplyDomain("other.org"));
    EXPECT_EQ((*neg)->Count(), 4);
    // Count also takes lines that merely contain the text, so the four are cn, cn@cn, cn@!cn and
    // cn@ads,ads. A fifth would mean that "!cn" had loaded the list again.
    EXPECT_EQ(log.Count("Load GeoSite rule: cn"), 4);

    auto none = LoadGeoSiteMatcher("cn@nothing");
    ASSERT_TRUE(none.Ok());
    EXPECT_EQ((*none)->Count(), 0);
    EXPECT_FALSE((*none)->ApplyDomain("example.cn"));
    EXPECT_EQ(log.Count("attribute match no rule: geosite: cn@nothing"), 1);

    auto trailing = LoadGeoSiteMatcher("ads@");
    ASSERT_TRUE(trailing.Ok());
    // An '@' with nothing after it filters nothing: the whole ads list is used, and the warning is
    // the only trace.
    EXPECT_EQ(log.Count("empty attribute list: ads@"), 1);

    EXPECT_EQ(LoadGeoSiteMatcher("").Err().Message(), "country code could not be empty");
    EXPECT_EQ(LoadGeoSiteMatcher("!").Err().Message(), "country code could not be empty");
    EXPECT_EQ(LoadGeoSiteMatcher("@cn").Err().Message(), "empty listname in rule: @cn");
    // Only the failure is checked, because the text depends on the loader under test.
    EXPECT_FALSE(LoadGeoSiteMatcher("missing").Ok());
}

TEST_P(GeoSiteMatchers, CaseOfTheHost) {
    auto m = LoadGeoSiteMatcher("cn");
    ASSERT_TRUE(m.Ok());
    EXPECT_TRUE((*m)->ApplyDomain("WWW.EXAMPLE.CN"));
    EXPECT_TRUE((*m)->ApplyDomain("Full.Example.Com"));
    // The succinct group compares keywords as written, the mph group lower-cases the host first.
    const bool mph = std::string(std::get<1>(GetParam())) != "succinct";
    EXPECT_EQ((*m)->ApplyDomain("KEYWORD.org"), mph);
}

// Two loaders times three names give six runs. SetSiteMatcher turns "hybrid" into "mph", so those
// two must behave alike.
INSTANTIATE_TEST_SUITE_P(LoadersAndMatchers, GeoSiteMatchers,
                         ::testing::Combine(::testing::Values("standard", "memconservative"),
                                            ::testing::Values("succinct", "mph", "hybrid")));

TEST_F(GeodataFiles, GeoIPMatchersAndBadRecords) {
    std::string v6(16, '\0');
    v6[0] = char(0x20);
    v6[1] = char(0x01);
    v6[2] = char(0x0d);
    v6[3] = char(0xb8);
    write("GeoIP.dat", DatList({
                           GeoIPEntry("cn", {{v4(1, 0, 0, 0), 8}, {v6, 32}}),
                           GeoIPEntry("five", {{std::string(5, 'x'), 8}}),
                           GeoIPEntry("wide", {{v4(1, 0, 0, 0), 33}}),
                       }));
    (void)constant::Path().GeoIP();
    auto m = LoadGeoIPMatcher("CN");
    ASSERT_TRUE(m.Ok()) << m.Err().Message();
    EXPECT_EQ((*m)->Count(), 2);
    EXPECT_TRUE((*m)->Match(*netip::ParseAddr("1.2.3.4")));
    EXPECT_TRUE((*m)->Match(*netip::ParseAddr("2001:db8::1")));
    EXPECT_FALSE((*m)->Match(*netip::ParseAddr("2.2.3.4")));
    auto neg = LoadGeoIPMatcher("!cn");
    ASSERT_TRUE(neg.Ok());
    EXPECT_TRUE((*neg)->Match(*netip::ParseAddr("2.2.3.4")));

    EXPECT_EQ(LoadGeoIPMatcher("five").Err().Message(), "error when loading GeoIP: invalid IP: xxxxx");
    EXPECT_EQ(LoadGeoIPMatcher("wide").Err().Message().rfind("error when loading GeoIP: ", 0), 0u);
    EXPECT_EQ(LoadGeoIPMatcher("").Err().Message(), "country code could not be empty");
    // Blanks stay part of a GeoIP code.
    EXPECT_FALSE(LoadGeoIPMatcher(" cn").Ok());
    EXPECT_TRUE(Verify(constant::Path().GeoIPName()).IsNil());
    EXPECT_EQ(Verify("other.dat").Message(), "not support name");
}

TEST_F(GeodataFiles, InitGeoSiteReplacesAnInvalidFileFromTheDownloadAddress) {
    tests::support::LogLines log;
    tests::support::TempDir root;
    tests::support::WriteFile(root.Path() / "site.dat", siteFile());
    auto nginx = tests::support::Nginx::Start(root.Path());
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();
    // A copy is changed and set as a whole, which leaves the other addresses as they were.
    GeoXUrl urls = GeoXUrls();
    urls.GeoSite = (*nginx)->Url("/site.dat");
    SetGeoXUrls(urls);
    // A file without a cn list is invalid.
    write("GeoSite.dat", DatList({GeoSiteEntry("us", {{2, "a.us", {}}})}));
    (void)constant::Path().GeoSite();
    // The file exists, so the first download is skipped; the check then fails on the absent cn
    // list, the file is removed and the served one takes its place. This needs the verified mark
    // to be unset, so no earlier test in the process may have completed InitGeoSite.
    Error err = InitGeoSite();
    ASSERT_TRUE(err.IsNil()) << err.Message();
    EXPECT_EQ(log.Count("GeoSite.dat invalid, remove and download: "), 1);
    EXPECT_TRUE(GeoSiteEnable());
    // Makes the next lookup read the downloaded file rather than use what the check left in the
    // caches.
    ClearGeoSiteCache();
    auto m = LoadGeoSiteMatcher("cn");
    ASSERT_TRUE(m.Ok()) << m.Err().Message();
    EXPECT_TRUE((*m)->ApplyDomain("example.cn"));
    // Verified now: a second call neither checks nor downloads.
    ASSERT_TRUE(InitGeoSite().IsNil());
    EXPECT_EQ(log.Count("GeoSite.dat invalid"), 1);
}

// An error page or a file that is no MaxMind database never takes the database's place: the
// initialisation reports it, and asks again on the next call instead of taking the file as checked.
TEST_F(GeodataFiles, InitOfTheMaxMindFilesRefusesErrorPagesAndBadFiles) {
    tests::support::LogLines log;
    tests::support::TempDir root;
    tests::support::MmdbWriter country("GeoLite2-Country");
    tests::support::WriteFile(root.Path() / "good.mmdb", country.Build());
    tests::support::WriteFile(root.Path() / "page.mmdb", "<html><body>quota exceeded</body></html>\n");
    auto nginx = tests::support::Nginx::Start(root.Path());
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();
    // Sends InitGeoIP down the MaxMind branch; with the mode on it would handle GeoIP.dat instead.
    SetGeodataMode(false);
    const struct {
        // Member pointers let one loop drive both databases: which function to call, which address
        // to set and which path to look at. The ASN texts differ between a first download and a
        // replacement, hence two prefixes.
        Error (*init)();
        std::string GeoXUrl::*url;
        std::string (constant::path::*where)();
        std::string firstDownload, secondDownload;
    } kinds[] = {
        {InitGeoIP, &GeoXUrl::Mmdb, &constant::path::MMDB, "can't download MMDB: ", "can't download MMDB: "},
        {InitASN, &GeoXUrl::ASN, &constant::path::ASN, "can't download ASN.mmdb: ", "can't download ASN: "},
    };
    // The first is turned down by its status. The second arrives with a good status and fails the
    // database check, whose error names the temporary ".download" file because the check runs
    // before the rename.
    const struct {
        const char* served;
        std::string why;
    } bad[] = {{"/missing.mmdb", "404 Not Found"}, {"/page.mmdb", ".download: "}};
    for (const auto& k : kinds) {
        const std::string path = (constant::Path().*k.where)();
        auto serve = [&](const std::string& file) {
            GeoXUrl urls = GeoXUrls();
            urls.*k.url = (*nginx)->Url(file);
            SetGeoXUrls(urls);
        };
        for (const auto& b : bad) {
            serve(b.served);
            std::filesystem::remove(path);
            // The second round shows that a failure leaves no verified mark: the call must try the
            // download again and report the same error, not return success.
            for (int attempt = 0; attempt < 2; ++attempt) {
                Error err = k.init();
                ASSERT_TRUE(err) << b.served;
                EXPECT_TRUE(err.Message().starts_with(k.firstDownload)) << err.Message();
                EXPECT_NE(err.Message().find(b.why), std::string::npos) << err.Message();
                EXPECT_FALSE(std::filesystem::exists(path)) << b.served;
                EXPECT_FALSE(std::filesystem::exists(path + ".download")) << b.served;
            }
            // An invalid file already there is replaced only by a good download.
            tests::support::WriteFile(path, "not a database");
            // With a file in place the missing-file branch is skipped. The check rejects the text,
            // the file is removed, and the failed replacement is reported with the second prefix.
            Error err = k.init();
            ASSERT_TRUE(err) << b.served;
            EXPECT_TRUE(err.Message().starts_with(k.secondDownload)) << err.Message();
            EXPECT_FALSE(std::filesystem::exists(path + ".download")) << b.served;
        }
        // The last bad round leaves no file behind, so this goes through the missing-file branch
        // and must succeed.
        serve("/good.mmdb");
        Error err = k.init();
        ASSERT_FALSE(err) << err.Message();
        EXPECT_TRUE(mmdb::Verify(path));
    }
}

}  // namespace
}  // namespace core::geodata
