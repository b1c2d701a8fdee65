/*
 * Feeds the stored lists to their providers and turns edits into optimistic writes. An edit builds
 * the new list and hands it, with a function that persists the change, to optimistic or
 * optimisticAsync; rows come back from a DAO query through detail::Follow. Profiles and the rule
 * lists also file puts and deletions in pending_, which is laid over the delivered rows, while
 * scripts, proxy groups and disabled rule ids show deliveries as they come. Both directions reach
 * storage through appDatabase(), so a replacement database has to be set before providers are
 * built or written.
 */
#include "app/providers/database.h"

#include <algorithm>

#include "app/common/collections.h"
#include "app/common/indexing.h"
#include "app/common/log.h"
#include "app/state/global_state.h"

namespace app::providers {

using database::Executor;
using database::Where;
using models::List;

namespace {
// Not owned. Whoever sets it must keep the database alive while providers use it; null selects the
// process-wide one.
database::Database* gDatabase = nullptr;

template <class T>
List<T> With(std::vector<T> v) {
    return List<T>(std::move(v));
}

// The list with the row at `o` moved to `n`, and the key that puts it between its new neighbours.
template <class T>
std::pair<List<T>, std::string> Moved(const List<T>& list, std::size_t o, std::size_t n) {
    // Works on a copy, so the list passed in stays as it was and can still be restored if the
    // write fails.
    std::vector<T> rows = list.items();
    // Copied out before the erase below destroys the element. at() throws std::out_of_range for a
    // bad index, before anything is shown or written.
    T row = rows.at(o);
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(o));
    // n counts positions in the list without the moved row. With A, B, C, moving 0 to 2 leaves B,
    // C and inserts at 2, giving B, C, A; a larger n is cut to the end.
    n = std::min(n, rows.size());
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(n), row);
    // No key on a side means that side is open: at either end of the list, and also when the
    // neighbour there has no key of its own.
    const std::optional<std::string> before = n > 0 ? rows[n - 1].order : std::nullopt;
    const std::optional<std::string> after = n + 1 < rows.size() ? rows[n + 1].order : std::nullopt;
    std::string key = common::indexing.generateKeyBetween(before, after);
    // The shown list carries the new key too: a rule put first next asks for a key before it.
    rows[n].order = key;
    return {List<T>(std::move(rows)), std::move(key)};
}
}  // namespace

database::Database& appDatabase() { return gDatabase ? *gDatabase : database::Database::_database(); }
void setAppDatabase(database::Database* db) { gDatabase = db; }

// `where` goes to the log alone; the user sees the same fixed notice whatever write failed.
void detail::ReportOptimisticFailure(std::exception_ptr error, const std::string& where) {
    common::commonPrint.log("Optimistic database write failed: " + common::compactError(error) + ", " + where,
                            enums::LogLevel::warning);
    state::dialogs().showNotifier(kDatabaseWriteFailedTip, enums::MessageLevel::error);
}

void profilesStream(Ref& ref, Sink<List<Profile>> sink) {
    detail::Follow(ref, appDatabase().profilesDao().query(), std::move(sink));
}

// ---- Profiles ----

List<Profile> Profiles::build(Ref& ref) {
    // Watching makes this build run again on each change of the stream. Until there is a value the
    // list counts as empty, and pending writes are still laid over it.
    const auto stream = ref.watch(profilesStreamProvider);
    return pending_.over(stream.value.value_or(List<Profile>{}));
}

// Files the write in pending_ right away and returns the function that performs it. Callers
// evaluate this as an argument, so the write is already on file when optimistic shows the new
// list. No record means a deletion.
std::function<common::Deferred<void>()> Profiles::pending(std::int64_t id, std::optional<Profile> record,
                                                          std::function<common::Deferred<void>()> persist) {
    // The rows may have shown the write before it was known to be stored; without a rebuild at
    // the commit, a later change of that row (a restore bringing a deleted profile back) would
    // stay hidden behind the write.
    return pending_.track({{id, std::move(record)}}, std::move(persist), [this] {
        // The write may finish after the provider's state was disposed, when there is no build
        // left to redo.
        if (mounted()) ref().invalidateSelf();
    });
}

