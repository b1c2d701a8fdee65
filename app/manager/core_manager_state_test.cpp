// The core manager bound to a real state container: events land in its notifiers, settings
// reach the core.

#include "app/manager/core_manager_state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/common/fake_clock.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"

namespace app::manager {
namespace state_test {
namespace {

using namespace std::chrono_literals;

// The actions carry no addLog, setDelay, coreStatus or setCoreStatus, so the checks on the
// container's providers hold only if the binding filled those needs itself.
TEST(CoreManagerBinding, FeedsTheNotifiersAndFollowsTheSettings) {
    common::FakeClock clock;
    providers::Container c({}, &clock);
    std::vector<std::function<void()>> posted;
    // Deliveries are parked here rather than run, so listeners act only when `send` drains the
    // queue.
    core::CoreEventManager events([&](std::function<void()> f) { posted.push_back(std::move(f)); });
    std::vector<std::string> calls;
    std::vector<std::function<void()>> frames;
    CoreManagerDeps actions;
    actions.updateGroupsDebounce = [&] { calls.push_back("updateGroups"); };
    actions.getExternalProvider = [](const std::string&) {
        return Deferred<std::optional<models::ExternalProvider>>::ready(std::nullopt);
    };
    actions.isForeground = [] { return true; };
    actions.showErrorNotice = [&](const std::string& m) { calls.push_back("notice " + m); };
    actions.handleCoreUpdate = [](const std::string&, bool, bool, const std::optional<std::string>&) {};
    actions.fullSetup = [&] { calls.push_back("fullSetup"); };
    actions.updateConfigDebounce = [&] { calls.push_back("updateConfig"); };
    actions.startLog = [&] { calls.push_back("startLog"); };
    actions.stopLog = [&] { calls.push_back("stopLog"); };
    actions.afterNextFrame = [&](std::function<void()> f) { frames.push_back(std::move(f)); };
    // Declared after `calls` and `frames`, which its callbacks write to, so it is destroyed before
    // them. With the default settings, building it calls stopLog once.
    CoreManagerBinding binding(c, actions, events, clock);
    EXPECT_EQ(calls, std::vector<std::string>{"stopLog"});
    calls.clear();

    auto send = [&](const std::string& batch) {
        events.sendBatch(common::ParseJson(batch));
        // Moved out before the loop: a delivery that posts again would otherwise grow the vector
        // being iterated.
        auto now = std::move(posted);
        posted.clear();
        for (auto& f : now) f();
    };
    send(R"([{"type":"log","data":{"LogLevel":"warning","Payload":"w"}},
             {"type":"delay","data":{"name":"p","url":"u","value":7}}])");
    ASSERT_EQ(c.read(providers::logsProvider).size(), 1u);
    EXPECT_EQ(c.read(providers::delayDataSourceProvider).size(), 1u);

    // A crash acts only on a connected core, so the status is raised first.
    c.notifier<providers::CoreStatusNotifier>(providers::coreStatusProvider)
        ->setState(enums::CoreStatus::connected);
    send(R"([{"type":"crash","data":"core done"}])");
    EXPECT_EQ(c.read(providers::coreStatusProvider), enums::CoreStatus::disconnected);
    EXPECT_EQ(calls, std::vector<std::string>{"notice core done"});
    calls.clear();

    auto app = c.notifier<providers::AppSetting>(providers::appSettingProvider);
    app->setState(c.read(providers::appSettingProvider).copyWith({.openLogs = true}));
    // The container shares this fake clock; advancing by zero runs what is already due, and the
    // settings listener has then fired.
    clock.advance(0ms);
    EXPECT_EQ(calls, std::vector<std::string>{"startLog"});

    c.notifier<providers::CurrentProfileId>(providers::currentProfileIdProvider)->setState(std::int64_t{5});
    clock.advance(0ms);
    ASSERT_EQ(frames.size(), 1u);
    // The profile change has only queued a frame so far; the full setup happens when that frame is
    // run by hand.
    frames[0]();
    EXPECT_EQ(calls.back(), "fullSetup");
    // Lets the group refresh armed by the delay event come due while everything the callbacks
    // capture still exists.
    clock.advance(5s);
}

}  // namespace
}  // namespace state_test
}  // namespace app::manager
