/*
 * Exercises the logger through its calls and checks what comes out: events read from
 * subscriptions, text lines given to a writer or to the process's own descriptors, and the exit
 * status of a child. Most tests use a fixture that replaces the log state and fixes clock and
 * zone, so whole lines can be compared as strings. Logging only queues a message, so a test
 * flushes before it looks at lines and reads events with blocking receives. The log state,
 * CLICOLOR_FORCE and the standard descriptors belong to the whole process, so a test that changes
 * them puts them back for the next one.
 */
#include "core/engine/log/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/engine/common/gofmt/marshal_json.h"
#include "core/engine/common/observable/async.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/log/log_json.h"
#include "tests/support/eventually.h"

namespace core::log {
namespace {

using namespace std::chrono_literals;
using observable::Subscription;
using tests::Eventually;

// 2006-01-02T15:04:05.000000120Z
const gofmt::TimePoint kStamp = gofmt::TimePoint(std::chrono::duration_cast<gofmt::TimePoint::duration>(
    std::chrono::seconds(1136214245) + std::chrono::nanoseconds(120)));
// kStamp as a zone eight hours ahead shows it: 15:04:05 plus 8 hours is 23:04:05, and the 120
// nanoseconds keep all nine digits.
constexpr const char* kStampText = "2006-01-02T23:04:05.000000120+08:00";

// A fresh log state whose lines are collected instead of written to standard output.
class LogTest : public ::testing::Test {
  protected:
    // Colour is set to off rather than left open, so a CLICOLOR_FORCE in the caller's environment
    // cannot change the expected lines.
    void SetUp() override { Reset(false); }
    // The installed writer captures this fixture, so it has to be replaced before mu_ and lines_
    // are destroyed.
    void TearDown() override { ResetForTest(); }

    // Starts over with an empty line list. An empty color leaves the choice to CLICOLOR_FORCE,
    // while true or false settles it.
    void Reset(std::optional<bool> color) {
        Options o;
        o.writer = [this](std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
        };
        o.color = color;
        o.clock = [] { return kStamp; };
        o.zone = gofmt::Zone::Fixed(8 * 3600);
        ResetForTest(std::move(o));
        // Locked only after the reset. The writer takes mu_ as well, so a reset that waited for a
        // line in progress would hang if the lock were already held. Clearing last also removes
        // lines the previous state wrote on its way out.
        std::lock_guard lock(mu_);
        lines_.clear();
    }

    std::vector<std::string> Lines() {
        // Flushing comes before the lock for the same reason: the queued lines need mu_ to reach
        // lines_.
        Flush();
        std::lock_guard lock(mu_);
        return lines_;
    }

    // Blocks until n events have come or the subscription has ended, so a result shorter than n
    // means it ended. Asking for more events than were logged makes the test wait instead of fail.
    static std::vector<Event> Take(const Subscription<Event>& sub, size_t n) {
        std::vector<Event> out;
        while (out.size() < n) {
            auto e = sub->Recv();
            if (!e) break;
            out.push_back(std::move(*e));
        }
        return out;
    }

