// The tools screens' view-models against real peers, through the app's state and actions: backups
// to and restores from apache2's mod_dav with Digest, and geodata updates by the real core from
// nginx.

#include <gtest/gtest.h>

#include <zip.h>

#include <cstdio>
#include <fstream>

#include "app/common/dav_test_server.h"
#include "app/common/qt_test_support.h"
#include "app/manager/core_manager_state.h"
#include "app/providers/actions/test_app.h"
#include "app/views/tools/rules.h"
#include "app/views/tools/view_models.h"
#include "tests/support/geodata_writers.h"
#include "tests/support/nginx.h"
#include "tests/support/ports.h"

namespace app::views::tools {
namespace {

namespace fs = std::filesystem;
namespace p = app::providers;
namespace a = app::providers::actions;
namespace dav = app::common::dav_testing;
using a::testing::TestState;

// Lists entries in archive order. An archive that cannot be opened gives an empty list, so callers
// check the size, or use at(), before relying on an entry.
std::vector<std::string> ZipNames(const fs::path& archive) {
    std::vector<std::string> names;
    int code = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    if (!zip) return names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i)
        names.emplace_back(zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW));
    zip_close(zip);
    return names;
}

// Returns void because the ASSERT macros need it. A failed one leaves only this function, not the
// test that called it.
void WriteZip(const fs::path& archive, const std::vector<std::pair<std::string, std::string>>& entries) {
    fs::remove(archive);
    int code = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(zip, nullptr);
    for (const auto& [name, data] : entries) {
        // The last argument 0 leaves the buffer with the caller. libzip reads it only when the
        // archive is closed, so `entries` must stay alive until then; binding by reference avoids
        // pointing into a loop copy.
        zip_source_t* source = zip_source_buffer(zip, data.data(), data.size(), 0);
        ASSERT_GE(zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_RAW), 0) << zip_strerror(zip);
    }
    // Entries are written to disk here, so this is where a write error would show.
    ASSERT_EQ(zip_close(zip), 0);
}

// The address is built from the id, so profiles with different ids never share one.
models::Profile P(std::int64_t id, std::string label) {
    return models::Profile{.id = id, .label = std::move(label), .url = "https://sub.example/" + std::to_string(id)};
}

// Keeps the provider's order, which the restore test relies on when it expects {102, 101}.
std::vector<std::int64_t> ProfileIds(TestState& s) {
    std::vector<std::int64_t> ids;
    for (const auto& profile : s.c->read(p::profilesProvider)) ids.push_back(profile.id);
    return ids;
}

// The screen's model over apache2, with the test's record of what each run ended with.
struct DavScreen {
    // The network replies arrive on the application's loop.
    bool app = (common::TestApp(), true);
    // No core is attached, as backups need only the state and the database. Declared before the
    // model, which is built on its container, and so destroyed after it.
    TestState s{nullptr, models::Config{}};
    BackupModel model{*s.c};
    std::vector<std::pair<std::string, bool>> done;
    DavScreen() {
        // The backup reads the database where the app keeps it, in the home directory.
        const fs::path inHome = common::appPath().databasePath();
        std::error_code ec;
        // A link cannot be created over an existing name, so whatever an earlier test left there
        // goes first.
        fs::remove(inHome, ec);
        fs::create_symlink(s.db.file(), inHome);
        // Connected before any operation starts, so no result is missed. The handler keeps `this`,
        // so the object has to stay where it was built.
        QObject::connect(&model, &BackupModel::done,
                         [this](const QString& op, bool ok) { done.emplace_back(op.toStdString(), ok); });
    }
    // Binds the account and waits for its check to end.
    std::string bind(const std::string& uri, const std::string& password) {
        EXPECT_TRUE(model.submitDav(QString::fromStdString(uri), dav::kUser, QString::fromStdString(password)));
        // Pushes the new account through to the model, so that "checking" can be seen before the
        // server's answer is waited for.
        s.c->flush();
        EXPECT_EQ(model.connection(), "checking");
        EXPECT_TRUE(s.until([&] { return model.connection() != "checking"; }));
        return model.connection().toStdString();
    }
    // Runs one operation to its end; whether it succeeded.
    template <class F>
    bool run(F start) {
        // Counted before the start, because an operation may report its end while start() is still
        // running. Waiting for the count to grow covers both that and a later signal.
        const std::size_t before = done.size();
        start();
        EXPECT_TRUE(s.until([&] { return done.size() > before; }));
        // The size is tested again because the wait may have given up, and back() on an empty
        // vector is undefined.
        return done.size() > before && done.back().second;
    }
    // An empty text when nothing was shown, so a comparison fails instead of reading past the end.
    std::string lastDialog() const { return s.shown.empty() ? "" : s.shown.back().text; }
};

