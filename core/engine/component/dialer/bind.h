#pragma once

// Binding sockets to an interface: to the device itself (the normal way), or to one of the
// interface's own addresses (the fallback way). Both work through the per-socket control hook or
// the local address of the dial and listen settings.

#include <cstdint>
#include <string>

#include "core/engine/common/net/dialer.h"
#include "core/engine/common/netip/netip.h"

namespace core::dialer {

// The interface's address of the family that network and destination ask for, with port, as a
// TCP or UDP address.
Result<net::AddrPtr> LookupLocalAddrFromIfaceName(const std::string& ifaceName, const std::string& network,
                                                  const netip::Addr& destination, uint16_t port);

Error bindIfaceToDialer(const std::string& ifaceName, net::Dialer& dialer, const std::string& network,
                        const netip::Addr& destination);
// Gives the listen address to use (unchanged here).
Result<std::string> bindIfaceToListenConfig(const std::string& ifaceName, net::ListenConfig& lc,
                                            const std::string& network, const std::string& address,
                                            const netip::AddrPort& rAddrPort);
Error fallbackBindIfaceToDialer(const std::string& ifaceName, net::Dialer& dialer, const std::string& network,
                                const netip::Addr& destination);
// Gives the interface's address with the port of address, to listen on instead.
Result<std::string> fallbackBindIfaceToListenConfig(const std::string& ifaceName, net::ListenConfig& lc,
                                                    const std::string& network, const std::string& address,
                                                    const netip::AddrPort& rAddrPort);
void addrReuseToListenConfig(net::ListenConfig& lc);
void bindMarkToDialer(int32_t mark, net::Dialer& dialer);
void bindMarkToListenConfig(int32_t mark, net::ListenConfig& lc);

}  // namespace core::dialer
