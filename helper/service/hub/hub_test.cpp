/*
 * Exercises the helper's decoding, routing, answers, log ring, stderr reader, stop signal and
 * handler refusals in-process, with no HTTP server and no running core. Most tests are tables:
 * each input is paired with its expected result, and a refusal shows as an empty optional or as a
 * Reply in Routed. The plain ring tests use a LogRing of their own, while Capture goes through the
 * process-wide Ring(), so it has to pick its own lines out of what earlier tests left there.
 */
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helper/service/hub/api.h"
#include "helper/service/hub/core_process.h"
#include "helper/service/hub/log_ring.h"
#include "helper/service/hub/stop_signal.h"
#include "helper/service/hub/utf8.h"

namespace helper::hub {

// The unit tests link no generated digest.
std::string_view BuiltinCoreSha256() {
    return "0000000000000000000000000000000000000000000000000000000000000000";
}

namespace {

TEST(LogRingTest, KeepsTheLastHundredLines) {
    LogRing ring;
    EXPECT_TRUE(ring.Snapshot().empty());
    for (int i = 0; i < 101; ++i) ring.Push("line " + std::to_string(i));
    auto lines = ring.Snapshot();
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_EQ(lines.front(), "line 1");
    EXPECT_EQ(lines.back(), "line 100");
}

TEST(LogRingTest, ConcurrentPushesKeepEveryLineWhole) {
    LogRing ring;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&ring, t] {
            // Each thread repeats one letter 50 times, so a line torn or mixed between threads
            // differs from 50 copies of its own first character, which is the check below.
            for (int i = 0; i < 500; ++i) ring.Push(std::string(50, static_cast<char>('a' + t)));
        });
    }
    for (auto& th : threads) th.join();
    auto lines = ring.Snapshot();
    ASSERT_EQ(lines.size(), 100u);
    for (const auto& l : lines) EXPECT_EQ(l, std::string(50, l[0]));
}

// Feeds bytes through a pipe into read_core_stderr and gives the lines it added to the ring.
std::vector<std::string> Capture(const std::string& bytes) {
    auto before = Ring().Snapshot();
    // Mark the ring so that the new lines are told from the old ones even when it is full.
    const std::string marker = "--- capture " + std::to_string(reinterpret_cast<uintptr_t>(&bytes));
    // The ring keeps 100 lines, so the bytes must yield at most 99; with more, the marker itself
    // is pushed out and the result is empty.
    push_log(marker);
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The reader's UniqueFd takes over the read end, so only the write end is closed here. It runs
    // before the write so that input larger than the pipe's buffer could not block this thread.
    std::thread reader(read_core_stderr, platform::common::UniqueFd(fds[0]));
    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    // The reader finishes at end of input, which comes only after the write end is closed; joining
    // earlier would hang. The snapshot must wait for the join, or late lines would be missed.
    reader.join();
    auto after = Ring().Snapshot();
    std::vector<std::string> added;
    bool seen = false;
    for (const auto& l : after) {
        // Testing seen before comparing with the marker keeps the marker itself out of the result.
        if (seen) added.push_back(l);
        if (l == marker) seen = true;
    }
    return added;
}

TEST(ReadCoreStderrTest, SplitsLinesAsTheCoreWroteThem) {
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;
    };
    // A carriage return is dropped only directly before the newline, and a last line without a
    // newline still counts. Invalid UTF-8 ends the capture: of "ok", the bad line and "after",
    // only "ok" is logged.
    const Case cases[] = {
        {"a\r\nb\nc", {"a", "b", "c"}},     {"\n\nx\n", {"", "", "x"}},
        {"cr\ralone\n", {"cr\ralone"}},     {"ok\nbad \xff byte\nafter\n", {"ok"}},
        {"caf\xc3\xa9\n", {"caf\xc3\xa9"}}, {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Capture(c.bytes), c.lines) << c.bytes;
}

TEST(Utf8Test, ValidatesAndReplaces) {
    EXPECT_TRUE(ValidUtf8("plain \xe2\x82\xac \xf0\x9f\x98\x80"));
    // In order: an overlong form, a surrogate (U+D800), a code point above U+10FFFF, a cut
    // sequence and a lone continuation byte.
    for (std::string bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
        EXPECT_FALSE(ValidUtf8(bad)) << bad;
    }
    EXPECT_EQ(LossyUtf8("a\xffz"), "a\xef\xbf\xbdz");
    EXPECT_EQ(LossyUtf8("\xe2\x82z"), "\xef\xbf\xbdz");  // one replacement for the cut sequence
}

