/*
 * Answers questions about the machine's network interfaces from a cached snapshot.
 * ReadSystemInterfaces collects names, flags, addresses and link data from the system, and refresh
 * indexes them by name, by address and by prefix. The lookups by name or address go through
 * getCache, which shares one result between callers by way of a singledo::Single set to 20
 * seconds. Picking an address works on a single Interface and needs no cache.
 */
#include "core/engine/component/iface/iface.h"

#include <chrono>
#include <cstring>
#include <unordered_map>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/engine/common/singledo/singledo.h"

namespace core::iface {

const Error ErrIfaceNotFound = errors::Sentinel("interface not found");
const Error ErrAddrNotFound = errors::Sentinel("addr not found");

namespace {

using namespace std::chrono_literals;

// The name map holds all interfaces, the two address indexes only those that are up. The name map
// has its own shared pointer so that Interfaces can hand it out without a copy.
struct ifaceCache {
    std::shared_ptr<InterfaceMap> ifMapByName = std::make_shared<InterfaceMap>();
    std::unordered_map<netip::Addr, InterfacePtr> ifMapByAddr;
    std::vector<std::pair<netip::Prefix, InterfacePtr>> ifTable;
};
using CachePtr = std::shared_ptr<const ifaceCache>;

singledo::Single<CachePtr>& single() {
    static auto* s = new singledo::Single<CachePtr>(20s);  // outlives tasks still looking up at exit
    return *s;
}

// Length of a mask that is a run of ones followed by zeros; -1 otherwise.
int maskOnes(const uint8_t* mask, size_t n) {
    // The mask bytes ff ff f0 00 give 8 + 8 for the full bytes and 4 for f0, so 20. In ff 00 ff 00
    // the third byte follows a zero and the result is -1.
    int ones = 0;
    size_t i = 0;
    for (; i < n && mask[i] == 0xff; ++i) ones += 8;
    if (i < n) {
        uint8_t b = mask[i];
        int run = 0;
        while (b & 0x80) {
            ++run;
            b = static_cast<uint8_t>(b << 1);
        }
        // Bits left after the leading run mean a one behind a zero: a0 shifted once leaves 40.
        if (b != 0) return -1;
        ones += run;
        for (++i; i < n; ++i) {
            if (mask[i] != 0) return -1;
        }
    }
    return ones;
}

// A null pointer or another address family gives an invalid Addr, which callers detect with
// IsValid.
netip::Addr fromSockaddr(const sockaddr* sa) {
    if (!sa) return {};
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        return netip::Addr::FromSlice(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4);
    }
    if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        return netip::Addr::FromSlice(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16);
    }
    return {};
}

// A prefix from an address and its mask; an invalid prefix when they give none.
netip::Prefix toPrefix(const sockaddr* addr, const sockaddr* mask) {
    netip::Addr ip = fromSockaddr(addr);
    if (!ip.IsValid()) return {};
    netip::Addr m = fromSockaddr(mask);
    // Without a mask the address stands for itself alone: 32 bits for IPv4, 128 for IPv6.
    if (!m.IsValid()) {
        netip::Addr plain = ip.Unmap();
        return netip::Prefix(plain, plain.BitLen());
    }
    int ones = maskOnes(m.Data(), m.Size());
    // A mask with gaps has no length; with 0 bits the address stays listed, and in a prefix search
    // it loses to any longer match.
    if (ones < 0) return netip::Prefix(ip, 0);
    if (m.Size() == 4) ip = ip.Unmap();
    return netip::Prefix(ip, ones);
}

uint32_t toFlags(unsigned int f) {
    uint32_t out = 0;
    if (f & IFF_UP) out |= FlagUp;
    if (f & IFF_BROADCAST) out |= FlagBroadcast;
    if (f & IFF_LOOPBACK) out |= FlagLoopback;
    if (f & IFF_POINTOPOINT) out |= FlagPointToPoint;
    if (f & IFF_MULTICAST) out |= FlagMulticast;
    if (f & IFF_RUNNING) out |= FlagRunning;
    return out;
}

int64_t readMTU(int sock, const std::string& name) {
    // ifr_name needs room for its closing zero, which the zeroed request supplies. An MTU of 0
    // means it could not be read.
    if (sock < 0 || name.size() >= IFNAMSIZ) return 0;
    ifreq req{};
    std::memcpy(req.ifr_name, name.data(), name.size());
    if (::ioctl(sock, SIOCGIFMTU, &req) != 0) return 0;
    return req.ifr_mtu;
}

Result<CachePtr> refresh() {
    auto list = ReadSystemInterfaces();
    if (!list) return list.Err();
    auto cache = std::make_shared<ifaceCache>();
    for (Interface& ifc : *list) {
        auto shared = std::make_shared<const Interface>(std::move(ifc));
        (*cache->ifMapByName)[shared->Name] = shared;
        // An interface that is down can be found by name but not by address.
        if (!(shared->Flags & FlagUp)) continue;
        for (const netip::Prefix& p : shared->Addresses) {
            // If two interfaces have the same address, the later one wins here, while ifTable
            // keeps both.
            cache->ifMapByAddr[p.Address()] = shared;
            cache->ifTable.emplace_back(p, shared);
        }
    }
    return CachePtr(std::move(cache));
}

