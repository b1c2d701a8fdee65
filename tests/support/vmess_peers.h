#pragma once

// Pieces of v2ray configurations for VMess tests (both directions), and the one DNS query the
// datagram tests send to dnsmasq.

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace tests::support {

inline constexpr const char* kVmessTestUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// v2ray's "streamSettings" object: "tcp" or "ws" (at /vm), optionally in TLS. A server gives its
// certificate files; a client trusts the server's name without a chain check.
inline std::string V2rayStreamSettings(const std::string& network, bool tls, const std::string& certFile = "",
                                       const std::string& keyFile = "", const std::string& serverName = "") {
    std::string s = fmt::format(R"("network": "{}")", network);
    if (network == "ws") s += R"(, "wsSettings": {"path": "/vm"})";
    if (tls) {
        if (!certFile.empty()) {
            s += fmt::format(
                R"(, "security": "tls", "tlsSettings": {{"certificates": [{{"certificateFile": "{}", "keyFile": "{}"}}]}})",
                certFile, keyFile);
        } else {
            s += fmt::format(
                R"(, "security": "tls", "tlsSettings": {{"serverName": "{}", "allowInsecure": true}})",
                serverName);
        }
    }
    return "{" + s + "}";
}

// v2ray's "kcpSettings" member for a disguise ("" for none) and a seed. "seed" is left out when
// empty: v2ray seals with AES-GCM whenever it is present, even empty.
inline std::string V2rayKcpSettings(const std::string& header, const std::string& seed) {
    std::string s =
        fmt::format(R"("kcpSettings": {{"header": {{"type": "{}"}})", header.empty() ? "none" : header);
    if (!seed.empty()) s += fmt::format(R"(, "seed": "{}")", seed);
    return s + "}";
}

// The "streamSettings" object of v2ray over mKCP with the disguise and seed.
inline std::string V2rayKcpStream(const std::string& header, const std::string& seed) {
    return R"({"network": "kcp", )" + V2rayKcpSettings(header, seed) + "}";
}

// v2ray as a VMess server for uuid on UDP kcpPort with the "streamSettings" object given, beside a
// plain VMess inbound on "{port}" that tells when v2ray is up (the kcp one is bound by then).
inline std::string V2rayVmessKcpServerConfig(const std::string& uuid, uint16_t kcpPort,
                                             const std::string& streamSettings) {
    return fmt::format(R"({{"log": {{"loglevel": "warning"}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {{port}}, "protocol": "vmess",
                 "settings": {{"clients": [{{"id": "{0}", "alterId": 0}}]}}}},
               {{"listen": "127.0.0.1", "port": {1}, "protocol": "vmess",
                 "settings": {{"clients": [{{"id": "{0}", "alterId": 0}}]}}, "streamSettings": {2}}}],
  "outbounds": [{{"protocol": "freedom"}}]}})",
                       uuid, kcpPort, streamSettings);
}

// v2ray as a client with multiplexing on: a dokodemo-door at "{port}" to 127.0.0.1:target, out
// through an outbound of the protocol with the "settings" object and stream settings given; with a
// udpTarget, a UDP dokodemo-door on the same port number to 127.0.0.1:udpTarget beside it. A
// stream's end is passed on at once, not after the idle policy's second.
inline std::string V2rayMuxClientConfigWithSettings(uint16_t target, const std::string& protocol,
                                                    const std::string& settings,
                                                    const std::string& streamSettings,
                                                    uint16_t udpTarget = 0) {
    const std::string udp = udpTarget == 0 ? std::string()
                                           : fmt::format(R"(,
    {{"listen": "127.0.0.1", "port": {{port}}, "protocol": "dokodemo-door",
      "settings": {{"address": "127.0.0.1", "port": {}, "network": "udp"}}}})",
                                                         udpTarget);
    return fmt::format(
        R"({{"log": {{"loglevel": "warning"}},
  "policy": {{"levels": {{"0": {{"uplinkOnly": 0, "downlinkOnly": 0}}}}}},
  "inbounds": [{{"listen": "127.0.0.1", "port": {{port}}, "protocol": "dokodemo-door",
      "settings": {{"address": "127.0.0.1", "port": {}, "network": "tcp"}}}}{}],
  "outbounds": [{{"protocol": "{}", "settings": {},
    "streamSettings": {}, "mux": {{"enabled": true, "concurrency": 8}}}}]}})",
        target, udp, protocol, settings, streamSettings);
}

// The same through a "vmess" or "vless" outbound to 127.0.0.1:server with the user object given.
inline std::string V2rayMuxClientConfig(uint16_t target, const std::string& protocol, uint16_t server,
                                        const std::string& user, const std::string& streamSettings,
                                        uint16_t udpTarget = 0) {
    return V2rayMuxClientConfigWithSettings(
        target, protocol,
        fmt::format(R"({{"vnext": [{{"address": "127.0.0.1", "port": {}, "users": [{}]}}]}})", server, user),
        streamSettings, udpTarget);
}

// A DNS query for name, type A, with recursion desired.
inline std::string DnsQuery(uint16_t id, const std::string& name) {
    std::string q;
    q += char(id >> 8);
    q += char(id & 0xFF);
    q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        q += char(dot - start);
        q += name.substr(start, dot - start);
        start = dot + 1;
    }
    q += std::string("\x00\x00\x01\x00\x01", 5);
    return q;
}

}  // namespace tests::support
