// The start-up migration over a real preferences file and database: first start, re-saves of
// version 1, refusals, the conversion of the oldest layout, and failures that keep the old data.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "app/common/json.h"
#include "app/common/preferences.h"
#include "app/database/db_test_support.h"
#include "app/database/migration.h"
#include "app/enum/errors.h"

namespace app::database {
namespace {

namespace fs = std::filesystem;
using common::Json;
using models::Config;
using testing::DatabaseTest;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::Sqlite3;

// Two profiles (one disables the global rule, one runs the script), one script, one global rule.
Json LegacyMap() {
    // The "proxiesStyle" key is what makes isV0 take this map for the oldest layout. Two
    // references lead nowhere on purpose: script "s2" has no content, and "gone" names no rule.
    // The conversion has to pass over both without failing.
    return common::ParseJson(R"({
        "proxiesStyle": {"type": "list"},
        "isAccessControl": true,
        "accessControl": {"mode": "acceptSelected", "acceptList": ["com.example"]},
        "vpnProps": {"enable": false, "bypassPolicyVersion": 1},
        "dav": {"uri": "https://dav.example", "user": "me", "password": "secret", "fileName": "b.zip"},
        "appSetting": {"recoveryStrategy": "override", "locale": "en"},
        "scripts": [{"id": "s1", "content": "const main = (c) => c;", "label": "Keep"},
                    {"id": "s2", "label": "no content: skipped"}],
        "rules": [{"id": "r1", "value": "DOMAIN,ads.example,REJECT"}],
        "profiles": [
            {"id": "p1", "label": "Work", "url": "https://sub.example/a", "autoUpdateDuration": 86400000000,
             "overwrite": {"type": "standard",
                           "standardOverwrite": {"addedRules": [{"id": "r2", "value": "MATCH,DIRECT"}],
                                                 "disabledRuleIds": ["r1", "gone"]}}},
            {"id": "p2", "label": "Home", "url": "", "autoUpdateDuration": 3600000000,
             "overwrite": {"type": "script", "scriptOverwrite": {"scriptId": "s1"}}}
        ],
        "currentProfileId": "p2"
    })");
}

class MigrationTest : public DatabaseTest {
  protected:
    // The preferences file sits beside the database file, and the conversion uses the same folder
    // as source and target, so "profiles" and "scripts" are looked up here too.
    fs::path Home() const { return file_.parent_path(); }
    fs::path PrefsFile() const { return Home() / "shared_preferences.json"; }

    // Keys are given without the store's prefix; "config" and "varnel_config" hold JSON text.
    void WritePrefs(const Json& values) {
        // Starts from an empty object, so the file is replaced as a whole. A version or legacy key
        // left by an earlier case or start does not carry over into the next one.
        Json file = Json::object();
        // The two settings maps become strings inside the outer JSON: {"mixed-port": 7777} is
        // stored as the text "{\"mixed-port\":7777}". Other values, such as the version number,
        // stay plain JSON.
        for (const auto& [key, value] : values.items())
            file["appdata." + key] = (key == "config" || key == "varnel_config") ? Json(value.dump()) : value;
        fs::create_directories(Home());
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before anything reads the file.
        std::ofstream(PrefsFile()) << file.dump();
    }
    Json StoredConfig() {
        // Needs two parses, the outer one for the file and the inner one for the text held under
        // "config". A missing key fails the test with an exception, since null is not a string.
        return common::ParseJson(
            common::ParseJson(ReadFile(PrefsFile()))["appdata.config"].get<std::string>());
    }
    Json Prefs() { return common::ParseJson(ReadFile(PrefsFile())); }

