#pragma once

// Connection endpoints for HTTP-based transports: a pair of addresses filled from an incoming
// request (its remote address text and the server's local-address value in its context) or from
// the connection that an outgoing request used.

#include <functional>
#include <memory>
#include <string_view>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"

namespace core::http {

class NetAddr {
  public:
    net::AddrPtr RemoteAddr() const { return remoteAddr_; }
    net::AddrPtr LocalAddr() const { return localAddr_; }

  private:
    friend void SetAddrFromRequest(NetAddr& addr, std::string_view remoteAddr,
                                   const runtime::ContextPtr& ctx);
    friend runtime::ContextPtr NewAddrContext(std::shared_ptr<NetAddr> addr, runtime::ContextPtr ctx);
    net::AddrPtr remoteAddr_;
    net::AddrPtr localAddr_;
};

// The key under which a server puts the local address (a net::AddrPtr) into a request's context.
extern const int LocalAddrContextKey;

// remoteAddr "host:port" becomes a TCP address (an IPv4-mapped IP unmapped; no IP when the host is
// a name); an empty or unsplittable text leaves it as it was. The context's local-address value,
// when it is an address, becomes the local address.
void SetAddrFromRequest(NetAddr& addr, std::string_view remoteAddr, const runtime::ContextPtr& ctx);

// A context whose requests (HttpRequest) write the addresses of the connection they use into addr
// as soon as it is connected.
runtime::ContextPtr NewAddrContext(std::shared_ptr<NetAddr> addr, runtime::ContextPtr ctx);

namespace detail {
// What HttpRequest tells once it has a connection; null when the context asks for nothing.
using GotConn = std::function<void(const net::Conn&)>;
const GotConn* GotConnOf(const runtime::ContextPtr& ctx);
}  // namespace detail

}  // namespace core::http
