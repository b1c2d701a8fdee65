#include "core/engine/adapter/inbound/inbound.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "core/engine/common/atomic/atomic.h"

namespace core::inbound {

void ApplyAdditions(constant::Metadata& metadata, const std::vector<Addition>& additions) {
    for (const Addition& a : additions) {
        if (a) a(metadata);
    }
}

Addition WithInName(std::string name) {
    return [name = std::move(name)](constant::Metadata& m) { m.InName = name; };
}
Addition WithInUser(std::string user) {
    return [user = std::move(user)](constant::Metadata& m) { m.InUser = user; };
}
Addition WithSpecialRules(std::string rules) {
    return [rules = std::move(rules)](constant::Metadata& m) { m.SpecialRules = rules; };
}
Addition WithSpecialProxy(std::string proxy) {
    return [proxy = std::move(proxy)](constant::Metadata& m) { m.SpecialProxy = proxy; };
}
Addition WithDstAddr(net::AddrPtr addr) {
    return [addr = std::move(addr)](constant::Metadata& m) { (void)m.SetRemoteAddr(addr); };
}
Addition WithSrcAddr(net::AddrPtr addr) {
    return [addr = std::move(addr)](constant::Metadata& m) {
        constant::Metadata scratch;
        if (scratch.SetRemoteAddr(addr)) return;
        m.SrcIP = scratch.DstIP;
        m.SrcPort = scratch.DstPort;
    };
}
Addition WithInAddr(net::AddrPtr addr) {
    return [addr = std::move(addr)](constant::Metadata& m) {
        constant::Metadata scratch;
        if (scratch.SetRemoteAddr(addr)) return;
        m.InIP = scratch.DstIP;
        m.InPort = scratch.DstPort;
    };
}
Addition Placeholder() {
    return [](constant::Metadata&) {};
}

namespace {

// Destination from a SOCKS5 address; a truncated or unknown form sets nothing.
void parseSocksAddr(const socks5::Addr& target, constant::Metadata& m) {
    std::span<const uint8_t> b = target.Bytes();
    if (b.empty()) return;
    auto port = [&](size_t at) -> uint16_t { return uint16_t(b[at] << 8 | b[at + 1]); };
    switch (b[0]) {
        case 1:
            if (b.size() < 7) return;
            m.DstIP = netip::Addr::From4({b[1], b[2], b[3], b[4]});
            m.DstPort = port(5);
            break;
        case 3: {
            if (b.size() < 2) return;
            size_t n = b[1];
            if (b.size() < 2 + n + 2) return;
            std::string host(reinterpret_cast<const char*>(b.data() + 2), n);
            while (!host.empty() && host.back() == '.') host.pop_back();
            m.Host = std::move(host);
            m.DstPort = port(2 + n);
            break;
        }
        case 4: {
            if (b.size() < 19) return;
            std::array<uint8_t, 16> a{};
            std::copy(b.begin() + 1, b.begin() + 17, a.begin());
            m.DstIP = netip::Addr::From16(a);
            m.DstPort = port(17);
            break;
        }
        default:
            return;
    }
    if (m.DstIP.IsValid()) m.DstIP = m.DstIP.Unmap();
}

// The URL way of splitting an authority: the port follows the last colon when it is all digits.
void parseHTTPAddr(std::string_view authority, constant::Metadata& m) {
    std::string_view host = authority, port;
    if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        if (close != std::string_view::npos) {
            std::string_view rest = host.substr(close + 1);
            if (!rest.empty() && rest.front() == ':') port = rest.substr(1);
            host = host.substr(1, close - 1);
        }
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        std::string_view p = host.substr(colon + 1);
        bool digits = true;
        for (char c : p) digits = digits && c >= '0' && c <= '9';
        if (digits) {
            port = p;
            host = host.substr(0, colon);
        }
    }
    std::string h(host);
    while (!h.empty() && h.back() == '.') h.pop_back();
    std::string p = port.empty() ? std::string("80") : std::string(port);
    (void)m.SetRemoteAddress(netip::JoinHostPort(h, p));
}

void setSrcIn(constant::Metadata& m, const net::AddrPtr& src, const net::AddrPtr& in) {
    WithSrcAddr(src)(m);
    WithInAddr(in)(m);
}

}  // namespace

std::pair<net::ConnPtr, constant::MetadataPtr> NewSocket(const socks5::Addr& target, net::ConnPtr conn,
                                                         constant::Type type,
                                                         const std::vector<Addition>& additions) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->Type = type;
    parseSocksAddr(target, *m);
    setSrcIn(*m, conn->RemoteAddr(), conn->LocalAddr());
    ApplyAdditions(*m, additions);
    return {std::move(conn), std::move(m)};
}

