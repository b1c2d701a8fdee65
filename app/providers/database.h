#pragma once

// The state layer over the app's database: one notifier per stored list, each showing its query's
// rows as they change and offering the writes the screens need. Writes are optimistic: the new
// list shows at once; a failed write restores the old one (unless a later write replaced it),
// is logged and shown as an error notice.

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
    ~Profiles() override { *alive_ = false; }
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
    // Writes (none: a deletion) laid over every list the stream delivers until a delivered list
    // shows them: a list queried before a write committed may still arrive after the commit, and
    // must not take its record away again (nor bring a deleted one back).
    struct PendingWrite {
        std::uint64_t serial = 0;
        std::optional<Profile> record;
        bool committed = false;
    };
    std::function<common::Deferred<void>()> pending(std::int64_t id, std::optional<Profile> record,
                                                    std::function<common::Deferred<void>()> persist);
    std::map<std::int64_t, PendingWrite> pending_;
    std::uint64_t writes_ = 0;
    // The object's life, not one build's: a write that ends after a rebuild still marks its commit.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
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
    virtual common::Deferred<void> persistRule(const Rule& rule) = 0;
    virtual common::Deferred<void> persistOrder(const std::string& key, std::int64_t ruleId) = 0;
    virtual std::string name() const = 0;
    std::int64_t profileId() const { return ref().argument().as<std::int64_t>(); }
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
