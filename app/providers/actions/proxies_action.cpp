#include <QCoro/QCoroTask>

#include "app/common/coro.h"
#include "app/core/core_rpc.h"
#include "app/profile/groups.h"
#include "app/providers/actions/actions.h"
#include "app/providers/actions/support.h"
#include "app_localizations.h"

namespace app::providers::actions {

using common::commonPrint;

namespace {

std::string Trimmed(const std::optional<std::string>& s) {
    if (!s) return {};
    const auto b = s->find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s->find_last_not_of(" \t\r\n");
    return s->substr(b, e - b + 1);
}

}  // namespace

struct ProxiesAction::Steps {
    static QCoro::Task<models::List<models::Group>> fetchOnce(ProxiesAction* self) {
        Container& c = self->ref().container();
        const auto sortType = c.read(proxiesStyleSettingProvider).sortType;
        const auto delays = c.read(delayDataSourceProvider);
        const std::string testUrl = c.read(appSettingProvider).testUrl;
        const auto profile = CurrentProfile(c);
        const models::StrMap selected = profile ? profile->selectedMap : models::StrMap{};
        try {
            co_return co_await self->_core().getProxiesGroups(testUrl, delays, selected, sortType);
        } catch (...) {
            const auto e = std::current_exception();
            commonPrint.log("updateGroups error: " + common::compactError(e), core::coreFailureLogLevel(e));
        }
        co_return models::List<models::Group>{};
    }

    static QCoro::Task<void> updateGroups(ProxiesAction* self) {
        commonPrint.log("updateGroups");
        // A setup's refresh is not waited for: the action may be gone when an answer comes.
        const std::shared_ptr<bool> mounted = self->ref().mountedFlag();
        const std::uint64_t fetch = ++self->groupsFetches_;
        models::List<models::Group> groups;
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (attempt > 0) {
                Deferred<void> pause;
                self->ref().clock().schedule(std::chrono::milliseconds(200), [pause]() mutable { pause.complete(); });
                co_await pause;
                if (!*mounted) co_return;
            }
            groups = co_await fetchOnce(self);
            if (!*mounted) co_return;
            if (!groups.empty()) break;
        }
        if (fetch == self->groupsFetches_) self->ref().container().notifier<Groups>(groupsProvider)->setState(groups);
    }

    static QCoro::Task<void> changeProxy(ProxiesAction* self, std::string group, std::string proxy) {
        const auto mounted = self->ref().mountedFlag();
        std::string previous;
        if (auto it = self->rollback_.find(group); it != self->rollback_.end()) {
            previous = it->second;
            self->rollback_.erase(it);
        } else {
            previous = self->_currentSelectedName(group);
        }
        Container& c = self->ref().container();
        auto profiles = c.notifier<ProfilesAction>(profilesActionProvider);
        profiles->updateCurrentSelectedMap(group, proxy);
        const std::string prefix = "changeProxy(" + group + " -> " + proxy + ") ";
        try {
            const models::ChangeProxyParams params{.groupName = group, .proxyName = proxy};
            auto changing = self->_core().changeProxy(params);
            co_await changing;
        } catch (...) {
            const auto e = std::current_exception();
            commonPrint.log(prefix + "failed: " + common::compactError(e), core::coreFailureLogLevel(e));
            if (!*mounted) co_return;
            profiles->updateCurrentSelectedMap(group, previous);
            Notice(l10n::currentAppLocalizations().changeProxyFailedTip());
            co_return;
        }
        if (!*mounted) co_return;
        try {
            if (c.read(appSettingProvider).closeConnections) {
                co_await self->_core().closeConnections();
            } else {
                co_await self->_core().resetConnections();
            }
        } catch (...) {
            const auto e = std::current_exception();
            commonPrint.log(prefix + "connection reset failed: " + common::compactError(e),
                            core::coreFailureLogLevel(e));
        }
        if (!*mounted) co_return;
        c.notifier<CheckIpNum>(checkIpNumProvider)->add();
    }

