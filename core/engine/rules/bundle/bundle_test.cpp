/*
 * Packs two small rule files into a real 7z archive in a temporary home directory and opens them
 * through MakeBundleFile. The tests check content, size and time, the wording of failures, the
 * search for the archive's name and parallel use. The fixture builds a new archive for each test,
 * so a test may rename, delete or overwrite it.
 */
#include "core/engine/rules/bundle/bundle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/engine/constant/path.h"
#include "tests/support/peer.h"

namespace core::rules::bundle {
namespace {

namespace fs = std::filesystem;
using tests::support::TempDir;

// The fixed seed gives the same bytes on every run. At 300,000 bytes the entry is larger than
// ReadAll's 65,536-byte buffer, so reading it takes at least five reads.
std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// A home directory whose bundle archive, made with the 7z program, holds rules/a.mrs and
// rules/b.yaml.
class BundleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string sevenZip = tests::support::FindProgram("7z");
        // Skipping in SetUp keeps the test's body from running, so without the program the tests
        // are reported as skipped, not failed.
        if (sevenZip.empty()) GTEST_SKIP() << "7z (p7zip-full) is not installed";
        fs::create_directories(src_.Path() / "rules");
        std::ofstream(src_.Path() / "rules/a.mrs", std::ios::binary) << mrs_;
        std::ofstream(src_.Path() / "rules/b.yaml") << "payload:\n  - '+.example.test'\n";
        struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
        // Set after the stream above has closed the file, since a later write would move the time
        // again. OpensAnEntry expects this value from the archive.
        utimensat(AT_FDCWD, (src_.Path() / "rules/a.mrs").c_str(), times, 0);
        archive_ = home_.Path() / "BundleMRS.7z";
        // The shell changes into the source directory first, so the entries are stored as
        // "rules/a.mrs" and not under the temporary directory's path.
        ASSERT_EQ(
            tests::support::Run({"/bin/sh", "-c",
                                 "cd '" + src_.Path().string() + "' && '" + sevenZip + "' a -bd -t7z '" +
                                     archive_.string() + "' rules/a.mrs rules/b.yaml"},
                                (src_.Path() / "7z.log").string()),
            0)
            << tests::support::ReadFile(src_.Path() / "7z.log");
        // The home directory is a setting of the whole process, so each test points it at its own
        // archive.
        constant::SetHomeDir(home_.Path().string());
    }

    TempDir src_, home_;
    fs::path archive_;
    const std::string mrs_ = RandomBytes(300000, 7);
};

TEST_F(BundleTest, OpensAnEntry) {
    BundleFile open = MakeBundleFile("rules/a.mrs");
    ASSERT_TRUE(open);
    Result<FilePtr> f = open();
    ASSERT_TRUE(f.Ok()) << f.Err().Message();
    EXPECT_EQ((*f)->Stat().Name, "rules/a.mrs");
    EXPECT_EQ((*f)->Stat().Size, static_cast<int64_t>(mrs_.size()));
    EXPECT_EQ((*f)->Stat().ModTime, std::chrono::system_clock::from_time_t(1700000000));
    Result<std::vector<uint8_t>> all = (*f)->ReadAll();
    ASSERT_TRUE(all.Ok()) << all.Err().Message();
    EXPECT_EQ(std::string(all->begin(), all->end()), mrs_);
    EXPECT_FALSE((*f)->Close());
    EXPECT_FALSE((*f)->Close());  // once closed, nothing more to close

    auto yaml = (*MakeBundleFile("rules/b.yaml")())->ReadAll();
    EXPECT_EQ(std::string(yaml->begin(), yaml->end()), "payload:\n  - '+.example.test'\n");
}

TEST_F(BundleTest, Failures) {
    EXPECT_FALSE(MakeBundleFile(""));
    Result<FilePtr> missing = MakeBundleFile("rules/none.mrs")();
    ASSERT_FALSE(missing.Ok());
    EXPECT_EQ(missing.Err().Message(),
              "open path in bundle file error: open rules/none.mrs: file does not exist");
    // A directory is no entry to read.
    EXPECT_FALSE(MakeBundleFile("rules")().Ok());

    fs::remove(archive_);
    Result<FilePtr> noArchive = MakeBundleFile("rules/a.mrs")();
    ASSERT_FALSE(noArchive.Ok());
    EXPECT_EQ(noArchive.Err().Message().rfind("open bundle file error: ", 0), 0u)
        << noArchive.Err().Message();

    // The archive exists again but is no 7z file; this must fail at the opening step, like the
    // missing one.
    std::ofstream(archive_) << "not an archive";
    Result<FilePtr> garbage = MakeBundleFile("rules/a.mrs")();
    ASSERT_FALSE(garbage.Ok());
    EXPECT_EQ(garbage.Err().Message().rfind("open bundle file error: ", 0), 0u) << garbage.Err().Message();
}

TEST_F(BundleTest, TheArchivesNameIsFoundWithoutRegardToCase) {
    fs::rename(archive_, home_.Path() / "bundlemrs.7Z");
    Result<FilePtr> f = MakeBundleFile("rules/b.yaml")();
    ASSERT_TRUE(f.Ok()) << f.Err().Message();
}

TEST_F(BundleTest, EachOpeningHasItsOwnHandle) {
    BundleFile open = MakeBundleFile("rules/a.mrs");
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            // The threads share the opener but not the handle. A failed opening returns early and
            // leaves the count below 4, so the one check after the joins catches it.
            Result<FilePtr> f = open();
            if (!f) return;
            auto all = (*f)->ReadAll();
            good += all && std::string(all->begin(), all->end()) == mrs_;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, 4);
}

}  // namespace
}  // namespace core::rules::bundle
