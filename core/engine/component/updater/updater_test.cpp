#include "core/engine/component/updater/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/geodata/init.h"
#include "core/engine/component/mmdb/mmdb.h"
#include "core/engine/component/updater/utils.h"
#include "core/engine/constant/path.h"
#include "tests/support/eventually.h"
#include "tests/support/geodata_writers.h"
#include "tests/support/home.h"
#include "tests/support/log_lines.h"
#include "tests/support/nginx.h"

namespace core::updater {
namespace {

namespace fs = std::filesystem;
using tests::support::Nginx;
using tests::support::ReadFile;
using tests::support::TempDir;
using tests::support::WriteFile;

struct Entry {
    std::string name;
    std::string content;
    unsigned type = AE_IFREG;  // AE_IFDIR, AE_IFLNK: content is the link's target
    unsigned perm = 0644;
};

// A zip or a gzip-compressed tar of the entries, names written as given.
std::string MakeArchive(const std::vector<Entry>& entries, bool zip) {
    archive* a = archive_write_new();
    if (zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_set_format_pax_restricted(a);
        archive_write_add_filter_gzip(a);
    }
    std::string buf(1 << 20, '\0');
    size_t used = 0;
    EXPECT_EQ(archive_write_open_memory(a, buf.data(), buf.size(), &used), ARCHIVE_OK);
    for (const Entry& e : entries) {
        archive_entry* ae = archive_entry_new();
        archive_entry_set_pathname(ae, e.name.c_str());
        archive_entry_set_filetype(ae, e.type);
        archive_entry_set_perm(ae, e.perm);
        if (e.type == AE_IFLNK) archive_entry_set_symlink(ae, e.content.c_str());
        if (e.type == AE_IFREG) archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
        EXPECT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << archive_error_string(a);
        if (e.type == AE_IFREG) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(ae);
    }
    archive_write_close(a);
    archive_write_free(a);
    buf.resize(used);
    return buf;
}

unsigned Perm(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

class Served : public ::testing::Test {
  protected:
    void SetUp() override {
        tests::support::TestHome();
        auto n = Nginx::Start(root_.Path());
        if (!n) GTEST_SKIP() << "nginx: " << n.Err().Message();
        nginx_ = std::move(*n);
    }
    void Serve(const std::string& path, std::string_view content) { WriteFile(root_.Path() / path, content); }
    std::string Url(const std::string& path) const { return nginx_->Url("/" + path); }

    TempDir root_;
    std::unique_ptr<Nginx> nginx_;
};

using UIUpdate = Served;

TEST_F(UIUpdate, InstallsZipAndTarGzContentOfTheSingleRoot) {
    for (bool zip : {true, false}) {
        SCOPED_TRACE(zip ? "zip" : "tar.gz");
        TempDir ui;
        WriteFile(ui.Path() / "old.txt", "stale");
        Serve("ui.bin", MakeArchive({{"dist/", "", AE_IFDIR, 0755},
                                     {"dist/index.html", "<html>", AE_IFREG, 0640},
                                     {"dist/js/app.js", "run()", AE_IFREG, 0750},
                                     {"dist/alias.html", "index.html", AE_IFLNK, 0777},
                                     {"dist/js/up", "..", AE_IFLNK, 0777}},
                                    zip));
        UIUpdater u(Url("ui.bin"), ui.Path().string(), true);
        Error err = runtime::RunSync(u.DownloadUI());
        ASSERT_FALSE(err) << err.Message();
        EXPECT_EQ(ReadFile(ui.Path() / "index.html"), "<html>");
        EXPECT_EQ(ReadFile(ui.Path() / "js" / "app.js"), "run()");
        EXPECT_EQ(Perm(ui.Path() / "js" / "app.js"), 0750u);
        EXPECT_EQ(Perm(ui.Path() / "index.html"), 0640u);
        // Links are never installed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(ui.Path() / "alias.html")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(ui.Path() / "js" / "up")));
        EXPECT_FALSE(fs::exists(ui.Path() / "old.txt"));
        EXPECT_FALSE(fs::exists(tests::support::TestHome() / "downloadUI.tmp"));
    }
}

TEST_F(UIUpdate, EntriesLeavingTheFolderAreRefusedAndNothingIsInstalled) {
    const fs::path home = tests::support::TestHome();
    const fs::path tmp = home / "downloadUI.tmp";
    struct Case {
        std::string name;
        std::string shown;  // the path in the message
        std::string link;   // the entry is a link to this
    } cases[] = {
        {"../escaped.txt", (home / "escaped.txt").string(), ""},
        {"a/../../escaped.txt", (home / "escaped.txt").string(), ""},
        {"/tmp/escaped-absolute.txt", "/tmp/escaped-absolute.txt", ""},
        {"passwd", "/etc/passwd", "/etc/passwd"},
        {"sub/up", (home / "escaped.txt").string(), "../../escaped.txt"},
    };
    for (bool zip : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + (zip ? " zip" : " tar.gz"));
            TempDir ui;
            WriteFile(ui.Path() / "kept.txt", "kept");
            Entry bad = c.link.empty() ? Entry{c.name, "evil"} : Entry{c.name, c.link, AE_IFLNK, 0777};
            Serve("bad.bin", MakeArchive({{"index.html", "<html>"}, bad}, zip));
            UIUpdater u(Url("bad.bin"), ui.Path().string(), true);
            Error err = runtime::RunSync(u.DownloadUI());
            ASSERT_TRUE(err);
            EXPECT_EQ(err.Message(), "can't extract compressed file: invalid file path: " + c.shown);
            EXPECT_EQ(ReadFile(ui.Path() / "kept.txt"), "kept");
            EXPECT_FALSE(fs::exists(ui.Path() / "index.html"));
            EXPECT_FALSE(fs::exists(home / "escaped.txt"));
            EXPECT_FALSE(fs::exists("/tmp/escaped-absolute.txt"));
            EXPECT_FALSE(fs::exists(tmp));
        }
    }
}

TEST_F(UIUpdate, DownloadAndFormatFailures) {
    TempDir ui;
    WriteFile(ui.Path() / "kept.txt", "kept");
    Serve("page.html", "<html>Not here</html>");
    UIUpdater page(Url("page.html"), ui.Path().string(), true);
    Error err = runtime::RunSync(page.DownloadUI());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "can't extract compressed file: unknown or unsupported file type");
    // An error page fails the download itself: nothing is unpacked.
    UIUpdater missing(Url("missing.zip"), ui.Path().string(), true);
    err = runtime::RunSync(missing.DownloadUI());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "can't download file: 404 Not Found");
    EXPECT_FALSE(fs::exists(tests::support::TestHome() / "downloadUI.tmp"));
    UIUpdater down("http://127.0.0.1:" + std::to_string(tests::support::FreePort()) + "/ui.zip",
                   ui.Path().string(), true);
    err = runtime::RunSync(down.DownloadUI());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind("can't download file: ", 0), 0u) << err.Message();
    EXPECT_EQ(ReadFile(ui.Path() / "kept.txt"), "kept");
}

