#pragma once

// The typed face of the core: one wrapper per core method, each building the method's arguments,
// choosing its time-out, reading the answer into an app record and deciding what a missing answer
// (a call that timed out, or a null answer) means. Wrappers whose answer is an error text fail with
// "no_response" then; wrappers whose answer is data give a neutral value, so that polling screens
// go on while the core is away. Errors of the RPC client pass through unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/common/clock.h"
#include "app/common/deferred.h"
#include "app/common/json.h"
#include "app/core/core_rpc.h"
#include "app/models/core.h"

namespace app::core {

class CoreHandlerInterface {
  public:
    static constexpr std::chrono::seconds kDelayTimeout{30};
    static constexpr int kDelayTestMilliseconds = 8000;

    virtual ~CoreHandlerInterface() = default;
    // The call's result, or nullopt when it timed out; no time-out means the client's 180 s.
    virtual Deferred<std::optional<Json>> invokeMethod(CoreMethod method, Json arguments = nullptr,
                                                       std::optional<Duration> timeout = std::nullopt) = 0;
    // The call with its answer read by `reader` straight from the answer's text where the
    // transport has it; by default (and for any answer the reader leaves) the parsed result.
    virtual Deferred<ReadAnswer> invokeReading(CoreMethod method, ResultReader reader, Json arguments = nullptr,
                                               std::optional<Duration> timeout = std::nullopt);

    Deferred<bool> init(const models::InitParams& params);
    Deferred<bool> isInit();
    Deferred<bool> forceGc();
    Deferred<std::string> validateConfig(const std::string& path);
    Deferred<std::string> updateConfig(const models::UpdateParams& params);
    Deferred<std::string> setupConfig(const models::SetupParams& params);
    // The raw document; "empty_result" when the core gives none.
    Deferred<Json> getConfig(const std::string& path);
    Deferred<models::ProxiesData> getProxies();
    Deferred<std::string> changeProxy(const models::ChangeProxyParams& params);
    Deferred<models::Traffic> getTraffic(bool onlyStatisticsProxy);
    Deferred<models::Traffic> getTotalTraffic(bool onlyStatisticsProxy);
    void resetTraffic();
    // nullopt when no answer came within 30 s.
    Deferred<std::optional<models::Delay>> asyncTestDelay(const std::string& testUrl,
                                                          const std::string& proxyName);
    Deferred<std::vector<models::TrackerInfo>> getConnections();
    Deferred<bool> closeConnections();
    Deferred<bool> resetConnections();
    Deferred<bool> closeConnection(const std::string& id);
    Deferred<std::vector<models::ExternalProvider>> getExternalProviders();
    Deferred<std::optional<models::ExternalProvider>> getExternalProvider(const std::string& name);
    Deferred<std::string> updateExternalProvider(const std::string& name);
    Deferred<std::string> sideLoadExternalProvider(const std::string& data, const std::string& providerName);
    Deferred<std::string> updateGeoData(const std::string& name);
    void startLog();
    void stopLog();
    Deferred<bool> startListener();
    Deferred<bool> stopListener();
    Deferred<std::int64_t> getMemory();
    Deferred<std::string> clearEffect(std::int64_t profileId);
    // Each mapping of the answer; an entry that is no mapping fails the call.
    Deferred<std::vector<Json>> convertShareLinks(const std::string& text);
    Deferred<bool> crash();

  private:
    Deferred<std::optional<Json>> _invokeMethod(CoreMethod method, Json arguments = nullptr,
                                                std::optional<Duration> timeout = std::nullopt);
    // An error text, empty on success; "no_response" when the core gives none.
    Deferred<std::string> _invokeMessage(Json arguments, CoreMethod method);
    Deferred<bool> _flag(CoreMethod method, Json arguments = nullptr);
};

}  // namespace app::core
