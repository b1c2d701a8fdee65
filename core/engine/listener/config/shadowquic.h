#pragma once

// The ShadowQuic server's record: the keys of a `shadowquic` entry of `listeners`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/listener/config/config.h"

namespace core::listenerconfig {

struct ShadowQuicUser {
    std::string Username;
    std::string Password;
    friend bool operator==(const ShadowQuicUser&, const ShadowQuicUser&) = default;
};

struct ShadowQuicJLSUpstream {
    std::string Addr;
    std::string SNI;
    std::string Proxy;
    uint64_t RateLimit = 0;
    friend bool operator==(const ShadowQuicJLSUpstream&, const ShadowQuicJLSUpstream&) = default;
};

struct ShadowQuicServer {
    bool Enable = false;
    std::string Listen;
    std::optional<std::vector<ShadowQuicUser>> Users;
    ShadowQuicJLSUpstream JLSUpstream;
    std::vector<std::string> ALPN;
    std::vector<std::string> QUICVersions;
    bool ZeroRTT = false;
    std::string CongestionController;
    std::string Up;
    std::string Down;
    bool IgnoreClientBandwidth = false;
    int64_t MaxIdleTime = 0;
    int64_t MaxDatagramFrameSize = 0;
    int64_t ReceiveWindowConn = 0;
    int64_t ReceiveWindow = 0;
    bool DisableMTUDiscovery = false;
    int64_t CWND = 0;
    std::string BBRProfile;
    listenerconfig::MuxOption MuxOption;
    friend bool operator==(const ShadowQuicServer&, const ShadowQuicServer&) = default;
};

}  // namespace core::listenerconfig
