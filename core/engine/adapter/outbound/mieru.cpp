#include "core/engine/adapter/outbound/mieru.h"

#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/constant/network.h"

namespace core::adapter::outbound {

namespace {

// Go's %d scan: spaces, an optional sign, digits.
bool scanInt(std::string_view& s, int& out) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) i++;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    const size_t start = i;
    int64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + (s[i++] - '0');
        if (v > INT32_MAX) return false;
    }
    if (i == start) return false;
    out = int(neg ? -v : v);
    s.remove_prefix(i);
    return true;
}

}  // namespace

Result<std::pair<int, int>> beginAndEndPortFromPortRange(std::string_view portRange) {
    std::string_view s = portRange;
    int begin = 0, end = 0;
    if (!scanInt(s, begin) || s.empty() || s[0] != '-') return errors::New("invalid port-range format");
    s.remove_prefix(1);
    if (!scanInt(s, end)) return errors::New("invalid port-range format");
    return std::pair{begin, end};
}

Error validateMieruOption(const MieruOption& o) {
    if (o.Name.empty()) return errors::New("name is empty");
    if (o.Server.empty()) return errors::New("server is empty");
    if (o.Port == 0 && o.PortRange.empty()) return errors::New("either port or port-range must be set");
    if (o.Port != 0 && !o.PortRange.empty())
        return errors::New("port and port-range cannot be set at the same time");
    if (o.Port != 0 && (o.Port < 1 || o.Port > 65535)) return errors::New("port must be between 1 and 65535");
    if (!o.PortRange.empty()) {
        Result<std::pair<int, int>> r = beginAndEndPortFromPortRange(o.PortRange);
        if (!r) return r.Err();
        const auto [begin, end] = *r;
        if (begin < 1 || begin > 65535) return errors::New("begin port must be between 1 and 65535");
        if (end < 1 || end > 65535) return errors::New("end port must be between 1 and 65535");
        if (begin > end) return errors::New("begin port must be less than or equal to end port");
    }
    if (o.Transport != "TCP" && o.Transport != "UDP") return errors::New("transport must be TCP or UDP");
    if (o.UserName.empty()) return errors::New("username is empty");
    if (o.Password.empty()) return errors::New("password is empty");
    if (!o.Multiplexing.empty() && !mieru::ParseMultiplexingLevel(o.Multiplexing)) {
        return gofmt::Errorf("invalid multiplexing level: %s", o.Multiplexing);
    }
    if (!o.HandshakeMode.empty() && !mieru::ParseHandshakeMode(o.HandshakeMode)) {
        return gofmt::Errorf("invalid handshake mode: %s", o.HandshakeMode);
    }
    if (!o.TrafficPattern.empty()) {
        if (Error e = mieru::CheckTrafficPatternText(o.TrafficPattern)) return e;
    }
    return Error();
}

Result<mieru::ClientConfig> buildMieruClientConfig(const MieruOption& o) {
    if (Error e = validateMieruOption(o)) return gofmt::Errorf("failed to validate mieru option: %w", e);
    mieru::ClientConfig c;
    mieru::ClientProfile& p = c.Profile;
    p.ProfileName = o.Name;
    p.Credential = {o.UserName, o.Password};
    mieru::ServerEndpoint ep;
    if (netip::ParseAddr(o.Server)) {
        ep.IPAddress = o.Server;
    } else {
        ep.DomainName = o.Server;
    }
    mieru::PortBinding b;
    if (o.Port != 0) {
        b.Port = o.Port;
    } else {
        b.PortRange = o.PortRange;
    }
    b.Protocol = o.Transport == "UDP" ? mieru::TransportProtocol::UDP : mieru::TransportProtocol::TCP;
    ep.PortBindings.push_back(std::move(b));
    p.Servers.push_back(std::move(ep));
    if (!o.Multiplexing.empty()) p.Multiplexing = mieru::ParseMultiplexingLevel(o.Multiplexing);
    if (!o.HandshakeMode.empty()) p.Handshake = mieru::ParseHandshakeMode(o.HandshakeMode);
    if (!o.TrafficPattern.empty()) {
        Result<mieru::TrafficPattern> tp = mieru::DecodeTrafficPattern(o.TrafficPattern);
        if (tp) p.Pattern = *tp;
    }
    c.DialerDNSBypass = true;
    return c;
}

