// The backup archive on disk: what a backup holds (listed with unzip), its restore into a fresh
// home directory in both strategies, archives of the oldest layout, and hostile or broken archives,
// which are refused before anything outside the restore folder changes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <sqlite3.h>
#include <zip.h>

#include <nlohmann/json.hpp>

#include "app/common/log.h"
#include "app/common/qt_test_support.h"
#include "app/database/backup.h"
#include "app/database/database.h"
#include "app/common/test_files.h"
#include "app/database/db_test_support.h"
#include "app/enum/errors.h"
#include "app/models/config.h"

namespace app::database {
namespace {

namespace fs = std::filesystem;
using common::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MakeTempDir;
using testing::Output;
using testing::ReadFile;
using ::testing::UnorderedElementsAre;

// Missing parent folders are made first, because an output stream creates none and would fail
// without a word. The stream is a temporary that closes at the end of its statement, so the file
// is complete when the function returns. An existing file is replaced.
void Write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Splits at newlines without adding an empty last element for a closing newline: "a\nb\n" gives
// "a" and "b". An empty line in the middle is kept. Without a closing newline, `end` becomes the
// text's size, so `start` moves past it and the loop ends.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// An entry of a hand-made archive: any name, kind (Unix mode) and compression, and optionally a
// size in its headers other than its real one. "\x7f" in a name becomes a NUL in the file.
struct ZipEntry {
    // Also the key by which `MakeZip` finds the entry's headers again when it patches the finished
    // file.
    std::string name;
    std::string data;
    // File type and permissions as in `st_mode`: 0100644 is a regular file, 0120777 a symbolic
    // link whose target is then `data`.
    std::uint32_t mode = 0100644;
    bool deflate = true;
    // Replaces only the uncompressed size in the headers; the data, its compressed size and its
    // checksum stay true.
    std::optional<std::uint32_t> claimedSize = std::nullopt;
};

// ZIP numbers are little-endian, so the low byte goes first: 100 is written as 64 00 00 00 in hex.
// The caller must leave four bytes from `at` on.
void Put32(std::string& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
// The bytes go through an unsigned type first, since a plain `char` of 0x80 or more could be
// negative and would spoil the upper bits of the result.
std::uint32_t Get16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint8_t>(bytes[at]) | (static_cast<std::uint8_t>(bytes[at + 1]) << 8);
}

// Archives that no writer of the app would make: written with libzip, then patched.
void MakeZip(const fs::path& archive, const std::vector<ZipEntry>& entries) {
    fs::remove(archive);
    int code = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    // A failed ASSERT leaves only this function, which must return void for it; the calling test
    // carries on with whatever archive is there.
    ASSERT_NE(zip, nullptr);
    for (const auto& e : entries) {
        // The last argument 0 leaves the buffer with its owner: libzip reads it only when the
        // archive is closed, so `entries` has to outlive `zip_close`.
        zip_source_t* source = zip_source_buffer(zip, e.data.data(), e.data.size(), 0);
        const zip_int64_t i = zip_file_add(zip, e.name.c_str(), source, ZIP_FL_ENC_RAW);
        ASSERT_GE(i, 0) << zip_strerror(zip);
        const auto index = static_cast<zip_uint64_t>(i);
        zip_set_file_compression(zip, index, e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
        // The Unix mode sits in the upper 16 bits of the external attributes, and the Unix system
        // mark tells a reader to look for it there. This is how an entry becomes a link.
        zip_file_set_external_attributes(zip, index, 0, ZIP_OPSYS_UNIX, e.mode << 16);
    }
    // Compression and writing happen here, so the patching below has to wait for the close.
    ASSERT_EQ(zip_close(zip), 0);
    std::string bytes = ReadFile(archive);
    // Local headers keep the name at 30 and the size at 22, directory entries at 46 and 24.
    auto patch = [&](std::string_view signature, std::size_t nameLengthAt, std::size_t nameAt,
                     std::size_t sizeAt, const std::string& name, std::uint32_t size) {
        // Walks through every place where the signature occurs and changes the size only where the
        // name after that header is the wanted one, so the other entries keep their true sizes.
        for (std::size_t i = bytes.find(signature); i != std::string::npos;
             i = bytes.find(signature, i + 4)) {
            if (bytes.compare(i + nameAt, Get16(bytes, i + nameLengthAt), name) == 0 &&
                Get16(bytes, i + nameLengthAt) == name.size())
                Put32(bytes, i + sizeAt, size);
        }
    };
    for (const auto& e : entries) {
        if (e.claimedSize) {
            // Both headers get the same claim, the one before the data and the one in the central
            // directory, so a reader finds no disagreement between them, only between claim and
            // content.
            patch(std::string_view("PK\x03\x04", 4), 26, 30, 22, e.name, *e.claimedSize);
            patch(std::string_view("PK\x01\x02", 4), 28, 46, 24, e.name, *e.claimedSize);
        }
        std::string withNul = e.name;
        std::replace(withNul.begin(), withNul.end(), '\x7f', '\0');
        for (std::size_t i = bytes.find(e.name); withNul != e.name && i != std::string::npos;
             i = bytes.find(e.name, i + 1))
            bytes.replace(i, e.name.size(), withNul);
    }
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
}

// Every file below `dir` with its content, the restore folder and the archive left out.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
    // A sorted map makes two snapshots comparable whatever order the directory is walked in.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = e.path().lexically_relative(dir).generic_string();
        // The test is on the path relative to `dir`, so everything whose top name begins with
        // "restore" is left out. Folders are not recorded themselves, only the regular files in
        // them.
        if (rel.starts_with("restore") || rel == "backup.zip" || !e.is_regular_file()) continue;
        files[rel] = ReadFile(e.path());
    }
    return files;
}

// A home directory of its own (the path service's layout below a temporary folder) and its
// database.
class Home {
  public:
    Home() : root_(MakeTempDir()) {
        // The callbacks hold a copy of the root path, not a pointer to this object, so a copy of
        // `folders_` handed to a background task does not depend on the `Home` staying in place.
        folders_.applicationSupportRoot = [root = root_] { return root / "data"; };
        folders_.productNames = [] { return std::pair<std::string, std::string>("tovisk", "zelk-varnel"); };
        folders_.temporary = [root = root_] { return root / "tmp"; };
        folders_.downloads = [] { return std::nullopt; };
        folders_.executable = [] { return fs::read_symlink("/proc/self/exe"); };
        paths_ = std::make_unique<common::AppPath>(folders_);
        // The path is worked out once, here, and the callback returns that copy from then on.
        db_ = std::make_unique<Database>([file = paths_->databasePath()] { return file; });
    }
    ~Home() {
        // The database goes first, so that its file is no longer in use when the folder is
        // deleted. The removal takes an error code because a destructor must not throw.
        db_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    common::AppPath& paths() { return *paths_; }
    const common::PlatformFolders& folders() const { return folders_; }
    Database& db() { return *db_; }
    fs::path dir() { return paths_->homeDirPath(); }

  private:
    // Declared first, since the constructor body builds the folders, the paths and the database
    // from it in that order.
    fs::path root_;
    common::PlatformFolders folders_;
    std::unique_ptr<common::AppPath> paths_;
    std::unique_ptr<Database> db_;
};

// The address ends in the id, so profiles made here differ in more than their label.
Profile P(std::int64_t id, std::string label) {
    return Profile{.id = id, .label = std::move(label), .url = "https://sub.example/" + std::to_string(id)};
}

struct Rows {
    List<Profile> profiles;
    List<Script> scripts;
    List<Rule> rules;
    List<ProfileRuleLink> links;
    List<ProxyGroup> groups;
};

// The ids refer to each other: one link ties rule 302 to profile 101, the other has no profile,
// and the group belongs to profile 101. The profile and script ids are also the base names of the
// documents the backup test writes, such as "101.yaml" and "201.js".
Rows Sample() {
    return Rows{
        List<Profile>{P(101, "Work"), P(102, "Home")},
        List<Script>{Script{201, "filter", common::DateTime::fromMicros(1700000000000000)}},
        List<Rule>{Rule::parse("DOMAIN,ads.example,REJECT", 301), Rule::parse("MATCH,DIRECT", 302)},
        List<ProfileRuleLink>{{std::nullopt, 301, std::nullopt, "a0"}, {101, 302, RuleScene::added, "a0"}},
        List<ProxyGroup>{ProxyGroup{.profileId = 101,
                                    .id = 401,
                                    .name = "Auto",
                                    .type = enums::GroupType::URLTest,
                                    .proxies = StrList{"a", "b"},
                                    .order = "a0"}},
    };
}

Rows Read(Database& db) {
    // The lambda holds `db` by reference, which is sound because the closing `get` waits until the
    // work is done.
    return db
        .run([&db](Executor& ex) {
            Rows rows;
            rows.profiles = db.profilesDao().query().run(ex);
            rows.scripts = db.scriptsDao().query().run(ex);
            std::vector<Rule> rules;
            // Ordering by id gives rules, links and groups a fixed order, so lists read from two
            // databases can be compared element by element.
            for (const auto& r : Select(ex, db.rules, "ORDER BY id")) rules.push_back(RawRuleExt::toRule(r));
            rows.rules = List<Rule>(std::move(rules));
            std::vector<ProfileRuleLink> links;
            for (const auto& r : Select(ex, db.profileRuleLinks, "ORDER BY id"))
                links.push_back(RawProfileRuleLinkExt::toLink(r));
            rows.links = List<ProfileRuleLink>(std::move(links));
            std::vector<ProxyGroup> groups;
            for (const auto& r : Select(ex, db.proxyGroups, "ORDER BY id"))
                groups.push_back(RawProxyGroupExt::toProxyGroup(r));
            rows.groups = List<ProxyGroup>(std::move(groups));
            return rows;
        })
        .get();
}

std::vector<std::int64_t> ProfileIds(const List<Profile>& profiles) {
    std::vector<std::int64_t> ids;
    for (const auto& p : profiles) ids.push_back(p.id);
    // Sorted so that the tests can name the expected ids in order, whatever order the query gives.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Profile documents come before scripts, and the archive is expected to keep that: the first test
// looks for the script as the last of its five entries.
std::vector<std::string> FileNames(Database& db) {
    std::vector<std::string> names;
    for (const auto& n : db.get(db.profilesDao().fileNames()).get()) names.push_back(n);
    for (const auto& n : db.get(db.scriptsDao().fileNames()).get()) names.push_back(n);
    return names;
}

TEST(Backup, HoldsTheListedDocumentsAndRestoresInBothStrategies) {
    Home source;
    const Rows rows = Sample();
    source.db().restore(rows.profiles, rows.scripts, rows.rules, rows.links, rows.groups).get();
    const fs::path home = source.dir();
    Write(home / "profiles" / "101.yaml", "proxies: [work]\n");
    Write(home / "profiles" / "102.yaml", "proxies: [home]\n");
    Write(home / "scripts" / "201.js", "const main = (c) => c;\n");
    // Not listed by the database: a provider file and a stray document.
    Write(home / "profiles" / "providers" / "101" / "proxies" / "0cc175b9.yaml", "provider\n");
    Write(home / "profiles" / "999.yaml", "stray\n");

    Json settings = models::Config::defaults().copyWith({.overrideDns = true}).toJson();
    // Marks the settings as version 1, so they should come back unchanged. Settings without a
    // version are converted on reading, as the version-0 case further down shows, and would not
    // equal what was saved.
    settings["version"] = 1;
    // The archive is left in the source's temporary folder, which `Home` deletes with the rest of
    // its root at the end of the test, so both rounds below can copy it.
    const fs::path archive = common::Await(backupTask(settings, FileNames(source.db()), source.folders()));

    // Database, settings, then the listed documents; only the archive stays in the temporary folder.
    const auto names = Lines(Output("unzip -Z1 '" + archive.string() + "'"));
    // Stops the test here on a wrong count, because the lines below index up to the fifth name.
    ASSERT_EQ(names.size(), 5u) << Output("unzip -l '" + archive.string() + "'");
    EXPECT_EQ(names[0], "database.sqlite");
    EXPECT_EQ(names[1], "config.json");
    // The two profile documents may come in either order, but both must stand directly after the
    // settings.
    EXPECT_THAT(std::vector<std::string>(names.begin() + 2, names.begin() + 4),
                UnorderedElementsAre("profiles/101.yaml", "profiles/102.yaml"));
    EXPECT_EQ(names[4], "scripts/201.js");
    // Compares the bytes with the plain dump, so even a change in spacing or key order would show.
    EXPECT_EQ(Output("unzip -p '" + archive.string() + "' config.json"), settings.dump());
    EXPECT_THAT(Output("unzip -v '" + archive.string() + "' scripts/201.js"), HasSubstr("Defl"));
    std::vector<std::string> temporary;
    for (const auto& e : fs::directory_iterator(source.paths().tempPath()))
        temporary.push_back(e.path().filename().string());
    EXPECT_THAT(temporary, ElementsAre(archive.filename().string()));

    // Each round gets a fresh home, so what the first strategy leaves behind cannot help or hide
    // the second.
    for (bool isOverride : {true, false}) {
        SCOPED_TRACE(isOverride ? "override" : "compatible");
        Home target;
        // What the target had before: a profile of its own and a document of the same id as one
        // in the backup.
        target.db().restore(List<Profile>{P(500, "Own")}, {}, {}, {}, {}).get();
        Write(target.dir() / "profiles" / "101.yaml", "old\n");
        // `restoreTask` takes no archive path; it looks for the file at the place its folders
        // give, so the archive has to be there before the task starts.
        fs::copy_file(archive, target.paths().backupFilePath());

        const models::MigrationData data =
            common::Await(restoreTask("Invalid backup file", target.folders()));
        ASSERT_TRUE(data.configMap);
        EXPECT_EQ(data.configMap->json(), settings);
        EXPECT_EQ(models::Config::fromJson(data.configMap->json()).overrideDns, true);
        // Reading the archive has already put the documents into the home directory. The rows
        // reach the database only through this call, and only here does the strategy matter.
        target.db()
            .restore(data.profiles, data.scripts, data.rules, data.links, data.proxyGroups, isOverride)
            .get();

        const Rows restored = Read(target.db());
        // Overriding drops the target's own profile 500; the compatible strategy keeps it beside
        // the two restored ones.
        if (isOverride) {
            EXPECT_THAT(ProfileIds(restored.profiles), ElementsAre(101, 102));
        } else {
            EXPECT_THAT(ProfileIds(restored.profiles), ElementsAre(101, 102, 500));
        }
        EXPECT_EQ(restored.scripts, rows.scripts);
        EXPECT_EQ(restored.groups, rows.groups);
        // Compared with what the source database reads back, so both sides have been through the
        // same row conversion.
        EXPECT_EQ(restored.rules, Read(source.db()).rules);
        EXPECT_EQ(restored.links.size(), 2u);
        // The backup's document wins over the target's "old" one under both strategies, even where
        // the target's own rows are kept.
        EXPECT_EQ(ReadFile(target.dir() / "profiles" / "101.yaml"), "proxies: [work]\n");
        EXPECT_EQ(ReadFile(target.dir() / "profiles" / "102.yaml"), "proxies: [home]\n");
        EXPECT_EQ(ReadFile(target.dir() / "scripts" / "201.js"), "const main = (c) => c;\n");
        EXPECT_FALSE(fs::exists(target.dir() / "profiles" / "999.yaml"));
    }
}

TEST(Backup, WithoutAScriptsFolderReadsBack) {
    Home source;
    source.db().restore(List<Profile>{P(101, "Work")}, {}, {}, {}, {}).get();
    Write(source.dir() / "profiles" / "101.yaml", "doc\n");
    const fs::path tmp = source.paths().tempPath();
    // Called directly, without the worker, so the test names the settings text, the database copy
    // and the archive itself.
    const fs::path archive = writeBackupArchive(
        Json{{"version", 1}}, source.paths().databasePath(), {"101.yaml"}, source.paths().profilesPath(),
        source.paths().scriptsDirPath(), tmp / "b.json", tmp / "b.db", tmp / "b.zip");
    EXPECT_THAT(Lines(Output("unzip -Z1 '" + archive.string() + "'")),
                ElementsAre("database.sqlite", "config.json", "profiles/101.yaml"));
    Home target;
    const auto data = readBackupArchive(archive, target.dir(), target.paths().restoreDirPath());
    EXPECT_THAT(ProfileIds(data.profiles), ElementsAre(101));
    EXPECT_TRUE(data.scripts.empty());
    // No database restore has run here: the document is in place from the reading alone.
    EXPECT_EQ(ReadFile(target.dir() / "profiles" / "101.yaml"), "doc\n");
}

// The folder need not exist, since only the names are worked out. A backslash separates like a
// slash. In "a/../../x" the first ".." cancels "a" and the second would leave the folder, so
// nothing comes back; "a/.." ends at the folder itself, which is no place for a file.
TEST(Backup, EntryNamesStayInsideTheRestoreFolder) {
    const fs::path dir = "/home/u/restore";
    struct Case {
        const char* name;
        std::optional<fs::path> path;
    } cases[] = {
        {"config.json", dir / "config.json"},
        {"profiles/1.yaml", dir / "profiles" / "1.yaml"},
        {"a/../b", dir / "b"},
        {"a\\b", dir / "a" / "b"},
        {"./a//b/.", dir / "a" / "b"},
        {"../x", std::nullopt},
        {"/x", std::nullopt},
        {"a/../../x", std::nullopt},
        {"..", std::nullopt},
        {"..\\x", std::nullopt},
        {"", std::nullopt},
        {"a/..", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(restoreEntryPath(dir, c.name), c.path) << c.name;
}

// The cases share one archive path and one restore folder, so each also runs over what the one
// before left there.
TEST(Backup, OlderAndForeignArchivesReadBack) {
    Home home;
    const fs::path archive = home.paths().backupFilePath();
    const fs::path restore = home.paths().restoreDirPath();

    // Version 1 without a database: the settings alone.
    MakeZip(archive, {{"config.json", R"({"version":1,"overrideDns":true})"}});
    auto data = readBackupArchive(archive, home.dir(), restore);
    ASSERT_TRUE(data.configMap);
    EXPECT_EQ(data.configMap->json()["overrideDns"], true);
    EXPECT_TRUE(data.profiles.empty() && data.rules.empty() && data.proxyGroups.empty());

    // A version-0 archive: converted, its document under the profile's new id.
    MakeZip(archive, {{"config.json", R"({"proxiesStyle":{},"currentProfileId":"p1",
                        "profiles":[{"id":"p1","label":"Old","autoUpdateDuration":1000000}]})"},
                      {"profiles/p1.yaml", "proxies: [old]\n"}});
    // The new id is taken from the result, then used to check that the settings' current profile
    // and the document's file name both follow it.
    data = readBackupArchive(archive, home.dir(), restore);
    ASSERT_EQ(data.profiles.size(), 1u);
    const std::int64_t id = data.profiles[0].id;
    EXPECT_EQ(data.configMap->json()["currentProfileId"], id);
    EXPECT_EQ(ReadFile(home.dir() / "profiles" / (std::to_string(id) + ".yaml")), "proxies: [old]\n");

    // Names in another tool's spelling; folder names that come to nothing are passed over.
    MakeZip(archive, {{"config.json", "null"}, {"a/../b", "b"}, {"c\\d", "d"}, {"./", ""}});
    data = readBackupArchive(archive, home.dir(), restore);
    // A "config.json" holding null counts as present, so the archive is accepted, but there are no
    // settings to hand on.
    EXPECT_FALSE(data.configMap);
    EXPECT_EQ(ReadFile(restore / "b"), "b");
    EXPECT_EQ(ReadFile(restore / "c" / "d"), "d");

    // Files of an earlier restore cut short do not stand in for a missing "config.json".
    Write(restore / "config.json", "{}");
    MakeZip(archive, {{"profiles/1.yaml", "x"}});
    // The inner catch checks the text and throws again, so the outer macro can still check the
    // type. The text must be the one the caller passed, not the default.
    EXPECT_THROW(
        {
            try {
                readBackupArchive(archive, home.dir(), restore, "Ungültige Sicherung");
            } catch (const common::MessageException& e) {
                EXPECT_STREQ(e.what(), "Ungültige Sicherung");
                throw;
            }
        },
        common::MessageException);
}

// A backup database whose profiles keep their ids as text, one of them a path: made with the
// app's own schema, then the table rebuilt with a text id.
std::string TextIdDatabase(const fs::path& dir) {
    const fs::path file = dir / "text-ids.sqlite";
    {
        // The scope and the explicit close make sure the app's own connection is finished before
        // SQLite opens the file directly.
        Database made([file] { return file; });
        made.restore(List<Profile>{P(7, "x")}, {}, {}, {}, {}).get();
        made.close().get();
    }
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    std::string create;
    // Fetches the table's own CREATE statement, so the rebuilt table matches the app's schema in
    // everything but the id's type. The callback returns 0 because anything else would abort the
    // query.
    sqlite3_exec(
        db, "SELECT sql FROM sqlite_master WHERE name = 'profiles'",
        [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) = values[0] ? values[0] : "";
            return 0;
        },
        &create, nullptr);
    const auto at = create.find("\"id\" INTEGER");
    EXPECT_NE(at, std::string::npos) << create;
    // 12 is the length of the text being replaced: four characters for the quoted id, a space and
    // seven for INTEGER.
    if (at != std::string::npos) create.replace(at, 12, "\"id\" TEXT");
    // An integer primary key would refuse text, and SQLite cannot change a column's type in place.
    // So the old table is renamed, the new one made and filled, the old one dropped, and only then
    // does the single row get its path as id. Used as a file name below the profiles folder, that
    // id would climb out of the home directory.
    const std::string sql = "ALTER TABLE profiles RENAME TO old_profiles; " + create +
                            "; INSERT INTO profiles SELECT * FROM old_profiles; DROP TABLE old_profiles; "
                            "UPDATE profiles SET id = '../../escape';";
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    // A message from `sqlite3_exec` belongs to the caller and has to be released this way; a null
    // pointer is fine.
    sqlite3_free(error);
    sqlite3_close(db);
    // Read after the connection is closed. The string carries its length, so the NUL bytes of a
    // database file survive the way into the archive entry.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Backup, HostileOrBrokenArchivesAreRefusedAndTouchNothing) {
    Home home;
    Write(home.dir() / "profiles" / "101.yaml", "keep me\n");
    home.db().restore(List<Profile>{P(101, "Work")}, {}, {}, {}, {}).get();
    // Closed before the snapshot, so no later write or clean-up by the open database can change
    // files that the comparison expects to be identical.
    home.db().close().get();
    const auto before = Snapshot(home.dir());
    const fs::path archive = home.paths().backupFilePath();
    const std::string config = R"({"version":1})";
    // One MiB of zeros, which deflate shrinks to a tiny fraction; the two bomb cases set it
    // against an entry limit of 64 KiB.
    const std::string bomb(1 << 20, '\0');
    const common::TestDir scratch;

    struct Case {
        const char* what;
        // Run in the loop, not while the table is built, because all cases write to the same
        // archive path.
        std::function<void()> make;
        const char* message;
        // The cases that need a limit lower one field and keep the defaults for the rest, so the
        // refusal can be tied to that limit.
        BackupLimits limits = {};
    } cases[] = {
        {"parent folder",
         [&] {
             MakeZip(archive, {{"config.json", config}, {"../escape", "x"}});
         },
         "lies outside the restore folder"},
        {"absolute path",
         [&] {
             MakeZip(archive, {{"config.json", config}, {"/tmp/abs", "x"}});
         },
         "lies outside the restore folder"},
        {"folded parent",
         [&] {
             MakeZip(archive, {{"config.json", config}, {"a/../../x", "x"}});
         },
         "lies outside the restore folder"},
        {"link",
         [&] {
             // The content is the link's target and the mode makes it a link. Its name is that of
             // an existing document, which the snapshot shows to be untouched.
             MakeZip(archive, {{"config.json", config}, {"profiles/101.yaml", "/etc/passwd", 0120777}});
         },
         "holds a link"},
        {"NUL in a name",
         [&] {
             MakeZip(archive, {{"config.json", config}, {"profiles/1.yaml\x7f.js", "x", 0100644, false}});
         },
         "NUL character"},
        {"claimed huge entry",
         [&] {
             // The value lies just below 0xffffffff, which in ZIP means that the size stands in a
             // ZIP64 field, so it is read as a plain size of nearly 4 GiB for one byte of data.
             MakeZip(archive,
                     {{"config.json", config}, {"profiles/1.yaml", "x", 0100644, false, 0xfffffff0u}});
         },
         "is too large"},
        {"bomb",
         [&] {
             // The headers tell the truth here, 1048576 bytes against a limit of 65536, so the
             // claim alone is enough for a refusal.
             MakeZip(archive, {{"config.json", config}, {"profiles/1.yaml", bomb}});
         },
         "too large", BackupLimits{.maxEntryBytes = 64 << 10}},
        // The directory's size is only a claim: what comes out is counted.
        {"bomb claiming little",
         [&] {
             MakeZip(archive, {{"config.json", config}, {"profiles/1.yaml", bomb, 0100644, true, 100}});
         },
         "too many bytes", BackupLimits{.maxEntryBytes = 64 << 10}},
        // A stored entry claiming less than it holds: cut short, its checksum gives it away.
        {"stored entry claiming little",
         [&] {
             MakeZip(archive, {{"config.json", config},
                               {"profiles/1.yaml", std::string(5000, 'q'), 0100644, false, 100}});
         },
         "Cannot unpack"},
        {"too many entries",
         [&] {
             // "config.json" counts too: with the four small files that makes five entries.
             MakeZip(archive, {{"config.json", config}, {"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}});
         },
         "5 entries, more than 4", BackupLimits{.maxEntries = 4}},
        {"too many bytes",
         [&] {
             // Each entry is small enough alone; the sum is what counts. 13 bytes of settings and
             // 600 of "a" make 613, and "b" would bring it to 1213, over the limit of 1000.
             MakeZip(archive,
                     {{"config.json", config}, {"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}});
         },
         "too many bytes", BackupLimits{.maxBytes = 1000}},
        {"truncated",
         [&] {
             MakeZip(archive, {{"config.json", config}, {"profiles/1.yaml", std::string(4000, 'y')}});
             // The central directory stands at the end of a ZIP file, so cutting off the second
             // half takes it away.
             fs::resize_file(archive, fs::file_size(archive) / 2);
         },
         "Cannot read the backup archive"},
        {"not an archive", [&] { Write(archive, "just text, no zip\n"); }, "Cannot read the backup archive"},
        {"folder entry before its files",
         [&] {
             // Unlike "./", the name "profiles/" does not come to nothing. The expected message is
             // the system's own for a path that runs through something other than a folder, met
             // when the document below it is written.
             MakeZip(archive, {{"config.json", config}, {"profiles/", ""}, {"profiles/101.yaml", "new"}});
         },
         "Not a directory"},
        {"no settings",
         [&] {
             MakeZip(archive, {{"profiles/101.yaml", "new"}});
         },
         "Invalid backup file"},
        {"settings not an object",
         [&] {
             MakeZip(archive, {{"config.json", "[1]"}, {"profiles/101.yaml", "new"}});
         },
         "expected an object"},
        {"ids that are not integers",
         [&] {
             MakeZip(archive, {{"config.json", config},
                               {"database.sqlite", TextIdDatabase(scratch.path())},
                               {"profiles/101.yaml", "new"}});
         },
         "does not hold an integer"},
        {"damaged database",
         [&] {
             // The first 16 bytes are a correct SQLite header, so a look at the start of the file
             // is not enough to find the damage. The NUL is added as a string of its own because a
             // literal would end at it.
             MakeZip(archive,
                     {{"config.json", config},
                      {"database.sqlite", "SQLite format 3" + std::string(1, '\0') + std::string(5000, 'z')},
                      {"profiles/101.yaml", "new"}});
         },
         "cannot be used as the database"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        try {
            readBackupArchive(archive, home.dir(), home.paths().restoreDirPath(), kInvalidBackupFile,
                              c.limits);
            // Reached only if no exception came, so an accepted archive fails its case while the
            // rest still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
        // Checked after each case, so a changed file is reported under the archive that caused it.
        // Leftovers in the restore folder are allowed.
        EXPECT_EQ(Snapshot(home.dir()), before);
    }
}

}  // namespace
}  // namespace app::database
