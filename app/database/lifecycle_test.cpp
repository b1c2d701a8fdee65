// Opening: upgrades of version 1 and 2 files made here with the sqlite3 tool, files that are no
// database or are damaged, and a writer killed in the middle of a batch.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/common/paths.h"
#include "app/common/qt_test_support.h"
#include "app/database/db_test_support.h"
#include "app/database/migration.h"

extern char** environ;

namespace app::database {
namespace {

using testing::DatabaseTest;
using testing::ReadFile;
using testing::Sqlite3;

// The tables of a version-1 file: profiles without `match_target`, rules as texts.
std::string VersionOneTables(bool withRules = true) {
    // Apart from `match_target`, the columns come from the present ProfilesTable, so a column
    // added there later also lands in these version-1 files unless it is left out here too.
    std::vector<ColumnDef> profileColumns;
    for (const auto& c : ProfilesTable::columns())
        if (c.name != "match_target") profileColumns.push_back(c);
    std::string sql = CreateTableStatement("profiles", profileColumns, "id") + "\n" +
                      ScriptsTable::entity().createStatement + "\n";
    if (withRules)
        sql += R"(CREATE TABLE "rules" ("id" INTEGER NOT NULL, "value" TEXT NOT NULL, PRIMARY KEY ("id"));)"
               "\n";
    sql += ProfileRuleLinksTable::entity().createStatement + "\n";
    return sql;
}

// The column list leaves out `match_target`, so the same insert works on tables with and without
// that column.
constexpr const char* kProfileRow =
    "INSERT INTO profiles (id, label, url, overwrite_type, auto_update_duration_millis, auto_update, "
    "selected_map, "
    "unfold_set, \"order\") VALUES (1, 'Home', 'https://example.com/sub', 'standard', 86400000, 1, "
    "'{\"g\":\"a\"}', "
    "'[]', 0);\n";

// Gives one name per line in alphabetical order and an empty string when nothing matches, so
// expected values have to be written sorted.
std::string Names(const std::filesystem::path& file, const std::string& where) {
    return Sqlite3(file, "SELECT name FROM sqlite_schema WHERE " + where + " ORDER BY name;\n");
}

TEST_F(DatabaseTest, VersionOneFileIsUpgradedWithEveryRowKept) {
    db_.reset();
    // The fixture creates only the temporary directory, not `home`. The sqlite3 tool needs `home`
    // for the file, and Sqlite3() puts its input script there as well.
    std::filesystem::create_directories(file_.parent_path());
    Sqlite3(file_, VersionOneTables() + "PRAGMA user_version = 1;\n" + kProfileRow +
                       "INSERT INTO scripts VALUES (4, 'js', 1700000000);\n"
                       "INSERT INTO rules VALUES (10, 'DOMAIN-SUFFIX,example.com,DIRECT');\n"
                       "INSERT INTO rules VALUES (11, 'IP-CIDR,10.0.0.0/8,REJECT,no-resolve');\n"
                       "INSERT INTO rules VALUES (12, 'MATCH,Proxy');\n"
                       // Global links (no scene) with old keys, then two added links of profile 1.
                       "INSERT INTO profile_rule_mapping VALUES ('10', NULL, 10, NULL, 'a1');\n"
                       "INSERT INTO profile_rule_mapping VALUES ('12', NULL, 12, NULL, 'a5');\n"
                       "INSERT INTO profile_rule_mapping VALUES ('1_11_added', 1, 11, 'added', 'a0');\n"
                       "INSERT INTO profile_rule_mapping VALUES ('1_10_added', 1, 10, 'added', 'a0');\n");
    db_ = Open();

    const auto global = Get(db_->rulesDao().queryGlobalAddedRules());
    ASSERT_EQ(global.size(), 2u);
    // The larger old key comes first.
    EXPECT_EQ(global[0].id, 12);
    EXPECT_EQ(global[0].ruleAction, RuleAction::MATCH);
    EXPECT_EQ(global[0].ruleTarget, "Proxy");
    // The old keys are replaced: link 12 had 'a5' and now gets a0, while link 10 shows a1 because
    // it comes second, not because it had 'a1' before.
    EXPECT_EQ(global[0].order, "a0");
    EXPECT_EQ(global[1].id, 10);
    EXPECT_EQ(global[1].ruleAction, RuleAction::DOMAIN_SUFFIX);
    EXPECT_EQ(global[1].content, "example.com");
    EXPECT_EQ(global[1].order, "a1");
    // Equal old keys: the larger id first.
    const auto added = Get(db_->rulesDao().queryProfileAddedRules(1));
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0].id, 11);
    EXPECT_TRUE(added[0].noResolve);
    EXPECT_EQ(added[0].ruleTarget, "REJECT");
    // One sequence of keys runs on across the groups: the global links took a0 and a1, so the
    // added links of profile 1 get a2 and a3.
    EXPECT_EQ(added[0].order, "a2");
    EXPECT_EQ(added[1].order, "a3");

