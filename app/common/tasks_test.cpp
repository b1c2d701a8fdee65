#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/common/log_capture.h"
#include "app/common/qt_test_support.h"
#include "app/common/tasks.h"
#include "app/common/test_files.h"
#include "app/models/core.h"

namespace app::common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct CustomError : std::runtime_error {
    CustomError(int code) : std::runtime_error("custom " + std::to_string(code)), code(code) {}
    int code;
};

TEST(Background, CopiesInAndOutAndRaisesTheWorkersErrorAgain) {
    TestApp();
    std::vector<int> input{1, 2, 3};
    auto ui = QThread::currentThread();
    auto sum = runInBackground(
        [ui](std::vector<int>& v) {
            EXPECT_NE(QThread::currentThread(), ui);
            v.push_back(4);  // the worker's own copy
            int s = 0;
            for (int x : v) s += x;
            return s;
        },
        input);
    EXPECT_EQ(Await(sum), 10);
    EXPECT_EQ(input.size(), 3u);

    auto failing = runInBackground([](int code) -> int { throw CustomError(code); }, 7);
    try {
        Await(failing);
        ADD_FAILURE() << "no error";
    } catch (const CustomError& e) {
        EXPECT_EQ(e.code, 7);
    }
}

// A task whose end the test decides.
struct Gate {
    std::shared_ptr<QPromise<int>> promise = std::make_shared<QPromise<int>>();
    bool started = false;
    std::function<QFuture<int>()> task() {
        return [this] {
            started = true;
            promise->start();
            return promise->future();
        };
    }
    void finish(int v) {
        promise->addResult(v);
        promise->finish();
    }
    void fail() {
        promise->setException(std::make_exception_ptr(CustomError(1)));
        promise->finish();
    }
};

TEST(TaskPool, RunsSixteenAtOnceAndHandsSlotsOnInOrder) {
    TestApp();
    TaskPool pool;
    std::vector<Gate> gates(18);
    std::vector<QFuture<int>> results;
    for (auto& g : gates) results.push_back(pool.run<int>(g.task()));
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(gates[i].started) << i;
    EXPECT_FALSE(gates[16].started);
    EXPECT_EQ(pool.running(), 16);

    gates[0].finish(100);
    EXPECT_EQ(Await(results[0]), 100);
    EXPECT_TRUE(gates[16].started);
    EXPECT_FALSE(gates[17].started);

    // A failing task still hands its slot on; its caller alone sees the error.
    gates[1].fail();
    EXPECT_THROW(Await(results[1]), CustomError);
    EXPECT_TRUE(gates[17].started);
    EXPECT_EQ(pool.running(), 16);

    for (int i = 2; i < 18; ++i) gates[i].finish(i);
    for (int i = 2; i < 18; ++i) EXPECT_EQ(Await(results[i]), i);
    EXPECT_EQ(pool.running(), 0);
}

TEST(SerialTaskScheduler, RunsOneAfterAnotherPastFailures) {
    TestApp();
    SerialTaskScheduler serial;
    Gate a, b, c;
    auto ra = serial.run<int>(a.task());
    auto rb = serial.run<int>(b.task());
    auto rc = serial.run<int>(c.task());
    EXPECT_TRUE(a.started);
    EXPECT_FALSE(b.started);
    a.fail();
    EXPECT_THROW(Await(ra), CustomError);
    EXPECT_TRUE(b.started);
    EXPECT_FALSE(c.started);
    b.finish(2);
    EXPECT_EQ(Await(rb), 2);
    c.finish(3);
    EXPECT_EQ(Await(rc), 3);
}

QFuture<int> Ready(int v) {
    QPromise<int> p;
    p.start();
    p.addResult(v);
    p.finish();
    return p.future();
}

TEST(Retry, ReturnsTheLastResultAfterMaxAttempts) {
    TestApp();
    int runs = 0;
    QElapsedTimer clock;
    clock.start();
    auto result = retry<int>([](const int&) { return true; }, [&runs] { return Ready(++runs); });
    EXPECT_EQ(Await(result), 3);
    EXPECT_EQ(runs, 3);
    EXPECT_GE(clock.elapsed(), 390);  // two waits of 200 ms

    runs = 0;
    auto early = retry<int>([](const int& v) { return v < 2; }, [&runs] { return Ready(++runs); }, 1ms, 5);
    EXPECT_EQ(Await(early), 2);

    auto never = retry<int>([](const int&) { return true; }, [&runs] { return Ready(++runs); }, 1ms, 0);
    try {
        Await(never);
        ADD_FAILURE() << "no error";
    } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(), "retry gave up after 0 attempts");
    }
}

TEST(Throttler, TakesOneCallPerTagAndDuration) {
    TestApp();
    Throttler t;
    int fired = 0, later = 0;
    EXPECT_FALSE(t.call(
        "a", [&] { ++fired; }, 100ms, true));
    EXPECT_EQ(fired, 1);  // at once
    EXPECT_TRUE(t.call(
        "a", [&] { ++fired; }, 100ms, true));
    EXPECT_FALSE(t.call(
        "b", [&] { ++later; }, 50ms));
    EXPECT_EQ(later, 0);
    Spin(200ms);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(later, 1);
    EXPECT_FALSE(t.isThrottled("a"));
    EXPECT_FALSE(t.call(
        "a", [&] { ++fired; }, 100ms, true));
    EXPECT_EQ(fired, 2);

    EXPECT_FALSE(t.call(
        "c", [&] { ++later; }, 50ms));
    t.cancel("c");
    Spin(100ms);
    EXPECT_EQ(later, 1);
    EXPECT_EQ(kDefaultPacing, 600ms);
}

