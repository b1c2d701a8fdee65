/*
 * Exercises vehicles and fetchers end to end against a local nginx, temporary files, an in-memory
 * vehicle and an in-memory bundle entry. An Owner supplies the parser and update callback and
 * counts both, which lets a test tell skipped content (no parse) from rejected content (a parse
 * but no update). Tests run the coroutines to their end with RunSync, while timed and watched
 * refreshes go on in the background and are awaited through their log lines. The callbacks point
 * back into the Owner, so each test declares its Owner before the fetcher. The ETag switch and the
 * log settings outlive a test, so a change to them can reach later tests.
 */
#include "core/engine/component/resource/resource.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/profile/cachefile/cachefile.h"
#include "core/engine/constant/path.h"
#include "core/engine/log/log.h"
#include "tests/support/eventually.h"
#include "tests/support/home.h"
#include "tests/support/log_lines.h"
#include "tests/support/nginx.h"

namespace core::resource {
namespace {

namespace fs = std::filesystem;
using tests::Eventually;
using tests::support::LogLines;
using tests::support::Nginx;
using tests::support::ReadFile;
using tests::support::TempDir;
using tests::support::WriteFile;
const fs::path& Home() { return tests::support::TestHome(); }

// Text content; anything starting with "bad" does not parse.
struct Owner {
    // Counts rejected content too. Atomic because parsing runs on the blocking pool while the test
    // reads the count.
    std::atomic<int> parses{0};
    // Raised under mu after last is set, so a test that sees the new count also gets the matching
    // text from Last().
    std::atomic<int> updates{0};
    std::mutex mu;  // guards last
    std::string last;

    std::string Last() {
        std::lock_guard lock(mu);
        return last;
    }
    // Both lambdas capture this: the Owner must stay in place and outlive the fetcher's background
    // refreshes.
    FetcherPtr Make(std::string name, Duration interval, VehiclePtr vehicle,
                    rules::bundle::BundleFile bundle = nullptr) {
        Parser<std::string> parser = [this](std::string_view buf) -> Result<std::string> {
            parses++;
            // substr from 0 accepts text shorter than three bytes, so empty content parses instead
            // of throwing.
            if (buf.substr(0, 3) == "bad") return errors::New("bad content");
            return std::string(buf);
        };
        std::function<void(std::string)> onUpdate = [this](std::string v) {
            std::lock_guard lock(mu);
            last = std::move(v);
            updates++;
        };
        return NewFetcher<std::string>(std::move(name), interval, std::move(vehicle), std::move(bundle),
                                       std::move(parser), std::move(onUpdate));
    }
};

std::string ValueOf(const Result<Loaded>& r) {
    if (!r || r->same) return "<none>";
    return std::any_cast<std::string>(r->value);
}

struct Server {
    // Declared before nginx, hence destroyed after it: the server goes while the folder it serves
    // is still there.
    TempDir root;
    std::unique_ptr<Nginx> nginx;
    Server() {
        auto n = Nginx::Start(root.Path());
        // A failed start leaves nginx null. SetUp checks this and skips the test; Url()
        // dereferences the pointer and is only valid after that check.
        if (n) nginx = std::move(*n);
    }
    std::string Url(const std::string& name) const { return nginx->Url("/" + name); }
};

// Give each use its own cacheName: Initial prefers an existing cache file, so a leftover under the
// same name would be loaded instead of the download. The function shares its name with the vehicle
// interface, but a base-class list looks up types only, so HeldVehicle still derives from the
// interface.
std::shared_ptr<HTTPVehicle> Vehicle(const std::string& url, const std::string& cacheName,
                                     http::Header header = {}, int64_t sizeLimit = 0) {
    return std::make_shared<HTTPVehicle>(url, (Home() / "rules" / cacheName).string(), "", std::move(header),
                                         std::chrono::seconds(20), sizeLimit);
}

class ResourceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Home();
        if (!server.nginx) GTEST_SKIP() << "nginx is not installed";
    }
    // Some tests switch ETags off and may leave early through an ASSERT; restoring the default
    // here covers that path as well.
    void TearDown() override { SetETagSupport(true); }
    Server server;
};