std::pair<constant::UDPPacketPtr, constant::MetadataPtr> NewPacket(const socks5::Addr& target,
                                                                   constant::UDPPacketPtr packet,
                                                                   constant::Type type,
                                                                   const std::vector<Addition>& additions) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->Type = type;
    parseSocksAddr(target, *m);
    net::AddrPtr src = packet->LocalAddr();
    m->RawSrcAddr = src;
    if (m->DstIP.IsValid()) m->RawDstAddr = net::UDPAddr(netip::AddrPort(m->DstIP, m->DstPort));
    WithSrcAddr(src)(*m);
    if (auto* in = dynamic_cast<constant::UDPPacketInAddr*>(packet.get())) WithInAddr(in->InAddr())(*m);
    ApplyAdditions(*m, additions);
    return {std::move(packet), std::move(m)};
}

std::pair<net::ConnPtr, constant::MetadataPtr> NewHTTP(const socks5::Addr& target, const net::ConnPtr& source,
                                                       net::ConnPtr conn,
                                                       const std::vector<Addition>& additions) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->Type = constant::Type::HTTP;
    parseSocksAddr(target, *m);
    m->RawSrcAddr = source->RemoteAddr();
    m->RawDstAddr = source->LocalAddr();
    setSrcIn(*m, m->RawSrcAddr, m->RawDstAddr);
    ApplyAdditions(*m, additions);
    return {std::move(conn), std::move(m)};
}

std::pair<net::ConnPtr, constant::MetadataPtr> NewHTTPS(std::string_view requestHost, net::ConnPtr conn,
                                                        const std::vector<Addition>& additions) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->Type = constant::Type::HTTPS;
    parseHTTPAddr(requestHost, *m);
    m->RawSrcAddr = conn->RemoteAddr();
    m->RawDstAddr = conn->LocalAddr();
    setSrcIn(*m, m->RawSrcAddr, m->RawDstAddr);
    ApplyAdditions(*m, additions);
    return {std::move(conn), std::move(m)};
}

namespace {

using PrefixList = std::shared_ptr<const std::vector<netip::Prefix>>;

using PrefixCell = atomic::SharedCell<const std::vector<netip::Prefix>>;

struct Settings {
    PrefixCell skipAuth{std::make_shared<const std::vector<netip::Prefix>>()};
    PrefixCell allowed{std::make_shared<const std::vector<netip::Prefix>>()};
    PrefixCell disallowed{std::make_shared<const std::vector<netip::Prefix>>()};
    std::atomic<bool> tfo{false}, mptcp{false};
};

Settings& settings() {
    static Settings s;
    return s;
}

void store(PrefixCell& slot, std::vector<netip::Prefix> prefixes) {
    slot.Exchange(std::make_shared<const std::vector<netip::Prefix>>(std::move(prefixes)));
}

bool prefixesContains(const PrefixList& prefixes, netip::Addr ip) {
    if (!prefixes || prefixes->empty() || !ip.IsValid()) return false;
    ip = ip.Unmap().WithZone("");
    for (const netip::Prefix& p : *prefixes) {
        if (p.Contains(ip)) return true;
    }
    return false;
}

// The IP of a remote address, unmapped; unset for a host name or an unparsable address.
netip::Addr remoteIP(const net::AddrPtr& addr) {
    // A plain IP address (every datagram of the SOCKS relay is asked about) needs no record.
    if (addr && !addr->RawAddr()) {
        if (auto ap = addr->AddrPort(); ap && ap->Port() != 0 && ap->Address().IsValid())
            return ap->Address().Unmap();
    }
    constant::Metadata scratch;
    if (!addr || scratch.SetRemoteAddr(addr)) return {};
    return scratch.DstIP.IsValid() ? scratch.DstIP.Unmap() : netip::Addr();
}

}  // namespace

void SetSkipAuthPrefixes(std::vector<netip::Prefix> prefixes) {
    store(settings().skipAuth, std::move(prefixes));
}
std::vector<netip::Prefix> SkipAuthPrefixes() { return *settings().skipAuth.Load(); }
void SetAllowedIPs(std::vector<netip::Prefix> prefixes) { store(settings().allowed, std::move(prefixes)); }
std::vector<netip::Prefix> AllowedIPs() { return *settings().allowed.Load(); }
void SetDisAllowedIPs(std::vector<netip::Prefix> prefixes) {
    store(settings().disallowed, std::move(prefixes));
}
std::vector<netip::Prefix> DisAllowedIPs() { return *settings().disallowed.Load(); }
void SetTfo(bool on) { settings().tfo.store(on); }
bool Tfo() { return settings().tfo.load(); }
void SetMPTCP(bool on) { settings().mptcp.store(on); }
bool MPTCP() { return settings().mptcp.load(); }

bool IsRemoteAddrDisAllowed(const net::AddrPtr& addr) {
    netip::Addr ip = remoteIP(addr);
    if (!ip.IsValid()) return false;
    if (!prefixesContains(settings().allowed.Load(), ip)) return false;
    return !prefixesContains(settings().disallowed.Load(), ip);
}

bool SkipAuthRemoteAddr(const net::AddrPtr& addr) {
    netip::Addr ip = remoteIP(addr);
    return prefixesContains(settings().skipAuth.Load(), ip);
}

}  // namespace core::inbound
