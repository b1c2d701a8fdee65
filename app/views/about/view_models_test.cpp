// The about and developer screens' view-models over a container of the test's own: the tap area
// turning developer mode on, the update check against a local release service (a newer release,
// garbage and silence), and clearing the data of a temporary home.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <stdlib.h>

#include <fstream>

#include "app/common/fake_clock.h"
#include "app/common/net/fake_service.h"
#include "app/common/paths.h"
#include "app/common/qt_test_support.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/state/test_dialogs.h"
#include "app/views/about/view_models.h"

namespace app::views::about {
namespace {

namespace p = providers;
namespace fs = std::filesystem;
using common::net::FakeAnswer;
using common::net::FakeRequest;
using common::net::FakeService;

// Set before the path service is first asked; gone with the process.
const fs::path& TestHome() {
    static const fs::path home = [] {
        char tmpl[] = "/tmp/zv-about-XXXXXX";
        const fs::path dir = ::mkdtemp(tmpl);
        ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
        return dir;
    }();
    return home;
}

struct AboutTest : ::testing::Test {
    AboutTest() {
        common::TestApp();
        TestHome();
        state::setDialogs(std::make_unique<state::TestDialogs>(shown));
        setAboutClock(&clock);
        if (!state::globalState().packageInfo.isSet())
            state::globalState().packageInfo.set({"zelk-varnel", "zelk-varnel", "1.0.0", "1"});
    }
    ~AboutTest() override {
        setAboutClock(nullptr);
        setReleaseSource(std::nullopt);
        setClearDataExit({});
        state::setDialogs(nullptr);
    }
    bool developerMode() { return container.read(p::appSettingProvider).developerMode; }

    common::FakeClock clock;
    std::vector<state::TestDialogs::Shown> shown;
    p::Container container{p::buildConfigOverrides(models::Config::defaults())};
    // The app keeps its settings notifiers alive (the store action); so does the test.
    p::Subscription keep = container.listenAny(p::appSettingProvider.key, [] {});
};

TEST_F(AboutTest, FiveQuickTapsTurnDeveloperModeOnAndSaySo) {
    AboutModel about(container);
    for (int i = 0; i < 4; ++i) {
        about.tap();
        clock.advance(std::chrono::milliseconds(200));
    }
    // A pause of a second: the count starts again.
    clock.advance(std::chrono::seconds(1));
    about.tap();
    container.flush();
    EXPECT_FALSE(developerMode());
    EXPECT_TRUE(shown.empty());
    for (int i = 0; i < 4; ++i) {
        clock.advance(std::chrono::milliseconds(900));
        about.tap();
    }
    container.flush();
    EXPECT_TRUE(developerMode());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], (state::TestDialogs::Shown{"notice", "Developer mode is enabled.", "success"}));
    // Five more show the message again and leave the setting on; nothing else changed.
    for (int i = 0; i < 5; ++i) about.tap();
    container.flush();
    EXPECT_TRUE(developerMode());
    EXPECT_EQ(shown.size(), 2u);
    auto expected = models::Config::defaults().appSettingProps;
    expected.developerMode = true;
    EXPECT_EQ(container.read(p::appSettingProvider), expected);
}

QVariantMap CheckAgainst(FakeService& service) {
    common::net::ReleaseSource source;
    source.origin = "http://127.0.0.1:" + std::to_string(service.port());
    setReleaseSource(source);
    AboutModel about;
    QSignalSpy spy(&about, &AboutModel::updateChecked);
    about.checkUpdate();
    EXPECT_TRUE(about.checking());
    EXPECT_TRUE(common::SpinUntil([&] { return spy.count() > 0; }));
    EXPECT_FALSE(about.checking());
    return spy.isEmpty() ? QVariantMap() : spy.takeFirst().at(0).toMap();
}

TEST_F(AboutTest, ANewerLocalReleaseIsFoundAndGarbageIsNot) {
    FakeService newer([](const FakeRequest& r) {
        EXPECT_EQ(r.target, "/repos/tovisk/zelk-varnel/releases/latest");
        return FakeAnswer{200,
                          R"({"tag_name":"v999.0.0","body":"- faster","html_url":"http://127.0.0.1/r"})"};
    });
    const auto found = CheckAgainst(newer);
    EXPECT_TRUE(found.value("found").toBool());
    EXPECT_EQ(found.value("tag").toString(), "v999.0.0");
    EXPECT_EQ(found.value("notes").toString(), "- faster");

    const FakeAnswer bad[] = {{200, "<html>not json"},
                              {200, R"({"name":"no tag"})"},
                              {500, "{}"},
                              {200, R"({"tag_name":"v0.0.1"})"}};
    for (const auto& answer : bad) {
        FakeService service([answer](const FakeRequest&) { return answer; });
        EXPECT_FALSE(CheckAgainst(service).value("found", true).toBool()) << answer.body;
    }
}

TEST_F(AboutTest, ASilentReleaseServiceEndsInTheUpToDateAnswer) {
    FakeService silent([](const FakeRequest&) { return FakeAnswer{.silent = true}; });
    EXPECT_FALSE(CheckAgainst(silent).value("found", true).toBool());
}

TEST_F(AboutTest, ClearDataEmptiesTheHomeAndEnds) {
    const fs::path home = common::appPath().homeDirPath();
    fs::create_directories(home / "profiles");
    std::ofstream(home / "profiles" / "1.yaml") << "proxies: []\n";
    std::ofstream(home / "database.sqlite") << "x";
    std::ofstream(home / "config.json") << "{}";
    std::ofstream(common::appPath().lockFilePath()) << "";
    int ended = 0;
    setClearDataExit([&] { ++ended; });
    DeveloperModel developer(container);
    developer.clearData();
    EXPECT_EQ(ended, 1);
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(home)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{common::appPath().lockFilePath().filename()});
}

TEST_F(AboutTest, MessageAndLogsTests) {
    DeveloperModel developer(container);
    developer.messageTest();
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0], (state::TestDialogs::Shown{"notice", "info: This is a message.", "info"}));
    EXPECT_EQ(shown[3], (state::TestDialogs::Shown{"notice", "error: This is a message.", "error"}));
    for (int i = 0; i < 5; ++i) developer.logsTest();
    container.flush();
    const auto logs = container.read(p::logsProvider);
    // The ring keeps its newest 5000 lines.
    ASSERT_EQ(logs.size(), 5000u);
    EXPECT_EQ(logs[logs.size() - 1].payload.rfind("[999]", 0), 0u);
    EXPECT_EQ(logs[0].payload.rfind("[0]", 0), 0u);
}

}  // namespace
}  // namespace app::views::about