void Profiles::put(const Profile& profile) {
    // The label is settled against the list before the write, so the shown, pending and stored
    // records are the same one.
    Profile labelled = models::ProfilesExt::optimizeLabel(state(), profile);
    std::vector<Profile> next = state().items();
    auto it = std::find_if(next.begin(), next.end(), [&](const Profile& p) { return p.id == labelled.id; });
    if (it != next.end()) {
        *it = labelled;
    } else {
        // First in the stored order too (by `order`, absent last), or it would move there once
        // the stored rows show it.
        if (!labelled.order) {
            // Starting from 0 keeps the new order negative: orders 5 and 6 give -1, orders -1 and
            // 0 give -2. Profiles without an order are skipped.
            std::int64_t lowest = 0;
            for (const Profile& p : next) {
                if (p.order) lowest = std::min(lowest, *p.order);
            }
            labelled = labelled.copyWith({.order = lowest - 1});
        }
        next.insert(next.begin(), labelled);
    }
    optimistic(
        With(std::move(next)),
        pending(labelled.id, labelled,
                [labelled] {
                    auto& db = appDatabase();
                    return detail::Done(db.run([labelled, &db](Executor& ex) {
                        return database::TableInfoExt::put(ex, db.profiles,
                                                           database::ProfilesCompanionExt::toCompanion(labelled));
                    }));
                }),
        "Profiles.put");
}

void Profiles::updateProfile(std::int64_t id, const std::function<Profile(const Profile&)>& update) {
    std::vector<Profile> next = state().items();
    auto it = std::find_if(next.begin(), next.end(), [&](const Profile& p) { return p.id == id; });
    // An unknown id ends here, with nothing shown or written.
    if (it == next.end()) return;
    *it = update(*it);
    // The write is filed and stored under the id of the updated record, so `update` has to leave
    // the id unchanged.
    const Profile changed = *it;
    optimistic(
        With(std::move(next)),
        pending(changed.id, changed,
                [changed] {
                    auto& db = appDatabase();
                    return detail::Done(db.run([changed, &db](Executor& ex) {
                        return database::TableInfoExt::put(ex, db.profiles,
                                                           database::ProfilesCompanionExt::toCompanion(changed));
                    }));
                }),
        "Profiles.updateProfile");
}

void Profiles::reorder(List<Profile> list) {
    std::vector<database::ProfilesCompanion> rows;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Writes just the rows whose order differs from their position; one without an order
        // always differs. For A, C, B with stored orders 0, 2, 1, A is skipped, C gets 1 and B
        // gets 2.
        if (list[i].order != static_cast<std::int64_t>(i)) {
            rows.push_back(
                database::ProfilesCompanionExt::toCompanion(list[i], static_cast<std::int64_t>(i)));
        }
    }
    optimistic(
        List<Profile>(list.items()),
        [rows] { return detail::Done(appDatabase().profilesDao().putAll(rows)); }, "Profiles.reorder");
}

// Hands over the whole list, not only the rows that moved as reorder does.
void Profiles::setAndReorder(List<Profile> list) {
    optimistic(
        List<Profile>(list.items()),
        [list] { return detail::Done(appDatabase().profilesDao().setAll(list)); }, "Profiles.setAndReorder");
}

common::Deferred<void> Profiles::del(std::int64_t id) {
    std::vector<Profile> next;
    for (const auto& p : state()) {
        if (p.id != id) next.push_back(p);
    }
    // Uses the async form so that the caller receives the outcome. The empty record keeps the row
    // hidden if a list queried before the deletion arrives late.
    return optimisticAsync(With(std::move(next)), pending(id, std::nullopt, [id] {
                               auto& db = appDatabase();
                               return detail::Done(db.run([id, &db](Executor& ex) {
                                   return database::TableInfoExt::remove(ex, db.profiles, Where::eq("id", id));
                               }));
                           }));
}

