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
#include "app/common/preferences.h"
#include "app/common/qt_test_support.h"
#include "app/providers/actions/actions.h"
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
    // A function-local static makes one directory per process, however many fixtures ask. The
    // template is a writable array because mkdtemp replaces the X characters in place.
    static const fs::path home = [] {
        char tmpl[] = "/tmp/zv-about-XXXXXX";
        const fs::path dir = ::mkdtemp(tmpl);
        ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
        return dir;
    }();
    return home;
}

// Gives each test its own clock, notice list and container, and points the process-wide hooks at
// them. The destructor body undoes those hooks before the members they refer to are destroyed.
struct AboutTest : ::testing::Test {
    AboutTest() {
        common::TestApp();
        TestHome();
        state::setDialogs(std::make_unique<state::TestDialogs>(shown));
        setAboutClock(&clock);
        // The package info is global and outlives a fixture, so only the first test sets it. Its
        // version, 1.0.0, is what the update checks compare releases with.
        if (!state::globalState().packageInfo.isSet())
            state::globalState().packageInfo.set({"zelk-varnel", "zelk-varnel", "1.0.0", "1"});
    }
    ~AboutTest() override {
        setAboutClock(nullptr);
        setReleaseSource(std::nullopt);
        // A test may have installed hooks that capture its own locals by reference, so they are
        // replaced here before another test can trigger them.
        p::actions::SystemAction::setExitHooks([](int code) { QCoreApplication::exit(code); }, [] { ::_exit(0); });
        state::setDialogs(nullptr);
    }
    bool developerMode() { return container.read(p::appSettingProvider).developerMode; }

    common::FakeClock clock;
    std::vector<state::TestDialogs::Shown> shown;
    p::Container container{p::buildConfigOverrides(models::Config::defaults())};
    // The app keeps its settings notifiers alive (the store action); so does the test.
    p::Subscription keep = container.listenAny(p::appSettingProvider.key, [] {});
};

// The fourth tap is followed by 200 ms and then a full second, so the reset fires and the next tap
// counts as 1. Four more at 900 ms gaps bring it to 5. Those gaps add up to 3.6 seconds, which
// shows that the window restarts with each tap and does not span all five.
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

// Runs one whole check against the given service and returns the map it emitted, or an empty map
// if none came in time. The model uses the default constructor, as QML would; the check itself
// does not touch the container. The release source stays set until the fixture's destructor clears
// it.
QVariantMap CheckAgainst(FakeService& service) {
    common::net::ReleaseSource source;
    source.origin = "http://127.0.0.1:" + std::to_string(service.port());
    setReleaseSource(source);
    AboutModel about;
    QSignalSpy spy(&about, &AboutModel::updateChecked);
    about.checkUpdate();
    // The flag is already up when checkUpdate returns, because the answer is delivered only once
    // the event loop is spun below.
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

    // Four ways to end without an update: a body that does not parse, JSON without a tag, a server
    // error, and a valid tag older than the running 1.0.0.
    const FakeAnswer bad[] = {{200, "<html>not json"},
                              {200, R"({"name":"no tag"})"},
                              {500, "{}"},
                              {200, R"({"tag_name":"v0.0.1"})"}};
    for (const auto& answer : bad) {
        FakeService service([answer](const FakeRequest&) { return answer; });
        // The default of true matters: if no answer arrived, the map is empty and the expectation
        // fails instead of passing by accident.
        EXPECT_FALSE(CheckAgainst(service).value("found", true).toBool()) << answer.body;
    }
}

// The service takes the request and never replies, so the check has to give up by itself, and soon
// enough for SpinUntil to see the signal.
TEST_F(AboutTest, ASilentReleaseServiceEndsInTheUpToDateAnswer) {
    FakeService silent([](const FakeRequest&) { return FakeAnswer{.silent = true}; });
    EXPECT_FALSE(CheckAgainst(silent).value("found", true).toBool());
}

// The developer screen's wipe and sweep are the store action's own (their cases are tested there).
TEST_F(AboutTest, ClearDataWipesTheAppsDataAndEnds) {
    auto& paths = common::appPath();
    fs::create_directories(paths.profilesPath());
    std::ofstream(paths.profilesPath() / "1.yaml") << "proxies: []\n";
    std::ofstream(paths.databasePath()) << "x";
    common::Preferences(paths.sharedPreferencesPath()).saveConfig(models::Config::defaults());
    int ended = 0;
    // The wipe finishes by calling the exit hook; counting the call keeps the test process running
    // and tells the wait below that the files can be examined.
    p::actions::SystemAction::setExitHooks([&](int) { ++ended; }, [] {});
    DeveloperModel developer(container);
    developer.clearData();
    ASSERT_TRUE(common::SpinUntil([&] { return ended == 1; }));
    EXPECT_FALSE(fs::exists(paths.profilesPath()));
    EXPECT_FALSE(fs::exists(paths.databasePath()));
    EXPECT_FALSE(common::Preferences(paths.sharedPreferencesPath()).getConfigMap().has_value());
}

TEST_F(AboutTest, PruneCacheDeletesTheFilesNoRecordLists) {
    auto& paths = common::appPath();
    fs::create_directories(paths.profilesPath());
    // The test records no profile with this id, so the sweep must treat the file as an orphan.
    const fs::path orphan = paths.profilesPath() / "424242.yaml";
    std::ofstream(orphan) << "proxies: []\n";
    DeveloperModel developer(container);
    developer.pruneCache();
    // pruneCache returns before the sweep is done and offers no completion signal, so the test
    // watches for the file to disappear.
    ASSERT_TRUE(common::SpinUntil([&] { return !fs::exists(orphan); }));
}

TEST_F(AboutTest, MessageAndLogsTests) {
    DeveloperModel developer(container);
    developer.messageTest();
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0], (state::TestDialogs::Shown{"notice", "info: This is a message.", "info"}));
    EXPECT_EQ(shown[3], (state::TestDialogs::Shown{"notice", "error: This is a message.", "error"}));
    // Five calls of 1000 lines make exactly the 5000 expected below. Numbering restarts at 0 in
    // each call, so the oldest line carries [0] and the newest [999].
    for (int i = 0; i < 5; ++i) developer.logsTest();
    container.flush();
    const auto logs = container.read(p::logsProvider);
    // The ring keeps its newest 5000 lines.
    ASSERT_EQ(logs.size(), 5000u);
    // rfind with position 0 matches only at the start, making this a prefix test; the rest of the
    // payload is random.
    EXPECT_EQ(logs[logs.size() - 1].payload.rfind("[999]", 0), 0u);
    EXPECT_EQ(logs[0].payload.rfind("[0]", 0), 0u);
}

}  // namespace
}  // namespace app::views::about
