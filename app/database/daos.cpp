// The access objects and the conversions between row records and the app's records.

#include <chrono>

#include "app/common/indexing.h"
#include "app/database/codec.h"
#include "app/database/database.h"

namespace app::database {

namespace {

// Converts rows one by one and keeps their order, so the sorting done by a query's SQL carries
// over to the returned list.
template <class T, class Rows, class Convert>
List<T> ListOf(const Rows& rows, Convert&& convert) {
    std::vector<T> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(convert(r));
    return List<T>(std::move(out));
}

// Makes n order keys with no bound on either side. Callers give keys[i] to item i and later sort
// by that column, so list position becomes stored order as long as the keys come in ascending text
// order.
std::vector<std::string> FreshKeys(std::size_t n) {
    return common::indexing.generateNKeysBetween(static_cast<int>(n));
}

SqlValue SceneValue(RuleScene scene) { return Codec<RuleScene>::toSql(scene); }

// Meant for a COUNT(*) statement, which gives exactly one row; with more rows the last one would
// win, and with none the result is 0.
std::int64_t CountOf(Executor& ex, const std::string& sql, std::span<const SqlValue> args) {
    std::int64_t n = 0;
    ex.run(sql, args, [&](const Row& r) { n = r.integer(0); });
    return n;
}

}  // namespace

// ---- Conversions ----

Profile RawProfilExt::toProfile(const RawProfile& row) {
    Profile p;
    p.id = row.id;
    p.label = row.label;
    p.currentGroupName = row.currentGroupName;
    p.url = row.url;
    p.lastUpdateDate = row.lastUpdateDate;
    // The column holds a plain count of milliseconds; toCompanion casts back to the same unit, so
    // both sides must change together.
    p.autoUpdateDuration = std::chrono::milliseconds(row.autoUpdateDurationMillis);
    p.subscriptionInfo = row.subscriptionInfo;
    p.autoUpdate = row.autoUpdate;
    p.selectedMap = row.selectedMap;
    p.unfoldSet = row.unfoldSet;
    p.overwriteType = row.overwriteType;
    p.scriptId = row.scriptId;
    p.matchTarget = row.matchTarget;
    p.order = row.order;
    return p;
}

// The insert factory takes the columns a new row needs, and the remaining fields are set one by
// one afterwards. A field added to the record has to be added here and in toProfile, or it is lost
// on a round trip.
ProfilesCompanion ProfilesCompanionExt::toCompanion(const Profile& p, std::optional<std::int64_t> order) {
    auto c = ProfilesCompanion::insert(
        p.label, p.url, p.overwriteType,
        std::chrono::duration_cast<std::chrono::milliseconds>(p.autoUpdateDuration).count(), p.autoUpdate,
        p.selectedMap, p.unfoldSet);
    c.id = p.id;
    c.currentGroupName = p.currentGroupName;
    c.lastUpdateDate = p.lastUpdateDate;
    c.subscriptionInfo = p.subscriptionInfo;
    c.scriptId = p.scriptId;
    c.matchTarget = p.matchTarget;
    // A given order wins over the profile's own. The test is for presence, so position 0 counts as
    // given.
    c.order = order ? order : p.order;
    return c;
}

Script RawScriptExt::toScript(const RawScript& row) { return Script{row.id, row.label, row.lastUpdateTime}; }

ScriptsCompanion ScriptsCompanionExt::toCompanion(const Script& s) {
    auto c = ScriptsCompanion::insert(s.label, s.lastUpdateTime);
    c.id = s.id;
    return c;
}

// The order is passed in because it is stored on the link between a rule and its list, not on the
// rule; one rule can stand at different places in different lists.
Rule RawRuleExt::toRule(const RawRule& row, std::optional<std::string> order) {
    Rule r;
    r.id = row.id;
    r.ruleAction = row.ruleAction;
    r.content = row.content;
    r.ruleTarget = row.ruleTarget;
    r.ruleProvider = row.ruleProvider;
    r.subRule = row.subRule;
    r.noResolve = row.noResolve;
    r.src = row.src;
    r.order = std::move(order);
    return r;
}

// The rule's order is left out here, so a caller that wants to keep it must write a link as well,
// as _put does.
RulesCompanion RulesCompanionExt::toCompanion(const Rule& r) {
    auto c = RulesCompanion::insert(r.ruleAction);
    c.id = r.id;
    c.content = r.content;
    c.ruleTarget = r.ruleTarget;
    c.ruleProvider = r.ruleProvider;
    c.subRule = r.subRule;
    c.noResolve = r.noResolve;
    c.src = r.src;
    return c;
}

ProfileRuleLink RawProfileRuleLinkExt::toLink(const RawProfileRuleLink& row) {
    return ProfileRuleLink{row.profileId, row.ruleId, row.scene, row.order};
}

ProfileRuleLinksCompanion ProfileRuleLinksCompanionExt::toCompanion(const ProfileRuleLink& link,
                                                                    std::optional<std::string> order) {
    // The row id is link.key(). Deleting, ordering and restoring links compute the same key again
    // to find the row, so this id must stay in step with it.
    auto c = ProfileRuleLinksCompanion::insert(link.key(), link.ruleId);
    c.profileId = link.profileId;
    c.scene = link.scene;
    // A given key replaces the link's own order; without one the link keeps what it has, which may
    // be none.
    c.order = order ? order : link.order;
    return c;
}

ProxyGroup RawProxyGroupExt::toProxyGroup(const RawProxyGroup& row) {
    ProxyGroup g;
    g.profileId = row.profileId;
    g.id = row.id;
    g.name = row.name;
    // The column holds the type as text, parsed here and written back from g.type.value() in
    // toCompanion.
    g.type = enums::GroupType::parse(row.type);
    g.proxies = row.proxies;
    g.use = row.use;
    g.interval = row.interval;
    g.lazy = row.lazy;
    g.disableUDP = row.disableUDP;
    g.url = row.url;
    g.timeout = row.timeout;
    g.maxFailedTimes = row.maxFailedTimes;
    g.filter = row.filter;
    g.excludeFilter = row.excludeFilter;
    g.excludeType = row.excludeType;
    g.expectedStatus = row.expectedStatus;
    g.includeAll = row.includeAll;
    g.includeAllProxies = row.includeAllProxies;
    g.includeAllProviders = row.includeAllProviders;
    g.hidden = row.hidden;
    g.icon = row.icon;
    g.order = row.order;
    return g;
}

ProxyGroupsCompanion ProxyGroupsCompanionExt::toCompanion(const ProxyGroup& g,
                                                          std::optional<std::int64_t> profileId,
                                                          std::optional<std::string> order) {
    auto c = ProxyGroupsCompanion::insert(g.name, std::string(g.type.value()));
    c.id = g.id;
    // The group's own profile id wins and the argument fills a missing one: a group carrying 3
    // stays with 3 when 7 is passed.
    c.profileId = g.profileId ? g.profileId : profileId;
    c.proxies = g.proxies;
    c.use = g.use;
    c.url = g.url;
    c.interval = g.interval;
    c.timeout = g.timeout;
    c.maxFailedTimes = g.maxFailedTimes;
    c.lazy = g.lazy;
    c.disableUDP = g.disableUDP;
    c.filter = g.filter;
    c.excludeFilter = g.excludeFilter;
    c.excludeType = g.excludeType;
    c.expectedStatus = g.expectedStatus;
    c.includeAll = g.includeAll;
    c.includeAllProxies = g.includeAllProxies;
    c.includeAllProviders = g.includeAllProviders;
    c.hidden = g.hidden;
    c.icon = g.icon;
    // The precedence is the reverse of the profile id above: the argument wins over the group's
    // own order.
    c.order = order ? order : g.order;
    return c;
}

// ---- ProfilesDao ----

Query<List<Profile>> ProfilesDao::query() const {
    return {{ProfilesTable::kName}, [table = db_.profiles](Executor& ex) {
                // The IS NULL test yields 0 or 1, which puts profiles without an order last, where
                // SQLite would sort nulls first. The id breaks ties, so equal orders still list
                // the same way each time.
                const auto rows = Select(ex, table, R"(ORDER BY ("order" IS NULL), "order", "id")");
                return ListOf<Profile>(rows, RawProfilExt::toProfile);
            }};
}

Pending<void> ProfilesDao::setAll(List<Profile> profiles) const {
    // The callback owns the list but refers to this object, which must still exist when the batch
    // callback runs.
    return db_.batch([this, profiles = std::move(profiles)](Batch& b) { setAllWithBatch(b, profiles); });
}

void ProfilesDao::setAllWithBatch(Batch& batch, const List<Profile>& profiles) const {
    std::vector<std::int64_t> ids;
    std::vector<ProfilesCompanion> companions;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        ids.push_back(profiles[i].id);
        // The position becomes the order, replacing any the profile had: the third profile in the
        // list is stored with 2.
        companions.push_back(ProfilesCompanionExt::toCompanion(profiles[i], static_cast<std::int64_t>(i)));
    }
    // The last argument turns the test into NOT IN, so the condition names the rows outside the
    // new list, which are the ones a full replacement has to drop.
    TableInfoExt::setAll(db_.profiles, batch, companions, Where::in("id", ids, true));
}

