// The typed core wrappers against a scripted core: the RPC client over the real transport, fed
// the answers the test writes, on a fake clock.

#include "app/core/core_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/common/fake_clock.h"
#include "app/common/log_capture.h"
#include "app/common/qt_test_support.h"
#include "app/core/desktop/fake_ipc.h"

namespace app::core {
namespace handler_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPipe = "\\\\.\\pipe\\ZelkVarnelCore_0123456789abcdef0123456789abcdef";

// The members stand in building order: `binding` is made from `native` and `clock`, `client` from
// `binding` and `clock`. `native` keeps what was sent and takes the bytes a test feeds, and
// `clock` moves when a test advances it.
class ScriptedCore : public CoreHandlerInterface {
  public:
    common::FakeClock clock;
    std::shared_ptr<desktop::FakeIpc> native = std::make_shared<desktop::FakeIpc>();
    desktop::DesktopCoreTransportBinding binding{desktop::IPCCoreTransport::create(kPipe, native, clock)};
    // The null event sink makes the client drop core messages, so these tests see call answers
    // alone.
    std::shared_ptr<CoreRpcClient> client = CoreRpcClient::create(binding, nullptr, clock);

    // The tests read `native->sent.back()` right after making a call, so the binding has to count
    // as connected when this constructor ends; otherwise a call would still be waiting for its
    // connection with nothing sent.
    ScriptedCore() {
        binding.open();
        // The explicit lengths are needed because these bytes include zeros, where a view built
        // from a plain C string would end.
        native->feed(std::string_view("\0", 1));
        native->feed(std::string_view("\x01\x07\0\0\0", 5));
    }
    // The coroutine of a pending call holds its own shared pointer to the client, which refers to
    // `binding` and `clock`. Closing first fails such calls and cancels the subscriptions while
    // both members still exist.
    ~ScriptedCore() override { client->close(); }
    Deferred<std::optional<Json>> invokeMethod(CoreMethod method, Json arguments,
                                               std::optional<Duration> timeout) override {
        return client->invoke(method, std::move(arguments), timeout);
    }
    // Off, answers take the general path: what every answer took before the text readers.
    bool reading = true;
    Deferred<ReadAnswer> invokeReading(CoreMethod method, ResultReader reader, Json arguments,
                                       std::optional<Duration> timeout) override {
        // The qualified name reaches the base version; a plain call would come back to this
        // override and recurse without end.
        if (!reading) return CoreHandlerInterface::invokeReading(method, reader, std::move(arguments), timeout);
        return client->invokeReading(method, reader, std::move(arguments), timeout);
    }
    // Answers the last call with `result`.
    void answer(const std::string& result) {
        // The id is taken from the newest request, so a test has to answer a call before it makes
        // the next one. `result` is spliced in as raw JSON: a text answer must bring its own
        // quotes. Id first, then result, is also the shape that the client's text reader accepts.
        const Json call = common::ParseJson(native->sent.back());
        native->feed("\x03{\"id\":\"" + call["id"].get<std::string>() + "\",\"result\":" + result + "}");
    }
    Json lastCall() const { return common::ParseJson(native->sent.back()); }
};

// Gives "pending" for a call that has not ended and an empty text for one that succeeded, so one
// comparison covers state and error. Core errors come out as "code: message", without their
// details.
template <class T>
std::string ErrorOf(const Deferred<T>& d) {
    if (!d.done()) return "pending";
    try {
        d.get();
        return "";
    } catch (const CoreMethodException& e) {
        return e.code() + ": " + e.message();
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(CoreHandlerInterface, MissingAnswersBecomeFailuresOrNeutralValues) {
    common::LogCapture logs;
    ScriptedCore core;

    auto validate = core.validateConfig("/tmp/x.yaml");
    EXPECT_EQ(core.lastCall()["arguments"], "/tmp/x.yaml");
    // No frame arrives meanwhile, so neither the call's own time nor the idle time is cut short,
    // and the client's default limit is reached exactly. The client gives nullopt, which the
    // wrapper turns into the failure below.
    core.clock.advance(180s);
    EXPECT_EQ(ErrorOf(validate), "no_response: Core did not answer validateConfig");

    auto config = core.getConfig("/p.yaml");
    core.answer("null");
    EXPECT_EQ(ErrorOf(config), "empty_result: Core returned an empty config result");

    // Null answers of the data wrappers.
    auto proxies = core.getProxies();
    core.answer("null");
    EXPECT_EQ(proxies.get(), models::ProxiesData::empty());
    auto traffic = core.getTraffic(true);
    EXPECT_EQ(core.lastCall()["arguments"], true);
    core.answer("null");
    EXPECT_EQ(traffic.get(), models::Traffic::zero());
    auto memory = core.getMemory();
    core.answer("null");
    EXPECT_EQ(memory.get(), 0);
    auto flag = core.startListener();
    core.answer("null");
    EXPECT_FALSE(flag.get());
    auto provider = core.getExternalProvider("p");
    core.answer("null");
    EXPECT_FALSE(provider.get());
    auto links = core.convertShareLinks("ss://x");
    core.answer("null");
    EXPECT_TRUE(links.get().empty());
    // One bad entry fails the whole call here, even though the first is valid. Just the presence
    // of an error is checked, not its wording.
    auto badLinks = core.convertShareLinks("ss://x");
    core.answer(R"([{"name":"a"},"b"])");
    EXPECT_NE(ErrorOf(badLinks), "");

    auto none = core.getConnections();
    core.answer(R"({"connections":null})");
    EXPECT_TRUE(none.get().empty());
    auto two = core.getConnections();
    // The `%` marks where `withId` puts each id, so no other percent sign may stand before it.
    const std::string tracker =
        R"({"id":"%","upload":1,"download":2,"start":"2024-05-01T12:00:00.5Z","metadata":{"network":"tcp"},"chains":["DIRECT"],"rule":"Match","rulePayload":""})";
    auto withId = [&](const char* id) {
        std::string t = tracker;
        t.replace(t.find('%'), 1, id);
        return t;
    };
    // Unlike the share links above, an entry that is no object is skipped: three entries give two
    // records, and "b" moves from index 2 to index 1.
    core.answer(R"({"connections":["text",)" + withId("a") + "," + withId("b") + "]}");
    ASSERT_EQ(two.get().size(), 2u);
    EXPECT_EQ(two.get()[1].id, "b");

    // An error answer of the core passes through.
    auto refused = core.updateGeoData("NOPE");
    // Fed by hand, since answer() can write a result but no error. The result is null as well, yet
    // the error decides, so the caller sees the core's own code and not "no_response".
    core.native->feed("\x03{\"id\":\"" + core.lastCall()["id"].get<std::string>() +
                      R"(","result":null,"error":{"code":"core_error","message":"m"}})");
    EXPECT_EQ(ErrorOf(refused), "core_error: m");
}

// The connections read from the answer's text, on the loop or off it for a large answer, against
// the parsed answer: the same records, or the same failure.
TEST(CoreHandlerInterface, ConnectionsReadFromTheTextAreThoseOfTheParsedAnswer) {
    // The client hands a large frame to a worker if an application object exists; without one it
    // would read the frame in place and the background path would go untested.
    common::TestApp();
    std::string large = R"({"downloadTotal":1,"uploadTotal":2,"connections":[)";
    for (int i = 0; i < 2000; ++i) {
        large += (i ? "," : "") + std::string(R"({"id":"id-)") + std::to_string(i) +
                 R"(","metadata":{"network":"tcp","type":"HTTP Connect","sourceIP":"127.0.0.1","destinationIP":"127.0.0.1",)"
                 R"("sourceGeoIP":null,"destinationGeoIP":null,"sourcePort":")" + std::to_string(30000 + i) +
                 R"(","destinationPort":"80","host":"hé<)" + std::to_string(i) + R"(.test","dnsMode":"normal","uid":)" +
                 std::to_string(i) + R"(,"process":"","processPath":"","specialProxy":"","specialRules":"","remoteDestination":""},)"
                 R"("upload":)" + std::to_string(i * 7) + R"(,"download":)" + std::to_string(i * 11) +
                 R"(,"start":"2026-12-20T14:55:01.123456789+01:00","chains":["DIRECT"],"providerChains":null,"rule":"Match","rulePayload":""})";
    }
    large += R"(],"memory":5})";
    // Guards the test itself: were the text to shrink below the limit, everything would still
    // pass, but on the loop alone.
    ASSERT_GE(large.size(), CoreRpcClient::kBackgroundReadBytes);
    struct Outcome {
        std::string error;
        std::vector<models::TrackerInfo> records;
    };
    // A new core for each run gives both paths the same call id and no state left from the run
    // before.
    auto ask = [](bool reading, const std::string& result) {
        ScriptedCore core;
        core.reading = reading;
        auto asked = core.getConnections();
        core.answer(result);
        // A large answer returns through a queued call on the application's loop, so the loop has
        // to turn before the Deferred is done.
        EXPECT_TRUE(common::SpinUntil([&] { return asked.done(); }));
        Outcome out{ErrorOf(asked), {}};
        if (out.error.empty()) out.records = asked.get();
        return out;
    };
    // Besides the large answer, these probe an integer beyond 64 bits, a null result, a fraction
    // as a byte count, a number as host and an unreadable start time. No outcome is fixed per
    // case; both paths just have to agree.
    const std::string results[] = {
        large,
        // (A malformed frame answers nothing either way: the reader tests cover cut texts.)
        R"({"connections":[{"id":"a","start":"2024-05-01T12:00:00Z","metadata":{},"chains":[],"rule":"Match","rulePayload":"","upload":99999999999999999999}]})",
        "null",
        R"({"connections":[{"id":"a","start":"2024-05-01T12:00:00Z","metadata":{},"chains":[],"rule":"Match","rulePayload":"","upload":1.5}]})",
        R"({"connections":[{"id":"a","start":"2024-05-01T12:00:00Z","metadata":{"host":7},"chains":[],"rule":"Match","rulePayload":""}]})",
        R"({"connections":[{"id":"a","start":"never","metadata":{},"chains":[],"rule":"Match","rulePayload":""}]})",
    };
    for (const auto& result : results) {
        SCOPED_TRACE(result.substr(0, 200));
        const Outcome read = ask(true, result), parsed = ask(false, result);
        EXPECT_EQ(read.error, parsed.error);
        EXPECT_EQ(read.records, parsed.records);
    }
    // Agreement alone would hold if both paths lost the same data, so the last record is checked
    // against known values: entry 1999 was written with download 1999 * 11 = 21989.
    const Outcome all = ask(true, large);
    ASSERT_EQ(all.records.size(), 2000u);
    EXPECT_EQ(all.records[1999].metadata.host, "h\xc3\xa9<1999.test");
    EXPECT_EQ(all.records[1999].download, 1999 * 11);
}

