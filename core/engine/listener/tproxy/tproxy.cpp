#include "core/engine/listener/tproxy/tproxy.h"

#include <cerrno>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/rawconn.h"
#include "core/engine/common/net/socket.h"

namespace core::tproxy {

const Error ErrNotSupported = errors::Sentinel("not supported on current platform");

std::string Listener::Address() const { return listener_ ? listener_->Addr()->String() : std::string(); }

Error Listener::Close() {
    closed_.store(true);
    return listener_ ? listener_->Close() : Error();
}

std::string UDPListener::Address() const {
    return packetConn_ ? packetConn_->LocalAddr()->String() : std::string();
}

Error UDPListener::Close() {
    closed_.store(true);
    return packetConn_ ? packetConn_->Close() : Error();
}

namespace {

// Binds a plain socket on the address and closes it again before returning, so that a second
// attempt on the same address meets the same answer.
Error probe(const std::string& addr, int type) {
    const char* network = type == SOCK_STREAM ? "tcp" : "udp";
    auto split = netip::SplitHostPort(addr);
    if (!split) return split.Err();
    netip::Addr ip = netip::Addr::IPv6Unspecified();
    if (split->host == "localhost") {
        ip = netip::Addr::From4({127, 0, 0, 1});
    } else if (!split->host.empty()) {
        auto parsed = netip::ParseAddr(split->host);
        if (!parsed) return gofmt::Errorf("invalid network address: %s", addr);
        ip = *parsed;
    }
    unsigned port = 0;
    for (char c : split->port) {
        if (c < '0' || c > '9' || (port = port * 10 + unsigned(c - '0')) > 65535)
            return gofmt::Errorf("invalid port %q", split->port);
    }
    netip::AddrPort ap(ip.Unmap(), uint16_t(port));
    int af = ap.Address().Is4() ? AF_INET : AF_INET6;
    auto [ss, len] = net::ToSockaddr(ap, af);
    net::AddrPtr a = type == SOCK_STREAM ? net::TCPAddr(ap) : net::UDPAddr(ap);
    int fd = ::socket(af, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return net::NewOpError("listen", network, nullptr, a, net::NewSyscallError("socket", errno));
    int one = 1;
    if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    Error err;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        err = net::NewOpError("listen", network, nullptr, a, net::NewSyscallError("bind", errno));
    } else if (type == SOCK_STREAM && ::listen(fd, SOMAXCONN) != 0) {
        err = net::NewOpError("listen", network, nullptr, a, net::NewSyscallError("listen", errno));
    }
    ::close(fd);
    return err;
}

}  // namespace

Result<ListenerPtr> New(const std::string& addr, constant::TunnelPtr, std::vector<Addition>) {
    if (Error err = probe(addr, SOCK_STREAM)) return err;
    return ErrNotSupported;
}

Result<UDPListenerPtr> NewUDP(const std::string& addr, constant::TunnelPtr, std::vector<Addition>) {
    if (Error err = probe(addr, SOCK_DGRAM)) return err;
    return ErrNotSupported;
}

}  // namespace core::tproxy
