// The actions' rules that need no core: the stale-mark sweep on a fake clock, the due rule of the
// automatic update, the file name of a download, the route rule, the mode cycle and the exit.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <fstream>

#include <unistd.h>

#include "app/common/fake_clock.h"
#include "app/common/log_capture.h"
#include "app/common/dav.h"
#include "app/models/script_files.h"
#include "app/common/dav_test_server.h"
#include "app/providers/actions/support.h"
#include "app/providers/actions/test_app.h"
#include "tests/support/peer.h"

namespace app::providers::actions::testing {
namespace {

using models::UpdatingScope;

// Declares the clock before the state that holds a pointer to it; members go in reverse order, so
// the clock outlives the state. Swapping the two would hand the state an unbuilt clock and leave
// it a dead one at the end.
struct Fake {
    common::FakeClock clock;
    TestState s{nullptr, models::Config{}, &clock};
};

TEST(UpdatingAction, DropsACoreMarkOnTheSixthSweepAndKeepsLocalOnes) {
    common::LogCapture logs;
    Fake f;
    auto& s = f.s;
    // The result is dropped: the read is there to have the action listening before any mark is
    // set.
    s.get<UpdatingAction>(updatingActionProvider);
    auto keys = s.get<UpdatingKeys>(updatingKeysProvider);
    // The listener hears the core status as connected, or the core marks go at once.
    s.get<CoreStatusNotifier>(coreStatusProvider)->setState(models::CoreStatus::connected);
    s.c->flush();
    keys->start("geo_resource_GEOSITE", UpdatingScope::core);
    keys->start("profile_1", UpdatingScope::local);
    s.c->flush();
    // Asks the provider again on each call, so it answers for the action as it is at that moment.
    auto sweeping = [&] { return s.get<UpdatingAction>(updatingActionProvider)->sweeping(); };
    EXPECT_TRUE(sweeping());
    // Sweeps come 30 s apart. 150 s is five of them, and the core mark must still stand; the next
    // 30 s bring the sixth at 180 s, which drops it. The local mark goes through the same six and
    // stays.
    f.clock.advance(std::chrono::seconds(150));
    EXPECT_TRUE(s.c->read(updatingKeysProvider).contains("geo_resource_GEOSITE"));
    f.clock.advance(std::chrono::seconds(30));
    s.c->flush();
    EXPECT_FALSE(s.c->read(updatingKeysProvider).contains("geo_resource_GEOSITE"));
    EXPECT_TRUE(s.c->read(updatingKeysProvider).contains("profile_1"));
    // The texts are matched whole, and a count of one shows that the drop is logged once, not
    // again at later sweeps.
    int lines = 0;
    for (const auto& t : logs.texts()) lines += t == "[APP] discard stale updating state: geo_resource_GEOSITE";
    EXPECT_EQ(lines, 1);

    // A mark cleared in time leaves no age behind: set again, it lives six more sweeps.
    const auto token = keys->start("provider_a", UpdatingScope::core);
    s.c->flush();
    f.clock.advance(std::chrono::seconds(120));
    keys->stop("provider_a", token);
    s.c->flush();
    keys->start("provider_a", UpdatingScope::core);
    s.c->flush();
    f.clock.advance(std::chrono::seconds(150));
    EXPECT_TRUE(s.c->read(updatingKeysProvider).contains("provider_a"));

    // The empty set stops the timer.
    keys->stopKeys({"provider_a", "profile_1"});
    s.c->flush();
    EXPECT_FALSE(sweeping());
}

// A profile is due when it has a URL, updates itself and was last updated long enough ago or
// never. The cases at 23 h and 25 h hold the limit between them without fixing what happens at the
// exact hour.
TEST(ProfilesAction, DueRule) {
    const auto now = models::DateTime::now();
    // Widens before multiplying: 23 h is 82,800,000,000 microseconds, far past what a 32-bit int
    // holds.
    const auto hoursAgo = [&](int h) {
        return models::DateTime::fromMicros(now.micros - std::int64_t(h) * 3600 * 1000000);
    };
    struct Case {
        const char* name;
        Profile profile;
        bool due;
    };
    // Has a URL and no update date, so it is due as it stands. Each copy below changes one field,
    // and the answer then hangs on that field alone: with automatic update off it is the flag, not
    // a recent date, that makes it not due.
    const Profile sub = Profile::normal(std::nullopt, "http://127.0.0.1:1/s.yaml");
    const Case cases[] = {
        {"23 h ago", sub.copyWith({.lastUpdateDate = hoursAgo(23)}), false},
        {"25 h ago", sub.copyWith({.lastUpdateDate = hoursAgo(25)}), true},
        {"never updated", sub, true},
        {"local file", Profile::normal(), false},
        {"auto update off", sub.copyWith({.autoUpdate = false}), false},
    };
    // The rule gets the same `now` the dates were counted from, so the time the test takes cannot
    // move a case over the limit.
    for (const auto& c : cases) EXPECT_EQ(ProfilesAction::isDue(c.profile, now), c.due) << c.name;
}

// The decoded name may hold slashes and dots, as the fourth case shows, so it may be displayed but
// must not be joined to a directory or used to open a file.
TEST(ProfilesAction, FileNameOfTheDispositionIsALabelOnly) {
    // The starred form is percent-decoded and wins over the plain one, even when it comes second:
    // `b%2Eyaml` gives `b.yaml`, not `a.yaml`. Control characters are dropped after decoding, so
    // `etc%00x` ends as `etcx`. A name made of nothing else counts as no name, like a header
    // without a file name or no header at all.
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {"attachment; filename*=UTF-8''My%20Sub.yaml", "My Sub.yaml"},
        {"attachment; filename=\"plain.yaml\"", "plain.yaml"},
        {"attachment; filename=\"a.yaml\"; filename*=UTF-8''b%2Eyaml", "b.yaml"},
        {"attachment; filename*=UTF-8''..%2F..%2Fetc%00x", "../../etcx"},
        {std::string("attachment; filename=\"\x01\x02\""), std::nullopt},
        {"inline", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [header, name] : cases) EXPECT_EQ(FileNameOfDisposition(header), name) << *header;
}

TEST(ProfilesAction, SubscriptionUserInfoReadsZerosFromDamage) {
    // Fields are found by their key, and numbers are taken as they stand.
    EXPECT_EQ(models::SubscriptionInfo::formHString("upload=1; download=2; total=3; expire=4"),
              (models::SubscriptionInfo{.upload = 1, .download = 2, .total = 3, .expire = 4}));
    // Three kinds of damage in one header: a value that is no number, an empty value and a key
    // without `=`. Each reads as zero, as does the absent `expire`, so the result equals a default
    // one and nothing throws.
    EXPECT_EQ(models::SubscriptionInfo::formHString("upload=x; download=; total"), models::SubscriptionInfo{});
}

// With one route on, nothing changes. With both on, the one just changed wins. With both off, the
// one just changed was switched off, so the other takes over. When it is not known which changed,
// tun wins in both cases.
TEST(SystemAction, ReconcileRouteKeepsExactlyOneRoute) {
    struct Case {
        bool tun, proxy;
        std::optional<DesktopRoute> changed;
        bool tunAfter, proxyAfter;
    };
    // The third row, for example: tun was on, the system proxy has just been switched on, so tun
    // goes off. In the sixth, tun has just been switched off and left no route, so the system
    // proxy comes on.
    const Case cases[] = {
        {true, false, DesktopRoute::tun, true, false},
        {false, true, std::nullopt, false, true},
        {true, true, DesktopRoute::systemProxy, false, true},
        {true, true, DesktopRoute::tun, true, false},
        {true, true, std::nullopt, true, false},
        {false, false, DesktopRoute::tun, false, true},
        {false, false, DesktopRoute::systemProxy, true, false},
        {false, false, std::nullopt, true, false},
    };
    for (const auto& k : cases) {
        // A new state for each row, so no route left by the row before can decide this one.
        Fake f;
        auto& s = f.s;
        s.get<PatchVarnelConfigNotifier>(patchVarnelConfigProvider)->update([&](const models::PatchVarnelConfig& p) {
            return p.copyWith({.tun = p.tun.copyWith({.enable = k.tun})});
        });
        s.get<NetworkSetting>(networkSettingProvider)->update([&](const models::NetworkProps& n) {
            return n.copyWith({.systemProxy = k.proxy});
        });
        // Called directly with the row's `changed`, after both switches are set, so the row alone
        // says which route moved last.
        s.get<SystemAction>(systemActionProvider)->reconcileRoute(k.changed);
        // The streamed flags print as two digits, tun then proxy, and name the failing row by its
        // input.
        EXPECT_EQ(s.c->read(patchVarnelConfigProvider).tun.enable, k.tunAfter) << k.tun << k.proxy;
        EXPECT_EQ(s.c->read(networkSettingProvider).systemProxy, k.proxyAfter) << k.tun << k.proxy;
    }
}

// The default configuration starts at rule, which is why the first step gives global.
TEST(CommonAction, ModeCyclesRuleGlobalDirect) {
    Fake f;
    auto common = f.s.get<CommonAction>(commonActionProvider);
    std::vector<models::Mode> seen;
    // Three steps make the full round and the fourth shows that it starts over.
    for (int i = 0; i < 4; ++i) {
        common->updateMode();
        seen.push_back(f.s.c->read(patchVarnelConfigProvider).mode);
    }
    EXPECT_EQ(seen, (std::vector<models::Mode>{models::Mode::global, models::Mode::direct, models::Mode::rule,
                                               models::Mode::global}));
}

// Each change starts the 600 ms wait anew, so a burst ends in one write that holds only the last
// value.
TEST(StoreAction, ABurstOfChangesIsSavedOnce600MsAfterTheLast) {
    Fake f;
    auto& s = f.s;
    const fs::path file = common::appPath().sharedPreferencesPath();
    // A file left by an earlier test would make the check for its absence fail.
    fs::remove(file);
    auto settings = s.get<AppSetting>(appSettingProvider);
    for (int i = 0; i < 10; ++i) {
        settings->update([i](const models::AppSettingProps& p) { return p.copyWith({.testUrl = "http://t/" + std::to_string(i)}); });
        // Delivers each change by itself, so the listener sees ten of them and not one merged
        // change.
        s.c->flush();
        f.clock.advance(std::chrono::milliseconds(50));
    }
    // The last change is made at 450 ms and the loop ends at 500 ms, so 50 ms of the wait have
    // already passed. Adding 549 makes 599, one short of the save; the next millisecond completes
    // the 600.
    f.clock.advance(std::chrono::milliseconds(549));
    EXPECT_FALSE(fs::exists(file));
    f.clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(fs::exists(file));
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("http://t/9"), std::string::npos);
    // Earlier values must not be in the file: the save writes the settings as they are when the
    // wait ends.
    EXPECT_EQ(text.find("http://t/8"), std::string::npos);