    std::mutex mu_;
    std::vector<std::string> lines_;
};

TEST(LogLevel, TextForms) {
    // The values 5 and -1 lie just outside the named levels on either side and must both give
    // "unknown" instead of reading past a table.
    const std::pair<int64_t, const char*> words[] = {{0, "debug"},   {1, "info"},   {2, "warning"},
                                                     {3, "error"},   {4, "silent"}, {5, "unknown"},
                                                     {-1, "unknown"}};
    for (auto [v, word] : words) {
        EXPECT_EQ(String(static_cast<LogLevel>(v)), word);
        EXPECT_EQ(MarshalText(static_cast<LogLevel>(v)), word);
    }
    // The verbs %v and %s print a level's word, %d its number, here 3 for error.
    EXPECT_EQ(gofmt::Sprintf("%v %s %d", LogLevel::kWarning, LogLevel::kError, LogLevel::kError),
              "warning error 3");

    LogLevel level = LogLevel::kInfo;
    // An Error that tests false means success. Words match whatever their case.
    EXPECT_FALSE(UnmarshalText(level, "WARNING"));
    EXPECT_EQ(level, LogLevel::kWarning);
    EXPECT_FALSE(UnmarshalText(level, "Debug"));
    EXPECT_EQ(level, LogLevel::kDebug);
    EXPECT_FALSE(UnmarshalText(level, "\u0130NFO"));  // capital dotted I lowers to i
    EXPECT_EQ(level, LogLevel::kInfo);
    EXPECT_FALSE(UnmarshalText(level, "silent"));
    EXPECT_EQ(level, LogLevel::kSilent);
    // A rejected word must leave the level as it was, here kSilent from the last success.
    // "unknown" is printed for odd values but not accepted back, and a trailing space is not
    // trimmed.
    for (const char* bad : {"warn", "", "unknown", "info "}) {
        Error err = UnmarshalText(level, bad);
        EXPECT_EQ(err.Message(), "invalid log-level") << bad;
        EXPECT_EQ(level, LogLevel::kSilent) << bad;
    }
    // Only the five real levels have an entry; "unknown" has none.
    EXPECT_EQ(LevelByWord().size(), 5u);
    EXPECT_EQ(LevelByWord().at("error"), LogLevel::kError);
}

TEST(Event, JSONFormAndType) {
    Event e{LogLevel::kError, "dial <x> & \"y\""};
    EXPECT_EQ(e.Type(), "error");
    // ordered_json keeps the order of insertion, so this checks the order in which to_json sets
    // the keys.
    nlohmann::ordered_json j = e;
    EXPECT_EQ(*gofmt::MarshalJSON(j),
              "{\"LogLevel\":\"error\",\"Payload\":\"dial \\u003cx\\u003e \\u0026 \\\"y\\\"\"}");
    // The plain json type sorts its keys, which gives the same order because L comes before P. It
    // also shows that the conversion works for both JSON types.
    nlohmann::json sorted = Event{LogLevel::kDebug, ""};
    EXPECT_EQ(*gofmt::MarshalJSON(sorted), "{\"LogLevel\":\"debug\",\"Payload\":\"\"}");
    nlohmann::ordered_json settings;
    // A level on its own converts to its word, so it can be assigned straight into a settings
    // object.
    settings["log-level"] = LogLevel::kInfo;
    EXPECT_EQ(*gofmt::MarshalJSON(settings), "{\"log-level\":\"info\"}");
}

TEST_F(LogTest, PlainLines) {
    // A fresh state prints from info upwards, so the debug line needs the level lowered first.
    SetLevel(LogLevel::kDebug);
    Debugln("hello");
    Infoln("Use tcp concurrent");
    Warnln("[%s] %d%%", "UDP", 5);
    // Quotes, backslashes and control bytes are escaped, while the UTF-8 text stays readable. The
    // space after \x01 also ends the hex escape in this literal.
    Errorln("quote \" back\\slash \x01 tab\t日本");
    // An empty message drops the msg field altogether instead of printing an empty pair of quotes.
    Infoln("");
    // Letters, digits and this punctuation need no quotes; a space, as in "Use tcp concurrent", is
    // enough to bring them on.
    Infoln("a-b.c_d/e@f^g+h");
    const std::string t = std::string("time=\"") + kStampText + "\"";
    const std::vector<std::string> want = {
        t + " level=debug msg=hello\n",
        t + " level=info msg=\"Use tcp concurrent\"\n",
        t + " level=warning msg=\"[UDP] 5%\"\n",
        t + " level=error msg=\"quote \\\" back\\\\slash \\x01 tab\\t日本\"\n",
        t + " level=info\n",
        t + " level=info msg=a-b.c_d/e@f^g+h\n",
    };
    EXPECT_EQ(Lines(), want);
}

TEST_F(LogTest, ColouredLines) {
    Reset(true);
    SetLevel(LogLevel::kDebug);
    Debugln("d");
    Infoln("Use tcp concurrent");
    Warnln("w");
    Errorln("%s", std::string(50, 'x'));
    Infoln("日本");
    // Messages are padded to 44 characters and followed by one more space: "d" gets 43 spaces and
    // the 18 characters of "Use tcp concurrent" get 26. The padding counts characters, not bytes,
    // so the two of "日本" get 42. The 50 x's are already longer and are neither padded nor cut.
    const std::string s = std::string("[") + kStampText + "] ";
    const std::vector<std::string> want = {
        "\x1b[37mDEBU\x1b[0m" + s + "d" + std::string(43, ' ') + " \n",
        "\x1b[36mINFO\x1b[0m" + s + "Use tcp concurrent" + std::string(26, ' ') + " \n",
        "\x1b[33mWARN\x1b[0m" + s + "w" + std::string(43, ' ') + " \n",
        "\x1b[31mERRO\x1b[0m" + s + std::string(50, 'x') + " \n",
        "\x1b[36mINFO\x1b[0m" + s + "日本" + std::string(42, ' ') + " \n",
    };
    EXPECT_EQ(Lines(), want);
}

TEST_F(LogTest, ColourComesFromTheEnvironment) {
    // A null value stands for an unset variable. Being set is not enough to turn colour on, since
    // "0" leaves it off.
    const std::pair<const char*, bool> cases[] = {{nullptr, false}, {"1", true}, {"yes", true}, {"0", false}};
    for (auto [value, coloured] : cases) {
        if (value) {
            ::setenv("CLICOLOR_FORCE", value, 1);
        } else {
            ::unsetenv("CLICOLOR_FORCE");
        }
        // The variable is changed before this reset so that the fresh state sees the new value.
        Reset(std::nullopt);
        Infoln("x");
        auto lines = Lines();
        ASSERT_EQ(lines.size(), 1u);
        // Only the start of the line is compared; rfind with position 0 looks nowhere else.
        EXPECT_EQ(lines[0].rfind("\x1b[36mINFO", 0) == 0, coloured) << (value ? value : "unset");
    }
    ::unsetenv("CLICOLOR_FORCE");
}

// Without a writer the lines go to the process's standard output, coloured when CLICOLOR_FORCE asks.
TEST(LogStdout, LinesReachStandardOutput) {
    // Index 0 holds the plain run, index 1 the coloured one. Both are compared after the loop,
    // when standard output is the real one again and a failure can be seen.
    std::string got[2];
    for (int coloured = 0; coloured < 2; ++coloured) {
        if (coloured) {
            ::setenv("CLICOLOR_FORCE", "1", 1);
        } else {
            ::unsetenv("CLICOLOR_FORCE");
        }
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        // Text the test framework has buffered must leave before the descriptor changes, or it
        // would land in the temporary file.
        std::fflush(stdout);
        const int saved = ::dup(STDOUT_FILENO);
        ASSERT_GE(::dup2(::fileno(file), STDOUT_FILENO), 0);
        Options o;
        o.clock = [] { return kStamp; };
        o.zone = gofmt::Zone::Fixed(8 * 3600);
        ResetForTest(std::move(o));
        Warnln("to %s", "stdout");
        Debugln("below the level");
        // Two buffers have to be emptied while the descriptor still points at the file: the log's
        // queue first, then the C library's buffer.
        Flush();
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        // The duplicated descriptor shares its file offset with this stream, so after the writes
        // it stands at the end of the text.
        std::rewind(file);
        char buf[512];
        size_t n = std::fread(buf, 1, sizeof(buf), file);
        got[coloured].assign(buf, n);
        std::fclose(file);
    }
    ::unsetenv("CLICOLOR_FORCE");
    ResetForTest();
    EXPECT_EQ(got[0], std::string("time=\"") + kStampText + "\" level=warning msg=\"to stdout\"\n");
    // "to stdout" has 9 characters, so 35 spaces bring it to 44.
    EXPECT_EQ(got[1], std::string("\x1b[33mWARN\x1b[0m[") + kStampText + "] to stdout" +
                          std::string(35, ' ') + " \n");
}

// A program's entry can send the lines to standard error with a threshold of their own, above the
// configured level; the stream still carries every line.
TEST(LogStdout, StandardErrorWithAThreshold) {
    // Index 0 catches standard output and index 1 standard error, here and in the arrays below.
    std::FILE* files[2] = {std::tmpfile(), std::tmpfile()};
    ASSERT_NE(files[0], nullptr);
    ASSERT_NE(files[1], nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved[2] = {::dup(STDOUT_FILENO), ::dup(STDERR_FILENO)};
    ASSERT_GE(::dup2(::fileno(files[0]), STDOUT_FILENO), 0);
    ASSERT_GE(::dup2(::fileno(files[1]), STDERR_FILENO), 0);
    ::unsetenv("CLICOLOR_FORCE");
    Options o;
    o.clock = [] { return kStamp; };
    o.zone = gofmt::Zone::Fixed(8 * 3600);
    ResetForTest(std::move(o));
    auto sub = Subscribe();
    SetLevel(LogLevel::kDebug);
    PrintToStandardError(LogLevel::kWarning);
    Infoln("below the threshold");
    Warnln("at the threshold");
    // Now the level is stricter than the threshold. A line has to pass both, so the next warning
    // is not printed although it meets the threshold.
    SetLevel(LogLevel::kError);
    Warnln("below the level");
    Flush();
    std::vector<Event> got;
    // All three events are expected whatever was printed, so each receive is dereferenced without
    // a check.
    for (int i = 0; i < 3; ++i) got.push_back(*sub->Recv());
    UnSubscribe(sub);
    ResetForTest();
    std::string text[2];
    for (int i = 0; i < 2; ++i) {
        std::fflush(i == 0 ? stdout : stderr);
        ::dup2(saved[i], i == 0 ? STDOUT_FILENO : STDERR_FILENO);
        ::close(saved[i]);
        std::rewind(files[i]);
        char buf[512];
        text[i].assign(buf, std::fread(buf, 1, sizeof(buf), files[i]));
        std::fclose(files[i]);
    }
    // An empty standard output shows that the lines were moved to standard error, not copied
    // there.
    EXPECT_EQ(text[0], "");
    EXPECT_EQ(text[1], std::string("time=\"") + kStampText + "\" level=warning msg=\"at the threshold\"\n");
    const std::vector<Event> want = {{LogLevel::kInfo, "below the threshold"},
                                     {LogLevel::kWarning, "at the threshold"},
                                     {LogLevel::kWarning, "below the level"}};
    EXPECT_EQ(got, want);
}

TEST_F(LogTest, LevelFiltersPrintingButNotPublishing) {
    auto sub = Subscribe();
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(CurrentLevel(), LogLevel::kInfo);
    Debugln("%d below", 5);  // formatted and published even though not printed
    SetLevel(LogLevel::kWarning);
    EXPECT_EQ(CurrentLevel(), LogLevel::kWarning);
    Infoln("info at warning");
    Warnln("warning at warning");
    SetLevel(LogLevel::kSilent);
    Errorln("error at silent");
    // Missing arguments are marked in Go's manner, which shows that a message without arguments
    // still goes through the formatter.
    Infoln("%d");

    auto got = Take(sub, 5);
    const std::vector<Event> want = {{LogLevel::kDebug, "5 below"},
                                     {LogLevel::kInfo, "info at warning"},
                                     {LogLevel::kWarning, "warning at warning"},
                                     {LogLevel::kError, "error at silent"},
                                     {LogLevel::kInfo, "%!d(MISSING)"}};
    // The expected events leave AtLevel at its default while the received ones hold a mixture, so
    // this comparison can only pass if equality ignores that field. It is therefore checked
    // separately below.
    EXPECT_EQ(got, want);
    // Whether each was at the level is decided when it is logged, not when it is read (the level
    // is silent by now): only the warning was.
    std::vector<bool> atLevel;
    for (const Event& e : got) atLevel.push_back(e.AtLevel);
    EXPECT_EQ(atLevel, (std::vector<bool>{false, false, true, false, false}));
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("level=warning msg=\"warning at warning\""), std::string::npos);
    UnSubscribe(sub);
    // A second UnSubscribe must do no harm, and the emptied queue then reports its end instead of
    // blocking.
    UnSubscribe(sub);
    EXPECT_EQ(sub->Recv(), std::nullopt);
}

TEST_F(LogTest, EveryEntryReachesEachSubscriberInOrder) {
    SetLevel(LogLevel::kSilent);
    auto idle = Subscribe();
    auto reading = Subscribe();
    // The burst is just as large as one subscriber's buffer, so the first entry after it is the
    // one that has to wait.
    constexpr int kBurst = 200, kMore = 300;
    for (int i = 0; i < kBurst; ++i) Infoln("entry %d", i);
    ASSERT_TRUE(Eventually([&] { return idle->Size() == observable::kSubscriberBuffer; }));
    // More entries wait for the idle subscriber's reader instead of being dropped.
    std::thread more([&] {
        for (int i = kBurst; i < kBurst + kMore; ++i) Infoln("entry %d", i);
    });
    // The idle subscriber holds up delivery to the other one too, until it reads.
    ASSERT_TRUE(Eventually([&] { return reading->Size() == static_cast<size_t>(kBurst); }));
    // Gives an entry that wrongly got past the full subscriber time to show up before the size is
    // checked again.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(reading->Size(), static_cast<size_t>(kBurst));
    // The two subscribers must be read at the same time. Delivery stops when either buffer is
    // full, so taking all 500 entries from one before touching the other would hang.
    auto b = std::async(std::launch::async, [&] { return Take(idle, kBurst + kMore); });
    auto a = Take(reading, kBurst + kMore);
    more.join();
    ASSERT_EQ(a.size(), static_cast<size_t>(kBurst + kMore));
    ASSERT_EQ(b.get(), a);
    for (int i = 0; i < kBurst + kMore; ++i) ASSERT_EQ(a[i].Payload, gofmt::Sprintf("entry %d", i));
    UnSubscribe(idle);
    UnSubscribe(reading);
}

// A subscriber that stops reading holds up the writer, never the loggers: once the log queue is
// full, messages are dropped and counted. Unsubscribing the stalled reader still returns at once.
TEST_F(LogTest, StalledSubscriberCannotDeadlockUnSubscribe) {
    SetLevel(LogLevel::kSilent);
    auto stalled = Subscribe();
    auto reader = Subscribe();
    constexpr int kThreads = 4, kPerThread = 6000;  // more than the subscriber queue and the log queue
    // Reads until the note about dropped lines. The loggers' own payloads start with a digit, so
    // the prefix cannot be mistaken for one of them.
    std::future<std::vector<Event>> all = std::async(std::launch::async, [&] {
        std::vector<Event> got;
        while (auto e = reader->Recv()) {
            got.push_back(std::move(*e));
            if (got.back().Payload.rfind("[Log] ", 0) == 0) break;
        }
        return got;
    });
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t) {
        loggers.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) Infoln("%d %d", t, i);
        });
    }
    // These joins are the check that a full queue does not block the loggers; if it did, the test
    // would hang here.
    for (auto& t : loggers) t.join();  // while the stalled subscriber still reads nothing
    ASSERT_TRUE(Eventually([&] { return stalled->Size() == observable::kSubscriberBuffer; }));

    // Runs on another thread so that a blocked call shows up as a timeout. It also has to come
    // before all.get(): the writer is stuck on the stalled subscriber, and the note can reach the
    // reader only once that one is gone.
    auto unsubscribed = std::async(std::launch::async, [&] { UnSubscribe(stalled); });
    ASSERT_EQ(unsubscribed.wait_for(5s), std::future_status::ready) << "UnSubscribe waited for the delivery";

    // The reader gets each logger's messages in order, with gaps where the queue was full, and then
    // the count of what was dropped.
    std::vector<Event> got = all.get();
    ASSERT_FALSE(got.empty());
    const Event note = got.back();
    got.pop_back();
    EXPECT_EQ(note.LogLevel, LogLevel::kWarning);
    // Skips the six characters of "[Log] " to reach the number.
    const long dropped = std::strtol(note.Payload.c_str() + 6, nullptr, 10);
    EXPECT_EQ(note.Payload, gofmt::Sprintf("[Log] %d lines dropped: the log queue was full", dropped));
    // Received and dropped messages must add up to all 24000, so none can vanish without being
    // counted.
    EXPECT_EQ(static_cast<long>(got.size()) + dropped, kThreads * kPerThread);
    std::vector<int> next(kThreads, 0);
    for (const Event& e : got) {
        // A payload is "<thread> <number>" with a one-digit thread, so "3 417" gives t = 3 and,
        // from the third character on, i = 417.
        int t = e.Payload[0] - '0';
        int i = std::atoi(e.Payload.c_str() + 2);
        // Gaps are allowed, repeats and steps backwards are not. After number 5, next is 6, so 9
        // passes and 5 would fail.
        ASSERT_GE(i, next[t]) << e.Payload;
        next[t] = i + 1;
    }
    // What was queued for the stalled subscriber is still readable, then its queue ends.
    size_t left = 0;
    while (stalled->Recv()) left++;
    EXPECT_EQ(left, observable::kSubscriberBuffer);
    UnSubscribe(reader);
    EXPECT_TRUE(Lines().empty());  // silent: the count is published, not printed
}