TEST(BackupWithWebDAV, BacksUpToTheServerAndRestoresADeletedProfile) {
    std::string why;
    auto apache = dav::Apache::Start(9, &why);
    // A machine where the server cannot start skips the test with the reason instead of failing
    // it.
    if (!apache) GTEST_SKIP() << why;
    DavScreen screen;
    auto& s = screen.s;

    EXPECT_EQ(screen.bind(apache->Url("/digest/"), "wrong password"), "unreachable");
    // Same address, other password: that alone has the account checked again, and the result
    // replaces the earlier one.
    EXPECT_EQ(screen.bind(apache->Url("/digest/"), dav::kPassword), "reachable");

    auto profiles = s.get<p::Profiles>(p::profilesProvider);
    profiles->put(P(101, "Work"));
    profiles->put(P(102, "Home"));
    // The list is filled from the database, so wait until both profiles show before backing them
    // up.
    ASSERT_TRUE(s.until([&] { return ProfileIds(s).size() == 2u; }));

    ASSERT_TRUE(screen.run([&] {
        screen.model.backupToDav();
        // Read inside the start, before the loop turns, so it shows that the model is busy from
        // the call on and not only once the transfer runs.
        EXPECT_TRUE(screen.model.busy());
    }));
    EXPECT_EQ(screen.lastDialog(), "Backup successful");
    EXPECT_EQ(s.shown.back().detail, "Backup");
    // Looked up in the server's own folder, so the archive is judged without going through the
    // client that sent it.
    const fs::path uploaded = apache->Files() / "digest" / "zelk-varnel" / "backup.zip";
    const auto names = ZipNames(uploaded);
    // Stops the test before the two index reads if the archive is missing or too short.
    ASSERT_GE(names.size(), 2u) << uploaded;
    EXPECT_EQ(names[0], "database.sqlite");
    EXPECT_EQ(names[1], "config.json");

    // Only 101 goes, so the restore has one profile to bring back and one that already exists and
    // must not appear twice.
    s.wait(profiles->del(101));
    ASSERT_TRUE(s.until([&] { return ProfileIds(s) == std::vector<std::int64_t>{102}; }));
    // The settings come back with all data: the strategy the backup held.
    screen.model.setStrategy("override");
    ASSERT_TRUE(screen.run([&] { screen.model.restoreFromDav("all"); }));
    EXPECT_EQ(screen.lastDialog(), "Restore successful");
    // As stored: each new profile first.
    EXPECT_TRUE(s.until([&] { return ProfileIds(s) == std::vector<std::int64_t>{102, 101}; }));
    // "override" was set after the backup was made, so this value can only have come out of the
    // archive.
    EXPECT_EQ(screen.model.strategy(), "compatible");
    // The folder the archive was unpacked into must not be left behind.
    EXPECT_FALSE(fs::exists(common::appPath().restoreDirPath()));
    // The end of an operation may be signalled before the busy mark is cleared, so this is waited
    // for, not read once.
    EXPECT_TRUE(s.until([&] { return !screen.model.busy(); }));
}