    static QCoro::Task<void> testOne(ProxiesAction* self, std::shared_ptr<DelayTestJob> job, std::string name,
                                     std::string url, std::string key) {
        const auto mounted = self->ref().mountedFlag();
        auto release = [self, job, key, mounted] {
            if (job->keys.erase(key) && *mounted) {
                self->ref().container().notifier<PendingDelayTests>(pendingDelayTestsProvider)->release({key});
            }
        };
        if (job->cancelled) {
            release();
            co_return;
        }
        // A slot of the pool: at most 16 tests are in the core's hands at once.
        if (self->inFlight_ >= 16) {
            Deferred<void> slot;
            self->waiting_.push_back([slot]() mutable { slot.complete(); });
            co_await slot;
            if (!*mounted) co_return;
        } else {
            ++self->inFlight_;
        }
        self->maxInFlight_ = std::max(self->maxInFlight_, self->inFlight_);
        if (!job->cancelled) {
            try {
                const auto delay = co_await self->_core().getDelay(url, name);
                if (delay && !job->cancelled && *mounted) self->setDelay(*delay);
            } catch (...) {
                const auto e = std::current_exception();
                try {
                    std::rethrow_exception(e);
                } catch (const core::CoreMethodException& x) {
                    if (x.isCoreUnavailable()) job->cancelled = true;
                } catch (...) {
                }
                commonPrint.log("Delay test failed for " + name + ": " + common::compactError(e),
                                core::coreFailureLogLevel(e));
            }
        }
        if (!*mounted) co_return;
        self->_runQueued();
        release();
    }

    static QCoro::Task<void> delayTest(ProxiesAction* self, std::vector<models::Proxy> proxies,
                                       std::optional<std::string> testUrl) {
        const auto mounted = self->ref().mountedFlag();
        Container& c = self->ref().container();
        const auto profile = CurrentProfile(c);
        profile::ProxySelectionResolver resolver(c.read(groupsProvider),
                                                 profile ? profile->selectedMap : models::StrMap{});
        const std::string given = Trimmed(testUrl);
        const std::string fallback = given.empty() ? c.read(appSettingProvider).testUrl : given;
        struct Target {
            std::string name, url, key;
        };
        std::vector<Target> targets;
        std::set<std::string> seen;
        for (const auto& p : proxies) {
            const auto& resolved = resolver.resolve(p.name);
            if (resolved.proxyName.empty()) continue;
            std::string url = given;
            if (url.empty()) url = Trimmed(resolved.testUrl);
            if (url.empty()) url = fallback;
            std::string key = url + std::string(1, '\0') + resolved.proxyName;
            if (!seen.insert(key).second) continue;
            targets.push_back({resolved.proxyName, url, key});
        }
        if (targets.empty()) co_return;
        auto job = std::make_shared<DelayTestJob>();
        std::vector<std::string> keys;
        for (const auto& t : targets) {
            job->keys.insert(t.key);
            keys.push_back(t.key);
        }
        self->jobs_.push_back(job);
        c.notifier<PendingDelayTests>(pendingDelayTestsProvider)->acquire(keys);
        std::vector<Deferred<void>> running;
        for (const auto& t : targets) running.push_back(common::Start(testOne(self, job, t.name, t.url, t.key)));
        for (auto& r : running) co_await Settled(r);
        if (!*mounted) co_return;
        std::erase(self->jobs_, job);
        std::vector<std::string> left(job->keys.begin(), job->keys.end());
        job->keys.clear();
        if (!left.empty()) c.notifier<PendingDelayTests>(pendingDelayTestsProvider)->release(left);
    }

    static QCoro::Task<std::string> updateProvider(ProxiesAction* self, models::ExternalProvider provider) {
        const auto mounted = self->ref().mountedFlag();
        Container& c = self->ref().container();
        auto keys = c.notifier<UpdatingKeys>(updatingKeysProvider);
        const std::string key = "provider_" + provider.name;
        const std::int64_t token = keys->start(key, models::UpdatingScope::core);
        try {
            const std::string answer = co_await self->_core().updateExternalProvider(provider.name);
            if (!*mounted) co_return answer;
            if (answer.empty()) {
                const auto fresh = co_await self->_core().getExternalProvider(provider.name);
                if (!*mounted) co_return answer;
                c.notifier<Providers>(providersProvider)->setProvider(fresh);
            }
            keys->stop(key, token);
            co_return answer;
        } catch (...) {
            if (*mounted) keys->stop(key, token);
            throw;
        }
    }
};