mieru::NetAddrSpec metadataToMieruNetAddrSpec(const constant::Metadata& m) {
    mieru::NetAddrSpec s;
    if (!m.Host.empty()) {
        s.FQDN = m.Host;
    } else if (m.DstIP.IsValid()) {
        s.IP = m.DstIP;
    }
    s.Port = m.DstPort;
    s.Net = std::string(constant::String(m.NetWork));
    return s;
}

Mieru::Mieru(Base base, MieruOption option, std::shared_ptr<mieru::Client> client)
    : Base(std::move(base)), option_(std::move(option)), client_(std::move(client)) {
    SetDialer(option_.NewDialer(DialOptions()));
}

Error Mieru::ensureClientIsRunning() {
    std::lock_guard lock(mu_);
    if (client_->IsRunning()) return Error();
    Result<mieru::ClientConfig> c = client_->Load();
    if (!c) return c.Err();
    constant::DialerPtr dialer = BaseDialer();
    c->Dialer = dialer;
    c->PacketDialer = [dialer](ContextPtr ctx, std::string network, std::string laddr,
                               std::string raddr) -> Task<Result<net::PacketConnPtr>> {
        Result<netip::AddrPort> ap = netip::ParseAddrPort(raddr);
        if (!ap) co_return gofmt::Errorf("invalid address %s: %w", raddr, ap.Err());
        co_return co_await dialer->ListenPacket(ctx, network, laddr, *ap);
    };
    const constant::DNSPrefer prefer = Settings().Prefer;
    c->Resolver = [prefer](ContextPtr ctx, std::string host) -> Task<Result<std::vector<netip::Addr>>> {
        Result<netip::Addr> ip =
            co_await resolveIPWithResolver(ctx, host, prefer, resolver::ProxyServerHostResolver());
        if (!ip) co_return gofmt::Errorf("can't resolve ip: %w", ip.Err());
        co_return std::vector<netip::Addr>{*ip};
    };
    if (Error e = client_->Store(std::move(*c))) return e;
    if (Error e = client_->Start()) return gofmt::Errorf("failed to start mieru client: %w", e);
    return Error();
}

Task<Result<constant::ConnPtr>> Mieru::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    if (Error e = ensureClientIsRunning()) co_return e;
    const mieru::NetAddrSpec addr = metadataToMieruNetAddrSpec(*metadata);
    Result<net::ConnPtr> s = co_await client_->DialContext(ctx, addr);
    if (!s) co_return gofmt::Errorf("dial to %s failed: %w", addr.String(), s.Err());
    co_return NewConn(std::move(*s), *this);
}

Task<Result<constant::PacketConnPtr>> Mieru::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
    if (Error err = co_await ResolveUDP(ctx, metadata)) co_return err;
    if (Error e = ensureClientIsRunning()) co_return e;
    mieru::NetAddrSpec addr;
    addr.IP = metadata->DstIP;
    addr.Port = metadata->DstPort;
    addr.Net = "udp";
    Result<net::ConnPtr> s = co_await client_->DialContext(ctx, addr);
    if (!s) co_return gofmt::Errorf("dial to %s failed: %w", addr.String(), s.Err());
    auto assoc =
        std::make_shared<mieru::UDPAssociation>(std::make_shared<mieru::PacketOverStream>(std::move(*s)));
    co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(assoc)), shared_from_this());
}

constant::ProxyInfo Mieru::ProxyInfo() const {
    constant::ProxyInfo info = Base::ProxyInfo();
    info.DialerProxy = option_.DialerProxy;
    return info;
}

Error Mieru::Close() {
    std::lock_guard lock(mu_);
    if (client_->IsRunning()) return client_->Stop();
    return Error();
}

Result<std::shared_ptr<Mieru>> NewMieru(MieruOption option) {
    Result<mieru::ClientConfig> c = buildMieruClientConfig(option);
    if (!c) return gofmt::Errorf("failed to build mieru client config: %w", c.Err());
    std::shared_ptr<mieru::Client> client = mieru::NewClient();
    if (Error e = client->Store(std::move(*c)))
        return gofmt::Errorf("failed to store mieru client config: %w", e);
    BaseSettings settings = basicSettings(option.Name, AdapterType::Mieru, option);
    const int port = option.Port != 0 ? option.Port : beginAndEndPortFromPortRange(option.PortRange)->first;
    settings.Addr = netip::JoinHostPort(option.Server, std::to_string(port));
    settings.UDP = option.UDP;
    return std::make_shared<Mieru>(NewBase(std::move(settings)), std::move(option), std::move(client));
}

}  // namespace core::adapter::outbound