TEST(BackupWithWebDAV, BadAnswersAndArchivesShowAnErrorAndChangeNothing) {
    std::string why;
    auto apache = dav::Apache::Start(9, &why);
    if (!apache) GTEST_SKIP() << why;
    DavScreen screen;
    auto& s = screen.s;
    auto profiles = s.get<p::Profiles>(p::profilesProvider);
    profiles->put(P(301, "Kept"));
    ASSERT_TRUE(s.until([&] { return ProfileIds(s).size() == 1u; }));

    // A server answering 500 to everything.
    EXPECT_EQ(screen.bind(apache->Url("/broken/"), dav::kPassword), "unreachable");
    EXPECT_FALSE(screen.run([&] { screen.model.backupToDav(); }));
    EXPECT_NE(screen.lastDialog().find("500"), std::string::npos) << screen.lastDialog();
    EXPECT_EQ(s.shown.back().detail, "Backup");
    EXPECT_FALSE(screen.run([&] { screen.model.restoreFromDav("all"); }));
    EXPECT_NE(screen.lastDialog().find("500"), std::string::npos) << screen.lastDialog();
    EXPECT_EQ(s.shown.back().detail, "Restore");

    // Needs a working server, so that the failures below come from the archives and not from the
    // connection.
    ASSERT_EQ(screen.bind(apache->Url("/digest/"), dav::kPassword), "reachable");
    const fs::path remote = apache->Files() / "digest" / "zelk-varnel";
    // No backup has succeeded in this test, so the folder is created by hand.
    fs::create_directories(remote);
    // Two levels up from a folder placed directly in the home directory, which is where the entry
    // named "../../escaped.txt" would lead.
    const fs::path outside = common::appPath().homeDirPath().parent_path() / "escaped.txt";
    // Each maker overwrites the same remote file, so it runs just before its restore. The last
    // archive is a valid zip that holds neither settings nor a database.
    const struct {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"not a zip", [&] { std::ofstream(remote / "backup.zip") << "<html>not an archive</html>"; }},
        {"a name leaving the folder",
         [&] { WriteZip(remote / "backup.zip", {{"config.json", R"({"version":1})"}, {"../../escaped.txt", "x"}}); }},
        {"an empty archive", [&] { WriteZip(remote / "backup.zip", {{"readme.txt", "x"}}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        // The count is taken per case, so a dialog left from the case before cannot satisfy the
        // checks.
        const std::size_t shown = s.shown.size();
        EXPECT_FALSE(screen.run([&] { screen.model.restoreFromDav("all"); }));
        ASSERT_GT(s.shown.size(), shown);
        EXPECT_EQ(s.shown.back().kind, "dialog");
        EXPECT_EQ(s.shown.back().detail, "Restore");
        EXPECT_FALSE(s.shown.back().text.empty());
        // The one profile from the start is still there, alone: a refused archive leaves the
        // stored data untouched.
        EXPECT_EQ(ProfileIds(s), std::vector<std::int64_t>{301});
        EXPECT_FALSE(fs::exists(outside));
        EXPECT_FALSE(fs::exists(common::appPath().restoreDirPath()));
    }
    EXPECT_TRUE(s.until([&] { return !screen.model.busy(); }));
}

TEST(BackupToAFile, SavesWhereThePickerSaysAndRestoresFromThePickedFile) {
    DavScreen screen;
    auto& s = screen.s;
    const fs::path saved = common::appPath().homeDirPath().parent_path() / "picked-backup.zip";
    // Removes a file left by an earlier run, so the archive read below is the one made here.
    fs::remove(saved);
    std::optional<fs::path> picked;
    std::string proposed;
    // The first function stands in for the save dialog: it gets a proposed name and the finished
    // archive, and answers whether it was saved. The second stands in for the open dialog and
    // gives a path or none. Both see `picked` by reference, so assigning it later turns cancelling
    // into choosing.
    screen.model.setPickers({
        [&](std::string name, fs::path file) {
            proposed = name;
            if (!picked) return common::Deferred<bool>::ready(false);
            // Copied before the answer is given, so the saved archive does not depend on how long
            // the model keeps its own.
            fs::copy_file(file, *picked, fs::copy_options::overwrite_existing);
            return common::Deferred<bool>::ready(true);
        },
        [&] { return common::Deferred<std::optional<fs::path>>::ready(picked); },
    });
    auto profiles = s.get<p::Profiles>(p::profilesProvider);
    profiles->put(P(401, "Laptop"));
    ASSERT_TRUE(s.until([&] { return ProfileIds(s).size() == 1u; }));

    // The save dialog cancelled: no message.
    EXPECT_FALSE(screen.run([&] { screen.model.backupToFile(); }));
    EXPECT_TRUE(s.shown.empty());
    EXPECT_EQ(proposed, common::getBackupFileName());

    picked = saved;
    ASSERT_TRUE(screen.run([&] { screen.model.backupToFile(); }));
    EXPECT_EQ(screen.lastDialog(), "Backup successful");
    // at() throws on an empty list, so an unreadable archive fails the test instead of being
    // indexed.
    EXPECT_EQ(ZipNames(saved).at(0), "database.sqlite");

    // Empties the list first, so that 401 can only return from the picked file.
    s.wait(profiles->del(401));
    ASSERT_TRUE(s.until([&] { return ProfileIds(s).empty(); }));
    ASSERT_TRUE(screen.run([&] { screen.model.restoreFromFile("onlyProfiles"); }));
    EXPECT_EQ(screen.lastDialog(), "Restore successful");
    EXPECT_TRUE(s.until([&] { return ProfileIds(s) == std::vector<std::int64_t>{401}; }));
    fs::remove(saved);
}

// ---- Geodata through the real core ----

TEST(ResourcesWithTheCore, SyncDownloadsFromNginxThenFindsNothingNew) {
    tests::support::TempDir root;
    // The smallest useful profile: one rule that sends everything out directly, so no proxy is
    // needed.
    std::ofstream(root.Path() / "direct.yaml") << "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";
    // Larger than the database a new home starts with, so the size chip changes.
    tests::support::MmdbWriter country("GeoLite2-Country");
    // The second byte runs from 1 to 199 under a 16-bit prefix, which makes 199 separate networks.
    for (int i = 1; i < 200; ++i) {
        country.Insert(std::string{10, static_cast<char>(i), 0, 0}, 16,
                       tests::support::MmdbValue::M({{"country", tests::support::MmdbValue::M(
                                                                   {{"iso_code", tests::support::MmdbValue::Str("ZZ")}})}}));
    }
    // Kept in memory as well, because its size is what the downloaded file and the row are
    // compared with.
    const std::string served = country.Build();
    std::ofstream(root.Path() / "country.db", std::ios::binary) << served;
    auto nginx = tests::support::Nginx::Start(root.Path());
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();
    const std::string base = (*nginx)->Url("/");

    a::testing::RealCore core;
    models::Config config;
    // Refers to the field assigned next. The copy on the right is complete before the assignment,
    // so reading through the reference there is fine.
    const auto& patch = config.patchVarnelConfig;
    // Free ports for the proxy and for DNS, so the core does not collide with another one on the
    // machine.
    config.patchVarnelConfig = patch.copyWith(
        {.mixedPort = tests::support::FreePort(),
         .dns = patch.dns.copyWith({.listen = "127.0.0.1:" + std::to_string(tests::support::FreePort())})});
    TestState s(core.controller.get(), config);
    // Bound before the core starts, so its first events already reach the state.
    manager::CoreManagerBinding binding(*s.c, manager::actionDeps(*s.c), core.events);
    s.wait(s.get<a::CoreAction>(a::coreActionProvider)->startCore());
    s.wait(s.get<a::ProfilesAction>(a::profilesActionProvider)->addProfileFormURL(base + "direct.yaml"));
    // Applying below needs a profile in the list, and the list follows the database with a delay.
    ASSERT_TRUE(s.until([&] { return s.c->read(p::profilesProvider).size() == 1u; }));

    ResourcesModel model(*s.c);
    // The address the test points at the local server, as the edit dialog stores it.
    model.submitUrl("MMDB", QString::fromStdString(base + "country.db"));
    // Settles the edited address in the state first, so the forced apply that follows passes it to
    // the core before the sync.
    s.c->flush();
    auto setup = s.get<a::SetupAction>(a::setupActionProvider);
    ASSERT_TRUE(s.wait(setup->applyProfile(a::ApplyOptions{.force = true})));

    model.sync("MMDB");
    EXPECT_TRUE(s.until([&] { return s.noticed("MMDB updated"); }));
    // The notice may come before the mark is cleared, so each is waited for separately.
    EXPECT_TRUE(s.until([&] { return !model.resource("MMDB")["updating"].toBool(); }));
    const fs::path file = common::appPath().homeDirPath() / "GEOIP.halvectdb";
    // Equal sizes show that the served file has replaced the smaller one the home started with.
    EXPECT_EQ(fs::file_size(file), served.size());
    const QVariantMap row = model.resource("MMDB");
    EXPECT_TRUE(row["exists"].toBool());
    // Uses the row's own formatting rule, so the test need not know the size in advance.
    EXPECT_EQ(row["size"].toString().toStdString(), FileSizeText(static_cast<std::int64_t>(served.size())));
    EXPECT_EQ(row["age"].toString(), "Just now");

    // Drops the first run's notices; otherwise the old "MMDB updated" would still be found by the
    // check that it was not shown again.
    s.shown.clear();
    model.sync("MMDB");
    EXPECT_TRUE(s.until([&] { return s.noticed("MMDB is already up to date"); }));
    EXPECT_FALSE(s.noticed("MMDB updated"));
    // Only the resource asked for was marked.
    EXPECT_FALSE(model.resource("ASN")["updating"].toBool());
}

}  // namespace
}  // namespace app::views::tools
