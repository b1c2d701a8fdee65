#pragma once

// The schema's building blocks: column definitions, the column converters, the optional values of
// change records, the integrity check's problems and the entities a fresh file receives.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/database/sql.h"
#include "app/enum/errors.h"
#include "app/models/profile.h"

namespace app::database {

using models::StrList;
using models::StrMap;
using models::StrSet;
using models::SubscriptionInfo;

struct ColumnDef {
    std::string_view name;
    std::string_view field;
    std::string_view sqlType;  // "INTEGER" or "TEXT"
    bool nullable = false;
    bool required = false;
    std::string_view defaultValue;  // the literal, empty for none
    std::string constraint;         // the check or foreign-key clause, empty for none
    bool converted = false;         // maps, sets, lists, the subscription record, enumerations

    // "name" TYPE NULL|NOT NULL [DEFAULT x] [constraint]
    std::string definition() const;
};

// One column of a change record: absent (not touched) or present with a value, which may be none
// only for a NULL-able column.
template <class T>
class Value {
  public:
    Value() = default;
    template <class U>
    requires std::is_constructible_v<T, U&&> Value(U&& v) : v_(std::in_place, std::forward<U>(v)) {}
    static Value absent() { return {}; }

    bool present() const { return v_.has_value(); }
    const T& value() const { return *v_; }
    friend bool operator==(const Value&, const Value&) = default;

  private:
    std::optional<T> v_;
};

// ---- Converters: record values to column text and back ----

struct StringMapConverter {
    static std::string toSql(const StrMap& map);
    // Throws FormatError unless the text is a JSON object of strings.
    static StrMap fromSql(std::string_view text);
};
struct StringListConverter {
    static std::string toSql(const StrList& list);
    static StrList fromSql(std::string_view text);
};
struct StringSetConverter {
    static std::string toSql(const StrSet& set);
    static StrSet fromSql(std::string_view text);
};
struct SubscriptionInfoConverter {
    static std::optional<std::string> toSql(const std::optional<SubscriptionInfo>& info);
    static std::optional<SubscriptionInfo> fromSql(const std::optional<std::string>& text);
};

// ---- The integrity check ----

// Field name and reason, in column order.
using Problems = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kNotNullable =
    "This column is not nullable and doesn't have a default value. Null fields thus can't be inserted.";
inline constexpr std::string_view kRequiredMissing = "This value was required, but isn't present";

// A write refused by the integrity check before any SQL ran.
class InvalidDataException : public std::invalid_argument {
  public:
    InvalidDataException(const std::string& recordText, const Problems& problems);
    const Problems& problems() const { return problems_; }

  private:
    Problems problems_;
};

// The check over a record's columns (`toColumns`): NULL in a NOT NULL column, a required column
// missing on insert. Converted columns are not examined.
Problems CheckColumns(const std::vector<ColumnDef>& defs, const Columns& given, bool isInserting);

// ---- Entities ----

enum class EntityKind { table, index };
struct SchemaEntity {
    std::string_view name;
    EntityKind kind;
    // CREATE TABLE IF NOT EXISTS ... for a table, the index's own statement for an index.
    std::string createStatement;
};

}  // namespace app::database
