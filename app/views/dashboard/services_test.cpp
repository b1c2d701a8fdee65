// The service status card's sweeps against local endpoints: "…" while a sweep runs, then the
// time of a page that answers and "Timeout" for a closed port; a route change clears the results
// and sweeps again; nothing runs while the proxy is stopped or the card is hidden.

#include <gtest/gtest.h>

#include <fstream>

#include "app/common/qt_test_support.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/providers/test_support.h"
#include "app/views/dashboard/services.h"
#include "tests/support/nginx.h"
#include "tests/support/ports.h"

namespace app::views::dashboard {
namespace {

namespace p = providers;

QStringList Texts(const ServiceStatusModel& m) {
    QStringList out;
    for (const auto& s : m.services()) out << s.toMap()["text"].toString();
    return out;
}

TEST(ServiceStatus, SweepsShowEachServiceAndStartAgainAfterARouteChange) {
    common::TestApp();
    tests::support::TempDir web;
    std::ofstream(web.Path() / "index.html") << "ok\n";
    auto nginx = tests::support::Nginx::Start(web.Path());
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();
    const auto closed = "http://127.0.0.1:" + std::to_string(tests::support::FreePort()) + "/";
    setProbedServices({{"A", (*nginx)->Url("/"), "a"}, {"Closed", closed, "b"}});

    auto overrides = p::buildAppStateOverrides(models::AppState{});
    for (auto& o : p::buildConfigOverrides(models::Config::defaults())) overrides.push_back(std::move(o));
    // The profiles the card follows are in a database of the test's own, not in the user's.
    p::testing::TestDatabase db;
    p::Container c(std::move(overrides));
    ServiceStatusModel m(c);
    m.setActive(true);
    EXPECT_EQ(Texts(m), (QStringList{"—", "—"}));
    EXPECT_FALSE(m.canPoll());  // stopped
    m.refresh();
    EXPECT_FALSE(m.refreshing());

    c.notifier<p::CoreStatusNotifier>(p::coreStatusProvider)->setState(models::CoreStatus::connected);
    c.notifier<p::RunTime>(p::runTimeProvider)->setState(1000);
    c.flush();
    ASSERT_TRUE(m.canPoll());
    ASSERT_TRUE(common::SpinUntil([&] { return m.refreshing(); }));
    EXPECT_EQ(Texts(m), (QStringList{"…", "…"}));
    m.refresh();  // a sweep runs: nothing more
    ASSERT_TRUE(common::SpinUntil([&] { return !m.refreshing(); }));
    const auto done = Texts(m);
    EXPECT_TRUE(done[0].endsWith(" ms")) << done[0].toStdString();
    EXPECT_EQ(done[1], "Timeout");

    // Another mode may route the sites elsewhere: the results go and a sweep starts at once.
    c.notifier<p::PatchVarnelConfigNotifier>(p::patchVarnelConfigProvider)
        ->update(
            [](const models::PatchVarnelConfig& x) { return x.copyWith({.mode = models::Mode::global}); });
    c.flush();
    ASSERT_TRUE(common::SpinUntil([&] { return m.refreshing(); }));
    ASSERT_TRUE(common::SpinUntil([&] { return !m.refreshing(); }));
    EXPECT_TRUE(Texts(m)[0].endsWith(" ms"));

    // Hidden: a sweep in flight is closed and nothing is left running.
    m.refresh();
    m.setActive(false);
    EXPECT_FALSE(m.refreshing());
    EXPECT_EQ(m.probesInFlight(), 0u);
}

}  // namespace
}  // namespace app::views::dashboard
