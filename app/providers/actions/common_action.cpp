#include <QCoro/QCoroTask>

#include "app/common/coro.h"
#include "app/core/core_rpc.h"
#include "app/providers/actions/actions.h"
#include "app/providers/actions/support.h"
#include "app/providers/state/system.h"

namespace app::providers::actions {

using common::commonPrint;

struct CommonAction::Steps {
    static QCoro::Task<void> updateTraffic(CommonAction* self) {
        Container& c = self->ref().container();
        const bool onlyProxy = c.read(appSettingProvider).onlyStatisticsProxy;
        core::CoreController& core = *c.read(coreHandlerProvider).controller;
        auto rate = core.getTraffic(onlyProxy);
        auto total = core.getTotalTraffic(onlyProxy);
        const std::exception_ptr rateError = co_await Settled(rate);
        const std::exception_ptr totalError = co_await Settled(total);
        for (const auto& e : {rateError, totalError}) {
            if (e) commonPrint.log("updateTraffic error: " + common::compactError(e), core::coreFailureLogLevel(e));
        }
        if (!self->mounted()) co_return;
        if (!rateError) c.notifier<Traffics>(trafficsProvider)->addTraffic(rate.get());
        if (!totalError) c.notifier<TotalTraffic>(totalTrafficProvider)->setState(total.get());
    }
};

Deferred<void> CommonAction::updateTraffic() {
    if (trafficBusy_) return Deferred<void>::ready();
    trafficBusy_ = true;
    Deferred<void> out;
    auto running = common::Start(Steps::updateTraffic(this));
    running.onSettled([this, out](std::exception_ptr e) mutable {
        trafficBusy_ = false;
        if (e) {
            out.fail(e);
        } else {
            out.complete();
        }
    });
    return out;
}

void CommonAction::updateMode() {
    ref().container().notifier<PatchVarnelConfigNotifier>(patchVarnelConfigProvider)->update(
        [](const models::PatchVarnelConfig& p) {
            const models::Mode next = p.mode == models::Mode::rule     ? models::Mode::global
                                      : p.mode == models::Mode::global ? models::Mode::direct
                                                                       : models::Mode::rule;
            return p.copyWith({.mode = next});
        });
}

Deferred<void> CommonAction::toggleRunning() {
    Container& c = ref().container();
    const bool target = !c.read(isStartProvider);
    const bool initialize = target && !c.read(initProvider);
    auto setup = c.notifier<SetupAction>(setupActionProvider);
    Deferred<void> out;
    G().safeRun<bool>([setup, target, initialize] { return setup->setRunning(target, initialize); })
        .onSettled([out](std::exception_ptr) mutable { out.complete(); });
    return out;
}

// ---- Stale updating marks ----

std::monostate UpdatingAction::build(Ref& ref) {
    ref.onDispose([this] { _cancelSweep(); });
    ref.listen<models::Set<std::string>>(
        updatingKeysProvider, [this](const std::optional<models::Set<std::string>>&, const models::Set<std::string>& keys) {
            std::erase_if(markAges_, [&keys](const auto& entry) { return !keys.contains(entry.first); });
            if (keys.empty()) {
                _cancelSweep();
            } else if (!sweepTimer_) {
                _arm();
            }
        });
    return {};
}

void UpdatingAction::_arm() {
    sweepTimer_ = ref().clock().schedule(kSweepPeriod, [this] {
        sweepTimer_.reset();
        _sweep();
        if (!ref().container().read(updatingKeysProvider).empty() && !sweepTimer_) _arm();
    });
}

void UpdatingAction::_cancelSweep() {
    if (sweepTimer_) ref().clock().cancel(*sweepTimer_);
    sweepTimer_.reset();
}

void UpdatingAction::_sweep() {
    Container& c = ref().container();
    auto keys = c.notifier<UpdatingKeys>(updatingKeysProvider);
    std::vector<std::string> stale;
    for (const auto& key : keys->state()) {
        if (keys->scopeOf(key) != models::UpdatingScope::core) continue;
        common::Duration& age = markAges_[key];
        age += kSweepPeriod;
        if (age >= kStaleAge) stale.push_back(key);
    }
    if (stale.empty()) return;
    std::string joined;
    for (const auto& k : stale) joined += (joined.empty() ? "" : ", ") + k;
    commonPrint.log("discard stale updating state: " + joined, enums::LogLevel::warning);
    keys->stopKeys(stale);
}

}  // namespace app::providers::actions
