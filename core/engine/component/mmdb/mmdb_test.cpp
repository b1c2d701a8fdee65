/*
 * Builds small databases with MmdbWriter, writes them to disk and checks what the readers return
 * for addresses inside and outside the inserted networks. The first tests open files by path and
 * cover each record layout, unsupported types and damaged files. The last one goes through the
 * process-wide instance and replaces its file while other threads look addresses up, so it depends
 * on the test home directory and on ReloadIP.
 */
#include "core/engine/component/mmdb/mmdb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/engine/constant/path.h"
#include "tests/support/geodata_writers.h"
#include "tests/support/home.h"
#include "tests/support/log_lines.h"
#include "tests/support/peer.h"

namespace core::mmdb {
namespace {

using tests::support::MmdbValue;
using tests::support::MmdbWriter;

// Networks are raw address bytes in network order, and the prefix length is given at Insert. The
// cast on 203 is needed where char is signed, since braces reject a narrowing value.
const std::string kNet1 = {1, 2, 0, 0};            // 1.2.0.0/16
const std::string kNet2 = {10, 0, 0, 0};           // 10.0.0.0/8
const std::string kNet3 = {char(203), 0, 113, 0};  // 203.0.113.0/24
const uint8_t kIn1[4] = {1, 2, 3, 4};
const uint8_t kIn2[4] = {10, 9, 8, 7};
const uint8_t kIn3[4] = {203, 0, 113, 9};
// Lies in none of the three networks, so it stands for an address without a record.
const uint8_t kMiss[4] = {8, 8, 8, 8};

// Returns the path as text, the form that OpenIP, OpenASN and Verify take.
std::string write(const std::filesystem::path& dir, const std::string& name, const MmdbWriter& w) {
    const auto p = dir / name;
    tests::support::WriteFile(p, w.Build());
    return p.string();
}

TEST(Mmdb, CountryLookupsByKind) {
    tests::support::TempDir dir;
    MmdbWriter country("GeoLite2-Country");
    country.Insert(kNet1, 16,
                   MmdbValue::M({{"country", MmdbValue::M({{"iso_code", MmdbValue::Str("CN")}})}}));
    // This network has a country record without an iso_code: the look-up finds an entry, yet the
    // result must be empty, just as for an address that is not in the tree.
    country.Insert(kNet2, 8, MmdbValue::M({{"country", MmdbValue::M({})}}));
    auto r0 = OpenIP(write(dir.Path(), "c.mmdb", country));
    ASSERT_TRUE(r0.Ok()) << r0.Err().Message();
    EXPECT_EQ((*r0)->DatabaseKind(), Kind::Country);
    EXPECT_EQ((*r0)->LookupCode(kIn1), std::vector<std::string>{"cn"});
    EXPECT_TRUE((*r0)->LookupCode(kIn2).empty());
    EXPECT_TRUE((*r0)->LookupCode(kMiss).empty());
    // IPv4 networks sit under ::/96 of the tree, so the 16-byte form ::1.2.3.4 finds them too.
    uint8_t v6[16] = {};
    std::memcpy(v6 + 12, kIn1, 4);
    EXPECT_EQ((*r0)->LookupCode(v6), std::vector<std::string>{"cn"});

    MmdbWriter text("sing-geoip");
    // The mixed case shows that this kind returns the text as stored, unlike the country kind,
    // which lowers it.
    text.Insert(kNet1, 16, MmdbValue::Str("Cn"));
    auto r1 = OpenIP(write(dir.Path(), "s.mmdb", text));
    ASSERT_TRUE(r1.Ok());
    EXPECT_EQ((*r1)->DatabaseKind(), Kind::Text);
    EXPECT_EQ((*r1)->LookupCode(kIn1), std::vector<std::string>{"Cn"});

    MmdbWriter lists("Halvect-geoip0");
    lists.Insert(kNet1, 16, MmdbValue::A({MmdbValue::Str("cn"), MmdbValue::Str("hk")}));
    // A number is neither a text nor a list, so the look-up must yield no codes rather than fail.
    lists.Insert(kNet2, 8, MmdbValue::U32(7));
    // A lone text in this kind comes back as a list of one.
    lists.Insert(kNet3, 24, MmdbValue::Str("us"));
    auto r2 = OpenIP(write(dir.Path(), "h.mmdb", lists));
    ASSERT_TRUE(r2.Ok());
    EXPECT_EQ((*r2)->DatabaseKind(), Kind::TextOrList);
    EXPECT_EQ((*r2)->LookupCode(kIn1), (std::vector<std::string>{"cn", "hk"}));
    EXPECT_TRUE((*r2)->LookupCode(kIn2).empty());
    EXPECT_EQ((*r2)->LookupCode(kIn3), std::vector<std::string>{"us"});
    EXPECT_TRUE((*r2)->LookupCode(kMiss).empty());
}

TEST(Mmdb, AsnLookupsByDatabaseType) {
    tests::support::LogLines log;
    tests::support::TempDir dir;
    // Both types share one record layout and must give the same answers, including "0" as the
    // number on a miss.
    for (const char* type : {"GeoLite2-ASN", "DBIP-ASN-Lite (compat=GeoLite2-ASN)"}) {
        MmdbWriter w(type);
        w.Insert(kNet1, 16,
                 MmdbValue::M({{"autonomous_system_number", MmdbValue::U32(64512)},
                               {"autonomous_system_organization", MmdbValue::Str("Example Net")}}));
        auto r = OpenASN(write(dir.Path(), "a.mmdb", w));
        ASSERT_TRUE(r.Ok());
        EXPECT_EQ((*r)->LookupASN(kIn1), std::make_pair(std::string("64512"), std::string("Example Net")));
        EXPECT_EQ((*r)->LookupASN(kMiss), std::make_pair(std::string("0"), std::string()));
    }
    MmdbWriter info("ipinfo generic_asn_free.mmdb");
    info.Insert(kNet1, 16,
                MmdbValue::M({{"asn", MmdbValue::Str("AS13335")}, {"name", MmdbValue::Str("Cloud")}}));
    // "A" is shorter than the two-character prefix that LookupASN strips, so the number must come
    // out empty while the name is still returned.
    info.Insert(kNet2, 8, MmdbValue::M({{"asn", MmdbValue::Str("A")}, {"name", MmdbValue::Str("Short")}}));
    auto r = OpenASN(write(dir.Path(), "i.mmdb", info));
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ((*r)->LookupASN(kIn1), std::make_pair(std::string("13335"), std::string("Cloud")));
    EXPECT_EQ((*r)->LookupASN(kIn2), std::make_pair(std::string(), std::string("Short")));
    EXPECT_EQ((*r)->LookupASN(kMiss), std::make_pair(std::string(), std::string()));

    // Opening succeeds for any database type; only the look-up rejects this one, with one warning
    // for the single call made.
    MmdbWriter other("Other-DB");
    other.Insert(kNet1, 16, MmdbValue::Str("x"));
    auto o = OpenASN(write(dir.Path(), "o.mmdb", other));
    ASSERT_TRUE(o.Ok());
    EXPECT_EQ((*o)->LookupASN(kIn1), std::make_pair(std::string(), std::string()));
    EXPECT_EQ(log.Count("Unsupported ASN type: Other-DB"), 1);
}

TEST(Mmdb, VerifyAndTheReferenceReader) {
    tests::support::TempDir dir;
    MmdbWriter w("GeoLite2-Country");
    w.Insert(kNet3, 24, MmdbValue::M({{"country", MmdbValue::M({{"iso_code", MmdbValue::Str("US")}})}}));
    const std::string good = write(dir.Path(), "good.mmdb", w);
    EXPECT_TRUE(Verify(good));
    EXPECT_FALSE(Verify((dir.Path() / "missing.mmdb").string()));
    tests::support::WriteFile(dir.Path() / "junk.mmdb", "not a database");
    EXPECT_FALSE(Verify((dir.Path() / "junk.mmdb").string()));
    // The format keeps its metadata at the end of the file, so cutting off the second half removes
    // what the library needs to open it.
    std::string cut = w.Build();
    tests::support::WriteFile(dir.Path() / "cut.mmdb", cut.substr(0, cut.size() / 2));
    EXPECT_FALSE(Verify((dir.Path() / "cut.mmdb").string()));

    // The reference reader agrees with our writer.
    if (std::system("command -v mmdblookup >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "mmdblookup is not installed";
    // The address lies in kNet3. The tool prints the code as stored, so "US" is expected in
    // capitals here, without the lowering that LookupCode does.
    const std::string cmd = "mmdblookup --file " + good + " --ip 203.0.113.9 country iso_code";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_NE(out.find("\"US\" <utf8_string>"), std::string::npos) << out;
}

// The updater writes the new file beside the old one and renames it over; look-ups that hold the
// old reader go on reading its mapping.
TEST(Mmdb, ReplacingTheFileWhileLookupsRun) {
    const auto home = tests::support::TestHome();
    auto build = [](const char* code) {
        MmdbWriter w("GeoLite2-Country");
        w.Insert(kNet1, 16, MmdbValue::M({{"country", MmdbValue::M({{"iso_code", MmdbValue::Str(code)}})}}));
        return w.Build();
    };
    tests::support::WriteFile(home / "Country.mmdb", build("AA"));
    // Empties the slot in case an earlier test in this process filled it, so the next call opens
    // the file just written.
    ReloadIP();
    tests::support::LogLines log;
    ASSERT_EQ(IPInstance()->LookupCode(kIn1), std::vector<std::string>{"aa"});

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // The instance is fetched anew on every pass, so these threads both share a held
                // reader and race to reopen after each reload.
                auto codes = IPInstance()->LookupCode(kIn1);
                // Either code is right, depending on which file the reader had open; an empty
                // result or another text counts as bad.
                if (codes.size() != 1 || (codes[0] != "aa" && codes[0] != "bb")) bad++;
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        // Even rounds write "BB" and odd ones "AA", so the last round, 19, leaves "AA" and the
        // final look-up must give "aa".
        tests::support::WriteFile(home / "Country.mmdb.new", build(i % 2 ? "AA" : "BB"));
        std::filesystem::rename(home / "Country.mmdb.new", home / "Country.mmdb");
        // The reload has to follow the rename; before it, a racing thread could reopen the old
        // file and keep it in the slot.
        ReloadIP();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(IPInstance()->LookupCode(kIn1), std::vector<std::string>{"aa"});
    // One opening comes from the first look-up and at least one more follows the last reload. The
    // exact number depends on how the threads interleave.
    EXPECT_GE(log.Count("Load MMDB file: "), 2);
}

}  // namespace
}  // namespace core::mmdb
