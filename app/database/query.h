#pragma once

// The typed layer the access objects build on: results that arrive later (`Pending`), query
// objects that run once or are watched (`Query`), conditions with bound values (`Where`), batches
// and the table writes that check a record before any SQL runs and tell the watchers.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/database/sql.h"
#include "app/database/tables.h"

namespace app::database {

// Where results are delivered: the app hands in a poster onto its event loop; without one they
// are delivered on the database's worker.
using Post = std::function<void(std::function<void()>)>;

template <class T>
struct OnValueOf {
    using type = std::function<void(T)>;
};
template <>
struct OnValueOf<void> {
    using type = std::function<void()>;
};

// The result of work sent to the worker. `then` delivers it through the database's poster and
// never blocks; `get` waits for it (tests, tools, the backup reader; never the app's event loop).
template <class T>
class Pending {
  public:
    using Box = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    using OnValue = typename OnValueOf<T>::type;
    using OnError = std::function<void(std::exception_ptr)>;

    explicit Pending(Post post = {}) : s_(std::make_shared<State>()) { s_->post = std::move(post); }

    T get() const {
        std::unique_lock lock(s_->m);
        s_->cv.wait(lock, [&] { return s_->done; });
        if (s_->error) std::rethrow_exception(s_->error);
        if constexpr (!std::is_void_v<T>) return *s_->value;
    }

    // Exactly one of the two runs, once. Without `onError` a failure goes unobserved.
    void then(OnValue onValue, OnError onError = {}) const {
        std::function<void()> deliver;
        {
            std::lock_guard lock(s_->m);
            s_->continuation = [s = s_, onValue = std::move(onValue), onError = std::move(onError)] {
                if (s->error) {
                    if (onError) onError(s->error);
                } else if constexpr (std::is_void_v<T>) {
                    if (onValue) onValue();
                } else {
                    if (onValue) onValue(*s->value);
                }
            };
            if (s_->done) deliver = std::move(s_->continuation);
        }
        if (deliver) Dispatch(s_->post, std::move(deliver));
    }

    // The worker's side.
    void resolve(Box value) const {
        finish([&] { s_->value.emplace(std::move(value)); });
    }
    void reject(std::exception_ptr error) const {
        finish([&] { s_->error = std::move(error); });
    }

    static void Dispatch(const Post& post, std::function<void()> fn) {
        if (post) {
            post(std::move(fn));
        } else {
            fn();
        }
    }

  private:
    struct State {
        std::mutex m;  // guards every field below
        std::condition_variable cv;
        bool done = false;
        std::optional<Box> value;
        std::exception_ptr error;
        std::function<void()> continuation;
        Post post;
    };

    template <class Set>
    void finish(Set&& set) const {
        std::function<void()> deliver;
        {
            std::lock_guard lock(s_->m);
            set();
            s_->done = true;
            deliver = std::move(s_->continuation);
        }
        s_->cv.notify_all();
        if (deliver) Dispatch(s_->post, std::move(deliver));
    }

    std::shared_ptr<State> s_;
};

// A query: which tables it reads (its watchers re-run after a committed write to one of them)
// and how it runs on the worker.
template <class T>
struct Query {
    std::vector<std::string_view> tables;
    std::function<T(Executor&)> run;
};

// A condition with its values bound in order.
struct Where {
    std::string sql;
    std::vector<SqlValue> args;

