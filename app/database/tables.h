#pragma once

// The six tables: for each a row record (what a query gives back), a change record (one optional
// value per column: what an insert or update takes) and a table object (name, columns, primary
// key, reading a result row, the integrity check). Each table lists its columns once,
// ZV_COLUMNS_<Table>(C), one C(type, field, "column", required, "default", "constraint") each in
// column order; the records and the table object are generated from that list. A boolean column
// gets its CHECK (... IN (0, 1)) from its type.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/json.h"
#include "app/database/schema.h"

namespace app::database {

using common::DateTime;
using common::Json;
using enums::OverwriteType;
using enums::RuleAction;
using enums::RuleScene;

#define ZV_COLUMNS_Profiles(C)                                                               \
    C(std::int64_t, id, "id", false, "", "")                                                 \
    C(std::string, label, "label", true, "", "")                                             \
    C(std::optional<std::string>, currentGroupName, "current_group_name", false, "", "")     \
    C(std::string, url, "url", true, "", "")                                                 \
    C(std::optional<DateTime>, lastUpdateDate, "last_update_date", false, "", "")            \
    C(OverwriteType, overwriteType, "overwrite_type", true, "", "")                          \
    C(std::optional<std::int64_t>, scriptId, "script_id", false, "", "")                     \
    C(std::optional<std::string>, matchTarget, "match_target", false, "", "")                \
    C(std::int64_t, autoUpdateDurationMillis, "auto_update_duration_millis", true, "", "")   \
    C(std::optional<SubscriptionInfo>, subscriptionInfo, "subscription_info", false, "", "") \
    C(bool, autoUpdate, "auto_update", true, "", "")                                         \
    C(StrMap, selectedMap, "selected_map", true, "", "")                                     \
    C(StrSet, unfoldSet, "unfold_set", true, "", "")                                         \
    C(std::optional<std::int64_t>, order, "order", false, "", "")

#define ZV_COLUMNS_Scripts(C)                    \
    C(std::int64_t, id, "id", false, "", "")     \
    C(std::string, label, "label", true, "", "") \
    C(DateTime, lastUpdateTime, "last_update_time", true, "", "")

#define ZV_COLUMNS_Rules(C)                                                     \
    C(std::int64_t, id, "id", false, "", "")                                    \
    C(RuleAction, ruleAction, "rule_action", true, "", "")                      \
    C(std::optional<std::string>, content, "content", false, "", "")            \
    C(std::optional<std::string>, ruleTarget, "rule_target", false, "", "")     \
    C(std::optional<std::string>, ruleProvider, "rule_provider", false, "", "") \
    C(std::optional<std::string>, subRule, "sub_rule", false, "", "")           \
    C(bool, noResolve, "no_resolve", false, "0", "")                            \
    C(bool, src, "src", false, "0", "")

#define ZV_COLUMNS_ProfileRuleLinks(C)                                                      \
    C(std::string, id, "id", true, "", "")                                                  \
    C(std::optional<std::int64_t>, profileId, "profile_id", false, "",                      \
      "REFERENCES profiles (id) ON DELETE CASCADE")                                         \
    C(std::int64_t, ruleId, "rule_id", true, "", "REFERENCES rules (id) ON DELETE CASCADE") \
    C(std::optional<RuleScene>, scene, "scene", false, "", "")                              \
    C(std::optional<std::string>, order, "order", false, "", "")

#define ZV_COLUMNS_ProxyGroups(C)                                                       \
    C(std::int64_t, id, "id", false, "", "")                                            \
    C(std::optional<std::int64_t>, profileId, "profile_id", false, "",                  \
      "REFERENCES profiles (id) ON DELETE CASCADE")                                     \
    C(std::string, name, "name", true, "", "")                                          \
    C(std::string, type, "type", true, "", "")                                          \
    C(std::optional<StrList>, proxies, "proxies", false, "", "")                        \
    C(std::optional<StrList>, use, "use", false, "", "")                                \
    C(std::optional<std::string>, url, "url", false, "", "")                            \
    C(std::optional<std::int64_t>, interval, "interval", false, "", "")                 \
    C(std::optional<std::int64_t>, timeout, "timeout", false, "", "")                   \
    C(std::optional<std::int64_t>, maxFailedTimes, "max_failed_times", false, "", "")   \
    C(std::optional<bool>, lazy, "lazy", false, "", "")                                 \
    C(std::optional<bool>, disableUDP, "disable_u_d_p", false, "", "")                  \
    C(std::optional<std::string>, filter, "filter", false, "", "")                      \
    C(std::optional<std::string>, excludeFilter, "exclude_filter", false, "", "")       \
    C(std::optional<std::string>, excludeType, "exclude_type", false, "", "")           \
    C(std::optional<std::string>, expectedStatus, "expected_status", false, "", "")     \
    C(std::optional<bool>, includeAll, "include_all", false, "", "")                    \
    C(std::optional<bool>, includeAllProxies, "include_all_proxies", false, "", "")     \
    C(std::optional<bool>, includeAllProviders, "include_all_providers", false, "", "") \
    C(std::optional<bool>, hidden, "hidden", false, "", "")                             \
    C(std::optional<std::string>, icon, "icon", false, "", "")                          \
    C(std::optional<std::string>, order, "order", false, "", "")

#define ZV_COLUMNS_IconRecords(C)            \
    C(std::string, url, "url", true, "", "") \
    C(std::int64_t, lastAccessed, "last_accessed", true, "", "")

#define ZV_DB_MEMBER(T, f, c, r, d, k) T f{};
#define ZV_DB_VALUE(T, f, c, r, d, k) ::app::database::Value<T> f{};

// The row record's members and operations.
#define ZV_DB_ROW(RowT, Table)                                                              \
    ZV_COLUMNS_##Table(ZV_DB_MEMBER) static constexpr std::string_view kRecordName = #RowT; \
    /* Every column but the NULL-able ones that are none. */                                \
    ::app::database::Columns toColumns() const;                                             \
    ::app::common::Json toJson() const;                                                     \
    std::string toString() const;                                                           \
    std::size_t hash() const;                                                               \
    friend bool operator==(const RowT& a, const RowT& b);

// The change record's members and operations.
#define ZV_DB_COMPANION(Companion, Table)                                                       \
    ZV_COLUMNS_##Table(ZV_DB_VALUE) static constexpr std::string_view kRecordName = #Companion; \
    /* Exactly the present columns. */                                                          \
    ::app::database::Columns toColumns() const;                                                 \
    std::string toString() const;                                                               \
    friend bool operator==(const Companion& a, const Companion& b) { return a.toColumns() == b.toColumns(); }

// The table object: stateless apart from its alias, so that one serves every database.
#define ZV_DB_TABLE(TableObject, Table, RowT, CompanionT, sqlName, key)               \
    using RowType = RowT;                                                             \
    using CompanionType = CompanionT;                                                 \
    static constexpr std::string_view kName = sqlName;                                \
    static constexpr std::string_view kPrimaryKey = key;                              \
    std::string_view aliasedName = sqlName;                                           \
    std::string_view actualTableName() const { return kName; }                        \
    static const std::vector<ColumnDef>& columns();                                   \
    /* Reads a row whose columns, in column order, start at `offset`. */              \
    static RowT map(const ::app::database::Row& row, int offset = 0);                 \
    static Problems validateIntegrity(const CompanionT& c, bool isInserting = false); \
    static Problems validateIntegrity(const RowT& r, bool isInserting = false);       \
    static SchemaEntity entity();                                                     \
    /* The row an insert-or-update met, by its SQL name. */                           \
    TableObject createAlias() const {                                                 \
        TableObject t;                                                                \
        t.aliasedName = "excluded";                                                   \
        return t;                                                                     \
    }                                                                                 \
    friend bool operator==(const TableObject& a, const TableObject& b) {              \
        return a.aliasedName == b.aliasedName;                                        \
    }

// ---- profiles ----

struct RawProfile {
    ZV_DB_ROW(RawProfile, Profiles)
};
struct ProfilesCompanion {
    ZV_DB_COMPANION(ProfilesCompanion, Profiles)
    static ProfilesCompanion insert(std::string label, std::string url, OverwriteType overwriteType,
                                    std::int64_t autoUpdateDurationMillis, bool autoUpdate,
                                    StrMap selectedMap, StrSet unfoldSet);
};
struct ProfilesTable {
    ZV_DB_TABLE(ProfilesTable, Profiles, RawProfile, ProfilesCompanion, "profiles", "id")
};

// ---- scripts ----

struct RawScript {
    ZV_DB_ROW(RawScript, Scripts)
};
struct ScriptsCompanion {
    ZV_DB_COMPANION(ScriptsCompanion, Scripts)
    static ScriptsCompanion insert(std::string label, DateTime lastUpdateTime);
};
struct ScriptsTable {
    ZV_DB_TABLE(ScriptsTable, Scripts, RawScript, ScriptsCompanion, "scripts", "id")
};

// ---- rules ----

struct RawRule {
    ZV_DB_ROW(RawRule, Rules)
};
struct RulesCompanion {
    ZV_DB_COMPANION(RulesCompanion, Rules)
    static RulesCompanion insert(RuleAction ruleAction);
};
struct RulesTable {
    ZV_DB_TABLE(RulesTable, Rules, RawRule, RulesCompanion, "rules", "id")
};

// ---- profile_rule_mapping ----

struct RawProfileRuleLink {
    ZV_DB_ROW(RawProfileRuleLink, ProfileRuleLinks)
};
struct ProfileRuleLinksCompanion {
    ZV_DB_COMPANION(ProfileRuleLinksCompanion, ProfileRuleLinks)
    // SQLite's own row number; never written.
    Value<std::int64_t> rowid{};
    static ProfileRuleLinksCompanion insert(std::string id, std::int64_t ruleId);
};
struct ProfileRuleLinksTable {
    ZV_DB_TABLE(ProfileRuleLinksTable, ProfileRuleLinks, RawProfileRuleLink, ProfileRuleLinksCompanion,
                "profile_rule_mapping", "id")
};

// ---- proxy_groups ----

struct RawProxyGroup {
    ZV_DB_ROW(RawProxyGroup, ProxyGroups)
};
struct ProxyGroupsCompanion {
    ZV_DB_COMPANION(ProxyGroupsCompanion, ProxyGroups)
    static ProxyGroupsCompanion insert(std::string name, std::string type);
};
struct ProxyGroupsTable {
    ZV_DB_TABLE(ProxyGroupsTable, ProxyGroups, RawProxyGroup, ProxyGroupsCompanion, "proxy_groups", "id")
};

// ---- icon_records ----

struct IconRecord {
    ZV_DB_ROW(IconRecord, IconRecords)
};
struct IconRecordsCompanion {
    ZV_DB_COMPANION(IconRecordsCompanion, IconRecords)
    // SQLite's own row number; never written.
    Value<std::int64_t> rowid{};
    static IconRecordsCompanion insert(std::string url, std::int64_t lastAccessed);
};
struct IconRecordsTable {
    ZV_DB_TABLE(IconRecordsTable, IconRecords, IconRecord, IconRecordsCompanion, "icon_records", "url")
};

// ---- indexes ----

struct IndexInfo {
    std::string_view name;
    std::string_view statement;
    SchemaEntity entity() const { return {name, EntityKind::index, std::string(statement)}; }
};
inline constexpr IndexInfo idxRuleTarget{"idx_rule_target",
                                         "CREATE INDEX idx_rule_target ON rules (rule_target)"};
inline constexpr IndexInfo idxProfileSceneOrder{
    "idx_profile_scene_order",
    "CREATE INDEX idx_profile_scene_order ON profile_rule_mapping (profile_id, scene, \"order\")"};
inline constexpr IndexInfo idxProfileNameOrder{
    "idx_profile_name_order",
    "CREATE INDEX idx_profile_name_order ON proxy_groups (profile_id, name, \"order\")"};
inline constexpr IndexInfo lastAccessedUrl{
    "last_accessed_url", "CREATE INDEX last_accessed_url ON icon_records (last_accessed, url)"};

// The ten entities in the order a fresh file receives them.
const std::vector<SchemaEntity>& allSchemaEntities();

// The CREATE TABLE IF NOT EXISTS statement of a table's columns.
std::string CreateTableStatement(std::string_view table, const std::vector<ColumnDef>& columns,
                                 std::string_view primaryKey);

}  // namespace app::database
