#pragma once

// Socket options set after a socket exists: address reuse and the routing mark.

#include <cstdint>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/rawconn.h"

namespace core::sockopt {

// SO_REUSEADDR on.
Error RawConnReuseaddr(net::RawSocket fd);
// RawConnReuseaddr on the connection's socket; a connection without a raw socket is left alone.
Error UDPReuseaddr(net::PacketConn& conn);
// SO_MARK (the routing mark that policy routing matches; needs CAP_NET_ADMIN).
Error RawConnMark(net::RawSocket fd, int mark);

}  // namespace core::sockopt