TEST_F(UIUpdate, AutoDownloadOnlyIntoAnEmptyFolder) {
    Serve("ui.zip", MakeArchive({{"index.html", "<html>"}}, true));
    TempDir parent;
    const fs::path folder = parent.Path() / "dash" / "board";
    tests::support::LogLines logs;
    auto u = NewUiUpdater(folder.string(), Url("ui.zip"), "");
    ASSERT_TRUE(u->AutoDownload());
    runtime::RunSync(u->AutoDownloadUI());
    EXPECT_EQ(ReadFile(folder / "index.html"), "<html>");
    EXPECT_EQ(logs.Count("External UI downloading ..."), 1);
    EXPECT_EQ(logs.Count("does not exist, creating"), 1);

    WriteFile(folder / "index.html", "mine");
    runtime::RunSync(u->AutoDownloadUI());
    EXPECT_EQ(ReadFile(folder / "index.html"), "mine");
    EXPECT_EQ(logs.Count("UI already exists, skip downloading"), 1);
    // The request of the control API reinstalls all the same.
    ASSERT_FALSE(runtime::RunSync(u->DownloadUI()));
    EXPECT_EQ(ReadFile(folder / "index.html"), "<html>");

    auto named = NewUiUpdater(folder.string(), "", "zd");
    EXPECT_EQ(named->ExternalUIPath(), (folder / "zd").string());
    auto none = NewUiUpdater("", "", "");
    EXPECT_FALSE(none->AutoDownload());
    EXPECT_EQ(none->ExternalUIPath(), (tests::support::TestHome() / "ui").string());
}