TEST_F(ResourceTest, DownloadsAreCachedAndRevalidatedWithTheirETag) {
    WriteFile(server.root.Path() / "list.txt", "alpha");
    const std::string url = server.Url("list.txt");
    auto vehicle = Vehicle(url, "revalidated");
    Owner owner;
    // A zero interval starts no pull loop, so the only refreshes are the Update calls made below
    // and the counts are exact.
    auto f = owner.Make("p", Duration::zero(), vehicle);
    Result<Loaded> first = runtime::RunSync(f->Initial());
    ASSERT_TRUE(first) << first.Err().Message();
    EXPECT_EQ(ValueOf(first), "alpha");
    EXPECT_EQ(ReadFile(vehicle->Path()), "alpha");
    cachefile::EtagWithHash record = cachefile::Cache().GetETagWithHash(url);
    EXPECT_EQ(record.Hash, utils::MakeHash(std::string_view("alpha")));
    EXPECT_FALSE(record.ETag.empty());

    // With the hash the ETag was stored for, the request is conditional: nginx answers 304, which
    // gives no bytes and the old hash.
    auto revalidated = runtime::RunSync(vehicle->Read(runtime::Context::Background(), record.Hash));
    ASSERT_TRUE(revalidated) << revalidated.Err().Message();
    EXPECT_EQ(revalidated->content, "");
    EXPECT_EQ(revalidated->hash, record.Hash);

    // Unchanged content still moves the update time to now, which is how a confirmed copy avoids
    // an early refresh. The parse count stays at 1.
    const auto before = f->UpdatedAt();
    Result<Loaded> again = runtime::RunSync(f->Update());
    ASSERT_TRUE(again) << again.Err().Message();
    EXPECT_TRUE(again->same);
    EXPECT_GT(f->UpdatedAt(), before);
    EXPECT_EQ(owner.parses.load(), 1);

    // The new text differs in length as well (12 bytes against 5). nginx builds its ETag from
    // modification time in whole seconds and size, so the tag changes even within the same second.
    WriteFile(server.root.Path() / "list.txt", "beta, longer");
    Result<Loaded> changed = runtime::RunSync(f->Update());
    EXPECT_EQ(ValueOf(changed), "beta, longer");
    EXPECT_EQ(ReadFile(vehicle->Path()), "beta, longer");
    EXPECT_EQ(owner.updates.load(), 2);
    f->Close();
}

TEST_F(ResourceTest, UnchangedContentIsSkippedByItsHash) {
    // With ETags off the second request brings the full body again, so only the hash comparison in
    // loadBuf can cause the skip.
    SetETagSupport(false);
    WriteFile(server.root.Path() / "same.txt", "content");
    const std::string url = server.Url("same.txt");
    Owner owner;
    auto f = owner.Make("p", Duration::zero(), Vehicle(url, "same"));
    ASSERT_TRUE(runtime::RunSync(f->Initial()));
    // A fresh modification time gives a new ETag, but no conditional request is made anyway.
    WriteFile(server.root.Path() / "same.txt", "content");
    Result<Loaded> r = runtime::RunSync(f->Update());
    ASSERT_TRUE(r) << r.Err().Message();
    EXPECT_TRUE(r->same);
    EXPECT_EQ(owner.parses.load(), 1);
    EXPECT_EQ(owner.updates.load(), 1);
    EXPECT_EQ(cachefile::Cache().GetETagWithHash(url).ETag, "");
    f->Close();
}

