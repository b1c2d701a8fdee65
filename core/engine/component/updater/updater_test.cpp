#include "core/engine/component/updater/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/engine/common/runtime/task.h"
#include "core/engine/component/updater/utils.h"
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

using UI = Served;

TEST_F(UI, InstallsZipAndTarGzContentOfTheSingleRoot) {
    for (bool zip : {true, false}) {
        SCOPED_TRACE(zip ? "zip" : "tar.gz");
        TempDir ui;
        WriteFile(ui.Path() / "old.txt", "stale");
        Serve("ui.bin", MakeArchive({{"dist/", "", AE_IFDIR, 0755},
                                     {"dist/index.html", "<html>", AE_IFREG, 0640},
                                     {"dist/js/app.js", "run()", AE_IFREG, 0750},
                                     {"dist/passwd", "/etc/passwd", AE_IFLNK, 0777},
                                     {"dist/up", "..", AE_IFLNK, 0777}},
                                    zip));
        UIUpdater u(Url("ui.bin"), ui.Path().string(), true);
        Error err = runtime::RunSync(u.DownloadUI());
        ASSERT_FALSE(err) << err.Message();
        EXPECT_EQ(ReadFile(ui.Path() / "index.html"), "<html>");
        EXPECT_EQ(ReadFile(ui.Path() / "js" / "app.js"), "run()");
        EXPECT_EQ(Perm(ui.Path() / "js" / "app.js"), 0750u);
        EXPECT_EQ(Perm(ui.Path() / "index.html"), 0640u);
        // Links are never installed, so none can point out of the folder.
        EXPECT_FALSE(fs::exists(fs::symlink_status(ui.Path() / "passwd")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(ui.Path() / "up")));
        EXPECT_FALSE(fs::exists(ui.Path() / "old.txt"));
        EXPECT_FALSE(fs::exists(tests::support::TestHome() / "downloadUI.tmp"));
    }
}

TEST_F(UI, EntriesLeavingTheFolderAreRefusedAndNothingIsInstalled) {
    const fs::path home = tests::support::TestHome();
    const fs::path tmp = home / "downloadUI.tmp";
    struct Case {
        std::string name;
        std::string shown;  // the path in the message
    } cases[] = {
        {"../escaped.txt", (home / "escaped.txt").string()},
        {"a/../../escaped.txt", (home / "escaped.txt").string()},
        {"/tmp/escaped-absolute.txt", "/tmp/escaped-absolute.txt"},
    };
    for (bool zip : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + (zip ? " zip" : " tar.gz"));
            TempDir ui;
            WriteFile(ui.Path() / "kept.txt", "kept");
            Serve("bad.bin", MakeArchive({{"index.html", "<html>"}, {c.name, "evil"}}, zip));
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

TEST_F(UI, DownloadAndFormatFailures) {
    TempDir ui;
    WriteFile(ui.Path() / "kept.txt", "kept");
    Serve("page.html", "<html>Not here</html>");
    UIUpdater page(Url("page.html"), ui.Path().string(), true);
    Error err = runtime::RunSync(page.DownloadUI());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "can't extract compressed file: unknown or unsupported file type");
    // A 404 page is taken as the body too.
    UIUpdater missing(Url("missing.zip"), ui.Path().string(), true);
    err = runtime::RunSync(missing.DownloadUI());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "can't extract compressed file: unknown or unsupported file type");
    UIUpdater down("http://127.0.0.1:" + std::to_string(tests::support::FreePort()) + "/ui.zip", ui.Path().string(),
                   true);
    err = runtime::RunSync(down.DownloadUI());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind("can't download file: ", 0), 0u) << err.Message();
    EXPECT_EQ(ReadFile(ui.Path() / "kept.txt"), "kept");
}

TEST_F(UI, AutoDownloadOnlyIntoAnEmptyFolder) {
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
class Core : public Served {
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

TEST_F(Core, ReplacesTheExecutableAndKeepsABackup) {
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

TEST_F(Core, SameVersionNeedsForce) {
    Publish("release", "1.10.0");
    CoreUpdater u = Updater();
    Error err = Run(u, "release");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "update error: already using latest version 1.10.0");
    EXPECT_EQ(ReadFile(exe_), "OLD");
    ASSERT_FALSE(Run(u, "release", true));
    EXPECT_EQ(ReadFile(exe_), "NEW");
}

TEST_F(Core, ChannelByNameOrByTheCurrentVersion) {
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

TEST_F(Core, VersionTextMustNotNameAPathOutsideTheUpdateFolder) {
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

TEST_F(Core, FailuresLeaveTheRunningExecutable) {
    CoreUpdater u = Updater();
    // A package of 32 MiB or more.
    Serve("release/version.txt", "1.11.0\n");
    Serve("release/korvan-windows-amd64-v1-1.11.0.zip", std::string(32 * 1024 * 1024, 'z'));
    Error err = Run(u, "release");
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

TEST_F(Core, FailedReplacementRestoresTheExecutable) {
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

}  // namespace
}  // namespace core::updater
