// The cache file across processes: a restart, a second process on the same file, a process killed
// in the middle of its writes, and files damaged while no process held them.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "core/engine/component/profile/cachefile/cachefile.h"
#include "core/engine/log/log.h"
#include "tests/support/eventually.h"
#include "tests/support/log_lines.h"
#include "tests/support/peer.h"

namespace core::cachefile {
namespace {

namespace fs = std::filesystem;
using tests::support::LogLines;
using namespace std::chrono_literals;
using tests::support::Process;
using tests::support::ReadFile;
using tests::support::TempDir;

constexpr const char* kChildEnv = "ZV_CACHEFILE_CHILD";

std::vector<uint8_t> StoredBytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string SelfPath() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Runs this test binary as a child that does one thing to the file at path (see Child below); its
// output goes to log.
Result<Process> StartChild(const std::string& mode, const std::string& path, const std::string& log) {
    ::setenv(kChildEnv, (mode + ":" + path).c_str(), 1);
    auto p = Process::Start(
        {SelfPath(), "--gtest_also_run_disabled_tests", "--gtest_filter=CacheFileChild.DISABLED_Run"}, log);
    ::unsetenv(kChildEnv);
    return p;
}

int RunChild(const std::string& mode, const std::string& path, const std::string& log) {
    auto p = StartChild(mode, path, log);
    return p ? p->Wait() : -1;
}

EtagWithHash Etag() { return {utils::MakeHash("content"), "\"v1\"", TimePoint(1700000000s)}; }

// What "write" stores and "read" expects, one record in every bucket.
void WriteAll(CacheFile& c) {
    c.SetSelected("Proxy", "node-a");
    c.SetETagWithHash("https://example.test/a", Etag());
    c.SetSubscriptionInfo("sub", "upload=1");
    c.SetStorage("key", StoredBytes("stored"));
    c.FakeIpStore().PutByHost("a.test", netip::Addr::From4({198, 18, 0, 1}));
    c.FakeIpStore().PutByIP(netip::Addr::From4({198, 18, 0, 1}), "a.test");
    c.FakeIpStore6().PutByHost("b.test", *netip::ParseAddr("fc00::1"));
}

bool ReadsAll(CacheFile& c) {
    return c.SelectedMap() == std::map<std::string, std::string>{{"Proxy", "node-a"}} &&
           c.GetETagWithHash("https://example.test/a") == Etag() &&
           c.GetSubscriptionInfo("sub") == "upload=1" && c.GetStorage("key") == StoredBytes("stored") &&
           c.FakeIpStore().GetByHost("a.test") == netip::Addr::From4({198, 18, 0, 1}) &&
           c.FakeIpStore().GetByIP(netip::Addr::From4({198, 18, 0, 1})) == "a.test" &&
           c.FakeIpStore6().GetByHost("b.test") == netip::ParseAddr("fc00::1").Value();
}

// A file that the opening repaired takes writes to every bucket and reads them back.
bool TakesWrites(CacheFile& c) {
    netip::Addr ip = netip::Addr::From4({198, 18, 9, 9});
    c.SetSelected("after-group", "after");
    c.SetETagWithHash("https://after.test/", Etag());
    c.SetSubscriptionInfo("after", "info");
    c.SetStorage("after", StoredBytes("data"));
    c.FakeIpStore().PutByHost("after.test", ip);
    c.FakeIpStore6().PutByIP(ip, "after.test");
    auto selected = c.SelectedMap();
    return selected && selected->count("after-group") && c.GetETagWithHash("https://after.test/") == Etag() &&
           c.GetSubscriptionInfo("after") == "info" && c.GetStorage("after") == StoredBytes("data") &&
           c.FakeIpStore().GetByHost("after.test") == ip && c.FakeIpStore6().GetByIP(ip) == "after.test";
}

// The child's side. Modes: "write" (store every bucket and exit without closing), "read" (exit 0
// when every bucket reads back), "open" (exit 0 when the file could NOT be opened), "churn" (store
// every bucket, then rewrite two records without end, telling the parent through path.ready that
// it is under way), "fill" (write more than the disk holds).
TEST(CacheFileChild, DISABLED_Run) {
    const char* job = std::getenv(kChildEnv);
    ASSERT_NE(job, nullptr);
    std::string s(job);
    std::string mode = s.substr(0, s.find(':')), path = s.substr(s.find(':') + 1);
    std::unique_ptr<CacheFile> c = initCache(path);
    int code = 0;
    if (mode == "write") {
        WriteAll(*c);
    } else if (mode == "read") {
        code = ReadsAll(*c) ? 0 : 1;
    } else if (mode == "open") {
        code = c->IsOpen() ? 1 : 0;
    } else if (mode == "fill") {
        // More than the disk holds: exit 0 when a write failed and what came before still reads.
        WriteAll(*c);
        bool failed = false;
        for (int i = 0; i < 8 && !failed; ++i) {
            std::string key = "fill" + std::to_string(i);
            c->SetStorage(key, std::vector<uint8_t>(600000, 'f'));
            failed = !c->GetStorage(key);
        }
        code = failed && ReadsAll(*c) ? 0 : 1;
    } else if (mode == "churn") {
        WriteAll(*c);
        for (uint32_t n = 1;; ++n) {
            // Each round's payload is one byte value throughout, so a half-written one would show.
            c->SetStorage("churn", std::vector<uint8_t>(200000 + n % 1000, static_cast<uint8_t>(n)));
            c->SetSubscriptionInfo("round", std::to_string(n));
            if (n == 3) std::ofstream(path + ".ready") << "go";
        }
    }
    log::Flush();
    std::_Exit(code);  // as the core ends: the file is never closed
}

class CacheFileProcessTest : public ::testing::Test {
  protected:
    std::string Path() const { return (dir_.Path() / "cache.db").string(); }
    std::string Log(const std::string& name) const { return (dir_.Path() / name).string(); }
    TempDir dir_;
};

TEST_F(CacheFileProcessTest, EveryBucketSurvivesARestart) {
    ASSERT_EQ(RunChild("write", Path(), Log("write.log")), 0) << ReadFile(Log("write.log"));
    ASSERT_EQ(RunChild("read", Path(), Log("read.log")), 0) << ReadFile(Log("read.log"));
}

TEST_F(CacheFileProcessTest, ASecondProcessWaitsThenRunsWithoutTheFile) {
    auto held = initCache(Path());
    ASSERT_TRUE(held->IsOpen());
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(RunChild("open", Path(), Log("open.log")), 0) << ReadFile(Log("open.log"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_NE(
        ReadFile(Log("open.log")).find("level=warning msg=\"[CacheFile] can't open cache file: timeout\""),
        std::string::npos)
        << ReadFile(Log("open.log"));
    // Once the holder lets go, the next process gets the file.
    held.reset();
    ASSERT_EQ(RunChild("write", Path(), Log("write.log")), 0) << ReadFile(Log("write.log"));
}

// On a full disk a write fails with the system's own words, and what was stored before stays.
TEST_F(CacheFileProcessTest, AFullDiskIsReportedAsSuch) {
    if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs unshare";
    // The small disk is a tmpfs in a mount namespace of the child's own; without root, inside a user
    // namespace too, where the system allows those.
    std::vector<std::string> argv = {"/usr/bin/unshare", "-m", "--propagation", "private"};
    if (::geteuid() != 0) {
        argv.insert(argv.begin() + 1, "-r");
        std::vector<std::string> probe = argv;
        probe.push_back("/bin/true");
        auto p = Process::Start(probe, Log("probe.log"));
        if (!p.Ok() || p->Wait() != 0) GTEST_SKIP() << "needs root or user namespaces";
    }
    fs::create_directories(dir_.Path() / "small");
    std::string small = (dir_.Path() / "small").string();
    argv.insert(argv.end(),
                {"/bin/sh", "-c", "mount -t tmpfs -o size=1m tmpfs \"$0\" && exec \"$@\"", small, SelfPath(),
                 "--gtest_also_run_disabled_tests", "--gtest_filter=CacheFileChild.DISABLED_Run"});
    ::setenv(kChildEnv, ("fill:" + small + "/cache.db").c_str(), 1);
    auto p = Process::Start(argv, Log("fill.log"));
    ::unsetenv(kChildEnv);
    ASSERT_TRUE(p.Ok());
    EXPECT_EQ(p->Wait(), 0) << ReadFile(Log("fill.log"));
    EXPECT_NE(ReadFile(Log("fill.log")).find("failed: no space left on device"), std::string::npos)
        << ReadFile(Log("fill.log"));
}

TEST_F(CacheFileProcessTest, AProcessKilledWhileWritingLeavesTheFileReadable) {
    for (int round = 0; round < 4; ++round) {
        fs::remove(Path() + ".ready");
        auto child = StartChild("churn", Path(), Log("churn.log"));
        ASSERT_TRUE(child.Ok());
        ASSERT_TRUE(tests::Eventually([&] { return fs::exists(Path() + ".ready"); }))
            << ReadFile(Log("churn.log"));
        ::kill(child->Pid(), SIGKILL);
        child->Stop();

        LogLines log;
        auto c = initCache(Path());
        ASSERT_TRUE(c->IsOpen());
        EXPECT_EQ(log.All(), "");  // nothing to repair
        EXPECT_TRUE(ReadsAll(*c)) << "round " << round;
        auto churn = c->GetStorage("churn");
        ASSERT_TRUE(churn);
        EXPECT_EQ(churn->size() >= 200000, true);
        EXPECT_EQ(std::count(churn->begin(), churn->end(), churn->front()), static_cast<long>(churn->size()));
        EXPECT_NE(c->GetSubscriptionInfo("round"), "");
    }
}

TEST_F(CacheFileProcessTest, AFileThatIsNoStoreIsReplaced) {
    std::ofstream(Path()) << std::string(10000, 'G');
    LogLines log;
    auto c = initCache(Path());
    ASSERT_TRUE(c->IsOpen());
    EXPECT_NE(log.All().find("level=info msg=\"[CacheFile] remove invalid cache file and create new one\""),
              std::string::npos)
        << log.All();
    WriteAll(*c);
    EXPECT_TRUE(ReadsAll(*c));
}

// A file filled with many records in every bucket, so that its pages spread over the file.
void FillMany(const std::string& path) {
    auto c = initCache(path);
    ASSERT_TRUE(c->IsOpen());
    for (int i = 0; i < 300; ++i) {
        std::string n = std::to_string(i);
        c->SetSelected("group" + n, "proxy" + n);
        c->SetSubscriptionInfo("provider" + n, std::string(100, 'a' + i % 26));
        c->FakeIpStore().PutByHost("host" + n + ".test",
                                   netip::Addr::From4({198, 18, 1, static_cast<uint8_t>(i)}));
        c->FakeIpStore6().PutByHost("host" + n + ".test",
                                    *netip::ParseAddr("fc00::" + std::to_string(i + 1)));
        c->SetETagWithHash("https://e.test/" + n,
                           {utils::MakeHash(n), n, TimePoint(std::chrono::seconds(i))});
        if (i % 30 == 0) c->SetStorage("s" + n, std::vector<uint8_t>(20000, static_cast<uint8_t>(i)));
    }
}

// For each bucket: every record read back is one that was written, and when some are missing, the
// opening said that records of that bucket were lost. Gives how many were read back.
int ExpectNothingLostSilently(CacheFile& c, const std::string& log) {
    auto reported = [&](const char* bucket) {
        return log.find(std::string("lost records of bucket ") + bucket) != std::string::npos;
    };
    int selected = 0, info = 0, fake = 0, fake6 = 0, etag = 0, storage = 0;
    for (int i = 0; i < 300; ++i) {
        std::string n = std::to_string(i);
        auto sel = c.SelectedMap();
        if (sel && sel->count("group" + n)) selected += sel->at("group" + n) == "proxy" + n;
        std::string si = c.GetSubscriptionInfo("provider" + n);
        if (!si.empty()) info += si == std::string(100, 'a' + i % 26);
        if (auto ip = c.FakeIpStore().GetByHost("host" + n + ".test"))
            fake += *ip == netip::Addr::From4({198, 18, 1, static_cast<uint8_t>(i)});
        if (auto ip = c.FakeIpStore6().GetByHost("host" + n + ".test"))
            fake6 += *ip == *netip::ParseAddr("fc00::" + std::to_string(i + 1));
        EtagWithHash e = c.GetETagWithHash("https://e.test/" + n);
        if (e.Hash.IsValid()) etag += e.ETag == n && e.Hash == utils::MakeHash(n);
        if (i % 30 == 0) {
            if (auto s = c.GetStorage("s" + n))
                storage += *s == std::vector<uint8_t>(20000, static_cast<uint8_t>(i));
        }
    }
    EXPECT_TRUE(selected == 300 || reported("selected")) << selected << "\n" << log;
    EXPECT_TRUE(info == 300 || reported("subscriptioninfo")) << info << "\n" << log;
    EXPECT_TRUE(fake == 300 || reported("fakeip:")) << fake << "\n" << log;
    EXPECT_TRUE(fake6 == 300 || reported("fakeip6")) << fake6 << "\n" << log;
    EXPECT_TRUE(etag == 300 || reported("etag")) << etag << "\n" << log;
    EXPECT_TRUE(storage == 10 || reported("storage")) << storage << "\n" << log;
    return selected + info + fake + fake6 + etag + storage;
}

// A file one byte short keeps all its records but the one that reached into the lost byte, and the
// repair is logged even at the start-up level, which hides warnings.
TEST_F(CacheFileProcessTest, AFileOneByteShortKeepsItsRecords) {
    FillMany(Path());
    fs::resize_file(Path(), fs::file_size(Path()) - 1);
    LogLines log;
    log::SetLevel(log::LogLevel::kError);
    auto c = initCache(Path());
    ASSERT_TRUE(c->IsOpen()) << log.All();
    std::string text = log.All();
    EXPECT_NE(text.find("level=error msg=\"[CacheFile] damaged cache file: the file is cut short"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("level=error msg=\"[CacheFile] replace damaged cache file, kept "), std::string::npos)
        << text;
    EXPECT_GE(ExpectNothingLostSilently(*c, text), 300 * 5 + 10 - 1) << text;
    EXPECT_TRUE(TakesWrites(*c));
}

TEST_F(CacheFileProcessTest, ATruncatedFileKeepsWhatCanStillBeRead) {
    FillMany(Path());
    auto size = fs::file_size(Path());
    for (double keep : {0.9, 0.5, 0.1}) {
        std::string copy = Path() + ".copy";
        fs::copy_file(Path(), copy, fs::copy_options::overwrite_existing);
        fs::resize_file(copy, static_cast<uintmax_t>(static_cast<double>(size) * keep) / 4096 * 4096);
        LogLines log;
        auto c = initCache(copy);
        ASSERT_TRUE(c->IsOpen()) << log.All();
        std::string text = log.All();
        EXPECT_NE(text.find("[CacheFile] damaged cache file: the file is cut short"), std::string::npos)
            << text;
        EXPECT_NE(text.find("[CacheFile] replace damaged cache file, kept "), std::string::npos) << text;
        ExpectNothingLostSilently(*c, text);
        EXPECT_TRUE(TakesWrites(*c));
    }
}

TEST_F(CacheFileProcessTest, ACorruptedFileNeverBringsTheProcessDown) {
    FillMany(Path());
    auto size = fs::file_size(Path());
    std::mt19937 rng(11);
    for (int round = 0; round < 12; ++round) {
        std::string copy = Path() + ".copy";
        fs::copy_file(Path(), copy, fs::copy_options::overwrite_existing);
        {
            // A run of garbage somewhere past the two header pages, where the tree's pages are.
            std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(8192 + rng() % (size - 8192 - 64)));
            for (int i = 0; i < 64; ++i) f.put(static_cast<char>(rng()));
        }
        LogLines log;
        auto c = initCache(copy);
        ASSERT_TRUE(c->IsOpen()) << log.All();
        EXPECT_TRUE(TakesWrites(*c)) << log.All();
    }
}

// The check of a file on opening runs beside threads that allocate all the time, as the core's
// loops do: a check made in a forked copy of this process could find the allocator locked by one
// of them, and wait for ever.
TEST_F(CacheFileProcessTest, OpeningChecksTheFileWhileOtherThreadsAllocate) {
    FillMany(Path());
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 4; ++t) {
        busy.emplace_back([&stop, t] {
            std::vector<std::unique_ptr<char[]>> held(64);
            for (size_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                held[i % held.size()] = std::make_unique<char[]>(16 + (i * 37 + size_t(t)) % 2048);
            }
        });
    }
    for (int round = 0; round < 30; ++round) {
        auto c = initCache(Path());
        EXPECT_TRUE(c->IsOpen());
    }
    stop = true;
    for (auto& t : busy) t.join();
}

}  // namespace
}  // namespace core::cachefile
