#pragma once

// The app's database: `database.sqlite` opened, created and upgraded on a worker thread that owns
// the only connection; the access objects of profiles, scripts, icon records, rules with their
// links, and proxy groups; the generic table helpers; restore and a profile's custom data.
//
// The app's event loop never waits on it: every operation goes to the worker and its result comes
// back through the poster given to the database (`Pending::then`). The access objects also offer
// each write as a function over an `Executor`, for work composed into one transaction on the
// worker (`Database::transaction`).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/database/query.h"
#include "app/database/tables.h"
#include "app/models/common.h"
#include "app/models/profile.h"
#include "app/models/varnel_config.h"

namespace app::database {

using models::List;
using models::Profile;
using models::ProfileRuleLink;
using models::ProxyGroup;
using models::Rule;
using models::Script;

class Database;

// ---- Generic helpers on any table ----

namespace TableInfoExt {

template <class Table>
std::int64_t put(Executor& ex, const Table& table, const typename Table::CompanionType& c) {
    return Upsert(ex, table, c);
}
// Without `preDelete` an upsert per record and then one delete of the rows matching `where`; with
// it the delete first.
template <class Table>
void setAll(const Table& table, Batch& batch, const std::vector<typename Table::CompanionType>& companions,
            Where where, bool preDelete = false) {
    if (preDelete) batch.deleteWhere(table, where);
    for (const auto& c : companions) batch.insertOnConflictUpdate(table, c);
    if (!preDelete) batch.deleteWhere(table, std::move(where));
}
template <class Table>
std::int64_t remove(Executor& ex, const Table& table, const Where& where) {
    return Delete(ex, table, where);
}
template <class Table>
Query<std::optional<std::int64_t>> count(const Table&) {
    return {{Table::kName}, [](Executor& ex) {
                std::optional<std::int64_t> n;
                ex.run("SELECT COUNT(*) FROM " + Quote(Table::kName), {},
                       [&](const Row& r) { n = r.isNull(0) ? std::nullopt : std::optional(r.integer(0)); });
                return n;
            }};
}

}  // namespace TableInfoExt

// ---- Access objects ----

class ProfilesDao {
  public:
    explicit ProfilesDao(Database& db) : db_(db) {}

    // Ordered by `order` (absent last), then by id.
    Query<List<Profile>> query() const;
    Pending<void> setAll(List<Profile> profiles) const;
    void setAllWithBatch(Batch& batch, const List<Profile>& profiles) const;
    Pending<void> putAll(std::vector<ProfilesCompanion> companions) const;
    void putAllWithBatch(Batch& batch, const std::vector<ProfilesCompanion>& companions) const;
    // "<id>.yaml" for every profile.
    Query<List<std::string>> fileNames() const;

  private:
    Database& db_;
};

class ScriptsDao {
  public:
    explicit ScriptsDao(Database& db) : db_(db) {}

    Query<List<Script>> query() const;
    Query<List<Script>> get(std::int64_t id) const;
    void putAllWithBatch(Batch& batch, const List<Script>& scripts) const;
    void setAllWithBatch(Batch& batch, const List<Script>& scripts) const;
    // "<id>.js" for every script.
    Query<List<std::string>> fileNames() const;

  private:
    Database& db_;
};

class IconRecordsDao {
  public:
    IconRecordsDao(Database& db, std::int64_t limit) : db_(db), limit_(limit) {}

    std::int64_t limit() const { return limit_; }
    // Records whose url is LIKE %text% (SQLite's LIKE: "%" and "_" in the text are wildcards),
    // most recently accessed first.
    Pending<List<IconRecord>> query(std::string text) const;
    Pending<void> putIfAbsent(std::string url) const;
    // Records the url with the current time and keeps the newest `limit` records.
    Pending<void> put(std::string url) const;
    void put(Executor& ex, const std::string& url) const;

  private:
    Database& db_;
    std::int64_t limit_;
};

class RulesDao {
  public:
    explicit RulesDao(Database& db) : db_(db) {}

    // Rules joined with their links of one list, in key order.
    Query<List<Rule>> _query(std::optional<std::int64_t> profileId = std::nullopt,
                             std::optional<RuleScene> scene = std::nullopt) const;
    Query<List<Rule>> queryGlobalAddedRules() const;
    Query<List<Rule>> queryProfileCustomRules(std::int64_t profileId) const;
    Query<List<Rule>> queryProfileAddedRules(std::int64_t profileId) const;
    Query<List<Rule>> queryProfileDisabledRules(std::int64_t profileId) const;
    Query<std::int64_t> profileCustomRulesCount(std::int64_t profileId) const;
    // A standard profile's rules: its own added rules, then the global ones, less its disabled.
    Query<List<Rule>> queryAddedRules(std::int64_t profileId) const;

