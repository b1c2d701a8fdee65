#pragma once

// The WebSocket transports of Shadowsocks plugins: the v2ray-plugin client (the stream over a
// WebSocket, optionally in TLS, optionally inside one session of the plugin's multiplex framing)
// and the server side of that framing.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/transport/gost/websocket.h"

namespace core::v2rayobfs {

using runtime::Task;

extern const Error ErrInvalidMetalen;  // "invalid metalen"

// GOST's WebSocket settings and the HTTP-upgrade mode.
struct Option : gost::Option {
    bool V2rayHttpUpgrade = false;
    bool V2rayHttpUpgradeFastOpen = false;
};

// The obfuscated stream over conn; on failure conn is the caller's.
Task<Result<net::ConnPtr>> NewV2rayObfs(runtime::ContextPtr ctx, net::ConnPtr conn, const Option& option);

// Serves the multiplex framing on one WebSocket stream that a plugin client opened, until the client
// closes it: every session is a stream for handler (run on the stream's loop), closed when the
// handler returns. Returns once every handler has returned: the framing's error, nil for a clean
// end.
using SessionHandler = std::function<Task<void>(net::ConnPtr)>;
Task<Error> ServeMux(net::ConnPtr ws, SessionHandler handler);

// One multiplex session over a stream: nothing is sent before the first write, which carries the
// new-session frame. host is an IP literal; network "udp" or anything else for TCP.
net::ConnPtr NewMux(net::ConnPtr stream, uint16_t id, uint16_t port, const std::string& host,
                    const std::string& network);

}  // namespace core::v2rayobfs
