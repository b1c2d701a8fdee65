/*
 * Turns conditions and column lists into SQL text with bound values, and runs all database work on
 * one thread. Callers append entries to a queue guarded by a mutex; the worker takes them in
 * order, opening, checking and upgrading the file when the first job needs a connection. Results
 * and errors travel back through the callbacks stored with each entry. After a commit the executor
 * reports the changed tables, and the watchers reading them run again on the same worker.
 * Destruction lets the queue run empty before the connection closes.
 */
#include "app/database/database.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <sqlite3.h>

#include "app/common/indexing.h"
#include "app/database/codec.h"

namespace app::database {

// ---- Conditions and table statements ----

Where Where::eq(std::string_view column, SqlValue v) { return {Quote(column) + " = ?", {std::move(v)}}; }

// Needs its own form because `= NULL` is never true in SQL, so a null passed to `eq` would match
// no row.
Where Where::isNull(std::string_view column) { return {Quote(column) + " IS NULL", {}}; }

namespace {

// The whole list is bound as one JSON text, so its length can't reach SQLite's limit on bound
// parameters. With an empty list, "[]", IN matches no row and NOT IN matches every row, even those
// where the column is null.
Where InJson(std::string_view column, std::string json, bool negate) {
    return {Quote(column) + (negate ? " NOT IN" : " IN") + " (SELECT value FROM json_each(?))",
            {std::move(json)}};
}

}  // namespace

Where Where::in(std::string_view column, const std::vector<std::int64_t>& values, bool negate) {
    std::string json = "[";
    // Integers need no escaping, so the array is written by hand: {3, 7} becomes "[3,7]".
    for (std::size_t i = 0; i < values.size(); ++i) json += (i ? "," : "") + std::to_string(values[i]);
    return InJson(column, json + "]", negate);
}

Where Where::in(std::string_view column, const std::vector<std::string>& values, bool negate) {
    // Strings go through the JSON library, which escapes quotes and control characters.
    Json j = Json::array();
    for (const auto& v : values) j.push_back(v);
    std::string text;
    try {
        // `dump` throws on invalid UTF-8; the error is turned into the app's own type so callers
        // needn't know the JSON library.
        text = j.dump();
    } catch (const nlohmann::json::exception&) {
        throw enums::ArgumentError("A key to match holds text that is not valid UTF-8");
    }
    return InJson(column, std::move(text), negate);
}

Where Where::operator&&(const Where& o) const {
    // The parentheses keep an OR inside either side from binding wrongly. Arguments are joined
    // left then right, matching the order of the `?` marks.
    Where w{"(" + sql + ") AND (" + o.sql + ")", args};
    w.args.insert(w.args.end(), o.args.begin(), o.args.end());
    return w;
}

std::string ColumnList(const std::vector<ColumnDef>& columns, std::string_view prefix) {
    std::string s;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i) s += ", ";
        if (!prefix.empty()) s += Quote(prefix) + ".";
        s += Quote(columns[i].name);
    }
    return s;
}

namespace {

// Values keep the order of `columns`. The statement builders write their `?` marks in that same
// order, and binding is by position.
std::vector<SqlValue> ValuesOf(const Columns& columns) {
    std::vector<SqlValue> values;
    values.reserve(columns.size());
    for (const auto& [name, v] : columns) values.push_back(v);
    return values;
}

}  // namespace

namespace {

// On a key conflict just the listed columns are overwritten; the others keep their stored values.
// `key` must have a unique or primary key constraint, or SQLite rejects the ON CONFLICT clause.
std::string UpsertSql(std::string_view table, std::string_view key, const Columns& columns) {
    // An empty column list isn't valid between the parentheses, so a row of defaults is inserted,
    // with no conflict handling.
    if (columns.empty()) return "INSERT INTO " + Quote(table) + " DEFAULT VALUES";
    std::string names, marks, sets;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const std::string q = Quote(columns[i].first);
        names += (i ? ", " : "") + q;
        marks += i ? ", ?" : "?";
        // `excluded` is the row that failed to insert, so the update reuses its values and nothing
        // is bound twice.
        sets += (i ? ", " : "") + q + " = \"excluded\"." + q;
    }
    return "INSERT INTO " + Quote(table) + " (" + names + ") VALUES (" + marks + ") ON CONFLICT (" +
           Quote(key) + ") DO UPDATE SET " + sets;
}

}  // namespace

std::int64_t UpsertColumns(Executor& ex, std::string_view table, std::string_view key,
                           const Columns& columns) {
    const auto values = ValuesOf(columns);
    return ex.run(UpsertSql(table, key, columns), values);
}