    const auto profiles = Get(db_->profilesDao().query());
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0].label, "Home");
    EXPECT_EQ(*profiles[0].selectedMap.find("g"), "a");
    EXPECT_FALSE(profiles[0].matchTarget);
    EXPECT_EQ(Get(db_->scriptsDao().query()).size(), 1u);

    Settle();
    EXPECT_EQ(Sqlite3(file_, "PRAGMA user_version;\n"), "3\n");
    EXPECT_EQ(Sqlite3(file_, "SELECT count(*) FROM pragma_table_info('rules') WHERE name = 'value';\n"),
              "0\n");
    EXPECT_EQ(
        Sqlite3(file_, "SELECT count(*) FROM pragma_table_info('profiles') WHERE name = 'match_target';\n"),
        "1\n");
    // SQLite stores no SQL text for the indexes it makes itself for keys, so `sql IS NOT NULL`
    // leaves those made by a CREATE INDEX.
    EXPECT_EQ(Names(file_, "type = 'index' AND sql IS NOT NULL"), "idx_rule_target\n");
    EXPECT_EQ(Names(file_, "name IN ('proxy_groups', 'icon_records')"), "icon_records\nproxy_groups\n");
    EXPECT_EQ(Sqlite3(file_, "PRAGMA integrity_check;\n"), "ok\n");
}

// Version 1 files with no `value` texts to convert: the upgrade must still reach version 3, leave
// a readable `rules` table and keep rows that are already split into columns. No explicit index is
// expected in either case, unlike after a real conversion.
TEST_F(DatabaseTest, VersionOneEdgeFiles) {
    struct Case {
        const char* what;
        std::string setup;
        const char* indexes;
    } cases[] = {
        {"no rules table", VersionOneTables(false), ""},
        {"rules converted already",
         VersionOneTables(false) + RulesTable::entity().createStatement +
             "\nINSERT INTO rules (id, rule_action, content) VALUES (3, 'GEOIP', 'CN');\n",
         ""},
    };
    for (const auto& c : cases) {
        db_.reset();
        // Each case starts from an empty directory; a file left by the case before would make the
        // CREATE TABLE statements fail.
        std::filesystem::remove_all(file_.parent_path());
        std::filesystem::create_directories(file_.parent_path());
        Sqlite3(file_, c.setup + "PRAGMA user_version = 1;\n");
        db_ = Open();
        const auto rules = Run([&](Executor& ex) { return Select(ex, db_->rules, ""); });
        Settle();
        EXPECT_EQ(Names(file_, "type = 'index' AND sql IS NOT NULL"), c.indexes) << c.what;
        EXPECT_EQ(Sqlite3(file_, "PRAGMA user_version;\n"), "3\n") << c.what;
        if (!rules.empty()) {
            EXPECT_EQ(rules[0].ruleAction, RuleAction::GEOIP) << c.what;
            EXPECT_EQ(rules[0].content, "CN") << c.what;
        }
    }
}

// Three files in turn: version 2 without the column gains it, version 2 that has it already must
// open without it being added twice, and version 7 is not given the column but has its version set
// to 3.
TEST_F(DatabaseTest, VersionTwoGainsOnlyMatchTargetAndNewerFilesOnlyTheVersion) {
    struct Case {
        int version;
        bool hasMatchTarget;
    } cases[] = {{2, false}, {2, true}, {7, false}};
    for (const auto& c : cases) {
        db_.reset();
        std::filesystem::remove_all(file_.parent_path());
        std::filesystem::create_directories(file_.parent_path());
        std::string setup;
        for (const auto& entity : allSchemaEntities()) setup += entity.createStatement + ";\n";
        if (!c.hasMatchTarget) setup += "ALTER TABLE profiles DROP COLUMN match_target;\n";
        Sqlite3(file_, setup + "PRAGMA user_version = " + std::to_string(c.version) + ";\n" + kProfileRow);
        db_ = Open();
        const auto profiles = Get(db_->profilesDao().query());
        ASSERT_EQ(profiles.size(), 1u);
        EXPECT_EQ(profiles[0].url, "https://example.com/sub");
        Settle();
        EXPECT_EQ(Sqlite3(file_, "PRAGMA user_version;\n"), "3\n");
        // Version 2 without the column gives added = true and a count of 1; version 7 has neither
        // flag true, so the count stays 0.
        const bool added = c.version <= 3;
        EXPECT_EQ(
            Sqlite3(file_,
                    "SELECT count(*) FROM pragma_table_info('profiles') WHERE name = 'match_target';\n"),
            (c.hasMatchTarget || added) ? "1\n" : "0\n")
            << c.version;
    }
}

