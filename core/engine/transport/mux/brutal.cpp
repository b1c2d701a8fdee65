// TCP Brutal on a session's socket: the kernel's "brutal" congestion control sending at a fixed
// rate. Where the kernel has no such module the socket's pacing rate is capped at that rate instead,
// which holds the sender to it the same way on a path without loss.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/engine/common/net/rawconn.h"
#include "core/engine/transport/mux/mux.h"

namespace core::mux {
namespace {

constexpr int kTcpBrutalParams = 23301;  // the module's socket option

struct __attribute__((packed)) BrutalParams {
    uint64_t rate;      // bytes per second
    uint32_t cwndGain;  // in tenths
};

net::RawConn* socketOf(net::Conn& conn) {
    for (net::Conn* c = &conn; c;) {
        if (auto* raw = dynamic_cast<net::RawConn*>(c)) return raw;
        net::ConnPtr next = c->Upstream();
        c = next.get();
    }
    return nullptr;
}

}  // namespace

Error SetBrutal(net::Conn& conn, uint64_t bps) {
    net::RawConn* raw = socketOf(conn);
    if (!raw) return errors::New("no socket under the connection");
    Error out;
    Error control = raw->Control([&](net::RawSocket fd) {
        static constexpr char kName[] = "brutal";
        if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kName, sizeof kName - 1) == 0) {
            BrutalParams p{bps, 20};
            if (::setsockopt(fd, IPPROTO_TCP, kTcpBrutalParams, &p, sizeof p) != 0)
                out = net::NewSyscallError("setsockopt", errno);
            return;
        }
        uint64_t rate = bps;
        if (::setsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &rate, sizeof rate) != 0)
            out = net::NewSyscallError("setsockopt", errno);
    });
    return control ? control : out;
}

}  // namespace core::mux