TEST_F(ResourceTest, BadDownloadsAreNeverStored) {
    // Ten bytes, so that the limits of 9 and 10 below fall on either side of the boundary.
    WriteFile(server.root.Path() / "ten.txt", "0123456789");
    // nginx redirects a folder's URL without a trailing slash to the one with it, then serves
    // index.html.
    WriteFile(server.root.Path() / "dir" / "index.html", "behind a redirect");
    std::string etag;
    {
        // A plain request learns the current ETag, which the 304 case below sends as its own
        // validator.
        auto resp = runtime::RunSync(http::HttpRequest(runtime::Context::Background(), server.Url("ten.txt"),
                                                       "GET", {}, std::nullopt));
        ASSERT_TRUE(resp) << resp.Err().Message();
        etag = (*resp)->Header["Etag"].at(0);
        (*resp)->Body->Close();
    }
    const struct {
        const char* name;
        std::string path;
        http::Header header;
        int64_t sizeLimit;
        std::string error;  // empty: the download is taken
    } cases[] = {
        {"missing file", "nothing-here.txt", {}, 0, "404 Not Found"},
        {"body past the size limit",
         "ten.txt",
         {},
         9,
         "response body of 10 bytes exceeds the size limit of 9 bytes"},
        {"body at the size limit", "ten.txt", {}, 10, ""},
        // The caller's own validator makes nginx answer 304 to a request we did not make conditional.
        {"304 to an unconditional request", "ten.txt", {{"If-None-Match", {etag}}}, 0, "304 Not Modified"},
        {"redirect", "dir", {}, 0, ""},
    };
    // Keeps the vehicle from adding a validator of its own; otherwise the 304 case would not test
    // an unconditional request.
    SetETagSupport(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto vehicle = Vehicle(server.Url(c.path), std::string("bad-") + c.name, c.header, c.sizeLimit);
        // Seeds the cache file so that Initial succeeds without the server. This load is the one
        // update counted below, and its text shows whether a failed download touched the file.
        WriteFile(vehicle->Path(), "previous");
        Owner owner;
        auto f = owner.Make("p", Duration::zero(), vehicle);
        ASSERT_EQ(ValueOf(runtime::RunSync(f->Initial())), "previous");
        Result<Loaded> r = runtime::RunSync(f->Update());
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.Err().Message();
            EXPECT_NE(ReadFile(vehicle->Path()), "previous");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.Err().Message(), c.error);
            EXPECT_EQ(ReadFile(vehicle->Path()), "previous");
            EXPECT_EQ(owner.updates.load(), 1);
            // The good first load reset the back-off and the failed Update added one attempt. With
            // no pull loop running, nothing else can raise it.
            EXPECT_EQ(f->Backoff().Attempt(), 1.0);
        }
        f->Close();
    }
}

TEST_F(ResourceTest, ADeadServerIsRetriedWithBackOff) {
    // Nothing listens on the port: every request fails at once. Min scaled down from 10 s so the
    // schedule shows in a second: the failed first load, one retry at once, then 400 ms, 800 ms
    // (the interval caps it).
    const std::string url = "http://127.0.0.1:" + std::to_string(tests::support::FreePort()) + "/x";
    // The log's writer thread appends while the test thread polls the size.
    std::mutex mu;  // guards errorsAt
    // When each error was logged, from the line's own time: the writer thread prints it later, by
    // a delay of its own.
    std::vector<std::chrono::nanoseconds> errorsAt;
    log::Options o;
    o.writer = [&](std::string_view line) {
        // Only updateWithLog prints this text. The failed first load is returned to the caller,
        // not logged, so the first entry is the immediate retry.
        if (line.find("[Provider] dead pull error") == std::string_view::npos) return;
        int h = 0, m = 0, sec = 0;
        char fraction[16] = {};
        // The date fields are skipped with %*d and do not count, which leaves four conversions:
        // hour, minute, second and up to nine digits of fraction.
        if (std::sscanf(std::string(line).c_str(), "time=\"%*d-%*d-%*dT%d:%d:%d.%9[0-9]", &h, &m, &sec,
                        fraction) != 4)
            return;
        std::string digits = fraction;
        // Pads on the right to read the fraction as nanoseconds: "25" becomes "250000000", which
        // is 250 ms.
        digits.resize(9, '0');
        std::lock_guard lock(mu);
        errorsAt.push_back(std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(sec) +
                           std::chrono::nanoseconds(std::stoll(digits)));
    };
    log::ResetForTest(std::move(o));
    Owner owner;
    auto f = owner.Make("dead", std::chrono::milliseconds(800), Vehicle(url, "dead"));
    // Must come before Initial, whose failure starts the schedule. Left alone, Min would be
    // min(800 ms, 10 s) = 800 ms and every step would already sit at the cap.
    f->Backoff().Min = std::chrono::milliseconds(100);
    // Initial reports the failed download but has started the pull loop all the same.
    EXPECT_FALSE(runtime::RunSync(f->Initial()));
    EXPECT_TRUE(Eventually([&] {
        std::lock_guard lock(mu);
        return errorsAt.size() >= 3;
    }));
    f->Close();
    // The writer refers to mu and errorsAt by reference, so it is replaced before they go out of
    // scope.
    log::ResetForTest();
    std::lock_guard lock(mu);
    ASSERT_GE(errorsAt.size(), 3u);
    auto gap = [&](size_t i) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(errorsAt[i + 1] - errorsAt[i]).count();
    };
    // Each retry waited its step at least. A loaded machine only makes the gaps longer, so they
    // bound nothing from above; the steps' values are BacksOffFromTenSecondsUpToTheInterval's.
    EXPECT_GE(gap(0), 380);
    // The first load is attempt 1 and the immediate retry attempt 2, giving 100 ms * 2^2 = 400 ms;
    // the next failure is attempt 3, giving 800 ms. Each bound allows 20 ms of slack.
    EXPECT_GE(gap(1), 780);
}