Pending<void> ProfilesDao::putAll(std::vector<ProfilesCompanion> companions) const {
    return db_.batch(
        [this, companions = std::move(companions)](Batch& b) { putAllWithBatch(b, companions); });
}

void ProfilesDao::putAllWithBatch(Batch& batch, const std::vector<ProfilesCompanion>& companions) const {
    // A row that already exists is updated instead of failing on its key, and profiles outside the
    // list are left alone.
    for (const auto& c : companions) batch.insertOnConflictUpdate(db_.profiles, c);
}

namespace {

// Builds names from row ids, so id 42 with the suffix ".yaml" gives "42.yaml". The table name is
// kept as a view inside the query, so it must point to storage that outlives it; both callers pass
// a table constant.
Query<List<std::string>> IdFileNames(std::string_view table, std::string suffix) {
    return {{table}, [table, suffix](Executor& ex) {
                std::vector<std::string> names;
                ex.run("SELECT " + Quote("id") + " FROM " + Quote(table), {},
                       [&](const Row& r) { names.push_back(std::to_string(r.integer(0)) + suffix); });
                return List<std::string>(std::move(names));
            }};
}

}  // namespace

Query<List<std::string>> ProfilesDao::fileNames() const { return IdFileNames(ProfilesTable::kName, ".yaml"); }

