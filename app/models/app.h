#pragma once

// The initial values of the app-state providers, built once at start-up.

#include "app/models/state.h"

namespace app::models {

#define ZV_FIELDS_AppState(F)                                                                             \
    F(bool, isInit, "isInit", false, Plain)                                                               \
    F(PageLabel, pageLabel, "pageLabel", PageLabel::dashboard, Plain)                                     \
    F(std::int64_t, sortNum, "sortNum", 0, Plain)                                                         \
    F(Size, viewSize, "viewSize", {}, Plain)                                                              \
    F(double, sideWidth, "sideWidth", 0, Plain)                                                           \
    F(DelayMap, delayMap, "delayMap", {}, Plain)                                                          \
    F(List<Group>, groups, "groups", {}, Plain)                                                           \
    F(std::int64_t, checkIpNum, "checkIpNum", 0, Plain)                                                   \
    F(Brightness, brightness, "brightness", Brightness::light, Plain)                                     \
    F(std::optional<std::int64_t>, runTime, "runTime", std::nullopt, Plain)                               \
    F(List<ExternalProvider>, providers, "providers", {}, Plain)                                          \
    F(std::optional<std::string>, localIp, "localIp", std::nullopt, Plain)                                \
    F(FixedList<TrackerInfo>, requests, "requests", FixedList<TrackerInfo>(kRequestsCapacity), Plain)     \
    F(std::int64_t, version, "version", 0, Required)                                                      \
    F(FixedList<Log>, logs, "logs", FixedList<Log>(kLogsCapacity), Plain)                                 \
    F(FixedList<Traffic>, traffics, "traffics", FixedList<Traffic>(kTrafficsCapacity), Plain)             \
    F(Traffic, totalTraffic, "totalTraffic", {}, Plain)                                                   \
    F(TunAuthorizationState, tunAuthorizationState, "tunAuthorizationState", TunAuthorizationState::none, \
      Plain)                                                                                              \
    F(CoreStatus, coreStatus, "coreStatus", CoreStatus::connecting, Plain)
struct AppState {
    static constexpr std::size_t kRequestsCapacity = 2000;
    static constexpr std::size_t kLogsCapacity = 5000;
    static constexpr std::size_t kTrafficsCapacity = 30;
    ZV_RECORD_BODY(AppState)
};

}  // namespace app::models