TEST(ValidationTest, AddressesAndSessionIds) {
    const std::string hex = "0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(ValidCoreAddress("\\\\.\\pipe\\ZelkVarnelCore_" + hex));
    EXPECT_FALSE(ValidCoreAddress("\\\\.\\pipe\\ZelkVarnelCore_" + hex.substr(0, 31) + "A"));
    EXPECT_FALSE(ValidCoreAddress("\\\\.\\pipe\\ZelkVarnelCore_" + hex.substr(0, 31) + "g"));
    EXPECT_FALSE(ValidCoreAddress("\\\\.\\pipe\\zelkvarnelcore_" + hex));
    EXPECT_FALSE(ValidCoreAddress("\\\\.\\pipe\\ZelkVarnelCore_" + hex + "0"));
    // The space takes the place of one digit, so the length is still right and the prefix
    // comparison has to refuse it.
    EXPECT_FALSE(ValidCoreAddress(" \\\\.\\pipe\\ZelkVarnelCore_" + hex.substr(1)));
    EXPECT_TRUE(ValidSessionId(hex));
    EXPECT_FALSE(ValidSessionId(hex.substr(1)));
    EXPECT_FALSE(ValidSessionId(hex.substr(1) + "F"));
}

TEST(DecodeTest, PingQueries) {
    struct Case {
        std::string target;
        std::optional<std::string> value;
    };
    // Names and values are both form-decoded: "+" gives a space, %41 gives "A", and core%53ha256
    // matches because %53 is "S". A broken escape stays as written and empty pairs are skipped,
    // but the parameter must appear exactly once and with no other beside it.
    const Case cases[] = {
        {"/ping?coreSha256=abc", "abc"},
        {"/ping?coreSha256=", ""},
        {"/ping?coreSha256", ""},
        {"/ping?&coreSha256=a+b%41&", "a bA"},
        {"/ping?core%53ha256=x", "x"},
        {"/ping?coreSha256=%zz", "%zz"},
        {"/ping", std::nullopt},
        {"/ping?", std::nullopt},
        {"/ping?coreSha256=a&coreSha256=a", std::nullopt},
        {"/ping?coreSha256=a&other=1", std::nullopt},
        {"/ping?coresha256=a", std::nullopt},
    };
    for (const auto& c : cases) {
        auto q = DecodePingQuery(c.target);
        ASSERT_EQ(q.has_value(), c.value.has_value()) << c.target;
        if (q) {
            EXPECT_EQ(q->coreSha256, *c.value) << c.target;
        }
    }
}

TEST(DecodeTest, ContentTypes) {
    for (std::string ok : {"application/json", "Application/JSON", "application/json; charset=utf-8",
                           "application/json;charset=\"utf-8\"", "application/json\t; a=b"}) {
        EXPECT_TRUE(IsJsonContentType(ok)) << ok;
    }
    for (std::string bad : {"text/plain", "*/*", "application/json+x", "application", "application/json; =x",
                            "application/json; a", "application/j\xc3\xa9son", "application/"}) {
        EXPECT_FALSE(IsJsonContentType(bad)) << bad;
    }
}

TEST(DecodeTest, Bodies) {
    auto start = DecodeStartParams(R"(  {"sessionId":"s","address":"a"} )");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->address, "a");
    EXPECT_EQ(start->sessionId, "s");
    // The array form is positional, address first and then sessionId, so its length must match the
    // number of fields; that is why two elements are refused for a stop below.
    auto array = DecodeStartParams(R"(["a","s"])");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->address, "a");
    auto escaped = DecodeStopParams(R"({"sessionId":"\u0041\n"})");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->sessionId, "A\n");
    for (std::string bad :
         {"", "{}", "null", R"("a")", R"({"sessionId":"a","sessionId":"b"})", R"({"sessionId":null})",
          R"({"sessionId":1})", R"({"sessionId":"a","x":"y"})", R"({"sessionId":"a"} {})", R"(["a","b"])",
          R"({"sessionId":"\ud800"})", "{\"sessionId\":\"\xff\"}"}) {
        EXPECT_FALSE(DecodeStopParams(bad)) << bad;
    }
}

