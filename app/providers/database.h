#pragma once

// The state layer over the app's database: one notifier per stored list, each showing its query's
// rows as they change and offering the writes the screens need. Writes are optimistic: the new
// list shows at once; a failed write restores the old one (unless a later write replaced it),
// is logged and shown as an error notice.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/database/database.h"
#include "app/models/common.h"
#include "app/models/profile.h"
#include "app/models/varnel_config.h"
#include "app/providers/catalogue.h"
#include "app/providers/kinds.h"

namespace app::providers {

using models::Profile;
using models::ProxyGroup;
using models::Rule;
using models::Script;

// The database the providers read and write: the process-wide one unless a test hands in another.
database::Database& appDatabase();
void setAppDatabase(database::Database* db);

// The notice of a rolled-back write.
inline constexpr const char* kDatabaseWriteFailedTip = "Failed to save the change; it has been rolled back";

namespace detail {

// A pending database result as a Deferred of nothing.
template <class T>
common::Deferred<void> Done(database::Pending<T> p) {
    common::Deferred<void> d;
    if constexpr (std::is_void_v<T>) {
        p.then([d]() mutable { d.complete(); }, [d](std::exception_ptr e) mutable { d.fail(e); });
    } else {
        p.then([d](T) mutable { d.complete(); }, [d](std::exception_ptr e) mutable { d.fail(e); });
    }
    return d;
}

// Logs and shows a failed optimistic write.
void ReportOptimisticFailure(std::exception_ptr error, const std::string& where);

// Shows `next` at once, then persists; on failure restores `prev` while `next` is still shown.
template <class T>
common::Deferred<void> PersistOptimistically(models::List<T> next,
                                             std::function<common::Deferred<void>()> persist,
                                             std::function<models::List<T>()> get,
                                             std::function<void(models::List<T>)> set) {
    models::List<T> prev = get();
    set(next);
    common::Deferred<void> out;
    common::Deferred<void> running;
    try {
        running = persist();
    } catch (...) {
        running = common::Deferred<void>::failed(std::current_exception());
    }
    running.onSettled([out, next, prev, get, set](std::exception_ptr e) mutable {
        if (!e) {
            out.complete();
            return;
        }
        // A later write that replaced the list stays.
        if (get().sameAs(next)) set(prev);
        out.fail(e);
    });
    return out;
}

// Follows a watched query while the build that called it lasts. A burst of writes brings one
// delivery per write; only the latest rows of those that arrived in one turn of the loop are handed
// on, on the next turn, so watchers rebuild once per turn and not once per write. `map` turns the
// rows into the state's value.
template <class R, class T, class Map>
void Follow(Ref& ref, database::Query<R> q, Sink<T> sink, Map map) {
    struct Latest {
        std::optional<R> rows;
        std::optional<common::Clock::TimerId> timer;
    };
    auto latest = std::make_shared<Latest>();
    common::Clock* clock = &ref.clock();
    auto onRows = [latest, clock, add = sink.add, map](const R& rows) {
        latest->rows = rows;
        if (latest->timer) return;
        std::weak_ptr<Latest> weak = latest;
        latest->timer = clock->schedule(std::chrono::milliseconds(0), [weak, add, map] {
            auto l = weak.lock();
            if (!l || !l->rows) return;
            l->timer.reset();
            R taken = std::move(*l->rows);
            l->rows.reset();
            add(map(taken));
        });
    };
    auto onError = [latest, clock, addError = sink.addError](std::exception_ptr e) {
        // Rows from before the failure are not shown after it.
        if (latest->timer) clock->cancel(*latest->timer);
        latest->timer.reset();
        latest->rows.reset();
        addError(e);
    };
    auto w = std::make_shared<database::Watch>(appDatabase().watch(std::move(q), onRows, onError));
    ref.onDispose([w, latest, clock] {
        w->cancel();
        if (latest->timer) clock->cancel(*latest->timer);
        latest->timer.reset();
    });
}
template <class T>
void Follow(Ref& ref, database::Query<T> q, Sink<T> sink) {
    Follow(ref, std::move(q), std::move(sink), [](const T& rows) { return rows; });
}

// Writes (none: a deletion) laid over every list a stream delivers until a delivered list shows
// them: a list queried before a write committed may still arrive after the commit, and must not
// take its record away again, bring a deleted one back, or show the row as it was. The rows are
// told apart by `id`.
template <class T>
class PendingWrites {
  public:
    ~PendingWrites() { *alive_ = false; }
    bool empty() const { return writes_.empty(); }