// The self-updater against channels served from release/ and alpha/.
class CoreUpdate : public Served {
  protected:
    void SetUp() override {
        Served::SetUp();
        if (IsSkipped()) return;
        exe_ = exeDir_.Path() / "ZelkVarnelCore";
        WriteFile(exe_, "OLD");
        fs::permissions(exe_, fs::perms(0755));
    }
    CoreUpdater Updater(std::string version = "1.10.0") {
        return CoreUpdater({Url("release/"), Url("alpha/"), std::move(version)});
    }
    void Publish(const std::string& channel, const std::string& version, const std::string& program = "NEW") {
        Serve(channel + "/version.txt", version + "\n\n");
        Serve(channel + "/korvan-windows-amd64-v1-" + version + ".zip",
              MakeArchive({{"build/korvan-windows-amd64-v1.exe", program, AE_IFREG, 0600}}, true));
    }
    fs::path Backup() const { return exeDir_.Path() / "halvect-backup" / "ZelkVarnelCore"; }
    fs::path UpdateDir() const { return exeDir_.Path() / "halvect-update"; }
    Error Run(CoreUpdater& u, const std::string& channel, bool force = false) {
        return runtime::RunSync(u.Update(exe_.string(), channel, force));
    }

    TempDir exeDir_;
    fs::path exe_;
};

TEST_F(CoreUpdate, ReplacesTheExecutableAndKeepsABackup) {
    Publish("release", "1.11.0");
    CoreUpdater u = Updater();
    Error err = Run(u, "release");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ReadFile(exe_), "NEW");
    // The running program's mode, not the archive's.
    EXPECT_EQ(Perm(exe_), 0755u);
    EXPECT_EQ(ReadFile(Backup()), "OLD");
    EXPECT_FALSE(fs::exists(UpdateDir()));
}

TEST_F(CoreUpdate, SameVersionNeedsForce) {
    Publish("release", "1.10.0");
    CoreUpdater u = Updater();
    Error err = Run(u, "release");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "update error: already using latest version 1.10.0");
    EXPECT_EQ(ReadFile(exe_), "OLD");
    ASSERT_FALSE(Run(u, "release", true));
    EXPECT_EQ(ReadFile(exe_), "NEW");
}

TEST_F(CoreUpdate, ChannelByNameOrByTheCurrentVersion) {
    Publish("release", "1.11.0", "RELEASE");
    Publish("alpha", "alpha-9f3c2", "ALPHA");
    struct Case {
        std::string channel, version, program;
    } cases[] = {
        {"ALPHA", "1.10.0", "ALPHA"},
        {"", "alpha-0001", "ALPHA"},
        {"nightly", "1.10.0", "RELEASE"},
        {"Release", "alpha-0001", "RELEASE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel + " " + c.version);
        CoreUpdater u = Updater(c.version);
        Error err = Run(u, c.channel);
        ASSERT_FALSE(err) << err.Message();
        EXPECT_EQ(ReadFile(exe_), c.program);
    }
}

TEST_F(CoreUpdate, VersionTextMustNotNameAPathOutsideTheUpdateFolder) {
    for (std::string bad : {"../../../tmp/korvan-evil", "1.0/../../x", "<html>404</html>", ""}) {
        SCOPED_TRACE(bad);
        Serve("release/version.txt", bad + "\n");
        CoreUpdater u = Updater();
        Error err = Run(u, "release");
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Message(), "get latest version: invalid version text \"" + bad + "\"");
        EXPECT_EQ(ReadFile(exe_), "OLD");
        EXPECT_FALSE(fs::exists(UpdateDir()));
        EXPECT_FALSE(fs::exists("/tmp/korvan-evil"));
    }
}

