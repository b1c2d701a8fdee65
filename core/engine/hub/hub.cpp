#include "core/engine/hub/hub.h"

#include <memory>
#include <mutex>
#include <utility>

#include "core/engine/constant/path.h"
#include "core/engine/hub/route/route.h"
#include "core/engine/log/log.h"

namespace core::hub {

namespace {

struct HookState {
    std::mutex mu;  // guards hook
    std::shared_ptr<const ControlAPIHook> hook;
};

HookState& hookState() {
    static auto* s = new HookState();
    return *s;
}

void applyRoute(const config::Config& cfg) {
    if (!cfg.Controller.ExternalUI.empty()) route::SetUIPath(constant::Path().Resolve(cfg.Controller.ExternalUI));
    ReCreateControlAPI(cfg);
    std::shared_ptr<const ControlAPIHook> hook;
    {
        std::lock_guard lock(hookState().mu);
        hook = hookState().hook;
    }
    if (hook && *hook) (*hook)(cfg);
}

}  // namespace

void ReCreateControlAPI(const config::Config& cfg) {
    const config::Controller& c = cfg.Controller;
    route::Config rc;
    rc.Addr = c.ExternalController;
    rc.TLSAddr = c.ExternalControllerTLS;
    rc.UnixAddr = c.ExternalControllerUnix;
    rc.PipeAddr = c.ExternalControllerPipe;
    rc.RoutingMark = c.ExternalControllerRoutingMark;
    rc.Secret = c.Secret;
    rc.Certificate = cfg.TLS.Certificate;
    rc.PrivateKey = cfg.TLS.PrivateKey;
    rc.ClientAuthType = cfg.TLS.ClientAuthType;
    rc.ClientAuthCert = cfg.TLS.ClientAuthCert;
    rc.EchKey = cfg.TLS.EchKey;
    rc.DohServer = c.ExternalDohServer;
    rc.IsDebug = cfg.General.LogLevel == log::LogLevel::kDebug;
    rc.Cors.AllowOrigins = c.Cors.AllowOrigins;
    rc.Cors.AllowPrivateNetwork = c.Cors.AllowPrivateNetwork;
    route::ReCreateServer(rc);
}

Task<void> ApplyConfig(executor::ConfigPtr cfg) {
    if (!cfg) co_return;
    applyRoute(*cfg);
    co_await executor::ApplyConfig(std::move(cfg), true);
}

std::string ExternalUIFolder() { return route::UIPath(); }

void SetControlAPIHook(ControlAPIHook hook) {
    std::lock_guard lock(hookState().mu);
    hookState().hook = hook ? std::make_shared<const ControlAPIHook>(std::move(hook)) : nullptr;
}

}  // namespace core::hub
