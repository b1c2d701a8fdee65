// The RPC client on a fake clock, over the real transport fed typed frames.

#include "app/core/core_rpc.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <QThreadPool>

#include "app/common/fake_clock.h"
#include "app/common/log_capture.h"
#include "app/common/qt_test_support.h"
#include "app/core/desktop/fake_ipc.h"

namespace app::core {
namespace {

using namespace std::chrono_literals;
using desktop::FakeIpc;

// Drives the client through a `Client` fixture that joins a fake clock, a fake native pipe, the
// real binding and the client under test. Tests play the core by feeding frames whose first byte
// gives the kind: 0 ready, 1 connected, 2 disconnected, 3 text from the core, 4 failure with a
// message. Each call's end is kept in an `Outcome`, and what was written to the core is read from
// `native->sent`. Time passes only when a test advances the clock, while frames of
// `kBackgroundReadBytes` or more are read on a real worker thread and need `SpinUntil`.
constexpr const char* kPipe = "\\\\.\\pipe\\ZelkVarnelCore_0123456789abcdef0123456789abcdef";

// What one call ended with.
struct Outcome {
    // When this is true with no result and empty error texts, the call timed out.
    bool done = false;
    std::optional<Json> result;
    std::string error;  // the exception's text
    std::string code;
    std::size_t eventsBefore = 0;  // the core's events handed on before this call ended
};

// The order of the members matters: the binding is built from the clock and the pipe, and the
// client from the binding and the clock. Destruction runs the other way, so the fixture lets go of
// its client before the things that client refers to.
struct Client {
    common::FakeClock clock;
    std::shared_ptr<FakeIpc> native = std::make_shared<FakeIpc>();
    desktop::DesktopCoreTransportBinding binding{desktop::IPCCoreTransport::create(kPipe, native, clock)};
    std::vector<Json> events;
    // The event sink captures `this`, so a fixture has to stay where it was built.
    std::shared_ptr<CoreRpcClient> client = CoreRpcClient::create(
        binding, [this](const Json& e) { events.push_back(e); }, clock);

    // Feeds the ready frame, with its length given because its only byte is a zero. With `connect`
    // false the transport is ready but has no core, the state in which calls wait for a
    // connection.
    explicit Client(bool connect = true) {
        binding.open();
        native->feed(std::string_view("\0", 1));
        if (connect) this->connect();
    }
    // Pending calls hold the client; closing ends them.
    ~Client() { client->close(); }
    void connect() { native->feed(std::string_view("\x01\x07\0\0\0", 5)); }
    // Carries any text from the core, so tests also use it for the core's own calls and for
    // malformed text.
    void answer(const std::string& text) { native->feed("\x03" + text); }

