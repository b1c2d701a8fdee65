// The connections page's list against the real core: a throttled download through the mixed
// port's tunnel is one row with its DIRECT chain, the block action takes that one connection off
// the core's list, and "Close connections" takes all of them. (The core then drops the tracker
// at once; whether the client's tunnel ends with it is the core's relay's business, and it does
// not always: that is left to the core's own tests.)

#include <gtest/gtest.h>

#include <QProcess>

#include <fstream>

#include "app/providers/actions/test_app.h"
#include "app/views/connection/view_models.h"
#include "tests/support/nginx.h"
#include "tests/support/ports.h"

namespace app::views::connection {
namespace {

namespace p = app::providers;
namespace a = app::providers::actions;
using a::testing::RealCore;
using a::testing::TestState;

struct Web {
    tests::support::TempDir root;
    std::unique_ptr<tests::support::Nginx> nginx;
    std::string missing;
    Web() {
        std::ofstream(root.Path() / "direct.yaml")
            << "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";
        std::ofstream big(root.Path() / "big.bin", std::ios::binary);
        const std::string block(1 << 20, 'x');
        for (int i = 0; i < 8; ++i) big << block;
        big.close();
        auto n = tests::support::Nginx::Start(root.Path());
        if (!n) {
            missing = n.Err().Message();
            return;
        }
        nginx = std::move(*n);
    }
    std::string url(const std::string& path) const { return nginx->Url("/" + path); }
};

// A download through the proxy's tunnel at 50 KB/s: it lasts long enough to be seen and closed.
std::unique_ptr<QProcess> SlowDownload(std::uint16_t mixed, const std::string& url) {
    auto curl = std::make_unique<QProcess>();
    curl->start("curl", {"-sS", "-o", "/dev/null", "--limit-rate", "50k", "--proxytunnel", "-x",
                         QString::fromStdString("http://127.0.0.1:" + std::to_string(mixed)),
                         QString::fromStdString(url)});
    EXPECT_TRUE(curl->waitForStarted());
    return curl;
}

TEST(ConnectionsWithTheCore, RowsFollowTheCoreAndCloseTheirConnections) {
    Web web;
    if (!web.missing.empty()) GTEST_SKIP() << web.missing;
    const std::uint16_t mixed = tests::support::FreePort();
    RealCore core;
    TestState s(core.controller.get(), a::testing::ConfigWithPort(mixed));
    s.wait(s.get<a::CoreAction>(a::coreActionProvider)->startCore());
    s.wait(s.get<a::ProfilesAction>(a::profilesActionProvider)->addProfileFormURL(web.url("direct.yaml")));
    ASSERT_TRUE(s.until([&] { return s.c->read(p::profilesProvider).size() == 1u; }));
    ASSERT_TRUE(s.wait(s.get<a::SetupAction>(a::setupActionProvider)->setRunning(true, true)));

    TrackerListModel page(*s.c);
    page.setActive(true);
    EXPECT_TRUE(page.polling());
    auto first = SlowDownload(mixed, web.url("big.bin"));
    ASSERT_TRUE(s.until([&] { return page.count() == 1; }));
    const auto row = page.shown().front();
    EXPECT_EQ(row.metadata.network, "tcp");
    EXPECT_EQ(row.chains, models::StrList{"DIRECT"});
    EXPECT_EQ(row.metadata.destinationPort, std::to_string(web.nginx->Port()));
    // The table's default order is by time, newest first.
    auto second = SlowDownload(mixed, web.url("big.bin"));
    ASSERT_TRUE(s.until([&] { return page.count() == 2; }));
    const auto table = page.tableRows();
    EXPECT_NE(table[0].toMap()["id"].toString().toStdString(), row.id);

    // Block: that connection's row goes; the other stays.
    page.blockConnection(QString::fromStdString(row.id));
    ASSERT_TRUE(s.until([&] { return page.count() == 1; }));
    EXPECT_NE(page.shown().front().id, row.id);
    first->kill();
    first->waitForFinished();

    // A query that matches nothing shows nothing although the core has a connection.
    page.search("no-such-host");
    EXPECT_EQ(page.count(), 0);
    page.search("");
    EXPECT_EQ(page.count(), 1);

    // Close connections takes every one off the list.
    auto third = SlowDownload(mixed, web.url("big.bin"));
    ASSERT_TRUE(s.until([&] { return page.count() == 2; }));
    page.closeConnections();
    ASSERT_TRUE(s.until([&] { return page.count() == 0; }));
    second->kill();
    third->kill();
    second->waitForFinished();
    third->waitForFinished();

    // Off the page: no more polls.
    page.setActive(false);
    EXPECT_FALSE(page.polling());
}

}  // namespace
}  // namespace app::views::connection