TEST_F(CoreUpdate, FailuresLeaveTheRunningExecutable) {
    CoreUpdater u = Updater();
    // Error pages for the version file and for the package fail before anything is written.
    Error err = Run(u, "release");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "get latest version: 404 Not Found");
    Serve("release/version.txt", "1.11.0\n");
    err = Run(u, "release");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "downloading: http request failed: 404 Not Found");
    EXPECT_FALSE(fs::exists(UpdateDir()));
    EXPECT_EQ(ReadFile(exe_), "OLD");

    // A package of 32 MiB or more.
    Serve("release/version.txt", "1.11.0\n");
    Serve("release/korvan-windows-amd64-v1-1.11.0.zip", std::string(32 * 1024 * 1024, 'z'));
    err = Run(u, "release");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "downloading: attempted to read more than 33554432 bytes");
    EXPECT_FALSE(fs::exists(UpdateDir()));

    // A leftover update folder fails once and is gone afterwards.
    Publish("release", "1.11.0");
    fs::create_directories(UpdateDir());
    err = Run(u, "release");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "downloading: mkdir error: mkdir " + UpdateDir().string() + ": file exists");
    EXPECT_FALSE(fs::exists(UpdateDir()));

    // A folder as the package's first entry.
    Serve("release/korvan-windows-amd64-v1-1.11.0.zip",
          MakeArchive({{"build/", "", AE_IFDIR, 0755}, {"build/korvan-windows-amd64-v1.exe", "NEW"}}, true));
    err = Run(u, "release");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "unpacking: .zip unpack failed: the target file is a directory");
    EXPECT_EQ(ReadFile(exe_), "OLD");
    EXPECT_FALSE(fs::exists(Backup()));
}

TEST_F(CoreUpdate, FailedReplacementRestoresTheExecutable) {
    Publish("release", "1.11.0");
    // The new program cannot be written beside the old one.
    fs::create_directories(exeDir_.Path() / "ZelkVarnelCore.updating" / "blocker");
    CoreUpdater u = Updater();
    tests::support::LogLines logs;
    Error err = Run(u, "release");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind("replacing: remove ", 0), 0u) << err.Message();
    EXPECT_EQ(ReadFile(exe_), "OLD");
    EXPECT_EQ(Perm(exe_), 0755u);
    EXPECT_EQ(ReadFile(Backup()), "OLD");
    EXPECT_EQ(logs.Count("updater: failed: replacing: "), 1);
    EXPECT_FALSE(fs::exists(UpdateDir()));
}

// A gzip stream with the given name in its header (none when empty).
std::string Gzip(const std::string& data, const std::string& name) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    gz_header header{};
    std::string stored = name;
    if (!name.empty()) {
        header.name = reinterpret_cast<Bytef*>(stored.data());
        deflateSetHeader(&zs, &header);
    }
    std::string out(deflateBound(&zs, data.size()) + 64 + name.size(), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

TEST(Unpack, GzipPackagesByTheirStoredName) {
    TempDir dir;
    const std::string pkg = (dir.Path() / "korvan-x.gz").string();
    struct Case {
        std::string stored, expect;
    } cases[] = {{"bin/core-from-header", "core-from-header"}, {"", "korvan-x"}};
    for (const Case& c : cases) {
        WriteFile(pkg, Gzip("PROGRAM", c.stored));
        ASSERT_FALSE(unpack(dir.Path().string(), pkg, 0750));
        EXPECT_EQ(ReadFile(dir.Path() / c.expect), "PROGRAM");
        EXPECT_EQ(Perm(dir.Path() / c.expect), 0750u);
    }
    WriteFile(pkg, "not gzip at all");
    Error err = unpack(dir.Path().string(), pkg, 0750);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), ".gz unpack failed: gzip.NewReader(): gzip: invalid header");
    err = unpack(dir.Path().string(), (dir.Path() / "pkg.tar").string(), 0750);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "unknown package extension");
}

