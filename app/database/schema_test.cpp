// The schema of a fresh file as the sqlite3 tool sees it, the column encodings and converters, the
// row and change records, and the integrity check.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/database/db_test_support.h"

namespace app::database {
namespace {

using testing::DatabaseTest;
using testing::ReadFile;
using testing::Sqlite3;

// The folder comes from the ZV_DB_TESTDATA macro, which the build has to define as a path string.
std::filesystem::path Golden(const std::string& name) { return std::filesystem::path(ZV_DB_TESTDATA) / name; }

TEST_F(DatabaseTest, FreshFileHasTheSchemaInEntityOrder) {
    // The file and its tables are created on first use, so a query has to run before the tool has
    // anything to look at.
    EXPECT_TRUE(Get(db_->profilesDao().query()).empty());
    Settle();

    const std::string schema = Sqlite3(file_, ".schema\n");
    // With the variable set to anything, even an empty text, the expected file is overwritten with
    // the present schema and the comparison below passes by itself. Use it only after an intended
    // schema change, and read the resulting difference.
    if (std::getenv("ZV_UPDATE_GOLDEN")) std::ofstream(Golden("schema.sql")) << schema;
    EXPECT_EQ(schema, ReadFile(Golden("schema.sql")));
    EXPECT_EQ(Sqlite3(file_, "PRAGMA integrity_check;\n"), "ok\n");
    EXPECT_EQ(Sqlite3(file_, "PRAGMA user_version;\n"), "3\n");

    std::string entities;
    for (const auto& e : allSchemaEntities()) entities += std::string(e.name) + "\n";
    // Rows of sqlite_schema are in order of creation, so this compares the order as well as the
    // names. The filter drops the indexes and tables SQLite makes for itself.
    EXPECT_EQ(
        Sqlite3(file_, "SELECT name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid;\n"),
        entities);

    // Each table's columns in the order the table objects list them.
    auto names = [&](std::string_view table) {
        return Sqlite3(file_, "SELECT name FROM pragma_table_info('" + std::string(table) + "');\n");
    };
    // Builds the same one-name-per-line text the tool prints, so a column that is missing, extra
    // or out of place makes the two differ.
    auto expected = [](const std::vector<ColumnDef>& columns) {
        std::string s;
        for (const auto& c : columns) s += std::string(c.name) + "\n";
        return s;
    };
    EXPECT_EQ(names("profiles"), expected(ProfilesTable::columns()));
    EXPECT_EQ(names("rules"), expected(RulesTable::columns()));
    EXPECT_EQ(names("proxy_groups"), expected(ProxyGroupsTable::columns()));
    EXPECT_EQ(names("icon_records"), expected(IconRecordsTable::columns()));
}

TEST_F(DatabaseTest, ColumnEncodingsAndCheckConstraints) {
    auto profile = ProfilesCompanion::insert("p", "", OverwriteType::custom, 1000, true, StrMap{}, StrSet{});
    profile.id = 1;
    // The fraction is there to be lost: the column holds whole seconds, so the 123,456
    // microseconds do not survive storing.
    profile.lastUpdateDate = std::optional(DateTime::fromMicros(1'700'000'000'123'456));
    auto rule = RulesCompanion::insert(RuleAction::DOMAIN_SUFFIX);
    rule.id = 7;
    auto group = ProxyGroupsCompanion::insert("g", "select");
    group.id = 3;
    // Sets an empty list while `proxies` stays untouched, to show that the two are stored
    // differently.
    group.use = std::optional(StrList{});
    Run([&](Executor& ex) {
        TableInfoExt::put(ex, db_->profiles, profile);
        TableInfoExt::put(ex, db_->rules, rule);
        TableInfoExt::put(ex, db_->proxyGroups, group);
        // The link has neither profile nor scene, which makes it a global one. Its id is not given
        // but derived; with only the rule id 7 to go on it becomes the text "7", as checked below.
        TableInfoExt::put(
            ex, db_->profileRuleLinks,
            ProfileRuleLinksCompanionExt::toCompanion(ProfileRuleLink{std::nullopt, 7, std::nullopt, "a0"}));
    });
    Settle();
    // Read from left to right: true as 1, the time in seconds, the enumeration by its name, the
    // empty map and set as JSON, and 1 because the subscription record is NULL.
    EXPECT_EQ(
        Sqlite3(file_,
                ".mode list\nSELECT auto_update, last_update_date, overwrite_type, selected_map, unfold_set, "
                "subscription_info IS NULL FROM profiles;\n"),
        "1|1700000000|custom|{}|[]|1\n");
    // Neither flag was given on insert, and both are stored as 0 rather than NULL.
    EXPECT_EQ(Sqlite3(file_, "SELECT rule_action, no_resolve, src FROM rules;\n"), "DOMAIN_SUFFIX|0|0\n");
    EXPECT_EQ(Sqlite3(file_, "SELECT proxies IS NULL, use FROM proxy_groups;\n"), "1|[]\n");
    EXPECT_EQ(Sqlite3(file_, "SELECT id, profile_id IS NULL, scene IS NULL FROM profile_rule_mapping;\n"),
              "7|1|1\n");

    int status = 0;
    // Goes past the record layer with raw SQL, so the refusal comes from the constraint in the
    // file itself.
    const std::string refused = Sqlite3(file_, "UPDATE profiles SET auto_update = 2;\n", &status);
    EXPECT_NE(status, 0);
    EXPECT_THAT(refused, ::testing::HasSubstr("CHECK constraint failed"));

    auto rows = Get(db_->profilesDao().query());
    ASSERT_EQ(rows.size(), 1u);
    // 1,700,000,000 seconds read back as microseconds, with the fraction gone.
    EXPECT_EQ(rows[0].lastUpdateDate->micros, 1'700'000'000'000'000);
    EXPECT_FALSE(rows[0].lastUpdateDate->utc);
    EXPECT_FALSE(rows[0].subscriptionInfo);
    // Found only through its link: the query starts from links without a profile, so the rule row
    // alone would not be enough.
    const auto rules = Get(db_->rulesDao().queryGlobalAddedRules());
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_FALSE(rules[0].noResolve);
    EXPECT_FALSE(rules[0].src);
    const auto groups = Run([&](Executor& ex) { return Select(ex, db_->proxyGroups, ""); });
    ASSERT_EQ(groups.size(), 1u);
    // The difference between no list and an empty list survives the round trip: NULL reads as
    // none, "[]" as a list without members.
    EXPECT_FALSE(groups[0].proxies);
    ASSERT_TRUE(groups[0].use);
    EXPECT_TRUE(groups[0].use->empty());
}

// Stored texts that the converters or the enumeration names cannot read fail the read; a repeated
// set member reads once.
TEST_F(DatabaseTest, UnreadableColumnsFailTheRead) {
    // Creates the tables, so that the tool can insert into them below.
    EXPECT_TRUE(Get(db_->profilesDao().query()).empty());
    Settle();
    Sqlite3(file_,
            "INSERT INTO profiles (id, label, url, overwrite_type, auto_update_duration_millis, auto_update, "
            "selected_map, unfold_set) VALUES (1, 'a', '', 'standard', 0, 1, '{\"g\":\"p\"}', "
            "'[\"x\",\"y\",\"x\"]');\n");
    const auto profiles = Get(db_->profilesDao().query());
    ASSERT_EQ(profiles.size(), 1u);
    // The second "x" is dropped and the first keeps its place.
    EXPECT_EQ(profiles[0].unfoldSet.items(), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(*profiles[0].selectedMap.find("g"), "p");

    struct Case {
        const char* what;
        const char* sql;
    } cases[] = {
        {"not JSON", "UPDATE profiles SET selected_map = '{';"},
        {"array for a map", "UPDATE profiles SET selected_map = '[]';"},
        {"object for a set", "UPDATE profiles SET unfold_set = '{}';"},
        {"number in a set", "UPDATE profiles SET unfold_set = '[1]';"},
        {"unknown enumeration name", "UPDATE profiles SET overwrite_type = 'Standard';"},
    };
    for (const auto& c : cases) {
        Settle();
        // Restores the three columns before breaking one, so the failure can only come from this
        // case and not from the one before.
        Sqlite3(file_,
                "UPDATE profiles SET selected_map = '{}', unfold_set = '[]', overwrite_type = 'standard';\n" +
                    std::string(c.sql) + "\n");
        EXPECT_THROW(Get(db_->profilesDao().query()), enums::FormatError) << c.what;
    }
    // The stored text is left as it was.
    Settle();
    // "Standard" is the value of the last case. Names are matched by case, and a failed read
    // neither corrects nor replaces what is stored.
    EXPECT_EQ(Sqlite3(file_, "SELECT overwrite_type FROM profiles;\n"), "Standard\n");

    // The link without profile and scene is needed, or the query would not reach the rule and
    // nothing would fail. The action is spelled with a hyphen, while the stored name has an
    // underscore.
    Sqlite3(file_,
            "INSERT INTO rules (id, rule_action) VALUES (5, 'DOMAIN-SUFFIX');"
            "INSERT INTO profile_rule_mapping (id, rule_id) VALUES ('5', 5);\n");
    EXPECT_THROW(Get(db_->rulesDao().queryGlobalAddedRules()), enums::FormatError);
    Settle();
    // Changes nothing but the spelling, which shows that it alone caused the failure.
    Sqlite3(file_, "UPDATE rules SET rule_action = 'DOMAIN_SUFFIX';\n");
    EXPECT_EQ(Get(db_->rulesDao().queryGlobalAddedRules())[0].ruleAction, RuleAction::DOMAIN_SUFFIX);
}

TEST_F(DatabaseTest, RowRecordsCompareCollectionsByIdentity) {
    auto profile = ProfilesCompanion::insert("p", "u", OverwriteType::standard, 0, false, StrMap{}, StrSet{});
    profile.id = 1;
    auto rule = RulesCompanion::insert(RuleAction::GEOIP);
    rule.id = 2;
    Run([&](Executor& ex) {
        TableInfoExt::put(ex, db_->profiles, profile);
        TableInfoExt::put(ex, db_->rules, rule);
    });
    // Each call runs a query of its own and takes the single row, so two calls give two separately
    // built records.
    auto read = [&](auto table) { return Run([&](Executor& ex) { return Select(ex, table, "")[0]; }); };
    // The map and set of the two records have equal content but are different objects, which is
    // enough to make the records unequal. Code that wants to detect changes cannot rely on == for
    // such rows.
    EXPECT_NE(read(db_->profiles), read(db_->profiles));
    // A rule row holds no collections, so it compares by its values.
    EXPECT_EQ(read(db_->rules), read(db_->rules));
    const RawProfile p = read(db_->profiles);
    // Compared with itself, the record shares its collections and is equal.
    EXPECT_EQ(p, p);
}

TEST(RowRecords, ColumnsJsonAndTextForms) {
    const RawScript script{1, "s", DateTime::fromMicros(250'000)};
    // 250,000 microseconds are 250 milliseconds in the JSON form, but 0 in the column, which
    // counts whole seconds.
    EXPECT_EQ(script.toJson()["lastUpdateTime"], 250);
    EXPECT_EQ(std::get<std::int64_t>(script.toColumns()[2].second), 0);
    EXPECT_THAT(script.toString(), ::testing::StartsWith("RawScript(id: 1, label: s, lastUpdateTime: "));

    RawRule rule;
    rule.ruleAction = RuleAction::DOMAIN_SUFFIX;
    EXPECT_EQ(rule.toJson()["ruleAction"], "DOMAIN_SUFFIX");
    // An empty field stays in the JSON form as null, unlike in the column list, where it is left
    // out.
    EXPECT_EQ(rule.toJson()["content"], nullptr);

    EXPECT_EQ(ScriptsCompanion{}.toString(),
              "ScriptsCompanion(id: Value.absent(), label: Value.absent(), lastUpdateTime: Value.absent())");
    EXPECT_THAT(IconRecordsCompanion::insert("u", 5).toString(),
                ::testing::EndsWith("lastAccessed: Value(5), rowid: Value.absent())"));

    RawProxyGroup group;
    group.name = "g";
    group.type = "select";
    std::vector<std::string_view> columns;
    for (const auto& [name, v] : group.toColumns()) columns.push_back(name);
    // The row record leaves columns without a value out of its list. Writing such a row therefore
    // does not set them to NULL.
    EXPECT_THAT(columns, ::testing::Not(::testing::Contains("url")));
    EXPECT_THAT(columns, ::testing::Not(::testing::Contains("proxies")));
    EXPECT_THAT(columns, ::testing::Not(::testing::Contains("hidden")));
    EXPECT_THAT(columns, ::testing::Contains("name"));

    ProfileRuleLinksCompanion order;
    order.order = std::optional<std::string>("a1");
    ASSERT_EQ(order.toColumns().size(), 1u);
    // The name comes without quotes although ORDER is an SQL keyword, so a statement built from it
    // has to quote it.
    EXPECT_EQ(order.toColumns()[0].first, "order");
}

TEST(Converters, RoundTripsAndRefusals) {
    const StrMap map{{"b", "1"}, {"a", "\"q\""}};
    // Entries keep the order in which they were given, "b" before "a", and quotes inside a value
    // are escaped.
    EXPECT_EQ(StringMapConverter::toSql(map), R"({"b":"1","a":"\"q\""})");
    EXPECT_EQ(StringMapConverter::fromSql(StringMapConverter::toSql(map)).entries(), map.entries());
    EXPECT_EQ(StringListConverter::toSql(StrList{"x", "y"}), R"(["x","y"])");
    EXPECT_EQ(StringSetConverter::fromSql(R"(["a","b","a"])").items(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(SubscriptionInfoConverter::toSql(std::nullopt), std::nullopt);
    EXPECT_EQ(*SubscriptionInfoConverter::toSql(SubscriptionInfo{1, 2, 3, 4}),
              R"({"upload":1,"download":2,"total":3,"expire":4})");
    // Counters missing from the stored text read as 0 rather than failing.
    EXPECT_EQ(SubscriptionInfoConverter::fromSql(std::string(R"({"upload":9})"))->download, 0);
    EXPECT_THROW(StringListConverter::fromSql(R"({"a":"b"})"), enums::FormatError);
    EXPECT_THROW(StringMapConverter::fromSql(R"({"a":1})"), enums::FormatError);
    // The byte 0xff is never valid UTF-8, so the list cannot be written as JSON. This is refused
    // on the way in, with another error type than unreadable stored text.
    EXPECT_THROW(StringListConverter::toSql(StrList{"bad \xff"}), enums::ArgumentError);
}

TEST_F(DatabaseTest, IntegrityCheckRefusesBeforeAnySql) {
    ProfilesCompanion noLabel;
    noLabel.id = 1;
    noLabel.url = "u";
    noLabel.autoUpdateDurationMillis = 0;
    noLabel.autoUpdate = true;
    const auto problems = ProfilesTable::validateIntegrity(noLabel, true);
    // The overwrite type, the map and the set are missing too, yet only the label is reported,
    // because converted columns are not examined.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], (std::pair<std::string, std::string>{"label", std::string(kRequiredMissing)}));
    // For an update a missing column just means that it is left alone.
    EXPECT_TRUE(ProfilesTable::validateIntegrity(noLabel, false).empty());

    try {
        Run([&](Executor& ex) { return TableInfoExt::put(ex, db_->profiles, noLabel); });
        FAIL() << "the insert went through";
    } catch (const InvalidDataException& e) {
        EXPECT_EQ(std::string(e.what()), "Sorry, " + noLabel.toString() +
                                             " cannot be used for that because: \n\u2022 label: " +
                                             std::string(kRequiredMissing) + "\n");
    }
    // The check threw before the insert was run, so no partial row is left.
    EXPECT_TRUE(Get(db_->profilesDao().query()).empty());

    // An update with the same record passes and writes only its columns.
    auto full =
        ProfilesCompanion::insert("p", "u", OverwriteType::script, 5, false, StrMap{{"g", "x"}}, StrSet{"s"});
    full.id = 1;
    Run([&](Executor& ex) { TableInfoExt::put(ex, db_->profiles, full); });
    ProfilesCompanion orderOnly;
    orderOnly.order = std::optional<std::int64_t>(4);
    EXPECT_EQ(Run([&](Executor& ex) { return Update(ex, db_->profiles, orderOnly, Where::eq("id", 1)); }), 1);
    // The condition matches the stored row, yet the result is 0: a record without columns returns
    // before any SQL is built.
    EXPECT_EQ(
        Run([&](Executor& ex) { return Update(ex, db_->profiles, ProfilesCompanion{}, Where::True()); }), 0);
    // Only the order changed; the columns absent from the change record keep their stored values.
    const auto p = Get(db_->profilesDao().query())[0];
    EXPECT_EQ(p.order, 4);
    EXPECT_EQ(p.label, "p");
    EXPECT_EQ(p.overwriteType, OverwriteType::script);
    EXPECT_EQ(*p.selectedMap.find("g"), "x");

    ProfileRuleLinksCompanion link;
    link.ruleId = 1;
    EXPECT_EQ(ProfileRuleLinksTable::validateIntegrity(link, true).size(), 1u);  // id
    // The action is missing here, but as an enumeration it is a converted column and goes
    // unreported. An empty result does not mean that the record is complete.
    EXPECT_TRUE(RulesTable::validateIntegrity(RulesCompanion{}, true).empty());
}

}  // namespace
}  // namespace app::database
