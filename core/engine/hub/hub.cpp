#include "core/engine/hub/hub.h"

#include <memory>
#include <mutex>
#include <utility>

#include "core/engine/common/runtime/await.h"
#include "core/engine/constant/path.h"

namespace core::hub {

namespace {

struct RouteState {
    std::mutex mu;  // guards both fields
    std::string uiFolder;
    std::shared_ptr<const ControlAPIHook> hook;
};

RouteState& routeState() {
    static auto* s = new RouteState();
    return *s;
}

void applyRoute(const config::Config& cfg) {
    RouteState& s = routeState();
    std::shared_ptr<const ControlAPIHook> hook;
    {
        std::lock_guard lock(s.mu);
        if (!cfg.Controller.ExternalUI.empty())
            s.uiFolder = constant::Path().Resolve(cfg.Controller.ExternalUI);
        hook = s.hook;
    }
    if (hook && *hook) (*hook)(cfg);
}

}  // namespace

Task<void> ApplyConfig(executor::ConfigPtr cfg) {
    if (!cfg) co_return;
    applyRoute(*cfg);
    co_await executor::ApplyConfig(std::move(cfg), true);
}

std::string ExternalUIFolder() {
    RouteState& s = routeState();
    std::lock_guard lock(s.mu);
    return s.uiFolder;
}

void SetControlAPIHook(ControlAPIHook hook) {
    RouteState& s = routeState();
    std::lock_guard lock(s.mu);
    s.hook = hook ? std::make_shared<const ControlAPIHook>(std::move(hook)) : nullptr;
}

}  // namespace core::hub
