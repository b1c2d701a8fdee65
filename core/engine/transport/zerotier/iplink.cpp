#include "core/engine/transport/zerotier/iplink.h"

#include <algorithm>
#include <cstring>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"

namespace core::zerotier {

namespace {

using std::chrono::seconds;
constexpr auto kNeighbourLife = seconds(300);
constexpr auto kAskEvery = seconds(1);
constexpr auto kPendingLife = seconds(3);
constexpr size_t kPendingPackets = 16;
constexpr size_t kPendingAddresses = 256;

uint16_t Get16(ByteView b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
MAC GetMac(ByteView b, size_t at) {
    MAC m = 0;
    for (size_t i = 0; i < 6; ++i) m = (m << 8) | b[at + i];
    return m;
}
void PutMac(Bytes& b, MAC m) {
    for (int i = 5; i >= 0; --i) b.push_back(uint8_t(m >> (8 * i)));
}
void Put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// The ICMPv6 checksum over the pseudo-header and the message.
uint16_t Icmp6Checksum(const netip::Addr& src, const netip::Addr& dst, ByteView msg) {
    uint32_t sum = 0;
    auto add = [&sum](const uint8_t* p, size_t n) {
        for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
        if (n % 2) sum += uint32_t(p[n - 1] << 8);
    };
    const auto s = src.As16(), d = dst.As16();
    add(s.data(), 16);
    add(d.data(), 16);
    sum += uint32_t(msg.size() >> 16) + uint32_t(msg.size() & 0xffff);
    sum += 58;
    add(msg.data(), msg.size());
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

MAC MulticastMac(const netip::Addr& ip) {
    if (ip.Is4()) {
        const auto b = ip.As4();
        return 0x01005e000000ULL | (uint64_t(b[1] & 0x7f) << 16) | (uint64_t(b[2]) << 8) | b[3];
    }
    const auto b = ip.As16();
    return 0x333300000000ULL | (uint64_t(b[12]) << 24) | (uint64_t(b[13]) << 16) | (uint64_t(b[14]) << 8) | b[15];
}

netip::Addr SolicitedNode(const netip::Addr& ip) {
    auto b = ip.As16();
    std::array<uint8_t, 16> s{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff, b[13], b[14], b[15]};
    return netip::Addr::From16(s);
}

bool IsBroadcast4(const netip::Addr& ip, const std::vector<netip::Prefix>& own) {
    if (!ip.Is4()) return false;
    const auto b = ip.As4();
    if (b == std::array<uint8_t, 4>{255, 255, 255, 255}) return true;
    for (const netip::Prefix& p : own) {
        if (!p.Address().Is4() || p.Bits() >= 31 || !p.Contains(ip)) continue;
        const uint32_t host = p.Bits() == 0 ? 0xffffffffu : (0xffffffffu >> p.Bits());
        const uint32_t v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        if ((v & host) == host) return true;
    }
    return false;
}

}  // namespace

IPLink::IPLink(NodePtr node, NetworkID id) : node_(std::move(node)), id_(id) {
    mac_ = MacFor(node_->NodeAddress(), id);
    std::weak_ptr<Node> weak = node_;
    send_ = [weak, id](MAC src, MAC dst, uint16_t et, ByteView payload) -> Error {
        NodePtr n = weak.lock();
        if (!n) return errors::New("ZeroTier node is closed");
        return n->SendFrame(id, src, dst, et, payload);
    };
}

IPLink::IPLink(Address self, NetworkID id, FrameSender send) : id_(id), mac_(MacFor(self, id)), send_(std::move(send)) {}

Error IPLink::Apply(const NetworkConfig& config) {
    if (config.id != id_) return errors::New("ZeroTier configuration is for another network");
    config_ = config;
    configured_ = true;
    // Neighbours outside the new addresses' reach are forgotten at their next lookup failure.
    if (!node_) return Error();
    // IPv6 needs its all-nodes group and each address's solicited-node group for NDP; IPv4 asks
    // by broadcast.
    std::vector<MAC> groups;
    for (const netip::Prefix& p : config_.addresses) {
        if (!p.Address().Is6()) continue;
        const std::array<uint8_t, 16> b = p.Address().As16();
        groups.push_back(0x3333ff000000ULL | (uint64_t(b[13]) << 16) | (uint64_t(b[14]) << 8) | b[15]);
        groups.push_back(0x333300000001ULL);
    }
    return node_->Subscribe(id_, std::move(groups));
}

bool IPLink::own(const netip::Addr& ip) const {
    return std::any_of(config_.addresses.begin(), config_.addresses.end(),
                       [&](const netip::Prefix& p) { return p.Address() == ip; });
}

std::optional<netip::Addr> IPLink::ownOf(bool v6) const {
    for (const netip::Prefix& p : config_.addresses) {
        if (p.Address().Is6() == v6) return p.Address();
    }
    return std::nullopt;
}

std::optional<netip::Addr> IPLink::nextHop(const netip::Addr& dst) const {
    const Route* best = nullptr;
    for (const Route& r : config_.routes) {
        if (r.target.Address().Is6() != dst.Is6() || !r.target.Contains(dst)) continue;
        if (!best || r.target.Bits() > best->target.Bits()) best = &r;
    }
    if (best) return best->via.IsValid() ? best->via : dst;
    for (const netip::Prefix& p : config_.addresses) {
        if (p.Address().Is6() == dst.Is6() && p.Masked().Contains(dst)) return dst;
    }
    return std::nullopt;
}

Error IPLink::ValidateDestination(const netip::Addr& ipIn) const {
    const netip::Addr ip = ipIn.Unmap();
    if (!configured_) return errors::New("ZeroTier IP link is not configured");
    if (!ip.IsValid()) return errors::New("invalid ZeroTier destination");
    if (!ownOf(ip.Is6())) {
        return gofmt::Errorf("ZeroTier network assigned no %s address", ip.Is6() ? "IPv6" : "IPv4");
    }
    if (ip.IsMulticast() || IsBroadcast4(ip, config_.addresses)) {
        if (!config_.broadcast) return gofmt::Errorf("ZeroTier network does not allow multicast to %s", ip.String());
        return Error();
    }
    if (!nextHop(ip)) return gofmt::Errorf("ZeroTier destination %s is outside the network's managed routes", ip.String());
    return Error();
}

Error IPLink::send(MAC dst, uint16_t etherType, ByteView payload) {
    if (!send_) return errors::New("ZeroTier IP link has no sender");
    return send_(mac_, dst, etherType, payload);
}

void IPLink::learn(const netip::Addr& ip, MAC mac) {
    if (!ip.IsValid() || ip.IsUnspecified() || ip.IsMulticast() || IsMulticastMac(mac) || mac == mac_) return;
    // Only neighbours on the network's own links.
    if (!nextHop(ip) && !std::any_of(config_.routes.begin(), config_.routes.end(),
                                     [&](const Route& r) { return r.via == ip; }))
        return;
    neighbours_[ip] = Neighbour{mac, Clock::now()};
    auto it = pending_.find(ip);
    if (it == pending_.end()) return;
    std::deque<Bytes> packets = std::move(it->second.packets);
    pending_.erase(it);
    const uint16_t et = ip.Is6() ? kEtherIPv6 : kEtherIPv4;
    for (const Bytes& p : packets) send(mac, et, p);
}

void IPLink::ask(const netip::Addr& ip) {
    Bytes& b = scratch_;
    b.clear();
    if (ip.Is4()) {
        std::optional<netip::Addr> self = ownOf(false);
        if (!self) return;
        Put16(b, 1);
        Put16(b, kEtherIPv4);
        b.push_back(6);
        b.push_back(4);
        Put16(b, 1);
        PutMac(b, mac_);
        b.insert(b.end(), self->Data(), self->Data() + 4);
        PutMac(b, 0);
        b.insert(b.end(), ip.Data(), ip.Data() + 4);
        send(kBroadcastMac, kEtherARP, b);
        return;
    }
    std::optional<netip::Addr> self = ownOf(true);
    if (!self) return;
    const netip::Addr dst = SolicitedNode(ip);
    Bytes icmp;
    icmp.push_back(135);
    icmp.push_back(0);
    Put16(icmp, 0);
    icmp.insert(icmp.end(), 4, 0);
    icmp.insert(icmp.end(), ip.Data(), ip.Data() + 16);
    icmp.push_back(1);  // source link-layer address
    icmp.push_back(1);
    PutMac(icmp, mac_);
    const uint16_t sum = Icmp6Checksum(*self, dst, icmp);
    icmp[2] = uint8_t(sum >> 8);
    icmp[3] = uint8_t(sum);
    b.push_back(0x60);
    b.insert(b.end(), 3, 0);
    Put16(b, uint16_t(icmp.size()));
    b.push_back(58);
    b.push_back(255);
    b.insert(b.end(), self->Data(), self->Data() + 16);
    b.insert(b.end(), dst.Data(), dst.Data() + 16);
    b.insert(b.end(), icmp.begin(), icmp.end());
    send(MulticastMac(dst), kEtherIPv6, b);
}

Error IPLink::WritePacket(ByteView packet) {
    if (!configured_) return errors::New("ZeroTier IP link is not configured");
    if (packet.empty()) return errors::New("empty IP packet");
    netip::Addr dst;
    uint16_t et = 0;
    const int version = packet[0] >> 4;
    if (version == 4 && packet.size() >= 20) {
        dst = netip::Addr::FromSlice(packet.data() + 16, 4);
        et = kEtherIPv4;
    } else if (version == 6 && packet.size() >= 40) {
        dst = netip::Addr::FromSlice(packet.data() + 24, 16);
        et = kEtherIPv6;
    } else {
        return errors::New("malformed outgoing IP packet");
    }
    if (dst.IsMulticast()) {
        if (!config_.broadcast) return errors::New("ZeroTier network does not allow multicast");
        return send(MulticastMac(dst), et, packet);
    }
    if (IsBroadcast4(dst, config_.addresses)) {
        if (!config_.broadcast) return errors::New("ZeroTier network does not allow broadcast");
        return send(kBroadcastMac, et, packet);
    }
    std::optional<netip::Addr> hop = nextHop(dst);
    if (!hop) return gofmt::Errorf("ZeroTier destination %s is outside the network's managed routes", dst.String());
    auto n = neighbours_.find(*hop);
    if (n != neighbours_.end()) return send(n->second.mac, et, packet);
    auto it = pending_.find(*hop);
    if (it == pending_.end()) {
        if (pending_.size() >= kPendingAddresses) return errors::New("too many ZeroTier neighbour lookups");
        it = pending_.emplace(*hop, Pending{}).first;
        it->second.since = Clock::now();
    }
    Pending& p = it->second;
    if (p.packets.size() >= kPendingPackets) p.packets.pop_front();
    p.packets.emplace_back(packet.begin(), packet.end());
    const Clock::time_point now = Clock::now();
    if (p.asked == Clock::time_point{} || now - p.asked >= kAskEvery) {
        p.asked = now;
        ask(*hop);
    }
    return Error();
}

Error IPLink::handleARP(const Frame& f) {
    ByteView a = f.payload;
    if (a.size() < 28) return errors::New("malformed ARP frame");
    if (Get16(a, 0) != 1 || Get16(a, 2) != kEtherIPv4 || a[4] != 6 || a[5] != 4) {
        return errors::New("unsupported ARP frame");
    }
    const uint16_t op = Get16(a, 6);
    const MAC sha = GetMac(a, 8);
    const netip::Addr spa = netip::Addr::FromSlice(a.data() + 14, 4);
    const netip::Addr tpa = netip::Addr::FromSlice(a.data() + 24, 4);
    // A sender speaks for its own MAC only.
    if (sha != f.source) return errors::New("ARP sender does not match the frame's source");
    if (op == 1) {
        if (!own(tpa)) return Error();
        learn(spa, sha);
        Bytes& b = scratch_;
        b.clear();
        Put16(b, 1);
        Put16(b, kEtherIPv4);
        b.push_back(6);
        b.push_back(4);
        Put16(b, 2);
        PutMac(b, mac_);
        b.insert(b.end(), tpa.Data(), tpa.Data() + 4);
        PutMac(b, sha);
        b.insert(b.end(), spa.Data(), spa.Data() + 4);
        return send(sha, kEtherARP, b);
    }
    if (op == 2) {
        learn(spa, sha);
        return Error();
    }
    return errors::New("unsupported ARP operation");
}

Error IPLink::handleNDP(const Frame& f, ByteView ip6) {
    const netip::Addr src = netip::Addr::FromSlice(ip6.data() + 8, 16);
    const netip::Addr dst = netip::Addr::FromSlice(ip6.data() + 24, 16);
    ByteView icmp = ip6.subspan(40);
    if (icmp.size() < 24) return errors::New("malformed neighbour discovery message");
    if (ip6[7] != 255) return errors::New("neighbour discovery message with a hop limit below 255");
    if (Icmp6Checksum(src, dst, icmp) != 0) return errors::New("bad ICMPv6 checksum");
    const uint8_t type = icmp[0];
    const netip::Addr target = netip::Addr::FromSlice(icmp.data() + 8, 16);
    MAC lla = 0;
    for (size_t at = 24; at + 8 <= icmp.size();) {
        const size_t len = size_t(icmp[at + 1]) * 8;
        if (len == 0 || at + len > icmp.size()) return errors::New("malformed neighbour discovery option");
        if ((icmp[at] == 1 || icmp[at] == 2) && len >= 8) lla = GetMac(icmp, at + 2);
        at += len;
    }
    if (lla != 0 && lla != f.source) return errors::New("neighbour discovery address does not match the frame's source");
    if (type == 136) {
        learn(target, f.source);
        return Error();
    }
    if (!own(target)) return Error();
    if (!src.IsUnspecified()) learn(src, f.source);
    Bytes na;
    na.push_back(136);
    na.push_back(0);
    Put16(na, 0);
    na.push_back(src.IsUnspecified() ? 0x20 : 0x60);  // solicited (when asked by an address) and override
    na.insert(na.end(), 3, 0);
    na.insert(na.end(), target.Data(), target.Data() + 16);
    na.push_back(2);  // target link-layer address
    na.push_back(1);
    PutMac(na, mac_);
    const netip::Addr to = src.IsUnspecified() ? *netip::ParseAddr("ff02::1") : src;
    const uint16_t sum = Icmp6Checksum(target, to, na);
    na[2] = uint8_t(sum >> 8);
    na[3] = uint8_t(sum);
    Bytes& b = scratch_;
    b.clear();
    b.push_back(0x60);
    b.insert(b.end(), 3, 0);
    Put16(b, uint16_t(na.size()));
    b.push_back(58);
    b.push_back(255);
    b.insert(b.end(), target.Data(), target.Data() + 16);
    b.insert(b.end(), to.Data(), to.Data() + 16);
    b.insert(b.end(), na.begin(), na.end());
    return send(src.IsUnspecified() ? MulticastMac(to) : f.source, kEtherIPv6, b);
}

Error IPLink::HandleFrame(const Frame& f, Bytes& packet) {
    packet.clear();
    if (!configured_) return errors::New("ZeroTier IP link is not configured");
    if (f.network != id_) return errors::New("frame for another network");
    if (f.destination != mac_ && !IsMulticastMac(f.destination)) return errors::New("frame for another MAC");
    ByteView p = f.payload;
    switch (f.etherType) {
        case kEtherARP:
            return handleARP(f);
        case kEtherIPv4: {
            if (p.size() < 20 || (p[0] >> 4) != 4 || size_t(p[0] & 0x0f) * 4 < 20) {
                return errors::New("malformed IPv4 frame");
            }
            const size_t total = Get16(p, 2);
            if (total < size_t(p[0] & 0x0f) * 4 || total > p.size()) return errors::New("malformed IPv4 frame");
            // Ethernet padding behind the packet is not the packet's.
            packet.assign(p.begin(), p.begin() + ptrdiff_t(total));
            return Error();
        }
        case kEtherIPv6: {
            if (p.size() < 40 || (p[0] >> 4) != 6) return errors::New("malformed IPv6 frame");
            const size_t total = 40 + size_t(Get16(p, 4));
            if (total > p.size()) return errors::New("malformed IPv6 frame");
            ByteView ip6 = p.first(total);
            if (ip6[6] == 58 && total >= 41 && (ip6[40] == 135 || ip6[40] == 136)) return handleNDP(f, ip6);
            packet.assign(ip6.begin(), ip6.end());
            return Error();
        }
        default:
            return gofmt::Errorf("unsupported EtherType 0x%04x", int(f.etherType));
    }
}

void IPLink::Expire(Clock::time_point now) {
    for (auto it = neighbours_.begin(); it != neighbours_.end();) {
        it = now - it->second.seen > kNeighbourLife ? neighbours_.erase(it) : std::next(it);
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
        Pending& p = it->second;
        if (now - p.since > kPendingLife) {
            it = pending_.erase(it);
            continue;
        }
        // An unanswered question is asked again.
        if (now - p.asked >= kAskEvery) {
            p.asked = now;
            ask(it->first);
        }
        ++it;
    }
}

runtime::Task<void> IPLink::Run(runtime::ContextPtr ctx) {
    for (;;) {
        if (Error err = co_await runtime::Sleep(ctx, seconds(1))) break;
        Expire(Clock::now());
    }
}

}  // namespace core::zerotier
