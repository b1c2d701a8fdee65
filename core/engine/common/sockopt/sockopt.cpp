/*
 * Sets address reuse and the routing mark as socket-level integer options, on a raw socket or on a
 * connection that gives access to one.
 */
#include "core/engine/common/sockopt/sockopt.h"

#include <sys/socket.h>

namespace core::sockopt {

Error RawConnReuseaddr(net::RawSocket fd) { return net::SetsockoptInt(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

Error UDPReuseaddr(net::PacketConn& conn) {
    auto* raw = dynamic_cast<net::RawConn*>(&conn);
    if (!raw) return {};
    Error inner;
    Error err = raw->Control([&inner](net::RawSocket fd) { inner = RawConnReuseaddr(fd); });
    // An error from Control itself comes first; inner then may never have been set.
    return err ? err : inner;
}

Error RawConnMark(net::RawSocket fd, int mark) { return net::SetsockoptInt(fd, SOL_SOCKET, SO_MARK, mark); }

}  // namespace core::sockopt