    std::int64_t _put(Executor& ex, const Rule& rule, std::optional<std::int64_t> profileId = std::nullopt,
                      std::optional<RuleScene> scene = std::nullopt) const;
    Pending<std::int64_t> putGlobalRule(Rule rule) const;
    Pending<std::int64_t> putProfileCustomRule(std::int64_t profileId, Rule rule) const;
    Pending<std::int64_t> putProfileAddedRule(std::int64_t profileId, Rule rule) const;

    std::int64_t _order(Executor& ex, const std::string& order, std::int64_t ruleId,
                        std::optional<std::int64_t> profileId = std::nullopt,
                        std::optional<RuleScene> scene = std::nullopt) const;
    Pending<std::int64_t> orderGlobalRule(std::string order, std::int64_t ruleId) const;
    Pending<std::int64_t> orderProfileCustomRule(std::int64_t profileId, std::string order,
                                                 std::int64_t ruleId) const;
    Pending<std::int64_t> orderProfileAddedRule(std::int64_t profileId, std::string order,
                                                std::int64_t ruleId) const;

    Pending<std::int64_t> putDisabledLink(std::int64_t profileId, std::int64_t ruleId) const;
    Pending<bool> delDisabledLink(std::int64_t profileId, std::int64_t ruleId) const;
    void _delAll(Executor& ex, const std::vector<std::int64_t>& ruleIds) const;
    Pending<void> delRules(std::vector<std::int64_t> ruleIds) const;
    std::int64_t renameCustomRuleTarget(Executor& ex, std::int64_t profileId, const std::string& newName,
                                        const std::string& oldName) const;
    Pending<std::int64_t> renameCustomRuleTarget(std::int64_t profileId, std::string newName,
                                                 std::string oldName) const;
    // Gives every link a fresh key: by scene, then old key descending, then id descending.
    void resetOrders(Executor& ex) const;
    Pending<void> resetOrders() const;

    void _putRulesWithBatch(Batch& batch, const List<Rule>& rules) const;
    void _putLinksWithBatch(Batch& batch, const List<ProfileRuleLink>& links) const;
    void mergeWithBatch(Batch& batch, const List<Rule>& rules, const List<ProfileRuleLink>& links) const;
    void restoreWithBatch(Batch& batch, const List<Rule>& rules, const List<ProfileRuleLink>& links) const;
    void _setWithBatch(Batch& batch, const List<Rule>& rules, std::int64_t profileId) const;

  private:
    Database& db_;
};

class ProxyGroupsDao {
  public:
    explicit ProxyGroupsDao(Database& db) : db_(db) {}

    // The profile's groups by key, those without one last.
    Query<List<ProxyGroup>> query(std::int64_t profileId) const;
    Query<std::int64_t> count(std::int64_t profileId) const;
    void putAllWithBatch(Batch& batch, const List<ProxyGroup>& groups) const;
    void setAllWithBatch(std::optional<std::int64_t> profileId, Batch& batch,
                         const List<ProxyGroup>& groups) const;
    std::int64_t order(Executor& ex, std::int64_t profileId, const std::string& order,
                       const ProxyGroup& group) const;
    Pending<std::int64_t> order(std::int64_t profileId, std::string order, ProxyGroup group) const;
    // Renames a member of the `proxies` lists of the profile's groups (raw: notifies nobody).
    std::int64_t renameProxies(Executor& ex, std::int64_t profileId, const std::string& newName,
                               const std::string& oldName) const;

  private:
    Database& db_;
};

// ---- Conversions between row records and the app's records ----

namespace RawProfilExt {
Profile toProfile(const RawProfile& row);
}
namespace ProfilesCompanionExt {
ProfilesCompanion toCompanion(const Profile& profile, std::optional<std::int64_t> order = std::nullopt);
}
namespace RawScriptExt {
Script toScript(const RawScript& row);
}
namespace ScriptsCompanionExt {
ScriptsCompanion toCompanion(const Script& script);
}
namespace RawRuleExt {
Rule toRule(const RawRule& row, std::optional<std::string> order = std::nullopt);
}
namespace RulesCompanionExt {
RulesCompanion toCompanion(const Rule& rule);
}
namespace RawProfileRuleLinkExt {
ProfileRuleLink toLink(const RawProfileRuleLink& row);
}
namespace ProfileRuleLinksCompanionExt {
ProfileRuleLinksCompanion toCompanion(const ProfileRuleLink& link,
                                      std::optional<std::string> order = std::nullopt);
}
namespace RawProxyGroupExt {
ProxyGroup toProxyGroup(const RawProxyGroup& row);
}
namespace ProxyGroupsCompanionExt {
ProxyGroupsCompanion toCompanion(const ProxyGroup& group,
                                 std::optional<std::int64_t> profileId = std::nullopt,
                                 std::optional<std::string> order = std::nullopt);
}

// ---- The database ----

class Database {
  public:
    using PathFn = std::function<std::filesystem::path()>;
    static constexpr int schemaVersion = 3;