// ---- Scripts ----

void Scripts::subscribe(Ref& ref, Sink<List<Script>> sink) {
    follow(ref, appDatabase().scriptsDao().query(), std::move(sink));
}

// A known script is replaced where it stands; a new one goes to the end, unlike a new profile,
// which goes first.
void Scripts::put(const Script& script) {
    std::vector<Script> next = value().items();
    auto it = std::find_if(next.begin(), next.end(), [&](const Script& s) { return s.id == script.id; });
    if (it != next.end()) {
        *it = script;
    } else {
        next.push_back(script);
    }
    optimistic(
        With(std::move(next)),
        [script] {
            auto& db = appDatabase();
            return detail::Done(db.run([script, &db](Executor& ex) {
                return database::TableInfoExt::put(ex, db.scripts,
                                                   database::ScriptsCompanionExt::toCompanion(script));
            }));
        },
        "Scripts.put");
}

void Scripts::delAll(const std::vector<std::int64_t>& ids) {
    std::vector<Script> next;
    for (const auto& s : value()) {
        // The shown list is filtered here and the stored rows by the same ids below, so ids that
        // match no script change nothing.
        if (std::find(ids.begin(), ids.end(), s.id) == ids.end()) next.push_back(s);
    }
    optimistic(
        With(std::move(next)),
        [ids] {
            auto& db = appDatabase();
            return detail::Done(db.run([ids, &db](Executor& ex) {
                return database::TableInfoExt::remove(ex, db.scripts, Where::in("id", ids));
            }));
        },
        "Scripts.delAll");
}

bool Scripts::isExits(const std::string& label) const {
    const auto list = value();
    // Compares the exact label across the whole list and takes no id to leave out, so a script's
    // own label counts as a match too.
    return std::any_of(list.begin(), list.end(), [&](const Script& s) { return s.label == label; });
}

// ---- Rules ----

void RuleList::follow(Ref& ref, database::Query<List<Rule>> q, Sink<List<Rule>> sink) {
    // Hides the base class's follow, so the subclasses' subscribe calls come through here.
    // Capturing this holds because Follow cancels its watch and its timer when the build is
    // disposed; pending_ belongs to the notifier and outlasts single builds.
    detail::Follow(ref, std::move(q), std::move(sink), [this](const List<Rule>& rows) { return pending_.over(rows); });
}

void RuleList::put(const Rule& rule) {
    const List<Rule> list = value();
    // A missing and an empty key are treated alike: autoOrder is then given the first rule's key,
    // or none for an empty list. The keyed copy is used from here on, so screen and storage agree
    // on the key.
    const Rule keyed = rule.order && !rule.order->empty()
                           ? rule
                           : rule.autoOrder(list.empty() ? std::nullopt : list.front().order);
    std::vector<Rule> next = list.items();
    auto it = std::find_if(next.begin(), next.end(), [&](const Rule& r) { return r.id == keyed.id; });
    if (it != next.end()) {
        *it = keyed;
    } else {
        next.insert(next.begin(), keyed);
    }
    // persistRule is virtual and picks the table operation of the concrete list. optimistic calls
    // the function before it returns, so this is still valid then.
    optimistic(
        With(std::move(next)), pending_.track({{keyed.id, keyed}}, [this, keyed] { return persistRule(keyed); }),
        name() + ".put");
}

void RuleList::order(std::size_t oldIndex, std::size_t newIndex) {
    // Moved comes first because it checks oldIndex; the plain indexing on the next line relies on
    // that.
    auto [next, key] = Moved(value(), oldIndex, newIndex);
    // Still the list before the move, as optimistic has not run yet, so oldIndex names the moved
    // rule.
    const std::int64_t id = value()[oldIndex].id;
    // The key is captured as key = key because plain capture of a structured binding is not
    // allowed before C++20.
    optimistic(
        std::move(next), [this, key = key, id] { return persistOrder(key, id); }, name() + ".order");
}

