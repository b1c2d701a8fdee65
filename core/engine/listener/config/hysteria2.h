#pragma once

// The Hysteria 2 server's record: the keys of a `hysteria2` entry of `listeners`.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/listener/config/config.h"

namespace core::listenerconfig {

struct Hysteria2RealmOption {
    bool Enable = false;
    std::string ServerURL;
    std::string Token;
    std::string RealmID;
    std::vector<std::string> STUNServers;
    std::string SNI;
    bool SkipCertVerify = false;
    std::string NameCertVerify;
    std::string Fingerprint;
    std::string Certificate;
    std::string PrivateKey;
    std::vector<std::string> ALPN;
    std::string Proxy;
    friend bool operator==(const Hysteria2RealmOption&, const Hysteria2RealmOption&) = default;
};

struct Hysteria2Server {
    bool Enable = false;
    std::string Listen;
    std::optional<std::map<std::string, std::string>> Users;
    std::string Obfs;
    std::string ObfsPassword;
    int64_t ObfsMinPacketSize = 0;
    int64_t ObfsMaxPacketSize = 0;
    std::string Certificate;
    std::string PrivateKey;
    std::string ClientAuthType;
    std::string ClientAuthCert;
    std::string EchKey;
    int64_t MaxIdleTime = 0;
    std::optional<std::vector<std::string>> ALPN;
    std::string Up;
    std::string Down;
    bool IgnoreClientBandwidth = false;
    std::string Masquerade;
    int64_t CWND = 0;
    std::string BBRProfile;
    int64_t UdpMTU = 0;
    listenerconfig::MuxOption MuxOption;
    Hysteria2RealmOption RealmOpts;
    uint64_t InitialStreamReceiveWindow = 0;
    uint64_t MaxStreamReceiveWindow = 0;
    uint64_t InitialConnectionReceiveWindow = 0;
    uint64_t MaxConnectionReceiveWindow = 0;
    friend bool operator==(const Hysteria2Server&, const Hysteria2Server&) = default;
};

}  // namespace core::listenerconfig