// A file that is no database, and one whose pages are damaged: reported, left as they were, and
// the next statement tries again.
TEST_F(DatabaseTest, ForeignOrDamagedFilesAreReportedAndKept) {
    db_.reset();
    std::filesystem::create_directories(file_.parent_path());
    const std::string text = "not a database, just some text that is long enough to look like a header..";
    std::ofstream(file_) << text;
    db_ = Open();
    EXPECT_THROW(Get(db_->profilesDao().query()), DatabaseFileError);
    EXPECT_THROW(Get(db_->scriptsDao().query()), DatabaseFileError);
    Settle();
    EXPECT_EQ(ReadFile(file_), text);

    // A real file with enough rows for many pages, then garbage over its later pages.
    db_.reset();
    std::filesystem::remove(file_);
    db_ = Open();
    std::vector<Profile> many;
    // 300 labels of 200 characters make 60,000 bytes, well over the 32,768 that the size check
    // below asks for.
    for (int i = 0; i < 300; ++i)
        many.push_back(Profile{.id = i + 1, .label = std::string(200, 'x'), .url = "u" + std::to_string(i)});
    db_->profilesDao().setAll(List<Profile>(std::move(many))).get();
    db_.reset();
    std::string bytes = ReadFile(file_);
    ASSERT_GT(bytes.size(), 8 * 4096u);
    // Damage begins at byte 16,384, the start of the fifth 4096-byte block, so the header stays
    // valid and the file still looks like a database at first. From there every seventh byte is
    // overwritten.
    for (std::size_t i = 4 * 4096; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(0xA5 ^ (i & 0xff));
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << bytes;
    db_ = Open();
    try {
        Get(db_->profilesDao().query());
        FAIL() << "a damaged file opened";
    } catch (const DatabaseFileError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr(file_.string()));
    }
    Settle();
    EXPECT_EQ(ReadFile(file_), bytes);
}

// The child side of the kill test: runs a batch that stops half-way and says so.
TEST(DatabaseKill, ChildWriter) {
    const char* file = std::getenv("ZV_DB_KILL_FILE");
    const char* fd = std::getenv("ZV_DB_KILL_FD");
    // In an ordinary run of the whole test binary the variables are unset and this test skips; the
    // parent test sets them for its child.
    if (!file || !fd) GTEST_SKIP() << "run by DatabaseTest.KilledWriterLeavesThePreviousState";
    Database db([path = std::filesystem::path(file)] { return path; });
    db.batch([&](Batch& b) {
          std::vector<Profile> profiles;
          // Ids 100 to 299 are apart from the parent's 1 and 2, so a committed batch would show up
          // as different rows.
          for (int i = 0; i < 200; ++i) profiles.push_back(Profile{.id = 100 + i, .label = "new", .url = ""});
          db.profilesDao().setAllWithBatch(b, List<Profile>(std::move(profiles)));
          // Added after the profile statements, so the byte is sent once those have run and while
          // the batch is still uncommitted.
          b.custom([&](Executor&) {
              const char ready = '!';
              // If the byte cannot be sent, the child dies, which closes its end of the pipe and
              // lets the parent's read return.
              if (write(std::atoi(fd), &ready, 1) != 1) std::abort();
              // Holds the transaction open until the parent's SIGKILL; returning from here would
              // let the batch commit.
              pause();
          });
      }).get();
}

