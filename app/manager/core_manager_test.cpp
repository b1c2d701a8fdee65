// The core manager's handling of core events and settings, on a fake clock.

#include "app/manager/core_manager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/common/fake_clock.h"

namespace app::manager {
namespace {

using namespace std::chrono_literals;
using enums::CoreStatus;

// A manager with recording callbacks. They capture `this`, so a Shell must stay where it was
// built. `manager` is declared last and therefore destroyed first, while the clock and the event
// manager it was given by reference are still alive.
struct Shell {
    common::FakeClock clock;
    std::vector<std::function<void()>> posted;
    core::CoreEventManager events{[this](std::function<void()> f) { posted.push_back(std::move(f)); }};
    std::vector<std::string> calls;
    int logs = 0, delays = 0, groupRefreshes = 0;
    // Starts connected, the one status in which a crash changes anything.
    CoreStatus status = CoreStatus::connected;
    bool foreground = true;
    std::vector<std::function<void()>> frames;
    Deferred<std::optional<models::ExternalProvider>> provider;
    std::unique_ptr<CoreManager> manager;

    // Building the manager with `openLogs` true already records "startLog", which is why tests
    // comparing the whole of `calls` clear it first.
    explicit Shell(bool openLogs = true) {
        CoreManagerDeps d;
        d.addLog = [this](const models::Log&) { ++logs; };
        d.addRequest = [this](const models::TrackerInfo& t) { calls.push_back("request " + t.id); };
        d.setDelay = [this](const models::Delay&) { ++delays; };
        d.updateGroupsDebounce = [this] { ++groupRefreshes; };
        d.setProvider = [this](const models::ExternalProvider& p) { calls.push_back("provider " + p.name); };
        // Hands out a copy of the Deferred the test holds; copies share one result, so completing
        // `provider` later answers a request made earlier.
        d.getExternalProvider = [this](const std::string&) { return provider; };
        d.coreStatus = [this] { return status; };
        d.setCoreStatus = [this](CoreStatus s) { status = s; };
        d.isForeground = [this] { return foreground; };
        d.showErrorNotice = [this](const std::string& m) { calls.push_back("notice " + m); };
        // The two flags are written as digits side by side and a missing error as "-": updating
        // and skipped both true give "geo MMDB 11 -".
        d.handleCoreUpdate = [this](const std::string& type, bool updating, bool skipped,
                                    const std::optional<std::string>& error) {
            calls.push_back("geo " + type + " " + std::to_string(updating) + std::to_string(skipped) + " " +
                            error.value_or("-"));
        };
        d.fullSetup = [this] { calls.push_back("fullSetup"); };
        d.updateConfigDebounce = [this] { calls.push_back("updateConfig"); };
        d.startLog = [this] { calls.push_back("startLog"); };
        d.stopLog = [this] { calls.push_back("stopLog"); };
        d.afterNextFrame = [this](std::function<void()> f) { frames.push_back(std::move(f)); };
        manager = std::make_unique<CoreManager>(std::move(d), events, openLogs, clock);
    }
    // Queues a batch and then runs its deliveries, so their effects can be checked on return. The
    // queue is emptied first because a delivery may post again.
    void send(const std::string& batch) {
        events.sendBatch(common::ParseJson(batch));
        auto now = std::move(posted);
        posted.clear();
        for (auto& f : now) f();
    }
};

// The errors arrive at 0, 50, ... 950 ms and only e0 is announced, so the window outlasts 950 ms.
// The info line comes at 1 s and raises nothing; the error at 4 s is announced again. Every line
// is kept whatever its level: 20 + 1 + 1 = 22.
TEST(CoreManager, ErrorLinesRaiseOneNoticePerWindowAndAreAllKept) {
    Shell s;
    s.calls.clear();
    for (int i = 0; i < 20; ++i) {
        s.send(R"([{"type":"log","data":{"LogLevel":"error","Payload":"e)" + std::to_string(i) + R"("}}])");
        s.clock.advance(50ms);
    }
    EXPECT_EQ(s.logs, 20);
    EXPECT_EQ(s.calls, std::vector<std::string>{"notice e0"});
    s.send(R"([{"type":"log","data":{"LogLevel":"info","Payload":"i"}}])");
    s.clock.advance(3s);
    s.send(R"([{"type":"log","data":{"LogLevel":"error","Payload":"later"}}])");
    EXPECT_EQ(s.calls, (std::vector<std::string>{"notice e0", "notice later"}));
    EXPECT_EQ(s.logs, 22);
}

// The clock moves at i = 0, 50, 100, 150, 200 and 250, six steps of 400 ms, so the last delays
// arrive at 2400 ms. Each delay restarts the wait: nothing has run at 7399 ms and one refresh runs
// at 7400 ms. A wait counted from the first delay would have ended at 5000 ms and failed the zero
// check.
TEST(CoreManager, DelaysRefreshTheGroupsOnceFiveSecondsAfterTheLast) {
    Shell s;
    for (int i = 0; i < 300; ++i) {
        s.send(R"([{"type":"delay","data":{"name":"p)" + std::to_string(i) + R"(","url":"u","value":5}}])");
        if (i % 50 == 0) s.clock.advance(400ms);
    }
    EXPECT_EQ(s.delays, 300);
    s.clock.advance(4999ms);
    EXPECT_EQ(s.groupRefreshes, 0);
    s.clock.advance(1ms);
    EXPECT_EQ(s.groupRefreshes, 1);
    // The refresh is one-shot: a further minute without delays adds none.
    s.clock.advance(60s);
    EXPECT_EQ(s.groupRefreshes, 1);
}

TEST(CoreManager, ACrashDisconnectsOnlyAConnectedCore) {
    struct Case {
        CoreStatus before;
        bool foreground;
        CoreStatus after;
        std::vector<std::string> calls;
    };
    // Connecting and disconnected cores keep their status and stay silent. A connected core is
    // disconnected in both remaining cases, but the notice appears only in the foreground.
    const Case cases[] = {
        {CoreStatus::connecting, true, CoreStatus::connecting, {}},
        {CoreStatus::disconnected, true, CoreStatus::disconnected, {}},
        {CoreStatus::connected, false, CoreStatus::disconnected, {}},
        {CoreStatus::connected, true, CoreStatus::disconnected, {"notice core done"}},
    };
    for (const auto& c : cases) {
        Shell s;
        s.calls.clear();
        // Set after construction, which works because the callbacks read the fields at the time of
        // the call.
        s.status = c.before;
        s.foreground = c.foreground;
        s.send(R"([{"type":"crash","data":"core done"}])");
        EXPECT_EQ(s.status, c.after);
        EXPECT_EQ(s.calls, c.calls);
    }
}

TEST(CoreManager, LinksTheSettingsToTheCore) {
    Shell s(true);
    EXPECT_EQ(s.calls, std::vector<std::string>{"startLog"});
    s.manager->onOpenLogsChanged(false);
    EXPECT_EQ(s.calls.back(), "stopLog");
    s.calls.clear();

    // The same id before and after is no change, so not even a frame is requested.
    s.manager->onCurrentProfileIdChanged(1, 1);
    EXPECT_TRUE(s.frames.empty());
    // A real change only asks for a frame; `calls` stays empty until that frame runs the full
    // setup.
    s.manager->onCurrentProfileIdChanged(1, 2);
    EXPECT_TRUE(s.calls.empty());
    ASSERT_EQ(s.frames.size(), 1u);
    s.frames[0]();
    EXPECT_EQ(s.calls, std::vector<std::string>{"fullSetup"});

    s.calls.clear();
    models::UpdateParams params;
    // Parameters are compared by value: an equal pair is ignored, while a differing mixedPort asks
    // for one live update, not a full setup.
    s.manager->onUpdateParamsChanged(params, params);
    EXPECT_TRUE(s.calls.empty());
    s.manager->onUpdateParamsChanged(params, params.copyWith({.mixedPort = 7890}));
    EXPECT_EQ(s.calls, std::vector<std::string>{"updateConfig"});
}

TEST(CoreManager, LoadedProvidersAndGeodataReachTheirState) {
    Shell s;
    s.calls.clear();
    // A null `skipped` reads as false, giving "00" for GEOIP, and an absent `error` arrives as no
    // value. The "loaded" event leaves no trace yet because its provider request is still open.
    s.send(R"([{"type":"geoUpdate","data":{"type":"GEOIP","updating":false,"skipped":null,"error":"e"}},
               {"type":"geoUpdate","data":{"type":"MMDB","updating":true,"skipped":true}},
               {"type":"request","data":{"id":"c1","start":"2024-05-01T12:00:00Z","metadata":{},"chains":[],"rule":"","rulePayload":""}},
               {"type":"loaded","data":"prov"}])");
    EXPECT_EQ(s.calls, (std::vector<std::string>{"geo GEOIP 00 e", "geo MMDB 11 -", "request c1"}));
    // Completing the held request is what stores the provider, under the name in the answer.
    s.provider.complete(models::ExternalProvider::fromJson(common::ParseJson(
        R"({"name":"prov","type":"Proxy","count":1,"vehicle-type":"HTTP","update-at":"2024-05-01T12:00:00Z"})")));
    EXPECT_EQ(s.calls.back(), "provider prov");
    // No delay was sent in this test, so this refresh comes from the loaded provider, after the
    // same 5 s wait.
    s.clock.advance(5s);
    EXPECT_EQ(s.groupRefreshes, 1);

    // An answer after the shell went changes nothing.
    s.provider = Deferred<std::optional<models::ExternalProvider>>();
    s.send(R"([{"type":"loaded","data":"prov"}])");
    // Keeps the open request reachable so that it can be answered once the manager is gone.
    auto pending = s.provider;
    s.manager.reset();
    pending.complete(std::nullopt);
    // The event manager outlives the core manager; the status staying connected shows that its
    // destruction also ended its listening for events.
    s.send(R"([{"type":"crash","data":"core done"}])");
    EXPECT_EQ(s.status, CoreStatus::connected);
}

}  // namespace
}  // namespace app::manager
