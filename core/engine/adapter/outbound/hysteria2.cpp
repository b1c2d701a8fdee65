/*
 * Turns a decoded option set into an outbound whose TCP streams and UDP sessions share one client.
 * NewHysteria2 checks the options, works out addresses, rates and hop times, and gives the client
 * a callback that builds the socket stack and dials QUIC. DialContext and ListenPacketContext then
 * only ask that client for a stream or a session, so the dialling details stay in the callback.
 * The client belongs to the outbound and its callback holds the outbound weakly, which keeps the
 * two from holding each other alive. A pacer is shared between the congestion hook, which sets its
 * rate, and each socket wrapped for sending.
 */
#include "core/engine/adapter/outbound/hysteria2.h"

#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/adapter/outbound/quic_tls.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/quic/quic.h"
#include "core/engine/common/utils/ranges.h"
#include "core/engine/common/utils/strings.h"
#include "core/engine/transport/hysteria2/client.h"
#include "core/engine/transport/hysteria2/gecko.h"
#include "core/engine/transport/hysteria2/hop.h"
#include "core/engine/transport/hysteria2/obfs.h"
#include "core/engine/transport/hysteria2/pace.h"
#include "core/engine/transport/hysteria2/realm.h"
#include "core/engine/transport/tuic/common/dial.h"

namespace core::adapter::outbound {

namespace {

// The target of a dial as the server reads it: host name, else the IP's text, then the port.
std::string targetOf(const constant::Metadata& m) {
    // A name wins over a known IP, so the server does its own resolving: Host "a.example" with
    // port 80 gives "a.example:80" even when DstIP is set. With neither, the text "<nil>" stands
    // in for the host.
    std::string host = !m.Host.empty() ? m.Host : m.DstIP.IsValid() ? m.DstIP.String() : "<nil>";
    return netip::JoinHostPort(host, std::to_string(m.DstPort));
}

}  // namespace

// SetDialer waits for the body because it needs both the base, for DialOptions(), and option_,
// which is filled by then.
Hysteria2::Hysteria2(Base base, Hysteria2Option option) : Base(std::move(base)), option_(std::move(option)) {
    SetDialer(option_.NewDialer(DialOptions()));
}

// client_ is the last member NewHysteria2 fills, so an outbound built through the constructor
// alone has none to close.
Hysteria2::~Hysteria2() {
    if (client_) client_->Close(errors::New("proxy removed"));
}

// A null context becomes the background one, which puts no deadline or cancellation on the dial.
Task<Result<constant::ConnPtr>> Hysteria2::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    auto c = co_await client_->DialConn(ctx, targetOf(*metadata));
    if (!c) co_return c.Err();
    co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Hysteria2::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    // The target is resolved before a session is asked for, so a failed lookup leaves no session
    // to close.
    if (Error err = co_await ResolveUDP(ctx, metadata)) co_return err;
    auto pc = co_await client_->ListenPacket(ctx);
    if (!pc) co_return pc.Err();
    // A result without an error can still carry a null pointer; it must become an error here,
    // before the wrappers below take it.
    if (!*pc) co_return errors::New("packetConn is nil");
    co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(*pc)), shared_from_this());
}

constant::ProxyInfo Hysteria2::ProxyInfo() const {
    constant::ProxyInfo info = Base::ProxyInfo();
    info.DialerProxy = option_.DialerProxy;
    return info;
}