// Formatting is skipped for a message that is below the level while no subscriber takes every level.
TEST_F(LogTest, MessagesNobodyWantsAreNotFormatted) {
    // Counts how often it is turned into text. The count sits behind a pointer, so copies and
    // const values share it.
    struct Counted {
        int* formatted;
        std::string String() const {
            ++*formatted;
            return "x";
        }
    };
    int formatted = 0;
    const Counted v{&formatted};
    // Logs four messages, of which only Infoln's is at info; the others count as debug. One round
    // therefore adds 1 to the count at info, and 4 when everything is wanted.
    auto logAll = [&] {
        Debugln("%v", v);
        Infoln("%v", v);
        LibraryLogger.Debug(v);
        LibraryInfoAsDebugLogger.Info(v);
    };
    logAll();  // at info: only Infoln is wanted
    EXPECT_EQ(formatted, 1);
    auto sub = Subscribe();  // a subscriber takes every level
    logAll();
    EXPECT_EQ(formatted, 5);
    UnSubscribe(sub);
    logAll();
    // The count went from 5 to 6: once the subscriber has left, debug messages are skipped again.
    EXPECT_EQ(formatted, 6);
    // One that keeps only what the level prints wants nothing more, unless another takes every level.
    auto follower = SubscribeAtLevel();
    logAll();
    EXPECT_EQ(formatted, 7);
    sub = Subscribe();
    logAll();
    EXPECT_EQ(formatted, 11);
    UnSubscribe(sub);
    logAll();
    EXPECT_EQ(formatted, 12);
    UnSubscribe(follower);
    SetLevel(LogLevel::kDebug);
    logAll();
    EXPECT_EQ(formatted, 16);
    SetLevel(LogLevel::kSilent);
    logAll();
    Errorln("%v", v);
    // At silent with no subscriber even the error is not formatted.
    EXPECT_EQ(formatted, 16);
    // Six rounds at info printed one line each and the round at debug printed four. Subscribers
    // changed what was formatted, not what was printed.
    EXPECT_EQ(Lines().size(), 10u);
}

