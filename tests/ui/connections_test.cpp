// Activity's Connections as a user meets it: the real runner, app and core under Xvfb, downloads
// through the mixed port that nginx holds at 50 KB/s. Block ends one download, Close connections
// the rest; in the narrow list a chain chip becomes a keyword, and a query that matches nothing
// leaves the null status.

#include <gtest/gtest.h>

#include <QProcess>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/nginx.h"
#include "tests/support/ports.h"
#include "tests/ui/harness.h"

namespace tests::ui {
namespace {

// A home with a free mixed port and a web folder that serves a profile sending all direct.
class ConnectionsUnderX : public UnderX {
  protected:
    void SetUp() override {
        UnderX::SetUp();
        std::ofstream(web_.Path() / "direct.yaml") << "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";
        home_.writeConfig(TestConfig(mixed_));
    }
    // The runner at 1920x1080 (the table's block buttons lie inside it), the proxy started on
    // the profile at `url`.
    void StartDirect(AppUnderX& app, const std::string& url) {
        ASSERT_TRUE(StartedAt(app, 1920, 1080));
        StartWithProfile(app, url);
    }
    tests::support::TempDir web_;
    const std::uint16_t mixed_ = tests::support::FreePort();
    AppHome home_;
};

// One proxied GET on a connection of its own, so that the core records a request for each.
bool ProxiedGet(std::uint16_t proxy, const std::string& url, std::string_view body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(proxy);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The proxy may keep the client's connection for more: read up to the known body. The limit only
    // ends a read that hangs: on a loaded machine the app and the core can leave a request
    // unanswered for over ten seconds while 20 others are in flight.
    const timeval limit{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        const std::string request = "GET " + url + " HTTP/1.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            for (ssize_t n; !answer.ends_with(body) && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                answer.append(buffer, std::size_t(n));
        }
    }
    const int error = errno;
    ::close(fd);
    const bool ok = answer.rfind("HTTP/1.1 200", 0) == 0 && answer.ends_with(body);
    if (!ok) std::fprintf(stderr, "proxied GET failed (errno %d): %s\n", error, answer.substr(0, 400).c_str());
    return ok;
}

// The topmost table row's name, or empty.
QString TopRow(AppUnderX& app) {
    std::optional<Item> top;
    for (const auto& i : app.items()) {
        if (i.objectName.startsWith("tableRow:") && (!top || i.rect.top() < top->rect.top())) top = i;
    }
    return top ? top->objectName : QString();
}

TEST_F(ConnectionsUnderX, BlockAndCloseEndTheDownloadsAndAChainChipFilters) {
    {
        std::ofstream big(web_.Path() / "big.bin", std::ios::binary);
        const std::string block(1 << 20, 'x');
        for (int i = 0; i < 8; ++i) big << block;
    }
    // The server holds the rate: with curl's limit alone, a loopback receive buffer takes the whole
    // file at once, and a closed connection then ends curl only once it has read it all.
    auto nginx = tests::support::Nginx::Start(web_.Path(), "  log_format test '$request_uri';\n  server { listen 127.0.0.1:{port}; }\n",
                                              "location = /big.bin {\n  limit_rate 50k;\n}\n");
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();

    AppUnderX app(*x_, home_);
    StartDirect(app, (*nginx)->Url("/direct.yaml"));
    if (HasFatalFailure()) return;

    // A CONNECT tunnel and a plain proxied GET.
    auto download = [&](bool tunnel) {
        auto curl = std::make_unique<QProcess>();
        QStringList args = {"-sS", "-o", "/dev/null", "-x", QString("http://127.0.0.1:%1").arg(mixed_),
                            QString::fromStdString((*nginx)->Url("/big.bin"))};
        if (tunnel) args.prepend("--proxytunnel");
        curl->start("curl", args);
        EXPECT_TRUE(curl->waitForStarted());
        return curl;
    };
    auto ended = [](QProcess& p) { return p.state() == QProcess::NotRunning || p.waitForFinished(0); };
    auto first = download(true);
    auto second = download(false);
    app.click(*app.find("nav_activity"));
    ASSERT_TRUE(app.waitForItem("trackerTable")) << app.output().toStdString();
    ASSERT_TRUE(app.waitFor([&] { return app.findAll("blockConnection").size() == 2; }));
    EXPECT_TRUE(app.screenshot(Shot("connections_two_1920x1080")));

    // Block ends one download with an error and takes its row away.
    app.click(app.findAll("blockConnection").front());
    ASSERT_TRUE(app.waitFor([&] { return ended(*first) || ended(*second); })) << app.output().toStdString();
    QProcess& blocked = ended(*first) ? *first : *second;
    QProcess& left = ended(*first) ? *second : *first;
    EXPECT_NE(blocked.exitCode(), 0) << blocked.readAllStandardError().toStdString();
    EXPECT_TRUE(app.waitFor([&] { return app.findAll("blockConnection").size() == 1; }));
    EXPECT_FALSE(ended(left));

    // Close connections ends the other.
    app.click(*app.find("closeConnections"));
    ASSERT_TRUE(app.waitFor([&] { return ended(left); })) << app.output().toStdString();
    EXPECT_NE(left.exitCode(), 0);
    EXPECT_TRUE(app.waitForItem("nullTip", "No Connections yet"));

    // The narrow list: the chain chip adds its keyword; a query nothing matches empties the page.
    auto third = download(true);
    ASSERT_TRUE(app.resize(720, 800));
    ASSERT_TRUE(app.waitForItem("trackerList")) << app.output().toStdString();
    ASSERT_TRUE(app.waitForItem("chain:DIRECT"));
    app.click(*app.find("chain:DIRECT"));
    ASSERT_TRUE(app.waitForItem("keywordChip")) << app.output().toStdString();
    EXPECT_TRUE(app.find("chain:DIRECT"));
    EXPECT_TRUE(app.screenshot(Shot("connections_keyword_720x800")));
    app.click(*app.find("searchButton"));
    app.type("nothing-matches-this");
    EXPECT_TRUE(app.waitForItem("nullTip", "No Connections yet"));
    EXPECT_TRUE(app.screenshot(Shot("connections_no_match_720x800")));
    third->kill();
    third->waitForFinished();
}

// The requests ring filled through the mixed port: the dashboard counts it full and it stays at
// its size; the Requests page shows the newest on top, paused or not.
TEST_F(ConnectionsUnderX, TheRequestsRingThroughTheMixedPort) {
    std::ofstream(web_.Path() / "page.txt") << "page\n";
    auto nginx = tests::support::Nginx::Start(web_.Path());
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();
    AppUnderX app(*x_, home_);
    StartDirect(app, (*nginx)->Url("/direct.yaml"));
    if (HasFatalFailure()) return;

    // In parallel: one proxied request takes the core about a tenth of a second here.
    auto send = [&](int n) {
        std::atomic<int> failed = 0, next = 0;
        std::vector<std::thread> workers;
        for (int w = 0; w < 20; ++w) {
            workers.emplace_back([&] {
                while (next++ < n) {
                    if (!ProxiedGet(mixed_, (*nginx)->Url("/page.txt"), "\r\n\r\npage\n")) ++failed;
                }
            });
        }
        for (auto& t : workers) t.join();
        return failed.load();
    };
    ASSERT_EQ(send(2000), 0) << app.output().toStdString();
    EXPECT_TRUE(app.waitForItem("", "2,000 Requests")) << app.output().toStdString();
    ASSERT_EQ(send(300), 0);
    EXPECT_FALSE(app.find("", "2,300 Requests"));
    EXPECT_TRUE(app.find("", "2,000 Requests"));
    EXPECT_TRUE(app.screenshot(Shot("dashboard_requests_1920x1080")));

    app.click(*app.find("nav_activity"));
    ASSERT_TRUE(app.waitForItem("activityTabs"));
    const auto tabs = app.find("activityTabs");
    std::optional<Item> requests;
    for (const auto& i : app.items()) {
        if (i.text == "Requests" && tabs->rect.contains(i.center())) requests = i;
    }
    ASSERT_TRUE(requests);
    app.click(*requests);
    ASSERT_TRUE(app.waitForItem("requestsView"));
    ASSERT_TRUE(app.waitFor([&] { return !TopRow(app).isEmpty(); })) << app.output().toStdString();
    // Paused, the page keeps what leaves the ring and still takes the new ones on top (the
    // 2,300 rows are counted under Qt Quick Test); resumed, it shows the ring again.
    app.click(*app.find("followButton"));
    const QString paused = TopRow(app);
    ASSERT_EQ(send(300), 0);
    EXPECT_TRUE(app.waitFor([&] { return !TopRow(app).isEmpty() && TopRow(app) != paused; }));
    EXPECT_TRUE(app.screenshot(Shot("requests_paused_1920x1080")));
    app.click(*app.find("followButton"));
    EXPECT_TRUE(app.waitFor([&] { return !TopRow(app).isEmpty(); }));
}

}  // namespace
}  // namespace tests::ui
