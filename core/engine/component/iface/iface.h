#pragma once

// The machine's network interfaces and their addresses, read from the system at most every 20 s
// (or at once after FlushCache), with look-ups by name and by address.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"

namespace core::iface {

extern const Error ErrIfaceNotFound;  // "interface not found"
extern const Error ErrAddrNotFound;   // "addr not found"

enum Flags : uint32_t {
    FlagUp = 1 << 0,
    FlagBroadcast = 1 << 1,
    FlagLoopback = 1 << 2,
    FlagPointToPoint = 1 << 3,
    FlagMulticast = 1 << 4,
    FlagRunning = 1 << 5,
};

// One interface of a table; shared and never changed after the refresh that built it.
struct Interface {
    int64_t Index = 0;
    int64_t MTU = 0;
    std::string Name;
    std::vector<uint8_t> HardwareAddr;
    uint32_t Flags = 0;
    std::vector<netip::Prefix> Addresses;  // in the order the system reports them

    // The address of the family that contains destination (a link-local one too), else the first
    // one that is not link-local; "addr not found" when there is none. With no destination (an
    // unset address) the first that is not link-local.
    Result<netip::Prefix> PickIPv4Addr(const netip::Addr& destination) const;
    Result<netip::Prefix> PickIPv6Addr(const netip::Addr& destination) const;
};
using InterfacePtr = std::shared_ptr<const Interface>;
using InterfaceMap = std::map<std::string, InterfacePtr>;

// Every interface the system reports, up or down, by name.
Result<std::shared_ptr<const InterfaceMap>> Interfaces();
Result<InterfacePtr> ResolveInterface(std::string_view name);
// The interface that owns the address, else the one with the longest prefix containing it; only
// interfaces that are up count.
Result<InterfacePtr> ResolveInterfaceByAddr(const netip::Addr& addr);
// True when the address belongs to an interface that is up (exact match, no unmapping).
Result<bool> IsLocalIp(const netip::Addr& addr);
// The next look-up reads the system again.
void FlushCache();

// The interfaces as the system reports them now (getifaddrs). For the table above.
Result<std::vector<Interface>> ReadSystemInterfaces();

}  // namespace core::iface