// ---- Geodata ----

std::string SiteDat(const std::string& domain) {
    using namespace tests::support;
    return DatList({GeoSiteEntry("cn", {{2, domain, {}}}), GeoSiteEntry("us", {{2, "us.example", {}}})});
}
std::string IPDat(uint8_t first) {
    using namespace tests::support;
    return DatList({GeoIPEntry("cn", {{std::string{char(first), 2, 3, 0}, 24}})});
}
std::string CountryDb(const std::string& code) {
    tests::support::MmdbWriter w("GeoLite2-Country");
    w.Insert(std::string{1, 2, 3, 0}, 24,
             tests::support::MmdbValue::M(
                 {{"country",
                   tests::support::MmdbValue::M({{"iso_code", tests::support::MmdbValue::Str(code)}})}}));
    return w.Build();
}
std::string AsnDb(uint64_t number) {
    tests::support::MmdbWriter w("GeoLite2-ASN");
    w.Insert(std::string{1, 2, 3, 0}, 24,
             tests::support::MmdbValue::M(
                 {{"autonomous_system_number", tests::support::MmdbValue::U32(number)},
                  {"autonomous_system_organization", tests::support::MmdbValue::Str("Net")}}));
    return w.Build();
}
const uint8_t kProbe[4] = {1, 2, 3, 4};

struct HookCall {
    std::string kind;
    bool updating, skipped;
    std::string err;
};

// The four databases in the home directory, downloaded from geo/ on the test's server.
class GeoUpdate : public Served {
  protected:
    void SetUp() override {
        Served::SetUp();
        if (IsSkipped()) return;
        WriteFile(constant::Path().GeoSite(), SiteDat("old.example"));
        WriteFile(constant::Path().GeoIP(), IPDat(1));
        WriteFile(constant::Path().MMDB(), CountryDb("CN"));
        WriteFile(constant::Path().ASN(), AsnDb(100));
        geodata::SetGeoXUrls(
            {Url("geo/GeoIP.dat"), Url("geo/Country.mmdb"), Url("geo/ASN.mmdb"), Url("geo/GeoSite.dat")});
        geodata::SetGeodataMode(true);
        // Marks the databases in use, as rules asking for them do.
        ASSERT_FALSE(geodata::InitGeoSite());
        ASSERT_FALSE(geodata::InitGeoIP());
        ASSERT_FALSE(geodata::InitASN());
        geodata::ClearGeoSiteCache();
        geodata::ClearGeoIPCache();
        mmdb::ReloadIP();
        mmdb::ReloadASN();
        SetGeoUpdateHook([this](const std::string& kind, bool updating, bool skipped, const Error& err) {
            std::lock_guard lock(mu_);
            calls_.push_back({kind, updating, skipped, err.Message()});
        });
    }
    void TearDown() override {
        SetGeoUpdateHook(nullptr);
        StopGeoUpdater();
    }
    std::vector<HookCall> Calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }
    static bool SiteHas(const std::string& domain) {
        auto m = geodata::LoadGeoSiteMatcher("cn");
        return m && (*m)->ApplyDomain(domain);
    }
    static bool IPHas(const char* ip) {
        auto m = geodata::LoadGeoIPMatcher("cn");
        return m && (*m)->Match(*netip::ParseAddr(ip));
    }
    static void Age(const std::string& path, std::chrono::hours by) {
        auto t = fs::file_time_type::clock::now() - by;
        fs::last_write_time(path, t);
    }

    std::mutex mu_;  // guards calls_ (the hook runs on the loops)
    std::vector<HookCall> calls_;
};