std::monostate ProxiesAction::build(Ref& ref) {
    debouncer_.setClock(&ref.clock());
    ref.onDispose([this] { debouncer_.cancelAll(); });
    ref.listen<models::CoreStatus>(coreStatusProvider,
                                   [this](const std::optional<models::CoreStatus>&, const models::CoreStatus& s) {
                                       if (s != models::CoreStatus::connected) cancelDelayTests();
                                   });
    return {};
}

core::CoreController& ProxiesAction::_core() { return *ref().container().read(coreHandlerProvider).controller; }

void ProxiesAction::updateGroupsDebounce() {
    debouncer_.call("updateGroups", [this] { updateGroups(); });
}

Deferred<void> ProxiesAction::updateGroups() {
    Deferred<void> out;
    common::Start(Steps::updateGroups(this)).onSettled([out](std::exception_ptr e) mutable {
        if (e) commonPrint.log("updateGroups failed: " + common::compactError(e), core::coreFailureLogLevel(e));
        out.complete();
    });
    return out;
}

std::string ProxiesAction::_currentSelectedName(const std::string& groupName) {
    const auto profile = CurrentProfile(ref().container());
    if (!profile) return {};
    const std::string* name = profile->selectedMap.find(groupName);
    return name ? *name : std::string();
}

void ProxiesAction::changeProxyDebounce(const std::string& groupName, const std::string& proxyName) {
    if (!rollback_.count(groupName)) rollback_[groupName] = _currentSelectedName(groupName);
    ref().container().notifier<ProfilesAction>(profilesActionProvider)->updateCurrentSelectedMap(groupName, proxyName);
    debouncer_.call("changeProxy" + groupName, [this, groupName, proxyName] {
        changeProxy(groupName, proxyName)
            .onSettled([this, mounted = ref().mountedFlag()](std::exception_ptr) {
                if (*mounted) updateGroupsDebounce();
            });
    });
}

Deferred<void> ProxiesAction::changeProxy(const std::string& groupName, const std::string& proxyName) {
    return common::Start(Steps::changeProxy(this, groupName, proxyName));
}

void ProxiesAction::setDelay(const models::Delay& delay) {
    ref().container().notifier<DelayDataSource>(delayDataSourceProvider)->setDelay(delay);
}

void ProxiesAction::updateCurrentGroupName(const std::string& groupName) {
    Container& c = ref().container();
    const auto profile = CurrentProfile(c);
    if (!profile || profile->currentGroupName == groupName) return;
    c.notifier<Profiles>(profilesProvider)->put(profile->copyWith({.currentGroupName = groupName}));
}

Deferred<void> ProxiesAction::delayTest(const std::vector<models::Proxy>& proxies,
                                        std::optional<std::string> testUrl) {
    Deferred<void> out;
    auto running = common::Start(Steps::delayTest(this, proxies, std::move(testUrl)));
    running.onSettled([this, out, mounted = ref().mountedFlag()](std::exception_ptr e) mutable {
        if (*mounted) {
            ref().container().notifier<SortNum>(sortNumProvider)->update([](std::int64_t n) {
                return n + 1;
            });
        }
        if (e) {
            out.fail(e);
        } else {
            out.complete();
        }
    });
    return out;
}

void ProxiesAction::_runQueued() {
    if (waiting_.empty()) {
        --inFlight_;
        return;
    }
    // The slot passes straight to the next waiting test.
    auto next = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
    next();
}

void ProxiesAction::cancelDelayTests() {
    for (auto& job : jobs_) {
        job->cancelled = true;
        job->keys.clear();
    }
    ref().container().notifier<PendingDelayTests>(pendingDelayTestsProvider)->clear();
}

Deferred<std::string> ProxiesAction::updateProvider(const models::ExternalProvider& provider) {
    return common::Start(Steps::updateProvider(this, provider));
}

}  // namespace app::providers::actions
