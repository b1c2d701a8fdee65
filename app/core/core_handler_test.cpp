// The typed core wrappers against a scripted core: the RPC client over the real transport, fed
// the answers the test writes, on a fake clock.

#include "app/core/core_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/common/fake_clock.h"
#include "app/common/log_capture.h"
#include "app/core/desktop/fake_ipc.h"

namespace app::core {
namespace handler_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPipe = "\\\\.\\pipe\\ZelkVarnelCore_0123456789abcdef0123456789abcdef";

class ScriptedCore : public CoreHandlerInterface {
  public:
    common::FakeClock clock;
    std::shared_ptr<desktop::FakeIpc> native = std::make_shared<desktop::FakeIpc>();
    desktop::DesktopCoreTransportBinding binding{desktop::IPCCoreTransport::create(kPipe, native, clock)};
    std::shared_ptr<CoreRpcClient> client = CoreRpcClient::create(binding, nullptr, clock);

    ScriptedCore() {
        binding.open();
        native->feed(std::string_view("\0", 1));
        native->feed(std::string_view("\x01\x07\0\0\0", 5));
    }
    ~ScriptedCore() override { client->close(); }
    Deferred<std::optional<Json>> invokeMethod(CoreMethod method, Json arguments,
                                               std::optional<Duration> timeout) override {
        return client->invoke(method, std::move(arguments), timeout);
    }
    // Answers the last call with `result`.
    void answer(const std::string& result) {
        const Json call = common::ParseJson(native->sent.back());
        native->feed("\x03{\"id\":\"" + call["id"].get<std::string>() + "\",\"result\":" + result + "}");
    }
    Json lastCall() const { return common::ParseJson(native->sent.back()); }
};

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
    auto badLinks = core.convertShareLinks("ss://x");
    core.answer(R"([{"name":"a"},"b"])");
    EXPECT_NE(ErrorOf(badLinks), "");

    auto none = core.getConnections();
    core.answer(R"({"connections":null})");
    EXPECT_TRUE(none.get().empty());
    auto two = core.getConnections();
    const std::string tracker =
        R"({"id":"%","upload":1,"download":2,"start":"2024-05-01T12:00:00.5Z","metadata":{"network":"tcp"},"chains":["DIRECT"],"rule":"Match","rulePayload":""})";
    auto withId = [&](const char* id) {
        std::string t = tracker;
        t.replace(t.find('%'), 1, id);
        return t;
    };
    core.answer(R"({"connections":["text",)" + withId("a") + "," + withId("b") + "]}");
    ASSERT_EQ(two.get().size(), 2u);
    EXPECT_EQ(two.get()[1].id, "b");

    // An error answer of the core passes through.
    auto refused = core.updateGeoData("NOPE");
    core.native->feed("\x03{\"id\":\"" + core.lastCall()["id"].get<std::string>() +
                      R"(","result":null,"error":{"code":"core_error","message":"m"}})");
    EXPECT_EQ(ErrorOf(refused), "core_error: m");
}

TEST(CoreHandlerInterface, DelayTestsSendTheirArgumentsInOrderAndWaitThirtySeconds) {
    common::LogCapture logs;
    ScriptedCore core;
    auto delay = core.asyncTestDelay("http://127.0.0.1:1/t", "proxy");
    EXPECT_EQ(
        core.native->sent.back(),
        R"({"id":"1","method":"asyncTestDelay","arguments":{"proxy-name":"proxy","timeout":8000,"test-url":"http://127.0.0.1:1/t"}})");
    core.clock.advance(29s);
    EXPECT_FALSE(delay.done());
    core.clock.advance(1s);
    ASSERT_TRUE(delay.done());
    EXPECT_EQ(delay.get(), std::nullopt);

    auto answered = core.asyncTestDelay("u", "p");
    core.answer(R"({"name":"p","url":"u","value":-1})");
    ASSERT_TRUE(answered.get());
    EXPECT_EQ(answered.get()->value, -1);

    auto side = core.sideLoadExternalProvider("data", "prov");
    EXPECT_EQ(core.lastCall()["arguments"].dump(), R"({"providerName":"prov","data":"data"})");
    core.answer(R"("")");
    EXPECT_EQ(side.get(), "");
    auto clear = core.clearEffect(3);
    EXPECT_EQ(core.lastCall()["arguments"], 3);
    core.answer(R"("invalid profile id")");
    EXPECT_EQ(clear.get(), "invalid profile id");
}

}  // namespace
}  // namespace handler_test
}  // namespace app::core