TEST(CoreHandlerInterface, DelayTestsSendTheirArgumentsInOrderAndWaitThirtySeconds) {
    common::LogCapture logs;
    ScriptedCore core;
    auto delay = core.asyncTestDelay("http://127.0.0.1:1/t", "proxy");
    // The whole text is compared, so the order of the arguments counts too. The id is "1" because
    // this is the client's first call, and the 8000 ms sent to the core is apart from the 30 s
    // waited here.
    EXPECT_EQ(
        core.native->sent.back(),
        R"({"id":"1","method":"asyncTestDelay","arguments":{"proxy-name":"proxy","timeout":8000,"test-url":"http://127.0.0.1:1/t"}})");
    core.clock.advance(29s);
    EXPECT_FALSE(delay.done());
    core.clock.advance(1s);
    ASSERT_TRUE(delay.done());
    EXPECT_EQ(delay.get(), std::nullopt);

    auto answered = core.asyncTestDelay("u", "p");
    // A negative delay is an answer like others and reaches the caller unchanged, unlike the
    // nullopt above, which means that none came.
    core.answer(R"({"name":"p","url":"u","value":-1})");
    ASSERT_TRUE(answered.get());
    EXPECT_EQ(answered.get()->value, -1);

    auto side = core.sideLoadExternalProvider("data", "prov");
    EXPECT_EQ(core.lastCall()["arguments"].dump(), R"({"providerName":"prov","data":"data"})");
    core.answer(R"("")");
    EXPECT_EQ(side.get(), "");
    auto clear = core.clearEffect(3);
    EXPECT_EQ(core.lastCall()["arguments"], 3);
    // An error text from the core is the call's value here, not an exception, so get() returns it.
    core.answer(R"("invalid profile id")");
    EXPECT_EQ(clear.get(), "invalid profile id");
}

}  // namespace
}  // namespace handler_test
}  // namespace app::core
