/*
 * Builds an outbound that opens TCP and UDP connections on an IP stack of its own and carries them
 * to WireGuard peers. NewWireGuard checks the options, turns the Base64 keys into hex and joins
 * three parts: the stack, the UDP bind and the device between them. The device gets its
 * configuration at the first dial, when init0 resolves the peers, hands over the text from
 * genIpcConf and brings the device up. Later dials pass straight through init0 and may refresh
 * endpoints whose address has moved. After that, ipStackDialMetadata or ListenUDP opens the
 * connection on the stack.
 */
#include "core/engine/adapter/outbound/wireguard.h"

#include <algorithm>
#include <cctype>

#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/common/base64/base64.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/utils/hex.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/slowdown/slowdown.h"
#include "core/engine/dns/nameserver_list.h"
#include "core/engine/dns/resolver.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/wireguard/config.h"
#include "core/engine/transport/wireguard/device.h"
#include "core/engine/transport/wireguard/stack_tun.h"
#include "platform/netstack/netstack.h"

namespace core::adapter::outbound {

namespace {

using Clock = std::chrono::steady_clock;
using platform::netstack::Tunnel;
using TunnelPtr = std::shared_ptr<Tunnel>;

// Used when the profile leaves the MTU at 0; the stack and the device then both get this value.
constexpr int kDefaultMtu = 1408;

std::string Lower(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Standard Base64 to lower-case hex, the form the device's text takes.
Result<std::string> KeyToHex(const std::string& b64) {
    // Bad Base64 comes back as the decoder's own error; the callers put the name of the key in
    // front of it.
    base64::Decoded d = base64::Decode(base64::Encoding::kStd, b64);
    if (d.err) return d.err;
    return utils::EncodeHex({reinterpret_cast<const uint8_t*>(d.bytes.data()), d.bytes.size()});
}

// A steady clock, so setting the system time neither triggers nor delays an endpoint refresh.
// updateServerAddr compares these ticks with seconds times 1000000000, so they have to be
// nanoseconds.
int64_t NowNanos() { return Clock::now().time_since_epoch().count(); }

// Tells the ordinary end of a socket (closed, end of stream, timeout, cancelled) from a real
// failure. The bind's error callback logs the first kind at debug level and the rest as errors.
bool IsClosedError(const Error& err) {
    return errors::Is(err, net::ErrClosed) || errors::Is(err, errors::ErrEOF) || errors::IsTimeout(err) ||
           errors::Is(err, runtime::ErrCanceled) || errors::Is(err, runtime::ErrDeadlineExceeded);
}

}  // namespace

// ---- ip-stack ---------------------------------------------------------------------------------

void IPStackOption::normalize() {
    // Has to run before validate() and newIPStack(), which compare with lower-case names: "Auto"
    // would be refused there, and an empty mode too. An empty congestion controller stays empty.
    Mode = Lower(Mode);
    if (Mode.empty()) Mode = "auto";
    CongestionController = Lower(CongestionController);
}

Error IPStackOption::validate() const {
    if (Mode != "auto" && Mode != kGeneralStack && Mode != kCompactStack) {
        return gofmt::Errorf("invalid IP stack mode %q; expected auto, %s, or %s", Mode, kGeneralStack, kCompactStack);
    }
    // The controller name is checked whatever the mode, although newIPStack applies it just to the
    // compact stack. A misspelt name is therefore refused with the general stack as well.
    const std::string& c = CongestionController;
    if (!c.empty() && c != "cubic" && c != "reno" && c != "bbr" && c != "bbr3") {
        return gofmt::Errorf("invalid IP stack congestion controller %q; expected cubic, reno, bbr, or bbr3", c);
    }
    return Error();
}

// Expects a mode that has been through normalize(). "auto" and the general mode set nothing beyond
// prefixes, MTU and loop, so both give the same tunnel.
Result<TunnelPtr> newIPStack(const std::string& mode, const std::string& congestion,
                             const std::vector<netip::Prefix>& prefixes, int mtu, runtime::Loop* loop) {
    // Both stacks are ours; the compact one keeps its connections alive and runs the named
    // congestion controller (empty: the stack's own), the general one keeps its default.
    platform::netstack::TunnelOptions o;
    o.prefixes = prefixes;
    o.mtu = uint32_t(mtu);
    o.loop = loop;
    if (mode == kCompactStack) {
        // With the usual meaning of these settings, a peer that has gone silent is given up after
        // 15 + 9 × 15 = 150 seconds.
        o.keepAliveIdle = std::chrono::seconds(15);
        o.keepAliveInterval = std::chrono::seconds(15);
        o.keepAliveCount = 9;
        if (!congestion.empty()) {
            // The name is looked up again in the stack's own table. One that the stack does not
            // know is an error here, not a silent fall back to its default.
            std::optional<platform::netstack::Congestion> c =
                platform::netstack::CongestionByName(congestion);
            if (!c) return errors::New("invalid IP stack congestion controller");
            o.congestion = *c;
        }
    } else if (mode != "auto" && mode != kGeneralStack) {
        return errors::New("invalid IP stack mode");
    }
    Result<platform::netstack::TunnelPtr> t = platform::netstack::NewTunnel(std::move(o));
    if (!t) return t.Err();
    return TunnelPtr(*t);
}

// The parameters are taken by value so that the coroutine frame owns them while the dial is
// suspended. The address must already be a literal IP and port, since no name is resolved here.
Task<Result<net::ConnPtr>> ipStackDial(TunnelPtr stack, ContextPtr ctx, std::string network, std::string address) {
    Result<netip::AddrPort> ap = netip::ParseAddrPort(address);
    if (!ap) co_return gofmt::Errorf("invalid address %q: %w", address, ap.Err());
    // Matching on the prefix lets "tcp4" and "tcp6" through along with "tcp"; the same goes for
    // the udp names below.
    if (network.rfind("tcp", 0) == 0) co_return co_await stack->DialTCP(ctx, netip::AddrPort(), *ap);
    if (network.rfind("udp", 0) == 0) {
        Result<net::PacketConnPtr> pc = co_await stack->DialUDP(ctx, netip::AddrPort(), *ap);
        if (!pc) co_return pc.Err();
        // The caller expects a connection, so the packet socket is wrapped together with its one
        // destination.
        co_return net::ConnPtr(net::NewBindPacketConn(*pc, net::UDPAddr(*ap)));
    }
    co_return gofmt::Errorf("invalid network %q", network);
}

// Takes one of two ways. With a known IP and no resolver of its own, it dials the stack directly.
// Otherwise a dialer works from the metadata's remote address, with the tunnel's resolver if there
// is one and the default resolver if not, and comes back to the stack through ipStackDial.
Task<Result<net::ConnPtr>> ipStackDialMetadata(TunnelPtr stack, ContextPtr ctx, std::vector<dialer::Option> opts,
                                               resolver::ResolverPtr own, bool ipv6, MetadataPtr metadata) {
    // A resolver of the tunnel's own rules out this shortcut even when DstIP is set. Unmap turns
    // an IPv4 address in IPv6-mapped form into plain IPv4, which matches the family of the
    // tunnel's prefixes.
    if (metadata->DstIP.IsValid() && !own) {
        co_return co_await stack->DialTCP(ctx, netip::AddrPort(),
                                          netip::AddrPort(metadata->DstIP.Unmap(), metadata->DstPort));
    }
    // Worked out before `own` is moved away in the next statement; tested after that, it would no
    // longer show whether the tunnel has its own resolver.
    const bool single = own && !ipv6;
    opts.push_back(dialer::WithResolver(own ? std::move(own) : resolver::DefaultResolver()));
    // A tunnel without IPv6 addresses asks for IPv4 answers only.
    if (single) opts.push_back(dialer::WithOnlySingleStack(true));
    // Replaces the dialer's way of opening connections with the tunnel. The lambda holds a shared
    // pointer, which keeps the stack alive for as long as the dialer may call it.
    opts.push_back(dialer::WithNetDialer(std::make_shared<dialer::NetDialerFunc>(
        [stack](ContextPtr c, std::string network, std::string address) {
            return ipStackDial(stack, std::move(c), std::move(network), std::move(address));
        })));
    co_return co_await dialer::NewDialer(std::move(opts)).DialContext(ctx, "tcp", metadata->RemoteAddress());
}

Task<Error> ipStackResolveUDP(ContextPtr ctx, MetadataPtr metadata, constant::DNSPrefer prefer,
                              resolver::ResolverPtr own) {
    // With its own resolver the tunnel resolves the host again and overwrites a DstIP that is
    // already set. Without a host nothing happens and the result is success, so DstIP may still be
    // invalid afterwards.
    if ((!metadata->DstIP.IsValid() || own) && !metadata->Host.empty()) {
        // Named before the await: a temporary inside a co_await expression is not safe here.
        resolver::ResolverPtr r = own ? own : resolver::DefaultResolver();
        Result<netip::Addr> ip = co_await resolveIPWithResolver(std::move(ctx), metadata->Host, prefer, r);
        if (!ip) co_return gofmt::Errorf("can't resolve ip: %w", ip.Err());
        netip::Addr addr = *ip;
        metadata->Update([&](constant::MetadataFields& f) { f.DstIP = addr; });
    }
    co_return Error();
}

// ---- options ------------------------------------------------------------------------------------

std::string WireGuardPeerOption::Addr() const { return netip::JoinHostPort(Server, std::to_string(Port)); }

Result<std::vector<netip::Prefix>> WireGuardOption::Prefixes() const {
    std::vector<netip::Prefix> out;
    if (!Ip.empty()) {
        // An address without a mask stands for that single host, hence the full prefix length: 32
        // bits here and 128 for IPv6 below.
        const std::string text = Ip.find('/') == std::string::npos ? Ip + "/32" : Ip;
        Result<netip::Prefix> p = netip::ParsePrefix(text);
        if (!p) return errors::Wrap("ip address parse error: " + p.Err().Message(), p.Err());
        out.push_back(*p);
    }
    if (!Ipv6.empty()) {
        const std::string text = Ipv6.find('/') == std::string::npos ? Ipv6 + "/128" : Ipv6;
        Result<netip::Prefix> p = netip::ParsePrefix(text);
        if (!p) return errors::Wrap("ipv6 address parse error: " + p.Err().Message(), p.Err());
        out.push_back(*p);
    }
    // Either family alone is enough, but the stack needs at least one local address to send from.
    if (out.empty()) return errors::New("missing local address");
    return out;
}

namespace {

// The AmneziaWG lines of the device configuration, in the device's order.
std::string amneziaIpcLines(const AmneziaWGOption& a) {
    std::string s;
    auto line = [&s](std::string_view k, const std::string& v) {
        s.append(k).append("=").append(v).append("\n");
    };
    // Zero counts as not set and writes no line, so jc = 4 with all else at zero gives just
    // "jc=4". The text values below are left out in the same way when empty.
    const std::pair<const char*, int64_t> numbers[] = {{"jc", a.JC}, {"jmin", a.JMin}, {"jmax", a.JMax},
                                                       {"s1", a.S1}, {"s2", a.S2},     {"s3", a.S3},
                                                       {"s4", a.S4}};
    for (const auto& [k, v] : numbers) {
        if (v != 0) line(k, std::to_string(v));
    }
    const std::pair<const char*, const std::string*> texts[] = {
        {"h1", &a.H1}, {"h2", &a.H2}, {"h3", &a.H3}, {"h4", &a.H4}, {"i1", &a.I1}, {"i2", &a.I2},
        {"i3", &a.I3}, {"i4", &a.I4}, {"i5", &a.I5}, {"j1", &a.J1}, {"j2", &a.J2}, {"j3", &a.J3}};
    for (const auto& [k, v] : texts) {
        if (!v->empty()) line(k, *v);
    }
    if (a.Itime != 0) line("itime", std::to_string(a.Itime));
    const std::pair<const char*, const std::string*> more[] = {
        {"header_protection_key", &a.HeaderProtectionKey},
        {"content_padding_addition", &a.ContentPaddingAddition},
        {"rekey_after_time", &a.RekeyAfterTime},
        {"rekey_timeout", &a.RekeyTimeout},
        {"reject_after_time", &a.RejectAfterTime},
        {"keepalive_timeout", &a.KeepaliveTimeout},
        {"max_handshake_attempts", &a.MaxHandshakeAttempts}};
    for (const auto& [k, v] : more) {
        if (!v->empty()) line(k, *v);
    }
    if (a.RandomTrailers) line("random_trailers", "1");
    if (a.DisableCookies) line("disable_cookies", "1");
    return s;
}

// The device takes its configuration only at the first dial, and keeps a refusal for good: a
// parameter it cannot take is refused here, once, by the name the profile gives it.
Error checkAmneziaWG(const AmneziaWGOption& a) {
    // These are the profile's spellings, with hyphens, where the device's text has underscores.
    // The loop stops at the first key that is set, so a profile with several of them gets one name
    // per attempt.
    const std::pair<const char*, bool> unsupported[] = {
        {"header-protection-key", !a.HeaderProtectionKey.empty()},
        {"content-padding-addition", !a.ContentPaddingAddition.empty()},
        {"rekey-after-time", !a.RekeyAfterTime.empty()},
        {"rekey-timeout", !a.RekeyTimeout.empty()},
        {"reject-after-time", !a.RejectAfterTime.empty()},
        {"keepalive-timeout", !a.KeepaliveTimeout.empty()},
        {"max-handshake-attempts", !a.MaxHandshakeAttempts.empty()},
        {"random-trailers", a.RandomTrailers},
        {"disable-cookies", a.DisableCookies}};
    for (const auto& [key, set] : unsupported) {
        if (set) return gofmt::Errorf("amnezia-wg-option: unsupported key %q", key);
    }
    // The accepted range is that of an unsigned 32-bit number, 0 to 4294967295. Zero passes and,
    // like the other numbers, writes no line.
    if (a.Itime < 0 || a.Itime > int64_t(UINT32_MAX))
        return gofmt::Errorf("amnezia-wg-option: invalid itime: %d", a.Itime);
    // The remaining values are tested by parsing the same lines that genIpcConf will later send,
    // so this check and the real configuration cannot drift apart.
    Result<wireguard::DeviceConfig> parsed = wireguard::ParseConfig(amneziaIpcLines(a), true);
    if (!parsed) return errors::Wrap("amnezia-wg-option: " + parsed.Err().Message(), parsed.Err());
    return Error();
}

}  // namespace

// ---- the outbound -------------------------------------------------------------------------------

WireGuard::WireGuard(Base base, WireGuardOption option)
    : Base(std::move(base)), option_(std::move(option)), now_(NowNanos) {}

WireGuard::~WireGuard() { Close(); }

constant::ProxyInfo WireGuard::ProxyInfo() const {
    constant::ProxyInfo info = Base::ProxyInfo();
    info.DialerProxy = option_.DialerProxy;
    return info;
}

// Reads tunDevice_ without a test, so it may be called only on an outbound that NewWireGuard has
// finished.
int WireGuard::MTU() const { return int(tunDevice_->MTU()); }

Error WireGuard::Close() {
    // The device is null when NewWireGuard gave up early. With a resolver in place, the outbound
    // and its name servers hold each other, so the destructor cannot run until Close has been
    // called from outside and broken that cycle.
    if (device_) device_->Close();
    // Its name servers hold this outbound: let go of them.
    resolver_.reset();
    return Error();
}

// Works on its own copy of the option: keys are replaced by their hex form in place, and the
// result moves into the outbound at the very end. Endpoint names are left unresolved here, so a
// peer whose name cannot be resolved shows up at the first dial.
Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption option) {
    const std::string addr = netip::JoinHostPort(option.Server, std::to_string(option.Port));
    BaseSettings settings = basicSettings(option.Name, AdapterType::WireGuard, option);
    settings.Addr = addr;
    settings.UDP = option.UDP;
    // Created with an empty option as a placeholder. Until the last step of this function,
    // settings must be read from `option`, not from out->option_.
    auto out = std::make_shared<WireGuard>(NewBase(std::move(settings)), WireGuardOption{});
    out->SetDialer(option.NewDialer(out->DialOptions()));

    // The tunnel's own packets go through a dialer that slows down after repeated failures.
    slowdown::SlowDownPtr sd = slowdown::New();
    // Before jitter the waits run 10, 20, 40, 80, 160, 320 and 640 ms, and then stay at one
    // second, because the next doubling to 1280 ms is over the maximum.
    sd->backoff.Min = std::chrono::milliseconds(10);
    sd->backoff.Max = std::chrono::seconds(1);
    sd->backoff.Factor = 2;
    sd->backoff.Jitter = true;
    auto udpDialer = std::make_shared<slowdown::SlowDownDialer>(out->BaseDialer(), sd);

    // Either absent or exactly three bytes; the copy into the bind's default further down relies
    // on this.
    if (!option.Reserved.empty() && option.Reserved.size() != 3) {
        return gofmt::Errorf("invalid reserved value, required 3 bytes, got %d", option.Reserved.size());
    }
    // With no peer list, or a list of one, there is a single remote end and the bind works in
    // connect mode. A lone listed peer takes precedence over the top-level server. With two or
    // more peers connectAddr_ stays empty, and genIpcConf does not read it.
    if (option.Peers.size() < 2) out->connectAddr_ = option.Peers.empty() ? option.Addr() : option.Peers[0].Addr();

    wireguard::UdpBind::Options bo;
    bo.connectMode = option.Peers.size() < 2;
    if (bo.connectMode) {
        // Succeeds just for a literal IP. A host name leaves connectAddr unset until genIpcConf
        // has resolved it and calls SetConnectAddr.
        if (Result<netip::AddrPort> ap = netip::ParseAddrPort(out->connectAddr_)) bo.connectAddr = *ap;
    }
    if (option.Reserved.size() == 3) std::copy(option.Reserved.begin(), option.Reserved.end(), bo.defaultReserved.begin());
    bo.reservedEnabled = true;
    // The callbacks capture this copy. `option` is moved away at the end, and capturing `out`
    // would make a reference cycle, because the outbound owns the bind and the device that store
    // them.
    const std::string name = option.Name;
    bo.onError = [name](const Error& err) {
        if (IsClosedError(err)) {
            log::Debugln("[WG](%s) connection closed: %s", name, err.Message());
        } else {
            log::Errorln("[WG](%s) %s", name, err.Message());
        }
    };
    // The socket serves the whole tunnel, so it is opened with the background context: cancelling
    // the dial that happened to cause it must not cancel the opening. A coroutine lambda reads its
    // captures from the lambda object, which therefore has to outlive a pending call.
    bo.open = [udpDialer](netip::AddrPort hint) -> Task<Result<net::PacketConnPtr>> {
        co_return co_await udpDialer->ListenPacket(runtime::Context::Background(), "udp", "", hint);
    };

    Result<std::vector<netip::Prefix>> prefixes = option.Prefixes();
    if (!prefixes) return prefixes.Err();
    out->localPrefixes_ = *prefixes;

    // Keys are converted once, here, because genIpcConf writes them into the device's text as they
    // stand.
    Result<std::string> priv = KeyToHex(option.PrivateKey);
    if (!priv) return errors::Wrap("decode private key: " + priv.Err().Message(), priv.Err());
    option.PrivateKey = *priv;
    // When peers are listed, their own keys are used, and the top-level public and pre-shared keys
    // are not looked at.
    if (!option.Peers.empty()) {
        for (size_t i = 0; i < option.Peers.size(); ++i) {
            WireGuardPeerOption& p = option.Peers[i];
            Result<std::string> pub = KeyToHex(p.PublicKey);
            if (!pub) return gofmt::Errorf("decode public key for peer %d: %w", i, pub.Err());
            p.PublicKey = *pub;
            if (!p.PreSharedKey.empty()) {
                Result<std::string> psk = KeyToHex(p.PreSharedKey);
                if (!psk) return gofmt::Errorf("decode pre shared key for peer %d: %w", i, psk.Err());
                p.PreSharedKey = *psk;
            }
            // A listed peer has to say which addresses it serves. The form without a list gets its
            // routes from the local prefixes in genIpcConf instead.
            if (p.AllowedIPs.empty()) return gofmt::Errorf("missing allowed_ips for peer %d", i);
            if (!p.Reserved.empty() && p.Reserved.size() != 3) {
                return gofmt::Errorf("invalid reserved value for peer %d, required 3 bytes, got %d", i, p.Reserved.size());
            }
        }
    } else {
        Result<std::string> pub = KeyToHex(option.PublicKey);
        if (!pub) return errors::Wrap("decode peer public key: " + pub.Err().Message(), pub.Err());
        option.PublicKey = *pub;
        if (!option.PreSharedKey.empty()) {
            Result<std::string> psk = KeyToHex(option.PreSharedKey);
            if (!psk) return errors::Wrap("decode pre shared key: " + psk.Err().Message(), psk.Err());
            option.PreSharedKey = *psk;
        }
    }
    if (option.AmneziaWG && !option.AmneziaWG->HeaderProtectionKey.empty()) {
        Result<std::string> k = KeyToHex(option.AmneziaWG->HeaderProtectionKey);
        if (!k) return errors::Wrap("decode header protection key: " + k.Err().Message(), k.Err());
        option.AmneziaWG->HeaderProtectionKey = *k;
    }
    if (option.AmneziaWG) {
        if (Error err = checkAmneziaWG(*option.AmneziaWG)) return err;
    }

    IPStackOption stackOpt = option.IPStack.value_or(IPStackOption{});
    stackOpt.normalize();
    if (Error err = stackOpt.validate()) return err;
    const int mtu = option.MTU == 0 ? kDefaultMtu : option.MTU;

    // The stack and the device share one loop, so that packets cross between them without a hop.
    runtime::Loop& loop = runtime::HomeLoop();
    Result<TunnelPtr> stack =
        newIPStack(stackOpt.Mode, stackOpt.CongestionController, out->localPrefixes_, mtu, &loop);
    if (!stack) return errors::Wrap("create WireGuard stack: " + stack.Err().Message(), stack.Err());
    out->tunDevice_ = *stack;

    // One device speaks both generations of AmneziaWG, so `version` (3: the newer) picks the same.
    const bool amnezia = option.AmneziaWG.has_value();
    // Has to come before the next statement moves the bind options away; a later change would not
    // reach the bind.
    if (amnezia) bo.reservedEnabled = false;
    out->bind_ = std::make_shared<wireguard::UdpBind>(std::move(bo));
    wireguard::DeviceOptions dopt;
    dopt.mtu = size_t(mtu);
    dopt.amnezia = amnezia;
    dopt.loop = &loop;
    dopt.logger = [name](wireguard::LogLevel level, const std::string& m) {
        if (level == wireguard::LogLevel::Debug) {
            log::Debugln("[WG](%s) %s", name, m);
        } else {
            log::Errorln("[WG](%s) %s", name, m);
        }
    };
    out->device_ = wireguard::NewDevice(std::make_shared<wireguard::StackTun>(out->tunDevice_), out->bind_, std::move(dopt));
    // Needs both the switch and at least one server. Otherwise resolver_ stays null and names go
    // to the default resolver.
    if (option.RemoteDnsResolve && !option.Dns.empty()) {
        Result<std::vector<dns::NameServer>> servers = dns::ParseNameServerList(option.Dns);
        if (!servers) {
            // The device exists by now, unlike at the earlier error returns, so it is closed
            // explicitly before the outbound is dropped.
            out->device_->Close();
            return servers.Err();
        }
        // Their questions travel through the tunnel.
        for (dns::NameServer& ns : *servers) ns.ProxyAdapter = out;
        dns::Config cfg;
        cfg.NameServer = std::move(*servers);
        out->resolver_ = std::get<0>(dns::NewResolver(cfg));
    }
    // Kept for last because the steps above still read `option`, down to its list of name servers.
    out->option_ = std::move(option);
    return out;
}

// Both ways out return an unmapped address, so genIpcConf can compare a new result with a stored
// one without a difference in notation looking like a move. The address is taken by reference
// across an await: the caller must keep the string alive until the task ends.
Task<Result<netip::AddrPort>> WireGuard::resolve(ContextPtr ctx, const std::string& address) {
    if (Result<netip::AddrPort> ap = netip::ParseAddrPort(address)) {
        co_return netip::AddrPort(ap->Address().Unmap(), ap->Port());
    }
    Result<net::AddrPtr> a = co_await resolveUDPAddr(ctx, "udp", address, Settings().Prefer);
    if (!a) co_return a.Err();
    netip::AddrPort ap = *(*a)->AddrPort();
    co_return netip::AddrPort(ap.Address().Unmap(), ap.Port());
}

// Writes the device's key=value text in one of two forms. The full form has the private key and
// everything about each peer. The update form has three lines for a peer that moved (public_key,
// update_only, endpoint) and leaves out the others, so it is empty when nothing moved. It also
// passes new addresses to the bind as it goes.
Task<Result<std::string>> WireGuard::genIpcConf(ContextPtr ctx, bool updateOnly) {
    std::string s;
    auto line = [&s](std::string_view k, const std::string& v) { s.append(k).append("=").append(v).append("\n"); };
    if (!updateOnly) {
        line("private_key", option_.PrivateKey);
        if (option_.AmneziaWG) s += amneziaIpcLines(*option_.AmneziaWG);
    }
    if (!option_.Peers.empty()) {
        for (size_t i = 0; i < option_.Peers.size(); ++i) {
            const WireGuardPeerOption& p = option_.Peers[i];
            const std::string configured = p.Addr();
            Result<netip::AddrPort> ep = co_await resolve(ctx, configured);
            if (!ep) co_return gofmt::Errorf("resolve endpoint domain for peer %d: %w", i, ep.Err());
            // The map goes from the configured host:port to the address it last resolved to. A
            // match skips the peer in an update, but in the full form the peer is still written,
            // as when two peers name the same server.
            auto it = serverAddrMap_.find(configured);
            if (it != serverAddrMap_.end() && it->second == *ep) {
                if (updateOnly) continue;
            } else {
                serverAddrMap_[configured] = *ep;
            }
            // With one peer the bind is in connect mode and must follow the resolved address.
            if (option_.Peers.size() == 1) bind_->SetConnectAddr(*ep);
            // In WireGuard's configuration text a public_key line opens a peer's section, and the
            // lines after it belong to that peer, so it has to come first.
            line("public_key", p.PublicKey);
            if (updateOnly) line("update_only", "true");
            line("endpoint", ep->String());
            // The bind keeps reserved bytes by endpoint address, so a moved peer needs them
            // registered again. That is why this stands before the `continue` for updates.
            if (p.Reserved.size() == 3) bind_->SetReserved(*ep, {p.Reserved[0], p.Reserved[1], p.Reserved[2]});
            if (updateOnly) continue;
            if (!p.PreSharedKey.empty()) line("preshared_key", p.PreSharedKey);
            for (const std::string& a : p.AllowedIPs) line("allowed_ip", a);
            if (option_.PersistentKeepalive != 0) {
                line("persistent_keepalive_interval", std::to_string(option_.PersistentKeepalive));
            }
        }
        co_return s;
    }
    // The form without a peer list: one server, taken from connectAddr_, with the same steps as a
    // listed peer.
    Result<netip::AddrPort> ep = co_await resolve(ctx, connectAddr_);
    if (!ep) co_return errors::Wrap("resolve endpoint domain: " + ep.Err().Message(), ep.Err());
    auto it = serverAddrMap_.find(connectAddr_);
    if (it != serverAddrMap_.end() && it->second == *ep) {
        if (updateOnly) co_return std::string();
    } else {
        serverAddrMap_[connectAddr_] = *ep;
    }
    bind_->SetConnectAddr(*ep);
    line("public_key", option_.PublicKey);
    if (updateOnly) line("update_only", "true");
    line("endpoint", ep->String());
    if (updateOnly) co_return s;
    if (!option_.PreSharedKey.empty()) line("preshared_key", option_.PreSharedKey);
    // There is no allowed_ips list in this form, so the peer gets a default route for each family
    // the tunnel has an address in. A tunnel with just an IPv4 address writes the IPv4 route and
    // no "::/0".
    const bool any4 = std::any_of(localPrefixes_.begin(), localPrefixes_.end(),
                                  [](const netip::Prefix& p) { return p.Address().Unmap().Is4(); });
    const bool any6 = std::any_of(localPrefixes_.begin(), localPrefixes_.end(),
                                  [](const netip::Prefix& p) { return !p.Address().Unmap().Is4(); });
    if (any4) line("allowed_ip", "0.0.0.0/0");
    if (any6) line("allowed_ip", "::/0");
    if (option_.PersistentKeepalive != 0) {
        line("persistent_keepalive_interval", std::to_string(option_.PersistentKeepalive));
    }
    co_return s;
}

// Configures the device once, however many dials arrive together. The first check costs later
// dials no lock; the second, under the lock, catches those that waited while another dial finished
// the work.
Task<Error> WireGuard::init0(ContextPtr ctx) {
    if (initOk_.load(std::memory_order_acquire)) co_return Error();
    co_await initMutex_.Lock();
    runtime::AsyncLockGuard guard(initMutex_);
    if (initOk_.load(std::memory_order_acquire)) co_return Error();
    // A refusal by the device is kept and returned to later dials. A failure in genIpcConf, such
    // as a name that does not resolve, is not stored, so the next dial tries again.
    if (initErr_) co_return initErr_;
    // An earlier attempt may have stopped halfway through the peers; its reserved bytes and
    // addresses are dropped so that this one starts from nothing.
    bind_->ResetReserved();
    serverAddrMap_.clear();
    Result<std::string> conf = co_await genIpcConf(ctx, false);
    if (!conf) co_return conf.Err();
    if (Error err = co_await device_->IpcSet(*conf)) {
        initErr_ = errors::Wrap("setup wireguard: " + err.Message(), err);
        co_return initErr_;
    }
    // Starts the refresh interval, since the endpoints have just been resolved.
    serverAddrTime_.store(now_());
    if (Error err = co_await device_->Up()) {
        initErr_ = err;
        co_return err;
    }
    // Set last and with release order, so a dial that reads true without the lock also sees the
    // configuration done before it.
    initOk_.store(true, std::memory_order_release);
    co_return Error();
}

Task<Error> WireGuard::init(ContextPtr ctx) {
    if (Error err = co_await init0(ctx)) co_return err;
    // Gives back no error: a failed refresh is logged and the dial goes on.
    co_await updateServerAddr(ctx);
    co_return Error();
}

Task<void> WireGuard::updateServerAddr(ContextPtr ctx) {
    const int interval = option_.RefreshServerIPInterval;
    if (interval == 0) co_return;
    // The interval is in seconds and is widened before the multiplication: 60 becomes 60000000000,
    // which does not fit a 32-bit int.
    if (now_() - serverAddrTime_.load() < int64_t(interval) * 1000000000) co_return;
    bool expected = false;
    // One refresh runs at a time. A dial that finds the flag set carries on at once and does not
    // wait for the new address.
    if (!serverAddrBusy_.compare_exchange_strong(expected, true)) co_return;
    Result<std::string> conf = co_await genIpcConf(ctx, true);
    if (!conf) {
        log::Warnln("[WG](%s)UpdateServerAddr failed to generate wireguard ipc conf: %s", Name(), conf.Err().Message());
    } else {
        // The time moves forward only when the device accepts the text, so after a failure the
        // next dial tries again without waiting out the interval.
        Error err = co_await device_->IpcSet(*conf);
        if (err)
            log::Warnln("[WG](%s)UpdateServerAddr failed to update wireguard ipc conf: %s", Name(), err.Message());
        else
            serverAddrTime_.store(now_());
    }
    // Both outcomes must reach this line; an early return above it would leave the flag set and
    // stop later refreshes.
    serverAddrBusy_.store(false);
}

Task<Result<constant::ConnPtr>> WireGuard::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    if (Error err = co_await init(ctx)) co_return err;
    // Matters just with the tunnel's own resolver, which is limited to IPv4 answers when there is
    // no IPv6 prefix.
    const bool have6 = std::any_of(localPrefixes_.begin(), localPrefixes_.end(),
                                   [](const netip::Prefix& p) { return !p.Address().Unmap().Is4(); });
    Result<net::ConnPtr> conn = co_await ipStackDialMetadata(tunDevice_, ctx, DialOptions(), resolver_, have6, metadata);
    if (!conn) co_return conn.Err();
    if (!*conn) co_return errors::New("conn is nil");
    co_return NewConn(std::move(*conn), *this);
}