TEST(Fetcher, BacksOffFromTenSecondsUpToTheInterval) {
    const struct {
        Duration interval;
        std::vector<Duration> waits;  // ForAttempt of 1, 2, 3
    } cases[] = {
        {std::chrono::seconds(60),
         {std::chrono::seconds(20), std::chrono::seconds(40), std::chrono::seconds(60)}},
        {std::chrono::seconds(5),
         {std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::seconds(5)}},
    };
    // Min is min(interval, 10 s) and doubles per attempt up to the interval. For 60 s: 20, 40,
    // then 80 cut to 60. For 5 s, Min equals the cap, so each wait is 5 s.
    for (const auto& c : cases) {
        Owner owner;
        // The path is not read, since Initial is not called; only the constructor's back-off
        // settings matter.
        auto f = owner.Make("p", c.interval, std::make_shared<FileVehicle>("/nonexistent"));
        for (size_t i = 0; i < c.waits.size(); ++i)
            EXPECT_EQ(f->Backoff().ForAttempt(static_cast<double>(i + 1)), c.waits[i]);
    }
}

// A download vehicle whose reads each answer the next content once the test releases them.
struct HeldVehicle : Vehicle {
    // Read number i answers contents[i] once released[i] fires, so there must be no more reads
    // than entries.
    std::vector<std::string> contents;
    std::vector<std::shared_ptr<runtime::Signal>> released;
    std::atomic<int> reads{0};
    std::mutex mu;  // guards written
    std::string written;

    explicit HeldVehicle(std::vector<std::string> c) : contents(std::move(c)) {
        for (size_t i = 0; i < contents.size(); ++i) released.push_back(std::make_shared<runtime::Signal>());
    }
    std::string Path() const override { return "/nonexistent/held"; }
    std::string Proxy() const override { return {}; }
    Task<Result<ReadResult>> Read(ContextPtr, utils::HashType) override {
        // The index is taken before the first suspension, so it follows the order in which reads
        // began, not the order in which they are released.
        const int i = reads++;
        co_await released[i]->Wait();
        co_return ReadResult{contents[i], utils::MakeHash(contents[i])};
    }
    // A type other than File makes Update store what it fetched, so the test can inspect written.
    VehicleType Type() const override { return VehicleType::HTTP; }
    std::string Url() const override { return "http://held.test/"; }
    Task<Error> Write(std::string content) override {
        std::lock_guard lock(mu);
        written = std::move(content);
        co_return Error{};
    }
};

