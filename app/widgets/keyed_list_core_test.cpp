// KeyedAnimatedList fed ten times a second with the live connections of a real core: curl
// downloads from a local nginx through the core's mixed port.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <fstream>
#include <set>

#include "app/widgets/harness/harness.h"
#include "app/widgets/keyed_list.h"
#include "app/widgets/quick_items.h"
#include "tests/support/core_client.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"

namespace app::widgets {
namespace {

// Runs one end-to-end check: the ids the core reports become the list's `items`, and the model's
// keys are compared with them after each update. The web root and the core's configuration are
// written before the servers and the listener that use them start, and the feed waits until a
// first connection is listed. Two clocks are at work: real time paces the downloads, while the
// stepped clock is advanced by hand, 100 ms a round.
std::vector<std::string> connectionIds(tests::support::CoreClient& core) {
    nlohmann::json r = core.Result("getConnections", nlohmann::json::object());
    // The result may arrive as a string holding JSON, which needs a second parse, or as the object
    // itself.
    if (r.is_string()) r = nlohmann::json::parse(r.get<std::string>());
    std::vector<std::string> ids;
    // A reply without a connections array gives an empty list, so the startup wait simply polls
    // again.
    if (r.is_object() && r.contains("connections") && r["connections"].is_array())
        for (const auto& c : r["connections"]) ids.push_back(c.value("id", ""));
    return ids;
}

TEST(KeyedAnimatedListCore, LiveConnectionsNeverShowAKeyTwice) {
    harness::GuiApp();
    if (tests::support::FindProgram("nginx").empty() || tests::support::FindProgram("curl").empty())
        GTEST_SKIP() << "nginx and curl are needed";
    // Declared before the servers, so both directories outlive them when the test unwinds.
    tests::support::TempDir home, web;
    // 4 MiB takes about 64 s at 64K a second and about half a second at 8M, so the first download
    // outlasts the roughly 6 s feed while the others finish within it.
    std::ofstream(web.Path() / "big.bin") << std::string(4 << 20, 'x');
    auto nginx = tests::support::Nginx::Start(web.Path());
    ASSERT_TRUE(nginx) << nginx.Err().Message();
    tests::support::CoreClient::Options options;
    options.binary = ZV_CORE_BINARY;
    auto core = tests::support::CoreClient::Start(options);
    ASSERT_TRUE(core) << core.Err().Message();
    ASSERT_EQ((*core)->Result("initVarnel", {{"home-dir", home.Path().string()}, {"version", 10}}), true);
    const uint16_t mixed = tests::support::FreePort();
    std::ofstream(home.Path() / "config.yaml") << "mixed-port: " << mixed << "\nmode: rule\nrules:\n  - MATCH,DIRECT\n";
    (*core)->Result("setupConfig", nlohmann::json::object());
    (*core)->Result("startListener", nlohmann::json::object());

    harness::SteppedClock clock;
    registerWidgetsQml();
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(R"(import QtQuick
        import "qrc:/widgets"
        Window {
            width: 400; height: 800; visible: true
            property alias list: list
            KeyedAnimatedList {
                id: list
                anchors.fill: parent
                itemDelegate: Component { Rectangle { height: 24; color: "#ddd" } }
            }
        })",
                      QUrl());
    // The caller owns the created window; declared after the engine, it is destroyed first.
    std::unique_ptr<QObject> window(component.create());
    ASSERT_TRUE(window) << component.errorString().toStdString();
    auto* list = window->property("list").value<QQuickItem*>();
    auto* model = list->property("keyedModel").value<KeyedAnimatedListModel*>();
    ASSERT_TRUE(model);

    // Downloads that start and end while the list is fed: each a slow transfer of its own.
    std::vector<std::unique_ptr<QProcess>> curls;
    auto startCurl = [&](const char* rate) {
        auto p = std::make_unique<QProcess>();
        p->start("curl", {"-sS", "-o", "/dev/null", "--limit-rate", rate, "-x",
                          QString::fromStdString("http://127.0.0.1:" + std::to_string(mixed)),
                          QString::fromStdString((*nginx)->Url("/big.bin"))});
        curls.push_back(std::move(p));
    };
    // The feed starts once the core lists the first download, which lasts until the end: one at
    // the others' rate could be over before a loaded machine's core listed it.
    startCurl("64K");
    QElapsedTimer waited;
    waited.start();
    while (connectionIds(**core).empty()) {
        ASSERT_LT(waited.elapsed(), 60000) << "the core never listed the download: "
                                           << (*core)->Result("getConnections", nlohmann::json::object()).dump()
                                           << " curl: " << curls[0]->readAllStandardError().toStdString()
                                           << " state " << curls[0]->state() << " exit " << curls[0]->exitCode();
        // Pumping events keeps each QProcess's state and output current for the failure message
        // above.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    std::vector<std::string> last;
    std::set<std::string> seenEver;
    for (int round = 0; round < 60; ++round) {
        // Rounds 0, 5, up to 35 add eight short downloads; the last 20 rounds start none, so rows
        // mostly leave.
        if (round % 5 == 0 && round < 40) startCurl("8M");
        // Ten snapshots a second of real time, so downloads start and end under the feed.
        QElapsedTimer pace;
        pace.start();
        while (pace.elapsed() < 100) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        last = connectionIds(**core);
        seenEver.insert(last.begin(), last.end());
        QVariantList items;
        for (const auto& id : last) items << QVariantMap{{"id", QString::fromStdString(id)}};
        list->setProperty("items", items);
        clock.advance(100);
        const QStringList keys = model->keys();
        const std::set<QString> unique(keys.begin(), keys.end());
        // The set drops repeats: keys a, b, a would give 2 against 3.
        ASSERT_EQ(unique.size(), static_cast<std::size_t>(keys.size())) << "round " << round;
        // Containment, not equality, because rows still shrinking out may stand among the current
        // ones.
        for (const auto& id : last) ASSERT_TRUE(unique.contains(QString::fromStdString(id)));
    }
    EXPECT_FALSE(seenEver.empty()) << "the core never listed a connection";
    // Well past the model's default 300 ms duration, so shrinking rows should be gone and the keys
    // can be compared exactly, order included.
    clock.advance(1000);
    QStringList want;
    for (const auto& id : last) want << QString::fromStdString(id);
    EXPECT_EQ(model->keys(), want);
    for (auto& p : curls) {
        // The slow first download is normally still running here; waiting after the kill lets each
        // process end before its QProcess is destroyed.
        p->kill();
        p->waitForFinished(30000);
    }
}

}  // namespace
}  // namespace app::widgets