    // The stored list with the writes laid over it (a new record first). A committed write is the
    // rows' once they show it (the record as written, or no row for a deletion), once they show a
    // version of the row that it did not replace (another writer's), and at the latest from the
    // second list delivered after its commit, which was read after it.
    models::List<T> over(const models::List<T>& stored) {
        const bool delivered = !stored.sameAs(last_);
        last_ = stored;
        if (writes_.empty()) return stored;
        std::vector<T> next = stored.items();
        for (auto w = writes_.begin(); w != writes_.end();) {
            const std::int64_t id = w->first;
            Write& write = w->second;
            auto it = std::find_if(next.begin(), next.end(), [id](const T& r) { return r.id == id; });
            if (write.committed) {
                if (delivered) ++write.listsSinceCommit;
                bool theirs = it == next.end() ? !write.record : write.record && models::Equal(*it, *write.record);
                if (!theirs && it != next.end()) {
                    theirs = std::none_of(write.replaced.begin(), write.replaced.end(),
                                          [&](const T& old) { return models::Equal(old, *it); });
                }
                if (theirs || write.listsSinceCommit >= 2) {
                    w = writes_.erase(w);
                    continue;
                }
            }
            if (!write.record) {
                if (it != next.end()) next.erase(it);
            } else if (it != next.end()) {
                *it = *write.record;
            } else {
                next.insert(next.begin(), *write.record);
            }
            ++w;
        }
        return models::List<T>(std::move(next));
    }

    // persist, holding the writes (id and record, none for a deletion) until it ends: a failed
    // write is dropped at once, a committed one waits for rows that show it; committed runs once
    // it is stored.
    std::function<common::Deferred<void>()> track(std::vector<std::pair<std::int64_t, std::optional<T>>> writes,
                                                  std::function<common::Deferred<void>()> persist,
                                                  std::function<void()> committed = {}) {
        const std::uint64_t serial = ++serial_;
        std::vector<std::int64_t> ids;
        for (auto& [id, record] : writes) {
            Write next{serial, std::move(record), false, 0, {}};
            // The versions of the row a late list may still show.
            if (auto before = writes_.find(id); before != writes_.end()) {
                next.replaced = std::move(before->second.replaced);
                if (before->second.record) next.replaced.push_back(*before->second.record);
            }
            const std::int64_t key = id;
            auto shown = std::find_if(last_.begin(), last_.end(), [key](const T& r) { return r.id == key; });
            if (shown != last_.end()) next.replaced.push_back(*shown);
            writes_[id] = std::move(next);
            ids.push_back(id);
        }
        return [this, ids, serial, persist = std::move(persist), committed = std::move(committed),
                alive = alive_] {
            common::Deferred<void> done = persist();
            done.onSettled([this, ids, serial, committed, alive](std::exception_ptr e) {
                if (!*alive) return;
                bool any = false;
                for (std::int64_t id : ids) {
                    auto it = writes_.find(id);
                    if (it == writes_.end() || it->second.serial != serial) continue;
                    any = true;
                    if (e) {
                        writes_.erase(it);
                    } else {
                        it->second.committed = true;
                    }
                }
                if (any && !e && committed) committed();
            });
            return done;
        };
    }

  private:
    struct Write {
        std::uint64_t serial = 0;
        std::optional<T> record;
        bool committed = false;
        int listsSinceCommit = 0;
        std::vector<T> replaced;  // the row as stored before, and the records of earlier writes
    };
    std::map<std::int64_t, Write> writes_;
    models::List<T> last_;  // the stored list last laid over
    std::uint64_t serial_ = 0;
    // The owner's life, not one build's: a write that ends after a rebuild still marks its commit.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace detail

// The optimistic writes of a notifier whose state is a list (`get`/`set` reach it).
template <class T>
class Optimistic {
  public:
    virtual ~Optimistic() = default;
    common::Deferred<void> optimisticAsync(models::List<T> next,
                                           std::function<common::Deferred<void>()> persist) {
        return detail::PersistOptimistically<T>(
            std::move(next), std::move(persist), [this] { return currentList(); },
            [this](models::List<T> l) { showList(std::move(l)); });
    }
    void optimistic(models::List<T> next, std::function<common::Deferred<void>()> persist,
                    std::string where) {
        optimisticAsync(std::move(next), std::move(persist)).onSettled([where](std::exception_ptr e) {
            if (e) detail::ReportOptimisticFailure(e, where);
        });
    }

