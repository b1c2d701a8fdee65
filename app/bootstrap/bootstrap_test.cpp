// The start-up sequence through its named hooks: their order and the ways it stops.

#include "app/bootstrap/bootstrap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/common/log_capture.h"
#include "app/common/paths.h"
#include "app/state/test_dialogs.h"

namespace app::bootstrap {
namespace {

using state::TestDialogs;

// Hooks that record their names in order and answer as set.
struct Recorded {
    // Names in the order the hooks ran. The tests compare the whole list or the part after
    // preferencesIsInit.
    std::vector<std::string> calls;
    // The hooks read this and the settings below when they run, so a test may change them after
    // construction, up to the call of `init` or `attach`.
    bool preferencesLoaded = true;
    bool disclaimerAccepted = true;
    std::optional<std::vector<std::int64_t>> palette;
    std::function<Deferred<bool>()> startCore = [] { return Deferred<bool>::ready(true); };
    std::vector<int> exits;
    StartupHooks hooks;

    // The hooks capture `this`, so a Recorded must stay where it was built. Copying only the
    // `hooks` table, as Bootstrap does, is fine: the copies still write to this object.
    Recorded() {
        auto note = [this](const char* name) { calls.push_back(name); };
        // These helpers exist only during the constructor, so each hook takes its own copy of
        // `note` and none refers to a local.
        auto done = [note](const char* name) {
            return [note, name] {
                note(name);
                return Deferred<bool>::ready(true);
            };
        };
        auto plain = [note](const char* name) { return [note, name] { note(name); }; };
        hooks.configureUiMemory = done("configureUiMemory");
        hooks.createFacades = plain("createFacades");
        hooks.getCorePalette = [this, note] {
            note("getCorePalette");
            return Deferred<std::optional<std::vector<std::int64_t>>>::ready(palette);
        };
        hooks.getAccentColor = [note] {
            note("getAccentColor");
            return Deferred<std::optional<std::int64_t>>::ready(std::nullopt);
        };
        hooks.packageInfo = [note] {
            note("packageInfo");
            return Deferred<state::PackageInfo>::ready(
                state::PackageInfo{"zelk-varnel", "zelk-varnel", "1.0.0", "1"});
        };
        hooks.migration = [this, note] {
            note("migration");
            models::Config c = models::Config::defaults();
            c.appSettingProps.disclaimerAccepted = disclaimerAccepted;
            return Deferred<models::Config>::ready(c);
        };
        hooks.platformBrightness = [note] {
            note("platformBrightness");
            return enums::Brightness::dark;
        };
        hooks.setDynamicColor = [note](const DynamicColor&) { note("setDynamicColor"); };
        hooks.loadProfiles = done("loadProfiles");
        // Leaves no name in `calls`, so the expected lists have no entry between loadProfiles and
        // loadLocale.
        hooks.platformLocale = [] { return std::string("en_US"); };
        hooks.loadLocale = [note](const std::string&) {
            note("loadLocale");
            return Deferred<bool>::ready(true);
        };
        hooks.windowInit = [note](const models::WindowProps&) {
            note("windowInit");
            return Deferred<bool>::ready(true);
        };
        hooks.updateTray = plain("updateTray");
        hooks.autoUpdateProfiles = plain("autoUpdateProfiles");
        hooks.autoCheckUpdate = plain("autoCheckUpdate");
        hooks.updateAutoLaunch = [note](bool) { note("updateAutoLaunch"); };
        // The flag goes into the name, so the order test also proves that default settings show
        // the window.
        hooks.showWindow = [note](bool visible) { note(visible ? "showWindow" : "hideWindow"); };
        hooks.preferencesIsInit = [this, note] {
            note("preferencesIsInit");
            return Deferred<bool>::ready(preferencesLoaded);
        };
        hooks.deletePreferences = plain("deletePreferences");
        // The process ends there, so the answer never comes.
        hooks.handleExit = [note](bool save) {
            note(save ? "handleExit(save)" : "handleExit(no save)");
            return Deferred<bool>();
        };
        hooks.acceptDisclaimer = plain("acceptDisclaimer");
        hooks.startCore = [this, note] {
            note("startCore");
            // Calls the member of the same name, which a test can replace to make the core fail.
            return startCore();
        };
        hooks.initStatus = done("initStatus");
        hooks.setInitialised = plain("setInitialised");
        // listenAppLinks stays empty, so the check in InitApp skips it and a full run ends with
        // this name.
        hooks.checkPermissions = plain("checkPermissions");
        hooks.exitProcess = [this](int code) { exits.push_back(code); };
    }
};

// Runs `init` and `attach` on fresh global state and returns the calls. The dialogs give `answer`
// to each question and write what they showed to `shown`, so `shown` must live as long as they are
// set.
std::vector<std::string> Attached(Recorded& r, std::vector<TestDialogs::Shown>& shown, bool answer = true) {
    state::resetGlobalState();
    state::setDialogs(std::make_unique<TestDialogs>(shown, answer));
    Bootstrap b(r.hooks);
    auto container = b.init(3, 10);
    // The hooks used up to here answer with ready results, so `init` finishes within the call and
    // no event loop is needed.
    EXPECT_TRUE(container.done());
    if (container.failedAlready()) {
        try {
            // get() rethrows the stored failure, which puts its text in the test report.
            container.get();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
    auto attached = b.attach();
    // A second attach is the same run.
    EXPECT_TRUE(attached == b.attach());
    return r.calls;
}

TEST(Bootstrap, RunsItsStepsInOrder) {
    Recorded r;
    std::vector<TestDialogs::Shown> shown;
    Attached(r, shown);
    // The names up to windowInit come from `init`, those from updateTray on from `attach`.
    EXPECT_EQ(r.calls, (std::vector<std::string>{
                           "configureUiMemory",  "createFacades",   "getCorePalette",     "getAccentColor",
                           "packageInfo",        "migration",       "platformBrightness", "setDynamicColor",
                           "loadProfiles",       "loadLocale",      "windowInit",         "updateTray",
                           "autoUpdateProfiles", "autoCheckUpdate", "updateAutoLaunch",   "showWindow",
                           "preferencesIsInit",  "startCore",       "initStatus",         "setInitialised",
                           "checkPermissions"}));
    // Preferences that load and an accepted disclaimer leave nothing to ask.
    EXPECT_TRUE(shown.empty());
    const auto& g = state::globalState();
    EXPECT_TRUE(g.isAttached());
    EXPECT_EQ(g.appEnv.get(), "stable");
    EXPECT_EQ(g.container.get()->appState.version, 3);
    EXPECT_EQ(g.container.get()->appState.brightness, enums::Brightness::dark);
    // InitData sets only brightness and version, and the recorded startCore touches no state, so
    // this is the initial value of AppState.
    EXPECT_EQ(g.container.get()->appState.coreStatus, enums::CoreStatus::connecting);
    // Drops the dialogs before the `shown` they write to goes out of scope.
    state::setDialogs(nullptr);
}

// Covers both questions. handleExit answers with a Deferred that never completes, so no name can
// follow it in a list.
TEST(Bootstrap, StopsBeforeTheCoreWhenTheUserMustDecide) {
    struct Case {
        bool preferencesLoaded;
        bool disclaimerAccepted;
        bool answer;
        std::vector<std::string> after;  // the calls after preferencesIsInit
        std::vector<TestDialogs::Shown> shown;
    };
    const TestDialogs::Shown corrupt{"dialog", "The cache is corrupted. Clear it?", "Tip"};
    // Damaged preferences end in an exit without saving for either answer, and only a yes deletes
    // them first. A refused disclaimer exits with saving; an accepted one lets the run go on to
    // checkPermissions.
    const Case cases[] = {
        {false, true, true, {"deletePreferences", "handleExit(no save)"}, {corrupt}},
        {false, true, false, {"handleExit(no save)"}, {corrupt}},
        {true, false, false, {"handleExit(save)"}, {{"disclaimer", "", ""}}},
        {true,
         false,
         true,
         {"acceptDisclaimer", "startCore", "initStatus", "setInitialised", "checkPermissions"},
         {{"disclaimer", "", ""}}},
    };
    for (const auto& c : cases) {
        Recorded r;
        r.preferencesLoaded = c.preferencesLoaded;
        r.disclaimerAccepted = c.disclaimerAccepted;
        std::vector<TestDialogs::Shown> shown;
        Attached(r, shown, c.answer);
        const auto at = std::find(r.calls.begin(), r.calls.end(), "preferencesIsInit");
        // Must stop the test when the name is missing, since `at + 1` below would run past the
        // end.
        ASSERT_NE(at, r.calls.end());
        EXPECT_EQ(std::vector<std::string>(at + 1, r.calls.end()), c.after);
        EXPECT_EQ(shown, c.shown);
        // The state counts as attached only when the run got through its last hook. In the other
        // cases handleExit stays open, so `attach` never settles.
        EXPECT_EQ(state::globalState().isAttached(), c.after.back() == "checkPermissions");
    }
    state::setDialogs(nullptr);
}

// The exception passes from the startCore hook through InitApp into the Deferred of `attach`.
TEST(Bootstrap, AFailingStepStopsTheLaterOnes) {
    Recorded r;
    r.startCore = [] {
        return Deferred<bool>::failed(std::make_exception_ptr(std::runtime_error("no core")));
    };
    state::resetGlobalState();
    std::vector<TestDialogs::Shown> shown;
    state::setDialogs(std::make_unique<TestDialogs>(shown, true));
    Bootstrap b(r.hooks);
    b.init(1, 10);
    auto attached = b.attach();
    ASSERT_TRUE(attached.failedAlready());
    // initStatus and setInitialised come after startCore, so neither may appear.
    EXPECT_EQ(r.calls.back(), "startCore");
    EXPECT_FALSE(state::globalState().isAttached());
    state::setDialogs(nullptr);
}

TEST(Bootstrap, ReadsThePalettesCommonTones) {
    // One tone too few, exactly enough, and seven more than are used.
    for (std::size_t n : {std::size_t{12}, std::size_t{13}, std::size_t{20}}) {
        Recorded r;
        std::vector<std::int64_t> tones(n);
        // Each tone carries its index in the low byte, so the seeds expected below show which
        // index was read: 0xFF000008 is number 8.
        for (std::size_t i = 0; i < n; ++i) tones[i] = static_cast<std::int64_t>(0xFF000000u + i);
        r.palette = tones;
        DynamicColor seen;
        r.hooks.setDynamicColor = [&](const DynamicColor& c) { seen = c; };
        state::resetGlobalState();
        // The temporary Bootstrap dies at the end of this statement, which works only because the
        // ready hooks let `init` finish within the call.
        Bootstrap(r.hooks).init(1, 10);
        // The recorded accent hook gives none, so the default must survive whatever the palette
        // holds.
        EXPECT_EQ(seen.accentColor, 0xFF007AFFu);
        if (n < 13) {
            EXPECT_FALSE(seen.darkSeed.has_value());
        } else {
            EXPECT_EQ(seen.darkSeed, 0xFF000008u);
            EXPECT_EQ(seen.lightSeed, 0xFF000004u);
        }
    }
}

// The host's version text gives the release the About screen shows and the update check compares.
TEST(Bootstrap, ThePackageInfoIsTheHostProgramsVersion) {
    struct Case {
        const char* text;
        const char* version;
        const char* build;
    };
    // The cases are both parts, no build, nothing at all, and a build without a release.
    for (const Case& c : {Case{"6.4.4+2026102504", "6.4.4", "2026102504"}, Case{"6.4.4", "6.4.4", "0"},
                          Case{"", "0.0.0", "0"}, Case{"+7", "0.0.0", "7"}}) {
        const auto info = PackageInfoOf(QString::fromLatin1(c.text));
        EXPECT_EQ(info.version, c.version) << c.text;
        EXPECT_EQ(info.buildNumber, c.build) << c.text;
        EXPECT_EQ(info.appName, "zelk-varnel");
    }
}

// Takes the real windowInit and leaves the other hooks recorded, so only the lock decides how far
// `init` gets.
TEST(Bootstrap, ASecondInstanceExitsAtItsWindowSetUp) {
    // The process id keeps test processes running at the same time out of each other's directory
    // and lock.
    const auto home = std::filesystem::temp_directory_path() / ("zv-boot-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    // The other instance holds the lock.
    common::SingleInstanceLock other;
    // Held by another object in this same process, so the test relies on the lock excluding that
    // as well.
    ASSERT_TRUE(other.acquire());
    Recorded r;
    std::vector<int> exits;
    // This exit function records the code and returns, so the test process survives and can look
    // at what `init` left behind.
    r.hooks.windowInit = defaultHooks([&](int code) { exits.push_back(code); }).windowInit;
    common::LogCapture logs;
    state::resetGlobalState();
    Bootstrap b(r.hooks);
    auto container = b.init(1, 10);
    // Neither finished nor failed: windowInit returned an open Deferred, and InitData still waits
    // on it.
    EXPECT_FALSE(container.done());
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_EQ(logs.texts().back(), "[APP] another instance owns the data directory, exiting");
    EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "startCore"), 0);
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace app::bootstrap