    // Clearing all data exits without writing the preferences back.
    fs::remove(file);
    // Leaves a save waiting on purpose; the exit below has to drop it.
    settings->update([](const models::AppSettingProps& p) { return p.copyWith({.testUrl = "http://t/cleared"}); });
    s.c->flush();
    bool ended = false;
    // The hooks are static and shared by the whole process. These record the end in place of
    // ending the test run.
    SystemAction::setExitHooks([&](int) { ended = true; }, [] {});
    s.get<SystemAction>(systemActionProvider)->handleExit(false);
    // A second is longer than the 600 ms wait, so a save still pending would have written the file
    // by now.
    f.clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(ended);
    EXPECT_FALSE(fs::exists(file));
    // Puts real hooks back, since the first one above refers to the local `ended`, which is gone
    // once the test returns.
    SystemAction::setExitHooks([](int code) { QCoreApplication::exit(code); }, [] { ::_exit(0); });
}

// The orphan sweep: what no profile or script owns goes, links stay links and what they point to
// stays, also when the providers folder itself is a link out of the home.
TEST(StoreAction, ShakingRemovesOrphansAndFollowsNoLink) {
    common::TestApp();
    TestState s{nullptr, models::Config{}};
    // The scripts stream lives while it is listened to.
    auto held = s.c->listen<AsyncValue<models::List<models::Script>>>(scriptsProvider, [](const auto&, const auto&) {});
    auto& paths = common::appPath();
    const Profile kept = Profile::normal("kept");
    s.get<Profiles>(profilesProvider)->put(kept);
    const models::Script script = models::Script::create("kept");
    s.get<Scripts>(scriptsProvider)->put(script);
    // Both rows must be visible before the sweep, or it would take the kept files for orphans. The
    // scripts come through a stream and have no value at all at first.
    ASSERT_TRUE(s.until([&] {
        const auto scripts = s.c->read(scriptsProvider);
        return s.c->read(profilesProvider).size() == 1u && scripts.hasValue() && scripts.value->size() == 1u;
    }));
    tests::support::TempDir outside;
    // The folder is named 999 like the orphan under providers. Once providers is a link to this
    // place, `providers/999` is this folder, and a sweep that followed the link would delete it.
    fs::create_directories(outside.Path() / "999");
    std::ofstream(outside.Path() / "999" / "x.yaml") << "outside";
    const fs::path profiles = paths.profilesPath(), providers = paths.getProvidersRootPath();
    const fs::path scripts = paths.scriptsDirPath();
    for (const auto& dir : {profiles, providers / std::to_string(kept.id), providers / "999", scripts})
        fs::create_directories(dir);
    // The `.yaml.tmp` file carries the kept profile's id but is not its document, so the id in a
    // name is not enough to stay. `p.yaml` makes the orphan folder non-empty, so it has to be
    // removed with its contents.
    for (const auto& file : {paths.getProfilePath(kept.id), profiles / "readme.txt",
                             profiles / (std::to_string(kept.id) + ".yaml.tmp"), paths.getScriptPath(script.id),
                             scripts / "4242.js", providers / "999" / "p.yaml"})
        std::ofstream(file) << "x";
    fs::create_directory_symlink(outside.Path(), profiles / "elsewhere");

    auto store = s.get<StoreAction>(storeActionProvider);
    s.wait(store->shakingStore());
    // True means that the path stays. The link stays although no profile owns it, and the last row
    // checks that what lies behind it was not touched.
    const std::pair<fs::path, bool> cases[] = {
        {paths.getProfilePath(kept.id), true},
        {profiles / "readme.txt", false},
        {profiles / (std::to_string(kept.id) + ".yaml.tmp"), false},
        {providers / std::to_string(kept.id), true},
        {providers / "999", false},
        {paths.getScriptPath(script.id), true},
        {scripts / "4242.js", false},
        {profiles / "elsewhere", true},
        {outside.Path() / "999" / "x.yaml", true},
    };
    // Looks at the link itself; a plain `exists` on the path would follow it and answer for its
    // target.
    for (const auto& [path, stays] : cases) EXPECT_EQ(fs::exists(fs::symlink_status(path)), stays) << path;

    // The providers folder replaced by a link out of the home: nothing behind it is touched.
    fs::remove_all(providers);
    fs::create_directory_symlink(outside.Path(), providers);
    s.wait(store->shakingStore());
    EXPECT_TRUE(fs::exists(outside.Path() / "999" / "x.yaml"));
    EXPECT_TRUE(fs::is_symlink(providers));
}

// A backup uploaded to apache2's WebDAV and brought back over a changed home: merged with
// `onlyProfiles` (the settings stay), then replacing with `all` (the backup's settings return).
TEST(BackupAction, WebDavBackupRestoresInBothStrategies) {
    common::TestApp();
    std::string why;
    // Without a running apache2 the test is skipped with the reason in `why`, not failed. The
    // handle stays in scope, so the server is there for the upload and the download.
    const auto apache = common::dav_testing::Apache::Start(tests::support::FreePort(), &why);
    if (!apache) GTEST_SKIP() << why;
    TestState s{nullptr, models::Config{}};
    auto& paths = common::appPath();
    auto profiles = s.get<Profiles>(profilesProvider);
    auto settings = s.get<AppSetting>(appSettingProvider);
    // As shown, and once the stored rows show it too (a write is shown before it is stored).
    auto ids = [&] {
        std::set<std::int64_t> out, stored;
        for (const auto& p : s.c->read(profilesProvider)) out.insert(p.id);
        for (const auto& p : s.c->read(profilesStreamProvider).value.value_or(models::List<Profile>{}))
            stored.insert(p.id);
        return out == stored ? out : std::set<std::int64_t>{-1};
    };
    auto testUrl = [&] { return s.c->read(appSettingProvider).testUrl; };
    const Profile kept = Profile::normal("kept");
    profiles->put(kept);
    // The database holds only the row; the document is a file of its own and must exist for the
    // archive to carry it.
    common::safeWriteAsString(paths.getProfilePath(kept.id), "kept: document\n");
    s.get<CurrentProfileId>(currentProfileIdProvider)->setState(kept.id);
    settings->update([](const models::AppSettingProps& p) { return p.copyWith({.testUrl = "http://backed-up/"}); });
    auto network = s.get<NetworkSetting>(networkSettingProvider);
    auto systemProxy = [&] { return s.c->read(networkSettingProvider).systemProxy; };
    network->update([](const models::NetworkProps& n) { return n.copyWith({.systemProxy = false}); });
    // The backup reads the database, so the profile must be stored, not just shown, before it
    // starts.
    ASSERT_TRUE(s.until([&] { return ids() == std::set<std::int64_t>{kept.id}; }));

    // The archive takes the database at the home's path: there, the test's own.
    fs::create_directories(paths.databasePath().parent_path());
    fs::create_symlink(s.db.file(), paths.databasePath());
    common::DAVClient dav(apache->Url("/digest/"), common::dav_testing::kUser, common::dav_testing::kPassword,
                          "backup.zip");
    auto backup = s.get<BackupAction>(backupActionProvider);
    fs::path uploaded;
    // The consumer keeps the path, so that the checks below can show the archive existed during
    // the upload and was removed after it.
    EXPECT_TRUE(s.wait(backup->consumeBackup([&](fs::path archive) {
        uploaded = archive;
        return FromFuture(dav.backup(archive));
    })));
    EXPECT_FALSE(uploaded.empty());
    EXPECT_FALSE(fs::exists(uploaded));

    // The home moves on: the profile gone with its file, another one current, other settings.
    s.wait(profiles->del(kept.id));
    // With row and file both gone, whatever comes back later can only come from the archive.
    fs::remove(paths.getProfilePath(kept.id));
    const Profile later = Profile::normal("later");
    profiles->put(later);
    s.get<CurrentProfileId>(currentProfileIdProvider)->setState(later.id);
    settings->update([](const models::AppSettingProps& p) { return p.copyWith({.testUrl = "http://changed/"}); });
    network->update([](const models::NetworkProps& n) { return n.copyWith({.systemProxy = true}); });
    ASSERT_TRUE(s.until([&] { return ids() == std::set<std::int64_t>{later.id}; }));
    // Downloads the archive to where the action's restore looks for it. This one download serves
    // both restores below.
    EXPECT_TRUE(s.wait(FromFuture(dav.restore())));

    // The default strategy merges, so the backup's profile joins the later one. The URL, the
    // system proxy and the current profile keep their changed values, because `onlyProfiles`
    // leaves the archive's settings aside.
    s.wait(backup->restore(enums::RestoreOption::onlyProfiles));
    EXPECT_TRUE(s.until([&] { return ids() == std::set<std::int64_t>{kept.id, later.id}; }));
    EXPECT_EQ(common::ReadAll(paths.getProfilePath(kept.id)), "kept: document\n");
    EXPECT_EQ(testUrl(), "http://changed/");
    EXPECT_TRUE(systemProxy());
    EXPECT_EQ(s.c->read(currentProfileIdProvider), later.id);
    EXPECT_FALSE(fs::exists(paths.restoreDirPath()));

    // The restore takes its strategy from the current settings, not from the archive or an
    // argument, so it has to be set before the call.
    settings->update([](const models::AppSettingProps& p) {
        return p.copyWith({.restoreStrategy = enums::RestoreStrategy::override});
    });
    // Replacing drops the later profile, and `all` brings back the three settings checked here,
    // the current profile among them.
    s.wait(backup->restore(enums::RestoreOption::all));
    EXPECT_TRUE(s.until([&] { return ids() == std::set<std::int64_t>{kept.id}; }));
    EXPECT_EQ(testUrl(), "http://backed-up/");
    EXPECT_FALSE(systemProxy());
    EXPECT_EQ(s.c->read(currentProfileIdProvider), kept.id);
    EXPECT_FALSE(fs::exists(paths.restoreDirPath()));

    // An archive that is not one: the message, nothing changed.
    common::safeWriteAsString(paths.backupFilePath(), "not an archive");
    // Expected to fail, so the test polls for its end and then asks for the failure, where a plain
    // wait would be meant for a result.
    auto broken = backup->restore(enums::RestoreOption::all);
    EXPECT_TRUE(s.until([&] { return broken.done(); }));
    EXPECT_TRUE(broken.failedAlready());
    EXPECT_EQ(ids(), std::set<std::int64_t>{kept.id});
    EXPECT_FALSE(fs::exists(paths.restoreDirPath()));
}

TEST(ScriptExt, PathContentAndSave) {
    common::TestApp();
    TestState s{nullptr, models::Config{}};
    // The time starts at zero, so any stamp set by the save shows as greater.
    const models::Script script{.id = 777, .label = "s", .lastUpdateTime = models::DateTime::fromMicros(0)};
    EXPECT_EQ(s.wait(FromFuture(models::ScriptExt::path(script))), common::appPath().scriptsDirPath() / "777.js");
    // A script whose file does not exist gives no content; that is not an error.
    EXPECT_EQ(s.wait(FromFuture(models::ScriptExt::content(script))), std::nullopt);
    // The script passed in is const and stays as it was: the new time is only in the returned one,
    // which the caller has to keep.
    const models::Script saved = s.wait(FromFuture(models::ScriptExt::save(script, "const main = (c) => c")));
    EXPECT_EQ(saved.id, 777);
    EXPECT_GT(saved.lastUpdateTime.micros, 0);
    EXPECT_EQ(s.wait(FromFuture(models::ScriptExt::content(script))), "const main = (c) => c");
}

// The process's end as a test sees it: the watchdog's call, waited for as an event.
struct Ending {
    std::mutex m;
    std::condition_variable cv;
    bool forced = false;
    void force() {
        std::lock_guard lock(m);
        forced = true;
        cv.notify_all();
    }
    // Returns at once if the call came before the wait, since the flag is checked first. Gives
    // false after a minute, so a watchdog that never fires fails the test and does not hang it.
    bool waitForced() {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::minutes(1), [&] { return forced; });
    }
};