  protected:
    virtual models::List<T> currentList() const = 0;
    virtual void showList(models::List<T> list) = 0;
};

// A stream notifier over a list, announcing only a changed list.
template <class T>
class ListStream : public StreamNotifier<models::List<T>>, public Optimistic<T> {
  public:
    bool updateShouldNotify(const AsyncValue<models::List<T>>& prev,
                            const AsyncValue<models::List<T>>& next) const override {
        return !models::Equal(prev.value, next.value);
    }

  protected:
    models::List<T> currentList() const override { return this->value(); }
    void showList(models::List<T> list) override { this->setData(std::move(list)); }
    // Follows a watched query while the notifier is built.
    void follow(Ref& ref, database::Query<models::List<T>> q, Sink<models::List<T>> sink) {
        detail::Follow(ref, std::move(q), std::move(sink));
    }
};

// ---- Read-only providers ----

void profilesStream(Ref& ref, Sink<models::List<Profile>> sink);
extern template ZV_BIND_STREAM(models::List<Profile>);
extern template ZV_BIND_STREAM_FAMILY(std::int64_t);
inline const auto profilesStreamProvider =
    BindStream<models::List<Profile>>(catalogue::profilesStreamProvider(), profilesStream);
void customRulesCount(Ref& ref, const Argument& a, Sink<std::int64_t> sink);
inline const auto customRulesCountFamily = BindStreamFamily<std::int64_t>(
    catalogue::customRulesCountProvider(), customRulesCount);
inline Provider<AsyncValue<std::int64_t>> customRulesCountProvider(std::int64_t profileId) {
    return customRulesCountFamily.member(Argument::of(profileId));
}
void proxyGroupsCount(Ref& ref, const Argument& a, Sink<std::int64_t> sink);
inline const auto proxyGroupsCountFamily = BindStreamFamily<std::int64_t>(
    catalogue::proxyGroupsCountProvider(), proxyGroupsCount);
inline Provider<AsyncValue<std::int64_t>> proxyGroupsCountProvider(std::int64_t profileId) {
    return proxyGroupsCountFamily.member(Argument::of(profileId));
}

// ---- Profiles ----

class Profiles : public Notifier<models::List<Profile>>, public Optimistic<Profile> {
  public:
    models::List<Profile> build(Ref& ref) override;
    void put(const Profile& profile);
    void updateProfile(std::int64_t id, const std::function<Profile(const Profile&)>& update);
    void reorder(models::List<Profile> list);
    void setAndReorder(models::List<Profile> list);
    // Fails with the write's failure after the rollback; reports nothing itself.
    common::Deferred<void> del(std::int64_t id);

  protected:
    models::List<Profile> currentList() const override { return state(); }
    void showList(models::List<Profile> list) override { setState(std::move(list)); }

  private:
    std::function<common::Deferred<void>()> pending(std::int64_t id, std::optional<Profile> record,
                                                    std::function<common::Deferred<void>()> persist);
    detail::PendingWrites<Profile> pending_;
};
extern template ZV_BIND_NOTIFIER(Profiles);
inline const auto profilesProvider = BindNotifier<Profiles>(catalogue::profilesProvider());

// ---- Scripts ----

class Scripts : public ListStream<Script> {
  public:
    void subscribe(Ref& ref, Sink<models::List<Script>> sink) override;
    void put(const Script& script);
    void delAll(const std::vector<std::int64_t>& ids);
    bool isExits(const std::string& label) const;
};
extern template ZV_BIND_NOTIFIER(Scripts);
inline const auto scriptsProvider = BindNotifier<Scripts>(catalogue::scriptsProvider());

// ---- Rules ----

class RuleList : public ListStream<Rule> {
  public:
    void put(const Rule& rule);
    void order(std::size_t oldIndex, std::size_t newIndex);
    void delAll(const std::vector<std::int64_t>& ids);

  protected:
    // Follows the list's query with the pending puts and deletions laid over what it delivers.
    void follow(Ref& ref, database::Query<models::List<Rule>> q, Sink<models::List<Rule>> sink);
    virtual common::Deferred<void> persistRule(const Rule& rule) = 0;
    virtual common::Deferred<void> persistOrder(const std::string& key, std::int64_t ruleId) = 0;
    virtual std::string name() const = 0;
    std::int64_t profileId() const { return ref().argument().as<std::int64_t>(); }