// ---- ScriptsDao ----

Query<List<Script>> ScriptsDao::query() const {
    return {{ScriptsTable::kName}, [table = db_.scripts](Executor& ex) {
                // No ORDER BY is given, so callers can't rely on any particular order.
                return ListOf<Script>(Select(ex, table, ""), RawScriptExt::toScript);
            }};
}

// Returns a list even for a single id; an unknown id gives an empty list, not an error.
Query<List<Script>> ScriptsDao::get(std::int64_t id) const {
    return {{ScriptsTable::kName}, [table = db_.scripts, id](Executor& ex) {
                const SqlValue args[] = {id};
                return ListOf<Script>(Select(ex, table, R"(WHERE "id" = ?)", args), RawScriptExt::toScript);
            }};
}

void ScriptsDao::putAllWithBatch(Batch& batch, const List<Script>& scripts) const {
    for (const auto& s : scripts)
        batch.insertOnConflictUpdate(db_.scripts, ScriptsCompanionExt::toCompanion(s));
}

// Replaces the whole set: the ids collected here mark which stored scripts stay. Use
// putAllWithBatch to add or update without dropping others.
void ScriptsDao::setAllWithBatch(Batch& batch, const List<Script>& scripts) const {
    std::vector<std::int64_t> ids;
    std::vector<ScriptsCompanion> companions;
    for (const auto& s : scripts) {
        ids.push_back(s.id);
        companions.push_back(ScriptsCompanionExt::toCompanion(s));
    }
    TableInfoExt::setAll(db_.scripts, batch, companions, Where::in("id", ids, true));
}

Query<List<std::string>> ScriptsDao::fileNames() const { return IdFileNames(ScriptsTable::kName, ".js"); }

// ---- IconRecordsDao ----

Pending<List<IconRecord>> IconRecordsDao::query(std::string text) const {
    return db_.run([table = db_.iconRecords, text = std::move(text)](Executor& ex) {
        // The wildcards make the text match anywhere in the address; an empty text becomes "%%",
        // which matches every address that isn't null.
        const SqlValue args[] = {"%" + text + "%"};
        return List<IconRecord>(
            Select(ex, table, R"(WHERE "url" LIKE ? ORDER BY "last_accessed" DESC)", args));
    });
}

void IconRecordsDao::put(Executor& ex, const std::string& url) const {
    // Microseconds are cut to milliseconds, the unit in which last_accessed is written.
    const std::int64_t now = DateTime::now().micros / 1000;
    // The write and the trimming share one transaction, so a failure in the trimming undoes the
    // write too.
    ex.transaction([&] {
        TableInfoExt::put(ex, db_.iconRecords, IconRecordsCompanion::insert(url, now));
        // Counted after the write, so the new row is included.
        const std::int64_t count = TableInfoExt::count(db_.iconRecords).run(ex).value_or(0);
        // Leaves just the callback; the row written above is kept.
        if (count <= limit_) return;
        // Removes the excess, oldest access first: with a limit of 100 and 103 rows, the three
        // least recently used go.
        TableInfoExt::remove(
            ex, db_.iconRecords,
            Where{R"("url" IN (SELECT "url" FROM "icon_records" ORDER BY "last_accessed" ASC LIMIT ?))",
                  {count - limit_}});
    });
}

// Wraps the overload above for callers without an executor; code already holding one should call
// that overload directly.
Pending<void> IconRecordsDao::put(std::string url) const {
    return db_.run([this, url = std::move(url)](Executor& ex) { put(ex, url); });
}