std::int64_t UpsertColumnsRowId(Executor& ex, std::string_view table, std::string_view key,
                                const Columns& columns) {
    const auto values = ValuesOf(columns);
    std::int64_t rowId = 0;
    // RETURNING gives the row id whether the row was inserted or updated; SQLite's last insert id
    // isn't changed by the update branch.
    ex.run(UpsertSql(table, key, columns) + " RETURNING rowid", values,
           [&](const Row& r) { rowId = r.integer(0); });
    return rowId;
}

// `columns` must hold at least one entry, because SET needs an assignment.
std::int64_t UpdateColumns(Executor& ex, std::string_view table, const Columns& columns, const Where& where) {
    std::string sets;
    for (std::size_t i = 0; i < columns.size(); ++i)
        sets += (i ? ", " : "") + Quote(columns[i].first) + " = ?";
    auto values = ValuesOf(columns);
    // The condition's arguments follow the new values, as WHERE comes after SET in the statement.
    values.insert(values.end(), where.args.begin(), where.args.end());
    return ex.run("UPDATE " + Quote(table) + " SET " + sets + " WHERE " + where.sql, values);
}

std::int64_t DeleteRows(Executor& ex, std::string_view table, const Where& where) {
    return ex.run("DELETE FROM " + Quote(table) + " WHERE " + where.sql, where.args);
}

// ---- Schema check and upgrades ----

namespace {

// SQLite reports 0 for a file whose version was never set, which is how `migration` recognises a
// new one.
std::int64_t UserVersion(Executor& ex) {
    std::int64_t v = 0;
    ex.run("PRAGMA user_version", {}, [&](const Row& r) { v = r.integer(0); });
    return v;
}

// A table that doesn't exist gives no rows rather than an error, so an empty result means "no such
// table"; `MigrateRules` relies on this. The name goes in unquoted, so pass plain identifiers.
std::vector<std::string> ColumnNames(Executor& ex, std::string_view table) {
    std::vector<std::string> names;
    ex.run("PRAGMA table_info(" + std::string(table) + ")", {}, [&](const Row& r) {
        for (int i = 0; i < r.size(); ++i) {
            // table_info's second column is `name`.
            if (i == 1) names.push_back(r.text(i));
        }
    });
    return names;
}

bool Contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

void AddColumnIfMissing(Executor& ex, std::string_view table, const ColumnDef& column) {
    // Adding a column that already exists is an error in SQLite, hence the check first.
    if (Contains(ColumnNames(ex, table), column.name)) return;
    ex.exec("ALTER TABLE " + Quote(table) + " ADD COLUMN " + column.definition());
}

// The returned reference points into `columns` and is valid only while that vector lives.
const ColumnDef& ColumnNamed(const std::vector<ColumnDef>& columns, std::string_view name) {
    for (const auto& c : columns)
        if (c.name == name) return c;
    throw std::logic_error("no column " + std::string(name));
}

// SQLite refuses to add a NOT NULL column without a non-null default, so those columns carry one;
// the conversion then fills in the real values.
constexpr std::string_view kRuleColumnAdditions[] = {
    "ALTER TABLE rules ADD COLUMN rule_action TEXT NOT NULL DEFAULT \"\"",
    "ALTER TABLE rules ADD COLUMN content TEXT",
    "ALTER TABLE rules ADD COLUMN rule_target TEXT",
    "ALTER TABLE rules ADD COLUMN rule_provider TEXT",
    "ALTER TABLE rules ADD COLUMN sub_rule TEXT",
    "ALTER TABLE rules ADD COLUMN no_resolve INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE rules ADD COLUMN src INTEGER NOT NULL DEFAULT 0",
};

// Version 1 kept each rule as its text in `value`; it is parsed into the columns.
void MigrateRules(Executor& ex) {
    const auto names = ColumnNames(ex, "rules");
    // Three cases: no table, so it is created in its current form; `rule_action` already present,
    // so nothing is left to do; otherwise the old rows are converted.
    if (names.empty()) {
        ex.exec(RulesTable::entity().createStatement);
        return;
    }
    if (Contains(names, "rule_action")) return;
    for (auto sql : kRuleColumnAdditions) ex.exec(sql);
    // Rows are collected before any update, so the SELECT is finished when the table it reads
    // starts to change.
    std::vector<std::pair<std::int64_t, std::string>> rows;
    ex.run("SELECT id, value FROM rules", {}, [&](const Row& r) {
        if (r.isNull(0) || r.isNull(1)) throw enums::FormatError("A stored rule has no id or no value");
        rows.emplace_back(Codec<std::int64_t>::read(r, 0, "id"), r.text(1));
    });
    for (const auto& [id, value] : rows) {
        const Rule rule = Rule::parse(value, id);
        ex.run(
            "UPDATE rules SET rule_action = ?, content = ?, rule_target = ?, rule_provider = ?, sub_rule = "
            "?, "
            "no_resolve = ?, src = ? WHERE id = ?",
            {std::string(enums::NameOf(rule.ruleAction)),
             Codec<std::optional<std::string>>::toSql(rule.content),
             Codec<std::optional<std::string>>::toSql(rule.ruleTarget),
             Codec<std::optional<std::string>>::toSql(rule.ruleProvider),
             Codec<std::optional<std::string>>::toSql(rule.subRule), Codec<bool>::toSql(rule.noResolve),
             Codec<bool>::toSql(rule.src), id});
    }
    // `value` is the only source of the parsed columns, so it is dropped after every row has been
    // written.
    ex.exec("ALTER TABLE rules DROP COLUMN value");
    ex.exec(idxRuleTarget.statement);
}

}  // namespace

