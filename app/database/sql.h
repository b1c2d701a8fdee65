#pragma once

// The small query layer over SQLite's C API that the database's worker thread uses: bound values,
// prepared statements cached per connection, transactions that nest as savepoints, and the tables
// a committed write touched. Every value reaches SQLite bound to a parameter; SQL texts are built
// only from the schema's own table and column names.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace app::database {

// NULL, INTEGER, REAL or TEXT (bytes as they are: NULs and any byte values kept).
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;
// Column name to bound value, in column order.
using Columns = std::vector<std::pair<std::string_view, SqlValue>>;

inline bool IsNull(const SqlValue& v) { return std::holds_alternative<std::monostate>(v); }

// A refusal of SQLite, with its result code and message.
class SqliteError : public std::runtime_error {
  public:
    SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    // The extended result code (SQLITE_CONSTRAINT_CHECK, SQLITE_NOTADB, ...).
    int code() const { return code_; }
    // The primary result code.
    int primary() const { return code_ & 0xff; }

  private:
    int code_;
};

// A file that SQLite cannot use as a database, or one whose pages fail the integrity check.
// Nothing has been written to it.
class DatabaseFileError : public SqliteError {
  public:
    using SqliteError::SqliteError;
};

// One result row of a running statement; valid during the row callback only.
class Row {
  public:
    explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
    int size() const;
    bool isNull(int i) const;
    SqlValue at(int i) const;
    std::int64_t integer(int i) const;
    std::string text(int i) const;

  private:
    sqlite3_stmt* stmt_;
};

using RowFn = std::function<void(const Row&)>;

// The worker's side of one connection. Used by one thread at a time (the database's worker).
class Executor {
  public:
    using CommitFn = std::function<void(const std::set<std::string>& tables)>;

    explicit Executor(sqlite3* db);
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // Runs one statement with its values bound, calling `row` for each result row; gives the
    // number of rows the statement changed.
    std::int64_t run(std::string_view sql, std::span<const SqlValue> args = {}, const RowFn& row = {});
    std::int64_t run(std::string_view sql, std::initializer_list<SqlValue> args, const RowFn& row = {}) {
        return run(sql, std::span<const SqlValue>(args.begin(), args.size()), row);
    }
    // Runs SQL text of fixed statements without values (schema creation).
    void exec(std::string_view sql);
    std::int64_t lastInsertRowId() const;

    // Runs `body` inside a transaction: the outermost one is BEGIN ... COMMIT, an inner one a
    // savepoint of it. An exception rolls back to where it began and goes on to the caller.
    template <class F>
    auto transaction(F&& body) -> decltype(body()) {
        begin();
        try {
            if constexpr (std::is_void_v<decltype(body())>) {
                body();
                commit();
            } else {
                auto result = body();
                commit();
                return result;
            }
        } catch (...) {
            rollback();
            throw;
        }
    }
    bool inTransaction() const { return depth_ > 0; }

    // Marks a table written; its watchers hear of it once the outermost transaction commits (at
    // once outside a transaction).
    void touched(std::string_view table);
    void onCommit(CommitFn fn) { onCommit_ = std::move(fn); }

    sqlite3* handle() const { return db_; }

  private:
    sqlite3_stmt* prepare(std::string_view sql);
    void begin();
    void commit();
    void rollback();
    void flush();

    sqlite3* db_;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
    int depth_ = 0;
    std::set<std::string> dirty_;
    CommitFn onCommit_;
};

// The text of a double-quoted SQL identifier.
std::string Quote(std::string_view name);
// Throws SqliteError for a result code other than OK, ROW and DONE.
void Check(sqlite3* db, int rc, std::string_view what);

}  // namespace app::database