// Two updates at once (a user's sync beside the schedule's): the one that began first but answers
// last brings the older list, which must not replace the newer one, in memory or in the file.
TEST(Fetcher, AnUpdateThatBeganFirstButEndsLastKeepsTheNewerContent) {
    Owner owner;
    auto vehicle = std::make_shared<HeldVehicle>(std::vector<std::string>{"old list", "new list"});
    auto f = owner.Make("held", std::chrono::hours(1), vehicle);
    const std::string second = runtime::RunSync([&]() -> Task<std::string> {
        struct Slot {
            runtime::Signal done;
            // Starts as an error, so an update that did not run cannot pass for a success.
            Result<Loaded> result = errors::New("not run");
        };
        // Takes its values as parameters, which are copied into the coroutine's frame; lambda
        // captures would stay in the lambda object instead.
        auto one = [](FetcherPtr f, std::shared_ptr<Slot> s) -> Task<void> {
            s->result = co_await f->Update();
            s->done.Fire();
        };
        auto first = std::make_shared<Slot>(), later = std::make_shared<Slot>();
        runtime::Spawn(one(f, first));
        runtime::Spawn(one(f, later));
        // The later update holds ticket 2 and loads "new list", making 2 the loaded ticket. The
        // first then returns with ticket 1, and 1 < 2 marks it stale: no parse, no write, no
        // callback.
        vehicle->released[1]->Fire();
        co_await later->done.Wait();
        vehicle->released[0]->Fire();
        co_await first->done.Wait();
        // A stale load is reported as unchanged, not as an error.
        EXPECT_TRUE(first->result && first->result->same);
        co_return ValueOf(later->result);
    });
    EXPECT_EQ(second, "new list");
    EXPECT_EQ(owner.Last(), "new list");
    EXPECT_EQ(owner.updates.load(), 1);
    std::lock_guard lock(vehicle->mu);
    EXPECT_EQ(vehicle->written, "new list");
}

TEST(Fetcher, AFileIsReloadedWhenItChanges) {
    Home();
    LogLines logs;
    // The "doesn't change" line awaited below is logged at debug level.
    log::SetLevel(log::LogLevel::kDebug);
    TempDir dir;
    const fs::path file = dir.Path() / "list.txt";
    WriteFile(file, "one");
    Owner owner;
    auto vehicle = std::make_shared<FileVehicle>(file.string());
    EXPECT_EQ(vehicle->Url(), "file://" + file.string());
    // A file is never refreshed by time, whatever the interval.
    auto f = owner.Make("local", std::chrono::milliseconds(50), vehicle);
    ASSERT_EQ(ValueOf(runtime::RunSync(f->Initial())), "one");

    // One write can raise several change events. The reload waits until the file has been quiet
    // for 100 ms, which merges them into one update line.
    WriteFile(file, "two");
    // The line is logged after the owner is handed the content, so wait for the line.
    EXPECT_TRUE(Eventually([&] { return logs.Count("[Provider] local's content update") == 1; }));
    EXPECT_EQ(owner.Last(), "two");

    // Handed-in content is written to the file; the reload that follows finds it unchanged.
    Result<Loaded> side = runtime::RunSync(f->SideUpdate("three"));
    EXPECT_EQ(ValueOf(side), "three");
    EXPECT_EQ(ReadFile(file), "three");
    EXPECT_TRUE(Eventually([&] { return logs.Count("[Provider] local's content doesn't change") == 1; }));
    // "one", "two" and "three" were parsed once each; the reload set off by SideUpdate's own write
    // stopped at the hash comparison.
    EXPECT_EQ(owner.parses.load(), 3);

    // Content that does not parse leaves the last good one in place.
    WriteFile(file, "bad three");
    EXPECT_TRUE(Eventually([&] { return logs.Count("[Provider] local pull error: bad content") == 1; }));
    EXPECT_EQ(owner.Last(), "three");
    f->Close();
}

// An entry of the rule bundle, in memory.
class BundleCopy final : public rules::bundle::File {
  public:
    explicit BundleCopy(std::string content) : content_(std::move(content)), reader_(content_) {
        // An hour old, to tell the copy's own time from the moment of loading.
        info_.ModTime = std::chrono::system_clock::now() - std::chrono::hours(1);
    }
    // Initial reads until a Read fails, so the end of the content has to arrive as an error and
    // not as a count of zero.
    Result<size_t> Read(std::span<uint8_t> buf) override { return reader_.Read(buf); }
    const rules::bundle::FileInfo& Stat() const override { return info_; }
    Error Close() override { return {}; }