Pending<void> IconRecordsDao::putIfAbsent(std::string url) const {
    return db_.run([this, url = std::move(url)](Executor& ex) {
        const SqlValue args[] = {url};
        // An address already stored is left as it is, so its last access time doesn't move, unlike
        // with put.
        if (Select(ex, db_.iconRecords, R"(WHERE "url" = ?)", args).empty()) put(ex, url);
    });
}

// ---- RulesDao ----

namespace {

constexpr std::string_view kRules = RulesTable::kName;
constexpr std::string_view kLinks = ProfileRuleLinksTable::kName;

// Both joined tables have an "id" column, so names must carry their table to be unambiguous in a
// join.
std::string LinkColumn(std::string_view column) { return Quote(kLinks) + "." + Quote(column); }

// The inner join hides a rule that has no link, and gives a rule with several links once per link;
// the conditions then pick the links of one list.
std::string JoinedFrom() {
    return " FROM " + Quote(kRules) + " INNER JOIN " + Quote(kLinks) + " ON " + LinkColumn("rule_id") +
           " = " + Quote(kRules) + "." + Quote("id");
}

// Rule columns come first and link columns after them. JoinedRules works out its offset from this
// order, so the two must change together.
std::string JoinedColumns() {
    return ColumnList(RulesTable::columns(), kRules) + ", " +
           ColumnList(ProfileRuleLinksTable::columns(), kLinks);
}

// The profile test and the scene test of one rule list.
Where ListCondition(std::optional<std::int64_t> profileId, std::optional<RuleScene> scene,
                    std::string_view profileColumn, std::string_view sceneColumn) {
    // No profile means the global list, and a scene passed along with it is ignored. IS NULL is
    // needed because "= ?" doesn't match a null column.
    if (!profileId) return {std::string(profileColumn) + " IS NULL", {}};
    Where w{std::string(profileColumn) + " = ?", {*profileId}};
    // A profile without a scene selects the links whose scene is null, not the links of every
    // scene.
    if (!scene) return w && Where{std::string(sceneColumn) + " IS NULL", {}};
    // For profile 7 and the custom scene the values are 7 and then the scene's name, in the order
    // of the placeholders.
    return w && Where{std::string(sceneColumn) + " IS NOT NULL AND " + std::string(sceneColumn) + " = ?",
                      {SceneValue(*scene)}};
}

// `_getSelectStatement`: the rules of one list joined with their links.
Where SelectCondition(std::optional<std::int64_t> profileId, std::optional<RuleScene> scene) {
    // Uses table-qualified columns because it is applied to the join; _order passes bare names for
    // its single-table update.
    return ListCondition(profileId, scene, LinkColumn("profile_id"), LinkColumn("scene"));
}

List<Rule> JoinedRules(Executor& ex, const std::string& where, std::span<const SqlValue> args,
                       const std::string& orderBy) {
    // Index of the first link column in a joined row: if the rules table had 8 columns, the link
    // would start at index 8.
    const int linkAt = static_cast<int>(RulesTable::columns().size());
    std::vector<Rule> rules;
    ex.run("SELECT " + JoinedColumns() + JoinedFrom() + " WHERE " + where + " ORDER BY " + orderBy, args,
           [&](const Row& r) {
               const auto link = ProfileRuleLinksTable::map(r, linkAt);
               // The rule is mapped from index 0 and takes its order from the link in the same
               // row.
               rules.push_back(RawRuleExt::toRule(RulesTable::map(r), link.order));
           });
    return List<Rule>(std::move(rules));
}

}  // namespace

Query<List<Rule>> RulesDao::_query(std::optional<std::int64_t> profileId,
                                   std::optional<RuleScene> scene) const {
    // Both tables are named because both feed the result: a change to a rule's text or to a link
    // alone can alter the list.
    return {{kRules, kLinks}, [profileId, scene](Executor& ex) {
                const Where w = SelectCondition(profileId, scene);
                return JoinedRules(ex, w.sql, w.args, LinkColumn("order") + " ASC");
            }};
}

// The defaults leave profile and scene empty, which selects the global list.
Query<List<Rule>> RulesDao::queryGlobalAddedRules() const { return _query(); }
Query<List<Rule>> RulesDao::queryProfileCustomRules(std::int64_t profileId) const {
    return _query(profileId, RuleScene::custom);
}
Query<List<Rule>> RulesDao::queryProfileAddedRules(std::int64_t profileId) const {
    return _query(profileId, RuleScene::added);
}
Query<List<Rule>> RulesDao::queryProfileDisabledRules(std::int64_t profileId) const {
    return _query(profileId, RuleScene::disabled);
}

Query<std::int64_t> RulesDao::profileCustomRulesCount(std::int64_t profileId) const {
    return {{kRules, kLinks}, [profileId](Executor& ex) {
                // The same condition as queryProfileCustomRules, so the count agrees with the
                // length of that list.
                const Where w = SelectCondition(profileId, RuleScene::custom);
                return CountOf(ex, "SELECT COUNT(*)" + JoinedFrom() + " WHERE " + w.sql, w.args);
            }};
}