TEST_F(LogTest, CoroutineReaderAndManyThreadsWithoutInterleavedLines) {
    SetLevel(LogLevel::kDebug);
    auto sub = Subscribe();
    constexpr int kThreads = 8, kPerThread = 500;
    std::future<size_t> count = std::async(std::launch::async, [sub] {
        return runtime::RunSync([sub]() -> runtime::Task<size_t> {
            size_t n = 0;
            for (;;) {
                auto v = co_await observable::AsyncRecv(sub);
                // The count goes up only for a real event, because an ended subscription stops the
                // condition first. The loop then ends at 4000 events or at that end, whichever is
                // earlier.
                if (!v || ++n == kThreads * kPerThread) break;
            }
            co_return n;
        });
    });
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t) {
        loggers.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) Debugln("thread %d line %d with some text", t, i);
        });
    }
    for (auto& t : loggers) t.join();
    EXPECT_EQ(count.get(), static_cast<size_t>(kThreads * kPerThread));
    auto lines = Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
    for (const auto& l : lines) {
        ASSERT_EQ(l.back(), '\n');
        // The only newline is the last character, so no line holds parts of two messages.
        ASSERT_EQ(l.find('\n'), l.size() - 1);
        ASSERT_NE(l.find("level=debug msg=\"thread "), std::string::npos) << l;
    }
    UnSubscribe(sub);
    runtime::Shutdown();
}

