#pragma once

// The WebSocket stream transport, both sides: one byte stream in binary frames (or, in the HTTP
// upgrade mode, raw after the 101 answer), with the first write optionally carried in the upgrade
// request as early data. The HTTP/1.1 head is read and written here; no HTTP library is involved.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/common/net/bufio.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/component/ech/ech.h"

namespace core::stdtls {
struct Config;
}

namespace core::vmess {

using runtime::Task;

// The front room a frame header needs: 2 + 8 bytes of length + 4 of mask key.
inline constexpr size_t kWebsocketHeadroom = 14;

struct WebsocketConfig {
    std::string Host;
    std::string Port;
    std::string Path;
    std::map<std::string, std::vector<std::string>> Headers;
    bool TLS = false;
    std::shared_ptr<const stdtls::Config> TLSConfig;
    ech::ConfigPtr ECHConfig;
    int MaxEarlyData = 0;
    std::string EarlyDataHeaderName;
    std::string ClientFingerprint;
    bool V2rayHttpUpgrade = false;
    bool V2rayHttpUpgradeFastOpen = false;
};

// A header name in canonical form: "x-forwarded-for" as "X-Forwarded-For".
std::string CanonicalHeaderKey(std::string key);

// The client side over conn; may move an `ed` query parameter of Path into the early-data fields.
// With early data nothing is sent until the first write. On failure conn is the caller's.
Task<Result<net::ConnPtr>> StreamWebsocketConn(runtime::ContextPtr ctx, net::ConnPtr conn,
                                               WebsocketConfig& cfg);

// One HTTP/1.1 request head as the server read it.
struct HTTPRequest {
    std::string Method;
    std::string Target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> Header;
    // The first value of the name, compared without regard to case; empty when absent.
    std::string Get(std::string_view name) const;
    bool Has(std::string_view name) const;
    std::string Path() const { return Target.substr(0, Target.find('?')); }
};

// Reads a request head (at most 64 KiB) through the buffered connection.
Task<Result<HTTPRequest>> ReadRequest(net::BufferedConn& conn);
// Writes a short answer with the status line ("404 Not Found") and text body.
Task<Error> WriteResponse(net::Conn& conn, std::string_view status, std::string_view body);

bool IsWebSocketUpgrade(const HTTPRequest& req);
bool IsV2rayHttpUpdate(const HTTPRequest& req);

// Answers the upgrade with 101 and gives the stream: framed (frames from the server unmasked), or
// raw in the HTTP upgrade mode; early data in Sec-WebSocket-Protocol is read first.
Task<Result<net::ConnPtr>> StreamUpgradedWebsocketConn(net::BufferedConnPtr conn, const HTTPRequest& req);

}  // namespace core::vmess