// Gives the rules in effect for a profile: the global ones and those it added itself, without the
// ones it has disabled.
Query<List<Rule>> RulesDao::queryAddedRules(std::int64_t profileId) const {
    return {{kRules, kLinks}, [profileId](Executor& ex) {
                // The outer parentheses matter: without them AND would bind first and the disabled
                // test would no longer cover the global rules. Inside the subquery the bare column
                // names refer to its own FROM.
                const std::string where = "(" + LinkColumn("profile_id") + " IS NULL OR (" +
                                          LinkColumn("profile_id") + " = ? AND " + LinkColumn("scene") +
                                          " = ?)) AND " + LinkColumn("rule_id") + " NOT IN (SELECT " +
                                          Quote("rule_id") + " FROM " + Quote(kLinks) + " WHERE " +
                                          Quote("profile_id") + " = ? AND " + Quote("scene") + " = ?)";
                // Four values for four placeholders in text order; the profile id appears twice,
                // once for the added links and once for the disabled ones.
                const SqlValue args[] = {profileId, SceneValue(RuleScene::added), profileId,
                                         SceneValue(RuleScene::disabled)};
                // CASE gives 0 to the profile's own rules and 1 to the global ones, so the
                // profile's come first, each group then sorted by its order key.
                return JoinedRules(ex, where, args,
                                   "CASE WHEN " + LinkColumn("profile_id") +
                                       " IS NULL THEN 1 ELSE 0 END ASC, " + LinkColumn("order") + " ASC");
            }};
}

std::int64_t RulesDao::_put(Executor& ex, const Rule& rule, std::optional<std::int64_t> profileId,
                            std::optional<RuleScene> scene) const {
    // The row ids of the rows written, not the connection's last insert: a rule whose row existed
    // gets its link as a new one does.
    return ex.transaction([&]() -> std::int64_t {
        (void)UpsertRow(ex, db_.rules, RulesCompanionExt::toCompanion(rule));
        // The rule's order travels on the link, since the rule row written above doesn't hold it.
        const ProfileRuleLink link{profileId, rule.id, scene, rule.order};
        // The result is the row id of the link, not that of the rule.
        return UpsertRow(ex, db_.profileRuleLinks, ProfileRuleLinksCompanionExt::toCompanion(link));
    });
}

Pending<std::int64_t> RulesDao::putGlobalRule(Rule rule) const {
    // Without a profile and scene the link belongs to the global list.
    return db_.run([this, rule = std::move(rule)](Executor& ex) { return _put(ex, rule); });
}
Pending<std::int64_t> RulesDao::putProfileCustomRule(std::int64_t profileId, Rule rule) const {
    return db_.run([this, profileId, rule = std::move(rule)](Executor& ex) {
        return _put(ex, rule, profileId, RuleScene::custom);
    });
}
Pending<std::int64_t> RulesDao::putProfileAddedRule(std::int64_t profileId, Rule rule) const {
    return db_.run([this, profileId, rule = std::move(rule)](Executor& ex) {
        return _put(ex, rule, profileId, RuleScene::added);
    });
}

std::int64_t RulesDao::_order(Executor& ex, const std::string& order, std::int64_t ruleId,
                              std::optional<std::int64_t> profileId, std::optional<RuleScene> scene) const {
    // The order is the one field set, so the update leaves the link's other columns as they are.
    ProfileRuleLinksCompanion c;
    c.order = std::optional<std::string>(order);
    const Where w =
        ListCondition(profileId, scene, Quote("profile_id"), Quote("scene")) && Where::eq("rule_id", ruleId);
    // The link is stored under its key, which the primary key finds at once; the conditions alone
    // walk the whole list. A link kept under another id is still found by the second try.
    const ProfileRuleLink link{profileId, ruleId, scene, std::nullopt};
    // The list conditions are kept beside the key, so the fast path can't touch a link that the
    // slower one would refuse.
    const std::int64_t n = Update(ex, db_.profileRuleLinks, c, Where::eq("id", link.key()) && w);
    // The wider update runs just when the first changed nothing; a result of 0 means no such link
    // exists.
    return n > 0 ? n : Update(ex, db_.profileRuleLinks, c, w);
}