TEST_F(GeoUpdate, GoodDownloadsReplaceTheFilesAndReloadTheMatchers) {
    ASSERT_TRUE(SiteHas("old.example"));
    ASSERT_TRUE(IPHas("1.2.3.4"));
    ASSERT_EQ(mmdb::IPInstance()->LookupCode(kProbe), std::vector<std::string>{"cn"});
    ASSERT_EQ(mmdb::ASNInstance()->LookupASN(kProbe).first, "100");

    Serve("geo/GeoSite.dat", SiteDat("new.example"));
    Serve("geo/GeoIP.dat", IPDat(5));
    Serve("geo/Country.mmdb", CountryDb("JP"));
    Serve("geo/ASN.mmdb", AsnDb(200));
    for (auto* update : {UpdateGeoSite, UpdateGeoIp}) {
        Error err = runtime::RunSync(update());
        ASSERT_FALSE(err) << err.Message();
    }
    EXPECT_EQ(ReadFile(constant::Path().GeoSite()), SiteDat("new.example"));
    EXPECT_TRUE(SiteHas("new.example"));
    EXPECT_FALSE(SiteHas("old.example"));
    EXPECT_TRUE(IPHas("5.2.3.4"));
    EXPECT_FALSE(IPHas("1.2.3.4"));
    for (auto* update : {UpdateMMDB, UpdateASN}) {
        Error err = runtime::RunSync(update());
        ASSERT_FALSE(err) << err.Message();
    }
    EXPECT_EQ(mmdb::IPInstance()->LookupCode(kProbe), std::vector<std::string>{"jp"});
    EXPECT_EQ(mmdb::ASNInstance()->LookupASN(kProbe).first, "200");

    auto calls = Calls();
    ASSERT_EQ(calls.size(), 8u);
    const char* kinds[] = {"GEOSITE", "GEOIP", "MMDB", "ASN"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(calls[2 * i].kind, kinds[i]);
        EXPECT_TRUE(calls[2 * i].updating);
        EXPECT_FALSE(calls[2 * i + 1].updating);
        EXPECT_FALSE(calls[2 * i + 1].skipped);
        EXPECT_EQ(calls[2 * i + 1].err, "");
    }
}

TEST_F(GeoUpdate, DownloadsThatFailTheCheckLeaveTheOldFileAndMatchers) {
    ASSERT_TRUE(SiteHas("old.example"));
    ASSERT_TRUE(IPHas("1.2.3.4"));
    struct Case {
        Task<Error> (*update)();
        std::string served;  // under geo/; absent when empty name
        std::string name;
        std::string content;
        std::string err;  // the whole message, or its beginning when it ends in ": "
    } cases[] = {
        {UpdateGeoSite, "GeoSite.dat", "GeoSite.dat",
         tests::support::DatList({tests::support::GeoSiteEntry("us", {{2, "new.example", {}}})}),
         "invalid GeoSite database file: "},
        {UpdateGeoIp, "GeoIP.dat", "GeoIP.dat", "not a protobuf list", "invalid GeoIP database file: "},
        {UpdateMMDB, "Country.mmdb", "Country.mmdb", "not a MaxMind database",
         "invalid MMDB database file: "},
        {UpdateASN, "ASN.mmdb", "ASN.mmdb", std::string(4096, 'x'), "invalid ASN database file: "},
        {UpdateGeoSite, "GeoSite.dat", "GeoSite.dat", "", "can't download GeoSite database file: no data"},
        {UpdateASN, "", "", "", "can't download ASN database file: 404 Not Found"},
    };
    const std::string before[] = {ReadFile(constant::Path().GeoSite()), ReadFile(constant::Path().GeoIP()),
                                  ReadFile(constant::Path().MMDB()), ReadFile(constant::Path().ASN())};
    fs::remove(root_.Path() / "geo" / "ASN.mmdb");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        if (!c.served.empty()) Serve("geo/" + c.served, c.content);
        if (c.served.empty()) fs::remove(root_.Path() / "geo" / "ASN.mmdb");
        Error err = runtime::RunSync(c.update());
        ASSERT_TRUE(err);
        if (c.err.size() >= 2 && c.err.substr(c.err.size() - 2) == ": ")
            EXPECT_EQ(err.Message().rfind(c.err, 0), 0u) << err.Message();
        else
            EXPECT_EQ(err.Message(), c.err);
        EXPECT_EQ(Calls().back().err, err.Message());
    }
    EXPECT_EQ(ReadFile(constant::Path().GeoSite()), before[0]);
    EXPECT_EQ(ReadFile(constant::Path().GeoIP()), before[1]);
    EXPECT_EQ(ReadFile(constant::Path().MMDB()), before[2]);
    EXPECT_EQ(ReadFile(constant::Path().ASN()), before[3]);
    EXPECT_TRUE(SiteHas("old.example"));
    EXPECT_TRUE(IPHas("1.2.3.4"));
    EXPECT_EQ(mmdb::IPInstance()->LookupCode(kProbe), std::vector<std::string>{"cn"});
}