  private:
    detail::PendingWrites<Rule> pending_;
};

class GlobalRules : public RuleList {
  public:
    void subscribe(Ref& ref, Sink<models::List<Rule>> sink) override;

  protected:
    common::Deferred<void> persistRule(const Rule& rule) override;
    common::Deferred<void> persistOrder(const std::string& key, std::int64_t ruleId) override;
    std::string name() const override { return "GlobalRules"; }
};
class ProfileCustomRules : public RuleList {
  public:
    void subscribe(Ref& ref, Sink<models::List<Rule>> sink) override;

  protected:
    common::Deferred<void> persistRule(const Rule& rule) override;
    common::Deferred<void> persistOrder(const std::string& key, std::int64_t ruleId) override;
    std::string name() const override { return "ProfileCustomRules"; }
};
class ProfileAddedRules : public RuleList {
  public:
    void subscribe(Ref& ref, Sink<models::List<Rule>> sink) override;

  protected:
    common::Deferred<void> persistRule(const Rule& rule) override;
    common::Deferred<void> persistOrder(const std::string& key, std::int64_t ruleId) override;
    std::string name() const override { return "ProfileAddedRules"; }
};

class ProfileDisabledRuleIds : public ListStream<std::int64_t> {
  public:
    void subscribe(Ref& ref, Sink<models::List<std::int64_t>> sink) override;
    void put(std::int64_t ruleId);
    void del(std::int64_t ruleId);
};

// ---- Custom proxy groups ----

class ProxyGroups : public ListStream<ProxyGroup> {
  public:
    void subscribe(Ref& ref, Sink<models::List<ProxyGroup>> sink) override;
    // False, changing nothing, for a new group whose name another group has.
    bool put(const ProxyGroup& group);
    void order(std::size_t oldIndex, std::size_t newIndex);
    void del(const std::string& name);

  private:
    std::int64_t profileId() const { return ref().argument().as<std::int64_t>(); }
};

extern template ZV_BIND_NOTIFIER(GlobalRules);
extern template ZV_BIND_NOTIFIER_FAMILY(ProfileCustomRules);
extern template ZV_BIND_NOTIFIER_FAMILY(ProfileAddedRules);
extern template ZV_BIND_NOTIFIER_FAMILY(ProfileDisabledRuleIds);
extern template ZV_BIND_NOTIFIER_FAMILY(ProxyGroups);
inline const auto globalRulesProvider = BindNotifier<GlobalRules>(catalogue::globalRulesProvider());
inline const auto profileCustomRulesFamily =
    BindNotifierFamily<ProfileCustomRules>(catalogue::profileCustomRulesProvider());
inline const auto profileAddedRulesFamily =
    BindNotifierFamily<ProfileAddedRules>(catalogue::profileAddedRulesProvider());
inline const auto profileDisabledRuleIdsFamily =
    BindNotifierFamily<ProfileDisabledRuleIds>(catalogue::profileDisabledRuleIdsProvider());
inline const auto proxyGroupsFamily = BindNotifierFamily<ProxyGroups>(catalogue::proxyGroupsProvider());
inline Provider<AsyncValue<models::List<Rule>>> profileCustomRulesProvider(std::int64_t profileId) {
    return profileCustomRulesFamily.member(Argument::of(profileId));
}
inline Provider<AsyncValue<models::List<Rule>>> profileAddedRulesProvider(std::int64_t profileId) {
    return profileAddedRulesFamily.member(Argument::of(profileId));
}
inline Provider<AsyncValue<models::List<std::int64_t>>> profileDisabledRuleIdsProvider(
    std::int64_t profileId) {
    return profileDisabledRuleIdsFamily.member(Argument::of(profileId));
}
inline Provider<AsyncValue<models::List<ProxyGroup>>> proxyGroupsProvider(std::int64_t profileId) {
    return proxyGroupsFamily.member(Argument::of(profileId));
}

// The script with that id among the loaded scripts, recomputed with the list.
extern template ZV_BIND_ASYNC_FAMILY(std::optional<Script>);
common::Deferred<std::optional<Script>> script(Ref& ref, const Argument& a);
inline const auto scriptFamily =
    BindAsyncFamily<std::optional<Script>>(catalogue::scriptProvider(), script);
inline Provider<AsyncValue<std::optional<Script>>> scriptProvider(std::optional<std::int64_t> id) {
    return scriptFamily.member(Argument::of(id));
}

}  // namespace app::providers
