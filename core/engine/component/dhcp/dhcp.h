#pragma once

// Learning the DNS servers of a network from its DHCP server: a DHCPDISCOVER broadcast on the
// interface and the DNS server option of the first matching offer. No lease is requested or held.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/context.h"

namespace core::dhcp {

extern const Error ErrNotResponding;   // "DHCP not responding"
extern const Error ErrNotFoundDNSOpt;  // "DNS option not found"

inline constexpr uint8_t MessageTypeDiscover = 1;
inline constexpr uint8_t MessageTypeOffer = 2;
inline constexpr uint8_t OptionDomainNameServer = 6;

// The parts of a DHCPv4 message (RFC 2131) that the exchange builds and reads.
struct Message {
    uint8_t OpCode = 1;  // 1 request, 2 reply
    uint32_t TransactionID = 0;
    bool Broadcast = false;
    std::vector<uint8_t> ClientHWAddr;
    uint8_t MessageType = 0;  // option 53; 0 when absent
    std::vector<uint8_t> ParameterRequestList;
    std::vector<netip::Addr> DNS;  // option 6

    std::vector<uint8_t> ToBytes() const;
};

// A DISCOVER for the hardware address with a random transaction id, the broadcast flag and a
// request for the DNS server option.
Result<Message> NewDiscovery(std::span<const uint8_t> hwAddr);
// Parses a DHCPv4 message; every length is checked.
Result<Message> FromBytes(std::span<const uint8_t> b);

// A UDP socket on port 68 of the interface, allowed to broadcast.
Result<net::PacketConnPtr> ListenDHCPClient(runtime::ContextPtr ctx, const std::string& ifaceName);
runtime::Task<Result<std::vector<netip::Addr>>> ResolveDNSFromDHCP(runtime::ContextPtr ctx,
                                                                   std::string ifaceName);

}  // namespace core::dhcp
