#pragma once

// The HTTP/2 and HTTP/1.1 camouflage transports of the V2Ray family. They sit in their own library
// beside transport/vmess so that the HTTP/2 engine is linked only by what uses it; the names are
// the vmess package's.
//
// HTTP/2: the whole proxied stream is one long PUT request, its body upstream and the response
// body downstream. HTTP/1.1: the first write goes out as the body of a plain request, the first
// read skips the answer's head, and everything after flows raw.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"

namespace core::vmess {

using runtime::Task;

// "hosts is empty"
extern const Error ErrHostsEmpty;

struct H2Config {
    std::vector<std::string> Hosts;  // one is picked per request
    std::string Path;
};

// Starts an HTTP/2 client on conn (already TLS-secured with ALPN h2 where the options say so); the
// request opens on the first read or write.
Task<Result<net::ConnPtr>> StreamH2Conn(runtime::ContextPtr ctx, net::ConnPtr conn, H2Config cfg);

// The server side: serves conn as HTTP/2 and hands every request for cfg.Path (and, when cfg.Hosts
// is not empty, one of those hosts) to handle as a stream, answered 200 at once; anything else
// gets 404. Returns when the connection ends.
using StreamHandler = std::function<Task<void>(net::ConnPtr)>;
Task<Error> ServeH2Conn(net::ConnPtr conn, H2Config cfg, StreamHandler handle);

struct HTTPConfig {
    std::string Method;  // empty: GET
    std::string Host;
    std::vector<std::string> Path;                            // one is picked per connection; empty: "/"
    std::map<std::string, std::vector<std::string>> Headers;  // one value of each is picked
};

// Wraps conn; nothing is sent until the first write.
net::ConnPtr StreamHTTPConn(net::ConnPtr conn, HTTPConfig cfg);

}  // namespace core::vmess
