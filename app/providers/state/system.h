#pragma once

// Derived, read-only state for the platform managers and the setup action: whether the proxy is
// started or suspended by the Wi-Fi network, the trigger of the address check, the parameters the
// running core takes, the tray's state, a hot-key binding, a profile's parsed core configuration
// and the state a profile is composed from.

#include <functional>
#include <optional>
#include <string>

#include "app/common/deferred.h"
#include "app/common/json.h"
#include "app/models/core.h"
#include "app/models/state.h"
#include "app/models/varnel_config.h"
#include "app/providers/app_state.h"
#include "app/providers/config.h"
#include "app/providers/database.h"

namespace app::providers {

// The value of `checkIpProvider`.
struct CheckIpState {
    std::int64_t checkIpNum = 0;
    bool isInit = false;
    friend bool operator==(const CheckIpState&, const CheckIpState&) = default;
    std::size_t hash() const { return models::HashOf(checkIpNum) ^ (isInit ? 0x55 : 0); }
    std::string toString() const {
        return "(checkIpNum: " + std::to_string(checkIpNum) + ", isInit: " + (isInit ? "true" : "false") +
               ")";
    }
};

bool isStart(Ref& ref);
bool suspend(Ref& ref);
CheckIpState checkIp(Ref& ref);
models::UpdateParams updateParams(Ref& ref);
// The parameters from the patch and the two network settings they take.
models::UpdateParams updateParamsOf(const models::PatchVarnelConfig& patch, models::RouteMode routeMode,
                                    const models::AuthenticationProps& authentication);
models::TrayState trayState(Ref& ref);

extern template ZV_BIND_FUNCTION(CheckIpState);
extern template ZV_BIND_FUNCTION(models::UpdateParams);
extern template ZV_BIND_FUNCTION(models::TrayState);
extern template ZV_BIND_FUNCTION_FAMILY(models::HotKeyAction);
inline const auto isStartProvider = BindFunction<bool>(catalogue::isStartProvider(), isStart);
inline const auto suspendProvider = BindFunction<bool>(catalogue::suspendProvider(), suspend);
inline const auto checkIpProvider = BindFunction<CheckIpState>(catalogue::checkIpProvider(), checkIp);
inline const auto updateParamsProvider =
    BindFunction<models::UpdateParams>(catalogue::updateParamsProvider(), updateParams);
inline const auto trayStateProvider =
    BindFunction<models::TrayState>(catalogue::trayStateProvider(), trayState);

models::HotKeyAction getHotKeyAction(Ref& ref, const Argument& a);
inline const auto getHotKeyActionFamily = BindFunctionFamily<models::HotKeyAction>(
    catalogue::getHotKeyActionProvider(), getHotKeyAction);
inline Provider<models::HotKeyAction> getHotKeyActionProvider(models::HotAction action) {
    return getHotKeyActionFamily.member(Argument::of(action));
}

// ---- A profile's parsed core configuration ----

// How the core parses a profile's stored document into its map: `getConfig` of the core
// controller once it lands; until then whatever the app (or a test) hands in.
using GetConfig = std::function<common::Deferred<common::Json>(std::int64_t profileId)>;
void setGetConfig(GetConfig getConfig);

// The core's map read as a record, with every proxy's and then every group's type in
// `proxyTypeMap`. Throws for a map of the wrong shape.
models::VarnelConfig buildVarnelConfig(const common::Json& map);
// The same on a background worker; the answer comes back on the calling thread's loop.
common::Deferred<models::VarnelConfig> varnelConfigTask(common::Json map);

common::Deferred<models::VarnelConfig> varnelConfig(Ref& ref, std::int64_t profileId);
extern template ZV_BIND_ASYNC_FAMILY(models::VarnelConfig);
common::Deferred<models::VarnelConfig> varnelConfigOf(Ref& ref, const Argument& a);
inline const auto varnelConfigFamily = BindAsyncFamily<models::VarnelConfig>(
    catalogue::varnelConfigProvider(),
    varnelConfigOf);
inline Provider<AsyncValue<models::VarnelConfig>> varnelConfigProvider(std::int64_t profileId) {
    return varnelConfigFamily.member(Argument::of(profileId));
}

// ---- The state a profile is composed from ----

// Milliseconds since the epoch, rounded toward minus infinity.
std::int64_t EpochMillisFloor(const models::DateTime& t);

common::Deferred<models::SetupState> setupState(Ref& ref, std::optional<std::int64_t> profileId);
extern template ZV_BIND_ASYNC_FAMILY(models::SetupState);
common::Deferred<models::SetupState> setupStateOf(Ref& ref, const Argument& a);
inline const auto setupStateFamily = BindAsyncFamily<models::SetupState>(
    catalogue::setupStateProvider(),
    setupStateOf);
inline Provider<AsyncValue<models::SetupState>> setupStateProvider(std::optional<std::int64_t> profileId) {
    return setupStateFamily.member(Argument::of(profileId));
}

// ---- Profiles and groups as the screens see them ----

// The stored profile of that id, none for none or an unknown id.
extern template ZV_BIND_FUNCTION_FAMILY(std::optional<Profile>);
std::optional<Profile> profile(Ref& ref, const Argument& a);
inline const auto profileFamily =
    BindFunctionFamily<std::optional<Profile>>(catalogue::profileProvider(), profile);
inline Provider<std::optional<Profile>> profileProvider(std::optional<std::int64_t> id) {
    return profileFamily.member(Argument::of(id));
}

}  // namespace app::providers

// The groups and selections as the screens and the tray read them.
#include "app/providers/state/proxies.h"  // IWYU pragma: export