Pending<std::int64_t> RulesDao::orderGlobalRule(std::string order, std::int64_t ruleId) const {
    return db_.run(
        [this, order = std::move(order), ruleId](Executor& ex) { return _order(ex, order, ruleId); });
}
Pending<std::int64_t> RulesDao::orderProfileCustomRule(std::int64_t profileId, std::string order,
                                                       std::int64_t ruleId) const {
    return db_.run([this, profileId, order = std::move(order), ruleId](Executor& ex) {
        return _order(ex, order, ruleId, profileId, RuleScene::custom);
    });
}
Pending<std::int64_t> RulesDao::orderProfileAddedRule(std::int64_t profileId, std::string order,
                                                      std::int64_t ruleId) const {
    return db_.run([this, profileId, order = std::move(order), ruleId](Executor& ex) {
        return _order(ex, order, ruleId, profileId, RuleScene::added);
    });
}

Pending<std::int64_t> RulesDao::putDisabledLink(std::int64_t profileId, std::int64_t ruleId) const {
    return db_.run([this, profileId, ruleId](Executor& ex) {
        // Disabling adds a link and leaves the rule and its other links in place; queryAddedRules
        // then filters the rule out for this profile. The link has no place in a list, so it gets
        // no order.
        const ProfileRuleLink link{profileId, ruleId, RuleScene::disabled, std::nullopt};
        return TableInfoExt::put(ex, db_.profileRuleLinks, ProfileRuleLinksCompanionExt::toCompanion(link));
    });
}

Pending<bool> RulesDao::delDisabledLink(std::int64_t profileId, std::int64_t ruleId) const {
    return db_.run([this, profileId, ruleId](Executor& ex) {
        const ProfileRuleLink link{profileId, ruleId, RuleScene::disabled, std::nullopt};
        // The key is computed from the same values putDisabledLink used. The result tells whether
        // such a link existed.
        return TableInfoExt::remove(ex, db_.profileRuleLinks, Where::eq("id", link.key())) > 0;
    });
}

void RulesDao::_delAll(Executor& ex, const std::vector<std::int64_t>& ruleIds) const {
    // The statement names the rules table alone. Lists are read through an inner join, so a
    // deleted rule drops out of each of them.
    TableInfoExt::remove(ex, db_.rules, Where::in("id", ruleIds));
}

Pending<void> RulesDao::delRules(std::vector<std::int64_t> ruleIds) const {
    return db_.run([this, ruleIds = std::move(ruleIds)](Executor& ex) { _delAll(ex, ruleIds); });
}

// Renames the target of rules that the profile links as custom. The rule row itself changes, so
// another list linking to the same rule shows the new target too.
std::int64_t RulesDao::renameCustomRuleTarget(Executor& ex, std::int64_t profileId,
                                              const std::string& newName, const std::string& oldName) const {
    RulesCompanion c;
    c.ruleTarget = std::optional<std::string>(newName);
    // The values are bound in the order old name, profile id, scene, matching the placeholders of
    // the joined conditions.
    const Where w = Where::eq("rule_target", oldName) &&
                    Where{Quote("id") + " IN (SELECT " + Quote("rule_id") + " FROM " + Quote(kLinks) +
                              " WHERE " + Quote("profile_id") + " = ? AND " + Quote("scene") + " = ?)",
                          {profileId, SceneValue(RuleScene::custom)}};
    return Update(ex, db_.rules, c, w);
}

Pending<std::int64_t> RulesDao::renameCustomRuleTarget(std::int64_t profileId, std::string newName,
                                                       std::string oldName) const {
    return db_.run([this, profileId, newName = std::move(newName), oldName = std::move(oldName)](
                       Executor& ex) { return renameCustomRuleTarget(ex, profileId, newName, oldName); });
}

void RulesDao::resetOrders(Executor& ex) const {
    // The id settles ties, so the outcome doesn't depend on the order in which rows happen to be
    // read. Within a scene, the link with the highest old key comes first and receives the lowest
    // new one.
    const auto links = Select(ex, db_.profileRuleLinks, R"(ORDER BY "scene" ASC, "order" DESC, "id" DESC)");
    // One run of keys covers the links of all profiles. Gaps within a single list do no harm,
    // because keys are compared and not counted.
    const auto keys = FreshKeys(links.size());
    Batch batch;
    for (std::size_t i = 0; i < links.size(); ++i)
        batch.insertOnConflictUpdate(
            db_.profileRuleLinks,
            ProfileRuleLinksCompanionExt::toCompanion(RawProfileRuleLinkExt::toLink(links[i]), keys[i]));
    // The new keys were computed from the rows read above, so the executor passed here should be
    // the one they were read with.
    batch.run(ex);
}

Pending<void> RulesDao::resetOrders() const {
    return db_.run([this](Executor& ex) { resetOrders(ex); });
}

void RulesDao::_putRulesWithBatch(Batch& batch, const List<Rule>& rules) const {
    for (const auto& r : rules) batch.insertOnConflictUpdate(db_.rules, RulesCompanionExt::toCompanion(r));
}

