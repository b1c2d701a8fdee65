#pragma once

// The TUIC server's option record: the keys of the `tuic-server` section and of a TUIC entry of
// `listeners`. The server itself is not built yet; the general settings carry the record.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/listener/config/config.h"

namespace core::listenerconfig {

struct TuicServer {
    bool Enable = false;
    std::string Listen;
    std::optional<std::vector<std::string>> Token;
    std::optional<std::map<std::string, std::string>> Users;
    std::string Certificate;
    std::string PrivateKey;
    std::string ClientAuthType;
    std::string ClientAuthCert;
    std::string EchKey;
    std::string CongestionController;
    int64_t MaxIdleTime = 0;            // milliseconds
    int64_t AuthenticationTimeout = 0;  // milliseconds
    std::optional<std::vector<std::string>> ALPN;
    int64_t MaxUdpRelayPacketSize = 0;  // bytes
    int64_t CWND = 0;
    std::string BBRProfile;
    listenerconfig::MuxOption MuxOption;

    // The keys, for the JSON form of the general settings (the multiplex record is left out there).
    template <class V>
    void Visit(V& v) {
        v("enable", Enable);
        v("listen", Listen);
        v("token", Token);
        v("users", Users);
        v("certificate", Certificate);
        v("private-key", PrivateKey);
        v("client-auth-type", ClientAuthType);
        v("client-auth-cert", ClientAuthCert);
        v("ech-key", EchKey);
        v("congestion-controller", CongestionController);
        v("max-idle-time", MaxIdleTime);
        v("authentication-timeout", AuthenticationTimeout);
        v("alpn", ALPN);
        v("max-udp-relay-packet-size", MaxUdpRelayPacketSize);
        v("cwnd", CWND);
        v("bbr-profile", BBRProfile);
    }
    friend bool operator==(const TuicServer&, const TuicServer&) = default;
};

}  // namespace core::listenerconfig
