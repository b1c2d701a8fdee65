// The app's firewall schedulers: made and started once the app has initialised, following the
// settings, the feature's switch re-applying the profile, and handed to the views.

#include "app/manager/whitelist_binding.h"

#include <gtest/gtest.h>

#include "app/common/fake_clock.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"

namespace app::manager {
namespace {

namespace p = providers;
using models::ZelkResultType;
using models::ZelkTokenEntry;

ZelkTokenEntry Entry(std::string token) {
    ZelkTokenEntry e;
    e.token = std::move(token);
    return e;
}

struct Calls {
    std::vector<std::string> polls, whitelists;
    int applies = 0;
};

WhitelistBindingDeps FakeDeps(Calls& calls) {
    WhitelistBindingDeps deps;
    deps.client = [&calls] {
        auto client = std::make_shared<p::WhitelistClient>();
        auto answer = [](const p::ZelkToken& t, ZelkResultType type) {
            models::ZelkTokenResult r;
            r.label = t.label();
            r.type = type;
            return common::Deferred<models::ZelkTokenResult>::ready(r);
        };
        client->poll = [&calls, answer](const p::ZelkToken& t) {
            calls.polls.push_back(t.value());
            return answer(t, ZelkResultType::applied);
        };
        client->whitelist = [&calls, answer](const p::ZelkToken& t) {
            calls.whitelists.push_back(t.value());
            return answer(t, ZelkResultType::applied);
        };
        client->query = [answer](const p::ZelkToken& t) { return answer(t, ZelkResultType::applied); };
        client->resetConnections = [] {};
        return client;
    };
    deps.apply = [&calls] {
        ++calls.applies;
        return common::Deferred<bool>::ready(true);
    };
    return deps;
}

TEST(WhitelistBinding, MadeAtInitialisationFollowingTheSettings) {
    common::FakeClock clock;
    models::Config config;
    config.zelkFirewallProps = config.zelkFirewallProps.copyWith(
        {.enable = true, .tokenEntries = models::List<ZelkTokenEntry>{Entry("zelkf_home0123456789")}});
    std::vector<p::Override> overrides = p::buildAppStateOverrides(models::AppState{});
    for (auto& o : p::buildConfigOverrides(config)) overrides.push_back(std::move(o));
    p::Container c(std::move(overrides), &clock);
    Calls calls;
    auto binding = std::make_unique<WhitelistBinding>(c, FakeDeps(calls));
    c.flush();
    EXPECT_EQ(binding->zelk(), nullptr);
    EXPECT_EQ(p::appWhitelistSchedulers().zelk, nullptr);
    binding->onResumed();  // nothing to poll yet

    // Initialised: both made and started, the Zelk token polled once, the pair handed on.
    p::WhitelistSchedulers handed;
    p::followAppWhitelistSchedulers([&](p::WhitelistSchedulers s) { handed = s; });
    c.notifier<p::Init>(p::initProvider)->setState(true);
    c.flush();
    ASSERT_NE(binding->zelk(), nullptr);
    EXPECT_EQ(handed.zelk, binding->zelk());
    EXPECT_EQ(handed.mosk, binding->mosk());
    EXPECT_EQ(calls.polls, std::vector<std::string>{"zelkf_home0123456789"});
    // Back to the front with the next poll on its way: no extra poll.
    EXPECT_TRUE(binding->zelk()->timerPending());
    binding->onResumed();
    EXPECT_EQ(calls.polls.size(), 1u);
    ASSERT_EQ(binding->zelk()->state().results.size(), 1u);
    EXPECT_EQ(binding->zelk()->state().results[0].type, ZelkResultType::applied);

    // A new token is whitelisted at once, with the others.
    auto settings = c.notifier<p::ZelkFirewallSetting>(p::zelkFirewallSettingProvider);
    settings->update([](const models::ZelkFirewallProps& s) {
        return s.copyWith({.tokenEntries = models::List<ZelkTokenEntry>{Entry("zelkf_home0123456789"),
                                                                        Entry("zelkf_work0123456789")}});
    });
    c.flush();
    EXPECT_EQ(calls.whitelists, (std::vector<std::string>{"zelkf_home0123456789", "zelkf_work0123456789"}));
    EXPECT_EQ(calls.applies, 0);

    // The switch re-applies the profile once; an unrelated change does not.
    settings->update([](const models::ZelkFirewallProps& s) { return s.copyWith({.enable = false}); });
    c.flush();
    EXPECT_EQ(calls.applies, 1);
    settings->update([](const models::ZelkFirewallProps& s) { return s.copyWith({.pollSeconds = 60}); });
    c.flush();
    EXPECT_EQ(calls.applies, 1);

    binding.reset();
    EXPECT_EQ(p::appWhitelistSchedulers().zelk, nullptr);
    EXPECT_EQ(handed.zelk, nullptr);
}

}  // namespace
}  // namespace app::manager