void RulesDao::_putLinksWithBatch(Batch& batch, const List<ProfileRuleLink>& links) const {
    // Fresh keys replace the order the links carried, so their position in the argument decides
    // where they end up.
    const auto keys = FreshKeys(links.size());
    for (std::size_t i = 0; i < links.size(); ++i)
        batch.insertOnConflictUpdate(db_.profileRuleLinks,
                                     ProfileRuleLinksCompanionExt::toCompanion(links[i], keys[i]));
}

// Adds and updates without deleting. Rules go before the links, so that a link's rule is already
// there when the link is written.
void RulesDao::mergeWithBatch(Batch& batch, const List<Rule>& rules,
                              const List<ProfileRuleLink>& links) const {
    _putRulesWithBatch(batch, rules);
    _putLinksWithBatch(batch, links);
}

void RulesDao::restoreWithBatch(Batch& batch, const List<Rule>& rules,
                                const List<ProfileRuleLink>& links) const {
    _putRulesWithBatch(batch, rules);
    std::vector<std::int64_t> ids;
    for (const auto& r : rules) ids.push_back(r.id);
    // Drops the stored rules that the new list doesn't contain, after the new ones are in place.
    batch.deleteWhere(db_.rules, Where::in("id", ids, true));
    _putLinksWithBatch(batch, links);
    std::vector<std::string> keys;
    // Works because links are stored with their key as row id; a link kept under another id would
    // count as absent from the list and be removed.
    for (const auto& l : links) keys.push_back(l.key());
    batch.deleteWhere(db_.profileRuleLinks, Where::in("id", keys, true));
}

// Replaces the custom rules of one profile. If it had rules 1 and 2 and now gets 2 and 3, the link
// to 1 goes, 2 and 3 are linked in the new order, and rule 1 itself goes unless another link still
// uses it.
void RulesDao::_setWithBatch(Batch& batch, const List<Rule>& rules, std::int64_t profileId) const {
    _putRulesWithBatch(batch, rules);
    // Limited to the custom scene, so the profile's added and disabled links survive.
    batch.deleteWhere(db_.profileRuleLinks, Where::eq("profile_id", profileId) &&
                                                Where::eq("scene", SceneValue(RuleScene::custom)));
    std::vector<ProfileRuleLink> links;
    for (const auto& r : rules)
        links.push_back(ProfileRuleLink{profileId, r.id, RuleScene::custom, std::nullopt});
    _putLinksWithBatch(batch, List<ProfileRuleLink>(std::move(links)));
    // Must come after the new links are queued; before them, the rules just written would have no
    // link yet and be deleted. It sweeps the whole table, not just this profile's rules.
    batch.deleteWhere(
        db_.rules,
        Where{Quote("id") + " NOT IN (SELECT " + Quote("rule_id") + " FROM " + Quote(kLinks) + ")", {}});
}

// ---- ProxyGroupsDao ----

Query<List<ProxyGroup>> ProxyGroupsDao::query(std::int64_t profileId) const {
    return {{ProxyGroupsTable::kName}, [table = db_.proxyGroups, profileId](Executor& ex) {
                const SqlValue args[] = {profileId};
                // As with profiles, groups without an order come last.
                const auto rows =
                    Select(ex, table, R"(WHERE "profile_id" = ? ORDER BY ("order" IS NULL), "order")", args);
                return ListOf<ProxyGroup>(rows, RawProxyGroupExt::toProxyGroup);
            }};
}

Query<std::int64_t> ProxyGroupsDao::count(std::int64_t profileId) const {
    return {{ProxyGroupsTable::kName}, [profileId](Executor& ex) {
                const SqlValue args[] = {profileId};
                return CountOf(ex, R"(SELECT COUNT(*) FROM "proxy_groups" WHERE "profile_id" = ?)", args);
            }};
}

// No profile id is passed, so each group keeps its own; the order keys follow the position in the
// list.
void ProxyGroupsDao::putAllWithBatch(Batch& batch, const List<ProxyGroup>& groups) const {
    const auto keys = FreshKeys(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i)
        batch.insertOnConflictUpdate(db_.proxyGroups,
                                     ProxyGroupsCompanionExt::toCompanion(groups[i], std::nullopt, keys[i]));
}

void ProxyGroupsDao::setAllWithBatch(std::optional<std::int64_t> profileId, Batch& batch,
                                     const List<ProxyGroup>& groups) const {
    const auto keys = FreshKeys(groups.size());
    std::vector<ProxyGroupsCompanion> companions;
    for (std::size_t i = 0; i < groups.size(); ++i)
        companions.push_back(ProxyGroupsCompanionExt::toCompanion(groups[i], profileId, keys[i]));
    // The condition sets the reach of the replacement: with a profile, just that profile's groups;
    // without one, the groups of every profile, as an overriding restore needs.
    TableInfoExt::setAll(db_.proxyGroups, batch, companions,
                         profileId ? Where::eq("profile_id", *profileId) : Where::True(), true);
}

