/*
 * Models a changelog as four nested records: the changelog holds versions, a version holds groups,
 * and a group holds entries. A row of a ZV_FIELDS list gives a field's type, member name, JSON
 * key, default and reading rule, and the record macros in the struct take the fields from that
 * list.
 */
#pragma once

// The machine-readable changelog embedded in a release's notes.

#include "app/models/record.h"

namespace app::models {

#define ZV_FIELDS_ChangelogEntry(F)                                    \
    F(std::string, id, "id", {}, Required)                             \
    F(std::optional<std::string>, scope, "scope", std::nullopt, Plain) \
    F(std::string, text, "text", {}, Plain)
struct ChangelogEntry {
    ZV_RECORD_BODY(ChangelogEntry)
    ZV_RECORD_JSON(ChangelogEntry)
};

// The default and the fallback named in the reading rule are the same value,
// ChangelogType::unknown.
#define ZV_FIELDS_ChangelogGroup(F)                                                              \
    F(ChangelogType, type, "type", ChangelogType::unknown, AnyUnknownAs<ChangelogType::unknown>) \
    F(List<ChangelogEntry>, entries, "entries", {}, Plain)
struct ChangelogGroup {
    ZV_RECORD_BODY(ChangelogGroup)
    ZV_RECORD_JSON(ChangelogGroup)
};

#define ZV_FIELDS_ChangelogVersion(F)                \
    F(std::string, version, "version", {}, Required) \
    F(std::string, tag, "tag", {}, Required)         \
    F(std::string, date, "date", {}, Plain)          \
    F(bool, prerelease, "prerelease", false, Plain)  \
    F(List<ChangelogGroup>, groups, "groups", {}, Plain)
struct ChangelogVersion {
    ZV_RECORD_BODY(ChangelogVersion)
    ZV_RECORD_JSON(ChangelogVersion)
};

// The schema version defaults to 0, so data without the key differs from data that states 1.
#define ZV_FIELDS_Changelog(F)                                \
    F(std::int64_t, schemaVersion, "schemaVersion", 0, Plain) \
    F(List<ChangelogVersion>, versions, "versions", {}, Plain)
struct Changelog {
    ZV_RECORD_BODY(Changelog)
    ZV_RECORD_JSON(Changelog)
};

}  // namespace app::models