    // `databasePath` gives the file's path when the first statement opens the connection.
    explicit Database(PathFn databasePath, Post post = {});

    // The process-wide instance: over `database.sqlite` in the app's home directory, created on
    // first use, never closed while the app runs; it delivers results on the application's thread
    // once a Qt application object exists (before that, on its worker).
    static Database& _database();
    // The path of the process-wide instance's file, asked of the path service when the first
    // statement opens the connection (so a home directory that cannot be had fails that statement).
    static PathFn _openConnection();
    // Posts onto the thread of the Qt application object, or runs at once without one.
    static Post applicationPost();
    // Runs what was sent, then closes the connection.
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const ProfilesTable profiles{};
    const ScriptsTable scripts{};
    const RulesTable rules{};
    const ProfileRuleLinksTable profileRuleLinks{};
    const ProxyGroupsTable proxyGroups{};
    const IconRecordsTable iconRecords{};

    const ProfilesDao& profilesDao() const { return profilesDao_; }
    const ScriptsDao& scriptsDao() const { return scriptsDao_; }
    const RulesDao& rulesDao() const { return rulesDao_; }
    const ProxyGroupsDao& proxyGroupsDao() const { return proxyGroupsDao_; }
    const IconRecordsDao& iconRecordsDao() const { return iconRecordsDao_; }

    // Runs fn(Executor&) on the worker.
    template <class F>
    auto run(F fn) -> Pending<std::invoke_result_t<F&, Executor&>> {
        using R = std::invoke_result_t<F&, Executor&>;
        Pending<R> pending(post_);
        enqueue(
            [pending, fn = std::move(fn)](Executor& ex) mutable {
                if constexpr (std::is_void_v<R>) {
                    fn(ex);
                    pending.resolve({});
                } else {
                    pending.resolve(fn(ex));
                }
            },
            [pending](std::exception_ptr e) { pending.reject(e); });
        return pending;
    }
    // The same inside one transaction (a savepoint when one is running).
    template <class F>
    auto transaction(F fn) {
        return run(
            [fn = std::move(fn)](Executor& ex) mutable { return ex.transaction([&] { return fn(ex); }); });
    }
    // Builds a batch and runs it as one transaction.
    Pending<void> batch(std::function<void(Batch&)> build);
    template <class T>
    Pending<T> get(Query<T> q) {
        return run([q = std::move(q)](Executor& ex) { return q.run(ex); });
    }
    // Delivers the query's result now and again after every committed write to a table it reads.
    template <class T>
    Watch watch(Query<T> q, std::function<void(const std::type_identity_t<T>&)> onData,
                std::function<void(std::exception_ptr)> onError = {}) {
        auto live = std::make_shared<std::atomic<bool>>(true);
        Post post = post_;
        Fail fail = [live, onError, post](std::exception_ptr error) {
            Pending<void>::Dispatch(post, [live, onError, error] {
                if (live->load() && onError) onError(error);
            });
        };
        auto tables = q.tables;
        addWatcher(
            std::move(tables), live,
            [q = std::move(q), onData = std::move(onData), live, post, fail](Executor& ex) {
                std::shared_ptr<T> result;
                try {
                    result = std::make_shared<T>(q.run(ex));
                } catch (...) {
                    fail(std::current_exception());
                    return;
                }
                Pending<void>::Dispatch(post, [live, onData, result] {
                    if (live->load()) onData(*result);
                });
            },
            fail);
        return Watch(live);
    }
    // Closes the connection once what was sent before has run; a later statement opens it again.
    Pending<void> close();

    // Loads a backup's data in one batch: replacing what is stored (`isOverride`) or merged into it.
    Pending<void> restore(List<Profile> profiles, List<Script> scripts, List<Rule> rules,
                          List<ProfileRuleLink> links, List<ProxyGroup> proxyGroups, bool isOverride = false);
    // Replaces a profile's custom proxy groups and custom rules in one batch.
    Pending<void> setProfileCustomData(std::int64_t profileId, List<ProxyGroup> proxyGroups,
                                       List<Rule> rules);

    // The schema check of a freshly opened connection: creates a new file's entities, upgrades an
    // older file, sets the version. Public for the backup reader's copy and the tests.
    static void migration(Executor& ex, const RulesDao& rulesDao);

  private:
    struct Impl;
    using Job = std::function<void(Executor&)>;
    using Fail = std::function<void(std::exception_ptr)>;
    void enqueue(Job job, Fail fail);
    void addWatcher(std::vector<std::string_view> tables, std::shared_ptr<std::atomic<bool>> live, Job rerun,
                    Fail fail);

    Post post_;
    ProfilesDao profilesDao_{*this};
    ScriptsDao scriptsDao_{*this};
    RulesDao rulesDao_{*this};
    ProxyGroupsDao proxyGroupsDao_{*this};
    IconRecordsDao iconRecordsDao_{*this, 1000};
    std::unique_ptr<Impl> impl_;
};

}  // namespace app::database