TEST_F(GeoUpdate, AnUnchangedDownloadIsSkippedAndTouched) {
    Serve("geo/GeoSite.dat", ReadFile(constant::Path().GeoSite()));
    // The second run is answered 304 through the stored ETag.
    for (int run = 0; run < 2; ++run) {
        Age(constant::Path().GeoSite(), std::chrono::hours(48));
        Error err = runtime::RunSync(UpdateGeoSite());
        ASSERT_FALSE(err) << err.Message();
        ASSERT_FALSE(Calls().empty());
        EXPECT_TRUE(Calls().back().skipped) << run;
        auto age = fs::file_time_type::clock::now() - fs::last_write_time(constant::Path().GeoSite());
        EXPECT_LT(age, std::chrono::minutes(1)) << run;
    }
}

TEST_F(GeoUpdate, ASecondRunWhileOneRunsIsSkipped) {
    if (runtime::LoopCount() < 2) GTEST_SKIP() << "needs two loops";
    Serve("geo/GeoSite.dat", SiteDat("new.example"));
    Serve("geo/GeoIP.dat", IPDat(5));
    Serve("geo/ASN.mmdb", AsnDb(200));
    tests::support::LogLines logs;
    std::optional<Error> second;
    SetGeoUpdateHook([&second](const std::string&, bool updating, bool, const Error&) {
        if (!updating || second) return;
        // Started and finished while the first run holds the flag.
        second = boost::asio::co_spawn(runtime::LoopExecutor(runtime::LoopAt(1)), UpdateGeoDatabases(),
                                       boost::asio::use_future)
                     .get();
    });
    Error first = runtime::RunSync(UpdateGeoDatabases());
    ASSERT_FALSE(first) << first.Message();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Message(), "GEO database is updating, skip");
    EXPECT_EQ(logs.Count("[GEO] Start updating GEO database"), 2);
    EXPECT_EQ(logs.Count("[GEO] Updating GEO database"), 1);
    // geodata-mode on: the GeoIP list is updated, the country database is not.
    EXPECT_TRUE(IPHas("5.2.3.4"));
    EXPECT_EQ(ReadFile(constant::Path().MMDB()), CountryDb("CN"));
    EXPECT_TRUE(SiteHas("new.example"));
}

