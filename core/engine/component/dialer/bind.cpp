/*
 * Ties sockets to one network interface, through the device itself or through one of the
 * interface's own addresses. The device way and the routing mark extend the Control chain of a
 * dialer or listen config, so their work is done later, when the hook receives a socket. The
 * address way looks up a local address once and gives it back as the dialer's LocalAddr or as the
 * text to listen on. An interface that cannot be resolved is reported before any setting changes.
 */
#include "core/engine/component/dialer/bind.h"

#include <cerrno>
#include <cstdlib>

#include <sys/socket.h>

#include "core/engine/common/sockopt/sockopt.h"
#include "core/engine/component/iface/iface.h"

namespace core::dialer {

namespace {

// Ties the socket to the device. Sockets towards (or listening on) an address that is not global
// unicast keep their normal routing, so loopback and link-local traffic still works; an address
// without an IP (":port") is bound.
net::ControlFunc bindControl(std::string ifaceName) {
    // The name is moved into the closure because the hook runs later, when the caller's string may
    // be gone.
    return [ifaceName = std::move(ifaceName)](const std::string& network, const std::string& address,
                                              net::RawSocket fd) -> Error {
        if (auto ap = netip::ParseAddrPort(address); ap && !ap->Address().IsGlobalUnicast()) return {};
        Error err;
        if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifaceName.data(),
                         static_cast<socklen_t>(ifaceName.size())) != 0) {
            // errno is read at once, before another library call can overwrite it.
            err = errors::FromErrno(errno);
        }
        if (!err) return {};
        if (network == "ip4" || network == "tcp4" || network == "udp4") {
            return errors::Wrap("bind4: " + err.Message(), err);
        }
        if (network == "ip6" || network == "tcp6" || network == "udp6") {
            return errors::Wrap("bind6: " + err.Message(), err);
        }
        return {};
    };
}

net::ControlFunc markControl(int32_t mark) {
    return [mark](const std::string&, const std::string&, net::RawSocket fd) {
        return sockopt::RawConnMark(fd, mark);
    };
}

// Gives 0 for text that is empty, has trailing characters or exceeds 65535: "53" gives 53, while
// "53x" and "70000" give 0. Port 0 leaves the choice of port to the system.
uint16_t parsePort(const std::string& text) {
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v > 65535) return 0;
    return static_cast<uint16_t>(v);
}

}  // namespace

Result<net::AddrPtr> LookupLocalAddrFromIfaceName(const std::string& ifaceName, const std::string& network,
                                                  const netip::Addr& destination, uint16_t port) {
    auto ifc = iface::ResolveInterface(ifaceName);
    if (!ifc) return ifc.Err();
    netip::Addr dst = destination.Unmap();
    Result<netip::Prefix> picked = iface::ErrAddrNotFound;
    if (network == "udp4" || network == "tcp4") {
        picked = (*ifc)->PickIPv4Addr(dst);
    } else if (network == "tcp6" || network == "udp6") {
        picked = (*ifc)->PickIPv6Addr(dst);
    } else if (dst.Is6()) {
        picked = (*ifc)->PickIPv6Addr(dst);
    } else {
        picked = (*ifc)->PickIPv4Addr(dst);
    }
    if (!picked) return picked.Err();
    netip::AddrPort ap(picked->Address(), port);
    // A prefix match, so "tcp", "tcp4" and "tcp6" all take this branch. A network such as "ip4"
    // passes both tests and ends in ErrAddrNotFound, even though an address was picked.
    if (network.rfind("tcp", 0) == 0) return net::TCPAddr(ap);
    if (network.rfind("udp", 0) == 0) return net::UDPAddr(ap);
    return iface::ErrAddrNotFound;
}

Error bindIfaceToDialer(const std::string& ifaceName, net::Dialer& dialer, const std::string& network,
                        const netip::Addr& destination) {
    auto ifc = iface::ResolveInterface(ifaceName);
    if (!ifc) return ifc.Err();
    // The new hook joins the ones already set instead of replacing them. Network and destination
    // play no part here, since the hook judges the address it is called with.
    dialer.Control = net::ChainControl(std::move(dialer.Control), bindControl((*ifc)->Name));
    return {};
}

Result<std::string> bindIfaceToListenConfig(const std::string& ifaceName, net::ListenConfig& lc,
                                            const std::string& network, const std::string& address,
                                            const netip::AddrPort& rAddrPort) {
    auto ifc = iface::ResolveInterface(ifaceName);
    if (!ifc) return ifc.Err();
    lc.Control = net::ChainControl(std::move(lc.Control), bindControl((*ifc)->Name));
    return address;
}

Error fallbackBindIfaceToDialer(const std::string& ifaceName, net::Dialer& dialer, const std::string& network,
                                const netip::Addr& destination) {
    if (!destination.IsGlobalUnicast()) return {};
    uint16_t port = 0;
    if (dialer.LocalAddr) {
        if (auto ap = dialer.LocalAddr->AddrPort()) port = ap->Port();
    }
    auto local = LookupLocalAddrFromIfaceName(ifaceName, network, destination, port);
    if (!local) return local.Err();
    dialer.LocalAddr = *local;
    return {};
}

Result<std::string> fallbackBindIfaceToListenConfig(const std::string& ifaceName, net::ListenConfig& lc,
                                                    const std::string& network, const std::string& address,
                                                    const netip::AddrPort& rAddrPort) {
    std::string port = "0";
    if (auto hp = netip::SplitHostPort(address)) port = hp->port;
    auto local = LookupLocalAddrFromIfaceName(ifaceName, network, netip::Addr(), parsePort(port));
    if (!local) return local.Err();
    return (*local)->String();
}

void addrReuseToListenConfig(net::ListenConfig& lc) {
    lc.Control = net::ChainControl(std::move(lc.Control),
                                   [](const std::string&, const std::string&, net::RawSocket fd) {
                                       return sockopt::RawConnReuseaddr(fd);
                                   });
}

void bindMarkToDialer(int32_t mark, net::Dialer& dialer) {
    dialer.Control = net::ChainControl(std::move(dialer.Control), markControl(mark));
}

void bindMarkToListenConfig(int32_t mark, net::ListenConfig& lc) {
    lc.Control = net::ChainControl(std::move(lc.Control), markControl(mark));
}

}  // namespace core::dialer
