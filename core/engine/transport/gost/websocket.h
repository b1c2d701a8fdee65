#pragma once

// GOST's WebSocket transport: an already dialled stream to the server becomes a WebSocket
// (optionally in TLS) and, with Mux, one stream of an smux session over it. The v2ray plugin opens
// its WebSocket from the same settings.

#include <map>
#include <string>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/component/ech/ech.h"
#include "core/engine/transport/vmess/websocket.h"

namespace core::gost {

struct Option {
    std::string Host;  // the request's host and the TLS server name
    std::string Port;  // the port part of the request's host; may be empty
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
};

// The WebSocket settings of option: header keys in canonical form; with TLS, ALPN "http/1.1" and
// the server name a Host header gives, else Host.
Result<vmess::WebsocketConfig> NewWebsocketConfig(const Option& option);

// The WebSocket over conn; with Mux one stream of a fresh smux (version 1) session over it, whose
// close also ends the session. On failure conn is the caller's.
runtime::Task<Result<net::ConnPtr>> NewGostWebsocket(runtime::ContextPtr ctx, net::ConnPtr conn,
                                                     const Option& option);

}  // namespace core::gost