    std::shared_ptr<Outcome> call(CoreMethod m, std::optional<Duration> timeout = std::nullopt,
                                  Json args = nullptr) {
        // Shared between the caller and the callback, so a test may drop the outcome while the
        // call is still pending.
        auto out = std::make_shared<Outcome>();
        auto d = client->invoke(m, std::move(args), timeout);
        d.onSettled([this, out, d](std::exception_ptr e) {
            out->done = true;
            // Taken at the moment of settling, this count shows later whether an event came before
            // or after the answer.
            out->eventsBefore = events.size();
            if (!e) {
                out->result = d.get();
                return;
            }
            try {
                std::rethrow_exception(e);
            } catch (const CoreMethodException& x) {
                // This handler must come before the one for std::exception, its base class, or the
                // code would be lost. `message()` is kept rather than `what()`, which also holds
                // the code and the details.
                out->code = x.code();
                out->error = x.message();
            } catch (const std::exception& x) {
                out->error = x.what();
            }
        });
        return out;
    }
};

TEST(CoreRpcClient, SendsTheCallAndTakesItsAnswer) {
    Client c;
    auto first = c.call(CoreMethod::getIsInit);
    ASSERT_EQ(c.native->sent,
              std::vector<std::string>{R"({"id":"1","method":"getIsInit","arguments":null})"});
    EXPECT_FALSE(first->done);
    c.answer(R"({"id":"1","result":false})");
    ASSERT_TRUE(first->done);
    // Comparing with `Json(false)` tells an answer of false from a time-out, which would be an
    // empty optional.
    EXPECT_EQ(first->result, Json(false));

    auto second = c.call(CoreMethod::initVarnel, 5s, Json{{"home-dir", "/h"}, {"version", 1}});
    EXPECT_EQ(c.native->sent.back(),
              R"({"id":"2","method":"initVarnel","arguments":{"home-dir":"/h","version":1}})");
    c.answer(R"({"id":"2","result":null,"error":{"code":"core_error","message":"x","details":{"a":1}}})");
    EXPECT_EQ(second->code, "core_error");
    EXPECT_EQ(second->error, "x");
    // An "error" that is no object leaves the result.
    auto third = c.call(CoreMethod::getMemory);
    c.answer(R"({"id":"3","result":12,"error":"ignored"})");
    EXPECT_EQ(third->result, Json(12));
}

TEST(CoreRpcClient, TimesOutByTheIdleWindowAndTheCap) {
    struct Case {
        Duration timeout;
        std::optional<Duration> otherAnswersEvery;
        Duration endsAt;
    };
    // Without other answers a call ends at its own time-out. Other answers restart the idle
    // window, but only up to a cap; the expected ends agree with the smaller of three times the
    // time-out and the time-out plus 30 s. For 30 s with answers at 20 s and 40 s, the idle window
    // would run to 70 s, but the cap ends the call at 60 s. For 5 s the cap is 15 s.
    const Case cases[] = {
        {180s, std::nullopt, 180s}, {180s, 100s, 210s}, {30s, std::nullopt, 30s}, {30s, 20s, 60s},
        {5s, std::nullopt, 5s},     {5s, 3s, 15s},
    };
    for (const auto& k : cases) {
        Client c;
        common::LogCapture logs;
        auto call = c.call(CoreMethod::getIsInit, k.timeout);
        // Stops one second short of the expected end, so the checks after the loop see the call
        // pending at that point and done one second later.
        for (Duration at = 1s; at < k.endsAt; at += 1s) {
            c.clock.advance(1s);
            // Answers to calls that are not pending restart only the idle stopwatch.
            if (k.otherAnswersEvery && at % *k.otherAnswersEvery == Duration::zero()) {
                c.answer(R"({"id":"other","result":true})");
            }
        }
        EXPECT_FALSE(call->done) << k.endsAt.count();
        c.clock.advance(1s);
        ASSERT_TRUE(call->done) << k.endsAt.count();
        EXPECT_FALSE(call->result.has_value());
        EXPECT_EQ(call->error, "");
        // The log gives the time the call really took, not the time-out asked for: the 30 s case
        // that is prolonged to 60 s logs 60000ms.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(k.endsAt).count();
        EXPECT_EQ(logs.texts().back(),
                  "[APP] Core method getIsInit timed out after " + std::to_string(ms) + "ms");
        // A late answer changes nothing.
        c.answer(R"({"id":"1","result":true})");
        EXPECT_FALSE(call->result.has_value());
    }
}

TEST(CoreRpcClient, WithoutACoreACallGivesNoResultAfterTenSeconds) {
    for (Duration timeout : {Duration(180s), Duration(4s)}) {
        Client c(false);
        common::LogCapture logs;
        auto call = c.call(CoreMethod::getIsInit, timeout);
        // The wait for a connection is bounded by the shorter of the call's time-out and 10 s: 180
        // s gives 10 s, while 4 s stays 4 s. Stepping to 1 ms before the limit and then onto it
        // pins the exact moment.
        const Duration limit = std::min<Duration>(timeout, 10s);
        c.clock.advance(limit - 1ms);
        EXPECT_FALSE(call->done);
        c.clock.advance(1ms);
        ASSERT_TRUE(call->done);
        EXPECT_FALSE(call->result.has_value());
        EXPECT_EQ(call->error, "");
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
        EXPECT_EQ(logs.texts().back(),
                  "[APP] Core method getIsInit timed out after " + std::to_string(ms) + "ms");
        // The call ended while waiting for a connection, so nothing was ever written.
        EXPECT_TRUE(c.native->sent.empty());
    }
}

TEST(CoreRpcClient, PendingCallsFailWithTheTransport) {
    Client c;
    auto disconnected = c.call(CoreMethod::getProxies);
    // Small frames and transport events are handled inside `feed`, so the outcome can be checked
    // on the next line.
    c.native->feed("\x02");
    EXPECT_EQ(disconnected->code, "transport_disconnected");
    EXPECT_EQ(disconnected->error, "Core transport disconnected");

    // Ids go on across failures and reconnections.
    c.connect();
    auto failed = c.call(CoreMethod::getProxies);
    EXPECT_EQ(c.native->sent.back(), R"({"id":"2","method":"getProxies","arguments":null})");
    // A hex escape takes in every hex digit that follows it, so a message starting with a digit or
    // a letter from a to f would have to be split from `\x04`. The message given here does not
    // appear in the caller's error, which has a fixed text.
    c.native->feed("\x04pipe broke");
    EXPECT_EQ(failed->code, "transport_error");
    EXPECT_EQ(failed->error, "Core transport failed");

    // A transport that failed with no core connected: the call cannot be sent.
    Client f(false);
    f.native->feed("\x04no pipe");
    // After a failure the call is refused at once; it does not sit out the 10 s wait for a
    // connection.
    auto afterFailure = f.call(CoreMethod::getIsInit);
    EXPECT_EQ(afterFailure->code, "transport_error");
    EXPECT_EQ(afterFailure->error, "Unable to send getIsInit to Core");

    Client s;
    s.native->sendResult =
        Deferred<void>::failed(std::make_exception_ptr(std::runtime_error("write failed")));
    auto unsent = s.call(CoreMethod::getIsInit);
    EXPECT_EQ(unsent->code, "transport_error");
    EXPECT_EQ(unsent->error, "Unable to send getIsInit to Core");
    s.native->sendResult = Deferred<void>::ready();
    // The failed send used up id 1, so this call goes out as 2. Ids are not given out again, which
    // keeps a late answer from matching a newer call.
    s.call(CoreMethod::getIsInit);
    EXPECT_EQ(s.native->sent.back(), R"({"id":"2","method":"getIsInit","arguments":null})");
}

TEST(CoreRpcClient, BadFramesAreLoggedAndDropped) {
    Client c;
    common::LogCapture logs;
    auto call = c.call(CoreMethod::getIsInit, 30s);
    // In order: two documents that are no object, a byte that is not valid UTF-8, broken JSON, an
    // error object without a code, one without a message, an id that is a number, and a method
    // name the enum lacks. Several carry id 1, the pending call's own, and still must not end it.
    const std::string bad[] = {
        "[1,2]",
        "\"text\"",
        "{\"id\":\"1\",\"result\":\"\xff\"}",
        "{not json",
        R"({"id":"1","result":null,"error":{"message":"no code"}})",
        R"({"id":"1","result":null,"error":{"code":"c"}})",
        R"({"id":1,"result":true})",
        R"({"method":"noSuchMethod"})",
    };
    for (const auto& b : bad) {
        // Cleared for each frame, so a size of 1 means this frame logged exactly one line.
        logs.lines.clear();
        c.answer(b);
        ASSERT_EQ(logs.lines.size(), 1u) << b;
        EXPECT_EQ(logs.lines[0].level, enums::LogLevel::error) << b;
        EXPECT_EQ(logs.lines[0].text.rfind("[APP] Failed to parse transport data: ", 0), 0u)
            << logs.lines[0].text;
    }
    // None of them ended the call, which waits for its time-out.
    EXPECT_FALSE(call->done);
    // Ten thousand answers for ids nobody waits for keep nothing.
    for (int i = 0; i < 10000; ++i) c.answer(R"({"id":"x)" + std::to_string(i) + R"(","result":1})");
    EXPECT_FALSE(call->done);
    // The clock stood still through all the frames above, so the idle windows they restarted also
    // began at zero and the call still ends at 30 s.
    c.clock.advance(30s);
    EXPECT_TRUE(call->done);
}

TEST(CoreRpcClient, TheCoresCallsOfTheApp) {
    Client c;
    common::LogCapture logs;
    // `crash` is in the enum, so the frame parses, but the core may only call `message`. Hence a
    // warning here, where an unknown name gives a parse error.
    c.answer(R"({"method":"crash"})");
    EXPECT_EQ(logs.texts(), std::vector<std::string>{"[APP] Unknown core callback method: crash"});
    EXPECT_EQ(logs.lines[0].level, enums::LogLevel::warning);
    c.answer(R"({"method":"message","arguments":[{"type":"log","data":{"LogLevel":"info","Payload":"a"}},)"
             R"({"type":"delay","data":{"name":"p","url":"u","value":5}}]})");
    // An id on the core's call changes nothing: its events are handed on and no answer goes back.
    c.answer(R"({"id":"9","method":"message","arguments":[{"type":"loaded","data":"prov"}]})");
    ASSERT_EQ(c.events.size(), 3u);
    EXPECT_EQ(c.events[0]["type"], "log");
    EXPECT_EQ(c.events[1]["type"], "delay");
    EXPECT_EQ(c.events[2]["data"], "prov");
    c.answer(R"({"method":"message","arguments":{"type":"loaded","data":"one"}})");
    c.answer(R"({"method":"message","arguments":null})");
    // The object counted as one event and the null arguments as none, which makes four in all.
    ASSERT_EQ(c.events.size(), 4u);
    EXPECT_EQ(c.events[3]["data"], "one");
    // The app never answers the core.
    EXPECT_TRUE(c.native->sent.empty());
}

// An answer long enough to be read on a worker: a parsed profile of `n` proxies.
std::string LargeAnswer(const std::string& id, int n) {
    // The id comes before the result, the plain form in which a result reader can take the answer
    // straight from the text.
    std::string text = R"({"id":")" + id + R"(","result":{"proxies":[)";
    for (int i = 0; i < n; ++i) {
        if (i) text += ',';
        text += R"({"name":"node-)" + std::to_string(i) + R"(","type":"ss","server":"10.0.0.1","port":)" +
                std::to_string(10000 + i) + "}";
    }
    text += "]}}";
    return text;
}

TEST(CoreRpcClient, LargeFramesAreReadOffTheLoopAndKeepTheirPlace) {
    common::TestApp();
    const std::string large = LargeAnswer("1", 2000);
    // With 2000 proxies the text is about 131,000 bytes, twice the limit of 65,536. Should the
    // limit rise above that, this stops the test, which would otherwise no longer exercise the
    // worker.
    ASSERT_GE(large.size(), CoreRpcClient::kBackgroundReadBytes);

    // A large answer, then an event and a small answer: all three in the order they came.
    {
        Client c;
        auto big = c.call(CoreMethod::getConfig);
        auto small = c.call(CoreMethod::getIsInit);
        c.answer(large);
        c.answer(R"({"method":"message","arguments":[{"type":"loaded","data":"p"}]})");
        c.answer(R"({"id":"2","result":true})");
        // Nothing is handed on while the large frame is being read.
        EXPECT_FALSE(big->done);
        EXPECT_FALSE(small->done);
        EXPECT_TRUE(c.events.empty());
        // The small answer arrived last, so once it is done the large answer and the event must
        // have been handled too.
        ASSERT_TRUE(common::SpinUntil([&] { return small->done; }));
        ASSERT_TRUE(big->done);
        ASSERT_TRUE(big->result.has_value());
        EXPECT_EQ((*big->result)["proxies"].size(), 2000u);
        EXPECT_EQ((*big->result)["proxies"][1999]["name"], "node-1999");
        EXPECT_EQ(small->result, Json(true));
        ASSERT_EQ(c.events.size(), 1u);
        // The counts 0 and 1 prove the order: large answer, then the event, then the small answer.
        EXPECT_EQ(big->eventsBefore, 0u);
        EXPECT_EQ(small->eventsBefore, 1u);
    }

    // A disconnection right after a large answer: that answer still counts, the other call fails.
    {
        Client c;
        auto big = c.call(CoreMethod::getConfig);
        auto other = c.call(CoreMethod::getIsInit);
        c.answer(large);
        // The disconnection waits behind the large frame. Handled at once, it would fail both
        // calls and lose an answer that had already arrived.
        c.native->feed("\x02");
        EXPECT_FALSE(other->done);
        ASSERT_TRUE(common::SpinUntil([&] { return other->done; }));
        ASSERT_TRUE(big->result.has_value());
        EXPECT_EQ(big->code, "");
        EXPECT_EQ(other->code, "transport_disconnected");
    }

    // A large frame that is no JSON is logged in its place and completes nothing.
    {
        Client c;
        common::LogCapture logs;
        // No one advances the clock here, so the 30 s never pass and the call stays pending after
        // its broken answer.
        auto call = c.call(CoreMethod::getConfig, 30s);
        auto next = c.call(CoreMethod::getIsInit);
        // Dropping the last two braces leaves the JSON unclosed but the frame still long enough
        // for the worker.
        c.answer(large.substr(0, large.size() - 2));
        c.answer(R"({"id":"2","result":false})");
        ASSERT_TRUE(common::SpinUntil([&] { return next->done; }));
        EXPECT_FALSE(call->done);
        ASSERT_FALSE(logs.lines.empty());
        EXPECT_EQ(logs.lines[0].level, enums::LogLevel::error);
        EXPECT_EQ(logs.lines[0].text.rfind("[APP] Failed to parse transport data: ", 0), 0u);
    }

    // Closed while a large frame is read: the call fails as closed, the late read is dropped.
    {
        Client c;
        auto call = c.call(CoreMethod::getConfig);
        c.answer(large);
        c.client->close();
        EXPECT_EQ(call->error, "Core RPC client is closed");
        // Waiting for the pool and then running the posted events gives the late read its chance
        // to arrive, so the checks below would notice if it changed the outcome.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        EXPECT_EQ(call->code, "transport_disconnected");
        EXPECT_FALSE(call->result.has_value());
    }
}

// A test reader: the number of proxies of a LargeAnswer-shaped result, counting the names read.
std::any CountProxies(common::JsonCursor& in) {
    std::string key, name;
    int count = 0;
    // `nextKey` and `nextElement` take this flag by reference to tell the first item from later
    // ones, so each object or array needs its own, set to true when it is entered.
    bool first = true;
    in.expect('{');
    while (in.nextKey(key, first)) {
        // Throwing gives the whole answer back to the general parser, so the caller gets the
        // parsed result and not an error.
        if (key != "proxies") throw common::JsonCursor::NotPlain();
        in.expect('[');
        bool firstProxy = true;
        while (in.nextElement(firstProxy)) {
            in.expect('{');
            bool firstField = true;
            while (in.nextKey(key, firstField)) {
                if (key == "name") {
                    in.readString(name);
                    ++count;
                } else {
                    // A value that is not wanted must still be passed over, or the next `nextKey`
                    // would start in the middle of it.
                    in.skipValue();
                }
            }
        }
    }
    // The value travels as an `int` inside std::any, and `any_cast` must name exactly that type.
    return count;
}

TEST(CoreRpcClient, AReaderTakesPlainAnswersFromTheirTextOnOrOffTheLoop) {
    common::TestApp();
    struct Case {
        std::string frame;
        std::optional<int> read;  // else the parsed result
        std::string error;
    } cases[] = {
        {LargeAnswer("1", 2000), 2000, ""},
        {LargeAnswer("1", 3), 3, ""},
        // Not the plain form: the result first, another key, a value the reader leaves.
        {R"({"result":{"proxies":[]},"id":"1"})", std::nullopt, ""},
        {R"({"id":"1","result":{"proxies":[]},"error":null})", std::nullopt, ""},
        {R"({"id":"1","result":{"other":[]}})", std::nullopt, ""},
        {R"({"id":"1","result":null,"error":{"code":"core_error","message":"m"}})", std::nullopt, "m"},
    };
    // A new client for each case makes each call number 1, the id that all the frames carry.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame.substr(0, 100));
        Client client;
        auto answer = client.client->invokeReading(CoreMethod::getConnections, &CountProxies);
        client.answer(c.frame);
        // The first case is read on a worker, so the answer may come only after the loop has run;
        // the short ones are read within `answer`.
        ASSERT_TRUE(common::SpinUntil([&] { return answer.done(); }));
        if (!c.error.empty()) {
            try {
                answer.get();
                ADD_FAILURE() << "no error";
            } catch (const CoreMethodException& e) {
                EXPECT_EQ(e.message(), c.error);
            }
            continue;
        }
        const ReadAnswer& a = answer.get();
        // Either the reader's value or the parsed result is filled, not both.
        EXPECT_EQ(a.read.has_value(), c.read.has_value());
        if (c.read) {
            EXPECT_EQ(std::any_cast<int>(a.read), *c.read);
            EXPECT_FALSE(a.result.has_value());
        } else {
            ASSERT_TRUE(a.result.has_value());
            EXPECT_TRUE(a.result->contains("proxies") || a.result->contains("other") || a.result->is_null());
        }
    }
    // A call without a reader answered by the same frame gets the parsed result.
    Client client;
    // The same frame shape as the three-proxy case above, so only the missing reader makes the
    // difference.
    auto plain = client.call(CoreMethod::getConfig);
    client.answer(LargeAnswer("1", 3));
    ASSERT_TRUE(common::SpinUntil([&] { return plain->done; }));
    ASSERT_TRUE(plain->result.has_value());
    EXPECT_EQ((*plain->result)["proxies"].size(), 3u);
}

TEST(CoreRpcClient, AClosedClientRefusesCalls) {
    Client c;
    auto pending = c.call(CoreMethod::getIsInit);
    auto closed = c.client->close();
    // Closing twice gives the same deferred, so a second closer waits for the first closing and
    // does not start another.
    EXPECT_TRUE(closed == c.client->close());
    EXPECT_EQ(pending->code, "transport_disconnected");
    EXPECT_EQ(pending->error, "Core RPC client is closed");
    auto after = c.call(CoreMethod::getIsInit);
    EXPECT_EQ(after->error, "Core RPC client is closed");
    // Only the first call was written; the one made after closing failed before it reached the
    // transport.
    EXPECT_EQ(c.native->sent.size(), 1u);
}

TEST(CoreRpcClient, RecordsAndFailureLevels) {
    // A method added to or removed from the enum's list changes this count.
    EXPECT_EQ(CoreMethod::kCount, 33u);
    const auto call = CoreMethodCall::fromJson(common::ParseJson(R"({"method":"message","arguments":[1]})"));
    EXPECT_EQ(call.toJson().dump(), R"({"method":"message","arguments":[1]})");
    // `toJsonText` writes the text by its own path, so it must give the same bytes as dumping
    // `toJson`. An absent id is left out altogether, not written as null.
    EXPECT_EQ(call.toJsonText(), R"({"method":"message","arguments":[1]})");
    const auto response = CoreMethodResponse::fromJson(
        common::ParseJson(R"({"id":"4","result":null,"error":{"code":"c","message":"m","details":null}})"));
    EXPECT_EQ(response.toJson().dump(),
              R"({"id":"4","result":null,"error":{"code":"c","message":"m","details":null}})");
    EXPECT_STREQ(CoreMethodException("core_error", "x", Json{{"a", 1}}).what(),
                 R"(CoreMethodException(core_error, x, {"a":1}))");
    struct Case {
        std::exception_ptr error;
        enums::LogLevel level;
    };
    // Time-outs and the two transport codes are logged at debug level. An error the core itself
    // answered, and an exception of any other type here, is a warning.
    const Case cases[] = {
        {std::make_exception_ptr(common::TimeoutError("t")), enums::LogLevel::debug},
        {std::make_exception_ptr(CoreMethodException("transport_error", "m")), enums::LogLevel::debug},
        {std::make_exception_ptr(CoreMethodException("transport_disconnected", "m")), enums::LogLevel::debug},
        {std::make_exception_ptr(CoreMethodException("core_error", "m")), enums::LogLevel::warning},
        {std::make_exception_ptr(std::runtime_error("m")), enums::LogLevel::warning},
    };
    for (const auto& k : cases) EXPECT_EQ(coreFailureLogLevel(k.error), k.level);
}

}  // namespace
}  // namespace app::core