TEST(RouteTest, RoutesByTheFirstSegmentAndMethod) {
    struct Case {
        std::string method;
        std::string target;
        std::optional<std::string> contentType;
        std::string body;
        // 0 is Reply, 1 PingQuery, 2 StartParams, 3 StopParams and 4 LogsRequest; reordering the
        // variant changes these numbers.
        int expectIndex;  // the alternative of Routed
        unsigned status;  // for refusals
        bool protocolHeader;
    };
    // Only the first path segment picks the route, so /ping/a/b is still a ping while //ping has
    // an empty first segment and gets 404. A missing content type is accepted for a body, but a
    // wrong one gives 500 and malformed JSON 400.
    const Case cases[] = {
        {"GET", "/ping?coreSha256=x", std::nullopt, "", 1, 0, false},
        {"GET", "/ping/", std::nullopt, "", 0, 400, true},
        {"GET", "/ping/a/b?coreSha256=x", std::nullopt, "", 1, 0, false},
        {"POST", "/start", std::nullopt, R"(["a","b"])", 2, 0, false},
        {"POST", "/start", "text/plain", R"(["a","b"])", 0, 500, false},
        {"POST", "/start", "application/json", "{", 0, 400, false},
        {"POST", "/stop/x", "application/json", R"({"sessionId":"a"})", 3, 0, false},
        {"GET", "/logs?anything", std::nullopt, "ignored", 4, 0, false},
        {"HEAD", "/ping?coreSha256=x", std::nullopt, "", 0, 405, false},
        {"DELETE", "/logs", std::nullopt, "", 0, 405, false},
        {"GET", "/", std::nullopt, "", 0, 404, false},
        {"GET", "//ping", std::nullopt, "", 0, 404, false},
        {"GET", "/Logs", std::nullopt, "", 0, 404, false},
    };
    for (const auto& c : cases) {
        Routed routed = RouteRequest({c.method, c.target, c.contentType, c.body});
        ASSERT_EQ(static_cast<int>(routed.index()), c.expectIndex) << c.method << " " << c.target;
        // Status and header are compared for refusals only; in rows that decode, the 0 and false
        // are fillers.
        if (auto* reply = std::get_if<Reply>(&routed)) {
            EXPECT_EQ(reply->status, c.status) << c.method << " " << c.target;
            EXPECT_EQ(reply->protocolHeader, c.protocolHeader) << c.method << " " << c.target;
        }
    }
}

TEST(ReplyTest, JsonAnswersAreCompactAndOrdered) {
    EXPECT_EQ(error_reply("processLaunchFailed", "x \"y\"", -5, 500).body,
              R"({"code":"processLaunchFailed","message":"x \"y\"","details":{"osError":-5}})");
    EXPECT_EQ(error_reply("notFound", "m", std::nullopt, 404).body, R"({"code":"notFound","message":"m"})");
    // The largest uint32_t must come out unsigned, not as -1.
    EXPECT_EQ(start_reply("s", 4294967295u).body, R"({"sessionId":"s","pid":4294967295})");
    EXPECT_EQ(stop_reply("s", false, "notRunning", 200).body,
              R"({"sessionId":"s","stopped":false,"reason":"notRunning"})");
    Reply ping = ping_reply(true, "/opt/helper");
    EXPECT_EQ(ping.status, 200u);
    EXPECT_TRUE(ping.protocolHeader);
    EXPECT_EQ(ping_reply(false, "gone").status, 409u);
}

TEST(StopSignalTest, WakesWatchersOnRaiseAndWhenTheSenderGoes) {
    int calls = 0;
    auto signal = std::make_unique<StopSignal>();
    auto watcher = signal->Watch();
    EXPECT_FALSE(watcher.Value());
    watcher.OnChange([&] { ++calls; });
    signal->Raise();
    EXPECT_TRUE(watcher.Value());
    EXPECT_EQ(calls, 1);
    signal->Raise();  // a second raise changes nothing for a watcher already woken
    EXPECT_EQ(calls, 1);
    // A callback is used up by the wake that runs it, so a new one is registered here; the total
    // of 2 after the reset shows that it ran exactly once.
    watcher.OnChange([&] { ++calls; });
    signal.reset();
    EXPECT_EQ(calls, 2);
    watcher.OnChange([&] { ++calls; });  // the sender is gone: at once
    EXPECT_EQ(calls, 3);
}

TEST(HandlerTest, StopWithNothingRunningAndBadIds) {
    // The ID is well formed, so the answer comes from the empty slot; this relies on no test in
    // the process having started a core.
    EXPECT_EQ(handle_stop(std::string(32, 'a')).body, std::string(R"({"sessionId":")") +
                                                          std::string(32, 'a') +
                                                          R"(","stopped":false,"reason":"notRunning"})");
    EXPECT_EQ(handle_stop("x").status, 400u);
    // Both arguments are invalid, and the message shows that the address is checked first. The
    // empty Caller is not consulted, as the refusal comes before the ownership check.
    EXPECT_EQ(handle_start("x", "y", {}).body,
              R"({"code":"invalidRequest","message":"invalid Core address"})");
    auto mismatch = handle_ping(std::string(64, 'f'));
    EXPECT_EQ(mismatch.status, 409u);
    EXPECT_TRUE(mismatch.protocolHeader);
}

}  // namespace
}  // namespace helper::hub
