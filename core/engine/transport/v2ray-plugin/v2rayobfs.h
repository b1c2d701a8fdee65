#pragma once

// The v2ray-plugin client transport of Shadowsocks: the stream over a WebSocket (optionally in TLS),
// optionally inside one session of the plugin's multiplex framing.

#include <map>
#include <memory>
#include <string>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/component/ech/ech.h"

namespace core::v2rayobfs {

using runtime::Task;

extern const Error ErrInvalidMetalen;  // "invalid metalen"

struct Option {
    std::string Host;
    std::string Port;
    std::string Path;
    std::map<std::string, std::string> Headers;
    bool TLS = false;
    ech::ConfigPtr ECHConfig;
    bool SkipCertVerify = false;
    std::string NameCertVerify;
    std::string Fingerprint;
    std::string Certificate;
    std::string PrivateKey;
    bool Mux = false;
    bool V2rayHttpUpgrade = false;
    bool V2rayHttpUpgradeFastOpen = false;
};

// The obfuscated stream over conn; on failure conn is the caller's.
Task<Result<net::ConnPtr>> NewV2rayObfs(runtime::ContextPtr ctx, net::ConnPtr conn, const Option& option);

// One multiplex session over a stream: nothing is sent before the first write, which carries the
// new-session frame. host is an IP literal; network "udp" or anything else for TCP.
net::ConnPtr NewMux(net::ConnPtr stream, uint16_t id, uint16_t port, const std::string& host,
                    const std::string& network);

}  // namespace core::v2rayobfs