void Database::migration(Executor& ex, const RulesDao& rulesDao) {
    const std::int64_t from = UserVersion(ex);
    if (from == schemaVersion) return;
    // Unlike a plain run of the steps one by one, the whole upgrade commits together with the new
    // version: a failure or a kill half-way leaves the old file, which the next opening upgrades
    // from the start (a rules conversion cut short would otherwise be taken as done).
    ex.transaction([&] {
        // A new file gets the current schema directly and skips the upgrade steps. Older files run
        // each step above their version: version 1 takes both blocks below, version 2 just the
        // last.
        if (from == 0) {
            for (const auto& entity : allSchemaEntities()) ex.exec(entity.createStatement);
        } else {
            if (from < 2) {
                ex.exec(ProxyGroupsTable::entity().createStatement);
                ex.exec(IconRecordsTable::entity().createStatement);
                rulesDao.resetOrders(ex);
                MigrateRules(ex);
            }
            if (from < 3)
                AddColumnIfMissing(ex, "profiles", ColumnNamed(ProfilesTable::columns(), "match_target"));
        }
        ex.exec("PRAGMA user_version = " + std::to_string(schemaVersion));
    });
}

// ---- The worker ----

namespace {

// `live` is shared with the subscriber's handle, which clears it to cancel. `tables` holds views,
// so the names must outlive the watcher.
struct Watcher {
    std::vector<std::string_view> tables;
    std::shared_ptr<std::atomic<bool>> live;
    std::function<void(Executor&)> rerun;
};

}  // namespace

struct Database::Impl {
    // Called on the worker at each opening, including one that follows `close`.
    PathFn path;
    const RulesDao* rulesDao = nullptr;

    std::mutex m;  // guards `jobs` and `stopping`
    std::condition_variable cv;
    struct Entry {
        Job job;
        Fail fail;
        std::function<void()> direct;  // instead of `job`: work that must not open the connection
    };
    std::deque<Entry> jobs;
    bool stopping = false;

    // Worker only.
    sqlite3* db = nullptr;
    // Set exactly while the connection is open; `open` uses it as the test.
    std::unique_ptr<Executor> executor;
    std::vector<Watcher> watchers;

    std::thread thread;

