#pragma once

// The face through which actions and screens reach the core: the core service's wrappers, plus the
// steps that belong to the app (the home directory and its seeded geodata files before the core is
// initialised, a profile id made a path, validation of text through a temporary file, display
// groups built on a worker, the core's "rule" key renamed). It keeps no state and does not check for
// a connected core: waits, time-outs and missing answers are the wrappers' and the RPC client's.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/common/paths.h"
#include "app/core/core_service.h"
#include "app/models/state.h"

namespace app::core {

class CoreController {
  public:
    // Seeded into the home directory in this order, from the app's assets at "assets/data/".
    static const std::vector<std::string>& geoSeedNames();
    // The bytes of the asset "assets/data/" + name; throws when there is none.
    using AssetReader = std::function<std::string(const std::string& name)>;
    static std::string readBundledAsset(const std::string& name);

    CoreController(CoreService& service, common::AppPath& paths = common::appPath(),
                   AssetReader assets = readBundledAsset);

    // Home directory and geodata first, then `initVarnel`; false when the core gave no answer.
    Deferred<bool> init(std::int64_t version);
    void ensureHomeDir();
    // Copies each missing seed file; one present is never replaced.
    void initGeo();
    // The profile's document with its rules under "rules" (null when it has none).
    Deferred<Json> getConfig(std::int64_t profileId);
    // The core's error text of `text` as a configuration, empty when valid.
    Deferred<std::string> validateConfigWithData(const std::string& text);
    // With `alongside`, both run together and a failure of either fails the setup, once both ended.
    Deferred<std::string> setupConfig(const models::SetupParams& params,
                                      std::optional<Deferred<void>> alongside = std::nullopt);
    Deferred<models::List<models::Group>> getProxiesGroups(const std::string& defaultTestUrl,
                                                           const models::DelayMap& delayMap,
                                                           const models::StrMap& selectedMap,
                                                           models::ProxiesSortType sortType);
    Deferred<void> requestGc();

    Deferred<bool> isInit() { return interface_.isInit(); }
    Deferred<std::string> validateConfig(const std::string& path) { return interface_.validateConfig(path); }
    Deferred<std::string> updateConfig(const models::UpdateParams& p) { return interface_.updateConfig(p); }
    Deferred<std::string> changeProxy(const models::ChangeProxyParams& p) {
        return interface_.changeProxy(p);
    }
    Deferred<models::Traffic> getTraffic(bool onlyProxy) { return interface_.getTraffic(onlyProxy); }
    Deferred<models::Traffic> getTotalTraffic(bool onlyProxy) {
        return interface_.getTotalTraffic(onlyProxy);
    }
    Deferred<bool> startListener() { return interface_.startListener(); }
    Deferred<bool> stopListener() { return interface_.stopListener(); }
    Deferred<std::int64_t> getMemory() { return interface_.getMemory(); }
    Deferred<std::vector<models::TrackerInfo>> getConnections() { return interface_.getConnections(); }
    Deferred<std::vector<models::ExternalProvider>> getExternalProviders() {
        return interface_.getExternalProviders();
    }
    Deferred<std::optional<models::ExternalProvider>> getExternalProvider(const std::string& name) {
        return interface_.getExternalProvider(name);
    }
    Deferred<std::string> updateExternalProvider(const std::string& name) {
        return interface_.updateExternalProvider(name);
    }
    Deferred<std::string> sideLoadExternalProvider(const std::string& data, const std::string& providerName) {
        return interface_.sideLoadExternalProvider(data, providerName);
    }
    Deferred<std::string> updateGeoData(const std::string& name) { return interface_.updateGeoData(name); }
    Deferred<std::string> clearEffect(std::int64_t profileId) { return interface_.clearEffect(profileId); }
    Deferred<std::vector<Json>> convertShareLinks(const std::string& text) {
        return interface_.convertShareLinks(text);
    }
    Deferred<std::optional<models::Delay>> getDelay(const std::string& testUrl,
                                                    const std::string& proxyName) {
        return interface_.asyncTestDelay(testUrl, proxyName);
    }
    Deferred<bool> crash() { return interface_.crash(); }
    void startLog() { interface_.startLog(); }
    void stopLog() { interface_.stopLog(); }
    void resetTraffic() { interface_.resetTraffic(); }
    Deferred<void> closeConnections() { return Ignored(interface_.closeConnections()); }
    Deferred<void> closeConnection(const std::string& id) { return Ignored(interface_.closeConnection(id)); }
    Deferred<void> resetConnections() { return Ignored(interface_.resetConnections()); }

    Deferred<desktop::CoreLifecycleResult> start() { return interface_.start(); }
    Deferred<desktop::CoreLifecycleResult> restart() { return interface_.restart(); }
    Deferred<desktop::CoreLifecycleResult> close() { return interface_.close(); }

  private:
    // Ends with `d`, its value dropped.
    static Deferred<void> Ignored(const Deferred<bool>& d);

    CoreService& interface_;
    common::AppPath& paths_;
    AssetReader assets_;
};

// The process's core controller, over `coreService`.
CoreController& coreController();

}  // namespace app::core