Result<CachePtr> getCache() {
    auto [cache, err, shared] = single().Do(refresh);
    if (err) return err;
    return cache;
}

// An address whose prefix contains the destination wins, even a link-local one. Otherwise the
// first address of the family that is not link-local is taken, and without a destination the
// search stops there.
Result<netip::Prefix> pickIPAddr(const Interface& ifc, const netip::Addr& destination, bool v4) {
    std::optional<netip::Prefix> fallback;
    for (const netip::Prefix& p : ifc.Addresses) {
        if (p.Address().Is4() != v4) continue;
        if (!fallback && !p.Address().IsLinkLocalUnicast()) {
            fallback = p;
            if (!destination.IsValid()) break;
        }
        if (destination.IsValid() && p.Contains(destination)) return p;
    }
    if (fallback) return *fallback;
    return ErrAddrNotFound;
}

}  // namespace

Result<netip::Prefix> Interface::PickIPv4Addr(const netip::Addr& destination) const {
    return pickIPAddr(*this, destination, true);
}

Result<netip::Prefix> Interface::PickIPv6Addr(const netip::Addr& destination) const {
    return pickIPAddr(*this, destination, false);
}

Result<std::vector<Interface>> ReadSystemInterfaces() {
    ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0)
        return errors::Wrap("route ip+net: " + errors::FromErrno(errno).Message(), errors::FromErrno(errno));
    // Needed only for the MTU queries; if it fails, the MTUs are 0 and the list is still returned.
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::vector<Interface> out;
    // The system lists an interface once per address, so entries are merged by name. The reference
    // is good only until the next call, as emplace_back may move the elements.
    auto find = [&out](const char* name) -> Interface& {
        for (Interface& ifc : out) {
            if (ifc.Name == name) return ifc;
        }
        Interface& ifc = out.emplace_back();
        ifc.Name = name;
        return ifc;
    };
    for (ifaddrs* ifa = head; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_name) continue;
        Interface& ifc = find(ifa->ifa_name);
        ifc.Flags = toFlags(ifa->ifa_flags);
        if (!ifa->ifa_addr) continue;
        // The link-layer entry carries the hardware address and the index, not an IP address.
        if (ifa->ifa_addr->sa_family == AF_PACKET) {
            auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
            size_t n = std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr));
            ifc.HardwareAddr.assign(ll->sll_addr, ll->sll_addr + n);
            ifc.Index = ll->sll_ifindex;
            continue;
        }
        netip::Prefix p = toPrefix(ifa->ifa_addr, ifa->ifa_netmask);
        if (p.IsValid()) ifc.Addresses.push_back(p);
    }
    ::freeifaddrs(head);
    for (Interface& ifc : out) {
        // No link-layer entry was seen; 0 is not a valid index, so it can mark that.
        if (ifc.Index == 0) ifc.Index = if_nametoindex(ifc.Name.c_str());
        ifc.MTU = readMTU(sock, ifc.Name);
        // A hardware address of zeros (loopback, tunnels) is none.
        if (std::all_of(ifc.HardwareAddr.begin(), ifc.HardwareAddr.end(), [](uint8_t b) { return b == 0; })) {
            ifc.HardwareAddr.clear();
        }
    }
    if (sock >= 0) ::close(sock);
    return out;
}

Result<std::shared_ptr<const InterfaceMap>> Interfaces() {
    auto cache = getCache();
    if (!cache) return cache.Err();
    return std::shared_ptr<const InterfaceMap>((*cache)->ifMapByName);
}

Result<InterfacePtr> ResolveInterface(std::string_view name) {
    auto cache = getCache();
    if (!cache) return cache.Err();
    auto it = (*cache)->ifMapByName->find(std::string(name));
    if (it == (*cache)->ifMapByName->end()) return ErrIfaceNotFound;
    return it->second;
}

// An exact address match comes first, then the longest prefix: of a /8 and a /24 that both contain
// addr, the /24 wins. Equal lengths go to the later entry, and starting at -1 lets a /0 match.
Result<InterfacePtr> ResolveInterfaceByAddr(const netip::Addr& addr) {
    auto cache = getCache();
    if (!cache) return cache.Err();
    const ifaceCache& c = **cache;
    if (auto it = c.ifMapByAddr.find(addr); it != c.ifMapByAddr.end()) return it->second;
    InterfacePtr best;
    int bestBits = -1;
    for (const auto& [prefix, ifc] : c.ifTable) {
        if (prefix.Bits() >= bestBits && prefix.Contains(addr)) {
            best = ifc;
            bestBits = prefix.Bits();
        }
    }
    if (best) return best;
    return ErrIfaceNotFound;
}

// Addresses of interfaces that are down do not count as local. A failed read is returned as an
// error, not as false.
Result<bool> IsLocalIp(const netip::Addr& addr) {
    auto cache = getCache();
    if (!cache) return cache.Err();
    return (*cache)->ifMapByAddr.count(addr) > 0;
}

// For use after a network change, so that lookups need not wait for the cached result to age out.
void FlushCache() { single().Reset(); }

}  // namespace core::iface
