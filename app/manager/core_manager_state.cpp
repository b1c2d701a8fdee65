#include "app/manager/core_manager_state.h"

#include "app/providers/actions/actions.h"
#include "app/providers/app_state.h"
#include "app/state/global_state.h"
#include "app/providers/config.h"
#include "app/providers/state/system.h"

namespace app::manager {

using providers::Container;

CoreManagerDeps stateDeps(Container& c, CoreManagerDeps d) {
    // The container outlives the shell and so every call of these.
    Container* container = &c;
    if (!d.addLog)
        d.addLog = [container](const models::Log& l) {
            container->notifier<providers::Logs>(providers::logsProvider)->add(l);
        };
    if (!d.addRequest) {
        d.addRequest = [container](const models::TrackerInfo& t) {
            container->notifier<providers::Requests>(providers::requestsProvider)->addRequest(t);
        };
    }
    if (!d.setProvider) {
        d.setProvider = [container](const models::ExternalProvider& p) {
            container->notifier<providers::Providers>(providers::providersProvider)->setProvider(p);
        };
    }
    if (!d.setDelay) {
        d.setDelay = [container](const models::Delay& delay) {
            container->notifier<providers::DelayDataSource>(providers::delayDataSourceProvider)
                ->setDelay(delay);
        };
    }
    if (!d.coreStatus) d.coreStatus = [container] { return container->read(providers::coreStatusProvider); };
    if (!d.setCoreStatus) {
        d.setCoreStatus = [container](enums::CoreStatus s) {
            container->notifier<providers::CoreStatusNotifier>(providers::coreStatusProvider)->setState(s);
        };
    }
    return d;
}

CoreManagerDeps actionDeps(Container& container) {
    namespace a = providers::actions;
    Container* c = &container;
    CoreManagerDeps deps;
    deps.updateGroupsDebounce = [c] { c->notifier<a::ProxiesAction>(a::proxiesActionProvider)->updateGroupsDebounce(); };
    deps.setDelay = [c](const models::Delay& delay) {
        c->notifier<a::ProxiesAction>(a::proxiesActionProvider)->setDelay(delay);
    };
    deps.getExternalProvider = [c](const std::string& name) {
        return c->read(a::coreHandlerProvider).controller->getExternalProvider(name);
    };
    deps.isForeground = [c] { return c->read(providers::uiVisibleProvider); };
    deps.showErrorNotice = [](const std::string& text) {
        state::dialogs().showNotifier(text, enums::MessageLevel::error);
    };
    deps.handleCoreUpdate = [c](const std::string& type, bool updating, bool skipped,
                                const std::optional<std::string>& error) {
        c->notifier<a::GeoResourceAction>(a::geoResourceActionProvider)->handleCoreUpdate(type, updating, skipped, error);
    };
    deps.fullSetup = [c] { c->notifier<a::SetupAction>(a::setupActionProvider)->fullSetup(); };
    deps.updateConfigDebounce = [c] { c->notifier<a::SetupAction>(a::setupActionProvider)->updateConfigDebounce(); };
    deps.startLog = [c] { c->read(a::coreHandlerProvider).controller->startLog(); };
    deps.stopLog = [c] { c->read(a::coreHandlerProvider).controller->stopLog(); };
    deps.afterNextFrame = [c](std::function<void()> f) { c->clock().schedule(common::Duration::zero(), std::move(f)); };
    return deps;
}

CoreManagerBinding::CoreManagerBinding(Container& container, CoreManagerDeps actions,
                                       core::CoreEventManager& events, common::Clock& clock) {
    const bool openLogs = container.read(providers::appSettingProvider).openLogs;
    manager_ =
        std::make_unique<CoreManager>(stateDeps(container, std::move(actions)), events, openLogs, clock);
    CoreManager* m = manager_.get();
    profile_ = container.listen<std::optional<std::int64_t>>(
        providers::currentProfileIdProvider, [m](const std::optional<std::optional<std::int64_t>>& previous,
                                                 const std::optional<std::int64_t>& next) {
            if (previous) m->onCurrentProfileIdChanged(*previous, next);
        });
    params_ = container.listen<models::UpdateParams>(
        providers::updateParamsProvider,
        [m](const std::optional<models::UpdateParams>& previous, const models::UpdateParams& next) {
            if (previous) m->onUpdateParamsChanged(previous, next);
        });
    logs_ = container.listen(
        providers::appSettingProvider.select([](const models::AppSettingProps& p) { return p.openLogs; }),
        std::function<void(const std::optional<bool>&, const bool&)>(
            [m](const std::optional<bool>& previous, const bool& next) {
                if (previous && *previous != next) m->onOpenLogsChanged(next);
            }));
}

}  // namespace app::manager