void RuleList::delAll(const std::vector<std::int64_t>& ids) {
    std::vector<Rule> next;
    for (const auto& r : value()) {
        if (std::find(ids.begin(), ids.end(), r.id) == ids.end()) next.push_back(r);
    }
    std::vector<std::pair<std::int64_t, std::optional<Rule>>> deletions;
    // Each id gets a deletion, even one missing from the shown list. They are tracked as one
    // write, so a failure drops them together, except an id that a later write has taken over.
    for (std::int64_t id : ids) deletions.emplace_back(id, std::nullopt);
    optimistic(
        With(std::move(next)),
        pending_.track(std::move(deletions), [ids] { return detail::Done(appDatabase().rulesDao().delRules(ids)); }),
        name() + ".delAll");
}

// The three rule lists differ only in the query they follow and the DAO calls that store a rule or
// its key; editing and rollback are in RuleList.
void GlobalRules::subscribe(Ref& ref, Sink<List<Rule>> sink) {
    follow(ref, appDatabase().rulesDao().queryGlobalAddedRules(), std::move(sink));
}
common::Deferred<void> GlobalRules::persistRule(const Rule& rule) {
    return detail::Done(appDatabase().rulesDao().putGlobalRule(rule));
}
common::Deferred<void> GlobalRules::persistOrder(const std::string& key, std::int64_t ruleId) {
    return detail::Done(appDatabase().rulesDao().orderGlobalRule(key, ruleId));
}

void ProfileCustomRules::subscribe(Ref& ref, Sink<List<Rule>> sink) {
    // profileId() is the family argument, so each profile has a notifier of its own and its edits
    // stay within that profile.
    follow(ref, appDatabase().rulesDao().queryProfileCustomRules(profileId()), std::move(sink));
}
common::Deferred<void> ProfileCustomRules::persistRule(const Rule& rule) {
    return detail::Done(appDatabase().rulesDao().putProfileCustomRule(profileId(), rule));
}
common::Deferred<void> ProfileCustomRules::persistOrder(const std::string& key, std::int64_t ruleId) {
    return detail::Done(appDatabase().rulesDao().orderProfileCustomRule(profileId(), key, ruleId));
}

void ProfileAddedRules::subscribe(Ref& ref, Sink<List<Rule>> sink) {
    follow(ref, appDatabase().rulesDao().queryProfileAddedRules(profileId()), std::move(sink));
}
common::Deferred<void> ProfileAddedRules::persistRule(const Rule& rule) {
    return detail::Done(appDatabase().rulesDao().putProfileAddedRule(profileId(), rule));
}
common::Deferred<void> ProfileAddedRules::persistOrder(const std::string& key, std::int64_t ruleId) {
    return detail::Done(appDatabase().rulesDao().orderProfileAddedRule(profileId(), key, ruleId));
}

void ProfileDisabledRuleIds::subscribe(Ref& ref, Sink<List<std::int64_t>> sink) {
    const std::int64_t profileId = ref.argument().as<std::int64_t>();
    // The query yields whole rules while the state holds ids, so detail::Follow is called directly
    // with a mapping that keeps the row order.
    detail::Follow(ref, appDatabase().rulesDao().queryProfileDisabledRules(profileId), std::move(sink),
                   [](const List<Rule>& rules) {
                       std::vector<std::int64_t> ids;
                       for (const auto& r : rules) ids.push_back(r.id);
                       return List<std::int64_t>(std::move(ids));
                   });
}