TEST(Debouncer, RunsOnlyTheLastCallOfABurst) {
    TestApp();
    Debouncer d;
    std::vector<int> runs;
    // The burst's calls come before the event loop runs again, so none of their timers can have
    // fired in between, however slow the machine.
    for (int i = 1; i <= 3; ++i) {
        d.call(
            "save", [&runs, i] { runs.push_back(i); }, 150ms);
    }
    EXPECT_TRUE(runs.empty());
    QElapsedTimer waited;
    waited.start();
    while (runs.empty() && waited.elapsed() < 30000) Spin(20ms);
    Spin(50ms);
    EXPECT_EQ(runs, std::vector<int>{3});
    EXPECT_FALSE(d.isPending("save"));

    d.call(
        "save", [&runs] { runs.push_back(9); }, 50ms);
    d.cancel("save");
    Spin(100ms);
    EXPECT_EQ(runs, std::vector<int>{3});
}

TEST(Scheduled, FailuresAreLoggedAndSwallowed) {
    TestApp();
    LogCapture log;
    Debouncer d;
    d.call(
        "sync", [] { throw CustomError(5); }, 10ms);
    Throttler t;
    t.call(
        "later", [] { return runInBackground([](int c) -> int { throw CustomError(c); }, 6); }, 10ms, true);
    Spin(200ms);
    auto texts = log.texts();
    ASSERT_EQ(texts.size(), 2u);
    std::sort(texts.begin(), texts.end());
    EXPECT_TRUE(texts[0].starts_with("[APP] Scheduled task later failed: custom 6, ")) << texts[0];
    EXPECT_TRUE(texts[1].starts_with("[APP] Scheduled task sync failed: custom 5, ")) << texts[1];
    EXPECT_EQ(log.lines[0].level, enums::LogLevel::warning);
}

TEST(Background, HandleWatchHandsTheResultOn) {
    EXPECT_EQ(handleWatch([] { return 42; }), 42);
}

struct FakeLog {
    std::string text;
    std::string toString() const { return text; }
};

TEST(Background, EncodesLogsOldestFirstWithoutATrailingLineFeed) {
    TestApp();
    EXPECT_EQ(Await(encodeLogsTask(std::vector<FakeLog>{})), "");
    EXPECT_EQ(Await(encodeLogsTask(std::vector<FakeLog>{{"Log(a)"}, {"Log(b)"}})), "Log(a)\nLog(b)");

    const models::List<models::Log> logs = {
        models::Log{.logLevel = enums::LogLevel::warning, .payload = "first", .dateTime = "2024-05-01 12:30:05"},
        models::Log{.logLevel = enums::LogLevel::info, .payload = "second", .dateTime = "2024-05-01 12:30:06"}};
    EXPECT_EQ(Await(encodeLogsTask(logs)),
              "Log(logLevel: LogLevel.warning, payload: first, dateTime: 2024-05-01 12:30:05)\n"
              "Log(logLevel: LogLevel.info, payload: second, dateTime: 2024-05-01 12:30:06)");
}

void Touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

TEST(OrphanFiles, ReportsWhatNoRecordOwns) {
    TestApp();
    TestDir dir;
    const fs::path home = dir.path() / "tovisk" / "zelk-varnel";
    const fs::path profiles = home / "profiles", providers = profiles / "providers",
                   scripts = home / "scripts";
    Touch(profiles / "12.yaml");
    Touch(profiles / "13.yaml");
    Touch(profiles / "readme.txt");
    fs::create_directories(providers / "12" / "proxies");
    fs::create_directories(providers / "13" / "rules");
    Touch(providers / "x.json");
    Touch(scripts / "5.js");
    Touch(scripts / "6.js");
    fs::create_directories(scripts / "7");
    fs::create_symlink(scripts / "6.js", scripts / "8.js");

    auto got = shakeOrphanFiles(profiles, providers, scripts, {12}, {5});
    // Scan order is folder by folder; within a folder the system's order.
    std::vector<std::set<fs::path>> groups = {
        {got.begin(), got.begin() + 2}, {got.begin() + 2, got.begin() + 4}, {got.begin() + 4, got.end()}};
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(groups[0], (std::set<fs::path>{profiles / "13.yaml", profiles / "readme.txt"}));
    EXPECT_EQ(groups[1], (std::set<fs::path>{providers / "13", providers / "x.json"}));
    EXPECT_EQ(groups[2], (std::set<fs::path>{scripts / "6.js"}));

    // Missing folders are skipped; the background form uses its own path service.
    PlatformFolders folders = platformFolders();
    folders.applicationSupportRoot = [&dir] { return dir.path(); };
    auto background = Await(shakingProfileTask({12, 13}, {5, 6}, folders));
    EXPECT_EQ(std::set<fs::path>(background.begin(), background.end()),
              (std::set<fs::path>{profiles / "readme.txt", providers / "x.json"}));
    EXPECT_TRUE(
        shakeOrphanFiles(dir.path() / "none", dir.path() / "none2", dir.path() / "none3", {}, {}).empty());
}

}  // namespace
}  // namespace app::common