    // One start: the preferences read afresh, the conversion run in place.
    Config Start() {
        // A new object for each start means that only what reached the disk counts, as after a
        // real restart. It must outlive the run, because the store keeps a reference to it.
        common::Preferences preferences(PrefsFile());
        Migration migration(AppMigrationStore(preferences, *db_),
                            [home = Home()](Json map) { return migrateLegacyConfig(map, home, home); });
        return migration.run();
    }
    // Settles the database before the external tool opens the file. The result keeps the tool's
    // newline, hence expected values such as "0\n".
    std::string Count(const std::string& table) {
        Settle();
        return Sqlite3(file_, "SELECT count(*) FROM " + table + ";\n");
    }
};

TEST_F(MigrationTest, FirstStartSavesTheDefaultsAsVersionOne) {
    // No preferences were written beforehand, so there is neither a version nor a settings map to
    // read.
    EXPECT_EQ(Start(), Config::defaults());
    EXPECT_EQ(Prefs()["appdata.version"], 1);
    EXPECT_EQ(Config::fromJson(StoredConfig()), Config::defaults());
    // The tool can only answer 0 if the table exists, so this also shows that a first start
    // creates the schema although it has no rows to store.
    EXPECT_EQ(Count("profiles"), "0\n");
}

TEST_F(MigrationTest, VersionOneIsSavedAgainOnlyWhenItsStoredFormIsOld) {
    // The written form of a default record serves as the up-to-date form. Each case below ages one
    // detail of it.
    Json current = Config::defaults().toJson();
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        bool resaved;
    } cases[] = {
        {"current", [](Json&) {}, false},
        {"plain WebDAV password",
         [](Json& c) {
             c["davProps"] = {{"uri", "https://dav.example"}, {"user", "me"}, {"password", "pw"}};
         },
         true},
        {"theme without its policy version", [](Json& c) { c["themeProps"].erase("themeModePolicyVersion"); },
         true},
        {"VPN without its policy version", [](Json& c) { c["vpnProps"].erase("bypassPolicyVersion"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Changes are made to a copy, so they do not add up: the theme key erased in one case is
        // back in the next.
        Json stored = current;
        c.change(stored);
        WritePrefs({{"config", stored}, {"version", 1}});
        const std::string before = ReadFile(PrefsFile());
        const Config record = Start();
        // The old form must load as the same record whether or not it is saved again. Only the
        // stored text may change.
        EXPECT_EQ(record, Config::fromJson(stored));
        // Compares the file's bytes, so a case marked false demands that the start leaves the file
        // exactly as it was.
        EXPECT_EQ(ReadFile(PrefsFile()) != before, c.resaved);
        // Saved once: the next start finds the current form.
        const std::string after = ReadFile(PrefsFile());
        // Guards against a save that does not cure its own cause. If the missing policy version
        // were not written back, each start would save again and the bytes or the record could
        // drift.
        EXPECT_EQ(Start(), record);
        EXPECT_EQ(ReadFile(PrefsFile()), after);
    }
    // The password is stored scrambled now, and reads back as it was.
    const Json dav = StoredConfig()["davProps"];
    EXPECT_TRUE(dav.is_null() || dav["password"] != "pw");
}

TEST_F(MigrationTest, NewerOrDamagedDataIsRefusedAndLeftAsItIs) {
    struct Case {
        // The first two cases differ in whether a settings map is there, as the version alone must
        // decide. In the third the version is fine, but the profile id is text where the record
        // needs an integer, and that spoils the whole record rather than one section.
        Json prefs;
        const char* message;
    } cases[] = {
        {{{"version", 2}}, "Local data version 2 is newer than 1."},
        {{{"version", 7}, {"config", Json::object()}}, "Local data version 7 is newer than 1."},
        {{{"version", 1}, {"config", {{"currentProfileId", "not a number"}}}},
         "Local data is damaged. A reset is required to fix this issue."},
    };
    for (const auto& c : cases) {
        WritePrefs(c.prefs);
        const std::string before = ReadFile(PrefsFile());
        // A plain EXPECT_THROW would not give access to the message. ADD_FAILURE records a missing
        // error and lets the remaining cases run.
        try {
            Start();
            ADD_FAILURE() << "no error for " << c.prefs.dump();
        } catch (const StateError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // The refusal has to come before anything is saved, so that the data can still be used by
        // whatever wrote the newer version.
        EXPECT_EQ(ReadFile(PrefsFile()), before);
    }
}

// A section of the wrong kind costs that section only: the start goes on with its defaults and
// everything else as stored.
TEST_F(MigrationTest, ASectionOfTheWrongKindStartsWithThatSectionsDefaults) {
    Json stored = Config::defaults().toJson();
    // These values are set apart from the defaults so that losing an intact section shows up. With
    // defaults everywhere, a start that threw the whole map away would pass too.
    stored["overrideDns"] = true;
    stored["appSettingProps"]["autoLaunch"] = true;
    stored["themeProps"]["themeMode"] = "dark";
    // Keeps the theme section from counting as one without its policy version, which would call
    // for a migration of its own.
    stored["themeProps"]["themeModePolicyVersion"] = 1;
    const Config intact = Config::fromJson(stored);
    // If the value had not been read, the comparisons below would prove nothing about keeping the
    // other sections.
    ASSERT_TRUE(intact.appSettingProps.autoLaunch);
    struct Case {
        const char* key;
        Json wrong;
        // Resets in the expected record just the section that `key` damages in the stored map. The
        // two must name the same section.
        std::function<void(Config&)> restore;
    } cases[] = {
        {"themeProps", Json::array(), [](Config& c) { c.themeProps = models::ThemeProps::groupDefault(); }},
        {"appSettingProps", 5,
         [](Config& c) { c.appSettingProps = models::AppSettingProps::groupDefault(); }},
        {"networkProps", "on", [](Config& c) { c.networkProps = models::NetworkProps::groupDefault(); }},
        {"vpnProps", true, [](Config& c) { c.vpnProps = models::VpnProps::groupDefault(); }},
        {"windowProps", Json::array({1}),
         [](Config& c) { c.windowProps = models::WindowProps::groupDefault(); }},
        {"patchVarnelConfig", Json::array(),
         [](Config& c) { c.patchVarnelConfig = models::PatchVarnelConfig::defaults(); }},
    };
    for (const auto& c : cases) {
        Json damaged = stored;
        damaged[c.key] = c.wrong;
        WritePrefs({{"version", 1}, {"config", damaged}});
        // For "windowProps" set to [1], for example, the window section falls back to its defaults
        // while the dark theme, autoLaunch and overrideDns stay as stored.
        Config expected = intact;
        c.restore(expected);
        Config started;
        ASSERT_NO_THROW(started = Start()) << c.key;
        EXPECT_EQ(started, expected) << c.key;
    }
}

TEST_F(MigrationTest, LegacyDataMovesIntoTheDatabaseAndFilesOnce) {
    // The documents carry the old text ids as file names, because the conversion finds them by
    // these before it copies them under the new ids.
    fs::create_directories(Home() / "profiles");
    std::ofstream(Home() / "profiles" / "p1.yaml") << "proxies: []\n";
    std::ofstream(Home() / "profiles" / "p2.yaml") << "rules: []\n";
    // No version is written, which together with the old layout leads to the full conversion. The
    // core settings lie under their own key and have to be merged in.
    WritePrefs({{"config", LegacyMap()}, {"varnel_config", {{"mixed-port", 7777}}}});

    const Config record = Start();

    // The settings: renamed sections, the core settings folded in, the legacy key gone.
    EXPECT_EQ(record.proxiesStyleProps.type, enums::ProxiesType::list);
    // Stored as "recoveryStrategy" under "appSetting", so both the section and the key inside it
    // have been renamed.
    EXPECT_EQ(record.appSettingProps.restoreStrategy, enums::RestoreStrategy::override);
    // The top-level "isAccessControl" flag ends up as `enable` inside the VPN section, next to the
    // mode taken from "accessControl".
    EXPECT_TRUE(record.vpnProps.accessControlProps.enable);
    EXPECT_EQ(record.vpnProps.accessControlProps.mode, enums::AccessControlMode::acceptSelected);
    ASSERT_TRUE(record.davProps);
    EXPECT_EQ(record.davProps->password, "secret");
    EXPECT_EQ(record.patchVarnelConfig.mixedPort, 7777);
    const Json prefs = Prefs();
    EXPECT_EQ(prefs["appdata.version"], 1);
    EXPECT_FALSE(prefs.contains("appdata.varnel_config"));
    // The returned record and the saved one must agree, or the next start would begin with other
    // settings than this one.
    EXPECT_EQ(Config::fromJson(StoredConfig()), record);
    EXPECT_NE(StoredConfig()["davProps"]["password"], "secret");

    // The rows, read back with the sqlite3 tool.
    Settle();
    // Strips only the last newline. A result of several rows keeps the newlines between them,
    // which the link query below relies on.
    auto one = [&](const std::string& sql) {
        std::string out = Sqlite3(file_, sql + ";\n");
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    };
    ASSERT_TRUE(record.currentProfileId);
    // The old current profile was "p2", labelled Home. Its new integer id must be the one the
    // settings now point to.
    const std::string home = std::to_string(*record.currentProfileId);
    const std::string work = one("SELECT id FROM profiles WHERE label = 'Work'");
    // Works as a single value only because "s2" was skipped. A second script row would put two ids
    // in this string and break the comparisons below.
    const std::string scriptId = one("SELECT id FROM scripts");
    // The rule text "DOMAIN,ads.example,REJECT" has been split into columns. "MATCH,DIRECT" has no
    // content part, so the added rule is looked up by its action alone.
    const std::string globalRule =
        one("SELECT id FROM rules WHERE rule_action = 'DOMAIN' AND content = 'ads.example'");
    const std::string addedRule = one("SELECT id FROM rules WHERE rule_action = 'MATCH'");
    EXPECT_EQ(one("SELECT id FROM profiles WHERE label = 'Home'"), home);
    EXPECT_EQ(one("SELECT label FROM scripts"), "Keep");
    EXPECT_EQ(one("SELECT overwrite_type || '|' || script_id FROM profiles WHERE label = 'Home'"),
              "script|" + scriptId);
    // In SQL, joining NULL to a text gives NULL, so without ifnull the missing script id would
    // blank out the whole line.
    EXPECT_EQ(
        one("SELECT overwrite_type || '|' || ifnull(script_id, '-') FROM profiles WHERE label = 'Work'"),
        "standard|-");
    // A global link, the added rule's link and the disabled link of the global rule; "gone" is
    // unknown and makes none.
    EXPECT_EQ(one("SELECT ifnull(profile_id, '-') || '|' || rule_id || '|' || ifnull(scene, '-') FROM "
                  "profile_rule_mapping ORDER BY scene"),
              "-|" + globalRule + "|-\n" + work + "|" + addedRule + "|added\n" + work + "|" + globalRule +
                  "|disabled");

    // The files under their new ids.
    EXPECT_EQ(ReadFile(Home() / "scripts" / (scriptId + ".js")), "const main = (c) => c;");
    EXPECT_EQ(ReadFile(Home() / "profiles" / (work + ".yaml")), "proxies: []\n");
    EXPECT_EQ(ReadFile(Home() / "profiles" / (home + ".yaml")), "rules: []\n");

    // The next start is a plain version-1 start: nothing converted twice.
    db_ = Open();
    EXPECT_EQ(Start(), record);
    // The conversion hands out fresh ids, so a second run would not overwrite the rows but add to
    // them, giving 4 instead of 2.
    EXPECT_EQ(Count("profiles"), "2\n");
}

// None of these maps holds "proxiesStyle", so only the core settings are folded in and no
// profiles, scripts or rules are converted.
TEST_F(MigrationTest, VersionZeroCoreSettingsJoinACurrentMap) {
    struct Case {
        Json map;
        std::int64_t port;
    } cases[] = {
        {Json(), 7890},                                           // no map: the legacy settings alone
        {{{"overrideDns", true}}, 7890},                          // a map without its own core settings
        {{{"patchVarnelConfig", {{"mixed-port", 1234}}}}, 1234},  // its own win
    };
    for (const auto& c : cases) {
        Json prefs = {{"varnel_config", {{"mixed-port", 7890}}}};
        // A null map stands for no "config" key at all, which differs from storing the text
        // "null".
        if (!c.map.is_null()) prefs["config"] = c.map;
        WritePrefs(prefs);
        const Config record = Start();
        EXPECT_EQ(record.patchVarnelConfig.mixedPort, c.port) << c.map.dump();
        // The legacy key goes even in the last case, where its port 7890 loses to the map's own
        // 1234.
        EXPECT_FALSE(Prefs().contains("appdata.varnel_config"));
        EXPECT_EQ(Prefs()["appdata.version"], 1);
    }
    EXPECT_EQ(Count("profiles"), "0\n");
}

TEST_F(MigrationTest, AFailedConversionKeepsTheOldSettingsAndDatabase) {
    Json map = LegacyMap();
    // Entry 1 is the Home profile, the one that runs a script. The number stands where a text id
    // is needed, so the conversion fails partway through.
    map["profiles"][1]["overwrite"]["scriptOverwrite"]["scriptId"] = 5;  // not a text
    WritePrefs({{"config", map}, {"varnel_config", {{"mixed-port", 7777}}}});
    const std::string before = ReadFile(PrefsFile());
    // The conversion's own error comes through and is not turned into a StateError.
    EXPECT_THROW(Start(), enums::FormatError);
    // Both old keys and the absent version remain, so a later start can try the conversion again.
    EXPECT_EQ(ReadFile(PrefsFile()), before);
    Settle();
    // The database file appears only on first use, so its absence proves that the conversion
    // finishes before any row is written. Settling first gives queued work the chance to show
    // itself.
    EXPECT_FALSE(fs::exists(file_)) << "the conversion's failure reached the database";
}

TEST_F(MigrationTest, AFailedSaveTakesTheConvertedRowsBackSoTheNextStartConvertsOnce) {
    WritePrefs({{"config", LegacyMap()}});
    {
        common::Preferences preferences(PrefsFile());
        // The old settings must be in memory before the file is taken away, since the run below
        // works from this loaded copy.
        ASSERT_TRUE(preferences.isInit());
        // The preferences file can no longer be replaced: a non-empty folder stands in its place.
        fs::remove(PrefsFile());
        fs::create_directories(PrefsFile() / "blocker");
        // Start() cannot be used here: it would read the preferences afresh and find a folder
        // instead of the settings.
        Migration migration(AppMigrationStore(preferences, *db_),
                            [home = Home()](Json m) { return migrateLegacyConfig(m, home, home); });
        try {
            migration.run();
            ADD_FAILURE() << "the save did not fail";
        } catch (const StateError& e) {
            EXPECT_STREQ(e.what(), "Failed to save migrated preferences");
        }
    }
    // The rows were stored before the save failed, so they must be taken out again, including the
    // rules and the links.
    EXPECT_EQ(Count("profiles"), "0\n");
    EXPECT_EQ(Sqlite3(file_, "SELECT count(*) FROM rules;\n"), "0\n");
    EXPECT_EQ(Sqlite3(file_, "SELECT count(*) FROM profile_rule_mapping;\n"), "0\n");

    // Removes the blocking folder with its content; a plain remove refuses a folder that is not
    // empty.
    fs::remove_all(PrefsFile());
    WritePrefs({{"config", LegacyMap()}});
    db_ = Open();
    Start();
    // Rows left from the failed attempt would have other ids and remain beside the new ones,
    // making 4 profiles and 2 scripts.
    EXPECT_EQ(Count("profiles"), "2\n");
    EXPECT_EQ(Sqlite3(file_, "SELECT count(*) FROM scripts;\n"), "1\n");
}

}  // namespace
}  // namespace app::database