    static Where True() { return {"1", {}}; }
    static Where eq(std::string_view column, SqlValue v);
    static Where isNull(std::string_view column);
    // `column` IN / NOT IN the values, bound as one JSON array however many there are.
    static Where in(std::string_view column, const std::vector<std::int64_t>& values, bool negate = false);
    static Where in(std::string_view column, const std::vector<std::string>& values, bool negate = false);
    Where operator&&(const Where& o) const;
};

// ---- Table writes (worker side) ----

std::int64_t UpsertColumns(Executor& ex, std::string_view table, std::string_view key,
                           const Columns& columns);
// The same upsert, giving the row id of the row written, whether it was inserted or updated.
std::int64_t UpsertColumnsRowId(Executor& ex, std::string_view table, std::string_view key,
                                const Columns& columns);
std::int64_t UpdateColumns(Executor& ex, std::string_view table, const Columns& columns, const Where& where);
std::int64_t DeleteRows(Executor& ex, std::string_view table, const Where& where);
// The column list of a table, quoted and joined, each under `prefix` when given.
std::string ColumnList(const std::vector<ColumnDef>& columns, std::string_view prefix = {});

template <class Table, class Record>
void CheckIntegrity(const Table&, const Record& record, bool isInserting) {
    auto problems = Table::validateIntegrity(record, isInserting);
    if (!problems.empty()) throw InvalidDataException(record.toString(), problems);
}

// Insert, or when the key exists update that row with every column the record carries. Gives
// the last inserted row id SQLite reports for the connection.
template <class Table>
std::int64_t Upsert(Executor& ex, const Table& table, const typename Table::CompanionType& c) {
    CheckIntegrity(table, c, true);
    UpsertColumns(ex, Table::kName, Table::kPrimaryKey, c.toColumns());
    ex.touched(Table::kName);
    return ex.lastInsertRowId();
}

// Upsert, giving the row id of the row written, whether it was inserted or updated.
template <class Table>
std::int64_t UpsertRow(Executor& ex, const Table& table, const typename Table::CompanionType& c) {
    CheckIntegrity(table, c, true);
    const std::int64_t id = UpsertColumnsRowId(ex, Table::kName, Table::kPrimaryKey, c.toColumns());
    ex.touched(Table::kName);
    return id;
}

// Sets the present columns of the matching rows; a record with none writes nothing.
template <class Table>
std::int64_t Update(Executor& ex, const Table& table, const typename Table::CompanionType& c,
                    const Where& where) {
    CheckIntegrity(table, c, false);
    const Columns columns = c.toColumns();
    if (columns.empty()) return 0;
    const auto n = UpdateColumns(ex, Table::kName, columns, where);
    ex.touched(Table::kName);
    return n;
}

template <class Table>
std::int64_t Delete(Executor& ex, const Table&, const Where& where) {
    const auto n = DeleteRows(ex, Table::kName, where);
    ex.touched(Table::kName);
    return n;
}

// Every row of `Table` matching `tail` ("WHERE ... ORDER BY ..."), read as row records.
template <class Table>
std::vector<typename Table::RowType> Select(Executor& ex, const Table&, std::string_view tail,
                                            std::span<const SqlValue> args = {}) {
    std::vector<typename Table::RowType> rows;
    const std::string sql =
        "SELECT " + ColumnList(Table::columns()) + " FROM " + Quote(Table::kName) + " " + std::string(tail);
    ex.run(sql, args, [&](const Row& r) { rows.push_back(Table::map(r)); });
    return rows;
}

// Statements collected in order and run as one transaction (inside a running one, as its
// savepoint); none takes effect if one fails.
class Batch {
  public:
    using Step = std::function<void(Executor&)>;

    template <class Table>
    void insertOnConflictUpdate(const Table& table, typename Table::CompanionType c) {
        steps_.push_back([table, c = std::move(c)](Executor& ex) { Upsert(ex, table, c); });
    }
    template <class Table>
    void deleteWhere(const Table& table, Where where) {
        steps_.push_back([table, where = std::move(where)](Executor& ex) { Delete(ex, table, where); });
    }
    void custom(Step step) { steps_.push_back(std::move(step)); }

    bool empty() const { return steps_.empty(); }
    void run(Executor& ex) const {
        ex.transaction([&] {
            for (const auto& step : steps_) step(ex);
        });
    }

  private:
    std::vector<Step> steps_;
};

// A watched query's registration; destroying it (or calling `cancel`) stops the deliveries.
class Watch {
  public:
    Watch() = default;
    explicit Watch(std::shared_ptr<std::atomic<bool>> live) : live_(std::move(live)) {}
    Watch(Watch&&) = default;
    Watch& operator=(Watch&& o) {
        cancel();
        live_ = std::move(o.live_);
        return *this;
    }
    ~Watch() { cancel(); }
    void cancel() {
        if (live_) live_->store(false);
        live_.reset();
    }

  private:
    std::shared_ptr<std::atomic<bool>> live_;
};

}  // namespace app::database