TEST_F(GeoUpdate, ModeOffUpdatesTheCountryDatabaseInstead) {
    geodata::SetGeodataMode(false);
    Serve("geo/GeoSite.dat", SiteDat("new.example"));
    Serve("geo/GeoIP.dat", IPDat(5));
    Serve("geo/Country.mmdb", CountryDb("JP"));
    Serve("geo/ASN.mmdb", AsnDb(200));
    const std::string geoIP = ReadFile(constant::Path().GeoIP());
    Error err = runtime::RunSync(UpdateGeoDatabases());
    geodata::SetGeodataMode(true);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ReadFile(constant::Path().GeoIP()), geoIP);
    EXPECT_EQ(mmdb::IPInstance()->LookupCode(kProbe), std::vector<std::string>{"jp"});
    EXPECT_EQ(mmdb::ASNInstance()->LookupASN(kProbe).first, "200");
}

TEST_F(GeoUpdate, AutoUpdateTicker) {
    // An "hour" long enough that files written by the fixture are still fresh under a sanitizer
    // on a loaded machine, short enough for ticks within the test.
    SetGeoHourForTest(std::chrono::milliseconds(1000));
    const std::string files[] = {constant::Path().GeoIP(), constant::Path().MMDB(), constant::Path().ASN(),
                                 constant::Path().GeoSite()};
    {
        tests::support::LogLines logs;
        SetGeoUpdateInterval(0);
        RegisterGeoUpdaterWithCancel();
        EXPECT_EQ(logs.Count("[GEO] Invalid update interval: 0"), 1);
    }
    SetGeoUpdateInterval(1);
    {
        // Fresh files: the first update comes with the first tick, not at start.
        tests::support::LogLines logs;
        Serve("geo/GeoSite.dat", SiteDat("ticked.example"));
        for (const auto& f : files) Age(f, std::chrono::hours(0));
        RegisterGeoUpdaterWithCancel();
        ASSERT_TRUE(tests::Eventually([&] { return logs.Count("[GEO] last update time ") == 1; }));
        EXPECT_EQ(logs.Count("update now"), 0);
        ASSERT_TRUE(
            tests::Eventually([&] { return logs.Count("[GEO] updating database every 1 hours") >= 1; }));
        ASSERT_TRUE(tests::Eventually([&] { return logs.Count("[GEO] Updating GEO database") >= 1; }));
        StopGeoUpdater();
        ASSERT_TRUE(tests::Eventually([&] { return logs.Count("[GEO] Geo updater stopped") == 1; }));
        EXPECT_EQ(logs.Count("update now"), 0);
    }
    {
        // Stale files and no server: one attempt at start, then the task ends.
        tests::support::LogLines logs;
        for (const auto& f : files) Age(f, std::chrono::hours(48));
        geodata::SetGeoXUrls({"http://127.0.0.1:1/GeoIP.dat", "http://127.0.0.1:1/Country.mmdb",
                              "http://127.0.0.1:1/ASN.mmdb", "http://127.0.0.1:1/GeoSite.dat"});
        RegisterGeoUpdaterWithCancel();
        ASSERT_TRUE(
            tests::Eventually([&] { return logs.Count("[GEO] Failed to update GEO database: ") == 1; }));
        EXPECT_EQ(logs.Count("[GEO] Database has not been updated for 1h0m0s, update now"), 1);
        // Longer than one tick: a task that had not ended would have logged its ticker by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(logs.Count("[GEO] updating database every"), 0);
        EXPECT_EQ(logs.Count("[GEO] Failed to update GEO database: "), 1);
    }
    {
        // No database file at all.
        tests::support::LogLines logs;
        for (const auto& f : files) fs::rename(f, f + ".away");
        RegisterGeoUpdaterWithCancel();
        ASSERT_TRUE(tests::Eventually([&] {
            return logs.Count("[GEO] Get GEO database update time error: stat " + files[3] +
                              ": no such file or directory") == 1;
        }));
        for (const auto& f : files) fs::rename(f + ".away", f);
    }
    SetGeoHourForTest(std::chrono::hours(1));
    SetGeoUpdateInterval(24);
}

}  // namespace
}  // namespace core::updater