    void loop() {
        while (true) {
            Entry job;
            {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return stopping || !jobs.empty(); });
                // Stopping ends the loop only once the queue is empty: with three jobs waiting
                // when the flag is set, all three still run.
                if (jobs.empty()) break;
                // The entry is moved out under the lock and run after its release, so callers can
                // queue more work during a long job.
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            if (job.direct) {
                job.direct();
                continue;
            }
            Executor* ex = nullptr;
            try {
                ex = &open();
            } catch (...) {
                // Only this job fails. `executor` is still null, so the next job tries to open the
                // file again.
                if (job.fail) job.fail(std::current_exception());
                continue;
            }
            try {
                job.job(*ex);
            } catch (...) {
                // An exception leaving the thread function would end the process, so it goes to
                // the job's own callback.
                if (job.fail) job.fail(std::current_exception());
            }
        }
        closeConnection();
    }

    // The connection on first use: the folder and file created when missing, a file that is no
    // database or is damaged refused untouched, then the schema check.
    Executor& open() {
        if (executor) return *executor;
        const std::filesystem::path file = path();
        std::error_code ec;
        if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
        // Must be asked before SQLite opens the path, since opening may create the file. Folder
        // errors are left in `ec`; the open below then fails and reports the problem.
        const bool existed = std::filesystem::exists(file, ec);
        sqlite3* handle = nullptr;
        int rc = sqlite3_open_v2(file.c_str(), &handle,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            // SQLite can return a handle even when opening fails. Its message belongs to the
            // handle, so it is copied before the close.
            const std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
            const int code = handle ? sqlite3_extended_errcode(handle) : rc;
            sqlite3_close_v2(handle);
            throw SqliteError(code, "cannot open " + file.string() + ": " + message);
        }
        auto ex = std::make_unique<Executor>(handle);
        try {
            if (existed) checkFile(*ex, file);
            Database::migration(*ex, *rulesDao);
        } catch (...) {
            ex.reset();
            sqlite3_close_v2(handle);
            throw;
        }
        // Hooked up after the migration, so schema changes wake no watcher, and `notify` can count
        // on `executor` being set.
        ex->onCommit([this](const std::set<std::string>& tables) { notify(tables); });
        db = handle;
        executor = std::move(ex);
        return *executor;
    }

    static void checkFile(Executor& ex, const std::filesystem::path& file) {
        std::string verdict;
        try {
            ex.run("PRAGMA quick_check", {}, [&](const Row& r) {
                // A sound file gives the single row "ok"; a damaged one can give many, of which
                // the first is kept. If no row arrives, the empty verdict is also treated as
                // damage.
                if (verdict.empty()) verdict = r.text(0);
            });
        } catch (const SqliteError& e) {
            throw DatabaseFileError(e.code(), file.string() + " cannot be used as the database: " + e.what());
        }
        if (verdict != "ok")
            throw DatabaseFileError(SQLITE_CORRUPT, file.string() + " is damaged: " + verdict);
    }

    // Does nothing harmful when already closed, so both `close` and the end of the loop can call
    // it. The watchers stay and are served again after a reopening.
    void closeConnection() {
        executor.reset();
        if (db) sqlite3_close_v2(db);
        db = nullptr;
    }

    void notify(const std::set<std::string>& tables) {
        std::erase_if(watchers, [](const Watcher& w) { return !w.live->load(); });
        // Deliveries never touch the list: a new watcher comes through the queue, a cancelled
        // one only clears its flag.
        for (const auto& w : watchers) {
            // One match is enough, so a commit touching several of a watcher's tables reruns it
            // once.
            const bool reads = std::any_of(w.tables.begin(), w.tables.end(), [&](std::string_view t) {
                return tables.count(std::string(t)) > 0;
            });
            if (reads && w.live->load()) w.rerun(*executor);
        }
    }
};

Database::Database(PathFn databasePath, Post post) : post_(std::move(post)), impl_(std::make_unique<Impl>()) {
    impl_->path = std::move(databasePath);
    impl_->rulesDao = &rulesDao_;
    // Started last, because the worker reads `path` and `rulesDao` without a lock.
    impl_->thread = std::thread([impl = impl_.get()] { impl->loop(); });
}

Database::~Database() {
    {
        std::lock_guard lock(impl_->m);
        // Set under the mutex so the worker can't miss it between testing its condition and going
        // to sleep.
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    impl_->thread.join();
}

void Database::enqueue(Job job, Fail fail) {
    {
        std::lock_guard lock(impl_->m);
        impl_->jobs.push_back({std::move(job), std::move(fail), {}});
    }
    impl_->cv.notify_one();
}

// Registration and first run share one job, so no other job's write can slip in between and go
// unseen.
void Database::addWatcher(std::vector<std::string_view> tables, std::shared_ptr<std::atomic<bool>> live,
                          Job rerun, Fail fail) {
    auto watcher = std::make_shared<Watcher>(Watcher{std::move(tables), std::move(live), std::move(rerun)});
    Impl* impl = impl_.get();
    enqueue(
        [impl, watcher](Executor& ex) {
            impl->watchers.push_back(*watcher);
            watcher->rerun(ex);
        },
        // The opening failed: that is the first delivery, and the watcher stays for later writes.
        [impl, watcher, fail](std::exception_ptr e) {
            impl->watchers.push_back(*watcher);
            fail(e);
        });
}

Pending<void> Database::batch(std::function<void(Batch&)> build) {
    // `build` runs later on the worker, so whatever it captures must stay valid until then.
    return run([build = std::move(build)](Executor& ex) {
        Batch b;
        build(b);
        if (!b.empty()) b.run(ex);
    });
}

Pending<void> Database::close() {
    Pending<void> pending(post_);
    Impl* impl = impl_.get();
    {
        std::lock_guard lock(impl->m);
        // Queued as `direct` because an ordinary job would first open a connection just to close
        // it. `pending` resolves after the close is done.
        impl->jobs.push_back({{}, {}, [impl, pending] {
                                  impl->closeConnection();
                                  pending.resolve({});
                              }});
    }
    impl->cv.notify_one();
    return pending;
}

}  // namespace app::database
