// The dashboard as a user meets it: the real runner, app and core under Xvfb. The layout by
// window size, and the start/stop toggle with a profile that sends everything direct.

#include <gtest/gtest.h>

#include <QProcess>

#include <fstream>

#include "tests/support/nginx.h"
#include "tests/ui/harness.h"

namespace tests::ui {
namespace {

class DashboardUnderX : public UnderX {};

// 480 and 720 one column with the edit toggle; 1280 four compact columns without it; 1920x1080
// the standard grid with the memory card and the connections table. Without profiles the toggle
// cannot be used; with one it starts the proxy, which then carries a download, and stops it.
TEST_F(DashboardUnderX, TheLayoutFollowsTheWindowAndTheToggleStartsAndStops) {
    tests::support::TempDir web;
    std::ofstream(web.Path() / "page.txt") << "page A\n";
    std::ofstream(web.Path() / "direct.yaml") << "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";
    auto nginx = tests::support::Nginx::Start(web.Path());
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();

    ASSERT_TRUE(LaunchAt(480, 800));
    AppUnderX& app = *app_;
    ASSERT_TRUE(app.waitForItem("dashboardView"));

    for (int width : {480, 720}) {
        ASSERT_TRUE(app.resize(width, 800));
        ASSERT_TRUE(app.waitForItem("dashboardColumn"));
        EXPECT_TRUE(app.find("editToggle"));
        EXPECT_TRUE(app.find("slot:currentOutbound"));
        EXPECT_TRUE(app.screenshot(Shot(QString("dashboard_%1x800").arg(width))));
    }
    const auto toggle = app.find("startToggle");
    ASSERT_TRUE(toggle);
    EXPECT_FALSE(toggle->enabled);
    ASSERT_TRUE(app.resize(1280, 800));
    ASSERT_TRUE(app.waitForItem("dashboardGrid"));
    EXPECT_FALSE(app.find("editToggle"));
    EXPECT_TRUE(app.waitForItem("cell:connectionsTable"));
    EXPECT_FALSE(app.find("cell:memoryInfo"));
    EXPECT_TRUE(app.screenshot(Shot("dashboard_1280x800")));
    ASSERT_TRUE(app.resize(1920, 1080));
    EXPECT_TRUE(app.waitForItem("cell:memoryInfo"));
    EXPECT_TRUE(app.find("cell:connectionsTable"));
    EXPECT_TRUE(app.screenshot(Shot("dashboard_1920x1080")));

    StartWithProfile(app, (*nginx)->Url("/direct.yaml"));
    if (HasFatalFailure()) return;
    // The clock counts on; a loaded machine may show 00:00:03 without ever drawing 00:00:02.
    EXPECT_TRUE(app.waitFor([&] {
        const auto shown = app.find("runTime");
        return shown && shown->text.size() == 8 && shown->text >= "00:00:02";
    }));
    const auto got = ThroughProxy((*nginx)->Url("/page.txt"));
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_EQ(got.out, "page A\n");
    EXPECT_TRUE(app.screenshot(Shot("dashboard_running_1920x1080")));

    app.click(*app.find("startToggle"));
    ASSERT_TRUE(app.waitForItem("chipText", "Not running"));
    EXPECT_TRUE(app.waitForItem("runTime", "—"));
}

// Throttled downloads through the proxy are rows of Activity's Connections table, newest first,
// each with its block button. (Closing them is shown against the core by the page's own test.)
TEST_F(DashboardUnderX, TheConnectionsPageShowsTheDownloads) {
    tests::support::TempDir web;
    std::ofstream(web.Path() / "direct.yaml") << "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";
    {
        std::ofstream big(web.Path() / "big.bin", std::ios::binary);
        const std::string block(1 << 20, 'x');
        for (int i = 0; i < 8; ++i) big << block;
    }
    auto nginx = tests::support::Nginx::Start(web.Path());
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();

    // The table is at least 1160 wide: at 1920 its block buttons lie inside the window.
    ASSERT_TRUE(LaunchAt(1920, 1080));
    AppUnderX& app = *app_;
    ASSERT_TRUE(app.waitForItem("controlSidebar"));
    StartWithProfile(app, (*nginx)->Url("/direct.yaml"));
    if (HasFatalFailure()) return;

    auto download = [&] {
        auto curl = std::make_unique<QProcess>();
        curl->start("curl", {"-sS", "-o", "/dev/null", "--limit-rate", "50k", "--proxytunnel", "-x",
                             QString("http://127.0.0.1:%1").arg(mixed_),
                             QString::fromStdString((*nginx)->Url("/big.bin"))});
        EXPECT_TRUE(curl->waitForStarted());
        return curl;
    };
    auto first = download();
    app.click(*app.find("nav_activity"));
    ASSERT_TRUE(app.waitForItem("connectionsView"));
    ASSERT_TRUE(app.waitForItem("trackerTable")) << app.output().toStdString();
    ASSERT_TRUE(app.waitFor([&] { return app.findAll("blockConnection").size() == 1; }));
    EXPECT_TRUE(app.find("header:time"));
    EXPECT_TRUE(app.screenshot(Shot("connections_1920x1080")));
    auto second = download();
    ASSERT_TRUE(app.waitFor([&] { return app.findAll("blockConnection").size() == 2; }));
    EXPECT_TRUE(app.find("closeConnections"));
    first->kill();
    second->kill();
    first->waitForFinished();
    second->waitForFinished();
    EXPECT_TRUE(app.waitForItem("nullTip", "No Connections yet"));
}

}  // namespace
}  // namespace tests::ui