// Every check that can fail comes before the outbound is created, so an error return leaves no
// half-built adapter behind.
Result<std::shared_ptr<Hysteria2>> NewHysteria2(Hysteria2Option option) {
    std::string addr = netip::JoinHostPort(option.Server, std::to_string(option.Port));

    std::optional<hysteria2::Salamander> salamander;
    std::optional<hysteria2::Gecko> gecko;
    // This runs before the type is looked at, so an unknown type without a password also reports
    // the missing password.
    if (!option.Obfs.empty() && option.ObfsPassword.empty()) return errors::New("missing obfs password");
    // The type is matched exactly, case included: "salamander" is accepted while "Salamander"
    // falls through to the unknown type error.
    if (option.Obfs == "salamander") {
        auto s = hysteria2::Salamander::New(option.ObfsPassword);
        if (!s) return s.Err();
        salamander = std::move(*s);
    } else if (option.Obfs == "gecko") {
        auto g = hysteria2::Gecko::New(option.ObfsPassword, option.ObfsMinPacketSize, option.ObfsMaxPacketSize);
        if (!g) return g.Err();
        gecko = std::move(*g);
    } else if (!option.Obfs.empty()) {
        return gofmt::Errorf("unknown obfs type: %s", option.Obfs);
    }

    Result<quic::TlsConfig> quicTLS = NewQuicClientTLS({.kind = "hysteria2",
                                                        .serverName = option.SNI.empty() ? option.Server : option.SNI,
                                                        .skipCertVerify = option.SkipCertVerify,
                                                        .fingerprint = option.Fingerprint,
                                                        .nameCertVerify = option.NameCertVerify,
                                                        .certificate = option.Certificate,
                                                        .privateKey = option.PrivateKey,
                                                        .alpn = option.ALPN,
                                                        .defaultALPN = "h3",
                                                        .ech = option.ECHOpts});
    if (!quicTLS) return quicTLS.Err();
    auto tls = std::make_unique<quic::TlsConfig>(std::move(*quicTLS));
    // Zero means unset and gives 1197; other values pass through as they are.
    int udpMTU = option.UdpMTU == 0 ? 1197 : option.UdpMTU;

    auto qc = std::make_unique<quic::Config>();
    qc->enableDatagrams = true;
    qc->keepAlivePeriod = std::chrono::seconds(10);
    // A window of zero leaves the value quic::Config starts with, so each of the four can be set
    // alone.
    if (option.InitialStreamReceiveWindow) qc->initialStreamReceiveWindow = option.InitialStreamReceiveWindow;
    if (option.MaxStreamReceiveWindow) qc->maxStreamReceiveWindow = option.MaxStreamReceiveWindow;
    if (option.InitialConnectionReceiveWindow)
        qc->initialConnectionReceiveWindow = option.InitialConnectionReceiveWindow;
    if (option.MaxConnectionReceiveWindow) qc->maxConnectionReceiveWindow = option.MaxConnectionReceiveWindow;
    if (option.HandshakeTimeout > 0) qc->handshakeIdleTimeout = std::chrono::seconds(option.HandshakeTimeout);
    // Salamander's salt and Gecko's seal ride in every datagram: QUIC's packets leave them the room.
    if (salamander) qc->initialPacketSize = uint16_t(qc->initialPacketSize - hysteria2::SalamanderSaltLen);
    if (gecko) qc->initialPacketSize = uint16_t(qc->initialPacketSize - hysteria2::GeckoOverhead);
    // The congestion hook's controller: ngtcp2 fixes it when the connection is made.
    (void)tuic_common::SetCongestionController(*qc, "bbr", option.CWND, option.BBRProfile);

    // Text such as "100 Mbps" becomes bytes per second: 100,000,000 bits / 8 = 12,500,000. Text
    // that is no rate gives 0 instead of an error.
    uint64_t sendBps = utils::StringToBps(option.Up);
    uint64_t receiveBps = utils::StringToBps(option.Down);

    std::vector<uint16_t> ports;
    std::chrono::nanoseconds hopMin{0}, hopMax{0};
    if (!option.Ports.empty()) {
        auto ranges = utils::NewUnsignedRanges<uint16_t>(option.Ports);
        if (!ranges) return ranges.Err();
        // The counter is wider than a port on purpose. With a range ending at 65535, a 16-bit
        // counter would wrap to 0 and the loop would never end.
        for (const auto& r : *ranges)
            for (uint32_t p = r.Start(); p <= r.End(); p++) ports.push_back(uint16_t(p));
    }
    // The interval is parsed only when there are ports to hop between; without a list it is
    // ignored, even if malformed.
    if (!ports.empty()) {
        auto interval = utils::NewUnsignedRange<uint64_t>(option.HopInterval);
        if (!interval) return interval.Err();
        uint64_t a = interval->Start(), b = interval->End();
        // A start of 0 becomes 30 seconds, and anything under 5 is raised to 5. The end is then
        // lifted to the start if it lies below. "3" gives 5 to 5, "0-60" gives 30 to 60, and
        // "0-20" gives 30 to 30.
        uint64_t lo = a == 0 ? 30 : a;
        if (lo < 5) lo = 5;
        uint64_t hi = b < lo ? lo : b;
        hopMin = std::chrono::seconds(lo);
        hopMax = std::chrono::seconds(hi);
    }
    if (option.Port == 0 && ports.empty()) return errors::New("invalid port");
    std::shared_ptr<const hysteria2::RealmConfig> realm;
    if (option.RealmOpts.Enable) {
        auto rc = hysteria2::RealmConfigOf(option.RealmOpts, "");
        if (!rc) return rc.Err();
        if (Error err = hysteria2::CheckRealmConfig(*rc)) return err;
        realm = std::make_shared<const hysteria2::RealmConfig>(std::move(*rc));
    }
    // With a port list the first port is dialled; hopping moves on from there.
    if (option.Port == 0) addr = netip::JoinHostPort(option.Server, std::to_string(ports.front()));

    BaseSettings settings = basicSettings(option.Name, AdapterType::Hysteria2, option);
    // These assignments must follow basicSettings, since they override what it took from the
    // options: UDP is on, and TFO, MPTCP and XUDP are off whatever the mapping says.
    settings.Addr = addr;
    settings.UDP = true;
    settings.TFO = false;
    settings.MPTCP = false;
    settings.XUDP = false;

    // The options are moved away here; later code must read them through out->option_, as the
    // password below does.
    auto out = std::make_shared<Hysteria2>(NewBase(std::move(settings)), std::move(option));
    out->quicConfig_ = std::move(qc);
    out->tlsConfig_ = std::move(tls);
    out->ports_ = ports;
    out->hopMin_ = hopMin;
    out->hopMax_ = hopMax;
    out->sendBps_ = sendBps;
    out->receiveBps_ = receiveBps;
    out->udpMTU_ = udpMTU;

    std::weak_ptr<Hysteria2> weak = out;
    hysteria2::ClientConfig cc;
    cc.Auth = out->option_.Password;
    cc.MaxTx = sendBps;
    cc.MaxRx = receiveBps;
    cc.UDPMTU = size_t(udpMTU);
    // Brutal's granted rate paces what this side sends.
    auto pacer = std::make_shared<hysteria2::Pacer>();
    // The rate is stored by the peer's address. Without Brutal it is set to 0, which also replaces
    // a rate left from an earlier connection to that address.
    cc.Congestion = [pacer](quic::Connection& conn, const hysteria2::CongestionInfo& info) {
        pacer->SetRate(conn.RemoteAddr(), info.Brutal ? info.Tx : 0);
    };
    cc.Dial = [weak, salamander, gecko, pacer, realm](ContextPtr ctx) -> Task<Result<quic::ConnectionPtr>> {
        // The strong pointer lives in the coroutine's frame, so the outbound and its configs stay
        // valid until the dial is over.
        auto self = weak.lock();
        if (!self) co_return net::ErrClosed;
        const constant::DialerPtr& d = self->BaseDialer();
        if (!d) co_return errors::New("hysteria2: no dialer");
        if (realm) {
            // The server's address comes from the realm, learnt and punched on this very socket.
            auto pc = co_await d->ListenPacket(ctx, "udp", "", netip::AddrPort(netip::Addr::IPv4Unspecified(), 0));
            if (!pc) co_return pc.Err();
            // From here each failure must close the socket by hand, because this branch opened it
            // itself.
            auto servers = co_await hysteria2::RealmConnect(ctx, *realm, **pc);
            if (!servers) {
                (void)(*pc)->Close();
                co_return servers.Err();
            }
            net::PacketConnPtr sock = *pc;
            if (salamander) sock = hysteria2::NewSalamanderConn(std::move(sock), *salamander);
            if (gecko) sock = hysteria2::NewGeckoConn(std::move(sock), *gecko);
            sock = hysteria2::NewPacedPacketConn(std::move(sock), pacer);
            auto conn = co_await quic::Dial(ctx, sock, net::UDPAddr(servers->front()), *self->tlsConfig_,
                                            *self->quicConfig_);
            if (!conn) {
                (void)sock->Close();
                co_return conn.Err();
            }
            co_return *conn;
        }
        tuic_common::DialQuicOption o;
        std::vector<uint16_t> ports = self->ports_;
        hysteria2::HopConfig hop{ports, self->hopMin_, self->hopMax_};
        o.WrapPacketConn = [salamander, gecko, hop, pacer](net::PacketConnPtr pc, netip::AddrPort server) {
            if (!hop.Ports.empty()) pc = hysteria2::NewHopPacketConn(std::move(pc), server, hop);
            if (salamander) pc = hysteria2::NewSalamanderConn(std::move(pc), *salamander);
            if (gecko) pc = hysteria2::NewGeckoConn(std::move(pc), *gecko);
            return hysteria2::NewPacedPacketConn(std::move(pc), pacer);
        };
        auto r = co_await tuic_common::DialQuic(std::move(ctx), self->Addr(), self->DialOptions(), *d,
                                                *self->tlsConfig_, *self->quicConfig_, o);
        if (!r) co_return r.Err();
        co_return r->conn;
    };
    out->client_ = hysteria2::Client::New(std::move(cc));
    return out;
}

}  // namespace core::adapter::outbound
