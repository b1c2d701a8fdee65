#pragma once

// The intake between a server that accepted something and the tunnel: the metadata of accepted
// connections and received datagrams, the additions that tag them, and the process-wide access
// settings of the local proxy ports (LAN allow and deny lists, skip-auth prefixes).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/constant/inbound_type.h"
#include "core/engine/constant/metadata.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/transport/socks5/socks5.h"

namespace core::inbound {

// A change to one connection's metadata; lists run in order, so a later one wins.
using Addition = std::function<void(constant::Metadata&)>;
void ApplyAdditions(constant::Metadata& metadata, const std::vector<Addition>& additions);

Addition WithInName(std::string name);
Addition WithInUser(std::string user);
Addition WithSpecialRules(std::string rules);  // empty clears
Addition WithSpecialProxy(std::string proxy);  // empty clears
Addition WithDstAddr(net::AddrPtr addr);
// An address that parses to a host name sets only the port; null clears both.
Addition WithSrcAddr(net::AddrPtr addr);
Addition WithInAddr(net::AddrPtr addr);
// Changes nothing: the slot a server later fills with the authenticated user.
Addition Placeholder();

// A stream whose destination came as a SOCKS address: source and inbound address from conn.
std::pair<net::ConnPtr, constant::MetadataPtr> NewSocket(const socks5::Addr& target, net::ConnPtr conn,
                                                         constant::Type type,
                                                         const std::vector<Addition>& additions);
// One datagram: source the packet's LocalAddr, inbound address its InAddr when it has one.
std::pair<constant::UDPPacketPtr, constant::MetadataPtr> NewPacket(const socks5::Addr& target,
                                                                   constant::UDPPacketPtr packet,
                                                                   constant::Type type,
                                                                   const std::vector<Addition>& additions);
// A plain HTTP request forwarded over conn (a pipe end); addresses from the client's connection.
std::pair<net::ConnPtr, constant::MetadataPtr> NewHTTP(const socks5::Addr& target, const net::ConnPtr& source,
                                                       net::ConnPtr conn,
                                                       const std::vector<Addition>& additions);
// A CONNECT request: requestHost is the request target's authority ("host:port", port 80 when
// absent).
std::pair<net::ConnPtr, constant::MetadataPtr> NewHTTPS(std::string_view requestHost, net::ConnPtr conn,
                                                        const std::vector<Addition>& additions);

// Access settings. Each list is replaced whole; readers see the old or the new one.
void SetSkipAuthPrefixes(std::vector<netip::Prefix> prefixes);
std::vector<netip::Prefix> SkipAuthPrefixes();
void SetAllowedIPs(std::vector<netip::Prefix> prefixes);
std::vector<netip::Prefix> AllowedIPs();
void SetDisAllowedIPs(std::vector<netip::Prefix> prefixes);
std::vector<netip::Prefix> DisAllowedIPs();
void SetTfo(bool on);
bool Tfo();
void SetMPTCP(bool on);
bool MPTCP();

// True when the address is admitted: an IP inside the allowed and outside the disallowed prefixes.
// False for an address without IP. Callers close the connection on false.
bool IsRemoteAddrDisAllowed(const net::AddrPtr& addr);
// True when the address's IP lies in a skip-auth prefix.
bool SkipAuthRemoteAddr(const net::AddrPtr& addr);

}  // namespace core::inbound
