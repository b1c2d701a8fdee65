// The logs page over the real ZelkVarnelCore: with its log stream on, a download through the mixed
// port brings the core's lines through the app's event decoding and log ring to the shown list.

#include <gtest/gtest.h>

#include <QProcess>

#include <fstream>

#include "app/common/qt_test_support.h"
#include "app/core/core_events.h"
#include "app/providers/app_state.h"
#include "app/providers/container.h"
#include "app/views/logs/logs_view.h"
#include "tests/support/core_client.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"

namespace app::views::logs {
namespace {

// What the app's core manager does with a log event: the line joins the ring.
struct RingListener : core::CoreEventListener {
    explicit RingListener(providers::Container& c) : container(c) {}
    void onLog(const models::Log& log) override {
        container.notifier<providers::Logs>(providers::logsProvider)->add(log);
    }
    void onDelay(const models::Delay&) override {}
    void onRequest(const models::TrackerInfo&) override {}
    void onLoaded(const std::string&) override {}
    void onCrash(const std::string&) override {}
    void onGeoUpdate(const common::Json&) override {}
    providers::Container& container;
};

TEST(LogsViewWithTheCore, ADownloadThroughTheProxyShowsCoreLines) {
    // Both are outside programs started by this test, so a machine without one of them skips
    // rather than fails.
    if (tests::support::FindProgram("nginx").empty() || tests::support::FindProgram("curl").empty())
        GTEST_SKIP() << "nginx or curl is not installed";
    common::TestApp();
    // Declared ahead of nginx and the core client, so both directories are removed after those two
    // objects are destroyed.
    tests::support::TempDir home, web;
    // The unnamed stream closes at the end of the statement, so the file is complete before nginx
    // starts.
    std::ofstream(web.Path() / "file.txt") << "hello";
    auto nginx = tests::support::Nginx::Start(web.Path());
    ASSERT_TRUE(nginx) << nginx.Err().Message();
    tests::support::CoreClient::Options options;
    options.binary = ZV_CORE_BINARY;
    options.keepHistory = false;
    auto core = tests::support::CoreClient::Start(options);
    ASSERT_TRUE(core) << core.Err().Message();
    // The port is picked first because the same number goes into the config, the wait below and
    // curl's proxy argument.
    const std::uint16_t mixed = tests::support::FreePort();
    ASSERT_EQ((*core)->Result("initVarnel", {{"home-dir", home.Path().string()}, {"version", 10}}), true);
    // Written before setupConfig is called. The MATCH,DIRECT rule sends every request straight to
    // its target, here the local nginx.
    std::ofstream(home.Path() / "config.yaml")
        << "mixed-port: " << mixed << "\nlog-level: info\nmode: rule\nrules:\n  - MATCH,DIRECT\n";
    ASSERT_EQ((*core)->Result("setupConfig", nlohmann::json::object()), "");
    // The log stream goes on before the listener and the download, so the lines about curl's
    // connection are part of it.
    ASSERT_EQ((*core)->Result("startLog", nullptr), true);
    ASSERT_EQ((*core)->Result("startListener", nullptr), true);
    ASSERT_TRUE(tests::support::WaitForPort(mixed));

    providers::Container container;
    core::CoreEventManager events;
    RingListener listener(container);
    // The manager gets a plain pointer to a local object, hence the removeListener at the end of
    // the test.
    events.addListener(&listener);
    ContainerLogSource source(container);
    LogsViewModel vm;
    vm.setSource(&source);

    // Host and port of this nginx serve as the mark to look for: a shown line counts when its
    // payload contains them.
    const std::string target = "127.0.0.1:" + std::to_string((*nginx)->Port());
    QProcess curl;
    curl.start("curl", {"-s", "-o", "/dev/null", "-x",
                        QString::fromStdString("http://127.0.0.1:" + std::to_string(mixed)),
                        QString::fromStdString("http://" + target + "/file.txt")});
    ASSERT_TRUE(curl.waitForFinished(60000));
    EXPECT_EQ(curl.exitCode(), 0);
    auto shows = [&] {
        auto* m = vm.lines();
        for (int r = 0; r < m->rowCount(); ++r)
            if (m->index(r, 0)
                    .data(LogLinesModel::PayloadRole)
                    .toString()
                    .contains(QString::fromStdString(target)))
                return true;
        return false;
    };
    // The core's events go through the app's decoding, the ring and the page's feed.
    ASSERT_TRUE(common::SpinUntil([&] {
        // Each round takes what the core has sent so far. An event crosses over as text, dumped
        // from the client's JSON and parsed into the app's own Json type.
        for (const auto& e : (*core)->TakeEvents(std::chrono::milliseconds(50)))
            events.sendEvent(models::CoreEvent::fromJson(common::Json::parse(e.dump())));
        return shows();
    }));
    events.removeListener(&listener);
}

}  // namespace
}  // namespace app::views::logs
