#pragma once

// Connections over the operating system's sockets (Asio). Include only where sockets are made.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/rawconn.h"
#include "core/engine/common/runtime/context.h"

namespace core::net {

namespace asio = boost::asio;

// Wraps a connected socket. The socket's executor should be the runtime's io_context. The
// connections made here offer RawConn.
ConnPtr NewTCPConn(asio::ip::tcp::socket socket);
ConnPtr NewUnixConn(asio::local::stream_protocol::socket socket, std::string localName = {},
                    std::string remoteName = {});
PacketConnPtr NewUDPConn(asio::ip::udp::socket socket);

// Converts between the core's addresses and Asio's endpoints.
netip::AddrPort FromEndpoint(const asio::ip::tcp::endpoint& ep);
netip::AddrPort FromEndpoint(const asio::ip::udp::endpoint& ep);
asio::ip::address ToAsio(const netip::Addr& addr);
netip::Addr FromAsio(const asio::ip::address& addr);

}  // namespace core::net