TEST_F(LogTest, LibraryLoggersJoinValuesAndKeepPercentSigns) {
    SetLevel(LogLevel::kDebug);
    auto sub = Subscribe();
    // A space goes between two neighbours only when neither is a string: "a", "b" gives "ab", 1, 2
    // gives "1 2", and the mixed call gives "x1 2y2.5". An error value is not a string, hence
    // "boom 7" further down.
    LibraryLogger.Info("a", "b");
    LibraryLogger.Info(1, 2);
    LibraryLogger.Info("x", 1, 2, "y", 2.5);
    // These calls join values instead of formatting them, so percent signs in any argument come
    // out as they went in.
    LibraryLogger.Warn("100% done %d", "%s");
    LibraryLogger.Trace("trace");
    LibraryLogger.DebugContext(runtime::Context::Background(), "dbg");
    // The context may be null and leaves no trace in the message.
    LibraryLogger.ErrorContext(nullptr, errors::New("boom"), 7);
    LibraryLogger.WarnContext(nullptr, "w");
    // This logger lowers Info to debug; its warnings keep their level.
    LibraryInfoAsDebugLogger.Info("chatty");
    LibraryInfoAsDebugLogger.InfoContext(nullptr, "chatty ctx");
    LibraryInfoAsDebugLogger.Warn("still warn");
    LibraryInfoAsDebugLogger.TraceContext(nullptr, 3);

    const std::vector<Event> want = {
        {LogLevel::kInfo, "ab"},
        {LogLevel::kInfo, "1 2"},
        {LogLevel::kInfo, "x1 2y2.5"},
        {LogLevel::kWarning, "100% done %d%s"},
        {LogLevel::kDebug, "trace"},
        {LogLevel::kDebug, "dbg"},
        {LogLevel::kError, "boom 7"},
        {LogLevel::kWarning, "w"},
        {LogLevel::kDebug, "chatty"},
        {LogLevel::kDebug, "chatty ctx"},
        {LogLevel::kWarning, "still warn"},
        {LogLevel::kDebug, "3"},
    };
    EXPECT_EQ(Take(sub, want.size()), want);
    auto lines = Lines();
    // At debug every event is also printed, so the line and event indexes match.
    ASSERT_EQ(lines.size(), want.size());
    EXPECT_NE(lines[3].find("level=warning msg=\"100% done %d%s\""), std::string::npos) << lines[3];
    UnSubscribe(sub);
}

// In the child: lines go to standard error, where the death test reads them.
void LogToStderr() {
    Options o;
    o.writer = [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); };
    o.color = false;
    ResetForTest(std::move(o));
}

TEST(LogDeathTest, FatallnPrintsAndExitsEvenAtSilent) {
    // The threadsafe style runs the test binary again for the child instead of relying on a bare
    // fork, which would carry over only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is anchored at both ends, so the fatal line must be the only output; the Errorln
    // before it would break the match. The line also has to be out before the process exits.
    EXPECT_EXIT(
        {
            LogToStderr();
            SetLevel(LogLevel::kSilent);
            Errorln("not printed");
            Fatalln("Can't load MMDB: %s", "100% broken");
        },
        ::testing::ExitedWithCode(1),
        "^time=\"[-0-9T:.+Z]+\" level=fatal msg=\"Can't load MMDB: 100% broken\"\n$");
    // Panic ends the process with status 1 as Fatalln does, but joins its values, so the %d stays.
    EXPECT_EXIT(
        {
            LogToStderr();
            LibraryLogger.Panic("lib ", "panic %d");
        },
        ::testing::ExitedWithCode(1), "level=fatal msg=\"lib panic %d\"\n$");
}

}  // namespace
}  // namespace core::log
