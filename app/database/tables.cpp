/*
 * Maps rows of the tables to and from SQLite and describes the tables themselves. One macro,
 * expanded over a table's column list, writes its column definitions, row reader, JSON, text,
 * hash, equality and checks, so they all follow the same columns in the same order. Writing goes
 * from a row or companion through toColumns to name and value pairs, which CheckColumns can test
 * against the definitions; reading goes through map, by position. Converters keep maps, lists and
 * sets as JSON text, and the schema list at the end collects the CREATE statements built from
 * those definitions.
 */
#include "app/database/tables.h"

#include "app/common/json.h"
#include "app/database/codec.h"

namespace app::database {

void ThrowNull(std::string_view column) {
    throw enums::FormatError("The column \"" + std::string(column) + "\" holds NULL, which it may not");
}

void ThrowType(std::string_view column, std::string_view wanted) {
    throw enums::FormatError("The column \"" + std::string(column) + "\" does not hold " +
                             std::string(wanted));
}

// ---- Converters ----

namespace {

// Compact JSON; a text that is not UTF-8 cannot be written as JSON and is refused.
std::string Dump(const Json& j, std::string_view what) {
    // In its default strict mode dump throws on bytes that are not UTF-8. Turning that into an
    // ArgumentError marks the value passed in as the cause, where FormatError stands for stored
    // text that cannot be read.
    try {
        return j.dump();
    } catch (const nlohmann::json::exception&) {
        throw enums::ArgumentError("A " + std::string(what) + " holds text that is not valid UTF-8");
    }
}

// The inverse of WriteStrings: ["a","b"] gives a and b in that order, and [] gives an empty
// vector. The first element that is not a string fails the whole read, so the 1 in ["a",1] is
// refused and not converted to text.
std::vector<std::string> ReadStrings(std::string_view text, std::string_view what) {
    const Json j = common::ParseJson(text);
    if (!j.is_array())
        throw enums::FormatError(std::string(what) + " is not a JSON array: " + std::string(text));
    std::vector<std::string> out;
    out.reserve(j.size());
    for (const auto& x : j) {
        if (!x.is_string())
            throw enums::FormatError(std::string(what) + " holds a " + std::string(common::JsonKind(x)) +
                                     " where text belongs");
        out.push_back(x.get<std::string>());
    }
    return out;
}

template <class Items>
std::string WriteStrings(const Items& items, std::string_view what) {
    // An explicit array, because a default Json is null: an empty collection must be written as
    // [], which ReadStrings accepts, and not as null, which it refuses.
    Json j = Json::array();
    for (const auto& x : items) j.push_back(x);
    return Dump(j, what);
}

}  // namespace

std::string StringMapConverter::toSql(const StrMap& map) {
    // An explicit object for the same reason: an empty map becomes {}, which fromSql reads back,
    // where null would be refused.
    Json j = Json::object();
    for (const auto& [k, v] : map) j[k] = v;
    return Dump(j, "map");
}

StrMap StringMapConverter::fromSql(std::string_view text) {
    const Json j = common::ParseJson(text);
    if (!j.is_object()) throw enums::FormatError("A map is not a JSON object: " + std::string(text));
    // Gathered as pairs first, since StrMap is built from the whole list at once:
    // {"a":"1","b":"2"} gives (a, 1) and (b, 2).
    std::vector<std::pair<std::string, std::string>> entries;
    entries.reserve(j.size());
    for (const auto& [k, v] : j.items()) {
        if (!v.is_string())
            throw enums::FormatError("A map holds a " + std::string(common::JsonKind(v)) +
                                     " where text belongs");
        entries.emplace_back(k, v.get<std::string>());
    }
    return StrMap(std::move(entries));
}

// Lists and sets share one stored form, a JSON array of strings; the second argument serves the
// error messages alone.
std::string StringListConverter::toSql(const StrList& list) { return WriteStrings(list, "list"); }
StrList StringListConverter::fromSql(std::string_view text) { return StrList(ReadStrings(text, "A list")); }
std::string StringSetConverter::toSql(const StrSet& set) { return WriteStrings(set, "set"); }
StrSet StringSetConverter::fromSql(std::string_view text) { return StrSet(ReadStrings(text, "A set")); }

std::optional<std::string> SubscriptionInfoConverter::toSql(const std::optional<SubscriptionInfo>& info) {
    // Missing info is stored as SQL NULL, not as the JSON text null, and fromSql turns NULL back
    // into no info without parsing.
    if (!info) return std::nullopt;
    return info->toJson().dump();
}

std::optional<SubscriptionInfo> SubscriptionInfoConverter::fromSql(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return SubscriptionInfo::fromJson(common::ParseJson(*text));
}

// ---- Columns and the integrity check ----

std::string ColumnDef::definition() const {
    // Only the name is quoted; type, default and constraint go in as written and must already be
    // valid SQL. A column named on, of type INTEGER, not nullable, with default 0 and a check
    // gives "on" INTEGER NOT NULL DEFAULT 0 CHECK ("on" IN (0, 1)).
    std::string s = Quote(name) + " " + std::string(sqlType) + (nullable ? " NULL" : " NOT NULL");
    if (!defaultValue.empty()) s += " DEFAULT " + std::string(defaultValue);
    if (!constraint.empty()) s += " " + constraint;
    return s;
}

namespace {

std::string ProblemText(const std::string& recordText, const Problems& problems) {
    std::string s = "Sorry, " + recordText + " cannot be used for that because: \n";
    for (const auto& [field, reason] : problems) s += "\u2022 " + field + ": " + reason + "\n";
    return s;
}

}  // namespace

InvalidDataException::InvalidDataException(const std::string& recordText, const Problems& problems)
    : std::invalid_argument(ProblemText(recordText, problems)), problems_(problems) {}

// Finds problems in the values before they are sent to SQLite. For a required column that is not
// nullable, a given NULL yields kNotNullable in both modes, while leaving it out yields
// kRequiredMissing on an insert and nothing otherwise. Problems come in definition order and carry
// the field name, not the column name.
Problems CheckColumns(const std::vector<ColumnDef>& defs, const Columns& given, bool isInserting) {
    Problems problems;
    for (const auto& def : defs) {
        // Neither a missing converted column nor a NULL in one is reported here.
        if (def.converted) continue;
        // Stays null when the column was not given, which is different from being given as SQL
        // NULL. If a name occurs twice, the last entry counts.
        const SqlValue* value = nullptr;
        for (const auto& [name, v] : given)
            if (name == def.name) value = &v;
        if (value) {
            if (IsNull(*value) && !def.nullable) problems.emplace_back(def.field, kNotNullable);
        } else if (def.required && isInserting) {
            problems.emplace_back(def.field, kRequiredMissing);
        }
    }
    return problems;
}

std::string CreateTableStatement(std::string_view table, const std::vector<ColumnDef>& columns,
                                 std::string_view primaryKey) {
    // For table t with columns a and b and key a, the result has the form CREATE TABLE IF NOT
    // EXISTS "t" (a's definition, b's definition, PRIMARY KEY ("a")); and the key clause brings
    // its own comma, so there must be at least one column.
    std::string s = "CREATE TABLE IF NOT EXISTS " + Quote(table) + " (";
    for (std::size_t i = 0; i < columns.size(); ++i) s += (i ? ", " : "") + columns[i].definition();
    return s + ", PRIMARY KEY (" + Quote(primaryKey) + "));";
}

// ---- The generated parts ----

namespace {

template <class T>
std::string ConstraintOf(std::string_view column, std::string_view given) {
    // A constraint from the column list replaces the automatic one and is not joined to it.
    if (!given.empty()) return std::string(given);
    // SQLite has no boolean storage type, so the check holds the stored number to 0 or 1.
    if constexpr (IsBoolColumn<T>::value) return "CHECK (" + Quote(column) + " IN (0, 1))";
    return {};
}

template <class T>
void AddRowColumn(Columns& out, std::string_view column, const T& v) {
    if constexpr (models::IsOptional<T>::value) {
        // An empty optional is left out and not listed as NULL, so CheckColumns sees the column as
        // not given.
        if (!v) return;
    }
    out.emplace_back(column, Codec<T>::toSql(v));
}

template <class T>
std::string ValueText(const Value<T>& v) {
    return v.present() ? "Value(" + models::TextOf(v.value()) + ")" : "Value.absent()";
}

}  // namespace

// The column macros share one parameter list: type T, field f, column name c, required flag r,
// default d and constraint k. ColumnDef is filled by position here, so the order of these values
// must match its members.
#define ZV_DB_DEF(T, f, c, r, d, k)                                                                      \
    out.push_back(ColumnDef{c, #f, Codec<T>::kSqlType, Codec<T>::kNullable, r, d, ConstraintOf<T>(c, k), \
                            Codec<T>::kConverted});
#define ZV_DB_ROW_COLUMN(T, f, c, r, d, k) AddRowColumn(out, c, f);
// Tests presence, not emptiness: a field set to an empty optional still goes to the codec and into
// the list, unlike in a row. That keeps clearing a field apart from leaving it alone.
#define ZV_DB_COMPANION_COLUMN(T, f, c, r, d, k) \
    if (f.present()) out.emplace_back(c, Codec<T>::toSql(f.value()));
#define ZV_DB_JSON(T, f, c, r, d, k) j[#f] = Codec<T>::json(f);
// Uses s and first from the surrounding toString; first keeps a comma from following the opening
// bracket, as in Name(x: 1, y: 2).
#define ZV_DB_ROW_TEXT(T, f, c, r, d, k) \
    s += (first ? "" : ", ");            \
    first = false;                       \
    s += #f ": " + models::TextOf(f);
#define ZV_DB_COMPANION_TEXT(T, f, c, r, d, k) \
    s += (first ? "" : ", ");                  \
    first = false;                             \
    s += #f ": " + ValueText(f);
// Continues the leading true in operator==: fields x and y expand to true && SameField(a.x, b.x)
// && SameField(a.y, b.y).
#define ZV_DB_SAME(T, f, c, r, d, k) &&SameField(a.f, b.f)
// Covers the same fields as the comparison; a field hashed but not compared would let equal
// records have different hashes.
#define ZV_DB_HASH(T, f, c, r, d, k) h = models::detail::Mix(h, models::HashOf(f));
// Reads by position, not by name, so a query must select the columns in list order without gaps.
// With offset 3 and four columns, indexes 3 to 6 are read, which lets one joined row hold several
// tables side by side.
#define ZV_DB_READ(T, f, c, r, d, k)    \
    out.f = Codec<T>::read(row, at, c); \
    ++at;

// Table is pasted onto ZV_COLUMNS_ to pick the column list, so a column added there reaches every
// function below that walks the list; its place also fixes its position in the SQL table and in
// map. The definitions are built on the first call to columns() and kept on the heap until the
// process ends, so the returned reference stays valid. extraText is one statement that runs after
// the companion's last column.
#define ZV_DB_IMPL(TableObject, Table, RowT, CompanionT, extraText)                             \
    Columns RowT::toColumns() const {                                                           \
        Columns out;                                                                            \
        ZV_COLUMNS_##Table(ZV_DB_ROW_COLUMN) return out;                                        \
    }                                                                                           \
    Json RowT::toJson() const {                                                                 \
        Json j = Json::object();                                                                \
        ZV_COLUMNS_##Table(ZV_DB_JSON) return j;                                                \
    }                                                                                           \
    std::string RowT::toString() const {                                                        \
        std::string s(kRecordName);                                                             \
        s += '(';                                                                               \
        bool first = true;                                                                      \
        ZV_COLUMNS_##Table(ZV_DB_ROW_TEXT) return s + ")";                                      \
    }                                                                                           \
    std::size_t RowT::hash() const {                                                            \
        std::size_t h = std::hash<std::string_view>{}(kRecordName);                             \
        ZV_COLUMNS_##Table(ZV_DB_HASH) return h;                                                \
    }                                                                                           \
    bool operator==(const RowT& a, const RowT& b) {                                             \
        return &a == &b || (true ZV_COLUMNS_##Table(ZV_DB_SAME));                               \
    }                                                                                           \
    Columns CompanionT::toColumns() const {                                                     \
        Columns out;                                                                            \
        ZV_COLUMNS_##Table(ZV_DB_COMPANION_COLUMN) return out;                                  \
    }                                                                                           \
    std::string CompanionT::toString() const {                                                  \
        std::string s(kRecordName);                                                             \
        s += '(';                                                                               \
        bool first = true;                                                                      \
        ZV_COLUMNS_##Table(ZV_DB_COMPANION_TEXT) extraText;                                     \
        return s + ")";                                                                         \
    }                                                                                           \
    const std::vector<ColumnDef>& TableObject::columns() {                                      \
        static const auto* defs = new std::vector<ColumnDef>([] {                               \
            std::vector<ColumnDef> out;                                                         \
            ZV_COLUMNS_##Table(ZV_DB_DEF) return out;                                           \
        }());                                                                                   \
        return *defs;                                                                           \
    }                                                                                           \
    RowT TableObject::map(const ::app::database::Row& row, int offset) {                        \
        RowT out;                                                                               \
        int at = offset;                                                                        \
        ZV_COLUMNS_##Table(ZV_DB_READ) return out;                                              \
    }                                                                                           \
    Problems TableObject::validateIntegrity(const CompanionT& c, bool isInserting) {            \
        return CheckColumns(columns(), c.toColumns(), isInserting);                             \
    }                                                                                           \
    Problems TableObject::validateIntegrity(const RowT& r, bool isInserting) {                  \
        return CheckColumns(columns(), r.toColumns(), isInserting);                             \
    }                                                                                           \
    SchemaEntity TableObject::entity() {                                                        \
        return {kName, EntityKind::table, CreateTableStatement(kName, columns(), kPrimaryKey)}; \
    }

// Gives the macro a statement that does nothing where extraText is required.
#define ZV_DB_NO_EXTRA (void)0
// Starts with a comma, so at least one column must have been printed before it.
#define ZV_DB_ROWID_TEXT s += ", rowid: " + ValueText(rowid)

// The second argument has to match a column list macro, as Profiles does for ZV_COLUMNS_Profiles.
ZV_DB_IMPL(ProfilesTable, Profiles, RawProfile, ProfilesCompanion, ZV_DB_NO_EXTRA)
ZV_DB_IMPL(ScriptsTable, Scripts, RawScript, ScriptsCompanion, ZV_DB_NO_EXTRA)
ZV_DB_IMPL(RulesTable, Rules, RawRule, RulesCompanion, ZV_DB_NO_EXTRA)
ZV_DB_IMPL(ProfileRuleLinksTable, ProfileRuleLinks, RawProfileRuleLink, ProfileRuleLinksCompanion,
           ZV_DB_ROWID_TEXT)
ZV_DB_IMPL(ProxyGroupsTable, ProxyGroups, RawProxyGroup, ProxyGroupsCompanion, ZV_DB_NO_EXTRA)
ZV_DB_IMPL(IconRecordsTable, IconRecords, IconRecord, IconRecordsCompanion, ZV_DB_ROWID_TEXT)

// ---- Insert constructors ----

ProfilesCompanion ProfilesCompanion::insert(std::string label, std::string url, OverwriteType overwriteType,
                                            std::int64_t autoUpdateDurationMillis, bool autoUpdate,
                                            StrMap selectedMap, StrSet unfoldSet) {
    // Fields not set here keep the state of a newly made companion. Strings and collections are
    // taken by value and moved on, so a temporary passed in need not be copied.
    ProfilesCompanion c;
    c.label = std::move(label);
    c.url = std::move(url);
    c.overwriteType = overwriteType;
    c.autoUpdateDurationMillis = autoUpdateDurationMillis;
    c.autoUpdate = autoUpdate;
    c.selectedMap = std::move(selectedMap);
    c.unfoldSet = std::move(unfoldSet);
    return c;
}

ScriptsCompanion ScriptsCompanion::insert(std::string label, DateTime lastUpdateTime) {
    ScriptsCompanion c;
    c.label = std::move(label);
    c.lastUpdateTime = lastUpdateTime;
    return c;
}

RulesCompanion RulesCompanion::insert(RuleAction ruleAction) {
    RulesCompanion c;
    c.ruleAction = ruleAction;
    return c;
}

ProfileRuleLinksCompanion ProfileRuleLinksCompanion::insert(std::string id, std::int64_t ruleId) {
    ProfileRuleLinksCompanion c;
    c.id = std::move(id);
    c.ruleId = ruleId;
    return c;
}

ProxyGroupsCompanion ProxyGroupsCompanion::insert(std::string name, std::string type) {
    ProxyGroupsCompanion c;
    c.name = std::move(name);
    c.type = std::move(type);
    return c;
}

IconRecordsCompanion IconRecordsCompanion::insert(std::string url, std::int64_t lastAccessed) {
    IconRecordsCompanion c;
    c.url = std::move(url);
    c.lastAccessed = lastAccessed;
    return c;
}

// Like the tables' columns, never destroyed: the database's thread can still be opening the file
// while the process exits.
const std::vector<SchemaEntity>& allSchemaEntities() {
    // Built on the first call, which also builds each table's column definitions through entity().
    // The tables stand before the other entries, so running the statements in list order creates a
    // table before anything that depends on it.
    static const auto* entities = new std::vector<SchemaEntity>{
        ProfilesTable::entity(),         ScriptsTable::entity(),        RulesTable::entity(),
        ProfileRuleLinksTable::entity(), ProxyGroupsTable::entity(),    IconRecordsTable::entity(),
        idxRuleTarget.entity(),          idxProfileSceneOrder.entity(), idxProfileNameOrder.entity(),
        lastAccessedUrl.entity(),
    };
    return *entities;
}

}  // namespace app::database