Task<Result<constant::PacketConnPtr>> WireGuard::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    if (Error err = co_await init(ctx)) co_return err;
    // Has to come before the socket is opened, because it may fill in DstIP, from which the
    // socket's family is chosen.
    if (Error err = co_await ResolveUDP(ctx, metadata)) co_return err;
    // A socket of the destination's family when the tunnel has one.
    const bool six = metadata->DstIP.IsValid() && !metadata->DstIP.Unmap().Is4();
    const bool have6 = std::any_of(localPrefixes_.begin(), localPrefixes_.end(),
                                   [](const netip::Prefix& p) { return !p.Address().Unmap().Is4(); });
    // An IPv6 destination on a tunnel without an IPv6 prefix gets the empty local address, as do
    // IPv4 and unresolved destinations. Port 0 asks for no particular port.
    const netip::AddrPort local =
        six && have6 ? netip::AddrPort(netip::Addr::IPv6Unspecified(), 0) : netip::AddrPort();
    Result<net::PacketConnPtr> pc = co_await tunDevice_->ListenUDP(ctx, local);
    if (!pc) co_return pc.Err();
    if (!*pc) co_return errors::New("packetConn is nil");
    co_return NewPacketConn(std::move(*pc), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Task<Error> WireGuard::ResolveUDP(ContextPtr ctx, MetadataPtr metadata) {
    // The resolver is passed by value, so the task keeps its own reference even if Close resets
    // resolver_ while a lookup is waiting.
    return ipStackResolveUDP(std::move(ctx), std::move(metadata), Settings().Prefer, resolver_);
}

}  // namespace core::adapter::outbound