TEST_F(DatabaseTest, KilledWriterLeavesThePreviousState) {
    db_->profilesDao()
        .setAll(List<Profile>{Profile{.id = 1, .label = "a"}, Profile{.id = 2, .label = "b"}})
        .get();
    db_.reset();

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string fileEnv = "ZV_DB_KILL_FILE=" + file_.string();
    // The child inherits the descriptor under the same number, as posix_spawn is given no file
    // actions, so the number can travel as text.
    const std::string fdEnv = "ZV_DB_KILL_FD=" + std::to_string(fds[1]);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(fileEnv.c_str()));
    env.push_back(const_cast<char*>(fdEnv.c_str()));
    env.push_back(nullptr);
    // Starts this same test binary again, and the filter confines it to ChildWriter. The /proc
    // path ties the test to Linux.
    char self[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=DatabaseKill.ChildWriter";
    char* argv[] = {self, filter, nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self, nullptr, nullptr, argv, env.data()), 0);
    // The parent's copy of the write end has to go: while it is open, a child that dies early
    // would leave the read below waiting forever instead of returning 0.
    close(fds[1]);
    char ready = 0;
    ASSERT_EQ(read(fds[0], &ready, 1), 1) << "the child did not reach the middle of its batch";
    close(fds[0]);
    // The batch's 200 upserts and its delete have run and sit in the uncommitted transaction.
    EXPECT_TRUE(std::filesystem::exists(file_.string() + "-journal"));
    // SIGKILL cannot be caught, so the child gets no chance to roll back or to close the file.
    kill(child, SIGKILL);
    int status = 0;
    // Once waitpid returns, the child is gone and its file locks with it, so the reopening below
    // cannot run into them.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    db_ = Open();
    // This first statement opens the file, where SQLite finds the leftover journal and uses it to
    // undo the unfinished transaction.
    const auto profiles = Get(db_->profilesDao().query());
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_EQ(profiles[0].label, "a");
    EXPECT_EQ(profiles[1].label, "b");
    Settle();
    EXPECT_EQ(Sqlite3(file_, "PRAGMA integrity_check;\n"), "ok\n");
}

// The process-wide instance over the path service's `database.sqlite`, opened by its first
// statement, delivering on the application's thread; the start-up migration over it and the
// process-wide preferences, converting in a background worker.
TEST(ProcessDatabase, MigratesIntoTheHomeDirectorysFileAndDeliversOnTheApplicationThread) {
    const auto dir = testing::MakeTempDir();
    // Must come before appPath() resolves the home directory. If another test in this process did
    // that first, the variable has no effect and the comparison below skips the test.
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    const auto home = common::appPath().homeDirPath();
    if (home != dir / "tovisk" / "zelk-varnel")
        GTEST_SKIP() << "the path service was resolved before this test";
    const auto file = home / "database.sqlite";

    Database& db = Database::_database();
    EXPECT_EQ(&db, &Database::_database());
    EXPECT_FALSE(std::filesystem::exists(file)) << "opened before its first statement";

    const std::string legacy =
        R"({"proxiesStyle":{},"currentProfileId":"p1","profiles":[{"id":"p1","label":"Old",)"
        R"("autoUpdateDuration":1000000}]})";
    std::ofstream(home / "shared_preferences.json") << nlohmann::json{{"appdata.config", legacy}}.dump();
    std::filesystem::create_directories(home / "profiles");
    std::ofstream(home / "profiles" / "p1.yaml") << "proxies: []\n";
    const models::Config record = Migration().run();
    ASSERT_TRUE(record.currentProfileId);
    const std::int64_t id = *record.currentProfileId;
    EXPECT_EQ(ReadFile(home / "profiles" / (std::to_string(id) + ".yaml")), "proxies: []\n");

    common::TestApp();
    std::thread::id deliveredOn;
    bool done = false;
    db.get(db.profilesDao().query()).then([&](const List<Profile>& profiles) {
        // A failed ASSERT leaves only this lambda; `done` then stays false and the check after the
        // loop fails the test.
        ASSERT_EQ(profiles.size(), 1u);
        EXPECT_EQ(profiles[0].id, id);
        deliveredOn = std::this_thread::get_id();
        done = true;
    });
    // The callback arrives as a queued event, so this thread has to keep processing events. The
    // limit is 2000 rounds of 5 ms, about ten seconds.
    for (int i = 0; i < 2000 && !done; ++i) common::Spin(std::chrono::milliseconds(5));
    ASSERT_TRUE(done);
    EXPECT_EQ(deliveredOn, std::this_thread::get_id());

    // The static instance lives until exit, so its file is closed by hand before the tool reads it
    // and the directory is removed.
    db.close().get();
    EXPECT_EQ(Sqlite3(file, "PRAGMA user_version;\n"), "3\n");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace app::database