void ProfileDisabledRuleIds::put(std::int64_t ruleId) {
    const List<std::int64_t> list = value();
    List<std::int64_t> next = list;
    // An id already in the list is not added twice, but the link is still written. With 5, 3
    // shown, put(7) shows 7, 5, 3 and put(5) leaves the list as it is.
    if (std::find(list.begin(), list.end(), ruleId) == list.end()) {
        std::vector<std::int64_t> v = list.items();
        v.insert(v.begin(), ruleId);
        next = With(std::move(v));
    }
    const std::int64_t profileId = ref().argument().as<std::int64_t>();
    optimistic(
        next,
        [profileId, ruleId] {
            return detail::Done(appDatabase().rulesDao().putDisabledLink(profileId, ruleId));
        },
        "ProfileDisabledRuleIds.put");
}

void ProfileDisabledRuleIds::del(std::int64_t ruleId) {
    std::vector<std::int64_t> next;
    for (auto id : value()) {
        if (id != ruleId) next.push_back(id);
    }
    const std::int64_t profileId = ref().argument().as<std::int64_t>();
    optimistic(
        With(std::move(next)),
        [profileId, ruleId] {
            // Runs even if the id was not in the shown list.
            return detail::Done(appDatabase().rulesDao().delDisabledLink(profileId, ruleId));
        },
        "ProfileDisabledRuleIds.del");
}

// ---- Custom proxy groups ----

void ProxyGroups::subscribe(Ref& ref, Sink<List<ProxyGroup>> sink) {
    follow(ref, appDatabase().proxyGroupsDao().query(ref.argument().as<std::int64_t>()), std::move(sink));
}

bool ProxyGroups::put(const ProxyGroup& group) {
    const List<ProxyGroup> list = value();
    auto same = std::find_if(list.begin(), list.end(), [&](const ProxyGroup& g) { return g.id == group.id; });
    const bool exists = same != list.end();
    // The name check applies to a group whose id is not in the list; it comes before any change,
    // so a refusal leaves list and storage untouched.
    if (!exists &&
        std::any_of(list.begin(), list.end(), [&](const ProxyGroup& g) { return g.name == group.name; })) {
        return false;
    }
    std::optional<std::string> oldName;
    // Set only for a real rename, and read from the shown list, since the group passed in already
    // has the new name.
    if (exists && same->name != group.name) oldName = same->name;
    std::optional<std::string> icon;
    if (group.icon && !group.icon->empty()) icon = group.icon;
    std::vector<ProxyGroup> next = list.items();
    ProxyGroup stored = group;
    if (exists) {
        // same points into list; next is a copy with the same positions, so the offset carries
        // over.
        next[static_cast<std::size_t>(same - list.begin())] = group;
    } else {
        std::optional<std::string> lastKey;
        // Looks from the end for the last group that has a key and skips those without. With keys
        // K1, K2 and none, the new key is made to follow K2; with no keys at all both sides are
        // open.
        for (auto it = next.rbegin(); it != next.rend(); ++it) {
            if (it->order) {
                lastKey = it->order;
                break;
            }
        }
        stored = group.copyWith({.order = common::indexing.generateKeyBetween(lastKey, std::nullopt)});
        next.push_back(stored);
    }
    // this-> is required: inside its own initialiser the new local already hides the member
    // function of that name.
    const std::int64_t profileId = this->profileId();
    optimistic(
        With(std::move(next)),
        [profileId, stored, oldName, icon] {
            auto& db = appDatabase();
            // One transaction, so a rename reaches the rules and the groups that name this group
            // together with its row, or not at all.
            return detail::Done(db.transaction([profileId, stored, oldName, icon, &db](Executor& ex) {
                if (oldName) {
                    // The new name goes before the old one. Renaming Auto to Fast passes Fast,
                    // then Auto.
                    db.rulesDao().renameCustomRuleTarget(ex, profileId, stored.name, *oldName);
                    db.proxyGroupsDao().renameProxies(ex, profileId, stored.name, *oldName);
                }
                if (icon) db.iconRecordsDao().put(ex, *icon);
                return database::TableInfoExt::put(
                    ex, db.proxyGroups, database::ProxyGroupsCompanionExt::toCompanion(stored, profileId));
            }));
        },
        "ProxyGroups.put");
    // Means accepted, not stored. A write that fails later is rolled back and reported through
    // optimistic.
    return true;
}