TEST(SystemExitCoordinator, OneSequenceForTwoRequests) {
    common::TestApp();
    // Declared before the coordinator, which refers to it, and so destroyed after it.
    Ending ending;
    int cleanups = 0, closes = 0, exits = 0;
    // Every step is ready at once, so the whole run ends without the event loop being turned.
    SystemExitCoordinator exit(
        std::chrono::minutes(1), [] { return Deferred<void>::ready(); },
        [&] {
            ++closes;
            return Deferred<void>::ready();
        },
        [&] {
            ++exits;
            return Deferred<void>::ready();
        },
        [&] { ending.force(); });
    auto first = exit.exit([&] {
        ++cleanups;
        return Deferred<void>::ready();
    });
    auto second = exit.exit([&] {
        ++cleanups;
        return Deferred<void>::ready();
    });
    // The second request gets the first one's result, not a new run; its own cleanup is never
    // called, hence the count of one.
    EXPECT_TRUE(first == second);
    EXPECT_TRUE(first.done());
    EXPECT_EQ(cleanups, 1);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(exits, 1);
}

TEST(SystemExitCoordinator, AHungCoreCloseStillEndsTheProcess) {
    common::TestApp();
    Ending ending;
    Deferred<void> hung;  // never completes
    int exits = 0;
    // Copies of a Deferred share one state, so the close waits on the very `hung` that the test
    // completes later.
    SystemExitCoordinator exit(
        SystemAction::kExitTimeout, [] { return Deferred<void>::ready(); }, [hung] { return hung; },
        [&] {
            ++exits;
            return Deferred<void>::ready();
        },
        [&] { ending.force(); });
    auto run = exit.exit([] { return Deferred<void>::ready(); });
    // The event loop is not even turned: the watchdog thread ends the process by itself.
    EXPECT_TRUE(ending.waitForced());
    // The forced end does not complete the run or skip ahead to the exit step, which still waits
    // for the close.
    EXPECT_FALSE(run.done());
    EXPECT_EQ(exits, 0);
    // Let the steps end, as the process would have.
    hung.complete();
    EXPECT_TRUE(run.done());
    EXPECT_EQ(exits, 1);
}

// The coordinator goes (with its action, at the app's end) while the core's close still runs: the
// close's end touches nothing of it and starts no further step.
TEST(SystemExitCoordinator, ACloseEndingAfterTheCoordinatorWentRunsNothingMore) {
    common::TestApp();
    Deferred<void> hung;
    int exits = 0, forced = 0;
    // Held by pointer, so the test can destroy it in the middle of a run.
    auto exit = std::make_unique<SystemExitCoordinator>(
        std::chrono::minutes(1), [] { return Deferred<void>::ready(); }, [hung] { return hung; },
        [&] {
            ++exits;
            return Deferred<void>::ready();
        },
        [&] { ++forced; });
    // The run stops at the close, and the minute's limit is far longer than the test, so the
    // watchdog has no part in what follows.
    auto run = exit->exit([] { return Deferred<void>::ready(); });
    EXPECT_FALSE(run.done());
    exit.reset();
    hung.complete();
    // The run still completes, so nobody waiting on it is left hanging, but the exit step after
    // the close is not started.
    EXPECT_TRUE(run.done());
    EXPECT_EQ(exits, 0);
    EXPECT_EQ(forced, 0);
}

}  // namespace
}  // namespace app::providers::actions::testing
