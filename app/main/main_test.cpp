// The entry: a start-up failure reaches the init error hook; later failures the global handler;
// and the headless host runs the module to its end.

#include "app/main/main.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/common/log_capture.h"
#include "app/common/paths.h"
#include "app/common/qt_test_support.h"
#include "app/packages/native_api/native_lib.h"
#include "platform/osversion/osversion.h"

namespace app::entry {
namespace {

namespace fs = std::filesystem;

fs::path TempHome(const std::string& name) {
    const fs::path home = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    return home;
}

// The build's hooks with the native library of the build.
EntryHooks TestEntryHooks() {
    EntryHooks hooks = defaultEntryHooks();
    hooks.initNativeLib = [] {
        common::Deferred<bool> out;
        native_api::NativeLib::instance()
            .init(ZV_NATIVE_API_LIBRARY, native_api::NativeContentHash())
            .then([out]() mutable { out.complete(true); })
            .onFailed([out]() mutable { out.fail(std::current_exception()); });
        return out;
    };
    return hooks;
}

TEST(Entry, ANewerDataVersionEndsStartUpOnTheErrorScreen) {
    common::TestApp();
    const fs::path home = TempHome("zv-entry");
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    const fs::path prefs = common::appPath().sharedPreferencesPath();
    fs::create_directories(prefs.parent_path());
    std::ofstream(prefs) << R"({"appdata.version":2})";

    EntryHooks hooks = TestEntryHooks();
    std::vector<std::string> screens;
    bool ran = false;
    hooks.runApp = [&](const std::shared_ptr<state::StateContainer>&) { ran = true; };
    hooks.showInitError = [&](const std::string& error, const std::string& stack) {
        screens.push_back(error);
        EXPECT_FALSE(stack.empty());
    };
    std::vector<int> exits;
    bootstrap::Bootstrap b(bootstrap::defaultHooks([&](int code) { exits.push_back(code); }));
    auto started = main(hooks, b);
    ASSERT_TRUE(common::SpinUntil([&] { return started.done(); }));
    EXPECT_EQ(started.get(), false);
    EXPECT_EQ(screens, std::vector<std::string>{"Local data version 2 is newer than 1."});
    EXPECT_FALSE(ran);
    EXPECT_TRUE(exits.empty());
    fs::remove_all(home);
}

// The core is given the system's major version at start, not 0.
TEST(Entry, TheStartUpGetsTheSystemsMajorVersion) {
    common::TestApp();
    state::resetGlobalState();
    EntryHooks hooks = TestEntryHooks();
    std::optional<std::int64_t> version;
    hooks.runApp = [&](const std::shared_ptr<state::StateContainer>& c) { version = c->appState.version; };
    hooks.showInitError = [](const std::string& error, const std::string&) { ADD_FAILURE() << error; };
    bootstrap::Bootstrap b(bootstrap::defaultHooks([](int) {}));
    // The stored settings do not matter here (an earlier test left a newer data version).
    b.hooks().migration = [] { return common::Deferred<models::Config>::ready(models::Config{}); };
    auto started = main(hooks, b);
    ASSERT_TRUE(common::SpinUntil([&] { return started.done(); }));
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(*version, platform::osversion::Current().major);
    EXPECT_NE(*version, 0);
}

TEST(Entry, TheGlobalHandlerLogsFromTheEventLoop) {
    common::TestApp();
    common::LogCapture logs;
    reportError(std::make_exception_ptr(std::runtime_error("no core")), "startCore");
    EXPECT_TRUE(logs.lines.empty());
    ASSERT_TRUE(common::SpinUntil([&] { return !logs.lines.empty(); }));
    EXPECT_EQ(logs.texts(), std::vector<std::string>{"[APP] exception: no core stack: startCore"});
    EXPECT_EQ(logs.lines[0].level, enums::LogLevel::warning);
}

TEST(Entry, TheHeadlessHostRunsTheModule) {
    common::TestApp();
    const fs::path home = TempHome("zv-headless");
    QProcess host;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", QString::fromStdString(home.string()));
    // The app ends inside its start-up (the disclaimer is declined), which leaves its steps unfinished.
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
    host.setProcessEnvironment(env);
    host.setProcessChannelMode(QProcess::MergedChannels);
    host.start(ZV_HEADLESS_HOST, {});
    ASSERT_TRUE(host.waitForFinished(60000));
    const std::string out = host.readAll().toStdString();
    EXPECT_EQ(host.exitCode(), 0) << out;
    // Without a shell the disclaimer is declined, so the app ends before any core starts.
    EXPECT_NE(out.find("[APP] disclaimer shown without a shell to answer it"), std::string::npos) << out;
    // Qt says so when a thread of its own (an access manager's, started by the update check that
    // was still running) starts its loop after the application object has gone.
    EXPECT_EQ(out.find("Cannot be used without QApplication"), std::string::npos) << out;
    fs::remove_all(home);
}

}  // namespace
}  // namespace app::entry