void ProxyGroups::order(std::size_t oldIndex, std::size_t newIndex) {
    auto [next, key] = Moved(value(), oldIndex, newIndex);
    // Taken from the list before the move, so this record still has its old key; the new one is
    // passed separately.
    const ProxyGroup moved = value()[oldIndex];
    const std::int64_t profileId = this->profileId();
    optimistic(
        std::move(next),
        [profileId, key = key, moved] {
            return detail::Done(appDatabase().proxyGroupsDao().order(profileId, key, moved));
        },
        "ProxyGroups.order");
}

void ProxyGroups::del(const std::string& name) {
    std::vector<ProxyGroup> next;
    for (const auto& g : value()) {
        if (g.name != name) next.push_back(g);
    }
    const std::int64_t profileId = this->profileId();
    optimistic(
        With(std::move(next)),
        [profileId, name] {
            auto& db = appDatabase();
            return detail::Done(db.run([profileId, name, &db](Executor& ex) {
                // Both conditions are needed, because names are only compared within one profile
                // and another may have a group of the same name.
                return database::TableInfoExt::remove(
                    ex, db.proxyGroups, Where::eq("profile_id", profileId) && Where::eq("name", name));
            }));
        },
        "ProxyGroups.del");
}

// The bindings of the header's providers, declared there.
template ZV_BIND_STREAM(models::List<Profile>);
// This one instantiation serves both count families below. Each line here pairs with an extern
// template in the header, which stops including files from instantiating it themselves; without
// its partner here a binding may have no definition at link time.
template ZV_BIND_STREAM_FAMILY(std::int64_t);
template ZV_BIND_NOTIFIER(Profiles);
template ZV_BIND_NOTIFIER(Scripts);
template ZV_BIND_NOTIFIER(GlobalRules);
template ZV_BIND_NOTIFIER_FAMILY(ProfileCustomRules);
template ZV_BIND_NOTIFIER_FAMILY(ProfileAddedRules);
template ZV_BIND_NOTIFIER_FAMILY(ProfileDisabledRuleIds);
template ZV_BIND_NOTIFIER_FAMILY(ProxyGroups);
template ZV_BIND_ASYNC_FAMILY(std::optional<Script>);

// The family argument is the profile id, so each profile's count is followed separately.
void customRulesCount(Ref& ref, const Argument& a, Sink<std::int64_t> sink) {
    detail::Follow(ref, appDatabase().rulesDao().profileCustomRulesCount(a.as<std::int64_t>()), std::move(sink));
}

void proxyGroupsCount(Ref& ref, const Argument& a, Sink<std::int64_t> sink) {
    detail::Follow(ref, appDatabase().proxyGroupsDao().count(a.as<std::int64_t>()), std::move(sink));
}

common::Deferred<std::optional<Script>> script(Ref& ref, const Argument& a) {
    // Watching the whole list means that any announced change to it looks the script up again,
    // even if another script changed.
    const auto scripts = ref.watch(scriptsProvider);
    // Asks for a value and not for the loading state, so a list that keeps its last rows while
    // loading again can still answer.
    if (!scripts.hasValue()) {
        // Loading: the answer waits for the list (this build is redone when it arrives).
        return common::Deferred<std::optional<Script>>();
    }
    // The list is at hand, so the result is complete at once. The id is itself optional and is
    // passed on as it is.
    return common::Deferred<std::optional<Script>>::ready(
        models::ScriptsExt::get(*scripts.value, a.as<std::optional<std::int64_t>>()));
}

}  // namespace app::providers