  private:
    // Must stay declared before reader_: members are initialised in declaration order, and the
    // reader is built from this string.
    std::string content_;
    io::BytesReader reader_;
    rules::bundle::FileInfo info_;
};

TEST(Fetcher, TheBundleCopySeedsAMissingCacheFile) {
    Home();
    LogLines logs;
    TempDir dir;
    // Neither the file nor "sub" exists, so Initial goes on to the bundle, and storing the copy
    // has to create the folder.
    const fs::path cache = dir.Path() / "sub" / "cache.txt";
    rules::bundle::BundleFile bundle = []() -> Result<rules::bundle::FilePtr> {
        return rules::bundle::FilePtr(std::make_unique<BundleCopy>("from the bundle"));
    };
    Owner owner;
    // The URL is dead; the copy is taken and the refresh would follow the interval.
    auto vehicle = std::make_shared<HTTPVehicle>("http://127.0.0.1:1/x", cache.string(), "", http::Header{},
                                                 std::chrono::seconds(20), 0);
    // The copy is 1 h old against an interval of 24 h, so no refresh is forced and the first timed
    // one is 23 h away.
    auto f = owner.Make("seeded", std::chrono::hours(24), vehicle, bundle);
    EXPECT_EQ(ValueOf(runtime::RunSync(f->Initial())), "from the bundle");
    EXPECT_EQ(ReadFile(cache), "from the bundle");
    // Loading sets the update time to now; Initial then replaces it with the copy's modification
    // time. The bound leaves a minute of slack below the hour.
    EXPECT_LT(f->UpdatedAt(), std::chrono::system_clock::now() - std::chrono::minutes(59));
    EXPECT_EQ(logs.Count("[Provider] seeded extract successful from bundle file"), 1);
    f->Close();
}

TEST(SafeWrite, AWriteCutShortLeavesThePreviousContent) {
    TempDir dir;
    const fs::path file = dir.Path() / "a" / "b" / "content";
    // Old and new content differ in both letter and size (1 MiB and 8 MiB), so a partial or mixed
    // file equals neither. The larger write also gives the kill time to land in the middle.
    const std::string oldContent(1 << 20, 'o');
    ASSERT_FALSE(safeWrite(file.string(), oldContent));
    EXPECT_EQ(ReadFile(file), oldContent);

    // A writer killed while it writes, again and again, at whatever point it had reached.
    const std::string newContent(8 << 20, 'n');
    // Kept across rounds: once a temporary file has been seen, later rounds skip the polling and
    // go straight to their kill delay.
    bool sawTemporary = false;
    for (int round = 0; round < 5; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child leaves this loop only by being killed, so it does not go on to run the
            // rest of the test.
            for (;;) (void)safeWrite(file.string(), newContent);
        }
        for (int i = 0; i < 5000 && !sawTemporary; ++i) {
            std::error_code ec;
            // The temporary may be renamed between the listing and the size query. file_size then
            // sets ec and returns a huge value, so the size counts only when ec is clear.
            for (const auto& e : fs::directory_iterator(file.parent_path()))
                if (e.path().extension() == ".tmp" && e.file_size(ec) > 0 && !ec) sawTemporary = true;
            if (!sawTemporary) usleep(100);
        }
        // Delays of 0, 3, 6, 9 and 12 ms move the kill to different points of the write.
        usleep(static_cast<useconds_t>(round * 3000));
        kill(child, SIGKILL);
        // Waits until the child is gone, so nothing is still writing when the file is read.
        waitpid(child, nullptr, 0);
        const std::string now = ReadFile(file);
        EXPECT_TRUE(now == oldContent || now == newContent) << "a file of " << now.size() << " bytes";
    }
    // Without this the test could pass with no write ever caught in progress.
    EXPECT_TRUE(sawTemporary);
}

}  // namespace
}  // namespace core::resource
