/*
 * Runs SQL on one SQLite connection and turns failing result codes into exceptions. A call to run
 * takes its statement from the cache, binds the values, steps through the rows and resets the
 * statement on the way out. The depth counter decides whether a transaction step is a real one or
 * a savepoint, and the set of written tables goes to the commit callback once the counter is back
 * at zero.
 */
#include "app/database/sql.h"

#include <sqlite3.h>

namespace app::database {

// Doubles each inner quote, so a"b becomes "a""b" and the name cannot end the identifier early.
std::string Quote(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

void Check(sqlite3* db, int rc, std::string_view what) {
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
    // Must follow the failed call directly, because the connection keeps only its latest error.
    // Without a connection, only the plain code and its generic text are left.
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (!what.empty()) message = std::string(what) + ": " + message;
    throw SqliteError(code, message);
}

int Row::size() const { return sqlite3_column_count(stmt_); }

bool Row::isNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

SqlValue Row::at(int i) const {
    switch (sqlite3_column_type(stmt_, i)) {
        case SQLITE_INTEGER:
            return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i));
        case SQLITE_FLOAT:
            return sqlite3_column_double(stmt_, i);
        case SQLITE_NULL:
            return std::monostate{};
        default:
            return text(i);
    }
}

std::int64_t Row::integer(int i) const { return sqlite3_column_int64(stmt_, i); }

std::string Row::text(int i) const {
    // Text first, then its length: the length call would otherwise see the pre-conversion form.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    const int n = sqlite3_column_bytes(stmt_, i);
    // SQL NULL arrives as a null pointer and becomes an empty string; isNull tells the two apart.
    return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

Executor::Executor(sqlite3* db) : db_(db) {}

Executor::~Executor() {
    // Cached statements have to be finalized before the connection closes, and closing it is not
    // done here.
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
}

sqlite3_stmt* Executor::prepare(std::string_view sql) {
    auto it = cache_.find(std::string(sql));
    if (it != cache_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    Check(db_, rc, {});
    cache_.emplace(std::string(sql), stmt);
    return stmt;
}

namespace {

void Bind(sqlite3* db, sqlite3_stmt* stmt, int at, const SqlValue& v) {
    int rc = SQLITE_OK;
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
        rc = sqlite3_bind_int64(stmt, at, *i);
    } else if (const auto* d = std::get_if<double>(&v)) {
        rc = sqlite3_bind_double(stmt, at, *d);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
        rc = sqlite3_bind_text64(stmt, at, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
        rc = sqlite3_bind_null(stmt, at);
    }
    Check(db, rc, "bind");
}

// Leaves a cached statement ready for its next use whatever happens while it runs.
struct StmtReset {
    sqlite3_stmt* stmt;
    ~StmtReset() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

}  // namespace

std::int64_t Executor::run(std::string_view sql, std::span<const SqlValue> args, const RowFn& row) {
    sqlite3_stmt* stmt = prepare(sql);
    StmtReset reset{stmt};
    // SQLite counts parameters from 1, so args[0] goes to parameter 1.
    for (std::size_t i = 0; i < args.size(); ++i) Bind(db_, stmt, static_cast<int>(i + 1), args[i]);
    while (true) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) Check(db_, rc, {});
        if (row) row(Row(stmt));
    }
    return sqlite3_changes64(db_);
}

void Executor::exec(std::string_view sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        throw SqliteError(sqlite3_extended_errcode(db_), message);
    }
}

std::int64_t Executor::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }

void Executor::begin() {
    if (depth_ == 0) {
        run("BEGIN");
    } else {
        run("SAVEPOINT s" + std::to_string(depth_));
    }
    // Raised only after the statement succeeded: a failed BEGIN leaves the depth as it was, and
    // transaction() calls begin outside its try, so no rollback follows.
    ++depth_;
}

void Executor::commit() {
    --depth_;
    if (depth_ == 0) {
        try {
            run("COMMIT");
        } catch (...) {
            ++depth_;  // the caller's rollback ends it
            throw;
        }
        flush();
    } else {
        // The depth is already lowered, so the name matches the one begin used: a savepoint opened
        // at depth 1 as s1 is released at 2 - 1 = 1.
        run("RELEASE s" + std::to_string(depth_));
    }
}

void Executor::rollback() {
    --depth_;
    // A failed statement may have ended the transaction already (SQLite rolls back on some
    // errors); rolling back then would fail and hide the first error.
    if (depth_ == 0) {
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        dirty_.clear();
    } else if (!sqlite3_get_autocommit(db_)) {
        const std::string name = "s" + std::to_string(depth_);
        // ROLLBACK TO undoes the work but keeps the savepoint open, so RELEASE has to follow to
        // remove it.
        sqlite3_exec(db_, ("ROLLBACK TO " + name + "; RELEASE " + name).c_str(), nullptr, nullptr, nullptr);
    }
}

void Executor::touched(std::string_view table) {
    dirty_.emplace(table);
    if (depth_ == 0) flush();
}

void Executor::flush() {
    if (dirty_.empty()) return;
    std::set<std::string> tables;
    // Emptied before the callback runs, so a table touched from within it lands in a fresh set,
    // not in the one being read.
    tables.swap(dirty_);
    if (onCommit_) onCommit_(tables);
}

}  // namespace app::database