// Writes the whole group, not just its place, so the caller must pass an up-to-date group or its
// other columns go back to older values.
std::int64_t ProxyGroupsDao::order(Executor& ex, std::int64_t profileId, const std::string& order,
                                   const ProxyGroup& group) const {
    return TableInfoExt::put(ex, db_.proxyGroups,
                             ProxyGroupsCompanionExt::toCompanion(group, profileId, order));
}

Pending<std::int64_t> ProxyGroupsDao::order(std::int64_t profileId, std::string key, ProxyGroup group) const {
    return db_.run([this, profileId, key = std::move(key), group = std::move(group)](Executor& ex) {
        return order(ex, profileId, key, group);
    });
}

std::int64_t ProxyGroupsDao::renameProxies(Executor& ex, std::int64_t profileId, const std::string& newName,
                                           const std::string& oldName) const {
    // The lists are read and compared member by member: a text replacement in the stored JSON
    // would also change a member that only ends in the old name after an escaped quote.
    std::vector<std::pair<std::int64_t, std::string>> changed;
    // Counts the rows read, not the rows changed: a profile with five groups of which two held the
    // old name gives 5.
    std::int64_t rows = 0;
    ex.run("SELECT id, proxies FROM proxy_groups WHERE profile_id = ?", {profileId}, [&](const Row& r) {
        ++rows;
        // A group without a list of proxies is counted but has nothing to rename.
        if (r.isNull(1)) return;
        StrList members = StringListConverter::fromSql(r.text(1));
        std::vector<std::string> next = members.items();
        bool renamed = false;
        for (auto& m : next) {
            // Whole names are compared, so renaming A to X turns [A, AB] into [X, AB].
            if (m != oldName) continue;
            m = newName;
            renamed = true;
        }
        // Rewritten lists are kept until the SELECT has finished, so the table isn't updated while
        // its rows are still being stepped through.
        if (renamed) changed.emplace_back(r.integer(0), StringListConverter::toSql(StrList(std::move(next))));
    });
    for (auto& [id, text] : changed) {
        ex.run("UPDATE proxy_groups SET proxies = ? WHERE id = ? AND profile_id = ?",
               {std::move(text), id, profileId});
    }
    // As the whole-profile statement counted: every group row of the profile.
    return rows;
}

// ---- Composite writes ----

Pending<void> Database::restore(List<Profile> profiles, List<Script> scripts, List<Rule> rules,
                                List<ProfileRuleLink> links, List<ProxyGroup> proxyGroups, bool isOverride) {
    // Everything goes into one batch, and the callback owns the lists it was given.
    return batch([this, profiles = std::move(profiles), scripts = std::move(scripts),
                  rules = std::move(rules), links = std::move(links), proxyGroups = std::move(proxyGroups),
                  isOverride](Batch& b) {
        // Five empty lists change nothing, even with isOverride set, so an empty restore can't
        // wipe the stored data.
        if (profiles.empty() && scripts.empty() && rules.empty() && links.empty() && proxyGroups.empty())
            return;
        if (isOverride) {
            // The overriding branch replaces stored rows and numbers the profiles by position.
            // Profiles and rules are written before the links and groups that refer to them.
            profilesDao_.setAllWithBatch(b, profiles);
            scriptsDao_.setAllWithBatch(b, scripts);
            rulesDao_.restoreWithBatch(b, rules, links);
            proxyGroupsDao_.setAllWithBatch(std::nullopt, b, proxyGroups);
        } else {
            std::vector<ProfilesCompanion> companions;
            // No order is passed, so a merged profile keeps its own; list positions would clash
            // with the orders of profiles already stored.
            for (const auto& p : profiles) companions.push_back(ProfilesCompanionExt::toCompanion(p));
            profilesDao_.putAllWithBatch(b, companions);
            scriptsDao_.putAllWithBatch(b, scripts);
            rulesDao_.mergeWithBatch(b, rules, links);
            proxyGroupsDao_.putAllWithBatch(b, proxyGroups);
        }
    });
}

Pending<void> Database::setProfileCustomData(std::int64_t profileId, List<ProxyGroup> proxyGroups,
                                             List<Rule> rules) {
    // Groups and custom rules are replaced in the same batch, so rules that target a group change
    // together with it. Global, added and disabled links are not part of this.
    return batch([this, profileId, proxyGroups = std::move(proxyGroups), rules = std::move(rules)](Batch& b) {
        proxyGroupsDao_.setAllWithBatch(profileId, b, proxyGroups);
        rulesDao_._setWithBatch(b, rules, profileId);
    });
}

}  // namespace app::database
